// Frame sinks against a renderer that draws nothing.
#include "app/render_state.h"
#include "app/ui/testing/fake_renderer.h"
#include "app/ui/video_render.h"

#include "engine/core/video_frame.h"
#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using bd_app::test::fake_renderer;

namespace {

// Records each size as it was told, before adding add_height, so a test can tell the measured size
// from the owner's answer.
struct size_owner : video_render_sink {
  std::vector<std::pair<int, int>> told;
  int add_height = 0;
  int on_video_size(int* w, int* h) override {
    told.emplace_back(*w, *h);
    *h += add_height;
    return 0;
  }
};

// Routes create() to fake_renderer through the engine's factory hook and gives each test a
// headless window, a frame allocator and render_started() already set.
class FrameSink : public ::testing::Test {
 protected:
  void SetUp() override {
    Morvia::SetVideoRendererFactory(&fake_renderer::make);
    bd_ui::WindowOptions o;
    o.headless = true;
    window_ = bd_ui::Window::Create(o, nullptr);
    ASSERT_TRUE(window_);
    ASSERT_EQ(Morvia::CreateVideoFrameAllocator(allocator_.Receive()), 0);
    render_started().store(true);
  }
  void TearDown() override {
    // The flag and the factory outlive the fixture, so both are put back for the tests that
    // follow.
    render_started().store(false);
    Morvia::SetVideoRendererFactory(nullptr);
  }
  // An I420 frame takes one byte per pixel for luma and half as much again for the two chroma
  // planes: 64x32 needs 3072 bytes. The rectangle is set apart from the format so that the two can
  // disagree or the rectangle can be empty.
  Morvia::ComPtr<Morvia::IVideoFrame> frame(uint32_t fw, uint32_t fh, uint32_t rw, uint32_t rh) {
    Morvia::ComPtr<Morvia::IVideoFrame> f;
    EXPECT_EQ(allocator_->AllocFrame(fw * fh * 3 / 2, f.Receive()), 0);
    Morvia::VideoFormat format{Morvia::kFrameI420, fw, fh};
    Morvia::VideoRect rect{0, 0, rw, rh};
    f->SetFormat(&format);
    f->SetRect(&rect);
    return f;
  }
  std::unique_ptr<bd_ui::Window> window_;
  Morvia::ComPtr<Morvia::IVideoFrameAllocator> allocator_;
};

TEST_F(FrameSink, AnswersItsThreeIdentifiersAndCountsItsHolders) {
  video_render sink;
  const Morvia::WdNIID none = Morvia::IID_IVideoFrame;
  struct {
    const Morvia::WdNIID* iid;
    void* face;
    int32_t rc;
  } cases[] = {
      {&Morvia::IID_IWdNUnknown, static_cast<Morvia::IVideoInput*>(&sink), 0},
      {&Morvia::IID_IVideoInput, static_cast<Morvia::IVideoInput*>(&sink), 0},
      {&Morvia::IID_IVideoInputQuery, static_cast<Morvia::IVideoInputQuery*>(&sink), 0},
      {&none, nullptr, Morvia::kErrNoInterface},
  };
  for (const auto& c : cases) {
    // Starting from a non-null value proves that the unknown identifier really clears the pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink.QueryInterface(c.iid, &out), c.rc);
    EXPECT_EQ(out, c.face);
  }
  // Three of the four queries succeed and each adds a holder. They must be released before the
  // sink leaves its scope, or its destructor aborts in debug builds.
  EXPECT_EQ(sink.holders(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sink.Release(), 1);
  EXPECT_EQ(sink.holders(), 0);
}

// Builds with assertions stop there; a release build logs it and goes on.
#ifndef NDEBUG
TEST_F(FrameSink, SinkStillHeldAtDestructionIsCaught) {
  // The statement runs in a child process, so the abort does not end the test run, and the pattern
  // is matched against what the child wrote to stderr.
  EXPECT_DEATH(
      {
        auto* sink = new video_render;
        sink->AddRef();
        delete sink;
      },
      "destroyed while 1 holders");
}
#endif

TEST_F(FrameSink, SizeQueryAnswersMinusOneWithOrWithoutRenderer) {
  video_render sink;
  // The 5s show that the answer is written even without a renderer.
  Morvia::LimitPair pair{5, 5};
  EXPECT_EQ(sink.QueryLimits(&pair), 0);
  EXPECT_EQ(int32_t(pair.first), -1);
  EXPECT_EQ(int32_t(pair.second), -1);
  ASSERT_TRUE(sink.create(window_.get()));  // this renderer has no size query of its own
  pair = {5, 5};
  EXPECT_EQ(sink.QueryLimits(&pair), 0);
  EXPECT_EQ(int32_t(pair.first), -1);
  EXPECT_EQ(int32_t(pair.second), -1);
}

TEST_F(FrameSink, CreateSetsBlackFitAndDeliverPassesTheRenderersAnswer) {
  video_render sink;
  auto f = frame(64, 32, 64, 32);
  EXPECT_EQ(sink.Deliver(f.Get(), 1, nullptr), 0);  // no renderer: dropped
  EXPECT_FALSE(sink.create(nullptr));
  ASSERT_TRUE(sink.create(window_.get()));
  fake_renderer* r = fake_renderer::last;
  EXPECT_EQ(r->background.load(), 0xFF000000u);
  EXPECT_EQ(r->scale.load(), Morvia::kScaleFit);
  // 7 is the fake's own answer, which sets it apart from the sink's 0 without a renderer.
  EXPECT_EQ(sink.Deliver(f.Get(), 2, nullptr), 7);
  EXPECT_EQ(sink.Deliver(nullptr, 3, nullptr), 7);  // passed on unchanged
  // The delivery made before create() is not among these two.
  EXPECT_EQ(r->delivered.load(), 2);
  sink.on_size(10, 10);
  sink.on_display_change();
  EXPECT_EQ(r->sized.load(), 1);
  EXPECT_EQ(r->recreated.load(), 1);
  EXPECT_TRUE(sink.on_paint());
  render_started().store(false);
  EXPECT_FALSE(sink.on_paint());
  // The second paint was refused before it reached the renderer, so the count stays at 1.
  EXPECT_EQ(r->draws.load(), 1);
  sink.forget_picture_size();
  EXPECT_EQ(r->cleared.load(), 0);  // the renderer is left to the window's thread
  sink.draw_background();
  EXPECT_EQ(r->cleared.load(), 1);
  const int live = fake_renderer::live;
  EXPECT_TRUE(sink.release());
  // The sink gave up both of its references, so the fake is gone and r must not be used from here
  // on.
  EXPECT_EQ(fake_renderer::live, live - 1);
  EXPECT_FALSE(sink.on_paint());
  EXPECT_EQ(sink.Deliver(f.Get(), 4, nullptr), 0);
}

// Eight deliveries lead to three reports: the first picture, the change to 800x600 and the first
// picture after forget_picture_size.
TEST_F(FrameSink, ReportsEachNewSizeOnceWhileRendering) {
  size_owner owner;
  owner.add_height = 150;  // the owner's answer is what gets logged; the stored size is measured
  video_render sink(&owner);
  ASSERT_TRUE(sink.create(window_.get()));
  sink.Deliver(frame(1280, 720, 0, 0).Get(), 0, nullptr);  // empty rectangle: the format's size
  sink.Deliver(frame(1280, 720, 1280, 720).Get(), 0, nullptr);
  // A single zero side also falls back to the format, giving 1280x720 again and no report.
  sink.Deliver(frame(1280, 720, 1280, 0).Get(), 0, nullptr);
  render_started().store(false);
  sink.Deliver(frame(640, 480, 640, 480).Get(), 0, nullptr);  // not rendering: not reported
  render_started().store(true);
  // Had the 640x480 picture been stored while rendering was off, this one would count as a change
  // and be told.
  sink.Deliver(frame(1280, 720, 1280, 720).Get(), 0, nullptr);  // same as the stored size
  sink.Deliver(frame(800, 608, 800, 600).Get(), 0, nullptr);    // the rectangle's size
  int w = 0, h = 0;
  sink.last_size(&w, &h);
  EXPECT_EQ(w, 800);
  // 600 and not 750: the 150 added by the owner does not reach the stored size.
  EXPECT_EQ(h, 600);
  // The session ended: the next one's first picture is reported though its size is the same.
  sink.forget_picture_size();
  // Only the first of this pair is told, since it stores the size that the second one then
  // matches.
  sink.Deliver(frame(800, 608, 800, 600).Get(), 0, nullptr);
  sink.Deliver(frame(800, 608, 800, 600).Get(), 0, nullptr);
  const std::vector<std::pair<int, int>> want{{1280, 720}, {800, 600}, {800, 600}};
  EXPECT_EQ(owner.told, want);
}

}  // namespace
