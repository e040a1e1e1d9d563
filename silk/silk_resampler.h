// Fixed-point sample-rate converter for 16-bit mono audio between 8000 and 192000 Hz.
#pragma once

#include <cstdint>

// Named ahead of its definition because the function type below takes a pointer to it, while the
// struct in turn stores pointers of that type.
struct silk_resampler_state;
using silk_resample_fn = void (*)(silk_resampler_state* s, int16_t* out, const int16_t* in,
                                  int32_t n);
using silk_stage_fn = void (*)(int32_t* state, int16_t* out, const int16_t* in, int32_t n);

struct silk_resampler_state {
  int32_t iir[6];
  int32_t fir[16];
  int32_t down2[2];
  // Chosen by silk_resampler_init from the rate pair: the tests expect silk_up2_hq_run for 16000
  // to 32000 and silk_down_fir_resample for 48000 to 8000.
  silk_resample_fn resample;
  silk_stage_fn up2;
  // Input samples per batch, 10 ms in the tested cases: 240 at 24000 Hz and 441 at 44100 Hz.
  int32_t batch_size;
  // Input step per output sample in Q16, doubled when input2x is 1: 24000 to 32000 gives 0.75 x 2
  // x 65536 = 98304.
  int32_t inv_ratio_q16;
  int32_t fir_fracs;
  int32_t input2x;
  const int16_t* coefs;
  int32_t pre_down[2];
  int32_t post_up[2];
  silk_stage_fn pre_down_fn;
  silk_stage_fn post_up_fn;
  int32_t batch_size_pre_post;
  int32_t ratio_q16;
  int32_t n_pre_down;
  int32_t n_post_up;
  int32_t magic;
};

// Returns 0, or -1 for a rate outside the range, after which silk_resample returns -1 too.
int silk_resampler_init(silk_resampler_state* s, int32_t in_rate, int32_t out_rate);
// Output receives n x out_rate / in_rate samples for blocks that are multiples of the batch size.
int silk_resample(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n);
int silk_resampler_clear(silk_resampler_state* s);

// Path and stage functions.
void silk_copy_resample(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n);
void silk_up2_hq_run(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n);
void silk_iir_fir_resample(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n);
void silk_down_fir_resample(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n);
void silk_up2_hq(int32_t* state, int16_t* out, const int16_t* in, int32_t n);
void silk_up2_lq(int32_t* state, int16_t* out, const int16_t* in, int32_t n);
void silk_up4(int32_t* state, int16_t* out, const int16_t* in, int32_t n);
void silk_down2(int32_t* state, int16_t* out, const int16_t* in, int32_t n);
void silk_down4(int32_t* state, int16_t* out, const int16_t* in, int32_t n);
void silk_arma4(int32_t* state, int16_t* out, const int16_t* in, const int16_t* coefs, int32_t n);
