// beamdock published through real Avahi daemons, driven by the stand-in, on hosts of its own
// (network namespaces with a D-Bus system bus each): names that the network already has, a
// daemon that goes and comes back, and one the receiver started, which others use too.
#include "app/testing/standalone_beamdock.h"
#include "tools/air_harness/avahi_host.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/testing/xvfb_server.h"

namespace {

using bd_air::test::avahi_host;
using bd_air::test::peer_process;
using bd_app::test::contains;
using bd_app::test::read_file;

// Waits until done() holds, or ms have passed however long each look takes.
template <class P>
bool within(int ms, P done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class PublicationPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    char pattern[] = "/tmp/bd_publication_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A daemon that drops its rights (user avahi) reaches the buses beneath it.
    ::chmod(dir_.c_str(), 0755);
    // Daemons that a receiver starts come back to this process to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (HasFailure())
      std::fprintf(stderr, "peer files kept in %s\n", dir_.c_str());
    else
      std::filesystem::remove_all(dir_);
  }
  // A folder of its own under the case's folder: a host's, open to its daemons, or a
  // receiver's, private as its runtime folder must be.
  std::string folder(const std::string& name, mode_t mode = 0700) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string host_folder(const std::string& name) { return folder(name, 0755); }
  std::string dir_;
};

// A receiver started and driven by the stand-in on a host, with folders of its own.
class hosted_receiver {
 public:
  hosted_receiver(const std::string& dir, const avahi_host& host, const std::string& name,
                  const std::vector<std::string>& env = {}, bool own_run = false,
                  const std::vector<std::string>& options = {})
      : dir_(dir) {
    std::vector<std::string> vars = {"XDG_RUNTIME_DIR=" + dir, "XDG_STATE_HOME=" + dir,
                                     "XDG_CONFIG_HOME=" + dir, "XDG_CACHE_HOME=" + dir,
                                     "BEAMDOCK_AUDIO_DEVICE=null"};
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<std::string> argv = {BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--name",
                                     name,       "--seconds",  "120"};
    argv.insert(argv.end(), options.begin(), options.end());
    started_ =
        standin_.start(own_run ? host.inside_with_own_run(argv, vars) : host.inside(argv, vars),
                       dir + "/standin.out");
  }
  bool started() const { return started_; }
  std::string output() const { return read_file(dir_ + "/standin.out"); }
  std::string log() const { return read_file(dir_ + "/vexo/logs/beamdock-problem.log"); }
  // Waits (bounded) for the stand-in's answer to publish.
  bool publish_answered() {
    return within(30000, [&] { return contains(output(), "publish: "); });
  }
  // Waits (bounded) until the stand-in has driven the receiver through its steps.
  bool running() {
    return within(30000, [&] { return contains(output(), "receiver running"); });
  }
  // The service name of the last sink message 773, empty before one came.
  std::string last_reported_name() const {
    const std::string out = output();
    const size_t at = out.rfind("sink message 773");
    if (at == std::string::npos) return {};
    const size_t start = out.find(" name \"", at);
    if (start == std::string::npos) return {};
    return out.substr(start + 7, out.find("\" passcode", start) - start - 7);
  }
  // SIGTERM, as at Ctrl-C: the stand-in stops and destroys the receiver, which ends with it.
  int stop() {
    ::kill(standin_.pid(), SIGTERM);
    const int status = standin_.wait(15000);
    standin_.stop();
    return status;
  }

 private:
  std::string dir_;
  bool started_ = false;
  peer_process standin_;
};

// avahi-browse prints a space in a name as \032 and '#' as \035.
std::string as_browsed(std::string name) {
  for (size_t at = 0; (at = name.find_first_of(" #@", at)) != std::string::npos; at += 4)
    name.replace(at, 1, name[at] == ' ' ? "\\032" : name[at] == '#' ? "\\035" : "\\064");
  return name;
}

// The picture of the instruction window on a display; empty while it is not viewable.
bd_app::test::window_picture instruction_picture(const std::string& display) {
  bd_app::test::x_display x(display);
  return x.picture(bd_app::test::window_named(display, "instruction"));
}

// The instruction window's picture once it has stopped changing (two looks 300 ms apart agree);
// empty when it did not within ms.
bd_app::test::window_picture settled_instruction_picture(const std::string& display, int ms) {
  bd_app::test::window_picture last, now;
  within(ms, [&] {
    last = std::exchange(now, instruction_picture(display));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return !now.empty() && now.rgb == last.rgb;
  });
  return now.rgb == last.rgb ? now : bd_app::test::window_picture{};
}

