/*
 * Scores one luma plane against another and accepts or refuses the match. A kernel picked for the
 * CPU counts the macroblocks that keep their texture and sums the squared error; qrtEvaluatePlanes
 * folds both into a score, and Evaluate feeds it two picture records and passes on the verdict.
 */
#include "codec/avc/encoder/qrt_enc_evaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

std::unique_ptr<qrtCEncEvaluation> qrtCEncEvaluation::Create(uint32_t cpu_features) {
  std::unique_ptr<qrtCEncEvaluation> e(new (std::nothrow) qrtCEncEvaluation);
  if (e) e->measure = qrtEvaluateMeasureFor(cpu_features);
  return e;
}

qrtStatus qrtEvaluatePlanes(const uint8_t* a, const uint8_t* b, int stride, int width, int height,
                            const qrtCEncEvaluation& eval, qrtEvaluationResult* out) {
  if (!a || !b || !out) return ns_status::kEvaluateNull;
  const int w = width / 16, h = height / 16;
  if (w < 1 || h < 1 || stride < w * 16) return ns_status::kEvaluateBadSize;
  out->preserved = eval.measure(a, b, stride, w, h, &out->sse);
  const double area = static_cast<double>(width) * height;
  const double f = static_cast<double>(out->preserved) * 256.0 / area;
  // 48.1308 is 10 log10(255 x 255), the 8-bit peak. Zero error has no logarithm, so it gives
  // infinity, which the cap below turns into 1.
  out->psnr = out->sse == 0 ? std::numeric_limits<double>::infinity()
                            : 48.1308 - 10.0 * std::log10(static_cast<double>(out->sse) / area);
  const double q = std::min(out->psnr / 38.0, 1.0);
  out->score = q * f * f;
  // At 38 dB or more, f has to exceed about 0.806, whose square is 0.65.
  out->accepted = out->score > 0.65;
  return 0;
}

qrtStatus Evaluate(const ns_util::qrtCYuvPicBase& current, const qrtPicture& reference,
                   const qrtCEncEvaluation& eval, bool* accepted, double* score) {
  if (!accepted || !score) return ns_status::kEvaluateNull;
  // The kernel takes a single stride for both planes.
  if (reference.stride[0] != current.LumaStride()) return ns_status::kEvaluateBadSize;
  qrtEvaluationResult r;
  const qrtStatus st = qrtEvaluatePlanes(current.Y(), reference.plane[0], current.LumaStride(),
                                         current.Width(), current.Height(), eval, &r);
  if (qrtFailed(st)) return st;
  *accepted = r.accepted;
  *score = r.score;
  return 0;
}

}  // namespace ns_avc
