/*
 * Parses an AVC slice header into the inherited fields. The picture parameter set it names, and
 * the sequence parameter set that one names, decide field widths and which optional elements are
 * present, so both are found before anything past the ids is read. Parse then walks the syntax in
 * bitstream order and hands three parts to private helpers, which rely on sps_ and the active
 * reference count being set already. nal_ref_idc is read but not set by Parse, so it must match
 * the current NAL unit beforehand.
 */
#include "codec/avc/nal/qrt_slice_hdr_parser.h"

#include "codec/avc/nal/qrt_nal_manager.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

qrtStatus qrtCSliceHdrParser::Parse(qrtCDecBitstream* bsp) {
  if (!bsp) return ns_status::kSliceHdrNoBitstream;
  qrtCDecBitstream& bs = *bsp;
  // Its upper bound is the picture size, which is unknown until the SPS is found, so the check
  // comes later.
  const uint32_t first_mb = bs.UeLong();
  const uint32_t type = bs.Ue();
  if (type > 9) return ns_status::kSliceTypeRange;
  // Values 5..9 repeat types 0..4 and add that all slices of the picture share the type. P (0, 5)
  // and I (2, 7) pass, and slice_type keeps the raw value.
  if (type % 5 != 0 && type % 5 != 2) return ns_status::kSliceTypeUnsupported;
  slice_type = static_cast<int>(type);
  const uint32_t pps_id = bs.Ue();
  if (pps_id > 255) return ns_status::kSlicePpsIdRange;
  pic_parameter_set_id = static_cast<int>(pps_id);
  pps_ = manager_ ? manager_->PpsById(pic_parameter_set_id) : nullptr;
  sps_ = pps_ && manager_ ? manager_->SpsById(pps_->seq_parameter_set_id) : nullptr;
  // Both pointers are dropped together, so a failed lookup does not leave Pps() set without Sps().
  if (!pps_ || !sps_) {
    pps_.reset();
    sps_.reset();
    return ns_status::kSliceNoParameterSets;
  }
  const qrtCSpsParser& sps = *sps_;
  const qrtCPpsParser& pps = *pps_;
  if (first_mb >= static_cast<uint32_t>(sps.MbCount())) return ns_status::kSliceFirstMbRange;
  first_mb_in_slice = static_cast<int>(first_mb);

  // The width comes from the SPS: a stored 0 means 4 bits, 12 means 16 bits.
  frame_num = static_cast<int>(bs.Read(sps.log2_max_frame_num_minus4 + 4));
  field_pic_flag = 0;
  if (IsIdr()) {
    if (frame_num != 0) return ns_status::kSliceIdrFrameNum;
    const uint32_t idr = bs.UeLong();  // reaches 65535, a 33-bit code
    if (idr > 65535) return ns_status::kSliceIdrPicIdRange;
    idr_pic_id = static_cast<int>(idr);
  }
  // Optional fields are reset before their conditions are tested, so a reused object does not
  // carry over values from an earlier header.
  delta_pic_order_cnt_bottom = 0;
  delta_pic_order_cnt = {0, 0};
  // Type 0 sends the low bits of the order count, type 1 sends deltas unless the SPS declares them
  // zero, and type 2 sends nothing here.
  if (sps.pic_order_cnt_type == 0) {
    pic_order_cnt_lsb = static_cast<int>(bs.Read(sps.log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (pps.bottom_field_pic_order_in_frame_present_flag) {
      delta_pic_order_cnt_bottom = bs.SeLong();
      if (delta_pic_order_cnt_bottom == kQrtSeInvalid) return ns_status::kSlicePocBottomInvalid;
    }
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    delta_pic_order_cnt[0] = bs.SeLong();
    if (delta_pic_order_cnt[0] == kQrtSeInvalid) return ns_status::kSlicePocDelta0Invalid;
    if (pps.bottom_field_pic_order_in_frame_present_flag) {
      delta_pic_order_cnt[1] = bs.SeLong();
      if (delta_pic_order_cnt[1] == kQrtSeInvalid) return ns_status::kSlicePocDelta1Invalid;
    }
  }
  redundant_pic_cnt = 0;
  if (pps.redundant_pic_cnt_present_flag) {
    const uint32_t r = bs.Ue();
    if (r > 127) return ns_status::kSliceRedundantCountRange;
    redundant_pic_cnt = static_cast<int>(r);
  }

  num_ref_idx_active_override_flag = 0;
  num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  ref_list_modification.ref_pic_list_modification_flag_l0 = 0;
  ref_list_modification.count = 0;
  if (IsPSlice()) {
    num_ref_idx_active_override_flag = static_cast<int>(bs.ReadBit());
    // The PPS may hold defaults up to 31, but a frame may use 16 references at most. A default of
    // 20 is refused here, yet harmless when the slice overrides it with 3.
    if (!num_ref_idx_active_override_flag && num_ref_idx_l0_active_minus1 > 15)
      return ns_status::kSliceRefCountRange;
    if (num_ref_idx_active_override_flag) {
      const uint32_t n = bs.Ue();
      if (n > 15) return ns_status::kSliceRefCountOverrideRange;
      num_ref_idx_l0_active_minus1 = static_cast<int>(n);
    }
    // Runs after the override, because the number of commands allowed depends on the final
    // reference count.
    const qrtStatus s = ParseRefListModification(bs);
    if (qrtFailed(s)) return s;
  }

  // Clearing the flags is enough to mark all references as unweighted. The weights and
  // denominators keep old contents, so read them only under a set flag.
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
    if (idc > 2) return ns_status::kSliceCabacInitRange;
    cabac_init_idc = static_cast<int>(idc);
  }
  slice_qp_delta = bs.Se();
  // Summed in 64 bits so that an extreme delta cannot overflow before the range test. An initial
  // value of -6 and a delta of 10 give QP 30.
  const int64_t qp = 26 + int64_t{pps.pic_init_qp_minus26} + slice_qp_delta;
  if (slice_qp_delta == kQrtSeInvalid || qp < -6 * sps.bit_depth_luma_minus8 || qp > 51)
    return ns_status::kSliceQpRange;

  disable_deblocking_filter_idc = 0;
  slice_alpha_c0_offset_div2 = 0;
  slice_beta_offset_div2 = 0;
  if (pps.deblocking_filter_control_present_flag) {
    const uint32_t idc = bs.Ue();
    if (idc > 2) return ns_status::kSliceDeblockRange;
    disable_deblocking_filter_idc = static_cast<int>(idc);
    // A value of 1 switches the filter off, and the offsets are then absent from the bitstream.
    if (idc != 1) {
      slice_alpha_c0_offset_div2 = bs.Se();
      slice_beta_offset_div2 = bs.Se();
      if (slice_alpha_c0_offset_div2 < -6 || slice_alpha_c0_offset_div2 > 6 ||
          slice_beta_offset_div2 < -6 || slice_beta_offset_div2 > 6)
        return ns_status::kSliceDeblockRange;
    }
  }
  if (bs.Overrun()) return ns_status::kSliceHdrPastEnd;
  return 0;
}

// Stores reordering commands up to and including the closing 3, so count is one more than the
// number of real commands.
qrtStatus qrtCSliceHdrParser::ParseRefListModification(qrtCDecBitstream& bs) {
  qrtRefListModification& m = ref_list_modification;
  m.ref_pic_list_modification_flag_l0 = static_cast<int>(bs.ReadBit());
  if (!m.ref_pic_list_modification_flag_l0) return 0;
  const uint32_t max_frame_num = static_cast<uint32_t>(sps_->MaxFrameNum());
  for (;;) {
    if (m.count >= 32) return ns_status::kRefListModCountRange;
    if (bs.Overrun()) return ns_status::kRefListModPastEnd;
    qrtRefListModification::Command& c = m.l0[static_cast<size_t>(m.count)];
    c = {};
    const uint32_t idc = bs.Ue();
    if (idc == 3) {
      // A set flag promises at least one command, and there may be no more than active references:
      // with num_ref_idx_l0_active_minus1 at 1, the 3 must come after one or two commands.
      if (m.count == 0 || m.count > num_ref_idx_l0_active_minus1 + 1)
        return ns_status::kRefListModBad;
      c.modification_of_pic_nums_idc = 3;
      ++m.count;
      return 0;
    }
    if (idc > 2) return ns_status::kRefListModBad;
    c.modification_of_pic_nums_idc = static_cast<int>(idc);
    if (idc < 2) {
      c.abs_diff_pic_num_minus1 = bs.UeLong();
      if (c.abs_diff_pic_num_minus1 >= max_frame_num) return ns_status::kRefListModPicNumRange;
    } else {
      c.long_term_pic_num = bs.UeLong();
    }
    ++m.count;
  }
}

// Reads one entry per active reference. A weight of 0 under a clear flag is a filler and not the
// inferred weight, which the standard sets to 2 to the power of the denominator, such as 32 for 5.
qrtStatus qrtCSliceHdrParser::ParsePredWeightTable(qrtCDecBitstream& bs) {
  qrtPredWeightTable& w = pred_weight_table;
  // Initializers in one declaration run left to right, so the two reads keep bitstream order.
  const uint32_t ld = bs.Ue(), cd = bs.Ue();
  if (ld > 7 || cd > 7) return ns_status::kWeightDenomRange;
  w.luma_log2_weight_denom = static_cast<int>(ld);
  w.chroma_log2_weight_denom = static_cast<int>(cd);
  auto in_range = [](int32_t v) { return v >= -128 && v <= 127; };
  for (int i = 0; i <= num_ref_idx_l0_active_minus1; ++i) {
    w.luma_weight_l0_flag[i] = static_cast<int>(bs.ReadBit());
    w.luma_weight_l0[i] = 0;
    w.luma_offset_l0[i] = 0;
    if (w.luma_weight_l0_flag[i]) {
      const int32_t wt = bs.Se(), off = bs.Se();
      if (!in_range(wt) || !in_range(off)) return ns_status::kWeightLumaRange;
      w.luma_weight_l0[i] = wt;
      w.luma_offset_l0[i] = off;
    }
    w.chroma_weight_l0_flag[i] = static_cast<int>(bs.ReadBit());
    for (int j = 0; j < 2; ++j) {
      w.chroma_weight_l0[j][i] = 0;
      w.chroma_offset_l0[j][i] = 0;
      if (w.chroma_weight_l0_flag[i]) {
        const int32_t wt = bs.Se(), off = bs.Se();
        if (!in_range(wt) || !in_range(off)) return ns_status::kWeightChromaRange;
        w.chroma_weight_l0[j][i] = wt;
        w.chroma_offset_l0[j][i] = off;
      }
    }
    if (bs.Overrun()) return ns_status::kWeightPastEnd;
  }
  return 0;
}

// An IDR picture carries two plain flags. Others carry either a clear adaptive flag, with no
// commands, or a command list ended by operation 0, which is stored and counted too.
qrtStatus qrtCSliceHdrParser::ParseDecRefPicMarking(qrtCDecBitstream& bs) {
  qrtRefPicMarking& m = dec_ref_pic_marking;
  if (IsIdr()) {
    m.no_output_of_prior_pics_flag = static_cast<int>(bs.ReadBit());
    m.long_term_reference_flag = static_cast<int>(bs.ReadBit());
    if (m.long_term_reference_flag && sps_->max_num_ref_frames == 0)
      return ns_status::kMarkingLongTermNoRefs;
    return 0;
  }
  m.adaptive_ref_pic_marking_mode_flag = static_cast<int>(bs.ReadBit());
  if (!m.adaptive_ref_pic_marking_mode_flag) return 0;
  int seen[7] = {};
  for (;;) {
    if (m.count >= 64) return ns_status::kMarkingCountRange;
    if (bs.Overrun()) return ns_status::kMarkingPastEnd;
    const uint32_t op = bs.Ue();
    if (op > 6) return ns_status::kMarkingOpRange;
    qrtRefPicMarking::Command& c = m.commands[static_cast<size_t>(m.count++)];
    c = {};
    c.memory_management_control_operation = static_cast<int>(op);
    if (op == 0) return 0;
    // Operation 3 carries two values, and the picture number difference must be read before the
    // frame index.
    if (op == 1 || op == 3) c.difference_of_pic_nums_minus1 = bs.UeLong();
    if (op == 2) c.long_term_pic_num = bs.UeLong();
    if (op == 3 || op == 6) c.long_term_frame_idx = bs.UeLong();
    if (op == 4) c.max_long_term_frame_idx_plus1 = bs.UeLong();
    // Order matters for this pair: 5 then 6 is accepted, 6 then 5 is refused. Mixing 5 with 1, 2
    // or 3 fails below in either order.
    if (op == 5 && seen[6]) return ns_status::kMarkingOpsConflict;
    ++seen[op];
    if (seen[4] > 1 || seen[5] > 1 || seen[6] > 1 || (seen[5] && (seen[1] || seen[2] || seen[3])))
      return ns_status::kMarkingOpsConflict;
  }
}

}  // namespace ns_avc
