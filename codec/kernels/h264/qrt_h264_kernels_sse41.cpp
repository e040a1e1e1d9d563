// SSE4.1 dequantisation: four 32-bit products per step. Blocks with a coefficient of 2^11 or more
// (rare outside escape codes) go to the plain function, so the 32-bit lanes never overflow.
#include <smmintrin.h>

#include "codec/kernels/h264/qrt_h264_idct_simd.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_sse41 {
namespace {

// Scales H.264 coefficients by per-position factors and, in the reconstruction entry points, goes
// on to transform them and add the result to the picture. Each block first has its qp, levels and
// scales tested; a block outside the bounds goes whole to the plain ns_avc function, so both paths
// must agree exactly. The 4x4 reconstruction keeps the scaled rows in registers and hands them to
// TransformAdd4x4, while the 8x8 one scales c in place before the SSE2 transform reads it back.
constexpr int kSmall = 1 << 11;

// Collects the compare masks of all groups and tests them once at the end, with no branch per
// group. n must be a multiple of 4, as each step loads four values. A level of 2047 passes; 2048
// and -2048 fail.
bool AllSmall(const int32_t* c, int n) {
  const __m128i lim = _mm_set1_epi32(kSmall - 1);
  __m128i over = _mm_setzero_si128();
  for (int k = 0; k < n; k += 4) {
    const __m128i v = _mm_abs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k)));
    over = _mm_or_si128(over, _mm_cmpgt_epi32(v, lim));
  }
  return _mm_testz_si128(over, over);
}

// Scales stay below 2^14 (8-bit weights times normalisation), so |c * ls| < 2^25 and the left
// shift of at most 4 stays below 2^29.
void Dequant(int32_t* c, const int32_t* ls, int n, int shift) {
  // The clamp comes after the shift because the shifted product can be far larger: 2047 * 16383 <<
  // 4 is 536576016, which still fits a lane but is cut to 2^20.
  const __m128i lo = _mm_set1_epi32(-(1 << 20)), hi = _mm_set1_epi32(1 << 20);
  if (shift >= 0) {
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    for (int k = 0; k < n; k += 4) {
      __m128i* p = reinterpret_cast<__m128i*>(c + k);
      const __m128i v = _mm_mullo_epi32(_mm_loadu_si128(p),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(ls + k)));
      _mm_storeu_si128(p, _mm_min_epi32(_mm_max_epi32(_mm_sll_epi32(v, cnt), lo), hi));
    }
  } else {
    const __m128i cnt = _mm_cvtsi32_si128(-shift);
    // Adding half the divisor rounds to nearest, halves upwards. At qp 20 the 4x4 shift is -1, so
    // round is 1 and products 5 and -5 become 3 and -2; the arithmetic shift keeps the sign.
    const __m128i round = _mm_set1_epi32(1 << (-shift - 1));
    for (int k = 0; k < n; k += 4) {
      __m128i* p = reinterpret_cast<__m128i*>(c + k);
      const __m128i v = _mm_mullo_epi32(_mm_loadu_si128(p),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(ls + k)));
      _mm_storeu_si128(
          p, _mm_min_epi32(_mm_max_epi32(_mm_sra_epi32(_mm_add_epi32(v, round), cnt), lo), hi));
    }
  }
}

bool ScalesSmall(const int32_t* ls, int n) {
  const __m128i lim = _mm_set1_epi32((1 << 14) - 1);
  __m128i over = _mm_setzero_si128();
  for (int k = 0; k < n; k += 4) {
    const __m128i v = _mm_abs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ls + k)));
    over = _mm_or_si128(over, _mm_cmpgt_epi32(v, lim));
  }
  return _mm_testz_si128(over, over);
}

}  // namespace

void qrtDequant4x4_sse41(int32_t* c, const int32_t* ls, int qp, int skip_dc) {
  if (qp < 0 || qp > 51 || !AllSmall(c, 16) || !ScalesSmall(ls, 16)) {
    ns_avc::qrtDequant4x4_c(c, ls, qp, skip_dc);
    return;
  }
  // Dequant scales all 16 lanes, so a DC that is to stay as given is saved before and put back
  // after. It still counts in AllSmall, so a given DC of 2048 already selects the plain path.
  const int32_t dc = c[0];
  Dequant(c, ls, 16, qp / 6 - 4);
  if (skip_dc) c[0] = dc;
}

void qrtDequant8x8_sse41(int32_t* c, const int32_t* ls, int qp, int skip_dc) {
  if (qp < 0 || qp > 51 || !AllSmall(c, 64) || !ScalesSmall(ls, 64)) {
    ns_avc::qrtDequant8x8_c(c, ls, qp, skip_dc);
    return;
  }
  // The shift runs from -6 at qp 0 to 2 at qp 51, inside the left shift of 4 that the bound on
  // Dequant allows.
  Dequant(c, ls, 64, qp / 6 - 6);
}

