// AVX2 vertical routines of the polyphase resampler: 16 values at a time, with the sums of the
// SSE2 routines.
#include <immintrin.h>

#include "codec/kernels/scale/qrt_upsample_kernels.h"

namespace ns_avx2 {
namespace {

inline __m256i PairWeights(const int16_t* w) {
  return _mm256_set1_epi32(static_cast<int>(
      (static_cast<uint32_t>(static_cast<uint16_t>(w[1])) << 16) | static_cast<uint16_t>(w[0])));
}

template <int kTaps>
void Vertical(const int16_t* in, const int16_t* w, uint8_t* out, int count, ptrdiff_t pitch, int) {
  const __m256i round = _mm256_set1_epi32(0x80000);
  __m256i pair_w[kTaps / 2];
  for (int k = 0; k < kTaps / 2; ++k) pair_w[k] = PairWeights(w + 2 * k);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i lo = round, hi = round;
    for (int k = 0; k < kTaps / 2; ++k) {
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * k * pitch + i));
      const __m256i b =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + (2 * k + 1) * pitch + i));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair_w[k]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair_w[k]));
    }
    // The in-lane unpacks and packs cancel: the 16-bit lanes come back in value order per lane.
    const __m256i v = _mm256_packs_epi32(_mm256_srai_epi32(lo, 20), _mm256_srai_epi32(hi, 20));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
  }
  for (; i < count; ++i) {
    int a = 0x80000;
    for (int k = 0; k < kTaps; ++k) a += w[k] * in[k * pitch + i];
    out[i] = static_cast<uint8_t>(a < 0 ? 0 : a >= 0x10000000 ? 255 : a >> 20);
  }
}

}  // namespace

void qrtInitUpsampleKernelsAvx2(ns_vpp::qrtUpsampleKernels* k) {
  k->vertical[0] = Vertical<4>;
  k->vertical[1] = Vertical<8>;
  k->vertical[2] = Vertical<12>;
}

}  // namespace ns_avx2
