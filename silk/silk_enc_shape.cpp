// SILK encoder noise-shaping analysis (coding quality, gains, shaping filters, harmonic and tilt
// shaping) and the prefilter that applies the analysis side of the shaping to the input.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "silk/silk_enc_dsp.h"
#include "silk/silk_enc_state.h"

namespace {

// Turns the input, the pitch residual and the frame's quality measures into per-subframe gains and
// shaping filters, then filters the input with them. silk_noise_shape_analysis fills the frame
// control and silk_prefilter reads its filters, gains, tilt and harmonic values from there, so the
// analysis has to run first. Both work through four subframes and keep smoothed values or filter
// memory in the encoder state, so frames must be passed in time order. The helpers at the top
// adapt the coefficients to the warped filter structure and keep their size within a limit.
float warped_gain(const float* a, float w, int order) {
  float g = a[order - 1];
  // Horner evaluation from the highest coefficient down. For a = {0.5, 0.2} and w = 0.1, g goes
  // from 0.2 to 0.48 and the result is 1 / 1.048, about 0.954.
  for (int i = order - 2; i >= 0; i--) g = -w * g + a[i];
  return 1.f / (1.f + w * g);
}

void make_monic(float* syn, float* ana, float w, int order, float* gain_syn, float* gain_ana) {
  // Runs downwards because each step needs the already updated coefficient above it. The two
  // factors are returned so that limit_warped_coefs can undo the scaling exactly in this form.
  for (int i = order - 1; i > 0; i--) {
    syn[i - 1] -= w * syn[i];
    ana[i - 1] -= w * ana[i];
  }
  *gain_syn = (1.f - w * w) / (1.f + w * syn[0]);
  *gain_ana = (1.f - w * w) / (1.f + w * ana[0]);
  for (int i = 0; i < order; i++) {
    syn[i] *= *gain_syn;
    ana[i] *= *gain_ana;
  }
}

void limit_warped_coefs(float* syn, float* ana, float w, float limit, int order) {
  float gs, ga;
  make_monic(syn, ana, w, order, &gs, &ga);
  for (int iter = 0; iter < 10; iter++) {
    float maxabs = -1.f;
    int ind = 0;
    for (int i = 0; i < order; i++) {
      const float v = std::max(std::fabs(syn[i]), std::fabs(ana[i]));
      if (v > maxabs) {
        maxabs = v;
        ind = i;
      }
    }
    if (maxabs <= limit) return;
    // The exact reverse of make_monic: first the scaling is removed, then the recursion is undone
    // upwards, so that syn[i] and ana[i] are still unrestored when their lower neighbour reads
    // them.
    for (int i = 0; i < order; i++) {
      syn[i] /= gs;
      ana[i] /= ga;
    }
    for (int i = 1; i < order; i++) {
      syn[i - 1] += w * syn[i];
      ana[i - 1] += w * ana[i];
    }
    // The expansion gets stronger with the overshoot and with each pass. It is divided by ind + 1
    // because coefficient ind is scaled by the chirp to that power. With maxabs 4.999, limit
    // 3.999, ind 0 and the first pass, chirp is 0.99 - 0.8 / 4.999 = 0.83. Both filters get the
    // same chirp.
    const float chirp = 0.99f - (0.8f + 0.1f * static_cast<float>(iter)) * (maxabs - limit) /
                                    (maxabs * static_cast<float>(ind + 1));
    silk_bw_expand_f(syn, order, chirp);
    silk_bw_expand_f(ana, order, chirp);
    make_monic(syn, ana, w, order, &gs, &ga);
  }
}

}  // namespace

