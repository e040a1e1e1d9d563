#include "codec/avc/decoder/decode_config.h"

#include "codec/base/qrt_picture.h"

namespace ns_avc {

namespace {

// Size classes of the post-deblock decision: the QP a picture of at least this size must pass.
struct PostDeblockClass {
  int w, h, threshold;
};
constexpr PostDeblockClass kPostDeblockClasses[] = {{160, 90, 24}, {320, 180, 26}, {640, 360, 28}};

}  // namespace

void qrtCDecodeConfig::ApplySettingD(int d) {
  setting_d_ = d;
  const int32_t on = kind_ == 0 && d != 0;
  post_ = qrtDecPostBlock{};
  post_.post_deblock_enabled = on;
  post_.contrast_enabled = on;
  post_.sharpen_enabled = on;
}

void qrtCDecodeConfig::DecidePostDeblock(int w, int h, int average_qp) {
  post_.post_deblock_active = 0;
  post_.post_deblock_strength = 0;
  if (!post_.post_deblock_enabled || w > 640 || h > 360) return;
  bool active = w <= 320 || h <= 180;
  if (!active) {
    // Both sides exceed 320 x 180 here: the largest class both reach sets the threshold.
    int threshold = 0;
    for (const PostDeblockClass& c : kPostDeblockClasses)
      if (w >= c.w && h >= c.h) threshold = c.threshold;
    active = average_qp > threshold;
  }
  if (active) {
    post_.post_deblock_active = 1;
    post_.post_deblock_strength = average_qp;
  }
}

void qrtCDecodeConfig::DecideSharpen(int w, int h) {
  post_.sharpen_active =
      post_.sharpen_enabled && ((w == 640 && h == 480) || int64_t{w} * h > 921599);
}

void qrtCDecodeConfig::DecideUpsampling(uint32_t output_format) {
  post_.upsample_selector = (output_format & kQrtFormatCodeMask) == kQrtI444;
}

}  // namespace ns_avc
