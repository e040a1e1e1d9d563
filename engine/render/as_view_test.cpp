// The AS view on a headless message loop, read back from its window: which parts of a data block
// reach the screen copy, which blocks are refused, the presentation size rule, control modes and
// snapshots.
#include "engine/render/as_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_threads.h"
#include "engine/render/render_factory.h"
#include "platform/ui/ui_window.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<uint32_t> g_now{0};
uint32_t Now() { return g_now.load(); }

class NoMessages final : public bd_ui::MessageTarget {
 public:
  intptr_t Deliver(uint32_t, uintptr_t, intptr_t, bool* handled) override {
    *handled = false;
    return 0;
  }
};

// A BGRX picture filled with one colour (0xRRGGBB).
Bytes Solid(int32_t w, int32_t h, uint32_t rgb) {
  Bytes b(size_t(w) * h * 4);
  for (size_t i = 0; i < b.size(); i += 4) {
    b[i] = uint8_t(rgb), b[i + 1] = uint8_t(rgb >> 8), b[i + 2] = uint8_t(rgb >> 16), b[i + 3] = 0;
  }
  return b;
}

class ASViewTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(64, 48); }
  void TearDown() override { Drop(); }
  void Make(int32_t w, int32_t h) {
    Drop();
    bd_ui::LoopOptions o;
    o.headless = true;
    loop_ = std::make_unique<bd_ui::MessageLoop>(o);
    bd_ui::WindowSpec s;
    s.rect = bd_ui::Rect{0, 0, w, h};
    s.visible = true;
    ASSERT_TRUE(bd_ui::UiWindow::Create(loop_.get(), s, &parent_target_, &parent_));
    IWdNUnknown* u = nullptr;
    ASSERT_EQ(CreateASView(parent_->handle(), 5, &u), kOk);
    ASSERT_EQ(u->QueryInterface(&IID_IASView, reinterpret_cast<void**>(&view_)), kOk);
    u->Release();
    // Headless windows show what the software object draws.
    ComPtr<IASViewWin> win;
    ASSERT_EQ(QueryAs(view_, IID_IASViewWin, win), kOk);
    ASSERT_EQ(win->SetRenderMethod(0), kOk);
    ASSERT_EQ(view_->SetScaleMode(0, 0), kOk);  // pictures at their own size
    const uint32_t grey = 0x404040;
    view_->SetBackgroundColor(&grey);
    loop_->RunUntilIdle();
  }
  void Drop() {
    if (view_) view_->Release();
    view_ = nullptr;
    parent_.reset();
    loop_.reset();
  }
  int32_t Data(uint32_t seq, const Bytes& pic, uint32_t code, int32_t w, int32_t h,
               std::vector<VideoRect> rects, ASSize screen = {0, 0},
               VideoRect visible = {0, 0, 0, 0}) {
    VideoFormat f{code, uint32_t(w), uint32_t(h)};
    if (visible.width == 0) visible = VideoRect{0, 0, uint32_t(w), uint32_t(h)};
    if (screen.width == 0) screen = ASSize{w, h};
    return view_->SetPicture(seq, pic.data(), uint32_t(pic.size()), &f, &visible,
                             rects.empty() ? nullptr : rects.data(), uint32_t(rects.size()),
                             &screen, 0);
  }
  // 0xRRGGBB of a pixel of the view's window.
  uint32_t Pixel(int32_t x, int32_t y) {
    loop_->RunUntilIdle();
    bd_ui::Image img;
    EXPECT_TRUE(ASViewWindowForTest(view_)->ReadBack(&img));
    return img.pixel(x, y) & 0xFFFFFF;
  }

  std::unique_ptr<bd_ui::MessageLoop> loop_;
  NoMessages parent_target_;
  std::unique_ptr<bd_ui::UiWindow> parent_;
  IASView* view_ = nullptr;
};

// The AS view asks for its own GL object options (mipmapped target, bicubic resampler, no
// upscaler), not the video renderer's; without a GL object it draws in software.
GLObjectOptions g_view_options{false, false, true};
int g_view_makes = 0;