// Reads x from la_shape samples before the pointer, so that history must exist. For frames that
// are not voiced, pitch_res must hold 20 ms of residual.
void silk_noise_shape_analysis(silk_encoder_state* s, silk_frame_control* c, const float* pitch_res,
                               const float* x) {
  const float sa = s->speech_activity;
  c->current_snr_db = s->snr_db - 0.05f * s->buffered_ms;
  c->input_quality = 0.5f * (c->input_quality_bands[0] + c->input_quality_bands[1]);
  c->coding_quality = silk_sigmoid_f(0.25f * (c->current_snr_db - 18.f));
  const float b = 1.f - sa;
  // Lowers the target for inactive frames. Full speech activity makes b zero and changes nothing;
  // at zero activity, coding quality 0.5 and input quality 1 take off 2 dB.
  float snr_adj =
      c->current_snr_db - 4.f * c->coding_quality * (0.5f + 0.5f * c->input_quality) * b * b;
  if (c->signal_type == kSilkVoiced) {
    snr_adj += 2.f * s->ltp_corr;
  } else {
    // Raises the target below 15 dB and lowers it above: at 20 dB the factor is -2. Perfect input
    // quality cancels the term.
    snr_adj += (6.f - 0.4f * c->current_snr_db) * (1.f - c->input_quality);
  }

  if (c->signal_type == kSilkVoiced) {
    c->offset_type = 0;
    c->sparseness = 0;
  } else {
    const int n = 2 * s->fs_khz;
    float log_e[10];
    for (int k = 0; k < 10; k++) {
      // Ten segments of 2 ms. Adding n to the energy keeps the logarithm finite for silence and
      // damps changes between very quiet segments.
      log_e[k] = std::log2(static_cast<float>(n) +
                           static_cast<float>(silk_energy_f(pitch_res + k * n, n)));
    }
    float variation = 0;
    for (int k = 1; k < 10; k++) variation += std::fabs(log_e[k] - log_e[k - 1]);
    c->sparseness = silk_sigmoid_f(0.4f * (variation - 5.f));
    c->offset_type = c->sparseness > 0.75f ? 0 : 1;
    snr_adj += 2.f * (c->sparseness - 0.5f);
  }

  const float strength = 0.001f * c->pred_gain;
  const float e = 0.95f / (1.f + strength * strength);
  const float delta = 0.01f * (1.f - 0.75f * c->coding_quality);
  // ar2 is expanded by e + delta; ar1 is a copy of it expanded further by bw1, which brings its
  // total to e - delta. With e = 0.95 and coding quality 1, delta is 0.0025 and the totals are
  // 0.9525 and 0.9475.
  const float bw2 = e + delta;
  const float bw1 = (e - delta) / (e + delta);
  const float warping =
      s->warping_q16 > 0 ? static_cast<float>(s->warping_q16) / 65536.f + 0.01f * c->coding_quality
                         : 0.f;

  const int order = s->shaping_order;
  const int win = s->shape_win_length;
  // The window is a sine rise, a flat 5 ms and a sine fall. At 16 kHz with 240 samples, each slope
  // is (240 - 80) / 2 = 80 samples.
  const int slope = (win - 5 * s->fs_khz) / 2;
  float xw[5 * 24 + 2 * 5 * 24];
  const float* start = x - s->la_shape;
  for (int k = 0; k < 4; k++) {
    const float* src = start + k * s->subfr_length;
    silk_apply_sine_window_f(xw, src, 1, slope);
    std::memcpy(&xw[slope], &src[slope], sizeof(float) * static_cast<size_t>(5 * s->fs_khz));
    silk_apply_sine_window_f(&xw[slope + 5 * s->fs_khz], &src[slope + 5 * s->fs_khz], 2, slope);
    float r[kSilkMaxShapeOrder + 1];
    if (warping > 0) {
      silk_warped_autocorr_f(r, xw, warping, win, order);
    } else {
      silk_autocorr_f(r, xw, win, order);
    }
    // A tiny white-noise floor that conditions the Levinson recursion.
    r[0] *= 1.00001f;
    float* ar2 = c->ar2[k];
    float* ar1 = c->ar1[k];
    const float nrg = silk_levinson_f(ar2, r, order);
    float gain = std::sqrt(nrg);
    // Needs the coefficients as Levinson left them, so it comes before the bandwidth expansion.
    if (warping > 0) gain *= warped_gain(ar2, warping, order);
    c->gains[k] = gain;
    silk_bw_expand_f(ar2, order, bw2);
    std::memcpy(ar1, ar2, sizeof(float) * static_cast<size_t>(order));
    silk_bw_expand_f(ar1, order, bw1);
    float g2, g1;
    silk_lpc_inv_pred_gain_f(&g2, ar2, order);
    silk_lpc_inv_pred_gain_f(&g1, ar1, order);
    // Equal prediction gains give 1, and a ratio of 0.5 gives 0.65. Both are measured before
    // limit_warped_coefs rewrites the coefficients.
    c->prefilter_gain[k] = 1.f - 0.7f * (1.f - g2 / g1);
    limit_warped_coefs(ar2, ar1, warping, 3.999f, order);
  }

  // Every 6.25 dB of adjusted SNR halves the gains. The added floor is fixed before the loop, so
  // all four subframes share it although avg_gain moves meanwhile.
  const float mult = std::exp2(-0.16f * snr_adj);
  const float add = std::exp2(0.64f) + std::exp2(-8.f) * s->avg_gain;
  for (int k = 0; k < 4; k++) {
    c->gains[k] = c->gains[k] * mult + add;
    s->avg_gain += sa * 0.001f * (c->gains[k] - s->avg_gain);
  }

  float pf_mult = 1.05f + 0.1f * c->coding_quality;
  if (c->signal_type != kSilkVoiced && c->input_tilt <= 0) {
    const float de = -c->input_tilt * sa * (1.f - c->sparseness);
    if (s->fs_khz == 24) pf_mult *= std::exp2(-0.32f * de);
    if (s->fs_khz == 16) pf_mult *= std::exp2(-0.16f * de);
  }
  for (float& g : c->prefilter_gain) g *= pf_mult;

  const float lf_strength = 3.f * (1.f + 0.5f * (c->input_quality_bands[0] - 1.f));
  const float khz = static_cast<float>(s->fs_khz);
  for (int k = 0; k < 4; k++) {
    float bb;
    if (c->signal_type == kSilkVoiced) {
      // Divides by the lag, so voiced frames need nonzero pitch lags. At 16 kHz with lag 100, bb
      // is 0.0125 + 0.03 = 0.0425 and lf_ma is -0.9575.
      bb = 0.2f / khz + 3.f / static_cast<float>(c->pitch_lags[k]);
      c->lf_ma[k] = bb - 1.f;
      c->lf_ar[k] = 1.f - bb - bb * lf_strength;
    } else {
      bb = 1.3f / khz;
      c->lf_ma[k] = bb - 1.f;
      c->lf_ar[k] = 1.f - bb - 0.6f * bb * lf_strength;
    }
  }
  const float tilt = c->signal_type == kSilkVoiced ? -0.3f - 0.245f * sa : -0.3f;
  const float boost =
      0.1f * (1.f - c->coding_quality) * s->ltp_corr + 0.1f * (1.f - c->input_quality);
  const float harm = c->signal_type == kSilkVoiced
                         ? (0.3f + 0.2f * (1.f - (1.f - c->coding_quality) * c->input_quality)) *
                               std::sqrt(s->ltp_corr)
                         : 0.f;
  for (int k = 0; k < 4; k++) {
    // Each subframe moves 40% of the way to the target, about 87% over a frame. The state outlives
    // the frame, so harmonic shaping fades out after voiced speech instead of stopping at once.
    s->shape.harm_boost_smth += 0.4f * (boost - s->shape.harm_boost_smth);
    s->shape.harm_shape_gain_smth += 0.4f * (harm - s->shape.harm_shape_gain_smth);
    s->shape.tilt_smth += 0.4f * (tilt - s->shape.tilt_smth);
    c->harm_boost[k] = s->shape.harm_boost_smth;
    c->harm_shape_gain[k] = s->shape.harm_shape_gain_smth;
    c->tilt[k] = s->shape.tilt_smth;
  }
}

