/*
 * Converts 16-bit audio between sample rates from 8000 to 192000 Hz. silk_resampler_init comes
 * first: it picks a core stage for rates up to 48000 and, above that, a halving or quartering
 * stage before it or a doubling or quadrupling stage after it, and stores them as function
 * pointers with their ratios. silk_resample then runs the core alone or passes chunks of 10 ms
 * through the chain. The filter memories in the state carry over between calls, so each audio
 * stream needs its own state.
 */
#include "silk/silk_resampler.h"

#include <cstring>

#include "silk/silk_fixed.h"
#include "silk/silk_tables.h"

using namespace silk;

namespace {

constexpr int32_t kMagic = 123456789;
// 10 ms at 48000 Hz, the highest rate the core stage sees. The stack buffers are sized from it.
constexpr int kMaxBatch = 480;
constexpr int kFirOrder144 = 6;
constexpr int kDownFirOrder = 12;

const int16_t kDown2Odd = silk_resampler_allpass_q16[0][0];   // 9872
const int16_t kDown2Even = silk_resampler_allpass_q16[0][1];  // 39809 - 65536
const int16_t kUp2LqEven = silk_resampler_allpass_q16[1][0];  // 8102
const int16_t kUp2LqOdd = silk_resampler_allpass_q16[1][1];   // 36783 - 65536
const int16_t* const kUp2HqEven = silk_resampler_allpass_q16[2];
const int16_t* const kUp2HqOdd = silk_resampler_allpass_q16[3];
const int16_t* const kNotch = silk_resampler_up2_hq_notch;

// First-order all-pass section; coefficients stored negative stand for n - 65536.
inline int32_t allpass(int32_t v, int32_t* state, int16_t c) {
  const int32_t y = sub32(v, *state);
  // A stored -25727 stands for 39809: y + y * -25727 / 65536 equals y * 39809 / 65536. The plain
  // product serves coefficients that fit in 16 bits.
  const int32_t x = c < 0 ? smlawb(y, y, c) : smulwb(y, c);
  const int32_t out = add32(*state, x);
  *state = add32(v, x);
  return out;
}

int32_t gcd(int32_t a, int32_t b) {
  while (b > 0) {
    const int32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Two-pole recursive filter that runs before the down-sampling FIR. The output is Q8; shifting it
// to Q10 makes the product with a Q14 coefficient, less 16 bits, come out as Q8 again for the
// state.
void silk_ar2_prefilter(int32_t* s, int32_t* out_q8, const int16_t* in, const int16_t* a_q14,
                        int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    int32_t y = add32(s[0], lshift32(in[k], 8));
    out_q8[k] = y;
    y = lshift32(y, 2);
    s[0] = smlawb(s[1], y, a_q14[0]);
    s[1] = smulwb(y, a_q14[1]);
  }
}

}  // namespace

void silk_copy_resample(silk_resampler_state*, int16_t* out, const int16_t* in, int32_t n) {
  std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(n));
}

// Doubles the rate: two all-pass sections and a notch make each output, with s[0] and s[1] for
// even samples and s[2] and s[3] for odd ones. The notch memories s[4] and s[5] are shared and
// swap roles, so the even sample must be finished before the odd one.
void silk_up2_hq(int32_t* s, int16_t* out, const int16_t* in, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    const int32_t v = lshift32(in[k], 10);
    int32_t o1 = allpass(v, &s[0], kUp2HqEven[0]);
    int32_t o2 = allpass(o1, &s[1], kUp2HqEven[1]);
    o2 = smlawb(o2, s[5], kNotch[2]);
    o2 = smlawb(o2, s[4], kNotch[1]);
    o1 = smlawb(o2, s[4], kNotch[0]);
    s[5] = sub32(o2, s[5]);
    out[2 * k] = sat16(smlawb(256, o1, kNotch[3]) >> 9);

    o1 = allpass(v, &s[2], kUp2HqOdd[0]);
    o2 = allpass(o1, &s[3], kUp2HqOdd[1]);
    o2 = smlawb(o2, s[4], kNotch[2]);
    o2 = smlawb(o2, s[5], kNotch[1]);
    o1 = smlawb(o2, s[5], kNotch[0]);
    s[4] = sub32(o2, s[4]);
    out[2 * k + 1] = sat16(smlawb(256, o1, kNotch[3]) >> 9);
  }
}

