#include "codec/avc/encoder/qrt_enc_deciding_mb_coder.h"

#include <algorithm>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

std::unique_ptr<qrtCEncDecidingMbCoder> qrtCEncDecidingMbCoder::Create(uint32_t cpu,
                                                                       qrtStatus* status,
                                                                       int content_kind) {
  std::unique_ptr<qrtCEncDecidingMbCoder> c(new (std::nothrow) qrtCEncDecidingMbCoder());
  qrtStatus st = 0;
  if (c) {
    c->content_kind_ = content_kind == 1 ? 1 : 0;
    c->enc_.reset(qrtCMbEncoder::Create(c->content_kind_, cpu, &c->ctx_, &st));
  }
  if (!c || !c->enc_) {
    if (status) *status = qrtFailed(st) ? st : ns_status::kMbEncNoMemory;
    return nullptr;
  }
  if (status) *status = 0;
  return c;
}

int qrtCEncDecidingMbCoder::MaxVerticalMv(int level_idc) {
  if (level_idc <= 10 || level_idc == 9) return 64;
  if (level_idc <= 20) return 128;
  if (level_idc <= 30) return 256;
  return 512;
}

qrtStatus qrtCEncDecidingMbCoder::SetConfig(const qrtEncLayerConfig& cfg) {
  params_.complexity_level = std::clamp(cfg[kQrtModeDecisionLevel], 1, 4);
  params_.metric_level = std::clamp(cfg[kQrtModeCostLevel], 1, 3);
  params_.max_mv_y = MaxVerticalMv(cfg.LevelIdc());
  params_.type4_is_ref = cfg[kQrtType4Ref] != 0;
  params_.small_residual = cfg[kQrtSmallPictureTool] != 0;
  params_.still_refine = cfg[kQrtStillRefine] != 0;
  params_.refine_floor_qp = params_.still_refine ? kQrtStillRefineQp : 18;
  // Text blocks exactly when the sequence says they may occur (else the stream stays standard).
  params_.text_mode = content_kind_ == 1 && (cfg[kQrtSpsMarker] & 7) != 0 ? 0 : 1;
  // Screen content searches every macroblock's row and column for shifted text.
  params_.line_search_step = content_kind_ == 1 ? 1 : -1;
  // Camera content follows pans and zooms from its candidates (the coarse field's among them)
  // as far as this; screen content keeps its walks near the zero vector's lines and shifts.
  params_.search_range = content_kind_ == 1 ? 16 : kCameraSearchRange;
  // Camera content at the fast level (the larger pictures) tries intra NxN only once intra
  // 16x16 has won against inter: in the comparison itself it cost a fifth of the encoder's
  // instructions on 720p camera clips and lost 0.05-0.1 dB at equal rate.
  params_.intra_nxn_in_p = content_kind_ == 1 || params_.complexity_level >= 4;
  return 0;
}

qrtStatus qrtCEncDecidingMbCoder::SetPicture(qrtEncMbInfo*, qrtDecMb* records,
                                             const qrtCPpsNal& pps, int width_mbs, int height_mbs) {
  const int w = width_mbs * 16, h = height_mbs * 16;
  if (w != width_ || h != height_) {
    const qrtStatus st = enc_->AllocRowBuffers(w, h);
    if (qrtFailed(st)) return st;
    width_ = w;
    height_ = h;
    kind_map_.assign(static_cast<size_t>(width_mbs * height_mbs), 0);
  }
  params_.cabac = pps.entropy_coding_mode_flag != 0;
  enc_->SelectEntropy(params_.cabac);
  uint8_t lists[6][16];
  for (int l = 0; l < 6; ++l) std::copy_n(pps.scaling_lists.List(l), 16, lists[l]);
  const qrtStatus st =
      qrtSelectReconstructionPath(enc_.get(), lists, pps.pic_scaling_matrix_present_flag);
  if (qrtFailed(st)) return st;
  ctx_.width = w;
  ctx_.height = h;
  ctx_.width_mbs = width_mbs;
  ctx_.height_mbs = height_mbs;
  ctx_.mbs = records;
  ctx_.kind_map = kind_map_.data();
  ctx_.chroma_qp_index_offset = pps.chroma_qp_index_offset;
  return 0;
}

qrtStatus qrtCEncDecidingMbCoder::StartSlice(qrtEncMbCursor* cur, qrtCEncBitstream* bs,
                                             int cabac_set) {
  qrtEncMbContext& c = ctx_;
  for (int p = 0; p < 3; ++p) {
    c.src_pic[p] = cur->src_pic[p];
    c.rec_pic[p] = cur->rec_pic[p];
  }
  c.src_stride[0] = cur->src_stride[0];
  c.src_stride[1] = cur->src_stride[1];
  c.rec_stride[0] = cur->rec_stride[0];
  c.rec_stride[1] = cur->rec_stride[1];
  c.pic_type = cur->pic_type;
  c.refs = cur->ref_pics;
  c.num_ref_idx_l0_active = cur->num_ref_idx_l0_active;
  c.hint_mbs = cur->hint_mbs;
  c.hints = cur->hints;
  // Static background is the unweighted co-located reference: not with signalled weights.
  const bool weighted = c.refs && c.num_ref_idx_l0_active > 0 && c.refs[0].weighted;
  c.change_map = weighted ? nullptr : cur->background;
  params_.static_skip = c.change_map != nullptr;
  c.slice_num = cur->slice_id & 0x7fff;
  c.first_mb = cur->first_mb;
  c.chroma_qp_index_offset = cur->chroma_qp_index_offset;
  c.last_qp = cur->slice_qp;
  c.skip_run = 0;
  cur->last_qp = cur->slice_qp;
  cur->skip_run = 0;
  qrtStatus st = enc_->SetSliceParams(&params_);
  if (qrtFailed(st)) return st;
  enc_->SetBitstream(bs);
  return cabac_set >= 0 ? enc_->InitEntropy(cabac_set, cur->slice_qp) : 0;
}

qrtStatus qrtCEncDecidingMbCoder::EncodeMb(qrtEncMbCursor* cur) {
  qrtEncMbContext& c = ctx_;
  c.mb_addr = cur->mb_addr;
  c.mb_x = cur->mb_x;
  c.mb_y = cur->mb_y;
  c.qp = cur->qp;
  c.skip_run = cur->skip_run;  // the slice loop may have taken a macroblock back
  const qrtStatus st = enc_->EncodeMb(cur->slice_type == 2 ? 2 : 0);
  cur->skip_run = c.skip_run;
  cur->last_qp = c.last_qp;
  if (qrtFailed(st)) return st;
  return enc_->Bitstream()->Status();
}

qrtStatus qrtCEncDecidingMbCoder::FinishSlice(qrtEncMbCursor* cur) {
  ctx_.skip_run = cur->skip_run;
  if (ctx_.skip_run > 0) enc_->FlushSkipRun();
  cur->skip_run = 0;
  return enc_->Bitstream()->Status();
}

}  // namespace ns_avc
