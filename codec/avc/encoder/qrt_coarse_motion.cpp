#include "codec/avc/encoder/qrt_coarse_motion.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ns_avc {

namespace {

// Block vectors keep every 8x8 read inside the margin (the last block column or row may stick
// out of the picture by 4).
constexpr int kBlockReach = qrtCCoarseMotion::kMargin - 8;
// One-sample steps of a block's walk.
constexpr int kSteps = 8;
// Cost per quarter-size sample of a block vector's distance from its neighbours' median, so
// that flat or noisy blocks follow their neighbours.
constexpr int kSmoothness = 2;
// A block whose best 8x8 quarter-size SAD exceeds this (and half its texture) is not predicted.
constexpr int kUnpredictedSad = 4 * 64;
// The dominant motion: the best shifts of the 1/64-size search refined on sixteenth-size
// pictures, each within this many samples, and a cost per sixteenth-size sample of shift (on the
// mean distance x 1024) so that a still or flat picture keeps the zero vector.
constexpr int kCoarseBest = 5;
constexpr int kRefine = 3;
constexpr int kShiftCost = 8;
// Textured blocks in view that decide a cut on their own.
constexpr int kMinTelling = 16;
// Textured blocks the dominant motion is judged on at quarter size, at most and at least.
constexpr size_t kMaxTiles = 96;
constexpr int kMinTiles = 8;
// Quarter samples around each candidate that the dominant motion's last step looks.
constexpr int kQuarterRefine = 2;

// A shift that leaves less in view costs up to one more level of mean distance, so that a flat
// corner does not outbid the picture as a whole.
int64_t OverlapCost(int64_t area, int64_t full) { return 1024 * (full - area) / full; }

int RoundDiv(int v, int d) { return v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d); }

int Median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

qrtCCoarseMotion::qrtCCoarseMotion(uint32_t cpu) : dist_(qrtCDistortion::Create(cpu)) {
  qrtInitModeSearchKernels(&kernels_, cpu);
}

