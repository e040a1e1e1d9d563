// AVX2 difference maps of the DCC filter: absolute differences 32 columns at a time through
// unsigned saturating subtractions, the columns a vector step cannot take done one by one.
#include <immintrin.h>

#include "codec/kernels/dcc/qrt_dcc_kernels.h"

namespace ns_avx2 {
namespace {

inline __m256i AbsDiff(const uint8_t* a, const uint8_t* b) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

inline uint8_t Absd(int a, int b) { return static_cast<uint8_t>(a > b ? a - b : b - a); }

// out[c] = |x[c] - y[c + shift]| for c in [from, to).
void DiffRow(const uint8_t* x, const uint8_t* y, int shift, uint8_t* out, int from, int to) {
  int c = from;
  for (; c + 32 <= to; c += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), AbsDiff(x + c, y + c + shift));
  for (; c < to; ++c) out[c] = Absd(x[c], y[c + shift]);
}

void Maps(const uint8_t* s, ptrdiff_t ss, uint8_t* a, uint8_t* d, uint8_t* v, uint8_t* h, int w,
          int rows) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = s + r * ss;
    const uint8_t* q = p + ss;
    const ptrdiff_t o = static_cast<ptrdiff_t>(r) * w;
    DiffRow(p, p, 1, h + o, 0, w - 1);
    h[o + w - 1] = 0;
    if (r + 1 >= rows) {
      for (int c = 0; c < w; ++c) a[o + c] = d[o + c] = v[o + c] = 0;
      continue;
    }
    a[o] = 0, d[o + w - 1] = 0;
    DiffRow(p, q, -1, a + o, 1, w);
    DiffRow(p, q, 1, d + o, 0, w - 1);
    DiffRow(p, q, 0, v + o, 0, w);
  }
}

}  // namespace

void qrtInitDccKernelsAvx2(ns_vpp::qrtDccKernels* k) { k->maps = Maps; }

}  // namespace ns_avx2
