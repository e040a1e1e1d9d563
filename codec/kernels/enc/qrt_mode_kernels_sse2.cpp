// SSE2 texture measure, macroblock copy and quarter-size picture; unaligned loads and stores throughout.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/kernels/enc/qrt_mode_kernels.h"

namespace ns_sse2 {

namespace {
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
}  // namespace

int qrtMbTexture16x16_sse2(const uint8_t* src, int stride) {
  const __m128i z = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  int sum = 0, squares = 0;
  for (int by = 0; by < 4; ++by) {
    const uint8_t* p = src + 4 * by * stride;
    // Column sums of four rows as 16-bit lanes, low and high 8 columns.
    __m128i lo = z, hi = z;
    for (int y = 0; y < 4; ++y) {
      const __m128i r = Load16(p + y * stride);
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(r, z));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(r, z));
    }
    // Pairs of columns, then pairs of pairs: the four 4x4 sums of the band.
    const __m128i pl = _mm_madd_epi16(lo, ones), ph = _mm_madd_epi16(hi, ones);
    const __m128i sums =
        _mm_add_epi32(_mm_unpacklo_epi64(_mm_shuffle_epi32(pl, 0x08), _mm_shuffle_epi32(ph, 0x08)),
                      _mm_unpacklo_epi64(_mm_shuffle_epi32(pl, 0x0d), _mm_shuffle_epi32(ph, 0x0d)));
    const __m128i m = _mm_srli_epi32(sums, 4);
    const __m128i sq = _mm_madd_epi16(m, m);  // means fit 16 bits, upper halves are zero
    alignas(16) int32_t mv[4], sv[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(mv), m);
    _mm_store_si128(reinterpret_cast<__m128i*>(sv), sq);
    sum += mv[0] + mv[1] + mv[2] + mv[3];
    squares += sv[0] + sv[1] + sv[2] + sv[3];
  }
  return squares - ((sum * sum) >> 4);
}

void qrtCopyMb_sse2(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride,
                    uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v) {
  for (int y = 0; y < 16; ++y) Store16(dst_y + y * dst_stride, Load16(src_y + y * src_stride));
  const int ds = dst_stride / 2, ss = src_stride / 2;
  for (int y = 0; y < 8; ++y) {
    Store8(dst_u + y * ds, Load8(src_u + y * ss));
    Store8(dst_v + y * ds, Load8(src_v + y * ss));
  }
}

void qrtQuarter_sse2(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                     int height) {
  const __m128i z = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i round = _mm_set1_epi32(8);
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(4 * y) * src_stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    int x = 0;
    // Four outputs from 16 columns: column sums of four rows in 16-bit lanes, pairs of columns
    // added into 32-bit lanes, then neighbouring pairs.
    for (; x + 4 <= width; x += 4) {
      __m128i lo = z, hi = z;
      for (int r = 0; r < 4; ++r) {
        const __m128i v = Load16(s + r * src_stride + 4 * x);
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, z));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, z));
      }
      const __m128i plo = _mm_madd_epi16(lo, ones), phi = _mm_madd_epi16(hi, ones);
      // Lanes 0 and 2 hold the sums of four columns.
      const __m128i qlo = _mm_add_epi32(plo, _mm_srli_epi64(plo, 32));
      const __m128i qhi = _mm_add_epi32(phi, _mm_srli_epi64(phi, 32));
      __m128i sums = _mm_unpacklo_epi64(_mm_shuffle_epi32(qlo, _MM_SHUFFLE(3, 1, 2, 0)),
                                        _mm_shuffle_epi32(qhi, _MM_SHUFFLE(3, 1, 2, 0)));
      sums = _mm_srli_epi32(_mm_add_epi32(sums, round), 4);
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(sums, z), z);
      const int four = _mm_cvtsi128_si32(packed);
      std::memcpy(d + x, &four, 4);
    }
    for (; x < width; ++x) {
      int sum = 8;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) sum += s[r * src_stride + 4 * x + c];
      d[x] = static_cast<uint8_t>(sum >> 4);
    }
  }
}

}  // namespace ns_sse2
