// Synthesis corner cases that the reference streams do not reach.
#include <gtest/gtest.h>

#include <cstring>

#include "silk/silk_dec_state.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_synthesis.h"

namespace {

// Leaves every predictor coefficient at zero, so the output is just the scaled excitation. An
// interpolation factor of 4 turns interpolation off, and the gain is 20.0 in Q16.
silk_dec_params unvoiced_params() {
  silk_dec_params p{};
  p.signal_type = kSilkUnvoiced;
  p.offset_type = 1;
  p.nlsf_interp_q2 = 4;
  p.seed = 2;
  for (int k = 0; k < kSilkSubframes; k++) p.gains_q16[k] = 65536 * 20;
  return p;
}

TEST(Synthesis, SilentPulsesStillCarryTheOffsetNoise) {
  static silk_dec_state s;
  silk_dec_init(&s);
  silk_set_internal_rate(&s, 16);
  silk_dec_params p = unvoiced_params();
  int32_t pulses[kSilkMaxFrame] = {};
  int16_t out[kSilkMaxFrame];
  silk_synthesize(&s, &p, out, pulses);
  int negative = 0;
  for (int i = 0; i < s.frame_length; i++) {
    // With zero pulses each excitation sample is the offset alone, and the dither can only flip
    // its sign.
    ASSERT_EQ(std::abs(s.exc_q10[i]), 256) << i;  // unvoiced, offset type 1
    negative += s.exc_q10[i] < 0;
  }
  // Both signs must occur, which fails if the seed stops advancing.
  EXPECT_GT(negative, 0);
  EXPECT_LT(negative, s.frame_length);
}

TEST(Synthesis, UnvoicedAfterVoicedConcealmentKeepsSomePeriodicity) {
  static silk_dec_state s;
  silk_dec_init(&s);
  silk_set_internal_rate(&s, 16);
  s.loss_count = 1;
  s.prev_signal_type = kSilkVoiced;
  s.lag_prev = 123;
  silk_dec_params p = unvoiced_params();
  int32_t pulses[kSilkMaxFrame] = {};
  int16_t out[kSilkMaxFrame];
  silk_synthesize(&s, &p, out, pulses);
  // Only the first two subframes are rewritten, with the previous lag and a centre tap of 0.25 in
  // Q14.
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(p.pitch_lags[k], 123);
    for (int j = 0; j < kSilkLtpOrder; j++)
      EXPECT_EQ(p.ltp_coef_q14[k * kSilkLtpOrder + j], j == 2 ? 4096 : 0);
  }
  // The second half must keep the zeros it was given.
  for (int k = 2; k < 4; k++) {
    EXPECT_EQ(p.pitch_lags[k], 0);
    EXPECT_EQ(p.ltp_coef_q14[k * kSilkLtpOrder + 2], 0);
  }
}

}  // namespace
