#include "engine/render/limited_range_csc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace Morvia {
namespace {

struct Luts {
  std::array<uint8_t, 256> y, c;
  Luts() {
    for (int i = 0; i < 256; ++i) {
      y[i] = uint8_t(std::clamp(std::lround((i - 16) * 255.0 / 219.0), 0L, 255L));
      c[i] = uint8_t(std::clamp(std::lround((i - 128) * 255.0 / 224.0 + 128.0), 0L, 255L));
    }
  }
};
const Luts& Tables() {
  static const Luts t;
  return t;
}

enum class Kind { kI444, kI420, kYuy2, kUyvy, kNv12 };

void MapRows(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int32_t cols, int32_t rows,
             const std::array<uint8_t, 256>& lut) {
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* a = s + r * sp;
    uint8_t* b = d + r * dp;
    for (int32_t i = 0; i < cols; ++i) b[i] = lut[a[i]];
  }
}

}  // namespace

uint8_t CLimitedRangeCsc::ExpandLuma(uint8_t y) { return Tables().y[y]; }
uint8_t CLimitedRangeCsc::ExpandChroma(uint8_t c) { return Tables().c[c]; }

bool CLimitedRangeCsc::CscConvert(Op op, const CscSource& s, uint8_t* dst, int32_t dst_pitch,
                                  int32_t w, int32_t h, int32_t* fail) {
  if (fail) *fail = 0;
  if (w <= 0 || h <= 0 || (w & 1)) return false;
  if (op == kI420ToYuy2 || op == kI420ToUyvy) {
    if (h & 1) return false;
    PlaneSet src, out;
    for (int i = 0; i < 3; ++i) src.plane[i] = const_cast<uint8_t*>(s.plane[i]);
    src.stride[0] = s.pitch[0];
    src.stride[1] = s.pitch[1];
    out.plane[0] = dst;
    out.stride[0] = dst_pitch;
    return process_.Convert(kVppI420, src, op == kI420ToYuy2 ? kVppYuy2 : kVppUyvy, out, w, h);
  }
  static constexpr uint32_t kTargets[4] = {kVppBgrx32, kVppBgr24, kVppRgb555, kVppRgb565};
  const int group = op / 5;
  if (group > 3) return false;
  const uint32_t target = kTargets[group];
  const int bpp = group == 0 ? 4 : group == 1 ? 3 : 2;
  const Kind kind = Kind(op % 5);
  // Odd heights (packed 4:2:2 and 4:4:4 allow them) repeat the last row: the library converts
  // even sizes only.
  const int32_t eh = (h + 1) & ~1;
  if (kind == Kind::kI420 || kind == Kind::kNv12) {
    if (h & 1) return false;
  }
  const Luts& t = Tables();
  const int64_t W = w, H = eh;
  PlaneSet src;
  uint32_t code = 0;
  switch (kind) {
    case Kind::kI444:
      scratch_.resize(size_t(3 * W * H));
      for (int p = 0; p < 3; ++p) {
        uint8_t* d = scratch_.data() + p * W * H;
        MapRows(s.plane[p], s.pitch[0], d, W, w, h, p == 0 ? t.y : t.c);
        if (eh != h) std::memcpy(d + (H - 1) * W, d + (H - 2) * W, size_t(W));
        src.plane[p] = d;
      }
      src.stride[0] = w;
      code = kVppI444;
      break;
    case Kind::kI420:
      scratch_.resize(size_t(W * H * 3 / 2));
      src.plane[0] = scratch_.data();
      src.plane[1] = src.plane[0] + W * H;
      src.plane[2] = src.plane[1] + W * H / 4;
      MapRows(s.plane[0], s.pitch[0], src.plane[0], W, w, h, t.y);
      MapRows(s.plane[1], s.pitch[1], src.plane[1], W / 2, w / 2, h / 2, t.c);
      MapRows(s.plane[2], s.pitch[1], src.plane[2], W / 2, w / 2, h / 2, t.c);
      src.stride[0] = w;
      src.stride[1] = w / 2;
      code = kVppI420;
      break;
    case Kind::kYuy2:
    case Kind::kUyvy: {
      scratch_.resize(size_t(2 * W * H));
      const bool luma_first = kind == Kind::kYuy2;
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* a = s.plane[0] + int64_t(r) * s.pitch[0];
        uint8_t* b = scratch_.data() + r * 2 * W;
        for (int32_t i = 0; i < 2 * w; i += 2) {
          b[i] = luma_first ? t.y[a[i]] : t.c[a[i]];
          b[i + 1] = luma_first ? t.c[a[i + 1]] : t.y[a[i + 1]];
        }
      }
      if (eh != h) {
        std::memcpy(scratch_.data() + (H - 1) * 2 * W, scratch_.data() + (H - 2) * 2 * W,
                    size_t(2 * W));
      }
      src.plane[0] = scratch_.data();
      src.stride[0] = 2 * w;
      code = kind == Kind::kYuy2 ? kVppYuy2 : kVppUyvy;
      break;
    }
    case Kind::kNv12:
      scratch_.resize(size_t(W * H * 3 / 2));
      src.plane[0] = scratch_.data();
      src.plane[1] = src.plane[0] + W * H;
      MapRows(s.plane[0], s.pitch[0], src.plane[0], W, w, h, t.y);
      MapRows(s.plane[1], s.pitch[1], src.plane[1], W, w, h / 2, t.c);
      src.stride[0] = w;
      code = kVppNv12;
      break;
  }
  PlaneSet out;
  if (eh == h) {
    out.plane[0] = dst;
    out.stride[0] = dst_pitch;
    return process_.Convert(code, src, target, out, w, eh);
  }
  out_.resize(size_t(int64_t(bpp) * W * H));
  out.plane[0] = out_.data();
  out.stride[0] = bpp * w;
  if (!process_.Convert(code, src, target, out, w, eh)) return false;
  for (int32_t r = 0; r < h; ++r) {
    std::memcpy(dst + int64_t(r) * dst_pitch, out_.data() + int64_t(r) * bpp * W, size_t(bpp * W));
  }
  return true;
}

}  // namespace Morvia
