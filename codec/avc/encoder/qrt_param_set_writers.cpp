/*
 * Writes parameter set records as H.264 bits, field by field in the standard's order. A value
 * outside the supported subset stops Write with a status at the point where it is met, when
 * earlier fields are already in the bitstream, so the caller has to check the status before
 * closing the NAL unit. Create returns an object the caller owns, or null with a status when
 * memory runs out.
 */
#include "codec/avc/encoder/qrt_param_set_writers.h"

#include <cstddef>
#include <new>

#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {

// Refusals of fields outside the written subset.

const uint8_t kIntraMatrix[4][4] = {
    {16, 16, 20, 28}, {16, 20, 28, 32}, {20, 28, 32, 37}, {28, 32, 37, 42}};
const uint8_t kInterMatrix[4][4] = {
    {16, 18, 29, 44}, {18, 27, 40, 56}, {29, 40, 54, 71}, {44, 56, 71, 90}};

// The assignment goes through the base type, so only the NAL header fields of dst change; a null
// src leaves the defaults.
void CopyHeader(qrtCNalUnitHeader* dst, const qrtCNalUnitHeader* src) {
  if (src) *dst = *src;
}

// One 4x4 list (stored column by column) as deltas in zig-zag order.
qrtStatus WriteScalingList(qrtCEncBitstream* bs, const uint8_t* list) {
  int last = 8;
  for (int j = 0; j < 16; ++j) {
    const int entry = list[tab::kZigzag4x4Frame[j][4]];
    const int delta = entry - last;
    // The syntax limits a delta to -128..127. From the start value 8, a first entry of 135 still
    // fits and 136 is refused.
    if (delta < -128 || delta > 127) return ns_status::kEncPpsScalingDelta;
    bs->PutSe(delta);
    // A zero scale ends the list for the decoder, so no delta may follow it. As the first entry it
    // is sent as -8, which selects the default matrix.
    if (entry == 0) break;
    last = entry;
  }
  return 0;
}

}  // namespace

qrtCNalHdrWriter* qrtCNalHdrWriter::Create(qrtStatus* status) {
  qrtCNalHdrWriter* w = new (std::nothrow) qrtCNalHdrWriter();
  if (status) *status = w ? 0 : ns_status::kEncNalHeaderWriterNoMemory;
  return w;
}

qrtStatus qrtCNalHdrWriter::Write(qrtCEncBitstream* bs) const {
  if (!bs) return ns_status::kEncNalHeaderNoBits;
  // The masks keep an oversized field from spilling into its neighbours. Reference value 3 with
  // type 7 gives 0x60 | 0x07 = 0x67.
  bs->PutBits(8, static_cast<uint32_t>(((forbidden_zero_bit & 1) << 7) | ((nal_ref_idc & 3) << 5) |
                                       (nal_unit_type & 31)));
  return 0;
}

qrtCSpsWriter::qrtCSpsWriter(const qrtCNalUnitHeader* header) { CopyHeader(this, header); }

qrtCSpsWriter* qrtCSpsWriter::Create(const qrtCNalHdrWriter* header, qrtStatus* status) {
  qrtCSpsWriter* w = new (std::nothrow) qrtCSpsWriter(header);
  if (status) *status = w ? 0 : ns_status::kEncSpsWriterNoMemory;
  return w;
}

