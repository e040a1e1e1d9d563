#include "engine/core/engine_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/video_process.h"

namespace Morvia {
namespace {

TEST(EngineUtilsTest, WrapAroundComparisons) {
  struct Case {
    uint32_t a, b;
    bool newer32, not_older32, older32;
  } cases[] = {
      {5, 5, false, true, false},
      {6, 5, true, true, false},
      {5, 6, false, false, true},
      {0x100, 0xFFFFFF00u, true, true, false},  // across the wrap
      {0x80000005u, 5, true, true, false},      // exactly half: still newer
      {0x80000006u, 5, false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTimestampNewer32(c.a, c.b), c.newer32) << c.a << " " << c.b;
    EXPECT_EQ(IsTimestampNotOlder32(c.a, c.b), c.not_older32) << c.a << " " << c.b;
    EXPECT_EQ(IsTimestampOlder32(c.a, c.b), c.older32) << c.a << " " << c.b;
  }
  EXPECT_TRUE(IsSeqNewer16(2, 0xFFFF));
  EXPECT_FALSE(IsSeqNewer16(7, 7));
  EXPECT_TRUE(IsSeqOlder16(0xFFFF, 2));
  EXPECT_TRUE(IsNegativeDelta16(0x8001));
  EXPECT_FALSE(IsNegativeDelta32(0x80000000u));

  MonotonicSeq seq;
  EXPECT_EQ(seq.Next(10), 10u);
  EXPECT_EQ(seq.Next(10), 11u);  // repeated: one on
  EXPECT_EQ(seq.Next(3), 12u);   // older: one on
  EXPECT_EQ(seq.Next(40), 40u);
  seq.Reset();
  EXPECT_EQ(seq.Next(1), 1u);
}

// 90 kHz times map steadily across the 2^32 wrap of the RTP clock.
TEST(EngineUtilsTest, RtpClockUnwrapsBeforeDividing) {
  RtpClock clock;
  clock.Init90k();
  const uint32_t start = 0xFFFFFFFFu - 90000 * 2;  // two seconds before the wrap
  clock.SetRtpReference(0, start);
  uint64_t ms = 0;
  struct Case {
    uint32_t rtp;
    uint64_t want_ms;
  } cases[] = {
      {start, 0},
      {start + 90000, 1000},
      {start + 90000 * 3, 3000},  // past the wrap
      {start + 90000 * 2 + 90, 2001},
      {start - 9000, 0},  // before the reference: clamped out (fails in signed mode)
  };
  for (const Case& c : cases) {
    bool ok = clock.RtpToLocal(&ms, c.rtp);
    if (c.rtp == start - 9000) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok) << c.rtp;
    EXPECT_NEAR(double(ms), double(c.want_ms), 1.0) << c.rtp;
  }
  RtpClock none;
  none.InitMs();
  EXPECT_FALSE(none.RtpToLocal(&ms, 5));
}

TEST(EngineUtilsTest, TimeMapperRectanglesAndByteStream) {
  TimeMapper m;
  m.Init();
  m.SetAnchor(0xFFFFFF00u, 1000);
  EXPECT_EQ(m.Map(1300), 0x2Cu);  // wraps like the 32-bit clock
  URect r{10, 20, 30, 40};
  uint32_t w = 100, h = 50;
  RotateRect(&r, 90, &w, &h);
  EXPECT_EQ(r.left, 50u - 20 - 40);
  EXPECT_EQ(r.width, 40u);
  EXPECT_EQ(w, 50u);
  URect out;
  EXPECT_TRUE(IntersectRect({0, 0, 10, 10}, {5, 5, 10, 10}, &out));
  EXPECT_EQ(out.width, 5u);
  EXPECT_FALSE(IntersectRect({0, 0, 10, 10}, {10, 0, 5, 5}, &out));
  FitRect(1920, &out, 1080, URect{0, 0, 1000, 1000});
  EXPECT_EQ(out.height, 562u);
  EXPECT_EQ(out.top, 219u);

  uint8_t buf[16] = {};
  CByteStream s;
  s.Init(buf);
  s.WriteUInt32(0x01020304);
  s.WriteUInt16(0x0506);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[5], 6);
  s.SetPosition(0);
  EXPECT_EQ(s.ReadUInt32(), 0x01020304u);
}

TEST(EngineUtilsTest, RateMeter) {
  RateMeter m;
  EXPECT_EQ(m.AddSample(0), -1.0f);
  for (uint32_t t = 100; t < 1000; t += 100) m.AddSample(t);
  EXPECT_FLOAT_EQ(m.AddSample(1000), 11.0f);  // 11 events over 1000 ms
}

