// AVX2 kernels of the distortion table: SATD of 8x8 and larger shapes (an 8x8 block or four rows
// of 16 columns per sweep), the intra 16x16 and chroma SATD searches over them, and the intra
// 4x4 SATD searches of three and four modes (all candidates of a group in one unit).
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <climits>

#include "codec/kernels/enc/qrt_cross_simd.h"
#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_intra4x4_simd.h"
#include "codec/kernels/enc/qrt_intra_search_impl.h"
#include "codec/kernels/enc/qrt_intra_tdomain_impl.h"
#include "codec/kernels/enc/qrt_satd_simd.h"
#include "codec/kernels/h264/qrt_intra_kernels.h"

namespace ns_avx2 {

namespace {

struct Lanes {
  using V = __m256i;
  static V Add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V Max(V a, V b) { return _mm256_max_epu16(a, b); }  // both operands are absolute values
  static V Abs(V a) { return _mm256_abs_epi16(a); }
  static V Lo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V Hi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static V Lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};

inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Row r in the lower half and row r + 4 in the upper half, widened.
inline __m256i Diff8Pair(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  const __m128i a = _mm_unpacklo_epi64(Load8(s), Load8(s + 4 * ss));
  const __m128i b = _mm_unpacklo_epi64(Load8(c), Load8(c + 4 * cs));
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(a), _mm256_cvtepu8_epi16(b));
}
// One row of 16: columns 0-7 in the lower half, 8-15 in the upper.
inline __m256i Diff16(const uint8_t* s, const uint8_t* c) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load16(s)), _mm256_cvtepu8_epi16(Load16(c)));
}

inline int SumWords(__m256i acc) {
  const __m256i d = _mm256_madd_epi16(acc, _mm256_set1_epi16(1));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
  s = _mm_hadd_epi32(s, s);
  s = _mm_hadd_epi32(s, s);
  const int r = _mm_cvtsi128_si32(s);
  _mm256_zeroupper();
  return r;
}

// 8 columns, h rows (a multiple of 8).
inline int Satd8(const uint8_t* s, int ss, const uint8_t* c, int cs, int h) {
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0; y < h; y += 8, s += 8 * ss, c += 8 * cs) {
    acc = ns_avc::satd::Accumulate4Rows<Lanes>(
        Diff8Pair(s, ss, c, cs), Diff8Pair(s + ss, ss, c + cs, cs),
        Diff8Pair(s + 2 * ss, ss, c + 2 * cs, cs), Diff8Pair(s + 3 * ss, ss, c + 3 * cs, cs), acc);
  }
  return SumWords(acc);
}

// 16 columns, h rows (a multiple of 4).
inline int Satd16(const uint8_t* s, int ss, const uint8_t* c, int cs, int h) {
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0; y < h; y += 4, s += 4 * ss, c += 4 * cs) {
    acc = ns_avc::satd::Accumulate4Rows<Lanes>(Diff16(s, c), Diff16(s + ss, c + cs),
                                               Diff16(s + 2 * ss, c + 2 * cs),
                                               Diff16(s + 3 * ss, c + 3 * cs), acc);
  }
  return SumWords(acc);
}

// Units of 16 columns (four 4x4 blocks; chroma: a row of U beside the same row of V).
struct Units16 {
  static constexpr int kCols = 16;
  static __m256i Row(const uint8_t* p) { return _mm256_cvtepu8_epi16(Load16(p)); }
  static __m256i Row2(const uint8_t* a, const uint8_t* b) {
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(Load8(a), Load8(b)));
  }
  static __m256i Groups(const int16_t* g) {
    return _mm256_setr_epi16(g[0], g[0], g[0], g[0], g[1], g[1], g[1], g[1], g[2], g[2], g[2], g[2],
                             g[3], g[3], g[3], g[3]);
  }
  static __m256i Zero() { return _mm256_setzero_si256(); }
  static int Sum(__m256i acc) {
    const __m256i d = _mm256_madd_epi16(acc, _mm256_set1_epi16(1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    s = _mm_hadd_epi32(s, s);
    s = _mm_hadd_epi32(s, s);
    return _mm_cvtsi128_si32(s);
  }
  static void Done() { _mm256_zeroupper(); }
};

struct Kernels {
  static constexpr auto V16 = ns_sse2::qrtIntraPred16x16V_sse2;
  static constexpr auto H16 = ns_ssse3::qrtIntraPred16x16H_ssse3;
  static constexpr auto Dc16 = ns_sse2::qrtIntraPred16x16Dc_sse2;
  static constexpr auto VC = ns_sse2::qrtIntraPredChromaV_sse2;
  static constexpr auto HC = ns_ssse3::qrtIntraPredChromaH_ssse3;
  static constexpr auto DcC = ns_sse2::qrtIntraPredChromaDc_sse2;
};

// Two rows of 16 per register, the second in the upper half.
template <int kH>
inline int Sad16(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int y = 0; y < kH; y += 2) {
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(s + y * ss)),
                                              Load16(s + (y + 1) * ss), 1);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(c + y * cs)),
                                              Load16(c + (y + 1) * cs), 1);
    acc = _mm256_add_epi32(acc, _mm256_sad_epu8(a, b));
  }
  const __m128i x = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const int r = _mm_cvtsi128_si32(_mm_add_epi32(x, _mm_srli_si128(x, 8)));
  _mm256_zeroupper();
  return r;
}

