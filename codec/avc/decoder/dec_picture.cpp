#include <cstring>

#include "decoder/dec_types.h"

namespace ns_avc {

bool qrtDecPicture::Allocate(int w, int h) {
  if (w == width && h == height && !storage.empty()) return true;
  const int ys = (w + 2 * kPadY + 31) & ~31;
  const int cs = (w / 2 + 2 * kPadC + 31) & ~31;
  const size_t ysize = static_cast<size_t>(ys) * (h + 2 * kPadY);
  const size_t csize = static_cast<size_t>(cs) * (h / 2 + 2 * kPadC);
  storage.assign(ysize + 2 * csize + 64, 128);
  uint8_t* base = storage.data();
  base += (32 - (reinterpret_cast<uintptr_t>(base) & 31)) & 31;
  stride[0] = ys;
  stride[1] = stride[2] = cs;
  plane[0] = base + static_cast<size_t>(ys) * kPadY + kPadY;
  plane[1] = base + ysize + static_cast<size_t>(cs) * kPadC + kPadC;
  plane[2] = base + ysize + csize + static_cast<size_t>(cs) * kPadC + kPadC;
  width = w;
  height = h;
  return true;
}

void qrtDecPicture::CopySamples(const qrtDecPicture& o) {
  if (o.width != width || o.height != height) return;
  for (int p = 0; p < 3; ++p) {
    const int pad = p ? kPadC : kPadY;
    const int w = (p ? width / 2 : width) + 2 * pad, h = (p ? height / 2 : height) + 2 * pad;
    for (int y = -pad; y < h - pad; ++y)
      std::memcpy(plane[p] + static_cast<ptrdiff_t>(y) * stride[p] - pad,
                  o.plane[p] + static_cast<ptrdiff_t>(y) * o.stride[p] - pad, w);
  }
}

void qrtDecPicture::PadBorders() {
  for (int p = 0; p < 3; ++p) {
    const int pad = p ? kPadC : kPadY;
    const int w = p ? width / 2 : width, h = p ? height / 2 : height;
    const int s = stride[p];
    uint8_t* pl = plane[p];
    for (int y = 0; y < h; ++y) {
      uint8_t* row = pl + static_cast<ptrdiff_t>(y) * s;
      std::memset(row - pad, row[0], pad);
      std::memset(row + w, row[w - 1], pad);
    }
    for (int y = 1; y <= pad; ++y) {
      std::memcpy(pl - static_cast<ptrdiff_t>(y) * s - pad, pl - pad, w + 2 * pad);
      std::memcpy(pl + static_cast<ptrdiff_t>(h - 1 + y) * s - pad, pl + static_cast<ptrdiff_t>(h - 1) * s - pad,
                  w + 2 * pad);
    }
  }
}

}  // namespace ns_avc
