// SILK encoder control: state initialisation, the once-per-packet control step (internal rate,
// packet size, complexity, rate, loss, FEC, DTX), input buffering and the wide-band input detector.
#include <climits>
#include <cmath>
#include <cstring>

#include "silk/silk_enc_state.h"
#include "silk/silk_fixed.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

using namespace silk;

namespace {

bool api_rate_ok(int32_t r) {
  return r == 8000 || r == 12000 || r == 16000 || r == 24000 || r == 32000 || r == 44100 ||
         r == 48000;
}
bool internal_rate_ok(int32_t r) { return r == 8000 || r == 12000 || r == 16000 || r == 24000; }

int rate_row(int fs_khz) { return fs_khz == 8 ? 0 : fs_khz == 12 ? 1 : fs_khz == 16 ? 2 : 3; }

int16_t float_to_int16(float v) {
  const float r = v < 0 ? v - 0.5f : v + 0.5f;
  if (r >= 32767.f) return 32767;
  if (r <= -32768.f) return -32768;
  return static_cast<int16_t>(r);
}

// Moves the float signal buffer from the old internal rate to the new one through the resamplers.
int setup_resamplers(silk_encoder_state* s, int fs_khz) {
  int ret = 0;
  if (s->fs_khz != fs_khz || s->prev_api_rate != s->api_rate) {
    if (s->fs_khz == 0) {
      ret += silk_resampler_init(&s->resampler, s->api_rate, fs_khz * 1000);
    } else {
      const int n_old = 2 * s->frame_length + 5 * s->fs_khz;
      int16_t x16[kSilkSignalBuffer];
      for (int i = 0; i < n_old; i++) x16[i] = float_to_int16(s->x_buf[i]);
      static constexpr int kApiBuffer = 45 * 48 + 64;  // 45 ms at the highest API rate
      int16_t x_api[kApiBuffer];
      int n = n_old;
      if (fs_khz * 1000 < s->api_rate) {
        silk_resampler_state tmp;
        ret += silk_resampler_init(&tmp, s->fs_khz * 1000, s->api_rate);
        ret += silk_resample(&tmp, x_api, x16, n_old);
        n = static_cast<int>(static_cast<int64_t>(n_old) * s->api_rate / (s->fs_khz * 1000));
        ret += silk_resampler_init(&s->resampler, s->api_rate, fs_khz * 1000);
      } else {
        std::memcpy(x_api, x16, sizeof(int16_t) * static_cast<size_t>(n_old));
      }
      int16_t x_new[kApiBuffer];
      if (fs_khz * 1000 != s->api_rate) {
        ret += silk_resample(&s->resampler, x_new, x_api, n);
      } else {
        std::memcpy(x_new, x_api, sizeof(int16_t) * static_cast<size_t>(n));
      }
      const int n_new = 45 * fs_khz;
      for (int i = 0; i < n_new; i++) s->x_buf[i] = i < kApiBuffer ? x_new[i] : 0.f;
    }
  }
  s->prev_api_rate = s->api_rate;
  return ret;
}

void setup_internal_rate(silk_encoder_state* s, int fs_khz) {
  if (s->fs_khz == fs_khz) return;
  std::memset(&s->shape, 0, sizeof(s->shape));
  std::memset(&s->prefilter, 0, sizeof(s->prefilter));
  std::memset(&s->nsq, 0, sizeof(s->nsq));
  std::memset(&s->predict.prev_nlsf, 0, sizeof(s->predict.prev_nlsf));
  std::memset(s->nsq_lbrr.xq, 0, sizeof(s->nsq_lbrr.xq));
  std::memset(s->lbrr, 0, sizeof(s->lbrr));
  std::memset(s->lp.state, 0, sizeof(s->lp.state));
  s->lp.counter = s->lp.mode == 1 ? 1 : 0;
  s->input_fill = 0;
  s->frames_in_payload = 0;
  s->bytes_at_last_frame = 0;
  s->lbrr_oldest = 0;
  s->target_rate = 0;
  s->prev_lag = 100;
  s->prefilter.lag_prev = 100;
  s->nsq.lag_prev = 100;
  s->prev_signal_type = kSilkUnvoiced;
  s->first_frame_after_reset = 1;
  s->shape.last_gain_index = 1;
  s->nsq.prev_inv_gain_q16 = 65536;
  s->nsq_lbrr.prev_inv_gain_q16 = 65536;

  s->fs_khz = fs_khz;
  s->order = fs_khz == 8 ? 10 : 16;
  for (int t = 0; t < 2; t++) {
    s->nlsf_cb[t] = silk_nlsf_codebook_for(s->order, t);
    s->nlsf_cb_float[t] = silk_nlsf_codebook_float_for(s->order, t);
  }
  s->frame_length = 20 * fs_khz;
  s->subfr_length = 5 * fs_khz;
  s->la_pitch = 2 * fs_khz;
  s->predict.min_pitch_lag = 3 * fs_khz;
  s->predict.max_pitch_lag = 18 * fs_khz;
  s->predict.pitch_lpc_win_length = 24 * fs_khz;
  static constexpr float kMuLtp[4] = {0.03f, 0.025f, 0.02f, 0.016f};
  s->mu_ltp = kMuLtp[rate_row(fs_khz)];
  static constexpr int32_t kUp[4] = {14000, 18000, 30000, INT32_MAX};
  static constexpr int32_t kDown[4] = {0, 10000, 14000, 25000};
  s->switch_up_bps = kUp[rate_row(fs_khz)];
  s->switch_down_bps = kDown[rate_row(fs_khz)];
  s->fs_khz_changed = 1;
}

int setup_complexity(silk_encoder_state* s, int complexity) {
  int ret = 0;
  if (complexity >= 0 && complexity <= 2) {
    static constexpr int32_t kThr[3] = {52429, 49152, 45875};
    static constexpr int kPitchOrder[3] = {6, 12, 16};
    static constexpr int kShapeOrder[3] = {8, 12, 16};
    static constexpr int kLaShape[3] = {3, 5, 5};
    static constexpr int kStates[3] = {1, 2, 4};
    static constexpr int kSurvivors[3] = {2, 4, 16};
    s->complexity = complexity;
    s->pitch_complexity = complexity;
    s->pitch_threshold_q16 = kThr[complexity];
    s->pitch_lpc_order = kPitchOrder[complexity];
    s->shaping_order = kShapeOrder[complexity];
    s->la_shape = kLaShape[complexity] * s->fs_khz;
    s->del_dec_states = kStates[complexity];
    s->use_interp_nlsfs = complexity == 2;
    s->ltp_low_complexity = complexity == 0;
    s->nlsf_survivors = kSurvivors[complexity];
    s->warping_q16 = complexity == 0 ? 0 : 983 * s->fs_khz;
  } else {
    ret = SILK_ENC_COMPLEXITY;
  }
  if (s->pitch_lpc_order > s->order) s->pitch_lpc_order = s->order;
  s->shape_win_length = 5 * s->fs_khz + 2 * s->la_shape;
  return ret;
}

void setup_rate(silk_encoder_state* s, int32_t target) {
  if (target == s->target_rate) return;
  s->target_rate = target;
  const int32_t* r = &silk_target_rate_bps[rate_row(s->fs_khz)][1];
  // The last breakpoint belongs to the last interval: otherwise the highest rate would keep
  // whatever SNR came before, 0 dB for a fresh encoder.
  for (int k = 1; k < 8; k++) {
    if (target < r[k] || (k == 7 && target == r[k])) {
      const float frac =
          static_cast<float>(target - r[k - 1]) / static_cast<float>(r[k] - r[k - 1]);
      s->snr_db =
          0.5f * (static_cast<float>(silk_snr_table_q1[k - 1]) +
                  frac * static_cast<float>(silk_snr_table_q1[k] - silk_snr_table_q1[k - 1]));
      break;
    }
  }
}

int setup_fec(silk_encoder_state* s, int32_t fec) {
  int ret = 0;
  if (fec != 0 && fec != 1) ret = SILK_ENC_FEC;
  s->use_in_band_fec = fec;
  s->lbrr_enabled = fec;
  static constexpr int32_t kMinRate[4] = {9000, 12000, 15000, 18000};
  // The loss is clamped here so a refused value never reaches the arithmetic.
  const int32_t loss = s->loss < 0 ? 0 : (s->loss > 100 ? 100 : s->loss);
  // The frames keep their SNR target with LBRR on: the copies are paid for from what the frames
  // leave of the budget (silk_enc_frame.cpp). At 8 and 12 kHz copies without pulses cost about a
  // third of the stream and rebuild a lost packet little better than concealment does (PESQ-WB
  // under random loss at the setting, bench_silk_fec, 9-13 kbit/s: -0.02 to +0.27 on the mean over
  // six voices, up to 0.21 below FEC off on one, for 0.08-0.55 MOS without loss), so there the
  // copies come only with pulses.
  const bool pulseless_at_low_rate = s->fs_khz < 16 && !silk_lbrr_carries_pulses(s);
  if (s->target_rate < kMinRate[rate_row(s->fs_khz)] || pulseless_at_low_rate) {
    s->lbrr_enabled = 0;
  } else {
    s->lbrr_gain_increase = loss < 16 ? 8 - loss / 2 : 0;
    if (fec != 1 || loss <= 1) s->lbrr_enabled = 0;
  }
  return ret;
}

int choose_internal_rate(silk_encoder_state* s, int32_t target) {
  int fs_khz = s->fs_khz;
  const int max_khz = s->max_internal_khz;
  if (fs_khz == 0) {
    fs_khz = target >= 25000 ? 24 : target >= 14000 ? 16 : target >= 10000 ? 12 : 8;
    if (fs_khz > s->api_rate / 1000) fs_khz = s->api_rate / 1000;
    if (fs_khz > max_khz) fs_khz = max_khz;
    return fs_khz;
  }
  if (fs_khz * 1000 > s->api_rate || fs_khz > max_khz) {
    fs_khz = s->api_rate / 1000 < max_khz ? s->api_rate / 1000 : max_khz;
    return fs_khz;
  }
  if (s->api_rate > 8000) {
    // Saturated: a long run below the threshold without a switch would otherwise wrap.
    const int64_t diff =
        static_cast<int64_t>(s->bitrate_diff) +
        static_cast<int64_t>(s->packet_ms) * (static_cast<int64_t>(target) - s->switch_down_bps);
    s->bitrate_diff = static_cast<int32_t>(diff > 0 ? 0 : (diff < INT32_MIN ? INT32_MIN : diff));
    if (s->vad_flag == 0) {
      if (s->lp.counter == 0 &&
          (s->bitrate_diff <= -30000000 || s->swb.wb_detected * s->fs_khz == 24)) {
        s->lp.counter = 1;
        s->lp.mode = 0;
      } else if (s->lp.mode == 0 && s->lp.counter >= 128) {
        s->lp.counter = 0;
        s->bitrate_diff = 0;
        fs_khz = fs_khz == 24 ? 16 : fs_khz == 16 ? 12 : 8;
      }
      const int next = fs_khz == 8 ? 12 : fs_khz == 12 ? 16 : 24;
      const bool allowed = (fs_khz == 8 && max_khz >= 12) || (fs_khz == 12 && max_khz >= 16) ||
                           (fs_khz == 16 && max_khz >= 24);
      if (s->fs_khz * 1000 < s->api_rate && target >= s->switch_up_bps &&
          s->swb.wb_detected * s->fs_khz < 16 && s->lp.counter == 0 && allowed &&
          fs_khz == s->fs_khz) {
        s->lp.mode = 1;
        s->bitrate_diff = 0;
        fs_khz = next;
      }
    }
  }
  if (s->lp.mode == 1 && s->lp.counter >= 256 && s->vad_flag == 0) {
    s->lp.counter = 0;
    std::memset(s->lp.state, 0, sizeof(s->lp.state));
  }
  return fs_khz;
}

}  // namespace

