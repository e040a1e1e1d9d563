// SILK noise-shaping quantiser: turns the weighted signal into excitation pulses while running the
// decoder's synthesis, so its output equals what the decoder will produce. A single-state variant
// and a delayed-decision variant (up to four competing states, warped shaping).
#include <cstddef>
#include <cstring>

#include "silk/silk_enc_dsp.h"
#include "silk/silk_enc_simd.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_fixed.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

using namespace silk;

namespace {

// Converts a frame's float controls to fixed point, then picks the pulses sample by sample while
// keeping the prediction and noise-shaping histories in step. silk_nsq_frame is the entry: prepare
// fills NsqParams, then either nsq_single or del_dec_frame walks the four subframes. In each
// subframe the coefficients are chosen, rewhiten rebuilds the LTP history if the voiced frame's
// prediction filter changed, scale_states brings the histories to the new gain, and the sample
// loop follows. That order matters, because rewhiten sets the flag and index that scale_states
// reads. Output, shaping history, filter states and last lag stay in silk_nsq_state for the next
// frame.
constexpr int kLpcBuf = kSilkDecisionDelay;  // LPC states carried between subframes

// Fixed-point copy of the frame controls; the suffix gives the fraction bits. The two rows of
// pred_q12 serve the two halves of the frame when the NLSFs are interpolated, otherwise only row 1
// is used.
struct NsqParams {
  int16_t pred_q12[2][kSilkMaxOrder];
  int16_t ltp_q14[kSilkSubframes * kSilkLtpOrder];
  int16_t ar2_q13[kSilkSubframes][kSilkMaxShapeOrder];
  int32_t harm_q14[kSilkSubframes];
  int32_t tilt_q14[kSilkSubframes];
  int32_t lf_ar_q14[kSilkSubframes];
  int32_t lf_ma_q14[kSilkSubframes];
  int32_t gains_q16[kSilkSubframes];
  int32_t lambda_q10;
  int32_t ltp_scale_q14;
  int32_t offset_q10;
  int16_t x[kSilkMaxFrame];
};

// State shared by both quantisers across the subframes of one frame.
struct FrameWork {
  int16_t ltp_res[2 * kSilkMaxFrame];  // re-whitened past output
  int32_t ltp_q16[2 * kSilkMaxFrame];  // LTP state (excitation history)
  int32_t x_q10[kSilkMaxSubframe];
};

// The scale is 1 shifted left by the wanted fraction bits: 0.5 with 16384 becomes 8192, which is
// 0.5 in Q14.
int32_t q(float v, float scale) { return silk_float_to_int32_round(v * scale); }

// Fills the parameters that both quantisers read without changing them. Only frame_length samples
// of x are written, so a shorter frame leaves older values behind them.
void prepare(NsqParams* p, const silk_encoder_state* s, const silk_frame_control* c,
             const float* xw) {
  for (int h = 0; h < 2; h++) {
    for (int i = 0; i < kSilkMaxOrder; i++)
      p->pred_q12[h][i] = static_cast<int16_t>(q(c->pred_coef[h][i], 4096.f));
  }
  for (int i = 0; i < kSilkSubframes * kSilkLtpOrder; i++)
    p->ltp_q14[i] = static_cast<int16_t>(q(c->ltp_coef[i], 16384.f));
  for (int k = 0; k < kSilkSubframes; k++) {
    for (int i = 0; i < kSilkMaxShapeOrder; i++)
      p->ar2_q13[k][i] = static_cast<int16_t>(q(c->ar2[k][i], 8192.f));
    p->harm_q14[k] = q(c->harm_shape_gain[k], 16384.f);
    p->tilt_q14[k] = q(c->tilt[k], 16384.f);
    p->lf_ar_q14[k] = static_cast<int16_t>(q(c->lf_ar[k], 16384.f));
    p->lf_ma_q14[k] = static_cast<int16_t>(q(c->lf_ma[k], 16384.f));
  }
  std::memcpy(p->gains_q16, c->gains_q16, sizeof(p->gains_q16));
  p->lambda_q10 = q(c->lambda, 1024.f);
  // Zero for anything but voiced frames, where scale_states does not use it because rewhiten is
  // not called.
  p->ltp_scale_q14 = c->signal_type == kSilkVoiced ? silk_ltp_scales_q14[c->ltp_scale_index] : 0;
  p->offset_q10 = silk_quantisation_offsets_q10[c->signal_type][c->offset_type];
  for (int i = 0; i < s->frame_length; i++) p->x[i] = silk_float_to_int16(xw[i]);
}

// Reciprocal of a Q16 gain, again in Q16: a gain of 4.0 (262144) gives about 16384, or 0.25. Gains
// below 1 are raised to 1 to avoid dividing by zero. The cap at 32767 keeps the value within the
// signed 16 bits that smulbb takes and lets scale_states shift it left by 16 without overflow.
int32_t inverse_gain(int32_t gain_q16) {
  const int32_t inv = silk_inverse_q32(gain_q16 > 1 ? gain_q16 : 1);
  return inv < 32767 ? inv : 32767;
}

// Re-whitens the past output with the subframe's coefficients into the LTP buffer.
void rewhiten(silk_nsq_state* nsq, FrameWork* w, const int16_t* a_q12, int lag, int k, int frame,
              int sub, int order) {
  // The five LTP taps reach two samples beyond the lag, and the filter starts from a zero state,
  // so it needs another `order` samples before its output is valid.
  int start = frame - lag - order - kSilkLtpOrder / 2;
  if (start < 0) start = 0;  // the decoder does the same for the longest lags
  int32_t fir_state[kSilkMaxOrder] = {};
  silk_ma_filter(&nsq->xq[start + k * sub], a_q12, fir_state, &w->ltp_res[start], frame - start,
                 order);
  // Tells scale_states to refill ltp_q16 from ltp_res. The write index returns to `frame`, since
  // the filtered stretch ends exactly where subframe k begins; shp_idx is not reset, so the two
  // indices can differ from here on.
  nsq->rewhite = 1;
  nsq->ltp_idx = frame;
}

// One competing path of the delayed decision. The arrays of kSilkDecisionDelay entries are rings
// indexed by buf_idx and hold decisions not yet written out. Field order matters: copy_candidate
// copies everything before lpc as one block and names the fields after it one by one, so a field
// added at the end must be added there too.
struct Candidate {
  int32_t rand_state[kSilkDecisionDelay];
  int32_t q_q10[kSilkDecisionDelay];
  int32_t xq_q10[kSilkDecisionDelay];
  int32_t pred_q16[kSilkDecisionDelay];
  int32_t shape_q10[kSilkDecisionDelay];
  int32_t gain_q16[kSilkDecisionDelay];
  int32_t ar2[kSilkMaxShapeOrder];
  int32_t lpc[kLpcBuf + kSilkMaxSubframe];
  int32_t lf_ar_q12;
  int32_t seed;
  int32_t seed_init;
  int32_t rd_q10;
};

// Outcome of one quantisation choice for the current sample. It is stored in a Candidate only
// after the survivors are known.
struct SampleState {
  int32_t q_q10;
  int32_t rd_q10;
  int32_t xq_q14;
  int32_t lf_ar_q12;
  int32_t shape_q10;
  int32_t lpc_exc_q10;
};

// Scales the states to the new subframe gain (shared by both quantisers).
void scale_states(silk_nsq_state* nsq, FrameWork* w, const NsqParams* p, int k, int lag, int sub,
                  int frame, bool voiced, Candidate* cands, int n_cands, const int16_t* x) {
  // The histories are kept divided by the subframe gain, so a gain change means multiplying them
  // by new inverse over old inverse.
  const int32_t inv_gain = inverse_gain(p->gains_q16[k]);
  if (nsq->rewhite) {
    int32_t g = lshift32(inv_gain, 16);
    // Only the first subframe applies the LTP scale, which damps the prediction taken from the
    // previous frame. The shift by 2 makes up for the Q14 factor losing 16 bits in smulwb.
    if (k == 0) g = lshift32(smulwb(g, p->ltp_scale_q14), 2);
    // The range begins at the oldest sample the fifth LTP tap reads for the subframe's first
    // sample.
    for (int i = nsq->ltp_idx - lag - kSilkLtpOrder / 2; i < nsq->ltp_idx; i++) {
      w->ltp_q16[i] = smulwb(g, w->ltp_res[i]);
    }
  }
  if (inv_gain != nsq->prev_inv_gain_q16) {
    // Ratio in Q16: if the inverse gain falls from 16384 to 8192, adj is about 32768 and the
    // histories are halved.
    const int32_t adj = silk_div_q16(inv_gain, nsq->prev_inv_gain_q16);
    for (int i = nsq->shp_idx - frame; i < nsq->shp_idx; i++)
      nsq->shp_q10[i] = smulww(adj, nsq->shp_q10[i]);
    // After re-whitening the buffer already carries the new gain, so scaling it again would apply
    // the change twice.
    if (voiced && !nsq->rewhite) {
      for (int i = nsq->ltp_idx - lag - kSilkLtpOrder / 2; i < nsq->ltp_idx; i++) {
        w->ltp_q16[i] = smulww(adj, w->ltp_q16[i]);
      }
    }
    // Without candidates the filter states live in nsq; otherwise each candidate has its own, and
    // nsq's are replaced at the frame end.
    if (cands == nullptr) {
      nsq->lf_ar_q12 = smulww(adj, nsq->lf_ar_q12);
      for (int i = 0; i < kLpcBuf; i++) nsq->lpc_q14[i] = smulww(adj, nsq->lpc_q14[i]);
      for (int i = 0; i < kSilkMaxShapeOrder; i++) nsq->ar2_q14[i] = smulww(adj, nsq->ar2_q14[i]);
    } else {
      for (int c = 0; c < n_cands; c++) {
        Candidate& d = cands[c];
        d.lf_ar_q12 = smulww(adj, d.lf_ar_q12);
        for (int i = 0; i < kLpcBuf; i++) d.lpc[i] = smulww(adj, d.lpc[i]);
        for (int i = 0; i < kSilkMaxShapeOrder; i++) d.ar2[i] = smulww(adj, d.ar2[i]);
        // These pending entries will be written into shared histories that were just rescaled, so
        // they must follow. xq_q10 is left alone because gain_q16 keeps the gain belonging to each
        // entry.
        for (int i = 0; i < kSilkDecisionDelay; i++) {
          d.pred_q16[i] = smulww(adj, d.pred_q16[i]);
          d.shape_q10[i] = smulww(adj, d.shape_q10[i]);
        }
      }
    }
  }
  // Q0 times Q16, shifted by 6, gives Q10: x = 1000 with an inverse gain of 16384 becomes 256000,
  // which is 250.0.
  for (int i = 0; i < sub; i++) w->x_q10[i] = smulbb(x[i], inv_gain) >> 6;
  nsq->prev_inv_gain_q16 = inv_gain;
}

// Five taps centred on the lag: lag_ptr[0] lies lag - 2 samples back and lag_ptr[-4] lag + 2 back.
// A Q16 history times Q14 taps gives Q14.
int32_t ltp_prediction(const int32_t* lag_ptr, const int16_t* b) {
  int32_t v = smulwb(lag_ptr[0], b[0]);
  v = smlawb(v, lag_ptr[-1], b[1]);
  v = smlawb(v, lag_ptr[-2], b[2]);
  v = smlawb(v, lag_ptr[-3], b[3]);
  return smlawb(v, lag_ptr[-4], b[4]);
}

// ps points at the newest state and the sum runs backwards in time. Q14 states times Q12
// coefficients give Q10.
int32_t lpc_prediction(const int32_t* ps, const int16_t* a, int order) {
  int32_t v = 0;
  for (int j = 0; j < order; j++) v = smlawb(v, ps[-j], a[j]);
  return v;
}

// Long-term shaping from the common shaping history around the lag.
int32_t harmonic_shaping(const int32_t* h, int32_t harm_q14) {
  // Weights of 1/4, 1/2 and 1/4 of the gain fall on the samples lag - 1, lag and lag + 1 back. The
  // products are Q8, and the final shift makes them Q14 like the LTP prediction.
  const int32_t quarter = harm_q14 >> 2;
  const int32_t half = harm_q14 >> 1;
  int32_t v = smulwb(add32(h[0], h[-2]), quarter);
  v = smlawb(v, h[-1], half);
  return lshift32(v, 6);
}

// Quantises one subframe with an immediate decision per sample: predict, add the shaping terms,
// choose the pulse, then synthesise and update the histories for the next sample.
void quantise_subframe(silk_nsq_state* nsq, FrameWork* w, const NsqParams* p, int k,
                       const int16_t* a, const int16_t* b, int lag, bool voiced, int8_t* pulses,
                       int16_t* xq, int sub, int order, int shaping_order) {
  const int32_t lambda = p->lambda_q10;
  const int32_t offset = p->offset_q10;
  // Thresholds at which two neighbouring pulses cost the same, counting squared error plus lambda
  // times the magnitude: thr1 lies between -2 and -1, thr2 between -1 and 0, thr3 between 0 and 1.
  // The offset appears only in thr2, because it shrinks the magnitude of -1 but enlarges that of
  // 0.
  const int32_t thr1 = -1536 - (lambda >> 1);
  const int32_t thr2 = -512 - (lambda >> 1) + ((offset * lambda) >> 10);
  const int32_t thr3 = 512 + (lambda >> 1);
  const int16_t* ar = p->ar2_q13[k];
  const int32_t gain = p->gains_q16[k];
  int32_t* ps_lpc = &nsq->lpc_q14[kLpcBuf - 1];
#if defined(__x86_64__) || defined(__i386__)
  const bool avx2 = silk_simd_level() >= kSilkSimdAvx2;
#endif
  int32_t a_rev[kSilkMaxOrder],
      ar32[kSilkMaxShapeOrder];  // 32-bit coefficients for the vector sums
  // The vector sum walks upwards in memory from the oldest state, so the coefficients are reversed
  // to match.
  for (int j = 0; j < order; j++) a_rev[j] = a[order - 1 - j];
  for (int j = 0; j < shaping_order; j++) ar32[j] = ar[j];
  // Both read pointers are derived again per subframe, since the lag may have changed and rewhiten
  // may have moved ltp_idx.
  const int32_t* shp_lag = &nsq->shp_q10[nsq->shp_idx - lag + 1];
  const int32_t* pred_lag = &w->ltp_q16[nsq->ltp_idx - lag + 2];
  for (int i = 0; i < sub; i++) {
    nsq->seed = rand_next(nsq->seed);
    // Either 0 or -1. The expression (v ^ dither) - dither leaves v unchanged for 0 and negates it
    // for -1.
    const int32_t dither = nsq->seed >> 31;
    int32_t ltp_pred = 0;
    if (voiced) {
      ltp_pred = ltp_prediction(pred_lag, b);
      pred_lag++;
    }
    int32_t lpc_pred, n_ar;
#if defined(__x86_64__) || defined(__i386__)
    if (avx2) {
      // Without warping the shaping state is a delay line: shift it, then one vector sum.
      lpc_pred = silk_dot_q16_avx2(ps_lpc - (order - 1), a_rev, order);
      std::memmove(&nsq->ar2_q14[1], &nsq->ar2_q14[0],
                   sizeof(int32_t) * static_cast<size_t>(shaping_order - 1));
      nsq->ar2_q14[0] = ps_lpc[0];
      n_ar = silk_dot_q16_avx2(nsq->ar2_q14, ar32, shaping_order);
    } else
#endif
    {
      lpc_pred = lpc_prediction(ps_lpc, a, order);
      // Shifts the delay line by one and sums in the same pass, two taps per turn, so the shaping
      // order must be even.
      int32_t t2 = ps_lpc[0];
      int32_t t1 = nsq->ar2_q14[0];
      nsq->ar2_q14[0] = t2;
      n_ar = smulwb(t2, ar[0]);
      for (int j = 2; j < shaping_order; j += 2) {
        t2 = nsq->ar2_q14[j - 1];
        nsq->ar2_q14[j - 1] = t1;
        n_ar = smlawb(n_ar, t1, ar[j - 1]);
        t1 = nsq->ar2_q14[j];
        nsq->ar2_q14[j] = t2;
        n_ar = smlawb(n_ar, t2, ar[j]);
      }
      nsq->ar2_q14[shaping_order - 1] = t1;
      n_ar = smlawb(n_ar, t1, ar[shaping_order - 1]);
    }
    // Q14 states times Q13 coefficients leave Q11, so one more shift gives Q10 before the tilt
    // term is added.
    n_ar = n_ar >> 1;
    n_ar = smlawb(n_ar, nsq->lf_ar_q12, p->tilt_q14[k]);
    int32_t n_lf = lshift32(smulwb(nsq->shp_q10[nsq->shp_idx - 1], p->lf_ma_q14[k]), 2);
    n_lf = smlawb(n_lf, nsq->lf_ar_q12, p->lf_ar_q14[k]);
    int32_t n_ltp = 0;
    if (lag > 0) {
      n_ltp = harmonic_shaping(shp_lag, p->harm_q14[k]);
      shp_lag++;
    }
    // The target minus the prediction, with the shaping terms folded in, is what the pulse has to
    // cover; everything here is Q10.
    int32_t r =
        sub32(w->x_q10[i], sub32(sub32(add32((ltp_pred - n_ltp) >> 4, lpc_pred), n_ar), n_lf));
    // Quantising in the flipped domain and flipping the excitation back below lets the offset take
    // a pseudo-random sign.
    r = (r ^ dither) - dither;
    r -= offset;
    // Limits the residual to 64 steps either way, so the pulse fits in int8_t.
    r = r < -65536 ? -65536 : (r > 65536 ? 65536 : r);
    int32_t qv;
    if (r < thr2) {
      qv = r < thr1 ? rshift_round(r + (lambda >> 1), 10) : -1;
    } else if (r > thr3) {
      // Pulling the value towards zero by lambda / 2 favours smaller pulses. With lambda 1024, r =
      // 2000 becomes 1488 and rounds to 1, where plain rounding would give 2.
      qv = rshift_round(r - (lambda >> 1), 10);
    } else {
      qv = 0;
    }
    pulses[i] = static_cast<int8_t>(qv);
    int32_t exc = add32(lshift32(qv, 10), offset);
    exc = (exc ^ dither) - dither;
    const int32_t lpc_exc = add32(exc, voiced ? rshift_round(ltp_pred, 4) : 0);
    const int32_t xq_q10 = add32(lpc_exc, lpc_pred);
    // The synthesis runs in the gain-normalised domain; only the output sample is multiplied by
    // the gain and saturated.
    xq[i] = sat16(rshift_round(smulww(xq_q10, gain), 10));
    ps_lpc++;
    *ps_lpc = lshift32(xq_q10, 4);
    nsq->lf_ar_q12 = lshift32(sub32(xq_q10, n_ar), 2);
    nsq->shp_q10[nsq->shp_idx] = sub32(sub32(xq_q10, n_ar), n_lf);
    // The excitation is stored with the LTP contribution included, as later lags predict from the
    // sum. The shift by 6 takes Q10 to Q16.
    w->ltp_q16[nsq->ltp_idx] = lshift32(lpc_exc, 6);
    nsq->shp_idx++;
    nsq->ltp_idx++;
    // The pulse feeds the generator, so the next dither sign depends on the pulses so far, and
    // changing one pulse alters those after it.
    nsq->seed = add32(nsq->seed, qv);
  }
  std::memmove(nsq->lpc_q14, &nsq->lpc_q14[sub], sizeof(int32_t) * kLpcBuf);
}

// Runs a frame with one state and no warping. pulses needs room for frame_length values.
void nsq_single(silk_encoder_state* s, silk_nsq_state* nsq, const silk_frame_control* c,
                const NsqParams* p, int8_t* pulses) {
  const int L = s->frame_length, sub = s->subfr_length, order = s->order;
  const bool voiced = c->signal_type == kSilkVoiced;
  const bool interp = c->nlsf_interp_q2 < 4;
  static thread_local FrameWork w;
  nsq->seed = c->seed;
  // In unvoiced frames the previous frame's last lag stays in use for harmonic shaping; a lag of 0
  // turns that off.
  int lag = nsq->lag_prev;
  nsq->ltp_idx = L;
  nsq->shp_idx = L;
  int16_t* xq = &nsq->xq[L];
  for (int k = 0; k < 4; k++) {
    // With interpolation, subframes 0 and 1 use row 0 and subframes 2 and 3 use row 1; without it,
    // row 1 serves all four.
    const int16_t* a = p->pred_q12[(k >> 1) | (interp ? 0 : 1)];
    const int16_t* b = &p->ltp_q14[k * kSilkLtpOrder];
    nsq->rewhite = 0;
    if (voiced) {
      // The mask is 1 with interpolation, so k = 0 and 2 re-whiten, and 3 without, so only k = 0
      // does. These are the subframes where the prediction filter may change.
      lag = c->pitch_lags[k];
      if ((k & (3 - (static_cast<int>(interp) << 1))) == 0)
        rewhiten(nsq, &w, a, lag, k, L, sub, order);
    }
    scale_states(nsq, &w, p, k, lag, sub, L, voiced, nullptr, 0, &p->x[k * sub]);
    quantise_subframe(nsq, &w, p, k, a, b, lag, voiced, &pulses[k * sub], &xq[k * sub], sub, order,
                      s->shaping_order);
  }
  nsq->lag_prev = c->pitch_lags[3];
  // The frame just written becomes the history half for the next one.
  std::memmove(nsq->xq, &nsq->xq[L], sizeof(int16_t) * static_cast<size_t>(L));
  std::memmove(nsq->shp_q10, &nsq->shp_q10[L], sizeof(int32_t) * static_cast<size_t>(L));
}

}  // namespace

