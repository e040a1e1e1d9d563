/*
 * Checks how a capture device's media types become a list of capabilities, and how a request is
 * matched back to one of those types. Most tests build CapPair values with Ranged or Plain, turn
 * them into records with AppendCapRecords and then inspect the list or pass it to
 * ChooseCapMediaType with the same pairs. The remaining tests cover the lookups by name and USB
 * id: quirks, ranks, HD classes and excluded names. Intervals are in units of 100 ns, so 333333
 * stands for about 30 frames per second.
 */
#include "engine/capture/capture_caps.h"

#include <gtest/gtest.h>

#include "engine/capture/video_cap_device.h"

namespace Morvia {
namespace {

constexpr uint32_t kYUYV = MakeFourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kNV12 = MakeFourcc('N', 'V', '1', '2');
constexpr uint32_t kMJPG = MakeFourcc('M', 'J', 'P', 'G');

// The media type takes the largest size and the shortest interval of the range, and gran serves as
// the step of both width and height.
CapPair Ranged(uint32_t fourcc, int32_t minw, int32_t minh, int32_t maxw, int32_t maxh,
               int32_t gran, int64_t min_iv, int64_t max_iv) {
  CapPair p;
  p.type = {fourcc, maxw, maxh, min_iv};
  p.has_caps = true;
  p.caps = {minw, minh, maxw, maxh, gran, gran, min_iv, max_iv};
  return p;
}

// Leaves has_caps and caps at their defaults, so the pair offers just the one size and interval of
// its type.
CapPair Plain(uint32_t fourcc, int32_t w, int32_t h, int64_t avg) {
  CapPair p;
  p.type = {fourcc, w, h, avg};
  return p;
}

// An unlimited interval has no useful rate of its own, so the slowest rate is expected as exactly
// 1. The fastest is 10000000 / 333333, slightly above 30, hence the tolerance.
TEST(CaptureCaps, UnlimitedMaximumIntervalListsOneFramePerSecond) {
  std::vector<VideoCapCapability> list;
  AppendCapRecords(Ranged(kYUYV, 640, 480, 640, 480, 1, 333333, kCapIntervalUnlimited), &list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].min_fps, 1.0f);
  EXPECT_NEAR(list[0].max_fps, 30.0f, 0.001f);
}

TEST(CaptureCaps, RangedDeviceListsTheStandardSizesInOrder) {
  std::vector<VideoCapCapability> list;
  AppendCapRecords(Ranged(kYUYV, 320, 240, 1920, 1080, 16, 333333, 666666), &list);
  // The range's minimum and maximum come first, then the standard sizes within it. The height 368
  // fits the step of 16 (240 + 8 * 16), which 360 would not; 1080 is off the step too but is
  // listed as the maximum.
  const int32_t want[][2] = {{320, 240}, {1920, 1080}, {640, 480}, {352, 288},
                             {704, 576}, {640, 368},   {1280, 720}};
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].width, want[i][0]) << i;
    EXPECT_EQ(list[i].height, want[i][1]) << i;
    EXPECT_EQ(list[i].format, kCapYUY2);
  }
  // Sizes between the steps are not reachable; those on a step are.
  EXPECT_TRUE(CapPairAcceptsSize(Ranged(kYUYV, 320, 240, 1920, 1080, 16, 1, 2), 336, 256));
  EXPECT_FALSE(CapPairAcceptsSize(Ranged(kYUYV, 320, 240, 1920, 1080, 16, 1, 2), 330, 256));
  // With a step of 0 the size accepted above is refused, so a zero step must not be used as a
  // divisor.
  EXPECT_FALSE(CapPairAcceptsSize(Ranged(kYUYV, 320, 240, 1920, 1080, 0, 1, 2), 336, 256));
}

TEST(CaptureCaps, ChoiceClampsTheIntervalAndRefusesRatesOfZero) {
  std::vector<CapPair> pairs = {Ranged(kYUYV, 640, 480, 640, 480, 1, 333333, 666666),
                                Ranged(kMJPG, 640, 480, 640, 480, 1, 400000, 666666)};
  std::vector<VideoCapCapability> list;
  for (const auto& p : pairs) AppendCapRecords(p, &list);
  // One CapChoice serves all the calls below, so a result must not keep has_type from an earlier
  // success.
  CapChoice c;
  VideoCapCapability yuy2{kCapYUY2, 640, 480, 30, 15};
  ASSERT_TRUE(ChooseCapMediaType(pairs, list, -1, kDeviceKindHardware, &yuy2, 30.0f, &c));
  ASSERT_TRUE(c.has_type);
  EXPECT_EQ(c.type.avg_time_per_frame, 333333);
  VideoCapCapability mjpg{kCapMJPG, 640, 480, 25, 15};
  ASSERT_TRUE(ChooseCapMediaType(pairs, list, -1, kDeviceKindHardware, &mjpg, 30.0f, &c));
  EXPECT_EQ(c.type.fourcc, kMJPG);
  // 30 frames per second asks for 333333, shorter than this type's minimum of 400000, so the
  // interval is raised to that minimum.
  EXPECT_EQ(c.type.avg_time_per_frame, 400000);  // 15 to 25 frames per second
  for (float bad : {0.0f, -5.0f}) {
    EXPECT_FALSE(ChooseCapMediaType(pairs, list, -1, kDeviceKindHardware, &yuy2, bad, &c)) << bad;
  }
  // Software sources keep their own type once the request is listed.
  ASSERT_TRUE(ChooseCapMediaType(pairs, list, -1, kDeviceKindSoftware, &yuy2, 30.0f, &c));
  EXPECT_FALSE(c.has_type);
  VideoCapCapability absent{kCapYUY2, 1280, 720, 30, 30};
  // A request that is not in the list is refused, not replaced by the nearest size.
  EXPECT_FALSE(ChooseCapMediaType(pairs, list, -1, kDeviceKindHardware, &absent, 30.0f, &c));
  // No request and no quirk: the device keeps its type.
  ASSERT_TRUE(ChooseCapMediaType(pairs, list, -1, kDeviceKindHardware, nullptr, 0.0f, &c));
  EXPECT_FALSE(c.has_type);
}

