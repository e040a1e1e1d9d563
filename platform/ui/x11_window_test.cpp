#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/ui/testing/xvfb_server.h"
#include "platform/ui/window.h"

// Xlib last: its macros (None, Bool) clash with GoogleTest.
#include <X11/Xlib.h>

namespace bd_ui {
namespace {

struct Recorder : WindowEvents {
  std::atomic<int> paints{0}, sizes{0};
  void OnPaint() override { ++paints; }
  void OnSize(int32_t, int32_t) override { ++sizes; }
};

class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Start("1280x720x24")) GTEST_SKIP() << "Xvfb is not available";
  }
  std::unique_ptr<Window> Make(Recorder* r, int32_t w = 320, int32_t h = 240) {
    WindowOptions o;
    o.display = server_.display();
    o.width = w;
    o.height = h;
    return Window::Create(o, r);
  }
  template <class F>
  static bool PumpUntil(Window* w, F f, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      w->Pump(10);
    }
    return true;
  }
  test::XvfbServer server_;
};

TEST_F(X11WindowTest, MapsPaintsResizesAndPresentsExactly) {
  Recorder r;
  auto w = Make(&r);
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->IsHeadless());
  ASSERT_NE(w->NativeDisplay(), nullptr);
  ASSERT_TRUE(PumpUntil(w.get(), [&] { return w->IsVisible() && r.paints > 0; }));

  // Invalidations from another thread coalesce into few paints on the owner.
  int before = r.paints;
  std::thread t([&] {
    for (int i = 0; i < 20; ++i) w->Invalidate();
  });
  t.join();
  ASSERT_TRUE(PumpUntil(w.get(), [&] { return r.paints > before; }));
  w->Pump(50);
  EXPECT_LE(r.paints - before, 2);

  w->Resize(400, 300);
  ASSERT_TRUE(PumpUntil(w.get(), [&] { return r.sizes > 0; }));
  EXPECT_EQ(w->ClientRect().width, 400);
  EXPECT_EQ(w->ClientRect().height, 300);

  auto b = w->CreateBackBuffer(16, 8);
  ASSERT_TRUE(b);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = b->data() + y * b->stride() + x * 4;
      p[0] = uint8_t(10 * x);
      p[1] = uint8_t(20 * y);
      p[2] = 200;
      p[3] = 255;
    }
  }
  ASSERT_TRUE(b->Present(5, 7));
  Image shown;
  ASSERT_TRUE(w->ReadBack(&shown));
  EXPECT_EQ(shown.pixel(5, 7), 0xFFC80000u);
  EXPECT_EQ(shown.pixel(5 + 15, 7 + 7), 0xFFC88C96u);
}

TEST_F(X11WindowTest, DrawingAfterTheWindowWasDestroyedElsewhereOnlyRecordsAnError) {
  Recorder r;
  auto w = Make(&r);
  ASSERT_TRUE(w);
  ASSERT_TRUE(PumpUntil(w.get(), [&] { return w->IsVisible(); }));
  auto b = w->CreateBackBuffer(8, 8);
  ASSERT_TRUE(b);
  // Another client closes the window under us: Xlib's default handler would end the process.
  Display* other = XOpenDisplay(server_.display().c_str());
  ASSERT_NE(other, nullptr);
  XDestroyWindow(other, ::Window(w->NativeWindow()));
  XSync(other, False);
  XCloseDisplay(other);
  int32_t errors = XErrorCount();
  EXPECT_FALSE(b->Present(0, 0));
  EXPECT_GT(XErrorCount(), errors);
  EXPECT_TRUE(LastXErrorCode() == BadWindow || LastXErrorCode() == BadDrawable);
  b.reset();
  w->Pump(10);
}

// Each window is the server's only client, so the server resets when it goes: making the next
// one must not race that reset.
TEST(X11WindowResettingServer, EveryWindowComesUpOnTheFirstTry) {
  test::XvfbServer server;
  if (!server.Start("320x240x24", /*noreset=*/false)) GTEST_SKIP() << "no Xvfb";
  WindowOptions o;
  o.display = server.display();
  o.width = 32;
  o.height = 32;
  for (int i = 0; i < 40; ++i) {
    auto w = Window::Create(o, nullptr);
    ASSERT_TRUE(w && !w->IsHeadless()) << "attempt " << i;
  }
}

// The server goes away under a window: the process ends at once with status 1, and no exit
// handler runs (Xlib's own handler calls exit(), whose handlers and static destructors would run
// while other threads still use what they destroy).
TEST(X11WindowLostServer, ALostDisplayEndsTheProcessWithoutItsExitHandlers) {
  test::XvfbServer server;
  if (!server.Start("320x240x24")) GTEST_SKIP() << "no Xvfb";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::atexit([] { ::_exit(77); });
    WindowOptions o;
    o.display = server.display();
    o.width = 32;
    o.height = 32;
    auto w = Window::Create(o, nullptr);
    if (!w || w->IsHeadless()) ::_exit(90);
    if (::write(ready[1], "r", 1) != 1) ::_exit(91);
    for (;;) w->Pump(10);  // until the connection breaks
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  server.Stop();
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace bd_ui
