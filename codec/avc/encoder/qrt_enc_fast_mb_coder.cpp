/*
 * Codes macroblocks without a motion search and rebuilds them as a decoder would. SetPicture picks
 * the CAVLC or CABAC writers and builds the scales, StartSlice attaches the bitstream, EncodeMb
 * runs once per macroblock, and FinishSlice flushes what is pending. The quantiser leaves its
 * levels in coeffs_, which both the residual writer and the reconstruction read, so stream and
 * picture come from the same numbers. StoreMb and StoreNz then record what later neighbours and
 * the loop filter need.
 */
#include "codec/avc/encoder/qrt_enc_fast_mb_coder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/decoder/dec_types.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Scan position -> raster index (4 x row + column, row the vertical frequency).
constexpr int kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// Indexed by QP - 30; below 30 the chroma QP equals its input.
constexpr uint8_t kChromaQp[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                   36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

int Sad(const uint8_t* a, int as, const uint8_t* b, int bs, int w, int h) {
  int s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s += std::abs(a[y * as + x] - b[y * bs + x]);
  return s;
}

void Copy(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h) {
  for (int y = 0; y < h; ++y) std::memcpy(dst + y * ds, src + y * ss, static_cast<size_t>(w));
}

// Adds one 4x4 block of levels (scan order) to dst. ac: the DC comes from dc instead.
void AddBlock(uint8_t* dst, int stride, const int16_t* scan, const int32_t* ls, int qp, bool ac,
              int32_t dc) {
  // Levels go from scan to raster order before scaling. With ac set, the DC has already been
  // scaled by its own transform, so it is put in after Dequant4x4 and not scaled twice.
  int32_t c[16];
  for (int i = 0; i < 16; ++i) c[kZigzag[i]] = scan[i];
  qrtCReconstruction::Dequant4x4(c, ls, qp, ac);
  if (ac) c[0] = dc;
  qrtCReconstruction::Idct4x4Add(dst, stride, c);
}

}  // namespace

// The offset can push the sum out of range, so it is clamped before the lookup: 40 gives
// kChromaQp[10] = 36, and 55 is read as 51 and gives 39.
int qrtEncChromaQp(int q) {
  q = std::clamp(q, 0, 51);
  return q < 30 ? q : kChromaQp[q - 30];
}

std::unique_ptr<qrtCEncFastMbCoder> qrtCEncFastMbCoder::Create(uint32_t cpu, qrtStatus* status) {
  std::unique_ptr<qrtCEncFastMbCoder> c(new (std::nothrow) qrtCEncFastMbCoder());
  if (c) {
    c->tq_ = qrtCEncTransQuant::Create(cpu, &c->coeffs_);
    // The CABAC pair is left to SetPicture, since it is sized by the picture.
    c->cavlc_ = qrtCAVLCEncMBSyntax::Create(0);
    if (c->cavlc_) c->res_cavlc_ = qrtCResidualCAVLCWriter::Create(c->cavlc_.get(), &c->coeffs_);
    c->intra_.reset(qrtCIntraPred::Create(cpu));
    c->scales_.reset(new (std::nothrow) qrtDequantScales());
  }
  if (!c || !c->tq_ || !c->cavlc_ || !c->res_cavlc_ || !c->intra_ || !c->scales_) {
    if (status) *status = ns_status::kMbEncNoMemory;
    return nullptr;
  }
  if (status) *status = 0;
  return c;
}

qrtCEncFastMbCoder::~qrtCEncFastMbCoder() = default;

qrtStatus qrtCEncFastMbCoder::SetPicture(qrtEncMbInfo* info, qrtDecMb* records,
                                         const qrtCPpsNal& pps, int width_mbs, int height_mbs) {
  info_ = info;
  records_ = records;
  if (pps.entropy_coding_mode_flag) {
    if (!cabac_ || cabac_width_ != width_mbs || cabac_height_ != height_mbs) {
      // The residual writer was made from the syntax writer's pointer, so it goes first. On
      // failure cabac_ stays null, which makes the next call try again.
      res_cabac_.reset();
      cabac_ = qrtCABACEncMBSyntax::Create(width_mbs, height_mbs);
      if (cabac_) res_cabac_ = qrtCResidualCABACWriter::Create(cabac_.get(), &coeffs_);
      if (!cabac_ || !res_cabac_) {
        cabac_.reset();
        return ns_status::kMbEncNoMemory;
      }
      cabac_width_ = width_mbs;
      cabac_height_ = height_mbs;
    }
    syn_ = cabac_.get();
    res_ = res_cabac_.get();
  } else {
    syn_ = cavlc_.get();
    res_ = res_cavlc_.get();
  }
  // Quantisation and reconstruction follow the PPS's matrices, so decoders do not drift.
  const bool matrices = pps.pic_scaling_matrix_present_flag != 0;
  tq_->SetMatrixMode(!matrices);
  uint8_t l4[6][16], l8[2][64];
  for (int l = 0; l < 6; ++l)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y)
        l4[l][4 * y + x] = matrices ? pps.scaling_lists.List(l)[4 * x + y] : 16;
  // Only the 4x4 scales are read in this coder, so the 8x8 lists are simply flat.
  std::memset(l8, 16, sizeof l8);
  qrtCReconstruction::BuildScales(scales_.get(), l4, l8);
  return 0;
}

