// beamdock started by hand (no switches) on a private Xvfb: it runs the receiver itself (port
// 7000 answers), shows the instruction window, and closing that window ends the process with 0.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would otherwise clash with its names.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/testing/xvfb_server.h"

extern char** environ;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The id of the first window that an `xwininfo -root -tree` listing names so, or "".
std::string window_named(const std::string& display, const std::string& name) {
  std::istringstream in(run("xwininfo -display " + display + " -root -tree"));
  for (std::string line; std::getline(in, line);) {
    if (!contains(line, "\"" + name + "\":")) continue;
    std::string id;
    std::istringstream(line) >> id;
    return id;
  }
  return {};
}

bool viewable(const std::string& display, const std::string& id) {
  return contains(run("xwininfo -display " + display + " -id " + id), "IsViewable");
}

bool port_answers(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// What a window manager sends when the user closes a window.
void ask_to_close(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

template <class F>
bool wait_for(F done, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// beamdock started with nothing but its path, in private runtime, state, settings and cache
// folders; killed when a test leaves it running.
class bare_beamdock {
 public:
  explicit bare_beamdock(const std::string& display) {
    char dir_name[] = "/tmp/bd_standalone_XXXXXX";
    dir_ = ::mkdtemp(dir_name);
    auto private_name = [](const std::string& v) {
      for (const char* name : {"DISPLAY=", "XDG_RUNTIME_DIR=", "XDG_STATE_HOME=",
                               "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "BEAMDOCK_"}) {
        if (v.rfind(name, 0) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (!private_name(*e)) env_text.push_back(*e);
    }
    if (!display.empty()) env_text.push_back("DISPLAY=" + display);
    for (const char* name :
         {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      env_text.push_back(std::string(name) + "=" + dir_);
    env_text.push_back("BEAMDOCK_NO_DNSSD_DAEMON=1");
    std::vector<char*> envp;
    for (std::string& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(BD_BEAMDOCK), nullptr};
    if (::posix_spawn(&pid_, BD_BEAMDOCK, nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~bare_beamdock() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    run("rm -rf " + dir_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True with the wait status when the process ended within ms.
  bool wait_end(int ms, int* status) {
    const bool ended = wait_for([&] { return ::waitpid(pid_, status, WNOHANG) == pid_; }, ms);
    if (ended) pid_ = -1;
    return ended;
  }
  // The log is buffered: read it once the process has ended.
  std::string log() const { return read_file(dir_ + "/vexo/logs/beamdock-problem.log"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

void expect_clean_end(bare_beamdock& b) {
  int status = -1;
  ASSERT_TRUE(b.wait_end(15000, &status)) << "beamdock did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = b.log();
  EXPECT_TRUE(contains(text, "standalone: start 1, show 1")) << text;
  EXPECT_TRUE(contains(text, "standalone: application object gone"));
  EXPECT_TRUE(contains(text, "beam dock exe quit: 0"));
  EXPECT_FALSE(port_answers(7000));
}

TEST(StandalonePeer, ByHandItRunsTheReceiverShowsInstructionsAndClosesWithZero) {
  bd_ui::test::XvfbServer xvfb;
  if (!xvfb.Start("1280x800x24")) GTEST_SKIP() << "needs Xvfb";
  if (run("command -v xwininfo").empty()) GTEST_SKIP() << "needs xwininfo (x11-utils)";
  if (port_answers(7000)) GTEST_SKIP() << "port 7000 is taken by another program";
  const std::string& display = xvfb.display();
  bare_beamdock b(display);
  ASSERT_TRUE(b.started());

  EXPECT_TRUE(wait_for([] { return port_answers(7000); }, 15000));
  std::string instruction;
  ASSERT_TRUE(wait_for(
      [&] {
        instruction = window_named(display, "instruction");
        return !instruction.empty() && viewable(display, instruction);
      },
      10000));
  // The main window waits hidden until a sender's picture arrives.
  const std::string main = window_named(display, "air render");
  ASSERT_FALSE(main.empty());
  EXPECT_FALSE(viewable(display, main));

  ask_to_close(display, std::strtoul(instruction.c_str(), nullptr, 0));
  expect_clean_end(b);
}

TEST(StandalonePeer, ByHandWithoutADisplayItRunsTheReceiverUntilTerminated) {
  if (port_answers(7000)) GTEST_SKIP() << "port 7000 is taken by another program";
  bare_beamdock b("");
  ASSERT_TRUE(b.started());
  EXPECT_TRUE(wait_for([] { return port_answers(7000); }, 15000));
  ::kill(b.pid(), SIGTERM);
  expect_clean_end(b);
}

}  // namespace
