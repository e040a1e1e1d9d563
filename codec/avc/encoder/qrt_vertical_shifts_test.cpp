#include "codec/avc/encoder/qrt_vertical_shifts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ns_avc {
namespace {

constexpr int kShiftW = 128, kShiftH = 240;

// Lines of "glyphs" (random dark samples on white), 10 rows high with 6 blank rows between.
std::vector<uint8_t> TextLines(unsigned seed, int height) {
  std::vector<uint8_t> p(static_cast<size_t>(kShiftW) * height, 235);
  for (int y = 0; y < height; ++y) {
    if (y % 16 >= 10) continue;
    for (int x = 0; x < kShiftW; ++x) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 5 == 0) p[static_cast<size_t>(y) * kShiftW + x] = 16;
    }
  }
  return p;
}

bool Has(const qrtVerticalShifts& s, int dy) {
  return std::find(s.dy, s.dy + s.count, dy) != s.dy + s.count;
}

TEST(VerticalShifts, FindsTheScrollOfAPageBeyondTheSearchRange) {
  const std::vector<uint8_t> tall = TextLines(7, kShiftH + 96);
  for (int scroll : {4, 23, 37, -29}) {
    // The reference shows the page from row 32; the current picture from row 32 + scroll (the
    // page holds both).
    const uint8_t* ref = tall.data() + 32 * kShiftW;
    const uint8_t* cur = tall.data() + (32 + scroll) * kShiftW;
    const qrtVerticalShifts s = qrtFindVerticalShifts(cur, kShiftW, ref, kShiftW, kShiftW, kShiftH, 255);
    ASSERT_GT(s.count, 0) << scroll;
    EXPECT_EQ(s.dy[0], scroll);
  }
}

TEST(VerticalShifts, ScrollInsideAWindowAndNothingForStillOrNewContent) {
  std::vector<uint8_t> ref = TextLines(3, kShiftH);
  // A window of 64 columns whose content moved up 40 rows.
  std::vector<uint8_t> cur = ref;
  const std::vector<uint8_t> page = TextLines(9, kShiftH + 40);
  for (int y = 0; y < kShiftH; ++y)
    for (int x = 32; x < 96; ++x) {
      ref[static_cast<size_t>(y) * kShiftW + x] = page[static_cast<size_t>(y) * kShiftW + x];
      cur[static_cast<size_t>(y) * kShiftW + x] = page[static_cast<size_t>(y + 40) * kShiftW + x];
    }
  EXPECT_TRUE(Has(qrtFindVerticalShifts(cur.data(), kShiftW, ref.data(), kShiftW, kShiftW, kShiftH, 255), 40));
  // The limit holds.
  EXPECT_FALSE(Has(qrtFindVerticalShifts(cur.data(), kShiftW, ref.data(), kShiftW, kShiftW, kShiftH, 32), 40));
  EXPECT_EQ(qrtFindVerticalShifts(ref.data(), kShiftW, ref.data(), kShiftW, kShiftW, kShiftH, 255).count, 0);
  const std::vector<uint8_t> other = TextLines(11, kShiftH);
  EXPECT_EQ(qrtFindVerticalShifts(other.data(), kShiftW, ref.data(), kShiftW, kShiftW, kShiftH, 255).count, 0);
}

}  // namespace
}  // namespace ns_avc
