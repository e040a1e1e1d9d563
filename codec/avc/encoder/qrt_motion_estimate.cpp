/*
 * Finds the cheapest motion vector for one block by narrowing a qrtMeJob in place. SearchInteger
 * picks a whole-sample position, RefineHalf and RefineQuarter move it by fractions, and Rescore
 * sits between those two to switch the metric. Each step reads the best cost, vector and best_ref
 * left by the step before, so the order matters, and a best cost of 0xffffffff means nothing was
 * found and makes the refinements return early. SearchLines is a separate 16x16 route along the
 * zero vector's column and row. Refined predictions may live in the estimator's own scratch
 * buffers, so best_ref can point into the object.
 */
#include "codec/avc/encoder/qrt_motion_estimate.h"

#include <algorithm>
#include <bit>
#include <new>

#include "codec/avc/decoder/inter_polate.h"
#include "codec/avc/encoder/qrt_half_planes.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {

// Bits of the Exp-Golomb code of `code`: 2 x floor(log2(code + 1)) + 1.
int UeLength(uint32_t code) {
  // Widening to 64 bits before adding 1 keeps a code of 0xffffffff from wrapping to 0. Code 4
  // gives 5, which is 3 bits wide, so the length is 2 x 3 - 1 = 5.
  return 2 * static_cast<int>(std::bit_width(static_cast<uint64_t>(code) + 1)) - 1;
}

// Samples a refinement reads around an integer position: the 6-tap filters reach 2 before and
// 3 after the block, and quarter positions between two integer ones use the left/upper one as
// their base; 3 before and 4 after keep the cross SADs (1 around) inside as well.
constexpr int kReadBefore = 3, kReadAfter = 4;

}  // namespace

// The vector-bit costs depend only on the QP: one set for the process, built on first use.
const uint16_t* qrtCMotionEstimate::SharedCostTables() {
  // The static local is filled once even when several threads arrive together, and the vector is
  // never resized afterwards, so the returned pointer stays valid.
  static const std::vector<uint16_t> tables = [] {
    std::vector<uint16_t> t(static_cast<size_t>(52) * kTableSize);
    for (int qp = 0; qp < 52; ++qp) {
      // The row pointer is moved to the entry for a zero difference, which lets d index it
      // directly from -8328 to 8328.
      uint16_t* row = t.data() + static_cast<size_t>(qp) * kTableSize + kQrtMvCostRange;
      for (int d = -kQrtMvCostRange; d <= kQrtMvCostRange; ++d) {
        // Signed differences map to codes in the order 0, 1, -1, 2, -2, so positive ones get the
        // odd codes. At QP 26 (lambda 5), d = 2 becomes code 3, 5 bits long, and costs 25.
        const uint32_t code =
            d <= 0 ? static_cast<uint32_t>(-2 * d) : static_cast<uint32_t>(2 * d - 1);
        // The largest entry fits 16 bits: d = -8328 gives code 16656, 29 bits, and 29 x 91 = 2639.
        row[d] = static_cast<uint16_t>(kQrtLambdaByQp[qp] * UeLength(code));
      }
    }
    return t;
  }();
  return tables.data();
}

// Reads through distortion without a check, so Create must reject null first. The order of sad_
// and cross_ has to match the values of job->block. quarter_cost_ stays null until SelectSearch
// runs.
qrtCMotionEstimate::qrtCMotionEstimate(const qrtCDistortion* distortion,
                                       const qrtCInterPolate* interpolator, uint32_t cpu)
    : dist_(distortion), interp_(interpolator), tables_(SharedCostTables()) {
  qrtInitModeSearchKernels(&kernels_, cpu);
  qrtInitH264Kernels(&h264_, cpu);
  sad_[0] = dist_->qrtSad16x16U;
  sad_[1] = dist_->qrtSad16x8U;
  sad_[2] = dist_->qrtSad8x16U;
  sad_[3] = dist_->qrtSad8x8U;
  cross_[0] = dist_->qrtSadCross16x16;
  cross_[1] = dist_->qrtSadCross16x8;
  cross_[2] = dist_->qrtSadCross8x16;
  cross_[3] = dist_->qrtSadCross8x8;
}

