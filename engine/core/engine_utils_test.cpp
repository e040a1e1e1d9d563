#include "engine/core/engine_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/video_process.h"
#include <libyuv.h>

namespace Morvia {
namespace {

// The comparisons work on the unsigned difference a - b, so a small step across the wrap still
// counts as forward: 0x100 - 0xFFFFFF00 is 0x200. A difference of exactly half the range counts as
// newer, which means two values half a range apart are each newer than the other.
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
  // In 16 bits 2 - 0xFFFF is 3, a short step forward.
  EXPECT_TRUE(IsSeqNewer16(2, 0xFFFF));
  EXPECT_FALSE(IsSeqNewer16(7, 7));
  EXPECT_TRUE(IsSeqOlder16(0xFFFF, 2));
  EXPECT_TRUE(IsNegativeDelta16(0x8001));
  // Exactly half the range is not negative, in line with the comparisons above; the first negative
  // 32-bit delta is 0x80000001.
  EXPECT_FALSE(IsNegativeDelta32(0x80000000u));

  // The first value after construction or Reset is taken as it is, so the sequence may start lower
  // again. Otherwise the result strictly rises: a value that is not newer yields the last result
  // plus one, and that result, not the input, is what the next call is compared with.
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
  // The rows share one clock and each timestamp is unwrapped against the one before, so their
  // order matters. In 32 bits start + 270000 is 89999, yet it must map to 3000 ms because 270000
  // ticks at 90 per millisecond have passed. The last row steps back over the wrap to 100 ms
  // before a reference of zero.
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
    // The row before the reference has no valid result, so its want_ms is not looked at.
    if (c.rtp == start - 9000) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok) << c.rtp;
    // One millisecond of slack allows for rounding in the tick division and in the 32.32 fraction.
    EXPECT_NEAR(double(ms), double(c.want_ms), 1.0) << c.rtp;
  }
  // A sender report of 2026 (NTP seconds near 2^32) maps to its own milliseconds.
  const uint64_t seconds = 3974400000ull;
  // The low word 0x80000000 is half a second, hence the 500 below, and 9000 ticks add 100 ms.
  // These seconds exceed 2^31, so the 64-bit base has its top bit set and would be negative if
  // read as signed. The new reference also has to replace the unwrapping state left by the rows
  // above.
  clock.SetRtpReference(seconds << 32 | 0x80000000u, 1000);
  ASSERT_TRUE(clock.RtpToLocal(&ms, 1000 + 9000));
  EXPECT_NEAR(double(ms), double(seconds * 1000 + 500 + 100), 1.0);
  RtpClock none;
  none.InitMs();
  EXPECT_FALSE(none.RtpToLocal(&ms, 5));
}

// Each reference set keeps the other side continuous at that local time.
TEST(EngineUtilsTest, SendClockKeepsBothReferencesContinuous) {
  // One second in 32.32 fixed point.
  constexpr uint64_t kSecond = uint64_t(1) << 32;
  SendClock clock;
  uint64_t ntp = 0;
  uint32_t rtp = 0;
  EXPECT_FALSE(clock.Convert(&ntp, &rtp, 0));
  // One reference is not enough: Convert needs both the 64-bit reference and the RTP anchor.
  clock.SetReference(5 * kSecond, 1000);
  EXPECT_FALSE(clock.IsValid());
  clock.SetRtpReference(7000, 1000);
  ASSERT_TRUE(clock.IsValid());
  struct Step {
    int action;  // 0 convert only, 1 new reference, 2 new RTP reference
    uint64_t value;
    uint32_t local;
    uint64_t want_ntp;
    uint32_t want_rtp;
  } steps[] = {
      {0, 0, 1500, 5 * kSecond + kSecond / 2, 7500},
      {1, 10 * kSecond, 2000, 10 * kSecond, 8000},  // the RTP side keeps its mapped value
      {2, 100, 3000, 11 * kSecond, 100},            // the 64-bit side keeps its mapped value
      {0, 0, 3250, 11 * kSecond + kSecond / 4, 350},
      {2, 0xFFFFFF00u, 4000, 12 * kSecond, 0xFFFFFF00u},
      {0, 0, 4512, 12 * kSecond + MillisecondsToNtpFraction(512), 0x100},  // RTP wraps
  };
  // The reference is set and then converted at the same local time, so a jump on the side that was
  // not set shows at once. At 2000 the RTP side has moved from 7000 to 8000 and must stay there
  // while the other side is set to 10 seconds.
  for (const Step& s : steps) {
    if (s.action == 1) clock.SetReference(s.value, s.local);
    if (s.action == 2) clock.SetRtpReference(uint32_t(s.value), s.local);
    ASSERT_TRUE(clock.Convert(&ntp, &rtp, s.local)) << s.local;
    EXPECT_EQ(ntp, s.want_ntp) << s.local;
    EXPECT_EQ(rtp, s.want_rtp) << s.local;
  }
  clock.ResetMs();
  EXPECT_FALSE(clock.Convert(&ntp, &rtp, 5000));
}

