// SILK encoder pitch analysis: whitening of the last 42 ms, a three-stage lag search (4 kHz,
// 8 kHz, full rate) and the voiced / unvoiced decision.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "silk/silk_enc_dsp.h"
#include "silk/silk_enc_simd.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_fixed.h"
#include "silk/silk_tables.h"

using namespace silk;

namespace {

constexpr int kPitchFrameMs = 40;
// 960 samples, the 40 ms frame at 24 kHz.
constexpr int kMaxPitchFrame = kPitchFrameMs * 24;

// Float decimation by two with all-pass pairs; the states start at 0.
void decimate2(float* out, const float* in, int n, bool two_section) {
  float se0 = 0, se1 = 0, so0 = 0, so1 = 0;
  // First-order all-pass with one state. A constant input x settles at s = x and y = x, so it
  // passes at unit gain, and the average of the two branches below keeps that level.
  auto section = [](float x, float& s, float a) {
    const float y = s + a * (x - s);
    s = x + a * (x - s);
    return y;
  };
  for (int i = 0; i < n / 2; i++) {
    // Even and odd samples run through separate all-pass branches with their own states; averaging
    // the branches gives the low-pass output at half the rate.
    float e = in[2 * i], o = in[2 * i + 1];
    if (two_section) {
      e = section(section(e, se0, 0.24566650390625f), se1, 0.819732666015625f);
      o = section(section(o, so0, 0.064666748046875f), so1, 0.508514404296875f);
    } else {
      e = section(e, se0, 0.780487060546875f);
      o = section(o, so0, 0.28900146484375f);
    }
    out[i] = 0.5f * (e + o);
  }
}

// Low-quality fixed-point down-samplers (3:2 and 3:1): second-order AR, then FIR interpolation.
void down_lq(int16_t* out, const int16_t* in, int n, bool two_thirds) {
  const int16_t* t = two_thirds ? silk_resampler_down_lq_2_3 : silk_resampler_down_lq_1_3;
  // History the FIR needs from the previous chunk. It reads up to b[4] for 3:2 and b[5] for 3:1,
  // so the last group of a chunk reaches into these extra entries.
  const int carry = two_thirds ? 4 : 6;
  int32_t buf[480 + 6] = {};
  int32_t s0 = 0, s1 = 0;
  int o = 0;
  while (n > 0) {
    // 480 is a multiple of 3, so a full chunk leaves no partial group behind. The 12 kHz frame is
    // one chunk and the 24 kHz frame is two; both give 320 outputs.
    const int chunk = n < 480 ? n : 480;
    for (int i = 0; i < chunk; i++) {
      // The recursion runs on samples with 8 extra fraction bits. The shift by 2 below makes
      // smulwb, which drops 16 bits, act as a Q14 multiply.
      const int32_t v = add32(s0, lshift32(in[i], 8));
      buf[carry + i] = v;
      const int32_t v4 = lshift32(v, 2);
      s0 = add32(s1, smulwb(v4, t[0]));
      s1 = smulwb(v4, t[1]);
    }
    const int32_t* b = buf;
    for (int i = 0; i + 3 <= chunk; i += 3, b += 3) {
      if (two_thirds) {
        int32_t r =
            smulwb(b[0], 4697) + smulwb(b[1], 10739) + smulwb(b[2], 8276) + smulwb(b[3], 1567);
        // 8 bits from the input and 14 from the coefficients, less the 16 that smulwb drops, leave
        // the 6 removed here.
        out[o++] = sat16(rshift_round(r, 6));
        // The second output of the group uses the same taps mirrored and one sample later, which
        // places it 1.5 input samples after the first.
        r = smulwb(b[1], 1567) + smulwb(b[2], 8276) + smulwb(b[3], 10739) + smulwb(b[4], 4697);
        out[o++] = sat16(rshift_round(r, 6));
      } else {
        const int32_t r =
            smulwb(b[0] + b[5], t[2]) + smulwb(b[1] + b[4], t[3]) + smulwb(b[2] + b[3], t[4]);
        out[o++] = sat16(rshift_round(r, 6));
      }
    }
    // Keeps the newest values as history for the next chunk; memmove because the two ranges
    // overlap when a chunk is shorter than the history.
    std::memmove(buf, &buf[chunk], sizeof(int32_t) * static_cast<size_t>(carry));
    in += chunk;
    n -= chunk;
  }
}

// Gives 320 samples, 40 ms at 8 kHz, whatever the input rate. Input at 8 kHz is copied and 16 kHz
// is halved in float, while the other rates pass through 16-bit samples because their down-sampler
// is fixed point.
void to_8khz(float* out, const float* res, int fs_khz, int complexity) {
  const int n = kPitchFrameMs * fs_khz;
  if (fs_khz == 8) {
    std::memcpy(out, res, sizeof(float) * static_cast<size_t>(n));
  } else if (fs_khz == 16) {
    decimate2(out, res, n, complexity == 2);
  } else {
    int16_t in16[kMaxPitchFrame], out16[320];
    for (int i = 0; i < n; i++) in16[i] = silk_float_to_int16(res[i]);
    down_lq(out16, in16, n, fs_khz == 12);
    for (int i = 0; i < 320; i++) out[i] = out16[i];
  }
}

}  // namespace