// The status pointer is optional. The caller owns the returned estimator, which starts at level 1.
qrtCMotionEstimate* qrtCMotionEstimate::Create(qrtStatus* status, const qrtCDistortion* distortion,
                                               const qrtCInterPolate* interpolator, uint32_t cpu) {
  if (status) *status = 0;
  if (!distortion || !interpolator) {
    if (status) *status = ns_status::kMotionCreateNoTools;
    return nullptr;
  }
  qrtCMotionEstimate* me = new (std::nothrow) qrtCMotionEstimate(distortion, interpolator, cpu);
  if (!me) {
    if (status) *status = ns_status::kMeNoMemory;
    return nullptr;
  }
  me->SelectSearch(1);
  return me;
}

// A level outside 0 to 3 leaves the previous level and metrics in force. The quarter metric is
// first reset to SAD, so going from level 3 back to a lower one drops SATD again.
qrtStatus qrtCMotionEstimate::SelectSearch(int level) {
  if (level < 0 || level > 3) return ns_status::kMotionSearchLevel;
  level_ = level;
  for (int b = 0; b < 4; ++b) quarter_cost_[b] = sad_[b];
  if (level == 3) {
    quarter_cost_[0] = dist_->qrtSatd16x16;
    quarter_cost_[1] = dist_->qrtSatd16x8;
    quarter_cost_[2] = dist_->qrtSatd8x16;
    quarter_cost_[3] = dist_->qrtSatd8x8;
  }
  return 0;
}

// Turns the readable margins into limits for the whole-sample vector. With reach_left 10 and
// reach_right 20, x may run from -7 to 16. Small margins give an empty box, for example 2 to -3
// when both are 1, and callers must test for that.
qrtCMotionEstimate::Box qrtCMotionEstimate::Readable(const qrtMeJob& job) {
  Box b{kReadBefore - job.reach_left, job.reach_right - kReadAfter, kReadBefore - job.reach_up,
        job.reach_down - kReadAfter};
  // Vectors far enough to leave the cost tables are not searched either.
  const int far = kQrtMvCostRange / 4 - 64;
  // The limit is 8328 / 4 - 64 = 2018 samples, or 8072 quarter samples, which also fits the 16-bit
  // vector fields.
  b.min_x = std::max(b.min_x, -far);
  b.max_x = std::min(b.max_x, far);
  b.min_y = std::max(b.min_y, -far);
  b.max_y = std::min(b.max_y, far);
  return b;
}

void qrtCMotionEstimate::EvaluateAll(qrtMeJob* job, bool with_threshold) const {
  EvaluateIn(job, with_threshold, Readable(*job), BitsOf(*job));
}

// Tries the candidates in order and keeps the first of equal cost. If none can be tried, only
// best_cost is changed, so the vector and best_ref must not be used then.
void qrtCMotionEstimate::EvaluateIn(qrtMeJob* job, bool with_threshold, const Box& box,
                                    const Bits& bits) const {
  const qrtBlockCostFn sad = sad_[job->block & 3];
  job->best_cost = 0xffffffffu;
  int best_x = 0, best_y = 0;
  bool found = false;
  // std::clamp needs its lower bound not to exceed the upper one, so an empty box must be kept out
  // of the loop.
  if (box.min_x <= box.max_x && box.min_y <= box.max_y) {
    for (int i = 0; i < std::min(job->cand_count, 7); ++i) {
      // A candidate outside the box is pulled to its edge instead of being dropped, so several may
      // land on the same position.
      const int x = std::clamp<int>(job->cand[i][0], box.min_x, box.max_x);
      const int y = std::clamp<int>(job->cand[i][1], box.min_y, box.max_y);
      const uint8_t* ref = job->origin + y * job->origin_stride + x;
      const uint32_t cost =
          static_cast<uint32_t>(sad(job->src, job->src_stride, ref, job->origin_stride)) +
          bits(4 * x, 4 * y);
      if (cost < job->best_cost) {
        job->best_cost = cost;
        best_x = x;
        best_y = y;
        found = true;
      }
      // The sign test has to come before the cast, because -1 as unsigned would be above every
      // real cost and end the loop at once.
      if (with_threshold && job->threshold >= 0 &&
          job->best_cost <= static_cast<uint32_t>(job->threshold))
        break;
    }
  }
  if (!found) return;  // nothing readable to search: best stays 0xffffffff
  job->mv_x = static_cast<int16_t>(4 * best_x);
  job->mv_y = static_cast<int16_t>(4 * best_y);
  job->best_ref = job->origin + best_y * job->origin_stride + best_x;
  job->best_ref_stride = job->origin_stride;
  job->half_pos = 4;
  job->best_cost_no_mv = static_cast<int>(job->best_cost - bits(job->mv_x, job->mv_y));
}

