// Reading of SILK frame parameters and excitation pulses; decoder state reset and rate switching.
#pragma once

#include <cstdint>

#include "silk/silk_dec_state.h"

void silk_dec_init(silk_dec_state* s);
void silk_set_internal_rate(silk_dec_state* s, int fs_khz);

// Reads one frame. With full = 0 the NLSFs are not turned into prediction coefficients.
void silk_read_frame_params(silk_dec_state* s, silk_dec_params* p, int32_t pulses[kSilkMaxFrame],
                            int full);

void silk_read_pitch_lags(int lag_index, int contour_index, int32_t lags[kSilkSubframes],
                          int fs_khz);
void silk_read_pulses(silk_range_dec* rc, silk_dec_params* p, int32_t* pulses, int frame_length);
void silk_shell_read(int32_t pulses[16], silk_range_dec* rc, int total);
void silk_read_signs(silk_range_dec* rc, int32_t* pulses, int length, int signal_type,
                     int offset_type, int rate_level);
// The NLSF codebook of an order (10 or 16) and signal type.
const silk_nlsf_codebook* silk_nlsf_codebook_for(int order, int signal_type);
void silk_nlsf_msvq_read(int32_t* nlsf_q15, const silk_nlsf_codebook* cb, const int* indices,
                         int order);
