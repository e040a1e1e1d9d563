// Background extraction: parameters, the order of the stages of a frame, the running model of
// the key and the worker jobs. The stages live in qrt_background_regions.cpp and
// qrt_background_classify.cpp.
#include "codec/vpp/filters/qrt_background_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_cpu_info.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_background_records.h"
#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

namespace {

// The bit pattern 0xC0000000 read as an int is -2^30, the mirror of the high bound. Process stores
// the pair when a frame gives no background region or no clusters, so a band taken from an earlier
// frame does not linger.
constexpr int kBandUnboundedLow = static_cast<int>(0xC0000000);
constexpr int kBandUnboundedHigh = 0x40000000;
// UpdateRunningModel halves its totals once one passes this limit (2^30 - 1), which stops them
// growing without end over a long stream.
constexpr int64_t kRunningLimit = 0x3FFFFFFF;

// Integer nearest to sqrt(x), ties to the smaller: the table's rule without its cap, for the
// chroma inputs of up to 259^2 that a key record can give.
int64_t NearestRoot(int64_t x) {
  // Zero and negative inputs stop here, so the root is never taken of a negative number. Worked
  // values: 6 lies 2 above 4 and 3 below 9, so it gives 2; 7 lies 3 above 4 and 2 below 9, so it
  // gives 3.
  if (x <= 0) return 0;
  // The floating-point root is only a first guess; the two loops move k in integers until k*k <= x
  // < (k+1)*(k+1), so rounding in sqrt cannot change the result.
  int64_t k = static_cast<int64_t>(std::sqrt(static_cast<double>(x)));
  while (k * k > x) --k;
  while ((k + 1) * (k + 1) <= x) ++k;
  return ((k + 1) * (k + 1) - x < x - k * k) ? k + 1 : k;
}

}  // namespace

// The nothrow form makes a failed allocation of the object come back as an empty pointer, which
// the caller has to test.
std::unique_ptr<qrtCBackgroundExtraction> qrtCBackgroundExtraction::Create(uint32_t features) {
  return std::unique_ptr<qrtCBackgroundExtraction>(new (std::nothrow)
                                                       qrtCBackgroundExtraction(features));
}

qrtCBackgroundExtraction::qrtCBackgroundExtraction(uint32_t features) : qrtIVppAlgoBase(kId) {
  qrtInitBgKeyKernels(&k_, features);
  qrtBuildSqrtTable(sqrt_table_);
  SetThreadCount(ns_util::qrtGetWorkerCount());
}

// The region lists and clusters_ hold owning raw pointers, so their elements are deleted here one
// by one.
qrtCBackgroundExtraction::~qrtCBackgroundExtraction() {
  ClearRegions(&regions_);
  ClearRegions(&mask_regions_);
  for (Cluster* c : clusters_) delete c;
  FreeBuffers();
  holder_.ReleasePool();
}

// RunJobs indexes jobs_ and job_strong_ up to this count, so the clamp to 8 also bounds those
// accesses. With a count of 1 the stages run on the calling thread and no pool is asked for.
void qrtCBackgroundExtraction::SetThreadCount(int n) {
  thread_count_ = std::clamp(n, 1, 8);
  threaded_ = thread_count_ > 1;
}

void qrtCBackgroundExtraction::ClearRegions(std::vector<Region*>* list) {
  for (Region* r : *list) delete r;
  list->clear();
}

// Splits a colour difference into a brightness part, a quarter of the channel sum, and a squared
// chroma part that an equal change of all channels leaves at 0. For (40, 0, 0) the brightness is
// 10 and the chroma terms are 20, -10 and -10, giving 600. Opposite extremes would exceed 16 bits,
// for example 97283 for (255, -255, -255), hence the cap at 65535.
qrtCBackgroundExtraction::Diff qrtCBackgroundExtraction::DiffOf(int dr, int dg, int db) {
  const int cr = (2 * dr - dg - db + 2) >> 2, cg = (2 * dg - dr - db + 2) >> 2,
            cb = (2 * db - dr - dg + 2) >> 2;
  return {(dr + dg + db + 2) >> 2, std::min(cr * cr + cg * cg + cb * cb, 65535)};
}