void qrtCMotionEstimate::EvaluateCandidates(qrtMeJob* job) const { EvaluateAll(job, true); }

// Prices all candidates without stopping early, then walks from the best one to its cheapest
// neighbour until no neighbour is better. At level 0 the job is left untouched.
void qrtCMotionEstimate::SearchInteger(qrtMeJob* job) const {
  if (level_ == 0) return;
  const Box box = Readable(*job);
  const Bits bits = BitsOf(*job);
  EvaluateIn(job, false, box, bits);
  if (job->best_cost == 0xffffffffu) return;
  // Level 3 takes the walk even when the candidate is already below the threshold.
  if (level_ <= 2 && job->threshold >= 0 && job->best_cost < static_cast<uint32_t>(job->threshold))
    return;
  const qrtCrossCostFn cross = cross_[job->block & 3];
  int x = job->mv_x / 4, y = job->mv_y / 4;
  // Directions in the order of their codes: up 1, down 3, left 4, right 12.
  static const int kDx[4] = {0, 0, -1, 1}, kDy[4] = {-1, 1, 0, 0}, kCode[4] = {1, 3, 4, 12};
  const uint8_t* const origin = job->origin;
  const int os = job->origin_stride;
  uint32_t best_cost = job->best_cost;
  // The cap bounds the time; the walk ends at most 16 single-sample steps from the best candidate.
  for (int it = 0; it < 16; ++it) {
    int sads[4];
    cross(job->src, job->src_stride, origin + y * os + x, os, sads);
    // Cost and direction code share one number, so a single comparison also settles ties. The
    // current position has code 0: at cost 100 it is 1600, and an upper neighbour of equal cost is
    // 1601 and loses. At cost 99, up (1585) beats left (1588). Only a strictly lower cost moves
    // the walk, so it cannot circle.
    uint64_t best = static_cast<uint64_t>(best_cost) * 16;
    int dir = -1;
    // Every step is readable unless the position is on the box's edge.
    const bool inside = x > box.min_x && x < box.max_x && y > box.min_y && y < box.max_y;
    for (int d = 0; d < 4; ++d) {
      const int nx = x + kDx[d], ny = y + kDy[d];
      // The cross SADs cover all four neighbours, even those outside the box, but such a neighbour
      // must not become the new centre because the refinement would read too far from it.
      if (!inside && (nx < box.min_x || nx > box.max_x || ny < box.min_y || ny > box.max_y))
        continue;
      const uint64_t packed =
          (static_cast<uint64_t>(static_cast<uint32_t>(sads[d]) + bits(4 * nx, 4 * ny)) * 16) +
          kCode[d];
      if (packed < best) {
        best = packed;
        dir = d;
      }
    }
    if (dir < 0) break;
    x += kDx[dir];
    y += kDy[dir];
    best_cost = static_cast<uint32_t>(best >> 4);
  }
  job->best_cost = best_cost;
  job->mv_x = static_cast<int16_t>(4 * x);
  job->mv_y = static_cast<int16_t>(4 * y);
  job->best_ref = origin + y * os + x;
  job->best_ref_stride = os;
  job->half_pos = 4;
  job->best_cost_no_mv = static_cast<int>(best_cost - bits(job->mv_x, job->mv_y));
}

