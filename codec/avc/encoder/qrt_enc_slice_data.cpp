/*
 * Walks the macroblocks of one slice and settles the QP of each, while the macroblock coder it
 * owns writes the bits. The setters fill the context ctx_, through which both sides share their
 * state; SetUpMb points it at the next macroblock before EncodeMb reads it. Under a byte limit a
 * macroblock is coded first and measured afterwards, and one that does not fit is undone from the
 * saved coder state and bit position. The caller learns the last macroblock kept and starts the
 * next slice from there.
 */
#include "codec/avc/encoder/qrt_enc_slice_data.h"

#include <algorithm>
#include <new>

#include "codec/avc/encoder/qrt_enc_fast_mb_coder.h"
#include "codec/avc/encoder/qrt_sc_enc_slice_data.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

// The processor flags are the macroblock coder's business: it was made for them.
std::unique_ptr<qrtCEncSliceData> qrtCEncSliceData::Create(int content_kind, uint32_t /*cpu*/,
                                                           std::unique_ptr<qrtIEncMbCoder> coder) {
  if (!coder) return nullptr;
  if (content_kind == 1) return qrtCScEncSliceData::Create(std::move(coder));
  return std::unique_ptr<qrtCEncSliceData>(new (std::nothrow) qrtCEncSliceData(std::move(coder)));
}

qrtStatus qrtCEncSliceData::SetConfig(const qrtEncLayerConfig* cfg) {
  if (!cfg) return ns_status::kEncSliceNullConfig;
  cfg_ = cfg;
  // These values are copied, so a later change in the config reaches them only through another
  // SetConfig.
  slice_mode_ = (*cfg)[kQrtSliceMode];
  slice_bytes_ = slice_mode_ == kSliceModeBytes ? (*cfg)[kQrtSliceBytesCfg] : 0;
  analysis_ = (*cfg)[kQrtAnalysisLevel] != 0;
  min_qp_offset_ = (*cfg)[kQrtMinQpOffset];
  max_qp_offset_ = (*cfg)[kQrtMaxQpOffset];
  return coder_->SetConfig(*cfg);
}

qrtStatus qrtCEncSliceData::SetPicture(qrtEncMbInfo* info, qrtDecMb* records, const qrtCPpsNal& pps,
                                       int width_mbs, int height_mbs, int pic_type) {
  ctx_.pic_type = pic_type;
  ctx_.width_mbs = width_mbs;
  ctx_.height_mbs = height_mbs;
  ctx_.chroma_qp_index_offset = pps.chroma_qp_index_offset;
  ctx_.constrained_intra_pred = pps.constrained_intra_pred_flag;
  return coder_->SetPicture(info, records, pps, width_mbs, height_mbs);
}

void qrtCEncSliceData::SetRefs(qrtCYuvPicture* const* refs, const qrtEncRefPic* ref_pics,
                               int count) {
  count = std::clamp(count, 0, 16);
  // Only this pointer is kept, while the picture pointers below are copied, so the caller's
  // ref_pics array has to stay alive while slices are coded.
  ctx_.ref_pics = ref_pics;
  for (int i = 0; i < count; ++i) refs_[i] = refs[i];
  ctx_.ref_count = count;
}

int qrtCEncSliceData::LimitQp(int requested, int map_offset) const {
  const int min_qp = rc_ ? rc_->GetQpLimits()[kQrtQpMin] : 0;
  const int slice_qp = ctx_.slice_qp;
  int lower, upper, q = requested;
  if (analysis_) {
    q += map_offset;
    // The window from 26 below to 25 above the slice QP matches the range H.264 gives mb_qp_delta.
    // With a ceiling of 40 and a request of 45, the upper bound becomes 45, so an offset of +3
    // gives 45 and not 48.
    lower = std::max({slice_qp - 26, min_qp + min_qp_offset_, 0});
    // The ceiling of the offsets keeps them from raising a macroblock above it; a requested QP
    // above the ceiling (a fixed QP, or the rate control's) is kept, never lowered.
    upper = std::min({std::max(max_qp_ + max_qp_offset_, requested), slice_qp + 25, 51});
  } else {
    // The map offset is not applied on this path, and the ceiling holds for the request too: 45
    // under a ceiling of 40 becomes 40.
    lower = std::max(slice_qp - 26, min_qp);
    upper = std::min(max_qp_, slice_qp + 25);
  }
  // std::clamp is undefined when its bounds cross, so the lower bound wins if the limits
  // contradict each other.
  return std::clamp(q, lower, std::max(lower, upper));
}

