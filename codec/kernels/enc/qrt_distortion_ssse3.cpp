// SSSE3 kernels of the distortion table: SATD with the packed absolute value, and the intra
// 16x16 and chroma SATD searches in the transform domain.
#include <tmmintrin.h>

#include <cstring>

#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_intra_tdomain_impl.h"
#include "codec/kernels/enc/qrt_satd_simd.h"
#include "codec/kernels/h264/qrt_intra_kernels.h"

namespace ns_ssse3 {

namespace {

// Computes SATD block costs with SSSE3 and runs the 16x16 and chroma intra searches on the same
// primitives. For a block cost, Satd widens the sample differences of each 8x4 unit, collects them
// through Accumulate4Rows in one register and lets SumWords reduce it. The searches are shared
// templates that receive three policy types from here: Lanes for the arithmetic, Units8 for
// loading and summing, Kernels for the predictors.
struct Lanes {
  using V = __m128i;
  static V Add(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub(V a, V b) { return _mm_sub_epi16(a, b); }
  // Signed comparison orders absolute values correctly up to 32767; a 4x4 Hadamard coefficient of
  // 8-bit differences reaches at most 16 x 255 = 4080.
  static V Max(V a, V b) { return _mm_max_epi16(a, b); }
  static V Abs(V a) { return _mm_abs_epi16(a); }
  static V Lo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V Hi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V Lo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
};

inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Interleaving with zero widens the low 8 bytes to words, so 0 - 255 gives -255 instead of
// wrapping to 1.
inline __m128i Diff(__m128i s, __m128i c) {
  const __m128i z = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(s, z), _mm_unpacklo_epi8(c, z));
}

// The total needs 32 bits, as a 16x16 block can reach 130560. Multiplying by 1 adds neighbouring
// words into ints, and two horizontal adds leave the sum in the lowest lane.
inline int SumWords(__m128i acc) {
  __m128i s = _mm_madd_epi16(acc, _mm_set1_epi16(1));
  s = _mm_hadd_epi32(s, s);
  s = _mm_hadd_epi32(s, s);
  return _mm_cvtsi128_si32(s);
}

// One accumulator serves all units of the block: 16x16 takes 4 x 2 = 8 of them before the single
// reduction.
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

// Units of 8 columns (two 4x4 blocks) for the transform-domain intra searches.
struct Units8 {
  static constexpr int kCols = 8;
  static __m128i Row(const uint8_t* p) { return _mm_unpacklo_epi8(Load8(p), _mm_setzero_si128()); }
  // Repeats each of two values over the four lanes of its 4x4 block: {3, 9} becomes 3 3 3 3 9 9 9
  // 9.
  static __m128i Groups(const int16_t* g) {
    return _mm_setr_epi16(g[0], g[0], g[0], g[0], g[1], g[1], g[1], g[1]);
  }
  static __m128i Zero() { return _mm_setzero_si128(); }
  static int Sum(__m128i acc) { return SumWords(acc); }
  static void Done() {}
};

// The horizontal predictors are SSSE3 functions; the vertical and DC ones are the SSE2 versions,
// which an SSSE3 machine also runs.
struct Kernels {
  static constexpr auto V16 = ns_sse2::qrtIntraPred16x16V_sse2;
  static constexpr auto H16 = qrtIntraPred16x16H_ssse3;
  static constexpr auto Dc16 = ns_sse2::qrtIntraPred16x16Dc_sse2;
  static constexpr auto VC = ns_sse2::qrtIntraPredChromaV_sse2;
  static constexpr auto HC = qrtIntraPredChromaH_ssse3;
  static constexpr auto DcC = ns_sse2::qrtIntraPredChromaDc_sse2;
};

}  // namespace

int qrtSatd16x16_ssse3(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 16, 16);
}
int qrtSatd16x8_ssse3(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 16, 8);
}
int qrtSatd8x16_ssse3(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 16);
}
int qrtSatd8x8_ssse3(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 8);
}
// Does not go through Satd, whose 8-byte loads would read 4 bytes past each row. The zeroed upper
// lanes add nothing to the sum.
int qrtSatd4x4_ssse3(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return SumWords(ns_avc::satd::Accumulate4Rows<Lanes>(
      Diff(Load4(s), Load4(c)), Diff(Load4(s + ss), Load4(c + cs)),
      Diff(Load4(s + 2 * ss), Load4(c + 2 * cs)), Diff(Load4(s + 3 * ss), Load4(c + 3 * cs)),
      _mm_setzero_si128()));
}

// cost is read and written: the caller puts in the rate of each mode and finds the distortion
// added on return. The result is the chosen mode.
int qrtIntra16x16Satd_ssse3(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left,
                            int ls, const uint8_t* top, int* cost) {
  return ns_avc::intra_tdomain::Intra16x16Satd<Lanes, Units8, Kernels>(pred, ps, src, ss, left, ls,
                                                                       top, cost);
}
// Works like the 16x16 search, but each cost entry gathers the distortion of both chroma planes.
int qrtIntraChromaSatd_ssse3(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                             const uint8_t* lu, int lus, const uint8_t* lv, int lvs,
                             const uint8_t* tu, const uint8_t* tv, int* cost) {
  return ns_avc::intra_tdomain::IntraChromaSatd<Lanes, Units8, Kernels>(pred, su, sus, sv, svs, lu,
                                                                        lus, lv, lvs, tu, tv, cost);
}

}  // namespace ns_ssse3