bool qrtCCoarseMotion::Init(int width, int height) {
  Reset();
  width_ = height_ = 0;
  if (!dist_ || width < 16 || height < 16) return false;
  qw_ = width / 4;
  qh_ = height / 4;
  sw_ = width / 16;
  sh_ = height / 16;
  tw_ = sw_ / 4;
  th_ = sh_ / 4;
  bw_ = (qw_ + 7) / 8;
  bh_ = (qh_ + 7) / 8;
  try {
    for (Plane* p : {&cur_, &ref_}) {
      p->stride = (qw_ + 2 * kMargin + 15) & ~15;
      p->mem.assign(static_cast<size_t>(p->stride) * (qh_ + 2 * kMargin), 0);
      p->origin = p->mem.data() + static_cast<ptrdiff_t>(kMargin) * p->stride + kMargin;
    }
    cur_s_.assign(static_cast<size_t>(sw_) * sh_, 0);
    ref_s_.assign(static_cast<size_t>(sw_) * sh_, 0);
    cur_t_.assign(static_cast<size_t>(tw_) * th_, 0);
    ref_t_.assign(static_cast<size_t>(tw_) * th_, 0);
    field_.assign(static_cast<size_t>(2 * bw_ * bh_), 0);
    judged_.assign(static_cast<size_t>(bw_ * bh_), 0);
    fine_.assign(field_.size(), 0);
    last_field_.assign(field_.size(), 0);
    mb_field_.assign(static_cast<size_t>(2 * (width / 16) * (height / 16)), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

void qrtCCoarseMotion::Reset() {
  kept_ = false;
  kept_key_ = nullptr;
  have_last_field_ = false;
  have_field_ = false;
  global_[0] = global_[1] = 0;
  last_global_[0] = last_global_[1] = 0;
  in_view_percent_ = 0;
  unpredicted_percent_ = 100;
}

void qrtCCoarseMotion::Quarter(const uint8_t* src, int stride, Plane* dst) const {
  kernels_.Quarter(src, stride, dst->origin, dst->stride, qw_, qh_);
  // Replicated margin: the sides of every row, then whole rows above and below.
  for (int y = 0; y < qh_; ++y) {
    uint8_t* row = dst->origin + static_cast<ptrdiff_t>(y) * dst->stride;
    std::memset(row - kMargin, row[0], kMargin);
    std::memset(row + qw_, row[qw_ - 1], static_cast<size_t>(dst->stride - qw_ - kMargin));
  }
  const uint8_t* first = dst->origin - kMargin;
  const uint8_t* last = first + static_cast<ptrdiff_t>(qh_ - 1) * dst->stride;
  for (int y = 1; y <= kMargin; ++y) {
    std::memcpy(const_cast<uint8_t*>(first) - static_cast<ptrdiff_t>(y) * dst->stride, first,
                static_cast<size_t>(dst->stride));
    std::memcpy(const_cast<uint8_t*>(last) + static_cast<ptrdiff_t>(y) * dst->stride, last,
                static_cast<size_t>(dst->stride));
  }
}

int64_t qrtCCoarseMotion::GlobalCost(int dx, int dy) const {
  const int x0 = std::max(0, -dx), x1 = std::min(sw_, sw_ - dx);
  const int y0 = std::max(0, -dy), y1 = std::min(sh_, sh_ - dy);
  if (x1 - x0 < 2 || y1 - y0 < 2) return -1;
  const int tx = (x1 - x0) / 8, ty = (y1 - y0) / 8;
  if (tx < 1 || ty < 1) {
    // A strip thinner than a tile: every sample of it.
    int64_t sad = 0;
    for (int y = y0; y < y1; ++y) {
      const uint8_t* c = cur_s_.data() + static_cast<ptrdiff_t>(y) * sw_;
      const uint8_t* r = ref_s_.data() + static_cast<ptrdiff_t>(y + dy) * sw_ + dx;
      for (int x = x0; x < x1; ++x) sad += std::abs(c[x] - r[x]);
    }
    return sad * 1024 / ((x1 - x0) * (y1 - y0)) +
           OverlapCost(int64_t{x1 - x0} * (y1 - y0), int64_t{sw_} * sh_);
  }
  // Up to about 32 of the 8x8 tiles that overlap the shifted reference, spread over the overlap.
  const int step_x = (tx + 7) / 8, step_y = (ty + 3) / 4;
  int64_t sad = 0;
  int tiles = 0;
  for (int j = 0; j < ty; j += step_y)
    for (int i = 0; i < tx; i += step_x) {
      const ptrdiff_t at = static_cast<ptrdiff_t>(y0 + 8 * j) * sw_ + x0 + 8 * i;
      sad += dist_->qrtSad8x8U(cur_s_.data() + at, sw_,
                               ref_s_.data() + at + static_cast<ptrdiff_t>(dy) * sw_ + dx, sw_);
      ++tiles;
    }
  return sad * 16 / tiles + OverlapCost(int64_t{x1 - x0} * (y1 - y0), int64_t{sw_} * sh_);
}

int64_t qrtCCoarseMotion::QuarterCost(int dx, int dy) const {
  const int x0 = std::max(0, -dx), x1 = std::min(qw_, qw_ - dx);
  const int y0 = std::max(0, -dy), y1 = std::min(qh_, qh_ - dy);
  const int64_t area = int64_t{std::max(0, x1 - x0)} * std::max(0, y1 - y0);
  if (area * 100 < int64_t{qw_} * qh_ * kMinOverlapPercent || x1 - x0 < 8 || y1 - y0 < 8) return -1;
  // The textured blocks whose content the shift keeps in view: flat ones match at any shift.
  int64_t sad = 0;
  int tiles = 0;
  for (const int b : tiles_) {
    const int x = 8 * (b % bw_), y = 8 * (b / bw_);
    if (x < x0 || y < y0 || x + 8 > x1 || y + 8 > y1) continue;
    const ptrdiff_t at = static_cast<ptrdiff_t>(y) * cur_.stride + x;
    const ptrdiff_t rat = static_cast<ptrdiff_t>(y + dy) * ref_.stride + x + dx;
    sad += dist_->qrtSad8x8U(cur_.origin + at, cur_.stride, ref_.origin + rat, ref_.stride);
    ++tiles;
  }
  if (tiles < kMinTiles) return -1;
  return sad * 16 / tiles + OverlapCost(area, int64_t{qw_} * qh_);
}

void qrtCCoarseMotion::PickTiles() {
  // The textured blocks of the current picture, at most kMaxTiles of them spread over it.
  tiles_.clear();
  for (int b = 0; b < bw_ * bh_; ++b)
    if (8 * (b % bw_) + 8 <= qw_ && 8 * (b / bw_) + 8 <= qh_ &&
        BlockTexture(b % bw_, b / bw_) > kUnpredictedSad)
      tiles_.push_back(b);
  if (tiles_.size() > kMaxTiles) {
    size_t n = 0;
    for (size_t k = 0; k < kMaxTiles; ++k) tiles_[n++] = tiles_[k * tiles_.size() / kMaxTiles];
    tiles_.resize(n);
  }
}

void qrtCCoarseMotion::FindGlobal() {
  // Every shift of the 1/64-size pictures that keeps an eighth of the picture in view, costed as
  // the mean distance over the overlap; the few best, the zero shift and the last estimate's are
  // then refined on the sixteenth-size pictures.
  struct Shift {
    int64_t cost;
    int dx, dy;
  };
  Shift best[kCoarseBest];
  for (Shift& b : best) b = {-1, 0, 0};
  const int min_area = std::max(1, tw_ * th_ * kMinOverlapPercent / 100);
  for (int dy = -(th_ - 1); dy < th_; ++dy)
    for (int dx = -(tw_ - 1); dx < tw_; ++dx) {
      const int x0 = std::max(0, -dx), x1 = std::min(tw_, tw_ - dx);
      const int y0 = std::max(0, -dy), y1 = std::min(th_, th_ - dy);
      const int area = (x1 - x0) * (y1 - y0);
      if (area < min_area) continue;
      int64_t sad = 0;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* c = cur_t_.data() + static_cast<ptrdiff_t>(y) * tw_;
        const uint8_t* r = ref_t_.data() + static_cast<ptrdiff_t>(y + dy) * tw_ + dx;
        for (int x = x0; x < x1; ++x) sad += std::abs(c[x] - r[x]);
      }
      const int64_t cost = sad * 1024 / area + OverlapCost(area, int64_t{tw_} * th_) +
                           kShiftCost * 4 * (std::abs(dx) + std::abs(dy));
      for (int k = 0; k < kCoarseBest; ++k)
        if (best[k].cost < 0 || cost < best[k].cost) {
          for (int j = kCoarseBest - 1; j > k; --j) best[j] = best[j - 1];
          best[k] = {cost, dx, dy};
          break;
        }
    }
  // Each start's best shift on the sixteenth-size pictures, then each of those to the quarter
  // sample: a pan of 16k + 8 samples is half a sample off at sixteenth size, which sharp detail
  // does not forgive, and a flat corner of little overlap would outbid it there.
  int starts[kCoarseBest + 2][2] = {{0, 0},
                                    {RoundDiv(last_global_[0], 4), RoundDiv(last_global_[1], 4)}};
  int count = 2;
  for (const Shift& b : best)
    if (b.cost >= 0) starts[count][0] = 4 * b.dx, starts[count][1] = 4 * b.dy, ++count;
  int fine[kCoarseBest + 3][2];
  int fine_count = 0;
  int64_t sixteenth_best = -1;
  global_[0] = global_[1] = 0;
  for (int k = 0; k < count; ++k) {
    int64_t local = -1;
    int lx = 0, ly = 0;
    for (int dy = starts[k][1] - kRefine; dy <= starts[k][1] + kRefine; ++dy)
      for (int dx = starts[k][0] - kRefine; dx <= starts[k][0] + kRefine; ++dx) {
        const int64_t c = GlobalCost(dx, dy);
        if (c < 0) continue;
        const int64_t cost = c + kShiftCost * (std::abs(dx) + std::abs(dy));
        if (local < 0 || cost < local) local = cost, lx = 4 * dx, ly = 4 * dy;
      }
    if (local >= 0 && (sixteenth_best < 0 || local < sixteenth_best)) {
      sixteenth_best = local;
      global_[0] = lx;
      global_[1] = ly;
    }
    bool seen = local < 0;
    for (int j = 0; j < fine_count && !seen; ++j) seen = fine[j][0] == lx && fine[j][1] == ly;
    if (!seen) fine[fine_count][0] = lx, fine[fine_count][1] = ly, ++fine_count;
  }
  // On the quarter-size pictures, only where textured blocks tell (none: the sixteenth-size
  // shift stands).
  PickTiles();
  // The last estimate's motion at its own precision: a steady pan keeps it.
  bool seen = false;
  for (int j = 0; j < fine_count && !seen; ++j)
    seen = fine[j][0] == last_global_[0] && fine[j][1] == last_global_[1];
  if (!seen)
    fine[fine_count][0] = last_global_[0], fine[fine_count][1] = last_global_[1], ++fine_count;
  int64_t best_cost = -1;
  for (int k = 0; k < fine_count; ++k)
    for (int dy = fine[k][1] - kQuarterRefine; dy <= fine[k][1] + kQuarterRefine; ++dy)
      for (int dx = fine[k][0] - kQuarterRefine; dx <= fine[k][0] + kQuarterRefine; ++dx) {
        const int64_t c = QuarterCost(dx, dy);
        if (c < 0) continue;
        const int64_t cost = c + kShiftCost * (std::abs(dx) + std::abs(dy)) / 4;
        if (best_cost < 0 || cost < best_cost) {
          best_cost = cost;
          global_[0] = dx;
          global_[1] = dy;
        }
      }
  last_global_[0] = global_[0];
  last_global_[1] = global_[1];
}

int qrtCCoarseMotion::BlockCost(int bx, int by, int vx, int vy) const {
  const ptrdiff_t at = static_cast<ptrdiff_t>(8 * by) * cur_.stride + 8 * bx;
  return dist_->qrtSad8x8U(cur_.origin + at, cur_.stride,
                           ref_.origin + at + static_cast<ptrdiff_t>(vy) * ref_.stride + vx,
                           ref_.stride);
}

int qrtCCoarseMotion::BlockTexture(int bx, int by) const {
  const uint8_t* p = cur_.origin + static_cast<ptrdiff_t>(8 * by) * cur_.stride + 8 * bx;
  int sum = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) sum += p[static_cast<ptrdiff_t>(y) * cur_.stride + x];
  const int mean = (sum + 32) >> 6;
  int dev = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      dev += std::abs(p[static_cast<ptrdiff_t>(y) * cur_.stride + x] - mean);
  return dev;
}

void qrtCCoarseMotion::SearchBlock(int bx, int by) {
  const int b = by * bw_ + bx;
  const int16_t* f = field_.data();
  // The neighbours' median steers flat blocks.
  int nb[3][2] = {};
  int n = 0;
  if (bx > 0) nb[n][0] = f[2 * (b - 1)], nb[n][1] = f[2 * (b - 1) + 1], ++n;
  if (by > 0) nb[n][0] = f[2 * (b - bw_)], nb[n][1] = f[2 * (b - bw_) + 1], ++n;
  if (by > 0 && bx + 1 < bw_)
    nb[n][0] = f[2 * (b - bw_ + 1)], nb[n][1] = f[2 * (b - bw_ + 1) + 1], ++n;
  int mx = 0, my = 0;
  if (n == 1) mx = nb[0][0], my = nb[0][1];
  if (n == 2) mx = (nb[0][0] + nb[1][0]) / 2, my = (nb[0][1] + nb[1][1]) / 2;
  if (n == 3) mx = Median(nb[0][0], nb[1][0], nb[2][0]), my = Median(nb[0][1], nb[1][1], nb[2][1]);
  auto smooth = [&](int vx, int vy) {
    return kSmoothness * (std::abs(vx - mx) + std::abs(vy - my));
  };
  auto cost = [&](int vx, int vy) { return BlockCost(bx, by, vx, vy) + smooth(vx, vy); };
  int cand[7][2] = {{0, 0}, {global_[0], global_[1]}, {mx, my}};
  int count = 3;
  if (have_last_field_)
    cand[count][0] = last_field_[2 * b], cand[count][1] = last_field_[2 * b + 1], ++count;
  for (int k = 0; k < n; ++k) cand[count][0] = nb[k][0], cand[count][1] = nb[k][1], ++count;
  // Vectors reach anywhere that keeps the block's read inside the margin.
  const int lo_x = -8 * bx - kBlockReach, hi_x = qw_ - 8 * bx - 8 + kBlockReach;
  const int lo_y = -8 * by - kBlockReach, hi_y = qh_ - 8 * by - 8 + kBlockReach;
  auto clamp_x = [&](int v) { return std::clamp(v, lo_x, hi_x); };
  auto clamp_y = [&](int v) { return std::clamp(v, lo_y, hi_y); };
  int best_x = 0, best_y = 0, best = -1;
  for (int k = 0; k < count; ++k) {
    const int vx = clamp_x(cand[k][0]), vy = clamp_y(cand[k][1]);
    bool seen = false;  // pans give most candidates the same vector
    for (int j = 0; j < k && !seen; ++j)
      seen = clamp_x(cand[j][0]) == vx && clamp_y(cand[j][1]) == vy;
    if (seen) continue;
    const int c = cost(vx, vy);
    if (best < 0 || c < best) best = c, best_x = vx, best_y = vy;
  }
  static const int kDx[4] = {0, 0, -1, 1}, kDy[4] = {-1, 1, 0, 0};
  for (int step = 0; step < kSteps; ++step) {
    int dir = -1;
    for (int d = 0; d < 4; ++d) {
      const int vx = best_x + kDx[d], vy = best_y + kDy[d];
      if (vx < lo_x || vx > hi_x || vy < lo_y || vy > hi_y) continue;
      const int c = cost(vx, vy);
      if (c < best) best = c, dir = d;
    }
    if (dir < 0) break;
    best_x += kDx[dir];
    best_y += kDy[dir];
  }
  field_[2 * b] = static_cast<int16_t>(best_x);
  field_[2 * b + 1] = static_cast<int16_t>(best_y);
  const int sad = best - smooth(best_x, best_y);
  const int texture = BlockTexture(bx, by);
  const int gx = 8 * bx + global_[0], gy = 8 * by + global_[1];
  const bool in_view = gx >= 0 && gy >= 0 && gx + 8 <= qw_ && gy + 8 <= qh_;
  judged_[static_cast<size_t>(b)] =
      static_cast<uint8_t>((sad > kUnpredictedSad && 2 * sad > texture ? kUnpredicted : 0) |
                           (texture > kUnpredictedSad ? kTextured : 0) | (in_view ? kInView : 0));
}

void qrtCCoarseMotion::CountShares() {
  // Only a block whose content the dominant motion keeps in view can tell a move from a cut;
  // the whole picture is counted too, for a dominant motion that is no motion of the picture. A
  // flat block that something predicts tells neither (any flat area of its level would).
  int in_view = 0, flat_in_view = 0;
  int telling[2] = {}, unpredicted[2] = {};  // [0] the whole picture, [1] in view
  for (const uint8_t j : judged_) {
    in_view += (j & kInView) != 0;
    const bool u = (j & kUnpredicted) != 0;
    if (!u && !(j & kTextured)) {
      flat_in_view += (j & kInView) != 0;
      continue;
    }
    for (int k = 0; k < 2; ++k) {
      if (k == 1 && !(j & kInView)) continue;
      ++telling[k];
      unpredicted[k] += u;
    }
  }
  const int blocks = std::max(bw_ * bh_, 1);
  in_view_percent_ = 100 * in_view / blocks;
  unpredicted_percent_ = telling[0] ? 100 * unpredicted[0] / telling[0] : 0;
  // The blocks in view count when they are an eighth of the picture and they show the motion:
  // a sixteenth of the picture or kMinTelling blocks tell, or (in half the picture or more) most
  // of them are flat areas that their vectors predict at their own level. Over flat content
  // what a pan uncovers is most of what tells; a cut seen through a shift that keeps so much in
  // view leaves its flat areas unpredicted too.
  const bool shown = 16 * telling[1] >= blocks || telling[1] >= kMinTelling ||
                     (2 * in_view >= blocks && 2 * flat_in_view >= in_view);
  if (in_view_percent_ >= kMinOverlapPercent && shown)
    unpredicted_percent_ =
        std::min(unpredicted_percent_, telling[1] ? 100 * unpredicted[1] / telling[1] : 0);
}

void qrtCCoarseMotion::RefineBlock(int bx, int by, int vx, int vy, const uint8_t* cur,
                                   int cur_stride, const uint8_t* ref, int ref_stride,
                                   int16_t* out) const {
  out[0] = static_cast<int16_t>(vx);
  out[1] = static_cast<int16_t>(vy);
  const int x0 = 32 * bx + 8, y0 = 32 * by;
  const int h = std::min(32, height_ - y0);
  if (h < 16 || x0 + 16 > width_) return;
  // 16 rows: every other one of a whole block, all of a half one.
  const int step = h >= 32 ? 2 : 1;
  const uint8_t* c = cur + static_cast<ptrdiff_t>(y0) * cur_stride + x0;
  auto sad = [&](int x, int y) {
    const int rx = x0 + x, ry = y0 + y;
    if (rx < 0 || ry < 0 || rx + 16 > width_ || ry + 16 * step > height_) return -1;
    return dist_->qrtSad16x16U(c, step * cur_stride,
                               ref + static_cast<ptrdiff_t>(ry) * ref_stride + rx,
                               step * ref_stride);
  };
  const int centre = sad(vx, vy);
  if (centre < 0) return;
  int best = centre, best_x = vx, best_y = vy;
  for (int dy = -kRefineReach; dy <= kRefineReach; ++dy)
    for (int dx = -kRefineReach; dx <= kRefineReach; ++dx) {
      if (!dx && !dy) continue;
      const int c2 = sad(vx + dx, vy + dy);
      if (c2 >= 0 && c2 < best) best = c2, best_x = vx + dx, best_y = vy + dy;
    }
  // Only a clearly better vector: noise on a flat or still area keeps the field's.
  if (best < centre - centre / 4 - 64) {
    out[0] = static_cast<int16_t>(best_x);
    out[1] = static_cast<int16_t>(best_y);
  }
}

bool qrtCCoarseMotion::FinePredicts(int bx, int by, int vx, int vy, const uint8_t* cur,
                                    int cur_stride, const uint8_t* ref, int ref_stride) const {
  // The block's macroblocks inside the picture (the last block row or column may hold fewer).
  const int x0 = 32 * bx, y0 = 32 * by;
  const int w = std::min(32, width_ - x0), h = std::min(32, height_ - y0);
  if (w < 16 || h < 16) return false;
  const int mw = w / 16, mh = h / 16, samples = 256 * mw * mh;
  // Its texture as the quarter-size test takes it: the samples' mean distance from their mean.
  int64_t sum = 0;
  for (int y = 0; y < 16 * mh; ++y) {
    const uint8_t* p = cur + static_cast<ptrdiff_t>(y0 + y) * cur_stride + x0;
    for (int x = 0; x < 16 * mw; ++x) sum += p[x];
  }
  const int mean = static_cast<int>((sum + samples / 2) / samples);
  int64_t texture = 0;
  for (int y = 0; y < 16 * mh; ++y) {
    const uint8_t* p = cur + static_cast<ptrdiff_t>(y0 + y) * cur_stride + x0;
    for (int x = 0; x < 16 * mw; ++x) texture += std::abs(p[x] - mean);
  }
  // Nearest vectors first: a pan is found at the first or second ring.
  for (int ring = 0; ring <= kFineReach; ++ring)
    for (int dy = -ring; dy <= ring; ++dy)
      for (int dx = -ring; dx <= ring; ++dx) {
        if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
        const int rx = x0 + vx + dx, ry = y0 + vy + dy;
        // Only reads inside the reference picture.
        if (rx < 0 || ry < 0 || rx + 16 * mw > width_ || ry + 16 * mh > height_) continue;
        int64_t sad = 0;
        for (int my = 0; my < mh; ++my)
          for (int mx = 0; mx < mw; ++mx)
            sad += dist_->qrtSad16x16U(
                cur + static_cast<ptrdiff_t>(y0 + 16 * my) * cur_stride + x0 + 16 * mx,
                cur_stride,
                ref + static_cast<ptrdiff_t>(ry + 16 * my) * ref_stride + rx + 16 * mx,
                ref_stride);
        if (64 * sad <= int64_t{kUnpredictedSad} * samples || 2 * sad <= texture) return true;
      }
  return false;
}

void qrtCCoarseMotion::RefineUnpredicted(const uint8_t* cur, int cur_stride, const uint8_t* ref,
                                         int ref_stride) {
  if (!have_field_ || !cur || !ref) return;
  bool changed = false;
  for (int by = 0; by < bh_; ++by)
    for (int bx = 0; bx < bw_; ++bx) {
      const size_t b = static_cast<size_t>(by * bw_ + bx);
      if (!(judged_[b] & kUnpredicted)) continue;
      if (!FinePredicts(bx, by, fine_[2 * b], fine_[2 * b + 1], cur, cur_stride, ref, ref_stride))
        continue;
      judged_[b] = static_cast<uint8_t>(judged_[b] & ~kUnpredicted);
      changed = true;
    }
  if (changed) CountShares();
}

void qrtCCoarseMotion::Estimate(const uint8_t* cur, int cur_stride, const void* cur_key,
                                const uint8_t* ref, int ref_stride, const void* ref_key) {
  have_field_ = false;
  if (!width_ || !cur || !ref) return;
  if (kept_ && ref_key == kept_key_) {
    std::swap(cur_, ref_);
    std::swap(cur_s_, ref_s_);
    std::swap(cur_t_, ref_t_);
  } else {
    Quarter(ref, ref_stride, &ref_);
    kernels_.Quarter(ref_.origin, ref_.stride, ref_s_.data(), sw_, sw_, sh_);
    kernels_.Quarter(ref_s_.data(), sw_, ref_t_.data(), tw_, tw_, th_);
  }
  Quarter(cur, cur_stride, &cur_);
  kernels_.Quarter(cur_.origin, cur_.stride, cur_s_.data(), sw_, sw_, sh_);
  kernels_.Quarter(cur_s_.data(), sw_, cur_t_.data(), tw_, tw_, th_);
  kept_ = true;
  kept_key_ = cur_key;
  FindGlobal();
  for (int by = 0; by < bh_; ++by)
    for (int bx = 0; bx < bw_; ++bx) SearchBlock(bx, by);
  CountShares();
  for (int by = 0; by < bh_; ++by)
    for (int bx = 0; bx < bw_; ++bx) {
      const size_t b = static_cast<size_t>(by * bw_ + bx);
      RefineBlock(bx, by, 4 * field_[2 * b], 4 * field_[2 * b + 1], cur, cur_stride, ref,
                  ref_stride, &fine_[2 * b]);
    }
  const int mbw = width_ / 16, mbh = height_ / 16;
  for (int y = 0; y < mbh; ++y)
    for (int x = 0; x < mbw; ++x) {
      const size_t b = static_cast<size_t>((y / 2) * bw_ + x / 2);
      mb_field_[2 * (y * mbw + x)] = fine_[2 * b];
      mb_field_[2 * (y * mbw + x) + 1] = fine_[2 * b + 1];
    }
  last_field_.swap(field_);
  have_last_field_ = true;
  have_field_ = true;
}

}  // namespace ns_avc
