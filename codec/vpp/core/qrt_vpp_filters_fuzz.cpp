// Random picture records (sizes, crops, strides, formats, placement blocks) sent through the
// processing object to the scaling, blending, chroma-upsampling, post-deblocking, DCC, contrast,
// sharpening, denoise, rotation, deinterlacing, colour adaption and background extraction filters: every call must end with a status,
// never a read or write outside the planes the records describe. The seeds under testdata/ come
// from a libFuzzer run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/base/qrt_fuzz_reader.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/vpp/filters/qrt_blending.h"

namespace {

constexpr uint32_t kIds[] = {4, 16, 64, 2048, 0x8000, 256, 512, 128, 8, 2, 1024, 4096};
constexpr uint32_t kFormats[] = {kQrtI420,  kQrtI420Alpha,
                                 kQrtI444,  kQrtBgrx32,
                                 kQrtBgr24, 13,
                                 kQrtNv12,  kQrtI420 | kQrtFormatBottomUp};
constexpr size_t kPlaneBytes = 48 * 1024;

using Reader = ns_util::qrtFuzzReader;

struct Planes {
  std::vector<uint8_t> mem[3];
  Planes() {
    for (auto& m : mem) m.assign(kPlaneBytes, 77);
  }
};

void Fill(qrtPicture* p, Planes* planes, Reader& r) {
  p->width = r.Next(16) ? r.Signed(8, 200) : r.Signed(-2, 17000);
  p->height = r.Next(16) ? r.Signed(4, 120) : r.Signed(-2, 17000);
  p->crop_x = r.Signed(-2, 40) & ~(r.Next(8) ? 1 : 0);
  p->crop_y = r.Signed(-2, 40) & ~(r.Next(8) ? 1 : 0);
  p->crop_width = r.Next(4) ? p->width - p->crop_x : r.Signed(-2, 260);
  p->crop_height = r.Next(4) ? p->height - p->crop_y : r.Signed(-2, 200);
  if (r.Next(8)) p->crop_width &= ~1, p->crop_height &= ~1;
  p->stride[0] = r.Next(4) ? p->width * (r.Next(2) ? 1 : 4) : r.Signed(-16, 1100);
  p->stride[1] = p->stride[2] = r.Next(4) ? (p->width + 1) / 2 : r.Signed(-16, 600);
  p->format = kFormats[r.Next(sizeof(kFormats) / sizeof(kFormats[0]))];
  for (int i = 0; i < 3; ++i) {
    p->plane[i] = r.Next(16) ? planes->mem[i].data() : nullptr;
    p->size[i] = static_cast<int32_t>(kPlaneBytes);
  }
}

// Background extraction: mostly planar RGB in whole blocks, keyed by a record or from the
// source picture at a point, with a replacement now and then.
void KeyBackground(ns_vpp::qrtCVppWrapper* vpp, qrtPicture* src, qrtPicture* dst, Reader& r) {
  if (r.Next(4)) {
    for (qrtPicture* p : {src, dst}) {
      p->format = kQrtPlanarRgb;
      p->crop_width &= ~15, p->crop_height &= ~15;
      if (r.Next(4)) p->stride[1] = p->stride[2] = p->stride[0];
    }
  }
  static qrtPicture replacement;
  uint8_t key[8];
  for (auto& b : key) b = static_cast<uint8_t>(r.Next(256));
  int32_t point[4] = {r.Signed(-4, 200), r.Signed(-4, 130), 0, 0};
  const int type = r.Signed(-1, 4);
  intptr_t value = 0;
  if (type == 0) {
    replacement = *dst;
    value = reinterpret_cast<intptr_t>(&replacement);
  } else if (type == 1) {
    value = reinterpret_cast<intptr_t>(key);
  } else if (type >= 2) {
    src->aux = point;
    src->aux_size = r.Next(8) ? 16 : 12;
    value = reinterpret_cast<intptr_t>(src);
  }
  if (r.Next(4)) vpp->SetParam((static_cast<uint32_t>(type & 0xFF) << 24) | 8192, r.Next(16) ? value : 0);
  src->aux = nullptr, src->aux_size = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<ns_vpp::qrtCVppWrapper> vpp = ns_vpp::qrtCVppWrapper::Create();
  static Planes src_planes, dst_planes;
  Reader r{data, size};
  const uint32_t id = r.Next(12) == 0 ? 8192u : kIds[r.Next(sizeof(kIds) / sizeof(kIds[0]))];
  qrtPicture src, dst;
  Fill(&src, &src_planes, r);
  Fill(&dst, &dst_planes, r);
  // Mostly the formats each filter takes, so most calls reach the pixels.
  if (r.Next(4)) {
    switch (id) {
      case 64:
        src.format = kQrtI420Alpha, dst.format = kQrtI420;
        break;
      case 2048:
        src.format = kQrtI420, dst.format = kQrtI444;
        break;
      case 0x8000:
      case 1024:
      case 4096:
        src.format = dst.format = kQrtI420;
        break;
      case 128:  // the sizes and strides the filtering (not copying) path takes
        src.format = dst.format = kQrtI420;
        for (qrtPicture* p : {&src, &dst}) {
          p->crop_width = p->crop_width / 32 * 32;
          p->stride[0] = p->stride[0] / 32 * 32;
        }
        dst.crop_x = 0, dst.width = dst.crop_width;
        break;
      default:
        dst.format = src.format;
    }
  }
  ns_vpp::qrtBlendPlacement at;
  at.x = r.Signed(-4, 300), at.y = r.Signed(-4, 300), at.width = r.Signed(-4, 300),
  at.height = r.Signed(-4, 300);
  if (id == 64 && r.Next(8)) src.aux = &at;
  if (id == 2) {
    // Rotation works on whole pictures in 16-sample blocks: mostly such sizes and strides.
    if (r.Next(4)) {
      src.width &= ~15, src.height &= ~15;
      src.stride[0] &= ~15, dst.stride[0] &= ~15;
    }
    int32_t mode = r.Signed(-1, 4);
    vpp->SetParam(2, reinterpret_cast<intptr_t>(&mode));
  }
  if (id == 4096 && r.Next(2)) {
    int32_t direction = r.Signed(-1, 2);
    vpp->SetParam(4096, reinterpret_cast<intptr_t>(&direction));
  }
  if (r.Next(8) == 0) {
    int32_t blur = r.Signed(-5, 1200);
    vpp->SetParam(16, reinterpret_cast<intptr_t>(&blur));
  }
  if (id == 128 && r.Next(4) == 0) {
    int32_t strength = r.Signed(-2, 54);
    vpp->SetParam(128, reinterpret_cast<intptr_t>(&strength));
  }
  if (id == 8192) KeyBackground(vpp.get(), &src, &dst, r);
  const qrtStatus st = vpp->Process(id, &src, &dst);
  static int done = 0, passed = 0;
  passed += st == 0;
  if (++done % 5000 == 0 && std::getenv("VPP_FUZZ_STATS"))
    std::fprintf(stderr, "%d of %d calls succeeded\n", passed, done);
  return 0;
}
