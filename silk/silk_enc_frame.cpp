// SILK encoder frame encoding: the analysis steps of one 20 ms frame, its redundant (LBRR) copy,
// the VAD flag and DTX, and finishing a packet with its terminator and the redundant copies of
// earlier packets.
#include <algorithm>
#include <cstring>

#include "silk/silk_enc_dsp.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

namespace {

// Copies are appended only while the packet stays within what a decoder reads of a payload.
constexpr int kMaxPacketWithCopies = kSilkEncMaxPayload;

int rate_row(int fs_khz) { return fs_khz == 8 ? 0 : fs_khz == 12 ? 1 : fs_khz == 16 ? 2 : 3; }

// The copies' share of the budget. The stream's excess over its target (in ms at the target rate)
// is paid for in this order:
//  1. where the copies carry pulses, the frames, so that a copy keeps the quality it rebuilds a lost
//     packet with: up to 5 dB (100 ms buffered), at loss settings above 10 % 0.25 dB a point more,
//     at most 7.5 dB;
//  2. the copies, one gain step (about 1.3 dB) coarser per kCopyCutStepMs where they carry pulses;
//  3. with a second copy (loss above 5 %), the copy of the packet two back left out;
//  4. the frames again, for the previous packet's copy: up to 5 dB where the copies carry pulses;
//     where they carry none, 2.5 dB, or 1.25 dB where the setting asks for one copy only;
//  5. the previous packet's copy, left out of as many packets as the rate needs;
//  6. the frames, by the channel model as without copies: up to 5 dB.
// Measured by PESQ-WB on speech under random loss at the setting (bench_silk_fec): a packet rebuilt
// from a copy sounds far better than a concealed one, so frames that give up a few dB for copies in
// most packets sound better under that loss than frames that keep everything and leave the copies
// out, and better than FEC off, at every rate and setting. Where the copies carry no pulses
// (15-22.5 kbit/s at 16 kHz, where they cost up to a third of the stream) a copy rebuilds less of a
// lost packet, and on speech over music hardly more than concealment does: there frames that give
// 5 dB (2.5 dB for one copy) scored up to 0.11 below FEC off under that loss (16 kbit/s at 5 %),
// and half of that keeps FEC on at most 0.04 below FEC off on every voice of four sets (16-22
// kbit/s at 5-20 %) for less cost without loss (16 kbit/s at 10 %: +0.22 against +0.36 on the
// mean of the first set and +0.11 either way on speech over music, for 0.17 and 0.26 MOS without
// loss against 0.44 and 0.54). copies_over_ms
// holds what the copies pay: its level is the number of gain steps, then one level for the second
// copy gone, then one for both.
constexpr float kCopyCutStepMs = 20.f;
constexpr int kCopyCoarserSteps = 6;
constexpr float kFramesBufferedMs = 100.f;
constexpr float kFramesForCopiesMs = 100.f;
constexpr int kFramesPayMoreAboveLoss = 10;
constexpr float kFramesPayMsPerLossPoint = 5.f;
constexpr float kFramesForFullCopiesMaxMs = 150.f;
constexpr float kFramesForPulselessCopiesMs = 50.f;
constexpr float kFramesForOnePulselessCopyMs = 25.f;

int coarser_steps(const silk_encoder_state* s) {
  return silk_lbrr_carries_pulses(s) ? kCopyCoarserSteps : 0;  // a pulse-less copy gets no smaller
}
bool second_copy_asked(const silk_encoder_state* s) { return s->lbrr_enabled && s->loss > 5; }
int copy_cut_level(const silk_encoder_state* s) {
  return static_cast<int>(s->copies_over_ms / kCopyCutStepMs);
}
int extra_copy_gain(const silk_encoder_state* s) {
  return std::min(copy_cut_level(s), coarser_steps(s));
}
// 2: both copies as the loss asks for, 1: the previous packet's only, 0: none.
int copies_allowed(const silk_encoder_state* s) {
  const int beyond = copy_cut_level(s) - coarser_steps(s);
  if (beyond <= 0) return 2;
  return beyond == 1 && second_copy_asked(s) ? 1 : 0;
}

// What the frames give up, in ms of the channel model, before copies that carry pulses get coarser
// (step 1).
float frames_for_full_copies_ms(const silk_encoder_state* s) {
  const int32_t loss = std::clamp(s->loss, 0, 100);
  return std::min(
      kFramesForCopiesMs + kFramesPayMsPerLossPoint *
                               static_cast<float>(std::max(loss - kFramesPayMoreAboveLoss, 0)),
      kFramesForFullCopiesMaxMs);
}

// Shares the excess out between the copies and the frames in the order above.
void split_excess(silk_encoder_state* s, float excess_ms) {
  float left = std::max(excess_ms, 0.f);
  float copies = 0, frames = 0;
  auto take = [&left](float& to, float ms) {
    const float t = std::min(left, ms);
    to += t;
    left -= t;
  };
  if (s->lbrr_enabled) {
    const bool pulses = silk_lbrr_carries_pulses(s);
    if (pulses) take(frames, frames_for_full_copies_ms(s));
    take(copies, static_cast<float>(coarser_steps(s)) * kCopyCutStepMs);
    if (second_copy_asked(s)) take(copies, kCopyCutStepMs);
    take(frames, pulses                 ? kFramesForCopiesMs
                 : second_copy_asked(s) ? kFramesForPulselessCopiesMs
                                        : kFramesForOnePulselessCopyMs);
    take(copies, kCopyCutStepMs);
  }
  take(frames, kFramesBufferedMs);
  s->copies_over_ms = copies;
  s->buffered_ms = frames;
}

}  // namespace

