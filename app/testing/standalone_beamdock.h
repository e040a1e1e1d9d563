// Test helper: beamdock started by hand (no switches) in private runtime, state, settings and
// cache folders, with the X11 queries the peer tests look at its windows with. Header-only.
#pragma once

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would otherwise clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace bd_app::test {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The id of the first window that an `xwininfo -root -tree` listing names so, or "".
inline std::string window_named(const std::string& display, const std::string& name) {
  std::istringstream in(run("xwininfo -display " + display + " -root -tree"));
  for (std::string line; std::getline(in, line);) {
    if (!contains(line, "\"" + name + "\":")) continue;
    std::string id;
    std::istringstream(line) >> id;
    return id;
  }
  return {};
}

inline bool viewable(const std::string& display, const std::string& id) {
  return contains(run("xwininfo -display " + display + " -id " + id), "IsViewable");
}

inline bool port_answers(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

template <class F>
bool wait_for(F done, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Outside a namespace of its own: runs the current case again in a fresh network namespace
// with its loopback up (root and unshare needed), so that the receiver's fixed ports are its
// own, and in a process namespace that ends every process it started with it. With mounts (shell
// commands), also in a mount namespace of its own where they run first. True when the case ran
// there or cannot (skip set); the caller then returns.
inline bool in_fresh_network_namespace(bool* skip, const std::string& mounts = {}) {
  *skip = false;
  if (std::getenv("BD_STANDALONE_NETNS") != nullptr) return false;
  if (::geteuid() != 0 || std::system("unshare -n true >/dev/null 2>&1") != 0) {
    *skip = true;
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *skip = true;
    return true;
  }
  const std::string out =
      run(std::string("BD_STANDALONE_NETNS=1 unshare -n -p -f --kill-child ") +
          (mounts.empty() ? "" : "-m ") + "sh -c '" + (mounts.empty() ? "" : mounts + " && ") +
          "ip link set lo up && " + std::string(self, size_t(n)) +
          " --gtest_filter=" + info->test_suite_name() + "." + info->name() + "' 2>&1");
  std::printf("%s", out.c_str());
  if (contains(out, "[  SKIPPED ] 1 test")) {
    *skip = true;
    return true;
  }
  EXPECT_TRUE(contains(out, "[  PASSED  ] 1 test")) << "the case failed in its namespace";
  return true;
}

#define BD_IN_FRESH_NETWORK_NAMESPACE(...)                                                 \
  do {                                                                                     \
    bool skip_case = false;                                                                \
    if (bd_app::test::in_fresh_network_namespace(&skip_case __VA_OPT__(, ) __VA_ARGS__)) { \
      if (skip_case) GTEST_SKIP() << "skipped, or no network namespace (root, unshare)";   \
      return;                                                                              \
    }                                                                                      \
  } while (0)

// What a bare_beamdock starts with besides its display.
struct bare_setup {
  std::vector<std::string> env;  // NAME=value settings
  // Files written into the private folder before the start: (path inside it, text).
  std::vector<std::pair<std::string, std::string>> files;
  // False: no XDG_RUNTIME_DIR, so that the receiver finds a runtime folder of its own.
  bool runtime_folder = true;
  // Given: beamdock is started and driven by the meeting-client stand-in with these options (its
  // output goes to standin.out in the private folder); pid() is then the stand-in's.
  std::vector<std::string> standin;
  // Without standin: beamdock's own arguments.
  std::vector<std::string> args;
};

// beamdock started with nothing but its path (or by the stand-in), in private runtime, state,
// settings and cache folders (plus the given NAME=value settings); killed when a test leaves it
// running.
class bare_beamdock {
 public:
  explicit bare_beamdock(const std::string& display, const std::vector<std::string>& extra = {})
      : bare_beamdock(display, bare_setup{extra, {}, true, {}, {}}) {}
  bare_beamdock(const std::string& display, const bare_setup& setup) {
    char dir_name[] = "/tmp/bd_standalone_XXXXXX";
    dir_ = ::mkdtemp(dir_name);
    for (const auto& [path, text] : setup.files) {
      const std::filesystem::path full = std::filesystem::path(dir_) / path;
      std::filesystem::create_directories(full.parent_path());
      std::ofstream(full) << text;
    }
    auto private_name = [](const std::string& v) {
      for (const char* name : {"DISPLAY=", "XDG_RUNTIME_DIR=", "XDG_STATE_HOME=",
                               "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "TMPDIR=", "BEAMDOCK_"}) {
        if (v.rfind(name, 0) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (!private_name(*e)) env_text.push_back(*e);
    }
    if (!display.empty()) env_text.push_back("DISPLAY=" + display);
    for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      env_text.push_back(std::string(name) + "=" + dir_);
    if (setup.runtime_folder) env_text.push_back("XDG_RUNTIME_DIR=" + dir_);
    env_text.push_back("BEAMDOCK_NO_DNSSD_DAEMON=1");
    for (const std::string& v : setup.env) env_text.push_back(v);
    std::vector<char*> envp;
    for (std::string& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{BD_BEAMDOCK};
    args.insert(args.end(), setup.args.begin(), setup.args.end());
    if (!setup.standin.empty()) {
      args = {BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--no-publish"};
      args.insert(args.end(), setup.standin.begin(), setup.standin.end());
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir_ + "/standin.out";
    if (!setup.standin.empty())
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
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
  const std::string& dir() const { return dir_; }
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

// A window's place on the root window and the picture of its part on the screen (red, green,
// blue bytes per pixel) as the X server holds it; empty when the window is not viewable.
struct window_picture {
  int x = 0, y = 0, width = 0, height = 0;                      // the whole window
  int seen_x = 0, seen_y = 0, seen_width = 0, seen_height = 0;  // on the screen, window's terms
  std::vector<uint8_t> rgb;
  bool empty() const { return rgb.empty(); }
  // A pixel in the window's coordinates; black outside the part on the screen.
  const uint8_t* at(int px, int py) const {
    static const uint8_t black[3] = {0, 0, 0};
    px -= seen_x;
    py -= seen_y;
    if (px < 0 || py < 0 || px >= seen_width || py >= seen_height) return black;
    return &rgb[(size_t(py) * seen_width + px) * 3];
  }
};

class x_display {
 public:
  explicit x_display(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    // A window that goes while it is looked at is an empty look, not the end of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~x_display() {
    if (d_) XCloseDisplay(d_);
  }
  x_display(const x_display&) = delete;
  x_display& operator=(const x_display&) = delete;
  bool ok() const { return d_ != nullptr; }

  window_picture picture(const std::string& id) {
    window_picture p;
    if (!d_ || id.empty()) return p;
    const ::Window w = std::strtoul(id.c_str(), nullptr, 0);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return p;
    const ::Window root = DefaultRootWindow(d_);
    ::Window child;
    XTranslateCoordinates(d_, w, root, 0, 0, &p.x, &p.y, &child);
    p.width = a.width;
    p.height = a.height;
    // Taken from the root window: only what is on the screen can be read.
    const int left = std::max(p.x, 0), top = std::max(p.y, 0);
    const int right = std::min(p.x + p.width, DisplayWidth(d_, DefaultScreen(d_)));
    const int bottom = std::min(p.y + p.height, DisplayHeight(d_, DefaultScreen(d_)));
    if (right <= left || bottom <= top) return p;
    XImage* image = XGetImage(d_, root, left, top, unsigned(right - left), unsigned(bottom - top),
                              AllPlanes, ZPixmap);
    if (!image) return p;
    p.seen_x = left - p.x;
    p.seen_y = top - p.y;
    p.seen_width = right - left;
    p.seen_height = bottom - top;
    p.rgb.resize(size_t(p.seen_width) * p.seen_height * 3);
    for (int y = 0; y < p.seen_height; ++y) {
      for (int x = 0; x < p.seen_width; ++x) {
        const unsigned long v = XGetPixel(image, x, y);
        uint8_t* out = &p.rgb[(size_t(y) * p.seen_width + x) * 3];
        out[0] = uint8_t(v >> 16);
        out[1] = uint8_t(v >> 8);
        out[2] = uint8_t(v);
      }
    }
    XDestroyImage(image);
    return p;
  }

 private:
  Display* d_;
};

}  // namespace bd_app::test