TEST(VideoProcessTest, PlainLoopsAndBlendArithmetic) {
  // Alpha 255 over black gives 254, not 255.
  uint8_t src[4] = {255, 255, 255, 255};
  uint8_t dst[4] = {0, 0, 0, 0};
  CVideoProcess::AlphaBlend32On24(src, 4, 1, 1, dst, 1, 0, 0);
  EXPECT_EQ(dst[0], 254);
  uint8_t keep[4] = {9, 9, 9, 0};
  uint8_t target[4] = {1, 2, 3, 0};
  CVideoProcess::AlphaBlend32On24(keep, 4, 1, 1, target, 1, 0, 0);  // alpha 0: untouched
  EXPECT_EQ(target[0], 1);
  EXPECT_EQ(CVideoProcess::Rgb24RowBytes(1), 4);
  EXPECT_EQ(CVideoProcess::Rgb24RowBytes(10), 32);
}

// The scaling choice and the set-up rules of the processing object.
TEST(VideoProcessTest, ScalingPathsAndSetUp) {
  const int sw = 128, sh = 72;
  std::vector<uint8_t> src(sw * sh * 3 / 2);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
  auto planes = [](std::vector<uint8_t>& b, int w, int h) {
    PlaneSet p;
    p.plane[0] = b.data();
    p.plane[1] = b.data() + w * h;
    p.plane[2] = b.data() + w * h + w * h / 4;
    p.stride[0] = w;
    p.stride[1] = w / 2;
    return p;
  };
  PlaneSet s = planes(src, sw, sh);
  {
    CVideoProcess vpp;
    std::vector<uint8_t> same(src.size());
    EXPECT_TRUE(vpp.ScaleYuv420(s, sw, sh, planes(same, sw, sh), sw, sh));
    EXPECT_EQ(same, src);
    EXPECT_FALSE(vpp.HasVpp());  // a row copy needs no processing object
  }
  struct Case {
    int dw, dh;
    uint32_t algorithm;
  } cases[] = {{64, 36, kAlgoBilinear}, {64, 48, kAlgoResample}, {256, 144, kAlgoResample}};
  for (const Case& c : cases) {
    CVideoProcess a, b;
    std::vector<uint8_t> x(c.dw * c.dh * 3 / 2), y(c.dw * c.dh * 3 / 2, 1);
    ASSERT_TRUE(a.ScaleYuv420(s, sw, sh, planes(x, c.dw, c.dh), c.dw, c.dh)) << c.dw;
    bool direct = c.algorithm == kAlgoBilinear
                      ? b.DownscaleYuv420Bilinear(s, sw, sh, planes(y, c.dw, c.dh), c.dw, c.dh)
                      : b.ResampleYuv420(s, sw, sh, planes(y, c.dw, c.dh), c.dw, c.dh);
    ASSERT_TRUE(direct);
    EXPECT_EQ(x, y) << c.dw << "x" << c.dh;
  }
  // Odd sizes are refused by the library's colour conversion.
  CVideoProcess vpp;
  std::vector<uint8_t> bgrx(641 * 360 * 4), i420(642 * 360 * 3 / 2);
  EXPECT_FALSE(vpp.Convert5To500(bgrx.data(), 641 * 4, planes(i420, 642, 360), 641, 360));
  EXPECT_TRUE(vpp.HasVpp());
  vpp.Uninit();
  EXPECT_FALSE(vpp.HasVpp());
}

}  // namespace
}  // namespace Morvia

namespace Morvia {
namespace {

TEST(EngineUtilsTest, Utf8AndWideConversions) {
  const char16_t wide[] = u"A\u00e9\u20ac\U0001F600";
  const char* utf8 = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(WideToUtf8(nullptr, 0, wide), 11);  // 1 + 2 + 3 + 4 + terminator
  char out[16];
  EXPECT_EQ(WideToUtf8(out, 5, wide), 0);  // does not fit
  ASSERT_EQ(WideToUtf8(out, sizeof out, wide), 11);
  EXPECT_STREQ(out, utf8);
  char16_t back[8];
  EXPECT_EQ(Utf8ToWide(nullptr, 0, utf8), 6);  // the emoji takes a surrogate pair
  ASSERT_EQ(Utf8ToWide(back, 8, utf8), 6);
  EXPECT_EQ(std::u16string(back), std::u16string(wide));
  EXPECT_EQ(Utf8ToWideBytes(16, back, utf8), 12);
  EXPECT_EQ(WideToUtf8(out, 16, nullptr), 0);
  // Malformed input becomes U+FFFD, never an over-read.
  ASSERT_EQ(Utf8ToWide(back, 8, "\xe2\x82"), 2);
  EXPECT_EQ(back[0], 0xFFFD);
  const char16_t lone[] = {0xD800, u'x', 0};
  ASSERT_EQ(WideToUtf8(out, 16, lone), 5);
  EXPECT_STREQ(out, "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace Morvia
