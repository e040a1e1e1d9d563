// AVX2 kernels: sixteen samples per step for the half-sample filters (the b and h planes of an
// area in one pass);
// reconstruction of two 4x4 blocks at once (one per 128-bit lane) and of an 8x8 block with whole
// rows in registers.
#include <immintrin.h>

#include <cstddef>

#include "codec/kernels/h264/qrt_h264_idct_simd.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avx2 {
namespace {

__m256i Load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

void Store16(uint8_t* p, __m256i v16) {
  const __m256i packed = _mm256_packus_epi16(v16, v16);
  const __m256i ordered = _mm256_permute4x64_epi64(packed, 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(ordered));
}

__m256i Tap6(__m256i s0, __m256i s1, __m256i s2, __m256i s3, __m256i s4, __m256i s5) {
  const __m256i a = _mm256_add_epi16(s0, s5);
  const __m256i b = _mm256_add_epi16(s1, s4);
  const __m256i c = _mm256_add_epi16(s2, s3);
  return _mm256_add_epi16(_mm256_sub_epi16(a, _mm256_add_epi16(b, _mm256_slli_epi16(b, 2))),
                          _mm256_add_epi16(_mm256_slli_epi16(c, 4), _mm256_slli_epi16(c, 2)));
}

__m256i Round5(__m256i v) {
  return _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5);
}

}  // namespace

void qrtLumaFilterH_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  if (w != 16) {
    ns_sse2::qrtLumaFilterH_sse2(src, ss, dst, ds, w, h);
    return;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = src + y * ss;
    Store16(dst + y * ds, Round5(Tap6(Load16(p - 2), Load16(p - 1), Load16(p), Load16(p + 1),
                                      Load16(p + 2), Load16(p + 3))));
  }
}

namespace {

// The centre sample of one row of 16 from the unrounded horizontal sums of the six rows around
// it, in 32-bit lanes: (t0 + t5) - 5 (t1 + t4) + 20 (t2 + t3), each pair sum within 16 bits.
__m256i Centre(__m256i t0, __m256i t1, __m256i t2, __m256i t3, __m256i t4, __m256i t5) {
  const __m256i s = _mm256_add_epi16(t0, t5), p = _mm256_add_epi16(t1, t4),
                q = _mm256_add_epi16(t2, t3);
  const __m256i k1m5 = _mm256_set1_epi32(0xfffb0001), k10 = _mm256_set1_epi16(10),
                r512 = _mm256_set1_epi32(512);
  const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(s, p), k1m5),
                                      _mm256_madd_epi16(_mm256_unpacklo_epi16(q, q), k10));
  const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(s, p), k1m5),
                                      _mm256_madd_epi16(_mm256_unpackhi_epi16(q, q), k10));
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, r512), 10),
                            _mm256_srai_epi32(_mm256_add_epi32(hi, r512), 10));
}

}  // namespace

void qrtLumaFilterC_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  if (w != 16) {
    ns_sse2::qrtLumaFilterC_sse2(src, ss, dst, ds, w, h);
    return;
  }
  auto tap_h = [&](int y) {
    const uint8_t* p = src + y * ss;
    return Tap6(Load16(p - 2), Load16(p - 1), Load16(p), Load16(p + 1), Load16(p + 2),
                Load16(p + 3));
  };
  __m256i t0 = tap_h(-2), t1 = tap_h(-1), t2 = tap_h(0), t3 = tap_h(1), t4 = tap_h(2);
  for (int y = 0; y < h; ++y) {
    const __m256i t5 = tap_h(y + 3);
    Store16(dst + y * ds, Centre(t0, t1, t2, t3, t4, t5));
    t0 = t1;
    t1 = t2;
    t2 = t3;
    t3 = t4;
    t4 = t5;
  }
}

void qrtHalfPlanes_avx2(const uint8_t* src, int ss, uint8_t* b, uint8_t* h, int ds, int w,
                        int rows) {
  for (int x = 0; x < w; x += 16) {
    const uint8_t* p = src + x;
    __m256i r0 = Load16(p - 2 * ss), r1 = Load16(p - ss), r2 = Load16(p), r3 = Load16(p + ss),
            r4 = Load16(p + 2 * ss);
    for (int y = 0; y < rows; ++y, p += ss) {
      const __m256i r5 = Load16(p + 3 * ss);
      const ptrdiff_t at = static_cast<ptrdiff_t>(y) * ds + x;
      Store16(b + at, Round5(Tap6(Load16(p - 2), Load16(p - 1), r2, Load16(p + 1), Load16(p + 2),
                                  Load16(p + 3))));
      Store16(h + at, Round5(Tap6(r0, r1, r2, r3, r4, r5)));
      r0 = r1;
      r1 = r2;
      r2 = r3;
      r3 = r4;
      r4 = r5;
    }
  }
}

