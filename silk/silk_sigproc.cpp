/*
 * Provides integer-only logarithms, roots, quotients and a sigmoid, and builds and runs
 * linear-prediction filters on 16-bit signals. Counting leading zeros is the common base: it
 * normalises operands so that 32-bit products keep their precision. On the filter side,
 * silk_nlsf_to_lpc_stable turns frequencies into Q12 coefficients, tests them through
 * silk_lpc_inv_gain_q12 and narrows them until the test passes. Nothing is remembered here between
 * calls: filter memory and the previous gain index belong to the caller, who must pass the same
 * storage for consecutive blocks of one signal.
 */
#include "silk/silk_sigproc.h"

#include <cstring>

#include "silk/silk_fixed.h"
#include "silk/silk_tables.h"

using namespace silk;

// Only the low 16 bits count, hence the 16 taken off the 32-bit result. Zero is handled apart
// because __builtin_clz(0) is undefined.
int silk_lead_zeros16(int32_t x) {
  const uint32_t v = static_cast<uint16_t>(x);
  return v == 0 ? 16 : __builtin_clz(v) - 16;
}

int silk_lead_zeros32(int32_t x) {
  const uint32_t v = static_cast<uint32_t>(x);
  return v & 0xFFFF0000u ? silk_lead_zeros16(static_cast<int32_t>(v >> 16))
                         : 16 + silk_lead_zeros16(static_cast<int32_t>(v & 0xFFFF));
}

// A negative rot rotates left. Zero returns early, since the general formula would shift by 32,
// which is undefined.
static int32_t rotate_right32(int32_t x, int rot) {
  const uint32_t v = static_cast<uint32_t>(x);
  if (rot == 0) return x;
  if (rot < 0) {
    const int m = -rot;
    return static_cast<int32_t>((v << m) | (v >> (32 - m)));
  }
  return static_cast<int32_t>((v << (32 - rot)) | (v >> rot));
}

// Rotating by 24 - z brings the seven bits below the leading one into the low bits, where they
// serve as a linear fraction in Q7. For 0x300, z is 22, the rotation by 2 gives 0xC0, and the mask
// leaves 64, that is 0.5.
void silk_lead_zeros_frac(int32_t x, int32_t* lz, int32_t* frac_q7) {
  const int z = silk_lead_zeros32(x);
  *lz = z;
  *frac_q7 = rotate_right32(x, 24 - z) & 0x7F;
}

// The leading-one position gives the whole part and a parabola corrects the linear fraction. For
// 0x300 this is 9 x 128 + 64 + 11 = 1227, or 9.59 in Q7. Zero yields -128 because its count is 32.
int32_t silk_log2_q7(int32_t x) {
  int32_t lz, frac;
  silk_lead_zeros_frac(x, &lz, &frac);
  return lshift32(31 - lz, 7) + smlawb(frac, frac * (128 - frac), 179);
}

int32_t silk_exp2_q7(int32_t x) {
  if (x < 0) return 0;
  // 3968 is 31 x 128, and 2^31 no longer fits in an int32_t.
  if (x >= 3968) return INT32_MAX;
  int32_t out = 1 << (x >> 7);
  const int32_t frac = x & 0x7F;
  const int32_t g = smlawb(frac, frac * (128 - frac), -174);
  // Below 2048 the power is at most 2^15, so multiplying first is safe from overflow and keeps the
  // low bits. From 2048 on the power is at least 2^16, so shifting first loses nothing and keeps
  // the product in 32 bits.
  if (x < 2048) return out + ((out * g) >> 7);
  return out + (out >> 7) * g;
}

// Halves the exponent, starting from 46214 (about 32768 x sqrt 2) when the leading-zero count is
// even, then scales linearly by the fraction. 1 << 24 has 7 leading zeros: 32768 >> 3 = 4096. At
// the top fraction the factor is 1 + 213 x 127 / 65536 = 1.413, close to sqrt 2.
int32_t silk_approx_sqrt(int32_t x) {
  if (x <= 0) return 0;
  int32_t lz, frac;
  silk_lead_zeros_frac(x, &lz, &frac);
  int32_t y = (lz & 1) ? 32768 : 46214;
  y >>= lz >> 1;
  return smlawb(y, y, 213 * frac);
}

