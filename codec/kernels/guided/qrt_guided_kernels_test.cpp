// Guided-filter kernels: 3 x 3 sums against their definition on rows of exactly n elements (so a
// read past the width trips the sanitizer), coefficients against a long-double reference rounded
// ties to even, the apply steps, and the 2x upsampling against its hand cases and libyuv's
// bilinear scaler.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cfenv>
#include <cmath>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/guided/qrt_guided_kernels.h"

namespace ns_vpp {
namespace {

// The modulus is max + 1, so max itself can occur: 255 gives all byte values. The vector holds
// exactly n elements, which lets the sanitizer see a read one element past the row.
template <typename T>
std::vector<T> RandomRow(int n, int max, std::mt19937& rng) {
  std::vector<T> v(static_cast<size_t>(n));
  for (auto& e : v) e = static_cast<T>(rng() % (static_cast<unsigned>(max) + 1));
  return v;
}

TEST(GuidedKernels, BoxSumsAndVarianceMatchTheirDefinition) {
  // A fixed seed repeats the same rows on each run, so a failing n and x can be reproduced.
  std::mt19937 rng(11);
  // Widths 1 to 70 cover a row with no inner columns, rows shorter than one vector step, and
  // several steps followed by a tail.
  for (int n = 1; n <= 70; ++n)
    for (int rep = 0; rep < 4; ++rep) {
      // The first repetition draws from the full byte range. The others draw below a random
      // ceiling, which may be small or even 0.
      const int top8 = rep == 0 ? 255 : static_cast<int>(rng() % 256);
      auto a = RandomRow<uint8_t>(n, top8, rng), b = RandomRow<uint8_t>(n, top8, rng),
           c = RandomRow<uint8_t>(n, top8, rng);
      // 65025 is 255 x 255, the largest product of two bytes. Nine of them make 585,225, which is
      // why the sums of products need 32-bit output while the byte sums fit in 16 bits.
      auto sa = RandomRow<uint16_t>(n, 65025, rng), sb = RandomRow<uint16_t>(n, 65025, rng),
           sc = RandomRow<uint16_t>(n, 65025, rng);
      // 2295 is 9 x 255, the largest 3 x 3 byte sum. It is drawn independently of the product
      // rows, so the variance expression can go negative. It stays within 5,267,025 either way (9
      // x 585,225, and also 2295 squared), which fits a signed 32-bit result.
      auto si = RandomRow<uint16_t>(n, 2295, rng);
      std::vector<uint16_t> out8(static_cast<size_t>(n));
      std::vector<uint32_t> out16(static_cast<size_t>(n));
      std::vector<int32_t> var(static_cast<size_t>(n));
      qrtBoxSum3x3U8(a.data(), b.data(), c.data(), out8.data(), n);
      qrtBoxSum3x3U16(sa.data(), sb.data(), sc.data(), out16.data(), n);
      qrtBoxVariance3x3(sa.data(), sb.data(), sc.data(), si.data(), var.data(), n);
      for (int x = 0; x < n; ++x) {
        int64_t s8 = 0, s16 = 0;
        for (int dx = -1; dx <= 1; ++dx) {
          // At x = 0 the columns are 0, 0, 1. With n = 1 all three offsets land on column 0, so
          // the sum is three times that column.
          const int cx = std::clamp(x + dx, 0, n - 1);  // the edge column repeated
          s8 += a[cx] + b[cx] + c[cx];
          s16 += int64_t{sa[cx]} + sb[cx] + sc[cx];
        }
        ASSERT_EQ(out8[x], s8) << "n " << n << " x " << x;
        ASSERT_EQ(out16[x], s16) << "n " << n << " x " << x;
        // The expected value is computed in 64 bits, so a wrapped 32-bit kernel result would not
        // match it.
        ASSERT_EQ(var[x], 9 * s16 - int64_t{si[x]} * si[x]) << "n " << n << " x " << x;
      }
    }
}

// Exact sums of the 3 x 3 window of I and p at every position of a w x h plane (edges repeated).
struct WindowSums {
  // The planes have no padding, so w is also the stride of all four sums.
  int w, h;
  std::vector<uint32_t> ii, ip;
  std::vector<uint16_t> i, p;
  // The window is walked directly for each position instead of going through the box kernels, so
  // an error in those cannot hide in the coefficient tests. Both sizes must be at least 1, because
  // the clamp needs a valid range.
  WindowSums(const std::vector<uint8_t>& guide, const std::vector<uint8_t>& in, int w_, int h_)
      : w(w_), h(h_), ii(w_ * h_), ip(w_ * h_), i(w_ * h_), p(w_ * h_) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t sii = 0, sip = 0, si = 0, sp = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int cy = std::clamp(y + dy, 0, h - 1), cx = std::clamp(x + dx, 0, w - 1);
            const uint32_t g = guide[cy * w + cx], v = in[cy * w + cx];
            sii += g * g, sip += g * v, si += g, sp += v;
          }
        ii[y * w + x] = sii, ip[y * w + x] = sip;
        i[y * w + x] = static_cast<uint16_t>(si), p[y * w + x] = static_cast<uint16_t>(sp);
      }
  }
  // The result only points into this object's vectors, so the WindowSums must outlive every use of
  // it. Strides count elements, not bytes.
  qrtGuidedSums Sums() const {
    return {ii.data(), w, ip.data(), w, i.data(), w, p.data(), w};
  }
};

