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
// The AVX2 kernels are inline so that code built for AVX2 (the delayed-decision quantiser's vector
// instantiation) takes them into its sample loop.
#include <immintrin.h>

// 64-bit products of the even and the odd lanes; a logical shift keeps the low 32 bits of the
// arithmetic one, and only those are summed.
__attribute__((target("avx2"))) inline int32_t silk_dot_q16_avx2(const int32_t* x, const int32_t* c,
                                                                 int n) {
  __m256i acc = _mm256_setzero_si256();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i vx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&x[j]));
    const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&c[j]));
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(vx, vc), 16);
    const __m256i odd = _mm256_srli_epi64(
        _mm256_mul_epi32(_mm256_srli_epi64(vx, 32), _mm256_srli_epi64(vc, 32)), 16);
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(even, odd));
  }
  // Low dwords of the four 64-bit lanes.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  for (; j < n; j++) sum += static_cast<uint32_t>((static_cast<int64_t>(x[j]) * c[j]) >> 16);
  return static_cast<int32_t>(sum);
}

// Each 64-bit lane holds one candidate's 32-bit value in its low half; _mm256_mul_epi32 reads only
// those halves, so what the 32-bit adds leave in the upper halves never matters.
__attribute__((target("avx2"))) inline __m256i silk_lanes_load(int64_t (*state)[4], int j) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[j]));
}

__attribute__((target("avx2"))) inline void silk_lanes_store(int64_t (*state)[4], int j,
                                                             __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[j]), v);
}

// (a x b) >> 16 per lane, low 32 bits.
__attribute__((target("avx2"))) inline __m256i silk_lanes_mulw(__m256i a, __m256i b) {
  return _mm256_srli_epi64(_mm256_mul_epi32(a, b), 16);
}

// The warped short-term shaping filter of the delayed-decision quantiser for four candidates at
// once: state[j][c] is tap j of candidate c, x0[c] the candidate's newest output. Updates the
// states and writes n_ar[c] = sum over j of (state_j x ar[j]) >> 16 with the new states, exactly
// as the per-candidate filter does.
__attribute__((target("avx2"))) inline void silk_warped_ar4_avx2(int64_t (*state)[4],
                                                                 const int32_t* x0,
                                                                 const int32_t* ar, int32_t w16,
                                                                 int order, int32_t* n_ar) {
  const __m256i w = _mm256_set1_epi64x(static_cast<int16_t>(w16));
  const __m256i x = _mm256_set_epi64x(x0[3], x0[2], x0[1], x0[0]);
  const __m256i s0 = silk_lanes_load(state, 0);
  __m256i t2 = _mm256_add_epi32(x, silk_lanes_mulw(s0, w));
  __m256i t1 =
      _mm256_add_epi32(s0, silk_lanes_mulw(_mm256_sub_epi32(silk_lanes_load(state, 1), t2), w));
  silk_lanes_store(state, 0, t2);
  __m256i acc = silk_lanes_mulw(t2, _mm256_set1_epi64x(ar[0]));
  for (int j = 2; j < order; j += 2) {
    const __m256i sj1 = silk_lanes_load(state, j - 1), sj = silk_lanes_load(state, j),
                  sj2 = silk_lanes_load(state, j + 1);
    t2 = _mm256_add_epi32(sj1, silk_lanes_mulw(_mm256_sub_epi32(sj, t1), w));
    silk_lanes_store(state, j - 1, t1);
    acc = _mm256_add_epi32(acc, silk_lanes_mulw(t1, _mm256_set1_epi64x(ar[j - 1])));
    t1 = _mm256_add_epi32(sj, silk_lanes_mulw(_mm256_sub_epi32(sj2, t2), w));
    silk_lanes_store(state, j, t2);
    acc = _mm256_add_epi32(acc, silk_lanes_mulw(t2, _mm256_set1_epi64x(ar[j])));
  }
  silk_lanes_store(state, order - 1, t1);
  acc = _mm256_add_epi32(acc, silk_lanes_mulw(t1, _mm256_set1_epi64x(ar[order - 1])));
  alignas(32) int64_t out[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), acc);
  for (int c = 0; c < 4; c++) n_ar[c] = static_cast<int32_t>(out[c]);
}
#endif
