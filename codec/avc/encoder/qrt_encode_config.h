#pragma once
// The encoder's derived configuration records and the tables they are derived with: one layer
// configuration per spatial layer (292 values read by index by the core, rate control, mode
// decision, reference lists, slices and transform), the preprocessing configuration, the
// codec's copy of the level limits, the per-usage limits and the resolution slots of the
// multi-spatial session.

#include <cstdint>
#include <cstring>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "codec/base/qrt_status.h"

struct qrtPicture;

namespace ns_avc {

// Records the layer configuration points at; they belong to the core and the picture decisions.
struct qrtEncRefHistory;
struct qrtEncChangeRegions;
struct qrtEncContentInfo;

// Named value indices of the layer configuration.
enum qrtEncLayerValue : int {
  kQrtScaleQ16 = 0,
  kQrtAlignedWidth = 1,
  kQrtAlignedHeight = 2,
  kQrtRectLeft = 3,
  kQrtRectTop = 4,
  kQrtWidth = 5,
  kQrtHeight = 6,
  kQrtFrameRate = 7,     // a float
  kQrtProfileLevel = 8,  // nProfileIdc and nLevelIdc, one byte each
  kQrtConnectModeHigh = 9,
  kQrtTemporalLayerNum = 12,
  kQrtCameraUsage = 13,
  kQrtScreenUsage = 28,
  kQrtRandomAccessInterval = 32,
  kQrtIntraQp = 33,
  kQrtRandomAccessKind = 34,
  kQrtIdrRestart = 35,
  kQrtScreenConnectHigh = 36,
  kQrtRandomAccess = 48,
  kQrtRefFrameNum = 52,
  kQrtRefFeedback = 53,
  kQrtRefCtrlValue = 54,
  kQrtConnectModeAbove1 = 55,
  kQrtRefListCtrl = 68,
  kQrtMaxLongTermIdx = 72,
  kQrtLongTermInterval = 73,
  kQrtFeedbackTemporalId = 74,
  kQrtLastReceivedPicId = 75,
  kQrtFeedbackRefIdx = 76,
  kQrtUsedIPicValid = 77,
  kQrtUsedIPicId = 78,
  kQrtRefCtrlMode = 88,
  kQrtRefHistory = 89,  // the pointer member pRefHistory
  kQrtRefHistoryNum = 90,
  kQrtStartPhaseFrames = 92,
  kQrtSteadyPhase = 93,
  kQrtContentKind = 94,
  kQrtForceIdr = 95,
  kQrtMainProfileTools = 96,
  kQrtMainProfileToolsPic = 97,
  kQrtSteadyPhaseEnable = 108,
  kQrtScrollDetect = 128,
  kQrtChangeRegions = 129,  // the pointer member pChangeRegions
  kQrtHighProfileTool = 132,
  kQrtHighProfileToolPic = 133,
  kQrtSmallPictureTool = 134,
  kQrtAnalysisLevel = 148,
  kQrtBuStats = 168,
  kQrtBitrate = 172,
  kQrtFixQp = 173,
  kQrtMinQpOffset = 174,
  kQrtMaxQpOffset = 175,
  kQrtSkipFrames = 176,
  kQrtQpOffset = 177,
  kQrtActualFrameRateQ10 = 178,
  kQrtRcLevel = 179,
  kQrtRcFactorQ10 = 180,
  kQrtRcOptionA = 181,
  kQrtRcOptionB = 182,
  kQrtRcOptionC = 183,
  kQrtRcExponentQ10 = 184,
  kQrtFrameSkip = 185,
  kQrtRequestBoost = 186,
  kQrtRcWindowMode = 187,
  kQrtRcMode = 188,
  kQrtModeOptionA = 192,
  kQrtScreenTemporal = 193,
  kQrtPeriodicRefresh = 194,
  kQrtModeOptionB = 195,
  kQrtModeDecisionLevel = 208,
  kQrtContentInfo = 209,  // the pointer member pContentInfo
  kQrtScreenTextParam = 212,
  kQrtScreenTools = 213,
  kQrtModeCostLevel = 228,
  kQrtComplexityTier = 232,
  kQrtScreenMultiLayer = 233,
  kQrtSingleConnect = 234,
  // Coding tools the encoder core and the macroblock layer read, set by the session.
  kQrtEntropyMode = 236,  // 1 CAVLC, 2 CABAC
  kQrtMultiPps = 237,     // one PPS per tool combination
  kQrtDeblockIdc = 239,   // disable_deblocking_filter_idc
  kQrtDeblockAlphaDiv2 = 240,
  kQrtDeblockBetaDiv2 = 241,
  kQrtFilterNonRef = 242,  // filter pictures no other picture predicts from
  kQrtMaxThreads = 243,
  kQrtVui = 244,
  kQrtSpsMarker = 245,  // the three bits after the constraint flags
  kQrtType4Ref = 246,   // repeat pictures are references
  kQrtLumaSum = 247,
  kQrtRefComplexityTier = 248,
  kQrtAqMode = 249,
  kQrtScalingMatrices = 250,
  kQrtBgMode = 251,
  kQrtCoreOptionA = 252,
  kQrtCoreOptionB = 253,
  kQrtFrameClock = 254,
  kQrtGapsAllowed = 255,  // gaps_in_frame_num_value_allowed_flag
  // Screen content, set by the session: the first IDR picture of a core may be coded again at
  // a higher QP when too large.
  kQrtRepeatFirstIdr = 257,
  // Screen content, per picture: the picture refines a still screen (an input without changes
  // coded after a change stopped); its static macroblocks may go below the usage's QP floor to
  // kQrtStillRefineQp.
  kQrtStillRefine = 258,
  kQrtRefListOption = 268,
  kQrtSliceNum = 272,
  kQrtSliceBytesCfg = 273,
  kQrtSliceRowHint = 274,
  kQrtSliceMode = 288,
  kQrtLayerValueCount = 292,
};

// The lowest QP of a still screen's refinement (kQrtStillRefine): that of camera content.
inline constexpr int kQrtStillRefineQp = 12;

// The layer configuration. Values 89, 129 and 209 are pointers: they live in the typed members
// beside the array, and their array slots stay 0.
struct qrtEncLayerConfig {
  int32_t v[kQrtLayerValueCount];
  qrtEncRefHistory* pRefHistory;
  const qrtEncChangeRegions* pChangeRegions;
  qrtEncContentInfo* pContentInfo;

