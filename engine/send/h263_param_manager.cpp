/*
 * Picks an H.263 picture format, frame rate and bit rate that a far end's capabilities allow. The
 * setters store their input and mark what has changed; GetEncodeParam then works out a new
 * parameter set, but only when something is dirty and the source has exactly the chosen format's
 * size. The static choices work from their arguments alone and touch no stored state.
 */
#include "engine/send/h263_param_manager.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/send/bitrate_model.h"
#include "engine/send/h264_levels.h"

namespace Morvia {
namespace {

constexpr uint32_t kH263Width[5] = {128, 176, 352, 704, 1408};
constexpr uint32_t kH263Height[5] = {96, 144, 288, 576, 1152};

// An interval of 0 means the format is not accepted. The fifth format has its own byte because the
// 32-bit word holds only four; for 0x00020101, format 2 gives 2 and so 29.97 / 2 frames per
// second.
uint8_t FormatMpi(const H263Capabilities& caps, int format) {
  return format == 4 ? caps.mpi16Cif : uint8_t(caps.mpi >> (8 * format));
}

}  // namespace

bool H263ParamManager::Init(uint32_t mode) {
  *this = H263ParamManager();
  mode_ = mode;
  return true;
}

// GetEncodeParam fails after this until new capabilities are set, while GetCurrentParam still
// answers with the last set produced.
bool H263ParamManager::Uninit() {
  caps_.reset();
  return true;
}

bool H263ParamManager::SetSource(uint32_t width, uint32_t height, float frameRate) {
  width += width & 1;
  height += height & 1;
  // Only a new size marks the parameters dirty; a new source frame rate alone does not.
  if (width != srcWidth_ || height != srcHeight_) dirty_ = true;
  srcWidth_ = width;
  srcHeight_ = height;
  srcFrameRate_ = frameRate;
  return true;
}

void H263ParamManager::SetFrameRate(float frameRate) {
  frameRate_ = frameRate;
  dirty_ = true;
}

void H263ParamManager::SetBitrateLimit(uint32_t bps) {
  bitrateLimit_ = bps;
  dirty_ = true;
}

void H263ParamManager::SetCapability(const H263Capabilities* caps) {
  if (!caps) return;
  if (!caps_) caps_ = std::make_unique<H263Capabilities>();
  *caps_ = *caps;
  dirty_ = capsChanged_ = true;
}

H263ParamManager::Choice H263ParamManager::Choose(const H263Capabilities& caps) {
  Choice c;
  // Largest first: the first of equal areas wins.
  for (int format = 4; format >= 0; --format) {
    const uint8_t mpi = FormatMpi(caps, format);
    if (!mpi) continue;
    if (c.format == -1 || uint64_t(kH263Width[format]) * kH263Height[format] >
                              uint64_t(kH263Width[c.format]) * kH263Height[c.format]) {
      c.format = format;
      c.frameRate = 29.97f / mpi;
      c.capabilityBitrate = SaturatedScale(caps.maxBitrate, 100);
    }
  }
  if (c.format >= 0) {
    // Twice the model's estimate, unlike in ChooseForSource, and saturated so that doubling cannot
    // wrap.
    c.modelBitrate = SaturatedScale(
        EstimateBitrate(kH263Width[c.format], kH263Height[c.format], c.frameRate, 1.0f), 2);
  }
  return c;
}

H263ParamManager::Choice H263ParamManager::ChooseForSource(const H263Capabilities& caps,
                                                          uint32_t width, uint32_t height,
                                                          uint32_t orientation) {
  uint64_t w = width, h = height;
  if (orientation == 1 || orientation == 3) std::swap(w, h);
  // The box is the smallest 4:3 one that holds the source: 1280 x 720 gives 1280 x 960, where 1408
  // x 1152 is too large and 704 x 576 is taken.
  uint64_t boxW = w, boxH = w * 3 / 4;
  if (w * 3 < h * 4) boxW = h * 4 / 3, boxH = h;
  Choice c;
  for (int format = 4; format >= 0; --format) {
    const uint8_t mpi = FormatMpi(caps, format);
    if (!mpi || kH263Width[format] > boxW || kH263Height[format] > boxH) continue;
    c.format = format;
    c.frameRate = 29.97f / mpi;
    c.capabilityBitrate = SaturatedScale(caps.maxBitrate, 100);
    c.modelBitrate = EstimateBitrate(kH263Width[format], kH263Height[format], c.frameRate, 1.0f);
    break;
  }
  return c;
}

void H263ParamManager::BestFormatSize(const H263Capabilities* caps, uint32_t* width,
                                      uint32_t* height) {
  uint32_t w = 0, h = 0;
  if (caps) {
    const Choice c = Choose(*caps);
    if (c.format >= 0) w = kH263Width[c.format], h = kH263Height[c.format];
  }
  if (width) *width = w;
  if (height) *height = h;
}

// False also means that nothing has changed since the last success. The pointer leads to param_
// inside this object, which the next success overwrites.
bool H263ParamManager::GetEncodeParam(H263EncodeParam** out) {
  if (!out) return false;
  *out = nullptr;
  if (!dirty_ || !caps_ || !srcWidth_ || !srcHeight_ || std::fabs(srcFrameRate_) < 1e-6f ||
      std::fabs(frameRate_) < 1e-6f) {
    return false;
  }
  if (capsChanged_) {
    chosen_ = Choose(*caps_);
    capsChanged_ = false;
  }
  if (chosen_.format < 0 || kH263Width[chosen_.format] != srcWidth_ ||
      kH263Height[chosen_.format] != srcHeight_) {
    return false;
  }
  uint32_t bitrate = 0;
  for (uint32_t b : {bitrateLimit_, chosen_.capabilityBitrate, chosen_.modelBitrate}) {
    // Zero stands for no limit and is passed over; the smallest of the others wins.
    if (b && (!bitrate || b < bitrate)) bitrate = b;
  }
  if (!bitrate) bitrate = 100000;
  param_ = {};
  param_.inputFrameRate = frameRate_;
  param_.width = kH263Width[chosen_.format];
  param_.height = kH263Height[chosen_.format];
  param_.frameRate = std::min(frameRate_, chosen_.frameRate);
  param_.bitrate = bitrate;
  // The OR relies on param_ having been cleared above. Options 0 and 12 give 0x1001.
  for (int i = 0; i < 13; ++i) param_.optionBits |= uint32_t(caps_->options[i]) << i;
  *out = &param_;
  // Cleared only on success, so a call that failed on missing input or a wrong size can succeed
  // later.
  dirty_ = false;
  paramsProduced_ = true;
  return true;
}

bool H263ParamManager::GetCurrentParam(H263EncodeParam** out) {
  if (!paramsProduced_) return false;
  if (out) *out = &param_;
  return true;
}

}  // namespace Morvia
