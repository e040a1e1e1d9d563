// The configuration object: every refusal of a sequence record leaves the kept sequence as it
// was, derivation fills the layer values, the resolution slots say what changed, and inputs
// raise the layer flags the picture decisions read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_sc_enc_reflist_rules.h"
#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;

// A sequence record with storage for its layers and temporal rates.
struct Seq {
  // The record handed to SetSequence points into its own object: pLayers at layers, and
  // nTemporalFrameRate of a layer filled by SetLayer at its row of rates. The Seq must therefore
  // stay alive while the call reads the record.
  qrtEncSeqParam seq{};
  qrtEncLayerParam layers[4]{};
  float rates[4][5]{};

  Seq() { seq.pLayers = layers; }
  // A memberwise copy would leave pLayers and the temporal rate pointers aimed at the source
  // object, which may be a temporary by then. The copy redirects them to its own arrays. It also
  // gives a rate pointer to layers that had none, so a case that needs a null pointer has to set
  // it after copying.
  Seq(const Seq& o) : seq(o.seq) {
    for (int i = 0; i < 4; ++i) {
      layers[i] = o.layers[i];
      for (int j = 0; j < 5; ++j) rates[i][j] = o.rates[i][j];
      layers[i].nTemporalFrameRate = rates[i];
    }
    seq.pLayers = layers;
  }
  qrtEncLayerParam& L(int i = 0) { return layers[i]; }
  // Fills layer i with values the camera modes build on: one temporal layer at the full layer
  // rate, rate control at 2,000,000 and no fixed QP. Fields not named here, such as nCodedMbRate,
  // nStaticMbRate and nSliceBytes, keep what they had.
  void SetLayer(int i, int w, int h, float fps) {
    qrtEncLayerParam& l = layers[i];
    l.stSize = {w, h};
    l.nFrameRate = fps;
    l.nProfileIdx = 1;
    // -1 leaves the level to the encoder. Connect mode 0 refuses that, so the bases for mode 0 and
    // mode 1 put a level index in its place.
    l.nLevelIdx = -1;
    l.nTemporalLayerNum = 1;
    rates[i][0] = fps;
    l.nTemporalFrameRate = rates[i];
    l.nBitrate = 2000000;
    // A positive bit rate needs the fixed QP switched off with -1; giving both is refused with
    // kEncCfgBitrateQp.
    l.nFixQp = -1;
    l.stRandomAccessCtrl = {0, 0, -1};
    // In order: the reference count, the control value and the control mode, where mode 1 means
    // references chosen by feedback. The value 1 matters, since one reference without a value and
    // connect mode 1 without a value are both refused.
    l.stReferenceFrameCtrl = {3, 1, 0};
    l.nLayerQosLevel = 1;
    l.nLayerComplexityLevel = 1;
  }
  // Replaces the temporal rates and their count, but neither the layer rate nor the pointer into
  // rates, so SetLayer has to come first. The row holds five rates, so r may have at most five
  // entries.
  void SetTemporal(int i, const std::vector<float>& r) {
    layers[i].nTemporalLayerNum = static_cast<int8_t>(r.size());
    int j = 0;
    for (float f : r) rates[i][j++] = f;
  }
};

// Camera usage 0 in connect mode 0: one 1280x720 layer at level 3.1.
Seq CameraMode0() {
  Seq s;
  // The first two values are the input and actual frame rates and the third is the connect mode.
  // The assignment replaces the whole record, including the pLayers set by the constructor, so
  // s.layers has to be passed again.
  s.seq = {30, 30, 0, 1, 1, 1, s.layers};
  s.SetLayer(0, 1280, 720, 30);
  s.L().nLevelIdx = 9;
  return s;
}

// Camera usage 0 in connect mode 2 with the level chosen by the encoder.
Seq CameraMode2() {
  Seq s = CameraMode0();
  s.seq.nConnectMode = 2;
  s.L().nLevelIdx = -1;
  return s;
}

// Screen usage 4 in connect mode 2: fixed QP, references chosen by feedback.
Seq ScreenMode2() {
  Seq s;
  s.seq = {30, 30, 2, 1, 1, 1, s.layers};
  s.SetLayer(0, 1280, 720, 30);
  s.L().nLevelIdx = 9;  // 5 references of 1280x720
  // Screen usage refuses a bit rate, so the base clears the one from SetLayer and sets a fixed QP
  // in its place.
  s.L().nBitrate = 0;
  s.L().nFixQp = 26;
  s.L().stReferenceFrameCtrl = {4, 0, 1};
  return s;
}

// Connect mode 1: High profile, QoS level 2 everywhere, a reference control value.
Seq CameraMode1() {
  Seq s = CameraMode0();
  // Starting from mode 0 keeps the explicit level and the nonzero control value from SetLayer. The
  // other changes go together with the mode: profile index 1, or a QoS level of 1 in either the
  // sequence or the layer, is refused in mode 1.
  s.seq.nConnectMode = 1;
  s.seq.nSeqQosLevel = 2;
  s.L().nProfileIdx = 2;
  s.L().nLayerQosLevel = 2;
  return s;
}

// Sizes are listed from the smallest layer up, and the last one is the top layer that the lower
// ones are scaled from. There is storage for four.
Seq CameraMode3(std::initializer_list<std::pair<int, int>> sizes) {
  Seq s = CameraMode2();
  s.seq.nConnectMode = 3;
  s.seq.nSpatialLayerNum = static_cast<int32_t>(sizes.size());
  int i = 0;
  // SetLayer rewrites layer 0 from the mode 2 base too, so all the layers end up with the
  // automatic level and 30 fps, equal to the input rate.
  for (auto [w, h] : sizes) s.SetLayer(i++, w, h, 30);
  return s;
}

