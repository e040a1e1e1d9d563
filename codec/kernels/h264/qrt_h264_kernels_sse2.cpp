// SSE2 kernels: eight samples per step; widths below 8 (and the rest of a row) use the plain
// functions, which this file only calls.
#include <emmintrin.h>

#include <cstring>

#include "codec/kernels/h264/qrt_h264_idct_simd.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_sse2 {
namespace {

__m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// The pack saturates signed 16-bit lanes to 0..255, so it doubles as the Clip1 of the scalar code.
// Callers may pass negative or too large values, as long as they fit a signed lane.
void Store8(uint8_t* p, __m128i v16) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}

// s0 - 5 s1 + 20 s2 + 20 s3 - 5 s4 + s5 in 16 bits (fits for 8-bit samples).
__m128i Tap6(__m128i s0, __m128i s1, __m128i s2, __m128i s3, __m128i s4, __m128i s5) {
  // Samples that share a weight are added first, which leaves three sums a, b and c.
  const __m128i a = _mm_add_epi16(s0, s5);
  const __m128i b = _mm_add_epi16(s1, s4);
  const __m128i c = _mm_add_epi16(s2, s3);
  // 5 b is built as b + 4 b and 20 c as 16 c + 4 c, so shifts and adds replace the multiplies.
  return _mm_add_epi16(_mm_sub_epi16(a, _mm_add_epi16(b, _mm_slli_epi16(b, 2))),
                       _mm_add_epi16(_mm_slli_epi16(c, 4), _mm_slli_epi16(c, 2)));
}

// The six overlapping loads together read p[-2] to p[10], so the source row must be readable that
// far.
__m128i TapH(const uint8_t* p) {
  return Tap6(Load8(p - 2), Load8(p - 1), Load8(p), Load8(p + 1), Load8(p + 2), Load8(p + 3));
}

// The shift is arithmetic, so negative sums stay negative and Store8 turns them into 0.
__m128i Round5(__m128i v) { return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5); }

}  // namespace

void qrtLumaFilterH_sse2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  // Width rounded down to a multiple of 8: 20 gives 16 vector columns and 4 scalar ones, while 4
  // gives none and leaves the whole block to the scalar call.
  const int wv = w & ~7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < wv; x += 8) Store8(dst + y * ds + x, Round5(TapH(src + y * ss + x)));
  if (wv < w) ns_avc::qrtLumaFilterH_c(src + wv, ss, dst + wv, ds, w - wv, h);
}

void qrtLumaFilterV_sse2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  const int wv = w & ~7;
  // Works down one strip of eight columns at a time, keeping six rows in registers so that each
  // row is loaded once per strip.
  for (int x = 0; x < wv; x += 8) {
    const uint8_t* p = src + x;
    // Rows -2 to 2 prime the window; the loop then loads row y + 3 as its newest entry.
    __m128i r0 = Load8(p - 2 * ss), r1 = Load8(p - ss), r2 = Load8(p), r3 = Load8(p + ss),
            r4 = Load8(p + 2 * ss);
    for (int y = 0; y < h; ++y) {
      const __m128i r5 = Load8(p + (y + 3) * ss);
      Store8(dst + y * ds + x, Round5(Tap6(r0, r1, r2, r3, r4, r5)));
      // The window moves from the oldest register on; in the reverse order a row would be
      // overwritten before it was copied.
      r0 = r1;
      r1 = r2;
      r2 = r3;
      r3 = r4;
      r4 = r5;
    }
  }
  if (wv < w) ns_avc::qrtLumaFilterV_c(src + wv, ss, dst + wv, ds, w - wv, h);
}

void qrtLumaFilterC_sse2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  const int wv = w & ~7;
  // Second stage on 32-bit lanes: pairs of 16-bit intermediates through madd.
  const __m128i k01 = _mm_set_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
  // _mm_set_epi16 lists the highest lane first, so k01 holds 1 in even lanes and -5 in odd ones,
  // and k45 the opposite. This matches the unpacks below, which put the earlier row of a pair in
  // the even lanes.
  const __m128i k23 = _mm_set1_epi16(20);
  const __m128i k45 = _mm_set_epi16(1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i r512 = _mm_set1_epi32(512);
  for (int x = 0; x < wv; x += 8) {
    // Room for 16 + 5 intermediate rows, which limits h to 16.
    __m128i t[21];
    // t[y] holds source row y - 2, so output row y uses t[y] to t[y + 5].
    for (int y = 0; y < h + 5; ++y) t[y] = TapH(src + (y - 2) * ss + x);
    for (int y = 0; y < h; ++y) {
      // Each madd multiplies two interleaved rows by their weights and adds the pair into 32 bits.
      // The width is needed: two intermediates of 10710 times 20 already make 428400.
      __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t[y], t[y + 1]), k01),
                                 _mm_madd_epi16(_mm_unpacklo_epi16(t[y + 2], t[y + 3]), k23));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(t[y + 4], t[y + 5]), k45));
      __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(t[y], t[y + 1]), k01),
                                 _mm_madd_epi16(_mm_unpackhi_epi16(t[y + 2], t[y + 3]), k23));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(t[y + 4], t[y + 5]), k45));
      lo = _mm_srai_epi32(_mm_add_epi32(lo, r512), 10);
      hi = _mm_srai_epi32(_mm_add_epi32(hi, r512), 10);
      // lo holds columns 0 to 3 and hi columns 4 to 7; packing restores their order, and Store8
      // does the clipping to 0..255.
      Store8(dst + y * ds + x, _mm_packs_epi32(lo, hi));
    }
  }
  if (wv < w) ns_avc::qrtLumaFilterC_c(src + wv, ss, dst + wv, ds, w - wv, h);
}