  int32_t& operator[](qrtEncLayerValue i) { return v[i]; }
  int32_t operator[](qrtEncLayerValue i) const { return v[i]; }
  float FrameRate() const {
    float f;
    std::memcpy(&f, &v[kQrtFrameRate], sizeof f);
    return f;
  }
  void SetFrameRate(float f) { std::memcpy(&v[kQrtFrameRate], &f, sizeof f); }
  uint8_t ProfileIdc() const { return static_cast<uint8_t>(v[kQrtProfileLevel] & 0xff); }
  uint8_t LevelIdc() const { return static_cast<uint8_t>((v[kQrtProfileLevel] >> 8) & 0xff); }
  void SetProfileLevel(uint8_t profile_idc, uint8_t level_idc) {
    v[kQrtProfileLevel] =
        static_cast<int32_t>(profile_idc) | (static_cast<int32_t>(level_idc) << 8);
  }
};

// Named value indices of the preprocessing configuration (108 values; cleared at every derivation).
enum qrtEncPreprocValue : int {
  kQrtPpScaleQ16 = 0,
  kQrtPpGridFit = 1,
  kQrtPpAlignedWidth = 2,
  kQrtPpAlignedHeight = 3,
  kQrtPpWidth = 6,
  kQrtPpHeight = 7,
  kQrtPpCameraFlag = 8,
  kQrtPpColourMode = 24,
  kQrtPpRotation = 44,
  kQrtPpContentKind = 48,
  kQrtPpLayerSizeMatch = 49,
  kQrtPpScreenAnalysis = 64,
  kQrtPpContentResult = 65,
  kQrtPpDenoise = 84,
  kQrtPpKeepPicture = 88,
  kQrtPpScrollDetect = 104,
  kQrtPpChangeRegions = 105,
  kQrtPpValueCount = 108,
};

struct qrtEncPreprocConfig {
  int32_t v[kQrtPpValueCount];
  int32_t& operator[](qrtEncPreprocValue i) { return v[i]; }
  int32_t operator[](qrtEncPreprocValue i) const { return v[i]; }
};

// The codec's level limits (17 rows; row 13 keeps 491520 and 8192, below the published 4.2).
struct qrtEncLevelLimits {
  int32_t max_mbs_per_second;
  uint8_t level_idc;
  int32_t max_frame_mbs;
  int32_t max_dpb_mbs;
  int32_t max_kbit_rate;  // units of 1000 bit/s
};
inline constexpr int kQrtLevelRows = 17;
extern const qrtEncLevelLimits kQrtEncLevels[kQrtLevelRows];

// Per usage 0..5.
inline constexpr uint8_t kQrtUsageQosLevels[6] = {7, 7, 7, 7, 6, 6};  // bit n: QoS level n allowed
inline constexpr uint8_t kQrtUsageMaxSpatialLayers[6] = {4, 4, 4, 4, 1, 1};
inline constexpr uint8_t kQrtUsageMaxTemporalLayers[6] = {3, 3, 3, 3, 3, 3};
inline constexpr uint8_t kQrtUsageLongTermCount[6] = {3, 3, 3, 3, 9, 9};
inline constexpr bool qrtIsScreenUsage(unsigned usage) { return usage >= 4; }

// Resolution slots of the multi-spatial session.
struct qrtEncSlotSize {
  int32_t width, height;
};
inline constexpr qrtEncSlotSize kQrtEncSlots[4] = {
    {256, 192}, {320, 240}, {640, 480}, {3840, 2160}};

// The first resolution slot from `from` on that a layer of this size fits (its 16-aligned size
// equal to the slot's, or its 16-aligned area smaller); -1 when none does.
int qrtFitSlot(int width, int height, int from);

// The first level row (from row 0) that takes the layer: macroblock rate, frame size, the
// squared-dimension rule, the reference frames in the DPB and, for Baseline and Main (profile_idc
// 66 and 77), the bit rate. -1 when no row fits.
int qrtChooseLevelRow(int profile_idc, float frame_rate, int aligned_width, int aligned_height,
                      int ref_frames, int32_t bitrate);

// Reference frames the level row's DPB holds at this size (at most 16); 0 for an empty size.
// Row -1 means the largest row.
int qrtLevelRefLimit(int level_row, int width, int height);

// The smaller of w / ref_w and h / ref_h in 16.16 (exactly 0x10000 when both are 1).
int32_t qrtScaleQ16(int w, int h, int ref_w, int ref_h);

// The geometry values of the preprocessing configuration: the input (visible size, swapped for
// rotations 1 and 3) scaled to the top layer's size rounded up to even, the grid-fit flag, and the
// top layer's even and 16-aligned sizes. Other values are left as they are.
void qrtDerivePreprocGeometry(int top_width, int top_height, int visible_width, int visible_height,
                              int rotation, qrtEncPreprocConfig* pp);

// The most references a layer codes with: the core's source pool holds them, the picture being
// coded and one picture more, and its lists take 17 pictures at most.
inline constexpr int kQrtEncMaxRefFrames = 15;

// The layer's reference frame count: the requested count within the level's limit and what the
// core codes, then (except in connect mode 1) screen usages within the long-term count + 1 and
// camera usages within the temporal structure's need plus the long-term count in modes 0 and 2.
int qrtCapRefFrames(unsigned usage, int connect_mode, int level_limit, int requested);

// Long-term structure of a layer: the largest long-term index (-1: none) and the interval between
// long-term pictures.
struct qrtEncLongTermPlan {
  int max_long_term_idx;
  int interval;
};
qrtEncLongTermPlan qrtPlanLongTerm(unsigned usage, int connect_mode, int ref_frames,
                                   int temporal_layers, int ref_ctrl_mode, float frame_rate);

struct qrtTrcExport;
class qrtCTrcVidHelper;

// What the picture decisions keep per layer and what the configuration tells them: the flags a
// derivation or an input raises, consumed by the picture scheduling.
struct qrtEncLayerState {
  bool size_changed = false;      // the layer's size differs from the last derivation
  bool temporal_changed = false;  // its temporal layer count differs
  bool timing_reset = false;      // its frame timing restarts (new rate or new slot)
  bool temporal_timing_reset[kQrtEncMaxTemporalLayers] = {};
  bool region_update = false;  // the input carried change rectangles
  bool large_change = false;   // they cover over half the picture, or one was pending
  bool skip = false;           // the picture is skipped on this layer
  float temporal_rates[kQrtEncMaxTemporalLayers] = {};  // the rates the timing was set up for
};

// Slot states of the multi-spatial session.
enum qrtEncSlotState : uint8_t {
  kQrtSlotNone = 0,
  kQrtSlotUnchanged = 1,
  kQrtSlotNew = 2,
  kQrtSlotRemoved = 3,
  kQrtSlotGridChanged = 4,
  kQrtSlotProfileChanged = 5,
  kQrtSlotRefCountChanged = 6,
};

// The caller's sequence as the configuration keeps it: the layer records with their own
// temporal rates (a layer's nTemporalFrameRate points into rates).
struct qrtEncSequence {
  float input_rate = 0;
  float actual_rate = 0;
  int32_t connect_mode = -1;  // the low byte of nConnectMode; -1 before the first sequence
  uint32_t source_level = 0;
  uint32_t seq_qos = 0;
  int32_t layer_num = 0;
  qrtEncLayerParam layers[kQrtEncMaxSpatialLayers] = {};
  float rates[kQrtEncMaxSpatialLayers][kQrtEncMaxTemporalLayers] = {};