qrtStatus qrtCSpsWriter::Write(qrtCEncBitstream* bs) const {
  if (!bs) return ns_status::kEncSpsNoBits;
  bs->PutBits(8, static_cast<uint32_t>(profile_idc & 0xff));
  bs->PutBits(1, constraint_set0_flag & 1);
  bs->PutBits(1, constraint_set1_flag & 1);
  bs->PutBits(1, constraint_set2_flag & 1);
  bs->PutBits(1, constraint_set3_flag & 1);
  bs->PutBits(1, constraint_set4_flag & 1);
  // Written as the record holds it: camera streams carry 0, screen-content streams a marker.
  bs->PutBits(3, static_cast<uint32_t>(reserved_zero_bits & 7));
  bs->PutBits(8, static_cast<uint32_t>(level_idc & 0xff));
  bs->PutUe(static_cast<uint32_t>(seq_parameter_set_id));
  // A decoder takes the presence of these fields from profile_idc, so writing them under another
  // condition would shift every later field.
  if (profile_idc == kQrtProfileHigh) {
    if (chroma_format_idc != 1) return ns_status::kEncSpsChromaFormat;
    bs->PutUe(static_cast<uint32_t>(chroma_format_idc));
    bs->PutUe(static_cast<uint32_t>(bit_depth_luma_minus8));
    bs->PutUe(static_cast<uint32_t>(bit_depth_chroma_minus8));
    bs->PutBits(1, qpprime_y_zero_transform_bypass_flag & 1);
    if (seq_scaling_matrix_present_flag) return ns_status::kEncSpsScalingMatrix;
    bs->PutBits(1, 0);
  }
  bs->PutUe(static_cast<uint32_t>(log2_max_frame_num_minus4));
  // Checked before the cast, which would turn a negative value into a huge code. Type 2 adds no
  // fields, because the order then follows from frame_num.
  if (pic_order_cnt_type < 0 || pic_order_cnt_type > 2) return ns_status::kEncSpsPocType;
  bs->PutUe(static_cast<uint32_t>(pic_order_cnt_type));
  if (pic_order_cnt_type == 0) {
    bs->PutUe(static_cast<uint32_t>(log2_max_pic_order_cnt_lsb_minus4));
  } else if (pic_order_cnt_type == 1) {
    if (num_ref_frames_in_pic_order_cnt_cycle < 0 || num_ref_frames_in_pic_order_cnt_cycle > 255)
      return ns_status::kEncSpsPocType;
    bs->PutBits(1, delta_pic_order_always_zero_flag & 1);
    bs->PutSe(offset_for_non_ref_pic);
    bs->PutSe(offset_for_top_to_bottom_field);
    bs->PutUe(static_cast<uint32_t>(num_ref_frames_in_pic_order_cnt_cycle));
    for (int i = 0; i < num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      bs->PutSe(offset_for_ref_frame[static_cast<std::size_t>(i)]);
    }
  }
  bs->PutUe(static_cast<uint32_t>(max_num_ref_frames));
  bs->PutBits(1, gaps_in_frame_num_value_allowed_flag & 1);
  bs->PutUe(static_cast<uint32_t>(pic_width_in_mbs_minus1));
  bs->PutUe(static_cast<uint32_t>(pic_height_in_map_units_minus1));
  // With the flag at 1 the syntax has no mb_adaptive_frame_field_flag, so
  // direct_8x8_inference_flag comes straight after it.
  if (frame_mbs_only_flag != 1) return ns_status::kEncSpsFieldCoding;
  bs->PutBits(1, 1);
  bs->PutBits(1, direct_8x8_inference_flag & 1);
  bs->PutBits(1, frame_cropping_flag & 1);
  // For 4:2:0 frames the offsets count pairs of luma samples: 1080 rows coded as 68 macroblock
  // rows, 1088 samples, need a bottom offset of 4.
  if (frame_cropping_flag) {
    bs->PutUe(static_cast<uint32_t>(frame_crop_left_offset));
    bs->PutUe(static_cast<uint32_t>(frame_crop_right_offset));
    bs->PutUe(static_cast<uint32_t>(frame_crop_top_offset));
    bs->PutUe(static_cast<uint32_t>(frame_crop_bottom_offset));
  }
  bs->PutBits(1, vui_parameters_present_flag & 1);
  return vui_parameters_present_flag ? WriteVui(bs) : 0;
}

qrtStatus qrtCSpsWriter::WriteVui(qrtCEncBitstream* bs) const {
  const qrtVuiParams* v = &vui;  // the record embeds its VUI block, so it is never missing
  bs->PutBits(1, v->aspect_ratio_info_present_flag & 1);
  if (v->aspect_ratio_info_present_flag) {
    bs->PutBits(8, static_cast<uint32_t>(v->aspect_ratio_idc & 0xff));
    if (v->aspect_ratio_idc == 255) {
      bs->PutBits(16, static_cast<uint32_t>(v->sar_width & 0xffff));
      bs->PutBits(16, static_cast<uint32_t>(v->sar_height & 0xffff));
    }
  }
  if (v->overscan_info_present_flag || v->video_signal_type_present_flag ||
      v->chroma_loc_info_present_flag || v->timing_info_present_flag ||
      v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag ||
      v->pic_struct_present_flag || v->bitstream_restriction_flag) {
    return ns_status::kEncVuiSwitch;
  }
  // The eight switches refused above, one zero bit each. low_delay_hrd_flag is left out because it
  // exists only when an HRD switch is on.
  bs->PutBits(8, 0);
  return 0;
}