void qrtHalfPlanes_sse2(const uint8_t* src, int ss, uint8_t* b, uint8_t* h, int ds, int w,
                        int rows) {
  // Both planes are computed from the same source samples and share the stride ds; b receives the
  // horizontal half samples and h the vertical ones.
  qrtLumaFilterH_sse2(src, ss, b, ds, w, rows);
  qrtLumaFilterV_sse2(src, ss, h, ds, w, rows);
}

void qrtAverage_sse2(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs,
                     int w, int h) {
  // _mm_avg_epu8 computes (a + b + 1) >> 1 without losing the carry, exactly as the scalar loop
  // does, so no widening is needed.
  if (w == 16) {
    for (int y = 0; y < h; ++y, dst += ds, a += as, b += bs)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                       _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
    return;
  }
  // The 8-byte loads and stores keep the vector part inside the first wv columns; the remaining
  // ones go to the scalar version.
  const int wv = w & ~7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < wv; x += 8) {
      const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * as + x));
      const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * bs + x));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds + x), _mm_avg_epu8(va, vb));
    }
  if (wv < w) ns_avc::qrtAverage_c(dst + wv, ds, a + wv, as, b + wv, bs, w - wv, h);
}

namespace {

// Four samples of one row widened to 16 bits in the low half of a register.
__m128i Load4(const uint8_t* p) {
  // Copying through an integer reads exactly four bytes and puts no alignment demand on p.
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

// Horizontal stage of four samples: (8 - xf) A + xf B in the low four lanes.
__m128i ChromaRow4(const uint8_t* p, __m128i wab) {
  // The low half holds the samples A and the high half their right neighbours B, so wab must carry
  // 8 - xf in its low four lanes and xf in its high four.
  const __m128i ab = _mm_unpacklo_epi64(Load4(p), Load4(p + 1));
  const __m128i m = _mm_mullo_epi16(ab, wab);
  // Shifting by 8 bytes lays the B products over the A products. The upper four lanes still hold B
  // products alone, and callers discard them with _mm_unpacklo_epi64.
  return _mm_add_epi16(m, _mm_srli_si128(m, 8));
}

}  // namespace

// Horizontal pass per row (each row's result serves two output rows), then the vertical pass:
// (8 - yf) ((8 - xf) A + xf B) + yf ((8 - xf) C + xf D) is the bilinear sum itself and stays
// below 2^15.
void qrtChromaMc_sse2(uint8_t* dst, int ds, const uint8_t* src, int ss, int xf, int yf, int w,
                      int h) {
  // Besides saving work, the copy touches neither the extra column nor the extra row that the
  // filters read.
  if (!(xf | yf)) {
    // Whole-sample vectors (still screen content, most skipped blocks): the filter is a copy.
    if (w == 8) {
      for (int y = 0; y < h; ++y) std::memcpy(dst + y * ds, src + y * ss, 8);
    } else if (w == 4) {
      for (int y = 0; y < h; ++y) std::memcpy(dst + y * ds, src + y * ss, 4);
    } else {
      for (int y = 0; y < h; ++y) std::memcpy(dst + y * ds, src + y * ss, static_cast<size_t>(w));
    }
    return;
  }
  const __m128i wa = _mm_set1_epi16(static_cast<short>(8 - xf)),
                wb = _mm_set1_epi16(static_cast<short>(xf));
  const __m128i wt = _mm_set1_epi16(static_cast<short>(8 - yf)),
                wu = _mm_set1_epi16(static_cast<short>(yf));
  const __m128i r32 = _mm_set1_epi16(32);
  if (!(w & 7)) {
    // With one fraction zero the sum is 8 times the one-direction sum: (that + 4) >> 3.
    const __m128i r4 = _mm_set1_epi16(4);
    for (int x = 0; x < w; x += 8) {
      const uint8_t* s = src + x;
      uint8_t* d = dst + x;
      // With yf zero the row below the block is not read. For xf = 2, A = 10 and B = 20 the sum is
      // 60 + 40 = 100, and (100 + 4) >> 3 = 13 equals the full form (800 + 32) >> 6 = 13.
      if (!yf) {
        for (int y = 0; y < h; ++y, s += ss, d += ds) {
          const __m128i v =
              _mm_add_epi16(_mm_mullo_epi16(Load8(s), wa), _mm_mullo_epi16(Load8(s + 1), wb));
          Store8(d, _mm_srli_epi16(_mm_add_epi16(v, r4), 3));
        }
      } else if (!xf) {
        // With xf zero the column to the right is not read, and each lower row is kept as the next
        // upper row.
        __m128i top = Load8(s);
        for (int y = 0; y < h; ++y, s += ss, d += ds) {
          const __m128i bot = Load8(s + ss);
          const __m128i v = _mm_add_epi16(_mm_mullo_epi16(top, wt), _mm_mullo_epi16(bot, wu));
          Store8(d, _mm_srli_epi16(_mm_add_epi16(v, r4), 3));
          top = bot;
        }
      } else {
        // The horizontal result of the first row is computed before the loop; inside it, just the
        // row below is new.
        __m128i top =
            _mm_add_epi16(_mm_mullo_epi16(Load8(s), wa), _mm_mullo_epi16(Load8(s + 1), wb));
        for (int y = 0; y < h; ++y, s += ss, d += ds) {
          const __m128i bot = _mm_add_epi16(_mm_mullo_epi16(Load8(s + ss), wa),
                                            _mm_mullo_epi16(Load8(s + ss + 1), wb));
          const __m128i v = _mm_add_epi16(_mm_mullo_epi16(top, wt), _mm_mullo_epi16(bot, wu));
          // The sum is at most 255 * 64 + 32 = 16352, so a logical shift is enough.
          Store8(d, _mm_srli_epi16(_mm_add_epi16(v, r32), 6));
          top = bot;
        }
      }
    }
    return;
  }
  // The loop emits two rows per turn, so an odd height would write one row too many; such blocks
  // go to the scalar version, as do the remaining widths.
  if (w == 4 && !(h & 1)) {
    // Two rows per register: rows y and y + 1 on top, y + 1 and y + 2 below.
    const __m128i wab = _mm_unpacklo_epi64(wa, wb);
    __m128i r0 = ChromaRow4(src, wab);
    for (int y = 0; y < h; y += 2, dst += 2 * ds) {
      const __m128i r1 = ChromaRow4(src + (y + 1) * ss, wab),
                    r2 = ChromaRow4(src + (y + 2) * ss, wab);
      // The low half blends rows y and y + 1 into output row y, the high half rows y + 1 and y + 2
      // into output row y + 1.
      const __m128i v = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi64(r0, r1), wt),
                                      _mm_mullo_epi16(_mm_unpacklo_epi64(r1, r2), wu));
      const __m128i out =
          _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(v, r32), 6), _mm_setzero_si128());
      // After packing, bytes 0 to 3 are the first output row and bytes 4 to 7 the second.
      const int32_t lo = _mm_cvtsi128_si32(out), hi = _mm_cvtsi128_si32(_mm_srli_si128(out, 4));
      std::memcpy(dst, &lo, 4);
      std::memcpy(dst + ds, &hi, 4);
      // Row y + 2 is the upper row of the next turn, so its horizontal stage is not repeated.
      r0 = r2;
    }
    return;
  }
  ns_avc::qrtChromaMc_c(dst, ds, src, ss, xf, yf, w, h);
}

