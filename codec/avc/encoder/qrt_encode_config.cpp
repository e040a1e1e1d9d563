/*
 * Turns a requested encoding sequence into the numeric settings of the preprocessor, the
 * resolution slots and the layers. SetSequence validates and stores the request; SetFrameRates,
 * SetLayerSize, AttachSource and ApplyInput then change parts of the stored state. Derive compares
 * that state with the last one it derived and, on a difference, runs ClassifySlots, DerivePreproc
 * and DeriveLayer in that order, since the layers read what the first two leave behind.
 * ClosePicture ends a picture by settling the slot states and dropping the source. The free
 * functions hold the level, scaling and reference arithmetic these steps share.
 */
#include "codec/avc/encoder/qrt_encode_config.h"

#include <algorithm>
#include <new>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

// Rows run from the least to the most capable, so a search can stop at the first one that fits.
// nLevelIdx is an index into this table, not a level_idc: row 1 carries 9 yet follows the row with
// 10, because its rate limit is higher (128 against 64).
const qrtEncLevelLimits kQrtEncLevels[kQrtLevelRows] = {
    {1485, 10, 99, 396, 64},
    {1485, 9, 99, 396, 128},
    {3000, 11, 396, 900, 192},
    {6000, 12, 396, 2376, 384},
    {11880, 13, 396, 2376, 768},
    {11880, 20, 396, 2376, 2000},
    {19800, 21, 792, 4752, 4000},
    {20250, 22, 1620, 8100, 4000},
    {40500, 30, 1620, 8100, 10000},
    {108000, 31, 3600, 18000, 14000},
    {216000, 32, 5120, 20480, 20000},
    {245760, 40, 8192, 32768, 20000},
    {245760, 41, 8192, 32768, 50000},
    {491520, 42, 8192, 34816, 50000},
    {589824, 50, 22080, 110400, 135000},
    {983040, 51, 36864, 184320, 240000},
    {2073600, 52, 36864, 184320, 240000},
};

// Returns the first row whose limits all hold, or -1. For 1280x720 at 30 pictures a second there
// are 80 x 45 = 3600 macroblocks and 108000 a second, which row 9 meets exactly. Its 18000
// macroblocks of picture buffer hold 5 references; asking for 6 needs 21600 and moves the choice
// on to row 11.
int qrtChooseLevelRow(int profile_idc, float frame_rate, int aligned_width, int aligned_height,
                      int ref_frames, int32_t bitrate) {
  const int64_t mbw = aligned_width / 16, mbh = aligned_height / 16, mbs = mbw * mbh;
  // The bit rate takes part in the choice for these two profile_idc values alone. A bit rate of 0,
  // as with a fixed QP, passes every row.
  const bool rate_limited = profile_idc == 66 || profile_idc == 77;
  for (int row = 0; row < kQrtLevelRows; ++row) {
    const qrtEncLevelLimits& l = kQrtEncLevels[row];
    if (static_cast<double>(l.max_mbs_per_second) <
        static_cast<double>(frame_rate) * static_cast<double>(mbs))
      continue;
    // Besides the area, each side is bounded by the square root of 8 times the frame limit, which
    // keeps out long, thin pictures: with 1620 macroblocks, 8 x 1620 = 12960 allows at most 113 on
    // a side.
    if (l.max_frame_mbs < mbs || 8 * int64_t{l.max_frame_mbs} < mbw * mbw ||
        8 * int64_t{l.max_frame_mbs} < mbh * mbh)
      continue;
    if (l.max_dpb_mbs < mbs * ref_frames) continue;
    if (rate_limited && 1200 * int64_t{l.max_kbit_rate} < bitrate) continue;
    return row;
  }
  return -1;
}

// Number of pictures of this size that the level's buffer holds, capped at 16. A row outside the
// table, including -1 for an automatic level, uses the last row. At 1920x1080 there are 120 x 68 =
// 8160 macroblocks, so row 11 gives 32768 / 8160 = 4, and the last row gives 22, cut to 16. An
// empty picture gives 0.
int qrtLevelRefLimit(int level_row, int width, int height) {
  const int64_t mbs = int64_t{(width + 15) / 16} * ((height + 15) / 16);
  if (mbs <= 0) return 0;
  const qrtEncLevelLimits& l =
      kQrtEncLevels[level_row < 0 || level_row >= kQrtLevelRows ? kQrtLevelRows - 1 : level_row];
  return static_cast<int>(std::min<int64_t>(16, l.max_dpb_mbs / mbs));
}

// The smaller of w / ref_w and h / ref_h in 16.16 fixed point, so the scaled reference fits on
// both sides; 65536 means no scaling. The ratios are compared by cross-multiplying in 64 bits,
// which avoids rounding. Fitting 1920x1200 into 1280x720 picks the height: 720 x 65536 / 1200 =
// 39321. Both reference sides must be above zero.
int32_t qrtScaleQ16(int w, int h, int ref_w, int ref_h) {
  if (int64_t{ref_w} * h < int64_t{ref_h} * w)
    return static_cast<int32_t>(int64_t{h} * 65536 / ref_h);
  return static_cast<int32_t>(int64_t{w} * 65536 / ref_w);
}

namespace {

constexpr int Even(int x) { return (x + 1) & ~1; }
constexpr int Align16(int x) { return (x + 15) & ~15; }

}  // namespace

void qrtDerivePreprocGeometry(int top_width, int top_height, int visible_width, int visible_height,
                              int rotation, qrtEncPreprocConfig* pp) {
  const int wt = Even(top_width), ht = Even(top_height);
  // Rotations 1 and 3 exchange the sides, so the scale is taken against the picture as it stands
  // after turning.
  const bool swap = rotation == 1 || rotation == 3;
  const int wi = swap ? visible_height : visible_width, hi = swap ? visible_width : visible_height;
  const int32_t scale = qrtScaleQ16(wt, ht, wi, hi);
  // Adding half a unit makes up for the truncated scale: 39321 x 1920 comes out just below 1152 x
  // 65536 and would truncate to 1151 without it.
  const int sw = Even(static_cast<int>((int64_t{scale} * wi + 0x8000) >> 16));
  const int sh = Even(static_cast<int>((int64_t{scale} * hi + 0x8000) >> 16));
  const bool w_grid = Align16(sw) == Align16(wt), h_grid = Align16(sh) == Align16(ht);
  // Set when a scaled side differs from the target but shares its 16-sample grid size, or when
  // both sides land on the target grid and the input already has one of its aligned sides. An
  // unrotated input equal to the target gives 1; 1366x768 into 1280x720 lands exactly but shares
  // no aligned side with it and gives 0.
  const bool fit = (sw != wt && w_grid) || (sh != ht && h_grid) ||
                   (w_grid && h_grid && (Align16(wt) == Align16(wi) || Align16(ht) == Align16(hi)));
  (*pp)[kQrtPpScaleQ16] = scale;
  (*pp)[kQrtPpGridFit] = fit ? 1 : 0;
  (*pp)[kQrtPpAlignedWidth] = Align16(wt);
  (*pp)[kQrtPpAlignedHeight] = Align16(ht);
  pp->v[4] = pp->v[5] = 0;
  (*pp)[kQrtPpWidth] = wt;
  (*pp)[kQrtPpHeight] = ht;
}

// Finds the first slot, starting at from, that either matches the aligned size exactly or has a
// larger area; the sides are not compared one by one. Callers pass the slot after the last one
// taken, so layers occupy rising slots. Returns -1 when none is left.
int qrtFitSlot(int width, int height, int from) {
  const int64_t w = Align16(width), h = Align16(height);
  for (int slot = std::max(0, from); slot < 4; ++slot) {
    const qrtEncSlotSize& s = kQrtEncSlots[slot];
    if ((w == s.width && h == s.height) || w * h < int64_t{s.width} * s.height) return slot;
  }
  return -1;
}