TEST(EngineUtilsTest, TimeMapperRectanglesAndByteStream) {
  TimeMapper m;
  m.Init();
  // At the default rate of 1000 a millisecond is one tick: 0xFFFFFF00 + 300 passes 2^32 and leaves
  // 0x2C.
  m.SetAnchor(0xFFFFFF00u, 1000);
  EXPECT_EQ(m.Map(1300), 0x2Cu);  // wraps like the 32-bit clock
  URect r{10, 20, 30, 40};
  uint32_t w = 100, h = 50;
  // A clockwise quarter turn measures the new left edge from the old bottom: frame height minus
  // top minus rectangle height. Width and height change places, for the rectangle and for the
  // frame.
  RotateRect(&r, 90, &w, &h);
  EXPECT_EQ(r.left, 50u - 20 - 40);
  EXPECT_EQ(r.width, 40u);
  EXPECT_EQ(w, 50u);
  URect out;
  EXPECT_TRUE(IntersectRect({0, 0, 10, 10}, {5, 5, 10, 10}, &out));
  EXPECT_EQ(out.width, 5u);
  // Rectangles that only share an edge do not intersect: the first ends at x = 10, where the
  // second begins.
  EXPECT_FALSE(IntersectRect({0, 0, 10, 10}, {10, 0, 5, 5}, &out));
  // A 1920 x 1080 source in a 1000 x 1000 target takes the full width; 1000 * 1080 / 1920 is
  // 562.5, cut to 562, and the remaining 438 rows are split into 219 above and below.
  FitRect(1920, &out, 1080, URect{0, 0, 1000, 1000});
  EXPECT_EQ(out.height, 562u);
  EXPECT_EQ(out.top, 219u);

  uint8_t buf[16] = {};
  CByteStream s;
  s.Init(buf);
  // Without SetHostOrder values go out most significant byte first. Reads and writes share one
  // position, so it is set back to 0 before reading.
  s.WriteUInt32(0x01020304);
  s.WriteUInt16(0x0506);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[5], 6);
  s.SetPosition(0);
  EXPECT_EQ(s.ReadUInt32(), 0x01020304u);
}

TEST(EngineUtilsTest, RateMeter) {
  RateMeter m;
  // A single sample spans no time, so there is no rate yet and -1 is returned.
  EXPECT_EQ(m.AddSample(0), -1.0f);
  for (uint32_t t = 100; t < 1000; t += 100) m.AddSample(t);
  // Both ends of the interval count: the samples at 0 and 1000 plus the nine between them make 11.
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
  // Rows are padded to a multiple of four bytes: 3 becomes 4 and 30 becomes 32.
  EXPECT_EQ(CVideoProcess::Rgb24RowBytes(1), 4);
  EXPECT_EQ(CVideoProcess::Rgb24RowBytes(10), 32);
}

