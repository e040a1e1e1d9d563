#include "engine/send/encode_param_block.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/send/bitrate_model.h"

namespace Morvia {
namespace {

uint32_t g_block_now = 10000;
uint32_t BlockTestClock() { return g_block_now; }

TEST(AsEncodeParamBlock, TemporalLayersSizesAndRates) {
  struct Case {
    uint32_t flags;
    bool single;
    std::vector<float> rates;
  } cases[] = {
      {0x00000001, false, {12}},
      {0x00000101, false, {1, 12}},
      {0x00010101, false, {1, 5, 12}},
      {0x01000000, false, {12}},
      {0x01010101, true, {12}},
  };
  for (const Case& c : cases) {
    AsEncodeParamBlock b;
    b.SetSingleTemporalLayer(c.single);
    b.SetTemporalFlags(c.flags);
    b.SetSizeAndRate(641, 359, 12);
    const ns_avc::qrtEncSeqParam* seq = nullptr;
    ASSERT_TRUE(b.Build(&seq));
    const ns_avc::qrtEncLayerParam& l = seq->pLayers[0];
    EXPECT_EQ(l.stSize.nWidth, 642);
    EXPECT_EQ(l.stSize.nHeight, 360);
    ASSERT_EQ(l.nTemporalLayerNum, int8_t(c.rates.size())) << std::hex << c.flags;
    for (size_t i = 0; i < c.rates.size(); ++i) EXPECT_EQ(l.nTemporalFrameRate[i], c.rates[i]);
    EXPECT_EQ(seq->nConnectMode, 2);
    EXPECT_EQ(l.nFixQp, 30);
    EXPECT_EQ(l.stReferenceFrameCtrl.nRefFrameNum, 16);
    // Nothing changed since: no new record.
    EXPECT_FALSE(b.Build(&seq));
    const ns_avc::qrtEncSeqParam* again = nullptr;
    int32_t value = -1;
    EXPECT_TRUE(b.GetRecord(&again, &value));
    EXPECT_EQ(again, seq);
    EXPECT_EQ(value, 0);
  }
  AsEncodeParamBlock none;
  none.SetSizeAndRate(640, 360, 0.05f);
  const ns_avc::qrtEncSeqParam* seq = nullptr;
  EXPECT_FALSE(none.Build(&seq));  // no temporal flag
  none.SetTemporalFlags(1);
  ASSERT_TRUE(none.Build(&seq));
  EXPECT_FLOAT_EQ(seq->nInputFrameRate, 0.1f);
}

class DsBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_block_now = 10000;
    ASSERT_TRUE(block.Init(0));
  }
  DsEncodeParamBlock block{&BlockTestClock};
};

TEST_F(DsBlockTest, BuildNeedsRateAndBandwidth) {
  const ns_avc::qrtEncSeqParam* seq = nullptr;
  block.SetSizeAndRate(640, 360, 0.5f);
  EXPECT_FALSE(block.Build(&seq));  // bandwidth never set
  block.SetBandwidth(1000000);
  EXPECT_FALSE(block.Build(&seq));  // below 1 fps
  block.SetSizeAndRate(1280, 720, 0.05f);
  EXPECT_FALSE(block.Build(&seq));  // 0.1 fps stored
  block.SetSizeAndRate(1280, 720, 30);
  block.SetSizeAndRate(640, 360, 30);
  ASSERT_TRUE(block.Build(&seq));
  EXPECT_EQ(seq->nConnectMode, 0x200);
  EXPECT_EQ(seq->pLayers[0].nLevelIdx, 16);
  EXPECT_EQ(seq->pLayers[0].nBitrate, int32_t(block.Target()));
}

TEST_F(DsBlockTest, FecShareTargets) {
  block.SetSizeAndRate(640, 360, 15);
  block.SetBandwidth(1000000);
  bool stable = false;
  // 10 % of the bytes were FEC, all delivered: the target becomes 90 % of the bandwidth.
  block.UpdateFromStats(100000, 100000, 10000, 1000, &stable);
  EXPECT_EQ(block.FecShare(), 10);
  EXPECT_EQ(block.Target(), 900000u);
  // Through SetBandwidth (after the hold time): 90 % x 95 %.
  g_block_now += 3000;
  block.SetBandwidth(1000000);
  EXPECT_EQ(block.Target(), 855000u);
  // Above 42.9 Mbit/s the product needs 64 bits.
  g_block_now += 3000;
  block.SetBandwidth(50000000);
  EXPECT_EQ(block.Target(), 42750000u);
  // FEC bytes beyond what was produced hold at 99 %.
  block.UpdateFromStats(1000, 1000, 5000, 1000, &stable);
  EXPECT_EQ(block.FecShare(), 99);
}

