// Vector paths of the SILK encoder's inner loops. Every level gives the same results as the plain
// one, so packets never depend on the CPU: integer lanes sum terms whose order does not matter,
// float lanes each run one independent computation in the scalar order.
#pragma once

#include <cstdint>

enum : int { kSilkSimdPlain = 0, kSilkSimdAvx2 = 1 };

// The best level this CPU runs.
int silk_simd_level_max();
int silk_simd_level();
// For tests and benchmarks; clamped to silk_simd_level_max(). Returns the level now in use.
int silk_set_simd_level(int level);

// Rate-distortion of every vector of one NLSF codebook stage against one residual:
// out[i] = sum over d in order of w[d] (res[d] - v_i[d])^2, then + mu (rate + rates[i]).
// vec_t holds the stage transposed: order rows of nv values.
void silk_nlsf_stage_rd(float* out, const float* res, const float* vec_t, const float* w, int order,
                        int nv, float mu, float rate, const float* rates);

// Weighted errors of the LTP codebook vectors against one subframe's taps t (five) with the 5 x 5
// weights wm: cost[v] = rate_cost[v] + sum over i of d_i (sum over j of wm[i][j] d_j), d_j = t[j] -
// cb_t[j x stride + v], sums in index order.
void silk_ltp_vq_costs(float* cost, const float* t, const float* wm, const float* cb_t, int stride,
                       const float* rate_cost, int nv);

// Float analysis kernels behind silk_inner_product_f and silk_lpc_analysis_filter_f
// (silk_enc_dsp.h): four interleaved double sums of a x b, added as (s0 + s1) + (s2 + s3); and
// e[i] = x[i] - (sum over k in order of a[k] x[i-1-k]) with the first order outputs 0.
double silk_inner_product_f_simd(const float* a, const float* b, int n);
// silk_warped_autocorr_f (silk_enc_dsp.h).
void silk_warped_autocorr_f_simd(float* r, const float* x, float warping, int n, int order);
// out[k] = silk_inner_product_f(a, b - k, n) for k < count, the same values faster.
void silk_inner_products_back_f(double* out, const float* a, const float* b, int n, int count);
// out[k] = silk_energy_f(b - k, n) for k < count.
void silk_energies_back_f(double* out, const float* b, int n, int count);
void silk_lpc_analysis_filter_f_simd(float* e, const float* a, const float* x, int n, int order);

// sum over j < n of (x[j] * c[j]) >> 16 (64-bit products, wrapping 32-bit sum): the fixed-point
// predictors with the history in increasing time and the coefficients reversed to match.
int32_t silk_dot_q16(const int32_t* x, const int32_t* c, int n);
int32_t silk_dot_q16_plain(const int32_t* x, const int32_t* c, int n);
#if defined(__x86_64__) || defined(__i386__)
int32_t silk_dot_q16_avx2(const int32_t* x, const int32_t* c, int n);
#endif

#if defined(__x86_64__) || defined(__i386__)
// The warped short-term shaping filter of the delayed-decision quantiser for four candidates at
// once: state[j][c] is tap j of candidate c (only the low 32 bits count), x0[c] the candidate's
// newest output. Updates the states and writes n_ar[c] = sum over j of (state_j x ar[j]) >> 16
// with the new states, exactly as the per-candidate filter does.
void silk_warped_ar4_avx2(int64_t (*state)[4], const int32_t* x0, const int32_t* ar, int32_t w16,
                          int order, int32_t* n_ar);
#endif
