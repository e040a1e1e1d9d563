// Resamples 10 ms chunks of interleaved 16-bit audio (1 or 2 channels) with libswresample.
#pragma once
#include <cstdint>

struct SwrContext;

namespace ns_liveplay {

class Resampler {
 public:
  Resampler() = default;
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // 0, or -1 for rates below 1, channel counts other than 1 or 2, or a library failure.
  int32_t Reset(int32_t src_rate, int32_t dst_rate, int32_t channels);
  // One chunk of `samples` interleaved samples; answers the samples written (at most
  // `capacity`), or -1.
  int32_t Push(const int16_t* in, int32_t samples, int16_t* out, int32_t capacity);

 private:
  SwrContext* swr_ = nullptr;
  int32_t src_rate_ = 0;
  int32_t dst_rate_ = 0;
  int32_t channels_ = 0;
};

}  // namespace ns_liveplay
