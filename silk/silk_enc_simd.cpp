// Plain and AVX2 versions of the encoder's vector kernels, chosen once from the CPU.
#include "silk/silk_enc_simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Computes the encoder's codebook searches, correlations and prediction filters, each in a scalar
// form and, on x86, mostly in an AVX2 form beside it. The public functions at the end test g_level
// on every call and pass their arguments to one of the two. g_level is set from the CPU at
// start-up and can be changed through silk_set_simd_level, which affects all later calls. For the
// float kernels to agree to the last bit, a pair must group its additions and multiplications in
// the same way, so a change to one form has to be repeated in the other.
#define SILK_X86 1
#endif

namespace {

// Sizes the stack arrays of both warped autocorrelation forms. The plain one doesn't check its
// order, so callers must stay within 16.
constexpr int kMaxWarpedOrder = 16;

int detect() {
#ifdef SILK_X86
  // detect also runs while globals are being initialised, so the CPU data is set up explicitly
  // before it is queried.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return kSilkSimdAvx2;
#endif
  return kSilkSimdPlain;
}

int g_level = detect();

void nlsf_stage_rd_plain(float* out, const float* res, const float* vec_t, const float* w,
                         int order, int nv, float mu, float rate, const float* rates) {
  for (int i = 0; i < nv; i++) {
    float e = 0;
    for (int d = 0; d < order; d++) {
      // Row d holds component d of every vector, which puts neighbouring candidates side by side
      // for vector loads. With nv = 32, component 2 of vector 5 is at 2 * 32 + 5 = 69.
      const float diff = res[d] - vec_t[d * nv + i];
      e += w[d] * diff * diff;
    }
    out[i] = e + mu * (rate + rates[i]);
  }
}

#ifdef SILK_X86
__attribute__((target("avx2"))) void nlsf_stage_rd_avx2(float* out, const float* res,
                                                        const float* vec_t, const float* w,
                                                        int order, int nv, float mu, float rate,
                                                        const float* rates) {
  const __m256 vmu = _mm256_set1_ps(mu);
  const __m256 vrate = _mm256_set1_ps(rate);
  int i = 0;
  // Each lane is one candidate, so eight distances build up together and no sum crosses lanes.
  // With nv = 20, vectors 0 to 15 are done here and 16 to 19 in the loop below.
  for (; i + 8 <= nv; i += 8) {
    __m256 e = _mm256_setzero_ps();
    for (int d = 0; d < order; d++) {
      const __m256 diff =
          _mm256_sub_ps(_mm256_set1_ps(res[d]), _mm256_loadu_ps(&vec_t[d * nv + i]));
      // (w x diff) x diff, then added: the scalar order, no fused multiply-add.
      e = _mm256_add_ps(e, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(w[d]), diff), diff));
    }
    const __m256 r = _mm256_mul_ps(vmu, _mm256_add_ps(vrate, _mm256_loadu_ps(&rates[i])));
    _mm256_storeu_ps(&out[i], _mm256_add_ps(e, r));
  }
  if (i < nv) {
    // Columns past a multiple of 8: the plain loop over the remaining vectors of each row.
    for (; i < nv; i++) {
      float e = 0;
      for (int d = 0; d < order; d++) {
        const float diff = res[d] - vec_t[d * nv + i];
        e += w[d] * diff * diff;
      }
      out[i] = e + mu * (rate + rates[i]);
    }
  }
}
#endif

double inner_product_plain(const float* a, const float* b, int n) {
  // Four separate sums mirror the four double lanes of the AVX2 form. Merging them into one would
  // change the rounding and break the match.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(a[i]) * b[i];
    s1 += static_cast<double>(a[i + 1]) * b[i + 1];
    s2 += static_cast<double>(a[i + 2]) * b[i + 2];
    s3 += static_cast<double>(a[i + 3]) * b[i + 3];
  }
  // Leftover elements go into s0 only, as in the AVX2 form. For n = 10, elements 8 and 9 join 0
  // and 4 there.
  for (; i < n; i++) s0 += static_cast<double>(a[i]) * b[i];
  return (s0 + s1) + (s2 + s3);
}

