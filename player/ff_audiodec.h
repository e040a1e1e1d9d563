// AAC payloads (kind 3) through FFmpeg, out as interleaved 16-bit stereo.
#pragma once
#include "player/ff_videodec.h"

struct SwrContext;

namespace ns_liveplay {

class ff_audiodec_t : public ff_videodec_t {
 public:
  ff_audiodec_t() { kind_ = kKindAac; }
  ~ff_audiodec_t() override;
  int32_t close() override;
  int32_t get_frame(decoded_t* out) override;

 private:
  SwrContext* swr_ = nullptr;
  int swr_format_ = -1;
  int swr_channels_ = 0;
  int swr_rate_ = 0;
  uint8_t* audio_ = nullptr;
  size_t audio_size_ = 0;
};

}  // namespace ns_liveplay