TEST_F(ASViewTest, AsksForTheViewsGLOptions) {
  SetGLObjectMaker([](bd_ui::Window*, CCscHelper*, const GLObjectOptions& o) -> CRenderObject* {
    g_view_options = o;
    ++g_view_makes;
    return nullptr;
  });
  ComPtr<IASViewWin> win;
  ASSERT_EQ(QueryAs(view_, IID_IASViewWin, win), kOk);
  win->SetRenderMethod(1);
  loop_->RunUntilIdle();
  SetGLObjectMaker(nullptr);
  ASSERT_EQ(g_view_makes, 1);
  EXPECT_TRUE(g_view_options.mip_mode);
  EXPECT_TRUE(g_view_options.bicubic);
  EXPECT_FALSE(g_view_options.upscaler);
  int32_t method = -1;
  EXPECT_EQ(win->GetRenderMethod(&method), kOk);
  EXPECT_EQ(method, 0);
}

TEST_F(ASViewTest, ChangedRectanglesReachOnlyTheirArea) {
  const Bytes a = Solid(64, 48, 0x0000FF), b = Solid(64, 48, 0x00FF00), c = Solid(64, 48, 0xFF0000);
  ASSERT_EQ(Data(1, a, kASFormatRgb32, 64, 48, {}), kOk);
  EXPECT_EQ(Pixel(2, 2), 0x0000FFu);
  // The next block carries picture b but names one rectangle: only it changes.
  ASSERT_EQ(Data(2, b, kASFormatRgb32, 64, 48, {{8, 8, 16, 16}}), kOk);
  EXPECT_EQ(Pixel(10, 10), 0x00FF00u);
  EXPECT_EQ(Pixel(23, 23), 0x00FF00u);
  EXPECT_EQ(Pixel(24, 24), 0x0000FFu);
  EXPECT_EQ(Pixel(2, 2), 0x0000FFu);
  // A rectangle reaching past the visible area is clipped to it.
  ASSERT_EQ(Data(3, c, kASFormatRgb32, 64, 48, {{60, 40, 100, 100}}), kOk);
  EXPECT_EQ(Pixel(63, 47), 0xFF0000u);
  EXPECT_EQ(Pixel(59, 47), 0x0000FFu);
  // The same sequence again without rectangles: nothing new.
  ASSERT_EQ(Data(3, b, kASFormatRgb32, 64, 48, {}), kOk);
  EXPECT_EQ(Pixel(2, 2), 0x0000FFu);
  // A block that skips a sequence number redraws the whole visible area.
  ASSERT_EQ(Data(5, c, kASFormatRgb32, 64, 48, {{0, 0, 1, 1}}), kOk);
  EXPECT_EQ(Pixel(2, 2), 0xFF0000u);
  EXPECT_EQ(Pixel(40, 30), 0xFF0000u);
  int32_t w = 0, h = 0;
  EXPECT_EQ(view_->GetPictureSize(&w, &h), kOk);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
}

