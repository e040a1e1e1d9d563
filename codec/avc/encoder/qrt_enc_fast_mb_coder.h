#pragma once
// The fastest macroblock coder: no search at all. I slices code every macroblock as intra
// 16x16 (vertical, horizontal or DC, whichever predicts with the smallest SAD; DC chroma); P
// slices predict every macroblock from reference 0 without motion and code it as P_L0_16x16,
// or as P_Skip when its residual quantises to nothing (with no vector anywhere, the skip's
// predicted vector is zero too). Reconstruction uses the decoder's dequantisation and inverse
// transforms, so it equals what any decoder makes of the stream.

#include <cstdint>
#include <memory>

#include "codec/avc/decoder/intra_pred.h"
#include "codec/avc/decoder/reconstruction.h"
#include "codec/avc/encoder/qrt_cabac_enc_syntax.h"
#include "codec/avc/encoder/qrt_cavlc_enc_syntax.h"
#include "codec/avc/encoder/qrt_enc_mb_coder.h"
#include "codec/avc/encoder/qrt_enc_trans_quant.h"
#include "codec/avc/encoder/qrt_residual_writer.h"

namespace ns_avc {

class qrtCEncFastMbCoder final : public qrtIEncMbCoder {
 public:
  // Null with kMbEncNoMemory when memory is short.
  static std::unique_ptr<qrtCEncFastMbCoder> Create(uint32_t cpu, qrtStatus* status);
  ~qrtCEncFastMbCoder() override;

  qrtStatus SetPicture(qrtEncMbInfo* info, qrtDecMb* records, const qrtCPpsNal& pps, int width_mbs,
                       int height_mbs) override;
  qrtStatus StartSlice(qrtEncMbCursor* ctx, qrtCEncBitstream* bs, int cabac_set) override;
  qrtStatus EncodeMb(qrtEncMbCursor* ctx) override;
  qrtStatus FinishSlice(qrtEncMbCursor* ctx) override;
  void SaveState() override { syn_->SaveState(); }
  void RestoreState() override { syn_->RestoreState(); }
  void EndMb(bool last_in_slice) override { syn_->EndOfSliceFlag(last_in_slice ? 1 : 0); }

 private:
  qrtCEncFastMbCoder() = default;
  qrtStatus CodeIntra16x16(qrtEncMbCursor* ctx, bool intra_slice);
  qrtStatus CodeInter(qrtEncMbCursor* ctx);
  void ReconstructChroma(qrtEncMbCursor* ctx, bool intra);
  void StoreMb(const qrtEncMbCursor& ctx, int kind, int qp);
  // Coefficient counts of the macroblock just coded (none: a skip).
  void StoreNz(int addr, bool none);
  qrtEncMbNz* Nz(int addr) { return reinterpret_cast<qrtEncMbNz*>(info_->nz[addr]); }

  qrtEncMbCoeffs coeffs_{};
  std::unique_ptr<qrtCEncTransQuant> tq_;
  std::unique_ptr<qrtCAVLCEncMBSyntax> cavlc_;
  std::unique_ptr<qrtCABACEncMBSyntax> cabac_;
  std::unique_ptr<qrtCResidualCAVLCWriter> res_cavlc_;
  std::unique_ptr<qrtCResidualCABACWriter> res_cabac_;
  std::unique_ptr<qrtCIntraPred> intra_;
  std::unique_ptr<qrtDequantScales> scales_;
  qrtIEncMBSyntax* syn_ = nullptr;
  qrtCResidualWriter* res_ = nullptr;
  qrtEncMbInfo* info_ = nullptr;
  qrtDecMb* records_ = nullptr;
  int cabac_width_ = 0, cabac_height_ = 0;
};

// Chroma QP of a luma QP plus the chroma offset (H.264 Table 8-15, the sum clipped to 0..51).
int qrtEncChromaQp(int qp_plus_offset);

}  // namespace ns_avc
