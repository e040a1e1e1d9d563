#pragma once
// The macroblock encoder of screen content: the camera macroblock encoder plus the text block
// (mb_type 26 in I slices, 31 in P slices), which codes each plane of a macroblock as flat lines
// and a small palette instead of prediction and transform. Only the codec's own screen-content
// decoder reads such macroblocks; with text mode 1 none is written and the slices stay standard.
//
// A text block predicts from the text blocks left of and above it in the same slice: their
// unfiltered samples (the work area's neighbours) and, for the left one, its coding state, which
// the text writer keeps from block to block.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_text_writer.h"
#include "codec/avc/encoder/qrt_mb_encoder.h"
#include "codec/avc/encoder/qrt_sc_mode_decision.h"
#include "codec/avc/encoder/qrt_text_quant_recon.h"

namespace ns_avc {

class qrtCScMbEncoder final : public qrtCMbEncoder {
 public:
  qrtCScMbEncoder(uint32_t cpu, qrtEncMbContext* ctx) : qrtCMbEncoder(cpu, ctx, 1) {}

  // As the camera encoder's, then the text parameters (the CABAC text flag follows text mode).
  qrtStatus SetSliceParams(const qrtMbCodingParams* params) override;
  // As the camera encoder's, then the text writer's contexts.
  qrtStatus InitEntropy(int cabac_init_idc, int slice_qp) override;
  void SelectEntropy(bool cabac) override;
  // The camera encoder's objects, then the text quantiser, the text writers and the screen
  // decision; any failure releases everything (0xfb5effee without a status of its own).
  qrtStatus Init() override;
  qrtStatus Uninit() override;
  qrtStatus EncodeIntraMb() override;

  qrtCScModeDecision* ScModeDecision() const { return sc_md_.get(); }
  // The quantiser's record of each plane, as the last text block left it.
  const qrtTextBlockRecord& TextRecord(int plane) const { return rec_[plane]; }

 protected:
  qrtStatus DecideMb(int slice_type_index) override;

 private:
  qrtStatus EncodeTextMb();

  std::unique_ptr<qrtCScModeDecision> sc_md_;
  std::unique_ptr<qrtCEncTextQuantRecon> text_quant_;
  std::unique_ptr<qrtCEncTextWriterCavlc> cavlc_text_;
  std::unique_ptr<qrtCEncTextWriterCabac> cabac_text_;
  const qrtCCabacEncEngine* cabac_text_engine_ = nullptr;
  qrtCEncTextWriter* text_ = nullptr;
  qrtTextBlockRecord rec_[3];
};

// The screen-content encoder for qrtCMbEncoder::Create (null when memory is short).
qrtCMbEncoder* qrtNewScMbEncoder(uint32_t cpu, qrtEncMbContext* ctx);

}  // namespace ns_avc
