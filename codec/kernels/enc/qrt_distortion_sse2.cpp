// SSE2 kernels of the distortion table: SAD, SATD, cross SAD, equality and the intra searches.
// All loads are unaligned.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/kernels/enc/qrt_cross_simd.h"
#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_intra4x4_simd.h"
#include "codec/kernels/enc/qrt_intra_search_impl.h"
#include "codec/kernels/enc/qrt_intra_tdomain_impl.h"
#include "codec/kernels/enc/qrt_satd_simd.h"
#include "codec/kernels/h264/qrt_intra_kernels.h"
#include "codec/kernels/h264/qrt_intra_kernels_sse2_edge.h"

namespace ns_sse2 {

namespace {

// Wraps operations on eight 16-bit lanes as static functions, so the shared transform templates
// can be instantiated for this register width.
struct Lanes {
  using V = __m128i;
  static V Add(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V Max(V a, V b) { return _mm_max_epi16(a, b); }
  // SSE2 has no 16-bit absolute value, so the larger of a and -a is taken: -5 gives max(-5, 5) =
  // 5. Only -32768 would stay negative, far beyond the 4080 that a 4x4 transform of byte
  // differences can reach.
  static V Abs(V a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
  static V Lo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V Hi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V Lo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
};

// Reads exactly four bytes, so nothing past the row is touched, and memcpy makes the access legal
// at any address. The other twelve bytes become zero.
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
// 8 bytes at lo in the lower half, 8 at hi in the upper half (a load into the high half).
inline __m128i Load8Pair(const uint8_t* lo, const uint8_t* hi) {
  return _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(Load8(lo)), reinterpret_cast<const double*>(hi)));
}

// Interleaving with zero widens the bytes to 16 bits before the subtraction, which keeps the full
// range from -255 to 255.
inline __m128i Diff8(const uint8_t* s, const uint8_t* c) {
  const __m128i z = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(Load8(s), z), _mm_unpacklo_epi8(Load8(c), z));
}
inline __m128i Diff4(const uint8_t* s, const uint8_t* c) {
  const __m128i z = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(Load4(s), z), _mm_unpacklo_epi8(Load4(c), z));
}

// Two 4x4 blocks (8 columns by 4 rows).
inline __m128i Unit8x4(const uint8_t* s, int ss, const uint8_t* c, int cs, __m128i acc) {
  return ns_avc::satd::Accumulate4Rows<Lanes>(Diff8(s, c), Diff8(s + ss, c + cs),
                                              Diff8(s + 2 * ss, c + 2 * cs),
                                              Diff8(s + 3 * ss, c + 3 * cs), acc);
}

// Adds the eight words as signed values, so no lane may have passed 32767. Words 1 to 8 become the
// pair sums 3, 7, 11, 15; adding the swapped halves gives 14, 22, 14, 22, and adding the swapped
// neighbours leaves 36 in the lowest lane.
inline int SumWords(__m128i acc) {
  __m128i s = _mm_madd_epi16(acc, _mm_set1_epi16(1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Walks the block in 8x4 units, so w must be a multiple of 8 and h of 4; a 16x16 block puts 8
// units into one accumulator. No halving follows, unlike in qrtSatd4x4_c, so the scale of the
// result is set by Accumulate4Rows.
inline int Satd(const uint8_t* s, int ss, const uint8_t* c, int cs, int w, int h) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 8) acc = Unit8x4(s + y * ss + x, ss, c + y * cs + x, cs, acc);
  return SumWords(acc);
}

// The SAD instruction leaves one sum in each 64-bit half, and the total fits the low 32 bits that
// are returned.
inline int SumSad(__m128i acc) {
  return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_srli_si128(acc, 8)));
}

// Fully unrolled: two accumulators, one per row of a pair; the pointers step by two rows.
template <int kH>
inline int Sad16(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  // Widening the strides makes the address arithmetic pointer-sized and keeps the sign of a
  // negative stride. The first two rows seed the accumulators, so kH must be even and at least 2.
  const ptrdiff_t s1 = ss, c1 = cs;
  __m128i a0 = _mm_sad_epu8(Load16(s), Load16(c));
  __m128i a1 = _mm_sad_epu8(Load16(s + s1), Load16(c + c1));
#pragma GCC unroll 16
  // The pass count is known at compile time: height 16 leaves seven passes after the first pair.
  // Separate sums for even and odd rows avoid one long chain of dependent additions.
  for (int y = 2; y < kH; y += 2) {
    s += 2 * s1;
    c += 2 * c1;
    a0 = _mm_add_epi32(a0, _mm_sad_epu8(Load16(s), Load16(c)));
    a1 = _mm_add_epi32(a1, _mm_sad_epu8(Load16(s + s1), Load16(c + c1)));
  }
  return SumSad(_mm_add_epi32(a0, a1));
}