// The first order samples of x serve only as history, so a caller puts past samples in front and
// ignores the leading zeros. e and x must be separate arrays, because later outputs still read
// earlier inputs.
void lpc_analysis_filter_plain(float* e, const float* a, const float* x, int n, int order) {
  for (int i = 0; i < order && i < n; i++) e[i] = 0.f;
  for (int i = order; i < n; i++) {
    float pred = 0.f;
    for (int k = 0; k < order; k++) pred += a[k] * x[i - 1 - k];
    e[i] = x[i] - pred;
  }
}

#ifdef SILK_X86
// The four partial sums are the four lanes; products of floats are exact in double.
__attribute__((target("avx2"))) double inner_product_avx2(const float* a, const float* b, int n) {
  __m256d acc = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d va = _mm256_cvtps_pd(_mm_loadu_ps(&a[i]));
    const __m256d vb = _mm256_cvtps_pd(_mm_loadu_ps(&b[i]));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(va, vb));
  }
  alignas(32) double s[4];
  _mm256_store_pd(s, acc);
  // The tail is added to lane 0 before the lanes are combined, to keep the order of the plain
  // sums.
  for (; i < n; i++) s[0] += static_cast<double>(a[i]) * b[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Eight outputs at a time, each lane summing its taps in the scalar order.
__attribute__((target("avx2"))) void lpc_analysis_filter_avx2(float* e, const float* a,
                                                              const float* x, int n, int order) {
  for (int i = 0; i < order && i < n; i++) e[i] = 0.f;
  int i = order;
  // Tap k loads the input shifted back by k + 1. The lowest index read is i - order, which is
  // never below 0 because i starts at order.
  for (; i + 8 <= n; i += 8) {
    __m256 pred = _mm256_setzero_ps();
    for (int k = 0; k < order; k++) {
      pred =
          _mm256_add_ps(pred, _mm256_mul_ps(_mm256_set1_ps(a[k]), _mm256_loadu_ps(&x[i - 1 - k])));
    }
    _mm256_storeu_ps(&e[i], _mm256_sub_ps(_mm256_loadu_ps(&x[i]), pred));
  }
  for (; i < n; i++) {
    float pred = 0.f;
    for (int k = 0; k < order; k++) pred += a[k] * x[i - 1 - k];
    e[i] = x[i] - pred;
  }
}
#endif

// Starting at v0 lets the AVX2 form hand over its leftover vectors; the plain dispatch passes 0.
void ltp_vq_costs_plain(float* cost, const float* t, const float* wm, const float* cb_t, int stride,
                        const float* rate_cost, int v0, int nv) {
  for (int v = v0; v < nv; v++) {
    float d[5];
    for (int j = 0; j < 5; j++) d[j] = t[j] - cb_t[j * stride + v];
    float c = rate_cost[v];
    for (int i = 0; i < 5; i++) {
      float row = 0;
      for (int j = 0; j < 5; j++) row += wm[5 * i + j] * d[j];
      c += d[i] * row;
    }
    cost[v] = c;
  }
}

#ifdef SILK_X86
__attribute__((target("avx2"))) void ltp_vq_costs_avx2(float* cost, const float* t, const float* wm,
                                                       const float* cb_t, int stride,
                                                       const float* rate_cost, int nv) {
  int v = 0;
  for (; v + 8 <= nv; v += 8) {
    __m256 d[5];
    for (int j = 0; j < 5; j++)
      d[j] = _mm256_sub_ps(_mm256_set1_ps(t[j]), _mm256_loadu_ps(&cb_t[j * stride + v]));
    // Starts from the rate cost, as the scalar loop does. Adding it at the end would round
    // differently.
    __m256 c = _mm256_loadu_ps(&rate_cost[v]);
    for (int i = 0; i < 5; i++) {
      __m256 row = _mm256_setzero_ps();
      for (int j = 0; j < 5; j++)
        row = _mm256_add_ps(row, _mm256_mul_ps(_mm256_set1_ps(wm[5 * i + j]), d[j]));
      c = _mm256_add_ps(c, _mm256_mul_ps(d[i], row));
    }
    _mm256_storeu_ps(&cost[v], c);
  }
  // Finishes the last nv % 8 vectors, continuing from the v where the vector loop stopped.
  ltp_vq_costs_plain(cost, t, wm, cb_t, stride, rate_cost, v, nv);
}
#endif

#ifdef SILK_X86
// The target is converted once; each lag then runs the same four-lane sums as one inner product.
__attribute__((target("avx2"))) void inner_products_back_avx2(double* out, const float* a,
                                                              const float* b, int n, int count) {
  constexpr int kMaxBlocks = 32;
  const int blocks = n / 4;
  // The converted target has a fixed size, which covers n up to 131. Longer inputs are computed
  // one lag at a time with the same result.
  if (blocks > kMaxBlocks) {
    for (int k = 0; k < count; k++) out[k] = inner_product_avx2(a, b - k, n);
    return;
  }
  __m256d va[kMaxBlocks];
  for (int q = 0; q < blocks; q++) va[q] = _mm256_cvtps_pd(_mm_loadu_ps(&a[4 * q]));
  alignas(32) double s[4];
  int k = 0;
  // Handles two lags per pass, with b1 one sample earlier than b0, so both share the converted
  // target. An odd count leaves one lag for the final loop.
  for (; k + 2 <= count; k += 2) {
    const float* b0 = b - k;
    const float* b1 = b0 - 1;
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
    for (int q = 0; q < blocks; q++) {
      acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(va[q], _mm256_cvtps_pd(_mm_loadu_ps(&b0[4 * q]))));
      acc1 = _mm256_add_pd(acc1, _mm256_mul_pd(va[q], _mm256_cvtps_pd(_mm_loadu_ps(&b1[4 * q]))));
    }
    _mm256_store_pd(s, acc0);
    // The tail of each lag goes into its own lane 0 before the lanes are summed, just as
    // inner_product_avx2 does.
    for (int i = 4 * blocks; i < n; i++) s[0] += static_cast<double>(a[i]) * b0[i];
    out[k] = (s[0] + s[1]) + (s[2] + s[3]);
    _mm256_store_pd(s, acc1);
    for (int i = 4 * blocks; i < n; i++) s[0] += static_cast<double>(a[i]) * b1[i];
    out[k + 1] = (s[0] + s[1]) + (s[2] + s[3]);
  }
  for (; k < count; k++) out[k] = inner_product_avx2(a, b - k, n);
}
#endif