// Usage is set before a test hands over a sequence or an input, because the same record can be
// accepted for camera and refused for screen. Starting the status at -1 makes the check prove that
// Create wrote it. EXPECT is used because gtest's ASSERT macros need a function returning void.
std::unique_ptr<qrtCEncodeConfig> NewConfig(unsigned usage) {
  qrtStatus s = -1;
  std::unique_ptr<qrtCEncodeConfig> c(qrtCEncodeConfig::Create(&s));
  EXPECT_EQ(s, 0);
  c->SetUsage(usage);
  c->SetCoreCount(4);
  return c;
}

// An input picture of the given visible size with an empty change record.
struct Input {
  // The picture's aux points at change in the same object, so an Input is modified in place.
  // Assigning a new value to change keeps its address, and the picture then carries the new
  // record.
  qrtPicture pic;
  qrtEncChangeInfo change{nullptr, 0, 0};
  qrtEncRect rects[4]{};
  Input(int w, int h) {
    pic.width = pic.crop_width = w;
    pic.height = pic.crop_height = h;
    pic.format = kQrtI420;
    pic.aux = &change;
  }
};

// Runs the two opening steps of a picture, input first and then derivation, and returns the first
// failure. It leaves out ClosePicture on purpose of the callers: whether a picture was closed
// decides what the next derivation compares with.
qrtStatus Encode(qrtCEncodeConfig* c, int w, int h) {
  Input in(w, h);
  qrtStatus s = c->ApplyInput(in.pic);
  if (qrtFailed(s)) return s;
  return c->Derive();
}

