#pragma once
// The transcoder's macroblock encoder: the encoder's macroblock encoder with the transcoder's
// mode decision (decoded decisions kept where they stay valid) and a coder of black macroblocks
// (luma 0, chroma 128) for the margins around the placed picture.

#include <cstdint>

#include "codec/avc/encoder/qrt_mb_encoder.h"
#include "codec/avc/screen/trc_mode_decision.h"

namespace ns_avc {

class qrtCTrcScMbEncoder final : public qrtCMbEncoder {
 public:
  // Null with a status when memory is short.
  static qrtCTrcScMbEncoder* Create(uint32_t cpu, qrtEncMbContext* ctx, qrtStatus* status);

  qrtStatus Init() override;
  qrtCTrcScModeDecision* TrcDecision() const {
    return static_cast<qrtCTrcScModeDecision*>(ModeDecision());
  }

  // Codes the context's macroblock (slice type index 0 P, 2 I) with what the transcoder knows
  // of it; the context's QP is the one to code with.
  qrtStatus EncodeMbWith(const qrtTrcMbHint& hint, int slice_type_index);

  // A black macroblock. In P slices where reference 0 is black at the same place (ref_black) it
  // is coded from there without residual (skipped where the predicted vector is zero);
  // otherwise as intra 16x16: the row above or the column to the left copied when those samples
  // are black already, else a DC prediction whose single DC level cancels it exactly (QP 10, or
  // QP 34 against the 128 of a macroblock without neighbours).
  qrtStatus EncodeBlack(int slice_type_index, bool ref_black);

 private:
  qrtCTrcScMbEncoder(uint32_t cpu, qrtEncMbContext* ctx) : qrtCMbEncoder(cpu, ctx) {}
  qrtStatus EncodeBlackIntra(int slice_type_index);
};

}  // namespace ns_avc
