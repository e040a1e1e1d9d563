// SSE4.1 dequantisation: four 32-bit products per step. Blocks with a coefficient of 2^11 or more
// (rare outside escape codes) go to the plain function, so the 32-bit lanes never overflow.
#include <smmintrin.h>

#include "h264/qrt_h264_kernels.h"

namespace ns_sse41 {
namespace {

constexpr int kSmall = 1 << 11;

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
  const __m128i lo = _mm_set1_epi32(-(1 << 20)), hi = _mm_set1_epi32(1 << 20);
  if (shift >= 0) {
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    for (int k = 0; k < n; k += 4) {
      __m128i* p = reinterpret_cast<__m128i*>(c + k);
      const __m128i v = _mm_mullo_epi32(_mm_loadu_si128(p), _mm_loadu_si128(reinterpret_cast<const __m128i*>(ls + k)));
      _mm_storeu_si128(p, _mm_min_epi32(_mm_max_epi32(_mm_sll_epi32(v, cnt), lo), hi));
    }
  } else {
    const __m128i cnt = _mm_cvtsi32_si128(-shift);
    const __m128i round = _mm_set1_epi32(1 << (-shift - 1));
    for (int k = 0; k < n; k += 4) {
      __m128i* p = reinterpret_cast<__m128i*>(c + k);
      const __m128i v = _mm_mullo_epi32(_mm_loadu_si128(p), _mm_loadu_si128(reinterpret_cast<const __m128i*>(ls + k)));
      _mm_storeu_si128(p, _mm_min_epi32(_mm_max_epi32(_mm_sra_epi32(_mm_add_epi32(v, round), cnt), lo), hi));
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
  const int32_t dc = c[0];
  Dequant(c, ls, 16, qp / 6 - 4);
  if (skip_dc) c[0] = dc;
}

void qrtDequant8x8_sse41(int32_t* c, const int32_t* ls, int qp, int skip_dc) {
  if (qp < 0 || qp > 51 || !AllSmall(c, 64) || !ScalesSmall(ls, 64)) {
    ns_avc::qrtDequant8x8_c(c, ls, qp, skip_dc);
    return;
  }
  Dequant(c, ls, 64, qp / 6 - 6);
}

}  // namespace ns_sse41