// Sends each sample through a chain of all-pass sections and correlates it with the input of every
// stage and with the last output. Stage 0 receives the sample itself, so r[0] is the energy.
// Sections are handled in pairs, so the order must be even.
void warped_autocorr_plain(float* r, const float* x, float warping, int n, int order) {
  double s[kMaxWarpedOrder + 1] = {};
  double c[kMaxWarpedOrder + 1] = {};
  const double w = warping;
  for (int i = 0; i < n; i++) {
    const double v = x[i];
    double t1 = v;
    for (int k = 0; k < order; k += 2) {
      // s[k + 1] still holds this section's output for the previous sample, so it has to be read
      // before it is replaced below.
      const double t2 = s[k] + w * (s[k + 1] - t1);
      s[k] = t1;
      c[k] += v * t1;
      t1 = s[k + 1] + w * (s[k + 2] - t2);
      s[k + 1] = t2;
      c[k + 1] += v * t2;
    }
    s[order] = t1;
    c[order] += v * t1;
  }
  for (int k = 0; k <= order; k++) r[k] = static_cast<float>(c[k]);
}

#ifdef SILK_X86
// The filter chain of one sample runs through the stages one after the other, but stage m of
// sample i needs only stage m - 1 of sample i and stages m - 1, m of sample i - 1: everything on
// a diagonal i + m is independent. Four stages share a vector, lane l running l samples behind
// lane 0, and each step moves every lane one sample on. Zeros before the signal keep the states
// exactly 0 (as the plain filter starts), zeros after it add exactly nothing to the sums.
__attribute__((target("avx2"))) void warped_autocorr_avx2(float* r, const float* x, float warping,
                                                          int n, int order) {
  constexpr int kPad = kMaxWarpedOrder;
  constexpr int kMaxN = 512;
  // The diagonal scheme needs whole vectors of four stages and fixed buffers. Order 10 or more
  // than 512 samples, for example, take the plain path.
  if (order % 4 != 0 || order > kMaxWarpedOrder || n > kMaxN) {
    warped_autocorr_plain(r, x, warping, n, order);
    return;
  }
  // rev[k] = sample (n + kPad - 1 - k) with zeros around, so loads give descending samples.
  double rev[kMaxN + 2 * kPad + 4] = {};
  const int len = n + 2 * kPad;
  // Sample 0 lands at index n + 15 and the last sample at index 16, which leaves zeros on both
  // sides for loads that reach past the signal.
  for (int i = 0; i < n; i++) rev[len - 1 - (i + kPad)] = x[i];
  auto sample_at = [&](int i) { return len - 1 - (i + kPad); };  // index of sample i in rev

  const int nq = order / 4;
  const __m256d w = _mm256_set1_pd(static_cast<double>(warping));
  __m256d out[kMaxWarpedOrder / 4], prev_a[kMaxWarpedOrder / 4], c[kMaxWarpedOrder / 4];
  for (int q = 0; q < nq; q++) out[q] = prev_a[q] = c[q] = _mm256_setzero_pd();
  __m256d c_last = _mm256_setzero_pd();
  // The last sample enters at step n - 1 and leaves the final stage order - 1 steps later, so the
  // extra steps flush the chain.
  const int steps = n + order - 1;
  for (int j = 0; j < steps; j++) {
    __m256d rot[kMaxWarpedOrder / 4];
    // Moves every lane up by one, so each stage receives the output its predecessor gave in the
    // previous step. All vectors are rotated before any out[q] changes, because the next vector
    // takes its lane 0 from rot[q - 1].
    for (int q = 0; q < nq; q++) rot[q] = _mm256_permute4x64_pd(out[q], _MM_SHUFFLE(2, 1, 0, 3));
    for (int q = 0; q < nq; q++) {
      // Stage inputs: the previous vector's last lane (or the new sample) moves into lane 0.
      const __m256d feed =
          q == 0 ? _mm256_set1_pd(j < n ? static_cast<double>(x[j]) : 0.0) : rot[q - 1];
      const __m256d a = _mm256_blend_pd(rot[q], feed, 1);
      // Lane l must be multiplied by the sample its stage is working on, which is j - 4q - l. The
      // reversed buffer delivers these four with one load.
      const __m256d v = _mm256_loadu_pd(&rev[sample_at(j - 4 * q)]);
      c[q] = _mm256_add_pd(c[q], _mm256_mul_pd(v, a));
      // out[q] on the right is still the same stage's output for the previous sample and prev_a[q]
      // its previous input. Together they stand for s[k + 1] and s[k] of the plain form.
      out[q] = _mm256_add_pd(prev_a[q], _mm256_mul_pd(w, _mm256_sub_pd(out[q], a)));
      prev_a[q] = a;
    }
    // The last stage's output (lane 3 of the last vector) belongs to sample j - order + 1.
    const __m256d v_last = _mm256_loadu_pd(&rev[sample_at(j - order + 4)]);
    c_last = _mm256_add_pd(c_last, _mm256_mul_pd(v_last, out[nq - 1]));
  }
  alignas(32) double sums[4];
  for (int q = 0; q < nq; q++) {
    _mm256_store_pd(sums, c[q]);
    // Lane l of vector q holds lag 4q + l. The highest lag comes from lane 3 of c_last, whose
    // other lanes are not used.
    for (int l = 0; l < 4; l++) r[4 * q + l] = static_cast<float>(sums[l]);
  }
  _mm256_store_pd(sums, c_last);
  r[order] = static_cast<float>(sums[3]);
}
#endif

}  // namespace

