/*
 * Wraps the encoder core behind a C handle that owns one heap-allocated state plus the settings
 * handed to the core on each encode. A handle must be created and then set up, which initialises
 * the state and fills the settings; later parameter changes edit only those settings.
 */
#include "silk/silk_encoder.h"

#include <cstdlib>
#include <cstring>

#include "silk/silk_enc_state.h"

extern "C" {

int32_t silk_enc_create(silk_enc_handle** out) {
  if (!out) return -1;
  *out = nullptr;
  auto* h = static_cast<silk_enc_handle*>(std::calloc(1, sizeof(silk_enc_handle)));
  auto* s = static_cast<silk_encoder_state*>(std::calloc(1, sizeof(silk_encoder_state)));
  // free accepts null, so whichever allocation succeeded is released and *out stays null.
  if (!h || !s) {
    std::free(h);
    std::free(s);
    return -1;
  }
  h->state = s;
  *out = h;
  return 0;
}

int32_t silk_enc_destroy(silk_enc_handle* h) {
  if (!h) return -1;
  std::free(h->state);
  std::free(h);
  return 0;
}

int32_t silk_enc_setup(silk_enc_handle* h, int32_t bit_rate, int32_t api_rate,
                       int32_t packet_size) {
  if (!h || !h->state) return -1;
  if (silk_enc_init_state(h->state) != 0 || silk_enc_query(h->state, &h->settings) != 0) return -1;
  silk_enc_settings& e = h->settings;
  e.dtx = 0;
  e.api_rate = (api_rate == 8000 || api_rate == 16000 || api_rate == 32000) ? api_rate : 16000;
  e.complexity = 2;
  // Derived from the requested rate: 32000 is capped at 24000, while an unsupported 44100 gets
  // 16000, matching the fallback above.
  e.max_internal_rate = api_rate == 8000 ? 8000 : api_rate == 32000 ? 24000 : 16000;
  e.packet_loss = 0;
  const int32_t r = e.api_rate;
  // At 16000 Hz the accepted sizes are 320, 640, 960 and 1280 samples; 1600 falls back to 320.
  if (packet_size == r * 20 / 1000 || packet_size == r * 40 / 1000 ||
      packet_size == r * 60 / 1000 || packet_size == r * 80 / 1000) {
    e.packet_size = packet_size;
  } else {
    e.packet_size = r * 20 / 1000;
  }
  e.in_band_fec = 0;
  if (bit_rate == -1) {
    e.bit_rate = 0;
  } else if (bit_rate < 5000 || bit_rate > 100000) {
    return -1;
  } else {
    e.bit_rate = bit_rate;
  }
  return 0;
}

int32_t silk_enc_set_params(silk_enc_handle* h, int32_t max_internal_rate, int32_t loss_percent,
                            int32_t fec, int32_t bit_rate, int32_t dtx) {
  if (!h) return -1;
  silk_enc_settings& e = h->settings;
  // A value failing its test leaves the field as it was, so -1 means "no change" for each
  // parameter.
  if (max_internal_rate > 24000) {
    e.max_internal_rate = 24000;
  } else if (max_internal_rate > 0) {
    e.max_internal_rate = max_internal_rate;
  }
  if (loss_percent >= 0 && loss_percent <= 100) e.packet_loss = loss_percent;
  if (fec >= 0) e.in_band_fec = fec;
  if (bit_rate >= 1) e.bit_rate = bit_rate;
  if (dtx >= 0) e.dtx = dtx;
  return 0;
}

int32_t silk_enc_encode(silk_enc_handle* h, const int16_t* in, int16_t count, uint8_t* out,
                        int32_t out_capacity) {
  if (!h || !h->state) return 0;
  if (!in || !out) return -1;
  // bytes goes in as the capacity and comes back as the packet size; a negative capacity counts as
  // 0.
  int32_t bytes = out_capacity < SILK_ENC_MAX_PACKET ? out_capacity : SILK_ENC_MAX_PACKET;
  if (bytes < 0) bytes = 0;
  const int32_t ret = silk_enc_encode_samples(&h->settings, h->state, in, count, out, &bytes);
  if (ret != 0) return 0;
  return bytes;
}

int32_t silk_enc_core_size(int32_t* size) {
  if (!size) return -1;
  *size = static_cast<int32_t>(sizeof(silk_encoder_state));
  return 0;
}

int32_t silk_enc_core_init(silk_encoder_state* state, silk_enc_settings* settings) {
  if (!state || !settings) return -1;
  return silk_enc_init_state(state) + silk_enc_query(state, settings);
}

}  // extern "C"
