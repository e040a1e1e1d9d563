// CAVLC macroblock syntax; the residual blocks are read by the CAVLC residual parser.
#pragma once
#include "codec/avc/decoder/mb_syntax.h"
#include "codec/avc/decoder/residual_parser.h"

namespace ns_avc {

class qrtCAVLCDecMBSyntax final : public qrtIDecMBSyntax {
 public:
  qrtStatus StartSlice(const qrtSliceContext& sc, qrtCDecBitstream* bs) override;
  bool ReadSkip(const qrtCMbAccess& acc) override;
  qrtStatus ReadMb(const qrtCMbAccess& acc, qrtMbSyntax* mb) override;
  bool MoreData(bool last_skipped) override;
  uint64_t BitPosition() const override;

 private:
  qrtStatus ReadInterPred(const qrtCMbAccess& acc, qrtMbSyntax* mb);

  const qrtSliceContext* sc_ = nullptr;
  qrtCDecBitstream* bs_ = nullptr;
  int skip_run_ = -1;
};

}  // namespace ns_avc
