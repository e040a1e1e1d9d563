/*
 * Adapts the frame decoder to the player's decoder interface for 16-bit stereo. open builds a
 * state from the stream's parameter array and sets state_ and opened_ only once the buffers exist,
 * so decode needs a successful open first; the state lives until the destructor.
 */
#include "player/alac_decoder.h"

namespace ns_liveplay {

alac_t::~alac_t() { alac_destroy(state_); }

// Once open, a further call returns 0 and ignores its argument, keeping the first configuration.
int32_t alac_t::open(int32_t, void* arg) {
  if (opened_) return 0;
  const auto* cfg = static_cast<const audio_config_t*>(arg);
  if (!cfg) return kErrBadArgument;
  if (cfg->channels != 2 || cfg->alac[2] != 16) return kErrUnsupported;
  alac_state_t* s = alac_create(16, 2);
  if (!s) return kErrNoMemory;
  s->frame_length = uint32_t(cfg->alac[0]);
  s->compatible_version = uint8_t(cfg->alac[1]);
  s->bit_depth = uint8_t(cfg->alac[2]);
  s->rice_history_mult = uint8_t(cfg->alac[3]);
  s->rice_initial_history = uint8_t(cfg->alac[4]);
  s->rice_limit = uint8_t(cfg->alac[5]);
  s->channel_count = uint8_t(cfg->alac[6]);
  s->max_run = uint16_t(cfg->alac[7]);
  s->max_frame_bytes = uint32_t(cfg->alac[8]);
  s->sample_rate = uint32_t(cfg->alac[10]);
  // A frame length outside 1..16384 is refused here rather than trusted for every buffer.
  if (cfg->alac[0] < 1 || alac_allocate_buffers(s) != 0) {
    alac_destroy(s);
    return cfg->alac[0] < 1 || uint32_t(cfg->alac[0]) > kAlacMaxFrameLength ? kErrUnsupported
                                                                            : kErrNoMemory;
  }
  state_ = s;
  opened_ = true;
  return 0;
}

// out->size goes in as the capacity of out->data and comes back as the bytes written, or 0 when
// the frame fails to decode, so the caller must set it again before each call.
int32_t alac_t::decode(const media_packet_t* in, decoded_t* out) {
  if (!opened_) return kErrNotOpen;
  if (!in || !in->data || in->size <= 0 || !out || !out->data || out->size < 0)
    return kErrBadArgument;
  uint32_t written = 0;
  int32_t r =
      alac_decode_frame(state_, in->data, size_t(in->size), out->data, size_t(out->size), &written);
  out->type = kKindPcm;
  out->bits = 16;
  if (r != 0) {
    out->size = 0;
    return kErrDecode - r;  // -430 layout/size or truncated frame, -429 prediction type
  }
  out->size = int32_t(written);
  return 0;
}

}  // namespace ns_liveplay
