/*
 * Turns a requested picture size and frame count into an output geometry, then into parameter
 * sets. A size that passes the checks is rounded up to whole macroblocks and given a level from
 * the table. The two fill functions check nothing themselves, so they need a geometry that a
 * successful check has filled in, and both must get the same one for their frame counts to agree.
 */
#include "codec/avc/screen/trc_output_params.h"

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// H.264 Table A-1: level_idc, MaxMBPS, MaxFS, MaxDpbMbs (level 1b as level_idc 9, High profile).
struct Level {
  int idc, max_mbps, max_fs, max_dpb_mbs;
};
// Limits never fall from one row to the next, which the first-fit search relies on to find the
// lowest level.
constexpr Level kLevels[] = {
    {10, 1485, 99, 396},         {9, 1485, 99, 396},           {11, 3000, 396, 900},
    {12, 6000, 396, 2376},       {13, 11880, 396, 2376},       {20, 11880, 396, 2376},
    {21, 19800, 792, 4752},      {22, 20250, 1620, 8100},      {30, 40500, 1620, 8100},
    {31, 108000, 3600, 18000},   {32, 216000, 5120, 20480},    {40, 245760, 8192, 32768},
    {41, 245760, 8192, 32768},   {42, 522240, 8704, 34816},    {50, 589824, 22080, 110400},
    {51, 983040, 36864, 184320}, {52, 2073600, 36864, 184320},
};
constexpr int kMaxFs = 36864, kMaxDpbMbs = 184320;

}  // namespace

int qrtTrcChooseLevel(int width_mbs, int height_mbs, int n) {
  const int64_t fs = int64_t{width_mbs} * height_mbs;
  // Squaring the sides avoids a root in the rule that neither side exceeds sqrt(8 * MaxFS). For
  // 1920x1080 with 4 frames, 120 x 68 = 8160 macroblocks need 204000 a second: level 3.2 has the
  // rate but not the frame size, so 4.0 is chosen (DPB 32640 of 32768).
  for (const Level& l : kLevels)
    if (l.max_mbps >= 25.0 * static_cast<double>(fs) && l.max_fs >= fs &&
        8 * int64_t{l.max_fs} >= int64_t{width_mbs} * width_mbs &&
        8 * int64_t{l.max_fs} >= int64_t{height_mbs} * height_mbs && l.max_dpb_mbs >= fs * n)
      return l.idc;
  return 0;
}

qrtStatus qrtTrcCheckOutput(int w, int h, int n, qrtTrcOutputGeometry* out) {
  if (!out) return ns_status::kTrcSizeNoRecord;
  if (w <= 0 || h <= 0) return ns_status::kTrcSizeNotPositive;
  if ((w | h) & 1) return ns_status::kTrcSizeOdd;
  // Widened before adding 15, so sizes near the int limit cannot overflow.
  const int64_t W = (int64_t{w} + 15) >> 4, H = (int64_t{h} + 15) >> 4;
  if (W * H > kMaxFs) return ns_status::kTrcSizeFrame;
  if (W * W > 8 * kMaxFs) return ns_status::kTrcSizeWidth;
  if (H * H > 8 * kMaxFs) return ns_status::kTrcSizeHeight;
  if (n < 3 || n > 11) return ns_status::kTrcFramesRange;
  // The division rounds down, so this is the same test as n * W * H > kMaxDpbMbs: 3840x2160 has
  // 32400 macroblocks, and 184320 / 32400 allows 5 frames.
  if (kMaxDpbMbs / (W * H) < n) return ns_status::kTrcFramesForSize;
  const int level = qrtTrcChooseLevel(static_cast<int>(W), static_cast<int>(H), n);
  if (!level) return ns_status::kTrcNoLevel;
  // Written only once every check has passed; a failed call leaves the record as it was.
  out->width = w;
  out->height = h;
  out->width_mbs = static_cast<int>(W);
  out->height_mbs = static_cast<int>(H);
  out->frames = n;
  out->level_idc = level;
  return 0;
}

void qrtTrcFillSps(const qrtTrcOutputGeometry& g, qrtCSpsNal* sps) {
  *sps = qrtCSpsNal{};
  sps->nal_ref_idc = 3;
  sps->nal_unit_type = 7;
  sps->profile_idc = 100;
  sps->level_idc = g.level_idc;
  sps->seq_parameter_set_id = 0;
  sps->log2_max_frame_num_minus4 = 12;
  sps->pic_order_cnt_type = 0;
  sps->log2_max_pic_order_cnt_lsb_minus4 = 12;
  sps->max_num_ref_frames = g.frames;
  sps->gaps_in_frame_num_value_allowed_flag = 1;
  sps->pic_width_in_mbs_minus1 = g.width_mbs - 1;
  sps->pic_height_in_map_units_minus1 = g.height_mbs - 1;
  sps->frame_mbs_only_flag = 1;
  // Annex A requires it of frame-only streams from level 3 on; with P slices only it changes
  // nothing a decoder does.
  sps->direct_8x8_inference_flag = 1;
  // Crop offsets count pairs of luma samples in 4:2:0, hence the even sizes: 1270x714 is coded as
  // 1280x720 and crops 5 and 3.
  const int right = (16 * g.width_mbs - g.width) >> 1, bottom = (16 * g.height_mbs - g.height) >> 1;
  sps->frame_cropping_flag = right > 0 || bottom > 0;
  sps->frame_crop_right_offset = sps->frame_cropping_flag ? right : 0;
  sps->frame_crop_bottom_offset = sps->frame_cropping_flag ? bottom : 0;
}

void qrtTrcFillPps(const qrtTrcOutputGeometry& g, qrtCPpsNal* pps) {
  *pps = qrtCPpsNal{};
  pps->nal_ref_idc = 3;
  pps->nal_unit_type = 8;
  pps->pic_parameter_set_id = 0;
  pps->seq_parameter_set_id = 0;
  pps->entropy_coding_mode_flag = 1;
  pps->num_ref_idx_l0_default_active_minus1 = g.frames - 1;
  pps->weighted_pred_flag = 1;
  pps->deblocking_filter_control_present_flag = 1;
  pps->extension_present = 1;
}

}  // namespace ns_avc
