// SILK encoder parameter quantisers: subframe gains, NLSFs (multi-stage vector quantiser with
// survivors) and the five-tap LTP coefficients.
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "silk/silk_enc_dsp.h"
#include "silk/silk_enc_simd.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_fixed.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

using namespace silk;

namespace {

// Sizes the survivor arrays, so the survivors argument of silk_nlsf_msvq_encode must not exceed
// it.
constexpr int kMaxSurvivors = 16;
constexpr int kMaxStageVectors = 128;    // the largest first stage
constexpr float kLtpScale = 6.1035e-5f;  // the coded taps' Q14 step as the analysis used it

// Weights an NLSF by the inverse distances to its two neighbours, with 0 and 1 as the outer
// borders, because closely spaced values mark sharp peaks. Gaps of 0.02 and 0.05 give 50 + 20 =
// 70; gaps under 1e-4 count as 1e-4, so a side adds at most 10000. d must be at least 2.
void laroia_weights(float* w, const float* x, int d) {
  auto inv = [](float v) { return 1.f / (v > 1e-4f ? v : 1e-4f); };
  w[0] = inv(x[0]) + inv(x[1] - x[0]);
  for (int k = 1; k < d - 1; k++) w[k] = inv(x[k] - x[k - 1]) + inv(x[k + 1] - x[k]);
  w[d - 1] = inv(x[d - 1] - x[d - 2]) + inv(1.f - x[d - 1]);
}

// Adds one vector per stage, rounds to Q15 and enforces the codebook's minimum spacing. The search
// scores its survivors with this same function, so it judges the values that will finally be used.
void decode_path(float* out, const silk_nlsf_codebook_float* cbf, const int* path, int order) {
  const silk_nlsf_codebook* cb = cbf->cb;
  float v[kSilkMaxOrder] = {};
  for (int s = 0; s < cb->stages; s++) {
    const float* vec = &cbf->vectors[(cb->stage[s][3] + path[s]) * order];
    for (int d = 0; d < order; d++) v[d] += vec[d];
  }
  int32_t q[kSilkMaxOrder];
  for (int d = 0; d < order; d++) q[d] = silk_float_to_int32_round(v[d] * 32768.f);
  silk_nlsf_spread(q, cb->min_spacing, order);
  for (int d = 0; d < order; d++) out[d] = static_cast<float>(q[d]) / 32768.f;
}

}  // namespace

// Turns four gains into indices on a logarithmic scale and overwrites them with the gains those
// indices stand for. *last carries the level from subframe to subframe and on to the next call.
void silk_gains_quant(int32_t ind[4], int32_t gains_q16[4], int32_t* last, int conditional) {
  for (int k = 0; k < 4; k++) {
    // Maps log2 in Q7 to a level: a Q16 gain of 2^24 has log 3072, and (3072 - 2176) x 2420 /
    // 65536 gives level 33. The way back below gives 3069, slightly under the input.
    int32_t i = smulwb(2420, silk_log2_q7(gains_q16[k]) - 2176);
    // The mapping rounds down, so a falling gain is moved one level back up, towards the previous
    // one; this damps small flutter.
    if (i < *last) i++;
    if (k == 0 && !conditional) {
      i = i < 0 ? 0 : (i > 63 ? 63 : i);
      // Even an absolute index may fall at most 4 levels, the same limit as for the deltas.
      if (i < *last - 4) i = *last - 4;
      *last = i;
      ind[k] = i;
    } else {
      int32_t delta = i - *last;
      delta = delta < -4 ? -4 : (delta > 40 ? 40 : delta);
      *last += delta;
      // Deltas from -4 to 40 are stored as 0 to 44.
      ind[k] = delta + 4;
    }
    int32_t log_q7 = smulwb(1774673, *last) + 2176;
    // 3967 is just under 31 in Q7, so the gain stays below 2^31 and fits a signed 32-bit value.
    if (log_q7 > 3967) log_q7 = 3967;
    gains_q16[k] = silk_exp2_q7(log_q7);
  }
}

