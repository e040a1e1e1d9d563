// SSE4.1 row search of 16x16 blocks: the SADs of eight neighbouring positions per group from
// four multiple-SAD instructions per row. The costs and the choice are the plain ones.
#include <smmintrin.h>

#include "codec/kernels/enc/qrt_line_search_impl.h"
#include "codec/kernels/enc/qrt_mode_kernels.h"

namespace ns_sse41 {

namespace {

inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// SADs of the 16x16 source against the reference at positions first .. first + 7; reads each
// reference row from first to first + 23.
inline void SadGroup16x16(const uint8_t* src, int ss, const uint8_t* ref, int rs, int first,
                          uint32_t* out) {
  __m128i acc = _mm_setzero_si128();
  const uint8_t* r = ref + first;
  for (int y = 0; y < 16; ++y, src += ss, r += rs) {
    const __m128i s = Load16(src);
    const __m128i a = Load16(r), b = Load16(r + 8);
    acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(a, s, 0));  // source columns 0-3
    acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(a, s, 5));  // 4-7 against reference + 4
    acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(b, s, 2));  // 8-11 against reference + 8
    acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(b, s, 7));  // 12-15 against reference + 12
  }
  // At most 65280 per lane: the 16-bit sums are exact.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(acc, _mm_setzero_si128()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4),
                   _mm_unpackhi_epi16(acc, _mm_setzero_si128()));
}

}  // namespace

void qrtSearchRow16x16_sse41(int count, const uint8_t* src, int src_stride, const uint8_t* ref,
                             int ref_stride, ns_avc::qrtBlockCostFn, const uint16_t* table,
                             int x_index, int y_index, int threshold, uint32_t* best, int* offset) {
  ns_avc::line_search::SearchRow(count, table, x_index, y_index, threshold, best, offset,
                                 [&](int first, uint32_t* sads) {
                                   SadGroup16x16(src, src_stride, ref, ref_stride, first, sads);
                                 });
}

}  // namespace ns_sse41
