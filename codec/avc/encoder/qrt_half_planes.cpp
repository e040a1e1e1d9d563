#include "codec/avc/encoder/qrt_half_planes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_avc {

bool qrtCHalfPlanes::Build(const qrtH264Kernels& k, const uint8_t* y, int stride, int width,
                           int height, int margin) {
  source_ = nullptr;
  const size_t plane = static_cast<size_t>(stride) * static_cast<size_t>(height + 2 * margin);
  if (!buffer_ || size_ != 2 * plane) {
    buffer_.reset(new (std::nothrow) uint8_t[2 * plane]());
    size_ = buffer_ ? 2 * plane : 0;
    if (!buffer_) return false;
  }
  const ptrdiff_t origin = static_cast<ptrdiff_t>(margin) * stride + margin;
  uint8_t* out[2];
  for (int p = 0; p < 2; ++p) {
    out[p] = buffer_.get() + p * plane + origin;
    origin_[p] = out[p];
  }
  // Positions whose filter reads (2 before, 3 after on each axis) stay inside the margins, in
  // tiles of 16 x 16; the last tile of a row or column overlaps its neighbour.
  const int first = 2 - margin;
  const int end_x = width + margin - 3, end_y = height + margin - 3;
  auto starts = [first](int end, int* out_starts) {
    int n = 0;
    for (int s = first; s < end; s += 16) out_starts[n++] = std::min(s, end - 16);
    return n;
  };
  std::vector<int> xs(static_cast<size_t>((end_x - first) / 16 + 2)),
      ys(static_cast<size_t>((end_y - first) / 16 + 2));
  const int nx = starts(end_x, xs.data()), ny = starts(end_y, ys.data());
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const ptrdiff_t at = static_cast<ptrdiff_t>(ys[j]) * stride + xs[i];
      k.luma_h(y + at, stride, out[0] + at, stride, 16, 16);
      k.luma_v(y + at, stride, out[1] + at, stride, 16, 16);
    }
  source_ = y;
  stride_ = stride;
  width_ = width;
  height_ = height;
  return true;
}

const uint8_t* qrtPredictFromHalfPlanes(const qrtH264Kernels& k, const uint8_t* full,
                                        const uint8_t* b, const uint8_t* h, int s, int xf, int yf,
                                        uint8_t* dst, int ds, int w, int hgt, int* out_stride) {
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  bool centre = false;  // first is the centre samples (half right and down)
  switch (yf * 4 + xf) {
    case 0:
      first = full;
      break;
    case 2:
      first = b;
      break;
    case 8:
      first = h;
      break;
    case 10:
      centre = true;
      break;
    case 1:
    case 3:
      first = b, second = full + (xf >> 1);
      break;
    case 4:
    case 12:
      first = h, second = full + (yf >> 1) * s;
      break;
    case 6:
    case 14:
      centre = true, second = b + (yf >> 1) * s;
      break;
    case 9:
    case 11:
      centre = true, second = h + (xf >> 1);
      break;
    default:  // both fractions odd
      first = b + (yf >> 1) * s, second = h + (xf >> 1);
      break;
  }
  if (centre) {
    k.luma_c(full, s, dst, ds, w, hgt);
    first = dst;
  }
  const int first_stride = centre ? ds : s;
  *out_stride = first_stride;
  if (!second) return first;
  k.average(dst, ds, first, first_stride, second, s, w, hgt);
  *out_stride = ds;
  return dst;
}

qrtCHalfPlaneCache::qrtCHalfPlaneCache(uint32_t cpu) { qrtInitH264Kernels(&k_, cpu); }

const qrtCHalfPlanes* qrtCHalfPlaneCache::Get(const uint8_t* y, int stride, int width, int height,
                                              int margin, const uint8_t* const* keep,
                                              int keep_count) {
  if (!y || width < 16 || height < 16 || margin < 8 || stride < width + 2 * margin) return nullptr;
  for (const auto& e : entries_)
    if (e->Source() == y && e->Stride() == stride && e->Width() == width && e->Height() == height)
      return e.get();
  // Planes of a picture no longer in use, or new ones.
  qrtCHalfPlanes* slot = nullptr;
  for (const auto& e : entries_) {
    const bool in_use =
        e->Source() && std::find(keep, keep + keep_count, e->Source()) != keep + keep_count;
    if (!in_use) {
      slot = e.get();
      break;
    }
  }
  if (!slot) {
    auto fresh = std::unique_ptr<qrtCHalfPlanes>(new (std::nothrow) qrtCHalfPlanes());
    if (!fresh) return nullptr;
    slot = fresh.get();
    entries_.push_back(std::move(fresh));
  }
  return slot->Build(k_, y, stride, width, height, margin) ? slot : nullptr;
}

void qrtCHalfPlaneCache::Forget(const uint8_t* y) {
  for (const auto& e : entries_)
    if (e->Source() == y) e->Forget();
}

void qrtCHalfPlaneCache::Clear() { entries_.clear(); }

}  // namespace ns_avc
