// SILK encoder prediction analysis: five-tap LTP per subframe with its quantisation and state
// scaling, and the short-term predictor (Burg) with the NLSF interpolation search.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "silk/silk_enc_dsp.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_tables.h"

namespace {

// One subframe preceded by the predictor's history, the unit in which lpc_in is laid out.
constexpr int kMaxBlock = kSilkMaxSubframe + kSilkMaxOrder;

// LDL' factors of a symmetric 5 x 5 matrix; false when a pivot falls below the floor.
bool ldl_factor(double lo[5][5], double d[5], const float a[5][5], double floor, bool clamp) {
  for (int j = 0; j < 5; j++) {
    double s = a[j][j];
    for (int k = 0; k < j; k++) s -= lo[j][k] * lo[j][k] * d[k];
    // With clamp unset the caller learns of the failure, and the columns before j stay valid for
    // it to reuse. With clamp set the pivot is raised to the floor and the factorisation goes on
    // to the end.
    if (s < floor) {
      if (!clamp) return false;
      s = floor;
    }
    d[j] = s;
    for (int i = j + 1; i < 5; i++) {
      double t = a[i][j];
      for (int k = 0; k < j; k++) t -= lo[i][k] * lo[j][k] * d[k];
      lo[i][j] = t / d[j];
    }
  }
  return true;
}

// Solves A b = r for a symmetric 5 x 5 matrix; a pivot below the floor raises the whole diagonal
// and the factorisation restarts (at most 5 times).
void solve_ldl(float* b, float a[5][5], const float* r) {
  // The floor scales with the matrix's own diagonal, so the test works alike for loud and quiet
  // input.
  const double floor = 5e-6 * (a[0][0] + a[4][4]);
  double lo[5][5] = {}, d[5] = {};
  bool ok = false;
  for (int attempt = 0; attempt < 5 && !ok; attempt++) {
    ok = ldl_factor(lo, d, a, floor, false);
    if (!ok) {
      // The failing pivot is recomputed to find how much to add.
      double s = 0;
      for (int j = 0; j < 5; j++) {
        s = a[j][j];
        for (int k = 0; k < j; k++) s -= lo[j][k] * lo[j][k] * d[k];
        if (s < floor) break;
      }
      // s is below the floor here, so the addition is positive. The first attempt adds floor - s,
      // the second 2 x floor - s and so on, pushing harder each time.
      const double add = (attempt + 1) * floor - s;
      for (int i = 0; i < 5; i++) a[i][i] = static_cast<float>(a[i][i] + add);
    }
  }
  // After five failures the clamped run gives usable factors without a further retry.
  if (!ok) ldl_factor(lo, d, a, floor, true);
  double y[5];
  for (int i = 0; i < 5; i++) {
    double t = r[i];
    // Forward substitution needs the undivided y, so the division by the pivots waits for its own
    // loop; the back substitution then fills b from the last tap down.
    for (int k = 0; k < i; k++) t -= lo[i][k] * y[k];
    y[i] = t;
  }
  for (int i = 0; i < 5; i++) y[i] /= d[i];
  for (int i = 4; i >= 0; i--) {
    double t = y[i];
    for (int k = i + 1; k < 5; k++) t -= lo[k][i] * b[k];
    b[i] = static_cast<float>(t);
  }
}

// Energy left after prediction, rr - 2 b'r + b'Ab. It holds for any b, not just the exact
// solution, so it also fits taps from a raised diagonal.
float residual_energy(const float* b, float xx[5][5], const float* xr, float rr) {
  double e = rr;
  for (int i = 0; i < 5; i++) {
    e -= 2.0 * b[i] * xr[i];
    double row = 0;
    for (int j = 0; j < 5; j++) row += xx[i][j] * b[j];
    e += b[i] * row;
  }
  return static_cast<float>(e);
}

}  // namespace

