// SILK encoder input analysis in fixed point: voice activity detector, variable high-pass filter
// and the bandwidth-transition low-pass filter.
#include <climits>
#include <cmath>
#include <cstring>

#include "silk/silk_enc_state.h"
#include "silk/silk_fixed.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

using namespace silk;

namespace {

// Splits a band into its low and high halves (two first-order all-pass branches).
void split_band(const int16_t* in, int32_t state[2], int16_t* low, int16_t* high, int n) {
  // Each pass takes one even and one odd sample through separate all-pass branches; their sum
  // gives the low band and their difference the high band. A constant input of 100 settles at 100
  // in low and 0 in high. The state carries over, so frames join without a seam.
  for (int k = 0; k < n / 2; k++) {
    int32_t x0 = lshift32(in[2 * k], 10);
    int32_t y = sub32(x0, state[0]);
    // The factor wanted is 41246 / 65536, which does not fit a signed 16-bit operand. It is
    // written as y plus y times (41246 - 65536) / 65536.
    int32_t x = smlawb(y, y, -24290);
    const int32_t out1 = add32(state[0], x);
    state[0] = add32(x0, x);
    const int32_t x1 = lshift32(in[2 * k + 1], 10);
    y = sub32(x1, state[1]);
    x = smulwb(y, 10788);
    const int32_t out2 = add32(state[1], x);
    state[1] = add32(x1, x);
    // The shift of 11 removes the 10 fraction bits and halves the sum of the two branches.
    low[k] = sat16(rshift_round(add32(out2, out1), 11));
    high[k] = sat16(rshift_round(sub32(out2, out1), 11));
  }
}

// Limits the top end only, which is enough because energies and biases are not negative.
int32_t add_pos_sat(int32_t a, int32_t b) {
  const int64_t s = static_cast<int64_t>(a) + b;
  return s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
}

void update_noise_levels(silk_vad_state* vad, const int32_t energy[4]) {
  // With counter at 15 the minimum is 32767, about half a step in Q16; at 16 it is 16383 and at
  // 999 it is 520. From 1000 on the energy alone decides.
  const int32_t min_coef = vad->counter < 1000 ? 32767 / ((vad->counter >> 4) + 1) : 0;
  for (int b = 0; b < 4; b++) {
    const int32_t nl = vad->noise_level[b];
    const int32_t nrg = add_pos_sat(energy[b], vad->noise_bias[b]);
    const int32_t inv = INT32_MAX / (nrg > 0 ? nrg : 1);
    int32_t coef;
    if (nrg > lshift32(nl, 3)) {
      // Energy above eight times the noise level is probably speech, so the estimate moves by only
      // 128 / 65536, about 0.2 percent.
      coef = 128;
    } else if (nrg < nl) {
      coef = 1024;
    } else {
      // The inner product is nl / nrg in Q15, so the result is 1024 * nl / nrg. It meets both
      // neighbouring cases: 1024 at equal energy and 128 at eight times the level.
      coef = smulwb(smulww(inv, nl), 2048);
    }
    if (coef < min_coef) coef = min_coef;
    // Averaging inverses keeps loud frames from lifting the level much. With a level of 1000 and
    // an energy of 100000, the inverse drops by about 0.2 percent and the level rises only to
    // about 1002.
    vad->inv_noise_level[b] =
        smlawb(vad->inv_noise_level[b], sub32(inv, vad->inv_noise_level[b]), coef);
    const int32_t inl = vad->inv_noise_level[b] > 0 ? vad->inv_noise_level[b] : 1;
    const int32_t level = INT32_MAX / inl;
    // The cap keeps the level times eight, used in the comparison above, within 32 bits.
    vad->noise_level[b] = level < 0x00FFFFFF ? level : 0x00FFFFFF;
  }
  vad->counter++;
}

// Direct-form II transposed biquad with Q28 coefficients; the feedback ones are split in two
// parts so that 32 x 16-bit products keep their precision.
void biquad_q28(const int16_t* in, const int32_t b[3], const int32_t a[2], int32_t state[2],
                int16_t* out, int n) {
  // The coefficients are negated here so that the loop can add the feedback. The low 14 bits and
  // the rest are multiplied separately; the upper part fits 16 bits as long as the coefficient
  // stays below 2 in size.
  const int32_t a0_l = (-a[0]) & 0x3FFF;
  const int32_t a0_u = (-a[0]) >> 14;
  const int32_t a1_l = (-a[1]) & 0x3FFF;
  const int32_t a1_u = (-a[1]) >> 14;
  for (int k = 0; k < n; k++) {
    const int32_t inval = in[k];
    // Q28 times a sample, shifted down by 16, gives Q12, the format of the state; the shift by 2
    // makes out32 Q14.
    const int32_t out32 = lshift32(smlawb(state[0], b[0], inval), 2);
    state[0] = add32(state[1], rshift_round(smulwb(out32, a0_l), 14));
    state[0] = smlawb(state[0], out32, a0_u);
    state[0] = smlawb(state[0], b[1], inval);
    state[1] = rshift_round(smulwb(out32, a1_l), 14);
    state[1] = smlawb(state[1], out32, a1_u);
    state[1] = smlawb(state[1], b[2], inval);
    // Rounds up to the next integer, in 64 bits so that the added offset cannot overflow before
    // saturation.
    out[k] = sat16(static_cast<int32_t>((static_cast<int64_t>(out32) + (1 << 14) - 1) >> 14));
  }
}

int32_t round_q28(double v) { return static_cast<int32_t>(std::lround(v * 268435456.0)); }

}  // namespace

