// Rate control: quantiser steps against the formula, the fixed-QP controller's per-layer QPs,
// overrides, limits and re-encodes, the slice bookkeeping and the factory's reuse rule.
#include "codec/avc/encoder/qrt_rate_ctrl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

TEST(RateCtrl, QuantiserSteps) {
  for (int qp = 0; qp <= 51; ++qp) {
    const double exact = 1024 * std::pow(2.0, (qp - 4) / 6.0);
    EXPECT_NEAR(qrtQstepFromQp(qp), exact, exact * 0.004) << qp;
    // Every step maps back to its QP, except that the steps from QP 50's on count as 51.
    EXPECT_EQ(qrtQpFromQstep(qrtQstepFromQp(qp)), qp < 50 ? qp : 51) << qp;
  }
  EXPECT_EQ(qrtQstepFromQp(4), 1024);
  EXPECT_EQ(qrtQstepFromQp(50), 207872);
  struct Case {
    int32_t step;
    int qp;
  };
  for (const Case& c : {Case{0, 0},
                        {644, 0},
                        {645, 0},
                        {646, 1},
                        {1149, 5},
                        {1150, 6},
                        {207871, 50},
                        {207872, 51},
                        {1 << 30, 51}})
    EXPECT_EQ(qrtQpFromQstep(c.step), c.qp) << c.step;
  EXPECT_FLOAT_EQ(qrtPowF(2.0f, 0.5f), std::sqrt(2.0f));
}

qrtEncLayerConfig FixedConfig(int qp, int temporal_layers, bool camera = true) {
  qrtEncLayerConfig c{};
  c[kQrtRcMode] = 0;
  c[kQrtFixQp] = qp;
  c[kQrtTemporalLayerNum] = temporal_layers;
  c[kQrtCameraUsage] = camera;
  c[kQrtIntraQp] = -1;
  return c;
}

std::unique_ptr<qrtCRateCtrlBase> NewFixed(const qrtEncLayerConfig& cfg) {
  qrtStatus s = -1;
  std::unique_ptr<qrtCRateCtrlBase> rc(qrtCRateCtrlBase::Create(&s, 0, nullptr));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(rc->Init(cfg), 0);
  return rc;
}

uint8_t PictureQp(qrtCRateCtrlBase* rc, const qrtEncLayerConfig& cfg, int temporal_id,
                  int intra = 0) {
  EXPECT_EQ(rc->StartPicture(cfg, intra, 0, 0, temporal_id), 0);
  return rc->GetQp();
}

TEST(RateCtrl, FixedQpPerTemporalLayer) {
  const qrtEncLayerConfig cfg = FixedConfig(30, 3);
  auto rc = NewFixed(cfg);
  EXPECT_EQ(PictureQp(rc.get(), cfg, 0), 26);
  EXPECT_EQ(PictureQp(rc.get(), cfg, 1), 29);
  EXPECT_EQ(PictureQp(rc.get(), cfg, 2), 30);
  // Screen content keeps one QP for every layer.
  const qrtEncLayerConfig screen = FixedConfig(30, 3, false);
  EXPECT_EQ(PictureQp(rc.get(), screen, 0), 30);
  // QP 0 in the configuration means 28; intra pictures add the QP offset.
  qrtEncLayerConfig zero = FixedConfig(0, 1);
  zero[kQrtQpOffset] = 3;
  auto rc0 = NewFixed(zero);
  EXPECT_EQ(PictureQp(rc0.get(), zero, 0), 28);
  EXPECT_EQ(PictureQp(rc0.get(), zero, 0, 1), 31);
  uint8_t mb_qp = 0;
  qrtCEncBitstream bs;
  rc0->StartMb(0, 0, &mb_qp, bs);
  EXPECT_EQ(mb_qp, 31);
}