void silk_up2_hq_run(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n) {
  silk_up2_hq(s->iir, out, in, n);
}

void silk_up2_lq(int32_t* s, int16_t* out, const int16_t* in, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    const int32_t v = lshift32(in[k], 10);
    out[2 * k] = sat16(rshift_round(allpass(v, &s[0], kUp2LqEven), 10));
    out[2 * k + 1] = sat16(rshift_round(allpass(v, &s[1], kUp2LqOdd), 10));
  }
}

// Doubles the rate with the sections of silk_up2_lq and then repeats each sample, which gives 4 *
// n outputs.
void silk_up4(int32_t* s, int16_t* out, const int16_t* in, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    const int32_t v = lshift32(in[k], 10);
    const int16_t even = sat16(rshift_round(allpass(v, &s[0], kUp2LqEven), 10));
    out[4 * k] = even;
    out[4 * k + 1] = even;
    const int16_t odd = sat16(rshift_round(allpass(v, &s[1], kUp2LqOdd), 10));
    out[4 * k + 2] = odd;
    out[4 * k + 3] = odd;
  }
}

// Even and odd inputs pass through different sections and are added. The shift of 11 removes the
// 10 scaling bits and halves the sum.
void silk_down2(int32_t* s, int16_t* out, const int16_t* in, int32_t n) {
  for (int32_t k = 0; k < (n >> 1); k++) {
    const int32_t a = allpass(lshift32(in[2 * k], 10), &s[0], kDown2Even);
    const int32_t b = allpass(lshift32(in[2 * k + 1], 10), &s[1], kDown2Odd);
    out[k] = sat16(rshift_round(add32(a, b), 11));
  }
}

void silk_down4(int32_t* s, int16_t* out, const int16_t* in, int32_t n) {
  for (int32_t k = 0; k < (n >> 2); k++) {
    // Shifting by 9 and not 10 averages the two neighbours; from there on the work is that of
    // silk_down2.
    const int32_t a = allpass(lshift32(in[4 * k] + in[4 * k + 1], 9), &s[0], kDown2Even);
    const int32_t b = allpass(lshift32(in[4 * k + 2] + in[4 * k + 3], 9), &s[1], kDown2Odd);
    out[k] = sat16(rshift_round(add32(a, b), 11));
  }
}

// Two second-order sections in a row, with s[0] and s[1] for the first and s[2] and s[3] for the
// second. Signals are Q8 and states Q6, hence the shifts by 2. c[6] is the output gain, and 128
// rounds the final shift.
void silk_arma4(int32_t* s, int16_t* out, const int16_t* in, const int16_t* c, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    const int32_t i = lshift32(in[k], 8);
    const int32_t o1 = add32(i, lshift32(s[0], 2));
    const int32_t o2 = add32(o1, lshift32(s[2], 2));
    s[0] = smlawb(smlawb(s[1], i, c[0]), o1, c[2]);
    s[2] = smlawb(smlawb(s[3], o1, c[1]), o2, c[4]);
    s[1] = smlawb(i >> 2, o1, c[3]);
    s[3] = smlawb(o1 >> 2, o2, c[5]);
    out[k] = sat16(smlawb(128, o2, c[6]) >> 8);
  }
}

// Steps through buf with a Q16 position: the high part picks the sample, the fraction one of 144
// phases. A fraction of 0x8000 gives phase 72, and the last three taps come mirrored from row 71.
// Each output reads six samples from its position on.
static int16_t* silk_iir_fir_interp(int16_t* out, const int16_t* buf, int32_t max_index_q16,
                                    int32_t step_q16) {
  for (int32_t index = 0; index < max_index_q16; index += step_q16) {
    const int p = smulwb(index & 0xFFFF, 144);
    const int16_t* b = &buf[index >> 16];
    const int16_t* t = silk_resampler_frac_fir_144[p];
    const int16_t* u = silk_resampler_frac_fir_144[143 - p];
    int32_t r = b[0] * t[0];
    r = add32(r, b[1] * t[1]);
    r = add32(r, b[2] * t[2]);
    r = add32(r, b[3] * u[2]);
    r = add32(r, b[4] * u[1]);
    r = add32(r, b[5] * u[0]);
    *out++ = sat16(rshift_round(r, 15));
  }
  return out;
}