void qrtWeightOffset_sse2(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h,
                          int log2_denom, int weight, int offset) {
  // weight * sample + round stays within 16 bits for weights -128..127 and denominators up to 7.
  if (weight < -128 || weight > 127 || log2_denom < 0 || log2_denom > 7 || offset < -255 ||
      offset > 255) {
    // Other parameters take the scalar path for the whole block, where the arithmetic is done in
    // int.
    ns_avc::qrtWeightOffset_c(dst, ds, src, ss, w, h, log2_denom, weight, offset);
    return;
  }
  const int wv = w & ~7;
  const __m128i vw = _mm_set1_epi16(static_cast<short>(weight));
  const __m128i vr = _mm_set1_epi16(static_cast<short>(log2_denom > 0 ? 1 << (log2_denom - 1) : 0));
  const __m128i vo = _mm_set1_epi16(static_cast<short>(offset));
  // _mm_sra_epi16 takes its count from a register, which suits a shift known at run time.
  const __m128i sh = _mm_cvtsi32_si128(log2_denom);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < wv; x += 8) {
      // The low 16 bits of the product are its full signed value here: 127 * 255 + 64 is 32449 and
      // -128 * 255 is -32640.
      __m128i v = _mm_add_epi16(_mm_mullo_epi16(Load8(src + y * ss + x), vw), vr);
      v = _mm_add_epi16(_mm_sra_epi16(v, sh), vo);
      Store8(dst + y * ds + x, v);
    }
  if (wv < w)
    ns_avc::qrtWeightOffset_c(dst + wv, ds, src + wv, ss, w - wv, h, log2_denom, weight, offset);
}

