// CAVLC residual blocks: random blocks written by a plain encoder of the block syntax must read
// back exactly, over every coeff_token column, every block size and levels up to the long escapes;
// hostile bits must never make the reader fail unsafely.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/decoder/cavlc_mb_syntax.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/tables/h264_tables.h"

namespace ns_avc {
namespace {

// Writes one residual block given its levels in scan order (max_coeff of them).
void WriteBlock(BitWriter* w, int nc, const std::vector<int>& lv) {
  const int max_coeff = static_cast<int>(lv.size());
  int total = 0, last = -1;
  for (int k = 0; k < max_coeff; ++k)
    if (lv[k]) ++total, last = k;
  // Trailing ones: the highest-frequency levels of magnitude 1, up to three, before any other.
  int ones = 0;
  for (int k = last; k >= 0 && ones < 3; --k) {
    if (!lv[k]) continue;
    if (lv[k] != 1 && lv[k] != -1) break;
    ++ones;
  }
  const int column = nc < 0 ? -1 : nc < 2 ? 0 : nc < 4 ? 2 : nc < 8 ? 4 : 8;
  bool found = false;
  for (const auto& row : tab::kCavlcCoeffToken)
    if (row[0] == column && row[2] == ones && row[3] == total) {
      w->U(static_cast<uint8_t>(row[5]), row[4]);
      found = true;
    }
  ASSERT_TRUE(found);
  if (!total) return;

  std::vector<int> nonzero;  // highest frequency first
  for (int k = last; k >= 0; --k)
    if (lv[k]) nonzero.push_back(k);
  for (int i = 0; i < ones; ++i) w->Bit(lv[nonzero[i]] < 0);
  int suffix_len = total > 10 && ones < 3 ? 1 : 0;
  for (int i = ones; i < total; ++i) {
    const int level = lv[nonzero[i]];
    int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    if (i == ones && ones < 3) code -= 2;
    if (code < (15 << suffix_len) && !(suffix_len == 0 && code >= 14)) {
      w->U(0, code >> suffix_len);
      w->Bit(1);
      if (suffix_len) w->U(code & ((1 << suffix_len) - 1), suffix_len);
    } else if (suffix_len == 0 && code < 30) {
      w->U(1, 15);  // prefix 14, 4-bit suffix
      w->U(code - 14, 4);
    } else {
      // Prefix 15 and up: a suffix of prefix - 3 bits past the base of the escape range.
      const int rest = code - (15 << suffix_len) - (suffix_len == 0 ? 15 : 0);
      int prefix = 15;
      while (rest >= (1 << (prefix - 3)) - 4096 + (1 << (prefix - 3))) ++prefix;
      w->U(0, prefix);
      w->Bit(1);
      w->U(static_cast<uint32_t>(rest + 4096 - (1 << (prefix - 3))), prefix - 3);
    }
    const int mag = level < 0 ? -level : level;
    if (suffix_len == 0) suffix_len = 1;
    if (mag > (3 << (suffix_len - 1)) && suffix_len < 6) ++suffix_len;
  }

  int zeros_left = last + 1 - total;
  if (total < max_coeff) {
    found = false;
    if (nc < 0) {
      for (const auto& row : tab::kCavlcTotalZerosChromaDc420)
        if (row[0] == total && row[1] == zeros_left) w->U(row[3], row[2]), found = true;
    } else {
      for (const auto& row : tab::kCavlcTotalZeros4x4)
        if (row[0] == total && row[1] == zeros_left) w->U(row[3], row[2]), found = true;
    }
    ASSERT_TRUE(found);
  }
  for (int i = 0; i + 1 < total && zeros_left > 0; ++i) {
    const int run = nonzero[i] - nonzero[i + 1] - 1;
    const int zl = zeros_left < 7 ? zeros_left : 7;
    found = false;
    for (const auto& row : tab::kCavlcRunBefore)
      if (row[0] == zl && row[1] == run) w->U(row[3], row[2]), found = true;
    ASSERT_TRUE(found);
    zeros_left -= run;
  }
}

struct BlockShape {
  int nc;     // -1: chroma DC
  int start;  // first scan position read
  int max_coeff;
};

TEST(CavlcResidualTest, RandomBlocksReadBackExactly) {
  const BlockShape shapes[] = {{0, 0, 16}, {1, 0, 16}, {2, 0, 16},  {3, 1, 15}, {4, 0, 16},
                               {7, 1, 15}, {8, 0, 16}, {16, 1, 15}, {-1, 0, 4}};
  std::mt19937 rng(8);
  uint8_t scan[16];
  for (int i = 0; i < 16; ++i) scan[i] = static_cast<uint8_t>((5 * i + 3) & 15);  // any permutation
  for (const BlockShape& s : shapes) {
    // Many blocks back to back, so codes straddle every cache position.
    std::vector<std::vector<int>> blocks;
    BitWriter w;
    for (int n = 0; n < 3000; ++n) {
      std::vector<int> lv(s.max_coeff, 0);
      const int density = static_cast<int>(rng() % 5);  // 0: sparse .. 4: full
      // Level magnitudes from ones up to the longest escapes.
      const int scale = static_cast<int>(rng() % 6);
      for (int& v : lv) {
        if (static_cast<int>(rng() % 4) >= density) continue;
        int mag;
        switch (scale) {
          case 0:
            mag = 1;
            break;
          case 1:
            mag = 1 + static_cast<int>(rng() % 3);
            break;
          case 2:
            mag = 1 + static_cast<int>(rng() % 16);
            break;
          case 3:
            mag = 1 + static_cast<int>(rng() % 200);
            break;
          case 4:
            mag = 1 + static_cast<int>(rng() % 5000);
            break;
          default:
            mag = 1 + static_cast<int>(rng() % 70000);
            break;
        }
        v = rng() & 1 ? -mag : mag;
      }
      WriteBlock(&w, s.nc, lv);
      if (HasFatalFailure()) return;
      blocks.push_back(lv);
    }
    w.Trailing();
    std::vector<uint8_t> bytes = w.Bytes();
    qrtCDecBitstream bs(bytes.data(), bytes.size());
    for (size_t n = 0; n < blocks.size(); ++n) {
      int32_t coeffs[16] = {};
      int total = 0;
      for (int v : blocks[n]) total += v != 0;
      ASSERT_EQ(qrtCResidualCAVLCParser::ReadBlock(&bs, s.nc, s.start, s.max_coeff, scan, coeffs),
                total)
          << "nC " << s.nc << " block " << n;
      for (int k = 0; k < s.max_coeff; ++k)
        ASSERT_EQ(coeffs[scan[s.start + k]], blocks[n][k])
            << "nC " << s.nc << " block " << n << " position " << k;
    }
    EXPECT_FALSE(bs.Overrun());
    EXPECT_EQ(bs.Read(1), 1u) << "nC " << s.nc << ": the stop bit follows the last block";
  }
}

TEST(CavlcResidualTest, HostileBitsStayInsideTheBlockAndTheData) {
  std::mt19937 rng(9);
  uint8_t scan[16];
  for (int i = 0; i < 16; ++i) scan[i] = static_cast<uint8_t>(i);
  const BlockShape shapes[] = {{0, 0, 16}, {2, 1, 15}, {5, 0, 16}, {9, 0, 16}, {-1, 0, 4}};
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(1 + rng() % 24);
    // Mostly zero bits in some rounds: long prefixes and escapes.
    const uint32_t mask = round & 1 ? 0xff : static_cast<uint32_t>(rng());
    for (auto& b : bytes) b = static_cast<uint8_t>(rng() & mask & rng());
    qrtCDecBitstream bs(bytes.data(), bytes.size());
    for (int n = 0; n < 40; ++n) {
      const BlockShape& s = shapes[(round + n) % 5];
      int32_t coeffs[16] = {};
      const int r =
          qrtCResidualCAVLCParser::ReadBlock(&bs, s.nc, s.start, s.max_coeff, scan, coeffs);
      ASSERT_GE(r, -1);
      ASSERT_LE(r, s.max_coeff);
      for (int k = 0; k < s.start; ++k) EXPECT_EQ(coeffs[scan[k]], 0);
      for (int k = s.start + s.max_coeff; k < 16; ++k) EXPECT_EQ(coeffs[scan[k]], 0);
      if (r < 0) break;
    }
  }
}

}  // namespace
}  // namespace ns_avc