void qrtLumaFilterV_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  if (w != 16) {
    ns_sse2::qrtLumaFilterV_sse2(src, ss, dst, ds, w, h);
    return;
  }
  __m256i r0 = Load16(src - 2 * ss), r1 = Load16(src - ss), r2 = Load16(src), r3 = Load16(src + ss),
          r4 = Load16(src + 2 * ss);
  for (int y = 0; y < h; ++y) {
    const __m256i r5 = Load16(src + (y + 3) * ss);
    Store16(dst + y * ds, Round5(Tap6(r0, r1, r2, r3, r4, r5)));
    r0 = r1;
    r1 = r2;
    r2 = r3;
    r3 = r4;
    r4 = r5;
  }
}

namespace {

// Levels within [-2048, 2047] and scales below 2^14, as the SSE4.1 dequantisation needs: products
// shifted by up to 4 stay in 32 bits.
constexpr int kSmall = 1 << 11;

bool Fits(__m256i c, __m256i l) {
  return _mm256_testz_si256(c, _mm256_set1_epi32(-2 * kSmall)) &&
         _mm256_testz_si256(l, _mm256_set1_epi32(-(1 << 14)));
}

// Scales x by l, shifted by qp / 6 - bits (rounded when to the right), clamped to +-2^20.
struct Scaler {
  __m128i cnt;
  __m256i round;
  bool left;
  Scaler(int qp, int bits) {
    const int shift = qp / 6 - bits;
    left = shift >= 0;
    cnt = _mm_cvtsi32_si128(left ? shift : -shift);
    round = _mm256_set1_epi32(left ? 0 : 1 << (-shift - 1));
  }
  __m256i operator()(__m256i x, __m256i l) const {
    const __m256i v = _mm256_mullo_epi32(x, l);
    const __m256i s =
        left ? _mm256_sll_epi32(v, cnt) : _mm256_sra_epi32(_mm256_add_epi32(v, round), cnt);
    return _mm256_min_epi32(_mm256_max_epi32(s, _mm256_set1_epi32(-(1 << 20))),
                            _mm256_set1_epi32(1 << 20));
  }
};

// Eight 32-bit lanes; the unpacks work within each 128-bit half.
struct Lanes256 {
  using V = __m256i;
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static V Sra(V a, int n) { return _mm256_srai_epi32(a, n); }
  static V Lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};

__m256i Residual(__m256i x) {
  return _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(32)), 6);
}

__m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Clip1(prediction + residual) of two registers of 16-bit residuals; the predictions come as
// bytes in the same order.
__m256i AddPack(__m256i res_a, __m128i pred_a, __m256i res_b, __m128i pred_b) {
  return _mm256_packus_epi16(_mm256_adds_epi16(_mm256_cvtepu8_epi16(pred_a), res_a),
                             _mm256_adds_epi16(_mm256_cvtepu8_epi16(pred_b), res_b));
}

__m256i LoadPair(const int32_t* a, const int32_t* b) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

}  // namespace

void qrtRecon4x4Pair_avx2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                          int skip_dc) {
  // Register i holds row i of the left block in its low lane and of the right block in its high lane.
  __m256i x0 = LoadPair(c, c + 16), x1 = LoadPair(c + 4, c + 20), x2 = LoadPair(c + 8, c + 24),
          x3 = LoadPair(c + 12, c + 28);
  const __m128i* pl = reinterpret_cast<const __m128i*>(ls);
  const __m256i l0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(pl)),
                l1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(pl + 1)),
                l2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(pl + 2)),
                l3 = _mm256_broadcastsi128_si256(_mm_loadu_si128(pl + 3));
  const __m256i bias = _mm256_set1_epi32(kSmall);
  // Given DCs are already scaled: only the levels count.
  const int keep = skip_dc ? 0 : -1;
  const __m256i levels0 =
      _mm256_and_si256(x0, _mm256_setr_epi32(keep, -1, -1, -1, keep, -1, -1, -1));
  const __m256i any =
      _mm256_or_si256(_mm256_or_si256(_mm256_add_epi32(levels0, bias), _mm256_add_epi32(x1, bias)),
                      _mm256_or_si256(_mm256_add_epi32(x2, bias), _mm256_add_epi32(x3, bias)));
  if (static_cast<unsigned>(qp) > 51 ||
      !Fits(any, _mm256_or_si256(_mm256_or_si256(l0, l1), _mm256_or_si256(l2, l3)))) {
    ns_sse41::qrtRecon4x4Pair_sse41(dst, stride, c, ls, qp, skip_dc);
    return;
  }
  const __m256i dc = x0;
  const Scaler scale(qp, 4);
  x0 = scale(x0, l0);
  x1 = scale(x1, l1);
  x2 = scale(x2, l2);
  x3 = scale(x3, l3);
  if (skip_dc) x0 = _mm256_blend_epi32(x0, dc, 0x11);
  ns_avc::idct::Idct4x4<Lanes256>(x0, x1, x2, x3);
  // Rows 0-1 and 2-3 of each block as 16-bit residuals, the prediction alike: the low lane holds
  // the left block's samples, the high lane the right block's.
  const __m256i res01 = _mm256_packs_epi32(Residual(x0), Residual(x1));
  const __m256i res23 = _mm256_packs_epi32(Residual(x2), Residual(x3));
  uint8_t* d1 = dst + stride;
  uint8_t* d2 = d1 + stride;
  uint8_t* d3 = d2 + stride;
  const __m256i out = AddPack(res01, _mm_unpacklo_epi32(Load8(dst), Load8(d1)), res23,
                              _mm_unpacklo_epi32(Load8(d2), Load8(d3)));
  const __m128i left = _mm256_castsi256_si128(out), right = _mm256_extracti128_si256(out, 1);
  const __m128i r01 = _mm_unpacklo_epi32(left, right), r23 = _mm_unpackhi_epi32(left, right);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), r01);
  _mm_storeh_pd(reinterpret_cast<double*>(d1), _mm_castsi128_pd(r01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d2), r23);
  _mm_storeh_pd(reinterpret_cast<double*>(d3), _mm_castsi128_pd(r23));
  __m256i* pc = reinterpret_cast<__m256i*>(c);
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i) _mm256_storeu_si256(pc + i, zero);
}