// Approximates (a << 16) / b. Both operands are normalised, a 16-bit reciprocal gives a first
// quotient, and the remainder times the same reciprocal refines it once. The result is truncated,
// so 1 / 1 gives 65535.
int32_t silk_div_q16(int32_t a, int32_t b) {
  const int ha = silk_lead_zeros32(abs32(a)) - 1;
  const int hb = silk_lead_zeros32(abs32(b)) - 1;
  int32_t an = lshift32(a, ha);
  const int32_t bn = lshift32(b, hb);
  const int32_t div = bn >> 16;
  if (div == 0) return 0;  // b == 0: no quotient
  const int32_t inv = (INT32_MAX >> 2) / div;
  int32_t r = smulwb(an, inv);
  an = sub32(an, lshift32(smmul(bn, r), 3));
  r = smlawb(r, an, inv);
  const int s = 13 + ha - hb;
  // A quotient too large for 32 bits saturates here; shifts of 32 or more are undefined, so they
  // are answered with 0 below.
  if (s <= 0) return lshift_sat32(r, -s);
  return s < 32 ? r >> s : 0;
}

// Approximates 2^q / b with the same normalise-and-refine scheme as silk_div_q16.
static int32_t inverse_var_q(int32_t b, int q) {
  const int h = silk_lead_zeros32(abs32(b)) - 1;
  const int32_t bn = lshift32(b, h);
  const int32_t div = bn >> 16;
  if (div == 0) return 0;  // b == 0: no inverse
  const int32_t inv = (INT32_MAX >> 2) / div;
  int32_t r = lshift32(inv, 16);
  // The product is close to 2^29, so shifting it by 3 lands near 2^32 and wraps; what remains is
  // the small error of the first estimate.
  const int32_t err = lshift32(-smulwb(bn, inv), 3);
  r = smlaww(r, err, inv);
  const int s = 61 - h - q;
  if (s <= 0) return lshift_sat32(r, -s);
  return s < 32 ? r >> s : 0;
}

int32_t silk_inverse_q32(int32_t b) { return inverse_var_q(b, 32); }
int32_t silk_inverse_q46(int32_t b) { return inverse_var_q(b, 46); }

// Interpolates over six segments of 32 steps each. The range checks come before the shift, so i
// stays within 0..5. For -33, i is 1 and the remainder 1, giving 8812 - 153 = 8659.
int32_t silk_sigmoid_q15(int32_t x) {
  const int32_t* slope = silk_sigmoid_table_q15[0];
  const int32_t* pos = silk_sigmoid_table_q15[1];
  const int32_t* neg = silk_sigmoid_table_q15[2];
  if (x < 0) {
    x = -x;
    if (x >= 6 * 32) return 0;
    const int i = x >> 5;
    return neg[i] - slope[i] * (x & 0x1F);
  }
  if (x >= 6 * 32) return 32767;
  const int i = x >> 5;
  return pos[i] + slope[i] * (x & 0x1F);
}

// Multiplies a[i] by chirp^(i + 1), which pulls the filter's poles towards zero. Adding chirp x
// (chirp - 1) advances the power while the products stay in 32 bits.
void silk_bw_expand(int16_t* a, int order, int32_t chirp) {
  const int32_t minus_one = chirp - 65536;
  for (int i = 0; i < order - 1; i++) {
    a[i] = static_cast<int16_t>(rshift_round(mul32(chirp, a[i]), 16));
    chirp += rshift_round(mul32(chirp, minus_one), 16);
  }
  a[order - 1] = static_cast<int16_t>(rshift_round(mul32(chirp, a[order - 1]), 16));
}

void silk_bw_expand32(int32_t* a, int order, int32_t chirp) {
  int32_t c = chirp;
  for (int i = 0; i < order - 1; i++) {
    a[i] = smulww(a[i], c);
    c = smulww(chirp, c);
  }
  a[order - 1] = smulww(a[order - 1], c);
}

