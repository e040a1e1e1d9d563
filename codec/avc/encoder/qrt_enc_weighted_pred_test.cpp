// Weighted prediction: the weight from the two luma sums, when it is signalled, when weighting
// is left out, and the weighted reference picture with its margins.
#include "codec/avc/encoder/qrt_enc_weighted_pred.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_yuv_pic_base.h"

namespace ns_avc {
namespace {

// A flat 32x16 picture over test-owned samples.
struct Flat {
  std::vector<uint8_t> samples;
  std::unique_ptr<ns_util::qrtCYuvPicBase> pic;
  Flat(int value, int stride = 48) : samples(static_cast<size_t>(stride) * 24, 0) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x)
        samples[static_cast<size_t>(y * stride + x)] = static_cast<uint8_t>(value);
    qrtPicture rec;
    rec.width = rec.crop_width = 32;
    rec.height = rec.crop_height = 16;
    rec.format = kQrtI420;
    rec.plane[0] = samples.data();
    rec.plane[1] = rec.plane[2] = samples.data() + static_cast<size_t>(stride) * 16;
    rec.stride[0] = stride;
    rec.stride[1] = rec.stride[2] = stride / 2;
    qrtStatus s = -1;
    pic = std::make_unique<ns_util::qrtCYuvPicBase>(rec, &s);
    EXPECT_EQ(s, 0);
  }
  uint32_t Sum() const { return 32u * 16u * samples[0]; }
};

qrtEncLayerConfig WeightingOn() {
  qrtEncLayerConfig c{};
  c[kQrtMainProfileTools] = 1;
  c[kQrtMainProfileToolsPic] = 1;
  return c;
}

TEST(EncWeightedPred, WeightsFromTheSums) {
  struct Case {
    int current, reference, background;
    int weight;  // 0: no weighting
    int flag;
  };
  const Case cases[] = {
      {100, 100, 0, 32, 0},  // equal sums
      {120, 100, 0, 38, 1},  // floor((7680 + 100) / 200)
      {255, 60, 0, 0, 0},    // 136 is above 127
      {94, 100, 0, 30, 0},   // 30.08: not worth signalling
      {106, 100, 0, 34, 0}, {90, 100, 0, 29, 1},
      {110, 100, 0, 35, 1}, {120, 0, 0, 0, 0},  // an empty reference
      {120, 100, 6, 0, 0},                      // mostly background
  };
  for (const Case& c : cases) {
    std::unique_ptr<qrtCEncWeightedPred> wp(qrtCEncWeightedPred::Create(ns_util::qrtCpuFeatures()));
    const qrtEncLayerConfig cfg = WeightingOn();
    ASSERT_EQ(wp->Init(cfg, 32, 16), 0);
    Flat cur(c.current), ref(c.reference);
    qrtEncWeightTable t{};
    t.luma_weight_l0_flag[0] = 1;  // stale from the previous picture
    uint32_t sum = 0;
    ASSERT_EQ(wp->Analyze(*cur.pic, cfg, &t, &sum, ref.Sum(), ref.pic.get(), c.background), 0);
    EXPECT_EQ(sum, cur.Sum());
    if (c.weight == 0) {
      EXPECT_EQ(t.luma_weight_l0_flag[0], 0) << c.current << "/" << c.reference;
      EXPECT_EQ(t.luma_log2_weight_denom, 0);
      continue;
    }
    EXPECT_EQ(t.luma_log2_weight_denom, 5);
    EXPECT_EQ(t.luma_weight_l0[0], c.weight) << c.current << "/" << c.reference;
    EXPECT_EQ(t.luma_weight_l0_flag[0], c.flag) << c.current << "/" << c.reference;
    EXPECT_EQ(t.cb_weight_l0[0], 32);
    EXPECT_EQ(t.chroma_weight_l0_flag[0], 0);
    EXPECT_EQ(wp->HasWeightedPicture(), c.flag == 1);
  }
  EXPECT_FALSE(qrtWeightNeedsSignalling(30));
  EXPECT_FALSE(qrtWeightNeedsSignalling(34));
  EXPECT_TRUE(qrtWeightNeedsSignalling(-1));
  EXPECT_TRUE(qrtWeightNeedsSignalling(int64_t{1} << 40));
}

TEST(EncWeightedPred, WeightedReferenceWithMargins) {
  std::unique_ptr<qrtCEncWeightedPred> wp(qrtCEncWeightedPred::Create(ns_util::qrtCpuFeatures()));
  const qrtEncLayerConfig cfg = WeightingOn();
  ASSERT_EQ(wp->Init(cfg, 32, 16), 0);
  Flat cur(120), ref(100);
  ref.samples[0] = 250;  // a clipped corner: (38 x 250 + 16) >> 5 = 297 -> 255
  qrtEncWeightTable t{};
  uint32_t sum = 0;
  ASSERT_EQ(wp->Analyze(*cur.pic, cfg, &t, &sum, 100u * 32 * 16, ref.pic.get(), 0), 0);
  ASSERT_TRUE(wp->HasWeightedPicture());
  const uint8_t* p = wp->WeightedLuma();
  const int s = wp->WeightedStride();
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[1], (38 * 100 + 16) >> 5);
  EXPECT_EQ(p[-32 * s - 32], 255);                 // the corner's margin
  EXPECT_EQ(p[15 * s + 31 + 32], p[15 * s + 31]);  // right margin of the last row
  // Weighting off for this picture: the table is cleared, no weighted picture.
  qrtEncLayerConfig off = cfg;
  off[kQrtMainProfileToolsPic] = 0;
  ASSERT_EQ(wp->Analyze(*cur.pic, off, &t, &sum, 100u * 32 * 16, ref.pic.get(), 0), 0);
  EXPECT_EQ(t.luma_weight_l0_flag[0], 1);
  EXPECT_FALSE(wp->HasWeightedPicture());
  // Weighting switched off in the configuration: re-initialised, nothing weighted.
  off[kQrtMainProfileTools] = 0;
  ASSERT_EQ(wp->Analyze(*cur.pic, off, &t, &sum, 100u * 32 * 16, ref.pic.get(), 0), 0);
  EXPECT_EQ(t.luma_weight_l0_flag[0], 0);
  EXPECT_EQ(wp->WeightedLuma(), nullptr);
}

}  // namespace
}  // namespace ns_avc
