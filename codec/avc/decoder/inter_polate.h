// Motion-compensated prediction: quarter-sample luma and eighth-sample 4:2:0 chroma.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {

class qrtCInterPolate {
 public:
  static qrtCInterPolate* Create(uint32_t cpu_word);
  virtual ~qrtCInterPolate() = default;

  // src points at the integer sample of the block; up to 2 samples left/above and 3
  // right/below are read when a fraction is non-zero.
  void LumaMc(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int x_frac,
              int y_frac, int width, int height) const;
  // Reads (width + 1) x (height + 1) samples from src.
  void ChromaMc(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int x_frac,
                int y_frac, int width, int height) const;
  // Whole-sample prediction of a block 16, 8, 4 or 2 wide and 2 to 16 high (even): the usual
  // shapes are unrolled copies of fixed-width rows.
  __attribute__((always_inline)) static void CopyBlock(const uint8_t* src, ptrdiff_t src_stride,
                                                       uint8_t* dst, ptrdiff_t dst_stride,
                                                       int width, int height) {
    switch (width * 32 + height) {
      case 16 * 32 + 16:
        CopyRows<16, 16>(src, src_stride, dst, dst_stride);
        return;
      case 16 * 32 + 8:
        CopyRows<16, 8>(src, src_stride, dst, dst_stride);
        return;
      case 8 * 32 + 16:
        CopyRows<8, 16>(src, src_stride, dst, dst_stride);
        return;
      case 8 * 32 + 8:
        CopyRows<8, 8>(src, src_stride, dst, dst_stride);
        return;
      case 8 * 32 + 4:
        CopyRows<8, 4>(src, src_stride, dst, dst_stride);
        return;
      case 4 * 32 + 8:
        CopyRows<4, 8>(src, src_stride, dst, dst_stride);
        return;
      case 4 * 32 + 4:
        CopyRows<4, 4>(src, src_stride, dst, dst_stride);
        return;
      default:
        for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride)
          std::memcpy(dst, src, static_cast<size_t>(width));
        return;
    }
  }
  // Copies the width x height block at (x, y) of a pic_width x pic_height plane into area,
  // with coordinates outside the plane clamped to its nearest sample.
  static void EmulateEdges(int y, int pic_height, uint8_t* area, int area_stride,
                           const uint8_t* plane, int plane_stride, int width, int height, int x,
                           int pic_width);

 private:
  qrtCInterPolate() = default;
  template <int W, int H>
  static void CopyRows(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds) {
#pragma GCC unroll 16
    for (int y = 0; y < H; ++y) std::memcpy(dst + y * ds, src + y * ss, W);
  }
  qrtH264Kernels k_{};
};

}  // namespace ns_avc