qrtCPpsWriter::qrtCPpsWriter(const qrtCNalUnitHeader* header) { CopyHeader(this, header); }

qrtCPpsWriter* qrtCPpsWriter::Create(const qrtCNalHdrWriter* header, qrtStatus* status) {
  qrtCPpsWriter* w = new (std::nothrow) qrtCPpsWriter(header);
  if (status) *status = w ? 0 : ns_status::kEncPpsWriterNoMemory;
  return w;
}

qrtStatus qrtCPpsWriter::Write(qrtCEncBitstream* bs) const {
  if (!bs) return ns_status::kEncPpsNoBits;
  bs->PutUe(static_cast<uint32_t>(pic_parameter_set_id));
  bs->PutUe(static_cast<uint32_t>(seq_parameter_set_id));
  bs->PutBits(1, entropy_coding_mode_flag & 1);
  bs->PutBits(1, bottom_field_pic_order_in_frame_present_flag & 1);
  if (num_slice_groups_minus1 != 0) return ns_status::kEncPpsSliceGroups;
  bs->PutUe(0);
  bs->PutUe(static_cast<uint32_t>(num_ref_idx_l0_default_active_minus1));
  bs->PutUe(static_cast<uint32_t>(num_ref_idx_l1_default_active_minus1));
  bs->PutBits(1, weighted_pred_flag & 1);
  bs->PutBits(2, static_cast<uint32_t>(weighted_bipred_idc & 3));
  bs->PutSe(pic_init_qp_minus26);
  bs->PutSe(pic_init_qs_minus26);
  bs->PutSe(chroma_qp_index_offset);
  bs->PutBits(1, deblocking_filter_control_present_flag & 1);
  bs->PutBits(1, constrained_intra_pred_flag & 1);
  bs->PutBits(1, redundant_pic_cnt_present_flag & 1);
  // The base syntax ends here. A decoder sees that the RBSP has run out and uses
  // chroma_qp_index_offset for the second chroma plane too.
  if (!extension_present) return 0;
  if (transform_8x8_mode_flag) return ns_status::kEncPpsTransform8x8;
  bs->PutBits(1, 0);
  bs->PutBits(1, pic_scaling_matrix_present_flag & 1);
  if (pic_scaling_matrix_present_flag) {
    for (int i = 0; i < 6; ++i) {
      const int present = pic_scaling_list_present_flag[static_cast<std::size_t>(i)] & 1;
      bs->PutBits(1, static_cast<uint32_t>(present));
      if (present) {
        const qrtStatus s = WriteScalingList(bs, scaling_lists.List(i));
        if (s) return s;
      }
    }
  }
  bs->PutSe(second_chroma_qp_index_offset);
  return 0;
}

// All six lists are filled, even those not sent, so the record matches what a decoder infers. Only
// the per-list flags are set here; Write sends the lists only if extension_present and
// pic_scaling_matrix_present_flag are set too.
void qrtInitDefaultScalingLists(qrtCPpsNal* pps) {
  for (int i = 0; i < 6; ++i) {
    const uint8_t(*m)[4] = i < 3 ? kIntraMatrix : kInterMatrix;
    uint8_t* list = pps->scaling_lists.List(i);
    for (int y = 0; y < 4; ++y) {
      // Row y, column x goes to x * 4 + y, the column order WriteScalingList expects. Both
      // matrices are symmetric, so a swapped index would stay unnoticed until one of them is
      // changed.
      for (int x = 0; x < 4; ++x) list[x * 4 + y] = m[y][x];
    }
    pps->pic_scaling_list_present_flag[static_cast<std::size_t>(i)] = (i == 0 || i == 3) ? 1 : 0;
  }
}

}  // namespace ns_avc
