/*
 * Drives the reshaper and effector nodes through their interfaces and checks what they emit, in
 * part against pictures computed directly by libyuv. Each test builds a rig in which a frame
 * enters the node's input and the result lands in a recording sink, whose hook copies it into a
 * list that the test reads. The list is examined straight after Deliver returns, so delivery has
 * to be synchronous and settings must be made before the frame goes in.
 */
#include "engine/nodes/video_reshaper.h"

#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <cmath>
#include <limits>

#include "engine/core/engine_test_support.h"
#include "engine/core/morvia.h"
#include "engine/nodes/testing/node_test_support.h"

namespace Morvia {
namespace {

using test::MakeAllocator;
using test::MakeFrame;
using test::RecordingInput;

// A frame as the sink saw it. identity holds no reference and serves for pointer comparison alone,
// so the bytes are copied out while the hook runs.
struct SeenFrame {
  IVideoFrame* identity = nullptr;
  VideoFormat format;
  VideoRect rect;
  DeliveryRecord record;
  std::vector<uint8_t> bytes;
};

// Wires a node between an allocator and a recording sink. The hook captures this, so a rig must
// stay where it was built; a moved one would leave the hook writing into the old object.
template <class Node>
struct NodeRig {
  explicit NodeRig(int32_t (*create)(IVideoFrameAllocator*, Node**)) {
    alloc = MakeAllocator();
    EXPECT_EQ(create(alloc.Get(), node.Receive()), kOk);
    QueryAs(node.Get(), IID_IVideoInput, input);
    QueryAs(node.Get(), IID_IVideoOutput, output);
    sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    sink->hook = [this](IVideoFrame* f) {
      SeenFrame s;
      s.identity = f;
      f->GetFormat(&s.format);
      f->GetRect(&s.rect);
      s.bytes = test::FrameBytesOf(f);
      seen.push_back(std::move(s));
    };
    output->Connect(sink.Get());
  }
  // Cuts the link before the members go, so no frame can reach the hook once seen is destroyed.
  ~NodeRig() { output->Disconnect(); }
  ComPtr<IVideoFrameAllocator> alloc;
  ComPtr<Node> node;
  ComPtr<IVideoInput> input;
  ComPtr<IVideoOutput> output;
  ComPtr<RecordingInput> sink;
  std::vector<SeenFrame> seen;
};

std::vector<uint8_t> LibyuvScale(const uint8_t* y, const uint8_t* u, const uint8_t* v, int sw,
                                 int sh, int dw, int dh) {
  // Three planes back to back with chroma halved both ways, so dw and dh must be even. For
  // 1280x720, U starts at byte 921600, V at 1152000, and the total is 1382400.
  std::vector<uint8_t> out(size_t(dw) * dh * 3 / 2);
  libyuv::I420Scale(y, sw, u, sw / 2, v, sw / 2, sw, sh, out.data(), dw, out.data() + dw * dh,
                    dw / 2, out.data() + dw * dh * 5 / 4, dw / 2, dw, dh, libyuv::kFilterBilinear);
  return out;
}

// Largest difference over a block of the luma plane.
int LumaDiff(const std::vector<uint8_t>& a, int aw, int ax, int ay, const std::vector<uint8_t>& b,
             int bw, int w, int h) {
  // a is read through a window at (ax, ay) in rows of aw samples, b from its own origin.
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      worst = std::max(worst, std::abs(a[size_t(ay + y) * aw + ax + x] - b[size_t(y) * bw + x]));
  return worst;
}

TEST(VideoReshaper, SizeWindowCases) {
  // placed is where the picture should land in the output. 1920x1200 shrunk to 720 rows is 1152
  // wide, which leaves 128 columns, 64 on each side; 1080x1920 turned by 90 degrees is 1920x1080
  // and fills the window.
  struct Case {
    uint32_t in_w, in_h, rotation;
    uint32_t out_w, out_h;
    VideoRect placed;  // width 0: the input goes on unchanged
  } cases[] = {
      {1920, 1080, 0, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1200, 0, 1280, 720, {64, 0, 1152, 720}},  // pillarboxed
      {1280, 720, 0, 1280, 720, {}},                  // already fits the ratio and window
      {640, 360, 0, 640, 360, {}},
      {1080, 1920, 90, 1280, 720, {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) {
    NodeRig<IVideoReshaper> rig(&CreateVideoReshaper);
    ASSERT_EQ(rig.node->SetSizeWindow(1280, 720, 0, 0), kOk);
    auto bytes = test::GradientI420(int(c.in_w), int(c.in_h));
    auto frame = MakeFrame(rig.alloc.Get(), bytes, {kFrameI420, c.in_w, c.in_h}, {}, c.rotation);
    ASSERT_EQ(rig.input->Deliver(frame.Get(), 0, nullptr), kOk) << c.in_w << " " << c.rotation;
    ASSERT_EQ(rig.seen.size(), 1u);
    const SeenFrame& s = rig.seen[0];
    if (c.placed.width == 0) {
      EXPECT_EQ(s.identity, frame.Get());
      continue;
    }
    ASSERT_EQ(s.format.width, c.out_w);
    ASSERT_EQ(s.format.height, c.out_h);
    const uint8_t* y = bytes.data();
    const uint8_t* u = y + c.in_w * c.in_h;
    const uint8_t* v = u + c.in_w * c.in_h / 4;
    int sw = int(c.in_w), sh = int(c.in_h);
    std::vector<uint8_t> turned;
    if (c.rotation == 90) {
      turned.resize(bytes.size());
      // The turned picture is sh wide, hence the destination strides sh and sh / 2. The sides are
      // swapped after the call, which still needs the source's own.
      libyuv::I420Rotate(y, sw, u, sw / 2, v, sw / 2, turned.data(), sh, turned.data() + sw * sh,
                         sh / 2, turned.data() + sw * sh * 5 / 4, sh / 2, sw, sh, libyuv::kRotate90);
      std::swap(sw, sh);
      y = turned.data();
      u = y + sw * sh;
      v = u + sw * sh / 4;
    }
    auto ref = LibyuvScale(y, u, v, sw, sh, int(c.placed.width), int(c.placed.height));
    EXPECT_LE(LumaDiff(s.bytes, int(c.out_w), int(c.placed.left), int(c.placed.top), ref,
                       int(c.placed.width), int(c.placed.width), int(c.placed.height)),
              4)
        << c.in_w << "x" << c.in_h;
    if (c.placed.left > 0) {  // bars are black: (0, 128, 128)
      // Column 10 of row 0 lies in the 64-wide left bar, and chroma column 2 in its 32-wide
      // half-size counterpart.
      EXPECT_EQ(s.bytes[10], 0);
      EXPECT_EQ(s.bytes[c.out_w * c.out_h + 2], 128);
      EXPECT_EQ(s.bytes[c.out_w * c.out_h * 5 / 4 + 2], 128);
    }
  }
}

TEST(VideoReshaper, RepeatsItsCachedOutputAndRefusesBadInput) {
  NodeRig<IVideoReshaper> rig(&CreateVideoReshaper);
  EXPECT_EQ(rig.node->SetSizeWindow(16385, 720, 0, 0), kErrInvalidArg);
  ASSERT_EQ(rig.node->SetSizeWindow(320, 180, 0, 0), kOk);
  auto frame = MakeFrame(rig.alloc.Get(), test::GradientI420(640, 480), {kFrameI420, 640, 480});
  const DeliveryRecord repeat{30.0f, kDeliverRepeat};
  ASSERT_EQ(rig.input->Deliver(frame.Get(), 1, &repeat), kOk);  // nothing cached: processed
  ASSERT_EQ(rig.input->Deliver(frame.Get(), 2, &repeat), kOk);
  ASSERT_EQ(rig.seen.size(), 2u);
  EXPECT_EQ(rig.seen[0].identity, rig.seen[1].identity);
  EXPECT_NE(rig.seen[0].identity, frame.Get());
  auto d = rig.sink->Deliveries();
  // The first delivery asked for a repeat too, but it was processed as new, so the flag is gone
  // from what the sink received.
  EXPECT_EQ(d[0].record.flags, 0u);
  EXPECT_EQ(d[1].record.flags, uint32_t(kDeliverRepeat));

  // The rectangles fail because 40 + 40 passes the width 64, 30 + 4 passes the height 32, and a
  // height of 3 is odd. The lengths fail with 2048 bytes where I420 needs 3072, and 6143 where
  // code 5 needs 6144. The last length, 60000, is exact for 20000x2, so there the width is what is
  // refused.
  struct Bad {
    VideoFormat format;
    VideoRect rect;
    size_t length;
  } bad[] = {
      {{kFrameI420, 64, 32}, {40, 0, 40, 8}, 64 * 32 * 3 / 2},
      {{kFrameI420, 64, 32}, {0, 30, 8, 4}, 64 * 32 * 3 / 2},
      {{kFrameI420, 64, 32}, {0, 0, 8, 3}, 64 * 32 * 3 / 2},
      {{kFrameI420, 64, 32}, {}, 64 * 32},
      {{5, 64, 32}, {}, 64 * 3 * 32 - 1},
      {{9, 64, 32}, {}, 64 * 4 * 32},
      {{kFrameI420, 20000, 2}, {}, 20000 * 3},
  };
  for (const Bad& b : bad) {
    auto f = MakeFrame(rig.alloc.Get(), std::vector<uint8_t>(b.length, 1), b.format, b.rect);
    EXPECT_EQ(rig.input->Deliver(f.Get(), 0, nullptr), kErrInvalidArg);
  }
}

TEST(VideoReshaper, PacksRgbFramesBottomUpAndTopDown) {
  // Code 5 stores the top row first and code 6 the bottom row first; the picture is upright either
  // way, so both runs expect white above black.
  for (uint32_t code : {5u, 6u}) {
    NodeRig<IVideoReshaper> rig(&CreateVideoReshaper);
    ASSERT_EQ(rig.node->SetSizeWindow(64, 36, 0, 0), kOk);
    // White top half, black bottom half, stored in the code's row order.
    const int w = 128, h = 72, row = w * 3;
    std::vector<uint8_t> rgb(size_t(row) * h, 0);
    for (int y = 0; y < h / 2; ++y) {
      int stored = code == 5 ? y : h - 1 - y;
      std::fill_n(rgb.begin() + size_t(stored) * row, row, 255);
    }
    auto frame = MakeFrame(rig.alloc.Get(), rgb, {code, uint32_t(w), uint32_t(h)});
    ASSERT_EQ(rig.input->Deliver(frame.Get(), 0, nullptr), kOk);
    ASSERT_EQ(rig.seen.size(), 1u);
    // Rows 2 and 33 of 36 stay clear of the edge in the middle, where scaling may mix white and
    // black.
    EXPECT_GT(rig.seen[0].bytes[64 * 2 + 10], 200) << code;
    EXPECT_LT(rig.seen[0].bytes[64 * 33 + 10], 40) << code;
  }
}

TEST(VideoEffector, EffectRecordsAreChecked) {
  NodeRig<IVideoEffector> rig(&CreateVideoEffector);
  std::vector<uint8_t> overlay(8 * 8 * 3, 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The floats are left, top, right and bottom as fractions of the frame. Refused are a missing
  // overlay, an odd width, values that are not finite or lie outside 0 to 1, and an empty or
  // reversed span such as left 0.5 with right 0.5.
  struct Case {
    EffectRecord record;
    int32_t result;
  } cases[] = {
      {{overlay.data(), 8, 8, 0.1f, 0.1f, 0.5f, 0.5f}, kOk},
      {{nullptr, 8, 8, 0.1f, 0.1f, 0.5f, 0.5f}, kErrInvalidArg},
      {{overlay.data(), 7, 8, 0.1f, 0.1f, 0.5f, 0.5f}, kErrInvalidArg},
      {{overlay.data(), 8, 8, nan, 0.1f, 0.5f, 0.5f}, kErrInvalidArg},
      {{overlay.data(), 8, 8, 0.1f, 0.1f, INFINITY, 0.5f}, kErrInvalidArg},
      {{overlay.data(), 8, 8, 0.5f, 0.1f, 0.5f, 0.5f}, kErrInvalidArg},
      {{overlay.data(), 8, 8, -0.1f, 0.1f, 0.5f, 0.5f}, kErrInvalidArg},
      {{overlay.data(), 8, 8, 0.1f, 0.1f, 0.5f, 1.5f}, kErrInvalidArg},
      {{overlay.data(), 8, 8, 0.1f, 0.6f, 0.5f, 0.5f}, kErrInvalidArg},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.node->SetEffect(3, &c.record), c.result);
  EffectRecord got;
  EXPECT_EQ(rig.node->GetEffect(3, &got), kOk);
  // Still the first record: a refused one with an infinite right edge came after it and left no
  // trace.
  EXPECT_EQ(got.right, 0.5f);
  EXPECT_EQ(rig.node->GetEffect(4, &got), kUnchanged);
  EXPECT_EQ(rig.node->GetEffect(3, nullptr), kErrInvalidArg);
  EXPECT_EQ(rig.node->RemoveEffect(3), kOk);
  EXPECT_EQ(rig.node->GetEffect(3, &got), kUnchanged);
}

TEST(VideoEffector, BlendIsNearLibyuvBlend) {
  NodeRig<IVideoEffector> rig(&CreateVideoEffector);
  const int fw = 64, fh = 64, ow = 32, oh = 32;
  // Overlay: alpha ramp, luma 220, chroma 90/200.
  std::vector<uint8_t> overlay(size_t(ow) * oh * 2 + size_t(ow) * oh / 2);
  for (int i = 0; i < ow * oh; ++i) overlay[i] = uint8_t((i % ow) * 8);
  std::fill_n(overlay.begin() + ow * oh, ow * oh, 220);
  std::fill_n(overlay.begin() + 2 * ow * oh, ow * oh / 4, 90);
  std::fill_n(overlay.begin() + 2 * ow * oh + ow * oh / 4, ow * oh / 4, 200);
  // 0.25 to 0.75 of 64 is 16 to 48, exactly the overlay's 32 pixels, so no scaling enters the
  // comparison.
  EffectRecord e{overlay.data(), uint32_t(ow), uint32_t(oh), 0.25f, 0.25f, 0.75f, 0.75f};
  ASSERT_EQ(rig.node->SetEffect(1, &e), kOk);
  auto bytes = test::GradientI420(fw, fh);
  auto frame = MakeFrame(rig.alloc.Get(), bytes, {kFrameI420, fw, fh});
  ASSERT_EQ(rig.input->Deliver(frame.Get(), 0, nullptr), kOk);
  ASSERT_EQ(rig.seen.size(), 1u);
  const auto& out = rig.seen[0].bytes;
  std::vector<uint8_t> region(size_t(ow) * oh), blended(size_t(ow) * oh);
  for (int y = 0; y < oh; ++y)
    std::copy_n(bytes.begin() + (16 + y) * fw + 16, ow, region.begin() + y * ow);
  // libyuv weights its first source by alpha, so the overlay's luma comes first and the frame's
  // region second.
  libyuv::BlendPlane(overlay.data() + ow * oh, ow, region.data(), ow, overlay.data(), ow,
                     blended.data(), ow, ow, oh);
  EXPECT_LE(LumaDiff(out, fw, 16, 16, blended, ow, ow, oh), 2);
  EXPECT_EQ(out[5], bytes[5]);  // outside the rectangle
}

}  // namespace
}  // namespace Morvia