void silk_vad_init(silk_vad_state* vad) {
  std::memset(vad, 0, sizeof(*vad));
  for (int b = 0; b < 4; b++) {
    // Gives 50, 25, 16 and 12, hence starting levels of 5000, 2500, 1600 and 1200.
    vad->noise_bias[b] = 50 / (b + 1);
    vad->noise_level[b] = 100 * vad->noise_bias[b];
    vad->inv_noise_level[b] = INT32_MAX / vad->noise_level[b];
    vad->ratio_smooth_q8[b] = 100 * 256;
  }
  vad->counter = 15;
}

int32_t silk_vad_get_activity(silk_vad_state* vad, int32_t* sa_q8, int32_t* snr_db_q7,
                              int32_t quality_q15[4], int32_t* tilt_q15, const int16_t* x, int n) {
  int16_t half_low[kSilkMaxFrame / 2], band3[kSilkMaxFrame / 2];
  int16_t quarter_low[kSilkMaxFrame / 4], band2[kSilkMaxFrame / 4];
  int16_t band0[kSilkMaxFrame / 8], band1[kSilkMaxFrame / 8];
  // At a 16 kHz rate this leaves 0-1, 1-2, 2-4 and 4-8 kHz in band0 to band3.
  split_band(x, vad->split_state[0], half_low, band3, n);
  split_band(half_low, vad->split_state[1], quarter_low, band2, n / 2);
  split_band(quarter_low, vad->split_state[2], band0, band1, n / 4);

  const int dec = n / 8;
  band0[dec - 1] = static_cast<int16_t>(band0[dec - 1] >> 1);
  const int16_t keep = band0[dec - 1];
  // Differences the lowest band to suppress its constant part. Running backwards keeps the earlier
  // sample intact until it is needed, and halving first makes every difference fit 16 bits.
  for (int i = dec - 1; i > 0; i--) {
    band0[i - 1] = static_cast<int16_t>(band0[i - 1] >> 1);
    band0[i] = static_cast<int16_t>(band0[i] - band0[i - 1]);
  }
  band0[0] = static_cast<int16_t>(band0[0] - vad->diff_state);
  vad->diff_state = keep;

  const int16_t* bands[4] = {band0, band1, band2, band3};
  int32_t energy[4];
  for (int b = 0; b < 4; b++) {
    const int len = n >> (4 - b < 3 ? 4 - b : 3);
    const int sub = len / 4;
    int32_t e = vad->last_subframe_energy[b];
    int32_t sum = 0;
    for (int s = 0; s < 4; s++) {
      sum = 0;
      for (int i = 0; i < sub; i++) {
        // After the shift a sample is at most 4096 in size and its square at most 2^24, so the
        // 32-bit sum has room for 127 of them.
        const int32_t v = bands[b][s * sub + i] >> 3;
        sum = add32(sum, v * v);
      }
      e = add_pos_sat(e, s < 3 ? sum : sum >> 1);
    }
    vad->last_subframe_energy[b] = sum;
    energy[b] = e;
  }

  update_noise_levels(vad, energy);

  int32_t sum_squared = 0;
  int32_t tilt = 0;
  int32_t ratio_q8[4];
  for (int b = 0; b < 4; b++) {
    const int32_t speech = sub32(energy[b], vad->noise_level[b]);
    if (speech > 0) {
      // Below 2^23 the energy can be shifted up by 8 without overflow; above that the divisor is
      // shifted down instead.
      if ((energy[b] & 0xFF800000) == 0) {
        ratio_q8[b] = lshift32(energy[b], 8) / (vad->noise_level[b] + 1);
      } else {
        ratio_q8[b] = energy[b] / ((vad->noise_level[b] >> 8) + 1);
      }
      // Subtracting 1024, which is 8 in Q7, takes out the Q8 scale of the ratio: a ratio of 4 is
      // 1024, whose logarithm is 1280, leaving 256, or 2.0.
      int32_t snr_q7 = silk_log2_q7(ratio_q8[b]) - 1024;
      sum_squared = add32(sum_squared, smulbb(snr_q7, snr_q7));
      // Fades weak bands out of the tilt. The factor reaches 1 at 2^20, where the root is 1024 and
      // 1024 << 6 is 65536; at 2^18 it is one half. The sum of squares above stays unscaled.
      if (speech < (1 << 20)) snr_q7 = smulwb(lshift32(silk_approx_sqrt(speech), 6), snr_q7);
      tilt = smlawb(tilt, silk_vad_tilt_weights[b], snr_q7);
    } else {
      ratio_q8[b] = 256;
    }
  }
  sum_squared /= 4;
  // Three times the root mean square of the logarithms, since a doubling of energy is about 3 dB.
  const int32_t snr_db = static_cast<int16_t>(3 * silk_approx_sqrt(sum_squared));
  int32_t sa_q15 = silk_sigmoid_q15(smulwb(45000, snr_db) - 128);
  *tilt_q15 = lshift32(silk_sigmoid_q15(tilt) - 16384, 1);

  int32_t power = 0;
  for (int b = 0; b < 4; b++)
    power = add32(power, (b + 1) * (sub32(energy[b], vad->noise_level[b]) >> 4));
  if (power <= 0) {
    sa_q15 >>= 1;
  } else if (power < 32768) {
    // The factor runs from one half at no power to 1 at 32768, so it joins both neighbouring cases
    // without a jump.
    sa_q15 = smulwb(32768 + silk_approx_sqrt(lshift32(power, 15)), sa_q15);
  }
  *sa_q8 = (sa_q15 >> 7) < 255 ? sa_q15 >> 7 : 255;

  // Grows with the square of the activity, up to 1023 / 65536, so frames without speech barely
  // change the band qualities.
  const int32_t coef = (4096 * ((sa_q15 * sa_q15) >> 16)) >> 16;
  for (int b = 0; b < 4; b++) {
    vad->ratio_smooth_q8[b] =
        smlawb(vad->ratio_smooth_q8[b], sub32(ratio_q8[b], vad->ratio_smooth_q8[b]), coef);
    const int32_t snr_q7 = 3 * (silk_log2_q7(vad->ratio_smooth_q8[b]) - 1024);
    // 2048 is 16 dB in Q7, the point where a band's quality is one half.
    quality_q15[b] = silk_sigmoid_q15((snr_q7 - 2048) >> 4);
  }
  *snr_db_q7 = snr_db;
  return 0;
}