// Below these targets (8, 12, 16, 24 kHz) and at complexity 0 the copies carry no pulses. At 16 kHz
// copies with pulses cost so much of a stream up to 22.5 kbit/s that the frames pay for them in
// every packet more than the copies give back on some speech under the loss they are set for
// (PESQ-WB under random loss at the setting, bench_silk_fec: at 18-20 kbit/s up to 0.22 below FEC
// off on speech in office noise, for 0.4-1.1 MOS without loss); copies without pulses there score
// at most 0.04 below FEC off on any voice of four sets (16-22 kbit/s at 5-20 %), for 0.03-0.26 MOS
// without loss on the mean (up to 0.40 on one voice).
bool silk_lbrr_carries_pulses(const silk_encoder_state* s) {
  static constexpr int32_t kMinTarget[4] = {13500, 15500, 22500, 19500};
  return s->complexity > 0 && s->target_rate > kMinTarget[rate_row(s->fs_khz)];
}

void silk_enc_lbrr_frame(silk_encoder_state* s, silk_frame_control* c, uint8_t* out, int32_t* bytes,
                         const float* xw, int vad_flag) {
  const int32_t loss = s->loss < 0 ? 0 : (s->loss > 100 ? 100 : s->loss);
  c->lbrr_usage = 0;
  if (s->lbrr_enabled && s->speech_activity > 0.5f) {
    if (loss > 5) {
      c->lbrr_usage = 2;
    } else if (loss > 1) {
      c->lbrr_usage = 1;
    }
  }
  *bytes = 0;
  if (!s->lbrr_enabled) return;

  int32_t saved_ix[4], saved_q16[4];
  float saved_gains[4];
  std::memcpy(saved_ix, c->gain_index, sizeof(saved_ix));
  std::memcpy(saved_q16, c->gains_q16, sizeof(saved_q16));
  std::memcpy(saved_gains, c->gains, sizeof(saved_gains));
  const int32_t saved_scale = c->ltp_scale_index;
  const int32_t saved_type_offset = s->type_offset_prev;

  if (silk_lbrr_carries_pulses(s)) {
    if (s->frames_in_payload == 0) {
      std::memcpy(&s->nsq_lbrr, &s->nsq, sizeof(s->nsq));
      s->lbrr_last_gain_index = s->shape.last_gain_index;
      int32_t g = c->gain_index[0] + s->lbrr_gain_increase + extra_copy_gain(s);
      c->gain_index[0] = g < 0 ? 0 : (g > 63 ? 63 : g);
    }
    int ix[4] = {c->gain_index[0], c->gain_index[1], c->gain_index[2], c->gain_index[3]};
    int last = s->lbrr_last_gain_index;
    silk_gains_from_indices(c->gains_q16, ix, &last, s->frames_in_payload > 0);
    s->lbrr_last_gain_index = last;
    for (int k = 0; k < 4; k++) c->gains[k] = static_cast<float>(c->gains_q16[k]) / 65536.f;
    silk_nsq_frame(s, c, xw, s->pulses_lbrr, 1);
  } else {
    std::memset(s->pulses_lbrr, 0, sizeof(s->pulses_lbrr));
    c->ltp_scale_index = 0;
  }

  if (s->frames_in_payload == 0) silk_range_enc_init(&s->rc_lbrr);
  silk_encode_frame_params(&s->rc_lbrr, c, s->pulses_lbrr, s->fs_khz, s->frames_in_payload == 0,
                           &s->type_offset_prev, s->nlsf_cb[c->signal_type], vad_flag);
  const int frames = s->rc_lbrr.error ? 0 : s->frames_in_payload + 1;
  if (frames * 20 >= s->packet_ms) {
    silk_range_encode(&s->rc_lbrr, 0, silk_cdf_frame_termination);
    int32_t n;
    silk_range_length(&s->rc_lbrr, &n);
    if (!s->rc_lbrr.error && n <= kSilkEncMaxPayload) {
      silk_range_finish(&s->rc_lbrr);
      std::memcpy(out, s->rc_lbrr.buffer, static_cast<size_t>(n));
      *bytes = n;
    }
  } else {
    silk_range_encode(&s->rc_lbrr, 1, silk_cdf_frame_termination);
  }

  std::memcpy(c->gain_index, saved_ix, sizeof(saved_ix));
  std::memcpy(c->gains_q16, saved_q16, sizeof(saved_q16));
  std::memcpy(c->gains, saved_gains, sizeof(saved_gains));
  c->ltp_scale_index = saved_scale;
  s->type_offset_prev = saved_type_offset;
}