// params must point to an NsqParams filled by prepare. seed_out receives the starting seed of the
// winning candidate.
void silk_nsq_del_dec_frame(silk_encoder_state* s, silk_nsq_state* nsq, const silk_frame_control* c,
                            const void* params, int8_t* pulses, int32_t* seed_out);

// Quantises one frame into pulses. A redundant pass works on nsq_lbrr and so leaves the histories
// of the regular pass untouched. c->seed may change: with delayed decision it becomes the seed the
// chosen pulses start from, so it must be read after this call.
void silk_nsq_frame(silk_encoder_state* s, silk_frame_control* c, const float* xw, int8_t* pulses,
                    int redundant) {
  static thread_local NsqParams p;
  prepare(&p, s, c, xw);
  silk_nsq_state* nsq = redundant ? &s->nsq_lbrr : &s->nsq;
  // Warping needs the delayed-decision code even with a single state, because nsq_single has no
  // warped filter.
  if (s->del_dec_states > 1 || s->warping_q16 > 0) {
    int32_t seed = c->seed;
    silk_nsq_del_dec_frame(s, nsq, c, &p, pulses, &seed);
    c->seed = seed;
  } else {
    nsq_single(s, nsq, c, &p, pulses);
  }
}

namespace {

// Copies what a candidate's future depends on: its buffers, states and the LPC history from the
// current sample on.
// Copied in 32-byte pieces: this runs for many samples of a frame, and a library or string copy
// costs more to start than these few kilobytes take.
void copy_candidate(Candidate& to, const Candidate& from, int sample) {
  // Both loops move whole 32-byte pieces, so a size that is not a multiple of 32 would make them
  // run past the end of their region.
  static_assert(offsetof(Candidate, lpc) % 32 == 0 && sizeof(Candidate::lpc) % 32 == 0);
  auto* t = reinterpret_cast<unsigned char*>(&to);
  const auto* f = reinterpret_cast<const unsigned char*>(&from);
  for (size_t o = 0; o < offsetof(Candidate, lpc); o += 32) std::memcpy(t + o, f + o, 32);
  // The LPC history from the 8-value block holding the current sample on.
  for (size_t o = static_cast<size_t>(sample & ~7) * sizeof(int32_t); o < sizeof(to.lpc); o += 32)
    std::memcpy(reinterpret_cast<unsigned char*>(to.lpc) + o,
                reinterpret_cast<const unsigned char*>(from.lpc) + o, 32);
  // These fields lie behind lpc and are not covered by either loop.
  to.lf_ar_q12 = from.lf_ar_q12;
  to.seed = from.seed;
  to.seed_init = from.seed_init;
  to.rd_q10 = from.rd_q10;
}

template <int ORDER>
int32_t lpc_prediction_fixed(const int32_t* ps, const int16_t* a) {
  int32_t v = 0;
  for (int j = 0; j < ORDER; j++) v = smlawb(v, ps[-j], a[j]);
  return v;
}

// Orders as template arguments let the compiler unroll the per-candidate sample loops. The AVX2
// instantiation sums the two fixed-point filters with vector products; the sums are the same.
template <int ORDER, int SHP_ORDER, bool AVX2>
void del_dec_frame(silk_encoder_state* s, silk_nsq_state* nsq, const silk_frame_control* c,
                   const NsqParams* p, int8_t* pulses, int32_t* seed_out) {
  constexpr int order = ORDER, shp_order = SHP_ORDER;
  const int L = s->frame_length, sub = s->subfr_length;
  const int n = s->del_dec_states;
  const bool voiced = c->signal_type == kSilkVoiced;
  const bool interp = c->nlsf_interp_q2 < 4;
  const int32_t w16 = s->warping_q16;
  static thread_local FrameWork w;
  // Each sample offers every candidate two pulses. The cheapest path settles the sample `delay`
  // steps back, and the worst path may be replaced by the best second choice of another.
  Candidate cands[kSilkDelDecMaxStates];
  for (int k = 0; k < n; k++) {
    Candidate& d = cands[k];
    std::memset(&d, 0, sizeof(d));
    // Candidates start from different dither seeds: with c->seed 2 and four states they get 2, 3,
    // 0 and 1.
    d.seed = (c->seed + k) & 3;
    d.seed_init = d.seed;
    d.rd_q10 = 0;
    d.lf_ar_q12 = nsq->lf_ar_q12;
    // buf_idx starts at 0, and the low-frequency shaping of the first sample reads the previous
    // shaping value from that slot.
    d.shape_q10[0] = nsq->shp_q10[L - 1];
    std::memcpy(d.lpc, nsq->lpc_q14, sizeof(int32_t) * kLpcBuf);
    std::memcpy(d.ar2, nsq->ar2_q14, sizeof(d.ar2));
  }
  // The AVX2 path keeps the candidates' shaping states side by side, one candidate per lane.
  alignas(32) int64_t ar2_lanes[kSilkMaxShapeOrder][kSilkDelDecMaxStates] = {};
  auto lanes_in = [&]() {
    for (int ci = 0; ci < n; ci++) {
      for (int j = 0; j < SHP_ORDER; j++) ar2_lanes[j][ci] = cands[ci].ar2[j];
    }
  };
  auto lanes_out = [&]() {
    for (int ci = 0; ci < n; ci++) {
      for (int j = 0; j < SHP_ORDER; j++) cands[ci].ar2[j] = static_cast<int32_t>(ar2_lanes[j][ci]);
    }
  };
  if constexpr (AVX2) lanes_in();
  int lag = nsq->lag_prev;
  // The LTP taps read up to lag - 2 samples back from shared buffers that only hold settled
  // samples, so the delay may not exceed lag - 3. A lag of 20 limits it to 17. The smallest lag of
  // the frame counts, as the delay stays fixed throughout.
  int delay = sub < kSilkDecisionDelay ? sub : kSilkDecisionDelay;
  if (voiced) {
    for (int k = 0; k < 4; k++) delay = c->pitch_lags[k] - 3 < delay ? c->pitch_lags[k] - 3 : delay;
  } else if (lag > 0) {
    delay = lag - 3 < delay ? lag - 3 : delay;
  }
  int buf_idx = 0;
  int since = 0;  // samples since the frame start or the flush at subframe 2
  nsq->ltp_idx = L;
  nsq->shp_idx = L;
  int16_t* xq = &nsq->xq[L];
  int pos = 0;  // sample position in the frame

  // Writes the candidate's sample `back` samples before the current one.
  auto write_out = [&](const Candidate& d, int idx, int back) {
    pulses[pos - back] = static_cast<int8_t>(d.q_q10[idx] >> 10);
    xq[pos - back] = sat16(rshift_round(smulww(d.xq_q10[idx], d.gain_q16[idx]), 10));
    nsq->shp_q10[nsq->shp_idx - back] = d.shape_q10[idx];
    w.ltp_q16[nsq->ltp_idx - back] = d.pred_q16[idx];
  };
  // On equal costs the lowest index wins.
  auto best_candidate = [&]() {
    int best = 0;
    for (int k = 1; k < n; k++) {
      if (cands[k].rd_q10 < cands[best].rd_q10) best = k;
    }
    return best;
  };
  auto flush = [&](int best) {
    // The last `delay` samples of the winner, oldest first.
    int idx = (buf_idx + delay - 1) & (kSilkDecisionDelay - 1);
    // buf_idx holds the newest decision and older ones follow at rising indices, so walking down
    // goes forward in time.
    for (int i = delay; i > 0; i--) {
      write_out(cands[best], idx, i);
      idx = (idx - 1) & (kSilkDecisionDelay - 1);
    }
  };

  for (int k = 0; k < 4; k++) {
    const int16_t* a = p->pred_q12[(k >> 1) | (interp ? 0 : 1)];
    const int16_t* b = &p->ltp_q14[k * kSilkLtpOrder];
    const int16_t* ar = p->ar2_q13[k];
    int32_t a_rev[ORDER], ar32[SHP_ORDER];  // 32-bit coefficients for the vector sums
    for (int j = 0; j < ORDER; j++) a_rev[j] = a[ORDER - 1 - j];
    for (int j = 0; j < SHP_ORDER; j++) ar32[j] = ar[j];
    nsq->rewhite = 0;
    if (voiced) {
      lag = c->pitch_lags[k];
      if ((k & (3 - (static_cast<int>(interp) << 1))) == 0) {
        // Reached only with interpolation. rewhiten reads the output right up to this subframe, so
        // the pending samples must be settled first. The other candidates get a penalty of
        // 134217727, since their pasts no longer match what was written and the winner's
        // descendants must take over.
        if (k == 2) {
          const int best = best_candidate();
          for (int i = 0; i < n; i++) {
            if (i != best) cands[i].rd_q10 = add32(cands[i].rd_q10, INT32_MAX >> 4);
          }
          flush(best);
          since = 0;
        }
        rewhiten(nsq, &w, a, lag, k, L, sub, order);
      }
    }
    // scale_states works on the ar2 copies inside the candidates, so the lanes are written back
    // before it and reloaded after it.
    if constexpr (AVX2) lanes_out();
    scale_states(nsq, &w, p, k, lag, sub, L, voiced, cands, n, &p->x[k * sub]);
    if constexpr (AVX2) lanes_in();

    const int32_t lambda = p->lambda_q10;
    const int32_t offset = p->offset_q10;
    const int32_t gain = p->gains_q16[k];
    const int32_t* shp_lag = &nsq->shp_q10[nsq->shp_idx - lag + 1];
    const int32_t* pred_lag = &w.ltp_q16[nsq->ltp_idx - lag + 2];
    for (int i = 0; i < sub; i++) {
      int32_t ltp_pred = 0;
      if (voiced) {
        ltp_pred = ltp_prediction(pred_lag, b);
        pred_lag++;
      }
      // Long-term prediction and shaping read settled samples only, so one value per sample serves
      // all candidates.
      int32_t ltp_q10 = 0;
      if (lag > 0) {
        const int32_t n_ltp = harmonic_shaping(shp_lag, p->harm_q14[k]);
        shp_lag++;
        ltp_q10 = (ltp_pred - n_ltp) >> 4;
      }
      SampleState ss[kSilkDelDecMaxStates][2];
      [[maybe_unused]] int32_t n_ar_lanes[kSilkDelDecMaxStates];
#if defined(__x86_64__) || defined(__i386__)
      if constexpr (AVX2) {
        int32_t x0[kSilkDelDecMaxStates] = {};
        // The newest output of each candidate feeds its lane; unused lanes stay zero.
        for (int ci = 0; ci < n; ci++) x0[ci] = cands[ci].lpc[kLpcBuf - 1 + i];
        silk_warped_ar4_avx2(ar2_lanes, x0, ar32, w16, SHP_ORDER, n_ar_lanes);
      }
#endif
      for (int ci = 0; ci < n; ci++) {
        Candidate& d = cands[ci];
        d.seed = rand_next(d.seed);
        const int32_t dither = d.seed >> 31;
        int32_t* ps = &d.lpc[kLpcBuf - 1 + i];
        int32_t lpc_pred, n_ar;
#if defined(__x86_64__) || defined(__i386__)
        if constexpr (AVX2) {
          lpc_pred = silk_dot_q16_avx2(ps - (ORDER - 1), a_rev, ORDER);
          n_ar = n_ar_lanes[ci];
        } else
#endif
        {
          // A chain of all-pass sections instead of plain delays. With w16 = 0 it reduces to the
          // shift in quantise_subframe.
          int32_t t2 = smlawb(ps[0], d.ar2[0], w16);
          int32_t t1 = smlawb(d.ar2[0], sub32(d.ar2[1], t2), w16);
          d.ar2[0] = t2;
          lpc_pred = lpc_prediction_fixed<ORDER>(ps, a);
          n_ar = smulwb(t2, ar[0]);
          for (int j = 2; j < shp_order; j += 2) {
            t2 = smlawb(d.ar2[j - 1], sub32(d.ar2[j], t1), w16);
            d.ar2[j - 1] = t1;
            n_ar = smlawb(n_ar, t1, ar[j - 1]);
            t1 = smlawb(d.ar2[j], sub32(d.ar2[j + 1], t2), w16);
            d.ar2[j] = t2;
            n_ar = smlawb(n_ar, t2, ar[j]);
          }
          d.ar2[shp_order - 1] = t1;
          n_ar = smlawb(n_ar, t1, ar[shp_order - 1]);
        }
        n_ar = n_ar >> 1;
        n_ar = smlawb(n_ar, d.lf_ar_q12, p->tilt_q14[k]);
        // buf_idx still points at the previous sample here; it moves on only after the candidates
        // have been evaluated.
        int32_t n_lf = lshift32(smulwb(d.shape_q10[buf_idx], p->lf_ma_q14[k]), 2);
        n_lf = smlawb(n_lf, d.lf_ar_q12, p->lf_ar_q14[k]);
        int32_t r = sub32(w.x_q10[i], sub32(sub32(add32(ltp_q10, lpc_pred), n_ar), n_lf));
        r = (r ^ dither) - dither;
        r -= offset;
        r = r < -65536 ? -65536 : (r > 65536 ? 65536 : r);
        int32_t q1, q2, rd1, rd2;
        // q1 is the nearest level and q2 its neighbour towards zero. Their costs are squared error
        // plus lambda times magnitude, and rd2 is derived from rd1 by expanding the square.
        if (r < -1536) {
          q1 = lshift32(rshift_round(r, 10), 10);
          const int32_t r1 = r - q1;
          rd1 = (r1 * r1 - lambda * (q1 + offset)) >> 10;
          rd2 = rd1 + 1024 - lambda - 2 * r1;
          q2 = q1 + 1024;
        } else if (r > 512) {
          q1 = lshift32(rshift_round(r, 10), 10);
          // With r = 2000, lambda 1024 and offset 100, q1 is 2048, r1 is -48 and rd1 is 2150,
          // while q2 = 1024 costs 2054 and comes out ahead.
          const int32_t r1 = r - q1;
          rd1 = (r1 * r1 + lambda * (q1 + offset)) >> 10;
          rd2 = rd1 + 1024 - lambda + 2 * r1;
          q2 = q1 - 1024;
        } else {
          q1 = -1024;
          q2 = 0;
          rd2 = (offset * lambda + r * r) >> 10;
          // Level -1 has magnitude 1024 - offset, while level 0 has magnitude offset; hence the
          // offset term is taken off twice.
          rd1 = rd2 + 1024 + lambda + 2 * r - ((offset * lambda) >> 9);
        }
        // Slot 0 receives the cheaper choice, which the selection below relies on.
        const bool first_lower = rd1 < rd2;
        const int32_t qs[2] = {first_lower ? q1 : q2, first_lower ? q2 : q1};
        const int32_t rds[2] = {first_lower ? rd1 : rd2, first_lower ? rd2 : rd1};
        for (int m = 0; m < 2; m++) {
          SampleState& st = ss[ci][m];
          st.q_q10 = qs[m];
          st.rd_q10 = add32(d.rd_q10, rds[m]);
          int32_t exc = add32(qs[m], offset);
          exc = (exc ^ dither) - dither;
          st.lpc_exc_q10 = add32(exc, voiced ? rshift_round(ltp_pred, 4) : 0);
          const int32_t xq_q10 = add32(st.lpc_exc_q10, lpc_pred);
          st.xq_q14 = lshift32(xq_q10, 4);
          st.lf_ar_q12 = lshift32(sub32(xq_q10, n_ar), 2);
          st.shape_q10 = sub32(sub32(xq_q10, n_ar), n_lf);
        }
      }
      // The ring runs downwards, and masking requires kSilkDecisionDelay to be a power of two.
      buf_idx = (buf_idx - 1) & (kSilkDecisionDelay - 1);
      const int last_idx = (buf_idx + delay) & (kSilkDecisionDelay - 1);
      int winner = 0;
      for (int ci = 1; ci < n; ci++) {
        if (ss[ci][0].rd_q10 < ss[winner][0].rd_q10) winner = ci;
      }
      // A different seed at the sample about to be settled means a path that had parted from the
      // winner by then. The penalty keeps such a path from winning later, as its past would
      // contradict the written output. Slots not yet filled are zero in all candidates and cause
      // no penalty.
      const int32_t wrand = cands[winner].rand_state[last_idx];
      for (int ci = 0; ci < n; ci++) {
        if (cands[ci].rand_state[last_idx] != wrand) {
          ss[ci][0].rd_q10 = add32(ss[ci][0].rd_q10, INT32_MAX >> 4);
          ss[ci][1].rd_q10 = add32(ss[ci][1].rd_q10, INT32_MAX >> 4);
        }
      }
      int worst0 = 0, best1 = 0;
      for (int ci = 1; ci < n; ci++) {
        if (ss[ci][0].rd_q10 > ss[worst0][0].rd_q10) worst0 = ci;
        if (ss[ci][1].rd_q10 < ss[best1][1].rd_q10) best1 = ci;
      }
      // The best second choice displaces the worst first choice. The winner is never overwritten:
      // it could be the worst only if all first choices were equal, and no second choice is
      // cheaper than its own first.
      if (n > 1 && ss[best1][1].rd_q10 < ss[worst0][0].rd_q10) {
        copy_candidate(cands[worst0], cands[best1], i);
        if constexpr (AVX2) {
          // In this path the current shaping state lives in the lanes, so copying the candidate
          // alone would leave a stale one.
          for (int j = 0; j < SHP_ORDER; j++) ar2_lanes[j][worst0] = ar2_lanes[j][best1];
        }
        ss[worst0][0] = ss[best1][1];
      }
      since++;
      // Must come before the loop below, which overwrites this very slot when delay equals
      // kSilkDecisionDelay.
      if (since > delay) write_out(cands[winner], last_idx, delay);
      for (int ci = 0; ci < n; ci++) {
        Candidate& d = cands[ci];
        const SampleState& st = ss[ci][0];
        d.lf_ar_q12 = st.lf_ar_q12;
        d.lpc[kLpcBuf + i] = st.xq_q14;
        d.xq_q10[buf_idx] = st.xq_q14 >> 4;
        d.q_q10[buf_idx] = st.q_q10;
        d.pred_q16[buf_idx] = lshift32(st.lpc_exc_q10, 6);
        d.shape_q10[buf_idx] = st.shape_q10;
        d.gain_q16[buf_idx] = gain;
        d.seed = add32(d.seed, st.q_q10 >> 10);
        // Stored after the pulse has been added, so the value reflects the decision taken at this
        // sample.
        d.rand_state[buf_idx] = d.seed;
        d.rd_q10 = st.rd_q10;
      }
      pos++;
      nsq->shp_idx++;
      nsq->ltp_idx++;
    }
    for (int ci = 0; ci < n; ci++)
      std::memmove(cands[ci].lpc, &cands[ci].lpc[sub], sizeof(int32_t) * kLpcBuf);
  }
  // The winner's ar2 is copied to nsq below and would otherwise be out of date.
  if constexpr (AVX2) lanes_out();
  const int best = best_candidate();
  // Settles the last `delay` samples, which the sample loop leaves pending.
  flush(best);
  const Candidate& d = cands[best];
  *seed_out = d.seed_init;
  nsq->seed = d.seed;
  nsq->lf_ar_q12 = d.lf_ar_q12;
  std::memcpy(nsq->lpc_q14, d.lpc, sizeof(int32_t) * kLpcBuf);
  std::memcpy(nsq->ar2_q14, d.ar2, sizeof(d.ar2));
  nsq->lag_prev = c->pitch_lags[3];
  std::memmove(nsq->xq, &nsq->xq[L], sizeof(int16_t) * static_cast<size_t>(L));
  std::memmove(nsq->shp_q10, &nsq->shp_q10[L], sizeof(int32_t) * static_cast<size_t>(L));
}

}  // namespace

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The vector instantiation built for AVX2 as a whole, its kernels inlined into the sample loop.
template <int ORDER, int SHP_ORDER>
__attribute__((target("avx2"), flatten)) void del_dec_frame_avx2(silk_encoder_state* s,
                                                                 silk_nsq_state* nsq,
                                                                 const silk_frame_control* c,
                                                                 const NsqParams* p, int8_t* pulses,
                                                                 int32_t* seed_out) {
  del_dec_frame<ORDER, SHP_ORDER, true>(s, nsq, c, p, pulses, seed_out);
}
#endif

}  // namespace

