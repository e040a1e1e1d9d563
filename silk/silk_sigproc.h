// Fixed-point signal-processing routines shared by the SILK decoder and encoder.
#pragma once

#include <cstdint>

int silk_lead_zeros16(int32_t x);
int silk_lead_zeros32(int32_t x);
void silk_lead_zeros_frac(int32_t x, int32_t* lz, int32_t* frac_q7);
int32_t silk_log2_q7(int32_t x);
int32_t silk_exp2_q7(int32_t x_q7);
int32_t silk_approx_sqrt(int32_t x);
int32_t silk_div_q16(int32_t a, int32_t b);
int32_t silk_inverse_q32(int32_t b);
int32_t silk_inverse_q46(int32_t b);
int32_t silk_sigmoid_q15(int32_t x_q5);

void silk_bw_expand(int16_t* a_q12, int order, int32_t chirp_q16);
void silk_bw_expand32(int32_t* a, int order, int32_t chirp_q16);

// Returns 1 when the filter is unstable, else 0 with the inverse prediction gain (Q30).
// a_q16 is used as working storage.
int silk_lpc_inv_gain(int32_t* a_q16, int order, int32_t* inv_gain_q30);
int silk_lpc_inv_gain_q12(const int16_t* a_q12, int order, int32_t* inv_gain_q30);

void silk_nlsf_to_lpc(int16_t* a_q12, const int32_t* nlsf_q15, int order);
void silk_nlsf_to_lpc_stable(int16_t* a_q12, const int32_t* nlsf_q15, int order);
void silk_nlsf_spread(int32_t* nlsf_q15, const int16_t* min_spacing_q15, int order);
void silk_sort_all_ascending(int32_t* x, int n);

void silk_biquad_filter(const int16_t* in, const int16_t b_q13[3], const int16_t a_q13[2],
                        int32_t state[2], int16_t* out, int len);
void silk_ma_filter(const int16_t* in, const int16_t* b_q12, int32_t* state, int16_t* out, int len,
                    int order);
void silk_lpc_synth(const int16_t* in, const int16_t* a_q12, int32_t* state_q14, int16_t* out,
                    int len, int order);
void silk_lpc_synth16(const int16_t* in, const int16_t* a_q12, int32_t* state_q14, int16_t* out,
                      int len);

// Energy of x scaled below 2^30, with the right shift applied. Pairs of samples are summed from
// sample 0, or from sample 1 when the vector begins at an odd index of a 4-byte aligned array.
void silk_energy_shift(int32_t* energy, int* shift, const int16_t* x, int len,
                       bool odd_start = false);

void silk_gains_from_indices(int32_t gains_q16[4], const int indices[4], int* prev_index,
                             int conditional);