// Fits five taps per subframe and gives 20 taps, four 5 x 5 weight matrices for the quantiser and
// the prediction gain in dB. r must be readable from lag + 2 samples before each subframe.
void silk_find_ltp(float* b, float* w_out, float* ltp_gain, const float* r, const int32_t* lags,
                   const float* wghts, int sub) {
  float rr_sum = 0, e_sum = 0;
  float d[4], centre[4];
  for (int k = 0; k < 4; k++) {
    const float* rk = r + k * sub;
    const float* x = rk - lags[k] + 2;  // tap j reads x[n - j]
    float xx[5][5], xr[5];
    for (int i = 0; i < 5; i++) {
      for (int j = i; j < 5; j++) {
        xx[i][j] = xx[j][i] = static_cast<float>(silk_inner_product_f(x - i, x - j, sub));
      }
      xr[i] = static_cast<float>(silk_inner_product_f(x - i, rk, sub));
    }
    float rr = static_cast<float>(silk_energy_f(rk, sub));
    // The extra diagonal term is a third of a percent of the energies, and the added 1 keeps it
    // positive on silence. rr gets the same amount so that the residual energy stays consistent
    // with the matrix.
    const float reg = (rr + xx[0][0] + xx[4][4] + 1.f) * 0.01f / 3.f;
    for (int i = 0; i < 5; i++) xx[i][i] += reg;
    rr += reg;
    float* bk = b + 5 * k;
    float a[5][5];
    // solve_ldl may raise the diagonal of its input, while xx is still needed for the residual
    // energy and the weights, so it works on a copy.
    std::memcpy(a, xx, sizeof(a));
    solve_ldl(bk, a, xr);
    float e = residual_energy(bk, xx, xr, rr);
    float add = 1e-8f * (xx[0][0] + xx[4][4]);
    int tries = 0;
    // Rounding can leave the energy at or below zero. The diagonal then grows by a doubling step
    // for up to 10 tries; the negated test also catches a NaN, and 1 is the last resort.
    while (!(e > 0) && tries < 10) {
      for (int i = 0; i < 5; i++) xx[i][i] += add;
      add *= 2;
      std::memcpy(a, xx, sizeof(a));
      solve_ldl(bk, a, xr);
      e = residual_energy(bk, xx, xr, rr);
      tries++;
    }
    if (!(e > 0)) e = 1.f;
    const float scale = wghts[k] / (e * wghts[k] + 0.01f * static_cast<float>(sub));
    for (int i = 0; i < 5; i++) {
      for (int j = 0; j < 5; j++) w_out[25 * k + 5 * i + j] = xx[i][j] * scale;
    }
    // Element [2][2] of the matrix, 5 x 2 + 2 = 12: the weighted energy at the middle tap.
    centre[k] = w_out[25 * k + 12];
    rr_sum += rr * wghts[k];
    e_sum += e * wghts[k];
    d[k] = bk[0] + bk[1] + bk[2] + bk[3] + bk[4];
  }
  // Three times log2 is close to ten times log10: halving the energy reads as 3 dB.
  if (ltp_gain) *ltp_gain = 3.f * std::log2(rr_sum / (1e-6f + e_sum));
  float num = 0, den = 1e-3f;
  for (int k = 0; k < 4; k++) {
    num += d[k] * centre[k];
    den += centre[k];
  }
  const float m = num / den;
  for (int k = 0; k < 4; k++) {
    // Pulls the subframe's tap sum towards the weighted mean m. A centre of 0 moves it the whole
    // way, a centre of 0.9 a tenth of it.
    const float g = 0.1f / (0.1f + centre[k]) * (m - d[k]);
    float* bk = b + 5 * k;
    float sum = 0, tmp[5];
    for (int j = 0; j < 5; j++) {
      // Larger taps take more of the correction. The floor of 0.1 keeps sum at 0.5 or more, and
      // because the shares add up to 1 the tap sum changes by g.
      tmp[j] = bk[j] > 0.1f ? bk[j] : 0.1f;
      sum += tmp[j];
    }
    for (int j = 0; j < 5; j++) bk[j] += tmp[j] * g / sum;
  }
}

// Fits the short-term predictor to four blocks of sublen samples. *interp = 4 means one predictor
// for the whole frame; 0 to 3 means the first half uses NLSFs that lie that many quarters of the
// way from prev to nlsf.
void silk_find_lpc(float* nlsf, int32_t* interp, const float* prev, int use_interp, int order,
                   const float* x, int sublen) {
  float a[kSilkMaxOrder];
  *interp = 4;
  float e = silk_burg_f(a, x, sublen, 4, order);
  silk_bw_expand_f(a, order, 0.99995f);
  if (use_interp) {
    float a2[kSilkMaxOrder];
    const float e2 = silk_burg_f(a2, x + 2 * sublen, sublen, 2, order);
    // What remains is the first half's share of the whole-frame residual, the figure an
    // interpolated predictor has to beat.
    e -= e2;
    silk_bw_expand_f(a2, order, 0.99995f);
    silk_a2nlsf_f(nlsf, a2, order);
    float prev_e = FLT_MAX;
    float res[2 * kMaxBlock];
    for (int k = 3; k >= 0; k--) {
      float n0[kSilkMaxOrder], a0[kSilkMaxOrder];
      silk_interpolate_nlsf_f(n0, prev, nlsf, k, order);
      silk_nlsf_to_lpc_stable_f(a0, n0, order);
      silk_lpc_analysis_filter_f(res, a0, x, 2 * sublen, order);
      // The first order outputs of each block are skipped because the filter would be reading
      // across the join with the block before.
      const float ek = static_cast<float>(silk_energy_f(res + order, sublen - order) +
                                          silk_energy_f(res + order + sublen, sublen - order));
      if (ek < e) {
        e = ek;
        *interp = k;
      } else if (ek > prev_e) {
        // The error has begun to rise, so settings further towards prev are not tried.
        break;
      }
      prev_e = ek;
    }
  }
  // If no interpolation won, nlsf may still hold the second half's fit and must be replaced by the
  // whole frame's.
  if (*interp == 4) silk_a2nlsf_f(nlsf, a, order);
}

