/*
 * Turns a slice header record into bits, in the element order a decoder parses. The record is
 * checked first, so a refusal there leaves the stream untouched; the fields then go out, with
 * their presence and widths taken from the SPS and PPS. Three helpers write the parts with loops,
 * and a failure in one of them returns after earlier bits are already in the stream. SetParamSets
 * must come before Write.
 */
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"
#include "codec/base/qrt_status_codes.h"

#include <cstddef>
#include <new>

namespace ns_avc {

namespace {

// A negative value wraps instead of failing: -1 becomes 4294967295. Fixed-width fields are masked
// after this cast, Exp-Golomb fields are not.
uint32_t U(int v) { return static_cast<uint32_t>(v); }

}  // namespace

qrtCSliceHdrWriter::qrtCSliceHdrWriter() {
  forbidden_zero_bit = 0;
  nal_ref_idc = 3;
  nal_unit_type = 5;
  reserved = 0;
}

// The caller owns the returned object. Its parameter sets are still null, so Write refuses until
// they are set.
qrtCSliceHdrWriter* qrtCSliceHdrWriter::Create(qrtStatus* status) {
  qrtCSliceHdrWriter* w = new (std::nothrow) qrtCSliceHdrWriter();
  if (status) *status = w ? 0 : ns_status::kEncSliceWriterNoMemory;
  return w;
}

qrtStatus qrtCSliceHdrWriter::Write(qrtCEncBitstream* bs) const {
  if (!bs) return ns_status::kEncSliceNoBits;
  if (!sps_ || !pps_) return ns_status::kEncSliceMissingParamSet;
  // Types 5 to 9 repeat 0 to 4, so 5 folds to 0 (P) and 7 to 2 (I).
  const int type = slice_type % 5;
  // The range test is needed besides the folded one: -5 % 5 is 0 and would pass as P.
  if (slice_type < 0 || slice_type > 9 || (type != 0 && type != 2)) return ns_status::kEncSliceType;
  // This also keeps the index in WritePredWeightTable within 0 to 15.
  if (num_ref_idx_l0_active_minus1 < 0 || num_ref_idx_l0_active_minus1 > 15)
    return ns_status::kEncSliceRefCount;
  const bool p_slice = type == 0;

  bs->PutUeLong(U(first_mb_in_slice));
  // The unfolded type is written, since 5 to 9 also tell the decoder that the whole picture uses
  // one slice type.
  bs->PutUe(U(slice_type));
  bs->PutUe(U(pic_parameter_set_id));
  const int frame_num_bits = sps_->log2_max_frame_num_minus4 + 4;
  // The mask wraps frame_num to its field: with 4 bits, 17 is written as 1.
  bs->PutBits(frame_num_bits, U(frame_num) & ((1u << frame_num_bits) - 1));
  if (nal_unit_type == 5) bs->PutUeLong(U(idr_pic_id));  // reaches 65535
  // Order count type 2 sends nothing here, as the decoder derives the order from frame_num.
  if (sps_->pic_order_cnt_type == 0) {
    const int lsb_bits = sps_->log2_max_pic_order_cnt_lsb_minus4 + 4;
    bs->PutBits(lsb_bits, U(pic_order_cnt_lsb) & ((1u << lsb_bits) - 1));
    if (pps_->bottom_field_pic_order_in_frame_present_flag) bs->PutSe(delta_pic_order_cnt_bottom);
  } else if (sps_->pic_order_cnt_type == 1 && !sps_->delta_pic_order_always_zero_flag) {
    bs->PutSe(delta_pic_order_cnt[0]);
    if (pps_->bottom_field_pic_order_in_frame_present_flag) bs->PutSe(delta_pic_order_cnt[1]);
  }
  if (pps_->redundant_pic_cnt_present_flag) bs->PutUe(U(redundant_pic_cnt));
  if (p_slice) {
    bs->PutBits(1, num_ref_idx_active_override_flag & 1);
    // Without the override the decoder takes the count from the PPS. The record must then hold
    // that same count, because the weight table loops over it.
    if (num_ref_idx_active_override_flag) bs->PutUe(U(num_ref_idx_l0_active_minus1));
  }
  if (p_slice) {
    const qrtStatus s = WriteRefListModification(bs);
    if (s) return s;
  }
  if (p_slice && pps_->weighted_pred_flag) {
    const qrtStatus s = WritePredWeightTable(bs);
    if (s) return s;
  }
  // Marking belongs to reference pictures, so nal_ref_idc 0 leaves it out altogether.
  if (nal_ref_idc != 0) {
    const qrtStatus s = WriteDecRefPicMarking(bs);
    if (s) return s;
  }
  if (pps_->entropy_coding_mode_flag && p_slice) bs->PutUe(U(cabac_init_idc));
  bs->PutSe(slice_qp_delta);
  if (pps_->deblocking_filter_control_present_flag) {
    bs->PutUe(U(disable_deblocking_filter_idc));
    // Value 1 switches the filter off, so no offsets follow.
    if (disable_deblocking_filter_idc != 1) {
      bs->PutSe(slice_alpha_c0_offset_div2);
      bs->PutSe(slice_beta_offset_div2);
    }
  }
  return 0;
}

qrtStatus qrtCSliceHdrWriter::WriteRefListModification(qrtCEncBitstream* bs) const {
  if (!bs) return ns_status::kEncRefListModNoBits;
  const qrtRefListModification& m = ref_list_modification;
  bs->PutBits(1, m.ref_pic_list_modification_flag_l0 & 1);
  if (!m.ref_pic_list_modification_flag_l0) return 0;
  // The count is clamped to 0 up to the capacity of l0, so a bad count cannot index outside it.
  const int count =
      m.count < 0
          ? 0
          : (m.count > static_cast<int>(m.l0.size()) ? static_cast<int>(m.l0.size()) : m.count);
  for (int i = 0; i < count; ++i) {
    const auto& c = m.l0[static_cast<std::size_t>(i)];
    if (c.modification_of_pic_nums_idc < 0 || c.modification_of_pic_nums_idc > 3)
      return ns_status::kEncSliceModificationIdc;
    bs->PutUe(U(c.modification_of_pic_nums_idc));
    // An idc 3 inside the list has just been written as the terminator, so returning here avoids a
    // second one.
    if (c.modification_of_pic_nums_idc == 3) return 0;
    // Idc 2 names a long-term picture; 0 and 1 carry a short-term distance, subtracted or added.
    bs->PutUeLong(c.modification_of_pic_nums_idc == 2 ? c.long_term_pic_num
                                                      : c.abs_diff_pic_num_minus1);
  }
  bs->PutUe(3);  // the list always ends with idc 3
  return 0;
}

qrtStatus qrtCSliceHdrWriter::WritePredWeightTable(qrtCEncBitstream* bs) const {
  if (!bs) return ns_status::kEncPredWeightNoBits;
  const qrtPredWeightTable& t = pred_weight_table;
  bs->PutUe(U(t.luma_log2_weight_denom));
  bs->PutUe(U(t.chroma_log2_weight_denom));
  for (int i = 0; i <= num_ref_idx_l0_active_minus1; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    bs->PutBits(1, t.luma_weight_l0_flag[k] & 1);
    // A cleared flag sends no weight, and the decoder uses the default for the denominator.
    if (t.luma_weight_l0_flag[k]) {
      bs->PutSe(t.luma_weight_l0[k]);
      bs->PutSe(t.luma_offset_l0[k]);
    }
    bs->PutBits(1, t.chroma_weight_l0_flag[k] & 1);
    if (t.chroma_weight_l0_flag[k]) {
      for (int c = 0; c < 2; ++c) {
        bs->PutSe(t.chroma_weight_l0[static_cast<std::size_t>(c)][k]);
        bs->PutSe(t.chroma_offset_l0[static_cast<std::size_t>(c)][k]);
      }
    }
  }
  return 0;
}

qrtStatus qrtCSliceHdrWriter::WriteDecRefPicMarking(qrtCEncBitstream* bs) const {
  if (!bs) return ns_status::kEncMarkingNoBits;
  const qrtRefPicMarking& m = dec_ref_pic_marking;
  // An IDR picture empties the reference store, so two flags replace the list of operations.
  if (nal_unit_type == 5) {
    bs->PutBits(1, m.no_output_of_prior_pics_flag & 1);
    bs->PutBits(1, m.long_term_reference_flag & 1);
    return 0;
  }
  bs->PutBits(1, m.adaptive_ref_pic_marking_mode_flag & 1);
  if (!m.adaptive_ref_pic_marking_mode_flag) return 0;
  const int count = m.count < 0 ? 0
                                : (m.count > static_cast<int>(m.commands.size())
                                       ? static_cast<int>(m.commands.size())
                                       : m.count);
  for (int i = 0; i < count; ++i) {
    const auto& c = m.commands[static_cast<std::size_t>(i)];
    const int op = c.memory_management_control_operation;
    if (op < 0 || op > 6) return ns_status::kEncSliceMarkingOperation;
    bs->PutUe(U(op));
    if (op == 0) return 0;
    // The tests overlap on purpose: operation 3 writes the picture difference here and then the
    // frame index below, in that order. Operation 5 has no operands.
    if (op == 1 || op == 3) bs->PutUeLong(c.difference_of_pic_nums_minus1);
    if (op == 2) bs->PutUeLong(c.long_term_pic_num);
    if (op == 3 || op == 6) bs->PutUe(c.long_term_frame_idx);
    if (op == 4) bs->PutUe(c.max_long_term_frame_idx_plus1);
  }
  bs->PutUe(0);  // the operations always end with 0
  return 0;
}

}  // namespace ns_avc