// Each row starts from a base record, breaks it in one respect and names the exact status
// expected. Several rows come in pairs that differ just in usage or mode, which pins down which
// rule answers for which configuration.
TEST(EncodeConfigObject, EachRefusalKeepsTheSequence) {
  struct Case {
    const char* what;
    unsigned usage;
    std::function<Seq()> base;
    std::function<void(Seq&)> mutate;
    qrtStatus want;
  };
  // The inner lambda captures the rates by value because the parameter r is gone by the time the
  // case runs.
  auto temporal = [](std::vector<float> r) { return [r](Seq& s) { s.SetTemporal(0, r); }; };
  const Case cases[] = {
      {"no layers", 0, CameraMode0, [](Seq& s) { s.seq.nSpatialLayerNum = 0; },
       st::kEncCfgLayerCount},
      {"null layers", 0, CameraMode0, [](Seq& s) { s.seq.pLayers = nullptr; },
       st::kEncCfgNoLayers},
      {"six temporal layers", 0, CameraMode0, [](Seq& s) { s.L().nTemporalLayerNum = 6; },
       st::kEncCfgTemporalCount},
      {"null temporal rates", 0, CameraMode0,
       [](Seq& s) { s.L().nTemporalFrameRate = nullptr; }, st::kEncCfgNoTemporalRates},
      {"actual above input", 0, CameraMode0, [](Seq& s) { s.seq.nActualFrameRate = 31; },
       st::kEncCfgActualRate},
      {"mode 4", 0, CameraMode0, [](Seq& s) { s.seq.nConnectMode = 4; }, st::kEncCfgConnectMode},
      {"mode 1 with 0x100", 0, CameraMode1, [](Seq& s) { s.seq.nConnectMode |= 0x100; },
       st::kEncCfgMode1StatsFlag},
      {"mode 2 with 0x200", 0, CameraMode2, [](Seq& s) { s.seq.nConnectMode |= 0x200; },
       st::kEncCfgBoostFlagMode},
      {"source level 2", 0, CameraMode0, [](Seq& s) { s.seq.nSourceLevel = 2; },
       st::kEncCfgSourceLevel},
      {"usage 2 source level 0", 2, CameraMode2, [](Seq& s) { s.seq.nSourceLevel = 0; },
       st::kEncCfgSourceLevelUsage},
      {"mode 0 source level 0", 0, CameraMode0, [](Seq& s) { s.seq.nSourceLevel = 0; },
       st::kEncCfgSourceLevelMode},
      {"QoS 3", 0, CameraMode0, [](Seq& s) { s.seq.nSeqQosLevel = 3; }, st::kEncCfgSeqQos},
      {"screen QoS 0", 4, ScreenMode2, [](Seq& s) { s.seq.nSeqQosLevel = 0; }, st::kEncCfgSeqQos},
      {"mode 1 QoS 1", 0, CameraMode1, [](Seq& s) { s.seq.nSeqQosLevel = 1; },
       st::kEncCfgSeqQosMode1},
      {"screen two layers", 4, ScreenMode2,
       [](Seq& s) {
         // The same two layers under usage 0 give kEncCfgLayersMode; under screen usage the answer
         // is kEncCfgLayersUsage.
         s.seq.nSpatialLayerNum = 2;
         // Layer 1 gets complete values, so that the refusal comes from the number of layers and
         // not from an empty layer.
         s.SetLayer(1, 640, 360, 30);
       },
       st::kEncCfgLayersUsage},
      {"mode 2 two layers", 0, CameraMode2,
       [](Seq& s) {
         s.seq.nSpatialLayerNum = 2;
         s.SetLayer(1, 640, 360, 30);
       },
       st::kEncCfgLayersMode},
      {"zero width", 0, CameraMode0, [](Seq& s) { s.L().stSize.nWidth = 0; },
       st::kEncCfgSizeNotPositive},
      {"odd width", 0, CameraMode0, [](Seq& s) { s.L().stSize.nWidth = 1281; },
       st::kEncCfgSizeOdd},
      {"too many macroblocks", 0, CameraMode0, [](Seq& s) { s.L().stSize = {4096, 4096}; },
       st::kEncCfgSizeMbs},
      {"too wide", 0, CameraMode0, [](Seq& s) { s.L().stSize = {9600, 16}; },
       st::kEncCfgSizeWidthSquared},
      {"too high", 0, CameraMode0, [](Seq& s) { s.L().stSize = {16, 9600}; },
       st::kEncCfgSizeHeightSquared},
      {"slots used up", 0, [] { return CameraMode3({{3840, 2160}, {320, 240}}); }, [](Seq&) {},
       st::kEncCfgSlotsUsed},
      {"no slot fits", 0, [] { return CameraMode3({{4096, 2160}}); }, [](Seq&) {},
       st::kEncCfgNoSlot},
      // The down-scaler shrinks both sides of the top layer's picture.
      {"lower layer as wide as the top", 0, [] { return CameraMode3({{176, 144}, {352, 288}}); },
       [](Seq& s) { s.layers[0].stSize = {352, 144}; }, st::kEncCfgLayerSideKept},
      {"lower layer as high as the top", 0, [] { return CameraMode3({{176, 144}, {352, 288}}); },
       [](Seq& s) { s.layers[0].stSize = {176, 288}; }, st::kEncCfgLayerSideKept},
      {"lower layer wider than the top", 0, [] { return CameraMode3({{176, 144}, {352, 288}}); },
       [](Seq& s) { s.layers[0].stSize = {400, 144}; }, st::kEncCfgLayerSideKept},
      {"layer rate 0", 0, CameraMode0, [](Seq& s) { s.L().nFrameRate = 0; },
       st::kEncCfgLayerRate},
      {"layer above input", 0, CameraMode0, [](Seq& s) { s.L().nFrameRate = 31; },
       st::kEncCfgLayerRate},
      {"profile 3", 0, CameraMode0, [](Seq& s) { s.L().nProfileIdx = 3; }, st::kEncCfgProfile},
      {"mode 1 Main", 0, CameraMode1, [](Seq& s) { s.L().nProfileIdx = 1; },
       st::kEncCfgProfileMode1},
      {"level 40", 0, CameraMode0, [](Seq& s) { s.L().nLevelIdx = 40; }, st::kEncCfgLevel},
      {"level 17", 0, CameraMode0, [](Seq& s) { s.L().nLevelIdx = 17; }, st::kEncCfgLevel},
      {"mode 0 automatic level", 0, CameraMode0, [](Seq& s) { s.L().nLevelIdx = -1; },
       st::kEncCfgLevelAutoMode0},
      {"mode 2 coded rate", 0, CameraMode2, [](Seq& s) { s.L().nCodedMbRate = 1000; },
       st::kEncCfgMbRatesMode},
      {"static without coded", 0, CameraMode0, [](Seq& s) { s.L().nStaticMbRate = 200000; },
       st::kEncCfgCodedMbRateZero},
      {"static below level", 0, CameraMode0,
       [](Seq& s) { s.L().nStaticMbRate = 1000, s.L().nCodedMbRate = 500; },
       st::kEncCfgStaticBelowLevel},
      {"static below coded", 0, CameraMode0,
       [](Seq& s) { s.L().nStaticMbRate = 200000, s.L().nCodedMbRate = 300000; },
       st::kEncCfgStaticBelowCoded},
      {"four temporal layers", 0, CameraMode2, temporal({7.5f, 15, 30, 30}),
       st::kEncCfgTemporalUsage},
      {"mode 0 two temporal layers", 0, CameraMode0, temporal({15, 30}),
       st::kEncCfgTemporalMode},
      {"screen last rate", 4, ScreenMode2, temporal({15}), st::kEncCfgTemporalLastRate},
      {"screen references", 4, ScreenMode2,
       [](Seq& s) { s.L().stReferenceFrameCtrl.nRefFrameNum = 2; },
       st::kEncCfgScreenRefsTemporal},
      {"camera references", 0, CameraMode2,
       [](Seq& s) {
         // Three temporal layers are within what camera usage accepts, four are not. The control
         // value stays 1 from SetLayer, so the single reference set next is refused for the
         // temporal layers and not for a missing value.
         s.SetTemporal(0, {7.5f, 15, 30});
         s.L().stReferenceFrameCtrl.nRefFrameNum = 1;
       },
       st::kEncCfgCameraRefsTemporal},
      {"rate with QP", 0, CameraMode0, [](Seq& s) { s.L().nFixQp = 20; }, st::kEncCfgBitrateQp},
      {"QP 52", 0, CameraMode0, [](Seq& s) { s.L().nBitrate = 0, s.L().nFixQp = 52; },
       st::kEncCfgBitrateQp},
      {"negative rate", 0, CameraMode0, [](Seq& s) { s.L().nBitrate = -5; },
       st::kEncCfgBitrateQp},
      {"screen rate", 4, ScreenMode2, [](Seq& s) { s.L().nBitrate = 1000, s.L().nFixQp = -1; },
       st::kEncCfgScreenBitrate},
      {"negative interval", 0, CameraMode0,
       [](Seq& s) { s.L().stRandomAccessCtrl.nInterval = -1; }, st::kEncCfgRaInterval},
      {"access kind 2", 0, CameraMode0, [](Seq& s) { s.L().stRandomAccessCtrl.nKind = 2; },
       st::kEncCfgRaKind},
      {"intra QP 52", 0, CameraMode0, [](Seq& s) { s.L().stRandomAccessCtrl.nIntraQp = 52; },
       st::kEncCfgRaIntraQp},
      {"camera interval and kind", 0, CameraMode0,
       [](Seq& s) { s.L().stRandomAccessCtrl = {2, 1, -1}; }, st::kEncCfgRaCamera},
      {"17 references", 0, CameraMode2,
       [](Seq& s) { s.L().stReferenceFrameCtrl.nRefFrameNum = 17; }, st::kEncCfgRefCount},
      {"references over the level", 0, CameraMode0,
       [](Seq& s) { s.L().stReferenceFrameCtrl.nRefFrameNum = 6; }, st::kEncCfgRefCountLevel},
      {"screen without feedback", 4, ScreenMode2,
       [](Seq& s) { s.L().stReferenceFrameCtrl.nRefCtrlMode = 0; }, st::kEncCfgScreenRefCtrl},
      {"camera mode 3 feedback", 0, [] { return CameraMode3({{640, 480}}); },
       [](Seq& s) { s.L().stReferenceFrameCtrl.nRefCtrlMode = 1; },
       st::kEncCfgCameraMode3RefCtrl},
      {"one reference without value", 0, CameraMode0,
       [](Seq& s) { s.L().stReferenceFrameCtrl = {1, 0, 0}; }, st::kEncCfgOneRefValue},
      {"mode 1 without value", 0, CameraMode1,
       [](Seq& s) { s.L().stReferenceFrameCtrl.nRefCtrlValue = 0; }, st::kEncCfgMode1RefValue},
      {"layer QoS 3", 0, CameraMode0, [](Seq& s) { s.L().nLayerQosLevel = 3; },
       st::kEncCfgLayerQos},
      {"screen layer QoS 0", 4, ScreenMode2, [](Seq& s) { s.L().nLayerQosLevel = 0; },
       st::kEncCfgLayerQos},
      {"mode 1 layer QoS 1", 0, CameraMode1, [](Seq& s) { s.L().nLayerQosLevel = 1; },
       st::kEncCfgLayerQosMode1},
      {"complexity 2", 0, CameraMode0, [](Seq& s) { s.L().nLayerComplexityLevel = 2; },
       st::kEncCfgComplexity},
      {"mode 0 complexity 0", 0, CameraMode0, [](Seq& s) { s.L().nLayerComplexityLevel = 0; },
       st::kEncCfgComplexityMode},
      {"screen below input rate", 4, ScreenMode2,
       [](Seq& s) {
         // The layer rate and the last temporal rate drop to 15 together. With just one of them
         // changed, the two would disagree, which is the separate refusal kEncCfgTemporalLastRate.
         s.L().nFrameRate = 15;
         s.SetTemporal(0, {15});
       },
       st::kEncCfgScreenFastest},
  };
  for (const Case& c : cases) {
    // A new object per case keeps a sequence accepted in one row from being the kept one in the
    // next.
    auto cfg = NewConfig(c.usage);
    Seq good = c.base();
    // These two cases have a base that is itself refused and a mutation that does nothing. Their
    // kept sequence is that of a new object, which the refusal must leave alone too.
    if (c.want != st::kEncCfgSlotsUsed && c.want != st::kEncCfgNoSlot) {
      ASSERT_EQ(cfg->SetSequence(good.seq), 0) << c.what << ": base refused";
    }
    // This has to be a copy taken before the bad record goes in; a reference would compare the
    // kept sequence with itself.
    const qrtEncSequence kept = cfg->Sequence();
    Seq bad = c.base();
    c.mutate(bad);
    EXPECT_EQ(cfg->SetSequence(bad.seq), c.want) << c.what;
    EXPECT_TRUE(cfg->Sequence() == kept) << c.what << ": the refused record was kept";
  }
}

