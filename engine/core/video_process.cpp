#include "engine/core/video_process.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/shared_registry.h"

namespace Morvia {
namespace {

bool IsPacked(uint32_t code) {
  switch (code) {
    case 1: case 2: case 4: case 5: case 7: case 9: case 10: case 12:
    case kVppUyvy: case kVppYuy2:
      return true;
    default:
      return false;
  }
}

}  // namespace

qrtPicture MakePicture(uint32_t code, const PlaneSet& p, int32_t width, int32_t height) {
  qrtPicture pic{};
  pic.width = pic.crop_width = width;
  pic.height = pic.crop_height = height;
  pic.bit_depth = 8;
  pic.format = code;
  const int64_t h = height;
  if (IsPacked(code)) {
    int32_t s = p.stride[0];
    int64_t size = int64_t(s < 0 ? -int64_t(s) : s) * h;
    for (int i = 0; i < 3; ++i) {
      pic.plane[i] = p.plane[0];
      pic.stride[i] = s;
      pic.size[i] = int32_t(size);
    }
    return pic;
  }
  switch (code) {
    case kVppI420:
    case kVppI420Alpha: {
      int64_t rows = code == kVppI420Alpha ? 2 * h : h;
      pic.plane[0] = p.plane[0];
      pic.plane[1] = p.plane[1];
      pic.plane[2] = p.plane[2];
      pic.stride[0] = p.stride[0];
      pic.stride[1] = pic.stride[2] = p.stride[1];
      pic.size[0] = int32_t(p.stride[0] * rows);
      pic.size[1] = pic.size[2] = int32_t(p.stride[1] * h / 2);
      break;
    }
    case kVppNv12:
    case kVppNv21:
      pic.plane[0] = p.plane[0];
      pic.plane[1] = pic.plane[2] = p.plane[1];
      pic.stride[0] = pic.stride[1] = pic.stride[2] = p.stride[0];
      pic.size[0] = int32_t(p.stride[0] * h);
      pic.size[1] = pic.size[2] = int32_t(p.stride[0] * h / 2);
      break;
    case kVppI444:
    case kVppPlanarRgb:
    default:
      for (int i = 0; i < 3; ++i) {
        pic.plane[i] = p.plane[i];
        pic.stride[i] = p.stride[0];
        pic.size[i] = int32_t(p.stride[0] * h);
      }
      break;
  }
  return pic;
}

bool CVideoProcess::EnsureVpp() {
  if (vpp_) return true;
  if (init_attempted_) return false;
  init_attempted_ = true;
  wrapper_ = SharedResourceRegistry::Instance().AcquireQrtWrapper();
  if (!wrapper_) return false;
  qrtIVpp* vpp = nullptr;
  if (wrapper_->CreateVpp(&vpp) != 0 || !vpp) {
    ReleaseVpp();
    return false;
  }
  vpp_ = vpp;
  qrtInitParam param{};
  if (vpp_->Init(&param, 0) != 0) {
    ReleaseVpp();
    return false;
  }
  return true;
}

void CVideoProcess::ReleaseVpp() {
  if (vpp_) {
    vpp_->Uninit();
    if (wrapper_) wrapper_->ReleaseVpp(vpp_);
    vpp_ = nullptr;
  }
  if (wrapper_) {
    SharedResourceRegistry::Instance().ReleaseQrtWrapper(wrapper_);
    wrapper_ = nullptr;
  }
}

void CVideoProcess::Uninit() {
  ReleaseVpp();
  init_attempted_ = false;
}

bool CVideoProcess::Run(uint32_t algorithm, const qrtPicture& src, qrtPicture& dst) {
  if (!EnsureVpp()) return false;
  return vpp_->Process(algorithm, &src, &dst) == 0;
}

bool CVideoProcess::Convert(uint32_t sc, const PlaneSet& s, uint32_t tc, const PlaneSet& t,
                            int32_t width, int32_t height) {
  qrtPicture src = MakePicture(sc, s, width, height);
  qrtPicture dst = MakePicture(tc, t, width, height);
  return Run(kAlgoColour, src, dst);
}

bool CVideoProcess::Convert5To500(const uint8_t* bgrx, int32_t stride, const PlaneSet& i420,
                                  int32_t width, int32_t height) {
  PlaneSet s;
  s.plane[0] = const_cast<uint8_t*>(bgrx);
  s.stride[0] = stride;
  return Convert(kVppBgrx32, s, kVppI420, i420, width, height);
}

bool CVideoProcess::Convert500To5(const PlaneSet& i420, uint8_t* bgrx, int32_t stride,
                                  int32_t width, int32_t height) {
  PlaneSet t;
  t.plane[0] = bgrx;
  t.stride[0] = stride;
  return Convert(kVppI420, i420, kVppBgrx32, t, width, height);
}

bool CVideoProcess::Convert500To4(const PlaneSet& i420, uint8_t* bgr, int32_t stride,
                                  int32_t width, int32_t height) {
  PlaneSet t;
  t.plane[0] = bgr;
  t.stride[0] = stride;
  return Convert(kVppI420, i420, kVppBgr24, t, width, height);
}

bool CVideoProcess::Convert5ToB00(const uint8_t* bgra, int32_t stride, int32_t width,
                                  int32_t height, uint8_t* alpha_and_luma, int32_t luma_stride,
                                  uint8_t* u, uint8_t* v, int32_t chroma_stride) {
  PlaneSet t;
  t.plane[0] = alpha_and_luma + int64_t(height) * luma_stride;
  t.plane[1] = u;
  t.plane[2] = v;
  t.stride[0] = luma_stride;
  t.stride[1] = chroma_stride;
  if (!Convert5To500(bgra, stride, t, width, height)) return false;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = bgra + int64_t(y) * stride;
    uint8_t* a = alpha_and_luma + int64_t(y) * luma_stride;
    for (int32_t x = 0; x < width; ++x) a[x] = s[4 * x + 3];
  }
  return true;
}

