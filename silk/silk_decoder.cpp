/*
 * Turns SILK packets, or reports of their loss, into 16-bit samples at the API rate held in the
 * control block. silk_dec_frame does the work for one 20 ms frame per call: it decodes or conceals
 * at the internal rate, then resamples if the two rates differ. silk_dec_decode repeats it over
 * one payload until more_frames clears, and silk_dec_conceal repeats it with the lost flag set.
 * The position within a packet lives in the decoder state between calls. A new handle needs one of
 * the resets before its first frame.
 */
#include "silk/silk_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "silk/silk_dec_state.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_synthesis.h"

namespace {

constexpr int32_t kMaxApiRate = 48000;
constexpr int32_t kMinApiRate = 8000;
constexpr int32_t kNoFecThreshold = 10;
constexpr int32_t kMaxApiFrame = kMaxApiRate / 50;

enum : int32_t { kTermLast = 0, kTermMore = 1, kTermFec1 = 2, kTermFec2 = 3 };

// Runs once a packet has ended, and leaves the offset alone unless vad_flag is 1. A packet ending
// in kTermLast does not clear the offset at once: the counter must pass 10, so the eleventh such
// packet in a row sets it to 0, while kTermFec1 or kTermFec2 restarts the count.
void track_redundancy(silk_dec_state* s) {
  if (s->vad_flag != 1) return;
  if (s->terminator == kTermLast) {
    s->no_fec_counter++;
    if (s->no_fec_counter > kNoFecThreshold) s->fec_offset = 0;
  } else if (s->terminator == kTermFec1) {
    s->fec_offset = 1;
    s->no_fec_counter = 0;
  } else if (s->terminator == kTermFec2) {
    s->fec_offset = 2;
    s->no_fec_counter = 0;
  }
}

int32_t reset(silk_dec_handle* h, int32_t rate) {
  if (!h) return SILK_DEC_FAILED;
  silk_dec_init(h->state);
  h->control.api_rate = rate;
  h->control.frames_per_packet = 1;
  return SILK_DEC_OK;
}

}  // namespace

