// Fuzz target: colour conversion over pictures whose sizes, crops, strides and formats come
// from the input; every plane is allocated exactly stride x rows so a stray read shows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_color_space_cvt.h"

namespace {

const uint32_t kFormats[] = {1,   2,   3,   4,    5,    6,    7,    8,    9,    10,   11,   12, 13,
                             256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304, 2560, 2816, 0,  14};

struct Reader {
  const uint8_t* p;
  size_t n;
  int Next(int mod) {
    if (n == 0) return 0;
    --n;
    return *p++ % mod;
  }
};

// Rows of plane i of a picture in a format (0 when the plane is not used).
int Rows(uint32_t f, int i, int h) {
  const uint32_t c = f & kQrtFormatCodeMask;
  if (i == 0) return h;
  if (c == 13 || c == 1536) return h;
  if (c == 1280 || c == 2560 || c == 2816) return h / 2;
  if ((c == 2048 || c == 2304) && i == 1) return h / 2;
  return 0;
}

struct Picture {
  std::vector<std::vector<uint8_t>> planes;
  qrtPicture p;
  Picture(Reader& r, int w, int h) {
    p.format = kFormats[r.Next(sizeof kFormats / sizeof kFormats[0])] |
               (r.Next(2) ? kQrtFormatBottomUp : 0);
    p.width = w;
    p.height = h;
    p.crop_x = r.Next(8) - 1;
    p.crop_y = r.Next(8) - 1;
    p.crop_width = w - r.Next(4) * 2;
    p.crop_height = h - r.Next(4) * 2;
    planes.resize(3);
    for (int i = 0; i < 3; ++i) {
      p.stride[i] = w * (1 + r.Next(4)) - r.Next(3) + r.Next(3);
      const int rows = Rows(p.format, i, h);
      const int stride = i == 0 ? p.stride[0] : p.stride[1];
      if (rows > 0 && stride > 0 && r.Next(16) != 0) {  // now and then a plane is missing
        planes[static_cast<size_t>(i)].resize(static_cast<size_t>(stride) *
                                              static_cast<size_t>(rows));
        p.plane[i] = planes[static_cast<size_t>(i)].data();
      }
    }
    // Planar RGB addresses every plane with the first stride.
    if ((p.format & kQrtFormatCodeMask) == 13)
      for (int i = 1; i < 3; ++i)
        if (p.plane[i]) {
          planes[static_cast<size_t>(i)].resize(static_cast<size_t>(p.stride[0]) *
                                                static_cast<size_t>(h));
          p.plane[i] = planes[static_cast<size_t>(i)].data();
        }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const int w = 2 + 2 * r.Next(40), h = 2 + 2 * r.Next(12);
  Picture src(r, w, h), dst(r, w, h);
  auto cvt = ns_vpp::qrtCColorSpaceCvt::Create(r.Next(2) ? ns_util::qrtCpuFeatures() : 0);
  const int32_t range = r.Next(3);
  cvt->SetParam(0, reinterpret_cast<intptr_t>(&range));
  cvt->Process(src.p, dst.p);
  return 0;
}
