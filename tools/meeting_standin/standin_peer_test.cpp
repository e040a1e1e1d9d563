// beamdock driven by the stand-in and by an independent Python client, on the real ports.
#include "tools/meeting_standin/standin.h"

#include "app/rpc_service.h"
#include "common/platform/util/testing/temp_folder.h"
#include "platform/ui/testing/xvfb_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

// Every receiver this program starts gets a runtime folder of its own, so another beamdock of
// this user on the machine neither refuses these receivers nor answers in their place.
const bool private_runtime_folder = [] {
  const std::string& dir = bd_test::ProgramTempFolder();
  return !dir.empty() && ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1) == 0;
}();

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int s = ::pclose(p);
  if (status) *status = s;
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether `number` stands in `text` on its own, not as a part of a longer number (a pid or a
// window id may hold the same digits).
bool contains_number(const std::string& text, const std::string& number) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t at = text.find(number); at != std::string::npos; at = text.find(number, at + 1)) {
    const size_t end = at + number.size();
    if ((at == 0 || !digit(text[at - 1])) && (end == text.size() || !digit(text[end]))) return true;
  }
  return false;
}

bool wait_listening();

// The receiver's log in the state folder the fixture gives it.
std::string receiver_log() {
  return run(std::string("cat ") + std::getenv("XDG_STATE_HOME") +
             "/vexo/logs/beamdock-problem.log 2>/dev/null");
}

class StandinPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BEAMDOCK_NO_DNSSD_DAEMON", "1", 1);
    ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
    // Orphaned grandchildren come back to this process, so their exit status can be read.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  const bd_test::TempFolder state_{"bd_standin_state_"};
};