namespace {
using ns_avc::idct::Lanes128;
// m[r][h]: row r, columns 4h .. 4h + 3; transposed in place.
void Transpose8(__m128i m[8][2]) {
  // Each 4x4 quadrant is transposed on its own first; this leaves the top right and bottom left
  // quadrants in each other's place.
  for (int br = 0; br < 2; ++br)
    for (int bc = 0; bc < 2; ++bc)
      ns_avc::idct::Transpose4<Lanes128>(m[4 * br][bc], m[4 * br + 1][bc], m[4 * br + 2][bc],
                                         m[4 * br + 3][bc]);
  // Swapping those two quadrants completes the 8x8 transpose.
  for (int i = 0; i < 4; ++i) {
    const __m128i t = m[i][1];
    m[i][1] = m[4 + i][0];
    m[4 + i][0] = t;
  }
}
}  // namespace

void qrtIdct8x8Add_sse2(uint8_t* dst, int stride, int32_t* c) {
  __m128i* pc = reinterpret_cast<__m128i*>(c);
  __m128i m[8][2];
  // Each row of eight 32-bit coefficients fills two registers, and the unaligned loads put no
  // alignment demand on c.
  for (int r = 0; r < 8; ++r) {
    m[r][0] = _mm_loadu_si128(pc + 2 * r);
    m[r][1] = _mm_loadu_si128(pc + 2 * r + 1);
  }
  // Rows first: with the matrix transposed, m[k][h] holds input k of rows 4h .. 4h + 3.
  Transpose8(m);
  // Each turn transforms four rows at once, one per 32-bit lane. Rows go before columns as in the
  // scalar version, because the shifts inside a pass make the order visible in the low bits.
  for (int h = 0; h < 2; ++h) {
    __m128i x[8];
    for (int k = 0; k < 8; ++k) x[k] = m[k][h];
    ns_avc::idct::Pass8<Lanes128>(x);
    for (int k = 0; k < 8; ++k) m[k][h] = x[k];
  }
  Transpose8(m);  // back to rows: m[r][h] holds row r
  // The column pass needs no further transpose, since register m[r][h] already has row r of four
  // neighbouring columns in its lanes.
  for (int h = 0; h < 2; ++h) {
    __m128i x[8];
    for (int r = 0; r < 8; ++r) x[r] = m[r][h];
    ns_avc::idct::Pass8<Lanes128>(x);
    for (int r = 0; r < 8; ++r) m[r][h] = x[r];
  }
  const __m128i r32 = _mm_set1_epi32(32), zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(m[r][0], r32), 6);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(m[r][1], r32), 6);
    uint8_t* d = dst + r * stride;
    const __m128i pred =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero);
    // Packing and adding both saturate, so a large residual stays at the 16-bit limit instead of
    // wrapping, and the last pack clips the sample to 0..255.
    const __m128i sum = _mm_adds_epi16(pred, _mm_packs_epi32(lo, hi));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(sum, sum));
  }
  // Sixteen stores of four coefficients clear all 64, leaving the buffer in the state the scalar
  // version leaves it in.
  for (int i = 0; i < 16; ++i) _mm_storeu_si128(pc + i, zero);
}

void qrtIdct4x4Add_sse2(uint8_t* dst, int stride, int32_t* c) {
  const __m128i* pc = reinterpret_cast<const __m128i*>(c);
  ns_avc::idct::TransformAdd4x4(dst, stride, c, _mm_loadu_si128(pc), _mm_loadu_si128(pc + 1),
                                _mm_loadu_si128(pc + 2), _mm_loadu_si128(pc + 3));
}

// Without SSE4.1 (no 32-bit multiply) the plain scaling feeds the vector transforms.
void qrtRecon4x4_sse2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                      int skip_dc) {
  ns_avc::qrtDequant4x4_c(c, ls, qp, skip_dc);
  qrtIdct4x4Add_sse2(dst, stride, c);
}

void qrtRecon4x4Pair_sse2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                          int skip_dc) {
  // The two blocks are neighbours: the second starts 4 samples to the right and takes the next 16
  // coefficients. Both use the same scale table, qp and skip_dc.
  qrtRecon4x4_sse2(dst, stride, c, ls, qp, skip_dc);
  qrtRecon4x4_sse2(dst + 4, stride, c + 16, ls, qp, skip_dc);
}

void qrtRecon8x8_sse2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                      int skip_dc) {
  // Scaling has to come first, since the transform clears c. skip_dc is passed on, but the 8x8
  // scaling ignores it and scales c[0] too.
  ns_avc::qrtDequant8x8_c(c, ls, qp, skip_dc);
  qrtIdct8x8Add_sse2(dst, stride, c);
}

