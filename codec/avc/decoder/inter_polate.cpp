#include "inter_polate.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_avc {
namespace {

inline uint8_t Clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline int Tap6(const uint8_t* p, int step) {
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}


}  // namespace

qrtCInterPolate* qrtCInterPolate::Create(uint32_t) { return new (std::nothrow) qrtCInterPolate(); }

namespace {

void FilterH(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < w; ++x) dst[x] = Clip1((Tap6(src + x, 1) + 16) >> 5);
}

void FilterV(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < w; ++x) dst[x] = Clip1((Tap6(src + x, ss) + 16) >> 5);
}

// Centre samples from unrounded horizontal intermediates of rows -2 .. h + 2.
void FilterC(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  int tmp[21 * 16];
  for (int y = -2; y < h + 3; ++y)
    for (int x = 0; x < w; ++x) tmp[(y + 2) * 16 + x] = Tap6(src + y * ss + x, 1);
  for (int y = 0; y < h; ++y, dst += ds)
    for (int x = 0; x < w; ++x) {
      const int* t = tmp + (y + 2) * 16 + x;
      const int sum = t[-32] - 5 * t[-16] + 20 * t[0] + 20 * t[16] - 5 * t[32] + t[48];
      dst[x] = Clip1((sum + 512) >> 10);
    }
}

void Average(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs, int w, int h) {
  for (int y = 0; y < h; ++y, dst += ds, a += as, b += bs)
    for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
}

}  // namespace

void qrtCInterPolate::LumaMc(const uint8_t* src, int ss, uint8_t* dst, int ds, int xf, int yf, int w,
                             int h) const {
  uint8_t t1[16 * 16], t2[16 * 16];
  switch (yf * 4 + xf) {
    case 0:
      for (int y = 0; y < h; ++y) std::memcpy(dst + y * ds, src + y * ss, static_cast<size_t>(w));
      return;
    case 2: FilterH(src, ss, dst, ds, w, h); return;
    case 8: FilterV(src, ss, dst, ds, w, h); return;
    case 10: FilterC(src, ss, dst, ds, w, h); return;
    case 1:
    case 3:
      FilterH(src, ss, t1, 16, w, h);
      Average(dst, ds, t1, 16, src + (xf >> 1), ss, w, h);
      return;
    case 4:
    case 12:
      FilterV(src, ss, t1, 16, w, h);
      Average(dst, ds, t1, 16, src + (yf >> 1) * ss, ss, w, h);
      return;
    case 6:
    case 14:
      FilterC(src, ss, t1, 16, w, h);
      FilterH(src + (yf >> 1) * ss, ss, t2, 16, w, h);
      Average(dst, ds, t1, 16, t2, 16, w, h);
      return;
    case 9:
    case 11:
      FilterC(src, ss, t1, 16, w, h);
      FilterV(src + (xf >> 1), ss, t2, 16, w, h);
      Average(dst, ds, t1, 16, t2, 16, w, h);
      return;
    default:  // both fractions odd
      FilterH(src + (yf >> 1) * ss, ss, t1, 16, w, h);
      FilterV(src + (xf >> 1), ss, t2, 16, w, h);
      Average(dst, ds, t1, 16, t2, 16, w, h);
      return;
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