// Without a D-Bus system bus (so no Avahi) every DNS-SD registration fails at once: the stand-in
// reports publish as failed, as the receiver answered it, every other step as done; a receiver
// that serves unpublished is no failed session, and it ends as one that was published does.
TEST_F(StandinPeer, ASessionReportsEverySinkMessageAndEndsWithItsParent) {
  int status = 0;
  const std::string out = run("env DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + state_.path() +
                                  "/no-bus " BD_STANDIN " --beamdock " BD_BEAMDOCK
                                  " --name 'Peer Room' --password 2468 --seconds 1"
                                  " --keep-after-destroy 2>&1",
                              &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_TRUE(contains(out, "start: ok\npublish: FAILED\nshow: ok\n")) << out;
  EXPECT_TRUE(contains(out, "receiver ran unpublished: ")) << out;
  EXPECT_TRUE(contains(out, "receiver stopped\n")) << out;
  int pid = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "beamdock pid %d", &pid), 1) << out;
  EXPECT_TRUE(contains(out, "sink message 769 value " + std::to_string(pid))) << out;
  EXPECT_TRUE(contains(out, "sink message 770 value ")) << out;
  EXPECT_FALSE(contains(out, "sink message 770 value 0\n")) << out;
  EXPECT_TRUE(contains(out, "sink message 772 value 1")) << out;
  EXPECT_TRUE(contains(out, "name \"Peer Room\" passcode (set)")) << out;
  // The passcode itself is never printed.
  EXPECT_FALSE(contains_number(out, "2468")) << out;
  EXPECT_FALSE(contains(out, "video window id 0\n")) << out;
  EXPECT_EQ(out.find("FAILED"), out.rfind("FAILED")) << "a step besides publish failed: " << out;
  EXPECT_TRUE(contains(out, "beamdock running after destroy: yes")) << out;
  // With its parent gone beamdock ends by itself.
  int child_status = -1;
  for (int i = 0; i < 300 && ::waitpid(pid, &child_status, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(WIFEXITED(child_status)) << child_status;
  EXPECT_EQ(WEXITSTATUS(child_status), 0);
  // Its parent destroyed the context before it left: a normal end, not a lost parent.
  const std::string log = receiver_log();
  EXPECT_TRUE(contains(log, "the parent process ended: ")) << log;
  EXPECT_FALSE(contains(log, "quits unexpectedly")) << log;
  EXPECT_TRUE(contains(log, "publication failed: _airplay._tcp")) << log;
  EXPECT_TRUE(contains(log, "publish: the services were not published")) << log;
}

TEST_F(StandinPeer, KilledParentEndsBeamdockAndFreesThePorts) {
  const pid_t standin = ::fork();
  if (standin == 0) {
    ::execl(BD_STANDIN, BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--no-publish", "--seconds", "60",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(wait_listening());
  std::string pids = run("pgrep -P " + std::to_string(standin) + " beamdock");
  const int beamdock = std::atoi(pids.c_str());
  ASSERT_GT(beamdock, 0);

  // A second beamdock of this user is refused and leaves the first alone.
  int status = 0;
  const std::string second = run(std::string(BD_BEAMDOCK) + " 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(second, "beamdock: already running (pid " + std::to_string(beamdock) + ")\n");
  EXPECT_EQ(::kill(beamdock, 0), 0);

  ::kill(standin, SIGKILL);
  ::waitpid(standin, &status, 0);
  const auto t0 = std::chrono::steady_clock::now();
  int child_status = -1;
  while (::waitpid(beamdock, &child_status, WNOHANG) != beamdock &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(WIFEXITED(child_status)) << child_status;
  EXPECT_EQ(WEXITSTATUS(child_status), 0);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(run("ss -Hltn 'sport = :7000'"), "");
  // Its context was still open: the parent's end was not a normal stop. Whichever the receiver
  // saw first, the parent's end or its lost connection running the context down, says so.
  const std::string log = receiver_log();
  EXPECT_TRUE(contains(log, "The parent process quits unexpectedly: ") ||
              contains(log, "rundown: "))
      << log;
  EXPECT_FALSE(contains(log, "the parent process ended")) << log;
}

// A receiver that dies under the stand-in is noticed at once: the stand-in reaps it, says how it
// ended and exits 1 without waiting out its time or trying to stop what is gone. A passcode is
// digits, as the usage says.
TEST_F(StandinPeer, AReceiverThatDiesIsReportedAtOnce) {
  int status = 0;
  const std::string refused = run(std::string(BD_STANDIN) + " --password 12ab 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2) << refused;
  EXPECT_TRUE(contains(refused, "--password takes 1 to 7 digits")) << refused;

  const bd_test::TempFolder folder("bd_standin_dies_");
  const std::string out_path = folder.path() + "/standin.out";
  const pid_t standin = ::fork();
  if (standin == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::execl(BD_STANDIN, BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--no-publish", "--seconds", "60",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string out;
  for (int i = 0; i < 400 && !contains(out, "receiver running"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = run("cat " + out_path);
  }
  int beamdock = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "beamdock pid %d", &beamdock), 1) << out;
  ::kill(beamdock, SIGKILL);
  const auto t0 = std::chrono::steady_clock::now();
  while (::waitpid(standin, &status, WNOHANG) != standin &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(standin, SIGKILL);
  ::waitpid(standin, nullptr, WNOHANG);
  // Reaped by the stand-in: no zombie comes back to this process (its subreaper).
  EXPECT_EQ(::waitpid(beamdock, nullptr, WNOHANG), -1);
  out = run("cat " + out_path);
  EXPECT_LT(took, std::chrono::seconds(5)) << out;
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_TRUE(contains(out, "receiver ended before it was stopped: killed by SIGKILL\n")) << out;
  EXPECT_FALSE(contains(out, "stop: ")) << out;
}

// Ctrl-C at a terminal signals the whole foreground group: the stand-in alone gets it (the
// receiver has a group of its own), stops and destroys as the meeting client does, says so and
// exits 0; the receiver then ends normally with its parent. A receiver that ran unpublished (as
// scripts/run's where no DNS-SD daemon answers) stops alike, and the stand-in says how it ran.
TEST_F(StandinPeer, CtrlCAtTheTerminalIsACleanStop) {
  struct row {
    const char* label;
    const char* option;  // the stand-in's, besides its program and time
    const char* value;
    const char* then;  // what the stand-in says between destroy and its last line
  };
  const row rows[] = {
      {"asked not to publish", "--no-publish", nullptr, ""},
      {"no DNS-SD daemon to publish through", "--name", "Room",
       "receiver ran unpublished: senders on the network could not find it (its log says why)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const bd_test::TempFolder folder("bd_standin_ctrlc_");
    const std::string out_path = folder.path() + "/standin.out";
    const std::string no_bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + folder.path() + "/no-bus";
    const pid_t standin = ::fork();
    if (standin == 0) {
      ::setpgid(0, 0);  // the terminal's foreground job
      const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::putenv(const_cast<char*>(no_bus.c_str()));
      ::execl(BD_STANDIN, BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--seconds", "60", r.option,
              r.value, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(standin, standin);
    std::string out;
    for (int i = 0; i < 400 && !contains(out, "receiver running"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = run("cat " + out_path);
    }
    int beamdock = 0;
    const bool running = std::sscanf(out.c_str(), "beamdock pid %d", &beamdock) == 1 &&
                         contains(out, "receiver running");
    ::kill(-standin, SIGINT);
    int status = -1;
    for (int i = 0; i < 600 && ::waitpid(standin, &status, WNOHANG) != standin; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int child_status = -1;
    for (int i = 0;
         beamdock > 0 && i < 600 && ::waitpid(beamdock, &child_status, WNOHANG) != beamdock; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(-standin, SIGKILL);
    if (beamdock > 0) ::kill(beamdock, SIGKILL);
    out = run("cat " + out_path);
    ASSERT_TRUE(running) << out;
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_TRUE(
        contains(out, std::string("stop: ok\ndestroy: ok\n") + r.then + "receiver stopped\n"))
        << out;
    EXPECT_EQ(contains(out, "FAILED"), *r.then != '\0') << out;
    EXPECT_EQ(out.find("FAILED"), out.rfind("FAILED")) << "a step besides publish failed: " << out;
    ASSERT_TRUE(WIFEXITED(child_status)) << child_status;
    EXPECT_EQ(WEXITSTATUS(child_status), 0);
    const std::string log = receiver_log();
    EXPECT_TRUE(contains(log, "the parent process ended: ")) << log;
    EXPECT_FALSE(contains(log, "signal 2: closing")) << log;
  }
}

// Waits (bounded) until something listens on TCP port 7000.
bool wait_listening() {
  for (int i = 0; i < 200; ++i) {
    if (!run("ss -Hltn 'sport = :7000'").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(StandinPeer, AMirroringSenderIsReportedAsWindowShownAndClosed) {
  const bd_test::TempFolder folder("bd_standin_clip_");
  const std::string& dir = folder.path();
  const std::string clip = dir + "/clip.h264";
  int status = 0;
  run("ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 15 -c:v libx264 "
      "-bf 0 -g 5 -f h264 " +
          clip + " 2>&1",
      &status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ::setenv("BEAMDOCK_KEY_MODULE", BD_KEY_MODULE, 1);
  const std::string log = dir + "/standin.out";
  const pid_t standin = ::fork();
  if (standin == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::execl(BD_STANDIN, BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--no-publish", "--seconds", "60",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(wait_listening());
  const std::string sent = run(
      std::string(BD_SENDER) + " 127.0.0.1 50000 " + clip + " --mirror-port 7100 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << sent;
  std::string out;
  for (int i = 0; i < 100; ++i) {
    out = run("cat " + log);
    if (contains(out, "sink message 776")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(standin, SIGINT);
  ::waitpid(standin, &status, 0);
  ::unsetenv("BEAMDOCK_KEY_MODULE");
  EXPECT_TRUE(contains(out, "sink message 771 value 0")) << out;
  EXPECT_TRUE(contains(out, "sink message 775 value 0")) << out;
  EXPECT_TRUE(contains(out, "sink message 776 value ")) << out;
  EXPECT_LT(out.find("sink message 775"), out.find("sink message 776")) << out;
  // beamdock, left without its parent, ends too and comes back to this process to be reaped.
  for (int i = 0; i < 300 && ::waitpid(-1, &status, WNOHANG) != -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// With a display the main window's renderer takes the mirrored pictures. The sender keeps its
// session open for a while after the last record: the session's end stops the player, and
// pictures still queued then are dropped.
TEST_F(StandinPeer, AMirroredClipReachesTheMainWindowsRenderer) {
  if (run("command -v Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  // A display number that Xvfb itself found free: another run's server may sit on any other.
  bd_ui::test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.Start("1280x800x24")) << "Xvfb did not start";
  const std::string& name = xvfb.display();

  const bd_test::TempFolder folder("bd_standin_window_");
  const std::string& dir = folder.path();
  const std::string clip = dir + "/clip.h264";
  int status = 0;
  run("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 -c:v "
      "libx264 -preset ultrafast -bf 0 -g 30 -f h264 " +
          clip + " 2>&1",
      &status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  ::setenv("BEAMDOCK_KEY_MODULE", BD_KEY_MODULE, 1);
  ::setenv("DISPLAY", name.c_str(), 1);
  const std::string out_path = dir + "/standin.out";
  const pid_t standin = ::fork();
  if (standin == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::execl(BD_STANDIN, BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--no-publish", "--seconds", "60",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("BEAMDOCK_KEY_MODULE");
  const bool listening = wait_listening();
  std::string sent;
  if (listening)
    sent = run(std::string(BD_SENDER) + " 127.0.0.1 50000 " + clip +
                   " --mirror-port 7100 --hold-ms 1500 2>&1",
               &status);
  std::string out;
  for (int i = 0; i < 100; ++i) {
    out = run("cat " + out_path);
    if (contains(out, "sink message 776")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(standin, SIGINT);
  ::waitpid(standin, &status, 0);
  // beamdock writes its renderer's count as its window goes; it ends with its parent.
  const std::string log_path = dir + "/vexo/logs/beamdock-problem.log";
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = run("cat " + log_path + " 2>/dev/null");
    if (contains(log, "main window renderer took")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  xvfb.Stop();
  // beamdock comes back to this process to be reaped.
  for (int i = 0; i < 300 && ::waitpid(-1, &status, WNOHANG) != -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(listening);
  EXPECT_TRUE(contains(sent, "60 access units sent")) << sent;
  EXPECT_TRUE(contains(out, "sink message 775 value 0")) << out;
  EXPECT_TRUE(contains(log, "main window on the display, renderer 1")) << log;
  unsigned frames = 0;
  const size_t at = log.find("main window renderer took ");
  ASSERT_NE(at, std::string::npos) << log;
  std::sscanf(log.c_str() + at, "main window renderer took %u frames", &frames);
  EXPECT_GT(frames, 0u) << log;
}

TEST_F(StandinPeer, AnIndependentPythonClientDrivesEveryOperation) {
  int status = 0;
  const std::string out = run(
      std::string(BD_PYTHON " ") + BD_PY_CLIENT + " --beamdock " + BD_BEAMDOCK + " 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_TRUE(contains(out, "0 failures")) << out;
}

TEST(RpcPeerCheck, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0 || run("command -v setpriv").empty())
    GTEST_SKIP() << "needs root and setpriv to run a client as another user";
  char name[] = "/tmp/bd_peercheck_XXXXXX";
  const std::string dir = ::mkdtemp(name);
  ::chmod(dir.c_str(), 0755);
  const std::string path = dir + "/beamdock-open";
  beamdock_rpc_service service;
  ASSERT_TRUE(service.start(path, nullptr));
  // Opened up on purpose: only the credential check stands between the client and the server.
  ::chmod(path.c_str(), 0666);
  // The other user runs a copy of the client: the checkout may sit in a folder only we can read.
  const std::string client = dir + "/rpc_client.py";
  run("cp " + std::string(BD_PY_CLIENT) + " " + client + " && chmod 0644 " + client);
  const std::string out =
      run("setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 " + client +
          " --probe " + path + " 2>&1");
  EXPECT_TRUE(contains(out, "refused")) << out;
  for (int i = 0; i < 100 && service.refused_peers() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(service.refused_peers(), 1u);
  // The same client as this user is answered.
  EXPECT_TRUE(
      contains(run(BD_PYTHON " " + std::string(BD_PY_CLIENT) + " --probe " + path), "answered"));
  service.stop();
  run("rm -rf " + dir);
}

}  // namespace