// One 8-byte row per difference instruction: loads straight into its operands, no shuffles.
template <int kH>
inline int Sad8(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  const ptrdiff_t s1 = ss, c1 = cs;
  __m128i a0 = _mm_sad_epu8(Load8(s), Load8(c));
  __m128i a1 = _mm_sad_epu8(Load8(s + s1), Load8(c + c1));
#pragma GCC unroll 16
  for (int y = 2; y < kH; y += 2) {
    s += 2 * s1;
    c += 2 * c1;
    a0 = _mm_add_epi32(a0, _mm_sad_epu8(Load8(s), Load8(c)));
    a1 = _mm_add_epi32(a1, _mm_sad_epu8(Load8(s + s1), Load8(c + c1)));
  }
  // Load8 clears the upper half of each register, so the upper sums are zero and the low lane
  // already holds the whole total.
  return _mm_cvtsi128_si32(_mm_add_epi32(a0, a1));
}

template <int kW>
inline __m128i Row(const uint8_t* p) {
  if constexpr (kW == 16) {
    return Load16(p);
  } else {
    return Load8(p);
  }
}

// Eight-wide blocks two rows at a time: a pair of rows in one register.
struct RowPairs8 {
  using V = __m128i;
  // Two 8-byte rows fill one register, so a single SAD instruction covers both and leaves one sum
  // per row for Sum to fold.
  static V Zero() { return _mm_setzero_si128(); }
  static V Pair(const uint8_t* a, const uint8_t* b) { return Load8Pair(a, b); }
  static V Sad(V a, V b) { return _mm_sad_epu8(a, b); }
  static V Add(V a, V b) { return _mm_add_epi64(a, b); }
  static int Sum(V a) { return SumSad(a); }
};

// Loads each source row once and compares it with four shifted candidate rows, so one pass yields
// all four costs. It has the same border needs and the same out order as the C Cross, which lets
// either fill the table slot.
template <int kW, int kH>
inline void Cross(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  __m128i up = _mm_setzero_si128(), down = up, left = up, right = up;
  for (int y = 0; y < kH; ++y, s += ss, c += cs) {
    const __m128i r = Row<kW>(s);
    up = _mm_add_epi64(up, _mm_sad_epu8(r, Row<kW>(c - cs)));
    down = _mm_add_epi64(down, _mm_sad_epu8(r, Row<kW>(c + cs)));
    left = _mm_add_epi64(left, _mm_sad_epu8(r, Row<kW>(c - 1)));
    right = _mm_add_epi64(right, _mm_sad_epu8(r, Row<kW>(c + 1)));
  }
  out[0] = SumSad(up);
  out[1] = SumSad(down);
  out[2] = SumSad(left);
  out[3] = SumSad(right);
}

// Units of 8 columns (two 4x4 blocks) for the transform-domain intra searches.
struct Units8 {
  static constexpr int kCols = 8;
  static __m128i Row(const uint8_t* p) { return _mm_unpacklo_epi8(Load8(p), _mm_setzero_si128()); }
  static __m128i Groups(const int16_t* g) {
    // Spreads one value over the four columns of each 4x4 block: g = {7, 9} gives 7, 7, 7, 7, 9,
    // 9, 9, 9.
    return _mm_setr_epi16(g[0], g[0], g[0], g[0], g[1], g[1], g[1], g[1]);
  }
  static __m128i Zero() { return _mm_setzero_si128(); }
  static int Sum(__m128i acc) { return SumWords(acc); }
  static void Done() {}
};

// The fused SAD searches: each source row against the replicated prediction rows of the three
// modes, no prediction built unless chosen.
inline int SumSadPair(__m128i acc) {
  return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_srli_si128(acc, 8)));
}

