// Plain changed-block count, macroblock equality and their installation.
#include <cstdlib>
#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_scene_kernels.h"

namespace ns_avc {

namespace {
// At most 16 * 255 = 4080, so four of these add up to an 8x8 SAD of no more than 16320.
int Sad4x4(const uint8_t* a, int as, const uint8_t* b, int bs) {
  int s = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) s += std::abs(a[y * as + x] - b[y * bs + x]);
  return s;
}
}  // namespace

uint32_t qrtCountChangedBlocks8x8_c(int blocks_per_row, int block_rows, const uint8_t* cur,
                                    int cur_stride, const uint8_t* ref, int ref_stride,
                                    int threshold) {
  uint32_t n = 0;
  for (int r = 0; r < block_rows; ++r) {
    for (int c = 0; c < blocks_per_row; ++c) {
      // The cast widens the row offset before the multiplication by the stride, so a large plane
      // does not overflow int.
      const uint8_t* a = cur + static_cast<intptr_t>(8 * r) * cur_stride + 8 * c;
      const uint8_t* b = ref + static_cast<intptr_t>(8 * r) * ref_stride + 8 * c;
      const int sad =
          Sad4x4(a, cur_stride, b, ref_stride) + Sad4x4(a + 4, cur_stride, b + 4, ref_stride) +
          Sad4x4(a + 4 * cur_stride, cur_stride, b + 4 * ref_stride, ref_stride) +
          Sad4x4(a + 4 * cur_stride + 4, cur_stride, b + 4 * ref_stride + 4, ref_stride);
      // Strictly greater: a block whose SAD equals the threshold does not count. The vector forms
      // must keep this rule to return the same number.
      if (sad > threshold) ++n;
    }
  }
  return n;
}

// Later tests override earlier ones, so AVX2 wins over SSE2 when both bits are set.
qrtCountChangedBlocksFn qrtCountChangedBlocksFor(uint32_t features) {
  qrtCountChangedBlocksFn fn = qrtCountChangedBlocks8x8_c;
  if (features & ns_util::kQrtCpuSse2) fn = ns_sse2::qrtCountChangedBlocks8x8_sse2;
  if (features & ns_util::kQrtCpuAvx2) fn = ns_avx2::qrtCountChangedBlocks8x8_avx2;
  return fn;
}

namespace {
// n is both the row length and the number of rows, so this fits square blocks alone. It stops at
// the first row that differs.
bool EqualRows(const uint8_t* a, intptr_t as, const uint8_t* b, intptr_t bs, int n) {
  for (int y = 0; y < n; ++y)
    if (std::memcmp(a + y * as, b + y * bs, static_cast<size_t>(n)) != 0) return false;
  return true;
}
}  // namespace

// The && chain reads chroma only once all luma rows have matched.
bool qrtEqualMb_c(const qrtMbSamples& a, const qrtMbSamples& b) {
  return EqualRows(a.y, a.y_stride, b.y, b.y_stride, 16) &&
         EqualRows(a.u, a.u_stride, b.u, b.u_stride, 8) &&
         EqualRows(a.v, a.v_stride, b.v, b.v_stride, 8);
}

qrtEqualMbFn qrtEqualMbFor(uint32_t features) {
  return (features & ns_util::kQrtCpuSse2) ? ns_sse2::qrtEqualMb_sse2 : qrtEqualMb_c;
}

}  // namespace ns_avc
