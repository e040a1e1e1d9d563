#include "inter_polate.h"

#include <algorithm>
#include <new>

namespace ns_avc {
namespace {

inline uint8_t Clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline int Tap6(const uint8_t* p, int step) {
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// Horizontal half sample b at (x + 1/2, y), vertical h at (x, y + 1/2), centre j.
inline int HalfH(const uint8_t* p, int) { return Clip1((Tap6(p, 1) + 16) >> 5); }
inline int HalfV(const uint8_t* p, int stride) { return Clip1((Tap6(p, stride) + 16) >> 5); }
inline int HalfC(const uint8_t* p, int stride) {
  int col[6];
  for (int i = 0; i < 6; ++i) col[i] = Tap6(p + (i - 2) * stride, 1);
  const int sum = col[0] - 5 * col[1] + 20 * col[2] + 20 * col[3] - 5 * col[4] + col[5];
  return Clip1((sum + 512) >> 10);
}

}  // namespace

qrtCInterPolate* qrtCInterPolate::Create(uint32_t) { return new (std::nothrow) qrtCInterPolate(); }

void qrtCInterPolate::LumaMc(const uint8_t* src, int ss, uint8_t* dst, int ds, int xf, int yf, int w,
                             int h) const {
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + y * ss;
    uint8_t* d = dst + y * ds;
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = s + x;
      int v;
      switch (yf * 4 + xf) {
        case 0: v = p[0]; break;
        case 1: v = (p[0] + HalfH(p, ss) + 1) >> 1; break;
        case 2: v = HalfH(p, ss); break;
        case 3: v = (p[1] + HalfH(p, ss) + 1) >> 1; break;
        case 4: v = (p[0] + HalfV(p, ss) + 1) >> 1; break;
        case 5: v = (HalfH(p, ss) + HalfV(p, ss) + 1) >> 1; break;
        case 6: v = (HalfH(p, ss) + HalfC(p, ss) + 1) >> 1; break;
        case 7: v = (HalfH(p, ss) + HalfV(p + 1, ss) + 1) >> 1; break;
        case 8: v = HalfV(p, ss); break;
        case 9: v = (HalfV(p, ss) + HalfC(p, ss) + 1) >> 1; break;
        case 10: v = HalfC(p, ss); break;
        case 11: v = (HalfV(p + 1, ss) + HalfC(p, ss) + 1) >> 1; break;
        case 12: v = (p[ss] + HalfV(p, ss) + 1) >> 1; break;
        case 13: v = (HalfH(p + ss, ss) + HalfV(p, ss) + 1) >> 1; break;
        case 14: v = (HalfH(p + ss, ss) + HalfC(p, ss) + 1) >> 1; break;
        default: v = (HalfH(p + ss, ss) + HalfV(p + 1, ss) + 1) >> 1; break;
      }
      d[x] = static_cast<uint8_t>(v);
    }
  }
}

void qrtCInterPolate::ChromaMc(uint8_t* dst, int ds, const uint8_t* src, int ss, int xf, int yf, int w,
                               int h) const {
  const int wa = (8 - xf) * (8 - yf), wb = xf * (8 - yf), wc = (8 - xf) * yf, wd = xf * yf;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + y * ss;
    for (int x = 0; x < w; ++x)
      dst[y * ds + x] = static_cast<uint8_t>((wa * s[x] + wb * s[x + 1] + wc * s[x + ss] + wd * s[x + ss + 1] + 32) >> 6);
  }
}

void qrtCInterPolate::EmulateEdges(int y, int pic_height, uint8_t* area, int area_stride, const uint8_t* plane,
                                   int plane_stride, int width, int height, int x, int pic_width) {
  for (int j = 0; j < height; ++j) {
    const int sy = std::clamp(y + j, 0, pic_height - 1);
    const uint8_t* row = plane + static_cast<ptrdiff_t>(sy) * plane_stride;
    for (int i = 0; i < width; ++i) area[j * area_stride + i] = row[std::clamp(x + i, 0, pic_width - 1)];
  }
}

}  // namespace ns_avc
