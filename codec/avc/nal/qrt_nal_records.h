/*
 * Keeps header values as plain integers and arrays of compile-time size, with no heap memory. The
 * SPS, PPS and slice records derive from the NAL header record, so a parsed NAL header can be
 * assigned onto that base before the payload is parsed. Ids start at -1, which no stream can send,
 * and so mark a record that is not filled yet. The SPS and slice records also derive picture
 * sizes, the cropping window and slice kinds from the stored elements.
 */
#pragma once
// Records of a NAL unit header, sequence and picture parameter sets and a slice header, with
// the field names of the H.264 syntax. The decoder's parsers and the encoder's writers share
// them; a record owns everything it refers to, so records copy safely.

#include <array>
#include <cstdint>

namespace ns_avc {

inline constexpr int kQrtProfileBaseline = 66;
inline constexpr int kQrtProfileMain = 77;
inline constexpr int kQrtProfileHigh = 100;

inline constexpr int kQrtMaxSpsCount = 32;
inline constexpr int kQrtMaxPpsCount = 256;

// Largest picture accepted, from the level 5.2 frame-size limit (MaxFS 36864 macroblocks, each
// side at most sqrt(8 * MaxFS) macroblocks).
inline constexpr int64_t kQrtMaxFrameMbs = 36864;
// sqrt(8 * 36864) is 543.06, rounded down; that is 8688 luma samples. The area limit applies as
// well: 543 x 67 macroblocks fit, 543 x 68 do not.
inline constexpr int64_t kQrtMaxSideMbs = 543;
// Macroblocks the reference frames of a sequence may hold together.
inline constexpr int64_t kQrtMaxDpbMbs = 0x2d000;

struct qrtCNalUnitHeader {
  int forbidden_zero_bit = 0;
  int nal_ref_idc = 0;
  // Outside the 5-bit range, so an unset record cannot be taken for type 0.
  int nal_unit_type = -1;
  int reserved = 0;
};

// Entries 0 to cpb_cnt_minus1 of the three arrays are in use. The length fields start at the
// values that apply when no HRD is sent: 23 stands for 24 bits.
struct qrtHrdParams {
  int bit_rate_scale = 0;
  int cpb_size_scale = 0;
  int cpb_cnt_minus1 = 0;
  std::array<uint32_t, 32> bit_rate_value_minus1{};
  std::array<uint32_t, 32> cpb_size_value_minus1{};
  std::array<int, 32> cbr_flag{};
  int initial_cpb_removal_delay_length_minus1 = 23;
  int cpb_removal_delay_length_minus1 = 23;
  int dpb_output_delay_length_minus1 = 23;
  int time_offset_length = 24;
};

// Several defaults are not 0 because they are the meaning of an absent element, such as 5 and 2
// for unspecified video format and colour. Check the present flags to tell a sent value from a
// default one.
struct qrtVuiParams {
  int aspect_ratio_info_present_flag = 0;
  int aspect_ratio_idc = 0;
  int sar_width = 0;
  int sar_height = 0;
  int overscan_info_present_flag = 0;
  int overscan_appropriate_flag = 0;
  int video_signal_type_present_flag = 0;
  int video_format = 5;
  int video_full_range_flag = 0;
  int colour_description_present_flag = 0;
  int colour_primaries = 2;
  int transfer_characteristics = 2;
  int matrix_coefficients = 2;
  int chroma_loc_info_present_flag = 0;
  int chroma_sample_loc_type_top_field = 0;
  int chroma_sample_loc_type_bottom_field = 0;
  int timing_info_present_flag = 0;
  int fixed_frame_rate_flag = 0;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  int nal_hrd_parameters_present_flag = 0;
  qrtHrdParams nal_hrd;
  int vcl_hrd_parameters_present_flag = 0;
  qrtHrdParams vcl_hrd;
  int low_delay_hrd_flag = 1;
  int pic_struct_present_flag = 0;
  int bitstream_restriction_flag = 0;
  int motion_vectors_over_pic_boundaries_flag = 1;
  int max_bytes_per_pic_denom = 2;
  int max_bits_per_mb_denom = 1;
  int log2_max_mv_length_horizontal = 16;
  int log2_max_mv_length_vertical = 16;
  int max_num_reorder_frames = 0;
  // A sent 0 looks the same as this default; only bitstream_restriction_flag tells them apart.
  int max_dec_frame_buffering = 0;
};

// Twelve scaling lists in one block: lists 0-5 are 4x4 (16 entries), 6-11 are 8x8 (64 entries).
// Each list is stored column by column (entry x * 4 + y, or x * 8 + y), the coefficient order.
struct qrtScalingLists {
  std::array<uint8_t, 6 * 16 + 6 * 64> block{};
  // Valid for i from 0 to 11, unchecked. List 7 starts at 96 + 64 = 160, and list 11 starts at 416
  // and ends at 480, the size of the block.
  static constexpr int Offset(int i) { return i < 6 ? i * 16 : 96 + (i - 6) * 64; }
  static constexpr int Size(int i) { return i < 6 ? 16 : 64; }
  // Points into this record, so it is valid only as long as the record; a copied record has its
  // own block.
  uint8_t* List(int i) { return block.data() + Offset(i); }
  const uint8_t* List(int i) const { return block.data() + Offset(i); }
  void Fill(uint8_t v) { block.fill(v); }
};

struct qrtCSpsNal : qrtCNalUnitHeader {
  int profile_idc = kQrtProfileBaseline;
  int constraint_set0_flag = 0, constraint_set1_flag = 0, constraint_set2_flag = 0;
  int constraint_set3_flag = 0, constraint_set4_flag = 0;
  int reserved_zero_bits = 0;
  int level_idc = 0;
  // Used as a table index by the manager, so it must be set to a valid id before the record is
  // stored.
  int seq_parameter_set_id = -1;
  int chroma_format_idc = 1;
  int bit_depth_luma_minus8 = 0;
  int bit_depth_chroma_minus8 = 0;
  int qpprime_y_zero_transform_bypass_flag = 0;
  int seq_scaling_matrix_present_flag = 0;
  std::array<int, 12> seq_scaling_list_present_flag{};
  qrtScalingLists scaling_lists;  // flat 16 when the sequence carries no matrix
  // 12 stands for 16 bits, the widest frame_num the syntax allows.
  int log2_max_frame_num_minus4 = 12;
  int pic_order_cnt_type = 0;
  int log2_max_pic_order_cnt_lsb_minus4 = 12;
  int delta_pic_order_always_zero_flag = 0;
  int offset_for_non_ref_pic = 0;
  int offset_for_top_to_bottom_field = 0;
  int num_ref_frames_in_pic_order_cnt_cycle = 0;
  std::array<int, 255> offset_for_ref_frame{};
  int max_num_ref_frames = 0;
  int gaps_in_frame_num_value_allowed_flag = 1;
  int pic_width_in_mbs_minus1 = 0;
  int pic_height_in_map_units_minus1 = 0;
  int frame_mbs_only_flag = 1;
  int direct_8x8_inference_flag = 0;
  int frame_cropping_flag = 0;
  int frame_crop_left_offset = 0, frame_crop_right_offset = 0;
  int frame_crop_top_offset = 0, frame_crop_bottom_offset = 0;
  int vui_parameters_present_flag = 0;
  qrtVuiParams vui;
  // Derived: sample aspect ratio and display aspect.
  int sar_width = 1, sar_height = 1;
  int aspect_width = 0, aspect_height = 0;

