/*
 * Turns one frame of entropy-coded parameters into PCM, or falls back to concealment when the
 * frame is lost or fails to parse. Parameters and pulses fill a local block, synthesis rebuilds
 * the signal from them, and the result passes through glue, comfort noise and the low-cut filter.
 * The decoder state links the frames: past output, the LPC history, the previous inverse gain, lag
 * and signal type. These must be updated in the order used here, because synthesis reads the
 * values left by the frame before.
 */
#include "silk/silk_synthesis.h"

#include <cstring>

#include "silk/silk_conceal.h"
#include "silk/silk_fixed.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

using namespace silk;

enum : int { kSilkDecPayloadTooLarge = -11, kSilkDecPayloadError = -12 };

// Runs the all-pole filter: each output is the residual plus a prediction from earlier outputs.
// Q14 history times Q12 coefficients, shifted down by 16, gives Q10, and the left shift by 4
// returns it to Q14. hist holds kSilkMaxOrder old samples first and needs room for length more;
// the caller moves the tail back to the front.
void silk_lpc_synth_block(int32_t* out, const int32_t* res, int32_t* hist, const int16_t* a,
                          int order, int length) {
  if (order == 16) {
    for (int i = 0; i < length; i++) {
      const int32_t* h = &hist[kSilkMaxOrder + i - 1];
      int32_t pred = smulwb(h[0], a[0]);
      pred = smlawb(pred, h[-1], a[1]);
      pred = smlawb(pred, h[-2], a[2]);
      pred = smlawb(pred, h[-3], a[3]);
      pred = smlawb(pred, h[-4], a[4]);
      pred = smlawb(pred, h[-5], a[5]);
      pred = smlawb(pred, h[-6], a[6]);
      pred = smlawb(pred, h[-7], a[7]);
      pred = smlawb(pred, h[-8], a[8]);
      pred = smlawb(pred, h[-9], a[9]);
      pred = smlawb(pred, h[-10], a[10]);
      pred = smlawb(pred, h[-11], a[11]);
      pred = smlawb(pred, h[-12], a[12]);
      pred = smlawb(pred, h[-13], a[13]);
      pred = smlawb(pred, h[-14], a[14]);
      pred = smlawb(pred, h[-15], a[15]);
      out[i] = add32(res[i], pred);
      hist[kSilkMaxOrder + i] = lshift32(out[i], 4);
    }
    return;
  }
  // Gives the same sum as the unrolled branch, for other orders.
  for (int i = 0; i < length; i++) {
    int32_t pred = 0;
    for (int j = 0; j < order; j++) pred = smlawb(pred, hist[kSilkMaxOrder + i - 1 - j], a[j]);
    out[i] = add32(res[i], pred);
    hist[kSilkMaxOrder + i] = lshift32(out[i], 4);
  }
}