// Costs vertical, horizontal and DC in one pass over the source, then writes only the winner to
// pred. cost is input as well as output: the values the caller stored there stay in the sums and
// take part in the choice. Both edges are read unconditionally, so top and left must be available.
template <class K>
int Intra16x16SadFused(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left,
                       int ls, const uint8_t* top, int* cost) {
  // Starting at 16 rounds the mean of the 32 neighbours: if all are 100, (3200 + 16) >> 5 = 100.
  // If all are 255 the result is 255, so it fits a byte.
  int sum = 16;
  for (int i = 0; i < 16; ++i) sum += top[i] + left[static_cast<ptrdiff_t>(i) * ls];
  const __m128i t = Load16(top), dc = _mm_set1_epi8(static_cast<char>(sum >> 5));
  __m128i av = _mm_setzero_si128(), ah = av, ad = av;
  for (int y = 0; y < 16; ++y) {
    const __m128i s = Load16(src + static_cast<ptrdiff_t>(y) * ss);
    av = _mm_add_epi32(av, _mm_sad_epu8(s, t));
    ah = _mm_add_epi32(
        ah,
        _mm_sad_epu8(s, _mm_set1_epi8(static_cast<char>(left[static_cast<ptrdiff_t>(y) * ls]))));
    ad = _mm_add_epi32(ad, _mm_sad_epu8(s, dc));
  }
  // Index 0 is vertical, 1 horizontal and 2 DC, which the branches below depend on.
  cost[0] += SumSadPair(av);
  cost[1] += SumSadPair(ah);
  cost[2] += SumSadPair(ad);
  const int mode = ns_avc::qrtPickIntra16x16Mode(cost);
  if (mode == 0)
    K::V16(pred, ps, top);
  else if (mode == 1)
    K::H16(pred, ps, left, ls);
  else
    K::Dc16(pred, ps, left, ls, top);
  return mode;
}

// Chroma: a row of U beside the same row of V in one register.
template <class K>
int IntraChromaSadFused(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                        const uint8_t* lu, int lus, const uint8_t* lv, int lvs, const uint8_t* tu,
                        const uint8_t* tv, int* cost) {
  // Bytes of each 4-sample DC quarter, per 4-row band: U left, U right, V left, V right.
  uint32_t dc[2][4];
  const uint8_t* tops[2] = {tu, tv};
  const uint8_t* lefts[2] = {lu, lv};
  const int lstrides[2] = {lus, lvs};
  for (int p = 0; p < 2; ++p) {
    int l0 = 0, l1 = 0;
    for (int y = 0; y < 4; ++y) {
      l0 += lefts[p][static_cast<ptrdiff_t>(y) * lstrides[p]];
      l1 += lefts[p][static_cast<ptrdiff_t>(y + 4) * lstrides[p]];
    }
    const int t0 = tops[p][0] + tops[p][1] + tops[p][2] + tops[p][3];
    const int t1 = tops[p][4] + tops[p][5] + tops[p][6] + tops[p][7];
    // The top-left and bottom-right quarters average eight neighbours, the top-right uses only the
    // top and the bottom-left only the left, as in H.264 chroma DC prediction. Multiplying by
    // 0x01010101 copies the byte to four samples: t0 = 400 and l0 = 240 give 644 >> 3 = 80, or
    // 0x50, stored as 0x50505050.
    dc[0][2 * p] = 0x01010101u * static_cast<uint32_t>((t0 + l0 + 4) >> 3);
    dc[0][2 * p + 1] = 0x01010101u * static_cast<uint32_t>((t1 + 2) >> 2);
    dc[1][2 * p] = 0x01010101u * static_cast<uint32_t>((l1 + 2) >> 2);
    dc[1][2 * p + 1] = 0x01010101u * static_cast<uint32_t>((t1 + l1 + 4) >> 3);
  }
  // U sits in the low half and V in the high half, as in the source rows and the other
  // predictions, so one SAD instruction covers both planes.
  const __m128i t = Load8Pair(tu, tv);
  __m128i av = _mm_setzero_si128(), ah = av, ad = av;
  for (int y = 0; y < 8; ++y) {
    const __m128i s =
        Load8Pair(su + static_cast<ptrdiff_t>(y) * sus, sv + static_cast<ptrdiff_t>(y) * svs);
    const __m128i h =
        _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(lu[static_cast<ptrdiff_t>(y) * lus])),
                           _mm_set1_epi8(static_cast<char>(lv[static_cast<ptrdiff_t>(y) * lvs])));
    const uint32_t* d = dc[y >> 2];
    // Lanes are filled lowest first, so d[0] and d[1] fall on the U samples and d[2] and d[3] on
    // V.
    const __m128i dv = _mm_setr_epi32(static_cast<int>(d[0]), static_cast<int>(d[1]),
                                      static_cast<int>(d[2]), static_cast<int>(d[3]));
    av = _mm_add_epi32(av, _mm_sad_epu8(s, t));
    ah = _mm_add_epi32(ah, _mm_sad_epu8(s, h));
    ad = _mm_add_epi32(ad, _mm_sad_epu8(s, dv));
  }
  // The numbering differs from the 16x16 search: here 0 is DC and 2 is vertical. Adding the sums
  // in the other order would choose a mode by the wrong cost.
  cost[0] += SumSadPair(ad);
  cost[1] += SumSadPair(ah);
  cost[2] += SumSadPair(av);
  const int mode = ns_avc::qrtPickIntraChromaMode(cost);
  if (mode == 0) {
    // The prediction is packed with stride 8, U in bytes 0 to 63 and V in 64 to 127, so pred must
    // hold 128 bytes.
    K::DcC(pred, 8, lu, lus, tu);
    K::DcC(pred + 64, 8, lv, lvs, tv);
  } else if (mode == 1) {
    K::HC(pred, 8, lu, lus);
    K::HC(pred + 64, 8, lv, lvs);
  } else {
    K::VC(pred, 8, tu);
    K::VC(pred + 64, 8, tv);
  }
  return mode;
}