// Tries the four half-sample neighbours by SAD at every level. It works from the whole-sample
// vector that the integer search left in the job.
void qrtCMotionEstimate::RefineHalf(qrtMeJob* job) {
  if (level_ == 0 || job->best_cost == 0xffffffffu) return;
  const int x = job->mv_x >> 2, y = job->mv_y >> 2;  // an integer vector
  const Box box = Readable(*job);
  // SearchLines has wider limits than this box, so a vector from it can lie outside; it then keeps
  // its whole-sample position.
  if (x < box.min_x || x > box.max_x || y < box.min_y || y > box.max_y) return;
  const qrtBlockCostFn sad = sad_[job->block & 3];
  const Bits bits = BitsOf(*job);
  const int s = job->origin_stride;
  const uint8_t* at = job->origin + y * s + x;
  // Up, down, left, right: integer base and fractions of each half-sample position.
  struct Pos {
    int dx, dy, xf, yf, result;
  };
  // Each base and fraction must agree with the move below: up starts one row higher (-4 quarters)
  // and adds a fraction of 2, which is the -2 in kMoveY.
  static const Pos kPos[4] = {{0, -1, 0, 2, 2}, {0, 0, 0, 2, 3}, {-1, 0, 2, 0, 0}, {0, 0, 2, 0, 1}};
  static const int kMoveX[4] = {0, 0, -2, 2}, kMoveY[4] = {-2, 2, 0, 0};
  int best_buf = -1;
  const uint8_t* best = nullptr;
  int best_stride = 0;
  // The planes' samples of the four positions: columns x - 1 .. x + w - 1, rows y - 1 .. y + h - 1.
  const bool planes =
      job->planes && job->planes->Ensure(job->pos_x + x - 1, job->pos_y + y - 1,
                                         job->pos_x + x + job->width, job->pos_y + y + job->height);
  for (int i = 0; i < 4; ++i) {
    // Writes to whichever buffer does not hold the best prediction so far, so a losing trial never
    // overwrites the winner.
    const int b = best_buf == 0 ? 1 : 0;
    const ptrdiff_t off = kPos[i].dy * s + kPos[i].dx;
    const uint8_t* pred = buf_[b];
    int pred_stride = 32;
    if (planes) {
      // Up and down are h samples, left and right b samples.
      pred = job->half[kPos[i].xf ? 0 : 1] + y * s + x + off;
      pred_stride = s;
    } else {
      interp_->LumaMc(at + off, s, buf_[b], 32, kPos[i].xf, kPos[i].yf, job->width, job->height);
    }
    const int qx = job->mv_x + kMoveX[i], qy = job->mv_y + kMoveY[i];
    const uint32_t cost =
        static_cast<uint32_t>(sad(job->src, job->src_stride, pred, pred_stride)) + bits(qx, qy);
    // The vector itself is not changed inside the loop, since the later positions are computed
    // from job->mv_x and job->mv_y as the centre.
    if (cost < job->best_cost) {
      job->best_cost = cost;
      best_buf = b;
      best = pred;
      best_stride = pred_stride;
      job->half_pos = kPos[i].result;
    }
  }
  if (best_buf < 0) return;
  // Indexed by half_pos, whose order differs from the up, down, left, right order of the loop
  // tables.
  static const int kResultMove[4][2] = {{-2, 0}, {2, 0}, {0, -2}, {0, 2}};  // left, right, up, down
  job->mv_x = static_cast<int16_t>(job->mv_x + kResultMove[job->half_pos][0]);
  job->mv_y = static_cast<int16_t>(job->mv_y + kResultMove[job->half_pos][1]);
  // This may point into buf_[0] or buf_[1], so it is good only until the next half step on this
  // estimator.
  job->best_ref = best;
  job->best_ref_stride = best_stride;
  job->best_cost_no_mv = static_cast<int>(job->best_cost - bits(job->mv_x, job->mv_y));
}

// At level 3 the half step leaves a SAD cost, which cannot be compared with the SATD costs of the
// quarter step. The block behind best_ref must still be intact, so call this before another half
// step.
void qrtCMotionEstimate::Rescore(qrtMeJob* job) const {
  if (level_ == 0 || job->best_cost == 0xffffffffu) return;
  const qrtBlockCostFn cost_fn = quarter_cost_[job->block & 3];
  const uint32_t d = static_cast<uint32_t>(
      cost_fn(job->src, job->src_stride, job->best_ref, job->best_ref_stride));
  job->best_cost = d + VectorBits(*job, job->mv_x, job->mv_y);
  job->best_cost_no_mv = static_cast<int>(d);
}

