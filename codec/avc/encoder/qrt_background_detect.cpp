/*
 * Sorts the macroblocks of a P picture into static background and the rest in two passes. Detect
 * has Candidate judge each macroblock alone, from luma statistics and a chroma comparison; Refine
 * then corrects these flags by their neighbours and writes map and percentage. The records carry
 * the measures between the passes. Init must set the size before Detect, which reruns it when the
 * mode changes.
 */
#include "codec/avc/encoder/qrt_background_detect.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

namespace {
enum Side { kLeft, kRight, kAbove, kBelow };
}  // namespace

std::unique_ptr<qrtCBackgroundDetect> qrtCBackgroundDetect::Create(qrtStatus* status) {
  std::unique_ptr<qrtCBackgroundDetect> d(
      new (std::nothrow) qrtCBackgroundDetect(qrtBlockDiff8x8For(ns_util::qrtCpuFeatures())));
  *status = d ? 0 : st::kBgNoMemory;
  return d;
}

void qrtCBackgroundDetect::Release() {
  records_.reset();
  map_.reset();
}

qrtStatus qrtCBackgroundDetect::Init(int mode, int width, int height) {
  Release();
  mode_ = mode;
  // Kept for inactive modes too, since Detect hands this size back to Init on a mode change.
  width_ = width;
  height_ = height;
  mb_w_ = (width + 15) / 16;
  mb_h_ = (height + 15) / 16;
  n_ = mb_w_ * mb_h_;
  percentage_ = 0;
  if (mode != 1) return 0;
  records_.reset(new (std::nothrow) MbRecord[static_cast<size_t>(n_)]());
  map_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(n_)]());
  if (!records_ || !map_) {
    Release();
    return st::kBgBuffers;
  }
  return 0;
}

// Only the map changes here and in ClearMoved; Percentage() keeps the value of the last Detect.
void qrtCBackgroundDetect::ClearMap() {
  if (map_) std::fill(map_.get(), map_.get() + n_, 0);
}

void qrtCBackgroundDetect::ClearMoved(const int16_t* field) {
  if (!map_ || !field) return;
  for (int a = 0; a < n_; ++a)
    if (field[2 * a] != 0 || field[2 * a + 1] != 0) map_[a] = 0;
}

qrtStatus qrtCBackgroundDetect::Detect(const qrtPicStatsArrays& s,
                                       const ns_util::qrtCYuvPicBase* reference, int mode,
                                       const ns_util::qrtCYuvPicBase* current, int kind) {
  if (mode != mode_) {
    const qrtStatus r = Init(mode, width_, height_);
    if (qrtFailed(r)) return r;
  }
  percentage_ = 0;
  if (mode_ != 1) return 0;
  // These kinds read no statistics or planes and leave the percentage at 0, even kind 4 with its
  // full map.
  if (kind == 2 || kind == 3 || kind == 4) {
    std::fill(map_.get(), map_.get() + n_, kind == 4 ? 1 : 0);
    return 0;
  }
  if (!current || !reference || !s.pSad8x8 || !s.pDiff8x8 || !s.pMaxDiff8x8) return st::kBgNoInput;
  // The planes must cover whole macroblocks: a height of 1080 gives 68 rows, so 1088 is needed.
  // Equal strides let one offset address both pictures.
  if (current->Width() != reference->Width() || current->Height() != reference->Height() ||
      current->LumaStride() != reference->LumaStride() ||
      current->ChromaStride() != reference->ChromaStride() || current->Width() < 16 * mb_w_ ||
      current->Height() < 16 * mb_h_ || !current->U() || !reference->U())
    return st::kBgGeometry;
  cur_ = current;
  ref_ = reference;
  for (int a = 0; a < n_; ++a) {
    MbRecord& r = records_[a];
    r.flag = Candidate(a, &r, s);
  }
  Refine();
  return 0;
}

bool qrtCBackgroundDetect::Candidate(int a, MbRecord* r, const qrtPicStatsArrays& s) const {
  const uint16_t* sad = s.pSad8x8 + 4 * a;
  const int16_t* diff = s.pDiff8x8 + 4 * a;
  const uint8_t* peak = s.pMaxDiff8x8 + 4 * a;
  // The whole record is filled before the first rejection, because Refine also reads the measures
  // of unflagged macroblocks.
  r->sad = static_cast<uint16_t>(sad[0] + sad[1] + sad[2] + sad[3]);
  r->abs_sum = static_cast<uint16_t>(std::abs(diff[0] + diff[1] + diff[2] + diff[3]));
  r->spread =
      static_cast<uint16_t>(*std::max_element(diff, diff + 4) - *std::min_element(diff, diff + 4));
  r->peak_max = *std::max_element(peak, peak + 4);
  r->peak_min = *std::min_element(peak, peak + 4);
  const int sad_mb = r->sad, sum = r->abs_sum;
  if (r->peak_max > 63) return false;
  if (!(r->spread <= sad_mb / 8 || r->spread <= 128)) return false;
  if (sad_mb >= 1024) return false;
  // Noise cancels in the signed sum, a brightness shift does not: +1 on all 256 samples gives SAD
  // 256 and sum 256, over the limit of 192. From SAD 512 on, the sum must stay below half.
  const bool shape = sad_mb <= 128 || (sad_mb <= 511 && sum < 3 * sad_mb / 4) ||
                     (sad_mb >= 512 && 2 * sum < sad_mb);
  if (!shape) return false;
  const int x = a % mb_w_, y = a / mb_w_;
  const ptrdiff_t off = static_cast<ptrdiff_t>(8 * y) * cur_->ChromaStride() + 8 * x;
  for (int p = 0; p < 2; ++p) {
    int sad_c = 0, sum_c = 0;
    block_diff_(&sad_c, &sum_c, ref_->Chroma(p) + off, cur_->Chroma(p) + off, cur_->ChromaStride());
    if (sum_c > (31 * sad_c) >> 5) return false;
  }
  return true;
}