// 24-bit rotations against libyuv's 32-bit rotation (clockwise) of the same picture, with
// padded rows on both sides.
TEST(VideoProcessTest, Rotate24MatchesLibyuv) {
  const int w = 7, h = 5, ss = w * 3 + 3;
  std::vector<uint8_t> src(size_t(ss) * h);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 13 + 5);
  std::vector<uint8_t> argb(w * h * 4);
  ASSERT_EQ(libyuv::RGB24ToARGB(src.data(), ss, argb.data(), w * 4, w, h), 0);
  struct Case {
    int angle;
    libyuv::RotationMode mode;
  } cases[] = {{0, libyuv::kRotate0},
               {90, libyuv::kRotate90},
               {180, libyuv::kRotate180},
               {270, libyuv::kRotate270}};
  for (const Case& c : cases) {
    const bool turned = c.angle == 90 || c.angle == 270;
    // A quarter turn makes the 7 x 5 picture 5 x 7. The target stride has one byte more than the
    // pixels need, so a routine that assumes packed rows fails here.
    const int ow = turned ? h : w, oh = turned ? w : h, ds = ow * 3 + 1;
    std::vector<uint8_t> rotated(ow * oh * 4), want(size_t(ds) * oh, 0xEE);
    ASSERT_EQ(libyuv::ARGBRotate(argb.data(), w * 4, rotated.data(), ow * 4, w, h, c.mode), 0);
    ASSERT_EQ(libyuv::ARGBToRGB24(rotated.data(), ow * 4, want.data(), ds, ow, oh), 0);
    // Puts the filler back in the expected padding, so the whole-buffer comparison also proves
    // that Rotate24 writes nothing past the end of a row.
    for (int r = 0; r < oh; ++r) want[size_t(r) * ds + ow * 3] = 0xEE;  // padding untouched
    std::vector<uint8_t> got(size_t(ds) * oh, 0xEE);
    CVideoProcess::Rotate24(src.data(), ss, w, h, got.data(), ds, c.angle);
    EXPECT_EQ(got, want) << c.angle;
  }
  // An angle that is not a quarter turn must leave the target as it was.
  std::vector<uint8_t> untouched(64, 0xEE);
  CVideoProcess::Rotate24(src.data(), ss, w, h, untouched.data(), 8, 45);
  EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0xEE));
}

