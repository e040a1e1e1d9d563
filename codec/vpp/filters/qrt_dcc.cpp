/*
 * Doubles an I420 picture and keeps a running verdict on whether the processor is quick enough for
 * it. Process checks both records, sizes a scratch buffer, lets the maps kernel fill it, and then
 * has the luma kernel read those maps beside the source. Chroma goes through a separate bilinear
 * kernel. The time each picture takes feeds counters that GetParam reports on together with the
 * processor test made at construction.
 */
#include "codec/vpp/filters/qrt_dcc.h"
#include "codec/base/qrt_status_codes.h"

#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_plane_check.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/vpp/util/qrt_time.h"

namespace ns_vpp {

std::unique_ptr<qrtCDCC> qrtCDCC::Create(uint32_t features, const ns_util::qrtCpuFacts& facts) {
  return std::unique_ptr<qrtCDCC>(new (std::nothrow) qrtCDCC(features, facts));
}

qrtCDCC::qrtCDCC(uint32_t features, const ns_util::qrtCpuFacts& facts)
    : qrtIVppAlgoBase(kId),
      suitable_(ProcessorSuitable(facts)),
      clock_(ns_util::qrtGetTimeMicroseconds) {
  qrtInitDccKernels(&k_, features);
  qrtInitChromaUpKernels(&chroma_, features);
}

qrtCDCC::~qrtCDCC() { ns_util::qrtAlignedFree(work_); }

bool qrtCDCC::ProcessorSuitable(const ns_util::qrtCpuFacts& f) {
  const uint32_t need = ns_util::kQrtCpuSse2 | ns_util::kQrtCpuSse41;
  // Single precision against a double constant: a measured 2.3 is below 2.3.
  if (f.cores >= 4 && !(static_cast<double>(f.ghz) < 2.3) && (f.features & need) == need)
    return true;
  // The brand alone is enough here, whatever the cores, clock or features: two cores at 1.0 GHz
  // pass if the brand names both words.
  return ns_util::qrtBrandContains(f, "intel") && ns_util::qrtBrandContains(f, "i7");
}

// The caller's out must point to an int32_t. A slow verdict only changes this answer; Process goes
// on working.
qrtStatus qrtCDCC::GetParam(int type, void* out) {
  if (!out) return ns_status::kDccParamNull;
  if (type != 0) return ns_status::kDccParamType;
  *static_cast<int32_t*>(out) = suitable_ && fast_enough_ ? 1 : 0;
  return 0;
}

qrtStatus qrtCDCC::Process(const qrtPicture& src, qrtPicture& dst) {
  const int w = src.crop_width, h = src.crop_height;
  // The border rules need four source rows and a full 16-column group.
  if (w < 16 || h < 4 || (w % 16) != 0 || (h & 1)) return ns_status::kDccSize;
  for (int i = 0; i < 3; ++i)
    if (!src.plane[i] || !dst.plane[i]) return ns_status::kDccNullPlane;
  // The target must hold 2W x 2H luma and W x H chroma from its crop origin; both records must
  // hold what they describe.
  const int64_t sw = src.width, sh = src.height, tw = dst.width, th = dst.height;
  // Only the target's crop origin and full size count, not its crop_width or crop_height. Widening
  // w and h to 64 bits keeps the doubling from overflowing.
  if (!qrtCropInside(src) || !qrtDimensionOk(tw) || !qrtDimensionOk(th) || dst.crop_x < 0 ||
      dst.crop_y < 0 || dst.crop_x + 2 * int64_t{w} > tw || dst.crop_y + 2 * int64_t{h} > th ||
      !qrtPlaneHolds(src.size[0], src.stride[0], sw, 0, sh) ||
      !qrtPlaneHolds(src.size[1], src.stride[1], (sw + 1) / 2, 0, (sh + 1) / 2) ||
      !qrtPlaneHolds(src.size[2], src.stride[1], (sw + 1) / 2, 0, (sh + 1) / 2) ||
      !qrtPlaneHolds(dst.size[0], dst.stride[0], tw, 0, th) ||
      !qrtPlaneHolds(dst.size[1], dst.stride[1], (tw + 1) / 2, 0, (th + 1) / 2) ||
      !qrtPlaneHolds(dst.size[2], dst.stride[1], (tw + 1) / 2, 0, (th + 1) / 2))
    return ns_status::kDccSize;
  // Bytes per map: one for each source pixel plus 32 spare. A 16x4 source gives 96, so the four
  // maps take 384.
  const int64_t m = int64_t{w} * h + 32;
  // Only the product matters, so going from 32x8 to 16x16 keeps the buffer. After a failed
  // allocation map_size_ is 0, which no valid m equals, so the next call tries again.
  if (m != map_size_) {
    ns_util::qrtAlignedFree(work_);
    work_ = static_cast<uint8_t*>(ns_util::qrtAlignedMalloc(static_cast<size_t>(4 * m)));
    map_size_ = work_ ? m : 0;
    if (!work_) return ns_status::kDccWorkAlloc;
  }
  // Read after the allocation, so a change of size doesn't count against the picture's time.
  const int64_t t0 = clock_();
  const ptrdiff_t ss = src.stride[0], ds = dst.stride[0], scs = src.stride[1], dcs = dst.stride[1];
  const uint8_t* s = src.plane[0] + src.crop_y * ss + src.crop_x;
  k_.maps(s, ss, work_, work_ + m, work_ + 2 * m, work_ + 3 * m, w, h);
  k_.luma(work_, m, s, ss, dst.plane[0] + dst.crop_y * ds + dst.crop_x, ds, w, h);
  for (int p = 1; p <= 2; ++p)
    chroma_.bilinear2x(dst.plane[p] + (dst.crop_y / 2) * dcs + dst.crop_x / 2, dcs,
                       src.plane[p] + (src.crop_y / 2) * scs + src.crop_x / 2, scs, w / 2, h / 2);
  if (static_cast<double>(clock_() - t0) / 1000 > slow_ms_) ++slow_pictures_;
  ++pictures_;
  // The product is cut to a whole number: at 101 pictures 10.1 becomes 10, so 10 slow ones pass
  // and 11 do not. Once cleared, fast_enough_ stays false for the object's life.
  if (pictures_ > 100 && slow_pictures_ > static_cast<int32_t>(pictures_ * slow_fraction_))
    fast_enough_ = false;
  return 0;
}

}  // namespace ns_vpp