TEST_F(ASViewTest, BlocksOutsideTheirLayoutAreRefused) {
  const Bytes rgb = Solid(64, 48, 0x123456);
  const Bytes i420(64 * 48 * 3 / 2, 128);
  VideoRect one{0, 0, 4, 4};
  ASSize s{64, 48};
  struct Case {
    const char* what;
    const Bytes* data;
    uint32_t length;
    VideoFormat format;
    VideoRect visible;
    const VideoRect* rects;
    uint32_t count;
  } cases[] = {
      {"no data", nullptr, 10, {2, 64, 48}, {0, 0, 64, 48}, nullptr, 0},
      {"zero length", &rgb, 0, {2, 64, 48}, {0, 0, 64, 48}, nullptr, 0},
      {"count without rectangles",
       &rgb,
       uint32_t(rgb.size()),
       {2, 64, 48},
       {0, 0, 64, 48},
       nullptr,
       1},
      {"no width", &rgb, uint32_t(rgb.size()), {2, 0, 48}, {0, 0, 0, 48}, nullptr, 0},
      {"visible past the right", &rgb, uint32_t(rgb.size()), {2, 64, 48}, {1, 0, 64, 48}, &one, 1},
      {"visible x beyond width", &rgb, uint32_t(rgb.size()), {2, 64, 48}, {65, 0, 0, 48}, &one, 1},
      {"empty visible", &rgb, uint32_t(rgb.size()), {2, 64, 48}, {0, 0, 0, 48}, &one, 1},
      {"unknown format", &rgb, uint32_t(rgb.size()), {4, 64, 48}, {0, 0, 64, 48}, &one, 1},
      {"RGB32 one byte short",
       &rgb,
       uint32_t(rgb.size() - 1),
       {2, 64, 48},
       {0, 0, 64, 48},
       &one,
       1},
      {"4:2:0 with odd width", &i420, uint32_t(i420.size()), {1, 63, 48}, {0, 0, 63, 48}, &one, 1},
      {"4:2:0 one byte short",
       &i420,
       uint32_t(i420.size() - 1),
       {1, 64, 48},
       {0, 0, 64, 48},
       &one,
       1},
      {"4:4:4 in 4:2:0 bytes", &i420, uint32_t(i420.size()), {6, 64, 48}, {0, 0, 64, 48}, &one, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view_->SetPicture(1, c.data ? c.data->data() : nullptr, c.length, &c.format,
                                &c.visible, c.rects, c.count, &s, 0),
              kErrInvalidArg)
        << c.what;
  }
  int32_t w = -1, h = -1;
  view_->GetPictureSize(&w, &h);
  EXPECT_EQ(w, 0);
  // An RGB32 picture of odd size is fine.
  const Bytes odd = Solid(63, 47, 0x00FFFF);
  EXPECT_EQ(Data(1, odd, kASFormatRgb32, 63, 47, {}), kOk);
  EXPECT_EQ(Pixel(62, 46), 0x00FFFFu);
}

TEST_F(ASViewTest, FormatsLandTheRightWayUp) {
  // Bottom row first: the data's first row is the picture's last.
  Bytes up = Solid(64, 48, 0x0000FF);
  for (int x = 0; x < 64; ++x) up[x * 4 + 1] = 0xFF;  // first data row: cyan
  ASSERT_EQ(Data(1, up, kASFormatRgb32BottomUp, 64, 48, {}), kOk);
  EXPECT_EQ(Pixel(5, 47), 0x00FFFFu);
  EXPECT_EQ(Pixel(5, 0), 0x0000FFu);

  // 4:2:0 and 4:4:4 greys with an odd visible origin.
  Bytes i420(64 * 48 * 3 / 2, 128);
  std::fill(i420.begin(), i420.begin() + 64 * 48, uint8_t(180));
  ASSERT_EQ(Data(2, i420, kASFormatI420, 64, 48, {}, {64, 48}, {3, 5, 41, 33}), kOk);
  const uint32_t p = Pixel(20, 10);
  EXPECT_NEAR(int(p & 0xFF), int(p >> 16), 2);
  EXPECT_GT(int(p & 0xFF), 150);
  Bytes i444(64 * 48 * 3, 128);
  std::fill(i444.begin(), i444.begin() + 64 * 48, uint8_t(60));
  ASSERT_EQ(Data(3, i444, kASFormatI444, 64, 48, {}), kOk);
  const uint32_t q = Pixel(20, 10);
  EXPECT_NEAR(int(q & 0xFF), int(q >> 16), 2);
  EXPECT_LT(int(q & 0xFF), 80);
}

