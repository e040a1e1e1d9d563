/*
 * Converts interleaved 16-bit mono or stereo audio between sample rates with libswresample; Reset
 * picks the setup, and Push then resamples, or just copies when the rates match.
 */
#include "player/resampler.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace ns_liveplay {

Resampler::~Resampler() { swr_free(&swr_); }

int32_t Resampler::Reset(int32_t src_rate, int32_t dst_rate, int32_t channels) {
  if (src_rate < 1 || dst_rate < 1 || channels < 1 || channels > 2) return -1;
  // Keeping the context also keeps the samples it has buffered, so repeating a Reset does not
  // break the stream.
  if (swr_ && src_rate == src_rate_ && dst_rate == dst_rate_ && channels == channels_) return 0;
  swr_free(&swr_);
  src_rate_ = src_rate;
  dst_rate_ = dst_rate;
  channels_ = channels;
  if (src_rate == dst_rate) return 0;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  if (swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_S16, dst_rate, &layout, AV_SAMPLE_FMT_S16,
                          src_rate, 0, nullptr) < 0 ||
      swr_init(swr_) < 0) {
    swr_free(&swr_);
    // Zero channels makes Push return -1 until a later Reset succeeds.
    channels_ = 0;
    return -1;
  }
  return 0;
}

int32_t Resampler::Push(const int16_t* in, int32_t samples, int16_t* out, int32_t capacity) {
  if (channels_ < 1 || samples < 0 || capacity < 0) return -1;
  if (src_rate_ == dst_rate_) {
    if (samples > capacity) return -1;
    std::memcpy(out, in, size_t(samples) * 2);
    return samples;
  }
  if (!swr_) return -1;
  const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(in)};
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out)};
  // swr_convert counts per channel, Push across channels: 960 stereo samples go in as 480, and a
  // result of 480 returns 960.
  int r = swr_convert(swr_, dst, capacity / channels_, src, samples / channels_);
  return r < 0 ? -1 : r * channels_;
}

}  // namespace ns_liveplay
