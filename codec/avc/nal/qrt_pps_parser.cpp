#include "nal/qrt_pps_parser.h"

#include "nal/qrt_nal_manager.h"
#include "nal/qrt_scaling_list.h"

namespace ns_avc {

qrtStatus qrtCPpsParser::Parse(qrtCDecBitstream& bs) {
  const uint32_t pps_id = bs.Ue();
  if (pps_id > 255) return qrtStatusOf(0xfd45ff71);
  const uint32_t sps_id = bs.Ue();
  if (sps_id > 31) return qrtStatusOf(0xfd41ff7a);
  pic_parameter_set_id = static_cast<int>(pps_id);
  seq_parameter_set_id = static_cast<int>(sps_id);
  sps_ = manager_ ? manager_->SpsById(seq_parameter_set_id) : nullptr;
  if (!sps_) return qrtStatusOf(0xfd3eff7f);
  const qrtCSpsNal& sps = *sps_;
  const bool baseline = sps.profile_idc == kQrtProfileBaseline;
  const bool high = sps.profile_idc == kQrtProfileHigh;

  entropy_coding_mode_flag = static_cast<int>(bs.ReadBit());
  if (baseline && entropy_coding_mode_flag) return qrtStatusOf(0xfd38ff70);
  bottom_field_pic_order_in_frame_present_flag = static_cast<int>(bs.ReadBit());
  const uint32_t groups = bs.Ue();
  if (baseline && groups > 7) return qrtStatusOf(0xfd32ff6f);
  if (baseline && groups != 0) return qrtStatusOf(0xfd30ffff);
  if (groups != 0) return qrtStatusOf(0xfd2eff6f);
  num_slice_groups_minus1 = 0;

  const uint32_t l0 = bs.Ue();
  if (l0 > 31) return qrtStatusOf(0xfcecff6e);
  const uint32_t l1 = bs.Ue();
  if (l1 > 31) return qrtStatusOf(0xfce8ff6e);
  num_ref_idx_l0_default_active_minus1 = static_cast<int>(l0);
  num_ref_idx_l1_default_active_minus1 = static_cast<int>(l1);

  weighted_pred_flag = static_cast<int>(bs.ReadBit());
  weighted_bipred_idc = static_cast<int>(bs.Read(2));
  if (baseline && weighted_pred_flag) return qrtStatusOf(0xfce4ff6d);
  if (baseline ? weighted_bipred_idc != 0 : weighted_bipred_idc > 2) return qrtStatusOf(0xfcdfff6d);

  pic_init_qp_minus26 = bs.Se();
  if (pic_init_qp_minus26 < -(26 + 6 * sps.bit_depth_luma_minus8) || pic_init_qp_minus26 > 25)
    return qrtStatusOf(0xfcdaff6c);
  pic_init_qs_minus26 = bs.Se();
  if (pic_init_qs_minus26 < -26 || pic_init_qs_minus26 > 25) return qrtStatusOf(0xfcd6ff6c);
  chroma_qp_index_offset = bs.Se();
  if (chroma_qp_index_offset < -12 || chroma_qp_index_offset > 12) return qrtStatusOf(0xfcd2ff6c);

  deblocking_filter_control_present_flag = static_cast<int>(bs.ReadBit());
  constrained_intra_pred_flag = static_cast<int>(bs.ReadBit());
  redundant_pic_cnt_present_flag = static_cast<int>(bs.ReadBit());
  if (!baseline && redundant_pic_cnt_present_flag) return qrtStatusOf(0xfccbff6b);

  second_chroma_qp_index_offset = chroma_qp_index_offset;
  scaling_lists = sps.scaling_lists;  // flat unless the sequence carries a matrix
  pic_scaling_matrix_present_flag = 0;
  transform_8x8_mode_flag = 0;
  extension_present = 0;
  if (bs.Overrun()) return qrtStatusOf(0xfcc7ff3d);
  if (bs.MoreRbspData()) {
    if (!high && !lenient_) return qrtStatusOf(0xfcc3ff80);
    extension_present = 1;
    transform_8x8_mode_flag = static_cast<int>(bs.ReadBit());
    if (!high && transform_8x8_mode_flag) return qrtStatusOf(0xfcbfff6a);
    pic_scaling_matrix_present_flag = static_cast<int>(bs.ReadBit());
    if (pic_scaling_matrix_present_flag) {
      if (!high) return qrtStatusOf(0xfcbaff69);
      const int count = 6 + (sps.chroma_format_idc == 3 ? 6 : 2) * transform_8x8_mode_flag;
      const qrtStatus s = qrtReadScalingLists(bs, count, &pic_scaling_list_present_flag, &scaling_lists,
                                              sps.seq_scaling_matrix_present_flag ? &sps.scaling_lists : nullptr);
      if (qrtFailed(s)) return s;
    }
    second_chroma_qp_index_offset = bs.Se();
    if (second_chroma_qp_index_offset < -12 || second_chroma_qp_index_offset > 12) return qrtStatusOf(0xfc67ff6c);
    if (second_chroma_qp_index_offset != chroma_qp_index_offset)
      return qrtStatusOf(high ? 0xfc63ffff : 0xfc65ff6c);
  }
  if (high && !pic_scaling_matrix_present_flag && sps.seq_scaling_matrix_present_flag) {
    scaling_lists = sps.scaling_lists;
    pic_scaling_matrix_present_flag = 1;
  }
  if (bs.Overrun()) return qrtStatusOf(0xfc61ff3d);
  return 0;
}

}  // namespace ns_avc