// nearbyintl follows the current rounding mode, so the mode is set to nearest for the call and
// then put back. 2.5 gives 2 and 3.5 gives 4.
long double TiesToEven(long double v) {
  const int old = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const long double r = std::nearbyintl(v);
  std::fesetround(old);
  return r;
}

TEST(GuidedKernels, CoefficientsMatchALongDoubleReference) {
  std::mt19937 rng(3);
  // Pattern 0 has random guide and input. Pattern 1 has a guide of only 0 and 255, for very large
  // variances. Pattern 2 has a nearly flat guide (100-107) and an unrelated flat input (90-97).
  // Pattern 3 has the nearly flat guide with the input equal to it.
  for (int pattern = 0; pattern < 4; ++pattern) {
    const int w = 37, h = 9;
    std::vector<uint8_t> guide(w * h), in(w * h);
    for (int k = 0; k < w * h; ++k) {
      const uint8_t g = static_cast<uint8_t>(rng());
      guide[k] = pattern == 0 ? g : pattern == 1 ? ((rng() & 1) ? 255 : 0)
                                : static_cast<uint8_t>(100 + rng() % 8);
      in[k] = pattern == 3 ? guide[k] : static_cast<uint8_t>(pattern == 2 ? 90 + rng() % 8 : rng());
    }
    const WindowSums s(guide, in, w, h);
    std::vector<int32_t> a(w * h), b(w * h);
    qrtGuidedCoefficients(s.Sums(), a.data(), w, b.data(), w, w, h);
    int near_tie = 0;
    for (int k = 0; k < w * h; ++k) {
      // Nine times the sum of squares minus the squared sum is 81 times the window's variance, and
      // cov carries the same factor. It cancels in the quotient, apart from the constant added to
      // the divisor.
      const long double var = 9.0L * s.ii[k] - static_cast<long double>(s.i[k]) * s.i[k];
      const long double cov = 9.0L * s.ip[k] - static_cast<long double>(s.i[k]) * s.p[k];
      // The scale is 512, so a slope of 1 is stored as 512. The added constant keeps the divisor
      // above zero when the window is flat and var is 0.
      const long double ra = 512.0L * cov / (var + 105.3405L);
      // The unrounded ra is used here. Taking the rounded a instead would shift b by up to half a
      // unit times the window mean.
      const long double rb = (512.0L * s.p[k] - ra * s.i[k]) / 9.0L;
      // Double precision may only differ where the exact value is a hair from a tie.
      for (const auto& [got, ref] : {std::pair<int32_t, long double>{a[k], ra}, {b[k], rb}}) {
        const long double want = TiesToEven(ref);
        if (got != want) {
          // A mismatch is accepted only when the fractional part lies within a millionth of one
          // half, where the last bits of a double can decide the direction.
          ASSERT_LT(std::fabs(std::fabs(ref - std::floor(ref)) - 0.5L), 1e-6L) << k;
          ++near_tie;
        }
      }
    }
    // The cap stops the tie exception from hiding a systematic rounding difference.
    EXPECT_LE(near_tie, 2) << "pattern " << pattern;
  }
}