// Four packed 4x4 predictions (16 bytes, stride 4) against one source block in one unit: a
// 128-bit half holds two candidate blocks side by side, as the SSE2 pair does, and the halves
// never mix. cost[i] += the SATD of prediction i.
inline void Satd4Quad(const ns_avc::intra4x4::Src4& s, const uint8_t* a, const uint8_t* b,
                      const uint8_t* c, const uint8_t* d, int* cost) {
  const __m256i ac = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(a)), Load16(c), 1);
  const __m256i bd = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(b)), Load16(d), 1);
  const __m256i z = _mm256_setzero_si256();
  const __m256i lo = _mm256_unpacklo_epi32(ac, bd), hi = _mm256_unpackhi_epi32(ac, bd);
  const __m256i acc = ns_avc::satd::Accumulate4Rows<Lanes>(
      _mm256_sub_epi16(_mm256_broadcastsi128_si256(s.rows[0]), _mm256_unpacklo_epi8(lo, z)),
      _mm256_sub_epi16(_mm256_broadcastsi128_si256(s.rows[1]), _mm256_unpackhi_epi8(lo, z)),
      _mm256_sub_epi16(_mm256_broadcastsi128_si256(s.rows[2]), _mm256_unpacklo_epi8(hi, z)),
      _mm256_sub_epi16(_mm256_broadcastsi128_si256(s.rows[3]), _mm256_unpackhi_epi8(hi, z)), z);
  __m256i m = _mm256_madd_epi16(acc, _mm256_set1_epi16(1));
  m = _mm256_add_epi32(m, _mm256_srli_si256(m, 4));
  const __m128i m0 = _mm256_castsi256_si128(m), m1 = _mm256_extracti128_si256(m, 1);
  cost[0] += _mm_cvtsi128_si32(m0);
  cost[1] += _mm_cvtsi128_si32(_mm_srli_si128(m0, 8));
  cost[2] += _mm_cvtsi128_si32(m1);
  cost[3] += _mm_cvtsi128_si32(_mm_srli_si128(m1, 8));
  _mm256_zeroupper();
}

// The index of the first smallest of the first n (3 or 4) of four totals (Pick's choice).
inline int FirstSmallest4(const int* total, int n) {
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(total));
  if (n == 3) t = _mm_insert_epi32(t, INT_MAX, 3);
  __m128i m = _mm_min_epi32(t, _mm_shuffle_epi32(t, 0x4e));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xb1));
  return __builtin_ctz(
      static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(t, m)))));
}

// The index of the first smallest of nine totals (Pick's choice): the minimum of all nine, then
// the first of the eight in a register that equals it, else the ninth.
inline int FirstSmallest9(const int* total) {
  const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(total));
  __m256i m = _mm256_min_epi32(t, _mm256_shuffle_epi32(t, 0x4e));
  m = _mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0xb1));
  m = _mm256_min_epi32(m, _mm256_permute2x128_si256(m, m, 1));
  const int least = std::min(_mm256_cvtsi256_si32(m), total[8]);
  const int equal =
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(t, _mm256_set1_epi32(least))));
  return equal ? __builtin_ctz(static_cast<unsigned>(equal)) : 8;
}

}  // namespace

uint32_t qrtIntra4x4DdrVrHdSatd_avx2(uint8_t* pred, int, const uint8_t* src, int ss,
                                     const uint8_t* left, int ls, const uint8_t* top,
                                     const uint8_t* tl, const int* rate) {
  alignas(16) uint8_t p[3][16];
  ns_avc::intra4x4::PredictDdrVrHd(p, left, ls, top, tl);
  int total[4] = {rate[0], rate[1], rate[2], 0};
  Satd4Quad(ns_avc::intra4x4::LoadSrc4(src, ss), p[0], p[1], p[2], p[2], total);
  static const int kModes[3] = {4, 5, 6};
  return ns_avc::intra_search::Take(pred, p, total, kModes, FirstSmallest4(total, 3));
}

