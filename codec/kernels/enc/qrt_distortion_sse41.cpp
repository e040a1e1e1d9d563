// SSE4.1 kernels of the distortion table: SATD with zero-extending loads, equality with a
// packed test.
#include <smmintrin.h>

#include <cstring>

#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_satd_simd.h"

namespace ns_sse41 {

namespace {

// Computes block costs on 128-bit registers: the sum of absolute transformed differences (SATD)
// for five block sizes, and a 16x16 equality test. Satd walks a block in units of 8 columns by 4
// rows, widens the sample differences to 16 bits and passes them with a running accumulator to
// Accumulate4Rows, which does its arithmetic through Lanes. SumWords then reduces the accumulator
// to one int. The equality test bypasses this path and compares raw bytes.
struct Lanes {
  using V = __m128i;
  static V Add(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V Max(V a, V b) { return _mm_max_epu16(a, b); }  // both operands are absolute values
  static V Abs(V a) { return _mm_abs_epi16(a); }
  static V Lo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V Hi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V Lo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
};

// Reads exactly 4 bytes at any alignment and zeroes the other 12, so in the 4x4 case word lanes 4
// to 7 of each difference are 0.
inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Diff(__m128i s, __m128i c) {
  return _mm_sub_epi16(_mm_cvtepu8_epi16(s), _mm_cvtepu8_epi16(c));
}

// Adds pairwise: eight words of 4080 become four ints of 8160, then 16320, then 32640. Each word
// must stay at or below 32767, because the multiply-add reads it as signed.
inline int SumWords(__m128i acc) {
  __m128i s = _mm_madd_epi16(acc, _mm_set1_epi16(1));
  s = _mm_hadd_epi32(s, s);
  s = _mm_hadd_epi32(s, s);
  return _mm_cvtsi128_si32(s);
}

// w must be a multiple of 8 and h a multiple of 4, since every step loads a whole 8x4 unit.
inline int Satd(const uint8_t* s, int ss, const uint8_t* c, int cs, int w, int h) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 8) {
      const uint8_t* a = s + y * ss + x;
      const uint8_t* b = c + y * cs + x;
      acc = ns_avc::satd::Accumulate4Rows<Lanes>(Diff(Load8(a), Load8(b)),
                                                 Diff(Load8(a + ss), Load8(b + cs)),
                                                 Diff(Load8(a + 2 * ss), Load8(b + 2 * cs)),
                                                 Diff(Load8(a + 3 * ss), Load8(b + 3 * cs)), acc);
    }
  }
  return SumWords(acc);
}

}  // namespace

int qrtSatd16x16_sse41(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 16, 16);
}
int qrtSatd16x8_sse41(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 16, 8);
}
int qrtSatd8x16_sse41(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 16);
}
int qrtSatd8x8_sse41(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 8);
}
int qrtSatd4x4_sse41(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return SumWords(ns_avc::satd::Accumulate4Rows<Lanes>(
      Diff(Load4(s), Load4(c)), Diff(Load4(s + ss), Load4(c + cs)),
      Diff(Load4(s + 2 * ss), Load4(c + 2 * cs)), Diff(Load4(s + 3 * ss), Load4(c + 3 * cs)),
      _mm_setzero_si128()));
}

int qrtEqual16x16_sse41(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  for (int y = 0; y < 16; y += 2, s += 2 * ss, c += 2 * cs) {
    const __m128i x = _mm_or_si128(_mm_xor_si128(Load16(s), Load16(c)),
                                   _mm_xor_si128(Load16(s + ss), Load16(c + cs)));
    // A single differing bit survives the XOR and OR, so the scan stops at the first unequal pair
    // of rows.
    if (!_mm_testz_si128(x, x)) return 0;
  }
  return 1;
}

}  // namespace ns_sse41
