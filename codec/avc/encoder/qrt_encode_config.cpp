#include "codec/avc/encoder/qrt_encode_config.h"

#include <algorithm>

namespace ns_avc {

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

int qrtChooseLevelRow(int profile_idc, float frame_rate, int aligned_width, int aligned_height,
                      int ref_frames, int32_t bitrate) {
  const int64_t mbw = aligned_width / 16, mbh = aligned_height / 16, mbs = mbw * mbh;
  const bool rate_limited = profile_idc == 66 || profile_idc == 77;
  for (int row = 0; row < kQrtLevelRows; ++row) {
    const qrtEncLevelLimits& l = kQrtEncLevels[row];
    if (static_cast<double>(l.max_mbs_per_second) <
        static_cast<double>(frame_rate) * static_cast<double>(mbs))
      continue;
    if (l.max_frame_mbs < mbs || 8 * int64_t{l.max_frame_mbs} < mbw * mbw ||
        8 * int64_t{l.max_frame_mbs} < mbh * mbh)
      continue;
    if (l.max_dpb_mbs < mbs * ref_frames) continue;
    if (rate_limited && 1200 * int64_t{l.max_kbit_rate} < bitrate) continue;
    return row;
  }
  return -1;
}

int qrtLevelRefLimit(int level_row, int width, int height) {
  const int64_t mbs = int64_t{(width + 15) / 16} * ((height + 15) / 16);
  if (mbs <= 0) return 0;
  const qrtEncLevelLimits& l =
      kQrtEncLevels[level_row < 0 || level_row >= kQrtLevelRows ? kQrtLevelRows - 1 : level_row];
  return static_cast<int>(std::min<int64_t>(16, l.max_dpb_mbs / mbs));
}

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
  const bool swap = rotation == 1 || rotation == 3;
  const int wi = swap ? visible_height : visible_width, hi = swap ? visible_width : visible_height;
  const int32_t scale = qrtScaleQ16(wt, ht, wi, hi);
  const int sw = Even(static_cast<int>((int64_t{scale} * wi + 0x8000) >> 16));
  const int sh = Even(static_cast<int>((int64_t{scale} * hi + 0x8000) >> 16));
  const bool w_grid = Align16(sw) == Align16(wt), h_grid = Align16(sh) == Align16(ht);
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

int qrtFitSlot(int width, int height, int from) {
  const int64_t w = Align16(width), h = Align16(height);
  for (int slot = std::max(0, from); slot < 4; ++slot) {
    const qrtEncSlotSize& s = kQrtEncSlots[slot];
    if ((w == s.width && h == s.height) || w * h < int64_t{s.width} * s.height) return slot;
  }
  return -1;
}

int qrtCapRefFrames(unsigned usage, int connect_mode, int level_limit, int requested) {
  int refs = std::min(level_limit, requested);
  if (connect_mode == 1) return refs;
  if (qrtIsScreenUsage(usage)) return std::min(refs, kQrtUsageLongTermCount[usage] + 1);
  const int tmax = kQrtUsageMaxTemporalLayers[usage];
  const int need = std::max(1, (1 << (tmax - 1)) / 2);
  const int long_term = connect_mode == 0 || connect_mode == 2 ? kQrtUsageLongTermCount[usage] : 0;
  return std::min(refs, need + long_term);
}

qrtEncLongTermPlan qrtPlanLongTerm(unsigned usage, int connect_mode, int ref_frames,
                                   int temporal_layers, int ref_ctrl_mode, float frame_rate) {
  if (qrtIsScreenUsage(usage))
    return {ref_ctrl_mode == 1 ? ref_frames - temporal_layers - 1 : -1, 8};
  const int period = (1 << (temporal_layers - 1)) & 0xff;
  const int span = (period & 0xfe) <= 2 ? 1 : period / 2;
  const int count =
      (connect_mode <= 2 ? kQrtUsageLongTermCount[usage] : 0) + (connect_mode == 1 ? 1 : 0);
  // Fewer references than the temporal span leave no long-term index (not a wrapped byte).
  const int max_idx = std::min(count, std::max(0, ref_frames - span)) - 1;
  const int per_period =
      static_cast<int>(static_cast<double>(frame_rate) * 750 / period / 1000 + 0.5);
  return {max_idx, std::max(8, period * per_period)};
}

}  // namespace ns_avc
