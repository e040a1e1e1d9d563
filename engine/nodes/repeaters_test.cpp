/*
 * Drives the repeaters and the still image source into recording sinks and checks what arrives:
 * how many deliveries, which frame, and which flags, rate and rectangles. Timed deliveries come
 * from the nodes' own threads, so the tests step a fake clock or poll with WaitFor before they
 * look at results. Two tests also let the sink drop the last outside reference to a node during a
 * delivery, so that the node ends on its own thread.
 */
#include "engine/nodes/repeaters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/core/engine_test_support.h"
#include "engine/core/morvia.h"
#include "engine/nodes/testing/node_test_support.h"

namespace Morvia {
namespace {

using std::chrono::milliseconds;
using test::RecordingInput;
using test::WaitFor;

// Puts a repeater between a test's calls and a recording sink, with two 4 x 4 I420 frames of 4 * 4
// * 3 / 2 = 24 bytes, filled with 1 and 2. The node starts without a rate, so nothing goes out
// until a test sets one.
struct RepeaterRig {
  RepeaterRig() {
    EXPECT_EQ(CreateVideoRepeater(node.Receive()), kOk);
    QueryAs(node.Get(), IID_IVideoInput, input);
    QueryAs(node.Get(), IID_IVideoOutput, output);
    sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    output->Connect(sink.Get());
    alloc = test::MakeAllocator();
    frame = test::MakeFrame(alloc.Get(), std::vector<uint8_t>(24, 1), {kFrameI420, 4, 4});
    second = test::MakeFrame(alloc.Get(), std::vector<uint8_t>(24, 2), {kFrameI420, 4, 4});
  }
  ~RepeaterRig() {
    // The pointer is empty when a test has already let go of the interface to hand the node's last
    // reference elsewhere.
    if (output) output->Disconnect();
  }
  ComPtr<IVideoRepeater> node;
  ComPtr<IVideoInput> input;
  ComPtr<IVideoOutput> output;
  ComPtr<RecordingInput> sink;
  ComPtr<IVideoFrameAllocator> alloc;
  ComPtr<IVideoFrame> frame, second;
};

// On the test's clock: nothing without a rate, then the asked rate to within two frames.
TEST(VideoRepeater, WaitsForARateThenRepeatsAtIt) {
  test::FakeTickClock clock;
  RepeaterRig rig;
  ASSERT_EQ(rig.input->Deliver(rig.frame.Get(), 0, nullptr), kOk);
  clock.Step(300);
  EXPECT_EQ(rig.sink->count.load(), 0);  // no rate: the thread waits without a time-out
  for (uint32_t rate : {20u, 30u, 7u}) {
    SCOPED_TRACE(rate);
    // Read before SetRate, because the thread may wake and begin its new wait before that call
    // returns.
    const uint64_t waits = clock.Waits();
    ASSERT_EQ(rig.node->SetRate(rate), kOk);
    clock.Settle(waits);
    const int before = rig.sink->count.load();
    // At 30 the tick is 1000 / 30 = 33 ms, so 30 ticks fit into this second.
    clock.Step(1000);
    EXPECT_NEAR(rig.sink->count.load() - before, double(rate), 2.0);
  }
  auto d = rig.sink->Deliveries();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0].record.flags, 0u);
  EXPECT_EQ(d[0].record.rate, 30.0f);  // no rate was set when the frame came
  EXPECT_EQ(d[1].record.flags, uint32_t(kDeliverRepeat));
  EXPECT_EQ(d[1].frame, rig.frame.Get());
}