// Returns 0 with four lags when the frame is voiced and 1 with cleared outputs when it is not. res
// must hold 40 ms, of which the first 20 ms serve as history for the lags. On entry *ltp_corr
// still holds the previous frame's correlation, which weighs the pull towards prev_lag.
int silk_pitch_analysis_core(const float* res, int32_t lags[4], int32_t* lag_index,
                             int32_t* contour_index, float* ltp_corr, int prev_lag, float thr1,
                             float thr2, int fs_khz, int complexity) {
  // Clearing *ltp_corr matters beyond this frame: the next call reads it, and a zero switches off
  // the bias towards the previous lag.
  auto unvoiced = [&]() {
    std::memset(lags, 0, sizeof(int32_t) * 4);
    *ltp_corr = 0;
    *lag_index = 0;
    *contour_index = 0;
    return 1;
  };
  float s8[320], s4[160];
  to_8khz(s8, res, fs_khz, complexity);
  decimate2(s4, s8, 320, complexity == 2);
  // Runs downwards so that each sum uses the unmodified neighbour: 1, 1, 1 becomes 1, 2, 2.
  // Running upwards would accumulate to 1, 2, 3.
  for (int i = 159; i > 0; i--) s4[i] += s4[i - 1];

  // Stage 1 at 4 kHz, lags 8..72.
  constexpr int kMin4 = 8, kMax4 = 72;
  float c[kMax4 + 1] = {};
  // Two targets of 10 ms, starting at s4[80] and s4[120]; the longest lag, 72, reaches back to
  // s4[8] at the earliest.
  for (int t = 0; t < 2; t++) {
    const float* target = &s4[80 + 40 * t];
    const float* basis = target - kMin4;
    double energy = silk_energy_f(basis, 40);
    double xc[kMax4 - kMin4 + 1];
    silk_inner_products_back_f(xc, target, basis, 40, kMax4 - kMin4 + 1);
    for (int d = kMin4; d <= kMax4; d++) {
      // Dividing by the basis energy stops loud stretches from winning on level alone; the added
      // constant damps lags over quiet stretches and keeps the root above zero.
      c[d] += static_cast<float>(xc[d - kMin4] / std::sqrt(energy + 160000.0));
      // Slides the 40-sample energy back by one: the sample that enters at the front is added and
      // the one that leaves at the end is subtracted. The pointer has to move first.
      basis--;
      energy +=
          static_cast<double>(basis[0]) * basis[0] - static_cast<double>(basis[40]) * basis[40];
    }
  }
  // A mild preference for short lags over their multiples: lag 72 loses about 1.8 percent and lag
  // 8 about 0.2 percent.
  for (int d = kMax4; d >= kMin4; d--) c[d] -= c[d] * static_cast<float>(d) / 4096.f;
  const int keep = 4 + 2 * complexity;
  int idx[kMax4 - kMin4 + 1];
  float val[kMax4 - kMin4 + 1];
  int count = 0;
  for (int d = kMin4; d <= kMax4; d++) {
    // Insertion into the sorted list of the best `keep` values (decreasing; ties keep the earlier).
    int pos = count < keep ? count : keep;
    if (count >= keep && !(c[d] > val[keep - 1])) continue;
    while (pos > 0 && c[d] > val[pos - 1]) {
      // With a full list pos starts one past the end, so the first step moves nothing and the last
      // entry is simply overwritten.
      if (pos < keep) {
        val[pos] = val[pos - 1];
        idx[pos] = idx[pos - 1];
      }
      pos--;
    }
    val[pos] = c[d];
    idx[pos] = d;
    if (count < keep) count++;
  }
  const float cmax = val[0];
  const double e_target = silk_energy_f(&s4[80], 80);
  // If both halves have equal energy and repeat perfectly, cmax squared is near twice e_target.
  // The limit of a sixteenth therefore drops frames whose correlation is below roughly 0.18, and
  // the 1000 drops near silence.
  if (cmax * cmax < (1000.0 + e_target) / 16.0) return unvoiced();

  // Stage 2 at 8 kHz around the candidates.
  constexpr int kMin8 = 16, kMax8 = 144;
  bool mark[kMax8 + 2] = {};
  // The list is in decreasing order, so the first value under the threshold ends the loop.
  for (int i = 0; i < count && val[i] > thr1 * cmax; i++) {
    // A lag of 30 at 4 kHz marks 59, 60 and 61 at 8 kHz, covering the rounding of the coarser
    // grid. At the top, lag 72 marks 143 and 144 but not 145.
    const int d = 2 * idx[i];
    for (int e = d - 1; e <= d + 1; e++) {
      if (e >= kMin8 && e <= kMax8) mark[e] = true;
    }
  }
  const int nb_cb = complexity > 0 ? 11 : 3;
  float c2[4][kMax8 + 8 + 1] = {};
  for (int k = 0; k < 4; k++) {
    const float* target = &s8[160 + 40 * k];
    const double et = silk_energy_f(target, 40);
    // Every lag a contour reaches from a marked search lag.
    bool needed[kMax8 + 8 + 1] = {};
    for (int base = kMin8; base <= kMax8; base++) {
      if (!mark[base]) continue;
      for (int j = 0; j < nb_cb; j++) {
        const int d = base + silk_pitch_contour_8khz[k][j];
        if (d >= kMin8 - 2 && d <= kMax8 + 8) needed[d] = true;
      }
    }
    // Runs of needed lags at a time.
    for (int d = kMin8 - 2; d <= kMax8 + 8;) {
      if (!needed[d]) {
        d++;
        continue;
      }
      int end = d;
      while (end + 1 <= kMax8 + 8 && needed[end + 1]) end++;
      double cc[kMax8 + 8 + 1], eb[kMax8 + 8 + 1];
      silk_inner_products_back_f(cc, target, target - d, 40, end - d + 1);
      silk_energies_back_f(eb, target - d, 40, end - d + 1);
      for (int l = d; l <= end; l++) {
        // The score is a squared correlation, between 0 and 1, so a negative correlation must be
        // dropped before squaring; its entry stays 0.
        if (cc[l - d] > 0) {
          c2[k][l] = static_cast<float>(cc[l - d] * cc[l - d] / (eb[l - d] * et + 1.1920929e-7));
        }
      }
      d = end + 1;
    }
  }
  float prev8 = 0;
  if (prev_lag > 0) {
    prev8 = fs_khz == 12   ? prev_lag * 2.f / 3.f
            : fs_khz == 16 ? prev_lag / 2.f
            : fs_khz == 24 ? prev_lag / 3.f
                           : prev_lag;
  }
  int best_d = -1, best_j = 0;
  float best_biased = -1000.f, best_cc = 0;
  for (int d = kMin8; d <= kMax8; d++) {
    if (!mark[d]) continue;
    float cc_best = -1000.f;
    int jbest = 0;
    for (int j = 0; j < nb_cb; j++) {
      float sum = 0;
      for (int k = 0; k < 4; k++) {
        const int l = d + silk_pitch_contour_8khz[k][j];
        if (l >= 0 && l <= kMax8 + 8) sum += c2[k][l];
      }
      if (sum > cc_best) {
        cc_best = sum;
        jbest = j;
      }
    }
    const float ccmax = cc_best > 0 ? cc_best : 0;
    // The sum over four subframes is at most about 4, and each doubling of the lag costs 0.8 of
    // it, so a longer lag must correlate clearly better.
    float biased = ccmax - 0.8f * std::log2(static_cast<float>(d));
    if (prev8 > 0) {
      // Distance from the previous lag in octaves. One octave away costs 0.8 x 1 / 1.5, about 0.53
      // times the old correlation; the penalty levels off below 0.8 times it, so a real pitch jump
      // can still win.
      const float dl = std::log2(static_cast<float>(d)) - std::log2(prev8);
      const float dd = dl * dl;
      biased -= 0.8f * *ltp_corr * dd / (dd + 0.5f);
    }
    // The mean squared correlation per subframe must exceed thr2 squared: with thr2 = 0.4 the sum
    // has to pass 0.64.
    if (biased > best_biased && ccmax > 4.f * thr2 * thr2 &&
        silk_pitch_contour_8khz[0][jbest] <= kMin8) {
      best_biased = biased;
      best_d = d;
      best_j = jbest;
      best_cc = ccmax;
    }
  }
  if (best_d < 0) return unvoiced();
  *ltp_corr = std::sqrt(best_cc / 4.f);

  if (fs_khz == 8) {
    for (int k = 0; k < 4; k++) lags[k] = best_d + silk_pitch_contour_8khz[k][best_j];
    *lag_index = best_d - kMin8;
    *contour_index = best_j;
    return 0;
  }

  // Stage 3 at the full rate.
  const int min_lag = 2 * fs_khz, max_lag = 18 * fs_khz;
  // Converts the 8 kHz lag to the full rate; at 12 kHz halves round up, so 41 becomes 62.
  int lag = fs_khz == 12 ? (3 * best_d + 1) / 2 : fs_khz == 16 ? 2 * best_d : 3 * best_d;
  lag = lag < min_lag ? min_lag : (lag > max_lag ? max_lag : lag);
  const int start = lag - 2 > min_lag ? lag - 2 : min_lag;
  const int end = lag + 2 < max_lag ? lag + 2 : max_lag;
  const int sub = 5 * fs_khz;
  const int nb3 = silk_pitch_stage3_contour_subset[complexity][1];
  const int first3 = silk_pitch_stage3_contour_subset[complexity][2];
  const float* frame = res + 20 * fs_khz;
  // Correlations and energies per subframe for every lag the contours can reach.
  constexpr int kMaxSpan = 5 + 40;
  double xc[4][kMaxSpan], en[4][kMaxSpan];
  int lo[4];
  // Each subframe covers one lag range wide enough for the five start lags and the lowest and
  // highest contour offsets. The contours then share these sums instead of computing their own,
  // and lo[k] is the lag stored at index 0.
  for (int k = 0; k < 4; k++) {
    int mn = 1000, mx = -1000;
    for (int j = first3; j < first3 + nb3; j++) {
      mn = std::min(mn, static_cast<int>(silk_pitch_contour[k][j]));
      mx = std::max(mx, static_cast<int>(silk_pitch_contour[k][j]));
    }
    lo[k] = start + mn;
    const float* target = frame + k * sub;
    silk_inner_products_back_f(xc[k], target, target - lo[k], sub, end + mx - lo[k] + 1);
    silk_energies_back_f(en[k], target - lo[k], sub, end + mx - lo[k] + 1);
    for (int l = lo[k]; l <= end + mx; l++) {
      const double eb = en[k][l - lo[k]];
      en[k][l - lo[k]] = eb < 0.001 ? 0.001 : eb;
    }
  }
  float best_val = -1.f;
  int lag3 = -1, j3 = 0;
  for (int d = start; d <= end; d++) {
    for (int j = first3; j < first3 + nb3; j++) {
      double e = 1.1920929e-7, x = 0;
      for (int k = 0; k < 4; k++) {
        const int i = d + silk_pitch_contour[k][j] - lo[k];
        e += en[k][i];
        x += xc[k][i];
      }
      float v = 0;
      if (x > 0) {
        // Contours far from number 17 are marked down, more so at short lags: ten away at lag 100
        // costs 5 percent.
        const float dj = static_cast<float>(j - 17);
        v = static_cast<float>(x * x / e) * (1.f - 0.05f / static_cast<float>(d) * dj * dj);
      }
      if (v > best_val && d + silk_pitch_contour[0][j] <= max_lag) {
        best_val = v;
        lag3 = d;
        j3 = j;
      }
    }
  }
  // best_val starts at -1, so even a score of 0 is accepted; this is reached when the first
  // subframe's lag is over the maximum for all candidates.
  if (lag3 < 0) return unvoiced();
  for (int k = 0; k < 4; k++) lags[k] = lag3 + silk_pitch_contour[k][j3];
  *lag_index = lag3 - min_lag;
  *contour_index = j3;
  return 0;
}

