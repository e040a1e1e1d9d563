// Decoder state and per-frame parameters of the SILK decoder.
#pragma once

#include <cstdint>

#include "silk/silk_range_dec.h"
#include "silk/silk_resampler.h"

inline constexpr int kSilkMaxOrder = 16;
inline constexpr int kSilkMaxFrame = 480;     // 20 ms at 24 kHz
inline constexpr int kSilkMaxSubframe = 120;  // 5 ms at 24 kHz
inline constexpr int kSilkSubframes = 4;
inline constexpr int kSilkLtpOrder = 5;
inline constexpr int kSilkMaxFramesPerPacket = 5;
// Zero entries behind the LTP history: a concealment lag below 2 (before any voiced frame, with
// zero taps) reads up to two values ahead of the write position.
inline constexpr int kSilkLtpPad = 4;

enum : int32_t { kSilkVoiced = 0, kSilkUnvoiced = 1 };

struct silk_nlsf_codebook {
  int stages;
  const int16_t (*stage)[5];  // stage, vectors, start index, first vector, CDF position
  const uint16_t* cdf;
  const int16_t* vectors;
  const int16_t* min_spacing;
};

struct silk_dec_params {
  int32_t pitch_lags[kSilkSubframes];
  int32_t gains_q16[kSilkSubframes];
  int32_t seed;
  int16_t pred_coef_q12[2][kSilkMaxOrder];
  int16_t ltp_coef_q14[kSilkSubframes * kSilkLtpOrder];
  int32_t ltp_scale_q14;
  int32_t periodicity;
  int32_t rate_level;
  int32_t offset_type;
  int32_t signal_type;
  int32_t nlsf_interp_q2;
};

struct silk_conceal_state {
  int32_t pitch_lag_q8;
  int16_t ltp_taps_q14[kSilkLtpOrder];
  int16_t prev_lpc_q12[kSilkMaxOrder];
  int32_t last_frame_lost;
  int32_t seed;
  int16_t rand_scale_q14;
  int32_t conc_energy;
  int32_t conc_energy_shift;
  int16_t prev_ltp_scale_q14;
  int32_t prev_gains_q16[kSilkSubframes];
  int32_t fs_khz;
};

struct silk_cng_state {
  int32_t exc_q10[kSilkMaxFrame];
  int32_t smooth_nlsf_q15[kSilkMaxOrder];
  int32_t synth_state[kSilkMaxOrder];
  int32_t smooth_gain_q16;
  int32_t seed;
  int32_t fs_khz;
};

struct silk_dec_state {
  silk_range_dec rc;

  int32_t prev_inv_gain_q16;
  int32_t ltp_q16[2 * kSilkMaxFrame + kSilkLtpPad];
  int32_t lpc_q14[kSilkMaxOrder + kSilkMaxSubframe];
  int32_t exc_q10[kSilkMaxFrame];
  int32_t res_q10[kSilkMaxFrame];
  int16_t out_hist[2 * kSilkMaxFrame];

  int32_t lag_prev;
  int32_t last_gain_index;
  int32_t type_offset_prev;

  int32_t lowcut_state[2];
  const int16_t* lowcut_q13;  // B0, B1, B2, A1, A2

  int32_t fs_khz;
  int32_t prev_api_rate;
  int32_t frame_length;
  int32_t subfr_length;
  int32_t order;

  int32_t prev_nlsf_q15[kSilkMaxOrder];
  int32_t first_frame_after_reset;

  int32_t bytes_left;
  int32_t frames_decoded;
  int32_t frames_in_packet;
  int32_t more_frames;
  int32_t terminator;

  silk_resampler_state resampler;
  const silk_nlsf_codebook* nlsf_cb[2];  // by signal type

  int32_t vad_flag;
  int32_t no_fec_counter;
  int32_t fec_offset;

  silk_cng_state cng;
  int32_t loss_count;
  int32_t prev_signal_type;
  silk_conceal_state plc;
};
