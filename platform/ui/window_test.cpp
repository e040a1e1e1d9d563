/*
 * Checks the picture's byte layout, the headless window's events and clipping, and the fallback
 * when no display opens. Windows come from Window::Create, so its choice of backend is tested too.
 * Callbacks are counted in plain ints, since they run on the thread that pumps, which is the
 * test's own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/ui/headless_window.h"
#include "platform/ui/window.h"

namespace bd_ui {
namespace {

struct Recorder : WindowEvents {
  int paints = 0, sizes = 0, recreates = 0, closes = 0;
  int32_t w = 0, h = 0;
  void OnPaint() override { ++paints; }
  void OnSize(int32_t width, int32_t height) override {
    ++sizes;
    w = width;
    h = height;
  }
  void OnRecreate() override { ++recreates; }
  void OnClose() override { ++closes; }
};

TEST(ImageTest, PixelsAreBgraInMemory) {
  Image img(3, 2);
  EXPECT_EQ(img.stride(), 12);
  EXPECT_EQ(img.pixel(2, 1), 0u);
  img.set_pixel(1, 1, 0x80402010u);
  const uint8_t* p = img.row(1) + 4;
  EXPECT_EQ(p[0], 0x10);  // blue
  EXPECT_EQ(p[1], 0x20);
  EXPECT_EQ(p[2], 0x40);  // red
  EXPECT_EQ(p[3], 0x80);  // alpha
  EXPECT_TRUE(Image().empty());
}

TEST(HeadlessWindowTest, EventsReachTheOwnerAndPaintsCoalesce) {
  // Declared before the window so that it is destroyed after it: the events object must outlive
  // the window.
  Recorder r;
  WindowOptions o;
  o.headless = true;
  o.width = 320;
  o.height = 200;
  auto w = Window::Create(o, &r);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->IsHeadless());
  EXPECT_TRUE(w->IsOwnerThread());
  EXPECT_EQ(w->ClientRect().width, 320);
  // Invalidations from other threads before the pump give one paint.
  std::thread t([&] {
    for (int i = 0; i < 10; ++i) w->Invalidate();
  });
  t.join();
  w->Pump(0);
  EXPECT_EQ(r.paints, 1);
  w->Resize(400, 300);
  auto* hw = static_cast<HeadlessWindow*>(w.get());
  hw->SimulateScreenChange();
  hw->SimulateClose();
  w->Pump(0);
  EXPECT_EQ(r.sizes, 1);
  EXPECT_EQ(r.w, 400);
  EXPECT_EQ(r.h, 300);
  // One paint from the first pump and one more after the resize, with no further Invalidate call.
  EXPECT_EQ(r.paints, 2);
  EXPECT_EQ(r.recreates, 1);
  EXPECT_EQ(r.closes, 1);
  w->SetVisible(false);
  EXPECT_FALSE(w->IsVisible());
}

TEST(HeadlessWindowTest, BackBufferPresentsClippedIntoTheClientArea) {
  WindowOptions o;
  o.headless = true;
  o.width = 8;
  o.height = 4;
  auto w = Window::Create(o, nullptr);
  auto b = w->CreateBackBuffer(4, 4);
  ASSERT_TRUE(b);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = b->data() + y * b->stride() + x * 4;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 7;
      // Alpha 0 here shows that ReadBack reports 255 whatever was drawn.
      p[3] = 0;
    }
  }
  ASSERT_TRUE(b->Present(6, 1));  // columns 6, 7 and rows 1 to 3 land
  Image shown;
  ASSERT_TRUE(w->ReadBack(&shown));
  EXPECT_EQ(shown.pixel(5, 1), 0xFF000000u);
  EXPECT_EQ(shown.pixel(6, 1), 0xFF070000u);
  // Window (7, 3) less the offset (6, 1) is buffer pixel (1, 2): blue 1, green 2, red 7.
  EXPECT_EQ(shown.pixel(7, 3), 0xFF070201u);
  EXPECT_EQ(shown.pixel(7, 0), 0xFF000000u);
  EXPECT_FALSE(w->CreateBackBuffer(0, 4));
}

TEST(WindowTest, NoDisplayGivesAHeadlessWindow) {
  WindowOptions o;
  // The headless flag stays false, so only the failed connection can lead to the headless window.
  o.display = "/nonexistent:99";
  auto w = Window::Create(o, nullptr);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->IsHeadless());
  EXPECT_EQ(w->NativeDisplay(), nullptr);
  // The size is checked before a backend is chosen, so this gives null.
  o.width = 0;
  EXPECT_FALSE(Window::Create(o, nullptr));
}

}  // namespace
}  // namespace bd_ui