// Holds no cost functions, unlike PlainKernels: the fused SAD searches compute costs inline and
// call a predictor only for the winning mode.
struct Kernels {
  static constexpr auto V16 = qrtIntraPred16x16V_sse2;
  static constexpr auto H16 = qrtIntraPred16x16H_sse2;
  static constexpr auto Dc16 = qrtIntraPred16x16Dc_sse2;
  static constexpr auto VC = qrtIntraPredChromaV_sse2;
  static constexpr auto HC = qrtIntraPredChromaH_sse2;
  static constexpr auto DcC = qrtIntraPredChromaDc_sse2;
};

}  // namespace

int qrtSad16x16_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad16<16>(s, ss, c, cs);
}
int qrtSad16x8_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad16<8>(s, ss, c, cs);
}
int qrtSad8x16_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad8<16>(s, ss, c, cs);
}
int qrtSad8x8_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad8<8>(s, ss, c, cs);
}
// Gathers the four rows of each block into one register in the same order, so one SAD instruction
// covers all 16 samples.
int qrtSad4x4_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  const __m128i a = _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load4(s), Load4(s + ss)),
                                       _mm_unpacklo_epi32(Load4(s + 2 * ss), Load4(s + 3 * ss)));
  const __m128i b = _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load4(c), Load4(c + cs)),
                                       _mm_unpacklo_epi32(Load4(c + 2 * cs), Load4(c + 3 * cs)));
  return SumSad(_mm_sad_epu8(a, b));
}

int qrtSatd16x16_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 16, 16);
}
int qrtSatd16x8_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 16, 8);
}
int qrtSatd8x16_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 16);
}
int qrtSatd8x8_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 8);
}
int qrtSatd4x4_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  // The right block of the unit is zero in both operands and adds nothing.
  return SumWords(ns_avc::satd::Accumulate4Rows<Lanes>(
      Diff4(s, c), Diff4(s + ss, c + cs), Diff4(s + 2 * ss, c + 2 * cs),
      Diff4(s + 3 * ss, c + 3 * cs), _mm_setzero_si128()));
}

void qrtSadCross16x16_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  Cross<16, 16>(s, ss, c, cs, out);
}
void qrtSadCross16x8_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  Cross<16, 8>(s, ss, c, cs, out);
}
// Eight-wide blocks go through the paired-row template, because a single row would fill only half
// a register.
void qrtSadCross8x16_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  ns_avc::cross::CrossPairs<RowPairs8, 16>(s, ss, c, cs, out);
}
void qrtSadCross8x8_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  ns_avc::cross::CrossPairs<RowPairs8, 8>(s, ss, c, cs, out);
}

// Tests two rows per step and stops at the first pair with a mismatch. The comparisons are ANDed,
// so a byte of e is 0xff only if that column matches in both rows, and the mask is 0xffff only if
// all 32 samples agree.
int qrtEqual16x16_sse2(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  for (int y = 0; y < 16; y += 2, s += 2 * ss, c += 2 * cs) {
    const __m128i e = _mm_and_si128(_mm_cmpeq_epi8(Load16(s), Load16(c)),
                                    _mm_cmpeq_epi8(Load16(s + ss), Load16(c + cs)));
    if (_mm_movemask_epi8(e) != 0xffff) return 0;
  }
  return 1;
}