namespace {
constexpr int32_t kMaxOrder = 16;
constexpr int32_t kALimit = 65520;  // 0.99975 in Q16

// 1 - rc^2 in Q30 for a reflection coefficient taken from a Q16 coefficient.
inline int32_t one_minus_rc2(int32_t a_q16, int32_t* rc_q31) {
  *rc_q31 = -lshift32(a_q16, 15);
  // INT32_MAX >> 1 stands for 1.0 in Q30, and the high word of a Q31 square is Q30 as well.
  return (INT32_MAX >> 1) - smmul(*rc_q31, *rc_q31);
}
}  // namespace

// Runs the prediction recursion backwards: each round takes the highest coefficient as a
// reflection coefficient, multiplies 1 - rc^2 into the gain and derives the filter of one order
// less. The order may be at most kMaxOrder. After a return of 1 the gain holds only the product of
// the rounds completed.
int silk_lpc_inv_gain(int32_t* a, int order, int32_t* inv_gain_q30) {
  int32_t tmp[kMaxOrder];
  int32_t* cur = a;
  int32_t* next = tmp;
  *inv_gain_q30 = 1 << 30;
  for (int k = order - 1; k > 0; k--) {
    // A magnitude close to 1 means instability, and stopping here also keeps 1 - rc^2 away from
    // zero before it is inverted.
    if (cur[k] > kALimit || cur[k] < -kALimit) return 1;
    int32_t rc;
    const int32_t m1 = one_minus_rc2(cur[k], &rc);
    int32_t m2 = silk_inverse_q46(m1);
    *inv_gain_q30 = lshift32(smmul(*inv_gain_q30, m1), 2);
    const int h = silk_lead_zeros32(m2) - 1;
    m2 = lshift32(m2, h);
    // Each output needs cur[n] and its mirror cur[k - n - 1] unchanged, so results go to the other
    // buffer and the two swap roles. The shift by 16 - h undoes the normalisation of m2 and
    // returns to Q16.
    for (int n = 0; n < k; n++) {
      const int32_t t = sub32(cur[n], lshift32(smmul(cur[k - n - 1], rc), 1));
      next[n] = lshift32(smmul(t, m2), 16 - h);
    }
    int32_t* swap = cur;
    cur = next;
    next = swap;
  }
  if (cur[0] > kALimit || cur[0] < -kALimit) return 1;
  int32_t rc;
  const int32_t m1 = one_minus_rc2(cur[0], &rc);
  *inv_gain_q30 = lshift32(smmul(*inv_gain_q30, m1), 2);
  return 0;
}

int silk_lpc_inv_gain_q12(const int16_t* a_q12, int order, int32_t* inv_gain_q30) {
  int32_t a[kMaxOrder];
  for (int k = 0; k < order; k++) a[k] = lshift32(a_q12[k], 4);
  return silk_lpc_inv_gain(a, order, inv_gain_q30);
}

// Multiplies dd factors of the form 1 - c z^-1 + z^-2 in Q20, taking every second entry of c. The
// product is symmetric, so only its first dd + 1 coefficients are kept.
static void nlsf_poly(int32_t* out, const int32_t* c, int dd) {
  out[0] = 1 << 20;
  out[1] = -c[0];
  for (int k = 1; k < dd; k++) {
    const int64_t f = c[2 * k];
    // The new middle coefficient needs out[k + 1] of the old polynomial, which by symmetry equals
    // out[k - 1]; hence the factor 2.
    out[k + 1] =
        static_cast<int32_t>(2 * static_cast<int64_t>(out[k - 1]) - rshift_round64(f * out[k], 20));
    // Runs downwards so that out[n - 1] and out[n - 2] still hold the previous polynomial.
    for (int n = k; n > 1; n--) {
      out[n] = static_cast<int32_t>(out[n] + static_cast<int64_t>(out[n - 2]) -
                                    rshift_round64(f * out[n - 1], 20));
    }
    out[1] = sub32(out[1], static_cast<int32_t>(f));
  }
}