uint32_t qrtIntra4x4DcHVHuSatd_avx2(uint8_t* pred, int, const uint8_t* src, int ss,
                                    const uint8_t* left, int ls, const uint8_t* top,
                                    const int* rate) {
  alignas(16) uint8_t p[4][16];
  ns_avc::intra4x4::PredictDcHVHu(p, left, ls, top);
  int total[4] = {rate[0], rate[1], rate[2], rate[3]};
  Satd4Quad(ns_avc::intra4x4::LoadSrc4(src, ss), p[0], p[1], p[2], p[3], total);
  static const int kModes[4] = {2, 1, 0, 8};
  return ns_avc::intra_search::Take(pred, p, total, kModes, FirstSmallest4(total, 4));
}

uint32_t qrtIntra4x4AllSatd_avx2(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* left,
                                 int ls, const uint8_t* top, int flags, int pred_mode,
                                 int lambda) {
  // The nine predictions in the order of the groups; the first cheapest wins, which is what a
  // strictly cheaper later group means.
  alignas(16) uint8_t p[9][16];
  ns_avc::intra4x4::PredictDcHVHu(p, left, ls, top);
  ns_avc::intra4x4::PredictDdlVl(p + 4, top, flags);
  ns_avc::intra4x4::PredictDdrVrHd(p + 6, left, ls, top, top - 1);
  static constexpr int kModes[9] = {2, 1, 0, 8, 3, 7, 4, 5, 6};
  static constexpr std::array<int8_t, 9> kPositionOfMode = [] {
    std::array<int8_t, 9> at{};
    for (int i = 0; i < 9; ++i) at[kModes[i]] = static_cast<int8_t>(i);
    return at;
  }();
  // Rates: 4 lambda, lambda for the predicted mode; the last three entries take the unused
  // results of the ninth mode's unit.
  alignas(32) int total[12];
  _mm256_store_si256(reinterpret_cast<__m256i*>(total), _mm256_set1_epi32(4 * lambda));
  total[8] = 4 * lambda;
  total[9] = total[10] = total[11] = 0;
  if (pred_mode >= 0 && pred_mode < 9) total[kPositionOfMode[pred_mode]] = lambda;
  const ns_avc::intra4x4::Src4 s = ns_avc::intra4x4::LoadSrc4(src, ss);
  Satd4Quad(s, p[0], p[1], p[2], p[3], total);
  Satd4Quad(s, p[4], p[5], p[6], p[7], total + 4);
  Satd4Quad(s, p[8], p[8], p[8], p[8], total + 8);
  return ns_avc::intra_search::Take(pred, p, total, kModes, FirstSmallest9(total));
}

namespace {

inline __m256i Load16Pair(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(lo)), Load16(hi), 1);
}

inline int SumQuads(__m256i acc) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

// Sixteen-wide blocks two rows at a time, one per lane.
struct RowPairs16 {
  using V = __m256i;
  static V Zero() { return _mm256_setzero_si256(); }
  static V Pair(const uint8_t* a, const uint8_t* b) { return Load16Pair(a, b); }
  static V Sad(V a, V b) { return _mm256_sad_epu8(a, b); }
  static V Add(V a, V b) { return _mm256_add_epi64(a, b); }
  static int Sum(V a) { return SumQuads(a); }
};

template <int kH>
void Cross16(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  ns_avc::cross::CrossPairs<RowPairs16, kH>(s, ss, c, cs, out);
  _mm256_zeroupper();
}

}  // namespace

void qrtSadCross16x16_avx2(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  Cross16<16>(s, ss, c, cs, out);
}
void qrtSadCross16x8_avx2(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  Cross16<8>(s, ss, c, cs, out);
}

int qrtSad16x16_avx2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad16<16>(s, ss, c, cs);
}
int qrtSad16x8_avx2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad16<8>(s, ss, c, cs);
}

int qrtSatd16x16_avx2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd16(s, ss, c, cs, 16);
}
int qrtSatd16x8_avx2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd16(s, ss, c, cs, 8);
}
int qrtSatd8x16_avx2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd8(s, ss, c, cs, 16);
}
int qrtSatd8x8_avx2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd8(s, ss, c, cs, 8);
}

int qrtIntra16x16Satd_avx2(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left,
                           int ls, const uint8_t* top, int* cost) {
  return ns_avc::intra_tdomain::Intra16x16Satd<Lanes, Units16, Kernels>(pred, ps, src, ss, left, ls,
                                                                        top, cost);
}
int qrtIntraChromaSatd_avx2(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                            const uint8_t* lu, int lus, const uint8_t* lv, int lvs,
                            const uint8_t* tu, const uint8_t* tv, int* cost) {
  return ns_avc::intra_tdomain::IntraChromaSatd<Lanes, Units16, Kernels>(
      pred, su, sus, sv, svs, lu, lus, lv, lvs, tu, tv, cost);
}

}  // namespace ns_avx2