// Follows a refusal through to the result: after level index 40 is turned away, derivation still
// works from the accepted index 9 and yields level 3.1.
TEST(EncodeConfigObject, RefusedLevelNeverReachesDerivation) {
  auto cfg = NewConfig(0);
  Seq s = CameraMode0();
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  s.L().nLevelIdx = 40;
  EXPECT_EQ(cfg->SetSequence(s.seq), st::kEncCfgLevel);
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  EXPECT_EQ(cfg->Layer(0).LevelIdc(), 31);
}

// Follows one object through its life: no sequence, first sequence, a harmless change, then a
// change that rebuilds the session. The steps build on each other, so their order and the
// ClosePicture call matter.
TEST(EncodeConfigObject, FirstSequenceBuildsSessionThenNothingChanges) {
  auto cfg = NewConfig(0);
  EXPECT_EQ(Encode(cfg.get(), 1280, 720), 0);  // no sequence: nothing derived
  EXPECT_FALSE(cfg->RecreateSession());
  EXPECT_EQ(cfg->LayerCount(), 0);
  Seq s = CameraMode0();
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  // The flag stays up after derivation for the caller to act on, and ClosePicture takes it down
  // again.
  EXPECT_TRUE(cfg->RecreateSession());
  // In this single-layer mode the 1280x720 layer sits in slot 0, while in mode 3 the same size is
  // fitted to slot 3.
  EXPECT_EQ(cfg->SlotState(0), kQrtSlotNew);
  EXPECT_EQ(cfg->SlotLayer(0), 0);
  EXPECT_EQ(cfg->LayerCount(), 1);
  EXPECT_TRUE(cfg->LayerState(0).timing_reset);
  cfg->ClosePicture();
  EXPECT_FALSE(cfg->RecreateSession());
  EXPECT_EQ(cfg->SlotState(0), kQrtSlotUnchanged);
  // Only the bit rate changes: the session stays.
  s.L().nBitrate = 3000000;
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  EXPECT_FALSE(cfg->RecreateSession());
  EXPECT_EQ(cfg->Layer(0)[kQrtBitrate], 3000000);
  // A failed picture leaves the mark: the next derivation rebuilds from a reset record.
  s.seq.nConnectMode = 2;
  s.L().nLevelIdx = -1;
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  // The change of connect mode from 0 to 2 is what asks for a new session here, unlike the bit
  // rate change before it.
  EXPECT_TRUE(cfg->RecreateSession());
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);  // no ClosePicture in between
  EXPECT_TRUE(cfg->RecreateSession());
  EXPECT_EQ(cfg->SlotState(0), kQrtSlotNew);
}

