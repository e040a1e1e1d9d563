/*
 * Parses an AVC sequence parameter set with its optional VUI and HRD parts, derives the display
 * aspect from it, and compares two sets field by field. Parse checks values as they are read,
 * since later syntax, loop bounds and sizes depend on them, and returns a separate status for many
 * kinds of refusal. It calls ParseVui near the end, when chroma format and bit depth are settled,
 * and DeriveAspect last, when size, cropping and VUI are all in place. Apart from the scaling
 * lists, fields of absent elements mostly keep what the object held, so Parse counts on a freshly
 * built object.
 */
#include "codec/avc/nal/qrt_sps_parser.h"

#include <numeric>

#include "codec/avc/nal/qrt_scaling_list.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {

// Sample aspect ratios of aspect_ratio_idc 1..16.
constexpr int kSar[17][2] = {{1, 1},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                             {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                             {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

// Used for both the NAL and the VCL parameters. The target is cleared first, so entries past the
// count stay at their initial values.
qrtStatus ParseHrd(qrtCDecBitstream& bs, qrtHrdParams* h) {
  *h = qrtHrdParams{};
  const uint32_t cnt = bs.Ue();
  if (cnt > 31) return ns_status::kHrdCpbCountRange;
  h->cpb_cnt_minus1 = static_cast<int>(cnt);
  h->bit_rate_scale = static_cast<int>(bs.Read(4));
  h->cpb_size_scale = static_cast<int>(bs.Read(4));
  for (uint32_t i = 0; i <= cnt; ++i) {
    const uint32_t rate = bs.UeLong();
    if (rate == kQrtUeInvalid) return ns_status::kHrdBitRateInvalid;
    const uint32_t size = bs.UeLong();
    if (size == kQrtUeInvalid) return ns_status::kHrdCpbSizeInvalid;
    // Entries must be ordered: bit rates strictly rise and buffer sizes may not rise. Rates 999,
    // 1999 with sizes 500, 500 pass, while a second rate of 999 or a second size of 501 fails.
    if (i > 0 && rate <= h->bit_rate_value_minus1[i - 1]) return ns_status::kHrdBitRateNotRising;
    if (i > 0 && size > h->cpb_size_value_minus1[i - 1]) return ns_status::kHrdCpbSizeRising;
    h->bit_rate_value_minus1[i] = rate;
    h->cpb_size_value_minus1[i] = size;
    h->cbr_flag[i] = static_cast<int>(bs.ReadBit());
    // Tested per entry so that a truncated payload ends the loop early. The four lengths after the
    // loop are covered by the overrun test at the end of ParseVui.
    if (bs.Overrun()) return ns_status::kHrdPastEnd;
  }
  // The three minus1 lengths stand for 1..32 bits, while time_offset_length is the length itself,
  // 0..31.
  h->initial_cpb_removal_delay_length_minus1 = static_cast<int>(bs.Read(5));
  h->cpb_removal_delay_length_minus1 = static_cast<int>(bs.Read(5));
  h->dpb_output_delay_length_minus1 = static_cast<int>(bs.Read(5));
  h->time_offset_length = static_cast<int>(bs.Read(5));
  return 0;
}

}  // namespace

// Expects the reader to stand at profile_idc, just after the NAL header.
qrtStatus qrtCSpsParser::Parse(qrtCDecBitstream& bs) {
  profile_idc = static_cast<int>(bs.Read(8));
  // The profile is settled first because it decides the layout: the chroma, bit depth and scaling
  // block below exists in the bitstream for High but not for Baseline or Main.
  if (profile_idc != kQrtProfileBaseline && profile_idc != kQrtProfileMain &&
      profile_idc != kQrtProfileHigh)
    return ns_status::kSpsProfileUnsupported;
  constraint_set0_flag = static_cast<int>(bs.ReadBit());
  constraint_set1_flag = static_cast<int>(bs.ReadBit());
  constraint_set2_flag = static_cast<int>(bs.ReadBit());
  constraint_set3_flag = static_cast<int>(bs.ReadBit());
  constraint_set4_flag = static_cast<int>(bs.ReadBit());
  reserved_zero_bits = static_cast<int>(bs.Read(3));
  level_idc = static_cast<int>(bs.Read(8));
  // level_idc is ten times the level number, so 52 stands for level 5.2.
  if (level_idc > 52) return ns_status::kSpsLevelRange;
  const uint32_t id = bs.Ue();
  if (id > 31) return ns_status::kSpsIdRange;
  seq_parameter_set_id = static_cast<int>(id);

  // Done before the High block, so Baseline, Main and High without a matrix all end up with the
  // flat value 16.
  qrtSetFlatScalingLists(&scaling_lists);
  if (profile_idc == kQrtProfileHigh) {
    const uint32_t cf = bs.Ue();
    if (cf > 3) return ns_status::kSpsChromaFormatRange;
    // Just 4:2:0, value 1, gets past these three tests. They are separate so that the status tells
    // a bad value from an unsupported format.
    if (cf > 1) return ns_status::kSpsChromaFormatHigh;
    if (cf != 1) return ns_status::kSpsChromaFormatUnsupported;
    chroma_format_idc = static_cast<int>(cf);
    const uint32_t bdl = bs.Ue();
    const uint32_t bdc = bdl > 6 ? 0 : bs.Ue();
    if (bdl > 6 || bdc > 6) return ns_status::kSpsBitDepthRange;
    if (bdl != 0 || bdc != 0) return ns_status::kSpsBitDepthUnsupported;
    qpprime_y_zero_transform_bypass_flag = static_cast<int>(bs.ReadBit());
    if (qpprime_y_zero_transform_bypass_flag) return ns_status::kSpsTransformBypass;
    seq_scaling_matrix_present_flag = static_cast<int>(bs.ReadBit());
    if (seq_scaling_matrix_present_flag) {
      // No fallback is passed, as nothing ranks above the sequence: an absent list 0, 3, 6 or 7
      // takes the standard default.
      const qrtStatus s =
          qrtReadScalingLists(bs, chroma_format_idc == 3 ? 12 : 8, &seq_scaling_list_present_flag,
                              &scaling_lists, nullptr);
      if (qrtFailed(s)) return s;
    }
  }

  const uint32_t log2_fn = bs.Ue();
  // At most 12, which keeps frame_num within 16 bits in the slice header.
  if (log2_fn > 12) return ns_status::kSpsFrameNumBitsRange;
  log2_max_frame_num_minus4 = static_cast<int>(log2_fn);
  const uint32_t poc_type = bs.Ue();
  // Type 2 has no elements of its own and passes through both branches unread.
  if (poc_type == 0) {
    const uint32_t lsb = bs.Ue();
    if (lsb > 12) return ns_status::kSpsPocLsbBitsRange;
    log2_max_pic_order_cnt_lsb_minus4 = static_cast<int>(lsb);
  } else if (poc_type == 1) {
    delta_pic_order_always_zero_flag = static_cast<int>(bs.ReadBit());
    offset_for_non_ref_pic = bs.SeLong();
    // SeLong reports an unusable code through this reserved value, so it must be tested before the
    // offset is used.
    if (offset_for_non_ref_pic == kQrtSeInvalid) return ns_status::kSpsNonRefOffsetInvalid;
    offset_for_top_to_bottom_field = bs.SeLong();
    if (offset_for_top_to_bottom_field == kQrtSeInvalid)
      return ns_status::kSpsTopBottomOffsetInvalid;
    const uint32_t cycle = bs.Ue();
    // Bounds the loop below, which writes one array element per cycle entry.
    if (cycle > 255) return ns_status::kSpsPocCycleRange;
    num_ref_frames_in_pic_order_cnt_cycle = static_cast<int>(cycle);
    for (uint32_t i = 0; i < cycle; ++i) {
      offset_for_ref_frame[i] = bs.SeLong();
      if (offset_for_ref_frame[i] == kQrtSeInvalid) return ns_status::kSpsRefFrameOffsetInvalid;
    }
  } else if (poc_type > 2) {
    return ns_status::kSpsPocTypeRange;
  }
  pic_order_cnt_type = static_cast<int>(poc_type);

  const uint32_t refs = bs.Ue();
  if (refs > 16) return ns_status::kSpsRefFramesRange;
  max_num_ref_frames = static_cast<int>(refs);
  gaps_in_frame_num_value_allowed_flag = static_cast<int>(bs.ReadBit());
  const uint32_t w = bs.UeLong();
  const uint32_t h = bs.UeLong();
  // Bound each side and the area on their own: a sequence without reference frames must not
  // slip through the reference-memory check below.
  const int64_t w_mbs = int64_t{w} + 1, h_mbs = int64_t{h} + 1;
  // Sizes are widened to 64 bits before adding 1, so the sum cannot wrap. Each side is tested
  // before the area, which keeps the product small enough to compare.
  if (w == kQrtUeInvalid || h == kQrtUeInvalid || w_mbs > kQrtMaxSideMbs ||
      h_mbs > kQrtMaxSideMbs || w_mbs * h_mbs > kQrtMaxFrameMbs)
    return ns_status::kSpsSizeRange;
  // Limits reference memory in macroblocks: 1920x1088 is 120 by 68, or 8160, and with 4 reference
  // frames the total compared is 32640.
  if (w_mbs * h_mbs * refs > kQrtMaxDpbMbs) return ns_status::kSpsDpbTooLarge;
  pic_width_in_mbs_minus1 = static_cast<int>(w);
  pic_height_in_map_units_minus1 = static_cast<int>(h);

  frame_mbs_only_flag = static_cast<int>(bs.ReadBit());
  // Field coding is refused, which makes a map unit exactly one macroblock row. The size checks
  // above already took the height in map units as macroblocks on that basis.
  if (!frame_mbs_only_flag) return ns_status::kSpsFieldsUnsupported;
  direct_8x8_inference_flag = static_cast<int>(bs.ReadBit());
  frame_cropping_flag = static_cast<int>(bs.ReadBit());
  if (frame_cropping_flag) {
    // Offsets count pairs of luma samples in 4:2:0 frames. For 1080 lines in 68 macroblock rows,
    // the bottom offset is 4: 2 * 4 = 8 lines are cut from 1088. Sums are taken in 64 bits so that
    // large codes cannot wrap past the test.
    const uint32_t l = bs.UeLong(), r = bs.UeLong(), t = bs.UeLong(), b = bs.UeLong();
    // The window must keep at least one sample in each direction.
    if (2 * (int64_t{l} + r) >= 16 * w_mbs || 2 * (int64_t{t} + b) >= 16 * h_mbs)
      return ns_status::kSpsCropRange;
    frame_crop_left_offset = static_cast<int>(l);
    frame_crop_right_offset = static_cast<int>(r);
    frame_crop_top_offset = static_cast<int>(t);
    frame_crop_bottom_offset = static_cast<int>(b);
  }
  vui_parameters_present_flag = static_cast<int>(bs.ReadBit());
  if (vui_parameters_present_flag) {
    const qrtStatus s = ParseVui(bs);
    if (qrtFailed(s)) return s;
  }
  // Tested before the aspect is derived, so that no result is built on bits read past the end.
  if (bs.Overrun()) return ns_status::kSpsPastEnd;
  DeriveAspect();
  return 0;
}

// Starts from a cleared structure, so every part whose presence flag is 0 keeps its initial
// values. Later tests in the method lean on that, for example when fixed_frame_rate_flag was not
// sent.
qrtStatus qrtCSpsParser::ParseVui(qrtCDecBitstream& bs) {
  qrtVuiParams& v = vui;
  v = qrtVuiParams{};
  v.aspect_ratio_info_present_flag = static_cast<int>(bs.ReadBit());
  if (v.aspect_ratio_info_present_flag) {
    v.aspect_ratio_idc = static_cast<int>(bs.Read(8));
    // 255 announces an explicit ratio in two 16-bit numbers instead of a table index.
    if (v.aspect_ratio_idc == 255) {
      v.sar_width = static_cast<int>(bs.Read(16));
      v.sar_height = static_cast<int>(bs.Read(16));
      // The ratio must be in lowest terms: 4:3 passes, 8:6 has the divisor 2 and fails. Zeros are
      // left out because they mean an unspecified ratio, and gcd(0, n) is n.
      if (v.sar_width && v.sar_height && std::gcd(v.sar_width, v.sar_height) > 1)
        return ns_status::kVuiAspectNotReduced;
    }
  }
  v.overscan_info_present_flag = static_cast<int>(bs.ReadBit());
  if (v.overscan_info_present_flag) v.overscan_appropriate_flag = static_cast<int>(bs.ReadBit());
  v.video_signal_type_present_flag = static_cast<int>(bs.ReadBit());
  if (v.video_signal_type_present_flag) {
    v.video_format = static_cast<int>(bs.Read(3));
    v.video_full_range_flag = static_cast<int>(bs.ReadBit());
    v.colour_description_present_flag = static_cast<int>(bs.ReadBit());
    if (v.colour_description_present_flag) {
      v.colour_primaries = static_cast<int>(bs.Read(8));
      v.transfer_characteristics = static_cast<int>(bs.Read(8));
      v.matrix_coefficients = static_cast<int>(bs.Read(8));
      const bool equal_depths = bit_depth_luma_minus8 == bit_depth_chroma_minus8;
      // Matrix 0 means the samples are carried without a colour transform, as with RGB, which
      // needs full-size chroma planes of equal depth. For High, Parse lets through only
      // chroma_format_idc 1, so 0 is refused there.
      if (v.matrix_coefficients == 0 && !(chroma_format_idc == 3 && equal_depths))
        return ns_status::kVuiMatrixIdentity;
      // Matrix 8, YCgCo, allows chroma to be one bit deeper than luma in 4:4:4, and otherwise
      // needs equal depths.
      if (v.matrix_coefficients == 8 &&
          !(equal_depths ||
            (chroma_format_idc == 3 && bit_depth_chroma_minus8 == bit_depth_luma_minus8 + 1)))
        return ns_status::kVuiColourRange;
    }
  }
  v.chroma_loc_info_present_flag = static_cast<int>(bs.ReadBit());
  if (v.chroma_loc_info_present_flag) {
    // Sample positions have a meaning just for 4:2:0, where chroma is subsampled in both
    // directions.
    if (chroma_format_idc != 1) return ns_status::kVuiChromaLocation;
    const uint32_t top = bs.Ue(), bottom = bs.Ue();
    if (top > 5 || bottom > 5) return ns_status::kVuiChromaLocationRange;
    v.chroma_sample_loc_type_top_field = static_cast<int>(top);
    v.chroma_sample_loc_type_bottom_field = static_cast<int>(bottom);
  }
  v.timing_info_present_flag = static_cast<int>(bs.ReadBit());
  if (v.timing_info_present_flag) {
    v.num_units_in_tick = bs.ReadWord();
    v.time_scale = bs.ReadWord();
    // Both numbers form the frame rate, so neither may be zero. A time_scale of 50 with 1 unit per
    // tick is 25 frames per second, at two ticks per frame.
    if (v.num_units_in_tick == 0 || v.time_scale == 0) return ns_status::kVuiTimingZero;
    v.fixed_frame_rate_flag = static_cast<int>(bs.ReadBit());
  }
  v.nal_hrd_parameters_present_flag = static_cast<int>(bs.ReadBit());
  if (v.nal_hrd_parameters_present_flag) {
    const qrtStatus s = ParseHrd(bs, &v.nal_hrd);
    if (qrtFailed(s)) return s;
  }
  v.vcl_hrd_parameters_present_flag = static_cast<int>(bs.ReadBit());
  if (v.vcl_hrd_parameters_present_flag) {
    const qrtStatus s = ParseHrd(bs, &v.vcl_hrd);
    if (qrtFailed(s)) return s;
  }
  // The low delay flag is in the bitstream when at least one HRD block is. Reading it without one
  // would shift every element after it by a bit.
  if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag) {
    v.low_delay_hrd_flag = static_cast<int>(bs.ReadBit());
    if (v.low_delay_hrd_flag && v.fixed_frame_rate_flag) return ns_status::kVuiLowDelayFixedRate;
  }
  v.pic_struct_present_flag = static_cast<int>(bs.ReadBit());
  v.bitstream_restriction_flag = static_cast<int>(bs.ReadBit());
  if (v.bitstream_restriction_flag) {
    v.motion_vectors_over_pic_boundaries_flag = static_cast<int>(bs.ReadBit());
    const uint32_t bytes = bs.Ue(), bits = bs.Ue();
    if (bytes > 16 || bits > 16) return ns_status::kVuiRestrictionRange;
    const uint32_t mvh = bs.Ue(), mvv = bs.Ue();
    if (mvh > 16 || mvv > 16) return ns_status::kVuiMotionVectorRange;
    v.max_bytes_per_pic_denom = static_cast<int>(bytes);
    v.max_bits_per_mb_denom = static_cast<int>(bits);
    v.log2_max_mv_length_horizontal = static_cast<int>(mvh);
    v.log2_max_mv_length_vertical = static_cast<int>(mvv);
    v.max_num_reorder_frames = static_cast<int>(bs.Ue());
    v.max_dec_frame_buffering = static_cast<int>(bs.Ue());
  }
  if (bs.Overrun()) return ns_status::kVuiPastEnd;
  return 0;
}

// Publishes the sample ratio and a display aspect. It divides by the cropped height, so it relies
// on the crop test in Parse having left at least one line.
void qrtCSpsParser::DeriveAspect() {
  const int64_t width = CropWidth(), height = CropHeight();
  int sw = 1, sh = 1;
  bool known = false;
  if (vui_parameters_present_flag && vui.aspect_ratio_info_present_flag) {
    const int idc = vui.aspect_ratio_idc;
    // Index 0 and the values 17..254 match neither branch and leave the ratio unknown, with 1:1
    // samples.
    if (idc >= 1 && idc <= 16) {
      sw = kSar[idc][0];
      sh = kSar[idc][1];
      known = true;
    } else if (idc == 255 && vui.sar_width != 0 && vui.sar_height != 0) {
      // A zero component means "unspecified" and is treated like no aspect information.
      sw = vui.sar_width;
      sh = vui.sar_height;
      known = true;
    }
  }
  sar_width = sw;
  sar_height = sh;
  // With no usable sample ratio the cropped size itself becomes the aspect, unreduced, so 640x480
  // gives 640:480.
  if (!known) {
    aspect_width = static_cast<int>(width);
    aspect_height = static_cast<int>(height);
    return;
  }
  // Display aspect in units of 1/1024, multiplied before dividing to keep precision. 720x576 with
  // 12:11 samples gives 1280, then 1396.
  const int64_t a = width * 1024 / height * sw / sh;
  // 1365 is 4:3 and 1820 is 16:9 on the same scale, and the nearer one wins. 1396 is 31 from the
  // first and 424 from the second, so it becomes 4:3. The switch falls between 1592 and 1593.
  const bool four_three =
      (a - 1365 < 0 ? 1365 - a : a - 1365) < (a - 1820 < 0 ? 1820 - a : a - 1820);
  aspect_width = four_three ? 4 : 16;
  aspect_height = four_three ? 3 : 9;
}

// Returns true at the first difference. NAL header fields take part as well, so equal payloads
// with different nal_ref_idc values count as different.
bool qrtSpsDiffer(const qrtCSpsNal& a, const qrtCSpsNal& b) {
  if (a.forbidden_zero_bit != b.forbidden_zero_bit || a.nal_ref_idc != b.nal_ref_idc ||
      a.nal_unit_type != b.nal_unit_type || a.reserved != b.reserved)
    return true;
  if (a.profile_idc != b.profile_idc || a.constraint_set0_flag != b.constraint_set0_flag ||
      a.constraint_set1_flag != b.constraint_set1_flag ||
      a.constraint_set2_flag != b.constraint_set2_flag ||
      a.constraint_set3_flag != b.constraint_set3_flag ||
      a.constraint_set4_flag != b.constraint_set4_flag ||
      a.reserved_zero_bits != b.reserved_zero_bits || a.level_idc != b.level_idc ||
      a.seq_parameter_set_id != b.seq_parameter_set_id ||
      a.chroma_format_idc != b.chroma_format_idc ||
      a.bit_depth_luma_minus8 != b.bit_depth_luma_minus8 ||
      a.bit_depth_chroma_minus8 != b.bit_depth_chroma_minus8 ||
      a.qpprime_y_zero_transform_bypass_flag != b.qpprime_y_zero_transform_bypass_flag ||
      a.seq_scaling_matrix_present_flag != b.seq_scaling_matrix_present_flag)
    return true;
  // The presence flags are known to be equal by now, so testing one side is enough. Without a
  // matrix the lists are flat after a parse and need no comparison.
  if (a.seq_scaling_matrix_present_flag &&
      (a.seq_scaling_list_present_flag != b.seq_scaling_list_present_flag ||
       a.scaling_lists.block != b.scaling_lists.block))
    return true;
  if (a.log2_max_frame_num_minus4 != b.log2_max_frame_num_minus4 ||
      a.pic_order_cnt_type != b.pic_order_cnt_type ||
      a.log2_max_pic_order_cnt_lsb_minus4 != b.log2_max_pic_order_cnt_lsb_minus4)
    return true;
  // These offsets are read for type 1 and no other, and both sets share the same type at this
  // point.
  if (a.pic_order_cnt_type == 1) {
    if (a.delta_pic_order_always_zero_flag != b.delta_pic_order_always_zero_flag ||
        a.offset_for_non_ref_pic != b.offset_for_non_ref_pic ||
        a.offset_for_top_to_bottom_field != b.offset_for_top_to_bottom_field ||
        a.num_ref_frames_in_pic_order_cnt_cycle != b.num_ref_frames_in_pic_order_cnt_cycle)
      return true;
    // The bound from a also fits b, because the cycle lengths were just found equal.
    for (int i = 0; i < a.num_ref_frames_in_pic_order_cnt_cycle; ++i)
      if (a.offset_for_ref_frame[i] != b.offset_for_ref_frame[i]) return true;
  }
  // VUI takes part through its presence flag alone. Different VUI contents, or the aspect values
  // derived from them, do not make two sets differ.
  return a.max_num_ref_frames != b.max_num_ref_frames ||
         a.gaps_in_frame_num_value_allowed_flag != b.gaps_in_frame_num_value_allowed_flag ||
         a.pic_width_in_mbs_minus1 != b.pic_width_in_mbs_minus1 ||
         a.pic_height_in_map_units_minus1 != b.pic_height_in_map_units_minus1 ||
         a.frame_mbs_only_flag != b.frame_mbs_only_flag ||
         a.direct_8x8_inference_flag != b.direct_8x8_inference_flag ||
         a.frame_cropping_flag != b.frame_cropping_flag ||
         a.frame_crop_left_offset != b.frame_crop_left_offset ||
         a.frame_crop_right_offset != b.frame_crop_right_offset ||
         a.frame_crop_top_offset != b.frame_crop_top_offset ||
         a.frame_crop_bottom_offset != b.frame_crop_bottom_offset ||
         a.vui_parameters_present_flag != b.vui_parameters_present_flag;
}

}  // namespace ns_avc