// NV12 gets no format code of its own in the list and appears as kCapAny. A request for kCapAny
// must therefore reach the NV12 pair, although the YUYV pair comes first and has the same size and
// rate.
TEST(CaptureCaps, AnyFormatPrefersUnrecognisedSubtypes) {
  std::vector<CapPair> pairs = {Plain(kYUYV, 640, 480, 333333), Plain(kNV12, 640, 480, 333333)};
  std::vector<VideoCapCapability> list;
  for (const auto& p : pairs) AppendCapRecords(p, &list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].format, kCapAny);
  VideoCapCapability any{kCapAny, 640, 480, 30, 30};
  CapChoice c;
  ASSERT_TRUE(ChooseCapMediaType(pairs, list, -1, kDeviceKindHardware, &any, 30.0f, &c));
  EXPECT_EQ(c.type.fourcc, kNV12);
}

TEST(CaptureCaps, QuirksMatchByUsbIdsAndNeverByWindowsPaths) {
  EXPECT_EQ(SelectCapQuirk({"/dev/v4l/by-id/usb-cam-video-index0", "Cam", 0x04F2, 0xB169}), 3);
  EXPECT_EQ(SelectCapQuirk({"/dev/v4l/by-id/usb-x", "Cam", 0x1778, 0x0208}), 5);
  // These ids alone select nothing; the next case has the same ids and matches because of the
  // device name.
  EXPECT_EQ(SelectCapQuirk({"/dev/v4l/by-id/usb-x", "Cam", 0x095D, 0x9101}), -1);
  EXPECT_EQ(SelectCapQuirk({"/dev/v4l/by-id/usb-x", "Polycom CX5000 Active Speaker Video",
                            0x095D, 0x9101}),
            2);
  EXPECT_EQ(SelectCapQuirk({"/dev/video0", "Cam", -1, -1}), -1);
  std::vector<VideoCapCapability> list = {{kCapMJPG, 1280, 720, 30, 30},
                                          {kCapYUY2, 640, 480, 30, 30},
                                          {kCapI420, 640, 480, 30, 30}};
  auto copy = list;
  ApplyCapQuirk(3, &copy);
  // Quirk 3 is expected to drop the MJPG entry, which moves YUY2 to the front.
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].format, kCapYUY2);
  copy = list;
  ApplyCapQuirk(5, &copy);
  // Quirk 5 also leaves two entries, but with YUY2 still second.
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1].format, kCapYUY2);
}

TEST(CaptureCaps, RanksAndNameTables) {
  const int hw = kDeviceKindHardware, sw = kDeviceKindSoftware;
  EXPECT_EQ(VideoCapDeviceRank("HD Pro Webcam C920", 0x046D, hw), 3);
  EXPECT_EQ(VideoCapDeviceRank("Integrated Camera: Integrated C", 0x04F2, hw), 1);
  EXPECT_EQ(VideoCapDeviceRank("Dummy video device (0x0000)", -1, hw), 2);
  // The same name ranks 2 as hardware and 0 as software: the device kind overrides what name and
  // vendor would give.
  EXPECT_EQ(VideoCapDeviceRank("Dummy video device (0x0000)", -1, sw), 0);
  EXPECT_EQ(VideoCapDeviceRank("HD Pro Webcam C920", 0x046D, sw), 0);
  EXPECT_EQ(VideoCapDeviceRank("OBS Virtual Camera", -1, hw), 0);
  EXPECT_EQ(VideoCapHDClass("Logitech HD Webcam", -1, -1), 2);
  EXPECT_EQ(VideoCapHDClass("Cam", 0x1CE2, 0x4888), 1);
  // Same vendor as the line before: the class depends on the product id as well.
  EXPECT_EQ(VideoCapHDClass("Cam", 0x1CE2, 0x4890), 0);
  EXPECT_TRUE(VideoCapDeviceExcluded("Old [VFW]"));
  EXPECT_TRUE(VideoCapDeviceExcluded(""));
  // The marker is matched with its case, so the lower-case form does not exclude a device.
  EXPECT_FALSE(VideoCapDeviceExcluded("Old [vfw]"));
}

}  // namespace
}  // namespace Morvia