// Maps the run-time orders to a fixed instantiation. Any prediction order other than 10 is treated
// as 16, and any shaping order other than 8 or 12 as 16, so callers must pass only those values.
void silk_nsq_del_dec_frame(silk_encoder_state* s, silk_nsq_state* nsq, const silk_frame_control* c,
                            const void* params, int8_t* pulses, int32_t* seed_out) {
  const NsqParams* p = static_cast<const NsqParams*>(params);
  const int order = s->order, shp = s->shaping_order;
#if defined(__x86_64__) || defined(__i386__)
  if (silk_simd_level() >= kSilkSimdAvx2) {
    if (order == 10 && shp == 8) return del_dec_frame_avx2<10, 8>(s, nsq, c, p, pulses, seed_out);
    if (order == 10 && shp == 12) return del_dec_frame_avx2<10, 12>(s, nsq, c, p, pulses, seed_out);
    if (order == 10) return del_dec_frame_avx2<10, 16>(s, nsq, c, p, pulses, seed_out);
    if (shp == 8) return del_dec_frame_avx2<16, 8>(s, nsq, c, p, pulses, seed_out);
    if (shp == 12) return del_dec_frame_avx2<16, 12>(s, nsq, c, p, pulses, seed_out);
    return del_dec_frame_avx2<16, 16>(s, nsq, c, p, pulses, seed_out);
  }
#endif
  if (order == 10 && shp == 8) return del_dec_frame<10, 8, false>(s, nsq, c, p, pulses, seed_out);
  if (order == 10 && shp == 12) return del_dec_frame<10, 12, false>(s, nsq, c, p, pulses, seed_out);
  if (order == 10) return del_dec_frame<10, 16, false>(s, nsq, c, p, pulses, seed_out);
  if (shp == 8) return del_dec_frame<16, 8, false>(s, nsq, c, p, pulses, seed_out);
  if (shp == 12) return del_dec_frame<16, 12, false>(s, nsq, c, p, pulses, seed_out);
  return del_dec_frame<16, 16, false>(s, nsq, c, p, pulses, seed_out);
}