// Runs after silk_find_pred_coefs, whose residual energies and LTP gain it uses, and replaces the
// float gains with their quantised values.
void silk_process_gains(silk_encoder_state* s, silk_frame_control* c) {
  if (c->signal_type == kSilkVoiced) {
    // A strong long-term predictor allows smaller gains: the factor is 0.75 at an LTP gain of 12
    // dB and tends to 0.5 above it.
    const float f = 1.f - 0.5f * silk_sigmoid_f(0.25f * (c->ltp_gain - 12.f));
    for (float& g : c->gains) g *= f;
  }
  const float inv_max =
      std::exp2(0.33f * (21.f - c->current_snr_db)) / static_cast<float>(s->subfr_length);
  int32_t q16[4];
  for (int k = 0; k < 4; k++) {
    // Keeps the gain from falling too far below the residual's level. At a target of 21 dB the
    // added term is the mean residual power; each 3 dB more roughly halves it.
    float g = std::sqrt(c->gains[k] * c->gains[k] + c->res_nrg[k] * inv_max);
    // 32767 x 65536 still fits int32_t, so the conversion below cannot overflow.
    if (g > 32767.f) g = 32767.f;
    c->gains[k] = g;
    q16[k] = static_cast<int32_t>(g * 65536.f);
  }
  // The first frame of a packet codes its first gain as an absolute index; later frames continue
  // from the level before.
  silk_gains_quant(c->gain_index, q16, &s->shape.last_gain_index, s->frames_in_payload > 0);
  for (int k = 0; k < 4; k++) {
    c->gains_q16[k] = q16[k];
    c->gains[k] = static_cast<float>(q16[k]) / 65536.f;
  }
  // Must be settled before the offset lookup below, which depends on it.
  if (c->signal_type == kSilkVoiced) c->offset_type = c->ltp_gain + c->input_tilt > 1.f ? 0 : 1;
  const float offset = silk_quantisation_offsets_q10[c->signal_type][c->offset_type];
  c->lambda = 1.2f - 0.05f * static_cast<float>(s->del_dec_states) - 0.3f * s->speech_activity -
              0.2f * c->input_quality - 0.1f * c->coding_quality + 1.5f * offset / 1024.f;
}

