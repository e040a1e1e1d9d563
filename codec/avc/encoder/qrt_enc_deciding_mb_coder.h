#pragma once
// The slice loop's macroblock coder over the mode-deciding macroblock encoder: the encoder's
// context follows the slice loop's cursor, its coding parameters the layer configuration.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_mb_coder.h"
#include "codec/avc/encoder/qrt_mb_encoder.h"

namespace ns_avc {

class qrtCEncDecidingMbCoder final : public qrtIEncMbCoder {
 public:
  // Null with the encoder's status when it cannot be made. Content kind 1: the screen-content
  // encoder, whose text blocks follow the sequence's text field (kQrtSpsMarker non-zero).
  static std::unique_ptr<qrtCEncDecidingMbCoder> Create(uint32_t cpu, qrtStatus* status,
                                                        int content_kind = 0);

  qrtStatus SetConfig(const qrtEncLayerConfig& cfg) override;
  qrtStatus SetPicture(qrtEncMbInfo* info, qrtDecMb* records, const qrtCPpsNal& pps, int width_mbs,
                       int height_mbs) override;
  qrtStatus StartSlice(qrtEncMbCursor* cur, qrtCEncBitstream* bs, int cabac_set) override;
  qrtStatus EncodeMb(qrtEncMbCursor* cur) override;
  qrtStatus FinishSlice(qrtEncMbCursor* cur) override;
  void EndMb(bool last_in_slice) override { enc_->EndOfSlice(last_in_slice); }
  void SaveState() override { enc_->SaveState(); }
  void RestoreState() override { enc_->RestoreState(); }
  void SetScreenMaps(const uint8_t* region_class, const int16_t* scroll_mv) override {
    ctx_.region_class = region_class;
    ctx_.scroll_mv = scroll_mv;
  }

  // The largest vertical vector component (integer samples) a level allows (H.264 Table A-1).
  static int MaxVerticalMv(int level_idc);
  // The search range of camera content in integer samples: a pan of 64 samples a picture with
  // the 16-step walk around it.
  static constexpr int kCameraSearchRange = 96;

  qrtCMbEncoder* Encoder() { return enc_.get(); }
  qrtMbCodingParams& Params() { return params_; }

 private:
  qrtCEncDecidingMbCoder() = default;

  qrtEncMbContext ctx_;
  int content_kind_ = 0;
  std::unique_ptr<qrtCMbEncoder> enc_;
  qrtMbCodingParams params_{};
  std::vector<int8_t> kind_map_;
  int width_ = 0, height_ = 0;
};

}  // namespace ns_avc