bool CVideoProcess::BlendB00On500(uint8_t* alpha_and_luma, uint8_t* u, uint8_t* v,
                                  int32_t luma_stride, int32_t chroma_stride, int32_t width,
                                  int32_t height, int32_t left, int32_t top, int32_t right,
                                  int32_t bottom, const PlaneSet& target, int32_t target_width,
                                  int32_t target_height) {
  PlaneSet s;
  s.plane[0] = alpha_and_luma;
  s.plane[1] = u;
  s.plane[2] = v;
  s.stride[0] = luma_stride;
  s.stride[1] = chroma_stride;
  qrtPicture src = MakePicture(kVppI420Alpha, s, width, height);
  int32_t placement[6] = {0, 0, left, top, right - left, bottom - top};
  src.aux = placement;
  src.aux_size = int32_t(sizeof placement);
  qrtPicture dst = MakePicture(kVppI420, target, target_width, target_height);
  return Run(kAlgoBlend, src, dst);
}

bool CVideoProcess::ScaleWith(uint32_t algorithm, const PlaneSet& src, int32_t sw, int32_t sh,
                              const PlaneSet& dst, int32_t dw, int32_t dh) {
  qrtPicture s = MakePicture(kVppI420, src, sw, sh);
  qrtPicture d = MakePicture(kVppI420, dst, dw, dh);
  return Run(algorithm, s, d);
}

