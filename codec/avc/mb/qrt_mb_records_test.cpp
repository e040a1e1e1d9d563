/*
 * Checks the averaging rule for coefficient counts and the sizing, clearing and refusals of the
 * macroblock arrays.
 */
#include "codec/avc/mb/qrt_mb_records.h"

#include <gtest/gtest.h>

namespace ns_avc {
namespace {

TEST(MbRecords, PredictNcFollowsTheMarkerRule) {
  EXPECT_EQ(qrtPredictNc(3, 4), 4);
  // One marker: (64 + 5) & 31 = 5, so the available count stands alone. Two markers give 128 & 31
  // = 0.
  EXPECT_EQ(qrtPredictNc(kQrtNzUnavailable, 5), 5);
  EXPECT_EQ(qrtPredictNc(7, kQrtNzUnavailable), 7);
  EXPECT_EQ(qrtPredictNc(kQrtNzUnavailable, kQrtNzUnavailable), 0);
  EXPECT_EQ(qrtPredictNc(16, 16), 16);
}

TEST(MbRecords, InfoAllocatesAndClears) {
  MbInfo info;
  ASSERT_EQ(info.Allocate(99, true), 0);
  EXPECT_EQ(info.Count(), 99);
  info.slice_id[5] = 3;
  info.intra_modes[5][0] = 7;
  info.ref_idx[5][1] = 0;
  info.Clear();
  EXPECT_EQ(info.slice_id[5], 0);
  EXPECT_EQ(info.intra_modes[5][0], 2);
  EXPECT_EQ(info.ref_idx[5][1], -1);
  EXPECT_EQ(info.mvd.size(), 99u);
  ASSERT_EQ(info.Allocate(10, false), 0);
  // Going from CABAC to CAVLC must empty the CABAC arrays, not keep the old 99 entries.
  EXPECT_TRUE(info.mvd.empty());
  EXPECT_TRUE(qrtFailed(info.Allocate(-1, false)));
  EXPECT_TRUE(qrtFailed(info.Allocate(1 << 30, false)));
}

}  // namespace
}  // namespace ns_avc
