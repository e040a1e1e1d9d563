#include "engine/send/send_pacer.h"

#include <gtest/gtest.h>

namespace Morvia {
namespace {

uint32_t g_pacer_test_now = 1000;
uint32_t PacerTestClock() { return g_pacer_test_now; }

TEST(SendPacer, Thresholds) {
  SendPacer p;
  EXPECT_EQ(p.Threshold(0), 64000u);
  EXPECT_EQ(p.Threshold(1), 45714u);
  EXPECT_EQ(p.Threshold(14), 16000u);
  p.SetRate(4000000000u);
  EXPECT_EQ(p.Threshold(0), 500000000u);
  EXPECT_EQ(p.Threshold(14), 125000000u);
}

TEST(SendPacer, BudgetByClass) {
  SendPacer p(&PacerTestClock);
  EXPECT_EQ(p.OfferNow(60000, 3, false), 0);
  EXPECT_EQ(p.Level(), 60000u);
  // 100 ms at 512 kbit/s drains 6400 bytes: 53600 is over class 3's 38857.
  g_pacer_test_now += 100;
  EXPECT_EQ(p.OfferNow(1000, 3, false), 1);
  EXPECT_EQ(p.Level(), 53600u);
  // Forced or class 0: counted although over.
  EXPECT_EQ(p.OfferNow(1000, 3, true), 1);
  EXPECT_EQ(p.Level(), 54600u);
  EXPECT_EQ(p.Offer(g_pacer_test_now, 20000, 0, false), 0);
  EXPECT_EQ(p.Offer(g_pacer_test_now, 1, 0, false), 1);
  EXPECT_EQ(p.Level(), 74601u);
  // Over 1500 ms later the bucket starts empty.
  g_pacer_test_now += 1600;
  EXPECT_EQ(p.OfferNow(10, 14, false), 0);
  EXPECT_EQ(p.Level(), 10u);
}

TEST(SendPacer, ClassesBeyondThresholds) {
  struct Case {
    uint8_t cls;
    uint32_t level;
    int want;
  } cases[] = {
      {15, 16000, 0}, {15, 16001, 1},    // class 15 takes class 14's limit
      {255, 64000, 0}, {255, 64001, 1},  // no class: class 0's limit
      {200, 16001, 1},
  };
  for (const Case& c : cases) {
    SendPacer p;
    p.Offer(5000, c.level, 0, true);
    EXPECT_EQ(p.Offer(5000, 1, c.cls, false), c.want) << int(c.cls) << " " << c.level;
  }
}

TEST(SendPacer, DrainAtHighRates) {
  // 50 Mbit/s for 1000 ms drains 6.25 MB; a 32-bit product would wrap and drain far less.
  SendPacer p;
  p.SetRate(50000000);
  p.Offer(1000, 6000000, 0, true);
  EXPECT_EQ(p.Offer(2000, 0, 0, false), 0);
  EXPECT_EQ(p.Level(), 0u);
  p.Offer(2000, 7000000, 0, true);
  p.Offer(3000, 0, 0, false);
  EXPECT_EQ(p.Level(), 750000u);
}

struct TwoLayers {
  explicit TwoLayers(int temporal = 3) {
    for (int i = 0; i < 2; ++i) {
      layers[i] = ns_avc::qrtEncLayerParam{};
      layers[i].nFrameRate = 30;
      layers[i].nTemporalLayerNum = int8_t(temporal);
    }
    layers[0].stSize = {320, 180};
    layers[1].stSize = {640, 360};
    seq.nInputFrameRate = 30;
    seq.nSpatialLayerNum = 2;
    seq.pLayers = layers;
  }
  ns_avc::qrtEncLayerParam layers[2];
  ns_avc::qrtEncSeqParam seq{};
};

TEST(LayerSelector, ClassesFromRequests) {
  struct Case {
    float rate;
    uint8_t layer1[3];
  } cases[] = {
      {15, {0, 15, 15}},  // cumulative 10, 20, 30: 5, 5, 15 away; the first of equal
      {25, {0, 7, 15}},   // 20 and 30 both 5 away: 20 first, d = 1
      {30, {0, 5, 10}},   // the whole rate: every temporal layer
  };
  for (const Case& c : cases) {
    TwoLayers l;
    LayerSelector sel;
    const ReceiverRequest req{640, 360, c.rate, 0};
    sel.SetParams(&l.seq);
    sel.SetRequests(1, &req);
    EXPECT_EQ(sel.ChosenLayer(0), 1);
    uint8_t classes[4];
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(sel.ClassesFor(1, k, classes), 1);
      EXPECT_EQ(classes[0], c.layer1[k]) << c.rate << " temporal " << k;
      sel.ClassesFor(0, k, classes);
      EXPECT_EQ(classes[0], 15);
    }
  }
}

TEST(LayerSelector, TiesRequestsAndSizes) {
  TwoLayers l(1);
  l.layers[0].stSize = {1920, 1080};  // limited to 1280 x 720 when matching requests
  l.layers[1].stSize = {1280, 720};
  l.layers[0].nBitrate = 100;
  l.layers[1].nBitrate = 200;
  LayerSelector sel;
  sel.SetParams(&l.seq);
  int layer = -1;
  EXPECT_FALSE(sel.LayerForSize(1280, 720, &layer));  // no map yet
  ReceiverRequest reqs[5] = {{1280, 720, 30, 0}};
  sel.SetRequests(5, reqs);
  EXPECT_EQ(sel.RequestCount(), 0);
  sel.SetRequests(1, reqs);
  EXPECT_EQ(sel.ChosenLayer(0), 1);  // equal distance and rate: the larger bit rate
  ASSERT_TRUE(sel.LayerForSize(1920, 1080, &layer));
  EXPECT_EQ(layer, 0);  // no 1280 x 720 limit here
}

TEST(LayerSelector, CapSizesAndKeyClasses) {
  TwoLayers l(2);
  LayerSelector sel;
  sel.SetParams(&l.seq);
  const ReceiverRequest reqs[3] = {{160, 90, 30, 0}, {320, 180, 30, 0}, {640, 360, 30, 0}};
  sel.SetCapSize(640, 360);
  sel.SetRequests(3, reqs);
  EXPECT_EQ(sel.CapWidth(2), 640u);
  EXPECT_EQ(sel.CapWidth(1), 320u);
  EXPECT_EQ(sel.CapHeight(0), 90u);
  EXPECT_EQ(sel.ChosenLayer(2), 1);
  EXPECT_EQ(sel.ChosenLayer(1), 0);
  EXPECT_EQ(sel.ChosenLayer(0), 0);  // nothing fits 160 x 90: layer 0
  uint8_t classes[4];
  // With a cap, layer 0's classes are (15 / (d + 2)) x (k + 1): 5 and 10 for d = 1.
  sel.ClassesFor(0, 0, classes);
  EXPECT_EQ(classes[0], 5);
  EXPECT_EQ(classes[2], 15);
  const uint8_t idr_record[5] = {0, 1, 0, 0, 1};
  sel.ClassesForWithKey(idr_record, classes);
  EXPECT_EQ(classes[0], 0);
  EXPECT_EQ(classes[1], 0);
  EXPECT_EQ(classes[2], 15);
  int layer = -1;
  ASSERT_TRUE(sel.LayerForSize(400, 300, &layer));
  EXPECT_EQ(layer, 0);
}

}  // namespace
}  // namespace Morvia
