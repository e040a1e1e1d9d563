#pragma once
// A coarse motion field of a picture against the source of its reference, to start the 16x16
// search of each macroblock near motion that the search's walk of +-16 samples around its other
// candidates would not reach (pans and zooms of tens or hundreds of samples a picture, and the
// motion of the inputs dropped between two coded pictures), and to tell a picture that moved
// from a new scene.
//
// The pictures are looked at in quarter size (each sample the mean of a 4x4 block) with a margin
// of replicated samples, and smaller still. The picture's dominant motion is found first at any
// shift that leaves an eighth of the picture in view: an exhaustive search over 1/64-size
// pictures, whose best few shifts are refined on sixteenth-size ones and then to the sample of
// the quarter-size ones. Then each 8x8 block of the
// quarter-size picture (32x32 picture samples, two by two macroblocks) takes the cheapest of the
// zero vector, the dominant motion, its own vector of the last field and its left, upper and
// upper-right neighbours' vectors, and walks from it in one-sample steps. A macroblock's
// candidate is its block's vector refined to the sample on the full-size pictures.
//
// The quarter-size picture of each estimate is kept, so that the next picture, whose reference
// is usually this one's source, downsizes only itself.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_mode_kernels.h"

namespace ns_avc {

// A cut is sudden: at least half the picture unpredicted at every vector (the coarse motion's
// UnpredictedPercent, refined to the sample), and at least half the picture more than in the
// step before. A cross-fade, whatever its parts do, raises the share a little each step.
inline constexpr int kQrtCutShare = 50;
// Shares from this on are judged again to the sample (RefineUnpredicted) before they count, also
// as the step before the next one.
inline constexpr int kQrtRefinedShare = kQrtCutShare / 2;
inline bool qrtIsCut(int share_before, int share) {
  return share >= kQrtCutShare && share - share_before >= kQrtCutShare;
}

class qrtCCoarseMotion {
 public:
  explicit qrtCCoarseMotion(uint32_t cpu);
  qrtCCoarseMotion(const qrtCCoarseMotion&) = delete;
  qrtCCoarseMotion& operator=(const qrtCCoarseMotion&) = delete;

  // Sizes the work for coded pictures of width x height luma samples (multiples of 16); false
  // when memory is short (no field is made then).
  bool Init(int width, int height);
  // The field of `cur` against `ref` (luma planes of the coded size). The keys name the pictures
  // (the picture objects); a reference whose key was the last estimate's current picture reuses
  // that estimate's quarter-size picture.
  void Estimate(const uint8_t* cur, int cur_stride, const void* cur_key, const uint8_t* ref,
                int ref_stride, const void* ref_key);
  // Judges the blocks that the last estimate left unpredicted again on the full-size pictures
  // (the estimate's): a quarter-size picture blurs what a move of 4k + 2 samples, half its
  // sample, shifts, which fine detail does not forgive. A block is predicted when a vector within
  // kFineReach samples of its refined vector predicts it as the quarter-size test asks, and
  // UnpredictedPercent() is counted again.
  void RefineUnpredicted(const uint8_t* cur, int cur_stride, const uint8_t* ref, int ref_stride);
  // Forgets the kept picture and field (the next estimate starts afresh).
  void Reset();
  // Per macroblock (raster order) the vector in integer samples, x then y: its block's vector
  // refined to the sample on the full-size pictures; null before an estimate or without memory.
  const int16_t* Field() const { return have_field_ ? mb_field_.data() : nullptr; }
  // The share (percent) of the last estimate's 32x32 blocks that their vectors do not predict:
  // the quarter-size prediction differs by more than 4 per sample on average and by more than
  // half the block's own texture (its samples' mean distance from their mean), as unrelated
  // pictures differ. Flat blocks that are predicted are not counted (any flat area of their
  // level predicts them). Counted over the whole picture and over the blocks whose content the
  // dominant motion keeps in view (when that is at least kMinOverlapPercent of them), the lower
  // of the two: a picture that moved or zoomed has few of them however far it moved, a new
  // scene most.
  int UnpredictedPercent() const { return unpredicted_percent_; }
  // The share (percent) of the blocks that the dominant motion keeps in view.
  int InViewPercent() const { return in_view_percent_; }
  // The dominant motion of the last estimate, in integer samples.
  int GlobalX() const { return 4 * global_[0]; }
  int GlobalY() const { return 4 * global_[1]; }