qrtStatus qrtCMotionEstimate::RefineQuarter(qrtMeJob* job) {
  if (job->half_pos < 0 || job->half_pos > 4) return ns_status::kMeHalfPositionRange;
  if (level_ == 0 || job->best_cost == 0xffffffffu) return 0;
  const Box box = Readable(*job);
  const qrtBlockCostFn cost_fn = quarter_cost_[job->block & 3];
  const Bits bits = BitsOf(*job);
  const int s = job->origin_stride;
  // Up, down, left, right of the best position; each predicted from its integer base and
  // fractions, which is the rounding-up average of its two nearest full or half samples.
  static const int kDx[4] = {0, 0, -1, 1}, kDy[4] = {-1, 1, 0, 0};
  // The centre is copied because a win overwrites the job's vector while the remaining positions
  // still have to be taken around the old one.
  const int bx = job->mv_x, by = job->mv_y;
  // The buffer not holding the current best (the half step may have left it in 0 or 1).
  int free_buf[2] = {2, 3};
  int best_buf = -1;
  const uint8_t* best = nullptr;
  int best_stride = 0;
  int use = 0;
  // The planes' tiles of all four positions at once where they hold them (else position by
  // position, as far as they do).
  bool centre = false;
  for (int i = 0; i < 4; ++i) centre |= qrtNeedsCentre((bx + kDx[i]) & 3, (by + kDy[i]) & 3);
  // The requested area spans all four positions, with one extra column and row for the neighbour
  // used in averages. For bx = 8, the base columns run from 7 >> 2 = 1 to 9 >> 2 = 2.
  const bool all_planes =
      job->planes && job->planes->Ensure(job->pos_x + ((bx - 1) >> 2), job->pos_y + ((by - 1) >> 2),
                                         job->pos_x + ((bx + 1) >> 2) + job->width + 1,
                                         job->pos_y + ((by + 1) >> 2) + job->height + 1, centre);
  for (int i = 0; i < 4; ++i) {
    const int qx = bx + kDx[i], qy = by + kDy[i];
    // The shift rounds down for negative vectors too and pairs with the & 3 fraction: -3 gives
    // base -1 and fraction 1, and 4 x -1 + 1 = -3.
    const int ix = qx >> 2, iy = qy >> 2;  // floor
    // A half step to the left from the box's edge has its base one sample outside, so its quarter
    // positions can be skipped here.
    if (ix < box.min_x || ix > box.max_x || iy < box.min_y || iy > box.max_y) continue;
    const int b = free_buf[use];
    const uint8_t* pred = buf_[b];
    int pred_stride = 32;
    if (all_planes ||
        (job->planes &&
         job->planes->Ensure(job->pos_x + ix, job->pos_y + iy, job->pos_x + ix + job->width + 1,
                             job->pos_y + iy + job->height + 1, qrtNeedsCentre(qx & 3, qy & 3)))) {
      const ptrdiff_t off = static_cast<ptrdiff_t>(iy) * s + ix;
      // The prediction's address and stride are both taken from the call, since they need not be
      // buf_[b] and 32.
      pred = qrtPredictFromHalfPlanes(h264_, job->origin + off, job->half[0] + off,
                                      job->half[1] + off, job->half[2] + off, s, qx & 3, qy & 3,
                                      buf_[b], 32,
                                      job->width, job->height, &pred_stride);
    } else {
      interp_->LumaMc(job->origin + iy * s + ix, s, buf_[b], 32, qx & 3, qy & 3, job->width,
                      job->height);
    }
    const uint32_t cost =
        static_cast<uint32_t>(cost_fn(job->src, job->src_stride, pred, pred_stride)) + bits(qx, qy);
    if (cost < job->best_cost) {
      job->best_cost = cost;
      best_buf = b;
      best = pred;
      best_stride = pred_stride;
      job->mv_x = static_cast<int16_t>(qx);
      job->mv_y = static_cast<int16_t>(qy);
      // Switches buffers only after a win. If up wins in buffer 2, down goes to 3, and if down
      // loses, left reuses 3. Buffers 0 and 1 stay untouched because best_ref may still point
      // there.
      use ^= 1;
    }
  }
  if (best_buf >= 0) {
    job->best_ref = best;
    job->best_ref_stride = best_stride;
    job->best_cost_no_mv = static_cast<int>(job->best_cost - bits(job->mv_x, job->mv_y));
  }
  return 0;
}

