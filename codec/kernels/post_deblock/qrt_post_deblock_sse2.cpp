// SSE2 post-deblocking kernels. Smoothing: 16 columns at a time, the row stage reading the column
// stage's results from a scratch row. Flat-area filters: window sums of 8 centres at a time in
// 16-bit (sums) and 32-bit (squares) lanes; along rows from a copy of the unfiltered row, along
// columns with running sums down strips of 8 columns and a ring of the unfiltered rows. Lines
// and columns a vector step cannot take are done by the plain line filter.
#include <emmintrin.h>

#include <cstring>

#include "codec/kernels/post_deblock/qrt_post_deblock_kernels.h"

namespace ns_sse2 {
namespace {

using ns_vpp::kQrtPostDeblockMaxWidth;
using ns_vpp::qrtPostDeblockTap5;

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Non-zero bytes where |x - m| > d.
inline __m128i Far(__m128i x, __m128i m, __m128i d) {
  return _mm_subs_epu8(_mm_or_si128(_mm_subs_epu8(x, m), _mm_subs_epu8(m, x)), d);
}

inline __m128i Tap5(__m128i a, __m128i b, __m128i m, __m128i e, __m128i f, __m128i d) {
  const __m128i z = _mm_setzero_si128();
  const __m128i far = _mm_or_si128(_mm_or_si128(Far(a, m, d), Far(b, m, d)),
                                   _mm_or_si128(Far(e, m, d), Far(f, m, d)));
  const __m128i keep_mean = _mm_cmpeq_epi8(far, z);
  const __m128i four = _mm_set1_epi16(4);
  auto half = [&](auto unpack) {
    __m128i s = _mm_add_epi16(_mm_add_epi16(unpack(a, z), unpack(b, z)),
                              _mm_add_epi16(unpack(e, z), unpack(f, z)));
    s = _mm_add_epi16(s, _mm_add_epi16(_mm_slli_epi16(unpack(m, z), 2), four));
    return _mm_srli_epi16(s, 3);
  };
  const __m128i mean =
      _mm_packus_epi16(half([](__m128i x, __m128i y) { return _mm_unpacklo_epi8(x, y); }),
                       half([](__m128i x, __m128i y) { return _mm_unpackhi_epi8(x, y); }));
  return _mm_or_si128(_mm_and_si128(keep_mean, mean), _mm_andnot_si128(keep_mean, m));
}

// out[c] for c in [from, to): the 5-tap rule on p[c - 2 step] .. p[c + 2 step]; out and p do
// not overlap.
void Row5(const uint8_t* p, ptrdiff_t step, uint8_t* out, int from, int to, int d) {
  const __m128i dv = _mm_set1_epi8(static_cast<char>(d));
  auto block = [&](int c) {
    const uint8_t* q = p + c;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c),
                     Tap5(Load(q - 2 * step), Load(q - step), Load(q), Load(q + step),
                          Load(q + 2 * step), dv));
  };
  if (to - from < 16) {
    for (int c = from; c < to; ++c)
      out[c] = qrtPostDeblockTap5(p[c - 2 * step], p[c - step], p[c], p[c + step],
                                  p[c + 2 * step], d);
    return;
  }
  for (int c = from; c + 16 <= to; c += 16) block(c);
  if ((to - from) % 16) block(to - 16);
}

}  // namespace

void qrtPostDeblockSmoothSse2(const uint8_t* src, uint8_t* dst, ptrdiff_t ss, ptrdiff_t ds,
                              int rows, int w, int d) {
  alignas(16) uint8_t v[kQrtPostDeblockMaxWidth];
  for (int r = 0; r < rows; ++r) {
    uint8_t* o = dst + r * ds;
    Row5(src + r * ss, ss, v, 0, w, d);
    if (w < 5) {
      std::memcpy(o, v, static_cast<size_t>(w));
      continue;
    }
    Row5(v, 1, o, 2, w - 2, d);
    o[0] = v[0], o[1] = v[1], o[w - 2] = v[w - 2], o[w - 1] = v[w - 1];
  }
}

