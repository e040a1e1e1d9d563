/*
 * Fills in for lost SILK frames and smooths the way back. silk_conceal either learns pitch,
 * predictor and gains from a good frame or extrapolates a lost one from them; silk_comfort_noise
 * learns the background from frames without voice activity and adds it to lost ones;
 * silk_conceal_glue ramps up a good frame that follows a loss. All three hinge on loss_count,
 * which is raised here but not cleared, so the decoder must zero it for a good frame. For a lost
 * frame silk_conceal has to run first, since the other two expect the raised count.
 */
#include "silk/silk_conceal.h"

#include <cstring>

#include "silk/silk_fixed.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

using namespace silk;

namespace {
// A Qn value is the real number times 2^n: 64880 in Q16 is about 0.99, the gain limits in Q14 are
// 0.7 and 0.95, the noise floor is 0.2 and the drift is 0.01.
constexpr int32_t kBwExpandQ16 = 64880;
constexpr int32_t kLtpGainMinQ14 = 11469;
constexpr int32_t kLtpGainMaxQ14 = 15565;
constexpr int32_t kRandScaleFloorQ14 = 3277;
constexpr int32_t kPitchDriftQ16 = 655;
constexpr int kMaxLagMs = 18;
// Must stay a power of two, because kRandBuf - 1 serves as an index mask.
constexpr int kRandBuf = 128;
constexpr int32_t kCngNlsfSmoothQ16 = 16348;
constexpr int32_t kCngGainSmoothQ16 = 4634;
constexpr int32_t kCngSeed = 3176576;

// Five-tap pitch prediction centred on lag_ptr[-2]. Q16 history times Q14 taps, shifted down by
// 16, gives Q14.
inline int32_t ltp_predict(const int32_t* lag_ptr, const int16_t* b) {
  int32_t pred = smulwb(lag_ptr[0], b[0]);
  pred = smlawb(pred, lag_ptr[-1], b[1]);
  pred = smlawb(pred, lag_ptr[-2], b[2]);
  pred = smlawb(pred, lag_ptr[-3], b[3]);
  return smlawb(pred, lag_ptr[-4], b[4]);
}
}  // namespace

void silk_conceal_reset(silk_dec_state* s) { s->plc.pitch_lag_q8 = s->frame_length >> 1; }

void silk_conceal(silk_dec_state* s, silk_dec_params* p, int16_t* frame, int lost) {
  if (s->fs_khz != s->plc.fs_khz) {
    silk_conceal_reset(s);
    s->plc.fs_khz = s->fs_khz;
  }
  if (lost) {
    silk_conceal_frame(s, p, frame);
    // Raised after the frame is built, so silk_conceal_frame sees 0 on the first loss and picks
    // its first-loss settings.
    s->loss_count++;
  } else {
    silk_conceal_update(s, p);
  }
}

void silk_conceal_update(silk_dec_state* s, const silk_dec_params* p) {
  silk_conceal_state* plc = &s->plc;
  s->prev_signal_type = p->signal_type;
  int32_t ltp_gain = 0;
  if (p->signal_type == kSilkVoiced) {
    // The last subframe that holds a pitch pulse, searched backwards over one lag.
    for (int j = 0; j < kSilkSubframes && j * s->subfr_length < p->pitch_lags[kSilkSubframes - 1];
         j++) {
      const int16_t* taps = &p->ltp_coef_q14[(kSilkSubframes - 1 - j) * kSilkLtpOrder];
      int32_t sum = 0;
      for (int i = 0; i < kSilkLtpOrder; i++) sum += taps[i];
      if (sum > ltp_gain) {
        ltp_gain = sum;
        plc->pitch_lag_q8 = lshift32(p->pitch_lags[kSilkSubframes - 1 - j], 8);
      }
    }
    std::memset(plc->ltp_taps_q14, 0, sizeof(plc->ltp_taps_q14));
    // The whole gain goes into the middle tap, then is pulled towards 0.7 to 0.95 so the repeated
    // pitch neither dies at once nor grows. A sum of 20000 gets scale 12750 and ends as 15563;
    // division truncates, so results can land just under a limit.
    plc->ltp_taps_q14[kSilkLtpOrder / 2] = static_cast<int16_t>(ltp_gain);
    if (ltp_gain < kLtpGainMinQ14) {
      const int32_t scale_q10 = (kLtpGainMinQ14 << 10) / (ltp_gain > 1 ? ltp_gain : 1);
      for (int i = 0; i < kSilkLtpOrder; i++) {
        plc->ltp_taps_q14[i] = static_cast<int16_t>((plc->ltp_taps_q14[i] * scale_q10) >> 10);
      }
    } else if (ltp_gain > kLtpGainMaxQ14) {
      const int32_t scale_q14 = (kLtpGainMaxQ14 << 14) / ltp_gain;
      for (int i = 0; i < kSilkLtpOrder; i++) {
        plc->ltp_taps_q14[i] = static_cast<int16_t>((plc->ltp_taps_q14[i] * scale_q14) >> 14);
      }
    }
  } else {
    // With zero taps the lag adds nothing to the signal; it is still drifted and reported in
    // pitch_lags.
    plc->pitch_lag_q8 = (18 * s->fs_khz) << 8;
    std::memset(plc->ltp_taps_q14, 0, sizeof(plc->ltp_taps_q14));
  }
  std::memcpy(plc->prev_lpc_q12, p->pred_coef_q12[1], sizeof(int16_t) * s->order);
  plc->prev_ltp_scale_q14 = static_cast<int16_t>(p->ltp_scale_q14);
  std::memcpy(plc->prev_gains_q16, p->gains_q16, sizeof(plc->prev_gains_q16));
}

