// One frame of the SILK decoder: parameters or concealment, synthesis, glue, comfort noise and
// the output low-cut filter.
#pragma once

#include <cstdint>

#include "silk/silk_dec_state.h"

// Returns 0, -11 (payload too large) or -12 (payload error); the frame is concealed on error.
int silk_frame_decode(silk_dec_state* s, int16_t* out, int* count, const uint8_t* payload,
                      int32_t length, int lost, int32_t* used_bytes);
void silk_synthesize(silk_dec_state* s, silk_dec_params* p, int16_t* out, const int32_t* pulses);
void silk_lpc_synth_block(int32_t* out_q10, const int32_t* res_q10, int32_t* lpc_q14,
                          const int16_t* a_q12, int order, int length);