// Cuts the requested count to what the level, the encoder and the usage's reference structure can
// hold. usage indexes tables here without a check, so the caller must have limited it first.
int qrtCapRefFrames(unsigned usage, int connect_mode, int level_limit, int requested) {
  int refs = std::min({level_limit, requested, kQrtEncMaxRefFrames});
  if (connect_mode == 1) return refs;
  if (qrtIsScreenUsage(usage)) return std::min(refs, kQrtUsageLongTermCount[usage] + 1);
  const int tmax = kQrtUsageMaxTemporalLayers[usage];
  // Half the temporal span of the usage's largest layer count, at least 1: with 3 temporal layers
  // (1 << 2) / 2 = 2, with 1 layer the 0 becomes 1. It goes by the usage's maximum, not by the
  // layer count in use.
  const int need = std::max(1, (1 << (tmax - 1)) / 2);
  const int long_term = connect_mode == 0 || connect_mode == 2 ? kQrtUsageLongTermCount[usage] : 0;
  return std::min(refs, need + long_term);
}

// Gives the highest long-term index, with -1 for none, and the interval in pictures. Screen usages
// keep what the temporal layers and one more picture leave of the references, in control mode 1
// only. temporal_layers must be at least 1, or the shift below has a negative count.
qrtEncLongTermPlan qrtPlanLongTerm(unsigned usage, int connect_mode, int ref_frames,
                                   int temporal_layers, int ref_ctrl_mode, float frame_rate) {
  if (qrtIsScreenUsage(usage))
    return {ref_ctrl_mode == 1 ? ref_frames - temporal_layers - 1 : -1, 8};
  const int period = (1 << (temporal_layers - 1)) & 0xff;
  // References the temporal structure takes for itself: 1 for periods of 1 and 2, then half the
  // period, so 2 for a period of 4.
  const int span = (period & 0xfe) <= 2 ? 1 : period / 2;
  const int count =
      (connect_mode <= 2 ? kQrtUsageLongTermCount[usage] : 0) + (connect_mode == 1 ? 1 : 0);
  // Fewer references than the temporal span leave no long-term index (not a wrapped byte).
  const int max_idx = std::min(count, std::max(0, ref_frames - span)) - 1;
  // Three quarters of a second counted in temporal periods and rounded. At 30 pictures a second
  // with a period of 4, 22.5 / 4 = 5.625 becomes 6, so the interval is 24 pictures; working in
  // whole periods keeps it a multiple of the period, unless the minimum of 8 takes over.
  const int per_period =
      static_cast<int>(static_cast<double>(frame_rate) * 750 / period / 1000 + 0.5);
  return {max_idx, std::max(8, period * per_period)};
}

}  // namespace ns_avc

// ---------------------------------------------------------------------------------------------
// The configuration object.

