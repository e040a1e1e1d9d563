// The capture relay's conversions against libyuv on the same random frames, and the frames it
// must refuse before reading them.
#include "engine/veneer/capture_frame_relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "engine/veneer/testing/libyuv_capture_i420.h"

namespace Veneer {
namespace {

using Bytes = std::vector<uint8_t>;

// The generator is seeded by the caller and its sequence is fixed by the standard, so a failing
// case sees the same bytes on each run. The cast keeps the low eight bits of each draw.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Largest distance between bytes at the same index; 0 when b is empty. The loop is bounded by b
// alone, so a must hold at least b.size() bytes. Widening to int keeps the sign until abs: 3
// against 250 gives 247.
int WorstDifference(const uint8_t* a, const Bytes& b) {
  int worst = 0;
  for (size_t i = 0; i < b.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// One relay and one converter serve all twenty conversions, so the 34 x 18 frames run through
// buffers already used for the larger 64 x 48 ones.
TEST(CaptureFrameRelay, ConversionsMatchLibyuv) {
  struct {
    uint32_t code;
    int tolerance;  // the YUV reorderings are exact, the RGB matrices may round differently
  } cases[] = {{kCaptureYv12, 0},          {kCaptureYuy2, 0},  {kCaptureUyvy, 0},
               {kCaptureNv12, 0},          {kCaptureBgr24, 1}, {kCaptureBgr24BottomUp, 1},
               {kCaptureRgb24, 1},         {kCaptureRgb24BottomUp, 1},
               {kCaptureBgrx32, 1},        {kCaptureRgbx32, 1}};
  Morvia::CVideoProcess vpp;
  CaptureFrameRelay relay;
  // 34 x 18 pads its 24-bit rows (102 bytes to 104).
  for (const auto& [w, h] : {std::pair{64, 48}, std::pair{34, 18}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "code " << c.code << " at " << w << "x" << h);
      // The seed differs for each code and size: code 2 gives 78 at width 64 and 48 at width 34.
      const Bytes in = Random(size_t(CaptureFrameLength(c.code, w, h)), c.code * 7 + w);
      const Morvia::VideoFormat format{c.code, uint32_t(w), uint32_t(h)};
      // Both sides are nonzero, so the rectangle has to come back as given instead of being
      // replaced by the whole frame.
      const Morvia::VideoRect rect{2, 4, 8, 6};
      CapturedPicture out;
      ASSERT_EQ(relay.Prepare(vpp, in.data(), uint32_t(in.size()), &format, &rect, &out), 0);
      EXPECT_EQ(out.format.code, uint32_t(kCaptureI420));
      EXPECT_EQ(out.format.width, uint32_t(w));
      EXPECT_EQ(out.format.height, uint32_t(h));
      EXPECT_EQ(out.rect.left, 2u);
      EXPECT_EQ(out.rect.width, 8u);
      const Bytes want = LibyuvCaptureI420(c.code, in.data(), w, h);
      // Has to stop the test on a mismatch, because the comparison below reads want.size() bytes
      // from out.data, 918 of them at 34 x 18.
      ASSERT_EQ(out.size, want.size());
      EXPECT_LE(WorstDifference(out.data, want), c.tolerance);
    }
  }
}

TEST(CaptureFrameRelay, PlanarFramesPassThroughAndAnEmptyRectangleBecomesTheFrame) {
  Morvia::CVideoProcess vpp;
  CaptureFrameRelay relay;
  // The layout takes 768 bytes and the frame claims 778; out.size has to be the claimed 778, not
  // the layout's length.
  const Bytes in = Random(32 * 16 * 3 / 2 + 10, 1);  // more than the layout needs is fine
  const Morvia::VideoFormat format{kCaptureI420, 32, 16};
  // One zero side is enough to discard the rectangle, and its offset of 3, 5 goes with it.
  for (const Morvia::VideoRect rect : {Morvia::VideoRect{3, 5, 0, 7}, Morvia::VideoRect{3, 5, 7, 0}}) {
    CapturedPicture out;
    ASSERT_EQ(relay.Prepare(vpp, in.data(), uint32_t(in.size()), &format, &rect, &out), 0);
    // Equal pointers show that the frame was not copied, so the picture is valid only as long as
    // the caller's bytes are.
    EXPECT_EQ(out.data, in.data());
    EXPECT_EQ(out.size, in.size());
    EXPECT_EQ(out.rect.left, 0u);
    EXPECT_EQ(out.rect.top, 0u);
    EXPECT_EQ(out.rect.width, 32u);
    EXPECT_EQ(out.rect.height, 16u);
  }
}

// Planar 4:2:0 goes through unchanged at any size, odd ones too (an MJPG camera at 853x479).
TEST(CaptureFrameRelay, OddSizedI420PassesThroughUnchanged) {
  Morvia::CVideoProcess vpp;
  CaptureFrameRelay relay;
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{853, 479}, {15, 16}, {16, 1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // Worked out here without CaptureFrameLength, with chroma sides rounded up: 853 x 479 gives
    // 408587 luma bytes and two planes of 427 x 240, 613547 in all.
    const uint64_t size = uint64_t(w) * h + 2 * uint64_t((w + 1) / 2) * ((h + 1) / 2);
    const Bytes in = Random(size_t(size), w);
    const Morvia::VideoFormat format{kCaptureI420, w, h};
    const Morvia::VideoRect rect{};
    CapturedPicture out;
    ASSERT_EQ(relay.Prepare(vpp, in.data(), uint32_t(size), &format, &rect, &out), 0);
    EXPECT_EQ(out.data, in.data());
    EXPECT_EQ(out.size, size);
    EXPECT_EQ(out.rect.width, w);
    EXPECT_EQ(out.rect.height, h);
    // The vector still holds the last byte; only the claimed size is short, so the refusal has to
    // come from the size check.
    EXPECT_EQ(relay.Prepare(vpp, in.data(), uint32_t(size - 1), &format, &rect, &out),
              int32_t(0x80000003));
  }
}

TEST(CaptureFrameRelay, FramesThatDoNotHoldTheirLayoutAreRefused) {
  // Cases with a size of 1 << 20 have more bytes than their sides need or a layout that cannot be
  // computed, so shortness does not explain the refusal. The unpadded 24-bit case claims 1836
  // bytes where 18 rows of 104 need 1872. In the wrapping case 4 * 0x10000 * 0x10000 is 0 in 32
  // bits, which would fit a buffer of any size.
  struct {
    const char* what;
    uint32_t code, w, h;
    uint64_t size;
  } cases[] = {
      {"I420 one byte short", kCaptureI420, 16, 16, 16 * 16 * 3 / 2 - 1},
      {"NV12 one byte short", kCaptureNv12, 16, 16, 16 * 16 * 3 / 2 - 1},
      {"YUY2 sized as I420", kCaptureYuy2, 16, 16, 16 * 16 * 3 / 2},
      {"24-bit rows without their padding", kCaptureBgr24, 34, 18, 34 * 3 * 18},
      {"32-bit one byte short", kCaptureBgrx32, 16, 16, 4 * 16 * 16 - 1},
      {"odd width", kCaptureYuy2, 15, 16, 1 << 20},
      {"odd height", kCaptureBgr24, 16, 15, 1 << 20},
      {"zero width", kCaptureI420, 0, 16, 1 << 20},
      {"side above 16384", kCaptureI420, 16386, 2, 1 << 20},
      {"sides whose 32-bit product wraps", kCaptureBgrx32, 0x10000, 0x10000, 1 << 20},
      {"unknown code 12", 12, 16, 16, 1 << 20},
      {"code 0", 0, 16, 16, 1 << 20},
  };
  Morvia::CVideoProcess vpp;
  CaptureFrameRelay relay;
  // As large as the largest claimed size, so no case claims bytes that are not there.
  const Bytes in(1 << 20, 0x80);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Morvia::VideoFormat format{c.code, c.w, c.h};
    const Morvia::VideoRect rect{};
    CapturedPicture out;
    EXPECT_EQ(relay.Prepare(vpp, in.data(), uint32_t(c.size), &format, &rect, &out),
              int32_t(0x80000003));
    // A refused frame must leave no pointer behind that a caller could relay by mistake.
    EXPECT_EQ(out.data, nullptr);
  }
  const Morvia::VideoFormat format{kCaptureI420, 16, 16};
  const Morvia::VideoRect rect{};
  CapturedPicture out;
  // 384 is the exact length of a 16 x 16 frame, so the null argument is the only reason left to
  // refuse these two calls.
  EXPECT_EQ(relay.Prepare(vpp, nullptr, 384, &format, &rect, &out), int32_t(0x80000003));
  EXPECT_EQ(relay.Prepare(vpp, in.data(), 384, nullptr, &rect, &out), int32_t(0x80000003));
}

}  // namespace
}  // namespace Veneer