qrtCBackgroundExtraction::Diff qrtCBackgroundExtraction::DiffOf(const uint8_t a[3],
                                                                 const uint8_t b[3]) {
  return DiffOf(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// The three strides must be equal because CompositeRows computes one offset from stride[0] and
// applies it to each plane. The sums with the crop origin are done in 64 bits so that large values
// cannot overflow before the check.
bool qrtCBackgroundExtraction::CoversRect(const qrtPicture& p, int64_t w, int64_t h) {
  if (p.crop_x < 0 || p.crop_y < 0 || w < 1 || h < 1) return false;
  if (p.stride[1] != p.stride[0] || p.stride[2] != p.stride[0]) return false;
  for (int i = 0; i < 3; ++i)
    if (!qrtPlaneHolds(p.size[i], p.stride[0], int64_t{p.crop_x} + w, 0, int64_t{p.crop_y} + h))
      return false;
  return true;
}

bool qrtCBackgroundExtraction::PictureOk(const qrtPicture& p) {
  return p.format == kQrtPlanarRgb && p.plane[0] && p.plane[1] && p.plane[2] && qrtCropInside(p) &&
         CoversRect(p, p.crop_width, p.crop_height);
}

// Resetting the dimensions matters as much as freeing: with a stale width_ and height_, EnsureSize
// would return early for the same size and leave the stages without buffers.
void qrtCBackgroundExtraction::FreeBuffers() {
  ns_util::qrtAlignedFree(repl_buffer_);
  repl_buffer_ = nullptr;
  internal_repl_ = qrtPicture{};
  blocks_.clear();
  blocks_.shrink_to_fit();
  markers_.clear();
  hist_chroma_.clear();
  hist_lum_.clear();
  strong_.clear();
  width_ = height_ = bpr_ = rows_ = 0;
}

// Sizes must be positive multiples of 16, since the stages work on whole 16x16 blocks. An
// unchanged size returns at once and keeps buffers and block contents; a new size rebuilds them
// all. A 1280x720 picture gives 80 x 45 = 3600 blocks.
qrtStatus qrtCBackgroundExtraction::EnsureSize(int w, int h) {
  if (w <= 0 || h <= 0 || (w & 15) || (h & 15) || w / 16 > kMaxGridBlocks ||
      h / 16 > kMaxGridBlocks)
    return ns_status::kBgExtractSize;
  if (w == width_ && h == height_) return 0;
  FreeBuffers();
  const size_t plane = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t blocks = plane / 256;
  repl_buffer_ = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(3 * plane));
  if (!repl_buffer_) return ns_status::kBgExtractNoMemory;
  try {
    blocks_.resize(blocks);
    markers_.assign(blocks, 0);
    hist_chroma_.assign(260, 0);
    hist_lum_.assign(260, 0);
    strong_.reserve(blocks / 2);
  } catch (const std::bad_alloc&) {
    FreeBuffers();
    return ns_status::kBgExtractNoMemory;
  }
  // The dimensions are set only after every allocation has succeeded, so a failed call leaves them
  // at 0 and the next one tries again.
  width_ = w, height_ = h, bpr_ = w / 16, rows_ = h / 16;
  qrtPicture& r = internal_repl_;
  r.format = kQrtPlanarRgb;
  r.width = r.crop_width = w;
  r.height = r.crop_height = h;
  for (int i = 0; i < 3; ++i) {
    r.plane[i] = repl_buffer_ + i * plane;
    r.stride[i] = w;
    r.size[i] = static_cast<int32_t>(plane);
  }
  r.bit_depth = 8;
  // The other two planes are zero from the allocation, so this makes the internal replacement a
  // solid colour of (0, 0, 255).
  std::memset(r.plane[2], 255, plane);
  for (int row = 0; row < rows_; ++row)
    for (int col = 0; col < bpr_; ++col) {
      Block* b = BlockAt(row, col);
      b->row = static_cast<uint16_t>(row);
      b->col = static_cast<uint16_t>(col);
    }
  return 0;
}

// Needs key_colour_ and chroma_tol_ to be final, so callers run it after UpdateRunningModel and
// after setting the key. Hue mode needs a key whose chroma distance s clears the tolerance by a
// margin of 8 to 12: s = 60 with a tolerance of 10 passes 22, while s = 5 can never reach 8.
void qrtCBackgroundExtraction::DeriveKeyValues() {
  key_max_ = qrtBgMaxIndex(key_colour_);
  key_min_ = qrtBgMinIndex(key_colour_);
  const int s = Distance(DiffOf(key_colour_[0], key_colour_[1], key_colour_[2]).chroma2);
  hue_mode_ = s >= std::clamp(s, 8, 12) + chroma_tol_;
}

// Also wipes key_colour_, so the key must be written after this call. The per-frame inputs
// (frame_lum_low_, bg_sums_ and the like) are left alone, because the UpdateRunningModel that
// follows reads them. A zero mostly_bg_count_ makes the next Process start from run_bg_colour_.
void qrtCBackgroundExtraction::ClearRunningModel() {
  tol_low_ = tol_high_ = chroma_tol_ = 0;
  run_low_ = run_high_ = run_chroma_ = 0;
  run_n_ = 0;
  std::memset(key_colour_, 0, 3);
  std::memset(run_bg_colour_, 0, 3);
  for (auto& s : run_bg_sums_) s = 0;
  run_bg_weight_ = 0;
  key_min_ = key_max_ = 0;
  hue_mode_ = 0;
  band_low_ = band_high_ = 0;
  mostly_bg_count_ = 0;
}

// Adds the latest frame's measurements to the totals and derives the tolerances as rounded
// averages. ToleranceStatistics, or the key record in SetParam, must have supplied the frame
// values first.
void qrtCBackgroundExtraction::UpdateRunningModel() {
  run_n_ += 1;
  run_low_ += frame_lum_low_;
  run_high_ += frame_lum_high_;
  // The 4 taken off here undoes the 4 that SetParam adds before squaring: a chroma tolerance of 16
  // is stored as 400, whose root 20 gives 16 back.
  run_chroma_ += NearestRoot(frame_chroma_input_) - 4;
  const int64_t n = static_cast<int64_t>(run_n_);
  // The low total is negative, so it is negated for the division to round by magnitude, as the
  // high one does: a total of -7 over 2 frames gives -4.
  tol_low_ = static_cast<int>(-((n / 2 - run_low_) / n));
  tol_high_ = static_cast<int>((run_high_ + n / 2) / n);
  chroma_tol_ = static_cast<int>((run_chroma_ + n / 2) / n);
  // Count and totals are halved together, so the averages barely move, but old frames then weigh
  // half as much against new ones.
  if (n > kRunningLimit || -run_low_ > kRunningLimit || run_high_ > kRunningLimit ||
      run_chroma_ > kRunningLimit) {
    run_n_ >>= 1;
    run_low_ >>= 1, run_high_ >>= 1, run_chroma_ >>= 1;
  }
  run_bg_weight_ += bg_weight_;
  bool halve = run_bg_weight_ > kRunningLimit;
  for (int i = 0; i < 3; ++i) {
    run_bg_sums_[i] += bg_sums_[i];
    // With no weight yet the previous colour stays, which also avoids a division by zero. The
    // colour is computed before the halving below, from the full totals.
    if (run_bg_weight_)
      run_bg_colour_[i] = static_cast<uint8_t>((run_bg_sums_[i] + run_bg_weight_ / 2) / run_bg_weight_);
    halve = halve || run_bg_sums_[i] > kRunningLimit;
  }
  // Weight and sums must shrink by the same factor, or the mean colour would shift.
  if (halve) {
    run_bg_weight_ >>= 1;
    for (auto& s : run_bg_sums_) s >>= 1;
  }
  if (bg_region_ != kNone) UpdateLumBand();
}

// The value is an address passed as an integer. Type 0 sets the replacement picture, 1 a ready key
// record, 2 a key picture with a picked point, and 3 a key picture whose background is found by
// segmentation.
qrtStatus qrtCBackgroundExtraction::SetParam(int type, intptr_t value) {
  if (!value) return ns_status::kBgExtractParamNull;
  if (type < 0 || type > 3) return ns_status::kBgExtractParamType;
  if (type == 0) {
    const qrtPicture& q = *reinterpret_cast<const qrtPicture*>(value);
    if (q.format != kQrtPlanarRgb || !q.plane[0] || !q.plane[1] || !q.plane[2])
      return ns_status::kBgExtractReplacementFormat;
    // Only the descriptor is copied. The planes stay the caller's and must outlive every Process
    // call that uses them. Their extent is checked in Process, where the frame size is known.
    caller_repl_ = q;
    repl_ = &caller_repl_;
    return 0;
  }
  if (type == 1) {
    qrtBgKeyRecord key;
    std::memcpy(&key, reinterpret_cast<const void*>(value), sizeof key);
    // A key record carries no picture size, so a first configuration uses a default one; Process
    // resizes when the frame differs.
    if (!configured_) {
      const qrtStatus st = EnsureSize(1280, 720);
      if (st) return st;
    }
    std::memcpy(bg_colour_, key.colour, 3);
    // One sample of weight 1 makes the running mean equal the given colour exactly.
    for (int i = 0; i < 3; ++i) bg_sums_[i] = key.colour[i];
    bg_weight_ = 1;
    // The low byte is the chroma tolerance, the next byte the upper brightness tolerance, and the
    // top 16 bits the size of the lower one. 0x00140A10 means chroma 16, high 10 and low -20.
    const uint32_t p = key.tolerances;
    frame_chroma_input_ = int64_t{(p & 0xFF) + 4} * ((p & 0xFF) + 4);
    frame_lum_high_ = static_cast<int>((p >> 8) & 0xFF);
    frame_lum_low_ = -static_cast<int>(p >> 16);
    ClearRunningModel();
    UpdateRunningModel();
    std::memcpy(key_colour_, run_bg_colour_, 3);
    DeriveKeyValues();
    configured_ = 1;
    return 0;
  }
  const qrtPicture& q = *reinterpret_cast<const qrtPicture*>(value);
  if (!PictureOk(q)) return ns_status::kBgExtractKeyPictureFormat;
  if (!q.aux) return ns_status::kBgExtractKeyPictureNoPoint;
  if (q.aux_size != 16) return ns_status::kBgExtractKeyPictureBadPointSize;
  // From here on the old key is given up: any later failure leaves the object unconfigured and
  // Process refuses to run. The errors returned above leave a former key in force.
  configured_ = 0;
  qrtStatus st = EnsureSize(q.crop_width, q.crop_height);
  if (st) return st;
  qrtBgPointRecord point;
  std::memcpy(&point, q.aux, sizeof point);
  // The point is tested in block units, as it later indexes the block grid: with 80 blocks per
  // row, x = 1279 falls in block 79 and x = 1280 is refused.
  if (point.x < 0 || point.y < 0 || (point.x >> 4) >= bpr_ || (point.y >> 4) >= rows_)
    return ns_status::kBgExtractPointOutside;
  src_ = &q;
  dst_ = nullptr;
  st = BlockStatistics();
  if (st) return st;
  uint32_t candidates = 0;
  st = SegmentRegions(&candidates);
  if (st) return st;
  if (candidates == 0) return ns_status::kBgExtractNoCandidate;
  uint8_t sample[3];
  const int64_t at = (int64_t{q.crop_y} + point.y) * q.stride[0] + q.crop_x + point.x;
  for (int i = 0; i < 3; ++i) sample[i] = q.plane[i][at];
  // The region under the picked block is taken unless it is textured. In that case the
  // non-textured region whose mean is closest to the picked pixel replaces it, and equal costs go
  // to the region with the larger count.
  if (type == 2) {
    bg_region_ = BlockAt(point.y >> 4, point.x >> 4)->label;
    if (regions_[bg_region_]->kind == kBgKindTextured) {
      uint32_t best = kNone;
      int64_t best_cost = 0;
      for (const Region* r : regions_) {
        if (r->kind == kBgKindTextured) continue;
        const int64_t c = Cost(DiffOf(r->mean, sample));
        if (best == kNone || c < best_cost || (c == best_cost && r->count > regions_[best]->count))
          best = r->index, best_cost = c;
      }
      bg_region_ = best;
    }
  }
  // Type 3 keeps the largest flat region that the segmentation chose.
  if (bg_region_ == kNone) return ns_status::kBgExtractNoCandidate;
  RegionStatistics();
  st = BuildClusters();
  if (st) return st;
  if (!clusters_.empty()) {
    MarkBlendClusters();
    BuildAdjacency();
    ClassifyRegions();
    RemoveOutliers();
  } else {
    AllBackground();
  }
  ToleranceStatistics();
  ClearRunningModel();
  UpdateRunningModel();
  // Type 2 keeps the exact pixel that was picked as the key, while type 3 uses the measured
  // background mean. This has to follow ClearRunningModel, which zeroes the key.
  std::memcpy(key_colour_, type == 3 ? run_bg_colour_ : sample, 3);
  DeriveKeyValues();
  // The key found is handed back in the caller's aux record, with the tolerances packed the way
  // the type 1 branch unpacks them.
  point.key.colour[0] = key_colour_[0];
  point.key.colour[1] = key_colour_[1];
  point.key.colour[2] = key_colour_[2];
  point.key.tolerances = (static_cast<uint32_t>(std::abs(tol_low_)) << 16) |
                         (static_cast<uint32_t>(tol_high_) << 8) |
                         static_cast<uint32_t>(chroma_tol_);
  std::memcpy(q.aux, &point, sizeof point);
  configured_ = 1;
  return 0;
}

// Used when there are no clusters to set against the background: every region counts as
// background, and its mean is weighted by its count.
void qrtCBackgroundExtraction::AllBackground() {
  uint64_t sums[3] = {0, 0, 0};
  for (Region* r : regions_) {
    r->kind = kBgKindBackground;
    for (int i = 0; i < 3; ++i) sums[i] += uint64_t{r->mean[i]} * r->count;
  }
  SetBackgroundFromTotals(static_cast<uint64_t>(bpr_) * rows_, sums);
}

// The division rounds to nearest. A zero weight stores the sums but keeps the last colour.
void qrtCBackgroundExtraction::SetBackgroundFromTotals(uint64_t weight, const uint64_t sums[3]) {
  bg_weight_ = weight;
  for (int i = 0; i < 3; ++i) {
    bg_sums_[i] = sums[i];
    if (weight) bg_colour_[i] = static_cast<uint8_t>((sums[i] + weight / 2) / weight);
  }
}

qrtStatus qrtCBackgroundExtraction::Process(const qrtPicture& src, qrtPicture& dst) {
  if (!configured_) return ns_status::kBgExtractNotConfigured;
  if (!PictureOk(src) || !PictureOk(dst) || src.crop_width != dst.crop_width ||
      src.crop_height != dst.crop_height)
    return ns_status::kBgExtractPictures;
  // Only a caller's picture needs this test; the internal one is rebuilt to the frame size by
  // EnsureSize.
  if (repl_ == &caller_repl_ &&
      (caller_repl_.crop_width < src.crop_width || caller_repl_.crop_height < src.crop_height ||
       !CoversRect(caller_repl_, src.crop_width, src.crop_height)))
    return ns_status::kBgExtractReplacementSmall;
  qrtStatus st = EnsureSize(src.crop_width, src.crop_height);
  if (st) return st;
  src_ = &src;
  dst_ = &dst;
  // This frame's reference colour, from how much of the last frame was keyed out.
  const int64_t m = mostly_bg_count_;
  // On an 80 x 45 grid, a count of 0 takes the running mean, and one above 3520 takes the last
  // background colour. From 46 to 3520 the weighted mean of the last frame's background mask
  // regions is used. Counts of 1 to 45, or no such regions, leave the target as it was.
  if (m == 0) {
    std::memcpy(target_colour_, run_bg_colour_, 3);
  } else if (m > int64_t{rows_ - 1} * bpr_) {
    std::memcpy(target_colour_, bg_colour_, 3);
  } else if (m > rows_) {
    uint64_t total = 0, sums[3] = {0, 0, 0};
    for (const Region* r : mask_regions_)
      if (r->kind == kBgKindBackground) {
        total += r->count;
        for (int i = 0; i < 3; ++i) sums[i] += uint64_t{r->mean[i]} * r->count;
      }
    if (total)
      for (int i = 0; i < 3; ++i)
        target_colour_[i] = static_cast<uint8_t>((sums[i] + total / 2) / total);
  }
  st = BlockStatistics();
  if (st) return st;
  uint32_t candidates = 0;
  st = SegmentRegions(&candidates);
  if (st) return st;
  bg_region_ = candidates ? SelectBackgroundRegion() : kNone;
  if (bg_region_ != kNone) {
    RegionStatistics();
    st = BuildClusters();
    if (st) return st;
    if (!clusters_.empty()) {
      MarkBlendClusters();
      BuildAdjacency();
      ClassifyRegions();
      RemoveOutliers();
      // The tolerances and the running model must be brought up to date before Composite, because
      // KeyArguments reads them for this same frame.
      ToleranceStatistics();
      UpdateRunningModel();
      st = Composite();
      if (st) return st;
      BuildMaskRegions();  // without memory the next frame keeps the regions built so far
      return 0;
    }
    // Without clusters the frame is still composited, with the tolerances learned so far, and the
    // running model is not fed.
    st = Composite();
    if (st) return st;
    ClearRegions(&mask_regions_);
    band_low_ = kBandUnboundedLow, band_high_ = kBandUnboundedHigh;
    // This is the same threshold that makes the next Process copy bg_colour_ into its target, so
    // after an almost fully keyed frame the reference follows the frame's mean.
    if (mostly_bg_count_ > int64_t{rows_ - 1} * bpr_) std::memcpy(bg_colour_, frame_mean_, 3);
    return 0;
  }
  // Even with no background region the frame is written out, keyed with the colour and tolerances
  // already held.
  ClearRegions(&mask_regions_);
  st = Composite();
  band_low_ = kBandUnboundedLow, band_high_ = kBandUnboundedHigh;
  return st;
}

// Turns the model into kernel arguments with an inner and an outer limit for each test. With a
// chroma tolerance of 16 and a margin of 12 the outer chroma limit is 28; brightness limits of -20
// and 10 widen to -44 and 34.
qrtKeyParams qrtCBackgroundExtraction::KeyArguments() const {
  qrtKeyParams p{};
  std::memcpy(p.bg, bg_colour_, 3);
  p.sqrt_table = sqrt_table_;
  const int g = std::clamp(Distance(DiffOf(bg_colour_[0], bg_colour_[1], bg_colour_[2]).chroma2), 8, 12);
  // The kernels work on 16-bit values: tolerances beyond a byte would wrap there.
  const int lo = std::clamp(tol_low_, -255, 0), hi = std::clamp(tol_high_, 0, 255),
            t = std::clamp(chroma_tol_, 0, 255);
  p.lum_low = static_cast<int16_t>(lo);
  p.lum_high = static_cast<int16_t>(hi);
  p.chroma_tol = static_cast<int16_t>(t);
  p.chroma_outer = static_cast<int16_t>(t + g);
  p.outer_low = static_cast<int16_t>(lo - 24);
  p.outer_high = static_cast<int16_t>(hi + 24);
  p.key_max = key_max_;
  // The channel indices 0, 1 and 2 add up to 3, so this leaves the middle channel: maximum 1 and
  // minimum 0 give 2. It relies on key_min_ and key_max_ being different.
  const int md = 3 - key_min_ - key_max_;
  const int w = t >= 20 ? 20 : (t * 5 + 2) >> 2;
  // The lead of the key's largest channel over the middle one is taken off w. With w = 13 and
  // channel values of 200 and 195 the result is 8, and a lead above 13 gives 0.
  p.hue_tol = static_cast<uint8_t>(std::clamp(w + bg_colour_[md] - bg_colour_[key_max_], 0, 255));
  return p;
}

// Keys a range of block rows and returns how many of its blocks are mostly background. It writes
// only the blocks and output pixels of its own rows, so disjoint ranges can run in parallel.
int qrtCBackgroundExtraction::CompositeRows(const qrtKeyParams& p, int first_block_row,
                                            int end_block_row) {
  const qrtKeyCompositeFn fn = hue_mode_ ? k_.composite_hue : k_.composite;
  const qrtPicture& s = *src_;
  const qrtPicture& r = *repl_;
  const qrtPicture& d = *dst_;
  int mostly = 0;
  for (int row = first_block_row; row < end_block_row; ++row)
    for (int col = 0; col < bpr_; ++col) {
      // Each picture has its own crop origin and stride, so the same block lies at a different
      // offset in each of the three.
      const int64_t so = (int64_t{s.crop_y} + 16 * row) * s.stride[0] + s.crop_x + 16 * col;
      const int64_t ro = (int64_t{r.crop_y} + 16 * row) * r.stride[0] + r.crop_x + 16 * col;
      const int64_t dof = (int64_t{d.crop_y} + 16 * row) * d.stride[0] + d.crop_x + 16 * col;
      const qrtKeyBlock blk{{s.plane[0] + so, s.plane[1] + so, s.plane[2] + so},
                            s.stride[0],
                            {r.plane[0] + ro, r.plane[1] + ro, r.plane[2] + ro},
                            r.stride[0],
                            {d.plane[0] + dof, d.plane[1] + dof, d.plane[2] + dof},
                            d.stride[0]};
      Block* b = BlockAt(row, col);
      b->bg_pixels = fn(blk, p);
      // The threshold is three quarters of the block's 256 pixels: 193 counts as mostly
      // background, 192 does not.
      b->mostly = b->bg_pixels > 192;
      mostly += b->mostly;
    }
  return mostly;
}

qrtStatus qrtCBackgroundExtraction::Composite() {
  // The parameters are stored in a member before any job starts, since the workers read them from
  // there in Run.
  job_params_ = KeyArguments();
  if (!threaded_) {
    mostly_bg_count_ = CompositeRows(job_params_, 0, rows_);
    return 0;
  }
  return RunJobs(1, ns_status::kBgExtractCompositeNoPool);
}

// Fills strong_ and the per-channel sums, either inline or from the jobs. The sums are divided by
// the number of blocks, not pixels, to give frame_mean_.
qrtStatus qrtCBackgroundExtraction::BlockStatistics() {
  strong_.clear();
  uint64_t sums[3] = {0, 0, 0};
  if (threaded_) {
    const qrtStatus st = RunJobs(0, ns_status::kBgExtractStatsNoPool);
    if (st) return st;
    for (int i = 0; i < thread_count_; ++i)
      for (int c = 0; c < 3; ++c) sums[c] += jobs_[i].sums[c];
  } else {
    BlockStatisticsRows(0, rows_, &strong_, sums);
  }
  const uint64_t n = static_cast<uint64_t>(bpr_) * rows_;
  for (int c = 0; c < 3; ++c) frame_mean_[c] = static_cast<uint8_t>((sums[c] + n / 2) / n);
  return 0;
}

// Splits the rows into one band per thread and waits for them all. The last band takes the
// remainder: 45 rows on 8 threads give seven bands of 5 and one of 10. With fewer rows than
// threads, every band but the last is empty.
qrtStatus qrtCBackgroundExtraction::RunJobs(int kind, qrtStatus no_pool) {
  ns_util::qrtCThreadMgr* pool = holder_.Pool();
  if (!pool) {
    if (holder_.EnsurePool(thread_count_) != 0 || !holder_.Pool()) return no_pool;
    pool = holder_.Pool();
  }
  const int n = thread_count_;
  const int per = rows_ / n;
  qrtStatus failed = 0;
  int started = 0;
  for (int i = 0; i < n; ++i) {
    Job& j = jobs_[i];
    j.kind = kind;
    // Rows are stored in pixels here and divided by 16 again in Run.
    j.first_row = 16 * i * per;
    j.end_row = 16 * (i == n - 1 ? rows_ : (i + 1) * per);
    // Each job appends to a list of its own, so no lock is needed; the first one writes straight
    // into strong_.
    j.strong = i == 0 ? &strong_ : &job_strong_[i];
    j.strong->clear();
    j.sums[0] = j.sums[1] = j.sums[2] = 0;
    j.mostly = 0;
    ++started;
    failed = pool->Run(this, &j);
    if (failed) break;
  }
  // The wait comes even after a failed start, because jobs already running still use jobs_ and the
  // pictures behind src_ and dst_.
  const qrtStatus waited = pool->WaitAll();
  if (failed) return failed;
  if (waited) return waited;
  if (kind == 0) {
    // Starts at 1, as the first job's entries are already in strong_. Appending in job order keeps
    // the bands in top-to-bottom order whichever worker finishes first.
    for (int i = 1; i < started; ++i)
      strong_.insert(strong_.end(), job_strong_[i].begin(), job_strong_[i].end());
  } else {
    mostly_bg_count_ = 0;
    for (int i = 0; i < started; ++i) mostly_bg_count_ += jobs_[i].mostly;
  }
  return 0;
}

// Entry point for a pool worker. Results go only into the job itself, its list and the blocks of
// its rows; RunJobs merges them after the wait.
qrtStatus qrtCBackgroundExtraction::Run(void* arg) {
  Job* j = static_cast<Job*>(arg);
  if (!j) return 0;
  if (j->kind == 0)
    BlockStatisticsRows(j->first_row / 16, j->end_row / 16, j->strong, j->sums);
  else
    j->mostly = CompositeRows(job_params_, j->first_row / 16, j->end_row / 16);
  return 0;
}

// The colour reported is the current background estimate, which can move from frame to frame, and
// not the fixed key_colour_.
qrtCBackgroundExtraction::KeyState qrtCBackgroundExtraction::State() const {
  KeyState s{};
  std::memcpy(s.background, bg_colour_, 3);
  s.tolerance_low = tol_low_;
  s.tolerance_high = tol_high_;
  s.chroma_tolerance = chroma_tol_;
  s.hue_mode = hue_mode_;
  s.mostly_background = mostly_bg_count_;
  return s;
}

}  // namespace ns_vpp