namespace ns_avc {
namespace {

constexpr int EvenUp(int x) { return (x + 1) & ~1; }
constexpr int Align16Up(int x) { return (x + 15) & ~15; }
constexpr uint8_t kProfileIdc[3] = {66, 77, 100};

// Compares field by field because nTemporalFrameRate points into each sequence's own array and
// would differ between equal sequences. The rates come in separately and count just up to the
// temporal layers in use. A field added to the layer record has to be added here as well, or
// Derive takes a change in it for no change.
bool SameLayer(const qrtEncLayerParam& a, const float* ra, const qrtEncLayerParam& b,
               const float* rb) {
  if (a.stSize.nWidth != b.stSize.nWidth || a.stSize.nHeight != b.stSize.nHeight ||
      a.nFrameRate != b.nFrameRate || a.nProfileIdx != b.nProfileIdx ||
      a.nLevelIdx != b.nLevelIdx || a.nCodedMbRate != b.nCodedMbRate ||
      a.nStaticMbRate != b.nStaticMbRate || a.nTemporalLayerNum != b.nTemporalLayerNum ||
      a.nBitrate != b.nBitrate || a.nFixQp != b.nFixQp ||
      a.stRandomAccessCtrl.nInterval != b.stRandomAccessCtrl.nInterval ||
      a.stRandomAccessCtrl.nKind != b.stRandomAccessCtrl.nKind ||
      a.stRandomAccessCtrl.nIntraQp != b.stRandomAccessCtrl.nIntraQp ||
      a.stReferenceFrameCtrl.nRefFrameNum != b.stReferenceFrameCtrl.nRefFrameNum ||
      a.stReferenceFrameCtrl.nRefCtrlValue != b.stReferenceFrameCtrl.nRefCtrlValue ||
      a.stReferenceFrameCtrl.nRefCtrlMode != b.stReferenceFrameCtrl.nRefCtrlMode ||
      a.nLayerQosLevel != b.nLayerQosLevel || a.nLayerComplexityLevel != b.nLayerComplexityLevel ||
      a.nSliceBytes != b.nSliceBytes)
    return false;
  for (int j = 0; j < a.nTemporalLayerNum && j < kQrtEncMaxTemporalLayers; ++j)
    if (ra[j] != rb[j]) return false;
  return true;
}

}  // namespace

qrtEncSequence::qrtEncSequence() { Reset(); }

// After a layer is copied its rate pointer still refers to the other sequence's array, so it is
// turned back to this object's own; otherwise it would dangle once a scratch copy goes out of
// scope.
qrtEncSequence& qrtEncSequence::operator=(const qrtEncSequence& o) {
  input_rate = o.input_rate;
  actual_rate = o.actual_rate;
  connect_mode = o.connect_mode;
  source_level = o.source_level;
  seq_qos = o.seq_qos;
  layer_num = o.layer_num;
  for (int i = 0; i < kQrtEncMaxSpatialLayers; ++i) {
    layers[i] = o.layers[i];
    layers[i].nTemporalFrameRate = rates[i];
    for (int j = 0; j < kQrtEncMaxTemporalLayers; ++j) rates[i][j] = o.rates[i][j];
  }
  return *this;
}

bool qrtEncSequence::operator==(const qrtEncSequence& o) const {
  if (input_rate != o.input_rate || actual_rate != o.actual_rate ||
      connect_mode != o.connect_mode || source_level != o.source_level || seq_qos != o.seq_qos ||
      layer_num != o.layer_num)
    return false;
  for (int i = 0; i < kQrtEncMaxSpatialLayers; ++i)
    if (!SameLayer(layers[i], rates[i], o.layers[i], o.rates[i])) return false;
  return true;
}

// A connect_mode of -1 means that no sequence is set: Derive then does nothing, and as the
// previous state it differs from every valid mode, which ClassifySlots uses to force a rebuild.
void qrtEncSequence::Reset() {
  input_rate = actual_rate = 0;
  connect_mode = -1;
  source_level = seq_qos = 0;
  layer_num = 0;
  for (int i = 0; i < kQrtEncMaxSpatialLayers; ++i) {
    layers[i] = qrtEncLayerParam{};
    layers[i].nLevelIdx = -1;
    layers[i].nTemporalFrameRate = rates[i];
    for (float& r : rates[i]) r = 0;
  }
}

// Returns null when either the object or its helper cannot be made. A null helper that comes with
// a success status is reported as lack of memory, so a null result does not arrive with success.
// status may be null.
qrtCEncodeConfig* qrtCEncodeConfig::Create(qrtStatus* status) {
  auto* c = new (std::nothrow) qrtCEncodeConfig();
  qrtStatus st = c ? 0 : ns_status::kEncCfgNoMemory;
  if (c) {
    c->helper_ = qrtCTrcVidHelper::Create(1, &st);
    if (!c->helper_) {
      delete c;
      c = nullptr;
      if (qrtSucceeded(st)) st = ns_status::kEncCfgNoMemory;
    }
  }
  if (status) *status = st;
  return c;
}

qrtCEncodeConfig::~qrtCEncodeConfig() { delete helper_; }

// Copies the caller's record into a sequence that owns its rates, so the caller's arrays are not
// needed after the call. Both counts are checked before they index the fixed arrays. The low byte
// of nConnectMode is the mode, and the flags are masked out of the same field.
qrtStatus qrtCEncodeConfig::SetSequence(const qrtEncSeqParam& rec) {
  namespace st = ns_status;
  if (rec.nSpatialLayerNum < 1 || rec.nSpatialLayerNum > kQrtEncMaxSpatialLayers)
    return st::kEncCfgLayerCount;
  if (!rec.pLayers) return st::kEncCfgNoLayers;
  qrtEncSequence seq;
  seq.input_rate = rec.nInputFrameRate;
  seq.actual_rate = rec.nActualFrameRate;
  seq.connect_mode = rec.nConnectMode & 0xff;
  seq.source_level = rec.nSourceLevel;
  seq.seq_qos = rec.nSeqQosLevel;
  seq.layer_num = rec.nSpatialLayerNum;
  for (int i = 0; i < rec.nSpatialLayerNum; ++i) {
    const qrtEncLayerParam& l = rec.pLayers[i];
    if (l.nTemporalLayerNum < 1 || l.nTemporalLayerNum > kQrtEncMaxTemporalLayers)
      return st::kEncCfgTemporalCount;
    if (!l.nTemporalFrameRate) return st::kEncCfgNoTemporalRates;
    seq.layers[i] = l;
    seq.layers[i].nTemporalFrameRate = seq.rates[i];
    for (int j = 0; j < l.nTemporalLayerNum; ++j) seq.rates[i][j] = l.nTemporalFrameRate[j];
  }
  // Unused layers get fixed contents because operator== compares the whole layer array, not just
  // the first layer_num entries.
  for (int i = rec.nSpatialLayerNum; i < kQrtEncMaxSpatialLayers; ++i) {
    seq.layers[i] = qrtEncLayerParam{};
    seq.layers[i].nTemporalFrameRate = seq.rates[i];
  }
  return SetSequence(seq, rec.nConnectMode & kQrtConnectFlagsMask);
}

qrtStatus qrtCEncodeConfig::SetSequence(const qrtEncSequence& seq_in, int32_t flags) {
  // Validated on a scratch copy and kept only when valid: a refused record never reaches the
  // derivation (a level index outside the table would be read there).
  qrtEncSequence seq = seq_in;
  // Validate fills these while it is still checking, so they are collected in locals too; a
  // refusal halfway leaves the stored limits and indices matching the sequence that stays in
  // force.
  uint8_t limits[kQrtEncMaxSpatialLayers] = {};
  int fastest = 0, slowest = 0;
  bool all_bitrate = true;
  const qrtStatus s = Validate(&seq, flags, limits, &fastest, &slowest, &all_bitrate);
  if (qrtFailed(s)) return s;
  cur_ = seq;
  connect_flags_ = flags;
  std::memcpy(ref_limit_, limits, sizeof limits);
  fastest_ = fastest;
  slowest_ = slowest;
  all_bitrate_ = all_bitrate;
  return 0;
}

// Returns the status of the first rule broken. It can also change the sequence: for screen usages
// it may lower the temporal layer count and switch off the reference control mode, which is why it
// works on a copy. The order matters, as later checks use indices and counts that earlier ones
// have bounded.
qrtStatus qrtCEncodeConfig::Validate(qrtEncSequence* s, int32_t flags, uint8_t* limits,
                                     int* fastest, int* slowest, bool* all_bitrate) const {
  namespace st = ns_status;
  const unsigned u = usage_ < kQrtEncUsageCount ? usage_ : 0;
  const bool screen = qrtIsScreenUsage(u);
  const int m = s->connect_mode;
  if (s->actual_rate > s->input_rate) return st::kEncCfgActualRate;
  if (m > 3 || m < 0) return st::kEncCfgConnectMode;
  if (m == 1 && (flags & kQrtConnectFlagStats)) return st::kEncCfgMode1StatsFlag;
  if (m > 0 && (flags & kQrtConnectFlagBoost)) return st::kEncCfgBoostFlagMode;
  if (m == 1 && source_attached_) return st::kEncCfgMode1Source;
  if (s->source_level > 1) return st::kEncCfgSourceLevel;
  if (u >= 2 && s->source_level != 1) return st::kEncCfgSourceLevelUsage;
  if (m <= 1 && s->source_level != 1) return st::kEncCfgSourceLevelMode;
  // The table entry is a bit mask with one bit per QoS level: a mask of 6 would admit levels 1 and
  // 2. The test against 7 comes first to bound the shift.
  if (s->seq_qos > 7 || !((kQrtUsageQosLevels[u] >> s->seq_qos) & 1)) return st::kEncCfgSeqQos;
  if (m == 1 && s->seq_qos != 2) return st::kEncCfgSeqQosMode1;
  if (s->layer_num > kQrtUsageMaxSpatialLayers[u]) return st::kEncCfgLayersUsage;
  if (m <= 2 && s->layer_num > 1) return st::kEncCfgLayersMode;

  *fastest = *slowest = 0;
  *all_bitrate = true;
  // Start values for the search below. Its comparisons are strict, so among layers with equal
  // rates the lowest index is kept.
  float fastest_rate = 0, slowest_rate = 100;
  int slot = -1;
  for (int i = 0; i < s->layer_num; ++i) {
    qrtEncLayerParam& l = s->layers[i];
    float* rates = s->rates[i];
    const int w = l.stSize.nWidth, h = l.stSize.nHeight;
    // a. Geometry.
    if (w <= 0 || h <= 0) return st::kEncCfgSizeNotPositive;
    if ((w | h) & 1) return st::kEncCfgSizeOdd;
    if (m <= 1) {
      // Divides down, so a partial macroblock does not count here: a width of 1928 gives 120. The
      // limits agree with the last level row, 36864 macroblocks in all and 8 x 36864 = 294912 for
      // the square of a side.
      const int64_t mbw = w / 16, mbh = h / 16;
      if (mbw * mbh > 36864) return st::kEncCfgSizeMbs;
      if (mbw * mbw > 294912) return st::kEncCfgSizeWidthSquared;
      if (mbh * mbh > 294912) return st::kEncCfgSizeHeightSquared;
    }
    // b. Resolution slot.
    if (m == 3) {
      // The slots must rise from layer to layer, so a layer that follows one in the last slot has
      // nowhere to go.
      if (slot + 1 >= 4) return st::kEncCfgSlotsUsed;
      slot = qrtFitSlot(w, h, slot + 1);
      if (slot < 0) return st::kEncCfgNoSlot;
    }
    // c. Frame rate.
    if (!(l.nFrameRate > 0) || l.nFrameRate > s->input_rate) return st::kEncCfgLayerRate;
    if (l.nFrameRate > fastest_rate) fastest_rate = l.nFrameRate, *fastest = i;
    if (l.nFrameRate < slowest_rate) slowest_rate = l.nFrameRate, *slowest = i;
    // d, e. Profile and level.
    if (l.nProfileIdx < 0 || l.nProfileIdx > 2) return st::kEncCfgProfile;
    if (m == 1 && l.nProfileIdx != 2) return st::kEncCfgProfileMode1;
    if (l.nLevelIdx < -1 || l.nLevelIdx >= kQrtLevelRows) return st::kEncCfgLevel;
    // Mode 0 reads the level table by nLevelIdx a few lines below, where -1 would index before its
    // first row.
    if (l.nLevelIdx == -1 && m == 0) return st::kEncCfgLevelAutoMode0;
    // f. Macroblock rates (mode 0 has an explicit level).
    if (m > 0) {
      if (l.nCodedMbRate || l.nStaticMbRate) return st::kEncCfgMbRatesMode;
    } else if (l.nStaticMbRate) {
      if (!l.nCodedMbRate) return st::kEncCfgCodedMbRateZero;
      if (l.nStaticMbRate < static_cast<uint32_t>(kQrtEncLevels[l.nLevelIdx].max_mbs_per_second))
        return st::kEncCfgStaticBelowLevel;
      if (l.nStaticMbRate < l.nCodedMbRate) return st::kEncCfgStaticBelowCoded;
    }
    // g. The level's reference limit.
    if (int64_t{(w + 15) / 16} * ((h + 15) / 16) == 0) return st::kEncCfgNoMacroblocks;
    // With an automatic level this is the last row's limit, the most generous one, as the actual
    // row is chosen later in DeriveLayer.
    const int limit = qrtLevelRefLimit(l.nLevelIdx, w, h);
    // h. Screen content with feedback-chosen references: fewer temporal layers when the level,
    // or the layer's own reference count, holds too few references for them (each temporal
    // level needs its long-term and short-term slots, or every picture would be refused).
    int& ref_mode = l.stReferenceFrameCtrl.nRefCtrlMode;
    const int usable = std::min<int>(limit, l.stReferenceFrameCtrl.nRefFrameNum);
    if (screen && m >= 2 && ref_mode && usable < 10) {
      // References needed, indexed by the number of temporal layers. With 8 usable references, 4
      // layers need 9 and are cut to 3, which need 7.
      static constexpr int kNeed[6] = {0, 0, 6, 7, 9, 11};
      while (l.nTemporalLayerNum > 1 && usable < kNeed[l.nTemporalLayerNum]) {
        // Drops the lowest rate and moves the others down, so the last entry stays the full rate:
        // 7.5, 15, 30 becomes 15, 30. The later check of the last rate against nFrameRate relies
        // on this.
        for (int j = 1; j < l.nTemporalLayerNum; ++j) rates[j - 1] = rates[j];
        rates[l.nTemporalLayerNum - 1] = 0;
        --l.nTemporalLayerNum;
      }
      // Pairs with the screen rule under m, which demands a reference control mode when the limit
      // is above 2; below that the mode is switched off instead of refused.
      if (l.nTemporalLayerNum == 1 && limit < 3) ref_mode = 0;
    }
    // i. Temporal structure.
    const int t = l.nTemporalLayerNum;
    // The temporal count above is read after the reduction, so these checks see the final
    // structure.
    const int refs = l.stReferenceFrameCtrl.nRefFrameNum;
    if (t < 1 || t > kQrtUsageMaxTemporalLayers[u]) return st::kEncCfgTemporalUsage;
    if (m <= 1 && t != 1) return st::kEncCfgTemporalMode;
    if (screen && rates[t - 1] != l.nFrameRate) return st::kEncCfgTemporalLastRate;
    // Screen usages need one reference for each temporal layer, and two more with a control mode:
    // 3 layers need 3 or 5.
    if (screen && refs < (ref_mode ? t + 2 : t)) return st::kEncCfgScreenRefsTemporal;
    // Other usages need half the temporal span, at least 1, plus one with a control mode: 4 layers
    // give 8 / 2 = 4, or 5.
    if (!screen && refs < std::max(1, (1 << (t - 1)) / 2) + (ref_mode ? 1 : 0))
      return st::kEncCfgCameraRefsTemporal;
    // j. Bit rate or fixed QP.
    if (l.nBitrate > 0 ? l.nFixQp != -1 : (l.nBitrate < 0 || l.nFixQp < 0 || l.nFixQp > 51))
      return st::kEncCfgBitrateQp;
    if (screen && m >= 2 && l.nBitrate) return st::kEncCfgScreenBitrate;
    // A single layer with a fixed QP clears this for the whole sequence; DerivePreproc reads it
    // when it decides on scroll detection.
    if (!l.nBitrate) *all_bitrate = false;
    // k. Random access.
    const qrtEncRandomAccessCtrl& ra = l.stRandomAccessCtrl;
    if (ra.nInterval < 0) return st::kEncCfgRaInterval;
    if (ra.nKind > 1) return st::kEncCfgRaKind;
    if (ra.nIntraQp < -1 || ra.nIntraQp > 51) return st::kEncCfgRaIntraQp;
    if (!screen && ra.nInterval && ra.nKind) return st::kEncCfgRaCamera;
    // l. Reference count.
    if (refs < 1 || refs > 16) return st::kEncCfgRefCount;
    if (m <= 1 && refs > limit) return st::kEncCfgRefCountLevel;
    if (source_attached_ && (refs < 3 || refs > 11)) return st::kEncCfgRefCountSource;
    // m. Reference control.
    if (screen && m >= 2 && limit > 2 && !ref_mode) return st::kEncCfgScreenRefCtrl;
    if (!screen && m == 3 && ref_mode) return st::kEncCfgCameraMode3RefCtrl;
    if (refs == 1 && !screen && !l.stReferenceFrameCtrl.nRefCtrlValue)
      return st::kEncCfgOneRefValue;
    if (m == 1 && !l.stReferenceFrameCtrl.nRefCtrlValue) return st::kEncCfgMode1RefValue;
    // n. QoS and complexity.
    if (l.nLayerQosLevel > 7 || !((kQrtUsageQosLevels[u] >> l.nLayerQosLevel) & 1))
      return st::kEncCfgLayerQos;
    if (m == 1 && l.nLayerQosLevel != 2) return st::kEncCfgLayerQosMode1;
    if (l.nLayerComplexityLevel > 1) return st::kEncCfgComplexity;
    if (m <= 1 && l.nLayerComplexityLevel != 1) return st::kEncCfgComplexityMode;
    limits[i] = static_cast<uint8_t>(limit);
  }
  if (screen && m >= 1 && s->layers[*fastest].nFrameRate != s->input_rate)
    return st::kEncCfgScreenFastest;
  // Lower layers are scaled down from the top layer's picture on both sides (the down-scaler
  // shrinks both), or copied when they have its size.
  if (m == 3) {
    const qrtEncSize& top = s->layers[s->layer_num - 1].stSize;
    for (int i = 0; i + 1 < s->layer_num; ++i) {
      const qrtEncSize& l = s->layers[i].stSize;
      const bool same = l.nWidth == top.nWidth && l.nHeight == top.nHeight;
      if (!same && (l.nWidth >= top.nWidth || l.nHeight >= top.nHeight))
        return st::kEncCfgLayerSideKept;
    }
  }
  return 0;
}

// values holds the input rate, the actual rate and then one rate for each layer of the current
// sequence, so it must have 2 + layer_num entries. The fastest and slowest layers are found again,
// since new rates can change which layers they are.
qrtStatus qrtCEncodeConfig::SetFrameRates(const float* values) {
  namespace st = ns_status;
  if (!values) return st::kEncCfgRatesNull;
  // Applied to a copy and kept only when every rate is acceptable.
  qrtEncSequence seq = cur_;
  seq.input_rate = values[0];
  seq.actual_rate = values[1];
  if (seq.actual_rate > seq.input_rate) return st::kEncCfgRatesActual;
  int fastest = 0, slowest = 0;
  float fastest_rate = 0, slowest_rate = 100;
  for (int i = 0; i < seq.layer_num; ++i) {
    const float r = values[2 + i];
    if (!(r > 0) || r > seq.input_rate) return st::kEncCfgLayerRate;
    seq.layers[i].nFrameRate = r;
    if (r > fastest_rate) fastest_rate = r, fastest = i;
    if (r < slowest_rate) slowest_rate = r, slowest = i;
  }
  const int m = seq.connect_mode;
  if (qrtIsScreenUsage(usage_) && m >= 1 && m <= 3 && seq.layer_num > 0 &&
      seq.layers[fastest].nFrameRate != seq.input_rate)
    return st::kEncCfgRatesScreenFastest;
  cur_ = seq;
  fastest_ = fastest;
  slowest_ = slowest;
  return 0;
}

// Changes the size and reference count of a running mode 1 sequence without a full SetSequence.
// The level's reference limit depends on the size and is worked out anew: row 11 allows 32768 /
// 3600 = 9 references at 1280x720 but 4 at 1920x1080.
qrtStatus qrtCEncodeConfig::SetLayerSize(const qrtEncLayerSizeParam& rec) {
  namespace st = ns_status;
  if (cur_.connect_mode != 1) return st::kEncCfgSizeNotMode1;
  if (cur_.layer_num != 1) return st::kEncCfgSizeNotOneLayer;
  const int w = rec.nWidth, h = rec.nHeight, refs = rec.nRefFrameNum;
  // Checked before anything is kept (mode 1 has an explicit level).
  if (w <= 0 || h <= 0) return st::kEncCfgSizeNotPositive;
  if ((w | h) & 1) return st::kEncCfgSizeOdd;
  const int64_t mbw = w / 16, mbh = h / 16;
  if (mbw * mbh > 36864) return st::kEncCfgSizeMbs;
  if (mbw * mbw > 294912) return st::kEncCfgSizeWidthSquared;
  if (mbh * mbh > 294912) return st::kEncCfgSizeHeightSquared;
  const qrtEncLayerParam& l = cur_.layers[0];
  const int limit = qrtLevelRefLimit(l.nLevelIdx, w, h);
  if (refs < 1 || refs > 16) return st::kEncCfgRefCount;
  if (refs > limit) return st::kEncCfgRefCountLevel;
  if (source_attached_ && (refs < 3 || refs > 11)) return st::kEncCfgRefCountSource;
  if (source_attached_ && l.nBitrate > 0) return st::kEncCfgSizeBitrateSource;
  cur_.layers[0].stSize = {w, h};
  cur_.layers[0].stReferenceFrameCtrl.nRefFrameNum = static_cast<uint8_t>(refs);
  ref_limit_[0] = static_cast<uint8_t>(limit);
  return 0;
}

// Links a source to the helper's import record for the next picture. It needs mode 1 and usage 0
// or 1, so the sequence has to be set first. A failure returns before any member here has changed.
// ClosePicture drops the link, so a source must be attached again for each picture that uses one.
qrtStatus qrtCEncodeConfig::AttachSource(qrtTrcExport* source) {
  namespace st = ns_status;
  if (cur_.connect_mode != 1 || usage_ > 1) return st::kEncCfgSourceWrongMode;
  const qrtStatus s = helper_->SetState(1);
  if (qrtFailed(s)) return s;
  qrtTrcImport* im = helper_->Import();
  if (!im) return st::kEncCfgSourceNoRecord;
  // The address inside the record is kept, not just the source, so that ClosePicture can clear the
  // record itself.
  source_slot_ = &im->source;
  *source_slot_ = source;
  source_ = source;
  source_attached_ = true;
  return 0;
}

qrtStatus qrtCEncodeConfig::ApplyInput(const qrtPicture& pic) {
  namespace st = ns_status;
  if (pic.width <= 0 || pic.height <= 0) return st::kEncCfgInputSize;
  if ((pic.width | pic.height) & 1) return st::kEncCfgInputOdd;
  if (pic.crop_x < 0 || pic.crop_y < 0 || pic.crop_x >= pic.width || pic.crop_y >= pic.height ||
      pic.crop_width <= 0 || pic.crop_height <= 0 || pic.crop_width > pic.width - pic.crop_x ||
      pic.crop_height > pic.height - pic.crop_y)
    return st::kEncCfgInputCrop;
  // Usages 0 and 1 need an even visible size and take no change rectangles; the others accept odd
  // sizes, which are rounded up below, 1365 to 1366.
  const bool camera_live = usage_ <= 1;
  if (camera_live && ((pic.crop_width | pic.crop_height) & 1)) return st::kEncCfgInputVisibleOdd;
  const auto* change = static_cast<const qrtEncChangeInfo*>(pic.aux);
  if (!change) return st::kEncCfgInputNoChanges;
  if (change->nRectNum < 0) return st::kEncCfgInputRectCount;
  int64_t area = 0;
  if (camera_live) {
    if (change->nRectNum > 0) return st::kEncCfgInputRectsRefused;
  } else if (change->nRectNum > 0) {
    if (!change->pRects) return st::kEncCfgInputNoRects;
    for (int i = 0; i < change->nRectNum; ++i) {
      const qrtEncRect& r = change->pRects[i];
      // Rectangles are relative to the visible area. Subtracting the position from the limit
      // avoids the overflow that adding position and size could cause: with a visible width of
      // 1280 and x = 100, widths up to 1180 pass.
      if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.width > pic.crop_width - r.x ||
          r.height > pic.crop_height - r.y)
        return st::kEncCfgInputRectOutside;
      // Overlapping rectangles count more than once, so the sum can exceed the area really
      // changed.
      area += int64_t{r.width} * r.height;
    }
  }
  if (change->nRotation < 0 || change->nRotation > 3) return st::kEncCfgInputRotation;
  crop_x_ = pic.crop_x;
  crop_y_ = pic.crop_y;
  visible_w_ = EvenUp(pic.crop_width);
  visible_h_ = EvenUp(pic.crop_height);
  rect_count_ = change->nRectNum;
  rotation_ = change->nRotation;
  if (source_attached_ && source_) {
    source_->visible_x = crop_x_;
    source_->visible_y = crop_y_;
    source_->visible_width = visible_w_;
    source_->visible_height = visible_h_;
    source_->rotation = rotation_;
  }
  if (rect_count_ > 0) {
    // More than half of the whole picture, not of the visible part: for 1280x720 that is above
    // 460800 samples.
    const bool large = area > int64_t{pic.width} * pic.height / 2;
    // Before the first derivation the sequence just set names the layers.
    const int layers = std::min(std::max(layer_count_, cur_.layer_num), kQrtEncMaxSpatialLayers);
    for (int i = 0; i < layers; ++i) {
      qrtEncLayerState& ls = state_[i];
      // Reads region_update before the next line sets it. If an earlier input's update is still
      // pending, two sets of changes have come together and are treated as one large change.
      ls.large_change = ls.large_change || large || ls.region_update;
      ls.region_update = true;
    }
  }
  return 0;
}

