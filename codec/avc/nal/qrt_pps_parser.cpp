/*
 * Reads an AVC picture parameter set from the bit reader into the inherited fields and stops at
 * the first value it refuses. The sequence parameter set named in the first few bits is looked up
 * right away, because its profile, bit depth, chroma format and scaling lists decide what may
 * follow and which ranges apply. A failed parse leaves the fields written so far in place, so the
 * contents count only after a return of 0.
 */
#include "codec/avc/nal/qrt_pps_parser.h"

#include "codec/avc/nal/qrt_nal_manager.h"
#include "codec/avc/nal/qrt_scaling_list.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

qrtStatus qrtCPpsParser::Parse(qrtCDecBitstream& bs) {
  const uint32_t pps_id = bs.Ue();
  if (pps_id > 255) return ns_status::kPpsIdRange;
  const uint32_t sps_id = bs.Ue();
  if (sps_id > 31) return ns_status::kPpsSpsIdRange;
  pic_parameter_set_id = static_cast<int>(pps_id);
  seq_parameter_set_id = static_cast<int>(sps_id);
  // Without a manager, or without a stored set of that id, the parse ends here, because the
  // profile checks below need sps.
  sps_ = manager_ ? manager_->SpsById(seq_parameter_set_id) : nullptr;
  if (!sps_) return ns_status::kPpsNoSps;
  const qrtCSpsNal& sps = *sps_;
  const bool baseline = sps.profile_idc == kQrtProfileBaseline;
  const bool high = sps.profile_idc == kQrtProfileHigh;

  entropy_coding_mode_flag = static_cast<int>(bs.ReadBit());
  if (baseline && entropy_coding_mode_flag) return ns_status::kPpsBaselineCabac;
  bottom_field_pic_order_in_frame_present_flag = static_cast<int>(bs.ReadBit());
  const uint32_t groups = bs.Ue();
  if (baseline && groups > 7) return ns_status::kPpsSliceGroupsRange;
  // Any nonzero slice group count ends the parse, so the group map syntax that would follow is
  // never read.
  if (baseline && groups != 0) return ns_status::kPpsBaselineSliceGroups;
  if (groups != 0) return ns_status::kPpsSliceGroupsUnsupported;
  num_slice_groups_minus1 = 0;

  const uint32_t l0 = bs.Ue();
  if (l0 > 31) return ns_status::kPpsRefCountL0Range;
  const uint32_t l1 = bs.Ue();
  if (l1 > 31) return ns_status::kPpsRefCountL1Range;
  num_ref_idx_l0_default_active_minus1 = static_cast<int>(l0);
  num_ref_idx_l1_default_active_minus1 = static_cast<int>(l1);

  weighted_pred_flag = static_cast<int>(bs.ReadBit());
  weighted_bipred_idc = static_cast<int>(bs.Read(2));
  if (baseline && weighted_pred_flag) return ns_status::kPpsBaselineWeighted;
  if (baseline ? weighted_bipred_idc != 0 : weighted_bipred_idc > 2)
    return ns_status::kPpsBipredIdcRange;

  pic_init_qp_minus26 = bs.Se();
  // With 8-bit luma the range is -26..25, which puts the starting QP, 26 plus this value, in
  // 0..51.
  if (pic_init_qp_minus26 < -(26 + 6 * sps.bit_depth_luma_minus8) || pic_init_qp_minus26 > 25)
    return ns_status::kPpsInitQpRange;
  pic_init_qs_minus26 = bs.Se();
  if (pic_init_qs_minus26 < -26 || pic_init_qs_minus26 > 25) return ns_status::kPpsInitQsRange;
  chroma_qp_index_offset = bs.Se();
  if (chroma_qp_index_offset < -12 || chroma_qp_index_offset > 12)
    return ns_status::kPpsChromaQpOffsetRange;

  deblocking_filter_control_present_flag = static_cast<int>(bs.ReadBit());
  constrained_intra_pred_flag = static_cast<int>(bs.ReadBit());
  redundant_pic_cnt_present_flag = static_cast<int>(bs.ReadBit());
  if (!baseline && redundant_pic_cnt_present_flag) return ns_status::kPpsRedundantPicCount;

  second_chroma_qp_index_offset = chroma_qp_index_offset;
  scaling_lists = sps.scaling_lists;  // flat unless the sequence carries a matrix
  pic_scaling_matrix_present_flag = 0;
  transform_8x8_mode_flag = 0;
  extension_present = 0;
  // The extension has no presence flag and is inferred from leftover data, so the reader must
  // still be inside the payload when that is asked.
  if (bs.Overrun()) return ns_status::kPpsPastEnd;
  if (bs.MoreRbspData()) {
    // Lenient mode lets other profiles carry the extension, but only with the 8x8 transform and
    // the matrix both off.
    if (!high && !lenient_) return ns_status::kPpsExtensionNotHigh;
    extension_present = 1;
    transform_8x8_mode_flag = static_cast<int>(bs.ReadBit());
    if (!high && transform_8x8_mode_flag) return ns_status::kPpsTransform8x8NotHigh;
    pic_scaling_matrix_present_flag = static_cast<int>(bs.ReadBit());
    if (pic_scaling_matrix_present_flag) {
      if (!high) return ns_status::kPpsScalingNotHigh;
      // With chroma_format_idc 1 this gives 6 lists, or 8 when the 8x8 transform is on. Lists that
      // are not read keep the sequence's values copied above.
      const int count = 6 + (sps.chroma_format_idc == 3 ? 6 : 2) * transform_8x8_mode_flag;
      const qrtStatus s =
          qrtReadScalingLists(bs, count, &pic_scaling_list_present_flag, &scaling_lists,
                              sps.seq_scaling_matrix_present_flag ? &sps.scaling_lists : nullptr);
      if (qrtFailed(s)) return s;
    }
    second_chroma_qp_index_offset = bs.Se();
    if (second_chroma_qp_index_offset < -12 || second_chroma_qp_index_offset > 12)
      return ns_status::kPpsSecondChromaQpOffsetRange;
    if (second_chroma_qp_index_offset != chroma_qp_index_offset)
      return high ? ns_status::kPpsChromaQpOffsetsDifferHigh : ns_status::kPpsChromaQpOffsetsDiffer;
  }
  // From here on the flag tells that a matrix applies, whether it came from the picture set or
  // from the sequence.
  if (high && !pic_scaling_matrix_present_flag && sps.seq_scaling_matrix_present_flag) {
    scaling_lists = sps.scaling_lists;
    pic_scaling_matrix_present_flag = 1;
  }
  if (bs.Overrun()) return ns_status::kPpsExtensionPastEnd;
  return 0;
}

}  // namespace ns_avc