// Places new samples behind the last six of the previous batch, so the interpolator can read
// across the seam. With input2x set, up2 yields two samples per input, hence the shifts by
// input2x. The position restarts at 0 in each batch.
void silk_iir_fir_resample(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n) {
  int16_t buf[2 * kMaxBatch + kFirOrder144];
  std::memcpy(buf, s->fir, sizeof(int16_t) * kFirOrder144);
  int32_t chunk = 0;
  for (;;) {
    chunk = n < s->batch_size ? n : s->batch_size;
    if (s->input2x == 1) {
      s->up2(s->iir, &buf[kFirOrder144], in, chunk);
    } else {
      silk_arma4(s->iir, &buf[kFirOrder144], in, s->coefs, chunk);
    }
    out = silk_iir_fir_interp(out, buf, chunk << (16 + s->input2x), s->inv_ratio_q16);
    in += chunk;
    n -= chunk;
    if (n <= 0) break;
    std::memcpy(buf, &buf[chunk << s->input2x], sizeof(int16_t) * kFirOrder144);
  }
  std::memcpy(s->fir, &buf[chunk << s->input2x], sizeof(int16_t) * kFirOrder144);
}

// Single-phase case: the 12 taps are symmetric, so each pair of samples at equal distance from the
// centre shares one. Q8 samples and Q14 taps give Q6, which the last shift removes.
static int16_t* silk_down_fir_interp0(int16_t* out, const int32_t* buf, const int16_t* taps,
                                      int32_t max_index_q16, int32_t step_q16) {
  for (int32_t index = 0; index < max_index_q16; index += step_q16) {
    const int32_t* b = &buf[index >> 16];
    int32_t r = smulwb(add32(b[0], b[11]), taps[0]);
    r = smlawb(r, add32(b[1], b[10]), taps[1]);
    r = smlawb(r, add32(b[2], b[9]), taps[2]);
    r = smlawb(r, add32(b[3], b[8]), taps[3]);
    r = smlawb(r, add32(b[4], b[7]), taps[4]);
    r = smlawb(r, add32(b[5], b[6]), taps[5]);
    *out++ = sat16(rshift_round(r, 6));
  }
  return out;
}

static int16_t* silk_down_fir_interp1(int16_t* out, const int32_t* buf, const int16_t* taps,
                                      int32_t max_index_q16, int32_t step_q16, int32_t phases) {
  for (int32_t index = 0; index < max_index_q16; index += step_q16) {
    const int32_t* b = &buf[index >> 16];
    // With 3 phases, a fraction of one third (21846) gives phase 1. The second half of the taps is
    // read mirrored from row phases - 1 - phase.
    const int phase = smulwb(index & 0xFFFF, phases);
    const int16_t* t = &taps[6 * phase];
    int32_t r = smulwb(b[0], t[0]);
    r = smlawb(r, b[1], t[1]);
    r = smlawb(r, b[2], t[2]);
    r = smlawb(r, b[3], t[3]);
    r = smlawb(r, b[4], t[4]);
    r = smlawb(r, b[5], t[5]);
    const int16_t* u = &taps[6 * (phases - 1 - phase)];
    r = smlawb(r, b[11], u[0]);
    r = smlawb(r, b[10], u[1]);
    r = smlawb(r, b[9], u[2]);
    r = smlawb(r, b[8], u[3]);
    r = smlawb(r, b[7], u[4]);
    r = smlawb(r, b[6], u[5]);
    *out++ = sat16(rshift_round(r, 6));
  }
  return out;
}