void silk_conceal_frame(silk_dec_state* s, silk_dec_params* p, int16_t* frame) {
  silk_conceal_state* plc = &s->plc;
  const int L = s->frame_length;
  const int sub = s->subfr_length;

  // Last frame's excitation moves to the front as pitch history, and the new one is written from
  // index L. At 16 kHz with L = 320, the longest lag of 288 reads back to index 30.
  std::memcpy(s->ltp_q16, &s->ltp_q16[L], sizeof(int32_t) * L);
  // Expands the stored predictor in place, so consecutive losses damp its resonances further each
  // time.
  silk_bw_expand(plc->prev_lpc_q12, s->order, kBwExpandQ16);

  // The quieter of the last two subframes' excitation drives the noise.
  int16_t exc[2 * kSilkMaxSubframe];
  for (int k = 0; k < 2; k++) {
    for (int i = 0; i < sub; i++) {
      exc[k * sub + i] = static_cast<int16_t>(
          smulww(s->exc_q10[i + (k + 2) * sub], plc->prev_gains_q16[k + 2]) >> 10);
    }
  }
  int32_t energy1, energy2;
  int shift1, shift2;
  silk_energy_shift(&energy1, &shift1, exc, sub);
  silk_energy_shift(&energy2, &shift2, &exc[sub], sub);
  const int32_t* rand_src;
  // Each energy is shifted by the other's shift, which puts both on one scale without overflow.
  if ((energy1 >> shift2) < (energy2 >> shift1)) {
    rand_src = &s->exc_q10[3 * sub - kRandBuf > 0 ? 3 * sub - kRandBuf : 0];
  } else {
    rand_src = &s->exc_q10[L - kRandBuf > 0 ? L - kRandBuf : 0];
  }

  // This points into the state, so the fading of the taps carries over to the next lost frame;
  // rand_scale and seed are locals written back at the end.
  int16_t* taps = plc->ltp_taps_q14;
  int16_t rand_scale = plc->rand_scale_q14;
  const int att = s->loss_count > 0 ? 1 : 0;
  const int32_t harm_gain = silk_plc_attenuation_q15[0][att];
  int32_t rand_gain = s->prev_signal_type == kSilkVoiced ? silk_plc_attenuation_q15[1][att]
                                                         : silk_plc_attenuation_q15[2][att];
  if (s->loss_count == 0) {
    // The noise share is what the pitch taps leave of 1.0: a tap of 12000 leaves 4384, while 15565
    // leaves 819 and is raised to 3277.
    rand_scale = 1 << 14;
    if (s->prev_signal_type == kSilkVoiced) {
      for (int i = 0; i < kSilkLtpOrder; i++)
        rand_scale = static_cast<int16_t>(rand_scale - taps[i]);
      if (rand_scale < kRandScaleFloorQ14) rand_scale = kRandScaleFloorQ14;
      rand_scale = static_cast<int16_t>(smulbb(rand_scale, plc->prev_ltp_scale_q14) >> 14);
    } else {
      int32_t inv_gain;
      silk_lpc_inv_gain_q12(plc->prev_lpc_q12, s->order, &inv_gain);
      // The stronger the predictor's gain, the faster the noise fades: an inverse gain of 2^27 or
      // more leaves rand_gain as it is, 2^22 or less cuts it to 1/32.
      int32_t down = inv_gain < (1 << 27) ? inv_gain : (1 << 27);
      if (down < (1 << 22)) down = 1 << 22;
      down <<= 3;
      rand_gain = smulwb(down, rand_gain) >> 14;
    }
  }

  int32_t seed = plc->seed;
  int lag = rshift_round(plc->pitch_lag_q8, 8);
  int idx = L;
  int32_t sig_q10[kSilkMaxFrame];
  const int32_t max_lag_q8 = (kMaxLagMs * s->fs_khz) << 8;
  for (int k = 0; k < kSilkSubframes; k++) {
    const int32_t* lag_ptr = &s->ltp_q16[idx - lag + kSilkLtpOrder / 2];
    for (int i = 0; i < sub; i++) {
      seed = rand_next(seed);
      const int r = (seed >> 25) & (kRandBuf - 1);
      const int32_t pred = ltp_predict(lag_ptr, taps);
      lag_ptr++;
      // Both terms are brought to Q10: the noise comes out of smulwb in Q8, the prediction in Q14.
      // The sum goes back into the history in Q16, so a lag shorter than the frame repeats samples
      // made here.
      const int32_t e = add32(lshift32(smulwb(rand_src[r], rand_scale), 2), rshift_round(pred, 4));
      s->ltp_q16[idx++] = lshift32(e, 6);
      sig_q10[k * sub + i] = e;
    }
    for (int j = 0; j < kSilkLtpOrder; j++)
      taps[j] = static_cast<int16_t>(smulbb(harm_gain, taps[j]) >> 15);
    rand_scale = static_cast<int16_t>(smulbb(rand_scale, rand_gain) >> 15);
    // The lag grows about 1% per subframe, up to 18 ms, so the repetition sounds less mechanical:
    // 100 samples (25600) becomes 25855, which rounds to 101.
    plc->pitch_lag_q8 += smulwb(plc->pitch_lag_q8, kPitchDriftQ16);
    if (plc->pitch_lag_q8 > max_lag_q8) plc->pitch_lag_q8 = max_lag_q8;
    lag = rshift_round(plc->pitch_lag_q8, 8);
  }

  const int16_t* a = plc->prev_lpc_q12;
  const int order = s->order;
  for (int k = 0; k < kSilkSubframes; k++) {
    int32_t* sig = &sig_q10[k * sub];
    for (int i = 0; i < sub; i++) {
      int32_t pred = 0;
      for (int j = 0; j < order; j++)
        pred = smlawb(pred, s->lpc_q14[kSilkMaxOrder + i - j - 1], a[j]);
      sig[i] = add32(sig[i], pred);
      s->lpc_q14[kSilkMaxOrder + i] = lshift32(sig[i], 4);
    }
    // Keeps the newest kSilkMaxOrder outputs as filter memory for the next subframe and the next
    // frame.
    std::memcpy(s->lpc_q14, &s->lpc_q14[sub], sizeof(int32_t) * kSilkMaxOrder);
  }

  const int32_t gain = plc->prev_gains_q16[kSilkSubframes - 1];
  for (int i = 0; i < L; i++) frame[i] = sat16(rshift_round(smulww(sig_q10[i], gain), 10));

  plc->seed = seed;
  plc->rand_scale_q14 = rand_scale;
  for (int k = 0; k < kSilkSubframes; k++) p->pitch_lags[k] = lag;
}