// Compares the second derivation with the first after one change to the layer. The state names
// what differs in the slot, while the session itself stays.
TEST(EncodeConfigObject, SlotStatesOfOneLayer) {
  struct Case {
    const char* what;
    std::function<void(Seq&)> change;
    uint8_t state;
  };
  const Case cases[] = {
      {"1282 wide: same grid", [](Seq& s) { s.L().stSize.nWidth = 1282; }, kQrtSlotUnchanged},
      {"1296 wide", [](Seq& s) { s.L().stSize.nWidth = 1296; }, kQrtSlotGridChanged},
      {"High profile", [](Seq& s) { s.L().nProfileIdx = 2; }, kQrtSlotProfileChanged},
      {"four references", [](Seq& s) { s.L().stReferenceFrameCtrl.nRefFrameNum = 4; },
       kQrtSlotRefCountChanged},
  };
  for (const Case& c : cases) {
    auto cfg = NewConfig(0);
    Seq s = CameraMode2();
    ASSERT_EQ(cfg->SetSequence(s.seq), 0);
    ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
    // Closing the first picture makes its layer values the ones to compare with. Without this the
    // next derivation would start from a reset record and report the slot as new whatever had
    // changed.
    cfg->ClosePicture();
    c.change(s);
    ASSERT_EQ(cfg->SetSequence(s.seq), 0) << c.what;
    ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0) << c.what;
    EXPECT_EQ(cfg->SlotState(0), c.state) << c.what;
    EXPECT_FALSE(cfg->RecreateSession()) << c.what;
  }
}

TEST(EncodeConfigObject, MultiSpatialSlots) {
  auto cfg = NewConfig(0);
  Seq s = CameraMode3({{320, 180}, {640, 360}, {1280, 720}});
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  // Indexed by slot, the map gives the layer held there, or -1 for none. The smallest layer,
  // 320x180, is too large for slot 0, so the three layers take slots 1 to 3.
  const int8_t want_map[4] = {-1, 0, 1, 2};
  const uint8_t want_state[4] = {kQrtSlotNone, kQrtSlotNew, kQrtSlotNew, kQrtSlotNew};
  for (int slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(cfg->SlotLayer(slot), want_map[slot]) << slot;
    EXPECT_EQ(cfg->SlotState(slot), want_state[slot]) << slot;
  }
  EXPECT_EQ(cfg->Layer(0)[kQrtScaleQ16], 0x4000);  // a quarter of the top layer
  // SetLayer asked for 3 references; the cap for camera usage in this mode brings them down to 2.
  EXPECT_EQ(cfg->Layer(0)[kQrtRefFrameNum], 2);    // camera mode 3
  // The value is the highest long-term index, so -1 means no long-term pictures and 0 would mean
  // one.
  EXPECT_EQ(cfg->Layer(0)[kQrtMaxLongTermIdx], -1);
  cfg->ClosePicture();
  // The smallest layer goes: its slot is removed, the others compare with the layer of their
  // index (now a different grid).
  Seq t = CameraMode3({{640, 360}, {1280, 720}});
  ASSERT_EQ(cfg->SetSequence(t.seq), 0);
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  // A slot that loses its layer is reported as removed while its map entry already reads -1, so
  // the state is what tells a caller there is something to release.
  EXPECT_EQ(cfg->SlotState(1), kQrtSlotRemoved);
  EXPECT_EQ(cfg->SlotLayer(1), -1);
  // Slot 2 holds 640x360 both before and after. Its layer is now index 0, though, and the earlier
  // layer 0 was 320x180, so the comparison sees another grid.
  EXPECT_EQ(cfg->SlotState(2), kQrtSlotGridChanged);
  EXPECT_EQ(cfg->SlotLayer(2), 0);
  EXPECT_EQ(cfg->SlotState(3), kQrtSlotGridChanged);
  EXPECT_EQ(cfg->LayerCount(), 2);
}

// Size, frame rate and references are the same in both rows, so the rate alone moves the level:
// 2,000,000 fits level 3.1 in Main profile, 20,000,000 does not and takes level 3.2.
TEST(EncodeConfigObject, LevelChosenByRate) {
  for (auto [bitrate, level] : {std::pair{2000000, 31}, {20000000, 32}}) {
    auto cfg = NewConfig(0);
    Seq s = CameraMode2();
    s.L().nBitrate = bitrate;
    ASSERT_EQ(cfg->SetSequence(s.seq), 0);
    ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
    EXPECT_EQ(cfg->Layer(0).ProfileIdc(), 77);
    EXPECT_EQ(cfg->Layer(0).LevelIdc(), level) << bitrate;
  }
}

// From 30 fps, 31 is a change of about 3.3 percent and leaves the timing alone, while 25 is about
// 16.7 percent and resets it.
TEST(EncodeConfigObject, FrameRateChangeBeyondFivePercentResetsTiming) {
  for (auto [fps, reset] : {std::pair{31.0f, false}, {25.0f, true}}) {
    auto cfg = NewConfig(0);
    Seq s = CameraMode2();
    ASSERT_EQ(cfg->SetSequence(s.seq), 0);
    ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
    cfg->ClosePicture();
    // The first derivation raised this flag, so it must be lowered here or the 31 fps row would
    // see the old reset.
    cfg->LayerState(0).timing_reset = false;  // taken by the scheduling
    // Raising the input rate to 60 makes room for a layer at 31 fps, which would otherwise be
    // refused as faster than the input.
    s.seq.nInputFrameRate = s.seq.nActualFrameRate = 60;
    s.L().nFrameRate = fps;
    // The layer's temporal rate pointer refers to this entry, so the single temporal rate follows
    // the new layer rate.
    s.rates[0][0] = fps;
    ASSERT_EQ(cfg->SetSequence(s.seq), 0);
    ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
    EXPECT_EQ(cfg->LayerState(0).timing_reset, reset) << fps;
    EXPECT_FLOAT_EQ(cfg->Layer(0).FrameRate(), fps);
  }
}

