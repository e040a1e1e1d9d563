#pragma once
// Motion estimation of one block (16x16, 16x8, 8x16 or 8x8) in one reference picture: candidate
// vectors, a small diamond walk with the cross SADs, then half- and quarter-sample refinement
// with predictions read from the reference's half-sample planes or, without them, from the
// decoder's interpolator (the same samples); for screen content, line searches along the
// zero vector's row and column. Costs are distortion plus lambda-weighted vector bits read from
// per-QP tables built once.
//
// Every read stays inside what the job says is readable around the block (the reference's
// padded area): candidates and diamond steps are clamped so the cross SADs and the 6-tap filters
// of the refinement never leave it, and line searches are shortened to it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_mode_kernels.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {

class qrtCInterPolate;
class qrtCHalfPlanes;

// Lambda of the mode decision by QP.
inline constexpr uint8_t kQrtLambdaByQp[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
                                               1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                               5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20,
                                               23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};
// The intra 4x4 searches pack distortion (at most 8160) plus a rate term (at most 4 lambda) into
// 16 bits.
static_assert(8160 + 4 * 91 < 65536, "intra 4x4 totals must fit 16 bits");

// Vector differences the cost tables cover, in quarter samples; larger ones cost the edge entry.
inline constexpr int kQrtMvCostRange = 8328;

struct qrtMeJob {
  uint32_t best_cost = 0xffffffffu;
  int best_cost_no_mv = 0;            // best cost without the vector bits
  int16_t mv_x = 0, mv_y = 0;         // best vector, quarter samples
  int16_t mvp_x = 0, mvp_y = 0;       // vector predictor
  const uint8_t* best_ref = nullptr;  // the best block: in the reference or in a refinement buffer
  int best_ref_stride = 0;
  int half_pos = 4;  // half-sample step: 0 left, 1 right, 2 up, 3 down, 4 none
  int block = 0;     // 0 16x16, 1 16x8, 2 8x16, 3 8x8
  int qp = 26;
  const uint8_t* src = nullptr;
  int src_stride = 0;
  const uint8_t* origin = nullptr;  // the block's own position in the reference plane
  int origin_stride = 0;
  // The reference's half-sample planes (b, h, j) at the block's position and origin_stride, and
  // the block's position in the picture (for building their tiles); without them, or where
  // their tiles end, the refinement interpolates.
  const qrtCHalfPlanes* planes = nullptr;
  const uint8_t* half[3] = {};
  int pos_x = 0, pos_y = 0;
  int threshold = -1;                                        // early termination (-1: none)
  int16_t min_x = -16, max_x = 16, min_y = -16, max_y = 16;  // search range, integer samples
  // Samples readable beyond the block at vector (0, 0) on each side (its position in the plane
  // plus the plane's margin).
  int reach_left = 0, reach_right = 0, reach_up = 0, reach_down = 0;
  int width = 16, height = 16;
  int16_t cand[7][2] = {};  // candidate vectors, integer samples
  int cand_count = 0;
};

class qrtCMotionEstimate {
 public:
  // distortion and interpolator are not owned and must outlive the estimator.
  static qrtCMotionEstimate* Create(qrtStatus* status, const qrtCDistortion* distortion,
                                    const qrtCInterPolate* interpolator, uint32_t cpu);
  virtual ~qrtCMotionEstimate() = default;

  // Metric level 0-3: 0 turns the searches off; 1 and 2 refine quarter samples by SAD, 3 by SATD.
  qrtStatus SelectSearch(int level);
  int Level() const { return level_; }

  // Cheapest candidate (stops once at or below the threshold).
  void EvaluateCandidates(qrtMeJob* job) const;
  void SearchInteger(qrtMeJob* job) const;
  void RefineHalf(qrtMeJob* job);
  qrtStatus RefineQuarter(qrtMeJob* job);
  // The best position costed again with the quarter-sample metric (SATD at level 3) plus its
  // vector bits, so that the quarter step and the decision compare costs of one kind.
  void Rescore(qrtMeJob* job) const;
  // Screen content, 16x16 only: candidates, then the zero vector's column and row.
  qrtStatus SearchLines(qrtMeJob* job) const;
  // Whether a job's best block lies in the half-sample step's scratch, which the next half step
  // of any block overwrites.
  bool InHalfScratch(const uint8_t* p) const { return p >= buf_[0] && p < buf_[2]; }

  // Cost of a vector difference component (quarter samples) at qp (inline: every searched
  // position asks for two).
  uint32_t MvCost(int qp, int d) const {
    qp = std::clamp(qp, 0, 51);
    return CostTable(qp)[std::clamp(d, -kQrtMvCostRange, kQrtMvCostRange)];
  }
  const uint16_t* CostTable(int qp) const {
    return tables_ + static_cast<size_t>(qp) * kTableSize + kQrtMvCostRange;
  }

 private:
  static constexpr int kTableSize = 2 * kQrtMvCostRange + 1;
  qrtCMotionEstimate(const qrtCDistortion* distortion, const qrtCInterPolate* interpolator,
                     uint32_t cpu);

  struct Box {
    int min_x, max_x, min_y, max_y;
  };
  // Integer positions whose refinement reads stay readable.
  static Box Readable(const qrtMeJob& job);
  static const uint16_t* SharedCostTables();
  uint32_t VectorBits(const qrtMeJob& job, int qx, int qy) const {
    return MvCost(job.qp, qx - job.mvp_x) + MvCost(job.qp, qy - job.mvp_y);
  }
  // The vector bits of one job's positions: its QP's table found once.
  struct Bits {
    const uint16_t* table;
    int px, py;
    uint32_t operator()(int qx, int qy) const {
      return table[std::clamp(qx - px, -kQrtMvCostRange, kQrtMvCostRange)] +
             table[std::clamp(qy - py, -kQrtMvCostRange, kQrtMvCostRange)];
    }
  };
  Bits BitsOf(const qrtMeJob& job) const {
    return {CostTable(std::clamp(job.qp, 0, 51)), job.mvp_x, job.mvp_y};
  }
  void EvaluateAll(qrtMeJob* job, bool with_threshold) const;
  void EvaluateIn(qrtMeJob* job, bool with_threshold, const Box& box, const Bits& bits) const;

  const qrtCDistortion* dist_;
  const qrtCInterPolate* interp_;
  qrtModeSearchKernels kernels_{};
  qrtH264Kernels h264_{};  // averaging and centre filter of predictions from half-sample planes
  int level_ = 0;
  qrtBlockCostFn sad_[4] = {};           // by block: 16x16, 16x8, 8x16, 8x8
  qrtBlockCostFn quarter_cost_[4] = {};  // SAD or SATD by the level
  qrtCrossCostFn cross_[4] = {};
  const uint16_t* tables_;  // SharedCostTables()
  // Refinement predictions: two buffers of 16x16 at stride 32 for each step, the best kept.
  alignas(32) uint8_t buf_[4][16 * 32];
};

}  // namespace ns_avc