void silk_enc_vad(silk_encoder_state* s, silk_frame_control* c, const int16_t* x) {
  int32_t sa_q8, snr_q7, quality[4], tilt;
  silk_vad_get_activity(&s->vad, &sa_q8, &snr_q7, quality, &tilt, x, s->frame_length);
  s->speech_activity_q8 = sa_q8;
  s->speech_activity = static_cast<float>(sa_q8) / 256.f;
  for (int b = 0; b < 4; b++) c->input_quality_bands[b] = static_cast<float>(quality[b]) / 32768.f;
  c->input_tilt = static_cast<float>(tilt) / 32768.f;
}

void silk_enc_hp_filter(silk_encoder_state* s, silk_frame_control* c, int16_t* out,
                        const int16_t* in) {
  // Without a voiced previous frame there is no usable pitch, and hp_smth1 keeps its value.
  if (s->prev_signal_type == kSilkVoiced && s->prev_lag > 0) {
    float f = std::log2(1000.f * static_cast<float>(s->fs_khz) / static_cast<float>(s->prev_lag));
    const float q = c->input_quality_bands[0];
    // A clean lowest band (q near 1) pulls the target towards 80 Hz; a noisy one leaves it near
    // the pitch.
    f -= q * q * (f - std::log2(80.f));
    f += 0.5f * (0.6f - q);
    float d = f - s->hp_smth1;
    // Falls are followed three times as fast as rises, but the clamp below still limits one frame
    // to about 0.04 octave.
    if (d < 0) d *= 3.f;
    d = d < -0.4f ? -0.4f : (d > 0.4f ? 0.4f : d);
    s->hp_smth1 += s->speech_activity * d * 0.1f;
  }
  s->hp_smth2 += (s->hp_smth1 - s->hp_smth2) * 0.015f;
  float cutoff = std::exp2(s->hp_smth2);
  cutoff = cutoff < 80.f ? 80.f : (cutoff > 150.f ? 150.f : cutoff);
  c->lowest_pitch_hz = cutoff;
  const float fc = 2.8274333f * cutoff / (1000.f * static_cast<float>(s->fs_khz));
  const float r = 1.f - 0.92f * fc;
  // The three values sum to zero apart from rounding, so a constant input is removed. The poles
  // have radius r, below 1, which keeps the filter stable; at 16 kHz and 80 Hz r is about 0.987.
  const int32_t b[3] = {round_q28(r), round_q28(-2.f * r), round_q28(r)};
  const int32_t a[2] = {round_q28(-2.f * r * (1.f - 0.5f * fc * fc)), round_q28(r * r)};
  biquad_q28(in, b, a, s->hp_state, out, s->frame_length);
}