TEST(EncodeConfigObject, ScreenTemporalLayersReducedToWhatTheLevelHolds) {
  auto cfg = NewConfig(4);
  Seq s = ScreenMode2();
  s.L().stSize = {640, 400};  // 1000 macroblocks: level 3.0 holds 8 of them
  s.L().nLevelIdx = 8;
  // Five temporal layers and nine references both exceed what eight pictures can serve. The
  // reduction happens inside SetSequence, so it already shows in the kept record before any
  // derivation.
  s.SetTemporal(0, {1.875f, 3.75f, 7.5f, 15, 30});
  s.L().stReferenceFrameCtrl.nRefFrameNum = 9;
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  EXPECT_EQ(cfg->LevelRefLimit(0), 8);
  const qrtEncLayerParam& kept = cfg->Sequence().layers[0];
  ASSERT_EQ(kept.nTemporalLayerNum, 3);
  // The slowest rates are dropped: 1.875 and 3.75 go, 7.5 becomes the first, and the last stays at
  // the layer's 30.
  EXPECT_FLOAT_EQ(kept.nTemporalFrameRate[0], 7.5f);
  EXPECT_FLOAT_EQ(kept.nTemporalFrameRate[2], 30);
  ASSERT_EQ(Encode(cfg.get(), 640, 400), 0);
  const qrtEncLayerConfig& c = cfg->Layer(0);
  EXPECT_EQ(c[kQrtTemporalLayerNum], 3);
  EXPECT_EQ(c[kQrtRefFrameNum], 8);      // the level's limit
  EXPECT_EQ(c[kQrtMaxLongTermIdx], 4);  // 8 - 3 - 1
  // A recovery picture from a picture the receiver reported skips the lost ones' frame numbers.
  EXPECT_EQ(c[kQrtGapsAllowed], 1);
  EXPECT_EQ(c[kQrtScreenUsage], 1);
  EXPECT_EQ(c[kQrtScreenTemporal], 1);
  EXPECT_EQ(c[kQrtScreenMultiLayer], 1);
  EXPECT_EQ(c[kQrtRcMode], 0);  // fixed QP
  EXPECT_EQ(c[kQrtFixQp], 26);
  EXPECT_EQ(c[kQrtMinQpOffset], 0);  // mode above 0
  const qrtEncPreprocConfig& pp = cfg->Preproc();
  EXPECT_EQ(pp[kQrtPpCameraFlag], 0);
  EXPECT_EQ(pp[kQrtPpColourMode], 1);
  EXPECT_EQ(pp[kQrtPpScreenAnalysis], 1);
  EXPECT_EQ(pp[kQrtPpScrollDetect], 1);  // at the input rate, no static pacing, fixed QP
}

// The layer's own reference count also limits the temporal layers: every accepted screen
// configuration leaves each temporal level the long-term and short-term slots the screen
// reference list shares out (else every picture of the layer would be refused).
TEST(EncodeConfigObject, ScreenLongTermSlotsFitEveryTemporalLevel) {
  // Row t - 1 holds t rates. Each row ends in 30 because screen usage requires the last temporal
  // rate to match the layer rate.
  const std::vector<float> rates[3] = {{30}, {15, 30}, {7.5f, 15, 30}};
  // These counters keep the sweep from passing emptily, as it would if most combinations were
  // refused or none were reduced.
  int reduced = 0, accepted = 0;
  for (unsigned usage : {4u, 5u})
    for (int level : {8, 9, 12})  // 8 and 5 references of 1280x720, or more
      for (int t = 1; t <= 3; ++t)
        for (int refs = t + 2; refs <= 16; ++refs) {
          auto cfg = NewConfig(usage);
          Seq s = ScreenMode2();
          s.L().nLevelIdx = static_cast<int8_t>(level);
          s.SetTemporal(0, rates[t - 1]);
          s.L().stReferenceFrameCtrl.nRefFrameNum = static_cast<uint8_t>(refs);
          // A refused combination is no failure here; the property is claimed for accepted
          // configurations alone.
          if (qrtFailed(cfg->SetSequence(s.seq)) || qrtFailed(Encode(cfg.get(), 1280, 720)))
            continue;
          ++accepted;
          const qrtEncLayerConfig& c = cfg->Layer(0);
          reduced += c[kQrtTemporalLayerNum] < t;
          qrtScLevelSlots part;
          // The first argument is the derived layer count, not the t asked for, since it may have
          // been reduced. The highest long-term index plus one is the number of long-term slots,
          // and a result of 0 means the slots could be shared out.
          EXPECT_EQ(qrtScPartitionSlots(c[kQrtTemporalLayerNum], c[kQrtMaxLongTermIdx] + 1,
                                        c[kQrtRefFrameNum], c[kQrtRefCtrlMode] == 1, &part),
                    0)
              << "usage " << usage << " level " << level << " layers " << t << " refs " << refs;
        }
  // The loops make 2 usages x 3 levels x (14 + 13 + 12) reference counts = 234 combinations, of
  // which more than 100 must be accepted.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(reduced, 0);
  // Six references hold two temporal levels, not three.
  auto cfg = NewConfig(4);
  Seq s = ScreenMode2();
  s.L().nLevelIdx = 12;
  s.SetTemporal(0, rates[2]);
  s.L().stReferenceFrameCtrl.nRefFrameNum = 6;
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  // Level index 12 leaves room for the six references, so the layer's own count is the limit. Two
  // temporal layers then leave 6 - 2 - 1 = 3 as the highest long-term index.
  EXPECT_EQ(cfg->Layer(0)[kQrtTemporalLayerNum], 2);
  EXPECT_EQ(cfg->Layer(0)[kQrtMaxLongTermIdx], 3);
}