void silk_down_fir_resample(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n) {
  int16_t half[kMaxBatch / 2];
  int32_t buf[kMaxBatch + kDownFirOrder];
  // s->fir holds 12 32-bit values here but 6 16-bit ones in silk_iir_fir_resample. The two can
  // share it because a state uses one core stage.
  std::memcpy(buf, s->fir, sizeof(int32_t) * kDownFirOrder);
  const int16_t* taps = &s->coefs[2];
  int32_t chunk = 0;
  for (;;) {
    chunk = n < s->batch_size ? n : s->batch_size;
    if (s->input2x == 1) {
      silk_down2(s->down2, half, in, chunk);
      chunk >>= 1;
      silk_ar2_prefilter(s->iir, &buf[kDownFirOrder], half, s->coefs, chunk);
    } else {
      silk_ar2_prefilter(s->iir, &buf[kDownFirOrder], in, s->coefs, chunk);
    }
    if (s->fir_fracs == 1) {
      out = silk_down_fir_interp0(out, buf, taps, chunk << 16, s->inv_ratio_q16);
    } else {
      out = silk_down_fir_interp1(out, buf, taps, chunk << 16, s->inv_ratio_q16, s->fir_fracs);
    }
    in += chunk << s->input2x;
    n -= chunk << s->input2x;
    // chunk now counts samples after halving, so twice as many inputs were used. A single leftover
    // input cannot form a pair, and without this exit n = 1 would loop forever with chunk 0.
    if (n <= s->input2x || chunk == 0) break;
    std::memcpy(buf, &buf[chunk], sizeof(int32_t) * kDownFirOrder);
  }
  std::memcpy(s->fir, &buf[chunk], sizeof(int32_t) * kDownFirOrder);
}

int silk_resampler_init(silk_resampler_state* s, int32_t in, int32_t out) {
  // Clearing comes before the rate check, so a rejected call leaves magic at 0 and silk_resample
  // returns -1.
  std::memset(s, 0, sizeof(*s));
  if (in < 8000 || in > 192000 || out < 8000 || out > 192000) return -1;

  if (in > 96000) {
    s->n_pre_down = 2;
    s->pre_down_fn = silk_down4;
  } else if (in > 48000) {
    s->n_pre_down = 1;
    s->pre_down_fn = silk_down2;
  }
  if (out > 96000) {
    s->n_post_up = 2;
    s->post_up_fn = silk_up4;
  } else if (out > 48000) {
    s->n_post_up = 1;
    s->post_up_fn = silk_up2_lq;
  }
  if (s->n_pre_down + s->n_post_up > 0) {
    // Output per input sample in Q16, taken from the full rates before they are reduced below. The
    // shift is split because 192000 << 16 would overflow, and the loop rounds up so that a chunk's
    // output count is not cut short.
    s->ratio_q16 = ((out << 13) / in) << 3;
    while (smulww(s->ratio_q16, in) < out) s->ratio_q16++;
    s->batch_size_pre_post = in / 100;
    in >>= s->n_pre_down;
    out >>= s->n_post_up;
  }

  s->batch_size = in / 100;
  if (s->batch_size * 100 != in) {
    // When 10 ms is not a whole number of samples, the batch becomes a multiple of the cycle after
    // which positions repeat. 11025 to 8000 has a gcd of 25, so the cycle is 441 inputs for 320
    // outputs. Cycles above 480 fall back to kMaxBatch.
    const int32_t cycle = in / gcd(in, out);
    const int32_t cycles = kMaxBatch / cycle;
    s->batch_size = cycles == 0 ? kMaxBatch : cycles * cycle;
  }

  int up2 = 0, down2 = 0;
  silk_stage_fn two_x = in > 24000 ? silk_up2_lq : silk_up2_hq;
  if (out > in) {
    if (out == 2 * in) {
      s->resample = silk_up2_hq_run;
    } else {
      s->resample = silk_iir_fir_resample;
      s->up2 = two_x;
      up2 = 1;
    }
  } else if (out < in) {
    struct Fir {
      int32_t num_out, num_in;  // out x num_out == in x num_in
      const int16_t* coefs;
      int32_t phases;
      int down2;
    };
    // 24000 to 16000 matches {3, 2}, as 16000 * 3 equals 24000 * 2. The last two rows set down2,
    // so silk_down2 halves the input before the FIR: 48000 to 8000 matches {6, 1}.
    static const Fir kFirs[] = {
        {4, 3, silk_resampler_down_fir_3_4, 3, 0}, {3, 2, silk_resampler_down_fir_2_3, 2, 0},
        {2, 1, silk_resampler_down_fir_1_2, 1, 0}, {8, 3, silk_resampler_down_fir_3_8, 3, 0},
        {3, 1, silk_resampler_down_fir_1_3, 1, 0}, {4, 1, silk_resampler_down_fir_1_2, 1, 1},
        {6, 1, silk_resampler_down_fir_1_3, 1, 1},
    };
    static const int32_t kArmaIn[5] = {80, 120, 160, 240, 320};
    for (const Fir& f : kFirs) {
      if (out * f.num_out == in * f.num_in) {
        s->fir_fracs = f.phases;
        s->coefs = f.coefs;
        s->resample = silk_down_fir_resample;
        down2 = f.down2;
        break;
      }
    }
    if (!s->resample) {
      for (int i = 0; i < 5; i++) {
        // 44100 to 8000 matches the first entry, as 8000 * 441 equals 44100 * 80. A match filters
        // at the input rate and skips the doubling.
        if (out * 441 == in * kArmaIn[i]) {
          s->coefs = silk_resampler_arma4_to_441[i];
          s->resample = silk_iir_fir_resample;
          break;
        }
      }
    }
    if (!s->resample) {
      s->resample = silk_iir_fir_resample;
      s->up2 = two_x;
      up2 = 1;
    }
  } else {
    s->resample = silk_copy_resample;
  }

  // up2 and down2 are never both set. The flag means doubling in silk_iir_fir_resample and halving
  // in silk_down_fir_resample.
  s->input2x = up2 | down2;
  // Step through the core's buffer in Q16, rounded up so that a batch yields no extra sample. For
  // 16000 to 24000 with doubling it starts at 87380 and ends at 87382: 160 inputs then give 240
  // outputs, where 87380 would give 241.
  s->inv_ratio_q16 = ((in << (14 + up2 - down2)) / out) << 2;
  while (smulww(s->inv_ratio_q16, out << down2) < (in << up2)) s->inv_ratio_q16++;
  s->magic = kMagic;
  return 0;
}