namespace {

// x[r] holds row r of an 8x8 matrix; transposed in place. Inlined, so x stays in registers.
__attribute__((always_inline)) inline void Transpose8(__m256i* x) {
  ns_avc::idct::Transpose4<Lanes256>(x[0], x[1], x[2], x[3]);  // 4x4 quarters within the halves
  ns_avc::idct::Transpose4<Lanes256>(x[4], x[5], x[6], x[7]);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m256i a = x[i], b = x[i + 4];
    x[i] = _mm256_permute2x128_si256(a, b, 0x20);
    x[i + 4] = _mm256_permute2x128_si256(a, b, 0x31);
  }
}

}  // namespace

void qrtRecon8x8_avx2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                      int skip_dc) {
  __m256i* pc = reinterpret_cast<__m256i*>(c);
  const __m256i* pl = reinterpret_cast<const __m256i*>(ls);
  __m256i x[8];
  const __m256i bias = _mm256_set1_epi32(kSmall);
  __m256i any = _mm256_setzero_si256(), anyl = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    x[r] = _mm256_loadu_si256(pc + r);
    any = _mm256_or_si256(any, _mm256_add_epi32(x[r], bias));
    anyl = _mm256_or_si256(anyl, _mm256_loadu_si256(pl + r));
  }
  if (static_cast<unsigned>(qp) <= 51 && Fits(any, anyl)) {
    const Scaler scale(qp, 6);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) x[r] = scale(x[r], _mm256_loadu_si256(pl + r));
  } else {
    ns_avc::qrtDequant8x8_c(c, ls, qp, skip_dc);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) x[r] = _mm256_loadu_si256(pc + r);
  }
  // Rows first: transposed, x[k] holds input k of every row.
  Transpose8(x);
  ns_avc::idct::Pass8<Lanes256>(x);
  Transpose8(x);
  ns_avc::idct::Pass8<Lanes256>(x);
#pragma GCC unroll 2
  for (int r = 0; r < 8; r += 4) {
    // Rows r, r + 1 and r + 2, r + 3 as 16-bit residuals in row order, the prediction alike.
    const __m256i res01 =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(Residual(x[r]), Residual(x[r + 1])), 0xd8);
    const __m256i res23 =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(Residual(x[r + 2]), Residual(x[r + 3])), 0xd8);
    uint8_t* d0 = dst + r * stride;
    uint8_t* d1 = d0 + stride;
    uint8_t* d2 = d1 + stride;
    uint8_t* d3 = d2 + stride;
    // Lanes: low = rows r, r + 2; high = rows r + 1, r + 3.
    const __m256i out = AddPack(res01, _mm_unpacklo_epi64(Load8(d0), Load8(d1)), res23,
                                _mm_unpacklo_epi64(Load8(d2), Load8(d3)));
    const __m128i lo = _mm256_castsi256_si128(out), hi = _mm256_extracti128_si256(out, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d0), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), hi);
    _mm_storeh_pd(reinterpret_cast<double*>(d2), _mm_castsi128_pd(lo));
    _mm_storeh_pd(reinterpret_cast<double*>(d3), _mm_castsi128_pd(hi));
  }
  const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) _mm256_storeu_si256(pc + r, zero);
}

}  // namespace ns_avx2