TEST(EncodeConfigObject, CameraLayerValues) {
  auto cfg = NewConfig(0);
  Seq s = CameraMode0();
  // In order: interval, kind and intra QP. The kind stays 0 because camera usage refuses an
  // interval combined with a kind.
  s.L().stRandomAccessCtrl = {2, 0, 30};
  s.L().nSliceBytes = 1200;
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  // The input is larger than the layer, so the two scales checked below differ: the layer against
  // the top layer, and the preprocessing against the input.
  ASSERT_EQ(Encode(cfg.get(), 1920, 1080), 0);
  const qrtEncLayerConfig& c = cfg->Layer(0);
  EXPECT_EQ(c[kQrtAlignedWidth], 1280);
  EXPECT_EQ(c[kQrtAlignedHeight], 720);
  // This scale is relative to the top layer. With one layer that is the layer itself, hence
  // exactly 1.0 in 16-bit fixed point even though the input is 1920x1080.
  EXPECT_EQ(c[kQrtScaleQ16], 0x10000);
  EXPECT_EQ(c[kQrtCameraUsage], 1);
  EXPECT_EQ(c[kQrtRandomAccess], 1);
  EXPECT_EQ(c[kQrtRandomAccessInterval], 2);
  EXPECT_EQ(c[kQrtIntraQp], 30);
  EXPECT_EQ(c[kQrtRefFrameNum], 3);
  EXPECT_EQ(c[kQrtMaxLongTermIdx], 1);  // min(3, 3 - 1) - 1
  EXPECT_EQ(c[kQrtLongTermInterval], 23);
  // References not chosen by feedback: no frame-number gaps.
  EXPECT_EQ(c[kQrtGapsAllowed], 0);
  EXPECT_EQ(c[kQrtRcMode], 2);  // QoS 1
  EXPECT_EQ(c[kQrtAnalysisLevel], 2);
  EXPECT_EQ(c[kQrtModeDecisionLevel], 3);  // above 235520 samples
  EXPECT_EQ(c[kQrtSingleConnect], 1);
  EXPECT_EQ(c[kQrtBitrate], 2000000);
  EXPECT_EQ(c[kQrtMaxQpOffset], 8);
  EXPECT_EQ(c[kQrtQpOffset], 6);
  EXPECT_EQ(c[kQrtRcLevel], 2);
  EXPECT_EQ(c[kQrtRcFactorQ10], 1228);
  EXPECT_EQ(c[kQrtRcOptionC], 1);
  // 30 fps x 1024.
  EXPECT_EQ(c[kQrtActualFrameRateQ10], 30720);
  EXPECT_EQ(c[kQrtFrameSkip], 1);
  // The slice mode follows from the nonzero nSliceBytes: slices are bounded by 1200 bytes, and the
  // slice count is left at 0.
  EXPECT_EQ(c[kQrtSliceMode], 2);
  EXPECT_EQ(c[kQrtSliceBytesCfg], 1200);
  EXPECT_EQ(c[kQrtSliceNum], 0);
  const qrtEncPreprocConfig& pp = cfg->Preproc();
  // 1280 / 1920 x 65536 = 43690.67, cut to a whole number.
  EXPECT_EQ(pp[kQrtPpScaleQ16], 43690);
  EXPECT_EQ(pp[kQrtPpColourMode], 2);
  EXPECT_EQ(pp[kQrtPpDenoise], 0);  // mode 0
}

TEST(EncodeConfigObject, InputChecks) {
  struct Case {
    const char* what;
    unsigned usage;
    std::function<void(Input&)> mutate;
    qrtStatus want;
  };
  const Case cases[] = {
      {"zero width", 0, [](Input& in) { in.pic.width = 0; }, st::kEncCfgInputSize},
      {"odd height", 0, [](Input& in) { in.pic.height = 719; }, st::kEncCfgInputOdd},
      {"crop outside", 0, [](Input& in) { in.pic.crop_x = 2; }, st::kEncCfgInputCrop},
      {"empty crop", 0, [](Input& in) { in.pic.crop_height = 0; }, st::kEncCfgInputCrop},
      {"odd visible width", 0, [](Input& in) { in.pic.crop_width = 1279; },
       st::kEncCfgInputVisibleOdd},
      {"no change record", 0, [](Input& in) { in.pic.aux = nullptr; }, st::kEncCfgInputNoChanges},
      {"negative count", 4, [](Input& in) { in.change.nRectNum = -1; }, st::kEncCfgInputRectCount},
      {"counted without rects", 4, [](Input& in) { in.change.nRectNum = 1; },
       st::kEncCfgInputNoRects},
      {"rect outside", 4,
       [](Input& in) {
         // The rectangle starts inside the picture, but 1200 + 81 = 1281 goes one sample past the
         // width of 1280.
         in.rects[0] = {1200, 0, 81, 16};
         in.change = {in.rects, 1, 0};
       },
       st::kEncCfgInputRectOutside},
      {"camera rects", 0,
       [](Input& in) {
         // The rectangle is well inside the picture, so it is the camera usage that makes it
         // refused.
         in.rects[0] = {0, 0, 16, 16};
         in.change = {in.rects, 1, 0};
       },
       st::kEncCfgInputRectsRefused},
      {"rotation 4", 0, [](Input& in) { in.change.nRotation = 4; }, st::kEncCfgInputRotation},
  };
  for (const Case& c : cases) {
    // No sequence is set: these checks depend on the usage and the picture alone.
    auto cfg = NewConfig(c.usage);
    Input in(1280, 720);
    c.mutate(in);
    EXPECT_EQ(cfg->ApplyInput(in.pic), c.want) << c.what;
  }
  // Odd visible sizes pass for screen content and are rounded up.
  auto cfg = NewConfig(4);
  Input in(1280, 720);
  in.pic.crop_width = 1279;
  EXPECT_EQ(cfg->ApplyInput(in.pic), 0);
  EXPECT_EQ(cfg->VisibleWidth(), 1280);
}

TEST(EncodeConfigObject, ChangeRegionsRaiseLayerFlags) {
  auto cfg = NewConfig(4);
  Seq s = ScreenMode2();
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  // The flags belong to layers, and there are none until a sequence has been derived. The picture
  // used here carries no rectangles, so the regions below are the first ones seen.
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  Input in(1280, 720);
  // 64 x 64 is 4096 of 921600 samples, far below half, so the first report raises the update flag
  // alone.
  in.rects[0] = {0, 0, 64, 64};
  in.change = {in.rects, 1, 0};
  ASSERT_EQ(cfg->ApplyInput(in.pic), 0);
  EXPECT_TRUE(cfg->LayerState(0).region_update);
  EXPECT_FALSE(cfg->LayerState(0).large_change);
  ASSERT_EQ(cfg->ApplyInput(in.pic), 0);  // one still pending
  EXPECT_TRUE(cfg->LayerState(0).large_change);
  // A second object has no region pending, so the large change seen below can come from the area
  // alone: 1280 x 400 = 512000 samples against a half of 460800.
  auto fresh = NewConfig(4);
  ASSERT_EQ(fresh->SetSequence(s.seq), 0);
  ASSERT_EQ(Encode(fresh.get(), 1280, 720), 0);
  in.rects[0] = {0, 0, 1280, 400};  // over half the picture
  ASSERT_EQ(fresh->ApplyInput(in.pic), 0);
  EXPECT_TRUE(fresh->LayerState(0).large_change);
}

