// beamdock published through Avahi in a network namespace of its own, driven by the stand-in.
#include "tools/air_harness/peer_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bd_air::test::peer_process;
using bd_air::test::run_command;

// A D-Bus system bus of its own, and Avahi with the stand-in and beamdock in a namespace.
class avahi_namespace {
 public:
  // The process id in the namespace name keeps two runs on one machine apart. `dir` must already
  // exist, since the configs, the bus socket and the logs are all written there.
  explicit avahi_namespace(const std::string& dir)
      : dir_(dir), name_("bdapp" + std::to_string(::getpid())) {}
  // Processes stop in the reverse of their start order, and the namespace they run in goes last.
  // `made_` limits the delete to a namespace that start() really added, so a start that failed
  // early runs no delete.
  ~avahi_namespace() {
    standin_.stop();
    avahi_.stop();
    bus_.stop();
    if (made_) run_command({"ip", "netns", "del", name_}, 10000);
  }
  bool start() {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dbus-daemon reads it.
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << dir_
        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
           "<allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
           "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/>"
           "<allow receive_type=\"signal\"/><allow receive_type=\"method_return\"/>"
           "<allow receive_type=\"error\"/></policy></busconfig>\n";
    std::ofstream(dir_ + "/avahi.conf")
        << "[server]\nhost-name=bdhost\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
           "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
           "publish-workstation=no\n";
    bus_address_ = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/bus";
    if (!bus_.start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"},
                    dir_ + "/bus.log"))
      return false;
    // The socket's appearance shows that the bus is listening. The wait ends after 50 tries of 50
    // ms, about 2.5 s, and start() goes on either way.
    for (int i = 0; i < 50 && !fs::exists(dir_ + "/bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (run_command({"ip", "netns", "add", name_}, 10000) != 0) return false;
    made_ = true;
    // A new network namespace has its loopback down, and loopback lacks the multicast flag by
    // default; mDNS needs both.
    if (run_command({"ip", "-n", name_, "link", "set", "lo", "up"}, 10000) != 0 ||
        run_command({"ip", "-n", name_, "link", "set", "lo", "multicast", "on"}, 10000) != 0)
      return false;
    ::mkdir("/run/avahi-daemon", 0755);
    // `ip netns exec` also gives the command a mount namespace, so the tmpfs covers
    // /run/avahi-daemon for this daemon alone and the host's Avahi keeps its own files. `exec`
    // replaces the shell, leaving none between the started process and the daemon.
    return avahi_.start({"ip", "netns", "exec", name_, "sh", "-c",
                         "mount -t tmpfs tmpfs /run/avahi-daemon && exec env " + bus_address_ +
                             " avahi-daemon -f " + dir_ + "/avahi.conf --no-chroot --no-drop-root"},
                        dir_ + "/avahi.log");
  }
  bool start_standin(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     name_,
                                     "env",
                                     bus_address_,
                                     "BEAMDOCK_NO_DNSSD_DAEMON=1",
                                     "XDG_CONFIG_HOME=" + dir_ + "/cfg",
                                     "XDG_STATE_HOME=" + dir_ + "/state",
                                     BD_STANDIN,
                                     "--beamdock",
                                     BD_BEAMDOCK,
                                     "--seconds",
                                     "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return standin_.start(argv, dir_ + "/standin.log");
  }
  // The stand-in's output so far.
  std::string standin_output() const {
    // Reads the whole log anew on each call, so callers can poll it; a log that cannot be opened
    // gives an empty string.
    std::ifstream in(dir_ + "/standin.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void stop_standin() {
    standin_.stop();
    // beamdock ends once its parent has gone; give it the moment it needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The resolved _airplay._tcp lines, once one holds any of `wanted` (bounded).
  std::string browse_airplay(const std::vector<std::string>& wanted) {
    std::string out;
    // With -t avahi-browse exits after listing what it knows, so it is run again until a match, up
    // to 40 times with 250 ms pauses. After the last try the latest output is returned for the
    // failure message. -k keeps the raw type `_airplay._tcp` in the lines.
    for (int i = 0; i < 40; ++i) {
      out.clear();
      run_command({"ip", "netns", "exec", name_, "env", bus_address_, "avahi-browse", "-rptk",
                   "_airplay._tcp"},
                  10000, &out);
      for (const auto& w : wanted)
        if (out.find(w) != std::string::npos) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return out;
  }

 private:
  std::string dir_, name_, bus_address_;
  bool made_ = false;
  peer_process bus_, avahi_, standin_;
};

std::string host_name() {
  // Zero filling and passing one byte less keep the name terminated even if gethostname cuts it.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(StandinAvahiPeer, TheHostNameIsPublishedAndLongNamesAreCutByWholeCharacters) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  char name[] = "/tmp/bd_standin_avahi_XXXXXX";
  const std::string dir = ::mkdtemp(name);
  avahi_namespace ns(dir);
  ASSERT_TRUE(ns.start()) << "see " << dir;

  ASSERT_TRUE(ns.start_standin({}));
  // With no --name the service carries the machine's host name. Avahi's own is set to bdhost, so a
  // match cannot come from there.
  const std::string host_line = "=;lo;IPv4;" + host_name() + ";_airplay._tcp;local;";
  std::string out = ns.browse_airplay({host_line});
  EXPECT_NE(out.find(host_line), std::string::npos) << out;
  // The receiver answers publish once both services are registered.
  for (int i = 0; i < 150 && ns.standin_output().find("publish: ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(ns.standin_output().find("publish: ok\n"), std::string::npos) << ns.standin_output();
  // The first receiver must be gone before the next start, as a second one of the same user is
  // refused.
  ns.stop_standin();

  // 40 two-byte characters (80 bytes): 31 of them (62 bytes) fit in 63.
  std::string long_name;
  for (int i = 0; i < 40; ++i) long_name += "\xc3\xa9";
  ASSERT_TRUE(ns.start_standin({"--name", long_name}));
  std::string cut;
  for (int i = 0; i < 31; ++i) cut += "\xc3\xa9";
  // avahi-browse may print non-ASCII bytes as escapes; accept either form.
  std::string escaped;
  for (int i = 0; i < 31; ++i) escaped += "\\195\\169";
  // The semicolon right after the name makes the match exact: a 32nd character (64 bytes) or a
  // stray half character would not match.
  const std::string plain_line = "=;lo;IPv4;" + cut + ";_airplay._tcp;";
  const std::string escaped_line = "=;lo;IPv4;" + escaped + ";_airplay._tcp;";
  out = ns.browse_airplay({plain_line, escaped_line});
  const bool found =
      out.find(plain_line) != std::string::npos || out.find(escaped_line) != std::string::npos;
  EXPECT_TRUE(found) << out;
  ns.stop_standin();
  fs::remove_all(dir);
}

}  // namespace
