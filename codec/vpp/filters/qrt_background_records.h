#pragma once
// Block, region and cluster records of the background extraction filter, shared by its stage
// files. Labels, indices and counts are 32-bit: a grid of up to 1023 x 1023 blocks can hold more
// than 65,535 regions.

#include <cstdint>
#include <vector>

#include "codec/vpp/filters/qrt_background_extraction.h"

namespace ns_vpp {

enum qrtBgRegionKind : int { kBgKindBackground = 0, kBgKindForeground, kBgKindBlend, kBgKindCandidate, kBgKindTextured };

enum qrtBgBorder : uint8_t { kBgBorderLeft = 1, kBgBorderRight = 2, kBgBorderTop = 4, kBgBorderBottom = 8 };

struct qrtCBackgroundExtraction::Block {
  uint32_t label = kNone;
  uint8_t border = 0;
  uint8_t textured = 0;
  uint16_t col = 0, row = 0;
  uint16_t spread_lum = 0, spread_chroma = 0;
  int bg_pixels = 0;
  uint8_t mean[3] = {0, 0, 0};
  int mostly = 0;
  uint32_t mask_label = kNone;
};

inline qrtCBackgroundExtraction::Block* qrtCBackgroundExtraction::BlockAt(int row, int col) {
  return &blocks_[static_cast<size_t>(row) * bpr_ + col];
}

// Run of blocks in one block row: bits 20-29 row, 10-19 first column, 0-9 length.
inline uint32_t qrtBgRun(int row, int col, int len) {
  return (static_cast<uint32_t>(row) << 20) | (static_cast<uint32_t>(col) << 10) |
         static_cast<uint32_t>(len);
}
inline int qrtBgRunRow(uint32_t r) { return static_cast<int>((r >> 20) & 0x3FF); }
inline int qrtBgRunCol(uint32_t r) { return static_cast<int>((r >> 10) & 0x3FF); }
inline int qrtBgRunLen(uint32_t r) { return static_cast<int>(r & 0x3FF); }

struct qrtCBackgroundExtraction::Region {
  uint32_t count = 0;
  uint32_t index = kNone;
  std::vector<uint32_t> runs;
  int kind = kBgKindCandidate;
  int line_distance = 16384;  // 32-bit: a projection can exceed 16 bits
  int projection = -16384;
  uint64_t sums[3] = {0, 0, 0};
  uint8_t seed[3] = {0, 0, 0};
  uint8_t mean[3] = {0, 0, 0};
  int lum_diff = 0;
  int chroma = 0;
  uint16_t spread_lum = 0, spread_chroma = 0;
  uint8_t min_idx = 0, max_idx = 0;
  std::vector<Region*> neighbours;
  int shade = 0;
  int16_t shade_colour[3] = {0, 0, 0};
  uint8_t working[3] = {0, 0, 0};

  void Add(const uint8_t c[3]) {
    ++count;
    for (int i = 0; i < 3; ++i) sums[i] += c[i];
  }
  void SetMean() {
    for (int i = 0; i < 3; ++i)
      mean[i] = static_cast<uint8_t>(count ? (sums[i] + count / 2) / count : 0);
  }
};

struct qrtCBackgroundExtraction::Cluster {
  uint64_t count = 0;
  uint64_t sums[3] = {0, 0, 0};
  uint8_t mean[3] = {0, 0, 0};
  uint8_t blend = 0;
  int16_t diff[3] = {0, 0, 0};
  int64_t length2 = 0;
  int64_t best_line = 0x40000000;
};

// Index of the largest and smallest component, by the rules of the key colour.
inline uint8_t qrtBgMaxIndex(const uint8_t k[3]) {
  const uint8_t m01 = k[0] > k[1] ? k[0] : k[1];
  if (k[2] > m01) return 2;
  return k[0] >= k[1] ? 0 : 1;
}
inline uint8_t qrtBgMinIndex(const uint8_t k[3]) {
  const uint8_t m01 = k[0] < k[1] ? k[0] : k[1];
  if (k[2] < m01) return 2;
  return k[0] >= k[1] ? 1 : 0;
}

}  // namespace ns_vpp
