#include "codec/avc/encoder/qrt_coarse_motion.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ns_avc {

namespace {

// The dominant motion's reach in sixteenth-size samples.
constexpr int kGlobalReach = 12;
// Block vectors stay within this many quarter-size samples, so that every 8x8 read stays in the
// margin (the last block column or row may stick out of the picture by 4).
constexpr int kBlockReach = qrtCCoarseMotion::kMargin - 8;
// One-sample steps of a block's walk.
constexpr int kSteps = 8;
// Cost per quarter-size sample of a block vector's distance from its neighbours' median, so
// that flat or noisy blocks follow their neighbours.
constexpr int kSmoothness = 2;
// A block whose best 8x8 quarter-size SAD exceeds this is not predicted by any vector.
constexpr int kUnpredictedSad = 4 * 64;

int Median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

qrtCCoarseMotion::qrtCCoarseMotion(uint32_t cpu)
    : dist_(qrtCDistortion::Create(cpu)) {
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
    field_.assign(static_cast<size_t>(2 * bw_ * bh_), 0);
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
  unpredicted_percent_[0] = unpredicted_percent_[1] = 100;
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

void qrtCCoarseMotion::FindGlobal() {
  global_[0] = global_[1] = 0;
  // Every shift is measured on the 8x8 tiles of the sixteenth-size picture that overlap the
  // shifted reference (at most about 32 of them, spread over the overlap), as a mean per tile,
  // with a small cost per sample of shift so that a still picture keeps the zero vector.
  int64_t best = -1;
  for (int dy = -kGlobalReach; dy <= kGlobalReach; ++dy)
    for (int dx = -kGlobalReach; dx <= kGlobalReach; ++dx) {
      const int x0 = std::max(0, -dx), x1 = std::min(sw_, sw_ - dx);
      const int y0 = std::max(0, -dy), y1 = std::min(sh_, sh_ - dy);
      const int tx = (x1 - x0) / 8, ty = (y1 - y0) / 8;
      if (tx < 1 || ty < 1) continue;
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
      const int64_t cost = sad * 16 / tiles + 8 * (std::abs(dx) + std::abs(dy));
      if (best < 0 || cost < best) {
        best = cost;
        global_[0] = dx;
        global_[1] = dy;
      }
    }
}

int qrtCCoarseMotion::BlockCost(int bx, int by, int vx, int vy) const {
  const ptrdiff_t at = static_cast<ptrdiff_t>(8 * by) * cur_.stride + 8 * bx;
  return dist_->qrtSad8x8U(cur_.origin + at, cur_.stride,
                           ref_.origin + at + static_cast<ptrdiff_t>(vy) * ref_.stride + vx,
                           ref_.stride);
}

void qrtCCoarseMotion::SearchBlock(int bx, int by) {
  const int b = by * bw_ + bx;
  const int16_t* f = field_.data();
  // The neighbours' median steers flat blocks.
  int nb[3][2] = {};
  int n = 0;
  if (bx > 0) nb[n][0] = f[2 * (b - 1)], nb[n][1] = f[2 * (b - 1) + 1], ++n;
  if (by > 0) nb[n][0] = f[2 * (b - bw_)], nb[n][1] = f[2 * (b - bw_) + 1], ++n;
  if (by > 0 && bx + 1 < bw_) nb[n][0] = f[2 * (b - bw_ + 1)], nb[n][1] = f[2 * (b - bw_ + 1) + 1], ++n;
  int mx = 0, my = 0;
  if (n == 1) mx = nb[0][0], my = nb[0][1];
  if (n == 2) mx = (nb[0][0] + nb[1][0]) / 2, my = (nb[0][1] + nb[1][1]) / 2;
  if (n == 3)
    mx = Median(nb[0][0], nb[1][0], nb[2][0]), my = Median(nb[0][1], nb[1][1], nb[2][1]);
  auto smooth = [&](int vx, int vy) {
    return kSmoothness * (std::abs(vx - mx) + std::abs(vy - my));
  };
  auto cost = [&](int vx, int vy) { return BlockCost(bx, by, vx, vy) + smooth(vx, vy); };
  int cand[7][2] = {{0, 0}, {4 * global_[0], 4 * global_[1]}, {mx, my}};
  int count = 3;
  if (have_last_field_)
    cand[count][0] = last_field_[2 * b], cand[count][1] = last_field_[2 * b + 1], ++count;
  for (int k = 0; k < n; ++k) cand[count][0] = nb[k][0], cand[count][1] = nb[k][1], ++count;
  int best_x = 0, best_y = 0, best = -1, zero_sad = 0;
  for (int k = 0; k < count; ++k) {
    const int vx = std::clamp(cand[k][0], -kBlockReach, kBlockReach);
    const int vy = std::clamp(cand[k][1], -kBlockReach, kBlockReach);
    bool seen = false;  // pans give most candidates the same vector
    for (int j = 0; j < k && !seen; ++j)
      seen = std::clamp(cand[j][0], -kBlockReach, kBlockReach) == vx &&
             std::clamp(cand[j][1], -kBlockReach, kBlockReach) == vy;
    if (seen) continue;
    const int c = cost(vx, vy);
    if (k == 0) zero_sad = c - smooth(0, 0);
    if (best < 0 || c < best) best = c, best_x = vx, best_y = vy;
  }
  static const int kDx[4] = {0, 0, -1, 1}, kDy[4] = {-1, 1, 0, 0};
  for (int step = 0; step < kSteps; ++step) {
    int dir = -1;
    for (int d = 0; d < 4; ++d) {
      const int vx = best_x + kDx[d], vy = best_y + kDy[d];
      if (std::abs(vx) > kBlockReach || std::abs(vy) > kBlockReach) continue;
      const int c = cost(vx, vy);
      if (c < best) best = c, dir = d;
    }
    if (dir < 0) break;
    best_x += kDx[dir];
    best_y += kDy[dir];
  }
  field_[2 * b] = static_cast<int16_t>(best_x);
  field_[2 * b + 1] = static_cast<int16_t>(best_y);
  unpredicted_[0] += best - smooth(best_x, best_y) > kUnpredictedSad;
  unpredicted_[1] += zero_sad > kUnpredictedSad;
}

void qrtCCoarseMotion::Estimate(const uint8_t* cur, int cur_stride, const void* cur_key,
                                const uint8_t* ref, int ref_stride, const void* ref_key) {
  have_field_ = false;
  if (!width_ || !cur || !ref) return;
  if (kept_ && ref_key == kept_key_) {
    std::swap(cur_, ref_);
    std::swap(cur_s_, ref_s_);
  } else {
    Quarter(ref, ref_stride, &ref_);
    kernels_.Quarter(ref_.origin, ref_.stride, ref_s_.data(), sw_, sw_, sh_);
  }
  Quarter(cur, cur_stride, &cur_);
  kernels_.Quarter(cur_.origin, cur_.stride, cur_s_.data(), sw_, sw_, sh_);
  kept_ = true;
  kept_key_ = cur_key;
  FindGlobal();
  unpredicted_[0] = unpredicted_[1] = 0;
  for (int by = 0; by < bh_; ++by)
    for (int bx = 0; bx < bw_; ++bx) SearchBlock(bx, by);
  for (int k = 0; k < 2; ++k)
    unpredicted_percent_[k] = 100 * unpredicted_[k] / std::max(bw_ * bh_, 1);
  const int mbw = width_ / 16, mbh = height_ / 16;
  for (int y = 0; y < mbh; ++y)
    for (int x = 0; x < mbw; ++x) {
      const int b = (y / 2) * bw_ + x / 2;
      mb_field_[2 * (y * mbw + x)] = static_cast<int16_t>(4 * field_[2 * b]);
      mb_field_[2 * (y * mbw + x) + 1] = static_cast<int16_t>(4 * field_[2 * b + 1]);
    }
  last_field_.swap(field_);
  have_last_field_ = true;
  have_field_ = true;
}

}  // namespace ns_avc