qrtStatus qrtCEncFastMbCoder::StartSlice(qrtEncMbCursor* ctx, qrtCEncBitstream* bs, int cabac_set) {
  syn_->SetBitstream(bs);
  if (syn_->IsCabac()) syn_->CabacInit(cabac_set, ctx->slice_qp);
  ctx->skip_run = 0;
  // The first QP delta of a slice is taken from the slice QP, and no skip run crosses a slice
  // boundary.
  ctx->last_qp = ctx->slice_qp;
  return 0;
}

void qrtCEncFastMbCoder::StoreMb(const qrtEncMbCursor& ctx, int kind, int qp) {
  const int a = ctx.mb_addr;
  const int qpc = qrtEncChromaQp(qp + ctx.chroma_qp_index_offset);
  info_->slice_num[a] = ctx.slice_id;
  info_->kind[a] = static_cast<uint8_t>(kind);
  info_->qp[a] = static_cast<uint8_t>(qp);
  info_->chroma_qp[a] = static_cast<uint8_t>(qpc);
  // Neither intra 16x16 nor inter macroblocks have 4x4 modes; 2 is DC, which H.264 uses for such
  // neighbours in mode prediction.
  std::memset(info_->intra_modes[a], 2, 16);
  std::memset(info_->mv[a], 0, sizeof info_->mv[a]);
  std::memset(info_->ref_idx[a], qrtIsIntra(kind) ? -1 : 0, 4);
  // The loop filter's record.
  qrtDecMb& m = records_[a];
  m = qrtDecMb{};
  m.kind = static_cast<int8_t>(kind);
  m.qp = m.map_qp = static_cast<int8_t>(qp);
  m.qpc[0] = m.qpc[1] = static_cast<int8_t>(qpc);
  // Keeps the number non-negative in 16 bits; slice 32768 wraps to 0.
  m.slice_num = static_cast<int16_t>(ctx.slice_id & 0x7fff);
  std::memset(m.intra_mode, 2, sizeof m.intra_mode);
  const bool intra = qrtIsIntra(kind);
  const void* ref = !intra && ctx.ref_pics ? ctx.ref_pics[0].identity : nullptr;
  for (int q = 0; q < 4; ++q) {
    m.ref_idx[q] = static_cast<int8_t>(intra ? -1 : 0);
    m.ref_pic[q] = static_cast<const qrtDecPicture*>(ref);
  }
}

void qrtCEncFastMbCoder::StoreNz(int addr, bool none) {
  // A skip stores zeros whatever coeffs_ holds. Otherwise the luma counts move from coding to
  // raster order below: the block at x 4, y 8 lands at index 9.
  const qrtEncMbNz nz = none ? qrtEncMbNz{} : qrtMbNzOf(coeffs_);
  *Nz(addr) = nz;
  qrtDecMb& m = records_[addr];
  for (int blk = 0; blk < 16; ++blk)
    m.nz[(qrtLumaBlockY(blk) / 4) * 4 + qrtLumaBlockX(blk) / 4] = nz.luma[blk];
  std::memcpy(m.nz + 16, nz.chroma, 8);
}

qrtStatus qrtCEncFastMbCoder::EncodeMb(qrtEncMbCursor* ctx) {
  const int a = ctx->mb_addr;
  const bool left = ctx->LeftAvailable(), top = ctx->TopAvailable();
  syn_->StartMb(a, (left ? qrtIEncMBSyntax::kLeft : 0) | (top ? qrtIEncMBSyntax::kTop : 0));
  // Counts of a neighbour that is not available are passed as null, so its stored values are not
  // used.
  res_->SetNeighbours(left ? Nz(a - 1) : nullptr, top ? Nz(a - ctx->width_mbs) : nullptr);
  const qrtStatus st = ctx->slice_type == 2 ? CodeIntra16x16(ctx, true) : CodeInter(ctx);
  if (qrtFailed(st)) return st;
  return syn_->Bitstream()->Status();
}

