/*
 * Looks up H.264 level limits and profiles from a far end's capability values and tests picture
 * sizes against such limits. The lookups give a fallback for unknown values instead of an error,
 * so callers get a usable row or profile in each case.
 */
#include "engine/send/h264_levels.h"

#include <algorithm>

namespace Morvia {
namespace {

constexpr H264LevelLimits kH264Levels[kH264LevelRows] = {
    {1485, 10, 99, 396, 64, 15},          {1485, 9, 99, 396, 128, 19},
    {3000, 11, 396, 900, 192, 22},        {6000, 12, 396, 2376, 384, 29},
    {11880, 13, 396, 2376, 768, 36},      {11880, 20, 396, 2376, 2000, 43},
    {19800, 21, 792, 4752, 4000, 50},     {20250, 22, 1620, 8100, 4000, 57},
    {40500, 30, 1620, 8100, 10000, 64},   {108000, 31, 3600, 18000, 14000, 71},
    {216000, 32, 5120, 20480, 20000, 78}, {245760, 40, 8192, 32768, 20000, 85},
    {245760, 41, 8192, 32768, 50000, 92}, {522240, 42, 8704, 34816, 50000, 99},
    {589824, 50, 22080, 110400, 135000, 106}, {983040, 51, 36864, 184320, 240000, 113},
};

}  // namespace

const H264LevelLimits& H264LevelRow(int row) {
  return kH264Levels[std::clamp(row, 0, kH264LevelRows - 1)];
}

int H264LevelRowFromCapability(uint32_t value) {
  const uint32_t low = value & 0xffff;
  for (int r = 0; r < kH264LevelRows; ++r) {
    // A non-zero low half decides alone: 64 finds level_idc 30, and 65 finds nothing even if the
    // high half would match.
    if (low ? kH264Levels[r].h241Value == low : kH264Levels[r].levelIdc == (value >> 16)) return r;
  }
  return kH264LevelRows - 1;
}

uint32_t H264ProfileFromCapability(uint32_t value) {
  const uint32_t mask = value & 0xffff;
  if (!mask) return value >> 16;
  static const struct {
    uint32_t bit, idc;
  } kBits[] = {{0x40, 66}, {0x20, 77}, {0x10, 88}, {0x08, 100}, {0x04, 110}, {0x02, 122}, {0x01, 244}};
  for (const auto& b : kBits) {
    if (mask >= b.bit && (mask & b.bit)) {
      // The highest set bit among the known ones.
      bool higher = false;
      for (const auto& h : kBits) higher |= h.bit > b.bit && (mask & h.bit);
      if (!higher) return b.idc;
    }
  }
  // Reached when the mask holds none of the known bits, as with 0x80.
  return 100;
}

bool H264SizeFits(uint32_t w, uint32_t h, double frameRate, uint64_t maxMbps, uint64_t maxFs,
                  uint64_t maxDpb) {
  // Sides round up to whole macroblocks, so 1080 lines count as 68. At 30 frames per second 1280 x
  // 720 needs 80 x 45 x 30 = 108000, which just fits level 3.1.
  const uint64_t W = (uint64_t(w) + 15) / 16, H = (uint64_t(h) + 15) / 16;
  return double(maxMbps) >= frameRate * double(W * H) && maxFs >= W * H && 8 * maxFs >= W * W &&
         8 * maxFs >= H * H && maxDpb >= W * H;
}

// The divisor must not be zero, and value x factor must fit 64 bits, since only the quotient is
// clamped.
uint32_t SaturatedScale(uint32_t value, uint64_t factor, uint64_t divisor) {
  return uint32_t(std::min<uint64_t>(uint64_t(value) * factor / divisor, UINT32_MAX));
}

}  // namespace Morvia