// Detects for itself instead of reading g_level, which may have been lowered. The result is
// computed once and kept.
int silk_simd_level_max() {
  static const int max = detect();
  return max;
}

int silk_simd_level() { return g_level; }

int silk_set_simd_level(int level) {
  const int max = silk_simd_level_max();
  // Negative requests become 0 and high ones the CPU's maximum. A request for AVX2 on a CPU
  // without it therefore gives the plain level, which keeps the unsupported instructions from
  // running.
  g_level = level < 0 ? 0 : (level > max ? max : level);
  return g_level;
}

void silk_nlsf_stage_rd(float* out, const float* res, const float* vec_t, const float* w, int order,
                        int nv, float mu, float rate, const float* rates) {
#ifdef SILK_X86
  if (g_level >= kSilkSimdAvx2)
    return nlsf_stage_rd_avx2(out, res, vec_t, w, order, nv, mu, rate, rates);
#endif
  nlsf_stage_rd_plain(out, res, vec_t, w, order, nv, mu, rate, rates);
}

void silk_ltp_vq_costs(float* cost, const float* t, const float* wm, const float* cb_t, int stride,
                       const float* rate_cost, int nv) {
#ifdef SILK_X86
  if (g_level >= kSilkSimdAvx2) return ltp_vq_costs_avx2(cost, t, wm, cb_t, stride, rate_cost, nv);
#endif
  ltp_vq_costs_plain(cost, t, wm, cb_t, stride, rate_cost, 0, nv);
}