int silk_resample(silk_resampler_state* s, int16_t* out, const int16_t* in, int32_t n) {
  if (s->magic != kMagic) return -1;
  if (s->n_pre_down + s->n_post_up == 0) {
    s->resample(s, out, in, n);
    return 0;
  }
  int16_t in_buf[kMaxBatch];
  int16_t out_buf[kMaxBatch];
  while (n > 0) {
    const int32_t chunk = n < s->batch_size_pre_post ? n : s->batch_size_pre_post;
    const int32_t produced = smulwb(s->ratio_q16, chunk);
    const int16_t* src = in;
    if (s->n_pre_down > 0) {
      s->pre_down_fn(s->pre_down, in_buf, in, chunk);
      src = in_buf;
    }
    if (s->n_post_up > 0) {
      // The core works at the reduced rates. For 16000 to 96000, a chunk of 160 has produced =
      // 960: the core makes 480 samples at 48000 Hz and post_up_fn doubles them.
      s->resample(s, out_buf, src, chunk >> s->n_pre_down);
      s->post_up_fn(s->post_up, out, out_buf, produced >> s->n_post_up);
    } else {
      s->resample(s, out, src, chunk >> s->n_pre_down);
    }
    in += chunk;
    out += produced;
    n -= chunk;
  }
  return 0;
}

// Forgets the past signal but keeps rates, stage pointers and magic, so a new stream can start
// without silk_resampler_init.
int silk_resampler_clear(silk_resampler_state* s) {
  std::memset(s->iir, 0, sizeof(s->iir));
  std::memset(s->fir, 0, sizeof(s->fir));
  std::memset(s->down2, 0, sizeof(s->down2));
  std::memset(s->pre_down, 0, sizeof(s->pre_down));
  std::memset(s->post_up, 0, sizeof(s->post_up));
  return 0;
}
