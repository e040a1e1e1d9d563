#include "codec/avc/encoder/qrt_vertical_shifts.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace ns_avc {
namespace {

// Segments found more often than this in one reference column (blank rows between text lines,
// rules, repeated lines) say nothing about where the content went.
constexpr int kMostRepeats = 8;
// A shift needs this many votes (four macroblocks' rows of samples) to become a candidate.
constexpr int kLeastVotes = 64;

uint64_t Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// 0 for a flat segment (one value throughout: it matches anywhere).
uint64_t SegmentHash(const uint8_t* p) {
  const uint64_t a = Load8(p), b = Load8(p + 8);
  if (a == b && a == 0x0101010101010101ull * p[0]) return 0;
  uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull) * 0xc2b2ae3d27d4eb4full;
  h ^= h >> 29;
  return h | 1;
}

}  // namespace

qrtVerticalShifts qrtFindVerticalShifts(const uint8_t* cur, int cur_stride, const uint8_t* ref,
                                        int ref_stride, int width, int height, int max_shift) {
  qrtVerticalShifts out;
  max_shift = std::min(max_shift, height - 1);
  if (!cur || !ref || width < 16 || max_shift < 1) return out;
  std::vector<int> votes(static_cast<size_t>(2 * max_shift + 1), 0);
  std::vector<std::pair<uint64_t, int>> column;  // the reference's segments: hash, row
  std::vector<int> changed;
  column.reserve(static_cast<size_t>(height));
  changed.reserve(static_cast<size_t>(height));
  for (int x = 0; x + 16 <= width; x += 16) {
    changed.clear();
    for (int y = 0; y < height; ++y)
      if (std::memcmp(cur + static_cast<std::ptrdiff_t>(y) * cur_stride + x,
                      ref + static_cast<std::ptrdiff_t>(y) * ref_stride + x, 16) != 0)
        changed.push_back(y);
    if (changed.empty()) continue;
    column.clear();
    for (int y = 0; y < height; ++y)
      if (const uint64_t h = SegmentHash(ref + static_cast<std::ptrdiff_t>(y) * ref_stride + x))
        column.emplace_back(h, y);
    std::sort(column.begin(), column.end());
    for (int y : changed) {
      const uint64_t h = SegmentHash(cur + static_cast<std::ptrdiff_t>(y) * cur_stride + x);
      if (!h) continue;
      const auto lo = std::lower_bound(column.begin(), column.end(), std::make_pair(h, 0));
      auto hi = lo;
      while (hi != column.end() && hi->first == h) ++hi;
      if (hi == lo || hi - lo > kMostRepeats) continue;
      for (auto it = lo; it != hi; ++it) {
        const int d = it->second - y;
        if (d != 0 && std::abs(d) <= max_shift) ++votes[static_cast<size_t>(d + max_shift)];
      }
    }
  }
  // The most voted shifts; each one's neighbours (glyph strokes repeat rows) are passed over.
  for (int k = 0; k < kQrtMaxVerticalShifts; ++k) {
    const auto best = std::max_element(votes.begin(), votes.end());
    if (*best < kLeastVotes) break;
    const int at = static_cast<int>(best - votes.begin());
    out.dy[out.count++] = static_cast<int16_t>(at - max_shift);
    for (int i = std::max(0, at - 2); i <= std::min(2 * max_shift, at + 2); ++i)
      votes[static_cast<size_t>(i)] = 0;
  }
  return out;
}

}  // namespace ns_avc