// With the last change at tick 0: a 480 x 270 picture of a 1920 x 1080 screen drops to half
// (640 x 360) once 10 s have passed; 640 x 360 stays full (1280 x 720) since 360 is not below
// 720 / 2; a quick return to 640 x 360 grows only after 5 s.
TEST(VideoSharePresentTest, SizeHysteresis) {
  struct Step {
    RSize picture;
    RSize screen;
    uint32_t now;
    RRect expect;  // in a 1920 x 1080 viewport
  } steps[] = {
      {{640, 360}, {1920, 1080}, 20000, {320, 180, 1280, 720}},
      {{480, 270}, {1920, 1080}, 20000, {640, 360, 640, 360}},
      {{640, 360}, {1920, 1080}, 22000, {640, 360, 640, 360}},   // 2 s after the change
      {{640, 360}, {1920, 1080}, 25001, {640, 360, 640, 360}},   // 360 < 2/3 of 720: wait
      {{640, 360}, {1920, 1080}, 30001, {320, 180, 1280, 720}},  // 10 s: back to full
      {{480, 270}, {1920, 1080}, 30002, {320, 180, 1280, 720}},  // just grown: stays full
      {{480, 270}, {1920, 1080}, 40003, {640, 360, 640, 360}},   // 10 s later: half
      {{480, 480}, {1920, 1080}, 40004, {780, 360, 360, 360}},   // 480 >= 2/3 of 720, but
      {{480, 480}, {1920, 1080}, 45005, {600, 180, 720, 720}},   // only after 5 s
      {{200, 100}, {1920, 1080}, 25002, {640, 380, 640, 320}},   // below 3/8 of 1280: at once
      {{1600, 900}, {1920, 1080}, 25003, {160, 90, 1600, 900}},  // large: own size
  };
  CVideoSharePresent present;
  for (const Step& s : steps) {
    RRect dst{0, 0, 1920, 1080};
    present.Layout(s.picture, RSize{1920, 1080}, s.screen, s.now, &dst);
    EXPECT_EQ(dst, s.expect) << s.picture.width << "x" << s.picture.height << " at " << s.now;
  }
  // Larger than the view: fitted inside it.
  RRect dst{0, 0, 640, 480};
  present.Layout(RSize{1600, 900}, RSize{640, 480}, RSize{1920, 1080}, 30000, &dst);
  EXPECT_EQ(dst, (RRect{0, 60, 640, 360}));
}

TEST_F(ASViewTest, ScaleModeThreeUsesThePresentationRule) {
  Make(1280, 720);
  SetEngineClock(&Now);
  g_now = 20000;
  ASSERT_EQ(view_->SetScaleMode(3, 3), kOk);
  int32_t a = 0, b = 0;
  view_->GetScaleMode(&a, &b);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(view_->SetScaleMode(4, 0), kErrInvalidArg);
  const Bytes pic = Solid(480, 270, 0xFF00FF);
  ASSERT_EQ(Data(1, pic, kASFormatRgb32, 480, 270, {}, {1920, 1080}), kOk);
  // Half of 720 high, centred: (320, 180) to (960, 540).
  EXPECT_EQ(Pixel(640, 360), 0xFF00FFu);
  EXPECT_EQ(Pixel(325, 185), 0xFF00FFu);
  EXPECT_EQ(Pixel(955, 535), 0xFF00FFu);
  EXPECT_EQ(Pixel(310, 360), 0x404040u);
  EXPECT_EQ(Pixel(640, 170), 0x404040u);
  EXPECT_EQ(Pixel(970, 360), 0x404040u);
  SetEngineClock(nullptr);
}

TEST_F(ASViewTest, ControlWithoutAViewer) {
  ComPtr<IASViewExtension> ext;
  ASSERT_EQ(QueryAs(view_, IID_IASViewExtension, ext), kOk);
  int32_t mode = -1;
  EXPECT_EQ(ext->SetControlMode(1), kOk);
  EXPECT_EQ(ext->SetControlMode(2), kErrFail);  // remote control cannot start
  ext->GetControlMode(&mode);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(ext->SetControlMode(3), kErrInvalidArg);
  ComPtr<IASControl> control;
  ASSERT_EQ(QueryAs(view_, IID_IASControl, control), kOk);
  EXPECT_EQ(control->SendControlCommand(1, 2), kErrFail);

  // The input guard and the object lock are separate.
  ComPtr<IASInputGuard> guard;
  ASSERT_EQ(QueryAs(view_, IID_IASInputGuard, guard), kOk);
  EXPECT_EQ(view_->Lock(), kOk);
  EXPECT_EQ(guard->Lock(), kOk);
  EXPECT_EQ(guard->Lock(), kErrInputGuarded);
  EXPECT_EQ(guard->Unlock(), kOk);
  EXPECT_EQ(view_->Unlock(), kOk);
}