int32_t silk_enc_init_state(silk_encoder_state* s) {
  std::memset(s, 0, sizeof(*s));
  s->first_frame_after_reset = 1;
  s->hp_smth1 = std::log2(70.f);
  s->hp_smth2 = s->hp_smth1;
  silk_vad_init(&s->vad);
  s->nsq.prev_inv_gain_q16 = 65536;
  s->nsq_lbrr.prev_inv_gain_q16 = 65536;
  return 0;
}

int32_t silk_enc_query(const silk_encoder_state* s, silk_enc_settings* out) {
  out->api_rate = s->api_rate;
  out->max_internal_rate = s->max_internal_khz * 1000;
  out->packet_size = s->packet_ms * s->api_rate / 1000;
  out->bit_rate = s->target_rate;
  out->packet_loss = s->loss;
  out->complexity = s->complexity;
  out->in_band_fec = s->use_in_band_fec;
  out->dtx = s->dtx_allowed;
  return 0;
}

int32_t silk_enc_control(silk_encoder_state* s, int32_t packet_ms, int32_t target, int32_t loss,
                         int32_t dtx, int32_t complexity) {
  if (s->controlled_since_payload) {
    if (s->api_rate != s->prev_api_rate && s->fs_khz > 0) return setup_resamplers(s, s->fs_khz);
    return 0;
  }
  int ret = 0;
  const int fs_khz = choose_internal_rate(s, target);
  ret += setup_resamplers(s, fs_khz);
  if (packet_ms == 20 || packet_ms == 40 || packet_ms == 60 || packet_ms == 80 ||
      packet_ms == 100) {
    if (packet_ms != s->packet_ms) {
      s->packet_ms = packet_ms;
      s->lbrr[0].usage = 0;
      s->lbrr[1].usage = 0;
    }
  } else {
    ret += SILK_ENC_PACKET_SIZE;
  }
  setup_internal_rate(s, fs_khz);
  ret += setup_complexity(s, complexity);
  setup_rate(s, target);
  if (loss < 0 || loss > 100) ret += SILK_ENC_LOSS;
  s->loss = loss;  // stored anyway; every use clamps it
  ret += setup_fec(s, s->use_in_band_fec);
  if (dtx != 0 && dtx != 1) ret += SILK_ENC_DTX;
  s->dtx_allowed = dtx;
  // A refused step is not marked done: the next call runs it again rather than encoding with a
  // half-configured state (a first call with a bad complexity leaves the analysis orders unset).
  if (ret == 0) s->controlled_since_payload = 1;
  return ret;
}