// Brings the derived settings up to date and returns at once when nothing they depend on has
// changed. It works on the stored sequence, so a setter's effect shows in the derived values after
// the next call.
qrtStatus qrtCEncodeConfig::Derive() {
  // A rebuild still pending (the last picture failed after one) derives everything again.
  if (!recreate_ && cur_ == prev_ && connect_flags_ == prev_connect_flags_ &&
      visible_w_ == prev_visible_w_ && visible_h_ == prev_visible_h_ &&
      rotation_ == prev_rotation_ && source_attached_ == prev_source_attached_)
    return 0;
  if (cur_.connect_mode < 0) return 0;  // no sequence yet
  ClassifySlots();
  DerivePreproc();
  // prev_ still holds the last derived sequence during this loop, and DeriveLayer compares against
  // it.
  for (int i = 0; i < cur_.layer_num; ++i) {
    const qrtStatus s = DeriveLayer(i);
    if (qrtFailed(s)) return s;
  }
  // Recorded after the last layer has succeeded. A failure above leaves the old snapshot, so the
  // next call sees the difference and derives again.
  prev_ = cur_;
  prev_connect_flags_ = connect_flags_;
  prev_visible_w_ = visible_w_;
  prev_visible_h_ = visible_h_;
  prev_rotation_ = rotation_;
  prev_source_attached_ = source_attached_;
  layer_count_ = cur_.layer_num;
  return 0;
}