  qrtEncSequence();
  qrtEncSequence(const qrtEncSequence& o) { *this = o; }
  qrtEncSequence& operator=(const qrtEncSequence& o);
  bool operator==(const qrtEncSequence& o) const;
  void Reset();  // connect mode -1, everything else 0, levels -1
};

// Turns the caller's records into the preprocessing configuration and one layer configuration
// per spatial layer: validates sequence, rate and size records as they come, derives lazily at
// the next picture, and assigns layers to the resolution slots of the multi-spatial session.
class qrtCEncodeConfig {
 public:
  // Null when memory is short (status: the video helper's, or kEncCfgNoMemory).
  static qrtCEncodeConfig* Create(qrtStatus* status);
  virtual ~qrtCEncodeConfig();
  qrtCEncodeConfig(const qrtCEncodeConfig&) = delete;
  qrtCEncodeConfig& operator=(const qrtCEncodeConfig&) = delete;

  void SetUsage(unsigned usage) { usage_ = usage; }
  unsigned Usage() const { return usage_; }
  // Processor cores the tool rules weigh (at least 1).
  void SetCoreCount(int cores) { cores_ = cores < 1 ? 1 : cores; }
  void SetFrameClock(bool on) { frame_clock_ = on; }
  // The caller's bound on the slice threads of a core (0: none); read when a core starts.
  void SetThreadCap(int cap) { thread_cap_ = cap; }
  int ThreadCap() const { return thread_cap_; }

