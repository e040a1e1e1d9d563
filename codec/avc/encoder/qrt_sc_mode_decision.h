#pragma once
// Mode decision of screen content, on top of the camera decision: text-like macroblocks (few
// colours, sharp edges) become text blocks where prediction leaves large differences or intra
// coding wins, scrolled and static regions of the picture analysis take their vector without a
// search, and the QP of such regions drops over time where the co-located QP was high.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_scene_analyze.h"
#include "codec/avc/encoder/qrt_mb_context.h"
#include "codec/avc/encoder/qrt_mode_decision.h"
#include "codec/avc/encoder/qrt_text_detect.h"
#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_scene_kernels.h"

namespace ns_avc {

// Text levels of the quantiser (half the luma tolerance) by QP 0..51.
int qrtTextLevel(int qp, bool chroma);

class qrtCScModeDecision {
 public:
  // Null and kScMdNoMemory when memory is short.
  static std::unique_ptr<qrtCScModeDecision> Create(uint32_t cpu, qrtStatus* status);

  void Configure(const qrtMbCodingParams& params) { params_ = params; }
  // Decides the context's macroblock through md; the context's QP may drop (static regions).
  qrtStatus Decide(qrtCModeDecision* md, qrtEncMbContext* ctx, int slice_type_index);

  // 0 not text, 1 luma, 2 U, 3 V looked like text; with the detector's colour counts per plane
  // (255: not measured) and the largest gradient of the plane that decided.
  int ClassifyTextMb(const qrtEncMbContext& c);
  int TextClass() const { return text_class_; }
  uint8_t Colours(int plane) const { return scratch_.colours[plane]; }
  uint8_t Gradient() const { return gradient_; }
  // The QP whose text level a text block takes (capped at 24 with the cap switch).
  int TextQp(int qp) const { return params_.text_qp_cap ? std::min(qp, 24) : qp; }

  // True when, in enough 8x8 quadrants, the OR of |source - prediction| reaches the threshold
  // that the block's gradient and colour count set.
  static bool HasLargeDifferences(int gradient, int colours, const uint8_t* pred, int pred_stride,
                                  const uint8_t* src, int src_stride);
  // The QP a static or scrolled region codes with (qp when the rule does not lower it).
  static int StaticRegionQp(int qp, int col_qp, int last_qp);
  // The context's macroblock equals that of reference 0's source picture (true without one).
  bool SameAsReferenceSource(const qrtEncMbContext& c) const;
  // Left, top and top-right neighbours are available and marked unchanged (region class 1).
  static bool NeighboursUnchanged(const qrtEncMbContext& c);
  // A possible skip may be taken before intra or a search is tried: the neighbours are
  // unchanged, and the co-located macroblock of reference 0 was no text block and not coded so
  // much coarser than the context's QP that copying it would keep its coarse samples.
  static bool CanSkipEarly(const qrtCModeDecision& md, const qrtEncMbContext& c);

 private:
  explicit qrtCScModeDecision(uint32_t cpu) : detect_(cpu), equal_mb_(qrtEqualMbFor(cpu)) {}
  void AdjustQp(qrtEncMbContext* c, int region) const;

  qrtCTextDetect detect_;
  qrtEqualMbFn equal_mb_;
  qrtMbCodingParams params_{};
  qrtTextScratch scratch_;
  int text_class_ = 0;
  uint8_t gradient_ = 0;
};

}  // namespace ns_avc
