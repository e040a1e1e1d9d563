#include "codec/avc/encoder/qrt_enc_collector.h"

#include <gtest/gtest.h>

namespace ns_avc {
namespace {

// Slice blocks add into the picture's block word by word; a cleared block starts again at zero,
// and a sum past 2^31 wraps instead of being undefined.
TEST(EncCollector, SlicesAddIntoThePictureBlock) {
  auto pic = qrtCEncCollector::Create();
  auto a = qrtCEncCollector::Create();
  auto b = qrtCEncCollector::Create();
  ASSERT_TRUE(pic && a && b);
  for (int i = 0; i < qrtCEncCollector::kWords; ++i) {
    EXPECT_EQ((*pic)[i], 0);
    (*a)[i] = i;
    (*b)[i] = 100 * i;
  }
  (*a)[qrtCEncCollector::kBits] = INT32_MAX;
  (*b)[qrtCEncCollector::kBits] = 2;
  pic->Add(*a);
  pic->Add(*b);
  for (int i = 2; i < qrtCEncCollector::kWords; ++i) EXPECT_EQ(pic->Block()[i], 101 * i);
  EXPECT_EQ((*pic)[qrtCEncCollector::kBits], INT32_MIN + 1);
  pic->Clear();
  for (int i = 0; i < qrtCEncCollector::kWords; ++i) EXPECT_EQ((*pic)[i], 0);
}

}  // namespace
}  // namespace ns_avc
