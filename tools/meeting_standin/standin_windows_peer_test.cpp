// beamdock on a private Xvfb, driven by the stand-in: the video windows that the meeting client
// asks for appear as "aux air render" pop-ups at the rectangles it gives, owned (WM_TRANSIENT_FOR)
// by its room window, with the application's icon, and a removed one goes; a mirrored clip then
// reaches the renderer of every attached video window.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would otherwise clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/testing/xvfb_server.h"
#include "common/platform/util/testing/temp_folder.h"

namespace {

// Every receiver this program starts gets a runtime folder of its own, so another beamdock of
// this user on the machine neither refuses these receivers nor answers in their place.
const bool private_runtime_folder = [] {
  const std::string& dir = bd_test::ProgramTempFolder();
  return !dir.empty() && ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1) == 0;
}();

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

struct listed {
  std::string id;
  std::string geometry;  // WxH+X+Y
};

// The windows that an `xwininfo -root -tree` listing names so: lines like
//   0x400003 "aux air render": ()  410x220+105+57  +105+57
std::vector<listed> windows_named(const std::string& tree, const std::string& name) {
  std::vector<listed> out;
  std::istringstream in(tree);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("\"" + name + "\":");
    const size_t close = at == std::string::npos ? at : line.find(')', at);
    if (close == std::string::npos) continue;
    listed l;
    std::istringstream(line) >> l.id;
    std::istringstream(line.substr(close + 1)) >> l.geometry;
    out.push_back(l);
  }
  return out;
}

// The number after "name:" in an xwininfo report, as text ("?" when missing).
std::string field(const std::string& info, const std::string& name) {
  const size_t at = info.find(name + ":");
  if (at == std::string::npos) return "?";
  return std::to_string(std::strtol(info.c_str() + at + name.size() + 1, nullptr, 10));
}

// A stand-in for the meeting client's room window: class "DaisFTEWndClass", title "Vexomeet".
class room_window {
 public:
  explicit room_window(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 800, 600, 0, 0, 0);
    XClassHint hint;
    char name[] = "vexomeet", cls[] = "DaisFTEWndClass";
    hint.res_name = name;
    hint.res_class = cls;
    XSetClassHint(d_, w_, &hint);
    XStoreName(d_, w_, "Vexomeet");
    XMapWindow(d_, w_);
    XSync(d_, False);
  }
  ~room_window() {
    if (d_) XCloseDisplay(d_);
  }
  unsigned long id() const { return w_; }

 private:
  Display* d_ = nullptr;
  ::Window w_ = 0;
};

TEST(StandinWindowsPeer, VideoWindowsAreMadeMovedOwnedAndRemoved) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  bd_ui::test::XvfbServer xvfb;
  if (!xvfb.Start("1280x800x24")) GTEST_SKIP() << "needs Xvfb";
  if (run("command -v xwininfo").empty()) GTEST_SKIP() << "needs xwininfo (x11-utils)";
  const std::string& display = xvfb.display();
  room_window room(display);
  ASSERT_NE(room.id(), 0u);

  const bd_test::TempFolder folder("bd_standin_windows_");
  const std::string& dir = folder.path();
  ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  ::setenv("BEAMDOCK_NO_DNSSD_DAEMON", "1", 1);
  const std::string clip = dir + "/clip.h264";
  ASSERT_EQ(run("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 "
                "-c:v libx264 -preset ultrafast -bf 0 -g 30 -f h264 " +
                clip + " 2>&1; echo $?"),
            "0\n");
  ::setenv("BEAMDOCK_KEY_MODULE", BD_KEY_MODULE, 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  const std::string out_path = dir + "/standin.out";
  const pid_t standin = ::fork();
  if (standin == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::execl(BD_STANDIN, BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--no-publish", "--seconds", "60",
            "--video-windows", "3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("BEAMDOCK_KEY_MODULE");
  std::string out;
  for (int i = 0; i < 300 && !contains(out, "receiver running"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = run("cat " + out_path);
  }
  // The window that was removed at once goes; the other two stay where they were moved.
  const std::set<std::string> want{"410x220+105+57", "420x220+205+107"};
  std::string tree;
  std::vector<listed> videos;
  std::set<std::string> got;
  for (int i = 0; i < 200 && got != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tree = run("xwininfo -display " + display + " -root -tree 2>/dev/null");
    videos = windows_named(tree, "aux air render");
    got.clear();
    for (const auto& v : videos) got.insert(v.geometry);
  }
  // Each window's own report of its geometry, and its owner.
  std::vector<std::string> infos, owners, icons;
  for (const auto& v : videos) {
    infos.push_back(run("xwininfo -display " + display + " -id " + v.id));
    owners.push_back(run("xprop -display " + display + " -id " + v.id + " WM_TRANSIENT_FOR 2>&1"));
    icons.push_back(
        run("xprop -display " + display + " -id " + v.id + " _NET_WM_ICON 2>&1 | head -c 200"));
  }
  // A mirroring session: the attached video windows are shown and take its pictures.
  const std::string sent = run(std::string(BD_SENDER) + " 127.0.0.1 50000 " + clip +
                               " --mirror-port 7100 --hold-ms 1500 2>&1");
  for (int i = 0; i < 100 && !contains(out, "sink message 776"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = run("cat " + out_path);
  }
  ::kill(standin, SIGINT);
  int status = 0;
  ::waitpid(standin, &status, 0);
  for (int i = 0; i < 300 && ::waitpid(-1, &status, WNOHANG) != -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // beamdock logs each video window's frame count as its renderer goes.
  const std::string log_path = dir + "/vexo/logs/beamdock-problem.log";
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = run("cat " + log_path + " 2>/dev/null");
    if (contains(log, "main window renderer took")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int fed = 0;
  for (size_t at = log.find("video window renderer took "); at != std::string::npos;
       at = log.find("video window renderer took ", at + 1))
    if (std::strtol(log.c_str() + at + 27, nullptr, 10) > 0) ++fed;
  EXPECT_TRUE(contains(sent, "60 access units sent")) << sent;
  EXPECT_TRUE(contains(out, "sink message 775 value 0")) << out;
  EXPECT_EQ(fed, 2) << log;
  EXPECT_TRUE(contains(out, "remove video window: ok")) << out;
  EXPECT_FALSE(contains(out, "FAILED")) << out;
  EXPECT_EQ(got, want) << tree;
  EXPECT_TRUE(contains(tree, "\"air render\"")) << tree;
  char owner[32];
  std::snprintf(owner, sizeof owner, "window id # 0x%lx", room.id());
  for (size_t i = 0; i < infos.size(); ++i) {
    const std::string& info = infos[i];
    EXPECT_EQ(want.count(field(info, "Width") + "x" + field(info, "Height") + "+" +
                         field(info, "Absolute upper-left X") + "+" +
                         field(info, "Absolute upper-left Y")),
              1u)
        << info;
    // Attached but not shown: no sharing runs yet.
    EXPECT_TRUE(contains(info, "Map State: IsUnMapped")) << info;
    EXPECT_TRUE(contains(owners[i], owner)) << owners[i];
    EXPECT_TRUE(contains(icons[i], "_NET_WM_ICON(CARDINAL) = ")) << icons[i];
  }
  if (!::testing::Test::HasFailure()) run("rm -rf " + dir);
}

}  // namespace
