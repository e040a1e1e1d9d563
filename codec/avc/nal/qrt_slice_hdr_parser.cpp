#include "nal/qrt_slice_hdr_parser.h"

#include "nal/qrt_nal_manager.h"

namespace ns_avc {

qrtStatus qrtCSliceHdrParser::Parse(qrtCDecBitstream* bsp) {
  if (!bsp) return qrtStatusOf(0xfc20ffbf);
  qrtCDecBitstream& bs = *bsp;
  const uint32_t first_mb = bs.UeLong();
  const uint32_t type = bs.Ue();
  if (type > 9) return qrtStatusOf(0xfc18ff67);
  if (type % 5 != 0 && type % 5 != 2) return qrtStatusOf(0xfc15ffff);
  slice_type = static_cast<int>(type);
  const uint32_t pps_id = bs.Ue();
  if (pps_id > 255) return qrtStatusOf(0xfc11ff71);
  pic_parameter_set_id = static_cast<int>(pps_id);
  pps_ = manager_ ? manager_->PpsById(pic_parameter_set_id) : nullptr;
  sps_ = pps_ && manager_ ? manager_->SpsById(pps_->seq_parameter_set_id) : nullptr;
  if (!pps_ || !sps_) {
    pps_.reset();
    sps_.reset();
    return qrtStatusOf(0xfc0eff7f);
  }
  const qrtCSpsParser& sps = *sps_;
  const qrtCPpsParser& pps = *pps_;
  if (first_mb >= static_cast<uint32_t>(sps.MbCount())) return qrtStatusOf(0xfc08ff68);
  first_mb_in_slice = static_cast<int>(first_mb);

  frame_num = static_cast<int>(bs.Read(sps.log2_max_frame_num_minus4 + 4));
  field_pic_flag = 0;
  if (IsIdr()) {
    if (frame_num != 0) return qrtStatusOf(0xfbffff66);
    const uint32_t idr = bs.UeLong();  // reaches 65535, a 33-bit code
    if (idr > 65535) return qrtStatusOf(0xfbfbff65);
    idr_pic_id = static_cast<int>(idr);
  }
  delta_pic_order_cnt_bottom = 0;
  delta_pic_order_cnt = {0, 0};
  if (sps.pic_order_cnt_type == 0) {
    pic_order_cnt_lsb = static_cast<int>(bs.Read(sps.log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (pps.bottom_field_pic_order_in_frame_present_flag) {
      delta_pic_order_cnt_bottom = bs.SeLong();
      if (delta_pic_order_cnt_bottom == kQrtSeInvalid) return qrtStatusOf(0xfbeaff64);
    }
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    delta_pic_order_cnt[0] = bs.SeLong();
    if (delta_pic_order_cnt[0] == kQrtSeInvalid) return qrtStatusOf(0xfbe1ff64);
    if (pps.bottom_field_pic_order_in_frame_present_flag) {
      delta_pic_order_cnt[1] = bs.SeLong();
      if (delta_pic_order_cnt[1] == kQrtSeInvalid) return qrtStatusOf(0xfbdbff64);
    }
  }
  redundant_pic_cnt = 0;
  if (pps.redundant_pic_cnt_present_flag) {
    const uint32_t r = bs.Ue();
    if (r > 127) return qrtStatusOf(0xfbd2ff63);
    redundant_pic_cnt = static_cast<int>(r);
  }

  num_ref_idx_active_override_flag = 0;
  num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  ref_list_modification.ref_pic_list_modification_flag_l0 = 0;
  ref_list_modification.count = 0;
  if (IsPSlice()) {
    num_ref_idx_active_override_flag = static_cast<int>(bs.ReadBit());
    if (!num_ref_idx_active_override_flag && num_ref_idx_l0_active_minus1 > 15) return qrtStatusOf(0xfbc9ff6e);
    if (num_ref_idx_active_override_flag) {
      const uint32_t n = bs.Ue();
      if (n > 15) return qrtStatusOf(0xfbc2ff6e);
      num_ref_idx_l0_active_minus1 = static_cast<int>(n);
    }
    if (num_ref_idx_l0_active_minus1 >= sps.max_num_ref_frames) return qrtStatusOf(0xfbbfffff);
    const qrtStatus s = ParseRefListModification(bs);
    if (qrtFailed(s)) return s;
  }

  pred_weight_table.luma_weight_l0_flag.fill(0);
  pred_weight_table.chroma_weight_l0_flag.fill(0);
  if (IsPSlice() && pps.weighted_pred_flag) {
    const qrtStatus s = ParsePredWeightTable(bs);
    if (qrtFailed(s)) return s;
  }

  dec_ref_pic_marking.no_output_of_prior_pics_flag = 0;
  dec_ref_pic_marking.long_term_reference_flag = 0;
  dec_ref_pic_marking.adaptive_ref_pic_marking_mode_flag = 0;
  dec_ref_pic_marking.count = 0;
  if (nal_ref_idc != 0) {
    const qrtStatus s = ParseDecRefPicMarking(bs);
    if (qrtFailed(s)) return s;
  }

  cabac_init_idc = 0;
  if (pps.entropy_coding_mode_flag && !IsIntraSlice()) {
    const uint32_t idc = bs.Ue();
    if (idc > 2) return qrtStatusOf(0xfba4ff5f);
    cabac_init_idc = static_cast<int>(idc);
  }
  slice_qp_delta = bs.Se();
  const int64_t qp = 26 + int64_t{pps.pic_init_qp_minus26} + slice_qp_delta;
  if (slice_qp_delta == kQrtSeInvalid || qp < -6 * sps.bit_depth_luma_minus8 || qp > 51)
    return qrtStatusOf(0xfb9dff5e);

  disable_deblocking_filter_idc = 0;
  slice_alpha_c0_offset_div2 = 0;
  slice_beta_offset_div2 = 0;
  if (pps.deblocking_filter_control_present_flag) {
    const uint32_t idc = bs.Ue();
    if (idc > 2) return qrtStatusOf(0xfb8cff5d);
    disable_deblocking_filter_idc = static_cast<int>(idc);
    if (idc != 1) {
      slice_alpha_c0_offset_div2 = bs.Se();
      slice_beta_offset_div2 = bs.Se();
      if (slice_alpha_c0_offset_div2 < -6 || slice_alpha_c0_offset_div2 > 6 || slice_beta_offset_div2 < -6 ||
          slice_beta_offset_div2 > 6)
        return qrtStatusOf(0xfb8cff5d);
    }
  }
  if (bs.Overrun()) return qrtStatusOf(0xfb88ff3d);
  return 0;
}

qrtStatus qrtCSliceHdrParser::ParseRefListModification(qrtCDecBitstream& bs) {
  qrtRefListModification& m = ref_list_modification;
  m.ref_pic_list_modification_flag_l0 = static_cast<int>(bs.ReadBit());
  if (!m.ref_pic_list_modification_flag_l0) return 0;
  const uint32_t max_frame_num = static_cast<uint32_t>(sps_->MaxFrameNum());
  for (;;) {
    if (m.count >= 32) return qrtStatusOf(0xfb4dff62);
    if (bs.Overrun()) return qrtStatusOf(0xfb4bff3d);
    qrtRefListModification::Command& c = m.l0[static_cast<size_t>(m.count)];
    c = {};
    const uint32_t idc = bs.Ue();
    if (idc == 3) {
      if (m.count == 0 || m.count > num_ref_idx_l0_active_minus1 + 1) return qrtStatusOf(0xfb48ff62);
      c.modification_of_pic_nums_idc = 3;
      ++m.count;
      return 0;
    }
    if (idc > 2) return qrtStatusOf(0xfb48ff62);
    c.modification_of_pic_nums_idc = static_cast<int>(idc);
    if (idc < 2) {
      c.abs_diff_pic_num_minus1 = bs.UeLong();
      if (c.abs_diff_pic_num_minus1 >= max_frame_num) return qrtStatusOf(0xfb3dff62);
    } else {
      c.long_term_pic_num = bs.UeLong();
    }
    ++m.count;
  }
}

qrtStatus qrtCSliceHdrParser::ParsePredWeightTable(qrtCDecBitstream& bs) {
  qrtPredWeightTable& w = pred_weight_table;
  const uint32_t ld = bs.Ue(), cd = bs.Ue();
  if (ld > 7 || cd > 7) return qrtStatusOf(0xfb24ff61);
  w.luma_log2_weight_denom = static_cast<int>(ld);
  w.chroma_log2_weight_denom = static_cast<int>(cd);
  auto in_range = [](int32_t v) { return v >= -128 && v <= 127; };
  for (int i = 0; i <= num_ref_idx_l0_active_minus1; ++i) {
    w.luma_weight_l0_flag[i] = static_cast<int>(bs.ReadBit());
    w.luma_weight_l0[i] = 0;
    w.luma_offset_l0[i] = 0;
    if (w.luma_weight_l0_flag[i]) {
      const int32_t wt = bs.Se(), off = bs.Se();
      if (!in_range(wt) || !in_range(off)) return qrtStatusOf(0xfb15ff61);
      w.luma_weight_l0[i] = wt;
      w.luma_offset_l0[i] = off;
    }
    w.chroma_weight_l0_flag[i] = static_cast<int>(bs.ReadBit());
    for (int j = 0; j < 2; ++j) {
      w.chroma_weight_l0[j][i] = 0;
      w.chroma_offset_l0[j][i] = 0;
      if (w.chroma_weight_l0_flag[i]) {
        const int32_t wt = bs.Se(), off = bs.Se();
        if (!in_range(wt) || !in_range(off)) return qrtStatusOf(0xfb02ff61);
        w.chroma_weight_l0[j][i] = wt;
        w.chroma_offset_l0[j][i] = off;
      }
    }
    if (bs.Overrun()) return qrtStatusOf(0xfb00ff3d);
  }
  return 0;
}

qrtStatus qrtCSliceHdrParser::ParseDecRefPicMarking(qrtCDecBitstream& bs) {
  qrtRefPicMarking& m = dec_ref_pic_marking;
  if (IsIdr()) {
    m.no_output_of_prior_pics_flag = static_cast<int>(bs.ReadBit());
    m.long_term_reference_flag = static_cast<int>(bs.ReadBit());
    if (m.long_term_reference_flag && sps_->max_num_ref_frames == 0) return qrtStatusOf(0xfaecff60);
    return 0;
  }
  m.adaptive_ref_pic_marking_mode_flag = static_cast<int>(bs.ReadBit());
  if (!m.adaptive_ref_pic_marking_mode_flag) return 0;
  int seen[7] = {};
  for (;;) {
    if (m.count >= 64) return qrtStatusOf(0xfadfff60);
    if (bs.Overrun()) return qrtStatusOf(0xfaddff3d);
    const uint32_t op = bs.Ue();
    if (op > 6) return qrtStatusOf(0xfadbff60);
    qrtRefPicMarking::Command& c = m.commands[static_cast<size_t>(m.count++)];
    c = {};
    c.memory_management_control_operation = static_cast<int>(op);
    if (op == 0) return 0;
    if (op == 1 || op == 3) c.difference_of_pic_nums_minus1 = bs.UeLong();
    if (op == 2) c.long_term_pic_num = bs.UeLong();
    if (op == 3 || op == 6) c.long_term_frame_idx = bs.UeLong();
    if (op == 4) c.max_long_term_frame_idx_plus1 = bs.UeLong();
    if (op == 5 && seen[6]) return qrtStatusOf(0xfabfff60);
    ++seen[op];
    if (seen[4] > 1 || seen[5] > 1 || seen[6] > 1 || (seen[5] && (seen[1] || seen[2] || seen[3])))
      return qrtStatusOf(0xfabfff60);
  }
}

}  // namespace ns_avc
