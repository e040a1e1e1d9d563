/*
 * Encodes macroblocks whose mode decision is steered by a caller's hint, and codes black ones
 * (luma 0, chroma 128) without any mode search. Create builds the object and runs Init, which adds
 * the hint-driven mode decision to the base encoder. EncodeMbWith stores the hint and then runs
 * the ordinary EncodeMb. EncodeBlack takes that same path when the reference is black too;
 * otherwise EncodeBlackIntra builds an Intra16x16 macroblock between BeginMb and FinishMb, sharing
 * the work area, coefficients and mode result with the base class.
 */
#include "codec/avc/screen/trc_mb_encoder.h"

#include <cstring>
#include <new>

#include "codec/avc/decoder/inter_polate.h"
#include "codec/avc/decoder/intra_pred.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_avc {
namespace {

constexpr int kLs = qrtCMbEncoder::kLumaStride;
constexpr int kCs = qrtCMbEncoder::kChromaStride;

bool RowIs(const uint8_t* p, int n, uint8_t v) {
  for (int i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

bool ColumnIs(const uint8_t* p, int stride, int n, uint8_t v) {
  for (int i = 0; i < n; ++i)
    if (p[i * stride] != v) return false;
  return true;
}

int SumRow(const uint8_t* p, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  return s;
}

int SumColumn(const uint8_t* p, int stride, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += p[i * stride];
  return s;
}

// DC prediction of chroma 4x4 block b (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right)
// from the work area's neighbours (H.264 8.3.4.1-3).
int ChromaDc(const uint8_t* w, int b, bool top, bool left) {
  // b splits into column (bit 0) and row (bit 1), so b = 2 gives xo = 0, yo = 4.
  const int xo = (b & 1) * 4, yo = (b >> 1) * 4;
  const int st = top ? SumRow(w - kCs + xo, 4) : 0;
  const int sl = left ? SumColumn(w + yo * kCs - 1, kCs, 4) : 0;
  // Corner blocks average both edges: sums 400 and 240 give (640 + 4) >> 3 = 80. Block 1 prefers
  // the top edge and block 2 the left, each falling back to the other one. This must match the
  // decoder, because the residual is computed against this value.
  const bool corner = b == 0 || b == 3;
  if (corner && top && left) return (st + sl + 4) >> 3;
  const bool prefer_left = b == 2;
  if (prefer_left ? left : top) return ((prefer_left ? sl : st) + 2) >> 2;
  if (prefer_left ? top : left) return ((prefer_left ? st : sl) + 2) >> 2;
  return 128;
}

// Empties every block, with last = -1 for no coefficient. EncodeBlackIntra fills in DC blocks
// only, so levels left from an earlier macroblock would otherwise be reconstructed and written.
void ClearCoeffs(qrtEncMbCoeffs* c) {
  for (int b = 0; b < kQrtBlkCount; ++b) {
    c->blocks[b].count = 0;
    c->blocks[b].last = -1;
    c->total_coeff[b] = 0;
  }
  std::memset(c->scan, 0, sizeof c->scan);
  c->cbp_luma = 0;
  c->chroma = 0;
}

}  // namespace

qrtCTrcScMbEncoder* qrtCTrcScMbEncoder::Create(uint32_t cpu, qrtEncMbContext* ctx,
                                               qrtStatus* status) {
  qrtStatus dummy;
  if (!status) status = &dummy;
  *status = 0;
  if (!ctx) {
    *status = ns_status::kMbEncNullParams;
    return nullptr;
  }
  auto* enc = new (std::nothrow) qrtCTrcScMbEncoder(cpu, ctx);
  if (!enc) {
    *status = ns_status::kTrcMbEncNoMemory;
    return nullptr;
  }
  *status = enc->Init();
  if (qrtFailed(*status)) {
    delete enc;
    return nullptr;
  }
  return enc;
}

qrtStatus qrtCTrcScMbEncoder::Init() {
  qrtStatus s = qrtCMbEncoder::Init();
  if (qrtFailed(s)) return s;
  md_.reset(qrtCTrcScModeDecision::Create(this, cpu_, &s));
  if (!md_) {
    Uninit();
    // Without a mode decision the result must be a failure even if s holds success, or Create
    // would hand out an unusable encoder.
    return qrtFailed(s) ? s : ns_status::kTrcMbEncModeDecision;
  }
  return 0;
}

qrtStatus qrtCTrcScMbEncoder::EncodeMbWith(const qrtTrcMbHint& hint, int slice_type_index) {
  // The hint has to be in place before EncodeMb, which takes no hint argument.
  TrcDecision()->SetHint(hint);
  return EncodeMb(slice_type_index);
}

qrtStatus qrtCTrcScMbEncoder::EncodeBlack(int slice_type_index, bool ref_black) {
  if (slice_type_index != 2 && ref_black) {
    qrtTrcMbHint hint;
    hint.kind = kQrtTrcStatic;
    // Matching last_qp leaves no QP change to signal.
    ctx_->qp = ctx_->last_qp;
    return EncodeMbWith(hint, slice_type_index);
  }
  if (!row_y_ || !ctx_->mbs || !bs_) return ns_status::kMbEncNoPicture;
  BeginMb();
  const qrtStatus s = EncodeBlackIntra(slice_type_index);
  FinishMb();
  return s;
}

qrtStatus qrtCTrcScMbEncoder::EncodeBlackIntra(int slice_type_index) {
  qrtEncMbContext& c = *ctx_;
  qrtDecMb& cur = c.mbs[c.mb_addr];
  qrtMdResult& r = *TrcDecision()->MutableResult();
  intra_slice_ = slice_type_index == 2;
  // In P slices the intra mb_type values follow the five inter ones.
  mb_type_offset_ = intra_slice_ ? 0 : 5;
  const bool top = c.avail & kAvailTop, left = c.avail & kAvailLeft;
  ClearCoeffs(&coeffs_);
  const uint8_t* ty = work_y_ - kLs;
  const uint8_t* tc[2] = {work_c_[0] - kCs, work_c_[1] - kCs};
  int mode, chroma_mode, qp = c.last_qp, dc_pred = 0;
  // One prediction direction must suit all three planes, as a direction is used here only when it
  // needs no residual in any of them.
  if (top && RowIs(ty, 16, 0) && RowIs(tc[0], 8, 128) && RowIs(tc[1], 8, 128)) {
    mode = 0;  // vertical: the black row above, no residual
    chroma_mode = 2;
  } else if (left && ColumnIs(work_y_ - 1, kLs, 16, 0) && ColumnIs(work_c_[0] - 1, kCs, 8, 128) &&
             ColumnIs(work_c_[1] - 1, kCs, 8, 128)) {
    mode = 1;
    chroma_mode = 1;
  } else {
    mode = 2;
    chroma_mode = 0;
    int& p = dc_pred;
    p = 128;
    if (top && left)
      p = (SumRow(ty, 16) + SumColumn(work_y_ - 1, kLs, 16) + 16) >> 5;
    else if (top)
      p = (SumRow(ty, 16) + 8) >> 4;
    else if (left)
      p = (SumColumn(work_y_ - 1, kLs, 16) + 8) >> 4;
    // At QP 10 a DC level L adds (8L + 32) >> 6 to every sample, at QP 34 (64L + 32) >> 6
    // (flat scaling lists); -8p and -64 take p and 128 to 0 exactly.
    qp = (top || left) ? 10 : 34;
    // With p = 100 at QP 10 the level is -800, which scales to -6400, and (-6400 + 32) >> 6 =
    // -100. The extreme, p = 255, gives -2040 and fits int16_t. A p of 0 needs no level.
    const int level = (top || left) ? -8 * p : -64;
    if (p) {
      coeffs_.scan[kQrtBlkLumaDc][0] = static_cast<int16_t>(level);
      qrtEncRunLevel& b = coeffs_.blocks[kQrtBlkLumaDc];
      b.count = qrtRunLevel16_c(b.levels, b.runs, &b.last, coeffs_.scan[kQrtBlkLumaDc]);
      coeffs_.total_coeff[kQrtBlkLumaDc] = static_cast<uint8_t>(b.count);
    }
    // With no neighbours chroma DC prediction is already 128, so there is nothing to correct.
    if (top || left) {
      // Chroma at QP 10: the four DC levels, the 2x2 Hadamard transform of what each block
      // lacks to 128, scale back to exactly that.
      for (int pl = 0; pl < 2; ++pl) {
        int d[4];
        for (int b = 0; b < 4; ++b) d[b] = 128 - ChromaDc(work_c_[pl], b, top, left);
        int16_t* lv = coeffs_.scan[kQrtBlkChromaDc + pl];
        // The decoder's inverse transform returns 4 * d per block: d = {1, 0, 0, 0} gives levels
        // 1, 1, 1, 1 and comes back as 4, 0, 0, 0. Scaling at chroma QP 10 removes the factor of
        // 4.
        lv[0] = static_cast<int16_t>(d[0] + d[1] + d[2] + d[3]);
        lv[1] = static_cast<int16_t>(d[0] - d[1] + d[2] - d[3]);
        lv[2] = static_cast<int16_t>(d[0] + d[1] - d[2] - d[3]);
        lv[3] = static_cast<int16_t>(d[0] - d[1] - d[2] + d[3]);
        qrtEncRunLevel& b = coeffs_.blocks[kQrtBlkChromaDc + pl];
        b.count = qrtRunLevel4_c(b.levels, b.runs, &b.last, lv);
        coeffs_.total_coeff[kQrtBlkChromaDc + pl] = static_cast<uint8_t>(b.count);
        // Bits 4 and up of the coded block pattern hold the chroma part; 16 there means DC levels
        // only, and the header gets it as 1.
        if (b.count) coeffs_.chroma = 16;
      }
    }
  }
  // Predictions as the decoder forms them; the reconstruction is then the decoder's own.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      r.pred_y[16 * y + x] = mode == 0   ? ty[x]
                             : mode == 1 ? work_y_[y * kLs - 1]
                                         : static_cast<uint8_t>(dc_pred);
  // The block index comes from the sample position: y = 5, x = 2 gives block 2.
  for (int pl = 0; pl < 2; ++pl)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        r.pred_c[pl][8 * y + x] =
            chroma_mode == 2 ? tc[pl][x]
            : chroma_mode == 1
                ? work_c_[pl][y * kCs - 1]
                : static_cast<uint8_t>(ChromaDc(work_c_[pl], 2 * (y / 4) + x / 4, top, left));
  c.qp = qp;
  r.kind = r.map_kind = kMbI16x16;
  r.i16_mode = mode;
  r.chroma_mode = chroma_mode;
  ReconLuma16x16(qp);
  ReconChroma(true);

  // In a non-intra slice the decoder first expects the skip information: a zero flag per
  // macroblock with CABAC, the pending skip run with CAVLC.
  if (!intra_slice_) {
    if (cabac_)
      syntax_->MbSkipFlag(0);
    else
      FlushSkipRun();
  }
  cur.kind = kMbI16x16;
  for (auto& ref : cur.ref_idx) ref = -1;
  cur.chroma_mode = static_cast<uint8_t>(chroma_mode);
  cur.i16_mode = static_cast<uint8_t>(mode);
  WriteIntra16x16Header(mode, chroma_mode, 0, coeffs_.chroma >> 4);
  cur.cbp = static_cast<uint8_t>(coeffs_.chroma);
  // Intra16x16 carries a QP delta even without residual, placed after the header and before the
  // coefficients.
  syntax_->MbQpDelta(qrtMbQpDelta(qp, c.last_qp));
  SetMbQp(qp);
  // Luma DC is written unconditionally, since this macroblock type has no flag to omit it.
  Keep(residual_->WriteLuma16x16());
  if (coeffs_.chroma) Keep(residual_->WriteChroma());
  RecordNz(kMbI16x16);
  if (c.kind_map) c.kind_map[c.mb_addr] = kMbI16x16;
  if (c.cost_map) c.cost_map[c.mb_addr] = 0;
  if (c.skip_sad) c.skip_sad[c.mb_addr] = 0;
  if (qrtFailed(status_)) return status_;
  return bs_->Status();
}

}  // namespace ns_avc
