// AVX2 kernels of the DCC filter: the difference maps (absolute differences 32 columns at a time
// through unsigned saturating subtractions, the columns a vector step cannot take done one by
// one) and the luma kernel (the shared vector form over sixteen 16-bit lanes).
#include <immintrin.h>

#include "codec/kernels/dcc/qrt_dcc_kernels.h"
#include "codec/kernels/dcc/qrt_dcc_luma_simd.h"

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

struct Lanes {
  using V = __m256i;
  static constexpr int kN = 16;
  static V Load(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static void StoreBytes(uint8_t* p, V v) {
    const V b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(b));
  }
  // Bytes e0 o0 e1 o1 ... from lanes below 256.
  static void StorePairs(uint8_t* p, V e, V o) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_or_si256(e, _mm256_slli_epi16(o, 8)));
  }
  static V Set1(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
  static V Add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V SubSat(V a, V b) { return _mm256_subs_epu16(a, b); }
  static V Mul(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V Avg(V a, V b) { return _mm256_avg_epu16(a, b); }
  static V MinU(V a, V b) { return _mm256_min_epu16(a, b); }
  // Unsigned a > b: both biased into the signed range.
  static V GtU(V a, V b) {
    const V bias = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    return _mm256_cmpgt_epi16(_mm256_xor_si256(a, bias), _mm256_xor_si256(b, bias));
  }
  static V Blend(V a, V b, V take_b) { return _mm256_blendv_epi8(a, b, take_b); }
  template <int n>
  static V Srli(V v) {
    return _mm256_srli_epi16(v, n);
  }
  template <int n>
  static V Slli(V v) {
    return _mm256_slli_epi16(v, n);
  }
};

void Luma(const uint8_t* work, int64_t m, const uint8_t* src, ptrdiff_t ss, uint8_t* dst,
          ptrdiff_t ds, int w, int rows) {
  ns_vpp::dcc_simd::DccLuma<Lanes>(work, m, src, ss, dst, ds, w, rows,
                                   ns_vpp::qrtDccPlainKernels().luma);
}

}  // namespace

void qrtInitDccKernelsAvx2(ns_vpp::qrtDccKernels* k) {
  k->maps = Maps;
  k->luma = Luma;
}

}  // namespace ns_avx2
