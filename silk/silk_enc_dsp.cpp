/*
 * Turns speech samples into linear-prediction parameters. Predictors come from correlations,
 * either through reflection coefficients (Schur, then step-up) or directly (Levinson), or straight
 * from samples by Burg's method. They can then be damped, tested for stability and converted to
 * and from line spectral frequencies, where the float wrappers go through fixed-point code. Work
 * arrays sit on the stack and are sized by kSilkMaxOrder, so a caller must not pass a larger
 * order. Recursions run in double and narrow to float only on output.
 */
#include "silk/silk_enc_dsp.h"
#include "silk/silk_enc_simd.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "silk/silk_dec_state.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

// Four running sums, added in a fixed order: the compiler can keep them in vector registers
// without reordering any addition, so every build gives the same result.
double silk_energy_f(const float* x, int n) { return silk_inner_product_f(x, x, n); }

double silk_inner_product_f(const float* a, const float* b, int n) {
  return silk_inner_product_f_simd(a, b, n);
}

// A quarter period of a sine without calling sin(): s[k+1] = c * s[k] - s[k-1], where c = 2 - f *
// f approximates 2 * cos(f). Each recurrence step covers two samples, and the sample between two
// steps gets their average. Samples are handled in fours, so any other length would run past the
// end of both buffers.
void silk_apply_sine_window_f(float* out, const float* in, int win_type, int length) {
  const float f = 3.1415926536f / static_cast<float>(length + 1);
  const float c = 2.f - f * f;
  float s0, s1;
  if (win_type == 1) {
    s0 = 0.f;
    s1 = f;
  } else {
    s0 = 1.f;
    s1 = 0.5f * c;
  }
  for (int k = 0; k < length; k += 4) {
    out[k] = in[k] * 0.5f * (s0 + s1);
    out[k + 1] = in[k + 1] * s1;
    s0 = c * s1 - s0;
    out[k + 2] = in[k + 2] * 0.5f * (s1 + s0);
    out[k + 3] = in[k + 3] * s0;
    s1 = c * s0 - s1;
  }
}

void silk_autocorr_f(float* r, const float* x, int n, int order) {
  for (int i = 0; i <= order; i++) r[i] = static_cast<float>(silk_inner_product_f(x, x + i, n - i));
}

float silk_schur_f(float* refl, const float* r, int order) {
  double c[kSilkMaxOrder + 1][2];
  for (int k = 0; k <= order; k++) c[k][0] = c[k][1] = r[k];
  for (int k = 0; k < order; k++) {
    // The floor keeps the division defined: an all-zero r gives zero reflection coefficients and
    // returns 0. For r = {1, 0.5} and order 1, rc is -0.5 and the residual energy 1 - 0.25 = 0.75.
    const double den = c[0][1] > 1e-9 ? c[0][1] : 1e-9;
    const double rc = -c[k + 1][0] / den;
    refl[k] = static_cast<float>(rc);
    for (int n = 0; n < order - k; n++) {
      const double t1 = c[n + k + 1][0];
      const double t2 = c[n][1];
      c[n + k + 1][0] = t1 + t2 * rc;
      c[n][1] = t2 + t1 * rc;
    }
  }
  return static_cast<float>(c[0][1]);
}

void silk_k2a_f(float* a, const float* refl, int order) {
  float tmp[kSilkMaxOrder];
  for (int k = 0; k < order; k++) {
    // The update reads mirrored entries, so it needs the previous order's coefficients intact
    // while a is overwritten.
    for (int n = 0; n < k; n++) tmp[n] = a[n];
    for (int n = 0; n < k; n++) a[n] = tmp[n] + tmp[k - n - 1] * refl[k];
    a[k] = -refl[k];
  }
}

// Coefficient i is scaled by chirp to the power i + 1, which for a chirp below 1 pulls the
// filter's poles towards the origin.
void silk_bw_expand_f(float* a, int order, float chirp) {
  float c = chirp;
  for (int i = 0; i < order; i++) {
    a[i] *= c;
    c *= chirp;
  }
}

void silk_lpc_analysis_filter_f(float* e, const float* a, const float* x, int n, int order) {
  silk_lpc_analysis_filter_f_simd(e, a, x, n, order);
}

