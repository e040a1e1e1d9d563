/*
 * Splits a block into flat lines and palette samples, and writes out the block a decoder would
 * rebuild. Process derives the tolerances, ChooseLines picks the direction and the flat lines,
 * BuildPalette clusters the samples of the other lines, and FlatLines fits a value or a ramp to
 * each flat line. They share the block size, the line ranges and the value-to-colour map as
 * members, so one object handles one block at a time. The strictness found for luma also stays in
 * the object for the chroma calls.
 */
#include "codec/avc/encoder/qrt_text_quant_recon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// The step from 6 to 8 lets one table serve both sizes: index 7 weighs 8 of 8 and index 15 weighs
// 16 of 16, so a ramp ends exactly on its last sample.
constexpr uint8_t kRampWeight[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int kMaxLineTolerance = 24;
// A value seen 40 times may lie 4 from the centre (160) but not 5 (200), even if the tolerance
// allows it.
constexpr int kClusterSpread = 191;  // |value - centre| x count a cluster may absorb

// Sample j of line i: rows in modes 0 and 2, columns in mode 1.
inline int Sample(const uint8_t* p, int stride, int mode, int i, int j) {
  return mode == 1 ? p[j * stride + i] : p[i * stride + j];
}
inline uint8_t* SampleAt(uint8_t* p, int stride, int mode, int i, int j) {
  return mode == 1 ? p + j * stride + i : p + i * stride + j;
}

}  // namespace

qrtCEncTextQuantRecon::qrtCEncTextQuantRecon(uint32_t cpu_features) {
  qrtInitTextQuantKernels(&kernels_, cpu_features);
}

std::unique_ptr<qrtCEncTextQuantRecon> qrtCEncTextQuantRecon::Create(qrtStatus* status,
                                                                     uint32_t cpu_features) {
  std::unique_ptr<qrtCEncTextQuantRecon> q(new (std::nothrow) qrtCEncTextQuantRecon(cpu_features));
  if (status) *status = q ? 0 : ns_status::kTextQuantNoMemory;
  return q;
}

qrtStatus qrtCEncTextQuantRecon::Process(uint8_t* dst, int dst_stride, const uint8_t* src,
                                         int src_stride, qrtTextBlockRecord* r, int plane,
                                         int level, const qrtTextNeighbours& nb) {
  n_ = plane ? 8 : 16;
  log2n_ = plane ? 3 : 4;
  // A colour count of 0 (none counted, or 256 in the low byte) would give a tolerance of -1.
  const int d = r->colour_count ? r->colour_count : 1;
  int half = level, tolerance = 2 * level;
  // Few colours tighten the limits: level 4 with 6 colours gives tolerance 5 and half 2 instead of
  // 8 and 4.
  if (tolerance >= d) {
    tolerance = d - 1;
    half = (d - 1) / 2;
  }
  if (plane == 0) {
    // distinct_count still holds the previous block's result here, because FlatLines resets it
    // later. Below 5 it allows up to 80 colours, from 5 to 8 up to 64.
    strict_ =
        r->text_class > 1 || (r->distinct_count <= 8 && (r->distinct_count < 5 ? 80 : 64) >= d);
    if (strict_) tolerance = 2, half = 1;
  } else if (strict_) {
    tolerance = 16;
    half = 8;
  }

  // The line test gets the capped tolerance and the palette the uncapped one; BuildPalette
  // compares the two to decide on its extra pass.
  ChooseLines(src, src_stride, r, std::min(tolerance, kMaxLineTolerance));
  r->palette_size = 0;
  if (r->flat_count < n_) BuildPalette(src, src_stride, r, tolerance, half);
  // This must follow BuildPalette, which can add lines to the mask. For the same reason flat_count
  // is tested again below.
  FlatLines(dst, dst_stride, src, src_stride, r, nb);
  if (r->flat_count < n_) {
    for (int i = 0; i < n_; ++i) {
      if ((r->mask >> i) & 1) continue;
      for (int j = 0; j < n_; ++j)
        *SampleAt(dst, dst_stride, r->mode, i, j) =
            colour_of_[Sample(src, src_stride, r->mode, i, j)];
    }
  }
  return 0;
}

