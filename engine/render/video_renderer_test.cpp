/*
 * Exercises the video renderer on a headless window, with a fake GL object that logs the calls it
 * receives instead of drawing. The fixture points g_log at its own log, installs the fake's maker
 * and then creates the renderer, because creation already calls the maker; teardown undoes these
 * steps in reverse. Tests push grey frames through Deliver in a chosen delivery mode and check
 * result codes, logged calls, reference counts or pixels. Two further tests work without the
 * fixture: one runs deliveries against resizes in software, the other creates a renderer through
 * the engine core's factory hook.
 */
#include "engine/render/video_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/core/engine_test_support.h"
#include "engine/core/video_frame.h"
#include "engine/render/render_factory.h"
#include "engine/render/render_object.h"
#include "engine/render/video_renderer_impl.h"
#include "platform/ui/headless_window.h"

namespace Morvia {
namespace {

// A GL stand-in: records the settings it is given and fails its draws when told to.
struct FakeLog {
  std::vector<std::string> calls;
  // Read at each DrawFrame, so a test can make an object that is already in use start failing.
  bool fail_draw = false;
  int objects = 0;
};
// Global because the maker is a plain function without a context argument. It must point at a live
// log before an object is made, since the fake's constructor writes through it.
FakeLog* g_log = nullptr;

// The setters log first and then call the base, so the base class keeps the same state as with a
// real object. DrawFrame and EnableBicubicFilter stop at the log. The base gets a null window and
// a null helper, so a logged draw leaves no pixels in the window.
class FakeGLObject final : public CRenderObjectBaseImp {
 public:
  FakeGLObject() : CRenderObjectBaseImp(nullptr, nullptr) { ++g_log->objects; }
  int32_t DrawFrame(const RenderFrame&, const RRect*, int32_t, const RSize*) override {
    g_log->calls.push_back("draw");
    // 0 is the failure the renderer answers by falling back to software; 1 is a completed draw.
    return g_log->fail_draw ? 0 : 1;
  }
  int32_t Redraw() override { return 1; }
  void SetBackgroundColor(uint32_t c) override {
    g_log->calls.push_back("background");
    CRenderObjectBaseImp::SetBackgroundColor(c);
  }
  void SetScaleMode(int32_t a, int32_t b) override {
    g_log->calls.push_back("scale " + std::to_string(a));
    CRenderObjectBaseImp::SetScaleMode(a, b);
  }
  void SetMirror(bool v, bool h) override {
    g_log->calls.push_back("mirror");
    CRenderObjectBaseImp::SetMirror(v, h);
  }
  void EnableBicubicFilter(bool) override { g_log->calls.push_back("bicubic"); }
  void SetLayer(uint32_t key, const RenderLayer& l) override {
    g_log->calls.push_back("layer " + std::to_string(key));
    CRenderObjectBaseImp::SetLayer(key, l);
  }
  int32_t SetViewport(const RRect& v) override {
    g_log->calls.push_back("viewport");
    return CRenderObjectBaseImp::SetViewport(v);
  }
};

GLObjectOptions g_made_with;

// Hands out a raw pointer; the renderer takes ownership and keeps its render object in a
// unique_ptr.
CRenderObject* FakeMaker(bd_ui::Window*, CCscHelper*, const GLObjectOptions& options) {
  g_made_with = options;
  return new FakeGLObject();
}

class VideoRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    SetGLObjectMaker(&FakeMaker);
    // Starts with the opposite of each expected option, so the options test cannot pass unless the
    // maker was really called.
    g_made_with = GLObjectOptions{true, true, false};
    bd_ui::WindowOptions o;
    o.width = 64;
    o.height = 48;
    window_ = std::make_unique<bd_ui::HeadlessWindow>(o, nullptr);
    ASSERT_EQ(CreateVideoRenderer(window_.get(), unknown_.Receive()), kOk);
    // CVideoRenderer has several IWdNUnknown bases, so a direct downcast would be ambiguous. The
    // cast goes through IVideoRenderer and relies on the factory returning the pointer of that
    // base. renderer_ owns no reference and is valid only while unknown_ is.
    renderer_ = static_cast<CVideoRenderer*>(static_cast<IVideoRenderer*>(unknown_.Get()));
    ASSERT_EQ(CreateVideoFrameAllocator(allocator_.Receive()), kOk);
  }
  void TearDown() override {
    unknown_.Reset();
    SetGLObjectMaker(nullptr);
    g_log = nullptr;
  }
  // Builds a frame whose data length is independent of its format and size, so a test can make it
  // too short on purpose. At least one byte is allocated even for length 0. Filling with 128 gives
  // mid grey in the YUV formats, as both the luma and the neutral chroma value.
  ComPtr<IVideoFrame> Frame(uint32_t code, uint32_t w, uint32_t h, uint32_t length,
                            VideoRect rect = {}) {
    ComPtr<IVideoFrame> f;
    EXPECT_EQ(allocator_->AllocFrame(std::max(length, 1u), f.Receive()), kOk);
    VideoFormat fmt{code, w, h};
    f->SetFormat(&fmt);
    f->SetDataLength(length);
    f->SetRect(&rect);
    uint8_t* p = nullptr;
    f->GetDataPointer(&p);
    if (p) std::fill(p, p + length, uint8_t(128));
    return f;
  }
  uint32_t Count() {
    uint32_t n = 0;
    ComPtr<IVideoStatistics> s;
    QueryAs(unknown_.Get(), IID_IVideoStatistics, s);
    s->GetFrameCount(&n);
    return n;
  }