namespace {

// Reports one difference, the grid before the profile and the profile before the reference count.
// A layer that changes its grid and its profile together is reported as a grid change.
uint8_t CompareLayers(const qrtEncLayerParam& now, const qrtEncLayerParam& before) {
  // Whole macroblocks: a width of 1282 after 1280 keeps the grid, 1296 changes it.
  if (now.stSize.nWidth / 16 != before.stSize.nWidth / 16 ||
      now.stSize.nHeight / 16 != before.stSize.nHeight / 16)
    return kQrtSlotGridChanged;
  if (now.nProfileIdx != before.nProfileIdx) return kQrtSlotProfileChanged;
  if (now.stReferenceFrameCtrl.nRefFrameNum != before.stReferenceFrameCtrl.nRefFrameNum)
    return kQrtSlotRefCountChanged;
  return kQrtSlotUnchanged;
}

}  // namespace

// Gives each of the four slots a state for the coming picture and the layer it carries, or -1 for
// none. Modes up to 2 use slot 0 whatever the picture size; mode 3 places layers by size.
void qrtCEncodeConfig::ClassifySlots() {
  for (int8_t& l : slot_layer_) l = -1;
  // Emptying prev_ sets its mode to -1, which cannot equal the current one, so a rebuild still
  // pending goes through the mode change path below.
  if (recreate_) prev_.Reset();
  const int m = cur_.connect_mode;
  auto take_new = [&](int slot, int layer) {
    slot_state_[slot] = kQrtSlotNew;
    slot_layer_[slot] = static_cast<int8_t>(layer);
    slot_used_[slot] = true;
    // A stored rate of 0 makes DeriveLayer's 5 % test succeed for every positive rate, so a layer
    // in a new slot starts with fresh frame timing.
    layer_cfg_[layer].SetFrameRate(0);
  };
  // A mode change discards all slots and marks the ones in use as new. recreate_ stays set until
  // ClosePicture, so a picture that fails before then leads to another rebuild.
  if (m != prev_.connect_mode) {
    recreate_ = true;
    for (int s = 0; s < 4; ++s) slot_state_[s] = kQrtSlotNone, slot_used_[s] = false;
    if (m <= 2) {
      take_new(0, 0);
      return;
    }
    int cursor = 0;
    for (int i = 0; i < cur_.layer_num; ++i) {
      const int slot =
          qrtFitSlot(cur_.layers[i].stSize.nWidth, cur_.layers[i].stSize.nHeight, cursor);
      if (slot < 0) continue;
      take_new(slot, i);
      cursor = slot + 1;
    }
    return;
  }
  recreate_ = false;
  if (m <= 2) {
    slot_state_[0] = CompareLayers(cur_.layers[0], prev_.layers[0]);
    slot_layer_[0] = 0;
    slot_used_[0] = true;
    return;
  }
  auto pass_over = [&](int slot) {
    // A slot that was in use is reported as removed once; with slot_used_ cleared, the next pass
    // finds it empty.
    slot_state_[slot] = slot_used_[slot] ? kQrtSlotRemoved : kQrtSlotNone;
    slot_used_[slot] = false;
  };
  int cursor = 0;
  for (int i = 0; i < cur_.layer_num; ++i) {
    const int slot =
        qrtFitSlot(cur_.layers[i].stSize.nWidth, cur_.layers[i].stSize.nHeight, cursor);
    if (slot < 0) continue;
    // Slots skipped between two layers, and after the loop those behind the last layer, no longer
    // carry one and have to be released.
    for (int s = cursor; s < slot; ++s) pass_over(s);
    if (!slot_used_[slot]) {
      take_new(slot, i);
    } else {
      slot_state_[slot] = CompareLayers(cur_.layers[i], prev_.layers[i]);
      slot_layer_[slot] = static_cast<int8_t>(i);
    }
    cursor = slot + 1;
  }
  for (int s = cursor; s < 4; ++s) pass_over(s);
}