void silk_conceal_glue(silk_dec_state* s, int16_t* frame, int length) {
  silk_conceal_state* plc = &s->plc;
  if (s->loss_count) {
    silk_energy_shift(&plc->conc_energy, &plc->conc_energy_shift, frame, length);
    plc->last_frame_lost = 1;
    return;
  }
  if (!plc->last_frame_lost) return;
  int32_t energy;
  int shift;
  silk_energy_shift(&energy, &shift, frame, length);
  // Brings both energies to the larger shift, so they can be compared directly.
  if (shift > plc->conc_energy_shift) {
    plc->conc_energy >>= shift - plc->conc_energy_shift;
  } else if (shift < plc->conc_energy_shift) {
    energy >>= plc->conc_energy_shift - shift;
  }
  if (energy > plc->conc_energy) {
    // Normalising first keeps precision in the division; the quotient is the energy ratio in Q24
    // and its root a Q12 gain. Levels of 100 and 8000 give a gain near 51, and over 320 samples
    // the slope is 12, so the ramp ends near 0.95.
    const int lz = silk_lead_zeros32(plc->conc_energy) - 1;
    plc->conc_energy = lshift32(plc->conc_energy, lz);
    energy >>= (24 - lz > 0 ? 24 - lz : 0);
    const int32_t frac_q24 = plc->conc_energy / (energy > 1 ? energy : 1);
    int32_t gain_q12 = silk_approx_sqrt(frac_q24);
    const int32_t slope_q12 = ((1 << 12) - gain_q12) / length;
    for (int i = 0; i < length; i++) {
      frame[i] = static_cast<int16_t>((gain_q12 * frame[i]) >> 12);
      gain_q12 += slope_q12;
      if (gain_q12 > (1 << 12)) gain_q12 = 1 << 12;
    }
  }
  plc->last_frame_lost = 0;
}