TEST(VideoProcessTest, CopyRect32AndSwappedEntries) {
  // A 2 x 3 block from (1, 1) of a 4-pixel-wide source to (2, 0) of a 5-pixel-wide target.
  std::vector<uint32_t> src(4 * 3), dst(5 * 3, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint32_t(i + 1);
  // Strides and start offsets count pixels, not bytes. Offset 1 * 4 + 1 is the sixth source pixel,
  // so the block of three columns and two rows holds 6, 7, 8 and 10, 11, 12.
  CVideoProcess::CopyRect32(reinterpret_cast<uint8_t*>(src.data()), 4, 1 * 4 + 1,
                            reinterpret_cast<uint8_t*>(dst.data()), 5, 2, 3, 2);
  const std::vector<uint32_t> want = {0, 0, 6, 7, 8, 0, 0, 10, 11, 12, 0, 0, 0, 0, 0};
  EXPECT_EQ(dst, want);

  // These operations come in two overloads with different argument orders; both must give the same
  // bytes.
  uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {1, 2, 3, 4, 5, 6};
  CVideoProcess::Swap24(a, 6, 2, 1);
  CVideoProcess::Swap24(2, 1, b, 6);
  EXPECT_EQ(std::memcmp(a, b, 6), 0);
  EXPECT_EQ(a[0], 3);
  uint8_t c[8] = {1, 2, 3, 4, 5, 6, 7, 8}, d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CVideoProcess::SwapRedBlue32(c, 8, 2, 1);
  CVideoProcess::SwapRedBlue32(2, 1, d, 8);
  EXPECT_EQ(std::memcmp(c, d, 8), 0);
  EXPECT_EQ(c[2], 1);
  // The fourth byte of a 32-bit pixel stays in place while the first and third change places.
  EXPECT_EQ(c[3], 4);
  uint8_t e[6] = {}, f[6] = {};
  const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CVideoProcess::Pack32To24Swap(px, 8, e, 6, 2, 1);
  CVideoProcess::Pack32To24Swap(2, 1, px, 8, f, 6);
  const uint8_t packed[6] = {3, 2, 1, 7, 6, 5};
  EXPECT_EQ(std::memcmp(e, packed, 6), 0);
  EXPECT_EQ(std::memcmp(f, packed, 6), 0);
}

// A processing object that records what it is asked and answers the background queries.
class RecordingVpp : public qrtIVpp {
 public:
  struct Call {
    char kind;  // 'P' process, 'S' set parameter
    uint32_t word;
    qrtPicture picture;
  };
  std::vector<Call> calls;
  std::vector<int32_t> rotation_codes;
  std::vector<uint8_t> key_record;
  qrtStatus answer = 0;

  qrtStatus Init(const qrtInitParam*, intptr_t) override { return 0; }
  qrtStatus Uninit() override { return 0; }
  // One Process call adds two records, source first and target second. The descriptors are copied,
  // but their plane pointers still refer to the caller's buffers.
  qrtStatus Process(uint32_t word, const qrtPicture* src, qrtPicture* dst) override {
    calls.push_back({'P', word, *src});
    calls.push_back({'P', word, *dst});
    return answer;
  }
  qrtStatus SetParam(uint32_t word, intptr_t value) override {
    // The value is a pointer passed as an integer, and the word decides what it points to: a
    // rotation code, a seven-byte key record or a picture.
    void* p = reinterpret_cast<void*>(value);
    if (word == kAlgoRotate) {
      rotation_codes.push_back(*static_cast<int32_t*>(p));
    } else if (word == 0x1002000) {
      auto* b = static_cast<uint8_t*>(p);
      key_record.assign(b, b + 7);
    } else {
      auto* pic = static_cast<qrtPicture*>(p);
      calls.push_back({'S', word, *pic});
      // Plays the library's part in a query: the answer goes into the caller's aux record, a
      // 32-bit value at byte 8 and three single bytes from 12. A refusal writes nothing.
      if (pic->aux && answer == 0) {
        auto* rec = static_cast<uint8_t*>(pic->aux);
        const int32_t v = 4242;
        std::memcpy(rec + 8, &v, 4);
        rec[12] = 7, rec[13] = 8, rec[14] = 9;
      }
    }
    return answer;
  }
  qrtStatus GetParam(uint32_t, void*) override { return answer; }
  qrtStatus Option(uint32_t, void*, intptr_t) override { return 0; }
};

TEST(VideoProcessTest, BackgroundAndRgbOperationsReachTheLibrary) {
  // Declared before vpp, so it is destroyed after it.
  RecordingVpp fake;
  CVideoProcess vpp;
  vpp.UseVppForTest(&fake);
  std::vector<uint8_t> buf(3 * 40 * 8);
  PlaneSet rgb;
  rgb.plane[0] = buf.data(), rgb.plane[1] = buf.data() + 320, rgb.plane[2] = buf.data() + 640;
  // Only the first stride is filled in. The recorded picture must still have 40 for the third
  // plane and 40 * 8 = 320 bytes as plane size.
  rgb.stride[0] = 40;

  ASSERT_TRUE(vpp.SetBackgroundReference(rgb, 32, 8, 40));
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].word, uint32_t(kAlgoBackground));
  EXPECT_EQ(fake.calls[0].picture.format, uint32_t(kVppPlanarRgb));
  EXPECT_EQ(fake.calls[0].picture.plane[2], buf.data() + 640);
  EXPECT_EQ(fake.calls[0].picture.stride[2], 40);
  EXPECT_EQ(fake.calls[0].picture.size[1], 320);

  const uint8_t key[3] = {10, 20, 30};
  ASSERT_TRUE(vpp.SetBackgroundKey(-5, key));
  // The record is the 32-bit value in little-endian order, -5 being FB FF FF FF, followed by the
  // three key bytes.
  const std::vector<uint8_t> want_key = {0xFB, 0xFF, 0xFF, 0xFF, 10, 20, 30};
  EXPECT_EQ(fake.key_record, want_key);

  for (uint32_t n : {2u, 3u}) {
    fake.calls.clear();
    int32_t value = 0;
    uint8_t bytes[3] = {};
    bool ok = n == 2 ? vpp.QueryBackgroundParam2(11, 12, rgb, 32, 8, 40, &value, bytes)
                     : vpp.QueryBackgroundParam3(11, 12, rgb, 32, 8, 40, &value, bytes);
    ASSERT_TRUE(ok) << n;
    // The query number travels in the top byte of the word, above the algorithm.
    EXPECT_EQ(fake.calls[0].word, (n << 24) | kAlgoBackground);
    EXPECT_EQ(fake.calls[0].picture.aux_size, 16);
    EXPECT_EQ(value, 4242);
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[2], 9);
  }

  // Each operation's algorithm and codes, source then target.
  struct Case {
    const char* name;
    std::function<bool()> run;
    uint32_t algorithm, code;
    int32_t target_width;
  } cases[] = {
      {"extract", [&] { return vpp.ExtractBackground(rgb, 40, 32, 8, rgb, 40, 32, 8); },
       kAlgoBackground, kVppPlanarRgb, 32},
      {"resample rgb", [&] { return vpp.ResamplePlanarRgb(rgb, 32, 8, rgb, 16, 4); }, kAlgoResample,
       kVppPlanarRgb, 16},
      {"resample 24",
       [&] { return vpp.ResampleRgb24(buf.data(), 96, 32, 8, buf.data(), 48, 16, 4); },
       kAlgoResample, 9, 16},
      {"rotate rgb", [&] { return vpp.RotatePlanarRgb(270, rgb, 32, 8, rgb, 8, 32); }, kAlgoRotate,
       kVppPlanarRgb, 8},
  };
  for (const Case& c : cases) {
    fake.calls.clear();
    ASSERT_TRUE(c.run()) << c.name;
    ASSERT_EQ(fake.calls.size(), 2u) << c.name;
    EXPECT_EQ(fake.calls[0].word, c.algorithm) << c.name;
    EXPECT_EQ(fake.calls[0].picture.format, c.code) << c.name;
    EXPECT_EQ(fake.calls[1].picture.width, c.target_width) << c.name;
  }
  // Of the four operations only the rotation sends a code, and 270 degrees is sent as 3 quarter
  // turns.
  EXPECT_EQ(fake.rotation_codes, std::vector<int32_t>{3});
  // The last case's source is 32 pixels wide, but its plane size follows the stride of 40.
  EXPECT_EQ(fake.calls[0].picture.size[0], 40 * 8);

  // A refused query copies nothing out.
  fake.answer = 5;
  int32_t value = -1;
  uint8_t bytes[3] = {1, 1, 1};
  EXPECT_FALSE(vpp.QueryBackgroundParam2(1, 2, rgb, 32, 8, 40, &value, bytes));
  EXPECT_EQ(value, -1);
  EXPECT_EQ(bytes[0], 1);
  vpp.Uninit();
}