qrtStatus qrtCEncFastMbCoder::FinishSlice(qrtEncMbCursor* ctx) {
  // CAVLC sends a run of skips ahead of the next coded macroblock; a run that reaches the slice's
  // end has none, so it is written here. CABAC has already sent a flag per macroblock.
  if (!syn_->IsCabac() && ctx->skip_run > 0) {
    syn_->Bitstream()->PutUe(static_cast<uint32_t>(ctx->skip_run));
    ctx->skip_run = 0;
  }
  return syn_->Bitstream()->Status();
}

void qrtCEncFastMbCoder::ReconstructChroma(qrtEncMbCursor* ctx, bool intra) {
  const int chroma = coeffs_.chroma;
  if (!chroma) return;
  const int qpc = ctx->chroma_qp;
  const int cs = ctx->rec_stride[1];
  for (int p = 0; p < 2; ++p) {
    // Lists 1 and 2 are intra Cb and Cr, 4 and 5 inter Cb and Cr.
    const int32_t* ls = scales_->ls4[(intra ? 1 : 4) + p][qpc % 6];
    int32_t dc[4];
    for (int b = 0; b < 4; ++b) dc[b] = coeffs_.scan[kQrtBlkChromaDc + p][b];
    qrtCReconstruction::ChromaDc(dc, ls[0], qpc);
    static const int16_t kZero[16] = {};
    for (int b = 0; b < 4; ++b) {
      // Only 32 means that AC levels are sent. At 16 a decoder sees DC alone, so zeros are used
      // here whatever the quantiser left.
      const int16_t* ac = chroma == 32 ? coeffs_.scan[kQrtBlkChromaAc + 4 * p + b] : kZero;
      AddBlock(ctx->rec[1 + p] + (b >> 1) * 4 * cs + (b & 1) * 4, cs, ac, ls, qpc, true, dc[b]);
    }
  }
}

// Each candidate is predicted straight into the reconstructed picture, where the residual is later
// added. A write error does not stop the reconstruction; it is returned at the end.
qrtStatus qrtCEncFastMbCoder::CodeIntra16x16(qrtEncMbCursor* ctx, bool intra_slice) {
  const bool left = ctx->LeftAvailable(), top = ctx->TopAvailable();
  const uint8_t avail = (top ? kAvailTop : 0) | (left ? kAvailLeft : 0);
  uint8_t* y = ctx->rec[0];
  const int ys = ctx->rec_stride[0], ss = ctx->src_stride[0];
  // Vertical, horizontal, DC: the one that predicts best, predicted last into the picture.
  int best = 2, best_sad = -1;
  for (int mode : {0, 1, 2}) {
    if ((mode == 0 && !top) || (mode == 1 && !left)) continue;
    intra_->Predict16x16(y, ys, mode == 2 ? qrtCIntraPred::DcMode16x16(avail) : mode);
    const int sad = Sad(y, ys, ctx->src[0], ss, 16, 16);
    if (best_sad < 0 || sad < best_sad) best = mode, best_sad = sad;
  }
  // DC is tried last, so its samples are still in place when it wins; another winner has to be
  // predicted again. Ties keep the earlier mode.
  if (best != 2) intra_->Predict16x16(y, ys, best);
  const int cmode = qrtCIntraPred::DcModeChroma(avail);
  for (int p = 0; p < 2; ++p) intra_->PredictChroma(ctx->rec[1 + p], ctx->rec_stride[1], cmode);

  const int qp = ctx->qp;
  const int cbp = tq_->CodeIntra16x16(ctx->src[0], ss, y, ys, qp);
  for (int p = 0; p < 2; ++p)
    tq_->CodeChroma(p, ctx->src[1 + p], ctx->src_stride[1], ctx->rec[1 + p], ctx->rec_stride[1],
                    ctx->chroma_qp, true);
  const int chroma = coeffs_.chroma;

  if (!intra_slice) {
    if (syn_->IsCabac()) {
      syn_->MbSkipFlag(0);
    } else {
      syn_->Bitstream()->PutUe(static_cast<uint32_t>(ctx->skip_run));
      ctx->skip_run = 0;
    }
  }
  const int offset = intra_slice ? 0 : 5;
  syn_->MbType(offset + 1 + best + 4 * (chroma >> 4) + (cbp ? 12 : 0), intra_slice);
  syn_->IntraChromaPredMode(0);
  syn_->MbQpDelta(qrtMbQpDelta(qp, ctx->last_qp));
  ctx->last_qp = qp;
  qrtStatus st = res_->WriteLuma16x16();
  if (!qrtFailed(st) && chroma) st = res_->WriteChroma();

  // Luma: the DC block's inverse transform feeds every 4x4 block.
  const int32_t* ls = scales_->ls4[0][qp % 6];
  int32_t dc[16];
  for (int i = 0; i < 16; ++i) dc[kZigzag[i]] = coeffs_.scan[kQrtBlkLumaDc][i];
  // Yields one DC per 4x4 block in raster order; the block at x 8, y 4 takes dc[6].
  qrtCReconstruction::LumaDc(dc, ls[0], qp);
  for (int blk = 0; blk < 16; ++blk) {
    const int bx = qrtLumaBlockX(blk), by = qrtLumaBlockY(blk);
    AddBlock(y + by * ys + bx, ys, coeffs_.scan[blk], ls, qp, true, dc[(by / 4) * 4 + bx / 4]);
  }
  ReconstructChroma(ctx, true);
  StoreMb(*ctx, kMbI16x16, qp);
  StoreNz(ctx->mb_addr, false);
  return st;
}