void silk_lp_transition_filter(silk_lp_transition_state* lp, int16_t* out, const int16_t* in,
                               int length) {
  if (lp->counter <= 0) {
    if (out != in) std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(length));
    return;
  }
  int row = 0;
  int32_t frac = 0;
  if (lp->mode == 0) {
    if (lp->counter < 128) {
      // Position in the table in Q16, 32 calls per row: counter 48 gives 98304, row 1 and a
      // fraction of one half.
      const int32_t fac = lp->counter << 11;
      row = fac >> 16;
      frac = fac & 0xFFFF;
      lp->counter++;
    } else {
      row = 4;
    }
  } else {
    if (lp->counter < 256) {
      // Walks the rows the other way at half the speed: counter 1 gives row 3 with a fraction of
      // 64512.
      const int32_t fac = (256 - lp->counter) << 10;
      row = fac >> 16;
      frac = fac & 0xFFFF;
      lp->counter++;
    } else {
      row = 0;
    }
  }
  int32_t coef[5];
  const int32_t* r0 = silk_transition_lowpass_q28[row];
  // Row 4 has to be copied, because the interpolation would read the row after it.
  if (frac == 0 || row >= 4) {
    std::memcpy(coef, r0, sizeof(coef));
  } else {
    const int32_t* r1 = silk_transition_lowpass_q28[row + 1];
    for (int i = 0; i < 5; i++) {
      // smlawb takes a signed 16-bit factor, so fractions above one half are measured back from
      // the next row. Exactly 32768 fits neither way and becomes an average.
      if (frac < 32768) {
        coef[i] = smlawb(r0[i], sub32(r1[i], r0[i]), frac);
      } else if (frac == 32768) {
        coef[i] = (r0[i] + r1[i]) >> 1;
      } else {
        coef[i] = smlawb(r1[i], sub32(r0[i], r1[i]), 65536 - frac);
      }
    }
  }
  biquad_q28(in, coef, coef + 3, lp->state, out, length);
}