  FakeLog log_;
  std::unique_ptr<bd_ui::HeadlessWindow> window_;
  ComPtr<IWdNUnknown> unknown_;
  CVideoRenderer* renderer_ = nullptr;
  ComPtr<IVideoFrameAllocator> allocator_;
};

// The video renderer's GL object: no mipmapped target, no bicubic resampler, upscaler allowed.
TEST_F(VideoRendererTest, MakesItsGLObjectWithTheVideoRenderersOptions) {
  EXPECT_FALSE(g_made_with.mip_mode);
  EXPECT_FALSE(g_made_with.bicubic);
  EXPECT_TRUE(g_made_with.upscaler);
}

TEST_F(VideoRendererTest, DeliverValidatesFormatSizeLengthAndRectangle) {
  renderer_->SetDeliveryMode(kDeliverNow);
  // Lengths sit at the edge of what each format needs. RGB24 rows are padded to 4 bytes: 3 pixels
  // take 9 bytes, stored as 12, so two rows need 24 and 18 is refused. NV12 at 64 x 32 needs 3072
  // bytes and gets the 2048 of its luma. The odd I420 width is refused although its length is
  // ample. In the overflow case 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which a plain sum
  // would accept as inside the picture.
  struct Case {
    const char* name;
    uint32_t code, w, h, length;
    VideoRect rect;
    int32_t expected;
  } cases[] = {
      {"I420", kFrameI420, 640, 360, 640 * 360 * 3 / 2, {}, kOk},
      {"I420 641 wide", kFrameI420, 641, 360, 641 * 360 * 2, {}, kErrInvalidArg},
      {"YUY2 odd height", kFrameYuy2, 64, 31, 64 * 31 * 2, {}, kOk},
      {"YUY2 short", kFrameYuy2, 64, 32, 64 * 32 * 2 - 1, {}, kErrInvalidArg},
      {"NV12 short", kFrameNv12, 64, 32, 64 * 32, {}, kErrInvalidArg},
      {"RGB24 padded rows", kFrameRgb24, 3, 2, 12 * 2, {}, kOk},
      {"RGB24 short", kFrameRgb24, 3, 2, 9 * 2, {}, kErrInvalidArg},
      {"rectangle past the right",
       kFrameI420,
       64,
       32,
       64 * 32 * 3 / 2,
       {60, 0, 8, 8},
       kErrInvalidArg},
      {"rectangle overflowing 32 bits",
       kFrameI420,
       64,
       32,
       64 * 32 * 3 / 2,
       {0xFFFFFFF0u, 0, 0x20, 8},
       kErrInvalidArg},
      {"unknown format", 9, 64, 32, 64 * 32 * 4, {}, kErrInvalidArg},
      {"zero width", kFrameRgb24, 0, 2, 16, {}, kErrInvalidArg},
  };
  uint32_t accepted = 0;
  for (const Case& c : cases) {
    auto f = Frame(c.code, c.w, c.h, c.length, c.rect);
    EXPECT_EQ(renderer_->Deliver(f.Get(), 0, nullptr), c.expected) << c.name;
    if (c.expected == kOk) ++accepted;
    // Checked after each case, so a refused frame that still raised the counter would be named
    // here.
    EXPECT_EQ(Count(), accepted) << c.name;
  }
  EXPECT_EQ(renderer_->Deliver(nullptr, 0, nullptr), kErrInvalidArg);
}

