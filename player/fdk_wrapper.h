// AAC-ELD payloads (kind 2) through fdk-aac with the fixed raw AirTunes configuration.
#pragma once
#include "player/h/player_decoder.h"

struct AAC_DECODER_INSTANCE;

namespace ns_liveplay {

class fdk_wrapper_t : public decoder_base_t {
 public:
  fdk_wrapper_t() { kind_ = kKindAacEld; }
  ~fdk_wrapper_t() override;
  int32_t open(int32_t kind, void* arg) override;
  int32_t decode(const media_packet_t* in, decoded_t* out) override;

 private:
  int32_t start();
  // Answers the input bytes given; *out_bytes gets the PCM bytes (0 when nothing decoded).
  int32_t decode_frame(const uint8_t* in, int32_t length, uint8_t* out, int32_t capacity,
                       int32_t* out_bytes);

  AAC_DECODER_INSTANCE* handle_ = nullptr;
};

}  // namespace ns_liveplay
