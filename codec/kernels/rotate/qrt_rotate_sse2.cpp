// SSE2 rotation kernels. Quarter turns transpose square blocks by interleaving (16 x 16 on full
// planes, 8 x 8 on chroma); reading a block's rows bottom-up gives the clockwise turn, storing its
// rows bottom-up the counter-clockwise one. The half turn reverses 16- or 8-byte pieces of each
// row into the mirrored row. All loads and stores are unaligned, so any plane address works.
#include <emmintrin.h>

#include "codec/kernels/rotate/qrt_rotate_kernels.h"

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

// 16 x 16 byte transpose: rows r[0..15] become columns. Interleaving the bytes of rows i and
// i + 8 into rows 2i and 2i + 1 rotates the 8-bit (row, column) index left by one bit; four
// rounds exchange row and column.
inline void Transpose16(__m128i r[16]) {
  __m128i t[16];
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
      t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
    }
    for (int i = 0; i < 8; ++i) {
      r[2 * i] = _mm_unpacklo_epi8(t[i], t[i + 8]);
      r[2 * i + 1] = _mm_unpackhi_epi8(t[i], t[i + 8]);
    }
  }
}

// 8 x 8 byte transpose of r[0..7] (low halves); out[k] holds columns 2k (low) and 2k + 1 (high).
inline void Transpose8(const __m128i r[8], __m128i out[4]) {
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  out[0] = _mm_unpacklo_epi32(b0, b2);
  out[1] = _mm_unpackhi_epi32(b0, b2);
  out[2] = _mm_unpacklo_epi32(b1, b3);
  out[3] = _mm_unpackhi_epi32(b1, b3);
}

// Mode 1 reads each block's rows bottom-up; mode 3 stores the transposed rows bottom-up.
template <bool kClockwise>
void QuarterPlane(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  for (int by = 0; by < h; by += 16)
    for (int bx = 0; bx < w; bx += 16) {
      __m128i r[16];
      for (int k = 0; k < 16; ++k)
        r[k] = Load16(src + (kClockwise ? by + 15 - k : by + k) * ss + bx);
      Transpose16(r);
      for (int x = 0; x < 16; ++x) {
        if (kClockwise)
          Store16(dst + (bx + x) * ds + (h - 16 - by), r[x]);
        else
          Store16(dst + (w - 1 - bx - x) * ds + by, r[x]);
      }
    }
}

template <bool kClockwise>
void QuarterChroma(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  for (int by = 0; by < h; by += 8)
    for (int bx = 0; bx < w; bx += 8) {
      __m128i r[8], c[4];
      for (int k = 0; k < 8; ++k) r[k] = Load8(src + (kClockwise ? by + 7 - k : by + k) * ss + bx);
      Transpose8(r, c);
      for (int x = 0; x < 8; ++x) {
        const __m128i v = x & 1 ? _mm_unpackhi_epi64(c[x >> 1], c[x >> 1]) : c[x >> 1];
        if (kClockwise)
          Store8(dst + (bx + x) * ds + (h - 8 - by), v);
        else
          Store8(dst + (w - 1 - bx - x) * ds + by, v);
      }
    }
}

// Bytes of each 16-bit lane swapped.
inline __m128i SwapBytes(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

inline __m128i Reverse16(__m128i v) {
  v = _mm_shufflelo_epi16(v, 0x1b);
  v = _mm_shufflehi_epi16(v, 0x1b);
  return SwapBytes(_mm_shuffle_epi32(v, 0x4e));
}

inline __m128i Reverse8(__m128i v) { return SwapBytes(_mm_shufflelo_epi16(v, 0x1b)); }

void HalfPlane(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  for (int i = 0; i < h; ++i) {
    const uint8_t* s = src + i * ss;
    uint8_t* d = dst + (h - 1 - i) * ds + w - 16;
    for (int j = 0; j < w; j += 16) Store16(d - j, Reverse16(Load16(s + j)));
  }
}

void HalfChroma(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  for (int i = 0; i < h; ++i) {
    const uint8_t* s = src + i * ss;
    uint8_t* d = dst + (h - 1 - i) * ds + w - 8;
    for (int j = 0; j < w; j += 8) Store8(d - j, Reverse8(Load8(s + j)));
  }
}

}  // namespace

void qrtInitRotateKernelsSse2(ns_vpp::qrtRotateKernels* k) {
  k->plane[0] = QuarterPlane<true>;
  k->plane[1] = HalfPlane;
  k->plane[2] = QuarterPlane<false>;
  k->chroma[0] = QuarterChroma<true>;
  k->chroma[1] = HalfChroma;
  k->chroma[2] = QuarterChroma<false>;
}

}  // namespace ns_sse2