  // SetParameter type 1. A refused record changes nothing.
  qrtStatus SetSequence(const qrtEncSequence& seq_in, int32_t connect_word);
  qrtStatus SetSequence(const qrtEncSeqParam& rec);
  // SetParameter type 32: input rate, actual rate, then one rate per layer of the sequence.
  // A refused record changes nothing.
  qrtStatus SetFrameRates(const float* values);
  // SetParameter type 1024. A refused record changes nothing.
  qrtStatus SetLayerSize(const qrtEncLayerSizeParam& rec);
  // Option 2: a transcoding source for the next picture.
  qrtStatus AttachSource(qrtTrcExport* source);
  // Encode step 3: the input's geometry and change rectangles (qrtPicture::aux); with a
  // transcoding source attached, its crop and rotation also go into the source.
  qrtStatus ApplyInput(const qrtPicture& pic);
  // Encode step 4: re-derives when anything changed since the last derivation.
  qrtStatus Derive();
  // Encode step 10.
  void ClosePicture();

  int LayerCount() const { return layer_count_; }
  uint8_t SlotState(int slot) const { return slot_state_[slot]; }
  int8_t SlotLayer(int slot) const { return slot_layer_[slot]; }
  bool RecreateSession() const { return recreate_; }
  int FastestLayer() const { return fastest_; }
  int SlowestLayer() const { return slowest_; }
  bool AllLayersHaveBitrate() const { return all_bitrate_; }
  int ConnectMode() const { return cur_.connect_mode; }
  int32_t ConnectFlags() const { return connect_flags_; }
  const qrtEncSequence& Sequence() const { return cur_; }
  const qrtEncLayerParam& TopLayer() const {
    return cur_.layers[layer_count_ > 0 ? layer_count_ - 1 : 0];
  }
  const qrtEncLayerConfig& Layer(int i) const { return layer_cfg_[i]; }
  qrtEncLayerConfig& Layer(int i) { return layer_cfg_[i]; }
  const qrtEncPreprocConfig& Preproc() const { return pp_; }
  qrtEncPreprocConfig& Preproc() { return pp_; }
  qrtEncLayerState& LayerState(int i) { return state_[i]; }
  int LevelRefLimit(int i) const { return ref_limit_[i]; }
  bool SourceAttached() const { return source_attached_; }
  // The transcoding source of this picture (null when none) and the video helper reading it.
  qrtTrcExport* Source() const { return source_attached_ ? source_ : nullptr; }
  qrtCTrcVidHelper* Helper() const { return helper_; }
  int VisibleWidth() const { return visible_w_; }
  int VisibleHeight() const { return visible_h_; }
  int Rotation() const { return rotation_; }
  // The picture id counter: advances after each coded picture, wrapping at 0x10000.
  uint16_t PicId() const { return pic_id_; }
  void AdvancePicId() { pic_id_ = static_cast<uint16_t>(pic_id_ + 1); }