namespace {

// The intra 4x4 searches cost several packed predictions (16 bytes, stride 4) against one
// source block: its rows are loaded once, and SATDs run two blocks per unit (the halves of the
// unit never mix, so each half sums to the single block's SATD).
using ns_avc::intra4x4::Src4;
using ns_avc::intra4x4::LoadSrc4;

// Costs two packed 4x4 predictions against the same source and leaves the rates to the caller. The
// two may be the same block, in which case both results are equal.
template <bool kSatd>
inline void Cost4Pair(const Src4& s, const uint8_t* a, const uint8_t* b, int* ca, int* cb) {
  const __m128i pa = Load16(a), pb = Load16(b);
  if constexpr (!kSatd) {
    *ca = SumSad(_mm_sad_epu8(s.packed, pa));
    *cb = SumSad(_mm_sad_epu8(s.packed, pb));
    return;
  }
  // Interleaving the 4-byte rows puts row n of a in the low half and row n of b in the high half
  // of each widened register. This needs every s.rows entry to carry its source row in both
  // halves.
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi32(pa, pb), hi = _mm_unpackhi_epi32(pa, pb);
  const __m128i acc =
      ns_avc::satd::Accumulate4Rows<Lanes>(_mm_sub_epi16(s.rows[0], _mm_unpacklo_epi8(lo, z)),
                                           _mm_sub_epi16(s.rows[1], _mm_unpackhi_epi8(lo, z)),
                                           _mm_sub_epi16(s.rows[2], _mm_unpacklo_epi8(hi, z)),
                                           _mm_sub_epi16(s.rows[3], _mm_unpackhi_epi8(hi, z)), z);
  // The reduction stops earlier than in SumWords to keep the blocks apart: pair sums 3, 7, 11, 15
  // give 3 + 7 = 10 for a in lane 0 and 11 + 15 = 26 for b in lane 2.
  __m128i m = _mm_madd_epi16(acc, _mm_set1_epi16(1));
  m = _mm_add_epi32(m, _mm_srli_si128(m, 4));
  *ca = _mm_cvtsi128_si32(m);
  *cb = _mm_cvtsi128_si32(_mm_srli_si128(m, 8));
}

// The three group searches share one shape: build all candidate predictions in p, cost them in
// pairs, add the rates, then hand totals and mode numbers to Pick.
template <bool kSatd>
uint32_t DdlVl4(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* top, int flags,
                const int* rate) {
  alignas(16) uint8_t p[2][16];
  ns_avc::intra4x4::PredictDdlVl(p, top, flags);
  int total[2];
  Cost4Pair<kSatd>(LoadSrc4(src, ss), p[0], p[1], &total[0], &total[1]);
  // The rates are indexed by position in the group, not by mode number: rate[1] belongs to mode 7.
  for (int i = 0; i < 2; ++i) total[i] += rate[i];
  // Must follow the order in which PredictDdlVl fills p, or the mode number wouldn't match the
  // chosen pixels.
  static const int kModes[2] = {3, 7};
  return ns_avc::intra_search::Pick(pred, p, total, kModes, 2);
}

template <bool kSatd>
uint32_t DdrVrHd4(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* left, int ls,
                  const uint8_t* top, const uint8_t* tl, const int* rate) {
  alignas(16) uint8_t p[3][16];
  ns_avc::intra4x4::PredictDdrVrHd(p, left, ls, top, tl);
  const Src4 s = LoadSrc4(src, ss);
  int total[3], unused;
  Cost4Pair<kSatd>(s, p[0], p[1], &total[0], &total[1]);
  // Three candidates leave one place free, so the last is passed twice and the second copy of its
  // cost is dropped.
  Cost4Pair<kSatd>(s, p[2], p[2], &total[2], &unused);
  for (int i = 0; i < 3; ++i) total[i] += rate[i];
  static const int kModes[3] = {4, 5, 6};
  return ns_avc::intra_search::Pick(pred, p, total, kModes, 3);
}

template <bool kSatd>
uint32_t DcHVHu4(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* left, int ls,
                 const uint8_t* top, const int* rate) {
  alignas(16) uint8_t p[4][16];
  ns_avc::intra4x4::PredictDcHVHu(p, left, ls, top);
  const Src4 s = LoadSrc4(src, ss);
  int total[4];
  Cost4Pair<kSatd>(s, p[0], p[1], &total[0], &total[1]);
  Cost4Pair<kSatd>(s, p[2], p[3], &total[2], &total[3]);
  for (int i = 0; i < 4; ++i) total[i] += rate[i];
  // The order isn't ascending: rate[0] applies to mode 2 (DC), rate[1] to 1 (horizontal), rate[2]
  // to 0 (vertical) and rate[3] to 8.
  static const int kModes[4] = {2, 1, 0, 8};
  return ns_avc::intra_search::Pick(pred, p, total, kModes, 4);
}

}  // namespace

