// SSE4.1 luma kernel of the DCC filter: the shared vector form over eight 16-bit lanes (unsigned
// minimum and maximum, byte blends and zero-extending loads are SSE4.1).
#include <smmintrin.h>

#include "codec/kernels/dcc/qrt_dcc_kernels.h"
#include "codec/kernels/dcc/qrt_dcc_luma_simd.h"

namespace ns_sse41 {
namespace {

struct Lanes {
  using V = __m128i;
  static constexpr int kN = 8;
  static V Load(const uint8_t* p) {
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static void StoreBytes(uint8_t* p, V v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
  }
  // Bytes e0 o0 e1 o1 ... from lanes below 256.
  static void StorePairs(uint8_t* p, V e, V o) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(e, _mm_slli_epi16(o, 8)));
  }
  static V Set1(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  static V Add(V a, V b) { return _mm_add_epi16(a, b); }
  static V SubSat(V a, V b) { return _mm_subs_epu16(a, b); }
  static V Mul(V a, V b) { return _mm_mullo_epi16(a, b); }
  static V Avg(V a, V b) { return _mm_avg_epu16(a, b); }
  static V MinU(V a, V b) { return _mm_min_epu16(a, b); }
  // Unsigned a > b: both biased into the signed range.
  static V GtU(V a, V b) {
    const V bias = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    return _mm_cmpgt_epi16(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias));
  }
  static V Blend(V a, V b, V take_b) { return _mm_blendv_epi8(a, b, take_b); }
  template <int n>
  static V Srli(V v) {
    return _mm_srli_epi16(v, n);
  }
  template <int n>
  static V Slli(V v) {
    return _mm_slli_epi16(v, n);
  }
};

void Luma(const uint8_t* work, int64_t m, const uint8_t* src, ptrdiff_t ss, uint8_t* dst,
          ptrdiff_t ds, int w, int rows) {
  ns_vpp::dcc_simd::DccLuma<Lanes>(work, m, src, ss, dst, ds, w, rows,
                                   ns_vpp::qrtDccPlainKernels().luma);
}

}  // namespace

void qrtInitDccKernelsSse41(ns_vpp::qrtDccKernels* k) { k->luma = Luma; }

}  // namespace ns_sse41
