/*
 * Pins constant H.264 coding tables against accidental edits. Table dimensions are checked at
 * compile time, so a wrong row count stops the build, while index columns and selected cells are
 * compared at run time. The variable-length code tables also go through a shared pairwise
 * comparison that looks for ambiguous codewords.
 */
#include "codec/avc/tables/h264_tables.h"

#include <gtest/gtest.h>

#include <set>

namespace ns_avc::tab {
namespace {

TEST(H264Tables, Sizes) {
  static_assert(sizeof(kCabacInitMn) / sizeof(kCabacInitMn[0]) == 1024);
  static_assert(kCabacRangeTabLpsRows == 64 && kCabacRangeTabLpsCols == 5);
  static_assert(kCavlcCoeffTokenRows == 292 && kCavlcTotalZeros4x4Rows == 135);
  static_assert(kCavlcRunBeforeRows == 42 && kCavlcTotalZerosChromaDc422Rows == 35);
  static_assert(kCbpMappingChroma12Rows == 48 && kCbpMappingChroma03Rows == 16);
  static_assert(kDefaultScalingListsRows == 6 && kDefaultScalingListsCols == 64);
  static_assert(kZigzag8x8FrameRows == 64 && kMbTypeIRows == 26 && kDeblockTc0Rows == 52);
  // Index columns run 0..n-1 wherever the table has one.
  for (int i = 0; i < 1024; ++i) EXPECT_EQ(kCabacInitMn[i][0], i);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(kCabacRangeTabLps[i][0], i);
    EXPECT_EQ(kCabacStateTransition[i][0], i);
    EXPECT_EQ(kZigzag8x8Frame[i][0], i);
  }
  for (int i = 0; i < 52; ++i) EXPECT_EQ(kChromaQp[i][0], i);
}

TEST(H264Tables, SpotValues) {
  EXPECT_EQ(kCabacRangeTabLps[0][1], 128);
  EXPECT_EQ(kCabacRangeTabLps[0][4], 240);
  EXPECT_EQ(kCabacRangeTabLps[63][1], 2);
  EXPECT_EQ(kCabacStateTransition[0][1], 0);
  EXPECT_EQ(kCabacStateTransition[62][2], 62);
  // Contexts without an initialisation pair in a column hold the marker kTabNa there instead of a
  // number.
  EXPECT_EQ(kCabacInitMn[11][1], kTabNa);
  EXPECT_EQ(kCabacInitMn[276][3], kTabNa);
  EXPECT_EQ(kCabacInitMn[0][1], 20);
  EXPECT_EQ(kCabacInitMn[0][2], -15);
  EXPECT_EQ(kChromaQp[30][1], 29);
  EXPECT_EQ(kChromaQp[51][1], 39);
  EXPECT_EQ(kDeblockAlphaBeta[51][1], 255);
  EXPECT_EQ(kDeblockAlphaBeta[51][2], 18);
  EXPECT_EQ(kDeblockTc0[51][3], 25);
  EXPECT_EQ(kDefaultScalingLists[0][0], 6);
  EXPECT_EQ(kDefaultScalingLists[0][15], 42);
  // A 4x4 list fills positions 0 to 15 of its 64-wide row and kTabPad follows; row 3 is an 8x8
  // list, with a real value at 63.
  EXPECT_EQ(kDefaultScalingLists[0][16], kTabPad);
  EXPECT_EQ(kDefaultScalingLists[3][63], 35);
  EXPECT_EQ(kCbpMappingChroma12[0][1], 47);
  EXPECT_EQ(kCbpMappingChroma12[47][2], 41);
  EXPECT_EQ(kZigzag4x4Frame[2][3], 4);
  EXPECT_EQ(kDequantV4x4[0][1], 10);
  EXPECT_EQ(kDequantV8x8[5][6], 43);
  EXPECT_EQ(kQuantMf4x4[0][1], 13107);
  EXPECT_EQ(kCavlcCoeffToken[1][4], 6);
  EXPECT_EQ(kCavlcCoeffToken[1][5], 5);
}

// Each code table is a prefix code: no codeword starts another of the same column.
template <typename Row>
void ExpectPrefixFree(const Row* rows, int n, int key_col, int len_col) {
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      // Rows with different keys belong to separate code sets, so they may share codewords.
      if (a == b || rows[a][key_col] != rows[b][key_col]) continue;
      const int la = rows[a][len_col], lb = rows[b][len_col];
      // The swapped pair covers this case, and the shift below stays non-negative. Equal lengths
      // go on with a shift of 0, which catches duplicates.
      if (la > lb) continue;
      // Cuts the longer code to the shorter one's length. With a of length 6 and code 5 (000101),
      // an 8-bit b of 20 to 23 shifts right by 2 to 5 and fails.
      EXPECT_NE(rows[b][len_col + 1] >> (lb - la), rows[a][len_col + 1])
          << "rows " << a << " " << b;
    }
}

TEST(H264Tables, CodesArePrefixFree) {
  // Here the length is in column 4 and the code in column 5; the tables below use 2 and 3.
  ExpectPrefixFree(kCavlcCoeffToken, kCavlcCoeffTokenRows, 0, 4);
  ExpectPrefixFree(kCavlcRunBefore, kCavlcRunBeforeRows, 0, 2);
  ExpectPrefixFree(kCavlcTotalZeros4x4, kCavlcTotalZeros4x4Rows, 0, 2);
  ExpectPrefixFree(kCavlcTotalZerosChromaDc420, kCavlcTotalZerosChromaDc420Rows, 0, 2);
  ExpectPrefixFree(kCavlcTotalZerosChromaDc422, kCavlcTotalZerosChromaDc422Rows, 0, 2);
}

}  // namespace
}  // namespace ns_avc::tab