TEST_F(ASViewTest, SnapshotsAndClear) {
  ComPtr<IASSnapshot> snap;
  ASSERT_EQ(QueryAs(view_, IID_IASSnapshot, snap), kOk);
  bd_ui::Image img;
  EXPECT_EQ(snap->TakeSnapshot(0, &img), kUnchanged);
  EXPECT_TRUE(img.empty());
  const Bytes pic = Solid(64, 48, 0x336699);
  ASSERT_EQ(Data(1, pic, kASFormatRgb32, 64, 48, {}, {64, 48}, {4, 2, 40, 30}), kOk);
  ASSERT_EQ(snap->TakeSnapshot(0, &img), kOk);
  EXPECT_EQ(img.width(), 40);
  EXPECT_EQ(img.height(), 30);
  EXPECT_EQ(img.pixel(0, 0), 0xFF336699u);

  // A white 1-bit cursor (colour without mask) drawn into the snapshot at its place.
  Bytes mask(13, 0x00), colour(13, 0xFF);  // the last row is not padded to the stride
  ASCursorRecord c;
  c.width = c.height = 4;
  c.stride = 4;
  c.bits_per_pixel = 1;
  c.plane0 = mask.data();
  c.plane1 = colour.data();
  c.plane0_length = c.plane1_length = 13;
  ASSize display{4, 4};
  ASPoint at{10, 10};
  ASSERT_EQ(view_->SetCursor(1, &c, &display, &at, 0), kOk);
  ASSERT_EQ(snap->TakeSnapshot(1, &img), kOk);
  EXPECT_EQ(img.pixel(6, 6) & 0xFFFFFF, 0xFFFFFFu);  // (10, 10) of 64 x 48 in 40 x 30
  EXPECT_EQ(img.pixel(20, 20) & 0xFFFFFF, 0x336699u);
  c.plane1_length = 12;  // a new shape that cannot be read whole (13 bytes needed)
  EXPECT_EQ(view_->SetCursor(2, &c, &display, &at, 0), kErrFail);

  EXPECT_EQ(view_->Clear(), kOk);
  EXPECT_EQ(snap->TakeSnapshot(0, &img), kUnchanged);
}

// A picture larger than the view, drawn at its own size: the view scrolls the least that brings
// the cursor in, right and bottom first, then left and top.
TEST_F(ASViewTest, FollowCursorScrollsTheLeastAmount) {
  const Bytes pic = Solid(128, 96, 0x00FF00);
  ASSERT_EQ(Data(1, pic, kASFormatRgb32, 128, 96, {}, {256, 192}), kOk);
  Bytes mask(4, 0x00), colour(4, 0xF0);
  ASCursorRecord c;
  c.width = c.height = 4;
  c.stride = 1;
  c.bits_per_pixel = 1;
  c.plane0 = mask.data();
  c.plane1 = colour.data();
  c.plane0_length = c.plane1_length = 4;
  ASSize display{8, 8};
  ASPoint at{240, 180};  // screen units: (120, 90) of the picture, 4 x 4 there
  view_->SetCursor(1, &c, &display, &at, 0);
  int32_t x = -1, y = -1;
  view_->GetScrollOffset(&x, &y);
  EXPECT_EQ(x, 0);  // not following yet
  EXPECT_EQ(view_->SetFollowCursor(1), kOk);
  view_->SetCursor(1, &c, &display, &at, 0);
  view_->GetScrollOffset(&x, &y);
  EXPECT_EQ(x, 124 - 64);
  EXPECT_EQ(y, 94 - 48);
  at = ASPoint{20, 20};  // (10, 10): left of and above the view
  view_->SetCursor(1, &c, &display, &at, 0);
  view_->GetScrollOffset(&x, &y);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 10);
  at = ASPoint{-40, 40};  // wholly left of the picture: nothing moves
  view_->SetCursor(1, &c, &display, &at, 0);
  view_->GetScrollOffset(&x, &y);
  EXPECT_EQ(x, 10);
}

}  // namespace
}  // namespace Morvia