TEST(GuidedKernels, ApplyCases) {
  // Constant guide and input: a = 0, b = 512 p, output p.
  {
    // With a constant guide both var and cov are 0, so a is 0. The input sum is 9 x 140 = 1260, b
    // is 512 x 1260 / 9 = 71,680, and dividing by 512 gives back 140.
    const int w = 5, h = 4;
    std::vector<uint8_t> guide(w * h, 77), in(w * h, 140), out(w * h);
    const WindowSums s(guide, in, w, h);
    std::vector<int32_t> a(w * h), b(w * h);
    qrtGuidedCoefficients(s.Sums(), a.data(), w, b.data(), w, w, h);
    EXPECT_EQ(a[7], 0);
    EXPECT_EQ(b[7], 512 * 9 * 140 / 9);
    qrtGuidedApply(guide.data(), w, a.data(), w, b.data(), w, out.data(), w, w, h);
    for (uint8_t v : out) EXPECT_EQ(v, 140);
  }
  // I = p alternating 0 and 255: a close to 512, the output close to the input.
  {
    // Element 14 is x 2, y 2, whose window holds four samples of 255. Its var and cov are both 9 x
    // 260,100 - 1020 x 1020 = 1,300,500, so a is about 511.96 before rounding.
    const int w = 6, h = 6;
    std::vector<uint8_t> img(w * h), out(w * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img[y * w + x] = ((x + y) & 1) ? 255 : 0;
    const WindowSums s(img, img, w, h);
    std::vector<int32_t> a(w * h), b(w * h);
    qrtGuidedCoefficients(s.Sums(), a.data(), w, b.data(), w, w, h);
    EXPECT_NEAR(a[14], 512, 2);
    qrtGuidedApply(img.data(), w, a.data(), w, b.data(), w, out.data(), w, w, h);
    for (int k = 0; k < w * h; ++k) EXPECT_NEAR(out[k], img[k], 2) << k;
  }
  // The 2x form applies each half-resolution coefficient pair to its four guide pixels.
  {
    const int w = 7, h = 3;
    std::mt19937 rng(8);
    std::vector<uint8_t> half_i(w * h), half_p(w * h), guide(4 * w * h), out(4 * w * h),
        want(4 * w * h);
    for (auto& v : half_i) v = static_cast<uint8_t>(rng());
    for (auto& v : half_p) v = static_cast<uint8_t>(rng());
    for (auto& v : guide) v = static_cast<uint8_t>(rng());
    const WindowSums s(half_i, half_p, w, h);
    std::vector<int32_t> a(w * h), b(w * h), a2(4 * w * h), b2(4 * w * h);
    qrtGuidedCoefficients(s.Sums(), a.data(), w, b.data(), w, w, h);
    // The expected output comes from the full-size apply step on repeated coefficients. Guide
    // pixels (2,0), (3,0), (2,1) and (3,1) all take the pair of half-resolution position (1,0).
    for (int y = 0; y < 2 * h; ++y)
      for (int x = 0; x < 2 * w; ++x)
        a2[y * 2 * w + x] = a[(y / 2) * w + x / 2], b2[y * 2 * w + x] = b[(y / 2) * w + x / 2];
    qrtGuidedApply(guide.data(), 2 * w, a2.data(), 2 * w, b2.data(), 2 * w, want.data(), 2 * w,
                   2 * w, 2 * h);
    // This form takes the sums and works out the coefficients itself. Its w and h are the
    // half-resolution size, while the guide and output are twice as large each way.
    qrtGuidedApply2x(s.Sums(), guide.data(), 2 * w, out.data(), 2 * w, w, h);
    EXPECT_EQ(out, want);
  }
}

TEST(GuidedKernels, UpsampleHandCases) {
  // A single sample has no neighbour to blend with, so all four outputs repeat it.
  uint8_t one = 93, out1[4] = {};
  qrtUpsample2xU8(&one, 1, out1, 2, 1, 1);
  for (uint8_t v : out1) EXPECT_EQ(v, 93);
  const uint8_t two[4] = {0, 16, 32, 48};
  uint8_t out2[16];
  qrtUpsample2xU8(two, 2, out2, 4, 2, 2);
  // The first and last rows repeat source samples without blending. In row 1, the 8 is (3 x 0 + 32
  // + 2) >> 2 and the 12 is (9 x 0 + 3 x 16 + 3 x 32 + 48 + 8) >> 4.
  const uint8_t want[16] = {0, 0, 16, 16, 8, 12, 20, 24, 24, 28, 36, 40, 32, 32, 48, 48};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(out2[k], want[k]) << k;
  // The 32-bit form shifts arithmetically: negative values round toward minus infinity.
  const int32_t neg[4] = {0, -16, -32, -48};
  int32_t out3[16];
  qrtUpsample2xS32(neg, 2, out3, 4, 2, 2);
  // This is -30 >> 2 = -8, and the next is -184 >> 4 = -12. Division that truncates toward zero
  // would give -7 and -11.
  EXPECT_EQ(out3[4], (3 * 0 + -32 + 2) >> 2);
  EXPECT_EQ(out3[5], (9 * 0 + 3 * -16 + 3 * -32 + -48 + 8) >> 4);
  EXPECT_EQ(out3[15], -48);
}

// Between the first and last rows the byte upsampling is libyuv's 2x bilinear scaling (libyuv
// scales a one-column plane its own way).
TEST(GuidedKernels, UpsampleEqualsLibyuvBilinearInside) {
  std::mt19937 rng(21);
  for (int w : {2, 3, 16, 33, 70}) {
    const int h = 7;
    std::vector<uint8_t> src(w * h), out(4 * w * h), ref(4 * w * h);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    qrtUpsample2xU8(src.data(), w, out.data(), 2 * w, w, h);
    libyuv::ScalePlane(src.data(), w, w, h, ref.data(), 2 * w, 2 * w, 2 * h,
                       libyuv::kFilterBilinear);
    // Of the 14 output rows, 1 to 12 are compared.
    for (int r = 1; r < 2 * h - 1; ++r)
      for (int c = 0; c < 2 * w; ++c)
        ASSERT_EQ(out[r * 2 * w + c], ref[r * 2 * w + c]) << "width " << w << " at " << r << "," << c;
  }
}

// Every table entry at every CPU level gives the plain values: widths 1-70, planes of exactly the
// elements a kernel may touch (so a read or write past the width trips the sanitizer), odd
// strides and unaligned starts.
class GuidedKernelLevels : public ::testing::TestWithParam<uint32_t> {};

// The last row ends right after its w elements, with no stride padding behind it. Signed types get
// values from -max to max and unsigned types from 0 to 2 x max, so the byte planes made with 127
// hold 0 to 254.
template <typename T>
std::vector<T> Plane(int w, int h, ptrdiff_t stride, int off, int max, std::mt19937& rng) {
  std::vector<T> v(static_cast<size_t>(off + (h - 1) * stride + w));
  for (auto& e : v) e = static_cast<T>(static_cast<int64_t>(rng() % (static_cast<uint32_t>(2 * max) + 1)) - (std::is_signed_v<T> ? max : 0)) ;
  return v;
}

// Each kernel and its plain counterpart write to buffers that start out equal, and whole vectors
// are compared. The offset and the stride gaps are therefore checked too, and a kernel that
// changes them fails.
TEST_P(GuidedKernelLevels, EveryEntryGivesThePlainValues) {
  qrtGuidedKernels k;
  qrtInitGuidedKernels(&k, GetParam());
  std::mt19937 rng(GetParam() + 1);
  for (int w = 1; w <= 70; ++w) {
    const int h = 1 + static_cast<int>(rng() % 4);
    const int off = static_cast<int>(rng() % 3);
    const ptrdiff_t s8 = w + static_cast<int>(rng() % 5);
    const ptrdiff_t s16 = w + static_cast<int>(rng() % 5);
    auto u = Plane<uint8_t>(w, h, s8, off, 127, rng);
    auto v = Plane<uint8_t>(w, h, s8, off, 127, rng);
    std::vector<uint16_t> d0(static_cast<size_t>(off + (h - 1) * s16 + w)), d1 = d0;
    qrtSquarePlane(u.data() + off, s8, d0.data() + off, s16, w, h);
    k.square(u.data() + off, s8, d1.data() + off, s16, w, h);
    ASSERT_EQ(d0, d1) << "square width " << w;
    qrtMultiplyPlanes(u.data() + off, s8, v.data() + off, s8, d0.data() + off, s16, w, h);
    k.multiply(u.data() + off, s8, v.data() + off, s8, d1.data() + off, s16, w, h);
    ASSERT_EQ(d0, d1) << "multiply width " << w;

    auto r8 = [&] { return RandomRow<uint8_t>(w, 255, rng); };
    // The box sum is fed the full 16-bit range, beyond any byte product. Values from 32,768 up
    // would expose a kernel that widens with the sign.
    auto r16 = [&] { return RandomRow<uint16_t>(w, 65535, rng); };
    const auto a = r8(), b = r8(), c = r8();
    std::vector<uint16_t> o0(static_cast<size_t>(w)), o1 = o0;
    qrtBoxSum3x3U8(a.data(), b.data(), c.data(), o0.data(), w);
    k.box_u8(a.data(), b.data(), c.data(), o1.data(), w);
    ASSERT_EQ(o0, o1) << "box u8 width " << w;
    const auto sa = r16(), sb = r16(), sc = r16(), si = RandomRow<uint16_t>(w, 2295, rng);
    std::vector<uint32_t> p0(static_cast<size_t>(w)), p1 = p0;
    qrtBoxSum3x3U16(sa.data(), sb.data(), sc.data(), p0.data(), w);
    k.box_u16(sa.data(), sb.data(), sc.data(), p1.data(), w);
    ASSERT_EQ(p0, p1) << "box u16 width " << w;
    const auto qa = RandomRow<uint16_t>(w, 65025, rng), qb = RandomRow<uint16_t>(w, 65025, rng),
               qc = RandomRow<uint16_t>(w, 65025, rng);
    std::vector<int32_t> v0(static_cast<size_t>(w)), v1 = v0;
    qrtBoxVariance3x3(qa.data(), qb.data(), qc.data(), si.data(), v0.data(), w);
    k.variance(qa.data(), qb.data(), qc.data(), si.data(), v1.data(), w);
    ASSERT_EQ(v0, v1) << "variance width " << w;

    std::vector<uint8_t> gi(static_cast<size_t>(w * h)), gp(gi.size());
    for (auto& e : gi) e = static_cast<uint8_t>(rng());
    // About two thirds of the inputs follow the guide at half slope, which pulls a toward 256. The
    // rest are random, so the covariance varies in size and sign.
    for (size_t n = 0; n < gp.size(); ++n) gp[n] = (rng() % 3) ? static_cast<uint8_t>(gi[n] / 2 + 40) : static_cast<uint8_t>(rng());
    const WindowSums ws(gi, gp, w, h);
    std::vector<int32_t> a0(static_cast<size_t>(w * h)), b0 = a0, a1 = a0, b1 = a0;
    qrtGuidedCoefficients(ws.Sums(), a0.data(), w, b0.data(), w, w, h);
    k.coefficients(ws.Sums(), a1.data(), w, b1.data(), w, w, h);
    // No tie allowance is made here: a vector kernel has to round exactly as the plain function
    // does, even next to a tie.
    ASSERT_EQ(a0, a1) << "coefficients width " << w;
    ASSERT_EQ(b0, b1) << "coefficients width " << w;

    std::vector<uint8_t> up0(static_cast<size_t>(off + (2 * h - 1) * (2 * s8) + 2 * w)), up1 = up0;
    qrtUpsample2xU8(u.data() + off, s8, up0.data() + off, 2 * s8, w, h);
    k.upsample_u8(u.data() + off, s8, up1.data() + off, 2 * s8, w, h);
    ASSERT_EQ(up0, up1) << "upsample u8 width " << w;
    // The four blending weights add up to 16, and 16 x (2^27 - 1) + 8 is 2^31 - 8, so values of
    // this size come just short of overflowing a signed 32-bit sum.
    auto si32 = Plane<int32_t>(w, h, s16, off, (1 << 27) - 1, rng);
    std::vector<int32_t> us0(static_cast<size_t>(off + (2 * h - 1) * (2 * s16) + 2 * w)), us1 = us0;
    qrtUpsample2xS32(si32.data() + off, s16, us0.data() + off, 2 * s16, w, h);
    k.upsample_s32(si32.data() + off, s16, us1.data() + off, 2 * s16, w, h);
    ASSERT_EQ(us0, us1) << "upsample s32 width " << w;
  }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(GuidedKernelLevels);

}  // namespace
}  // namespace ns_vpp