void qrtDcAdd4x4_sse2(uint8_t* dst, int stride, int32_t dc) {
  // Clip1(p + r) is an unsigned saturating add or subtract once r is within +-255.
  int r = (dc + 32) >> 6;
  // The limit changes no result, because adding or subtracting 255 already drives any sample to
  // the end of its range.
  r = r < -255 ? -255 : (r > 255 ? 255 : r);
  // At least one of add and sub is zero, so the pair acts as one signed step: r = -40 gives add 0
  // and sub 40, and a sample of 30 becomes 0. Values above 127 keep their bit pattern in the cast,
  // and the byte operations read them as unsigned.
  const __m128i add = _mm_set1_epi8(static_cast<char>(r > 0 ? r : 0));
  const __m128i sub = _mm_set1_epi8(static_cast<char>(r < 0 ? -r : 0));
  for (int i = 0; i < 4; ++i, dst += stride)
    ns_avc::idct::Store4(dst, _mm_subs_epu8(_mm_adds_epu8(ns_avc::idct::Load4(dst), add), sub));
}

namespace {

// SSE2 has no 16-bit absolute value, so the larger of d and -d is taken. Widened samples differ by
// at most 255, so neither overflows.
__m128i Abs16(__m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi16(a, b);
  return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
}
__m128i Clamp16(__m128i v, __m128i lo, __m128i hi) {
  return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}
// Every mask lane must be all ones or all zeros, as the compares produce; a partly set lane would
// mix the bits of a and b.
__m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Eight samples of a horizontal luma edge; bs and tc0 per lane.
void LumaEdge8(__m128i* p3, __m128i* p2, __m128i* p1, __m128i* p0, __m128i* q0, __m128i* q1,
               __m128i* q2, __m128i* q3, __m128i bs, __m128i tc0, __m128i alpha, __m128i beta) {
  // Neighbouring lanes can need different filters, so the normal and the strong result are both
  // computed for all eight, and masks pick one per lane at the end. The arithmetic follows
  // LumaSample.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), two = _mm_set1_epi16(2),
                four = _mm_set1_epi16(4);
  // The inputs are copied because the pointers are also the outputs; every formula below uses
  // unfiltered samples.
  const __m128i P0 = *p0, P1 = *p1, P2 = *p2, P3 = *p3, Q0 = *q0, Q1 = *q1, Q2 = *q2, Q3 = *q3;
  const __m128i ad = Abs16(P0, Q0);
  __m128i mask = _mm_and_si128(_mm_cmplt_epi16(ad, alpha), _mm_cmplt_epi16(Abs16(P1, P0), beta));
  mask = _mm_and_si128(mask, _mm_cmplt_epi16(Abs16(Q1, Q0), beta));
  // Lanes with strength 0 drop out here, which replaces the skip in the scalar loop.
  mask = _mm_and_si128(mask, _mm_cmpgt_epi16(bs, zero));
  const __m128i ap = _mm_cmplt_epi16(Abs16(P2, P0), beta);  // all ones where ap < beta
  const __m128i aq = _mm_cmplt_epi16(Abs16(Q2, Q0), beta);
  const __m128i strong4 = _mm_cmpeq_epi16(bs, four);

  // bS < 4.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // masks are -1
  const __m128i ntc = _mm_sub_epi16(zero, tc);
  __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(Q0, P0), 2), _mm_sub_epi16(P1, Q1));
  // The limits differ per lane, since tc depends on the smoothness of both sides there.
  delta = Clamp16(_mm_srai_epi16(_mm_add_epi16(delta, four), 3), ntc, tc);
  const __m128i wp0 =
      _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(P0, delta), zero), _mm_set1_epi16(255));
  const __m128i wq0 =
      _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(Q0, delta), zero), _mm_set1_epi16(255));
  const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(P0, Q0), one), 1);
  const __m128i ntc0 = _mm_sub_epi16(zero, tc0);
  const __m128i dp1 = Clamp16(
      _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(P2, avg), _mm_slli_epi16(P1, 1)), 1), ntc0, tc0);
  const __m128i dq1 = Clamp16(
      _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(Q2, avg), _mm_slli_epi16(Q1, 1)), 1), ntc0, tc0);
  // Where a side is not smooth, its second sample keeps the old value.
  const __m128i wp1 = Select(ap, _mm_add_epi16(P1, dp1), P1);
  const __m128i wq1 = Select(aq, _mm_add_epi16(Q1, dq1), Q1);

  // bS 4.
  const __m128i strong = _mm_cmplt_epi16(ad, _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
  // The strong form of a side needs both a smooth side and a small step at the edge: alpha 40
  // allows steps below (40 >> 2) + 2 = 12.
  const __m128i sp = _mm_and_si128(ap, strong), sq = _mm_and_si128(aq, strong);
  const __m128i pq0 = _mm_add_epi16(P0, Q0);
  // The weights 1, 2, 2, 2 and 1 sum to 8; P1, P0 and Q0 are added first so that one shift doubles
  // all three.
  const __m128i sp0 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(P2, _mm_slli_epi16(_mm_add_epi16(P1, pq0), 1)),
                                   _mm_add_epi16(Q1, four)),
                     3);
  const __m128i sp1 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(P2, P1), _mm_add_epi16(pq0, two)), 2);
  const __m128i sp2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(P3, 1), _mm_add_epi16(_mm_slli_epi16(P2, 1), P2)),
                    _mm_add_epi16(_mm_add_epi16(P1, pq0), four)),
      3);
  // Fallback for a side without the strong form: p side 60 and q side 68 give (120 + 60 + 68 + 2)
  // >> 2 = 62 for p0.
  const __m128i fp0 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(P1, 1), P0), _mm_add_epi16(Q1, two)), 2);
  const __m128i sq0 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(Q2, _mm_slli_epi16(_mm_add_epi16(Q1, pq0), 1)),
                                   _mm_add_epi16(P1, four)),
                     3);
  const __m128i sq1 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(Q2, Q1), _mm_add_epi16(pq0, two)), 2);
  const __m128i sq2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(Q3, 1), _mm_add_epi16(_mm_slli_epi16(Q2, 1), Q2)),
                    _mm_add_epi16(_mm_add_epi16(Q1, pq0), four)),
      3);
  const __m128i fq0 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(Q1, 1), Q0), _mm_add_epi16(P1, two)), 2);
  // A side that fails the strong test takes fp0 and keeps P1 and P2. With all p samples 60, all q
  // samples 68 and both sides strong, the six samples become 61 62 63 | 65 66 67.
  const __m128i s4p0 = Select(sp, sp0, fp0), s4p1 = Select(sp, sp1, P1), s4p2 = Select(sp, sp2, P2);
  const __m128i s4q0 = Select(sq, sq0, fq0), s4q1 = Select(sq, sq1, Q1), s4q2 = Select(sq, sq2, Q2);

  *p0 = Select(mask, Select(strong4, s4p0, wp0), P0);
  *p1 = Select(mask, Select(strong4, s4p1, wp1), P1);
  *p2 = Select(mask, Select(strong4, s4p2, P2), P2);
  *q0 = Select(mask, Select(strong4, s4q0, wq0), Q0);
  *q1 = Select(mask, Select(strong4, s4q1, wq1), Q1);
  *q2 = Select(mask, Select(strong4, s4q2, Q2), Q2);
}

}  // namespace