// Multi-stage search; returns the chosen path in indices and the decoded, stabilised NLSFs in nlsf.
void silk_nlsf_msvq_encode(int32_t* indices, float* nlsf, const silk_nlsf_codebook_float* cbf,
                           const float* prev, const float* w, float mu, float mu_fluc,
                           int survivors, int order, int no_fluc) {
  const silk_nlsf_codebook* cb = cbf->cb;
  // Survivor residuals, rates and paths of the last stage and of the one being searched; the two
  // swap roles after each stage.
  float res_buf[2][kMaxSurvivors][kSilkMaxOrder];
  float rate_buf[2][kMaxSurvivors] = {};
  int path_buf[2][kMaxSurvivors][kSilkMaxNlsfStages];
  float(*res)[kSilkMaxOrder] = res_buf[0];
  float(*res_new)[kSilkMaxOrder] = res_buf[1];
  float* rate = rate_buf[0];
  float* rate_new = rate_buf[1];
  int(*path)[kSilkMaxNlsfStages] = path_buf[0];
  int(*path_new)[kSilkMaxNlsfStages] = path_buf[1];
  float rd[kMaxSurvivors];
  // The unquantised NLSFs are the starting residual; nlsf itself is overwritten with the decoded
  // result at the end.
  std::memcpy(res[0], nlsf, sizeof(float) * static_cast<size_t>(order));
  int prev_surv = 1;
  const int min_surv = survivors / 2;
  for (int s = 0; s < cb->stages; s++) {
    const int nv = cb->stage[s][1];
    const int first = cb->stage[s][3];
    // A stage cannot yield more candidates than survivors times vectors: one survivor and 8
    // vectors leave 8 even when 16 are allowed.
    int cur = prev_surv * nv < survivors ? prev_surv * nv : survivors;
    float best_rd[kMaxSurvivors];
    int best_ix[kMaxSurvivors];
    int filled = 0;
    for (int n = 0; n < prev_surv; n++) {
      float stage_rd[kMaxStageVectors];
      silk_nlsf_stage_rd(stage_rd, res[n], &cbf->vectors_t[first * order], w, order, nv, mu,
                         rate[n], &cbf->rates[first]);
      for (int i = 0; i < nv; i++) {
        const float v = stage_rd[i];
        // Once the list is full, a candidate no better than the last entry is passed over;
        // otherwise it replaces that entry and moves up to its place.
        if (filled == cur && !(v < best_rd[cur - 1])) continue;
        int pos = filled < cur ? filled : cur - 1;
        while (pos > 0 && v < best_rd[pos - 1]) {
          best_rd[pos] = best_rd[pos - 1];
          best_ix[pos] = best_ix[pos - 1];
          pos--;
        }
        best_rd[pos] = v;
        // Packs survivor and vector into one number. With 16 vectors, 35 unpacks below to survivor
        // 2 and vector 3.
        best_ix[pos] = n * nv + i;
        if (filled < cur) filled++;
      }
    }
    cur = filled;
    // Drops candidates far behind the best but keeps at least half the allowed number. With 16
    // survivors the cut is at 2.6 times the best cost.
    while (cur > min_surv && cur > 1 &&
           best_rd[cur - 1] > (1.f + 0.1f * static_cast<float>(survivors)) * best_rd[0]) {
      cur--;
    }
    for (int m = 0; m < cur; m++) {
      const int n = s == 0 ? 0 : best_ix[m] / nv;
      const int i = best_ix[m] % nv;
      const float* vec = &cbf->vectors[(first + i) * order];
      // Several new survivors may descend from the same old one, so results go to the second
      // buffer while the first is still being read.
      for (int d = 0; d < order; d++) res_new[m][d] = res[n][d] - vec[d];
      rate_new[m] = rate[n] + cbf->rates[first + i];
      std::memcpy(path_new[m], path[n], sizeof(int) * static_cast<size_t>(s));
      path_new[m][s] = i;
      rd[m] = best_rd[m];
    }
    std::swap(res, res_new);
    std::swap(rate, rate_new);
    std::swap(path, path_new);
    prev_surv = cur;
  }
  int best = 0;
  // The list is sorted, so without the fluctuation term entry 0 is the best. With it, survivors
  // are decoded and charged for their weighted distance from the previous frame, which favours a
  // steady spectrum.
  if (!no_fluc) {
    float best_score = 0;
    for (int m = 0; m < prev_surv; m++) {
      float dec[kSilkMaxOrder];
      decode_path(dec, cbf, path[m], order);
      float f = 0;
      for (int d = 0; d < order; d++) f += w[d] * (dec[d] - prev[d]) * (dec[d] - prev[d]);
      const float score = rd[m] + mu_fluc * f;
      if (m == 0 || score < best_score) {
        best_score = score;
        best = m;
      }
    }
  }
  for (int st = 0; st < cb->stages; st++) indices[st] = path[best][st];
  decode_path(nlsf, cbf, path[best], order);
}

// Interpolates NLSFs on the Q15 grid: prev + ((cur - prev) x k) >> 2.
void silk_interpolate_nlsf_f(float* out, const float* prev, const float* cur, int k, int order) {
  for (int i = 0; i < order; i++) {
    const int32_t p = silk_float_to_int32_round(prev[i] * 32768.f);
    const int32_t q = silk_float_to_int32_round(cur[i] * 32768.f);
    // The shift rounds down for negative steps too: a product of -3 gives -1, not 0. k = 4 returns
    // cur exactly, on the Q15 grid.
    out[i] = static_cast<float>(p + (((q - p) * k) >> 2)) / 32768.f;
  }
}

