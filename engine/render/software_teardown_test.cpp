// The software render object and its window torn down in every order the application may use,
// after drawing through MIT-SHM, on a private Xvfb (run under ASan by the asan preset).
#include <gtest/gtest.h>

#include <thread>

#include "engine/render/render_csc.h"
#include "engine/render/software_render_object.h"
#include "platform/ui/testing/xvfb_server.h"
#include "platform/ui/x11_window.h"

namespace Morvia {
namespace {

enum class Order {
  kObjectFirst,
  kWindowFirst,
  kObjectOnOtherThread,
  kWindowFirstObjectOnOtherThread
};

// GoogleTest builds a new fixture for each Order value, so each order gets a display server of its
// own. csc_ is a fixture member because the render object is given its address and is destroyed
// before the fixture in every order.
class SoftwareTeardown : public ::testing::TestWithParam<Order> {
 protected:
  void SetUp() override {
    if (!server_.Start("640x480x24")) GTEST_SKIP() << "Xvfb is not available";
  }
  bd_ui::test::XvfbServer server_;
  CRenderCsc csc_;
};

TEST_P(SoftwareTeardown, DrawnObjectAndWindowGoInAnyOrder) {
  // The rounds share one server and one csc_, so whatever a teardown leaves behind is met by the
  // next round's window and object.
  for (int round = 0; round < 3; ++round) {
    bd_ui::WindowOptions o;
    o.display = server_.display();
    o.width = 64;
    o.height = 48;
    std::unique_ptr<bd_ui::Window> win = bd_ui::Window::Create(o, nullptr);
    ASSERT_TRUE(win && !win->IsHeadless());
    EXPECT_TRUE(static_cast<bd_ui::X11Window*>(win.get())->HasShm());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!win->IsVisible() && std::chrono::steady_clock::now() < end) win->Pump(10);

    auto object = std::make_unique<CRenderObjectSoftware>(win.get(), &csc_);
    object->SetViewport(RRect{0, 0, 64, 48});
    // 512 luma bytes and two chroma planes of 128 bytes, all set to 128. In video range that luma
    // expands to (128 - 16) * 255 / 219, about 130, and neutral chroma adds no tint, hence the
    // value checked in all three channels.
    std::vector<uint8_t> pic(32 * 16 * 3 / 2, 128);
    RenderFrame f;
    f.data = pic.data();
    f.length = pic.size();
    f.format = kRenderI420;
    f.width = f.crop_width = 32;
    f.height = f.crop_height = 16;
    RRect all{0, 0, 32, 16};
    ASSERT_EQ(object->DrawFrame(f, &all, 1, nullptr), 1);
    bd_ui::Image shown;
    ASSERT_TRUE(win->ReadBack(&shown));
    // Mid grey: the picture went through the shared-memory buffer to the window.
    for (int s = 0; s < 24; s += 8) EXPECT_NEAR(int((shown.pixel(10, 10) >> s) & 0xFF), 130, 6);

    switch (GetParam()) {
      case Order::kObjectFirst:
        object.reset();
        win.reset();
        break;
      case Order::kWindowFirst:
        win.reset();
        object.reset();
        break;
      case Order::kObjectOnOtherThread:
        // join() returns only after the object's destructor has finished, so the window outlives
        // it.
        std::thread([&] { object.reset(); }).join();
        win.reset();
        break;
      case Order::kWindowFirstObjectOnOtherThread:
        // The object was given a raw pointer to this window, so its destructor has to manage once
        // the window is gone.
        win.reset();
        std::thread([&] { object.reset(); }).join();
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, SoftwareTeardown,
                         ::testing::Values(Order::kObjectFirst, Order::kWindowFirst,
                                           Order::kObjectOnOtherThread,
                                           Order::kWindowFirstObjectOnOtherThread));

}  // namespace
}  // namespace Morvia