bool CVideoProcess::ScaleYuv420(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                                int32_t dw, int32_t dh) {
  if (sw == dw && sh == dh) {
    CopyYuv420Planes(src, dst, sw, sh);
    return true;
  }
  if (sw < dw || sh < dh || sh == 0 || dh == 0 ||
      double(sw) / sh != double(dw) / dh) {
    return ResampleYuv420(src, sw, sh, dst, dw, dh);
  }
  return DownscaleYuv420Bilinear(src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::ScaleYuv420Resampled(const PlaneSet& src, int32_t sw, int32_t sh,
                                         const PlaneSet& dst, int32_t dw, int32_t dh) {
  if (sw == dw && sh == dh) {
    CopyYuv420Planes(src, dst, sw, sh);
    return true;
  }
  return ResampleYuv420(src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::ResampleYuv420(const PlaneSet& src, int32_t sw, int32_t sh,
                                   const PlaneSet& dst, int32_t dw, int32_t dh) {
  return ScaleWith(kAlgoResample, src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::DownscaleYuv420Bilinear(const PlaneSet& src, int32_t sw, int32_t sh,
                                            const PlaneSet& dst, int32_t dw, int32_t dh) {
  return ScaleWith(kAlgoBilinear, src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::ScaleYuv420DirectionalCubic(const PlaneSet& src, int32_t sw, int32_t sh,
                                                const PlaneSet& dst, int32_t dw, int32_t dh) {
  return ScaleWith(kAlgoDirectionalCubic, src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::RotateYuv420(int angle, const PlaneSet& src, int32_t sw, int32_t sh,
                                 const PlaneSet& dst, int32_t dw, int32_t dh) {
  if (!EnsureVpp()) return false;
  int32_t rotation = angle == 90 ? 1 : angle == 180 ? 2 : angle == 270 ? 3 : 0;
  if (vpp_->SetParam(kAlgoRotate, reinterpret_cast<intptr_t>(&rotation)) != 0) return false;
  return ScaleWith(kAlgoRotate, src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::Convert500To600Alt(const PlaneSet& src, const PlaneSet& dst, int32_t width,
                                       int32_t height) {
  qrtPicture s = MakePicture(kVppI420, src, width, height);
  qrtPicture d = MakePicture(kVppI444, dst, width, height);
  return Run(kAlgoChromaUpsample, s, d);
}

bool CVideoProcess::QueryAlgorithm2048(int32_t* out) {
  if (!EnsureVpp()) return false;
  if (vpp_->GetParam(kAlgoChromaUpsample, out) == 0) return true;
  *out = 0;
  return false;
}

bool CVideoProcess::QueryAlgorithm8000(int32_t* out) {
  if (!EnsureVpp()) return false;
  if (vpp_->GetParam(kAlgoDirectionalCubic, out) == 0) return true;
  *out = 0;
  return false;
}

// ---- plain loops ----

void CVideoProcess::CopyYuv420Planes(const PlaneSet& s, const PlaneSet& d, int32_t w,
                                     int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(d.plane[0] + int64_t(y) * d.stride[0], s.plane[0] + int64_t(y) * s.stride[0], w);
  }
  for (int p = 1; p < 3; ++p) {
    for (int32_t y = 0; y < h / 2; ++y) {
      std::memcpy(d.plane[p] + int64_t(y) * d.stride[1], s.plane[p] + int64_t(y) * s.stride[1],
                  w / 2);
    }
  }
}

void CVideoProcess::FillYuv420Black(const PlaneSet& d, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) std::memset(d.plane[0] + int64_t(y) * d.stride[0], 0, w);
  for (int p = 1; p < 3; ++p) {
    for (int32_t y = 0; y < h / 2; ++y) {
      std::memset(d.plane[p] + int64_t(y) * d.stride[1], 128, w / 2);
    }
  }
}

void CVideoProcess::CopyRows24(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                               int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(dst + int64_t(y) * ds, src + int64_t(y) * ss, size_t(w) * 3);
  }
}

void CVideoProcess::Pack32To24(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                               int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t(y) * ss;
    uint8_t* d = dst + int64_t(y) * ds;
    for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
}

void CVideoProcess::Pack32To24Swap(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                                   int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t(y) * ss;
    uint8_t* d = dst + int64_t(y) * ds;
    for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
}

void CVideoProcess::Swap24(uint8_t* px, int32_t stride, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = px + int64_t(y) * stride;
    for (int32_t x = 0; x < w; ++x, p += 3) std::swap(p[0], p[2]);
  }
}

void CVideoProcess::SwapRedBlue32(uint8_t* px, int32_t stride, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = px + int64_t(y) * stride;
    for (int32_t x = 0; x < w; ++x, p += 4) std::swap(p[0], p[2]);
  }
}

void CVideoProcess::AlphaBlend32On24(const uint8_t* src, int32_t ss, int32_t w, int32_t h,
                                     uint8_t* dst, int32_t dst_width, int32_t x0, int32_t y0) {
  const int64_t row = Rgb24RowBytes(dst_width);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t(y) * ss;
    uint8_t* d = dst + int64_t(y0 + y) * row + int64_t(x0) * 3;
    for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
      int a = s[3];
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(d[c] * (255 - a) / 256 + s[c] * a / 256);
    }
  }
}

void CVideoProcess::AlphaBlend32On32(const uint8_t* src, int32_t ss, int32_t w, int32_t h,
                                     uint8_t* dst, int32_t ds, int32_t x0, int32_t y0) {
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t(y) * ss;
    uint8_t* d = dst + int64_t(y0 + y) * ds + int64_t(x0) * 4;
    for (int32_t x = 0; x < w; ++x, s += 4, d += 4) {
      int a = s[3];
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(d[c] * (255 - a) / 256 + s[c] * a / 256);
    }
  }
}

}  // namespace Morvia
