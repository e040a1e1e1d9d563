// AVX2 colour-conversion kernels; each gives its plain function's bytes exactly.
#include <immintrin.h>

#include <cstddef>
#include <cstdlib>

#include "csc/qrt_csc_kernels.h"

namespace ns_avx2 {

namespace {

inline const uint8_t* Row(const uint8_t* p, int stride, int y) { return p + static_cast<ptrdiff_t>(y) * stride; }
inline uint8_t* Row(uint8_t* p, int stride, int y) { return p + static_cast<ptrdiff_t>(y) * stride; }

// Sixteen pixels of Y, U, V to four-byte pixels (full-range Rec. 601, plain rounding).
template <int F>
inline void Convert16(const uint8_t* yp, const uint8_t* up, const uint8_t* vp, uint8_t* d) {
  const __m256i c128 = _mm256_set1_epi16(128), c64 = _mm256_set1_epi16(64);
  const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yp)));
  const __m256i u = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(up))), c128);
  const __m256i v = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vp))), c128);
  const __m256i r =
      _mm256_add_epi16(y, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(179)), c64), 7));
  const __m256i gt = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(-44)), _mm256_mullo_epi16(v, _mm256_set1_epi16(-91))),
      c64);
  const __m256i g = _mm256_add_epi16(y, _mm256_srai_epi16(gt, 7));
  const __m256i b =
      _mm256_add_epi16(y, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(227)), c64), 7));
  // Per 128-bit lane: bytes 0-7 hold pixels 0-7 of that lane's half.
  const __m256i r8 = _mm256_packus_epi16(r, r), g8 = _mm256_packus_epi16(g, g), b8 = _mm256_packus_epi16(b, b);
  const __m256i z = _mm256_setzero_si256();
  __m256i lo, hi;
  if (F == 5) {
    lo = _mm256_unpacklo_epi8(b8, g8), hi = _mm256_unpacklo_epi8(r8, z);
  } else if (F == 10) {
    lo = _mm256_unpacklo_epi8(r8, g8), hi = _mm256_unpacklo_epi8(b8, z);
  } else if (F == 6) {
    lo = _mm256_unpacklo_epi8(z, r8), hi = _mm256_unpacklo_epi8(g8, b8);
  } else {
    lo = _mm256_unpacklo_epi8(z, b8), hi = _mm256_unpacklo_epi8(g8, r8);
  }
  const __m256i p0 = _mm256_unpacklo_epi16(lo, hi);  // pixels 0-3 | 8-11
  const __m256i p1 = _mm256_unpackhi_epi16(lo, hi);  // pixels 4-7 | 12-15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), _mm256_permute2x128_si256(p0, p1, 0x31));
}

template <int F>
void I420ToQuad(uint8_t* dst, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h, int ys,
                int cs, ns_vpp::qrtCscFromI420Fn narrow) {
  if (w < 16) {  // below one vector step
    narrow(dst, ds, y, u, v, w, h, ys, cs);
    return;
  }
  const size_t pad = static_cast<size_t>(w / 2 + 16);
  uint8_t* mem = static_cast<uint8_t*>(std::malloc(2 * pad + 2 * static_cast<size_t>(w)));
  if (!mem) return;
  uint8_t *pn = mem, *pf = mem + pad, *uu = mem + 2 * pad, *vv = uu + w;
  for (int i = 0; i < h; ++i) {
    const int n = i / 2;
    const bool interp = i >= 1 && i <= h - 2;
    const int f = (i & 1) ? n + 1 : n - 1;
    ns_sse2::qrtCscUpsampleRowSse2(Row(u, cs, n), interp ? Row(u, cs, f) : nullptr, interp, pn, pf, uu, w);
    ns_sse2::qrtCscUpsampleRowSse2(Row(v, cs, n), interp ? Row(v, cs, f) : nullptr, interp, pn, pf, vv, w);
    const uint8_t* yr = Row(y, ys, i);
    uint8_t* d = Row(dst, ds, i);
    for (int x0 = 0; x0 < w; x0 += 16) {
      const int x = x0 + 16 <= w ? x0 : w - 16;
      Convert16<F>(yr + x, uu + x, vv + x, d + 4 * x);
    }
  }
  std::free(mem);
}

// The SSE2 kernels serve rows narrower than one AVX2 step.
ns_vpp::qrtCscFromI420Fn g_narrow[4];

void I420ToRgbx(uint8_t* d, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h, int ys, int cs) {
  I420ToQuad<10>(d, ds, y, u, v, w, h, ys, cs, g_narrow[0]);
}
void I420ToBgrx(uint8_t* d, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h, int ys, int cs) {
  I420ToQuad<5>(d, ds, y, u, v, w, h, ys, cs, g_narrow[1]);
}
void I420ToXrgb(uint8_t* d, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h, int ys, int cs) {
  I420ToQuad<6>(d, ds, y, u, v, w, h, ys, cs, g_narrow[2]);
}
void I420ToXbgr(uint8_t* d, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h, int ys, int cs) {
  I420ToQuad<11>(d, ds, y, u, v, w, h, ys, cs, g_narrow[3]);
}

}  // namespace

}  // namespace ns_avx2

namespace ns_vpp {

void qrtInitCscKernelsAvx2(qrtCscKernels* k) {
  using namespace ns_avx2;
  // Entries 2-5 hold formats 10, 5, 6, 11; whatever they held becomes the narrow-row fallback.
  g_narrow[0] = k->i420_to_rgb[2];
  g_narrow[1] = k->i420_to_rgb[3];
  g_narrow[2] = k->i420_to_rgb[4];
  g_narrow[3] = k->i420_to_rgb[5];
  k->i420_to_rgb[2] = I420ToRgbx;
  k->i420_to_rgb[3] = I420ToBgrx;
  k->i420_to_rgb[4] = I420ToXrgb;
  k->i420_to_rgb[5] = I420ToXbgr;
}

}  // namespace ns_vpp
