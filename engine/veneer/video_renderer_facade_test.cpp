// The renderer facade on the rendering room's headless window: a renderer made through the
// facade draws a delivered picture, and the facade's snapshot operation reads it back.
#include "engine/veneer/video_renderer_facade.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/video_frame.h"
#include "engine/render/render_factory.h"
#include "engine/render/video_renderer.h"
#include "engine/veneer/testing/veneer_test_content.h"
#include "engine/veneer/video_engine.h"
#include "platform/ui/headless_window.h"

namespace Veneer {
namespace {

TEST(VideoRendererFacade, ReadsBackADeliveredPicture) {
  Morvia::RegisterVideoRenderer();
  // Software drawing: no GL context on a headless window.
  Morvia::SetGLObjectMaker([](bd_ui::Window*, Morvia::CCscHelper*,
                              const Morvia::GLObjectOptions&) -> Morvia::CRenderObject* {
    // A null object means that no GL drawing is available, which leaves the renderer to draw in
    // software.
    return nullptr;
  });
  test::TestContent content;
  VideoEngine* engine = nullptr;
  ASSERT_EQ(CreateVideoEngineOn(&content, nullptr, &engine), kOk);
  VideoRenderer* facade = engine->GetVideoRenderer();
  bd_ui::WindowOptions options;
  options.width = 64;
  options.height = 48;
  bd_ui::HeadlessWindow window(options, nullptr);
  Handle renderer = nullptr;
  ASSERT_EQ(facade->Create(PtrValue(&window), &renderer), kOk);
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(facade->Op20(renderer, Morvia::kDeliverNow), kOk);  // IVideoRendererWin delivery
  bd_ui::Image snap;
  // Before the first delivery the snapshot answers 1, not kOk, so a caller can tell an empty
  // renderer from a failed call.
  EXPECT_EQ(facade->Op15(renderer, PtrValue(&snap)), 1) << "nothing shown yet";

  Morvia::IVideoFrameAllocator* allocator = nullptr;
  ASSERT_EQ(Morvia::CreateVideoFrameAllocator(&allocator), kOk);
  Morvia::IVideoFrame* frame = nullptr;
  // 16 * 16 * 3 / 2 is 384 bytes: 256 of luma and 128 of chroma at a quarter of the resolution for
  // each plane.
  ASSERT_EQ(allocator->AllocFrame(16 * 16 * 3 / 2, &frame), kOk);
  uint8_t* data = nullptr;
  frame->GetDataPointer(&data);
  // The value 128 is also neutral chroma, so one fill gives an even grey picture.
  std::memset(data, 128, 16 * 16 * 3 / 2);
  const Morvia::VideoFormat format{1, 16, 16};
  // An offset of 2, 2 and a size of 8 by 6: the snapshot below has the size of this rectangle, not
  // of the 16 by 16 frame.
  const Morvia::VideoRect rect{2, 2, 8, 6};
  frame->SetFormat(&format);
  frame->SetRect(&rect);
  frame->SetDataLength(16 * 16 * 3 / 2);
  // The handle is cast straight to the renderer interface, so the picture arrives without passing
  // through the facade.
  EXPECT_EQ(static_cast<Morvia::IVideoRenderer*>(renderer)->Deliver(frame, 0, nullptr), kOk);
  frame->Release();

  ASSERT_EQ(facade->Op15(renderer, PtrValue(&snap)), kOk);
  EXPECT_EQ(snap.width(), 8);
  EXPECT_EQ(snap.height(), 6);
  // Video range maps 16..235 to 0..255: (128 - 16) * 255 / 219 is about 130, or 0x82, in all three
  // channels.
  EXPECT_EQ(snap.pixel(3, 3), 0xFF828282u);  // Y 128 in video range
  bd_ui::Image shown;
  window.ReadBack(&shown);
  // The point 32, 24 is the middle of the 64 by 48 window.
  EXPECT_EQ(shown.pixel(32, 24), 0xFF828282u) << "drawn into the window";
  EXPECT_EQ(facade->Op22(renderer), kErrNotImpl) << "no renderer answers extension G";

  EXPECT_EQ(facade->Release(renderer), kOk);
  allocator->Release();
  EXPECT_EQ(DestroyVideoEngine(engine), kOk);
  // Clears the object maker and the renderer factory, so later tests in the same process do not
  // inherit them.
  Morvia::SetGLObjectMaker(nullptr);
  Morvia::SetVideoRendererFactory(nullptr);
}

}  // namespace
}  // namespace Veneer
