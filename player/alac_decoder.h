// Apple Lossless payloads (kind 1), 16-bit stereo out.
#pragma once
#include "player/alac.h"
#include "player/h/player_decoder.h"

namespace ns_liveplay {

class alac_t : public decoder_base_t {
 public:
  alac_t() { kind_ = kKindAlac; }
  ~alac_t() override;
  int32_t open(int32_t kind, void* arg) override;
  int32_t decode(const media_packet_t* in, decoded_t* out) override;

 private:
  alac_state_t* state_ = nullptr;
};

}  // namespace ns_liveplay