// Needs the frame's gains, signal type and lags to be set. It leaves the quantised predictors and,
// in res_nrg, the residual energies that silk_process_gains reads.
void silk_find_pred_coefs(silk_encoder_state* s, silk_frame_control* c, const float* res_pitch) {
  const int sub = s->subfr_length;
  const int order = s->order;
  const float* x = s->x_buf + s->frame_length;
  float inv_gain[4], wghts[4];
  for (int k = 0; k < 4; k++) {
    inv_gain[k] = 1.f / c->gains[k];
    wghts[k] = inv_gain[k] * inv_gain[k];
  }
  float lpc_in[4 * kMaxBlock];
  const int sublen = sub + order;
  if (c->signal_type == kSilkVoiced) {
    float w[4 * 25];
    silk_find_ltp(c->ltp_coef, w, &c->ltp_gain, res_pitch + s->frame_length, c->pitch_lags, wghts,
                  sub);
    silk_quant_ltp_gains(c->ltp_coef, c->ltp_index, &c->periodicity, w, s->mu_ltp,
                         s->ltp_low_complexity);
    // LTP state scaling: less of the past in the first frame of a packet when losses are expected.
    s->hp_ltp_gain = (c->ltp_gain - s->prev_ltp_gain > 0 ? c->ltp_gain - s->prev_ltp_gain : 0) +
                     0.5f * s->hp_ltp_gain;
    // Stored after the difference above is taken; stored earlier, the rise in gain would be zero.
    s->prev_ltp_gain = c->ltp_gain;
    const float g = silk_sigmoid_f(0.5f * (0.5f * (c->ltp_gain + s->hp_ltp_gain) - 6.f));
    static constexpr float kThr[11] = {0.95f, 0.8f, 0.5f,  0.4f,   0.3f, 0.2f,
                                       0.15f, 0.1f, 0.08f, 0.075f, 0.0f};
    c->ltp_scale_index = 0;
    if (s->frames_in_payload == 0) {
      const int loss = s->loss < 0 ? 0 : (s->loss > 100 ? 100 : s->loss);
      // Expected loss and longer packets both lower the thresholds. Loss 5 with 60 ms packets
      // gives r = 7, so g above 0.1 selects index 2 and g above 0.08 index 1.
      const int r = loss + s->packet_ms / 20 - 1;
      if (g > kThr[r < 10 ? r : 10]) {
        c->ltp_scale_index = 2;
      } else if (g > kThr[r + 1 < 10 ? r + 1 : 10]) {
        c->ltp_scale_index = 1;
      }
    }
    c->ltp_scale = static_cast<float>(silk_ltp_scales_q14[c->ltp_scale_index]) / 16384.f;
    for (int k = 0; k < 4; k++) {
      // Each block starts order samples early so that the filter has history scaled with the same
      // gain as its subframe.
      const float* xk = x + k * sub - order;
      const float* b = &c->ltp_coef[5 * k];
      const int lag = c->pitch_lags[k];
      float* out = &lpc_in[k * sublen];
      for (int i = 0; i < sublen; i++) {
        float v = xk[i];
        // Uses the same tap alignment as silk_find_ltp: tap 2 sits on the lag itself, with two
        // taps to either side.
        for (int j = 0; j < 5; j++) v -= b[j] * xk[i - lag + 2 - j];
        out[i] = v * inv_gain[k];
      }
    }
  } else {
    for (int k = 0; k < 4; k++) {
      const float* xk = x + k * sub - order;
      for (int i = 0; i < sublen; i++) lpc_in[k * sublen + i] = xk[i] * inv_gain[k];
    }
    // Cleared so that taps from an earlier voiced frame do not reach later stages.
    std::memset(c->ltp_coef, 0, sizeof(c->ltp_coef));
    c->ltp_gain = 0;
    c->ltp_scale_index = 0;
    c->ltp_scale = 0;
  }

  float nlsf[kSilkMaxOrder];
  silk_find_lpc(nlsf, &c->nlsf_interp_q2, s->predict.prev_nlsf,
                s->use_interp_nlsfs && !s->first_frame_after_reset, order, lpc_in, sublen);
  // Replaces nlsf with its quantised form and fills both halves of pred_coef, so the residual
  // below is that of the predictors actually coded.
  silk_process_nlsfs(s, c, nlsf);

  float res[2 * kMaxBlock];
  for (int half = 0; half < 2; half++) {
    silk_lpc_analysis_filter_f(res, c->pred_coef[half], &lpc_in[2 * half * sublen], 2 * sublen,
                               order);
    for (int j = 0; j < 2; j++) {
      const int k = 2 * half + j;
      // The input was divided by the gain, so multiplying by its square brings the energy back to
      // the signal's own scale.
      c->res_nrg[k] = c->gains[k] * c->gains[k] *
                      static_cast<float>(silk_energy_f(res + j * sublen + order, sub));
    }
  }
  // Comes last because both the interpolation search and the quantiser still need the previous
  // frame's NLSFs.
  std::memcpy(s->predict.prev_nlsf, nlsf, sizeof(float) * static_cast<size_t>(order));
}