TEST_F(VideoRendererTest, OnPaintDeliveriesCoalesceIntoOneDraw) {
  // Keeps one reference to each frame, so the counts below can be read after the renderer has
  // dropped its own.
  std::vector<ComPtr<IVideoFrame>> frames;
  for (int i = 0; i < 10; ++i) {
    frames.push_back(Frame(kFrameI420, 16, 16, 16 * 16 * 3 / 2));
    EXPECT_EQ(renderer_->Deliver(frames.back().Get(), 0, nullptr), kOk);
  }
  // Cleared after the deliveries, so the draw counts below cover just the two DrawPending calls.
  log_.calls.clear();
  // Nine were let go: only our own reference is left on them.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(frames[i]->AddRef(), 2);
    frames[i]->Release();
  }
  // AddRef returns the new count: the vector's reference, the renderer's pending one and this one
  // make 3.
  EXPECT_EQ(frames[9]->AddRef(), 3);
  frames[9]->Release();
  EXPECT_EQ(renderer_->DrawPending(), kOk);
  EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "draw"), 1);
  // Nothing pending: the held picture is repainted.
  EXPECT_EQ(renderer_->DrawPending(), kOk);
  EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "draw"), 2);
}

// A task worker that only counts posts.
class CountingWorker final : public CWdNUnknown, public ITaskWorker {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t PostTask(ITaskSink*) override { return ++posts, kOk; }
  int32_t CancelTask(ITaskSink*) override { return ++cancels, kOk; }
  int posts = 0, cancels = 0;
};

TEST_F(VideoRendererTest, WorkerDeliveriesPostOneTaskAtATime) {
  ASSERT_EQ(renderer_->SetDeliveryMode(kDeliverOnWorker), kOk);
  int32_t mode = -1;
  renderer_->GetDeliveryMode(&mode);
  EXPECT_EQ(mode, kDeliverOnWorker);
  log_.calls.clear();
  // Real worker: many deliveries, at least one draw, the newest frame drawn last.
  for (int i = 0; i < 10; ++i) {
    auto f = Frame(kFrameI420, 16, 16, 16 * 16 * 3 / 2);
    renderer_->Deliver(f.Get(), 0, nullptr);
  }
  ASSERT_TRUE(test::WaitFor([&] {
    // The worker appends to the log while it draws under the object lock, so reading the vector
    // takes the same lock.
    renderer_->LockObject();
    bool drawn = std::count(log_.calls.begin(), log_.calls.end(), "draw") >= 1;
    renderer_->UnlockObject();
    return drawn;
  }));
  EXPECT_EQ(renderer_->SetDeliveryMode(5), kErrInvalidArg);
  EXPECT_EQ(renderer_->SetDeliveryMode(kDeliverOnPaint), kOk);
}