void silk_comfort_noise_reset(silk_dec_state* s) {
  // Even spacing describes a flat spectrum: order 16 gives a step of 1927 and values from 1927 to
  // 30832.
  const int32_t step = 32767 / (s->order + 1);
  int32_t acc = 0;
  for (int i = 0; i < s->order; i++) {
    acc += step;
    s->cng.smooth_nlsf_q15[i] = acc;
  }
  s->cng.smooth_gain_q16 = 0;
  s->cng.seed = kCngSeed;
}

void silk_comfort_noise_exc(int16_t* out, const int32_t* exc_q10, int32_t gain_q16, int length,
                            int32_t* seed) {
  // The mask shrinks to fit short frames: 160 samples use 127, 320 keep 255.
  int mask = 255;
  while (mask > length) mask >>= 1;
  int32_t sd = *seed;
  for (int i = 0; i < length; i++) {
    sd = rand_next(sd);
    out[i] = sat16(rshift_round(smulww(exc_q10[(sd >> 24) & mask], gain_q16), 10));
  }
  *seed = sd;
}

void silk_comfort_noise(silk_dec_state* s, const silk_dec_params* p, int16_t* frame, int length) {
  silk_cng_state* cng = &s->cng;
  if (s->fs_khz != cng->fs_khz) {
    silk_comfort_noise_reset(s);
    cng->fs_khz = s->fs_khz;
  }
  const int sub = s->subfr_length;
  if (s->loss_count == 0 && s->vad_flag == 0) {
    for (int i = 0; i < s->order; i++) {
      cng->smooth_nlsf_q15[i] +=
          smulwb(s->prev_nlsf_q15[i] - cng->smooth_nlsf_q15[i], kCngNlsfSmoothQ16);
    }
    int32_t max_gain = 0;
    int loud = 0;
    for (int i = 0; i < kSilkSubframes; i++) {
      if (p->gains_q16[i] > max_gain) {
        max_gain = p->gains_q16[i];
        loud = i;
      }
    }
    // The loudest subframe enters at the front and the oldest drops off the end; the ranges
    // overlap, hence memmove.
    std::memmove(&cng->exc_q10[sub], cng->exc_q10, sizeof(int32_t) * (kSilkSubframes - 1) * sub);
    std::memcpy(cng->exc_q10, &s->exc_q10[loud * sub], sizeof(int32_t) * sub);
    for (int i = 0; i < kSilkSubframes; i++) {
      // Runs once per subframe at about 7% of the difference, so one frame covers roughly a
      // quarter of the way to a steady new gain.
      cng->smooth_gain_q16 +=
          smulwb(sub32(p->gains_q16[i], cng->smooth_gain_q16), kCngGainSmoothQ16);
    }
  }
  // Good frames leave without added noise, and clearing the filter memory makes the next loss
  // start from silence. During a run of losses the memory carries on.
  if (s->loss_count == 0) {
    std::memset(cng->synth_state, 0, sizeof(int32_t) * s->order);
    return;
  }
  int16_t noise[kSilkMaxFrame];
  silk_comfort_noise_exc(noise, cng->exc_q10, cng->smooth_gain_q16, length, &cng->seed);
  int16_t a_q12[kSilkMaxOrder];
  silk_nlsf_to_lpc_stable(a_q12, cng->smooth_nlsf_q15, s->order);
  if (s->order == 16) {
    silk_lpc_synth16(noise, a_q12, cng->synth_state, noise, length);
  } else {
    silk_lpc_synth(noise, a_q12, cng->synth_state, noise, length, s->order);
  }
  for (int i = 0; i < length; i++) frame[i] = sat16(frame[i] + noise[i]);
}
