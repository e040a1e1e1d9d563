// AVX2 colour-conversion kernels; each gives its plain function's bytes exactly.
#include <immintrin.h>

#include <cstddef>
#include <cstdlib>

#include "csc/qrt_csc_kernels.h"

namespace ns_avx2 {

namespace {

inline const uint8_t* Row(const uint8_t* p, int stride, int y) { return p + static_cast<ptrdiff_t>(y) * stride; }
inline uint8_t* Row(uint8_t* p, int stride, int y) { return p + static_cast<ptrdiff_t>(y) * stride; }

// Sixteen pixels: Y and upsampled U, V as 16-bit lanes (pixel order) to four-byte pixels
// (full-range Rec. 601, plain rounding).
template <int F>
inline void Pack16(__m256i y, __m256i u, __m256i v, uint8_t* d) {
  const __m256i c128 = _mm256_set1_epi16(128), c64 = _mm256_set1_epi16(64);
  u = _mm256_sub_epi16(u, c128);
  v = _mm256_sub_epi16(v, c128);
  const __m256i r =
      _mm256_add_epi16(y, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(179)), c64), 7));
  const __m256i gt = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(-44)), _mm256_mullo_epi16(v, _mm256_set1_epi16(-91))),
      c64);
  const __m256i g = _mm256_add_epi16(y, _mm256_srai_epi16(gt, 7));
  const __m256i b =
      _mm256_add_epi16(y, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(227)), c64), 7));
  // Per 128-bit lane: bytes 0-7 hold that lane's eight pixels.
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

inline __m256i Widen(const uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Thirty-two chroma values (pixel order, 16-bit) for chroma samples k .. k + 15 of a row:
// nearest, or 3:1 between the padded rows pn and pf (padded index = sample index + 1).
inline void Chroma32(const uint8_t* pn, const uint8_t* pf, bool interp, int k, __m256i* first, __m256i* second) {
  __m256i lo, hi;
  if (interp) {
    const __m256i three = _mm256_set1_epi16(3), eight = _mm256_set1_epi16(8);
    auto sums = [&](int at) { return _mm256_add_epi16(_mm256_mullo_epi16(Widen(pn + at), three), Widen(pf + at)); };
    const __m256i sl = sums(k), sc = sums(k + 1), sr = sums(k + 2);
    const __m256i c3 = _mm256_add_epi16(_mm256_mullo_epi16(sc, three), eight);
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(c3, sl), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(c3, sr), 4);
    lo = _mm256_unpacklo_epi16(even, odd);
    hi = _mm256_unpackhi_epi16(even, odd);
  } else {
    const __m256i c = Widen(pn + k + 1);
    lo = _mm256_unpacklo_epi16(c, c);
    hi = _mm256_unpackhi_epi16(c, c);
  }
  *first = _mm256_permute2x128_si256(lo, hi, 0x20);   // pixels 0-15
  *second = _mm256_permute2x128_si256(lo, hi, 0x31);  // pixels 16-31
}

inline uint8_t Clamp255(int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); }

template <int F>
inline void PixelNearest(uint8_t* d, int y, int u, int v) {
  u -= 128;
  v -= 128;
  const uint8_t r = Clamp255(y + ((179 * v + 64) >> 7));
  const uint8_t g = Clamp255(y + ((-44 * u - 91 * v + 64) >> 7));
  const uint8_t b = Clamp255(y + ((227 * u + 64) >> 7));
  if (F == 5) d[0] = b, d[1] = g, d[2] = r, d[3] = 0;
  else if (F == 10) d[0] = r, d[1] = g, d[2] = b, d[3] = 0;
  else if (F == 6) d[0] = 0, d[1] = r, d[2] = g, d[3] = b;
  else d[0] = 0, d[1] = b, d[2] = g, d[3] = r;
}

void PadRow(uint8_t* dst, const uint8_t* src, int cw) {
  dst[0] = src[0];
  for (int i = 0; i < cw; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 1 + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (i + 32 <= cw ? i : cw - 32))));
  // The overlapping tail above may have stored a shifted copy; rewrite the end exactly.
  const int tail = cw & 31;
  if (tail) {
    for (int i = cw - tail; i < cw; ++i) dst[1 + i] = src[i];
  }
  dst[cw + 1] = src[cw - 1];
}

template <int F>
void I420ToQuad(uint8_t* dst, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h, int ys,
                int cs, ns_vpp::qrtCscFromI420Fn narrow) {
  if (w < 64) {  // below two vector steps
    narrow(dst, ds, y, u, v, w, h, ys, cs);
    return;
  }
  const int cw = w / 2;
  const size_t pad = static_cast<size_t>(cw + 64);
  uint8_t* mem = static_cast<uint8_t*>(std::malloc(4 * pad));
  if (!mem) return;
  uint8_t *un = mem, *uf = mem + pad, *vn = mem + 2 * pad, *vf = mem + 3 * pad;
  for (int i = 0; i < h; ++i) {
    const int n = i / 2;
    const bool interp = i >= 1 && i <= h - 2;
    const int f = (i & 1) ? n + 1 : n - 1;
    PadRow(un, Row(u, cs, n), cw);
    PadRow(vn, Row(v, cs, n), cw);
    if (interp) {
      PadRow(uf, Row(u, cs, f), cw);
      PadRow(vf, Row(v, cs, f), cw);
    }
    const uint8_t* yr = Row(y, ys, i);
    uint8_t* d = Row(dst, ds, i);
    for (int x0 = 0; x0 < w; x0 += 32) {
      const int x = x0 + 32 <= w ? x0 : w - 32;  // the last group ends exactly at the width
      __m256i u0, u1, v0, v1;
      Chroma32(un, uf, interp, x / 2, &u0, &u1);
      Chroma32(vn, vf, interp, x / 2, &v0, &v1);
      Pack16<F>(Widen(yr + x), u0, v0, d + 4 * x);
      Pack16<F>(Widen(yr + x + 16), u1, v1, d + 4 * x + 64);
    }
    // The last eight pixels of every row take the nearest chroma.
    const uint8_t* ur = Row(u, cs, n);
    const uint8_t* vr = Row(v, cs, n);
    for (int x = w - 8; x < w; ++x) PixelNearest<F>(d + 4 * x, yr[x], ur[x / 2], vr[x / 2]);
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