float silk_levinson_f(float* a, const float* r, int order) {
  // Lower bound for the residual energy, relative to r[0] plus an absolute part, so that silence
  // or rounding never leads to a division by zero or a negative energy.
  const double floor = 1e-12 * r[0] + 1e-9;
  double energy = r[0] > floor ? r[0] : floor;
  double ad[kSilkMaxOrder + 1] = {};
  ad[0] = r[1] / energy;
  energy -= ad[0] * r[1];
  if (energy < floor) energy = floor;
  for (int m = 1; m < order; m++) {
    double t = r[m + 1];
    for (int i = 0; i < m; i++) t -= ad[i] * r[m - i];
    const double k = t / energy;
    energy -= k * t;
    if (energy < floor) energy = floor;
    for (int i = 0; i < m / 2; i++) {
      const double t1 = ad[i];
      const double t2 = ad[m - 1 - i];
      ad[i] = t1 - k * t2;
      ad[m - 1 - i] = t2 - k * t1;
    }
    // With m odd the middle coefficient is its own mirror and the pair loop skips it.
    if (m & 1) ad[m / 2] -= k * ad[m / 2];
    ad[m] = k;
  }
  for (int i = 0; i < order; i++) a[i] = static_cast<float>(ad[i]);
  return static_cast<float>(energy);
}

void silk_warped_autocorr_f(float* r, const float* x, float warping, int n, int order) {
  silk_warped_autocorr_f_simd(r, x, warping, n, order);
}

// Runs the step-up recursion backwards: the last coefficient gives the reflection coefficient,
// which is then removed to get the predictor one order lower. The gain is the product of 1 - rc *
// rc, so a single coefficient of 0.5 gives 0.75. On an early return it holds only the stages
// finished so far.
int silk_lpc_inv_pred_gain_f(float* inv_gain, const float* a_in, int order) {
  double a[kSilkMaxOrder];
  for (int i = 0; i < order; i++) a[i] = a_in[i];
  double gain = 1.0;
  for (int k = order - 1; k > 0; k--) {
    const double rc = -a[k];
    if (rc > 0.9999 || rc < -0.9999) {
      *inv_gain = static_cast<float>(gain);
      return 1;
    }
    const double t = 1.0 - rc * rc;
    gain *= t;
    double tmp[kSilkMaxOrder];
    for (int n = 0; n < k; n++) tmp[n] = a[n];
    for (int n = 0; n < k; n++) a[n] = (tmp[n] - rc * tmp[k - 1 - n]) / t;
  }
  const double rc = -a[0];
  if (rc > 0.9999 || rc < -0.9999) {
    *inv_gain = static_cast<float>(gain);
    return 1;
  }
  gain *= 1.0 - rc * rc;
  *inv_gain = static_cast<float>(gain);
  return 0;
}

