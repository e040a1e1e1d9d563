// CABAC macroblock syntax; the residual blocks are read by the CABAC residual parser.
#pragma once
#include "codec/avc/decoder/mb_syntax.h"
#include "codec/avc/decoder/residual_parser.h"

namespace ns_avc {

// Reads macroblocks of a CABAC slice. StartSlice must succeed before the other reads, because it
// sets sc_ and starts the engine.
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

  // Borrowed from the StartSlice caller, not owned.
  const qrtSliceContext* sc_ = nullptr;
  qrtCDecBitstream* bs_ = nullptr;
  // StartSlice passes its address to residual_, so syntax and residual bins advance the same
  // decoder.
  qrtCCabacEngine eng_;
  qrtCResidualCABACParser residual_;
  // Picks the first context in ReadQpDelta; macroblocks without a delta clear it.
  bool last_dqp_nonzero_ = false;
  bool pcm_restart_ = false;
};

}  // namespace ns_avc
