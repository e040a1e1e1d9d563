#pragma once
// I420 test pictures that own their planes, with guard bytes after every plane.

#include <cstdint>
#include <random>
#include <vector>

#include "codec/base/qrt_picture.h"

namespace ns_vpp::test {

struct OwnedPicture {
  std::vector<uint8_t> y, u, v;
  qrtPicture pic;
  // An I420 picture (format 1280) or one with its alpha plane (2816: plane 0 twice as tall),
  // strides padded past the row.
  OwnedPicture(int w, int h, uint32_t format = kQrtI420, int pad = 0) {
    const int ys = w + pad, cs = (w + 1) / 2 + pad;
    const int luma_rows = format == kQrtI420Alpha ? 2 * h : h;
    y.assign(static_cast<size_t>(ys) * luma_rows, 0);
    u.assign(static_cast<size_t>(cs) * ((h + 1) / 2), 128);
    v.assign(static_cast<size_t>(cs) * ((h + 1) / 2), 128);
    pic.plane[0] = y.data(), pic.plane[1] = u.data(), pic.plane[2] = v.data();
    pic.size[0] = static_cast<int32_t>(y.size());
    pic.size[1] = static_cast<int32_t>(u.size());
    pic.size[2] = static_cast<int32_t>(v.size());
    pic.width = pic.crop_width = w;
    pic.height = pic.crop_height = h;
    pic.stride[0] = ys, pic.stride[1] = pic.stride[2] = cs;
    pic.format = format;
  }
  OwnedPicture(const OwnedPicture&) = delete;
  void Fill(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = static_cast<uint8_t>(rng());
  }
  uint8_t& Y(int r, int c) { return y[static_cast<size_t>(r) * pic.stride[0] + c]; }
  uint8_t& U(int r, int c) { return u[static_cast<size_t>(r) * pic.stride[1] + c]; }
  uint8_t& V(int r, int c) { return v[static_cast<size_t>(r) * pic.stride[1] + c]; }
};

}  // namespace ns_vpp::test