namespace {

// Filters the eight 16-sample lines p3 .. q3 (lines[0] .. lines[7]) in place.
void LumaEdge16(__m128i* rows, const uint8_t* bs, int alpha, int beta, const uint8_t* tc0) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i va = _mm_set1_epi16(static_cast<short>(alpha)),
                vb = _mm_set1_epi16(static_cast<short>(beta));
  __m128i lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    // Samples 0 to 7 go to lo and 8 to 15 to hi, because the filter needs 16-bit lanes.
    lo[i] = _mm_unpacklo_epi8(rows[i], zero);
    hi[i] = _mm_unpackhi_epi8(rows[i], zero);
  }
  // Arguments run from the highest lane down, so bs[0] covers samples 0 to 3 and bs[1] samples 4
  // to 7; the limits tc0 are spread in the same way.
  const __m128i bs_lo = _mm_set_epi16(bs[1], bs[1], bs[1], bs[1], bs[0], bs[0], bs[0], bs[0]);
  const __m128i bs_hi = _mm_set_epi16(bs[3], bs[3], bs[3], bs[3], bs[2], bs[2], bs[2], bs[2]);
  const __m128i tc_lo =
      _mm_set_epi16(tc0[1], tc0[1], tc0[1], tc0[1], tc0[0], tc0[0], tc0[0], tc0[0]);
  const __m128i tc_hi =
      _mm_set_epi16(tc0[3], tc0[3], tc0[3], tc0[3], tc0[2], tc0[2], tc0[2], tc0[2]);
  LumaEdge8(&lo[0], &lo[1], &lo[2], &lo[3], &lo[4], &lo[5], &lo[6], &lo[7], bs_lo, tc_lo, va, vb);
  LumaEdge8(&hi[0], &hi[1], &hi[2], &hi[3], &hi[4], &hi[5], &hi[6], &hi[7], bs_hi, tc_hi, va, vb);
  for (int i = 0; i < 8; ++i) rows[i] = _mm_packus_epi16(lo[i], hi[i]);
}

}  // namespace

