#pragma once
// A coarse motion field of a camera picture against the source of its reference, to start the
// 16x16 search of each macroblock near motion that the search's walk of +-16 samples around its
// other candidates would not reach (pans and zooms of tens of samples a picture).
//
// Both pictures are looked at in quarter size (each sample the mean of a 4x4 block) with a
// margin of replicated samples. The picture's dominant motion is found first by an exhaustive
// search over sixteenth-size pictures (+-12 of their samples, 192 picture samples: the motion of
// a fast pan over the inputs dropped between two coded pictures); then each
// 8x8 block of the quarter-size picture (32x32 picture samples, two by two macroblocks) takes
// the cheapest of the zero vector, the dominant motion, its own vector of the last field and its
// left, upper and upper-right neighbours' vectors, and walks from it in one-sample steps. A
// macroblock's candidate is its block's vector in picture samples.
//
// The quarter-size picture of each estimate is kept, so that the next picture, whose reference
// is usually this one's source, downsizes only itself.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_mode_kernels.h"

namespace ns_avc {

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
  // Forgets the kept picture and field (the next estimate starts afresh).
  void Reset();
  // Per macroblock (raster order) the vector in integer samples, x then y; null before an
  // estimate or without memory.
  const int16_t* Field() const { return have_field_ ? mb_field_.data() : nullptr; }
  // The share (percent) of the last estimate's 32x32 blocks that its vectors do not predict
  // (their quarter-size prediction differs by more than 4 per sample on average), and the share
  // the zero vector does not. A picture that moved has many of the second and few of the
  // first; a new scene keeps about as many with its vectors as without.
  int UnpredictedPercent() const { return unpredicted_percent_[0]; }
  int UnpredictedAtZeroPercent() const { return unpredicted_percent_[1]; }
  // The dominant motion of the last estimate, in integer samples.
  int GlobalX() const { return 16 * global_[0]; }
  int GlobalY() const { return 16 * global_[1]; }

  // Samples of replicated margin around the quarter-size pictures; block vectors stay inside
  // (a vector reaches at most 4 x (kMargin - 8) picture samples).
  static constexpr int kMargin = 56;

 private:
  struct Plane {
    std::vector<uint8_t> mem;
    int stride = 0;
    uint8_t* origin = nullptr;  // first sample inside the margin
  };
  void Quarter(const uint8_t* src, int stride, Plane* dst) const;
  void FindGlobal();
  int BlockCost(int bx, int by, int vx, int vy) const;
  void SearchBlock(int bx, int by);

  std::unique_ptr<qrtCDistortion> dist_;
  qrtModeSearchKernels kernels_{};
  int width_ = 0, height_ = 0;  // coded size
  int qw_ = 0, qh_ = 0;         // quarter size
  int sw_ = 0, sh_ = 0;         // sixteenth size
  int bw_ = 0, bh_ = 0;         // 8x8 blocks of the quarter size
  Plane cur_, ref_;
  std::vector<uint8_t> cur_s_, ref_s_;  // sixteenth size, stride sw_
  const void* kept_key_ = nullptr;      // the picture cur_ (as ref_ next) was made from
  bool kept_ = false;
  std::vector<int16_t> field_, last_field_;  // per block, quarter samples
  bool have_last_field_ = false;
  std::vector<int16_t> mb_field_;
  bool have_field_ = false;
  int global_[2] = {};  // sixteenth samples
  // Blocks of the estimate so far not predicted at their vector, at the zero vector; shares.
  int unpredicted_[2] = {}, unpredicted_percent_[2] = {100, 100};
};

}  // namespace ns_avc