TEST(EncodeConfigObject, FrameRatesAndLayerSize) {
  auto cfg = NewConfig(0);
  Seq s = CameraMode1();
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  // The three rates are the input, actual and layer rate. Here the actual rate exceeds the input;
  // in the next array the layer rate does.
  const float bad_actual[3] = {30, 31, 30};
  EXPECT_EQ(cfg->SetFrameRates(bad_actual), st::kEncCfgRatesActual);
  const float bad_layer[3] = {30, 30, 31};
  EXPECT_EQ(cfg->SetFrameRates(bad_layer), st::kEncCfgLayerRate);
  EXPECT_FLOAT_EQ(cfg->Sequence().input_rate, 30);
  EXPECT_EQ(cfg->SetFrameRates(nullptr), st::kEncCfgRatesNull);
  const float good[3] = {60, 50, 50};
  ASSERT_EQ(cfg->SetFrameRates(good), 0);
  EXPECT_FLOAT_EQ(cfg->Sequence().layers[0].nFrameRate, 50);

  qrtEncLayerSizeParam size{};
  size.nWidth = 1920;
  size.nHeight = 1080;
  size.nRefFrameNum = 3;
  // 1920x1080 covers 120 x 68 = 8160 macroblocks, and 18000 / 8160 leaves room for 2 whole
  // pictures. The size and the reference count are judged together, so the refusal must also leave
  // the old size in place.
  EXPECT_EQ(cfg->SetLayerSize(size), st::kEncCfgRefCountLevel);  // level 3.1 holds 2 of them
  EXPECT_EQ(cfg->Sequence().layers[0].stSize.nWidth, 1280);
  size.nRefFrameNum = 2;
  ASSERT_EQ(cfg->SetLayerSize(size), 0);
  EXPECT_EQ(cfg->Sequence().layers[0].stSize.nWidth, 1920);
  size.nWidth = 1921;
  EXPECT_EQ(cfg->SetLayerSize(size), st::kEncCfgSizeOdd);

  auto mode2 = NewConfig(0);
  Seq t = CameraMode2();
  ASSERT_EQ(mode2->SetSequence(t.seq), 0);
  // size still holds the odd width 1921, yet the answer is about the mode: the connect mode is
  // checked before the size.
  EXPECT_EQ(mode2->SetLayerSize(size), st::kEncCfgSizeNotMode1);
}

// Follows a source from attachment to release. The sequence has to be set first, because attaching
// depends on the mode and a new sequence is refused while a source is attached.
TEST(EncodeConfigObject, TranscodingSourceServesOnePicture) {
  auto cfg = NewConfig(0);
  Seq s = CameraMode1();
  ASSERT_EQ(cfg->SetSequence(s.seq), 0);
  qrtTrcExport source;
  ASSERT_EQ(cfg->AttachSource(&source), 0);
  EXPECT_TRUE(cfg->SourceAttached());
  EXPECT_EQ(cfg->SetSequence(s.seq), st::kEncCfgMode1Source);
  qrtEncLayerSizeParam size{};
  size.nWidth = 1280;
  size.nHeight = 720;
  // The sequence asks for 3 references. With a source attached, a size change that brings 2 is
  // refused; giving 3 gets past that rule to the one on the bit rate.
  size.nRefFrameNum = 2;
  EXPECT_EQ(cfg->SetLayerSize(size), st::kEncCfgRefCountSource);
  size.nRefFrameNum = 3;
  EXPECT_EQ(cfg->SetLayerSize(size), st::kEncCfgSizeBitrateSource);
  Input in(1280, 720);  // the crop and rotation of the input go into the source
  // Offsets and sizes are even and stay inside the picture: 6 + 1264 = 1270 and 4 + 706 = 710. All
  // five values differ from those of an uncropped picture, so each copied field is really tested.
  in.pic.crop_x = 6;
  in.pic.crop_y = 4;
  in.pic.crop_width = 1264;
  in.pic.crop_height = 706;
  in.change.nRotation = 1;
  ASSERT_EQ(cfg->ApplyInput(in.pic), 0);
  EXPECT_EQ(std::vector<int>({source.visible_x, source.visible_y, source.visible_width,
                              source.visible_height, source.rotation}),
            std::vector<int>({6, 4, 1264, 706, 1}));
  // Encode applies a second, uncropped input before deriving, so the source must now show that one
  // instead of the earlier crop and rotation.
  ASSERT_EQ(Encode(cfg.get(), 1280, 720), 0);
  EXPECT_EQ(source.visible_width, 1280);
  EXPECT_EQ(source.rotation, 0);
  EXPECT_EQ(cfg->Layer(0)[kQrtSteadyPhaseEnable], 0);  // QoS 2 with a source
  EXPECT_EQ(cfg->Layer(0)[kQrtModeDecisionLevel], 1);
  EXPECT_EQ(cfg->Layer(0)[kQrtRcOptionA], 0);
  cfg->ClosePicture();
  EXPECT_FALSE(cfg->SourceAttached());
  // The size differs from the last one on purpose: had the object kept its pointer to the source,
  // visible_width would now read 640.
  ASSERT_EQ(Encode(cfg.get(), 640, 360), 0);
  EXPECT_EQ(source.visible_width, 1280) << "a detached source is left alone";
  auto screen = NewConfig(4);
  EXPECT_EQ(screen->AttachSource(&source), st::kEncCfgSourceWrongMode);
}

}  // namespace
}  // namespace ns_avc
