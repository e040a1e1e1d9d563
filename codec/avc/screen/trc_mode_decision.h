#pragma once
// Mode decision of the transcoder: a macroblock keeps the decisions it was decoded with (intra
// modes, partitions, vectors) wherever they stay valid in the output picture, and only its
// prediction and residual are made again. Where a decoded decision cannot stay (text blocks,
// I_PCM, 8x8 transforms, overlays, references that are gone or moved, vectors reaching beyond
// the output's padded area) the encoder's own decision runs.

#include <cstdint>

#include "codec/avc/encoder/qrt_mode_decision.h"

namespace ns_avc {

// Kinds the transcoder hands the decision besides the decoded ones (0-12).
enum : int {
  kQrtTrcSkipAsP16x16 = 13,  // a decoded P_Skip coded as P 16x16 with a vector difference
  kQrtTrcDecideAfresh = 14,  // overlays, margins under overlays, refresh pictures
  kQrtTrcStatic = 15,        // zero vector from reference 0, no residual (skipped when it can be)
};

// What the transcoder knows of the macroblock being coded.
struct qrtTrcMbHint {
  int kind = kQrtTrcDecideAfresh;
  const qrtDecMb* decoded = nullptr;  // the decoded macroblock (kinds 0-13)
};

class qrtCTrcScModeDecision final : public qrtCModeDecision {
 public:
  static qrtCTrcScModeDecision* Create(qrtCMbEncoder* enc, uint32_t cpu, qrtStatus* status);

  // Per slice: whether list 0 starts with the output picture of the decoded first reference
  // (else no decoded vector points where it did), and the region map of reference 0 (null:
  // none known).
  void SetSlice(bool found_first_ref, const uint8_t* ref0_region_map) {
    found_first_ref_ = found_first_ref;
    ref0_map_ = ref0_region_map;
  }
  // Per macroblock, before the encoder codes it.
  void SetHint(const qrtTrcMbHint& hint) { hint_ = hint; }

  qrtStatus Decide(int slice_type_index) override;
  // The transcoder's macroblock encoder lays its own predictions here (black macroblocks).
  qrtMdResult* MutableResult() { return &r_; }

 private:
  qrtCTrcScModeDecision(qrtCMbEncoder* enc, uint32_t cpu) : qrtCModeDecision(enc, cpu) {}

  void KeepIntra16x16(const qrtDecMb& d);
  void KeepIntra4x4(const qrtDecMb& d);
  void KeepChroma(const qrtDecMb& d);
  // False when the decoded vectors cannot be kept (the encoder then searches).
  bool KeepInter(const qrtDecMb& d, int kind);
  void CodeStatic();
  // Whether a block at (x, y) of w x h luma samples, displaced by mv, stays inside what the
  // reference picture's margins hold, and away from its overlays.
  bool VectorUsable(int x, int y, int w, int h, const int16_t mv[2]) const;

  bool found_first_ref_ = false;
  const uint8_t* ref0_map_ = nullptr;
  qrtTrcMbHint hint_;
};

}  // namespace ns_avc
