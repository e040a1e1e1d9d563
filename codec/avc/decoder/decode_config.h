#pragma once
// The decoder's post-processing switches and their per-picture decisions: which optional filters
// (post-deblocking, contrast enhancement, sharpening) the output chain runs before its final
// conversion, from the decoder kind, setting D of option 64, the picture size and its average
// QP. Only kind 0 can switch the post-filters on.

#include <cstdint>

namespace ns_avc {

struct qrtDecPostBlock {
  int32_t post_deblock_enabled = 0;
  int32_t post_deblock_active = 0;
  int32_t post_deblock_strength = 0;  // the picture's average QP
  int32_t contrast_enabled = 0;
  int32_t sharpen_enabled = 0;
  int32_t sharpen_active = 0;
  int32_t upsample_selector = 0;  // 1: the output is I444, reached by chroma upsampling
};

class qrtCDecodeConfig {
 public:
  explicit qrtCDecodeConfig(int kind) : kind_(kind) { ApplySettingD(0); }

  // The defaults for setting D (re-applied whenever the settings change).
  void ApplySettingD(int d);
  // Per picture, from its visible width and height.
  void DecidePostDeblock(int w, int h, int average_qp);
  void DecideSharpen(int w, int h);
  void DecideUpsampling(uint32_t output_format);

  const qrtDecPostBlock* Post() const { return &post_; }
  int SettingD() const { return setting_d_; }

 private:
  int kind_;
  int setting_d_ = 0;
  qrtDecPostBlock post_;
};

}  // namespace ns_avc
