// Float signal-processing routines of the SILK encoder's analysis (double accumulators).
#pragma once

#include <cstdint>

double silk_energy_f(const float* x, int n);
double silk_inner_product_f(const float* a, const float* b, int n);
// win_type 1 rising, 2 falling; length a multiple of 4.
void silk_apply_sine_window_f(float* out, const float* in, int win_type, int length);
void silk_autocorr_f(float* r, const float* x, int n, int order);
// Returns the residual energy; refl receives order reflection coefficients.
float silk_schur_f(float* refl, const float* r, int order);
void silk_k2a_f(float* a, const float* refl, int order);
void silk_bw_expand_f(float* a, int order, float chirp);
// e[n] = x[n] - sum a[k] x[n-1-k]; the first order outputs are 0.
void silk_lpc_analysis_filter_f(float* e, const float* a, const float* x, int n, int order);
// Predictor a (positive convention) from correlations; returns the residual energy.
float silk_levinson_f(float* a, const float* r, int order);
void silk_warped_autocorr_f(float* r, const float* x, float warping, int n, int order);
// Inverse prediction gain of a predictor; 1 for an unstable one (the gain is still written).
int silk_lpc_inv_pred_gain_f(float* inv_gain, const float* a, int order);
// Burg's method over nb_subfr stacked blocks of subfr_length; returns the residual energy.
float silk_burg_f(float* a, const float* x, int subfr_length, int nb_subfr, int order);
// LPC to NLSF (Q15) by the fixed-point root search; a_q16 is modified.
void silk_a2nlsf(int16_t* nlsf_q15, int32_t* a_q16, int order);
void silk_a2nlsf_f(float* nlsf, const float* a, int order);
// Stable prediction coefficients from float NLSFs (0..1).
void silk_nlsf_to_lpc_stable_f(float* a, const float* nlsf, int order);
int16_t silk_float_to_int16(float v);
int32_t silk_float_to_int32_round(float v);
float silk_sigmoid_f(float x);