// Whitens x into res with a predictor fitted to the newest win samples, then searches the residual
// for pitch. It sets the lags and signal type that silk_find_pred_coefs works from.
void silk_find_pitch_lags(silk_encoder_state* s, silk_frame_control* c, float* res,
                          const float* x) {
  const int buf_len = 2 * s->frame_length + s->la_pitch;
  const int win = s->predict.pitch_lpc_win_length;
  const float* x_win = x + buf_len - win;
  float wsig[24 * 24];
  // The window rises over la_pitch samples, stays flat over mid and falls over la_pitch, so win
  // must be at least twice la_pitch and at most the 576 entries of wsig.
  silk_apply_sine_window_f(wsig, x_win, 1, s->la_pitch);
  const int mid = win - 2 * s->la_pitch;
  std::memcpy(&wsig[s->la_pitch], &x_win[s->la_pitch], sizeof(float) * static_cast<size_t>(mid));
  silk_apply_sine_window_f(&wsig[s->la_pitch + mid], &x_win[s->la_pitch + mid], 2, s->la_pitch);

  float r[kSilkMaxOrder + 1];
  const int order = s->pitch_lpc_order;
  silk_autocorr_f(r, wsig, win, order);
  // Raising lag 0 by 0.1 percent acts as a small noise floor and keeps the recursion well
  // conditioned for nearly pure tones.
  r[0] *= 1.001f;
  float refl[kSilkMaxOrder];
  const float res_nrg = silk_schur_f(refl, r, order);
  // The floor of 1 keeps the division defined for a silent frame.
  c->pred_gain = r[0] / (res_nrg > 1.f ? res_nrg : 1.f);
  float a[kSilkMaxOrder] = {};
  silk_k2a_f(a, refl, order);
  silk_bw_expand_f(a, order, 0.99f);
  silk_lpc_analysis_filter_f(res, a, x, buf_len, order);

  // The limit drops with speech activity and tilt and rises after an unvoiced frame, which makes
  // the decision sticky. With order 16, activity 1 and tilt 0 it is 0.286 after a voiced frame and
  // 0.436 after an unvoiced one.
  const float thr2 = 0.45f - 0.004f * static_cast<float>(order) - 0.1f * s->speech_activity +
                     0.15f * static_cast<float>(s->prev_signal_type) - 0.1f * c->input_tilt;
  const float thr1 = static_cast<float>(s->pitch_threshold_q16) / 65536.f;
  c->signal_type =
      silk_pitch_analysis_core(res, c->pitch_lags, &c->lag_index, &c->contour_index, &s->ltp_corr,
                               s->prev_lag, thr1, thr2, s->fs_khz, s->pitch_complexity);
}
