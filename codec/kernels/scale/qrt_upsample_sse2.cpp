// SSE2 stage routines of the polyphase resampler: 16-bit multiply-adds of sample and weight
// pairs into 32-bit sums, exactly the plain sums. Each routine reads taps x bytes-per-pixel bytes
// per row and nothing beyond; no alignment is needed.
#include <emmintrin.h>

#include <cstring>

#include "codec/kernels/scale/qrt_upsample_kernels.h"

namespace ns_sse2 {
namespace {

inline __m128i Load(const void* p, int bytes) {
  // Exactly `bytes` (at most 16) bytes, zero-extended.
  alignas(16) uint8_t b[16] = {};
  std::memcpy(b, p, static_cast<size_t>(bytes));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(b));
}

inline int HorizontalSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
  return _mm_cvtsi128_si32(v);
}

// One byte per pixel: the row's taps widened to 16 bits against the weights, pair by pair.
template <int kTaps>
void Horizontal1(const uint8_t* src, const int16_t* w, int16_t* out, int rows, ptrdiff_t ss,
                 ptrdiff_t pitch, int, int) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i wa = kTaps == 4 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w))
                                : _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i wb = kTaps == 12 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8)) : zero;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + r * ss;
    const __m128i px =
        kTaps == 4 ? Load(s, 4) : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    __m128i acc = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), wa);
    if (kTaps == 12)
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(Load(s + 8, 4), zero), wb));
    out[r * pitch] = static_cast<int16_t>((HorizontalSum(acc) + 128) >> 8);
  }
}

// Three or four bytes per pixel: pixels k and k + 1 interleaved channel by channel, so one
// multiply-add gives every channel's sum over the tap pair.
template <int kTaps, int kBpp>
void HorizontalN(const uint8_t* src, const int16_t* w, int16_t* out, int rows, ptrdiff_t ss,
                 ptrdiff_t pitch, int, int) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(128);
  __m128i pair_w[kTaps / 2];
  for (int k = 0; k < kTaps / 2; ++k)
    pair_w[k] = _mm_set1_epi32(
        static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(w[2 * k + 1])) << 16) |
                         static_cast<uint16_t>(w[2 * k])));
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + r * ss;
    __m128i acc = round;
    for (int k = 0; k < kTaps / 2; ++k) {
      const __m128i px = _mm_unpacklo_epi8(Load(s + 2 * k * kBpp, 2 * kBpp), zero);
      const __m128i next = _mm_srli_si128(px, 2 * kBpp);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(px, next), pair_w[k]));
    }
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(acc, 8), zero);
    alignas(16) int16_t o[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(o), v);
    for (int c = 0; c < kBpp; ++c) out[r * pitch + c] = o[c];
  }
}

// One target row: 8 values at a time, tap rows taken in pairs for the multiply-add.
template <int kTaps>
void Vertical(const int16_t* in, const int16_t* w, uint8_t* out, int count, ptrdiff_t pitch, int) {
  const __m128i round = _mm_set1_epi32(0x80000);
  __m128i pair_w[kTaps / 2];
  for (int k = 0; k < kTaps / 2; ++k)
    pair_w[k] = _mm_set1_epi32(
        static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(w[2 * k + 1])) << 16) |
                         static_cast<uint16_t>(w[2 * k])));
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i lo = round, hi = round;
    for (int k = 0; k < kTaps / 2; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * k * pitch + i));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (2 * k + 1) * pitch + i));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), pair_w[k]));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), pair_w[k]));
    }
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(lo, 20), _mm_srai_epi32(hi, 20));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
  }
  for (; i < count; ++i) {
    int a = 0x80000;
    for (int k = 0; k < kTaps; ++k) a += w[k] * in[k * pitch + i];
    out[i] = static_cast<uint8_t>(a < 0 ? 0 : a >= 0x10000000 ? 255 : a >> 20);
  }
}

// Four target values at a time: each window's bytes gathered, widened and multiplied pairwise,
// the pair sums of each value added across lanes.
template <int kTaps>
void Row(const uint8_t* src, const int32_t* first, const int16_t* w, int16_t* out, int count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(128);
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    __m128i sums[2];
    for (int h = 0; h < 2; ++h) {
      // Two values: lanes 0-3 value a, 4-7 value b (pair sums of kTaps / 2 pairs, folded below).
      __m128i acc = zero;
      for (int g = 0; g < kTaps; g += 4) {
        const int a = x + 2 * h, b = a + 1;
        uint32_t wa, wb;
        std::memcpy(&wa, src + first[a] + g, 4);
        std::memcpy(&wb, src + first[b] + g, 4);
        const __m128i px =
            _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(wa)),
                                                 _mm_cvtsi32_si128(static_cast<int>(wb))),
                              zero);
        const __m128i wv = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + a * kTaps + g)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + b * kTaps + g)));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(px, wv));  // lanes: a01 a23 b01 b23
      }
      sums[h] = acc;
    }
    // [a01 a23 b01 b23] [c01 c23 d01 d23] -> [a b c d]
    const __m128 p = _mm_castsi128_ps(sums[0]), q = _mm_castsi128_ps(sums[1]);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(p, q, 0x88));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(p, q, 0xdd));
    const __m128i v = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), round), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(v, v));
  }
  for (; x < count; ++x) {
    int sum = 0;
    for (int t = 0; t < kTaps; ++t) sum += w[x * kTaps + t] * src[first[x] + t];
    out[x] = static_cast<int16_t>((sum + 128) >> 8);
  }
}

}  // namespace

void qrtInitUpsampleKernelsSse2(ns_vpp::qrtUpsampleKernels* k) {
  k->vertical[0] = Vertical<4>;
  k->vertical[1] = Vertical<8>;
  k->vertical[2] = Vertical<12>;
  k->horizontal[0] = Horizontal1<4>;
  k->horizontal[1] = HorizontalN<4, 3>;
  k->horizontal[2] = HorizontalN<4, 4>;
  k->horizontal[3] = Horizontal1<8>;
  k->horizontal[4] = HorizontalN<8, 3>;
  k->horizontal[5] = HorizontalN<8, 4>;
  k->horizontal[6] = Horizontal1<12>;
  k->horizontal[7] = HorizontalN<12, 3>;
  k->horizontal[8] = HorizontalN<12, 4>;
  k->horizontal_row[0] = Row<4>;
  k->horizontal_row[1] = Row<8>;
  k->horizontal_row[2] = Row<12>;
}

}  // namespace ns_sse2