// A picture as a PPM file, to look at when a comparison failed.
void save_picture(const bd_app::test::window_picture& p, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << p.seen_width << " " << p.seen_height << "\n255\n";
  out.write(reinterpret_cast<const char*>(p.rgb.data()),
            static_cast<std::streamsize>(p.rgb.size()));
}

// Two receivers asked for one name: the second stands on the network under another (chosen by
// its daemon, which met the first one's on the link, or by the receiver, which its daemon refused
// the name at once), and each tells its host (773) and its instruction window the name the
// network shows it under; its AirTunes service goes by that name too.
TEST_F(PublicationPeer, TwoReceiversNamedAlikeEachReportTheNameTheNetworkShows) {
  bd_ui::test::XvfbServer reference_display;
  ASSERT_TRUE(reference_display.Start("1280x800x24")) << "needs Xvfb";
  bd_app::test::window_picture reference;
  {
    // The window of a receiver asked for the second name, published nowhere.
    avahi_host lone(host_folder("lone"), "bdpl");
    ASSERT_TRUE(lone.make());
    hosted_receiver r(folder("reference"), lone, "Room #2",
                      {"DISPLAY=" + reference_display.display(), "BEAMDOCK_NO_DNSSD_DAEMON=1"},
                      false, {"--no-publish"});
    ASSERT_TRUE(r.started() && r.running()) << r.output();
    reference = settled_instruction_picture(reference_display.display(), 15000);
    r.stop();
  }
  ASSERT_FALSE(reference.empty());

  for (const bool one_daemon : {false, true}) {
    SCOPED_TRACE(one_daemon ? "two hosts that reach one daemon" : "two hosts on one link");
    const std::string tag = one_daemon ? "one" : "link";
    avahi_host a(host_folder(tag + "-a"), "bdpa");
    avahi_host b(host_folder(tag + "-b"), "bdpb", one_daemon ? &a : nullptr);
    ASSERT_TRUE(a.make() && b.make());
    ASSERT_TRUE(one_daemon || avahi_host::join(a, b));
    ASSERT_TRUE(a.start_avahi());
    ASSERT_TRUE(one_daemon || b.start_avahi());
    bd_ui::test::XvfbServer display_a, display_b;
    ASSERT_TRUE(display_a.Start("1280x800x24") && display_b.Start("1280x800x24"));
    hosted_receiver first(folder(tag + "-first"), a, "Room",
                          {"DISPLAY=" + display_a.display(), "BEAMDOCK_NO_DNSSD_DAEMON=1"});
    ASSERT_TRUE(first.started() && first.publish_answered()) << first.output();
    hosted_receiver second(folder(tag + "-second"), b, "Room",
                           {"DISPLAY=" + display_b.display(), "BEAMDOCK_NO_DNSSD_DAEMON=1"});
    ASSERT_TRUE(second.started() && second.publish_answered()) << second.output();
    EXPECT_TRUE(contains(first.output(), "publish: ok\n")) << first.output();
    EXPECT_TRUE(contains(second.output(), "publish: ok\n")) << second.output();

    EXPECT_TRUE(within(15000, [&] { return second.last_reported_name() == "Room #2"; }))
        << second.output();
    EXPECT_EQ(first.last_reported_name(), "Room") << first.output();
    // Both as the network shows them, each on its own host (where the link gives it one).
    const std::string first_at = ";" + a.netns() + ".local;";
    const std::string second_at = ";" + (one_daemon ? a : b).netns() + ".local;";
    std::string airplay, raop;
    within(15000, [&] {
      airplay = a.browse("_airplay._tcp");
      raop = a.browse("_raop._tcp");
      return contains(airplay, ";" + as_browsed("Room #2") + ";") &&
             contains(raop, as_browsed("@Room #2") + ";");
    });
    for (const auto& [name, at] :
         {std::pair{std::string("Room"), first_at}, std::pair{std::string("Room #2"), second_at}}) {
      SCOPED_TRACE(name);
      bool airplay_seen = false, raop_seen = false;
      std::istringstream lines(airplay + raop);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("=;", 0) != 0 || !contains(line, at)) continue;
        airplay_seen |= contains(line, ";" + as_browsed(name) + ";_airplay._tcp;");
        raop_seen |= contains(line, as_browsed("@" + name) + ";_raop._tcp;");
      }
      EXPECT_TRUE(airplay_seen) << airplay;
      EXPECT_TRUE(raop_seen) << raop;
    }
    // The second's window shows what the reference shows; the first's shows another name.
    bd_app::test::window_picture second_shown;
    if (!within(10000, [&] {
          second_shown = instruction_picture(display_b.display());
          return second_shown.rgb == reference.rgb;
        })) {
      ADD_FAILURE() << "the second receiver's window does not show \"Room #2\"";
      save_picture(reference, dir_ + "/reference.ppm");
      save_picture(second_shown, dir_ + "/" + tag + "-second.ppm");
    }
    const auto first_shown = settled_instruction_picture(display_a.display(), 15000);
    EXPECT_FALSE(first_shown.empty());
    EXPECT_NE(first_shown.rgb, reference.rgb);
    EXPECT_TRUE(contains(second.log(), "the network shows the service as \"Room #2\""))
        << second.log();
    EXPECT_EQ(first.stop(), 0) << first.output();
    EXPECT_EQ(second.stop(), 0) << second.output();
  }
}

