// AVX2 routines of the polyphase resampler: the vertical stage 16 values at a time and the
// horizontal row stage 8 windows at a time (each window's bytes gathered), with the sums of the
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

// Eight target values at a time. Where the eight windows fit in the 16 source bytes that end at
// the last byte of the eighth window (and no byte before the row's first window is touched),
// those bytes are loaded once and each window's four bytes of a tap group picked by a byte shuffle; otherwise they
// are gathered. The bytes are widened and multiplied pairwise with the weights; the pair sums are
// folded by one horizontal add.
template <int kTaps>
void Row(const uint8_t* src, const int32_t* first, const int16_t* w, int16_t* out, int count) {
  const __m256i round = _mm256_set1_epi32(128);
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12,  //
                                          0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
  const __m256i tap = _mm256_set1_epi32(0x03020100);
  const __m256i four = _mm256_set1_epi8(4);
  const __m128i lanes = _mm_setr_epi32(0, kTaps, 2 * kTaps, 3 * kTaps);
  const int start = count > 0 ? first[0] : 0;
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + x));
    // The 16 bytes end where the last window ends; every window must start inside them.
    const int s0 = first[x + 7] + kTaps - 16;
    const __m256i offset = _mm256_sub_epi32(at, _mm256_set1_epi32(s0));
    const __m256i outside =
        _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), offset),
                        _mm256_cmpgt_epi32(offset, _mm256_set1_epi32(16 - kTaps)));
    const bool packed = s0 >= start && _mm256_testz_si256(outside, outside);
    __m256i bytes = _mm256_setzero_si256(), ctrl = bytes;
    if (packed) {
      bytes =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + s0)));
      ctrl = _mm256_add_epi8(_mm256_shuffle_epi8(offset, spread), tap);
    }
    __m256i lo = _mm256_setzero_si256(), hi = lo;  // windows 0-3 and 4-7, two sums each
    for (int g = 0; g < kTaps; g += 4) {
      __m256i px;
      if (packed) {
        px = _mm256_shuffle_epi8(bytes, ctrl);
        ctrl = _mm256_add_epi8(ctrl, four);
      } else {
        px = _mm256_i32gather_epi32(reinterpret_cast<const int*>(src + g), at, 1);
      }
      __m256i w0, w1;
      if (kTaps == 4) {
        w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + x * kTaps));
        w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + x * kTaps + 16));
      } else {
        const long long* base = reinterpret_cast<const long long*>(w + x * kTaps + g);
        w0 = _mm256_i32gather_epi64(base, lanes, 2);
        w1 = _mm256_i32gather_epi64(base + kTaps, lanes, 2);  // four windows on
      }
      lo = _mm256_add_epi32(
          lo, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(px)), w0));
      hi = _mm256_add_epi32(
          hi, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(px, 1)), w1));
    }
    // hadd: lane 0 windows 0, 1, 4, 5; lane 1 windows 2, 3, 6, 7.
    const __m256i sums = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(lo, hi), order);
    const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(sums, round), 8);
    const __m256i res = _mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(res));
  }
  for (; x < count; ++x) {
    int sum = 0;
    for (int t = 0; t < kTaps; ++t) sum += w[x * kTaps + t] * src[first[x] + t];
    out[x] = static_cast<int16_t>((sum + 128) >> 8);
  }
}

}  // namespace

void qrtInitUpsampleKernelsAvx2(ns_vpp::qrtUpsampleKernels* k) {
  k->vertical[0] = Vertical<4>;
  k->vertical[1] = Vertical<8>;
  k->vertical[2] = Vertical<12>;
  k->horizontal_row[0] = Row<4>;
  k->horizontal_row[1] = Row<8>;
  k->horizontal_row[2] = Row<12>;
}

}  // namespace ns_avx2