TEST(VideoRepeater, TheNewestFrameOfATickGoesOutUnmarked) {
  RepeaterRig rig;
  // A tick of 250 ms leaves room for both deliveries before the first send. The second frame takes
  // the first one's place and loses its repeat mark, because the first was fresh and unsent.
  ASSERT_EQ(rig.node->SetRate(4), kOk);
  const DeliveryRecord repeat{30.0f, kDeliverRepeat};
  ASSERT_EQ(rig.input->Deliver(rig.frame.Get(), 0, nullptr), kOk);
  ASSERT_EQ(rig.input->Deliver(rig.second.Get(), 0, &repeat), kOk);
  ASSERT_TRUE(WaitFor([&] { return rig.sink->count.load() >= 1; }));
  auto d = rig.sink->Deliveries();
  EXPECT_EQ(d[0].frame, rig.second.Get());
  EXPECT_EQ(d[0].record.flags, 0u);
}

TEST(VideoRepeater, HighRatesWaitAMillisecondAndReleaseInsideADeliveryIsSafe) {
  RepeaterRig rig;
  // Downstream will drop the last reference to the repeater on the repeater's own thread.
  std::atomic<IVideoRepeater*> release_target{nullptr};
  std::atomic<bool> released{false};
  rig.sink->hook = [&](IVideoFrame*) {
    if (IVideoRepeater* r = release_target.exchange(nullptr)) {
      r->Release();
      released = true;
    }
  };
  ASSERT_EQ(rig.node->SetRate(100000), kOk);  // 1000 / rate is 0: must not spin
  ASSERT_EQ(rig.input->Deliver(rig.frame.Get(), 0, nullptr), kOk);
  ASSERT_TRUE(WaitFor([&] { return rig.sink->count.load() >= 3; }));
  std::this_thread::sleep_for(milliseconds(50));
  // Waits of 1 ms allow about 50 deliveries in this time, so 200 leaves a margin that a loop
  // without waiting would run past.
  EXPECT_LT(rig.sink->count.load(), 200);
  // The rig's interfaces all go before the hook gets the pointer, so its release is the last
  // outside one and only the thread's own reference keeps the node until the delivery returns.
  IVideoRepeater* raw = rig.node.Detach();
  rig.input.Reset();
  rig.output.Reset();
  release_target = raw;
  ASSERT_TRUE(WaitFor([&] { return released.load(); }));
  const int before = GetWdNObjectCount();
  std::this_thread::sleep_for(milliseconds(30));
  // The node may already be gone when before is read, so the count is only required not to rise.
  EXPECT_LE(GetWdNObjectCount(), before);
}

TEST(ASRepeater, RefusesBadCountsAndRepeatsWithoutRectangles) {
  ComPtr<IASRepeater> node;
  ASSERT_EQ(CreateASRepeater(node.Receive()), kOk);
  ComPtr<IASInput> input;
  ComPtr<IASOutput> output;
  QueryAs(node.Get(), IID_IASInput, input);
  QueryAs(node.Get(), IID_IASOutput, output);
  auto sink = ComPtr<test::RecordingASInput>::Adopt(test::RecordingASInput::Create());
  output->Connect(sink.Get());
  const uint8_t data[24] = {7};
  const VideoFormat fmt{kFrameI420, 4, 4};
  const VideoRect rect{0, 0, 4, 4};
  const VideoRect changed[2] = {{0, 0, 2, 2}, {2, 2, 2, 2}};
  const ASSize screen{4, 4};
  // These four calls are refused before anything is stored, so pictures[0] below is the first
  // accepted picture. Read as a signed count, uint32_t(-1) is -1.
  EXPECT_EQ(input->SetPicture(1, data, 24, &fmt, &rect, changed, uint32_t(-1), &screen, 0),
            kErrInvalidArg);
  EXPECT_EQ(input->SetPicture(1, data, 24, &fmt, &rect, nullptr, 2, &screen, 0), kErrInvalidArg);
  EXPECT_EQ(input->SetPicture(1, data, 24, &fmt, &rect, changed, 0x10000000u, &screen, 0),
            kErrInvalidArg);  // 16 n + length beyond what a block may take
  EXPECT_EQ(input->SetPicture(1, nullptr, 24, &fmt, &rect, changed, 2, &screen, 0),
            kErrInvalidArg);
  ASSERT_EQ(node->SetRate(5), kOk);
  ASSERT_EQ(input->SetPicture(1, data, 24, &fmt, &rect, changed, 2, &screen, 0), kOk);
  ASSERT_TRUE(test::WaitFor([&] { return sink->PictureCount() >= 3; }));
  output->Disconnect();
  auto& first = sink->pictures[0];
  EXPECT_EQ(first.changed_flag, 2u);
  EXPECT_EQ(first.changed.left, 0u);
  EXPECT_EQ(first.data.size(), 24u);
  EXPECT_EQ(first.data[0], 7);
  EXPECT_EQ(sink->pictures[1].changed_flag, 0u);
  EXPECT_FALSE(sink->pictures[1].had_rects);
}