void silk_warped_autocorr_f_simd(float* r, const float* x, float warping, int n, int order) {
#ifdef SILK_X86
  if (g_level >= kSilkSimdAvx2) return warped_autocorr_avx2(r, x, warping, n, order);
#endif
  warped_autocorr_plain(r, x, warping, n, order);
}

double silk_inner_product_f_simd(const float* a, const float* b, int n) {
#ifdef SILK_X86
  if (g_level >= kSilkSimdAvx2) return inner_product_avx2(a, b, n);
#endif
  return inner_product_plain(a, b, n);
}

void silk_inner_products_back_f(double* out, const float* a, const float* b, int n, int count) {
#ifdef SILK_X86
  if (g_level >= kSilkSimdAvx2) return inner_products_back_avx2(out, a, b, n, count);
#endif
  for (int k = 0; k < count; k++) out[k] = inner_product_plain(a, b - k, n);
}

// Each energy is summed from scratch rather than updated from its neighbour, so no rounding error
// builds up from one lag to the next. b needs count - 1 samples before it.
void silk_energies_back_f(double* out, const float* b, int n, int count) {
#ifdef SILK_X86
  if (g_level >= kSilkSimdAvx2) {
    for (int k = 0; k < count; k++) out[k] = inner_product_avx2(b - k, b - k, n);
    return;
  }
#endif
  for (int k = 0; k < count; k++) out[k] = inner_product_plain(b - k, b - k, n);
}

void silk_lpc_analysis_filter_f_simd(float* e, const float* a, const float* x, int n, int order) {
#ifdef SILK_X86
  if (g_level >= kSilkSimdAvx2) return lpc_analysis_filter_avx2(e, a, x, n, order);
#endif
  lpc_analysis_filter_plain(e, a, x, n, order);
}

// Each product is shifted on its own before the sum, which rounds every term downwards. Two
// products of -98304 give -2 each and so -4, while shifting their total would give -3. The
// unsigned sum makes overflow wrap in a defined way.
int32_t silk_dot_q16_plain(const int32_t* x, const int32_t* c, int n) {
  uint32_t sum = 0;
  for (int j = 0; j < n; j++)
    sum += static_cast<uint32_t>((static_cast<int64_t>(x[j]) * c[j]) >> 16);
  return static_cast<int32_t>(sum);
}

int32_t silk_dot_q16(const int32_t* x, const int32_t* c, int n) {
#ifdef SILK_X86
  if (g_level >= kSilkSimdAvx2) return silk_dot_q16_avx2(x, c, n);
#endif
  return silk_dot_q16_plain(x, c, n);
}
