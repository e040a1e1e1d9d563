/*
 * Turns a macroblock range into a chain of slice NAL units. Create joins a macroblock coder to the
 * slice data object, and the setters pass on the rate control, the picture and the references.
 * Encode then loops: it writes the headers, lets EncodeSlice code as far as the limit allows,
 * closes the NAL unit and goes on after the last macroblock kept. The template needs its PPS
 * before PrepareSlices, and a P picture needs SetRefList before Encode, which takes the active
 * reference count from it.
 */
#include "codec/avc/encoder/qrt_enc_slice.h"

#include <new>

#include "codec/avc/encoder/qrt_enc_deciding_mb_coder.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

std::unique_ptr<qrtCEncSlice> qrtCEncSlice::Create(int content_kind, uint32_t cpu,
                                                   const qrtCNalHdrWriter* nal,
                                                   const qrtCSliceHdrWriter* slice_template,
                                                   std::unique_ptr<qrtIEncMbCoder> coder,
                                                   qrtStatus* status) {
  qrtStatus st = 0;
  if (!coder) coder = qrtCEncDecidingMbCoder::Create(cpu, &st, content_kind);
  std::unique_ptr<qrtCEncSlice> s(new (std::nothrow) qrtCEncSlice(nal, slice_template));
  if (s && coder) {
    s->data_ = qrtCEncSliceData::Create(content_kind, cpu, std::move(coder));
    s->collector_ = qrtCEncCollector::Create();
  }
  // A coder that could not be made leaves data_ null, and its own status in st is passed on in
  // place of the general memory status.
  if (!s || !s->data_ || !s->collector_) {
    if (status) *status = qrtFailed(st) ? st : ns_status::kEncSliceInitNoMemory;
    return nullptr;
  }
  if (status) *status = 0;
  return s;
}

qrtStatus qrtCEncSlice::SetRateCtrl(qrtCRateCtrlBase* rc) {
  if (!rc) return ns_status::kEncSliceNullRateCtrl;
  rc_ = rc;
  data_->SetRateCtrl(rc);
  return 0;
}

qrtStatus qrtCEncSlice::PrepareSlices(qrtEncMbInfo* info, qrtDecMb* records, int width_mbs,
                                      int height_mbs, int pic_type) {
  const qrtCPpsNal* pps = tmpl_->GetPps();
  if (!pps) return ns_status::kEncSliceNoPps;
  return data_->SetPicture(info, records, *pps, width_mbs, height_mbs, pic_type);
}

qrtStatus qrtCEncSlice::SetRefList(qrtCYuvPicture* const* refs, const qrtEncRefPic* ref_pics,
                                   int count) {
  // The list is checked in full before anything is stored, so a refused list leaves the previous
  // one in force.
  if (count < 0 || count > 16) return ns_status::kEncSliceBadListEntry;
  for (int i = 0; i < count; ++i)
    if (!refs[i] || !refs[i]->Y() || !refs[i]->U() || !refs[i]->V())
      return ns_status::kEncSliceBadListEntry;
  data_->SetRefs(refs, ref_pics, count);
  ref_count_ = count;
  return 0;
}

qrtStatus qrtCEncSlice::Encode(const qrtCYuvPicture& src, qrtCYuvPicture* rec,
                               qrtCEncBitstream* bs) {
  collector_->Clear();
  last_coded_ = first_ - 1;
  if (first_ > last_) return 0;  // an empty range; one macroblock (first == last) is coded
  const qrtCPpsNal* pps = tmpl_->GetPps();
  if (!pps || !tmpl_->GetSps()) return ns_status::kEncSliceNoPps;
  // Each Encode works on its own copy, because the template is shared with other workers and the
  // fields below change per slice.
  hdr_ = *tmpl_;
  const bool intra = hdr_.IsIntraSlice();
  const int slice_type = intra ? 2 : 0;
  if (!intra) {
    hdr_.num_ref_idx_l0_active_minus1 = ref_count_ - 1;
    // Without the override a decoder reads ref_idx against the PPS default.
    hdr_.num_ref_idx_active_override_flag =
        hdr_.num_ref_idx_l0_active_minus1 != pps->num_ref_idx_l0_default_active_minus1;
  }
  int m = first_;
  for (;;) {
    // Taken before the NAL header is written, so both headers count towards the byte limit.
    const uint32_t nal_start = bs->BitCount();
    if (rc_) rc_->StartSlice(slice_type, slice_index_, m, last_, *bs);
    qrtStatus st = nal_->Write(bs);
    if (qrtFailed(st)) return st;
    hdr_.first_mb_in_slice = m;
    const int qp = rc_ ? rc_->GetQp() : pps->pic_init_qp_minus26 + 26;
    // The header carries the QP as a difference from the PPS value: with pic_init_qp_minus26 = 2,
    // a QP of 30 is written as 2.
    hdr_.slice_qp_delta = qp - (pps->pic_init_qp_minus26 + 26);
    st = hdr_.Write(bs);
    if (qrtFailed(st)) return st;
    int cabac_set = -1;
    if (pps->entropy_coding_mode_flag) {
      // cabac_init_idc selects among sets 0 to 2 for P slices; intra slices have their own,
      // numbered 3 here, and -1 stands for CAVLC.
      cabac_set = intra ? 3 : hdr_.cabac_init_idc;
      bs->AlignWithOnes();
    }
    int last_coded = m - 1;
    st = data_->EncodeSlice(slice_type, m, last_, qp, cabac_set, nal_start, src, rec, bs,
                            &last_coded);
    if (qrtFailed(st)) return st;
    if (rc_) rc_->EndSlice(slice_type, slice_index_, *bs);
    if (cabac_set >= 0) {
      // The arithmetic coder's flush at end_of_slice_flag wrote rbsp_stop_one_bit already.
      bs->Flush();
      bs->MarkNalEnd();
    } else {
      qrtCloseNal(bs);
    }
    if (bs->Overflowed()) return bs->Status();
    ++(*collector_)[qrtCEncCollector::kSlices];
    last_coded_ = last_coded;
    // Stopping short of last_ means the byte limit was reached. If a range 0 to 99 stops after 41,
    // the next slice starts at 42; the loop advances because EncodeSlice keeps at least one
    // macroblock.
    if (last_coded >= last_) return 0;
    m = last_coded + 1;
  }
}

}  // namespace ns_avc