void silk_prefilter(silk_encoder_state* s, const silk_frame_control* c, float* xw, const float* x) {
  silk_prefilter_state* p = &s->prefilter;
  const int sub = s->subfr_length;
  const int order = s->shaping_order;
  const float w = static_cast<float>(s->warping_q16) / 65536.f;
  int lag = p->lag_prev;
  for (int k = 0; k < 4; k++) {
    // An unvoiced frame keeps the last lag of a preceding voiced frame, so the decaying harmonic
    // gain still has a lag to act on. The frame after that starts with lag 0, which skips the
    // harmonic part.
    if (c->signal_type == kSilkVoiced) lag = c->pitch_lags[k];
    const float h = c->harm_shape_gain[k] * (1.f - c->harm_boost[k]);
    const float fir[3] = {0.25f * h, 0.49998474f * h, 0.25f * h};
    const float* a = c->ar1[k];
    const float* xk = x + k * sub;
    float r[kSilkMaxSubframe];
    float* st = p->warp_state;
    if (s->warping_q16 == 0) {
      // Without warping the sections only delay (w x anything adds an exact zero to a sample,
      // which is never -0 here): the plain LPC analysis over the state and the subframe gives
      // the same residual, and the state ends as the last samples.
      float hist[kSilkMaxShapeOrder + kSilkMaxSubframe];
      float e[kSilkMaxShapeOrder + kSilkMaxSubframe];
      // The state is newest first while hist runs forward in time, so it is reversed here and
      // again when saved.
      for (int i = 0; i < order; i++) hist[i] = st[order - 1 - i];
      std::memcpy(&hist[order], xk, sizeof(float) * static_cast<size_t>(sub));
      silk_lpc_analysis_filter_f(e, a, hist, order + sub, order);
      std::memcpy(r, &e[order], sizeof(float) * static_cast<size_t>(sub));
      for (int i = 0; i <= order; i++) st[i] = hist[order + sub - 1 - i];
    } else {
      for (int n = 0; n < sub; n++) {
        // The prediction uses the old st[0], the previous sample, so it must be read before xk[n]
        // replaces it. t1 and t2 alternate as the section outputs, which needs an even order.
        float t2 = st[0] + w * st[1];
        st[0] = xk[n];
        float t1 = st[1] + w * (st[2] - t2);
        st[1] = t2;
        float acc = a[0] * t2;
        for (int i = 2; i < order; i += 2) {
          t2 = st[i] + w * (st[i + 1] - t1);
          st[i] = t1;
          acc += a[i - 1] * t1;
          t1 = st[i + 1] + w * (st[i + 2] - t2);
          st[i + 1] = t2;
          acc += a[i] * t2;
        }
        st[order] = t1;
        acc += a[order - 1] * t1;
        r[n] = xk[n] - acc;
      }
    }
    const float b0 = c->prefilter_gain[k];
    const float b1 = -b0 * (c->harm_boost[k] * h + 0.05f + 0.1f * c->coding_quality);
    float y[kSilkMaxSubframe];
    y[0] = b0 * r[0] + b1 * p->last_residual;
    for (int n = 1; n < sub; n++) y[n] = b0 * r[n] + b1 * r[n - 1];
    // Carries the last residual into the next subframe, where y[0] needs its predecessor.
    p->last_residual = r[sub - 1];
    float* out = xw + k * sub;
    for (int n = 0; n < sub; n++) {
      float n_ltp = 0;
      if (lag > 0) {
        const int i0 = p->shp_idx;
        // The ring is written downwards, so shp_idx is the newest entry and the middle tap lies
        // exactly lag samples back. With index 510 and lag 100 it reads (100 + 510 - 1) & 511 =
        // 97.
        n_ltp = fir[0] * p->shp_hist[(lag + i0 - 2) & 511] +
                fir[1] * p->shp_hist[(lag + i0 - 1) & 511] + fir[2] * p->shp_hist[(lag + i0) & 511];
      }
      // Both feedback terms use the values of the previous sample, so they are computed before
      // lf_ar and lf_ma are overwritten.
      const float n_tilt = c->tilt[k] * p->lf_ar;
      const float n_lf = c->lf_ar[k] * p->lf_ar + c->lf_ma[k] * p->lf_ma;
      p->lf_ar = y[n] - n_tilt;
      p->lf_ma = p->lf_ar - n_lf;
      p->shp_idx = (p->shp_idx - 1) & 511;
      p->shp_hist[p->shp_idx] = p->lf_ma;
      // The harmonic part is taken off the output only; the history keeps the signal without it.
      out[n] = p->lf_ma - n_ltp;
    }
  }
  p->lag_prev = c->signal_type == kSilkVoiced ? c->pitch_lags[3] : 0;
}