namespace {

// 32-bit squares of the low and high four 16-bit lanes.
inline void Squares(__m128i x, __m128i* lo, __m128i* hi) {
  const __m128i l = _mm_mullo_epi16(x, x), h = _mm_mulhi_epu16(x, x);
  *lo = _mm_unpacklo_epi16(l, h), *hi = _mm_unpackhi_epi16(l, h);
}

// Eight results from the centre samples x, window sums s (16-bit) and squares q (32-bit).
inline __m128i Flat8(__m128i x, __m128i s, __m128i qlo, __m128i qhi, __m128i t) {
  __m128i slo, shi;
  Squares(s, &slo, &shi);
  auto below = [&](__m128i q, __m128i ss) {
    const __m128i v = _mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(q, 4), q), ss);
    return _mm_cmplt_epi32(v, t);
  };
  const __m128i take = _mm_packs_epi32(below(qlo, slo), below(qhi, shi));
  const __m128i mean = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, s), _mm_set1_epi16(8)), 4);
  return _mm_or_si128(_mm_and_si128(take, mean), _mm_andnot_si128(take, x));
}

inline __m128i Widen8(const uint8_t* p) { return _mm_unpacklo_epi8(Load8(p), _mm_setzero_si128()); }

}  // namespace

void qrtPostDeblockFlatHSse2(uint8_t* p, ptrdiff_t stride, int rows, int n, int t) {
  if (n < 24) {
    for (int r = 0; r < rows; ++r) ns_vpp::qrtPostDeblockFlatLine(p + r * stride, 1, n, t);
    return;
  }
  alignas(16) uint8_t orig[kQrtPostDeblockMaxWidth];
  const __m128i tv = _mm_set1_epi32(t);
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = p + r * stride;
    std::memcpy(orig, row, static_cast<size_t>(n));
    auto block = [&](int c) {
      __m128i s = _mm_setzero_si128(), qlo = s, qhi = s;
      for (int k = -7; k <= 7; ++k) {
        const __m128i x = Widen8(orig + c + k);
        __m128i lo, hi;
        Squares(x, &lo, &hi);
        s = _mm_add_epi16(s, x), qlo = _mm_add_epi32(qlo, lo), qhi = _mm_add_epi32(qhi, hi);
      }
      const __m128i out = Flat8(Widen8(orig + c), s, qlo, qhi, tv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row + c), _mm_packus_epi16(out, out));
    };
    // Centres 8 .. n - 9; the last block may overlap the one before (it reads the copy).
    for (int c = 8; c + 8 <= n - 8; c += 8) block(c);
    if ((n - 16) % 8) block(n - 16);
  }
}

void qrtPostDeblockFlatVSse2(uint8_t* p, ptrdiff_t stride, int n, int w, int t) {
  if (n < 17) return;
  const __m128i tv = _mm_set1_epi32(t);
  int c = 0;
  for (; c + 8 <= w; c += 8) {
    uint8_t* col = p + c;
    __m128i ring[16];
    __m128i s = _mm_setzero_si128(), qlo = s, qhi = s;
    auto add = [&](__m128i x, bool in) {
      __m128i lo, hi;
      Squares(x, &lo, &hi);
      if (in) {
        s = _mm_add_epi16(s, x), qlo = _mm_add_epi32(qlo, lo), qhi = _mm_add_epi32(qhi, hi);
      } else {
        s = _mm_sub_epi16(s, x), qlo = _mm_sub_epi32(qlo, lo), qhi = _mm_sub_epi32(qhi, hi);
      }
    };
    for (int i = 1; i < 15; ++i) add(ring[i & 15] = Widen8(col + i * stride), true);
    for (int r = 8; r <= n - 9; ++r) {
      add(ring[(r + 7) & 15] = Widen8(col + (r + 7) * stride), true);
      const __m128i out = Flat8(ring[r & 15], s, qlo, qhi, tv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(col + r * stride), _mm_packus_epi16(out, out));
      add(ring[(r - 7) & 15], false);
    }
  }
  for (; c < w; ++c) ns_vpp::qrtPostDeblockFlatLine(p + c, stride, n, t);
}

void qrtInitPostDeblockKernelsSse2(ns_vpp::qrtPostDeblockKernels* k) {
  k->smooth = qrtPostDeblockSmoothSse2;
  k->flat_h = qrtPostDeblockFlatHSse2;
  k->flat_v = qrtPostDeblockFlatVSse2;
}

}  // namespace ns_sse2