  int CodedWidth() const { return 16 * (pic_width_in_mbs_minus1 + 1); }
  // Counts a map unit as one macroblock row, which holds when frame_mbs_only_flag is 1.
  int CodedHeight() const { return 16 * (pic_height_in_map_units_minus1 + 1); }
  int MbCount() const {
    return (pic_width_in_mbs_minus1 + 1) * (pic_height_in_map_units_minus1 + 1);
  }
  // frame_num counts modulo this value: log2_max_frame_num_minus4 = 0 gives 16, so 15 is followed
  // by 0.
  int MaxFrameNum() const { return 1 << (log2_max_frame_num_minus4 + 4); }
  // Cropping window (x, y, width, height) in luma samples.
  int CropX() const { return 2 * (frame_cropping_flag ? frame_crop_left_offset : 0); }
  // The factor 2 is the crop unit of 4:2:0 frames without field coding; other formats would need
  // another unit. A top offset of 3 gives 6.
  int CropY() const { return 2 * (frame_cropping_flag ? frame_crop_top_offset : 0); }
  // Offsets of 1 and 2 on a width of 96 leave 96 - 2 * 3 = 90. Nothing here stops a result of 0 or
  // less, so the offsets must be checked before use.
  int CropWidth() const {
    return CodedWidth() -
           (frame_cropping_flag ? 2 * (frame_crop_left_offset + frame_crop_right_offset) : 0);
  }
  int CropHeight() const {
    return CodedHeight() -
           (frame_cropping_flag ? 2 * (frame_crop_top_offset + frame_crop_bottom_offset) : 0);
  }
};

struct qrtCPpsNal : qrtCNalUnitHeader {
  int pic_parameter_set_id = -1;
  int seq_parameter_set_id = -1;
  int entropy_coding_mode_flag = 0;
  int bottom_field_pic_order_in_frame_present_flag = 0;
  int num_slice_groups_minus1 = 0;
  int num_ref_idx_l0_default_active_minus1 = 0;
  int num_ref_idx_l1_default_active_minus1 = 0;
  int weighted_pred_flag = 0;
  int weighted_bipred_idc = 0;
  // Stored relative to 26: -26 means QP 0 and 25 means QP 51.
  int pic_init_qp_minus26 = 0;
  int pic_init_qs_minus26 = 0;
  int chroma_qp_index_offset = 0;
  int deblocking_filter_control_present_flag = 1;
  int constrained_intra_pred_flag = 0;
  int redundant_pic_cnt_present_flag = 0;
  int reserved_int = 0;
  int extension_present = 0;  // the fields from transform_8x8_mode_flag on were sent
  int transform_8x8_mode_flag = 0;
  int pic_scaling_matrix_present_flag = 0;
  std::array<int, 12> pic_scaling_list_present_flag{};
  qrtScalingLists scaling_lists;  // the lists in force for pictures of this set
  int second_chroma_qp_index_offset = 0;
};

// One command per change to the reference list. Because count includes the closing command, 16
// changes take 17 of the 32 entries.
struct qrtRefListModification {
  int ref_pic_list_modification_flag_l0 = 0;
  int count = 0;  // commands stored, the closing idc 3 included
  // The idc selects the operand in use: 0 and 1 take abs_diff_pic_num_minus1, 2 takes
  // long_term_pic_num, and 3 ends the list.
  struct Command {
    int modification_of_pic_nums_idc = 0;
    uint32_t abs_diff_pic_num_minus1 = 0;
    uint32_t long_term_pic_num = 0;
  };
  std::array<Command, 32> l0{};
  std::array<Command, 32> l1{};  // reserved for list 1
};

// Arrays are indexed by reference index. The chroma arrays put the component first,
// [component][reference], the reverse of the order in the syntax tables.
struct qrtPredWeightTable {
  int luma_log2_weight_denom = 0;
  int chroma_log2_weight_denom = 0;
  std::array<int, 16> luma_weight_l0_flag{};
  std::array<int, 16> luma_weight_l0{};
  std::array<int, 16> luma_offset_l0{};
  std::array<int, 16> chroma_weight_l0_flag{};
  std::array<std::array<int, 16>, 2> chroma_weight_l0{};
  std::array<std::array<int, 16>, 2> chroma_offset_l0{};
};

// The first two flags belong to IDR pictures; the adaptive flag and the commands belong to other
// reference pictures.
struct qrtRefPicMarking {
  int no_output_of_prior_pics_flag = 0;
  int long_term_reference_flag = 0;
  int adaptive_ref_pic_marking_mode_flag = 0;
  int count = 0;  // commands stored, the closing operation 0 included
  // Operation 1 uses the difference, 2 the long-term picture number, 3 the difference and the
  // frame index, 4 the maximum index and 6 the frame index. Operations 0 and 5 have no operand.
  struct Command {
    int memory_management_control_operation = 0;
    uint32_t difference_of_pic_nums_minus1 = 0;
    uint32_t long_term_pic_num = 0;
    uint32_t long_term_frame_idx = 0;
    uint32_t max_long_term_frame_idx_plus1 = 0;
  };
  std::array<Command, 64> commands{};
};

struct qrtCSliceNalHeader : qrtCNalUnitHeader {
  int first_mb_in_slice = 0;
  int slice_type = 0;
  int pic_parameter_set_id = -1;
  int frame_num = -1;
  int field_pic_flag = 0;
  int idr_pic_id = -1;
  int pic_order_cnt_lsb = 0;
  int delta_pic_order_cnt_bottom = 0;
  std::array<int, 2> delta_pic_order_cnt{};
  int redundant_pic_cnt = 0;
  int num_ref_idx_active_override_flag = 1;
  // One less than the number of active entries, so 15 means 16, the size of the weight arrays.
  int num_ref_idx_l0_active_minus1 = 0;
  int num_ref_idx_l1_active_minus1 = 0;
  qrtRefListModification ref_list_modification;
  qrtPredWeightTable pred_weight_table;
  qrtRefPicMarking dec_ref_pic_marking;
  int cabac_init_idc = 0;
  int slice_qp_delta = 0;
  int disable_deblocking_filter_idc = 0;
  int slice_alpha_c0_offset_div2 = 0;
  int slice_beta_offset_div2 = 0;

  // Relies on the NAL header having been copied into the base; on an unset record it is false.
  bool IsIdr() const { return nal_unit_type == 5; }
  // Types 5 to 9 repeat 0 to 4 with the promise that the whole picture uses that type, so 2 and 7
  // are both intra.
  bool IsIntraSlice() const { return slice_type % 5 == 2; }
  bool IsPSlice() const { return slice_type % 5 == 0; }
};

inline void qrtCopyRefListModification(qrtRefListModification* dst,
                                       const qrtRefListModification& src) {
  *dst = src;
}
// Assignment is enough, since the commands are stored in the record by value.
inline void qrtCopyRefPicMarking(qrtRefPicMarking* dst, const qrtRefPicMarking& src) { *dst = src; }

}  // namespace ns_avc