// Needs an even d of at most 16 and frequencies in 0..32767, since the high bits index the cosine
// table and entry i + 1 is read too.
void silk_nlsf_to_lpc(int16_t* a_q12, const int32_t* nlsf, int d) {
  int32_t cos_q20[kMaxOrder];
  for (int k = 0; k < d; k++) {
    const int32_t i = nlsf[k] >> 8;
    const int32_t f = nlsf[k] & 255;
    const int32_t c = silk_lsf_cos_table_q12[i];
    cos_q20[k] = lshift32(c, 8) + (silk_lsf_cos_table_q12[i + 1] - c) * f;
  }
  const int dd = d >> 1;
  int32_t p[kMaxOrder / 2 + 1], q[kMaxOrder / 2 + 1];
  nlsf_poly(p, &cos_q20[0], dd);
  nlsf_poly(q, &cos_q20[1], dd);
  int32_t a[kMaxOrder];
  for (int k = 0; k < dd; k++) {
    // These sums and differences put in the factors 1 + z^-1 and 1 - z^-1. The shift by 9 goes
    // from Q20 to Q12 and halves the sum of both polynomials.
    const int32_t pt = add32(p[k + 1], p[k]);
    const int32_t qt = sub32(q[k + 1], q[k]);
    a[k] = -rshift_round(add32(pt, qt), 9);
    a[d - k - 1] = rshift_round(sub32(qt, pt), 9);
  }
  int pass = 0;
  for (; pass < 10; pass++) {
    int32_t maxabs = 0;
    int idx = 0;
    for (int k = 0; k < d; k++) {
      const int32_t v = abs32(a[k]);
      if (v > maxabs) {
        maxabs = v;
        idx = k;
      }
    }
    if (maxabs <= 32767) break;
    // Keeps the product below within 32 bits: 16367 x (98369 - 32767) = 1073707934.
    if (maxabs > 98369) maxabs = 98369;
    // A peak at a higher index gets a milder chirp, because the chirp acts on it idx + 1 times.
    // With a peak of 40000 at index 0 the chirp is 65470 - 11838 = 53632, which brings it to about
    // 32734.
    const int32_t chirp = 65470 - (16367 * (maxabs - 32767)) / ((maxabs * (idx + 1)) >> 2);
    silk_bw_expand32(a, d, chirp);
  }
  // Ten passes ended without a check that found every value in range, so clamping guards the
  // narrowing cast.
  if (pass == 10) {
    for (int k = 0; k < d; k++) a[k] = sat16(a[k]);
  }
  for (int k = 0; k < d; k++) a_q12[k] = static_cast<int16_t>(a[k]);
}

void silk_nlsf_to_lpc_stable(int16_t* a_q12, const int32_t* nlsf, int d) {
  silk_nlsf_to_lpc(a_q12, nlsf, d);
  for (int i = 0; i < 20; i++) {
    int32_t inv_gain;
    if (!silk_lpc_inv_gain_q12(a_q12, d, &inv_gain)) return;
    // The narrowing grows with each round, from 65525 at i = 1 to 64985 at i = 19. If no tested
    // set passes, the all-zero filter below is used, which is stable.
    silk_bw_expand(a_q12, d, 65536 - (10 + i) * i);
  }
  std::memset(a_q12, 0, sizeof(int16_t) * d);
}

void silk_sort_all_ascending(int32_t* x, int n) {
  for (int i = 1; i < n; i++) {
    const int32_t v = x[i];
    int j = i - 1;
    for (; j >= 0 && v < x[j]; j--) x[j + 1] = x[j];
    x[j + 1] = v;
  }
}

static int32_t limit_either_way(int32_t a, int32_t l1, int32_t l2) {
  if (l1 > l2) return a > l1 ? l1 : (a < l2 ? l2 : a);
  return a > l2 ? l2 : (a < l1 ? l1 : a);
}

