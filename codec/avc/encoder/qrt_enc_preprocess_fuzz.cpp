// Random geometries, formats, rotations, change rectangles and layer settings through the
// encoder's preprocessing over the codec's processing object, for a single session and for a
// multi-spatial parent and child: every run ends with a status, never a read or write outside
// the pictures.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_preprocess.h"
#include "codec/base/qrt_fuzz_reader.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"

namespace {

using namespace ns_avc;

using Reader = ns_util::qrtFuzzReader;

constexpr uint32_t kFormats[] = {kQrtI420, kQrtNv12, kQrtBgrx32, kQrtRgb24, kQrtYuy2};

// A picture of the given size and format over its own buffer.
struct Pic {
  std::vector<uint8_t> buf;
  qrtPicture pic;
  Pic(int w, int h, uint32_t format) {
    buf.assign(static_cast<size_t>(w) * h * 4 + 64, 60);
    pic.width = w;
    pic.height = h;
    pic.format = format;
    ns_util::qrtSetPicturePlanes(&pic, buf.data());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  static std::unique_ptr<ns_vpp::qrtCVppWrapper> vpp = [] {
    auto v = ns_vpp::qrtCVppWrapper::Create();
    qrtInitParam init{};
    v->Init(&init, 0);
    return v;
  }();

  const int iw = r.Signed(1, 128) * 2, ih = r.Signed(1, 96) * 2;
  Pic in(iw, ih, kFormats[r.Next(5)]);
  in.pic.crop_x = r.Signed(0, iw - 1);
  in.pic.crop_y = r.Signed(0, ih - 1);
  in.pic.crop_width = r.Signed(1, iw - in.pic.crop_x);
  in.pic.crop_height = r.Signed(1, ih - in.pic.crop_y);
  std::vector<qrtEncRect> rects(r.Next(5));
  for (qrtEncRect& rc : rects) rc = {r.Signed(-64, 300), r.Signed(-64, 300), r.Signed(-8, 300), r.Signed(-8, 300)};
  qrtEncChangeInfo change{rects.data(), static_cast<int32_t>(rects.size()),
                          static_cast<int32_t>(r.Next(4))};
  in.pic.aux = &change;

  const int lw = r.Signed(1, 128) * 2, lh = r.Signed(1, 96) * 2;
  const bool swap = change.nRotation & 1;
  qrtEncPreprocConfig pp{};
  qrtDerivePreprocGeometry(
      lw, lh, swap ? (in.pic.crop_height + 1) & ~1 : (in.pic.crop_width + 1) & ~1,
      swap ? (in.pic.crop_width + 1) & ~1 : (in.pic.crop_height + 1) & ~1, change.nRotation, &pp);
  if (r.Next(4) == 0) pp[kQrtPpGridFit] ^= 1;
  pp[kQrtPpColourMode] = r.Next(2) ? 1 : 2;
  pp[kQrtPpRotation] = change.nRotation != 0 && r.Next(8) == 0;
  pp[kQrtPpScreenAnalysis] = r.Next(2);
  pp[kQrtPpDenoise] = r.Next(16) == 0;
  pp[kQrtPpScrollDetect] = r.Next(2);
  qrtEncLayerConfig layer{};
  layer[kQrtWidth] = lw;
  layer[kQrtHeight] = lh;
  layer[kQrtAlignedWidth] = (lw + 15) & ~15;
  layer[kQrtAlignedHeight] = (lh + 15) & ~15;
  layer[kQrtScaleQ16] = static_cast<int32_t>(r.Next(3) == 0 ? 0x10000 : r.Signed(0x2000, 0x30000));
  layer[kQrtSteadyPhase] = r.Next(2);
  Pic scene(layer[kQrtAlignedWidth], layer[kQrtAlignedHeight], kQrtI420);
  scene.pic.crop_width = lw;
  scene.pic.crop_height = lh;

  qrtStatus st = 0;
  auto single = qrtCEncPreprocess::Create(nullptr, vpp.get(), &st);
  if (!single) return 0;
  auto child = qrtCEncPreprocess::CreateChild(single.get(), &st);
  const bool multi = child && r.Next(2);
  if (!multi) child.reset();
  const unsigned usage = r.Next(6);
  for (qrtCEncPreprocess* p : {single.get(), child.get()}) {
    if (!p) continue;
    p->SetUsage(usage);
    p->SetConnect(static_cast<int>(r.Next(4)), r.Next(2) ? 0x100 : 0);
    p->SetConfig(&pp, &layer);
    p->SetOutsidePictures(nullptr, r.Next(2) ? &scene.pic : nullptr);
  }
  single->SetAnalysisOnly(!multi && r.Next(4) == 0);

  // Inputs dropped before this one leave their rectangles for the run.
  for (unsigned k = r.Next(3); k > 0; --k) single->CarryDroppedChanges(in.pic);

  Pic out(layer[kQrtAlignedWidth], layer[kQrtAlignedHeight], kQrtI420);
  if (multi) {
    qrtPicture top;
    if (qrtSucceeded(single->Run(&top, &in.pic))) {
      if (r.Next(2)) child->CarryDroppedChanges(top);
      child->Run(&out.pic, &top);
    }
  } else {
    // A second run gives scrolling detection the first one's picture to compare with.
    if (qrtSucceeded(single->Run(&out.pic, &in.pic)) && pp[kQrtPpScrollDetect])
      single->Run(&out.pic, &in.pic);
  }
  return 0;
}
