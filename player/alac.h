// Apple Lossless frame decoder (the subset AirTunes senders use: 16/24-bit, one or two channels).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ns_liveplay {

constexpr uint32_t kAlacMaxFrameLength = 16384;

struct alac_state_t {
  int32_t sample_size = 0;      // output bits per sample
  int32_t channels = 0;         // output channels
  int32_t bytes_per_frame = 0;  // channels x sample_size / 8

  int32_t* residuals_a = nullptr;
  int32_t* residuals_b = nullptr;
  int32_t* samples_a = nullptr;
  int32_t* samples_b = nullptr;
  int32_t* wasted_a = nullptr;
  int32_t* wasted_b = nullptr;

  uint32_t frame_length = 0;
  uint8_t compatible_version = 0;
  uint8_t bit_depth = 0;
  uint8_t rice_history_mult = 0;
  uint8_t rice_initial_history = 0;
  uint8_t rice_limit = 0;
  uint8_t channel_count = 0;
  uint16_t max_run = 0;
  uint32_t max_frame_bytes = 0;
  uint32_t avg_bit_rate = 0;
  uint32_t sample_rate = 0;
};

// Null when memory is exhausted or the output layout is unsupported.
alac_state_t* alac_create(int32_t sample_size, int32_t channels);
// Allocates the sample buffers for `frame_length`; -1 when it is outside 1..16384 or memory is short.
int32_t alac_allocate_buffers(alac_state_t* s);
// Reads the parameters from a magic cookie (24 bytes skipped, then 24 bytes of parameters).
int32_t alac_set_info(alac_state_t* s, const uint8_t* cookie, size_t length);
// Decodes one frame of `length` bytes into `out` (capacity in bytes). *out_size gets the bytes
// written. 0, -1 (bad or truncated frame, unsupported layout or size, output too small) or
// -2 (unsupported prediction type).
int32_t alac_decode_frame(alac_state_t* s, const uint8_t* in, size_t length, uint8_t* out,
                          size_t capacity, uint32_t* out_size);
void alac_destroy(alac_state_t* s);

}  // namespace ns_liveplay
