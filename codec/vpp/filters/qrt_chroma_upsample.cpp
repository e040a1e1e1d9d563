/*
 * Doubles the chroma of an I420 picture to full size, working in bands of rows on a thread pool.
 * Process checks both records, copies the cropped chroma and a half-size luma into bordered work
 * planes, and queues one Job per band. Run then sends U and V through BlockLoop, which chooses a
 * method for each 8 x 8 block. The jobs only read the shared work planes and write separate target
 * rows, so those planes must not change until WaitAll returns.
 */
#include "codec/vpp/filters/qrt_chroma_upsample.h"
#include "codec/base/qrt_status_codes.h"

#include <cstring>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_plane_check.h"
#include "codec/base/qrt_aligned_alloc.h"

namespace ns_vpp {

// Gives null when memory runs out. A mode of 0 still yields an object, whose Process refuses every
// picture; work planes are made by the first Process that needs them.
std::unique_ptr<qrtCChromaUpsample> qrtCChromaUpsample::Create(uint32_t features,
                                                               const ns_util::qrtCpuFacts& facts) {
  return std::unique_ptr<qrtCChromaUpsample>(new (std::nothrow)
                                                 qrtCChromaUpsample(features, facts));
}

qrtCChromaUpsample::qrtCChromaUpsample(uint32_t features, const ns_util::qrtCpuFacts& facts)
    : qrtIVppAlgoBase(kId), mode_(DecideMode(facts)) {
  qrtInitChromaUpKernels(&k_, features);
  // Keeps the job count from 1 to 8: a reported 0 cores gives 1 and 16 cores give 8.
  jobs_count_ = facts.cores < 1 ? 1 : facts.cores > 8 ? 8 : facts.cores;
}

qrtCChromaUpsample::~qrtCChromaUpsample() { FreeWork(); }

int qrtCChromaUpsample::DecideMode(const ns_util::qrtCpuFacts& f) {
  // Both feature bits must be present; one alone does not count.
  const bool sse = (f.features & (ns_util::kQrtCpuSse2 | ns_util::kQrtCpuSse42)) ==
                   (ns_util::kQrtCpuSse2 | ns_util::kQrtCpuSse42);
  const double g = f.ghz;  // single precision against double constants: a measured 2.3 fails 2.3
  int mode = 0;
  if (f.cores >= 2 && g > 2.0 && sse) mode = 1;
  if (f.cores >= 4 && g > 2.3 && sse) mode = 2;
  // The brand can only raise the mode. It does so without regard to clock or features, so a
  // one-core i7 gets mode 2, while an i5 needs four cores.
  if (mode == 2 || !f.has_brand) return mode;
  if (ns_util::qrtBrandContains(f, "intel")) {
    if (ns_util::qrtBrandContains(f, "i7")) mode = 2;
    if (ns_util::qrtBrandContains(f, "i5") && f.cores >= 4) mode = 2;
  }
  return mode;
}

qrtStatus qrtCChromaUpsample::GetParam(int type, void* out) {
  if (!out) return ns_status::kChromaUpParamNull;
  if (type != 0) return ns_status::kChromaUpParamType;
  *static_cast<int32_t*>(out) = mode_;
  return 0;
}

void qrtCChromaUpsample::FreeWork() {
  // The loop variable is a reference to the array entry, so the pointers themselves are cleared.
  // Zeroing the sizes afterwards makes the next Process allocate again.
  for (auto*& w : work_) {
    ns_util::qrtAlignedFree(w);
    w = nullptr;
  }
  cw_ = ch_ = 0;
}

namespace {

// Fills the one-sample border of a work plane whose samples sit at (1, 1).
void FillBorder(uint8_t* w, ptrdiff_t ws, int cw, int ch) {
  // The side columns go first, because the row copies below take cw + 2 bytes and so carry the
  // corners along.
  for (int r = 1; r <= ch; ++r) {
    w[r * ws] = w[r * ws + 1];
    w[r * ws + cw + 1] = w[r * ws + cw];
  }
  std::memcpy(w, w + ws, static_cast<size_t>(cw) + 2);
  std::memcpy(w + (ch + 1) * ws, w + ch * ws, static_cast<size_t>(cw) + 2);
}

}  // namespace

void qrtCChromaUpsample::BlockLoop(const Job& job, const uint8_t* c_work, uint8_t* target) {
  const ptrdiff_t ws = cw_ + 2;
  const uint8_t* l_work = work_[2];
  // Room for one full block after doubling, 8 x 8 becoming 16 x 16.
  alignas(32) uint8_t bilinear[16 * 16];
  alignas(32) uint8_t flags[64];
  qrtNeighbourSums sums;
  for (int r0 = job.first; r0 < job.end; r0 += 8) {
    const int d = job.end - r0 < 8 ? job.end - r0 : 8;
    for (int c0 = 0; c0 < cw_; c0 += 8) {
      // Blocks at the right and bottom edges may be partial: with cw_ = 36 the last block starts
      // at 32 and has l = 4.
      const int l = cw_ - c0 < 8 ? cw_ - c0 : 8;
      // The added row and column step over the border, which gives edge samples neighbours to
      // read.
      const uint8_t* c = c_work + (r0 + 1) * ws + c0 + 1;
      // Target positions are twice the chroma positions, so chroma row 8 starts at target row 16.
      uint8_t* out = target + 2 * r0 * job.target_stride + 2 * c0;
      // A zero result marks a block whose samples are simply repeated, with no model fitted.
      if (!k_.classify(c, ws, l, d)) {
        k_.repeat(c, ws, out, job.target_stride, l, d);
        continue;
      }
      const uint8_t* lw = l_work + (r0 + 1) * ws + c0 + 1;
      (l == 8 && d == 8 ? k_.stats_full : k_.stats_partial)(lw, c, ws, l, d, &sums);
      const uint8_t* y = job.luma + 2 * r0 * job.luma_stride + 2 * c0;
      // The model writes its prediction to out and marks samples in flags. The bilinear block is
      // made only when the result is nonzero, and merge then uses the flags to combine the two.
      if (k_.model(sums, y, job.luma_stride, out, job.target_stride, l, d, flags)) {
        k_.bilinear2x(bilinear, 16, c, ws, l, d);
        k_.merge(out, job.target_stride, bilinear, 16, flags, l, d);
      }
    }
  }
}

qrtStatus qrtCChromaUpsample::Run(void* arg) {
  const Job& job = *static_cast<const Job*>(arg);
  BlockLoop(job, work_[0], job.target_u);
  BlockLoop(job, work_[1], job.target_v);
  return 0;
}

qrtStatus qrtCChromaUpsample::Process(const qrtPicture& src, qrtPicture& dst) {
  if (mode_ == 0) return ns_status::kChromaUpModeZero;
  if (src.crop_width != dst.crop_width || src.crop_height != dst.crop_height)
    return ns_status::kChromaUpSizesDiffer;
  if (src.format != kQrtI420 || dst.format != kQrtI444) return ns_status::kChromaUpFormat;
  if (src.crop_width < 8 || src.crop_height < 8) return ns_status::kChromaUpSize;
  for (int i = 0; i < 3; ++i)
    if (!src.plane[i] || !dst.plane[i]) return ns_status::kChromaUpNullPlane;
  // Oversized pictures, crops outside the picture, short strides and planes smaller than their
  // rows are refused before anything is read.
  const int64_t sw = src.width, sh = src.height, tw = dst.width, th = dst.height;
  // Target chroma is checked at full width and height, unlike the source's halves. Planes 1 and 2
  // of each record share stride[1].
  if (!qrtCropInside(src) || !qrtCropInside(dst) ||
      !qrtPlaneHolds(src.size[0], src.stride[0], sw, 0, sh) ||
      !qrtPlaneHolds(src.size[1], src.stride[1], (sw + 1) / 2, 0, (sh + 1) / 2) ||
      !qrtPlaneHolds(src.size[2], src.stride[1], (sw + 1) / 2, 0, (sh + 1) / 2) ||
      !qrtPlaneHolds(dst.size[0], dst.stride[0], tw, 0, th) ||
      !qrtPlaneHolds(dst.size[1], dst.stride[1], tw, 0, th) ||
      !qrtPlaneHolds(dst.size[2], dst.stride[1], tw, 0, th))
    return ns_status::kChromaUpSize;
  const int cw = src.crop_width / 2, ch = src.crop_height / 2;
  const ptrdiff_t ws = cw + 2;
  // Work planes are reused while the chroma size stays the same. For a 16 x 16 picture each takes
  // 10 x 10 = 100 bytes, border included.
  if (cw != cw_ || ch != ch_) {
    FreeWork();
    const size_t bytes = static_cast<size_t>(ws) * static_cast<size_t>(ch + 2);
    for (auto*& w : work_) w = static_cast<uint8_t*>(ns_util::qrtAlignedMalloc(bytes));
    if (!work_[0] || !work_[1] || !work_[2]) {
      FreeWork();
      return ns_status::kChromaUpWorkAlloc;
    }
    // Set only after all three allocations succeed, so a failed attempt is not mistaken for usable
    // planes.
    cw_ = cw, ch_ = ch;
  }
  const ptrdiff_t ys = src.stride[0], cs = src.stride[1], ts = dst.stride[1];
  const uint8_t* luma = src.plane[0] + static_cast<ptrdiff_t>(src.crop_y) * ys + src.crop_x;
  // Writes from (1, 1), leaving the border to FillBorder, which needs the samples in place first.
  k_.luma_down(luma, ys, work_[2] + ws + 1, ws, cw, ch);
  FillBorder(work_[2], ws, cw, ch);
  for (int p = 0; p < 2; ++p) {
    const uint8_t* c =
        src.plane[1 + p] + static_cast<ptrdiff_t>(src.crop_y / 2) * cs + src.crop_x / 2;
    for (int r = 0; r < ch; ++r)
      std::memcpy(work_[p] + (r + 1) * ws + 1, c + r * cs, static_cast<size_t>(cw));
    FillBorder(work_[p], ws, cw, ch);
  }
  // The pool is made on first use and then kept. A failure here returns before the target is
  // written.
  if (!holder_.Pool() && qrtFailed(holder_.EnsurePool(jobs_count_)))
    return ns_status::kChromaUpNoPool;
  ns_util::qrtCThreadMgr* pool = holder_.Pool();
  const int n = jobs_count_;
  // Bands are whole multiples of 8 rows so that blocks do not straddle two jobs. With ch = 48 and
  // 4 jobs, rows is 8 and the last job takes rows 24 to 47.
  const int rows = ((ch / 8) / n) * 8;
  qrtStatus result = 0;
  for (int k = 0; k < n; ++k) {
    Job& j = jobs_[k];
    j.luma = luma, j.luma_stride = ys;
    j.target_u = dst.plane[1] + static_cast<ptrdiff_t>(dst.crop_y) * ts + dst.crop_x;
    j.target_v = dst.plane[2] + static_cast<ptrdiff_t>(dst.crop_y) * ts + dst.crop_x;
    j.target_stride = ts;
    j.first = k * rows;
    j.end = k == n - 1 ? ch : (k + 1) * rows;
    if (j.first >= j.end) continue;
    result = pool->Run(this, &j);
    // A refused job ends the queueing but not the call: jobs already queued still use jobs_ and
    // the work planes, so WaitAll has to run.
    if (qrtFailed(result)) break;
  }
  pool->WaitAll();
  pool->Result();
  // Skipped when source and target share the luma plane.
  if (dst.plane[0] != src.plane[0]) {
    uint8_t* tl = dst.plane[0] + static_cast<ptrdiff_t>(dst.crop_y) * dst.stride[0] + dst.crop_x;
    for (int r = 0; r < src.crop_height; ++r)
      std::memcpy(tl + r * static_cast<ptrdiff_t>(dst.stride[0]), luma + r * ys,
                  static_cast<size_t>(src.crop_width));
  }
  return result;
}

}  // namespace ns_vpp
