#include "codec/avc/encoder/qrt_vertical_shifts.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ns_avc {
namespace {

// Segments found more often than this in one reference column (blank rows between text lines,
// rules, repeated lines) say nothing about where the content went.
constexpr int kMostRepeats = 8;
// A shift needs this many votes (every other row of a column of macroblocks two high) to become
// a candidate.
constexpr int kLeastVotes = 16;
constexpr int kBuckets = 4096;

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
  // Per column, the reference's segments chained by the low bits of their hash.
  std::vector<int> head(kBuckets), next(static_cast<size_t>(height));
  std::vector<uint64_t> hashes(static_cast<size_t>(height));
  std::vector<int> changed;
  changed.reserve(static_cast<size_t>(height));
  // Every other macroblock column: a scrolled window is wider than that.
  for (int x = 0; x + 16 <= width; x += 32) {
    changed.clear();
    for (int y = 0; y < height; ++y)
      if (std::memcmp(cur + static_cast<std::ptrdiff_t>(y) * cur_stride + x,
                      ref + static_cast<std::ptrdiff_t>(y) * ref_stride + x, 16) != 0)
        changed.push_back(y);
    if (changed.empty()) continue;
    std::fill(head.begin(), head.end(), -1);
    for (int y = height - 1; y >= 0; --y) {
      const uint64_t h = SegmentHash(ref + static_cast<std::ptrdiff_t>(y) * ref_stride + x);
      hashes[static_cast<size_t>(y)] = h;
      if (!h) continue;
      int& first = head[static_cast<size_t>(h & (kBuckets - 1))];
      next[static_cast<size_t>(y)] = first;
      first = y;
    }
    // Every other changed row votes: a scroll moves whole runs of rows.
    for (size_t i = 0; i < changed.size(); i += 2) {
      const int y = changed[i];
      const uint64_t h = SegmentHash(cur + static_cast<std::ptrdiff_t>(y) * cur_stride + x);
      if (!h) continue;
      int found[kMostRepeats];
      int n = 0;
      for (int r = head[static_cast<size_t>(h & (kBuckets - 1))]; r >= 0 && n <= kMostRepeats;
           r = next[static_cast<size_t>(r)])
        if (hashes[static_cast<size_t>(r)] == h) {
          if (n < kMostRepeats) found[n] = r;
          ++n;
        }
      if (n == 0 || n > kMostRepeats) continue;
      for (int k = 0; k < n; ++k) {
        const int d = found[k] - y;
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
