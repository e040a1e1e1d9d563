/*
 * Checks the record layer from the outside: the tests set up a base record and a source, call
 * GetEncodeParam and read the returned parameters, mode and layer flags. The generator keeps a
 * pointer to the base record, so each record stays alive in the test until the last call that
 * reads it. The final test covers the screen-share variant and its sizes.
 */
#include "engine/send/record_param_gen.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/send/bitrate_model.h"

namespace Morvia {
namespace {

// An encoder record whose layer pointer aims into its own vector; a copy would still point at the
// original's layers, so it is built and used in place.
struct BaseRecord {
  ns_avc::qrtEncSeqParam seq{};
  std::vector<ns_avc::qrtEncLayerParam> layers;
  explicit BaseRecord(std::vector<std::pair<int, int>> sizes, int32_t connectMode = 3) {
    for (auto [w, h] : sizes) {
      ns_avc::qrtEncLayerParam l{};
      l.stSize = {w, h};
      l.nFrameRate = 30;
      // Reference control mode starts at 1 so that a test can see the generator change it to 0.
      l.stReferenceFrameCtrl = {16, 1, 1};
      layers.push_back(l);
    }
    seq.nInputFrameRate = seq.nActualFrameRate = 30;
    seq.nConnectMode = connectMode;
    seq.nSpatialLayerNum = int32_t(layers.size());
    seq.pLayers = layers.data();
  }
};

// A wantMode of 0 means no record layer is expected, and the size, rate and bitrate columns are
// not read.
struct RecordCase {
  const char* what;
  std::vector<std::pair<int, int>> base;
  uint32_t perfLevel;
  int32_t kind;
  int32_t wantMode;
  int32_t wantW, wantH;
  float wantFps;
  int32_t wantBitrate;
};

TEST(RecordParamGen, RecordLayerChoice) {
  const RecordCase cases[] = {
      {"320x180 at level 0", {{320, 180}}, 0, 0, 1, 640, 360, 24, 700000},
      {"320x180 at level 2", {{320, 180}}, 2, 0, 0, 0, 0, 0, 0},
      {"160x90 at level 2", {{160, 90}}, 2, 0, 2, 320, 180, 12, 220000},
      {"640x360 top", {{320, 180}, {640, 360}}, 0, 0, 0, 0, 0, 0, 0},
      {"kind 4", {{320, 180}}, 0, 4, 0, 0, 0, 0, 0},
  };
  for (const RecordCase& c : cases) {
    CRecordParamGen g;
    ASSERT_TRUE(g.Init());
    EncodeLevelOptions o;
    o.kind = c.kind;
    g.SetEncodeLevels(nullptr, 0, &o);
    g.SetRecordEnabled(true);
    PerformanceReport r;
    r.level = c.perfLevel;
    g.OnPerformanceLevel(&r);
    // Connect mode 2 is the one value the generator rewrites.
    BaseRecord base(c.base, 2);
    g.SetBaseParam(&base.seq);
    g.SetSource(1280, 720, 30);
    ns_avc::qrtEncSeqParam* out = nullptr;
    EXPECT_EQ(g.GetEncodeParam(&out), c.wantMode != 0) << c.what;
    EXPECT_EQ(g.RecordMode(), c.wantMode) << c.what;
    if (c.wantMode == 0) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(g.GetRecordParam(), nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    // The record layer goes after the n base layers, so its index is n.
    const int32_t n = int32_t(c.base.size());
    ASSERT_EQ(out->nSpatialLayerNum, n + 1) << c.what;
    const ns_avc::qrtEncLayerParam& rec = out->pLayers[n];
    EXPECT_EQ(rec.stSize.nWidth, c.wantW) << c.what;
    EXPECT_EQ(rec.stSize.nHeight, c.wantH) << c.what;
    EXPECT_FLOAT_EQ(rec.nFrameRate, c.wantFps) << c.what;
    EXPECT_EQ(rec.nBitrate, c.wantBitrate) << c.what;
    EXPECT_EQ(out->nConnectMode, 3);  // connect mode 2 becomes 3 without reference feedback
    EXPECT_EQ(out->pLayers[0].stReferenceFrameCtrl.nRefCtrlMode, 0);
    EXPECT_TRUE(g.IsRecordLayer(uint32_t(n)));
    EXPECT_TRUE(g.IsTopLayer(uint32_t(n)));
    EXPECT_FALSE(g.IsTopLayer(uint32_t(n - 1)));
    // The base record is untouched.
    EXPECT_EQ(base.seq.nSpatialLayerNum, n);
  }
}

TEST(RecordParamGen, SourceRateCappedWhileActive) {
  CRecordParamGen g;
  ASSERT_TRUE(g.Init());
  g.SetRecordEnabled(true);
  PerformanceReport r;
  r.level = 2;
  g.OnPerformanceLevel(&r);
  BaseRecord base({{160, 90}});
  g.SetBaseParam(&base.seq);
  g.SetSource(1280, 720, 10);
  ns_avc::qrtEncSeqParam* out = nullptr;
  ASSERT_TRUE(g.GetEncodeParam(&out));
  // The source rate of 10 is under the mode 2 cap of 12, so it is used as it is.
  EXPECT_FLOAT_EQ(out->pLayers[1].nFrameRate, 10.0f);
  // Raising the source rate updates the active layer at once, without another GetEncodeParam, and
  // stops at the cap.
  g.SetSource(1280, 720, 30);
  EXPECT_FLOAT_EQ(g.GetRecordParam()->pLayers[1].nFrameRate, 12.0f);
}

TEST(RecordParamGen, DisablingFlagsLayersOfTheRecordSize) {
  CRecordParamGen g;
  ASSERT_TRUE(g.Init());
  g.SetRecordEnabled(true);
  PerformanceReport r;
  r.level = 2;
  g.OnPerformanceLevel(&r);
  BaseRecord small({{160, 90}});
  g.SetBaseParam(&small.seq);
  g.SetSource(1280, 720, 30);
  ns_avc::qrtEncSeqParam* out = nullptr;
  ASSERT_TRUE(g.GetEncodeParam(&out));
  bool flags[5];
  // There was no earlier layer set to compare with, so the first record layer is not flagged.
  g.TakeLayerFlags(flags);
  EXPECT_FALSE(flags[1]);
  // The controller now codes 320 x 180 itself and the record layer goes.
  BaseRecord two({{160, 90}, {320, 180}});
  g.SetBaseParam(&two.seq);
  g.SetRecordEnabled(false);
  EXPECT_TRUE(g.GetEncodeParam(&out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g.GetRecordParam(), nullptr);
  // The former 320x180 record layer has the size of base layer 1, so that one is flagged and
  // 160x90 is not.
  g.TakeLayerFlags(flags);
  EXPECT_FALSE(flags[0]);
  EXPECT_TRUE(flags[1]);
  g.TakeLayerFlags(flags);
  EXPECT_FALSE(flags[1]);  // taken once
  // The two toggles mark the state dirty, but the mode was 0 before and stays 0.
  g.SetRecordEnabled(true);
  g.SetRecordEnabled(false);
  EXPECT_FALSE(g.GetEncodeParam(&out));  // nothing was active: no change
}

TEST(ShareVideoRecordParamGen, SizesFromTheTableAndMediumLayer) {
  std::vector<EncodeLevel> levels(3);
  const uint32_t sizes[3][2] = {{320, 180}, {1280, 720}, {1920, 1080}};
  for (int i = 0; i < 3; ++i) {
    levels[i].layerCount = 1;
    levels[i].width[0] = sizes[i][0];
    levels[i].height[0] = sizes[i][1];
    levels[i].frameRate[0] = 30;
  }
  CShareVideoRecordParamGen g;
  ASSERT_TRUE(g.Init());
  EncodeLevelOptions o;
  g.SetEncodeLevels(levels.data(), 3, &o);
  EXPECT_EQ(g.SmallSize().width, 320u);
  // 1280x720 meets the large target area exactly and so wins over 1920x1080.
  EXPECT_EQ(g.LargeSize().width, 1280u);
  EXPECT_EQ(g.MediumSize().width, 640u);  // half the large size
  EXPECT_EQ(g.SizesPresent(), 2u);
  g.SetRecordEnabled(true);
  BaseRecord base({{320, 180}});
  g.SetBaseParam(&base.seq);
  g.SetSource(1280, 720, 30);
  ns_avc::qrtEncSeqParam* out = nullptr;
  // The base top layer is exactly as large as the small size, which still allows the record layer.
  ASSERT_TRUE(g.GetEncodeParam(&out));
  ASSERT_EQ(out->nSpatialLayerNum, 2);
  EXPECT_EQ(out->pLayers[1].stSize.nWidth, 640);
  EXPECT_FLOAT_EQ(out->pLayers[1].nFrameRate, 25.0f);
  EXPECT_EQ(uint32_t(out->pLayers[1].nBitrate), EstimateBitrate(640, 360, 25.0f, 1.5f));
}

}  // namespace
}  // namespace Morvia