 private:
  qrtCEncodeConfig() = default;
  qrtStatus Validate(qrtEncSequence* seq, int32_t flags, uint8_t* limits, int* fastest,
                     int* slowest, bool* all_bitrate) const;
  void ClassifySlots();
  void DerivePreproc();
  qrtStatus DeriveLayer(int i);

  unsigned usage_ = 0;
  int cores_ = 1;
  int thread_cap_ = 0;
  qrtEncSequence cur_, prev_;
  int32_t connect_flags_ = 0, prev_connect_flags_ = 0;
  int crop_x_ = 0, crop_y_ = 0, visible_w_ = 0, visible_h_ = 0;
  int prev_visible_w_ = 0, prev_visible_h_ = 0;
  int rect_count_ = 0, rotation_ = 0, prev_rotation_ = 0;
  bool source_attached_ = false, prev_source_attached_ = false;
  bool frame_clock_ = false;
  uint16_t pic_id_ = 0;
  qrtEncPreprocConfig pp_{};
  qrtEncLayerConfig layer_cfg_[kQrtEncMaxSpatialLayers]{};
  int layer_count_ = 0;
  bool recreate_ = false;
  uint8_t slot_state_[4] = {};
  int8_t slot_layer_[4] = {-1, -1, -1, -1};
  bool slot_used_[4] = {};
  qrtEncLayerState state_[kQrtEncMaxSpatialLayers];
  int fastest_ = 0, slowest_ = 0;
  bool all_bitrate_ = true;
  uint8_t ref_limit_[kQrtEncMaxSpatialLayers] = {};
  qrtCTrcVidHelper* helper_ = nullptr;
  const qrtTrcExport** source_slot_ = nullptr;
  qrtTrcExport* source_ = nullptr;
};

}  // namespace ns_avc