TEST(StillImageSource, CreationChecksAndPacing) {
  auto alloc = test::MakeAllocator();
  std::vector<uint8_t> picture(64 * 32 * 3 / 2, 50);
  const VideoFormat fmt{kFrameI420, 64, 32};
  // NaN compares false with both ends of a range, so a check written only as "below or above"
  // would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ComPtr<IStillImageSource> source;
  struct Case {
    VideoFormat format;
    VideoRect rect;
    bool has_rect;
    float rate;
    int32_t result;
  } cases[] = {
      {fmt, {}, false, 10, kOk},
      {fmt, {}, false, 31, kErrFail},
      {fmt, {}, false, -1, kErrFail},
      {fmt, {}, false, nan, kErrFail},
      {fmt, {40, 0, 40, 8}, true, 10, kErrFail},  // x + w beyond, each alone within
      {{kFrameI420, 63, 32}, {}, false, 10, kErrFail},
      {{99, 64, 32}, {}, false, 10, kErrFail},
      {fmt, {}, false, 0, kOk},
  };
  // Each case writes to the same source, and the part after the loop uses what the last one made,
  // so the successful case with rate 0 must stay last.
  for (const Case& c : cases) {
    EXPECT_EQ(CreateStillImageSource(picture.data(), &c.format, c.has_rect ? &c.rect : nullptr,
                                     c.rate, true, alloc.Get(), source.Receive()),
              c.result);
  }
  // The last case: rate 0 sends only on request.
  auto sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
  source->Connect(sink.Get());
  ASSERT_EQ(source->Start(), kOk);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(sink->count.load(), 0);
  // The frame is sent within the call, so the count can be checked without waiting.
  ASSERT_EQ(source->DeliverNow(), kOk);
  EXPECT_EQ(sink->count.load(), 1);
  ASSERT_EQ(source->Stop(), kOk);
  source->Disconnect();

  ASSERT_EQ(CreateStillImageSource(picture.data(), &fmt, nullptr, 25, true, alloc.Get(),
                                   source.Receive()),
            kOk);
  auto timed = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
  source->Connect(timed.Get());
  ASSERT_EQ(source->Start(), kOk);
  ASSERT_EQ(source->Start(), kOk);
  ASSERT_TRUE(WaitFor([&] { return timed->count.load() >= 3; }));
  source->Stop();
  auto d = timed->Deliveries();
  EXPECT_EQ(d[0].record.flags, uint32_t(kDeliverResamplerOnly));
  EXPECT_EQ(d[1].record.flags, uint32_t(kDeliverResamplerOnly | kDeliverRepeat));
  EXPECT_EQ(d[0].record.rate, 25.0f);
  // Released by its downstream on its own thread.
  std::atomic<bool> released{false};
  IStillImageSource* raw = source.Detach();
  // raw is the only reference the test still has, and the exchange makes just the first delivery
  // release it.
  timed->hook = [&](IVideoFrame*) {
    if (!released.exchange(true)) raw->Release();
  };
  ASSERT_EQ(raw->Start(), kOk);
  ASSERT_TRUE(WaitFor([&] { return released.load(); }));
  // Gives the source's thread time to leave the delivery before the locals used by the hook go out
  // of scope.
  std::this_thread::sleep_for(milliseconds(30));
}

}  // namespace
}  // namespace Morvia