float silk_burg_f(float* a_out, const float* x, int len, int nb, int order) {
  double first[kSilkMaxOrder] = {}, last[kSilkMaxOrder];
  double caf[kSilkMaxOrder + 1] = {}, cab[kSilkMaxOrder + 1] = {}, af[kSilkMaxOrder] = {};
  const double c0 = silk_energy_f(x, nb * len);
  for (int s = 0; s < nb; s++) {
    const float* xs = x + s * len;
    // Lags are taken inside each block, so no product spans two blocks; len must be at least
    // order.
    for (int n = 1; n <= order; n++) first[n - 1] += silk_inner_product_f(xs, xs + n, len - n);
  }
  std::memcpy(last, first, sizeof(first));
  // The small addition to lag zero conditions the recursion and keeps the divisor of rc above zero
  // for silent input, where rc becomes 0.
  caf[0] = cab[0] = c0 + 2.5e-5 * c0 + 1e-9;
  for (int n = 0; n < order; n++) {
    for (int s = 0; s < nb; s++) {
      const float* xs = x + s * len;
      double t1 = xs[n];
      double t2 = xs[len - n - 1];
      // Takes the products at each block's edges out of the lag sums, since a longer predictor has
      // fewer samples with full history. This is where first and last, equal until now, drift
      // apart.
      for (int k = 0; k < n; k++) {
        first[k] -= static_cast<double>(xs[n]) * xs[n - k - 1];
        last[k] -= static_cast<double>(xs[len - n - 1]) * xs[len - n + k];
        t1 += xs[n - k - 1] * af[k];
        t2 += xs[len - n + k] * af[k];
      }
      for (int k = 0; k <= n; k++) {
        caf[k] -= t1 * xs[n - k];
        cab[k] -= t2 * xs[len - n + k - 1];
      }
    }
    double t1 = first[n], t2 = last[n];
    for (int k = 0; k < n; k++) {
      t1 += last[n - k - 1] * af[k];
      t2 += first[n - k - 1] * af[k];
    }
    caf[n + 1] = t1;
    cab[n + 1] = t2;
    double num = cab[n + 1], nrg_b = cab[0], nrg_f = caf[0];
    for (int k = 0; k < n; k++) {
      num += cab[n - k] * af[k];
      nrg_b += cab[k + 1] * af[k];
      nrg_f += caf[k + 1] * af[k];
    }
    const double rc = -2.0 * num / (nrg_f + nrg_b);
    // For odd n the middle entry meets itself; both writes then store the same value because u1
    // and u2 were saved first.
    for (int k = 0; k < (n + 1) >> 1; k++) {
      const double u1 = af[k], u2 = af[n - k - 1];
      af[k] = u1 + rc * u2;
      af[n - k - 1] = u2 + rc * u1;
    }
    af[n] = rc;
    for (int k = 0; k <= n + 1; k++) {
      const double u = caf[k];
      caf[k] += rc * cab[n - k + 1];
      cab[n - k + 1] += rc * u;
    }
  }
  double nrg_f = caf[0], sum_sq = 1.0;
  for (int k = 0; k < order; k++) {
    nrg_f += caf[k + 1] * af[k];
    sum_sq += af[k] * af[k];
    a_out[k] = static_cast<float>(-af[k]);
  }
  // Takes back the relative part of the conditioning, weighted by the squared filter coefficients
  // including the leading 1.
  nrg_f -= 2.5e-5 * c0 * sum_sq;
  return static_cast<float>(nrg_f);
}

namespace {

// Builds the symmetric and antisymmetric polynomials of the predictor, divides out their fixed
// roots at z = -1 and z = 1, then rewrites both in powers of x = 2cos(w). With d = 2 and a zero
// predictor they become x - 1 and x + 1, with roots at 60 and 120 degrees.
void a2nlsf_init(int32_t* a, int32_t* p, int32_t* q, int dd) {
  p[dd] = q[dd] = 1 << 16;
  for (int k = 0; k < dd; k++) {
    p[k] = -a[dd - k - 1] - a[dd + k];
    q[k] = -a[dd - k - 1] + a[dd + k];
  }
  for (int k = dd; k > 0; k--) {
    p[k - 1] -= p[k];
    q[k - 1] += q[k];
  }
  for (int32_t* poly : {p, q}) {
    for (int k = 2; k <= dd; k++) {
      for (int n = dd; n > k; n--) poly[n - 2] -= poly[n];
      poly[k - 2] -= poly[k] * 2;
    }
  }
}

// Horner's rule with x in Q12 raised to Q16; the product needs 64 bits before the shift.
int32_t a2nlsf_eval(const int32_t* p, int32_t x, int dd) {
  int32_t y = p[dd];
  const int64_t x16 = static_cast<int64_t>(x) << 4;
  for (int n = dd - 1; n >= 0; n--)
    y = static_cast<int32_t>(p[n] + ((static_cast<int64_t>(y) * x16) >> 16));
  return y;
}

bool sign_change(int32_t lo, int32_t hi) { return (lo <= 0 && hi >= 0) || (lo >= 0 && hi <= 0); }

}  // namespace