void silk_swb_detect(silk_swb_detector* d, const int16_t* in, int count) {
  const int n = count < kSilkMaxFrame ? count : kSilkMaxFrame;
  int16_t a[kSilkMaxFrame], b[kSilkMaxFrame];
  const int16_t* src = in;
  int16_t* dst = a;
  for (int k = 0; k < 3; k++) {
    const int16_t* row = silk_swb_detect_highpass_q13[k];
    silk_biquad_filter(src, row, row + 3, d->state[k], dst, n);
    src = dst;
    dst = dst == a ? b : a;
  }
  int32_t energy;
  int shift;
  silk_energy_shift(&energy, &shift, src, n);
  if (energy > ((10 * n) >> shift)) {
    d->consecutive_above += count;
    if (d->consecutive_above > 7200) d->swb_detected = 1;
  } else {
    d->consecutive_above -= count;
    if (d->consecutive_above < 0) d->consecutive_above = 0;
  }
  if (d->active_speech_ms > 15000 && d->swb_detected == 0) d->wb_detected = 1;
}

int32_t silk_enc_encode_samples(const silk_enc_settings* e, silk_encoder_state* s,
                                const int16_t* samples, int32_t count, uint8_t* out,
                                int32_t* bytes) {
  if (!api_rate_ok(e->api_rate) || !internal_rate_ok(e->max_internal_rate)) {
    *bytes = 0;
    return SILK_ENC_RATE;
  }
  s->api_rate = e->api_rate;
  s->max_internal_khz = (e->max_internal_rate >> 10) + 1;
  s->use_in_band_fec = e->in_band_fec;
  const int64_t packet_ms = 1000LL * e->packet_size / e->api_rate;
  if (count < 0 || (100LL * count) % e->api_rate != 0) {
    *bytes = 0;
    return SILK_ENC_INPUT_LENGTH;
  }
  const int32_t input_10ms = static_cast<int32_t>(100LL * count / e->api_rate);
  const int32_t target = e->bit_rate < 5000 ? 5000 : (e->bit_rate > 100000 ? 100000 : e->bit_rate);
  int32_t ret = silk_enc_control(s, static_cast<int32_t>(packet_ms), target, e->packet_loss, e->dtx,
                                 e->complexity);
  if (ret != 0) {
    *bytes = 0;
    return ret;
  }
  // Against the packet size in effect: a control step skipped within a packet keeps the old one,
  // and more than one packet of input would finish two packets in one call.
  if (1000LL * count > static_cast<int64_t>(s->packet_ms) * e->api_rate) {
    *bytes = 0;
    return SILK_ENC_INPUT_LENGTH;
  }
  if ((e->api_rate < e->max_internal_rate ? e->api_rate : e->max_internal_rate) == 24000 &&
      s->swb.swb_detected == 0 && s->swb.wb_detected == 0) {
    silk_swb_detect(&s->swb, samples, count);
  }

  const int32_t limit = *bytes;
  int32_t local_bytes = 0;
  bool produced = false;
  int32_t remaining = count;
  const int16_t* in = samples;
  while (remaining > 0) {
    const int to_buffer = s->frame_length - s->input_fill;
    if (s->api_rate == s->fs_khz * 1000) {
      const int n = to_buffer < remaining ? to_buffer : remaining;
      std::memcpy(&s->input_buf[s->input_fill], in, sizeof(int16_t) * static_cast<size_t>(n));
      s->input_fill += n;
      in += n;
      remaining -= n;
    } else {
      // Bounded by what is left of the input, not only by the call's length.
      const int left =
          static_cast<int>(static_cast<int64_t>(remaining) * s->fs_khz * 1000 / s->api_rate);
      int internal =
          to_buffer < 10 * input_10ms * s->fs_khz ? to_buffer : 10 * input_10ms * s->fs_khz;
      if (internal > left) internal = left;
      if (internal <= 0) break;
      const int n_in =
          static_cast<int>(static_cast<int64_t>(internal) * s->api_rate / (s->fs_khz * 1000));
      ret += silk_resample(&s->resampler, &s->input_buf[s->input_fill], in, n_in);
      s->input_fill += internal;
      in += n_in;
      remaining -= n_in;
    }
    if (s->input_fill < s->frame_length) break;
    // At most one packet leaves a call; should a second one finish, it must not overwrite the
    // first in the caller's buffer.
    uint8_t scratch[SILK_ENC_MAX_PACKET];
    int32_t frame_bytes = produced ? 0 : limit;
    const int32_t r =
        silk_enc_encode_frame(s, produced ? scratch : out, &frame_bytes, s->input_buf);
    if (r != 0) ret = r;
    if (!produced && frame_bytes > 0) {
      produced = true;
      local_bytes = frame_bytes;
    }
    s->input_fill = 0;
    s->controlled_since_payload = 0;
  }
  *bytes = local_bytes;
  if (s->dtx_allowed && s->in_dtx) *bytes = 0;
  return ret;
}
