// Loss concealment and comfort noise of the SILK decoder.
#pragma once

#include <cstdint>

#include "silk/silk_dec_state.h"

// Conceals a lost frame (lost = 1) or learns from a good one (lost = 0).
void silk_conceal(silk_dec_state* s, silk_dec_params* p, int16_t* frame, int lost);
void silk_conceal_update(silk_dec_state* s, const silk_dec_params* p);
void silk_conceal_frame(silk_dec_state* s, silk_dec_params* p, int16_t* frame);
void silk_conceal_reset(silk_dec_state* s);
// Fades the first good frame after a loss in to the concealed level.
void silk_conceal_glue(silk_dec_state* s, int16_t* frame, int length);

void silk_comfort_noise(silk_dec_state* s, const silk_dec_params* p, int16_t* frame, int length);
void silk_comfort_noise_reset(silk_dec_state* s);
void silk_comfort_noise_exc(int16_t* out, const int32_t* exc_q10, int32_t gain_q16, int length,
                            int32_t* seed);