// Repairs the worst spacing violation per pass, for at most 20 passes. d holds L + 1 distances:
// d[0] from zero, d[L] up to 32768, and those between neighbours. A vector that already fits
// returns unchanged.
void silk_nlsf_spread(int32_t* x, const int16_t* d, int L) {
  for (int pass = 0; pass < 20; pass++) {
    int32_t min_diff = x[0] - d[0];
    int I = 0;
    for (int i = 1; i < L; i++) {
      const int32_t diff = x[i] - (x[i - 1] + d[i]);
      if (diff < min_diff) {
        min_diff = diff;
        I = i;
      }
    }
    const int32_t top = (1 << 15) - (x[L - 1] + d[L]);
    if (top < min_diff) {
      min_diff = top;
      I = L;
    }
    if (min_diff >= 0) return;
    if (I == 0) {
      x[0] = d[0];
    } else if (I == L) {
      x[L - 1] = (1 << 15) - d[L];
    } else {
      int32_t lo = 0;
      // lo and hi bound the pair's centre so that the minimum distances below and above it still
      // fit. An odd d[I] is split unevenly: 5 puts 2 below the centre and 3 above.
      for (int k = 0; k < I; k++) lo += d[k];
      lo += d[I] >> 1;
      int32_t hi = 1 << 15;
      for (int k = L; k > I; k--) hi -= d[k];
      hi -= d[I] - (d[I] >> 1);
      const int32_t centre = limit_either_way(rshift_round(x[I - 1] + x[I], 1), lo, hi);
      x[I - 1] = centre - (d[I] >> 1);
      x[I] = x[I - 1] + d[I];
    }
  }
  // Fallback when the passes did not settle. The upward sweep may push values past the top, so the
  // downward sweep must come after it.
  silk_sort_all_ascending(x, L);
  if (x[0] < d[0]) x[0] = d[0];
  for (int i = 1; i < L; i++) {
    if (x[i] < x[i - 1] + d[i]) x[i] = x[i - 1] + d[i];
  }
  if (x[L - 1] > (1 << 15) - d[L]) x[L - 1] = (1 << 15) - d[L];
  for (int i = L - 2; i >= 0; i--) {
    if (x[i] > x[i + 1] - d[i + 1]) x[i] = x[i + 1] - d[i + 1];
  }
}

// Each output is written after its input is read, so in and out may be the same array. b, a and
// the state are all Q13; the shift by 3 restores Q13 after the 16-bit drop in smulwb.
void silk_biquad_filter(const int16_t* in, const int16_t b[3], const int16_t a[2], int32_t state[2],
                        int16_t* out, int len) {
  int32_t s0 = state[0], s1 = state[1];
  const int32_t a0 = -a[0], a1 = -a[1];
  for (int k = 0; k < len; k++) {
    const int32_t x = in[k];
    const int32_t y = add32(s0, x * b[0]);
    s0 = add32(add32(s1, x * b[1]), lshift32(smulwb(y, a0), 3));
    s1 = add32(lshift32(smulwb(y, a1), 3), x * b[2]);
    // The extra 1 goes to the output only and never enters the state, so silence comes out as a
    // constant 1.
    out[k] = sat16(rshift_round(y, 13) + 1);
  }
  state[0] = s0;
  state[1] = s1;
}

// Subtracts the prediction from the input. s[0] holds the finished Q12 prediction for the current
// sample, so y must be taken before the loop moves the partial sums down.
void silk_ma_filter(const int16_t* in, const int16_t* b, int32_t* s, int16_t* out, int len,
                    int order) {
  for (int k = 0; k < len; k++) {
    const int32_t x = in[k];
    const int32_t y = rshift_round(sub32(lshift32(x, 12), s[0]), 12);
    for (int d = 0; d < order - 1; d++) s[d] = add32(s[d + 1], x * b[d]);
    s[order - 1] = x * b[order - 1];
    out[k] = sat16(y);
  }
}

// The state holds the newest value last: state[order - 1].
void silk_lpc_synth(const int16_t* in, const int16_t* a, int32_t* s, int16_t* out, int len,
                    int order) {
  for (int k = 0; k < len; k++) {
    int32_t pred = 0;
    for (int j = 0; j < order; j++) pred = smlawb(pred, s[order - 1 - j], a[j]);
    const int32_t y = add_sat32(pred, lshift32(in[k], 10));
    out[k] = sat16(rshift_round(y, 10));
    std::memmove(s, s + 1, sizeof(int32_t) * (order - 1));
    // The unclipped y, raised from Q10 to Q14, is stored rather than out[k], so clipping the
    // output does not alter later predictions.
    s[order - 1] = lshift_sat32(y, 4);
  }
}

