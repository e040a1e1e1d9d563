/*
 * Builds luma and chroma motion prediction out of a kernel table that Create fills for the given
 * CPU word. LumaMc picks, from the two quarter-sample fractions, a copy, one filter pass or the
 * average of two sample sets; ChromaMc hands straight to its kernel. EmulateEdges serves blocks
 * that reach too far outside the reference: the caller copies a clamped window with it and then
 * filters from that copy.
 */
#include "codec/avc/decoder/inter_polate.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_avc {
qrtCInterPolate* qrtCInterPolate::Create(uint32_t cpu_word) {
  auto* ip = new (std::nothrow) qrtCInterPolate();
  if (ip) qrtInitH264Kernels(&ip->k_, cpu_word);
  return ip;
}

void qrtCInterPolate::LumaMc(const uint8_t* src, int ss, uint8_t* dst, int ds, int xf, int yf,
                             int w, int h) const {
  uint8_t t1[16 * 16], t2[16 * 16];
  // Row yf, column xf of the 16 positions: xf = 3, yf = 2 gives 11, the luma_c result averaged
  // with luma_v taken one sample to the right.
  switch (yf * 4 + xf) {
    case 0:
      CopyBlock(src, ss, dst, ds, w, h);
      return;
    case 2:
      k_.luma_h(src, ss, dst, ds, w, h);
      return;
    case 8:
      k_.luma_v(src, ss, dst, ds, w, h);
      return;
    case 10:
      k_.luma_c(src, ss, dst, ds, w, h);
      return;
    case 1:
    case 3:
      k_.luma_h(src, ss, t1, 16, w, h);
      // xf >> 1 picks the nearer whole sample: 0 for xf = 1, 1 for xf = 3.
      k_.average(dst, ds, t1, 16, src + (xf >> 1), ss, w, h);
      return;
    case 4:
    case 12:
      k_.luma_v(src, ss, t1, 16, w, h);
      k_.average(dst, ds, t1, 16, src + (yf >> 1) * ss, ss, w, h);
      return;
    case 6:
    case 14:
      k_.luma_c(src, ss, t1, 16, w, h);
      k_.luma_h(src + (yf >> 1) * ss, ss, t2, 16, w, h);
      k_.average(dst, ds, t1, 16, t2, 16, w, h);
      return;
    case 9:
    case 11:
      k_.luma_c(src, ss, t1, 16, w, h);
      k_.luma_v(src + (xf >> 1), ss, t2, 16, w, h);
      k_.average(dst, ds, t1, 16, t2, 16, w, h);
      return;
    default:  // both fractions odd
      k_.luma_h(src + (yf >> 1) * ss, ss, t1, 16, w, h);
      k_.luma_v(src + (xf >> 1), ss, t2, 16, w, h);
      k_.average(dst, ds, t1, 16, t2, 16, w, h);
      return;
  }
}

void qrtCInterPolate::ChromaMc(uint8_t* dst, int ds, const uint8_t* src, int ss, int xf, int yf,
                               int w, int h) const {
  k_.chroma(dst, ds, src, ss, xf, yf, w, h);
}

void qrtCInterPolate::EmulateEdges(int y, int pic_height, uint8_t* area, int area_stride,
                                   const uint8_t* plane, int plane_stride, int width, int height,
                                   int x, int pic_width) {
  for (int j = 0; j < height; ++j) {
    // With pic_height 64, rows -2 and 70 become 0 and 63.
    const int sy = std::clamp(y + j, 0, pic_height - 1);
    const uint8_t* row = plane + static_cast<ptrdiff_t>(sy) * plane_stride;
    for (int i = 0; i < width; ++i)
      area[j * area_stride + i] = row[std::clamp(x + i, 0, pic_width - 1)];
  }
}

}  // namespace ns_avc