void qrtCEncTextQuantRecon::ChooseLines(const uint8_t* src, int src_stride, qrtTextBlockRecord* r,
                                        int tolerance) {
  int32_t constant[2];
  const uint32_t m = (n_ == 16 ? kernels_.range_mask16x16 : kernels_.range_mask8x8)(
      src, src_stride, tolerance, constant, ranges_);
  // The kernel packs the row mask in the low 16 bits and the column mask in the high 16.
  const uint32_t rows = m & 0xffff, cols = m >> 16;
  uint32_t mask = 0;
  r->mode = 2;
  if (rows || cols) {
    // Rows win when constant[0] reaches n_, even if constant[1] does too, as in a block of one
    // colour.
    if (constant[0] == n_ || constant[0] > constant[1]) {
      r->mode = 0;
    } else if (constant[1] > constant[0]) {
      r->mode = 1;
    } else {
      const uint32_t sums =
          (n_ == 16 ? kernels_.sum_ranges16 : kernels_.sum_ranges8)(ranges_, tolerance);
      // The direction with the smaller sum wins, and rows win a tie.
      r->mode = (sums & 0xffff) <= (sums >> 16) ? 0 : 1;
    }
    mask = r->mode == 0 ? rows : cols;
    if (!mask) r->mode = 2;  // a direction without a flat line has nothing to describe
  }
  r->mask = static_cast<uint16_t>(mask);
  r->flat_count = static_cast<uint8_t>(kernels_.popcount16(mask));
  // 0 also stands for an empty mask, so flat_count must be checked before this is used.
  r->first_flat = static_cast<uint8_t>(mask ? kernels_.lowest_bit16(mask) : 0);
}

void qrtCEncTextQuantRecon::BuildPalette(const uint8_t* src, int src_stride, qrtTextBlockRecord* r,
                                         int tolerance, int half) {
  int count[256] = {};
  uint8_t seen[256] = {};  // values in order of appearance
  int distinct = 0;
  const int mode = r->mode;
  for (int i = 0; i < n_; ++i) {
    if ((r->mask >> i) & 1) continue;
    for (int j = 0; j < n_; ++j) {
      const int v = Sample(src, src_stride, mode, i, j);
      if (count[v]++ == 0) seen[distinct++] = static_cast<uint8_t>(v);
    }
  }
  std::memset(colour_of_, 0, sizeof(colour_of_));
  // One or two values are kept exactly. The size is 2 even for one value, with 0 as the second
  // entry.
  if (distinct <= 2) {
    r->palette[0] = seen[0];
    r->palette[1] = distinct == 2 ? seen[1] : 0;
    r->palette_size = 2;
    for (int k = 0; k < distinct; ++k) colour_of_[seen[k]] = seen[k];
  } else {
    uint8_t order[256];
    std::memcpy(order, seen, static_cast<size_t>(distinct));
    // Most frequent first, then by rising value. The clustering below relies on this: equal counts
    // sit next to each other, and the lowest value starts a group.
    std::sort(order, order + distinct, [&](uint8_t a, uint8_t b) {
      return count[a] != count[b] ? count[a] > count[b] : a < b;
    });
    bool absorbed[256] = {};
    int centres[256], ncentres = 0;
    for (int s = 0; s < distinct; ++s) {
      if (absorbed[s]) continue;
      absorbed[s] = true;
      int centre = order[s];
      const int head = count[order[s]];
      for (int k = s + 1; k < distinct; ++k) {
        if (absorbed[k]) continue;
        const int v = order[k], cnt = count[v], diff = v - centre;
        bool take;
        if (cnt != head) {
          // A rarer value may lie on either side of the centre and does not move it.
          take = std::abs(diff) <= half && std::abs(diff) * cnt <= kClusterSpread;
        } else {
          // A value as frequent as the head pulls the centre halfway. With half 2, values 100, 104
          // and 106 move it to 102 and then 104, which leaves 100 out of reach.
          take = diff >= 0 && diff <= 2 * half && diff * cnt <= kClusterSpread;
        }
        // A refusal also skips the remaining values of that count for this cluster; they stay free
        // for later ones.
        if (take) {
          absorbed[k] = true;
          if (cnt == head) centre = (centre + v) / 2;
        } else {
          while (k + 1 < distinct && count[order[k + 1]] == cnt) ++k;
        }
      }
      centres[ncentres++] = centre;
    }
    // Each value goes to the nearest colour within reach, earlier colours first on a tie; a value
    // its moving centre left behind goes to the nearest colour of all.
    int colour_count[256] = {};
    for (int k = 0; k < distinct; ++k) {
      const int v = order[k];
      int best = -1, best_d = 0, nearest = 0;
      for (int c = 0; c < ncentres; ++c) {
        const int dd = std::abs(v - centres[c]);
        if (dd <= half && (best < 0 || dd < best_d)) best = c, best_d = dd;
        if (dd < std::abs(v - centres[nearest])) nearest = c;
      }
      if (best < 0) best = nearest;
      colour_of_[v] = static_cast<uint8_t>(centres[best]);
      colour_count[best] += count[v];
    }
    // This holds when the cap cut the line test short: level 15 with 60 colours gives 30. The
    // strict tolerances 2 and 16 stay below it, and mode 2 has no line direction to extend.
    if (tolerance > kMaxLineTolerance && r->mode != 2) {
      // Lines of one colour become flat lines.
      for (int i = 0; i < n_; ++i) {
        if ((r->mask >> i) & 1) continue;
        const uint8_t c0 = colour_of_[Sample(src, src_stride, mode, i, 0)];
        bool one = true;
        for (int j = 1; j < n_ && one; ++j)
          one = colour_of_[Sample(src, src_stride, mode, i, j)] == c0;
        if (!one) continue;
        r->mask = static_cast<uint16_t>(r->mask | (1u << i));
        for (int c = 0; c < ncentres; ++c)
          if (centres[c] == c0) {
            // The line's samples no longer need the palette, and a colour left without samples is
            // dropped below.
            colour_count[c] -= n_;
            break;
          }
      }
      // The mask cannot be empty here, since a mode other than 2 means ChooseLines found a flat
      // line.
      r->flat_count = static_cast<uint8_t>(kernels_.popcount16(r->mask));
      r->first_flat = static_cast<uint8_t>(kernels_.lowest_bit16(r->mask));
    }
    int size = 0;
    for (int c = 0; c < ncentres; ++c)
      if (colour_count[c] > 0) r->palette[size++] = static_cast<uint8_t>(centres[c]);
    r->palette_size = size;
  }
  r->first_colours[0] = r->palette[0];
  r->first_colours[1] = r->palette_size > 1 ? r->palette[1] : 0;
}