void qrtCEncSliceData::SetUpMb(int addr, const qrtCYuvPicture& src, qrtCYuvPicture* rec,
                               const qrtCEncBitstream& bs) {
  // With 40 macroblocks per row, address 85 gives x = 5 and y = 2, so luma starts 32 rows down and
  // 80 samples in, and chroma 16 rows down and 40 samples in.
  const int x = addr % ctx_.width_mbs, y = addr / ctx_.width_mbs;
  ctx_.mb_addr = addr;
  ctx_.mb_x = x;
  ctx_.mb_y = y;
  const int ls = src.LumaStride(), cs = src.ChromaStride();
  ctx_.src[0] = src.Y() + static_cast<ptrdiff_t>(y) * 16 * ls + x * 16;
  ctx_.src[1] = src.U() + static_cast<ptrdiff_t>(y) * 8 * cs + x * 8;
  ctx_.src[2] = src.V() + static_cast<ptrdiff_t>(y) * 8 * cs + x * 8;
  ctx_.src_stride[0] = ls;
  ctx_.src_stride[1] = cs;
  const int rls = rec->LumaStride(), rcs = rec->ChromaStride();
  ctx_.rec[0] = rec->Y() + static_cast<ptrdiff_t>(y) * 16 * rls + x * 16;
  ctx_.rec[1] = rec->U() + static_cast<ptrdiff_t>(y) * 8 * rcs + x * 8;
  ctx_.rec[2] = rec->V() + static_cast<ptrdiff_t>(y) * 8 * rcs + x * 8;
  ctx_.rec_stride[0] = rls;
  ctx_.rec_stride[1] = rcs;
  if (ctx_.slice_type != 2) {
    for (int i = 0; i < ctx_.ref_count; ++i) {
      const qrtCYuvPicture* r = refs_[i];
      const int fls = r->LumaStride(), fcs = r->ChromaStride();
      ctx_.ref[i][0] = r->Y() + static_cast<ptrdiff_t>(y) * 16 * fls + x * 16;
      ctx_.ref[i][1] = r->U() + static_cast<ptrdiff_t>(y) * 8 * fcs + x * 8;
      ctx_.ref[i][2] = r->V() + static_cast<ptrdiff_t>(y) * 8 * fcs + x * 8;
      ctx_.ref_pic[i] = r;
    }
    // The context has one pair of reference strides, taken from entry 0, so the pictures in the
    // list need equal strides.
    if (ctx_.ref_count > 0) {
      ctx_.ref_stride[0] = refs_[0]->LumaStride();
      ctx_.ref_stride[1] = refs_[0]->ChromaStride();
    }
  }
  uint8_t q = static_cast<uint8_t>(ctx_.slice_qp);
  if (rc_) rc_->StartMb(slice_index_, addr, &q, bs);
  // Kept in a member because EncodeSlice takes the offset out again when it reports to the rate
  // control.
  map_offset_ = qp_offsets_ ? qp_offsets_[addr] : 0;
  ctx_.qp = LimitQp(q, map_offset_);
  ctx_.chroma_qp = qrtEncChromaQp(ctx_.qp + ctx_.chroma_qp_index_offset);
}

