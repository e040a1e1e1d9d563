// CABAC macroblock syntax and residual blocks.
#pragma once
#include "codec/avc/decoder/mb_syntax.h"

namespace ns_avc {

class qrtCABACDecMBSyntax final : public qrtIDecMBSyntax {
 public:
  qrtStatus StartSlice(const qrtSliceContext& sc, qrtCDecBitstream* bs) override;
  bool ReadSkip(const qrtCMbAccess& acc) override;
  qrtStatus ReadMb(const qrtCMbAccess& acc, qrtMbSyntax* mb) override;
  bool MoreData(bool last_skipped) override;
  uint64_t BitPosition() const override { return eng_.BitsConsumed(); }
  qrtCCabacEngine* Engine() { return &eng_; }

 private:
  int ReadMbTypeI(const qrtCMbAccess& acc, bool in_p_slice, qrtMbSyntax* mb);
  int ReadIntraChroma(const qrtCMbAccess& acc);
  int ReadCbp(const qrtCMbAccess& acc);
  int ReadQpDelta();
  int ReadRefIdx(const qrtCMbAccess& acc, const qrtMbSyntax* mb, int r);
  int ReadMvd(const qrtCMbAccess& acc, const qrtMbSyntax* mb, int r, int comp);
  qrtStatus ReadInterPred(const qrtCMbAccess& acc, qrtMbSyntax* mb);
  qrtStatus ReadResidual(const qrtCMbAccess& acc, qrtMbSyntax* mb);
  // Residual block of category kCat; returns the number of non-zero levels or -1.
  template <int kCat>
  int ReadBlock(int cbf_ctx_inc, int32_t* coeffs);
  int LumaCbfInc(const qrtCMbAccess& acc, int r, bool dc) const;
  int ChromaDcCbfInc(const qrtCMbAccess& acc, int plane) const;
  int ChromaAcCbfInc(const qrtCMbAccess& acc, int plane, int b) const;

  const qrtSliceContext* sc_ = nullptr;
  qrtCDecBitstream* bs_ = nullptr;
  qrtCCabacEngine eng_;
  bool last_dqp_nonzero_ = false;
  bool pcm_restart_ = false;
  uint8_t scan4_[16];
  uint8_t scan8_[64];
  uint8_t sig8_[64];
  uint8_t last8_[64];
};

}  // namespace ns_avc
