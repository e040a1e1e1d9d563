// The AS view on a private Xvfb with both render objects (GL through llvmpipe when the server
// offers it): screenshots of its window show a block's changed rectangle, and only it, in the
// new picture, and the whole new picture after a gap in the sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/render/as_view.h"
#include "platform/ui/testing/xvfb_server.h"
#include "platform/ui/ui_window.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// Reports each message as not handled and returns 0, so the test adds no behaviour of its own to
// the parent window.
class NoMessages final : public bd_ui::MessageTarget {
 public:
  intptr_t Deliver(uint32_t, uintptr_t, intptr_t, bool* handled) override {
    *handled = false;
    return 0;
  }
};

// Builds a picture of one colour with four bytes a pixel in the order blue, green, red, 0:
// 0x0000FF becomes FF 00 00 00, which is blue. The width is widened first, so the whole product is
// computed in size_t.
Bytes Solid(int32_t w, int32_t h, uint32_t rgb) {
  Bytes b(size_t(w) * h * 4);
  for (size_t i = 0; i < b.size(); i += 4) {
    b[i] = uint8_t(rgb), b[i + 1] = uint8_t(rgb >> 8), b[i + 2] = uint8_t(rgb >> 16), b[i + 3] = 0;
  }
  return b;
}

// Compares the three colour channels one by one and ignores the top byte. A difference of up to 8
// passes, so 0x00FF00 matches 0x08F708, while a change between the test's blue, green and red
// cannot pass.
bool Near(uint32_t a, uint32_t b) {
  for (int s = 0; s < 24; s += 8) {
    if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > 8) return false;
  }
  return true;
}

TEST(ASViewXvfbTest, ChangedRectanglesRedrawOnlyTheirArea) {
  bd_ui::test::XvfbServer server;
  if (!server.Start("640x480x24")) GTEST_SKIP() << "Xvfb is not available";
  // Each method gets its own loop, parent and view. Method 0 goes first, so its checks have
  // already run when method 1 has to skip.
  for (int32_t method : {0, 1}) {
    bd_ui::LoopOptions o;
    o.display = server.display();
    bd_ui::MessageLoop loop(o);
    ASSERT_FALSE(loop.IsHeadless());
    NoMessages target;
    std::unique_ptr<bd_ui::UiWindow> parent;
    bd_ui::WindowSpec spec;
    spec.rect = bd_ui::Rect{20, 20, 160, 120};
    spec.visible = true;
    ASSERT_TRUE(bd_ui::UiWindow::Create(&loop, spec, &target, &parent));
    loop.RunUntil([&] { return parent->IsVisible(); }, 5000);

    IWdNUnknown* u = nullptr;
    ASSERT_EQ(CreateASView(parent->handle(), 0, &u), kOk);
    ComPtr<IASView> view;
    ASSERT_EQ(QueryAs(u, IID_IASView, view), kOk);
    // The query gave view a reference of its own, so the one that came from creation is given back
    // here.
    u->Release();
    ComPtr<IASViewWin> win;
    ASSERT_EQ(QueryAs(view.Get(), IID_IASViewWin, win), kOk);
    win->SetRenderMethod(method);
    // The method that was set is read back to learn whether GL took effect. Starting at -1 keeps
    // an unwritten result from passing for method 1.
    int32_t active = -1;
    win->GetRenderMethod(&active);
    if (method == 1 && active != 1) {
      view.Reset();
      GTEST_SKIP() << "no GL on the private server";
    }
    bd_ui::Window* w = ASViewWindowForTest(view.Get());
    ASSERT_NE(w, nullptr);
    loop.RunUntil([&] { return w->IsVisible(); }, 5000);
    view->SetScaleMode(0, 0);

    // An empty list goes in as a null pointer with count 0. The loop then runs until idle, so
    // pending drawing is done before the next screenshot.
    auto send = [&](uint32_t seq, const Bytes& pic, std::vector<VideoRect> rects) {
      VideoFormat f{kASFormatRgb32, 160, 120};
      VideoRect visible{0, 0, 160, 120};
      ASSize screen{160, 120};
      EXPECT_EQ(view->SetPicture(seq, pic.data(), uint32_t(pic.size()), &f, &visible,
                                 rects.empty() ? nullptr : rects.data(), uint32_t(rects.size()),
                                 &screen, 0),
                kOk);
      loop.RunUntilIdle();
    };
    auto shot = [&] {
      bd_ui::Image img;
      EXPECT_TRUE(w->ReadBack(&img));
      return img;
    };
    send(1, Solid(160, 120, 0x0000FF), {});
    bd_ui::Image a = shot();
    // The checks below use picture coordinates on the screenshot, which needs the two to have the
    // same scale.
    ASSERT_EQ(a.width(), 160);
    EXPECT_TRUE(Near(a.pixel(80, 60), 0x0000FF)) << std::hex << a.pixel(80, 60);

    // The whole picture is green but only x 40 to 71 and y 30 to 53 are declared changed. Blue
    // outside that area therefore shows that the view kept to the rectangle; the points lie just
    // inside and just outside its edges.
    send(2, Solid(160, 120, 0x00FF00), {{40, 30, 32, 24}});
    bd_ui::Image b = shot();
    for (auto [x, y, inside] : {std::tuple{41, 31, true},
                                {70, 52, true},
                                {56, 42, true},
                                {38, 42, false},
                                {74, 42, false},
                                {56, 28, false},
                                {56, 56, false},
                                {5, 5, false},
                                {150, 110, false}}) {
      EXPECT_TRUE(Near(b.pixel(x, y), inside ? 0x00FF00 : 0x0000FF))
          << "method " << method << " at " << x << "," << y << std::hex << " " << b.pixel(x, y);
    }

    send(4, Solid(160, 120, 0xFF0000), {{0, 0, 2, 2}});  // 3 never came: all of it
    bd_ui::Image c = shot();
    // Before this picture the first point was blue and the second green, and both lie far outside
    // the 2 x 2 rectangle.
    EXPECT_TRUE(Near(c.pixel(150, 110), 0xFF0000)) << "method " << method;
    EXPECT_TRUE(Near(c.pixel(56, 42), 0xFF0000)) << "method " << method;
    // Both interface pointers go and the loop drains while the parent window still exists.
    view.Reset();
    win.Reset();
    loop.RunUntilIdle();
    parent.reset();
  }
}

}  // namespace
}  // namespace Morvia