qrtStatus qrtCEncSliceData::EncodeSlice(int slice_type, int first, int last, int slice_qp,
                                        int cabac_set, uint32_t nal_start,
                                        const qrtCYuvPicture& src, qrtCYuvPicture* rec,
                                        qrtCEncBitstream* bs, int* last_coded) {
  if (slice_mode_ < kSliceModeSingle || slice_mode_ > kSliceModeBytes)
    return ns_status::kEncSliceBadMode;
  const uint32_t start = nal_start;
  ctx_.slice_type = slice_type;
  // Slices of a picture start at different macroblocks, so this id is unique within the picture,
  // and the slice at address 0 gets 1.
  ctx_.slice_id = first + 1;
  ctx_.first_mb = first;
  ctx_.slice_qp = slice_qp;
  ctx_.num_ref_idx_l0_active = slice_type == 2 ? 0 : ctx_.ref_count;
  ctx_.background = slice_type == 2 ? nullptr : background_;
  ctx_.src_pic[0] = src.Y();
  ctx_.src_pic[1] = src.U();
  ctx_.src_pic[2] = src.V();
  ctx_.rec_pic[0] = rec->Y();
  ctx_.rec_pic[1] = rec->U();
  ctx_.rec_pic[2] = rec->V();
  ctx_.src_stride[0] = src.LumaStride();
  ctx_.src_stride[1] = src.ChromaStride();
  ctx_.rec_stride[0] = rec->LumaStride();
  ctx_.rec_stride[1] = rec->ChromaStride();
  qrtStatus st = coder_->StartSlice(&ctx_, bs, cabac_set);
  if (qrtFailed(st)) return st;
  const bool cabac = cabac_set >= 0;
  const bool limited = slice_mode_ == kSliceModeBytes && slice_bytes_ > 0;
  uint32_t saved_pos = bs->BitCount();
  *last_coded = first - 1;
  for (int cur = first; cur <= last; ++cur) {
    // Read before EncodeMb, which may change the run, so that a macroblock taken back leaves no
    // trace in it.
    const int run = ctx_.skip_run;
    SetUpMb(cur, src, rec, *bs);
    st = coder_->EncodeMb(&ctx_);
    if (qrtFailed(st)) return st;
    // The first macroblock stays even if it alone passes the limit; otherwise the slice would be
    // empty and the caller could not advance.
    if (limited && cur > first) {
      // What the slice would end with: the pending skip run (CAVLC) or the arithmetic coder's
      // unwritten bits (CABAC), then the stop bit and the alignment.
      const uint32_t tail =
          cabac ? 40u
                : static_cast<uint32_t>(
                      qrtCEncBitstream::UeLength(static_cast<uint32_t>(ctx_.skip_run)) + 8);
      // For 1200 bytes the limit is 9600 bits, so with CABAC a macroblock stays while the NAL unit
      // holds at most 9560 bits. With CAVLC a pending run of 3 takes 5 bits, which makes the tail
      // 13.
      if (bs->BitCount() - start + tail > 8u * static_cast<uint32_t>(slice_bytes_)) {
        // Taken back: the slice ends at the previous macroblock, which keeps at least one.
        bs->Rewind(saved_pos);
        coder_->RestoreState();
        coder_->EndMb(true);
        ctx_.skip_run = run;
        break;
      }
    }
    // Saved before EndMb, so that if the next macroblock does not fit, the state returns to this
    // point and EndMb can run again with true, marking this macroblock as the slice's last.
    if (limited) {
      coder_->SaveState();
      saved_pos = bs->BitCount();
    }
    coder_->EndMb(cur == last);
    // The rate control gets the QP on its own scale: a request of 30 coded at 27 through an offset
    // of -3 is reported as 30.
    if (rc_) rc_->EndMb(slice_index_, cur, ctx_.qp - (analysis_ ? map_offset_ : 0), *bs);
    *last_coded = cur;
  }
  return coder_->FinishSlice(&ctx_);
}

}  // namespace ns_avc
