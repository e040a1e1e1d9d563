#include "engine/capture/capture_convert.h"

#include <libyuv/convert.h>
#include <linux/videodev2.h>

namespace Morvia {
namespace {

// Row-based sources (one plane, or grey) and their conversion.
using OnePlane = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int,
                         int);
// Luma then interleaved chroma at half height.
using SemiPlanar = int (*)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int, uint8_t*,
                           int, uint8_t*, int, int, int);
// Luma then two half-width chroma planes of full height.
using Planar422 = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int,
                          uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);

struct Conversion {
  uint32_t fourcc;
  uint32_t pixel_bytes;  // of the first plane
  OnePlane one_plane;
  SemiPlanar semi_planar;
  Planar422 planar_422;
};

// V4L2 names packed RGB by its bytes in memory, libyuv by the little-endian word: V4L2's BGR
// order (B first in memory) is libyuv's ARGB, its RGB24 libyuv's RAW.
constexpr Conversion kConversions[] = {
    {V4L2_PIX_FMT_NV12, 1, nullptr, libyuv::NV12ToI420, nullptr},
    {V4L2_PIX_FMT_NV21, 1, nullptr, libyuv::NV21ToI420, nullptr},
    {V4L2_PIX_FMT_YUV422P, 1, nullptr, nullptr, libyuv::I422ToI420},
    {V4L2_PIX_FMT_GREY, 1, libyuv::I400ToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_RGB24, 3, libyuv::RAWToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_RGB565, 2, libyuv::RGB565ToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_RGB555, 2, libyuv::ARGB1555ToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_XRGB555, 2, libyuv::ARGB1555ToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_BGR32, 4, libyuv::ARGBToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_XBGR32, 4, libyuv::ARGBToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_ABGR32, 4, libyuv::ARGBToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_BGRX32, 4, libyuv::RGBAToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_BGRA32, 4, libyuv::RGBAToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_RGBX32, 4, libyuv::ABGRToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_RGBA32, 4, libyuv::ABGRToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_XRGB32, 4, libyuv::BGRAToI420, nullptr, nullptr},
    {V4L2_PIX_FMT_ARGB32, 4, libyuv::BGRAToI420, nullptr, nullptr},
};

const Conversion* FindConversion(uint32_t fourcc) {
  for (const Conversion& c : kConversions) {
    if (c.fourcc == fourcc) return &c;
  }
  return nullptr;
}

// The first plane's row length: the driver's, or the narrowest the format allows.
uint64_t FirstPlaneStride(const Conversion& c, uint32_t bytes_per_line, uint32_t width) {
  const uint64_t narrowest = uint64_t(width) * c.pixel_bytes;
  return bytes_per_line >= narrowest ? bytes_per_line : narrowest;
}

}  // namespace

bool CaptureConvertsToI420(uint32_t fourcc) { return FindConversion(fourcc) != nullptr; }

uint64_t CaptureSourceBytes(uint32_t fourcc, uint32_t bytes_per_line, uint32_t width,
                            uint32_t height) {
  const Conversion* c = FindConversion(fourcc);
  if (!c || width == 0 || height == 0) return 0;
  const uint64_t stride = FirstPlaneStride(*c, bytes_per_line, width);
  const uint64_t w = width, h = height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Every row but the last is a whole stride; the last is read only as far as its samples go.
  // A semi-planar frame's chroma rows have the luma's stride and hold cw pairs; a 4:2:2 planar
  // frame's two chroma planes have half the stride and full height.
  if (c->semi_planar) return stride * h + stride * (ch - 1) + 2 * cw;
  if (c->planar_422) {
    const uint64_t half = (stride + 1) / 2;
    return stride * h + half * h + half * (h - 1) + cw;
  }
  return stride * (h - 1) + w * c->pixel_bytes;
}

bool ConvertCaptureToI420(uint32_t fourcc, const uint8_t* src, size_t size,
                          uint32_t bytes_per_line, uint32_t width, uint32_t height, uint8_t* dst) {
  const Conversion* c = FindConversion(fourcc);
  const uint64_t need = CaptureSourceBytes(fourcc, bytes_per_line, width, height);
  if (!c || !src || !dst || need == 0 || size < need || width > 65535 || height > 65535) {
    return false;
  }
  const int w = int(width), h = int(height), cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int stride = int(FirstPlaneStride(*c, bytes_per_line, width));
  uint8_t* y = dst;
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(cw) * ch;
  int r;
  if (c->semi_planar) {
    r = c->semi_planar(src, stride, src + size_t(stride) * h, stride, y, w, u, cw, v, cw, w, h);
  } else if (c->planar_422) {
    const int half = (stride + 1) / 2;
    const uint8_t* su = src + size_t(stride) * h;
    const uint8_t* sv = su + size_t(half) * h;
    r = c->planar_422(src, stride, su, half, sv, half, y, w, u, cw, v, cw, w, h);
  } else {
    r = c->one_plane(src, stride, y, w, u, cw, v, cw, w, h);
  }
  return r == 0;
}

}  // namespace Morvia