TEST(RateCtrl, OverrideAndLimits) {
  qrtEncLayerConfig cfg = FixedConfig(40, 1);
  cfg[kQrtRandomAccessKind] = 1;  // this picture's QP is overridden
  cfg[kQrtIntraQp] = 20;
  auto rc = NewFixed(cfg);
  EXPECT_EQ(PictureQp(rc.get(), cfg, 0), 20);
  cfg[kQrtIntraQp] = 5;  // still within the controller's limits
  EXPECT_EQ(PictureQp(rc.get(), cfg, 0), 12);
  cfg[kQrtIntraQp] = -1;  // no configured QP: only clamped
  EXPECT_EQ(PictureQp(rc.get(), cfg, 0), 40);
  const uint8_t* limits = rc->GetQpLimits();
  EXPECT_EQ(limits[kQrtQpMin], 12);
  EXPECT_EQ(limits[kQrtQpMax], 51);
  // A QP delta or an outside QP beyond the limits is clamped, never passed on.
  rc->SetQpDelta(-40);
  EXPECT_EQ(rc->GetQp(), 12);
  rc->SetQpDelta(30);
  EXPECT_EQ(rc->GetQp(), 51);
  rc->SetQpDelta(0);
  uint8_t outside = 3;
  rc->SetExternalQp(&outside);
  EXPECT_EQ(rc->GetQp(), 12);
  outside = 200;
  EXPECT_EQ(rc->GetQp(), 51);
  outside = 33;
  EXPECT_EQ(rc->GetQp(), 33);
  rc->SetExternalQp(nullptr);
  int skip = -1;
  EXPECT_EQ(rc->EndPicture(0, &skip, 1234), 0);
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(rc->GetAverageQp(), 40);
}

TEST(RateCtrl, ReencodeRaisesQpToTheLimit) {
  const qrtEncLayerConfig cfg = FixedConfig(49, 1);
  auto rc = NewFixed(cfg);
  PictureQp(rc.get(), cfg, 0);
  EXPECT_EQ(rc->NeedReencode(999999, 0, 0), 0);
  EXPECT_EQ(rc->NeedReencode(1000000, 0, 0), 1);
  for (int want : {50, 51, 51}) {
    rc->RaiseQpForReencode(0, 0, 0);
    EXPECT_EQ(rc->GetQp(), want);
  }
}

TEST(RateCtrl, SliceBookkeeping) {
  auto rc = NewFixed(FixedConfig(26, 1));
  ASSERT_EQ(rc->SetSliceCount(2), 0);
  std::vector<uint8_t> buf(256);
  qrtCEncBitstream bs;
  bs.Attach(buf.data(), static_cast<int>(buf.size()));
  bs.PutBits(10, 0);
  rc->StartSlice(0, 1, 0, 10, bs);
  bs.PutBits(20, 0);
  EXPECT_EQ(rc->GetSliceBits(1, bs), 20);
  rc->EndSlice(0, 1, bs);
  // Outside the count nothing is written and nothing is read.
  rc->StartSlice(0, 2, 0, 10, bs);
  rc->EndSlice(0, -1, bs);
  EXPECT_EQ(rc->GetSliceBits(5, bs), 0);
  EXPECT_EQ(rc->SetPictureStats(nullptr), ns_status::kRcNullStats);
}

TEST(RateCtrl, FactoryKeepsTheControllerOfTheSameClass) {
  qrtStatus s = -1;
  qrtCRateCtrlBase* rc = qrtCRateCtrlBase::Create(&s, 0, nullptr);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(qrtCRateCtrlBase::Create(&s, 0, rc), rc);
  // Modes 1 and 2 share the bit-rate controller; switching between them keeps it.
  qrtCRateCtrlBase* v = qrtCRateCtrlBase::Create(&s, 1, rc);  // rc is destroyed
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(v->GetMode(), 1);
  EXPECT_EQ(qrtCRateCtrlBase::Create(&s, 2, v), v);
  delete v;
  EXPECT_EQ(qrtCRateCtrlBase::Create(&s, 7, nullptr), nullptr);
  EXPECT_EQ(s, ns_status::kRcCreate);
}

}  // namespace
}  // namespace ns_avc