void qrtLumaEdgeH_sse2(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                       const uint8_t* tc0) {
  // The vector path needs the 16 samples of each line side by side in memory, which means pitch 1;
  // other layouts go to the scalar version.
  if (pitch != 1) {
    ns_avc::qrtLumaEdge_c(q0, step, pitch, bs, alpha, beta, tc0);
    return;
  }
  // rows[i] is the line i - 4 steps from the edge, so rows[3] is p0 and rows[4] is q0.
  __m128i rows[8];
  for (int i = 0; i < 8; ++i)
    rows[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q0 + (i - 4) * step));
  LumaEdge16(rows, bs, alpha, beta, tc0);
  // Lines p3 and q3 are inputs that the filter leaves unchanged, so they are not written back.
  for (int i = 1; i < 7; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q0 + (i - 4) * step), rows[i]);
}

namespace {

// New p0 and q0 of eight chroma lines (16-bit lanes); line i belongs to segment i / 2.
void ChromaEdge8(__m128i P1, __m128i P0, __m128i Q0, __m128i Q1, const uint8_t* bs, int alpha,
                 int beta, const uint8_t* tc0, __m128i* p0_out, __m128i* q0_out) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), two = _mm_set1_epi16(2),
                four = _mm_set1_epi16(4);
  // Each strength and each limit covers two lanes, half as many as for luma.
  const __m128i vbs = _mm_set_epi16(bs[3], bs[3], bs[2], bs[2], bs[1], bs[1], bs[0], bs[0]);
  const __m128i tc = _mm_add_epi16(
      _mm_set_epi16(tc0[3], tc0[3], tc0[2], tc0[2], tc0[1], tc0[1], tc0[0], tc0[0]), one);
  __m128i mask =
      _mm_and_si128(_mm_cmplt_epi16(Abs16(P0, Q0), _mm_set1_epi16(static_cast<short>(alpha))),
                    _mm_cmplt_epi16(Abs16(P1, P0), _mm_set1_epi16(static_cast<short>(beta))));
  mask =
      _mm_and_si128(mask, _mm_cmplt_epi16(Abs16(Q1, Q0), _mm_set1_epi16(static_cast<short>(beta))));
  mask = _mm_and_si128(mask, _mm_cmpgt_epi16(vbs, zero));
  const __m128i strong = _mm_cmpeq_epi16(vbs, four);
  __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(Q0, P0), 2), _mm_sub_epi16(P1, Q1));
  delta = Clamp16(_mm_srai_epi16(_mm_add_epi16(delta, four), 3), _mm_sub_epi16(zero, tc), tc);
  // These sums are not clipped and can leave 0..255; callers have to narrow the outputs with
  // unsigned saturation, as Store8 and the pack in the vertical version do.
  const __m128i wp0 = _mm_add_epi16(P0, delta), wq0 = _mm_sub_epi16(Q0, delta);
  const __m128i sp0 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(P1, 1), P0), _mm_add_epi16(Q1, two)), 2);
  const __m128i sq0 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(Q1, 1), Q0), _mm_add_epi16(P1, two)), 2);
  *p0_out = Select(mask, Select(strong, sp0, wp0), P0);
  *q0_out = Select(mask, Select(strong, sq0, wq0), Q0);
}

}  // namespace

void qrtChromaEdgeH_sse2(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                         const uint8_t* tc0) {
  if (pitch != 1) {
    ns_avc::qrtChromaEdge_c(q0, step, pitch, bs, alpha, beta, tc0);
    return;
  }
  __m128i p0n, q0n;
  // Two rows on either side of the edge are read, but p0 and q0 are the two rows that change and
  // are stored.
  ChromaEdge8(Load8(q0 - 2 * step), Load8(q0 - step), Load8(q0), Load8(q0 + step), bs, alpha, beta,
              tc0, &p0n, &q0n);
  Store8(q0 - step, p0n);
  Store8(q0, q0n);
}

void qrtChromaEdgeV_sse2(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                         const uint8_t* tc0) {
  // The transpose below expects p1 p0 q0 q1 in four consecutive bytes, which holds for step 1.
  if (step != 1) {
    ns_avc::qrtChromaEdge_c(q0, step, pitch, bs, alpha, beta, tc0);
    return;
  }
  // Eight lines of p1 p0 q0 q1, transposed into four 8-sample columns.
  int32_t w[8];
  // Exactly four bytes per line are read, starting two samples left of the edge.
  for (int i = 0; i < 8; ++i) std::memcpy(&w[i], q0 - 2 + i * pitch, 4);
  const __m128i a = _mm_setr_epi32(w[0], w[1], w[2], w[3]),
                b = _mm_setr_epi32(w[4], w[5], w[6], w[7]);
  const __m128i t0 = _mm_unpacklo_epi8(a, b), t1 = _mm_unpackhi_epi8(a, b);
  const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
  const __m128i pp = _mm_unpacklo_epi8(u0, u1), qq = _mm_unpackhi_epi8(u0, u1);  // p1|p0, q0|q1
  const __m128i z = _mm_setzero_si128();
  __m128i p0n, q0n;
  ChromaEdge8(_mm_unpacklo_epi8(pp, z), _mm_unpackhi_epi8(pp, z), _mm_unpacklo_epi8(qq, z),
              _mm_unpackhi_epi8(qq, z), bs, alpha, beta, tc0, &p0n, &q0n);
  // Low half new p0, high half new q0; this pack also clips the normal filter's results.
  const __m128i packed = _mm_packus_epi16(p0n, q0n);
  const __m128i pairs = _mm_unpacklo_epi8(packed, _mm_srli_si128(packed, 8));  // p0' q0' per line
  // _mm_store_si128 requires a 16-byte aligned address, hence the alignas.
  alignas(16) uint16_t out[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), pairs);
  // Each 16-bit entry is the p0 and q0 of one line, written to q0 - 1; p1 and q1 stay untouched in
  // memory.
  for (int i = 0; i < 8; ++i) std::memcpy(q0 - 1 + i * pitch, &out[i], 2);
}