extern "C" {

int32_t silk_dec_frame(silk_dec_state* s, silk_dec_control* c, int32_t lost, const uint8_t* payload,
                       int32_t length, int16_t* out, int32_t out_capacity, int16_t* count) {
  *count = 0;
  const int32_t api = c->api_rate;
  if (api > kMaxApiRate || api < kMinApiRate) return SILK_DEC_INVALID_RATE;
  // Every frame is 20 ms whatever the internal rate, so its size at the API rate is known before decoding.
  if (out_capacity < api / 50) {
    // The rest of the packet is abandoned, so the next call starts a new one instead of resuming
    // this one.
    s->more_frames = 0;
    return SILK_DEC_FAILED;
  }
  int32_t ret = 0;
  // The payload size is checked at the start of a packet only. An oversized payload is treated as
  // a loss, so the caller still gets 20 ms of sound along with the error code.
  if (s->more_frames == 0) {
    s->frames_decoded = 0;
    if (!lost && length > SILK_MAX_PAYLOAD) {
      lost = 1;
      ret = SILK_DEC_PAYLOAD_TOO_LARGE;
    }
  }
  // Kept because decoding the frame may switch the internal rate, and the resampler must then be
  // set up again.
  const int32_t fs_before = s->fs_khz;
  int16_t internal[kSilkMaxFrame];
  int n = 0;
  int32_t used = 0;
  ret += silk_frame_decode(s, internal, &n, payload, length, lost, &used);
  if (used) {
    // Another frame needs all three: bytes left, a terminator announcing more, and fewer than five
    // frames decoded. A terminator of 1 with nothing behind it therefore ends the packet.
    if (s->bytes_left > 0 && s->terminator == kTermMore &&
        s->frames_decoded < kSilkMaxFramesPerPacket) {
      s->more_frames = 1;
    } else {
      s->more_frames = 0;
      s->frames_in_packet = s->frames_decoded;
      track_redundancy(s);
    }
  }

  if (s->fs_khz * 1000 != api) {
    // Set up again only when either rate has changed, since the resampler carries its state from
    // frame to frame.
    if (fs_before != s->fs_khz || s->prev_api_rate != api) {
      ret += silk_resampler_init(&s->resampler, s->fs_khz * 1000, api);
    }
    int16_t resampled[kMaxApiFrame];
    ret += silk_resample(&s->resampler, resampled, internal, n);
    // For example, 480 samples at 24 kHz become 480 * 32000 / 24000 = 640.
    n = n * api / (s->fs_khz * 1000);
    std::memcpy(out, resampled, sizeof(int16_t) * static_cast<size_t>(n));
  } else {
    std::memcpy(out, internal, sizeof(int16_t) * static_cast<size_t>(n));
  }
  *count = static_cast<int16_t>(n);
  s->prev_api_rate = api;
  c->frame_size = api / 50;
  c->frames_per_packet = s->frames_in_packet;
  c->fec_offset = s->fec_offset;
  c->more_frames = s->more_frames;
  return ret;
}

int32_t silk_dec_create(silk_dec_handle** out) {
  if (!out) return SILK_DEC_FAILED;
  *out = nullptr;
  // Zeroed memory leaves api_rate at 0, which silk_dec_frame refuses until a reset sets a rate.
  auto* h = static_cast<silk_dec_handle*>(std::calloc(1, sizeof(silk_dec_handle)));
  auto* s = static_cast<silk_dec_state*>(std::calloc(1, sizeof(silk_dec_state)));
  // Either allocation may have failed alone; free accepts null, so both can be released.
  if (!h || !s) {
    std::free(h);
    std::free(s);
    return SILK_DEC_FAILED;
  }
  h->state = s;
  *out = h;
  return SILK_DEC_OK;
}

int32_t silk_dec_destroy(silk_dec_handle* h) {
  if (!h) return SILK_DEC_OK;
  std::free(h->state);
  std::free(h);
  return SILK_DEC_OK;
}

int32_t silk_dec_reset_8k(silk_dec_handle* h) { return reset(h, 8000); }
int32_t silk_dec_reset_16k(silk_dec_handle* h) { return reset(h, 16000); }
int32_t silk_dec_reset_32k(silk_dec_handle* h) { return reset(h, 32000); }

int32_t silk_dec_decode(silk_dec_handle* h, const uint8_t* payload, int16_t length, int16_t* out,
                        int32_t out_capacity, int16_t* flag) {
  if (!h) return SILK_DEC_FAILED;
  if (!payload || length < 1 || length > SILK_MAX_PACKET_LENGTH) return 0;
  if (!out) return SILK_DEC_FAILED;
  int32_t total = 0;
  do {
    int16_t n = 0;
    const int32_t ret = silk_dec_frame(h->state, &h->control, 0, payload, length, out + total,
                                       out_capacity - total, &n);
    // The whole packet fails: samples of earlier frames stay in out but are not reported. Both
    // copies of more_frames are cleared so the next packet starts fresh.
    if (ret != 0) {
      h->state->more_frames = 0;
      h->control.more_frames = 0;
      return SILK_DEC_FAILED;
    }
    total += n;
  } while (h->control.more_frames == 1);
  if (flag) *flag = 1;
  return static_cast<int16_t>(total);
}

int32_t silk_dec_conceal(silk_dec_handle* h, int16_t* out, int32_t out_capacity, int16_t count) {
  if (!h) return SILK_DEC_FAILED;
  int32_t total = 0;
  for (int i = 0; i < count; i++) {
    int16_t n = 0;
    if (!out || silk_dec_frame(h->state, &h->control, 1, nullptr, 0, out + total,
                               out_capacity - total, &n) != 0) {
      return SILK_DEC_FAILED;
    }
    total += n;
  }
  return static_cast<int16_t>(total);
}

int32_t silk_get_api_rate(const silk_dec_handle* h) {
  if (!h) return SILK_DEC_FAILED;
  return static_cast<int16_t>(h->control.api_rate);
}

int32_t silk_version(char* buffer) {
  // Six bytes: five characters and the terminating zero.
  if (buffer) std::memcpy(buffer, "0.1.0", 6);
  return 0;
}

int32_t silk_dec_core_size(int32_t* size) {
  *size = static_cast<int32_t>(sizeof(silk_dec_state));
  return 0;
}

int32_t silk_dec_core_init(silk_dec_state* s) {
  silk_dec_init(s);
  return 0;
}

const char* silk_core_version(void) { return "1.0.8"; }

}  // extern "C"
