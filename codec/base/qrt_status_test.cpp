/*
 * Checks that a 32-bit status is judged by its signed low half and that folding reduces it to a
 * coarser negative code, or to zero on success.
 */
#include "codec/base/qrt_status.h"

#include <gtest/gtest.h>

TEST(QrtStatus, SuccessIsZeroLowHalf) {
  EXPECT_TRUE(qrtSucceeded(0));
  EXPECT_TRUE(qrtSucceeded(qrtStatusOf(0xff380000)));
  EXPECT_EQ(qrtFoldStatus(qrtStatusOf(0xff380000)), 0);
  EXPECT_TRUE(qrtFailed(qrtStatusOf(0xff38fff8)));
  EXPECT_EQ(qrtStatusKind(qrtStatusOf(0xff38fff8)), -8);
  EXPECT_EQ(qrtMakeStatus(0xff38, kQrtNotInitialised), qrtStatusOf(0xff38fff8));
}

// For 0x1234ff3d the low half 0xff3d is -195, which folds toward zero to -128; the 0x1234 has no
// effect.
TEST(QrtStatus, FoldTable) {
  struct Case {
    uint32_t in;
    int out;
  } cases[] = {
      {0xffc4ffb9, -64},
      {0xff38fff8, -8},
      {0xfe7ffe7f, -384},
      {static_cast<uint32_t>(-577), -576},
      {static_cast<uint32_t>(-512), -384},
      {static_cast<uint32_t>(-1), -1},
      {0xffff0000 | kQrtAllocFailed, -16},
      {0x1234ff3d, -128},
      {0xfffffff6, -8},
      {static_cast<uint32_t>(-48), -48},
      {static_cast<uint32_t>(-300), -256},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qrtFoldStatus(qrtStatusOf(c.in)), c.out) << std::hex << c.in;
}

// Folding a folded code must change nothing.
TEST(QrtStatus, FoldIsIdempotent) {
  for (int v = -1100; v <= 0; ++v) {
    const int once = qrtFoldStatus(v);
    EXPECT_EQ(qrtFoldStatus(once), once) << v;
  }
}