void qrtCEncTextQuantRecon::FlatLines(uint8_t* dst, int dst_stride, const uint8_t* src,
                                      int src_stride, qrtTextBlockRecord* r,
                                      const qrtTextNeighbours& nb) {
  // 255 can mark unused because at most 16 lines give orders 0 to 15.
  std::memset(r->value_order, 255, sizeof(r->value_order));
  r->distinct_count = 0;
  r->all_flat = r->all_same = r->one_value = 0;
  if (!r->mask) return;
  const int mode = r->mode, round = n_ / 2;
  // Rows sit beside the left column, columns under the row above.
  const uint8_t* side = mode == 0 ? nb.left : nb.top;
  // Samples of the left column are a stride apart, those of the top row adjacent.
  const int side_step = mode == 0 ? nb.left_stride : 1;
  bool ramp_any = false, zero_diffs = true;
  for (int i = 0; i < n_; ++i) {
    if (!((r->mask >> i) & 1)) continue;
    int s[16] = {}, sum = 0;
    for (int j = 0; j < n_; ++j) sum += s[j] = Sample(src, src_stride, mode, i, j);
    // Rounded to nearest: eight samples of 100 and eight of 101 sum to 1608 and give 101.
    const int mean = (sum + round) >> log2n_;
    int value = mean, delta = 0;
    const int first = s[0], last = s[n_ - 1];
    if (first != last) {
      const int dir = last > first ? 1 : -1;
      bool monotonic = true;
      // Multiplying by dir lets one test cover rising and falling lines; equal neighbours are
      // allowed.
      for (int j = 1; j < n_ && monotonic; ++j) monotonic = (s[j] - s[j - 1]) * dir >= 0;
      if (monotonic) {
        int err_mean = 0, err_ramp = 0;
        for (int j = 0; j < n_; ++j) {
          err_mean += std::abs(s[j] - mean);
          err_ramp +=
              std::abs(s[j] - (first + ((kRampWeight[j] * (last - first) + round) >> log2n_)));
        }
        // The ramp must be strictly better. For 10 to 17 in an 8x8 block the mean 14 has error 16
        // and the ramp error 2, so value is 10 and delta 7.
        if (err_ramp < err_mean) value = first, delta = last - first;
      }
    }
    // With delta 0 the rounding term shifts out to 0, so plain lines use the same formula.
    for (int j = 0; j < n_; ++j)
      *SampleAt(dst, dst_stride, mode, i, j) =
          static_cast<uint8_t>(value + ((kRampWeight[j] * delta + round) >> log2n_));
    r->line_value[i] = static_cast<uint8_t>(value);
    r->ramp_delta[i] = static_cast<int16_t>(delta);
    // Without a neighbour the value itself is the difference, so a block of zeros at the picture
    // corner still counts as all same.
    r->line_diff[i] = static_cast<int16_t>(side ? value - side[i * side_step] : value);
    ramp_any |= delta != 0;
    zero_diffs &= r->line_diff[i] == 0;
    if (r->value_order[value] == 255) {
      r->value_order[value] = static_cast<uint8_t>(r->distinct_count);
      r->distinct_values[r->distinct_count++] = static_cast<uint8_t>(value);
    }
  }
  // A single flat line leaves the three flags at 0. They describe the flat lines alone, so palette
  // lines may exist beside them.
  r->all_flat = r->flat_count > 1 && !ramp_any;
  r->all_same = r->all_flat && zero_diffs;
  r->one_value = r->all_flat && r->distinct_count == 1 && !r->all_same;
}

}  // namespace ns_avc
