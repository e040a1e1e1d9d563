// AVX2 kernels: sixteen samples per step for the horizontal and vertical half-sample filters.
#include <immintrin.h>

#include "h264/qrt_h264_kernels.h"

namespace ns_avx2 {
namespace {

__m256i Load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

void Store16(uint8_t* p, __m256i v16) {
  const __m256i packed = _mm256_packus_epi16(v16, v16);
  const __m256i ordered = _mm256_permute4x64_epi64(packed, 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(ordered));
}

__m256i Tap6(__m256i s0, __m256i s1, __m256i s2, __m256i s3, __m256i s4, __m256i s5) {
  const __m256i a = _mm256_add_epi16(s0, s5);
  const __m256i b = _mm256_add_epi16(s1, s4);
  const __m256i c = _mm256_add_epi16(s2, s3);
  return _mm256_add_epi16(_mm256_sub_epi16(a, _mm256_add_epi16(b, _mm256_slli_epi16(b, 2))),
                          _mm256_add_epi16(_mm256_slli_epi16(c, 4), _mm256_slli_epi16(c, 2)));
}

__m256i Round5(__m256i v) { return _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5); }

}  // namespace

void qrtLumaFilterH_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  if (w != 16) {
    ns_sse2::qrtLumaFilterH_sse2(src, ss, dst, ds, w, h);
    return;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = src + y * ss;
    Store16(dst + y * ds, Round5(Tap6(Load16(p - 2), Load16(p - 1), Load16(p), Load16(p + 1), Load16(p + 2),
                                      Load16(p + 3))));
  }
}

void qrtLumaFilterV_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  if (w != 16) {
    ns_sse2::qrtLumaFilterV_sse2(src, ss, dst, ds, w, h);
    return;
  }
  __m256i r0 = Load16(src - 2 * ss), r1 = Load16(src - ss), r2 = Load16(src), r3 = Load16(src + ss),
          r4 = Load16(src + 2 * ss);
  for (int y = 0; y < h; ++y) {
    const __m256i r5 = Load16(src + (y + 3) * ss);
    Store16(dst + y * ds, Round5(Tap6(r0, r1, r2, r3, r4, r5)));
    r0 = r1;
    r1 = r2;
    r2 = r3;
    r3 = r4;
    r4 = r5;
  }
}

}  // namespace ns_avx2
