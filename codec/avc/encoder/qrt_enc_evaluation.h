#pragma once
// How closely one rebuilt picture resembles another: the share of macroblocks whose texture
// survives and the PSNR of the luma planes, folded into one score. The screen-content core uses
// it to decide whether a cheaper attempt at the first IDR picture is good enough.

#include <cstdint>
#include <memory>

#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status.h"
#include "codec/base/qrt_yuv_pic_base.h"
#include "codec/kernels/enc/qrt_eval_kernels.h"

namespace ns_avc {

class qrtCEncEvaluation {
 public:
  // Null when memory is short.
  static std::unique_ptr<qrtCEncEvaluation> Create(uint32_t cpu_features);
  virtual ~qrtCEncEvaluation() = default;

  qrtEvaluateMeasureFn measure = qrtEvaluateMeasure_c;
};

struct qrtEvaluationResult {
  uint32_t preserved = 0;  // macroblocks whose texture strength is kept
  uint64_t sse = 0;        // squared luma differences
  double psnr = 0;         // dB; infinite for identical planes
  double score = 0;        // min(PSNR / 38, 1) x f x f, f the preserved share of the picture
  bool accepted = false;   // score > 0.65
};

// Compares luma planes a and b (one stride) over the width x height whole macroblocks. A width
// or height below 16 (no whole macroblock) is refused.
qrtStatus qrtEvaluatePlanes(const uint8_t* a, const uint8_t* b, int stride, int width, int height,
                            const qrtCEncEvaluation& eval, qrtEvaluationResult* out);

// The current picture's luma plane against the reference record's (which must use the same
// stride).
qrtStatus Evaluate(const ns_util::qrtCYuvPicBase& current, const qrtPicture& reference,
                   const qrtCEncEvaluation& eval, bool* accepted, double* score);

}  // namespace ns_avc
