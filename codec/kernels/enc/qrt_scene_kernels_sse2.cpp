// SSE2 changed-block count: pairs of blocks per 16-sample load, then the odd last block.
// Macroblock equality: the XOR of every row pair ORed together, one test for luma (a changed
// macroblock leaves before its chroma is read) and one for U and V side by side.
#include <emmintrin.h>

#include "codec/kernels/enc/qrt_scene_kernels.h"

namespace ns_sse2 {

uint32_t qrtCountChangedBlocks8x8_sse2(int blocks_per_row, int block_rows, const uint8_t* cur,
                                       int cur_stride, const uint8_t* ref, int ref_stride,
                                       int threshold) {
  uint32_t n = 0;
  // SSE2 has no 64-bit greater-than compare, so the test runs on 32-bit lanes; the sums fit in the
  // low 32 bits of their 64-bit lanes.
  const __m128i thr = _mm_set1_epi32(threshold);
  for (int r = 0; r < block_rows; ++r) {
    const uint8_t* a = cur + static_cast<intptr_t>(8 * r) * cur_stride;
    const uint8_t* b = ref + static_cast<intptr_t>(8 * r) * ref_stride;
    int c = 0;
    // With 5 blocks per row, the pairs start at 0 and 2, and block 4 is left for the single step.
    for (; c + 2 <= blocks_per_row; c += 2) {
      __m128i sad = _mm_setzero_si128();
      for (int y = 0; y < 8; ++y) {
        const __m128i x =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * cur_stride + 8 * c));
        const __m128i z =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * ref_stride + 8 * c));
        sad = _mm_add_epi64(sad, _mm_sad_epu8(x, z));
      }
      // Lanes 0 and 2 hold the two block sums (each below 2^15).
      const int over = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(sad, thr))) & 0x5;
      // Bit 0 stands for the first block and bit 2 for the second, so a mask of 5 adds 1 + 1 = 2.
      // Lanes 1 and 3 are masked off because their zeros would exceed a negative threshold.
      n += static_cast<uint32_t>((over & 1) + (over >> 2));
    }
    // A 16-byte load would run past the last block, so this loads 8 bytes at a time and packs two
    // rows into one register.
    if (c < blocks_per_row) {
      __m128i sad = _mm_setzero_si128();
      for (int y = 0; y < 8; y += 2) {
        const uint8_t* pa = a + y * cur_stride + 8 * c;
        const uint8_t* pb = b + y * ref_stride + 8 * c;
        const __m128i x =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa + cur_stride)));
        const __m128i z =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pb)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pb + ref_stride)));
        sad = _mm_add_epi64(sad, _mm_sad_epu8(x, z));
      }
      // Adds the odd rows' sum in the high half to the even rows' sum in the low half before the
      // scalar compare.
      sad = _mm_add_epi64(sad, _mm_srli_si128(sad, 8));
      if (_mm_cvtsi128_si32(sad) > threshold) ++n;
    }
  }
  return n;
}

namespace {
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
// Each zero byte sets one bit of the 16-bit mask, so 0xffff means that no byte holds a difference.
inline bool Zero(__m128i x) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) == 0xffff;
}
}  // namespace

bool qrtEqualMb_sse2(const ns_avc::qrtMbSamples& a, const ns_avc::qrtMbSamples& b) {
  // XOR leaves a set bit wherever two samples differ, and OR keeps it, so d is zero only while
  // every row so far has matched.
  __m128i d = _mm_setzero_si128();
  const uint8_t *ay = a.y, *by = b.y;
  for (int y = 0; y < 16; ++y, ay += a.y_stride, by += b.y_stride)
    d = _mm_or_si128(d, _mm_xor_si128(Load16(ay), Load16(by)));
  // Past this test d is known to be zero, so the chroma loop can go on using it without a reset.
  if (!Zero(d)) return false;
  const uint8_t *au = a.u, *av = a.v, *bu = b.u, *bv = b.v;
  for (int y = 0; y < 8; ++y) {
    // U fills the low 8 bytes and V the high 8, in the same order for a and b, so a single XOR
    // compares both planes. The 8-byte loads stay within each chroma row.
    d = _mm_or_si128(d, _mm_xor_si128(_mm_unpacklo_epi64(Load8(au), Load8(av)),
                                      _mm_unpacklo_epi64(Load8(bu), Load8(bv))));
    au += a.u_stride;
    av += a.v_stride;
    bu += b.u_stride;
    bv += b.v_stride;
  }
  return Zero(d);
}

}  // namespace ns_sse2