// Runs down, up, right and left in turn, each only while the best cost is above the threshold. The
// level is not consulted.
qrtStatus qrtCMotionEstimate::SearchLines(qrtMeJob* job) const {
  if (job->block != 0 || job->width != 16 || job->height != 16)
    return ns_status::kMeLineSearchNot16x16;
  EvaluateAll(job, true);
  const bool done = job->best_cost != 0xffffffffu && job->threshold >= 0 &&
                    job->best_cost <= static_cast<uint32_t>(job->threshold);
  if (done) return 0;
  const int qp = std::clamp(job->qp, 0, 51);
  const uint16_t* table = CostTable(qp);
  // Cost-table indices of the predictor offsets, clamped so every lookup stays in the table.
  const int lim = kQrtMvCostRange - 4 * 136;
  // A zero vector differs from the predictor by -mvp, hence the sign. The limit is 8328 - 544 =
  // 7784, which leaves room for 128 samples of travel plus 8 more, in quarter samples.
  const int x_index = std::clamp(-job->mvp_x, -lim, lim),
            y_index = std::clamp(-job->mvp_y, -lim, lim);
  const int s = job->origin_stride;
  uint32_t best = job->best_cost;
  // A negative threshold keeps every line search enabled.
  auto above = [&] { return job->threshold < 0 || best > static_cast<uint32_t>(job->threshold); };
  // Commits a line's winner to the job; best_cost_no_mv is brought up to date once at the end.
  auto take = [&](int x, int y) {
    job->best_cost = best;
    job->mv_x = static_cast<int16_t>(4 * x);
    job->mv_y = static_cast<int16_t>(4 * y);
    job->best_ref = job->origin + y * s + x;
    job->best_ref_stride = s;
    job->half_pos = 4;
  };
  // Rows and columns the searches may read: a column position k reads rows k .. k + 15; a row
  // position reads up to 23 columns from it (the vector row search).
  const int down = std::min<int>({job->max_y, 128, job->reach_down}),
            up = std::max<int>({job->min_y, -128, -job->reach_up});
  const int right = std::min<int>({job->max_x, 128, job->reach_right - 8}),
            left = std::max<int>({job->min_x, -128, 1 - job->reach_left});
  int off = 0;
  if (above() && down >= 0 && job->reach_right >= 0 && job->reach_left >= 0) {
    kernels_.SearchColumn(down, job->src, job->src_stride, job->origin, s, sad_[0], table, x_index,
                          y_index, job->threshold, &best, &off);
    if (best < job->best_cost) take(0, off);
  }
  if (above() && up <= 0 && job->reach_right >= 0 && job->reach_left >= 0) {
    // The sign of the first argument sets the direction: this limit is zero or negative, the one
    // for the downward search zero or positive.
    kernels_.SearchColumn(up, job->src, job->src_stride, job->origin, s, sad_[0], table, x_index,
                          y_index, job->threshold, &best, &off);
    if (best < job->best_cost) take(0, off);
  }
  if (above() && right >= 8 && job->reach_up >= 0 && job->reach_down >= 0) {
    const qrtLineSearchFn row = qp > 40 ? qrtSearchRow_c : kernels_.SearchRow;
    // The length is rounded down to a multiple of 8, so 20 becomes 16.
    row(right / 8 * 8, job->src, job->src_stride, job->origin, s, sad_[0], table, x_index, y_index,
        job->threshold, &best, &off);
    if (best < job->best_cost) take(off, 0);
  }
  // Walking left still needs 8 readable samples on the right, because each row position reads up
  // to 23 columns, 7 more than the block.
  if (above() && left <= -8 && job->reach_right >= 8 && job->reach_up >= 0 &&
      job->reach_down >= 0) {
    const qrtLineSearchFn row = qp > 40 ? qrtSearchRow_c : kernels_.SearchRow;
    // Negating before the division rounds towards zero, so -20 becomes -16 and stays within the
    // limit.
    row(-(-left / 8 * 8), job->src, job->src_stride, job->origin, s, sad_[0], table, x_index,
        y_index, job->threshold, &best, &off);
    if (best < job->best_cost) take(off, 0);
  }
  if (job->best_cost != 0xffffffffu)
    job->best_cost_no_mv =
        static_cast<int>(job->best_cost - VectorBits(*job, job->mv_x, job->mv_y));
  return 0;
}

}  // namespace ns_avc
