// Motion-compensated prediction: quarter-sample luma and eighth-sample 4:2:0 chroma.
#pragma once
#include <cstddef>
#include <cstdint>

#include "h264/qrt_h264_kernels.h"

namespace ns_avc {

class qrtCInterPolate {
 public:
  static qrtCInterPolate* Create(uint32_t cpu_word);
  virtual ~qrtCInterPolate() = default;

  // src points at the integer sample of the block; up to 2 samples left/above and 3
  // right/below are read when a fraction is non-zero.
  void LumaMc(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int x_frac, int y_frac,
              int width, int height) const;
  // Reads (width + 1) x (height + 1) samples from src.
  void ChromaMc(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int x_frac, int y_frac,
                int width, int height) const;
  // Copies the width x height block at (x, y) of a pic_width x pic_height plane into area,
  // with coordinates outside the plane clamped to its nearest sample.
  static void EmulateEdges(int y, int pic_height, uint8_t* area, int area_stride, const uint8_t* plane,
                           int plane_stride, int width, int height, int x, int pic_width);

 private:
  qrtCInterPolate() = default;
  qrtH264Kernels k_{};
};

}  // namespace ns_avc