// The scaling choice and the set-up rules of the processing object.
TEST(VideoProcessTest, ScalingPathsAndSetUp) {
  const int sw = 128, sh = 72;
  std::vector<uint8_t> src(sw * sh * 3 / 2);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
  // Lays out 4:2:0 planes back to back: w * h bytes of luma, then two chroma planes of a quarter
  // of that size with half the stride.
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
  // Halving both sides takes the bilinear path; 64 x 48, which halves only the width, and the
  // enlargement to 256 x 144 are resampled.
  struct Case {
    int dw, dh;
    uint32_t algorithm;
  } cases[] = {{64, 36, kAlgoBilinear}, {64, 48, kAlgoResample}, {256, 144, kAlgoResample}};
  for (const Case& c : cases) {
    CVideoProcess a, b;
    // The two targets start with different contents, so they cannot match merely because neither
    // was written.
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
  // The processing object is created before the conversion is refused, and it stays until Uninit.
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
  // Text that does not fit gives 0, not a shortened length.
  EXPECT_EQ(WideToUtf8(out, 5, wide), 0);  // does not fit
  ASSERT_EQ(WideToUtf8(out, sizeof out, wide), 11);
  EXPECT_STREQ(out, utf8);
  char16_t back[8];
  EXPECT_EQ(Utf8ToWide(nullptr, 0, utf8), 6);  // the emoji takes a surrogate pair
  ASSERT_EQ(Utf8ToWide(back, 8, utf8), 6);
  EXPECT_EQ(std::u16string(back), std::u16string(wide));
  // The size and the result are in bytes here: 16 bytes hold 8 units, and the 6 units written
  // count as 12.
  EXPECT_EQ(Utf8ToWideBytes(16, back, utf8), 12);
  EXPECT_EQ(WideToUtf8(out, 16, nullptr), 0);
  // Malformed input becomes U+FFFD, never an over-read.
  ASSERT_EQ(Utf8ToWide(back, 8, "\xe2\x82"), 2);
  // The cut-off three-byte sequence becomes one replacement character, which with the terminator
  // makes 2.
  EXPECT_EQ(back[0], 0xFFFD);
  const char16_t lone[] = {0xD800, u'x', 0};
  // The unpaired surrogate takes three bytes as U+FFFD, and the x after it is kept: 3 + 1 +
  // terminator.
  ASSERT_EQ(WideToUtf8(out, 16, lone), 5);
  EXPECT_STREQ(out, "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace Morvia
