/*
 * Tests the two size coordinators by putting one between a test that plays the producer and a
 * recording sink that states a limit. A rig builds the node, queries its input and output and
 * connects the sink; the test then sets the limits, sends a picture in and examines what the sink
 * received. Because the limits are set after the connection, a coordinator has to take them up at
 * delivery.
 */
#include "engine/nodes/size_coordinators.h"

#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <cstdlib>

#include "engine/core/engine_test_support.h"
#include "engine/core/morvia.h"
#include "engine/nodes/testing/node_test_support.h"

namespace Morvia {
namespace {

using test::MakeAllocator;
using test::MakeFrame;
using test::RecordingInput;

struct CoordinatorRig {
  CoordinatorRig() {
    alloc = MakeAllocator();
    EXPECT_EQ(CreateVideoCoordinator(alloc.Get(), node.Receive()), kOk);
    QueryAs(node.Get(), IID_IVideoInput, input);
    QueryAs(node.Get(), IID_IVideoOutput, output);
    sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    sink->has_limits = true;
    output->Connect(sink.Get());
  }
  ~CoordinatorRig() { output->Disconnect(); }
  ComPtr<IVideoFrameAllocator> alloc;
  ComPtr<IWdNUnknown> node;
  ComPtr<IVideoInput> input;
  ComPtr<IVideoOutput> output;
  ComPtr<RecordingInput> sink;
  IVideoFrame* last = nullptr;
};

// The visible rectangle at 1,1 of 640 x 360 ends at 641 and 361; widened to even edges it becomes
// a 642 x 362 crop at 0,0. That fits 1280 x 720, so it is copied. For 320 x 240 the width decides:
// 362 * 320 / 642 is about 180.4, which gives 320 x 180.
TEST(VideoCoordinator, PassesCopiesOrScalesToTheLimits) {
  struct Case {
    LimitPair limits;
    bool passes;
    uint32_t width, height;
    VideoRect rect;
  } cases[] = {
      {{0xFFFFFFFFu, 0xFFFFFFFFu}, true, 1920, 1080, {1, 1, 640, 360}},
      {{0, 0}, true, 1920, 1080, {1, 1, 640, 360}},  // 0 is no limit, not a division
      {{1920, 0}, true, 1920, 1080, {1, 1, 640, 360}},
      {{1280, 720}, false, 642, 362, {1, 1, 640, 360}},
      {{320, 240}, false, 320, 180, {1, 1, 318, 178}},
  };
  for (const Case& c : cases) {
    CoordinatorRig rig;
    rig.sink->limits = c.limits;
    auto bytes = test::GradientI420(1920, 1080);
    auto frame = MakeFrame(rig.alloc.Get(), bytes, {kFrameI420, 1920, 1080}, {1, 1, 640, 360}, 90);
    // Two flags, so the cases can tell them apart: a passed frame keeps both, while a newly made
    // picture goes out without the repeat flag but with the resampler flag.
    DeliveryRecord extra{25.0f, kDeliverRepeat | kDeliverResamplerOnly};
    ASSERT_EQ(rig.input->Deliver(frame.Get(), 7, &extra), kOk);
    auto d = rig.sink->Deliveries();
    ASSERT_EQ(d.size(), 1u);
    if (c.passes) {
      EXPECT_EQ(d[0].frame, frame.Get());
      EXPECT_EQ(d[0].record.flags, extra.flags);
      continue;
    }
    EXPECT_NE(d[0].frame, frame.Get());
    EXPECT_EQ(d[0].record.flags, uint32_t(kDeliverResamplerOnly));
    EXPECT_EQ(d[0].time, 7u);
  }
}

// Frames delivered downstream are recycled afterwards, so the checks run inside the delivery.
struct Seen {
  VideoFormat format;
  VideoRect rect;
  uint32_t flags = 0;
  std::vector<uint8_t> bytes;
};

Seen DeliverAndSee(CoordinatorRig& rig, IVideoFrame* frame) {
  Seen seen;
  // The hook writes into the local seen by reference, so it is taken off before this function
  // returns; a later delivery would otherwise write to a dead variable.
  rig.sink->hook = [&](IVideoFrame* f) {
    f->GetFormat(&seen.format);
    f->GetRect(&seen.rect);
    f->GetFlags(&seen.flags);
    seen.bytes = test::FrameBytesOf(f);
  };
  EXPECT_EQ(rig.input->Deliver(frame, 0, nullptr), kOk);
  rig.sink->hook = nullptr;
  return seen;
}

TEST(VideoCoordinator, CopyHoldsTheEvenCropAndKeepsPlaneOrder) {
  for (uint32_t code : {kFrameI420, kFrameYV12}) {
    CoordinatorRig rig;
    rig.sink->limits = {1280, 720};
    auto bytes = test::GradientI420(1920, 1080);
    auto frame = MakeFrame(rig.alloc.Get(), bytes, {code, 1920, 1080}, {1, 1, 640, 360}, 180);
    Seen s = DeliverAndSee(rig, frame.Get());
    EXPECT_EQ(s.format.code, code);
    EXPECT_EQ(s.format.width, 642u);
    EXPECT_EQ(s.format.height, 362u);
    EXPECT_EQ(s.rect.left, 1u);
    EXPECT_EQ(s.rect.width, 640u);
    EXPECT_EQ(s.flags, 180u);
    // Luma is 642 * 362 = 232404 bytes and the two chroma planes 321 * 181 = 58101 each, together
    // 348606.
    ASSERT_EQ(s.bytes.size(), 642u * 362 * 3 / 2);
    // Row 1, column 1 is at 642 + 1 in the copy and 1920 + 1 in the source, as the crop starts at
    // 0,0. At the chroma position checked next, the generator gives 64 in the first plane and 160
    // in the second, so swapped planes would fail.
    EXPECT_EQ(s.bytes[643], bytes[1921]);
    // Second chroma plane of the copy is the source's second plane, whatever its colour.
    EXPECT_EQ(s.bytes[642 * 362 + 321 * 181 + 5], bytes[1920 * 1080 + 960 * 540 + 5]);
  }
}

TEST(VideoCoordinator, ScaledPictureIsNearLibyuvBilinear) {
  CoordinatorRig rig;
  rig.sink->limits = {640, 360};
  auto bytes = test::GradientI420(1280, 720);
  // No rectangle is given, so MakeFrame sets an empty one; the expected 640 x 360 means it has to
  // stand for the whole picture.
  auto frame = MakeFrame(rig.alloc.Get(), bytes, {kFrameI420, 1280, 720});
  Seen s = DeliverAndSee(rig, frame.Get());
  ASSERT_EQ(s.format.width, 640u);
  ASSERT_EQ(s.format.height, 360u);
  std::vector<uint8_t> ref(640 * 360 * 3 / 2);
  libyuv::I420Scale(bytes.data(), 1280, bytes.data() + 1280 * 720, 640,
                    bytes.data() + 1280 * 720 * 5 / 4, 640, 1280, 720, ref.data(), 640,
                    ref.data() + 640 * 360, 320, ref.data() + 640 * 360 * 5 / 4, 320, 640, 360,
                    libyuv::kFilterBilinear);
  int worst = 0;
  // Two scalers may round differently, so a difference of up to 3 per byte is accepted.
  for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(ref[i] - s.bytes[i]));
  EXPECT_LE(worst, 3);
}

// The 16 x 16 limit is smaller than each picture here, so none could simply pass. The wrapping
// case adds up to 0x10 in 32 bits and would seem to lie inside 64. The odd case carries enough
// bytes for width 64, so length cannot be the reason for its refusal. The packed case is one row
// short, 5952 bytes of 6144.
TEST(VideoCoordinator, RefusesRectanglesAndLengthsThatDoNotFit) {
  struct Case {
    VideoFormat format;
    VideoRect rect;
    uint32_t length;
  } cases[] = {
      {{kFrameI420, 64, 32}, {40, 0, 40, 8}, 64 * 32 * 3 / 2},          // x + w > W, each alone fits
      {{kFrameI420, 64, 32}, {0, 20, 8, 20}, 64 * 32 * 3 / 2},          // y + h > H
      {{kFrameI420, 64, 32}, {0xFFFFFFF0u, 0, 0x20, 8}, 64 * 32 * 3 / 2},  // wraps in 32 bits
      {{kFrameI420, 64, 32}, {}, 64 * 32},                                // short
      {{kFrameI420, 63, 32}, {}, 64 * 32 * 3 / 2},                        // odd
      {{kFrameRgb24, 64, 32}, {}, 64 * 3 * 31},                           // short packed
  };
  for (const Case& c : cases) {
    CoordinatorRig rig;
    rig.sink->limits = {16, 16};
    std::vector<uint8_t> bytes(c.length, 9);
    auto frame = MakeFrame(rig.alloc.Get(), bytes, c.format, c.rect);
    EXPECT_EQ(rig.input->Deliver(frame.Get(), 0, nullptr), kErrInvalidArg);
    EXPECT_EQ(rig.sink->count.load(), 0);
  }
}

struct ASRig {
  ASRig() {
    EXPECT_EQ(CreateASCoordinator(node.Receive()), kOk);
    QueryAs(node.Get(), IID_IASInput, input);
    QueryAs(node.Get(), IID_IASOutput, output);
    sink = ComPtr<test::RecordingASInput>::Adopt(test::RecordingASInput::Create());
    // Without this the sink does not answer for IID_IASInputQuery and so states no limits.
    sink->has_limits = true;
    output->Connect(sink.Get());
  }
  ~ASRig() { output->Disconnect(); }
  ComPtr<IWdNUnknown> node;
  ComPtr<IASInput> input;
  ComPtr<IASOutput> output;
  ComPtr<test::RecordingASInput> sink;
};

// The crop starts at 0,0, so a copy leaves the changed region at 4,4 and its flag at 0. After
// scaling, the old region no longer matches the pixels, so the sink must get flag 1 and the whole
// visible part, 318 x 178, as changed.
TEST(ASCoordinator, CopyKeepsTheChangedRegionScaleReportsAllChanged) {
  auto bytes = test::GradientI420(1920, 1080);
  const VideoFormat fmt{kFrameI420, 1920, 1080};
  const VideoRect rect{1, 1, 640, 360}, changed{4, 4, 8, 8};
  const ASSize screen{1920, 1080};
  {
    ASRig rig;
    rig.sink->limits = {1280, 720};
    ASSERT_EQ(rig.input->SetPicture(1, bytes.data(), uint32_t(bytes.size()), &fmt, &rect, &changed,
                                    0, &screen, 0),
              kOk);
    ASSERT_EQ(rig.sink->pictures.size(), 1u);
    auto& p = rig.sink->pictures[0];
    EXPECT_EQ(p.format.width, 642u);
    EXPECT_EQ(p.changed.left, 4u);
    EXPECT_EQ(p.changed_flag, 0u);
  }
  {
    ASRig rig;
    rig.sink->limits = {320, 240};
    ASSERT_EQ(rig.input->SetPicture(1, bytes.data(), uint32_t(bytes.size()), &fmt, &rect, &changed,
                                    0, &screen, 0),
              kOk);
    auto& p = rig.sink->pictures.at(0);
    EXPECT_EQ(p.format.width, 320u);
    EXPECT_EQ(p.format.height, 180u);
    EXPECT_EQ(p.changed_flag, 1u);
    EXPECT_EQ(p.changed.width, 318u);
    EXPECT_EQ(p.changed.height, 178u);
  }
  {
    ASRig rig;  // limits of 0: none
    rig.sink->limits = {0, 0};
    // 1500 + 500 is past the width of 1920, so the rectangle has to be checked even when there is
    // no limit to fit.
    const VideoRect bad{1500, 0, 500, 10};
    EXPECT_EQ(rig.input->SetPicture(1, bytes.data(), uint32_t(bytes.size()), &fmt, &bad, &changed,
                                    0, &screen, 0),
              kErrInvalidArg);
    ASSERT_EQ(rig.input->SetPicture(1, bytes.data(), uint32_t(bytes.size()), &fmt, &rect, &changed,
                                    0, &screen, 0),
              kOk);
    EXPECT_EQ(rig.sink->pictures.at(0).format.width, 1920u);
  }
}

}  // namespace
}  // namespace Morvia