// Walks the cosine table for sign changes, alternating between p and q because their roots
// interlace for a stable filter. The order must be even.
void silk_a2nlsf(int16_t* nlsf, int32_t* a, int d) {
  const int dd = d / 2;
  int32_t p[kSilkMaxOrder / 2 + 1], q[kSilkMaxOrder / 2 + 1];
  const int32_t* cosv = silk_lsf_cos_table_q12;
  int expansions = 0;
  for (;;) {
    a2nlsf_init(a, p, q, dd);
    const int32_t* poly[2] = {p, q};
    int root = 0;
    const int32_t* cur = p;
    int32_t xlo = cosv[0];
    int32_t ylo = a2nlsf_eval(p, xlo, dd);
    if (ylo < 0) {
      nlsf[0] = 0;
      cur = q;
      ylo = a2nlsf_eval(q, xlo, dd);
      root = 1;
    }
    int k = 1;
    bool done = false;
    while (k <= 128) {
      int32_t xhi = cosv[k];
      int32_t yhi = a2nlsf_eval(cur, xhi, dd);
      if (sign_change(ylo, yhi)) {
        // A table step is 256 units. Three halvings narrow it to 32, and interpolation supplies
        // the rest: for k = 10 with the root in the upper, lower, then upper half, ffrac is -256 +
        // 128 + 32 = -96, giving 2464 plus 0 to 32.
        int ffrac = -256;
        for (int m = 0; m < 3; m++) {
          const int32_t xmid = ((xlo + xhi) >> 1) + ((xlo + xhi) & 1);
          const int32_t ymid = a2nlsf_eval(cur, xmid, dd);
          if (sign_change(ylo, ymid)) {
            xhi = xmid;
            yhi = ymid;
          } else {
            xlo = xmid;
            ylo = ymid;
            ffrac += 128 >> m;
          }
        }
        const int32_t den = ylo - yhi;
        // Small values are scaled up for precision; for larger ones the shift could overflow, so
        // the divisor is scaled down instead.
        if ((ylo < 0 ? -ylo : ylo) < 65536) {
          if (den != 0) ffrac += ((ylo << 5) + den / 2) / den;
        } else if ((den >> 5) != 0) {
          ffrac += ylo / (den >> 5);
        }
        const int v = (k << 8) + ffrac;
        nlsf[root] = static_cast<int16_t>(v < 32767 ? v : 32767);
        root++;
        if (root >= d) {
          done = true;
          break;
        }
        cur = poly[root & 1];
        // k stays put, since the other polynomial's root may lie in the same step. Only the sign
        // expected there is set: plus for root 1, minus for 2 and 3, plus for 4.
        xlo = cosv[k - 1];
        ylo = (1 - (root & 2)) << 12;
      } else {
        k++;
        xlo = xhi;
        ylo = yhi;
      }
    }
    if (done) return;
    // Too few roots were found, so the filter is damped a little more and searched again. The
    // factor falls from 65525 to 64336 in Q16 and accumulates in a. After 30 attempts evenly
    // spaced values are returned, 10922 and 21844 for d = 2.
    expansions++;
    if (expansions > 30) {
      for (int i = 0; i < d; i++) nlsf[i] = static_cast<int16_t>(32768 / (d + 1) * (i + 1));
      return;
    }
    silk_bw_expand32(a, d, 65536 - (10 + expansions) * expansions);
  }
}

void silk_a2nlsf_f(float* nlsf, const float* a, int order) {
  int32_t a_q16[kSilkMaxOrder];
  int16_t n_q15[kSilkMaxOrder] = {};
  for (int i = 0; i < order; i++) a_q16[i] = silk_float_to_int32_round(a[i] * 65536.f);
  silk_a2nlsf(n_q15, a_q16, order);
  for (int i = 0; i < order; i++) nlsf[i] = static_cast<float>(n_q15[i]) / 32768.f;
}

void silk_nlsf_to_lpc_stable_f(float* a, const float* nlsf, int order) {
  int32_t n_q15[kSilkMaxOrder] = {};
  int16_t a_q12[kSilkMaxOrder] = {};
  for (int i = 0; i < order; i++) n_q15[i] = silk_float_to_int32_round(nlsf[i] * 32768.f);
  silk_nlsf_to_lpc_stable(a_q12, n_q15, order);
  for (int i = 0; i < order; i++) a[i] = static_cast<float>(a_q12[i]) / 4096.f;
}

// Rounds halves away from zero (2.5 to 3, -2.5 to -3) and clamps before the cast, which is
// undefined out of range.
int16_t silk_float_to_int16(float v) {
  const float r = v < 0 ? v - 0.5f : v + 0.5f;
  if (r >= 32767.f) return 32767;
  if (r <= -32768.f) return -32768;
  return static_cast<int16_t>(r);
}

int32_t silk_float_to_int32_round(float v) {
  // Double is needed here: in float, 8388609 + 0.5 would already round to 8388610.
  const double r = v < 0 ? static_cast<double>(v) - 0.5 : static_cast<double>(v) + 0.5;
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// Far below zero exp overflows to infinity and the result is 0.
float silk_sigmoid_f(float x) { return 1.f / (1.f + std::exp(-x)); }