// At a picture border the macroblock's own flag counts as the missing neighbour's, so a flagged
// corner has at least two flagged neighbours and an unflagged border macroblock never has four.
void qrtCBackgroundDetect::Neighbours(int a, const MbRecord* nb[4]) const {
  const int x = a % mb_w_, y = a / mb_w_;
  const MbRecord* self = &records_[a];
  nb[kLeft] = x > 0 ? self - 1 : self;
  nb[kRight] = x + 1 < mb_w_ ? self + 1 : self;
  nb[kAbove] = y > 0 ? self - mb_w_ : self;
  nb[kBelow] = y + 1 < mb_h_ ? self + mb_w_ : self;
}

// True when uneven peaks resemble the unflagged side. Peaks of 4 to 20 beside an unflagged peak of
// 17 pass, as 4 * 4 < 17.
bool qrtCBackgroundDetect::EdgeTest(int a) const {
  const MbRecord& r = records_[a];
  if (r.peak_max <= 2 * r.peak_min) return false;
  const MbRecord* nb[4];
  Neighbours(a, nb);
  int u = 0, w = 0;  // largest peaks of the unflagged and of the flagged neighbours
  for (const MbRecord* n : nb) {
    int& m = n->flag ? w : u;
    m = std::max<int>(m, n->peak_max);
  }
  return 4 * r.peak_min < u || (2 * w < r.peak_max && 3 * u / 2 >= r.peak_max);
}

// Sums signed chroma differences along each edge facing an unflagged neighbour: eight differences
// of 5 give 40 and pass the limit, eight of 4 give 32 and do not.
bool qrtCBackgroundDetect::BoundaryTest(int a, const bool flagged[4]) const {
  const int x = a % mb_w_, y = a / mb_w_;
  const int cs = cur_->ChromaStride();
  for (int p : {1, 0}) {  // V, then U
    const uint8_t* c = cur_->Chroma(p) + static_cast<ptrdiff_t>(8 * y) * cs + 8 * x;
    const uint8_t* r = ref_->Chroma(p) + static_cast<ptrdiff_t>(8 * y) * cs + 8 * x;
    for (int side = 0; side < 4; ++side) {
      if (flagged[side]) continue;
      int d = 0;
      for (int i = 0; i < 8; ++i) {
        const ptrdiff_t at = side == kLeft    ? static_cast<ptrdiff_t>(i) * cs
                             : side == kRight ? static_cast<ptrdiff_t>(i) * cs + 7
                             : side == kAbove ? i
                                              : 7 * static_cast<ptrdiff_t>(cs) + i;
        d += c[at] - r[at];
      }
      if (std::abs(d) > 32) return true;
    }
  }
  return false;
}

void qrtCBackgroundDetect::Refine() {
  int count = 0;
  for (int a = 0; a < n_; ++a) {
    MbRecord& r = records_[a];
    const MbRecord* nb[4];
    Neighbours(a, nb);
    bool flagged[4];
    int k = 0, nb_sad = 0;
    for (int i = 0; i < 4; ++i) {
      flagged[i] = nb[i]->flag != 0;
      k += flagged[i];
      if (flagged[i]) nb_sad += nb[i]->sad;
    }
    if (r.flag) {
      // Flags change in place, so left and above are already refined while right and below are
      // still candidates. Quiet macroblocks, up to SAD 128, keep their flag whatever surrounds
      // them.
      if (r.sad > 128) {
        if (k <= 1)
          r.flag = 0;
        else if (k < 4 && (EdgeTest(a) || BoundaryTest(a, flagged)))
          r.flag = 0;
      }
    } else if (r.spread <= 128 && 3 * nb_sad / 2 >= k * r.sad) {
      // The SAD is at most 1.5 times the flagged neighbours' mean here: with 200 and 240, up to
      // 330.
      const bool all = k == 4;
      const bool line = (flagged[kLeft] && flagged[kRight]) || (flagged[kAbove] && flagged[kBelow]);
      if (all || (line && !EdgeTest(a))) r.flag = 1;
    }
    // A busy flagged macroblock above that kept fewer than two flagged neighbours goes.
    const int x = a % mb_w_, y = a / mb_w_;
    // These bounds give the macroblock above four real neighbours, all visited by now. It was
    // already counted and mapped, so both are corrected with its flag.
    if (y >= 2 && x > 0 && x + 1 < mb_w_) {
      MbRecord& up = records_[a - mb_w_];
      if (up.flag && up.sad > 128) {
        const MbRecord* unb[4];
        Neighbours(a - mb_w_, unb);
        int uk = 0;
        for (const MbRecord* n : unb) uk += n->flag != 0;
        if (uk < 2) {
          up.flag = 0;
          map_[a - mb_w_] = 0;
          --count;
        }
      }
    }
    map_[a] = r.flag;
    count += r.flag;
  }
  // Rounds to the nearest percent: 2 of 3 gives 403 / 6 = 67.
  percentage_ = n_ ? (n_ + 200 * count) / (2 * n_) : 0;
}

}  // namespace ns_avc
