/*
 * Compares the luma sums of the current and the reference picture and turns their ratio into one
 * weight for reference 0. Create prepares the padding kernels, Init stores the mode and size and
 * allocates a plane in mode 1, and Analyze then runs for each picture, calling Init again when the
 * configured mode differs from the stored one. The weighted plane and its ready flag are shared
 * state that lasts until the next Analyze or Uninit.
 */
#include "codec/avc/encoder/qrt_enc_weighted_pred.h"

#include <cstring>
#include <new>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_pad_plane.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/base/qrt_yuv_pic_base.h"

namespace ns_avc {

bool qrtWeightNeedsSignalling(int64_t weight) { return weight < 30 || weight > 34; }

qrtCEncWeightedPred* qrtCEncWeightedPred::Create(uint32_t cpu_word) {
  auto* wp = new (std::nothrow) qrtCEncWeightedPred();
  if (wp) ns_util::qrtInitPadKernels(&wp->pad_, cpu_word);
  return wp;
}

qrtCEncWeightedPred::~qrtCEncWeightedPred() { Uninit(); }

void qrtCEncWeightedPred::Uninit() {
  ns_util::qrtAlignedFree(buffer_);
  buffer_ = plane_ = nullptr;
  stride_ = 0;
  weighted_ready_ = false;
}

qrtStatus qrtCEncWeightedPred::Init(const qrtEncLayerConfig& cfg, int width, int height) {
  Uninit();
  mode_ = cfg[kQrtMainProfileTools];
  width_ = width;
  height_ = height;
  if (mode_ != 1) return 0;
  // Two margins of 32 plus 31 for rounding up to a multiple of 32: a width of 40 gives 135 & ~31 =
  // 128, which holds the 104 samples needed.
  stride_ = (width + 95) & ~31;
  const size_t rows = static_cast<size_t>((height + 95) & ~31);
  buffer_ =
      static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(static_cast<size_t>(stride_) * rows));
  if (!buffer_) {
    Uninit();
    return ns_status::kEncWpNoMemory;
  }
  // plane_ points past 32 rows and 32 columns of margin, so freeing has to go through buffer_.
  plane_ = buffer_ + 32 * static_cast<size_t>(stride_) + 32;
  return 0;
}

void qrtCEncWeightedPred::ClearTable(qrtEncWeightTable* t) {
  t->luma_log2_weight_denom = 0;
  t->chroma_log2_weight_denom = 0;
  std::memset(t->luma_weight_l0_flag, 0, sizeof t->luma_weight_l0_flag);
  std::memset(t->chroma_weight_l0_flag, 0, sizeof t->chroma_weight_l0_flag);
}

void qrtCEncWeightedPred::WeightPicture(int weight, int height, uint8_t* dst, int dst_stride,
                                        const uint8_t* src, int src_stride, int width) {
  WeightOffsetBlock(dst, dst_stride, src, src_stride, width, height, 5, weight, 0);
}

qrtStatus qrtCEncWeightedPred::Analyze(const ns_util::qrtCYuvPicBase& current,
                                       const qrtEncLayerConfig& cfg, qrtEncWeightTable* table,
                                       uint32_t* current_sum, uint32_t reference_sum,
                                       const ns_util::qrtCYuvPicBase* reference_recon,
                                       int background_share) {
  // Cleared before any return, so the previous picture's plane is not taken for this one's.
  weighted_ready_ = false;
  if (cfg[kQrtMainProfileTools] != mode_) {
    const qrtStatus s = Init(cfg, width_, height_);
    if (qrtFailed(s)) return s;
  }
  ClearTable(table);
  if (mode_ != 1) return 0;
  const uint32_t sum = SumBlock(current.Y(), current.LumaStride(), width_, height_);
  if (current_sum) *current_sum = sum;
  // The sum has already been handed out here, so the caller can use this picture as a reference
  // even when no weight is chosen.
  if (background_share > 5 || sum == 0 || reference_sum == 0) return 0;
  // The nearest integer to 32 x current / reference.
  const int64_t w = (64 * int64_t{sum} + reference_sum) / (2 * int64_t{reference_sum});
  if (w > 127) return 0;
  table->luma_log2_weight_denom = 5;
  table->chroma_log2_weight_denom = 5;
  table->luma_weight_l0[0] = static_cast<int32_t>(w);
  table->luma_offset_l0[0] = 0;
  table->luma_weight_l0_flag[0] = qrtWeightNeedsSignalling(w) ? 1 : 0;
  table->cb_weight_l0[0] = table->cr_weight_l0[0] = 32;
  table->cb_offset_l0[0] = table->cr_offset_l0[0] = 0;
  table->chroma_weight_l0_flag[0] = 0;
  // The flag can be set without a weighted plane, so callers need HasWeightedPicture before they
  // read it.
  if (table->luma_weight_l0_flag[0] && cfg[kQrtMainProfileToolsPic] && reference_recon && plane_) {
    WeightPicture(static_cast<int>(w), height_, plane_, stride_, reference_recon->Y(),
                  reference_recon->LumaStride(), width_);
    pad_.luma(plane_, width_, height_, stride_, 32, 32);
    weighted_ready_ = true;
  }
  return 0;
}

}  // namespace ns_avc
