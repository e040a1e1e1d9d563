#pragma once
// Explicit weighted prediction of the encoder: once per P picture it decides whether a luma
// weight for reference 0 pays off (fades and other global brightness changes), fills the slice
// headers' weight table and makes the weighted reference picture the slices predict from.
// Chroma keeps the default weight.

#include <cstdint>

#include "codec/avc/decoder/weighted_predict.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_pad_plane.h"
#include "codec/base/qrt_status.h"

namespace ns_util {
class qrtCYuvPicBase;
}

namespace ns_avc {

// The weight table the slice headers carry (list 0).
struct qrtEncWeightTable {
  int32_t luma_log2_weight_denom;
  int32_t chroma_log2_weight_denom;
  int32_t luma_weight_l0_flag[16];
  int32_t luma_weight_l0[16];
  int32_t luma_offset_l0[16];
  int32_t chroma_weight_l0_flag[16];
  int32_t cb_weight_l0[16];
  int32_t cr_weight_l0[16];
  int32_t cb_offset_l0[16];
  int32_t cr_offset_l0[16];
};

// A weight of 30..34 (of 32) is not worth signalling.
bool qrtWeightNeedsSignalling(int64_t weight);

class qrtCEncWeightedPred : public qrtCWeightedPredict {
 public:
  // Null when memory is short.
  static qrtCEncWeightedPred* Create(uint32_t cpu_word);
  ~qrtCEncWeightedPred() override;

  // Takes the mode (weighting on with bMainProfileTools) and the picture size; with weighting
  // on, allocates the weighted reference picture (kEncWpNoMemory when it cannot).
  virtual qrtStatus Init(const qrtEncLayerConfig& cfg, int width, int height);
  virtual void Uninit();

  // Decides the weight of reference 0 for the current picture. *current_sum receives the sum of
  // the current picture's luma, which the caller keeps with the picture to hand in as
  // reference_sum when it becomes the reference. With a weight signalled and per-picture
  // weighting on (bMainProfileToolsPic), the weighted reference is made from reference_recon.
  qrtStatus Analyze(const ns_util::qrtCYuvPicBase& current, const qrtEncLayerConfig& cfg,
                    qrtEncWeightTable* table, uint32_t* current_sum, uint32_t reference_sum,
                    const ns_util::qrtCYuvPicBase* reference_recon, int background_share);

  static void ClearTable(qrtEncWeightTable* table);
  // dst = Clip(0, 255, (weight x src + 16) >> 5) over a width x height luma plane.
  static void WeightPicture(int weight, int height, uint8_t* dst, int dst_stride,
                            const uint8_t* src, int src_stride, int width);

  // The weighted reference's luma plane (32 samples of margin on every side, filled).
  const uint8_t* WeightedLuma() const { return plane_; }
  int WeightedStride() const { return stride_; }
  bool HasWeightedPicture() const { return weighted_ready_; }

 private:
  qrtCEncWeightedPred() = default;

  int mode_ = 0;
  int width_ = 0, height_ = 0;
  uint8_t* buffer_ = nullptr;
  uint8_t* plane_ = nullptr;
  int stride_ = 0;
  bool weighted_ready_ = false;
  ns_util::qrtPadKernels pad_{};
};

}  // namespace ns_avc