// Order-16 form of silk_lpc_synth; both must keep the same term order and rounding, as the tests
// compare them sample by sample.
void silk_lpc_synth16(const int16_t* in, const int16_t* a, int32_t* s, int16_t* out, int len) {
  for (int k = 0; k < len; k++) {
    int32_t pred = smulwb(s[15], a[0]);
    pred = smlawb(pred, s[14], a[1]);
    pred = smlawb(pred, s[13], a[2]);
    pred = smlawb(pred, s[12], a[3]);
    pred = smlawb(pred, s[11], a[4]);
    pred = smlawb(pred, s[10], a[5]);
    pred = smlawb(pred, s[9], a[6]);
    pred = smlawb(pred, s[8], a[7]);
    pred = smlawb(pred, s[7], a[8]);
    pred = smlawb(pred, s[6], a[9]);
    pred = smlawb(pred, s[5], a[10]);
    pred = smlawb(pred, s[4], a[11]);
    pred = smlawb(pred, s[3], a[12]);
    pred = smlawb(pred, s[2], a[13]);
    pred = smlawb(pred, s[1], a[14]);
    pred = smlawb(pred, s[0], a[15]);
    const int32_t y = add_sat32(pred, lshift32(in[k], 10));
    out[k] = sat16(rshift_round(y, 10));
    std::memmove(s, s + 1, sizeof(int32_t) * 15);
    s[15] = lshift_sat32(y, 4);
  }
}

void silk_energy_shift(int32_t* energy, int* shift, const int16_t* x, int len, bool odd_start) {
  uint32_t nrg = 0;
  int i = 0;
  if (odd_start && len > 0) {
    nrg = static_cast<uint32_t>(x[0] * x[0]);
    i = 1;
  }
  int sh = 0;
  const int last = len - 1;
  // Sums without scaling until bit 31 is set. A pair adds at most 2^31 to a sum below 2^31, so the
  // unsigned total cannot wrap before the check.
  while (i < last) {
    nrg += static_cast<uint32_t>(x[i] * x[i]);
    nrg += static_cast<uint32_t>(x[i + 1] * x[i + 1]);
    i += 2;
    if (nrg & 0x80000000u) {
      nrg >>= 2;
      sh = 2;
      break;
    }
  }
  for (; i < last; i += 2) {
    const uint32_t pair =
        static_cast<uint32_t>(x[i] * x[i]) + static_cast<uint32_t>(x[i + 1] * x[i + 1]);
    nrg += pair >> sh;
    if (nrg & 0x80000000u) {
      nrg >>= 2;
      sh += 2;
    }
  }
  // One sample is left over when the pairs do not use up the vector.
  if (i == last) nrg += static_cast<uint32_t>(x[i] * x[i]) >> sh;
  if (nrg & 0xC0000000u) {
    nrg >>= 2;
    sh += 2;
  }
  *shift = sh;
  *energy = static_cast<int32_t>(nrg);
}

// The first index is absolute when conditional is 0; the others are steps offset by 4. Indices
// {10, 4, 8, 0} give levels 10, 10, 14, 10. *prev carries the level to the next call, so it must
// be valid when conditional is nonzero.
void silk_gains_from_indices(int32_t gains[4], const int ind[4], int* prev, int conditional) {
  for (int k = 0; k < 4; k++) {
    if (k == 0 && conditional == 0) {
      *prev = ind[k];
    } else {
      *prev += ind[k] - 4;
    }
    // One level adds about 27 in Q7. Level 10 gives 270 + 2176 = 2446, and the cap at 3967 keeps
    // silk_exp2_q7 out of its INT32_MAX branch.
    int32_t log_q7 = smulwb(1774673, *prev) + 2176;
    if (log_q7 > 3967) log_q7 = 3967;
    gains[k] = silk_exp2_q7(log_q7);
  }
}