void qrtLumaEdgeV_sse2(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                       const uint8_t* tc0) {
  // Loading p3 to q3 with one 8-byte read per row works for step 1; other steps use the scalar
  // version.
  if (step != 1) {
    ns_avc::qrtLumaEdge_c(q0, step, pitch, bs, alpha, beta, tc0);
    return;
  }
  // Sixteen rows of the eight samples p3 .. q3, transposed into eight 16-sample lines.
  __m128i r[16];
  for (int i = 0; i < 16; ++i)
    r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q0 - 4 + i * pitch));
  __m128i b[8], c[8], d[8], cols[8];
  // Transpose by interleaving ever larger units. b[i] holds rows 2 i and 2 i + 1, with the two
  // samples of each column side by side.
  for (int i = 0; i < 8; ++i) b[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
  for (int i = 0; i < 4; ++i) {
    // c[2 * i] has columns 0 to 3 of rows 4 i to 4 i + 3, and c[2 * i + 1] columns 4 to 7 of the
    // same rows.
    c[2 * i] = _mm_unpacklo_epi16(b[2 * i], b[2 * i + 1]);
    c[2 * i + 1] = _mm_unpackhi_epi16(b[2 * i], b[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    // d[4 * h + k] holds columns 2 k and 2 k + 1 of the eight rows starting at 8 h.
    d[4 * h + 0] = _mm_unpacklo_epi32(c[4 * h], c[4 * h + 2]);
    d[4 * h + 1] = _mm_unpackhi_epi32(c[4 * h], c[4 * h + 2]);
    d[4 * h + 2] = _mm_unpacklo_epi32(c[4 * h + 1], c[4 * h + 3]);
    d[4 * h + 3] = _mm_unpackhi_epi32(c[4 * h + 1], c[4 * h + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    // Joining the halves from rows 0 to 7 and 8 to 15 gives one full column per register, in the
    // line order LumaEdge16 expects: cols[3] is p0 and cols[4] is q0.
    cols[2 * i] = _mm_unpacklo_epi64(d[i], d[4 + i]);
    cols[2 * i + 1] = _mm_unpackhi_epi64(d[i], d[4 + i]);
  }
  LumaEdge16(cols, bs, alpha, beta, tc0);
  // Back to rows.
  for (int h = 0; h < 2; ++h) {
    // The same interleaving in reverse roles; h = 0 rebuilds rows 0 to 7 from the low halves and h
    // = 1 rows 8 to 15 from the high halves.
    __m128i e[4], f[4];
    for (int i = 0; i < 4; ++i)
      e[i] = h ? _mm_unpackhi_epi8(cols[2 * i], cols[2 * i + 1])
               : _mm_unpacklo_epi8(cols[2 * i], cols[2 * i + 1]);
    // f[0] and f[1] hold columns 0 to 3 of the first and last four rows of this half, f[2] and
    // f[3] columns 4 to 7 of the same rows.
    f[0] = _mm_unpacklo_epi16(e[0], e[1]);
    f[1] = _mm_unpackhi_epi16(e[0], e[1]);
    f[2] = _mm_unpacklo_epi16(e[2], e[3]);
    f[3] = _mm_unpackhi_epi16(e[2], e[3]);
    const __m128i g[4] = {_mm_unpacklo_epi32(f[0], f[2]), _mm_unpackhi_epi32(f[0], f[2]),
                          _mm_unpacklo_epi32(f[1], f[3]), _mm_unpackhi_epi32(f[1], f[3])};
    for (int i = 0; i < 4; ++i) {
      // g[i] contains two complete rows: h = 1 and i = 2 give rows 12 and 13.
      uint8_t* row = q0 - 4 + (8 * h + 2 * i) * pitch;
      // All eight samples are stored, so p3 and q3 are rewritten with their old values.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row), g[i]);
      // Unpacking g[i] with itself moves its upper eight bytes, the second row, down to where the
      // 8-byte store takes them.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row + pitch), _mm_unpackhi_epi64(g[i], g[i]));
    }
  }
}

}  // namespace ns_sse2