  // Samples of replicated margin around the quarter-size pictures; block vectors keep their
  // reads inside it (a block's content may come from anywhere in the reference).
  static constexpr int kMargin = 56;
  // The least share (percent) of the picture a dominant motion keeps in view.
  static constexpr int kMinOverlapPercent = 12;
  // Samples around a block's field vector (4 x its quarter-size vector) that the refinement to
  // the sample looks, and around the refined one that the full-size judgement looks.
  static constexpr int kRefineReach = 2;
  static constexpr int kFineReach = 2;

 private:
  struct Plane {
    std::vector<uint8_t> mem;
    int stride = 0;
    uint8_t* origin = nullptr;  // first sample inside the margin
  };
  void Quarter(const uint8_t* src, int stride, Plane* dst) const;
  void FindGlobal();
  // Mean distance per sample (x 1024) of the sixteenth-size pictures at shift (dx, dy), over tiles
  // spread across their overlap (or all of a thinner one), plus the cost of what the shift
  // leaves out of view; -1 when they overlap too little.
  int64_t GlobalCost(int dx, int dy) const;
  // The same on the quarter-size pictures, at a shift in quarter samples, over the textured
  // blocks of tiles_ that stay in view; -1 also when too few of them do.
  int64_t QuarterCost(int dx, int dy) const;
  void PickTiles();
  int BlockCost(int bx, int by, int vx, int vy) const;
  int BlockTexture(int bx, int by) const;
  void SearchBlock(int bx, int by);
  // Block (bx, by)'s vector refined to the sample around (vx, vy) (picture samples) on the
  // full-size pictures: the centre 16 columns of the block, every other row.
  void RefineBlock(int bx, int by, int vx, int vy, const uint8_t* cur, int cur_stride,
                   const uint8_t* ref, int ref_stride, int16_t* out) const;
  // Whether some vector near (vx, vy) (picture samples) predicts block (bx, by) at full size.
  bool FinePredicts(int bx, int by, int vx, int vy, const uint8_t* cur, int cur_stride,
                    const uint8_t* ref, int ref_stride) const;
  // The shares from the per-block judgements.
  void CountShares();

  std::unique_ptr<qrtCDistortion> dist_;
  qrtModeSearchKernels kernels_{};
  int width_ = 0, height_ = 0;  // coded size
  int qw_ = 0, qh_ = 0;         // quarter size
  int sw_ = 0, sh_ = 0;         // sixteenth size
  int bw_ = 0, bh_ = 0;         // 8x8 blocks of the quarter size
  Plane cur_, ref_;
  std::vector<uint8_t> cur_s_, ref_s_;  // sixteenth size, stride sw_
  int tw_ = 0, th_ = 0;                 // 1/64 size
  std::vector<uint8_t> cur_t_, ref_t_;  // 1/64 size, stride tw_
  const void* kept_key_ = nullptr;      // the picture cur_ (as ref_ next) was made from
  bool kept_ = false;
  std::vector<int16_t> field_, last_field_;  // per block, quarter samples
  bool have_last_field_ = false;
  std::vector<int16_t> fine_;  // per block, picture samples
  std::vector<int16_t> mb_field_;
  bool have_field_ = false;
  int global_[2] = {}, last_global_[2] = {};  // quarter samples
  // Per block of the last estimate: kUnpredicted, kTextured and kInView bits.
  enum : uint8_t { kUnpredicted = 1, kTextured = 2, kInView = 4 };
  std::vector<uint8_t> judged_;
  std::vector<int> tiles_;  // blocks (raster index) QuarterCost compares
  int in_view_percent_ = 0, unpredicted_percent_ = 100;
};

}  // namespace ns_avc