// Quantises the difference from the co-located reference block, copies that block into the picture
// as the prediction, then adds only the residual that is sent.
qrtStatus qrtCEncFastMbCoder::CodeInter(qrtEncMbCursor* ctx) {
  const int qp = ctx->qp;
  const int rs = ctx->rec_stride[0], rcs = ctx->rec_stride[1];
  const uint8_t* const* ref = ctx->ref[0];
  const int ps = ctx->ref_stride[0], pcs = ctx->ref_stride[1];
  const int cbp = tq_->CodeInterLuma(qp, ctx->src[0], ctx->src_stride[0], ref[0], ps);
  for (int p = 0; p < 2; ++p)
    tq_->CodeChroma(p, ctx->src[1 + p], ctx->src_stride[1], ref[1 + p], pcs, ctx->chroma_qp, false);
  const int chroma = coeffs_.chroma;
  Copy(ctx->rec[0], rs, ref[0], ps, 16, 16);
  for (int p = 0; p < 2; ++p) Copy(ctx->rec[1 + p], rcs, ref[1 + p], pcs, 8, 8);

  if (cbp == 0 && chroma == 0) {
    if (syn_->IsCabac())
      syn_->MbSkipFlag(1);
    else
      ++ctx->skip_run;
    // A skip sends no QP delta, so a decoder keeps the previous QP. With last_qp 28 and a wanted
    // 30, 28 is recorded and the next coded macroblock still counts from 28.
    StoreMb(*ctx, kMbPSkip, ctx->last_qp);
    StoreNz(ctx->mb_addr, true);
    return 0;
  }
  if (syn_->IsCabac()) {
    syn_->MbSkipFlag(0);
  } else {
    syn_->Bitstream()->PutUe(static_cast<uint32_t>(ctx->skip_run));
    ctx->skip_run = 0;
  }
  syn_->MbType(0, false);
  // With one active reference the index is implied and must not be written.
  if (ctx->num_ref_idx_l0_active > 1) syn_->RefIdx(ctx->num_ref_idx_l0_active - 1, 0, 0);
  syn_->Mvd(0, 0);
  syn_->CodedBlockPattern(qrtCbpCodeNum(cbp | chroma, false));
  syn_->MbQpDelta(qrtMbQpDelta(qp, ctx->last_qp));
  ctx->last_qp = qp;
  qrtStatus st = 0;
  if (cbp) st = res_->WriteLuma4x4();
  if (!qrtFailed(st) && chroma) st = res_->WriteChroma();

  const int32_t* ls = scales_->ls4[3][qp % 6];
  for (int blk = 0; blk < 16; ++blk) {
    // Each cbp bit covers four blocks: cbp 2 codes blocks 4 to 7. Levels in an unset quarter are
    // not sent, so they must not be added either.
    if (!((cbp >> (blk / 4)) & 1) || !coeffs_.total_coeff[blk]) continue;
    AddBlock(ctx->rec[0] + qrtLumaBlockY(blk) * rs + qrtLumaBlockX(blk), rs, coeffs_.scan[blk], ls,
             qp, false, 0);
  }
  ReconstructChroma(ctx, false);
  StoreMb(*ctx, kMbP16x16, qp);
  StoreNz(ctx->mb_addr, false);
  return st;
}

}  // namespace ns_avc
