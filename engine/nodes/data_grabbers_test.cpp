/*
 * Exercises the AS tee and the two data grabbers through the interface pointers a graph would use.
 * Each test makes its node with a factory function, queries it for input and output interfaces,
 * pushes hand-made cursors, pictures or frames in, and reads the result from a recording input, a
 * guard or a callback log. Reference counts matter throughout: several checks depend on which
 * pointer holds the last reference to a node or input, so the order of resets and releases is part
 * of the test.
 */
#include "engine/nodes/data_grabbers.h"

#include <gtest/gtest.h>

#include "engine/core/morvia.h"
#include "engine/nodes/testing/node_test_support.h"

namespace Morvia {
namespace {

using test::RecordingASInput;

// The tee comes back through its output side and, if asked for, its input side. Both are
// references to one node, so the node lives until the caller has dropped both.
ComPtr<IASTeeOutput> MakeTee(ComPtr<IASInput>* input = nullptr) {
  ComPtr<IWdNUnknown> node;
  EXPECT_EQ(CreateASTee(node.Receive()), kOk);
  ComPtr<IASTeeOutput> tee;
  QueryAs(node.Get(), IID_IASTeeOutput, tee);
  if (input) QueryAs(node.Get(), IID_IASInput, *input);
  return tee;
}

// Guarded AS input: takes one upstream.
class GuardedASInput final : public CWdNUnknown, public IASInput, public IASInputGuard {
 public:
  // Starts with one reference, which the caller takes over with Adopt.
  static GuardedASInput* Create() {
    auto* g = new GuardedASInput();
    g->CWdNUnknown::AddRef();
    return g;
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    // The cast picks the base before the pointer becomes untyped: the two interfaces sit at
    // different addresses in the object, so passing plain this for both would hand out a wrong
    // one.
    if (out && iid && *iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
    if (out && iid && *iid == IID_IASInputGuard) {
      return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t SetCursor(uint32_t, const ASCursorRecord*, const ASSize*, const ASPoint*,
                    uint32_t) override {
    return kOk;
  }
  int32_t SetPicture(uint32_t, const uint8_t*, uint32_t, const VideoFormat*, const VideoRect*,
                     const VideoRect*, uint32_t, const ASSize*, uint32_t) override {
    return kOk;
  }
  int32_t Lock() override { return guard.Lock(); }
  int32_t Unlock() override { return guard.Unlock(); }
  // Public so that a test can see whether a tee holds it.
  CInputGuard guard;
};

TEST(ASTee, ConnectionsGuardsAndLimits) {
  auto tee = MakeTee();
  auto a = ComPtr<RecordingASInput>::Adopt(RecordingASInput::Create());
  auto b = ComPtr<RecordingASInput>::Adopt(RecordingASInput::Create());
  // A null input is accepted but takes no place in the list: b, added after a, is found at index 1
  // below.
  EXPECT_EQ(tee->AddOutput(nullptr), kOk);
  EXPECT_EQ(tee->AddOutput(a.Get()), kOk);
  // Adding the same input twice reports kUnchanged and makes no second entry, otherwise b would
  // not be at index 1.
  EXPECT_EQ(tee->AddOutput(a.Get()), kUnchanged);
  EXPECT_EQ(tee->AddOutput(b.Get()), kOk);
  ComPtr<IASInput> second;
  EXPECT_EQ(tee->GetOutput(1, second.Receive()), kOk);
  EXPECT_EQ(second.Get(), static_cast<IASInput*>(b.Get()));
  EXPECT_EQ(tee->GetOutput(2, second.Receive()), kErrInvalidArg);

  // The tee merges limits field by field, taking the smallest and passing over 0. Here 0 and 1280
  // give 1280, and 720 and 1080 give 720.
  a->has_limits = b->has_limits = true;
  a->limits = {0, 720};
  b->limits = {1280, 1080};
  ComPtr<IASInputQuery> query;
  QueryAs(tee.Get(), IID_IASInputQuery, query);
  LimitPair l;
  EXPECT_EQ(query->QueryLimits(&l), kOk);
  EXPECT_EQ(l.first, 1280u);
  EXPECT_EQ(l.second, 720u);

  auto guarded = ComPtr<GuardedASInput>::Adopt(GuardedASInput::Create());
  ASSERT_EQ(guarded->Lock(), kOk);  // taken by another node
  EXPECT_EQ(tee->AddOutput(guarded.Get()), kErrInputGuarded);
  guarded->Unlock();
  EXPECT_EQ(tee->AddOutput(guarded.Get()), kOk);
  EXPECT_TRUE(guarded->guard.IsLocked());
  // query also holds a reference to the tee, so it has to go first; otherwise tee.Reset() would
  // not destroy the node and the guard would stay locked.
  query.Reset();
  tee.Reset();  // the dying tee lets go of its inputs' guards
  EXPECT_FALSE(guarded->guard.IsLocked());
}

TEST(ASTee, RemovingAnInputFromInsideAForwardOnTheSameThread) {
  ComPtr<IASInput> tee_input;
  auto tee = MakeTee(&tee_input);
  // The tee holds the only references: removal inside the call drops the input being called.
  auto* first = RecordingASInput::Create();
  auto* second = RecordingASInput::Create();
  tee->AddOutput(first);
  tee->AddOutput(second);
  // Runs inside the forward below, while the tee is still walking its outputs. It captures the
  // local pointers by reference, which works because SetPicture calls it before this test returns.
  first->hook = [&] {
    tee->RemoveOutput(first);
    tee->RemoveOutput(second);
  };
  // Drops the references from Create, leaving the tee's own as the only ones.
  first->Release();
  second->Release();
  const uint8_t pixels[16] = {};
  const VideoFormat fmt{kFrameI420, 4, 2};
  const VideoRect rect{0, 0, 4, 2};
  const ASSize screen{4, 2};
  EXPECT_EQ(tee_input->SetPicture(1, pixels, sizeof pixels, &fmt, &rect, nullptr, 0, &screen, 0),
            kOk);
  // Both removals took effect although they were made during the forward: even index 0 is now out
  // of range.
  ComPtr<IASInput> left;
  EXPECT_EQ(tee->GetOutput(0, left.Receive()), kErrInvalidArg);
}

// One log serves both callback interfaces. It copies the few values the tests compare and keeps no
// pointer to the data it is shown.
struct GrabberLog final : IASDataGrabberCallback, IVideoDataGrabberCallback {
  void OnCursor(uint32_t, const uint8_t* pixels, uint32_t size, const ASSize* s,
                const int32_t rect[4], uint32_t) override {
    cursors++;
    last_rect[0] = rect[0];
    last_rect[1] = rect[1];
    last_size = *s;
    // An empty cursor has no first byte to read.
    first_pixel = size ? pixels[0] : 0;
  }
  void OnData(uint32_t, const uint8_t*, uint32_t length, const VideoFormat*, const VideoRect*,
              const VideoRect*, uint32_t, const ASSize*, uint32_t) override {
    data_length = length;
  }
  void OnFrame(const uint8_t*, uint32_t length, const VideoFormat* f, const VideoRect*,
               const uint32_t* flags, uint32_t time, const DeliveryRecord*) override {
    frame_length = length;
    frame_width = f->width;
    frame_flags = *flags;
    frame_time = time;
  }
  int cursors = 0;
  int32_t last_rect[2] = {0, 0};
  ASSize last_size;
  uint8_t first_pixel = 0;
  uint32_t data_length = 0, frame_length = 0, frame_width = 0, frame_flags = 0, frame_time = 0;
};

TEST(ASDataGrabber, ShowsConvertibleCursorsAndHandsEverythingOn) {
  GrabberLog log;
  ComPtr<IWdNUnknown> node;
  // The two null arguments fail differently: a missing callback gives kErrFail, a missing out
  // pointer kErrInvalidArg.
  EXPECT_EQ(CreateASDataGrabber(nullptr, node.Receive()), kErrFail);
  EXPECT_EQ(CreateASDataGrabber(&log, nullptr), kErrInvalidArg);
  ASSERT_EQ(CreateASDataGrabber(&log, node.Receive()), kOk);
  ComPtr<IASInput> input;
  ComPtr<IASOutput> output;
  QueryAs(node.Get(), IID_IASInput, input);
  QueryAs(node.Get(), IID_IASOutput, output);
  auto sink = ComPtr<RecordingASInput>::Adopt(RecordingASInput::Create());
  output->Connect(sink.Get());

  // 4 x 4 pixels of 4 bytes make 64 bytes, matching the stride of 16 below. The short plane case
  // declares only 32 of them, and the bad stride case 4 bytes for a 16-byte row.
  std::vector<uint8_t> shape(4 * 4 * 4, 200);
  ASCursorRecord c;
  c.hot_x = 2;
  c.hot_y = 2;
  c.width = c.height = 4;
  c.stride = 16;
  c.bits_per_pixel = 32;
  c.plane1 = shape.data();
  c.plane1_length = uint32_t(shape.size());
  const ASSize display{8, 8};
  const ASPoint at{100, 50};
  struct Case {
    ASCursorRecord cursor;
    ASSize display;
    bool shown;
  } cases[] = {
      {c, display, true},
      {[&] { auto k = c; k.bits_per_pixel = 8; return k; }(), display, false},
      {[&] { auto k = c; k.width = 0; return k; }(), display, false},   // would divide by 0
      {c, ASSize{0, 8}, false},
      {[&] { auto k = c; k.plane1_length = 32; return k; }(), display, false},  // short plane
      {[&] { auto k = c; k.stride = 4; return k; }(), display, false},
  };
  int expected_shown = 0;
  // Only the first case reaches the callback, so the count stays at 1 afterwards and the log keeps
  // that case's values.
  for (const Case& k : cases) {
    EXPECT_EQ(input->SetCursor(7, &k.cursor, &k.display, &at, 3), kOk);
    expected_shown += k.shown;
    EXPECT_EQ(log.cursors, expected_shown);
  }
  EXPECT_EQ(sink->cursors, int(std::size(cases)));  // every description goes on
  // The hot spot is scaled to the display size: 2 in a cursor 4 wide shown 8 wide becomes 4, so
  // the left edge is 100 - 4 = 96. The reported size remains the cursor's own 4.
  EXPECT_EQ(log.last_rect[0], 100 - 4);
  EXPECT_EQ(log.last_size.width, 4);
  EXPECT_EQ(log.first_pixel, 200);

  // I420 at 4 x 2 takes 8 luma bytes and two chroma planes of 2, 12 in all.
  const uint8_t pixels[12] = {};
  const VideoFormat fmt{kFrameI420, 4, 2};
  const VideoRect rect{0, 0, 4, 2};
  EXPECT_EQ(input->SetPicture(1, pixels, 12, &fmt, &rect, nullptr, 0, &display, 0), kOk);
  EXPECT_EQ(log.data_length, 12u);
  EXPECT_EQ(sink->PictureCount(), 1u);
  output->Disconnect();
}

TEST(VideoDataGrabber, ShowsTheFrameThenHandsItOn) {
  GrabberLog log;
  ComPtr<IWdNUnknown> node;
  ASSERT_EQ(CreateVideoDataGrabber(&log, node.Receive()), kOk);
  ComPtr<IVideoInput> input;
  ComPtr<IVideoOutput> output;
  QueryAs(node.Get(), IID_IVideoInput, input);
  QueryAs(node.Get(), IID_IVideoOutput, output);
  auto alloc = test::MakeAllocator();
  // 4 x 4 I420 is 16 + 4 + 4 = 24 bytes; 90 is the flags value expected back from the callback.
  auto frame = test::MakeFrame(alloc.Get(), std::vector<uint8_t>(24, 1), {kFrameI420, 4, 4}, {}, 90);
  EXPECT_EQ(input->Deliver(nullptr, 0, nullptr), kErrInvalidArg);
  // Nothing is connected to the output, and Deliver still returns kOk after showing the frame.
  EXPECT_EQ(input->Deliver(frame.Get(), 42, nullptr), kOk);
  EXPECT_EQ(log.frame_length, 24u);
  EXPECT_EQ(log.frame_width, 4u);
  EXPECT_EQ(log.frame_flags, 90u);
  EXPECT_EQ(log.frame_time, 42u);
}

}  // namespace
}  // namespace Morvia