// Works from the top layer, whose size the lower layers are scaled down from, so the sequence must
// have at least one layer.
void qrtCEncodeConfig::DerivePreproc() {
  pp_ = qrtEncPreprocConfig{};
  const qrtEncLayerParam& top = cur_.layers[cur_.layer_num - 1];
  // Before the first input the top layer stands for the visible size.
  const int vw = visible_w_ > 0 ? visible_w_ : EvenUp(top.stSize.nWidth);
  const int vh = visible_h_ > 0 ? visible_h_ : EvenUp(top.stSize.nHeight);
  qrtDerivePreprocGeometry(top.stSize.nWidth, top.stSize.nHeight, vw, vh, rotation_, &pp_);
  pp_[kQrtPpColourMode] = 2;
  pp_[kQrtPpCameraFlag] = 1;
  const int rotated = rotation_ != 0 ? 1 : 0;
  const int m = cur_.connect_mode;
  switch (usage_) {
    case 0:
    case 1: {
      pp_[kQrtPpRotation] = rotated;
      // Denoising is limited to modes 2 and 3 and a visible area up to 921600 samples, such as
      // 1280x720. With a source level of 1 the aligned picture must also stay within 76800
      // samples, such as 320x240. Usage 1 further needs two cores and a sequence QoS level above
      // 0.
      bool denoise = (m == 2 || m == 3) && int64_t{vw} * vh <= 921600 &&
                     (cur_.source_level == 0 ||
                      int64_t{pp_[kQrtPpAlignedWidth]} * pp_[kQrtPpAlignedHeight] <= 76800);
      if (usage_ == 1) denoise = denoise && cores_ >= 2 && cur_.seq_qos > 0;
      pp_[kQrtPpDenoise] = denoise ? 1 : 0;
      break;
    }
    case 2:
    case 3:
      pp_[kQrtPpColourMode] = 1;
      pp_[kQrtPpRotation] = rotated;
      break;
    default: {
      pp_[kQrtPpColourMode] = 1;
      pp_[kQrtPpCameraFlag] = 0;
      pp_[kQrtPpRotation] = rotated;
      pp_[kQrtPpScreenAnalysis] = 1;
      // Scroll detection asks that the fastest layer takes every input, has no static macroblock
      // rate, and that at least one layer runs at a fixed QP.
      const qrtEncLayerParam& f = cur_.layers[fastest_];
      pp_[kQrtPpScrollDetect] =
          f.nFrameRate == cur_.input_rate && f.nStaticMbRate == 0 && !all_bitrate_ ? 1 : 0;
      break;
    }
  }
}

