// Worked values of the fixed-point routines.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

namespace {

TEST(Sigproc, LogAndExp) {
  // 3967 is 30 x 128 + 127; the curve correction lowers the fraction 127 to 126, and 2^30 >> 7 is
  // 2^23.
  EXPECT_EQ(silk_exp2_q7(3967), (1 << 30) + 126 * (1 << 23));
  EXPECT_EQ(silk_exp2_q7(3968), 2147483647);
  EXPECT_EQ(silk_exp2_q7(-1), 0);
  EXPECT_EQ(silk_exp2_q7(0), 1);
  EXPECT_EQ(silk_log2_q7(1), 0);
  EXPECT_EQ(silk_log2_q7(1 << 30), 3840);
  // The round trip starts at 2048 because results there are at least 2^16, large enough that
  // integer rounding hardly affects the logarithm. A tolerance of 4 is 1/32 of an octave.
  for (int32_t x = 2048; x < 3900; x += 97) EXPECT_NEAR(silk_log2_q7(silk_exp2_q7(x)), x, 4) << x;
}

TEST(Sigproc, LeadingZeros) {
  EXPECT_EQ(silk_lead_zeros16(0), 16);
  EXPECT_EQ(silk_lead_zeros16(1), 15);
  EXPECT_EQ(silk_lead_zeros32(0), 32);
  EXPECT_EQ(silk_lead_zeros32(1), 31);
  // The argument is read as unsigned, so the sign bit counts as a leading one.
  EXPECT_EQ(silk_lead_zeros32(-1), 0);
  EXPECT_EQ(silk_lead_zeros32(0x10000), 15);
  int32_t lz, frac;
  silk_lead_zeros_frac(0x300, &lz, &frac);  // 1.1000000b x 2^9
  EXPECT_EQ(lz, 22);
  EXPECT_EQ(frac, 64);
}

TEST(Sigproc, SqrtDivisionAndInverse) {
  EXPECT_EQ(silk_approx_sqrt(0), 0);
  EXPECT_EQ(silk_approx_sqrt(-5), 0);
  // 4096 / 50 is 81 in integer division, a tolerance of about 2 percent.
  EXPECT_NEAR(silk_approx_sqrt(1 << 24), 4096, 4096 / 50);
  EXPECT_EQ(silk_div_q16(1, 1), 65535);
  EXPECT_NEAR(silk_div_q16(3, 2), 98304, 2);
  EXPECT_NEAR(silk_div_q16(-7, 4), -114688, 2);
  EXPECT_NEAR(silk_inverse_q32(65536), 65536, 1);
  // With a Q30 input the Q46 result is Q16, so 1.0 maps to about 65536.
  EXPECT_NEAR(silk_inverse_q46(1 << 30), 65536, 1);
}

TEST(Sigproc, Sigmoid) {
  EXPECT_EQ(silk_sigmoid_q15(0), 16384);
  EXPECT_EQ(silk_sigmoid_q15(-192), 0);
  EXPECT_EQ(silk_sigmoid_q15(192), 32767);
  EXPECT_EQ(silk_sigmoid_q15(32), 23955);
  // One step past the segment boundary at -32 checks the table value and the slope of the second
  // segment together.
  EXPECT_EQ(silk_sigmoid_q15(-33), 8812 - 153);
}

TEST(Sigproc, BiquadRoundsSilenceUpToOne) {
  const int16_t b[3] = {8000, -16000, 8000};
  const int16_t a[2] = {-16127, 7940};
  int32_t state[2] = {0, 0};
  std::vector<int16_t> x(100, 0);
  // Runs in place, with the same array as input and output.
  silk_biquad_filter(x.data(), b, a, state, x.data(), 100);
  for (int16_t v : x) ASSERT_EQ(v, 1);
}

TEST(Sigproc, EnergyShift) {
  // The largest possible squares, 2^30 each, stress the overflow handling. The loop ends with
  // shift 8 and a sum of 2013265920, still above 2^30, so the final step raises the shift to 10.
  std::vector<int16_t> x(480, -32768);
  int32_t energy;
  int shift;
  silk_energy_shift(&energy, &shift, x.data(), 480);
  EXPECT_LT(energy, 1 << 30);
  EXPECT_EQ(shift, 10);
  const int16_t odd[3] = {3, 4, 12};
  silk_energy_shift(&energy, &shift, odd, 3);
  EXPECT_EQ(energy, 169);
  EXPECT_EQ(shift, 0);
  // Pairing from sample 1 gives 9 + (16 + 144) instead of (9 + 16) + 144. Both are 169 because
  // nothing is shifted; the pairing can matter only once pairs are truncated.
  silk_energy_shift(&energy, &shift, odd, 3, true);
  EXPECT_EQ(energy, 169);
}

TEST(Sigproc, SpreadKeepsAVectorThatAlreadyFits) {
  const int16_t* d = silk_nlsf_cb_order16_voiced_min_spacing_q15;
  int32_t x[16];
  // Steps of 1900 end at 30400, leaving 2368 up to 32768, which is enough for the table's spacing.
  for (int i = 0; i < 16; i++) x[i] = 1900 * (i + 1);
  int32_t y[16];
  std::copy(x, x + 16, y);
  silk_nlsf_spread(y, d, 16);
  for (int i = 0; i < 16; i++) EXPECT_EQ(y[i], x[i]);
}

TEST(Sigproc, SpreadEnforcesTheMinimumSpacing) {
  const int16_t* d = silk_nlsf_cb_order10_unvoiced_min_spacing_q15;
  std::mt19937 rng(5);
  for (int trial = 0; trial < 500; trial++) {
    int32_t x[10];
    // Unsorted values over the whole range, possibly equal, force large repairs and can lead to
    // the sorting fallback.
    for (int32_t& v : x) v = static_cast<int32_t>(rng() % 32768);
    silk_nlsf_spread(x, d, 10);
    ASSERT_GE(x[0], d[0]);
    for (int i = 1; i < 10; i++) ASSERT_GE(x[i] - x[i - 1], d[i]) << trial;
    // Eleven distances belong to ten values; the last one is the margin below 32768.
    ASSERT_LE(x[9], 32768 - d[10]);
  }
}

TEST(Sigproc, NlsfToLpcStableIsAlwaysStable) {
  std::mt19937 rng(1);
  int zeroed = 0;
  for (int trial = 0; trial < 2000; trial++) {
    const int order = trial % 2 ? 16 : 10;
    int32_t nlsf[16];
    for (int i = 0; i < order; i++) nlsf[i] = static_cast<int32_t>(rng() % 32768);
    // One trial in three keeps its random order, so disordered frequencies are covered as well.
    if (trial % 3) silk_sort_all_ascending(nlsf, order);
    int16_t a[16];
    silk_nlsf_to_lpc_stable(a, nlsf, order);
    int32_t inv_gain;
    ASSERT_EQ(silk_lpc_inv_gain_q12(a, order, &inv_gain), 0) << trial;
    bool all_zero = true;
    for (int i = 0; i < order; i++) all_zero &= a[i] == 0;
    zeroed += all_zero;
  }
  // An all-zero filter also counts as stable, so this rules out passing by zeroing every set.
  EXPECT_LT(zeroed, 2000);
}

TEST(Sigproc, BandwidthExpansion) {
  int16_t a[4] = {4096, 4096, 4096, 4096};
  // 32768 is 0.5 in Q16, so each coefficient is halved once more than the one before it.
  silk_bw_expand(a, 4, 32768);
  EXPECT_EQ(a[0], 2048);
  EXPECT_EQ(a[1], 1024);
  EXPECT_EQ(a[2], 512);
  EXPECT_EQ(a[3], 256);
  int32_t b[3] = {1 << 20, 1 << 20, 1 << 20};
  silk_bw_expand32(b, 3, 32768);
  EXPECT_EQ(b[0], 1 << 19);
  EXPECT_EQ(b[2], 1 << 17);
}

TEST(Sigproc, GainsFromIndices) {
  int32_t gains[4];
  const int ind[4] = {10, 4, 8, 0};
  int prev = 0;
  silk_gains_from_indices(gains, ind, &prev, 0);
  EXPECT_EQ(prev, 10);  // 10, +0, +4, -4
  EXPECT_EQ(gains[0], gains[1]);
  EXPECT_GT(gains[2], gains[1]);
  EXPECT_EQ(gains[3], gains[0]);
  silk_gains_from_indices(gains, ind, &prev, 1);
  // With conditional set, the first index is a step too: 10 + 6 + 0 + 4 - 4 = 16.
  EXPECT_EQ(prev, 16);
}

TEST(Sigproc, SynthesisFiltersAgree) {
  std::mt19937 rng(3);
  int16_t a[16], x[200], y1[200], y2[200];
  int32_t s1[16] = {}, s2[16] = {};
  int32_t nlsf[16];
  // The jitter stays below 200 against steps of 1900, so the frequencies remain in ascending
  // order.
  for (int i = 0; i < 16; i++) nlsf[i] = 1900 * (i + 1) + static_cast<int32_t>(rng() % 200);
  silk_nlsf_to_lpc_stable(a, nlsf, 16);
  // Small inputs of at most 1000 in magnitude leave room for the filter's gain; clipped outputs
  // could not be undone below.
  for (int16_t& v : x) v = static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
  silk_lpc_synth(x, a, s1, y1, 200, 16);
  silk_lpc_synth16(x, a, s2, y2, 200);
  for (int i = 0; i < 200; i++) ASSERT_EQ(y1[i], y2[i]);
  // The MA filter with the same coefficients undoes the synthesis up to rounding.
  int32_t ma[16] = {};
  int16_t back[200];
  silk_ma_filter(y1, a, ma, back, 200, 16);
  // The synthesis predicts from its unrounded state while the inverse sees the rounded output,
  // hence a small tolerance instead of equality.
  for (int i = 0; i < 200; i++) EXPECT_NEAR(back[i], x[i], 3) << i;
}

}  // namespace