TEST_F(DsBlockTest, LevelCapsAndLevels) {
  EXPECT_EQ(DsEncodeParamBlock::LevelCap(0), 30.0f);
  EXPECT_EQ(DsEncodeParamBlock::LevelCap(4), 15.0f);
  EXPECT_EQ(DsEncodeParamBlock::LevelCap(7), 3.0f);
  EXPECT_EQ(DsEncodeParamBlock::LevelCap(8), 1.0f);
  block.SetSizeAndRate(1280, 720, 30);
  // Bandwidth giving a target equal to the model's rate: level 0; half of it: level 6.
  const uint32_t reference = EstimateBitrate(1280, 720, 30, 1.0f);
  block.SetBandwidth(uint32_t(uint64_t(reference) * 100 / 95 + 1));
  EXPECT_EQ(block.LevelForBandwidth(1.0f), 0);
  g_block_now += 3000;
  block.SetBandwidth(uint32_t(uint64_t(reference / 2) * 100 / 95 + 1));
  EXPECT_EQ(block.LevelForBandwidth(1.0f), 6);
  const ns_avc::qrtEncSeqParam* seq = nullptr;
  ASSERT_TRUE(block.Build(&seq));
  EXPECT_EQ(block.Level(), 6);
  EXPECT_EQ(seq->pLayers[0].nFrameRate, DsEncodeParamBlock::LevelCap(6));
  // The same size with a new rate: rates follow at once, capped by the level, no rebuild.
  block.SetSizeAndRate(1280, 720, 5);
  EXPECT_FALSE(block.Changed());
  EXPECT_EQ(seq->pLayers[0].nFrameRate, 5.0f);
}

TEST_F(DsBlockTest, ReductionAndQosFromStats) {
  block.SetSizeAndRate(640, 360, 15);
  block.SetBandwidth(500000);
  bool stable = true;
  block.UpdateFromStats(100000, 70000, 0, 1000, &stable);  // 70 % delivered
  EXPECT_EQ(block.Reduction(), 1);
  EXPECT_FALSE(stable);
  block.UpdateFromStats(100000, 70000, 0, 1000, &stable);  // within 1000 ms: held
  EXPECT_EQ(block.Reduction(), 1);
  // 800 kbit/s produced against 500 kbit/s: QoS mode 1.
  EXPECT_EQ(block.QosMode(), 1);
  g_block_now += 1001;
  block.UpdateFromStats(50000, 50000, 0, 1000, &stable);  // all delivered, within bandwidth
  EXPECT_EQ(block.Reduction(), 0);
  EXPECT_EQ(block.QosMode(), 2);
  g_block_now += 3000;
  block.UpdateFromStats(50000, 50000, 0, 1000, &stable);
  EXPECT_TRUE(stable);
}

TEST_F(DsBlockTest, QpStatisticsMoveTheLevel) {
  block.SetSizeAndRate(640, 360, 30);
  block.SetBandwidth(EstimateBitrate(640, 360, 30, 1.0f) * 2);
  const ns_avc::qrtEncSeqParam* seq = nullptr;
  ASSERT_TRUE(block.Build(&seq));
  EXPECT_EQ(block.Level(), 0);
  DsNalInfo nal;
  nal.averageQp = 40;
  const uint32_t size = 1000;
  block.AddPictureStats(&nal, 1, &size);
  g_block_now += 1001;
  block.AddPictureStats(&nal, 1, &size);
  EXPECT_GE(block.Level(), 1);  // high QP: a cheaper level
  const int raised = block.Level();
  nal.averageQp = 20;
  block.AddPictureStats(&nal, 1, &size);
  g_block_now += 1001;
  block.AddPictureStats(&nal, 1, &size);
  EXPECT_EQ(block.Level(), raised - 1);
  // An IDR ends the call before its QP counts.
  nal.idr = 1;
  nal.averageQp = 51;
  block.AddPictureStats(&nal, 1, &size);
}

}  // namespace
}  // namespace Morvia
