#pragma once
// The H.264 level limits (ITU-T H.264 Table A-1) that the parameter managers fit picture sizes
// and rates against, with the H.241 level value of each row.

#include <cstdint>

namespace Morvia {

struct H264LevelLimits {
  uint32_t maxMbps;   // macroblocks per second
  uint32_t levelIdc;  // 9 for level 1b
  uint32_t maxFs;     // macroblocks per picture
  uint32_t maxDpbMbs;
  uint32_t maxBrKbps;  // 1000 bits per second
  uint32_t h241Value;
};

constexpr int kH264LevelRows = 16;  // 1, 1b, 1.1 .. 5.1
const H264LevelLimits& H264LevelRow(int row);

// Row of a far end's level value: an H.241 value in the low 16 bits, else level_idc in the high
// 16 bits; a value matching no row takes the last row.
int H264LevelRowFromCapability(uint32_t value);
// profile_idc of a profile value: an H.241 bit mask in the low 16 bits, else the high 16 bits.
uint32_t H264ProfileFromCapability(uint32_t value);

// True when w x h at frameRate fits the limits (macroblock rate, picture size, aspect and the
// decoded picture buffer).
bool H264SizeFits(uint32_t w, uint32_t h, double frameRate, uint64_t maxMbps, uint64_t maxFs,
                  uint64_t maxDpb);

// value x factor / divisor in 64 bits, held to 32 bits.
uint32_t SaturatedScale(uint32_t value, uint64_t factor, uint64_t divisor = 1);

}  // namespace Morvia
