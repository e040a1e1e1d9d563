// CAVLC macroblock syntax and residual blocks.
#pragma once
#include "codec/avc/decoder/mb_syntax.h"

namespace ns_avc {

class qrtCAVLCDecMBSyntax final : public qrtIDecMBSyntax {
 public:
  qrtStatus StartSlice(const qrtSliceContext& sc, qrtCDecBitstream* bs) override;
  bool ReadSkip(const qrtCMbAccess& acc) override;
  qrtStatus ReadMb(const qrtCMbAccess& acc, qrtMbSyntax* mb) override;
  bool MoreData(bool last_skipped) override;
  uint64_t BitPosition() const override;

  // One residual block: levels into coeffs at the raster positions given by scan[start..];
  // returns TotalCoeff or -1 on a syntax error. nc is -1 for chroma DC, else 0..16.
  static int ReadBlock(qrtCDecBitstream* bs, int nc, int start, int max_coeff, const uint8_t* scan,
                       int32_t* coeffs);

 private:
  qrtStatus ReadInterPred(const qrtCMbAccess& acc, qrtMbSyntax* mb);
  qrtStatus ReadResidual(const qrtCMbAccess& acc, qrtMbSyntax* mb);

  const qrtSliceContext* sc_ = nullptr;
  qrtCDecBitstream* bs_ = nullptr;
  int skip_run_ = -1;
};

}  // namespace ns_avc