int32_t silk_enc_encode_frame(silk_encoder_state* s, uint8_t* out, int32_t* bytes,
                              const int16_t* frame) {
  const int L = s->frame_length;
  const int la = 5 * s->fs_khz;  // fixed look-ahead of the signal buffer
  const int32_t limit = *bytes;
  silk_frame_control c;
  std::memset(&c, 0, sizeof(c));
  c.seed = s->frame_counter & 3;
  s->frame_counter++;

  silk_enc_vad(s, &c, frame);
  int16_t filtered[kSilkMaxFrame];
  silk_enc_hp_filter(s, &c, filtered, frame);
  silk_lp_transition_filter(&s->lp, filtered, filtered, L);

  float* x_new = &s->x_buf[L + la];
  for (int i = 0; i < L; i++) x_new[i] = filtered[i];
  for (int k = 0; k < 8; k++) x_new[k * (L >> 3)] += (k & 2) ? -1e-6f : 1e-6f;

  float res_pitch[2 * kSilkMaxFrame + 2 * 24];
  silk_find_pitch_lags(s, &c, res_pitch, s->x_buf);
  const float* x_frame = &s->x_buf[L];
  silk_noise_shape_analysis(s, &c, res_pitch + L, x_frame);
  float xw[kSilkMaxFrame];
  silk_prefilter(s, &c, xw, x_frame);
  silk_find_pred_coefs(s, &c, res_pitch);
  silk_process_gains(s, &c);

  const int vad_flag = s->speech_activity < 0.1f ? 0 : 1;
  uint8_t lbrr_payload[kSilkEncMaxPayload];
  int32_t lbrr_bytes = 0;
  silk_enc_lbrr_frame(s, &c, lbrr_payload, &lbrr_bytes, xw, vad_flag);

  silk_nsq_frame(s, &c, xw, s->pulses, 0);

  if (vad_flag == 0) {
    s->vad_flag = 0;
    s->no_speech_counter++;
    if (s->no_speech_counter > 5) s->in_dtx = 1;
    if (s->no_speech_counter > 20) {
      s->no_speech_counter = 0;
      s->in_dtx = 0;
    }
  } else {
    s->no_speech_counter = 0;
    s->in_dtx = 0;
    s->vad_flag = 1;
  }

  if (s->frames_in_payload == 0) {
    silk_range_enc_init(&s->rc);
    s->bytes_at_last_frame = 0;
  }
  silk_encode_frame_params(&s->rc, &c, s->pulses, s->fs_khz, s->frames_in_payload == 0,
                           &s->type_offset_prev, s->nlsf_cb[c.signal_type], s->vad_flag);

  std::memmove(s->x_buf, &s->x_buf[L], sizeof(float) * static_cast<size_t>(L + la));
  s->prev_signal_type = c.signal_type;
  s->prev_lag = c.pitch_lags[3];
  s->prev_lag_index = c.lag_index;
  s->first_frame_after_reset = 0;
  s->frames_in_payload = s->rc.error ? 0 : s->frames_in_payload + 1;

  int32_t ret = 0;
  int32_t n_bytes = 0;
  *bytes = 0;
  if (s->rc.error) {
    s->frames_in_payload = 0;
    ret = SILK_ENC_RANGE_OVERFLOW;
  } else if (s->frames_in_payload * 20 < s->packet_ms) {
    silk_range_encode(&s->rc, 1, silk_cdf_frame_termination);
    silk_range_length(&s->rc, &n_bytes);
  } else {
    silk_lbrr_slot& newer = s->lbrr[1 - s->lbrr_oldest];
    silk_lbrr_slot& oldest = s->lbrr[s->lbrr_oldest];
    const int allowed = copies_allowed(s);
    int term = 0;
    // The previous packet's copy goes in whenever it was asked for, also when the one before it
    // had none.
    if (newer.usage >= 1) term = 2;
    if (oldest.usage == 2) term = 2;
    if (allowed == 0) term = 0;
    silk_range_encode(&s->rc, term, silk_cdf_frame_termination);
    silk_range_length(&s->rc, &n_bytes);
    if (s->rc.error) {
      ret = SILK_ENC_RANGE_OVERFLOW;
    } else if (n_bytes > limit) {
      ret = SILK_ENC_OUTPUT_TOO_SHORT;
    } else {
      silk_range_finish(&s->rc);
      std::memcpy(out, s->rc.buffer, static_cast<size_t>(n_bytes));
      int32_t total = n_bytes;
      if (term == 2) {
        auto fits = [&](const silk_lbrr_slot& slot) {
          return total + slot.bytes <= limit && total + slot.bytes <= kMaxPacketWithCopies;
        };
        if (fits(newer)) {
          std::memcpy(out + total, newer.payload, static_cast<size_t>(newer.bytes));
          total += newer.bytes;
          if (oldest.usage == 2 && allowed == 2 && fits(oldest)) {
            std::memcpy(out + total, oldest.payload, static_cast<size_t>(oldest.bytes));
            total += oldest.bytes;
          }
        }
      }
      *bytes = total;
      n_bytes = total;  // the channel sees the copies as well
      std::memcpy(oldest.payload, lbrr_payload, static_cast<size_t>(lbrr_bytes));
      oldest.bytes = lbrr_bytes;
      oldest.usage = lbrr_bytes > 0 ? c.lbrr_usage : 0;
      s->lbrr_oldest = 1 - s->lbrr_oldest;
    }
    s->frames_in_payload = 0;
  }

  if (s->target_rate > 0) {
    const float total = s->buffered_ms + s->copies_over_ms +
                        8000.f * static_cast<float>(n_bytes - s->bytes_at_last_frame) /
                            static_cast<float>(s->target_rate) -
                        20.f;
    split_excess(s, total);
  }
  s->bytes_at_last_frame = n_bytes;
  if (s->speech_activity > 0.7f && s->swb.active_speech_ms < INT32_MAX - 20)
    s->swb.active_speech_ms += 20;
  return ret;
}
