/*
 * Plain C++ kernels, and the initialiser that sets each table slot to its plain form before
 * overwriting those whose SSE2 or SSE4.1 form the feature word allows. The kernels keep no state:
 * the searches carry the minimum through the caller's *best and *offset, so *best must be set
 * beforehand and successive searches can refine one result.
 */
#include <cstddef>
#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_line_search_impl.h"
#include "codec/kernels/enc/qrt_mode_kernels.h"

namespace ns_avc {

int qrtMbTexture16x16_c(const uint8_t* src, int stride) {
  int sum = 0, squares = 0;
  for (int by = 0; by < 16; by += 4) {
    for (int bx = 0; bx < 16; bx += 4) {
      int s = 0;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) s += src[(by + y) * stride + bx + x];
      const int m = s >> 4;
      sum += m;
      squares += m * m;
    }
  }
  // Eight means of 0 and eight of 255 give 520200 - (2040 * 2040 >> 4) = 260100. sum is at most
  // 4080, so its square fits an int.
  return squares - ((sum * sum) >> 4);
}

void qrtCopyMb_c(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride,
                 uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v) {
  for (int y = 0; y < 16; ++y) std::memcpy(dst_y + y * dst_stride, src_y + y * src_stride, 16);
  const int ds = dst_stride / 2, ss = src_stride / 2;
  for (int y = 0; y < 8; ++y) {
    std::memcpy(dst_u + y * ds, src_u + y * ss, 8);
    std::memcpy(dst_v + y * ds, src_v + y * ss, 8);
  }
}

void qrtSearchRow_c(int count, const uint8_t* src, int src_stride, const uint8_t* ref,
                    int ref_stride, qrtBlockCostFn sad, const uint16_t* table, int x_index,
                    int y_index, int threshold, uint32_t* best, int* offset) {
  // A partial group is dropped: count 13 tries 0 to 7, while -16 tries -7 to 0, then -15 to -8.
  line_search::SearchRow(
      count, table, x_index, y_index, threshold, best, offset, [&](int first, uint32_t* sads) {
        for (int k = 0; k < 8; ++k)
          sads[k] = static_cast<uint32_t>(sad(src, src_stride, ref + first + k, ref_stride));
      });
}

void qrtSearchColumn_c(int count, const uint8_t* src, int src_stride, const uint8_t* ref,
                       int ref_stride, qrtBlockCostFn sad, const uint16_t* table, int x_index,
                       int y_index, int threshold, uint32_t* best, int* offset) {
  const int step = count >= 0 ? 1 : -1;
  const uint32_t x_cost = table[x_index];
  // The exit test sits at the bottom, so position 0 is tried even for count 0, and count itself is
  // included.
  for (int k = 0;; k += step) {
    const uint32_t c =
        static_cast<uint32_t>(sad(src, src_stride, ref + k * ref_stride, ref_stride)) + x_cost +
        table[y_index + 4 * k];
    // Strict comparison: among equal costs the position nearest zero stays.
    if (c < *best) {
      *best = c;
      *offset = k;
      // The sign test comes first because -1 cast to unsigned would accept any cost.
      if (threshold >= 0 && c <= static_cast<uint32_t>(threshold)) return;
    }
    if (k == count) return;
  }
}

void qrtQuarter_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                  int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(4 * y) * src_stride;
    for (int x = 0; x < width; ++x) {
      // Starting at 8 rounds the mean; the largest sum, 4088, still gives 255.
      int sum = 8;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) sum += s[r * src_stride + 4 * x + c];
      dst[static_cast<ptrdiff_t>(y) * dst_stride + x] = static_cast<uint8_t>(sum >> 4);
    }
  }
}

void qrtInitModeSearchKernels(qrtModeSearchKernels* k, uint32_t features, bool row_search_16x16) {
  k->MbTexture16x16 = qrtMbTexture16x16_c;
  k->CopyMb = qrtCopyMb_c;
  k->SearchRow = qrtSearchRow_c;
  k->SearchColumn = qrtSearchColumn_c;
  k->Quarter = qrtQuarter_c;
  if (features & ns_util::kQrtCpuSse2) {
    k->MbTexture16x16 = ns_sse2::qrtMbTexture16x16_sse2;
    k->CopyMb = ns_sse2::qrtCopyMb_sse2;
    k->Quarter = ns_sse2::qrtQuarter_sse2;
  }
  // Other block sizes must keep the plain form, which honours sad.
  if ((features & ns_util::kQrtCpuSse41) && row_search_16x16)
    k->SearchRow = ns_sse41::qrtSearchRow16x16_sse41;
}

}  // namespace ns_avc