// The DNS-SD daemon stopped under a published receiver and started again: the log tells both,
// and the services stand again once the daemon answers.
TEST_F(PublicationPeer, AvahiGoneAndBackIsLogged) {
  avahi_host host(host_folder("host"), "bdpg");
  ASSERT_TRUE(host.make() && host.start_avahi());
  hosted_receiver r(folder("receiver"), host, "Room", {"BEAMDOCK_NO_DNSSD_DAEMON=1"});
  ASSERT_TRUE(r.started() && r.publish_answered()) << r.output();
  ASSERT_TRUE(contains(r.output(), "publish: ok\n")) << r.output();
  host.stop_avahi();
  EXPECT_TRUE(within(15000, [&] {
    const std::string log = r.log();
    return contains(log,
                    "publication lost: _airplay._tcp \"Room\": the DNS-SD daemon stopped "
                    "answering") &&
           contains(log, "publication lost: _raop._tcp ");
  })) << r.log();
  ASSERT_TRUE(host.start_avahi());
  EXPECT_TRUE(within(30000, [&] {
    const std::string log = r.log();
    return contains(log, "_airplay._tcp is published again: the DNS-SD daemon answers") &&
           contains(log, "_raop._tcp is published again: the DNS-SD daemon answers");
  })) << r.log();
  EXPECT_TRUE(
      within(15000, [&] { return contains(host.browse("_airplay._tcp"), "=;lo;IPv4;Room;"); }));
  EXPECT_EQ(r.stop(), 0) << r.output();
}

// Where the system bus runs but no DNS-SD daemon does, the receiver (root) starts avahi-daemon;
// others may publish through it meanwhile (here avahi-publish): at the receiver's end their
// services stand on, and the log says the daemon was left running.
TEST_F(PublicationPeer, AnAvahiTheReceiverStartedOutlivesItForOtherPrograms) {
  avahi_host host(host_folder("host"), "bdpd");
  ASSERT_TRUE(host.make());
  hosted_receiver r(folder("receiver"), host, "Room", {}, /*own_run=*/true);
  ASSERT_TRUE(r.started() && r.publish_answered()) << r.output();
  EXPECT_TRUE(contains(r.output(), "publish: ok\n")) << r.output();
  const std::vector<int> daemons = host.pids_named("avahi-daemon");
  ASSERT_FALSE(daemons.empty()) << r.log();
  peer_process printer;
  const std::string printer_log = dir_ + "/printer.log";
  ASSERT_TRUE(printer.start(host.inside({"avahi-publish", "-s", "Printer", "_ipp._tcp", "631"}),
                            printer_log));
  ASSERT_TRUE(within(15000, [&] {
    return contains(read_file(printer_log), "Established under name 'Printer'");
  })) << read_file(printer_log);

  EXPECT_EQ(r.stop(), 0) << r.output();
  // beamdock ends after its parent; then the other program is given a second to hear of a
  // daemon's end.
  EXPECT_TRUE(within(15000, [&] { return contains(r.log(), "beam dock exe quit: "); }));
  EXPECT_TRUE(contains(r.log(), "avahi-daemon, started by this receiver, is left running"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(printer.wait(0), -1) << "the other program's publication ended: "
                                 << read_file(printer_log);
  EXPECT_TRUE(contains(host.browse("_ipp._tcp"), ";Printer;")) << read_file(printer_log);
  printer.stop();
  // The daemon and its helper, orphaned, came back to this process: ended and reaped here.
  std::vector<int> left = host.pids_named("avahi-daemon");
  for (const int pid : left) ::kill(pid, SIGTERM);
  within(5000, [&] {
    std::erase_if(left, [](int pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    return left.empty();
  });
}

}  // namespace
