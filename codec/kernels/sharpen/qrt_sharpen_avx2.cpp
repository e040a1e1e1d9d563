// AVX2 kernels of the sharpening and contrast filters: blur and combine sixteen samples a step in
// 16-bit lanes, then one step of eight, then single samples; the stretch sixteen a step in two
// eight-lane divisions after the leading w mod 16 samples; the histogram merge eight counts a
// step.
#include <immintrin.h>

#include "codec/kernels/sharpen/qrt_sharpen_kernels.h"
#include "codec/kernels/sharpen/qrt_sharpen_simd.h"

namespace ns_avx2 {
namespace {

inline __m256i Load16Wide(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 16-bit lanes back to sixteen bytes, in order.
inline void Store16(uint8_t* p, __m256i v) {
  // Packing the two 128-bit halves keeps the samples in order, where a 256-bit pack would
  // interleave them by lane. The unsigned saturation is also the 0..255 clamp that Combine relies
  // on.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

inline __m256i Column16(const uint8_t* a, const uint8_t* b, const uint8_t* c) {
  return _mm256_add_epi16(_mm256_add_epi16(Load16Wide(a), Load16Wide(c)),
                          _mm256_slli_epi16(Load16Wide(b), 1));
}

void Blur(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int rows) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* b = src + r * ss;
    const uint8_t* a = b - ss;
    const uint8_t* c = b + ss;
    uint8_t* o = dst + r * ds;
    o[0] = b[0];
    int x = 1;
    // The right-hand column load reads up to column x + 16, so the bound keeps it within the row
    // and leaves column w - 1 to the copy below. With w = 40, two steps write columns 1-32 and the
    // single-sample loop writes 33-38.
    for (; x + 16 <= w - 1; x += 16) {
      const __m256i l = Column16(a + x - 1, b + x - 1, c + x - 1);
      const __m256i m = Column16(a + x, b + x, c + x);
      const __m256i rr = Column16(a + x + 1, b + x + 1, c + x + 1);
      // The weights add up to 16, so a lane holds at most 16 x 255 = 4080 and cannot overflow. The
      // shift truncates just as the scalar sample does.
      Store16(o + x, _mm256_srli_epi16(
                         _mm256_add_epi16(_mm256_add_epi16(l, rr), _mm256_slli_epi16(m, 1)), 4));
    }
    // At most 15 inner samples are left, so one step of eight is enough. The comma puts the
    // advance of x under the same condition.
    if (x + 8 <= w - 1) qrtBlur8(o, a, b, c, x), x += 8;
    for (; x < w - 1; ++x) o[x] = ns_vpp::qrtSharpenBlurSample(a, b, c, x);
    if (w > 1) o[w - 1] = b[w - 1];
  }
}

void Combine(uint8_t* pic, ptrdiff_t ps, const uint8_t* src, ptrdiff_t ss, int w, int h) {
  const __m256i zone = _mm256_set1_epi16(ns_vpp::kQrtSharpenDeadZone);
  for (int r = 0; r < h; ++r) {
    uint8_t* p = pic + r * ps;
    const uint8_t* s = src + r * ss;
    int x = 0;
    for (; x + 16 <= w; x += 16) {
      const __m256i o = Load16Wide(s + x);
      // The difference runs from -255 to 255, which is why the bytes are widened to signed 16-bit
      // lanes first.
      const __m256i d = _mm256_sub_epi16(o, Load16Wide(p + x));
      const __m256i far = _mm256_cmpgt_epi16(_mm256_abs_epi16(d), zone);
      // The mask keeps d outside the dead zone and zeroes it inside, so the sum is either 2 o - b
      // or o. For o = 10 and b = 30, d is -20 and the sum -10 is stored as 0.
      Store16(p + x, _mm256_add_epi16(o, _mm256_and_si256(d, far)));
    }
    if (x + 8 <= w) qrtCombine8(p + x, s + x), x += 8;
    for (; x < w; ++x) p[x] = ns_vpp::qrtSharpenCombineSample(s[x], p[x]);
  }
}

void Stretch(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, int lo,
             int hi) {
  const qrtStretchConsts k(lo, hi);
  const auto step16 = [&k, lo, hi](__m128i x) {
    const __m128i m = qrtStretchOffsets(x, k);
    const __m256 scale = _mm256_set1_ps(255.0f), div = _mm256_set1_ps(static_cast<float>(hi - lo));
    const auto q8 = [&](__m128i bytes) {
      return _mm256_cvttps_epi32(_mm256_div_ps(
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), scale), div));
    };
    // q8 widens only the low eight bytes of its argument, so the upper eight offsets are shifted
    // down for the second call.
    const __m256i a = q8(m), b = q8(_mm_srli_si128(m, 8));
    // packs within 128-bit lanes: a0-3 b0-3 | a4-7 b4-7, put back in order.
    const __m256i ab = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    return _mm_packus_epi16(_mm256_castsi256_si128(ab), _mm256_extracti128_si256(ab, 1));
  };
  // Taking the odd samples first leaves a multiple of 16, so the full steps end exactly at w. For
  // w = 37, the head is 5 and the steps start at 5 and 21.
  const int head = w % 16;
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src + r * ss;
    uint8_t* d = dst + r * ds;
    if (head) qrtStretchPartial(d, s, head, step16);
    for (int x = head; x < w; x += 16) qrtStretchStep16(d + x, s + x, step16);
  }
}

void Merge(uint32_t* out, const uint32_t* in) {
  for (int i = 0; i < 256; i += 8) {
    // Loads eight counts of the table that starts at k. The aligned load holds because i moves by
    // 32 bytes and the tables lie 1024 bytes apart.
    const auto at = [&](int k) {
      return _mm256_load_si256(reinterpret_cast<const __m256i*>(in + k + i));
    };
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(out + i),
        _mm256_add_epi32(_mm256_add_epi32(at(0), at(256)), _mm256_add_epi32(at(512), at(768))));
  }
}

}  // namespace

void qrtInitSharpenKernelsAvx2(ns_vpp::qrtSharpenKernels* k) {
  k->blur = Blur;
  k->combine = Combine;
}

void qrtInitContrastKernelsAvx2(ns_vpp::qrtContrastKernels* k) {
  k->stretch = Stretch;
  k->merge = Merge;
}

}  // namespace ns_avx2