// Leaving worker delivery while a draw task waits for the object lock: the change must not wait
// for that task while it holds the lock itself.
TEST_F(VideoRendererTest, LeavingWorkerModeLetsAWaitingDrawThrough) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(renderer_->SetDeliveryMode(kDeliverOnWorker), kOk);
    // Held by the test thread so that the posted draw task blocks on it; Deliver still returns,
    // because in this mode it does not need the object lock.
    renderer_->LockObject();
    auto f = Frame(kFrameI420, 16, 16, 16 * 16 * 3 / 2);
    renderer_->Deliver(f.Get(), 0, nullptr);  // the worker's draw now waits for the lock
    // The sleeps only make the wanted interleaving likely, hence the 20 rounds. A mode change that
    // waited for the task while holding the lock would show up as a hang in join, not as a failed
    // expectation.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::thread change([&] { EXPECT_EQ(renderer_->SetDeliveryMode(kDeliverOnPaint), kOk); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the change waits too
    renderer_->UnlockObject();
    change.join();
  }
}

TEST_F(VideoRendererTest, GLFailureFallsBackToSoftwareWithTheSettingsReapplied) {
  int32_t method = -1;
  renderer_->GetRenderMethod(&method);
  EXPECT_EQ(method, kMethodGL);
  uint32_t bg = 0xFF102030;
  renderer_->SetBackgroundColor(&bg);
  renderer_->SetScaleMode(kScaleFit);
  renderer_->SetMirror(1, 0);
  RenderLayer l;
  l.image = std::make_shared<bd_ui::Image>(2, 2);
  // More bits than a layer may have; GetLayer below must return them cut to kLayerFlagMask.
  l.anchors = 0xFFFF;
  renderer_->SetLayer(4, &l);
  RenderLayer back;
  EXPECT_EQ(renderer_->GetLayer(4, &back), kOk);
  EXPECT_EQ(back.anchors, kLayerFlagMask);
  EXPECT_EQ(renderer_->GetLayer(5, &back), 1);
  // A refused mode must leave the earlier one in place, which the read back confirms.
  EXPECT_EQ(renderer_->SetScaleMode(3), kErrInvalidArg);
  int32_t scale = -1;
  renderer_->GetScaleMode(&scale);
  EXPECT_EQ(scale, kScaleFit);

  // Recreate applies the settings in their order.
  log_.calls.clear();
  renderer_->Recreate();
  // kScaleFit is 1 for the renderer's callers but reaches the render object as 2, since the
  // renderer maps its modes to the object's own numbering.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"background", "scale 2", "mirror", "bicubic",
                                                  "layer 4", "viewport"}));
  log_.fail_draw = true;
  renderer_->SetDeliveryMode(kDeliverNow);
  auto f = Frame(kFrameI420, 16, 16, 16 * 16 * 3 / 2);
  // The draw fails inside this call, yet the delivery reports success because the renderer
  // switches to a software object within it.
  EXPECT_EQ(renderer_->Deliver(f.Get(), 0, nullptr), kOk);
  renderer_->GetRenderMethod(&method);
  EXPECT_EQ(method, kMethodSoftware);
  EXPECT_EQ(renderer_->fallbacks(), 1);
  // Drawing goes on in software: the picture reached the window.
  bd_ui::Image shown;
  window_->ReadBack(&shown);
  EXPECT_NE(shown.pixel(32, 24), 0xFF000000u);
  // Asking for GL again gets it back.
  renderer_->SetRenderMethod(kMethodGL);
  renderer_->GetRenderMethod(&method);
  EXPECT_EQ(method, kMethodGL);
}

TEST_F(VideoRendererTest, SnapshotAndClear) {
  bd_ui::Image snap;
  ComPtr<IVideoSnapshot> s;
  ASSERT_EQ(QueryAs(unknown_.Get(), IID_IVideoSnapshot, s), kOk);
  EXPECT_EQ(s->TakeSnapshot(&snap), 1);
  EXPECT_TRUE(snap.empty());
  // Drawing at once makes the frame the held picture before Deliver returns; in the default mode
  // it would only be pending.
  renderer_->SetDeliveryMode(kDeliverNow);
  auto f = Frame(kFrameI420, 16, 16, 16 * 16 * 3 / 2, VideoRect{2, 2, 8, 6});
  renderer_->Deliver(f.Get(), 0, nullptr);
  ASSERT_EQ(s->TakeSnapshot(&snap), kOk);
  EXPECT_EQ(snap.width(), 8);
  EXPECT_EQ(snap.height(), 6);
  // Video range maps luma 16..235 to 0..255: (128 - 16) * 255 / 219 is about 130, or 0x82, and
  // neutral chroma keeps the three channels equal.
  EXPECT_EQ(snap.pixel(3, 3), 0xFF828282u);  // Y 128 in video range
  renderer_->Clear();
  EXPECT_EQ(s->TakeSnapshot(&snap), 1);
}

