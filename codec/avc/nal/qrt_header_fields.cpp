/*
 * Turns parsed parameter sets and slice headers into flat lists of name and value pairs. Each
 * listing function feeds a local Lister in roughly bitstream order and repeats the syntax
 * conditions, so a field shows up only when its condition says it was coded. Those conditions read
 * flags from the structure itself or, for PPS and slice headers, from the parameter sets passed
 * in, which must be the ones the header refers to. The finished list is moved out at the end.
 */
#include "codec/avc/nal/qrt_header_fields.h"

namespace ns_avc {

namespace {

// Collects the pairs in call order. Array elements get their indices in the name, so entry 2 of
// cbr_flag is listed as "cbr_flag[2]".
class Lister {
 public:
  void Add(const char* name, int64_t v) { out_.emplace_back(name, v); }
  void Add(const char* name, int i, int64_t v) {
    out_.emplace_back(std::string(name) + "[" + std::to_string(i) + "]", v);
  }
  void Add(const char* name, int i, int j, int64_t v) {
    out_.emplace_back(std::string(name) + "[" + std::to_string(i) + "][" + std::to_string(j) + "]",
                      v);
  }
  void Header(const qrtCNalUnitHeader& h) {
    Add("forbidden_zero_bit", h.forbidden_zero_bit);
    Add("nal_ref_idc", h.nal_ref_idc);
    Add("nal_unit_type", h.nal_unit_type);
  }
  // Used for both the NAL and the VCL parameters with the same names, so only the position after
  // the matching present flag tells the two apart.
  void Hrd(const qrtHrdParams& h) {
    Add("cpb_cnt_minus1", h.cpb_cnt_minus1);
    Add("bit_rate_scale", h.bit_rate_scale);
    Add("cpb_size_scale", h.cpb_size_scale);
    // The count is stored minus one, hence the inclusive bound: cpb_cnt_minus1 = 0 still lists one
    // entry.
    for (int i = 0; i <= h.cpb_cnt_minus1; ++i) {
      Add("bit_rate_value_minus1", i, h.bit_rate_value_minus1[i]);
      Add("cpb_size_value_minus1", i, h.cpb_size_value_minus1[i]);
      Add("cbr_flag", i, h.cbr_flag[i]);
    }
    Add("initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1);
    Add("cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1);
    Add("dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1);
    Add("time_offset_length", h.time_offset_length);
  }
  // Moves the list out, so it is the last call on a Lister.
  qrtHeaderFields Take() { return std::move(out_); }

 private:
  qrtHeaderFields out_;
};

// Each optional group follows its own present flag. The flag is listed even when 0, which lets a
// reader tell an absent group from one whose values are zero.
void Vui(Lister& l, const qrtVuiParams& v) {
  l.Add("aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
  if (v.aspect_ratio_info_present_flag) {
    l.Add("aspect_ratio_idc", v.aspect_ratio_idc);
    // 255 is Extended_SAR, the one value for which the sample aspect ratio is written out as width
    // and height.
    if (v.aspect_ratio_idc == 255) {
      l.Add("sar_width", v.sar_width);
      l.Add("sar_height", v.sar_height);
    }
  }
  l.Add("overscan_info_present_flag", v.overscan_info_present_flag);
  if (v.overscan_info_present_flag) l.Add("overscan_appropriate_flag", v.overscan_appropriate_flag);
  l.Add("video_signal_type_present_flag", v.video_signal_type_present_flag);
  if (v.video_signal_type_present_flag) {
    l.Add("video_format", v.video_format);
    l.Add("video_full_range_flag", v.video_full_range_flag);
    l.Add("colour_description_present_flag", v.colour_description_present_flag);
    if (v.colour_description_present_flag) {
      l.Add("colour_primaries", v.colour_primaries);
      l.Add("transfer_characteristics", v.transfer_characteristics);
      l.Add("matrix_coefficients", v.matrix_coefficients);
    }
  }
  l.Add("chroma_loc_info_present_flag", v.chroma_loc_info_present_flag);
  if (v.chroma_loc_info_present_flag) {
    l.Add("chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field);
    l.Add("chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field);
  }
  l.Add("timing_info_present_flag", v.timing_info_present_flag);
  if (v.timing_info_present_flag) {
    l.Add("num_units_in_tick", v.num_units_in_tick);
    l.Add("time_scale", v.time_scale);
    l.Add("fixed_frame_rate_flag", v.fixed_frame_rate_flag);
  }
  l.Add("nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag);
  if (v.nal_hrd_parameters_present_flag) l.Hrd(v.nal_hrd);
  l.Add("vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag);
  if (v.vcl_hrd_parameters_present_flag) l.Hrd(v.vcl_hrd);
  // The flag is shared by both HRD sets and coded once after them, so either set is enough to list
  // it.
  if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag)
    l.Add("low_delay_hrd_flag", v.low_delay_hrd_flag);
  l.Add("pic_struct_present_flag", v.pic_struct_present_flag);
  l.Add("bitstream_restriction_flag", v.bitstream_restriction_flag);
  if (v.bitstream_restriction_flag) {
    l.Add("motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag);
    l.Add("max_bytes_per_pic_denom", v.max_bytes_per_pic_denom);
    l.Add("max_bits_per_mb_denom", v.max_bits_per_mb_denom);
    l.Add("log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal);
    l.Add("log2_max_mv_length_vertical", v.log2_max_mv_length_vertical);
    l.Add("max_num_reorder_frames", v.max_num_reorder_frames);
    l.Add("max_dec_frame_buffering", v.max_dec_frame_buffering);
  }
}

}  // namespace

qrtHeaderFields qrtListSpsFields(const qrtCSpsNal& s) {
  Lister l;
  l.Header(s);
  l.Add("profile_idc", s.profile_idc);
  l.Add("constraint_set0_flag", s.constraint_set0_flag);
  l.Add("constraint_set1_flag", s.constraint_set1_flag);
  l.Add("constraint_set2_flag", s.constraint_set2_flag);
  l.Add("constraint_set3_flag", s.constraint_set3_flag);
  l.Add("constraint_set4_flag", s.constraint_set4_flag);
  // The three bits after constraint_set4_flag are stored together; the top one is
  // constraint_set5_flag and the lower two are the reserved bits. A stored 4 lists as 1 and 0, a
  // stored 3 as 0 and 3.
  l.Add("constraint_set5_flag", (s.reserved_zero_bits >> 2) & 1);
  l.Add("reserved_zero_2bits", s.reserved_zero_bits & 3);
  l.Add("level_idc", s.level_idc);
  l.Add("seq_parameter_set_id", s.seq_parameter_set_id);
  // The chroma format, bit depth and scaling fields are listed for High profile only.
  if (s.profile_idc == kQrtProfileHigh) {
    l.Add("chroma_format_idc", s.chroma_format_idc);
    l.Add("bit_depth_luma_minus8", s.bit_depth_luma_minus8);
    l.Add("bit_depth_chroma_minus8", s.bit_depth_chroma_minus8);
    l.Add("qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag);
    l.Add("seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag);
    // There are six 4x4 lists plus two 8x8 lists, or six 8x8 lists for 4:4:4, giving 8 or 12
    // flags. Only the present flags are listed, not the scaling values.
    if (s.seq_scaling_matrix_present_flag)
      for (int i = 0; i < (s.chroma_format_idc == 3 ? 12 : 8); ++i)
        l.Add("seq_scaling_list_present_flag", i, s.seq_scaling_list_present_flag[i]);
  }
  l.Add("log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
  l.Add("pic_order_cnt_type", s.pic_order_cnt_type);
  // Type 2 derives the order from frame_num and has no fields of its own, so neither branch
  // handles it.
  if (s.pic_order_cnt_type == 0) {
    l.Add("log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
  } else if (s.pic_order_cnt_type == 1) {
    l.Add("delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag);
    l.Add("offset_for_non_ref_pic", s.offset_for_non_ref_pic);
    l.Add("offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field);
    l.Add("num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle);
    for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
      l.Add("offset_for_ref_frame", i, s.offset_for_ref_frame[i]);
  }
  l.Add("max_num_ref_frames", s.max_num_ref_frames);
  l.Add("gaps_in_frame_num_value_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
  l.Add("pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
  l.Add("pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
  l.Add("frame_mbs_only_flag", s.frame_mbs_only_flag);
  l.Add("direct_8x8_inference_flag", s.direct_8x8_inference_flag);
  l.Add("frame_cropping_flag", s.frame_cropping_flag);
  if (s.frame_cropping_flag) {
    l.Add("frame_crop_left_offset", s.frame_crop_left_offset);
    l.Add("frame_crop_right_offset", s.frame_crop_right_offset);
    l.Add("frame_crop_top_offset", s.frame_crop_top_offset);
    l.Add("frame_crop_bottom_offset", s.frame_crop_bottom_offset);
  }
  l.Add("vui_parameters_present_flag", s.vui_parameters_present_flag);
  if (s.vui_parameters_present_flag) Vui(l, s.vui);
  return l.Take();
}

// The SPS is needed only for chroma_format_idc, which sets how many 8x8 scaling lists the PPS can
// carry.
qrtHeaderFields qrtListPpsFields(const qrtCPpsNal& p, const qrtCSpsNal& sps) {
  Lister l;
  l.Header(p);
  l.Add("pic_parameter_set_id", p.pic_parameter_set_id);
  l.Add("seq_parameter_set_id", p.seq_parameter_set_id);
  l.Add("entropy_coding_mode_flag", p.entropy_coding_mode_flag);
  l.Add("bottom_field_pic_order_in_frame_present_flag",
        p.bottom_field_pic_order_in_frame_present_flag);
  l.Add("num_slice_groups_minus1", p.num_slice_groups_minus1);
  l.Add("num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1);
  l.Add("num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1);
  l.Add("weighted_pred_flag", p.weighted_pred_flag);
  l.Add("weighted_bipred_idc", p.weighted_bipred_idc);
  l.Add("pic_init_qp_minus26", p.pic_init_qp_minus26);
  l.Add("pic_init_qs_minus26", p.pic_init_qs_minus26);
  l.Add("chroma_qp_index_offset", p.chroma_qp_index_offset);
  l.Add("deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag);
  l.Add("constrained_intra_pred_flag", p.constrained_intra_pred_flag);
  l.Add("redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag);
  // These fields sit at the end of the PPS and may be left out altogether, so their presence is a
  // recorded fact of parsing and not a coded flag.
  if (p.extension_present) {
    l.Add("transform_8x8_mode_flag", p.transform_8x8_mode_flag);
    l.Add("pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag);
    // Gives 6 flags without the 8x8 transform, 6 + 2 = 8 with it, and 6 + 6 = 12 with it in 4:4:4.
    if (p.pic_scaling_matrix_present_flag)
      for (int i = 0; i < 6 + (sps.chroma_format_idc == 3 ? 6 : 2) * p.transform_8x8_mode_flag; ++i)
        l.Add("pic_scaling_list_present_flag", i, p.pic_scaling_list_present_flag[i]);
    l.Add("second_chroma_qp_index_offset", p.second_chroma_qp_index_offset);
  }
  return l.Take();
}

// Which fields a slice header has depends on both parameter sets: the SPS decides the order count
// fields, the PPS most of the other optional ones. Passing sets other than those the slice was
// parsed with lists the wrong fields.
qrtHeaderFields qrtListSliceFields(const qrtCSliceNalHeader& h, const qrtCSpsNal& sps,
                                   const qrtCPpsNal& pps) {
  Lister l;
  l.Header(h);
  l.Add("first_mb_in_slice", h.first_mb_in_slice);
  l.Add("slice_type", h.slice_type);
  l.Add("pic_parameter_set_id", h.pic_parameter_set_id);
  l.Add("frame_num", h.frame_num);
  if (h.IsIdr()) l.Add("idr_pic_id", h.idr_pic_id);
  if (sps.pic_order_cnt_type == 0) {
    l.Add("pic_order_cnt_lsb", h.pic_order_cnt_lsb);
    if (pps.bottom_field_pic_order_in_frame_present_flag)
      l.Add("delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom);
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    // The second delta is for the bottom field and needs the PPS flag as well; the first needs
    // only order count type 1 with deltas not fixed to zero.
    l.Add("delta_pic_order_cnt", 0, h.delta_pic_order_cnt[0]);
    if (pps.bottom_field_pic_order_in_frame_present_flag)
      l.Add("delta_pic_order_cnt", 1, h.delta_pic_order_cnt[1]);
  }
  if (pps.redundant_pic_cnt_present_flag) l.Add("redundant_pic_cnt", h.redundant_pic_cnt);
  if (h.IsPSlice()) {
    l.Add("num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag);
    // Listed only when coded here, although the weight loop below uses the same member in either
    // case.
    if (h.num_ref_idx_active_override_flag)
      l.Add("num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active_minus1);
    const qrtRefListModification& m = h.ref_list_modification;
    l.Add("ref_pic_list_modification_flag_l0", m.ref_pic_list_modification_flag_l0);
    // The first index is always 0, for reference list 0, and the second is the command's position.
    for (int i = 0; i < m.count; ++i) {
      const auto& c = m.l0[static_cast<size_t>(i)];
      l.Add("modification_of_pic_nums_idc", 0, i, c.modification_of_pic_nums_idc);
      // Commands 0 and 1 subtract or add a picture number difference and command 2 names a
      // long-term picture. The end marker 3 has no operand, so only the command itself is listed.
      if (c.modification_of_pic_nums_idc < 2)
        l.Add("abs_diff_pic_num_minus1", 0, i, c.abs_diff_pic_num_minus1);
      if (c.modification_of_pic_nums_idc == 2)
        l.Add("long_term_pic_num", 0, i, c.long_term_pic_num);
    }
    if (pps.weighted_pred_flag) {
      const qrtPredWeightTable& w = h.pred_weight_table;
      l.Add("luma_log2_weight_denom", w.luma_log2_weight_denom);
      l.Add("chroma_log2_weight_denom", w.chroma_log2_weight_denom);
      // The loop runs over the active references, so num_ref_idx_l0_active_minus1 must hold the
      // count in force, including the PPS default when the slice does not override it. A value of
      // 0 lists one reference.
      for (int i = 0; i <= h.num_ref_idx_l0_active_minus1; ++i) {
        l.Add("luma_weight_l0_flag", i, w.luma_weight_l0_flag[i]);
        if (w.luma_weight_l0_flag[i]) {
          l.Add("luma_weight_l0", i, w.luma_weight_l0[i]);
          l.Add("luma_offset_l0", i, w.luma_offset_l0[i]);
        }
        l.Add("chroma_weight_l0_flag", i, w.chroma_weight_l0_flag[i]);
        if (w.chroma_weight_l0_flag[i])
          for (int j = 0; j < 2; ++j) {
            // The table is stored by component first, but the name puts the reference first:
            // chroma_weight_l0[2][1] is read from element [1][2], the Cr weight of reference 2.
            l.Add("chroma_weight_l0", i, j, w.chroma_weight_l0[j][i]);
            l.Add("chroma_offset_l0", i, j, w.chroma_offset_l0[j][i]);
          }
      }
    }
  }
  // Marking syntax is present only in reference pictures, those with a nonzero nal_ref_idc. An IDR
  // picture has two flags in place of the command list.
  if (h.nal_ref_idc) {
    const qrtRefPicMarking& m = h.dec_ref_pic_marking;
    if (h.IsIdr()) {
      l.Add("no_output_of_prior_pics_flag", m.no_output_of_prior_pics_flag);
      l.Add("long_term_reference_flag", m.long_term_reference_flag);
    } else {
      l.Add("adaptive_ref_pic_marking_mode_flag", m.adaptive_ref_pic_marking_mode_flag);
      for (int i = 0; i < m.count; ++i) {
        const auto& c = m.commands[static_cast<size_t>(i)];
        const int op = c.memory_management_control_operation;
        l.Add("memory_management_control_operation", i, op);
        // Operands follow the operation. 1 and 3 name a short-term picture by difference, 2 a
        // long-term one by number, 3 and 6 assign a long-term index, and 4 sets the index limit.
        // Operation 3 therefore lists two operands, while 5 and an end marker of 0 list none.
        if (op == 1 || op == 3)
          l.Add("difference_of_pic_nums_minus1", i, c.difference_of_pic_nums_minus1);
        if (op == 2) l.Add("long_term_pic_num", i, c.long_term_pic_num);
        if (op == 3 || op == 6) l.Add("long_term_frame_idx", i, c.long_term_frame_idx);
        if (op == 4) l.Add("max_long_term_frame_idx_plus1", i, c.max_long_term_frame_idx_plus1);
      }
    }
  }
  // Intra slices use a fixed set of CABAC initial values, so no table index is coded for them.
  if (pps.entropy_coding_mode_flag && !h.IsIntraSlice()) l.Add("cabac_init_idc", h.cabac_init_idc);
  l.Add("slice_qp_delta", h.slice_qp_delta);
  if (pps.deblocking_filter_control_present_flag) {
    l.Add("disable_deblocking_filter_idc", h.disable_deblocking_filter_idc);
    // A value of 1 turns the filter off for the slice, which leaves no offsets to send; 0 and 2
    // both keep them.
    if (h.disable_deblocking_filter_idc != 1) {
      l.Add("slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2);
      l.Add("slice_beta_offset_div2", h.slice_beta_offset_div2);
    }
  }
  return l.Take();
}

}  // namespace ns_avc