// Builds float copies of the four codebooks on the first call and returns a pointer that stays
// valid until the program ends. order must be 10 or 16, and signal_type 0 or 1 as it is used as an
// index.
const silk_nlsf_codebook_float* silk_nlsf_codebook_float_for(int order, int signal_type) {
  struct Tables {
    silk_nlsf_codebook_float cb[2][2];
    std::vector<float> vectors[2][2], rates[2][2], vectors_t[2][2];
    Tables() {
      for (int o = 0; o < 2; o++) {
        const int ord = o ? 16 : 10;
        for (int t = 0; t < 2; t++) {
          const silk_nlsf_codebook* c = silk_nlsf_codebook_for(ord, t);
          const int16_t* rq5 = o ? (t == kSilkVoiced ? silk_nlsf_cb_order16_voiced_rates_q5
                                                     : silk_nlsf_cb_order16_unvoiced_rates_q5)
                                 : (t == kSilkVoiced ? silk_nlsf_cb_order10_voiced_rates_q5
                                                     : silk_nlsf_cb_order10_unvoiced_rates_q5);
          // The last stage's first vector plus its size is the total over all stages.
          const int count = c->stage[c->stages - 1][3] + c->stage[c->stages - 1][1];
          for (int i = 0; i < count * ord; i++)
            vectors[o][t].push_back(static_cast<float>(c->vectors[i]) / 32768.f);
          for (int i = 0; i < count; i++) rates[o][t].push_back(static_cast<float>(rq5[i]) / 32.f);
          // Each stage also transposed (order rows of its vectors) for the stage search.
          vectors_t[o][t].resize(vectors[o][t].size());
          for (int st = 0; st < c->stages; st++) {
            const int nv = c->stage[st][1], first = c->stage[st][3];
            for (int i = 0; i < nv; i++) {
              // In a stage with first = 0 and 8 vectors of order 10, element 2 of vector 3 moves
              // from 32 to 2 x 8 + 3 = 19.
              for (int d = 0; d < ord; d++)
                vectors_t[o][t][first * ord + d * nv + i] = vectors[o][t][(first + i) * ord + d];
            }
          }
          // These pointers refer to the vectors' storage, so they are taken after the last
          // push_back, which could have moved it.
          cb[o][t] = {c, vectors[o][t].data(), rates[o][t].data(), vectors_t[o][t].data()};
        }
      }
    }
  };
  static const Tables tables;
  return &tables.cb[order == 16][signal_type];
}

// Quantises nlsf in place and derives both predictors from the result. It reads prev_nlsf, so
// silk_find_pred_coefs may update that only afterwards.
void silk_process_nlsfs(silk_encoder_state* s, silk_frame_control* c, float* nlsf) {
  const int order = s->order;
  float mu, mu_fluc;
  if (c->signal_type == kSilkVoiced) {
    mu = 0.002f - 0.001f * s->speech_activity;
    mu_fluc = 0.1f - 0.05f * s->speech_activity;
  } else {
    mu = 0.005f - 0.004f * s->speech_activity;
    mu_fluc = 0.2f - 0.1f * (s->speech_activity + c->sparseness);
  }
  float w[kSilkMaxOrder];
  // Weights are taken from the unquantised values, before the encoder overwrites them.
  laroia_weights(w, nlsf, order);
  const bool interp = s->use_interp_nlsfs && c->nlsf_interp_q2 < 4;
  if (interp) {
    float n0[kSilkMaxOrder], w0[kSilkMaxOrder];
    silk_interpolate_nlsf_f(n0, s->predict.prev_nlsf, nlsf, c->nlsf_interp_q2, order);
    laroia_weights(w0, n0, order);
    // An error in nlsf reaches the first half scaled by f and its energy by f squared: at
    // interpolation 2 the first half's weights count a quarter.
    const float f = static_cast<float>(c->nlsf_interp_q2) / 4.f;
    for (int i = 0; i < order; i++) w[i] = 0.5f * (w[i] + f * f * w0[i]);
  }
  // The flag for the first frame after a reset turns the fluctuation term off, since there is no
  // real previous spectrum to stay close to.
  silk_nlsf_msvq_encode(c->nlsf_index, nlsf, s->nlsf_cb_float[c->signal_type], s->predict.prev_nlsf,
                        w, mu, mu_fluc, s->nlsf_survivors, order, s->first_frame_after_reset);
  silk_nlsf_to_lpc_stable_f(c->pred_coef[1], nlsf, order);
  if (interp) {
    float n0[kSilkMaxOrder];
    // Interpolated again, this time from the quantised values, so that the first half's predictor
    // follows from the coded indices.
    silk_interpolate_nlsf_f(n0, s->predict.prev_nlsf, nlsf, c->nlsf_interp_q2, order);
    silk_nlsf_to_lpc_stable_f(c->pred_coef[0], n0, order);
  } else {
    std::memcpy(c->pred_coef[0], c->pred_coef[1], sizeof(float) * static_cast<size_t>(order));
  }
}