// Fills the settings of layer i from the current sequence, the preprocessing geometry and the
// connection flags. The change marks in state_ are raised here but not cleared, so a change noted
// by an earlier derivation is kept. It fails when no level fits in modes 0 and 1.
qrtStatus qrtCEncodeConfig::DeriveLayer(int i) {
  const qrtEncLayerParam& l = cur_.layers[i];
  const float* rates = cur_.rates[i];
  qrtEncLayerConfig& c = layer_cfg_[i];
  qrtEncLayerState& ls = state_[i];
  const unsigned u = usage_ < kQrtEncUsageCount ? usage_ : 0;
  const bool screen = qrtIsScreenUsage(u);
  const int m = cur_.connect_mode;
  const int32_t f = connect_flags_;
  const int p = l.nProfileIdx;
  const unsigned q = l.nLayerQosLevel;
  const bool x = source_attached_;
  const int w = EvenUp(l.stSize.nWidth), h = EvenUp(l.stSize.nHeight);
  const int t = l.nTemporalLayerNum;

  // 1, 2. Geometry.
  c[kQrtScaleQ16] = qrtScaleQ16(w, h, pp_[kQrtPpWidth], pp_[kQrtPpHeight]);
  // After a rebuild prev_ is empty with sizes of 0, so the size counts as changed then too.
  if (w != EvenUp(prev_.layers[i].stSize.nWidth) || h != EvenUp(prev_.layers[i].stSize.nHeight))
    ls.size_changed = true;
  c[kQrtAlignedWidth] = Align16Up(w);
  c[kQrtAlignedHeight] = Align16Up(h);
  c[kQrtRectLeft] = c[kQrtRectTop] = 0;
  c[kQrtWidth] = w;
  c[kQrtHeight] = h;
  const int64_t area = int64_t{c[kQrtAlignedWidth]} * c[kQrtAlignedHeight];
  // 3. Frame rate: a change beyond 5 % restarts the layer's frame timing.
  const float stored = c.FrameRate();
  // With 30 stored, rates from 28.5 to 31.5 keep the timing. The rate is stored each time, so the
  // test measures the step since the last derivation: going from 30 to 31 and then to 32 does not
  // trigger it.
  if (l.nFrameRate < 0.95f * stored || l.nFrameRate > 1.05f * stored) ls.timing_reset = true;
  c.SetFrameRate(l.nFrameRate);
  // 4, 5. Temporal structure.
  c[kQrtConnectModeHigh] = m > 1;
  // Compared before the new count is stored further down; moving that store up would hide the
  // change.
  if (t != c[kQrtTemporalLayerNum]) ls.temporal_changed = true;
  if (screen) {
    c[kQrtScreenUsage] = 1;
    // A new temporal structure in one screen layer restarts the temporal timing of all layers, not
    // just its own.
    if (ls.temporal_changed)
      for (qrtEncLayerState& other : state_)
        for (bool& r : other.temporal_timing_reset) r = true;
    for (int j = 0; j < t; ++j) {
      // Without a structure change, only levels whose rate differs restart, with no tolerance. The
      // last level is left out because Validate ties its rate to the layer's own, which the 5 %
      // test covers.
      if (!ls.temporal_changed && j != t - 1 && ls.temporal_rates[j] != rates[j])
        ls.temporal_timing_reset[j] = true;
      ls.temporal_rates[j] = rates[j];
    }
  } else {
    c[kQrtScreenUsage] = 0;
  }
  // 6. Random access.
  c[kQrtTemporalLayerNum] = t;
  c[kQrtCameraUsage] = u <= 3;
  c[kQrtRandomAccess] = l.stRandomAccessCtrl.nInterval != 0;
  c[kQrtRandomAccessInterval] = l.stRandomAccessCtrl.nInterval;
  c[kQrtIntraQp] = l.stRandomAccessCtrl.nIntraQp;
  c[kQrtScreenConnectHigh] = u == 4 && m >= 2;
  // 7, 8. References and long-term structure.
  const int refs = qrtCapRefFrames(u, m, ref_limit_[i], l.stReferenceFrameCtrl.nRefFrameNum);
  c[kQrtRefFrameNum] = refs;
  c[kQrtRefListCtrl] = 1;
  c[kQrtRefFeedback] = m > 0 || (f & kQrtConnectFlagBoost) ? 1 : 0;
  c[kQrtRefCtrlValue] = l.stReferenceFrameCtrl.nRefCtrlValue;
  c[kQrtConnectModeAbove1] = m >= 2;
  c[kQrtRefCtrlMode] = l.stReferenceFrameCtrl.nRefCtrlMode;
  // A picture predicted from one the receiver reported skips the frame numbers of those lost.
  c[kQrtGapsAllowed] = c[kQrtRefCtrlMode] == 1 ? 1 : 0;
  const qrtEncLongTermPlan lt =
      qrtPlanLongTerm(u, m, refs, t, l.stReferenceFrameCtrl.nRefCtrlMode, l.nFrameRate);
  c[kQrtMaxLongTermIdx] = lt.max_long_term_idx;
  c[kQrtLongTermInterval] = lt.interval;
  // 9. Profile and level.
  const uint8_t profile_idc = kProfileIdc[p];
  int row = l.nLevelIdx;
  // An automatic level is chosen from the aligned size and the capped reference count, so it has
  // to come after both.
  if (row < 0) {
    row = qrtChooseLevelRow(profile_idc, l.nFrameRate, c[kQrtAlignedWidth], c[kQrtAlignedHeight],
                            refs, l.nBitrate);
    if (row < 0) {
      // Modes 0 and 1 report that nothing fits; higher modes go on with the last row.
      if (m <= 1) return ns_status::kEncCfgNoLevelFits;
      row = kQrtLevelRows - 1;
    }
  }
  c.SetProfileLevel(profile_idc, kQrtEncLevels[row].level_idc);
  // 10. Defaults.
  c[kQrtSteadyPhaseEnable] = 1;
  // layer_cfg_ still holds the values of the previous derivation, and the branches below write
  // only what departs from the defaults. A setting changed in one of them needs its default here,
  // or it would outlive a change of usage or QoS level.
  c[kQrtStartPhaseFrames] = 1;
  c[kQrtMainProfileTools] = 0;
  c[kQrtAnalysisLevel] = 0;
  c[kQrtHighProfileTool] = 0;
  c[kQrtSmallPictureTool] = 0;
  c[kQrtBuStats] = 0;
  c[kQrtRcMode] = 1;
  c[kQrtModeOptionA] = 1;
  c[kQrtScrollDetect] = pp_[kQrtPpScrollDetect] == 1;
  c[kQrtScreenTemporal] = 0;
  c[kQrtModeOptionB] = 0;
  c[kQrtModeDecisionLevel] = 4;
  c[kQrtModeCostLevel] = 3;
  c[kQrtScreenTextParam] = 64;
  c[kQrtScreenTools] = 0;
  c[kQrtComplexityTier] = 2;
  c[kQrtScreenMultiLayer] = 0;
  c[kQrtSingleConnect] = 0;
  c[kQrtRefComplexityTier] = 2;
  c[kQrtCoreOptionA] = 0;
  c[kQrtCoreOptionB] = 0;
  c[kQrtFrameClock] = frame_clock_;
  c[kQrtRefListOption] = 0;
  // 11. Tools by usage and QoS level.
  const bool main_or_high = p >= 1;
  auto baseline_tiers = [&] {
    if (p == 0) c[kQrtComplexityTier] = c[kQrtRefComplexityTier] = 1;
  };
  auto single_connect = [&] {
    if (m == 0) c[kQrtSingleConnect] = 1;
  };
  // Mode option B: usages 0 and 2 up to 76800 samples, 1 and 3 up to 27648 on one layer.
  auto option_b = [&](bool strict) {
    // area is that of the aligned picture: 320x180 counts as 320 x 192 = 61440 and 176x144 as
    // 25344, so the latter meets the strict limit as well.
    if (cores_ >= 2 && (strict ? area <= 27648 && cur_.layer_num == 1 : area <= 76800))
      c[kQrtModeOptionB] = 1;
  };
  const bool strict = u == 1 || u == 3;
  // At most one branch runs. A combination that matches none, such as a QoS level above 2, keeps
  // the defaults.
  if (u <= 3 && q == 0) {
    c[kQrtSmallPictureTool] = 1;
    c[kQrtBuStats] = 1;
    c[kQrtModeDecisionLevel] = 2;
    c[kQrtModeCostLevel] = 2;
    c[kQrtComplexityTier] = 1;
    c[kQrtRefComplexityTier] = 1;
    single_connect();
  } else if (u <= 3 && q == 1) {
    // qrtCEncWeightedPred takes this value as its mode, so weighting needs a profile index of at
    // least 1 and a mode of at least 1.
    if (m >= 1 && main_or_high) c[kQrtMainProfileTools] = 1;
    c[kQrtAnalysisLevel] = 2;
    // Strictly below the limit, unlike mode option B: an aligned 320x240 is exactly 76800 and gets
    // neither of these tools.
    if (area < 76800) {
      if (p == 2) c[kQrtHighProfileTool] = 1;
      c[kQrtSmallPictureTool] = 1;
    }
    c[kQrtRcMode] = 2;
    c[kQrtBuStats] = 1;
    if (strict || area > 235520) c[kQrtModeDecisionLevel] = 3;
    option_b(strict);
    baseline_tiers();
    single_connect();
  } else if (u <= 1 && q == 2) {
    // With a source attached the decision and cost levels drop to 1 and the analysis level stays
    // at its default of 0. AttachSource admits usages 0 and 1, so the branch for usages 2 and 3
    // has no such case.
    if (x) {
      c[kQrtSteadyPhaseEnable] = 0;
      c[kQrtModeDecisionLevel] = 1;
      c[kQrtModeCostLevel] = 1;
    } else {
      c[kQrtAnalysisLevel] = 1;
      c[kQrtBuStats] = 1;
      if (strict || area > 235520) c[kQrtModeDecisionLevel] = 3;
      option_b(strict);
    }
    if (m >= 1 && main_or_high) c[kQrtMainProfileTools] = 1;
    if (m == 1) c[kQrtModeOptionA] = 0;
    baseline_tiers();
    single_connect();
  } else if (u <= 3 && q == 2) {
    if (m >= 1 && main_or_high) c[kQrtMainProfileTools] = 1;
    c[kQrtAnalysisLevel] = 1;
    c[kQrtBuStats] = 1;
    if (strict || area > 235520) c[kQrtModeDecisionLevel] = 3;
    option_b(strict);
    baseline_tiers();
    single_connect();
  } else if (screen && (q == 1 || q == 2)) {
    c[kQrtStartPhaseFrames] = f & kQrtConnectFlagBoost ? 16 : 0;
    // The preprocessor's answer was based on the fastest layer; a layer that skips inputs does not
    // use it.
    if (l.nFrameRate != cur_.input_rate) c[kQrtScrollDetect] = 0;
    if (p == 2 && m > 0) c[kQrtHighProfileTool] = 1;
    if (m > 1 && (f & kQrtConnectFlagStats)) c[kQrtBuStats] = 1;
    if (q == 1) c[kQrtRcMode] = 2;
    if (m > 1)
      c[kQrtScreenTemporal] = 1;
    else
      c[kQrtModeDecisionLevel] = 3;
    c[kQrtScreenTextParam] = 1024;
    c[kQrtScreenTools] = 1;
    baseline_tiers();
    if (m > 1) c[kQrtScreenMultiLayer] = 1;
    single_connect();
  }
  // 12. Rate control.
  c[kQrtSkipFrames] = 0;
  c[kQrtFixQp] = 0;
  c[kQrtBitrate] = 0;
  c[kQrtRcExponentQ10] = 512;
  c[kQrtRcWindowMode] = 2;
  if (l.nBitrate > 0) {
    c[kQrtBitrate] = l.nBitrate;
  } else {
    // Mode 0 replaces the 1 or 2 chosen with the tools above, so this step must stay behind them.
    c[kQrtRcMode] = 0;
    c[kQrtFixQp] = l.nFixQp;
  }
  if (m > 0) {
    // For usages 2 and 3 the lowest layer gets wider QP offsets up to 57600 samples, such as
    // 320x180, here by its own size and not the aligned one.
    const bool small_live = (u == 2 || u == 3) && i == 0 && int64_t{w} * h <= 57600;
    c[kQrtMinQpOffset] = 0;
    c[kQrtMaxQpOffset] = small_live ? 4 : 0;
    c[kQrtQpOffset] = small_live ? 2 : 0;
    c[kQrtRcLevel] = 0;
  } else if (f & kQrtConnectFlagBoost) {
    // In units of 1/1024: 921 is about 0.9, against the default 512 for 0.5.
    if (screen) c[kQrtRcExponentQ10] = 921;
    c[kQrtMinQpOffset] = 0;
    if (q == 2) {
      c[kQrtMaxQpOffset] = 0;
      c[kQrtQpOffset] = 2;
      c[kQrtRcLevel] = 3;
    } else {
      c[kQrtMinQpOffset] = 6;
      c[kQrtMaxQpOffset] = 6;
      c[kQrtQpOffset] = 6;
      c[kQrtRcLevel] = 1;
    }
    c[kQrtRcWindowMode] = 1;
  } else {
    c[kQrtMinQpOffset] = screen ? 6 : 0;
    if (screen) c[kQrtRcExponentQ10] = 921;
    c[kQrtMaxQpOffset] = 8;
    c[kQrtQpOffset] = 6;
    c[kQrtRcLevel] = 2;
  }
  // Rate in units of 1/1024, cut to an integer: 29.97 becomes 30689.
  c[kQrtActualFrameRateQ10] = static_cast<int32_t>(cur_.actual_rate * 1024);
  c[kQrtRcOptionC] = 0;
  // The frame clock only replaces the tick (the session hands the rate control each input's
  // time): the controller keeps the wall clock's options, so the time of inputs it does not
  // see (unchanged screens, pacing) goes to the pictures it codes, as in a live session.
  if (x) {
    c[kQrtRcFactorQ10] = c[kQrtRcOptionA] = c[kQrtRcOptionB] = 0;
  } else {
    c[kQrtRcFactorQ10] = 0;
    c[kQrtRcOptionA] = c[kQrtRcOptionB] = 1;
    if (m == 0) {
      c[kQrtRcFactorQ10] = 1228;
      c[kQrtRcOptionC] = 1;
    }
  }
  c[kQrtFrameSkip] = u == 2 || u == 3 ? 0 : 1;
  // Comes after the tool branches so that it overrides their tier. Validate demands complexity
  // level 1 in modes 0 and 1, so it takes effect in modes 2 and 3.
  if (l.nLayerComplexityLevel == 0) c[kQrtComplexityTier] = 1;
  // 13. Slices.
  for (int k = kQrtSliceNum; k < kQrtLayerValueCount; ++k) c.v[k] = 0;
  // A byte limit selects slice mode 2 and leaves the slice count at the 0 just written; otherwise
  // the picture is a single slice.
  if (l.nSliceBytes) {
    c[kQrtSliceMode] = 2;
    c[kQrtSliceBytesCfg] = l.nSliceBytes;
  } else {
    c[kQrtSliceMode] = 0;
    c[kQrtSliceNum] = 1;
    c[kQrtSliceRowHint] = screen || m < 2 ? 0 : 2;
  }
  return 0;
}

// Ends a picture: new and changed slots become unchanged, removed ones empty, and a rebuild counts
// as done. It belongs after a picture that succeeded, since an open recreate_ is what makes Derive
// start over after a failure.
void qrtCEncodeConfig::ClosePicture() {
  recreate_ = false;
  for (int s = 0; s < 4; ++s) slot_state_[s] = slot_used_[s] ? kQrtSlotUnchanged : kQrtSlotNone;
  for (qrtEncLayerState& ls : state_) ls.skip = false;
  pp_[kQrtPpContentKind] = 0;
  pp_[kQrtPpLayerSizeMatch] = 0;
  // A transcoding source serves one picture.
  if (source_slot_) *source_slot_ = nullptr;
  // The source itself is not freed here, just forgotten. Clearing source_attached_ also makes the
  // next Derive see a difference, so the settings made for the source are replaced.
  source_slot_ = nullptr;
  source_ = nullptr;
  source_attached_ = false;
}

}  // namespace ns_avc