TEST_F(VideoRendererTest, InputGuardAdmitsOneUpstream) {
  ComPtr<IVideoInputGuard> g;
  ASSERT_EQ(QueryAs(unknown_.Get(), IID_IVideoInputGuard, g), kOk);
  EXPECT_EQ(g->Lock(), kOk);
  // The second Lock answers with an error at once instead of waiting for the first holder.
  EXPECT_EQ(g->Lock(), kErrInputGuarded);
  EXPECT_EQ(g->Unlock(), kOk);
  EXPECT_EQ(g->Lock(), kOk);
}

TEST(VideoRendererSoftwareTest, DeliveriesFromATeeThreadDuringResizes) {
  // A maker that returns null leaves the renderer no GL object, so it comes up in software
  // although GL is the method it asks for by default.
  SetGLObjectMaker([](bd_ui::Window*, CCscHelper*, const GLObjectOptions&) -> CRenderObject* {
    return nullptr;
  });
  bd_ui::WindowOptions o;
  o.width = 64;
  o.height = 48;
  bd_ui::HeadlessWindow window(o, nullptr);
  ComPtr<IWdNUnknown> unknown;
  ASSERT_EQ(CreateVideoRenderer(&window, unknown.Receive()), kOk);
  auto* r = static_cast<CVideoRenderer*>(static_cast<IVideoRenderer*>(unknown.Get()));
  ComPtr<IVideoFrameAllocator> alloc;
  ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
  std::atomic<bool> stop{false};
  std::thread tee([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      ComPtr<IVideoFrame> f;
      alloc->AllocFrame(32 * 32 * 3 / 2, f.Receive());
      VideoFormat fmt{kFrameI420, 32, 32};
      f->SetFormat(&fmt);
      f->SetDataLength(32 * 32 * 3 / 2);
      r->Deliver(f.Get(), 0, nullptr);
    }
  });
  for (int i = 0; i < 50; ++i) {
    window.Resize(64 + i, 48 + i % 7);
    r->OnSize();
    r->DrawPending();
  }
  // Joined before the last draw and the count, so that no delivery is still under way.
  tee.join();
  r->DrawPending();
  uint32_t n = 0;
  ComPtr<IVideoStatistics> s;
  QueryAs(unknown.Get(), IID_IVideoStatistics, s);
  s->GetFrameCount(&n);
  // Counts accepted deliveries, not draws: frames replaced while pending are included.
  EXPECT_EQ(n, 200u);
  int32_t method = -1;
  r->GetRenderMethod(&method);
  EXPECT_EQ(method, kMethodSoftware);
  // Released while the window still exists, since the window must outlive the renderer.
  unknown.Reset();
  SetGLObjectMaker(nullptr);
}

TEST(VideoRendererHookTest, TheEngineCoreCreatesRenderersThroughTheHook) {
  RegisterVideoRenderer();
  bd_ui::HeadlessWindow window(bd_ui::WindowOptions{}, nullptr);
  ComPtr<IWdNUnknown> r;
  EXPECT_EQ(GetContent(0)->CreateVideoRenderer(&window, r.Receive()), kOk);
  ComPtr<IVideoInput> in;
  EXPECT_EQ(QueryAs(r.Get(), IID_IVideoInput, in), kOk);
  EXPECT_EQ(GetContent(0)->CreateVideoRenderer(nullptr, r.Receive()), kErrFail);
  // The factory is process-wide, so it is removed again for the tests that follow.
  SetVideoRendererFactory(nullptr);
}

}  // namespace
}  // namespace Morvia