namespace {

// The block's levels within [-2048, 2047] and its scales below 2^14: the same bounds as above,
// checked with one add per row and two tests.
bool Fits(__m128i c0, __m128i c1, __m128i c2, __m128i c3, const int32_t* ls) {
  const __m128i* pl = reinterpret_cast<const __m128i*>(ls);
  const __m128i bias = _mm_set1_epi32(kSmall);
  // The bias maps [-2048, 2047] onto [0, 4095], so a level in range sets no bit above bit 11. 2048
  // becomes 4096 and sets bit 12; -2049 becomes -1 and sets every high bit. ORing the rows keeps
  // any such bit for the single test.
  const __m128i c = _mm_or_si128(_mm_or_si128(_mm_add_epi32(c0, bias), _mm_add_epi32(c1, bias)),
                                 _mm_or_si128(_mm_add_epi32(c2, bias), _mm_add_epi32(c3, bias)));
  const __m128i l = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(pl), _mm_loadu_si128(pl + 1)),
                                 _mm_or_si128(_mm_loadu_si128(pl + 2), _mm_loadu_si128(pl + 3)));
  // -2 * kSmall is -4096, the mask of bits 12 to 31. The scale mask covers bits 14 to 31, so a
  // negative scale is refused as well.
  return _mm_testz_si128(c, _mm_set1_epi32(-2 * kSmall)) &&
         _mm_testz_si128(l, _mm_set1_epi32(-(1 << 14)));
}

__attribute__((always_inline)) inline void Recon4x4(uint8_t* dst, int stride, int32_t* c,
                                                    const int32_t* ls, int qp, int skip_dc) {
  __m128i* pc = reinterpret_cast<__m128i*>(c);
  __m128i x0 = _mm_loadu_si128(pc), x1 = _mm_loadu_si128(pc + 1), x2 = _mm_loadu_si128(pc + 2),
          x3 = _mm_loadu_si128(pc + 3);
  // A given DC is already scaled: only the levels count.
  const __m128i levels0 = _mm_and_si128(x0, _mm_setr_epi32(skip_dc ? 0 : -1, -1, -1, -1));
  // The unsigned cast turns a negative qp into a huge value, so one compare checks both ends of 0
  // to 51.
  if (static_cast<unsigned>(qp) <= 51 && Fits(levels0, x1, x2, x3, ls)) {
    const __m128i dc = x0;
    const __m128i* pl = reinterpret_cast<const __m128i*>(ls);
    x0 = _mm_mullo_epi32(x0, _mm_loadu_si128(pl));
    x1 = _mm_mullo_epi32(x1, _mm_loadu_si128(pl + 1));
    x2 = _mm_mullo_epi32(x2, _mm_loadu_si128(pl + 2));
    x3 = _mm_mullo_epi32(x3, _mm_loadu_si128(pl + 3));
    const int shift = qp / 6 - 4;
    if (shift >= 0) {
      const __m128i cnt = _mm_cvtsi32_si128(shift);
      x0 = _mm_sll_epi32(x0, cnt);
      x1 = _mm_sll_epi32(x1, cnt);
      x2 = _mm_sll_epi32(x2, cnt);
      x3 = _mm_sll_epi32(x3, cnt);
    } else {
      const __m128i cnt = _mm_cvtsi32_si128(-shift), round = _mm_set1_epi32(1 << (-shift - 1));
      x0 = _mm_sra_epi32(_mm_add_epi32(x0, round), cnt);
      x1 = _mm_sra_epi32(_mm_add_epi32(x1, round), cnt);
      x2 = _mm_sra_epi32(_mm_add_epi32(x2, round), cnt);
      x3 = _mm_sra_epi32(_mm_add_epi32(x3, round), cnt);
    }
    const __m128i lo = _mm_set1_epi32(-(1 << 20)), hi = _mm_set1_epi32(1 << 20);
    x0 = _mm_min_epi32(_mm_max_epi32(x0, lo), hi);
    x1 = _mm_min_epi32(_mm_max_epi32(x1, lo), hi);
    x2 = _mm_min_epi32(_mm_max_epi32(x2, lo), hi);
    x3 = _mm_min_epi32(_mm_max_epi32(x3, lo), hi);
    // Mask 0x03 takes the two low 16-bit words, which are lane 0, from the saved row. A large
    // given DC may have wrapped in the multiply, but that lane is discarded here and the other
    // lanes are unaffected.
    if (skip_dc) x0 = _mm_blend_epi16(x0, dc, 0x03);
  } else {
    // The plain function works on c in memory, so the rows must be loaded again before the
    // transform.
    ns_avc::qrtDequant4x4_c(c, ls, qp, skip_dc);
    x0 = _mm_loadu_si128(pc);
    x1 = _mm_loadu_si128(pc + 1);
    x2 = _mm_loadu_si128(pc + 2);
    x3 = _mm_loadu_si128(pc + 3);
  }
  ns_avc::idct::TransformAdd4x4(dst, stride, c, x0, x1, x2, x3);
}

}  // namespace

void qrtRecon4x4_sse41(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                       int skip_dc) {
  Recon4x4(dst, stride, c, ls, qp, skip_dc);
}

void qrtRecon4x4Pair_sse41(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                           int skip_dc) {
  Recon4x4(dst, stride, c, ls, qp, skip_dc);
  // The second block lies four samples to the right, takes the next 16 coefficients, and shares
  // scales, qp and skip_dc with the first.
  Recon4x4(dst + 4, stride, c + 16, ls, qp, skip_dc);
}

void qrtRecon8x8_sse41(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                       int skip_dc) {
  qrtDequant8x8_sse41(c, ls, qp, skip_dc);
  ns_sse2::qrtIdct8x8Add_sse2(dst, stride, c);
}

}  // namespace ns_sse41