void silk_synthesize(silk_dec_state* s, silk_dec_params* p, int16_t* out, const int32_t* pulses) {
  const int L = s->frame_length;
  const int sub = s->subfr_length;
  const int order = s->order;
  const int32_t offset = silk_quantisation_offsets_q10[p->signal_type][p->offset_type];
  const int interp_flag = p->nlsf_interp_q2 < 4;

  int32_t seed = p->seed;
  for (int i = 0; i < L; i++) {
    // The seed's sign picks the dither, 0 or -1, and (e ^ -1) + 1 is -e, so 256 becomes -256. The
    // pulse is added to the seed only after use, so it affects signs from the next sample on.
    seed = rand_next(seed);
    const int32_t dither = seed >> 31;
    const int32_t e = add32(lshift32(pulses[i], 10), offset);
    s->exc_q10[i] = sub32(e ^ dither, dither);
    seed = add32(seed, pulses[i]);
  }

  const int32_t* exc = s->exc_q10;
  int32_t* res = s->res_q10;
  int16_t* xq = &s->out_hist[L];
  int ltp_idx = L;
  int16_t residual16[kSilkMaxFrame];
  int32_t vec_q10[kSilkMaxSubframe];
  for (int k = 0; k < kSilkSubframes; k++) {
    const int16_t* a = p->pred_coef_q12[k >> 1];
    int16_t* b = &p->ltp_coef_q14[k * kSilkLtpOrder];
    const int32_t gain = p->gains_q16[k];
    int signal_type = p->signal_type;

    // The floor of 1 avoids dividing by zero. The cap keeps the value within 16 bits, both for the
    // shift by 16 below and as a multiplier: unity gain, 65536, would otherwise give 65536.
    int32_t inv_gain = silk_inverse_q32(gain > 1 ? gain : 1);
    if (inv_gain > 32767) inv_gain = 32767;
    int32_t adjust = 1 << 16;
    // Both histories are stored divided by the gain, so a gain change must rescale them. Doubling
    // the gain makes adjust about 32768, or one half.
    if (inv_gain != s->prev_inv_gain_q16) adjust = silk_div_q16(inv_gain, s->prev_inv_gain_q16);

    // Voiced concealment followed by an unvoiced frame: keep a little periodicity for a smooth change.
    if (s->loss_count && s->prev_signal_type == kSilkVoiced && p->signal_type == kSilkUnvoiced &&
        k < kSilkSubframes / 2) {
      // These writes change the caller's parameters, not a copy. The centre tap is 4096 in Q14, a
      // gain of 0.25.
      std::memset(b, 0, sizeof(int16_t) * kSilkLtpOrder);
      b[kSilkLtpOrder / 2] = 1 << 12;
      signal_type = kSilkVoiced;
      p->pitch_lags[k] = s->lag_prev;
    }

    int lag = 0;
    if (signal_type == kSilkVoiced) {
      lag = p->pitch_lags[k];
      // The lag and its two extra taps must stay inside one frame of history.
      if (lag > L - kSilkLtpOrder / 2) lag = L - kSilkLtpOrder / 2;
      // With interpolation the mask is 1, so subframes 0 and 2 re-whiten, where pred_coef_q12
      // moves to its other set. Without it the mask is 3 and only subframe 0 does.
      if ((k & (3 - (interp_flag << 1))) == 0) {
        // Re-whiten the past output with the new coefficients.
        int start = L - lag - order - kSilkLtpOrder / 2;
        if (start < 0) start = 0;  // long lags at 12 kHz would start before the history
        int32_t fir_state[kSilkMaxOrder] = {};
        // The window slides on by k subframes, so subframe 2 also sees the output just made. The
        // filter starts from zero state and needs order samples to settle: with L 320, lag 123 and
        // order 16, start is 179 and the oldest value used is 195.
        silk_ma_filter(&s->out_hist[start + k * (L >> 2)], a, fir_state, &residual16[start],
                       L - start, order);
        int32_t inv_gain_q32 = lshift32(inv_gain, 16);
        // Only history from before this frame gets the LTP scale. The shift by 2 makes up for Q14
        // times Q32 losing two bits.
        if (k == 0) inv_gain_q32 = lshift32(smulwb(inv_gain_q32, p->ltp_scale_q14), 2);
        for (int i = 0; i < lag + kSilkLtpOrder / 2; i++) {
          s->ltp_q16[ltp_idx - i - 1] = smulwb(inv_gain_q32, residual16[L - i - 1]);
        }
      } else if (adjust != (1 << 16)) {
        // The coefficients still fit, so the stored residual only needs the new gain.
        for (int i = 0; i < lag + kSilkLtpOrder / 2; i++) {
          s->ltp_q16[ltp_idx - i - 1] = smulww(adjust, s->ltp_q16[ltp_idx - i - 1]);
        }
      }
    }

    for (int i = 0; i < kSilkMaxOrder; i++) s->lpc_q14[i] = smulww(adjust, s->lpc_q14[i]);
    s->prev_inv_gain_q16 = inv_gain;

    if (signal_type == kSilkVoiced) {
      // The five taps straddle the lag: for lag 123 they reach back 121 to 125 samples.
      const int32_t* lag_ptr = &s->ltp_q16[ltp_idx - lag + kSilkLtpOrder / 2];
      for (int i = 0; i < sub; i++) {
        int32_t pred = smulwb(lag_ptr[0], b[0]);
        pred = smlawb(pred, lag_ptr[-1], b[1]);
        pred = smlawb(pred, lag_ptr[-2], b[2]);
        pred = smlawb(pred, lag_ptr[-3], b[3]);
        pred = smlawb(pred, lag_ptr[-4], b[4]);
        lag_ptr++;
        res[i] = add32(exc[i], rshift_round(pred, 4));
        s->ltp_q16[ltp_idx++] = lshift32(res[i], 6);
      }
    } else {
      std::memcpy(res, exc, sizeof(int32_t) * sub);
    }

    silk_lpc_synth_block(vec_q10, res, s->lpc_q14, a, order, sub);
    for (int i = 0; i < sub; i++) xq[i] = sat16(rshift_round(smulww(vec_q10[i], gain), 10));
    // The newest kSilkMaxOrder samples become the history of the next subframe.
    std::memcpy(s->lpc_q14, &s->lpc_q14[sub], sizeof(int32_t) * kSilkMaxOrder);
    exc += sub;
    res += sub;
    xq += sub;
  }
  std::memcpy(out, &s->out_hist[L], sizeof(int16_t) * L);
}

int silk_frame_decode(silk_dec_state* s, int16_t* out, int* count, const uint8_t* payload,
                      int32_t length, int lost, int32_t* used_bytes) {
  silk_dec_params p;
  std::memset(&p, 0, sizeof(p));
  int L = s->frame_length;
  int ret = 0;
  *used_bytes = 0;
  if (!lost) {
    const int fs_before = s->fs_khz;
    // Later frames of a packet carry on from the range decoder's current position, so only the
    // first one initialises it.
    if (s->frames_decoded == 0) silk_range_dec_init(&s->rc, payload, length);
    int32_t pulses[kSilkMaxFrame];
    silk_read_frame_params(s, &p, pulses, 1);
    if (s->rc.error) {
      s->bytes_left = 0;
      lost = 1;
      // Reading the parameters may have switched the rate before the error showed, so the old rate
      // is restored and L is read again.
      silk_set_internal_rate(s, fs_before);
      *used_bytes = length;
      ret = s->rc.error == kSilkRangeTooLong ? kSilkDecPayloadTooLarge : kSilkDecPayloadError;
      L = s->frame_length;
    } else {
      *used_bytes = length - s->bytes_left;
      s->frames_decoded++;
      L = s->frame_length;
      silk_synthesize(s, &p, out, pulses);
      silk_conceal(s, &p, out, 0);
      // Cleared only after synthesis and concealment have run, since synthesis uses the old loss
      // count and signal type to smooth the change.
      s->loss_count = 0;
      s->first_frame_after_reset = 0;
      s->prev_signal_type = p.signal_type;
    }
  }
  if (lost) silk_conceal(s, &p, out, 1);

  // History is saved before glue, comfort noise and filtering, so the changes they make to out
  // never feed later prediction.
  std::memcpy(s->out_hist, out, sizeof(int16_t) * L);
  silk_conceal_glue(s, out, L);
  silk_comfort_noise(s, &p, out, L);
  silk_biquad_filter(out, s->lowcut_q13, s->lowcut_q13 + 3, s->lowcut_state, out, L);
  *count = L;
  s->lag_prev = p.pitch_lags[kSilkSubframes - 1];
  return ret;
}