// Picks one codebook for the whole frame and one vector per subframe by weighted error plus rate,
// then replaces taps with the chosen vectors.
void silk_quant_ltp_gains(float taps[20], int32_t indices[4], int32_t* periodicity,
                          const float weights[4 * 25], float mu, int low_complexity) {
  static const int16_t* const kCodebooks[3] = {silk_ltp_codebook_periodicity0_q14,
                                               silk_ltp_codebook_periodicity1_q14,
                                               silk_ltp_codebook_periodicity2_q14};
  static constexpr int kSizes[3] = {10, 20, 40};
  // The three codebooks share one rate table; the offsets are the running totals of the sizes, 0,
  // 10 and 10 + 20.
  static constexpr int kRateOffset[3] = {0, 10, 30};
  // Each codebook's taps as the analysis sees them, transposed (five rows of its vectors).
  struct Scaled {
    // Rows are 40 wide for the smaller codebooks too, which is why the cost call passes 40 as the
    // stride.
    float taps[3][5][40];
    Scaled() {
      for (int cbi = 0; cbi < 3; cbi++) {
        for (int v = 0; v < kSizes[cbi]; v++) {
          for (int j = 0; j < 5; j++)
            taps[cbi][j][v] = static_cast<float>(kCodebooks[cbi][5 * v + j]) * kLtpScale;
        }
      }
    }
  };
  static const Scaled scaled;
  float best_total = 0;
  int best_cb = -1;
  int32_t best_ix[4] = {};
  for (int cbi = 0; cbi < 3; cbi++) {
    float total = 0;
    int32_t ix[4];
    float rate_cost[40];
    // Rates are in Q6, so 64 costs one mu.
    for (int v = 0; v < kSizes[cbi]; v++)
      rate_cost[v] = mu * static_cast<float>(silk_ltp_gain_rates_q6[kRateOffset[cbi] + v]) / 64.f;
    for (int k = 0; k < 4; k++) {
      float cost[40];
      silk_ltp_vq_costs(cost, &taps[5 * k], &weights[25 * k], &scaled.taps[cbi][0][0], 40,
                        rate_cost, kSizes[cbi]);
      float best = 0;
      ix[k] = 0;
      for (int v = 0; v < kSizes[cbi]; v++) {
        if (v == 0 || cost[v] < best) {
          best = cost[v];
          ix[k] = v;
        }
      }
      total += best;
    }
    // A strict comparison keeps the earlier, smaller codebook on a tie.
    if (best_cb < 0 || total < best_total) {
      best_total = total;
      best_cb = cbi;
      std::memcpy(best_ix, ix, sizeof(ix));
    }
    // In low-complexity mode a total already under the tabulated average, compared in Q14, ends
    // the search before the larger codebooks are tried.
    if (low_complexity && total * 16384.f < static_cast<float>(silk_ltp_gain_middle_avg_rd_q14[0]))
      break;
  }
  *periodicity = best_cb;
  // From here the taps are the coded ones, so the residual computed in silk_find_pred_coefs
  // includes their quantisation error.
  for (int k = 0; k < 4; k++) {
    indices[k] = best_ix[k];
    for (int j = 0; j < 5; j++)
      taps[5 * k + j] = static_cast<float>(kCodebooks[best_cb][5 * best_ix[k] + j]) * kLtpScale;
  }
}