uint32_t qrtIntra4x4DdlVlSatd_sse2(uint8_t* pred, int, const uint8_t* src, int ss,
                                   const uint8_t* top, int flags, const int* rate) {
  return DdlVl4<true>(pred, src, ss, top, flags, rate);
}
uint32_t qrtIntra4x4DdlVlSad_sse2(uint8_t* pred, int, const uint8_t* src, int ss,
                                  const uint8_t* top, int flags, const int* rate) {
  return DdlVl4<false>(pred, src, ss, top, flags, rate);
}
uint32_t qrtIntra4x4DdrVrHdSatd_sse2(uint8_t* pred, int, const uint8_t* src, int ss,
                                     const uint8_t* left, int ls, const uint8_t* top,
                                     const uint8_t* tl, const int* rate) {
  return DdrVrHd4<true>(pred, src, ss, left, ls, top, tl, rate);
}
uint32_t qrtIntra4x4DdrVrHdSad_sse2(uint8_t* pred, int, const uint8_t* src, int ss,
                                    const uint8_t* left, int ls, const uint8_t* top,
                                    const uint8_t* tl, const int* rate) {
  return DdrVrHd4<false>(pred, src, ss, left, ls, top, tl, rate);
}
uint32_t qrtIntra4x4DcHVHuSatd_sse2(uint8_t* pred, int, const uint8_t* src, int ss,
                                    const uint8_t* left, int ls, const uint8_t* top,
                                    const int* rate) {
  return DcHVHu4<true>(pred, src, ss, left, ls, top, rate);
}
uint32_t qrtIntra4x4DcHVHuSad_sse2(uint8_t* pred, int, const uint8_t* src, int ss,
                                   const uint8_t* left, int ls, const uint8_t* top,
                                   const int* rate) {
  return DcHVHu4<false>(pred, src, ss, left, ls, top, rate);
}
// Passes the exported wrappers rather than the templates behind them, because AllOfGroups also
// takes the C kernels and so needs the same parameter list, unused int included.
uint32_t qrtIntra4x4AllSatd_sse2(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* left,
                                 int ls, const uint8_t* top, int flags, int pred_mode,
                                 int lambda) {
  return ns_avc::intra_search::AllOfGroups(qrtIntra4x4DcHVHuSatd_sse2, qrtIntra4x4DdlVlSatd_sse2,
                                           qrtIntra4x4DdrVrHdSatd_sse2, pred, src, ss, left, ls,
                                           top, flags, pred_mode, lambda);
}
// Lanes supplies the arithmetic, Units8 the loading and summing, and Kernels the predictors; the
// SAD search below uses the fused pass instead.
int qrtIntra16x16Satd_sse2(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left,
                           int ls, const uint8_t* top, int* cost) {
  return ns_avc::intra_tdomain::Intra16x16Satd<Lanes, Units8, Kernels>(pred, ps, src, ss, left, ls,
                                                                       top, cost);
}
int qrtIntra16x16Sad_sse2(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left,
                          int ls, const uint8_t* top, int* cost) {
  return Intra16x16SadFused<Kernels>(pred, ps, src, ss, left, ls, top, cost);
}
int qrtIntraChromaSatd_sse2(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                            const uint8_t* lu, int lus, const uint8_t* lv, int lvs,
                            const uint8_t* tu, const uint8_t* tv, int* cost) {
  return ns_avc::intra_tdomain::IntraChromaSatd<Lanes, Units8, Kernels>(pred, su, sus, sv, svs, lu,
                                                                        lus, lv, lvs, tu, tv, cost);
}
// Returns the chosen mode and updates cost in place. The caller must initialise its three entries
// first, since the SADs are added to them.
int qrtIntraChromaSad_sse2(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                           const uint8_t* lu, int lus, const uint8_t* lv, int lvs,
                           const uint8_t* tu, const uint8_t* tv, int* cost) {
  return IntraChromaSadFused<Kernels>(pred, su, sus, sv, svs, lu, lus, lv, lvs, tu, tv, cost);
}

}  // namespace ns_sse2
