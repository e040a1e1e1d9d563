// Resampler paths, batch sizes and ratios.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "silk/silk_resampler.h"

namespace {

// The peak of 8000 leaves headroom below 32767 and stays far from the 0x7777 (30583) guard value,
// so a guard sample cannot be mistaken for signal.
std::vector<int16_t> tone(int rate, int n, double hz) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    x[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / rate));
  return x;
}

double rms(const int16_t* x, int n) {
  double e = 0;
  for (int i = 0; i < n; i++) e += static_cast<double>(x[i]) * x[i];
  return std::sqrt(e / n);
}

TEST(Resampler, SixteenToThirtyTwoUsesTheDirectUpsampler) {
  silk_resampler_state s;
  ASSERT_EQ(silk_resampler_init(&s, 16000, 32000), 0);
  EXPECT_EQ(s.resample, &silk_up2_hq_run);
  const auto in = tone(16000, 320, 440);
  // The extra samples hold a guard value; an intact out[640] shows that the run stopped at 320 x 2
  // samples.
  std::vector<int16_t> out(640 + 8, 0x7777);
  ASSERT_EQ(silk_resample(&s, out.data(), in.data(), 320), 0);
  EXPECT_EQ(out[640], 0x7777);
  // Leaves out the first 100 samples, where the filter still starts from empty state, and the
  // tail. The tone's RMS is about 8000 / 1.414 = 5657, so 300 allows roughly 5 percent.
  EXPECT_NEAR(rms(&out[100], 500), rms(in.data(), 320), 300);
}

struct Ratio {
  int in, out;
  int32_t inv_ratio;
  int batch;
  int input2x;
};

TEST(Resampler, GeneralPathRatios) {
  const Ratio cases[] = {
      {24000, 32000, 98304, 240, 1}, {8000, 32000, 32768, 80, 1}, {12000, 32000, 49152, 120, 1}};
  for (const Ratio& c : cases) {
    silk_resampler_state s;
    ASSERT_EQ(silk_resampler_init(&s, c.in, c.out), 0);
    EXPECT_EQ(s.resample, &silk_iir_fir_resample);
    EXPECT_EQ(s.inv_ratio_q16, c.inv_ratio) << c.in;
    EXPECT_EQ(s.batch_size, c.batch) << c.in;
    EXPECT_EQ(s.input2x, c.input2x);
    // A fiftieth of a second is 20 ms, which makes two whole batches in each case: 24000 / 50 =
    // 480 = 2 x 240.
    const int n = c.in / 50;
    const auto in = tone(c.in, n, 440);
    std::vector<int16_t> out(static_cast<size_t>(n * c.out / c.in) + 8, 0x7777);
    ASSERT_EQ(silk_resample(&s, out.data(), in.data(), n), 0);
    EXPECT_EQ(out[static_cast<size_t>(n * c.out / c.in)], 0x7777) << c.in;
    // Together with the guard check this pins the exact length: the last expected sample was
    // written and the one after it was not.
    EXPECT_NE(out[static_cast<size_t>(n * c.out / c.in) - 1], 0x7777) << c.in;
  }
}

TEST(Resampler, DownsamplingPaths) {
  const int rates[][2] = {{24000, 8000}, {24000, 16000}, {16000, 8000},
                          {12000, 8000}, {48000, 8000},  {32000, 12000}};
  for (const auto& r : rates) {
    silk_resampler_state s;
    ASSERT_EQ(silk_resampler_init(&s, r[0], r[1]), 0);
    EXPECT_EQ(s.resample, &silk_down_fir_resample) << r[0] << " " << r[1];
    const int n = r[0] / 50;
    const auto in = tone(r[0], n, 300);
    // Multiplying before dividing keeps the count exact: 240 samples from 12000 to 8000 Hz give
    // 240 x 8000 / 12000 = 160.
    const int expect = n * r[1] / r[0];
    std::vector<int16_t> out(static_cast<size_t>(expect) + 4, 0x7777);
    ASSERT_EQ(silk_resample(&s, out.data(), in.data(), n), 0);
    EXPECT_EQ(out[static_cast<size_t>(expect)], 0x7777);
    // The middle half of a 20 ms block is 10 ms, three full periods of 300 Hz, so the RMS does not
    // depend on the phase at which the window starts.
    EXPECT_NEAR(rms(&out[static_cast<size_t>(expect / 4)], expect / 2), rms(in.data(), n), 600)
        << r[0] << " " << r[1];
  }
}

TEST(Resampler, From44100To8000UsesTheArmaSetInBatchesOf441) {
  silk_resampler_state s;
  ASSERT_EQ(silk_resampler_init(&s, 44100, 8000), 0);
  EXPECT_EQ(s.resample, &silk_iir_fir_resample);
  EXPECT_EQ(s.input2x, 0);
  EXPECT_EQ(s.batch_size, 441);
  // Two batches of 441 give 882 x 8000 / 44100 = 160 samples, a whole number although the rate
  // ratio is not.
  const auto in = tone(44100, 882, 300);
  std::vector<int16_t> out(160 + 4, 0x7777);
  ASSERT_EQ(silk_resample(&s, out.data(), in.data(), 882), 0);
  EXPECT_EQ(out[160], 0x7777);
  EXPECT_NE(out[159], 0x7777);
}

TEST(Resampler, HighRatesUsePreAndPostStages) {
  silk_resampler_state s;
  ASSERT_EQ(silk_resampler_init(&s, 192000, 96000), 0);
  // Two halvings take 192000 to 48000 and one doubling takes 48000 to 96000, so both ends meet at
  // 48000.
  EXPECT_EQ(s.n_pre_down, 2);
  EXPECT_EQ(s.n_post_up, 1);
  const auto in = tone(192000, 3840, 500);
  std::vector<int16_t> out(1920 + 4, 0x7777);
  ASSERT_EQ(silk_resample(&s, out.data(), in.data(), 3840), 0);
  EXPECT_EQ(out[1920], 0x7777);
  EXPECT_NEAR(rms(&out[400], 1000), rms(in.data(), 3840), 800);
}

TEST(Resampler, EqualRatesCopy) {
  silk_resampler_state s;
  ASSERT_EQ(silk_resampler_init(&s, 32000, 32000), 0);
  const auto in = tone(32000, 640, 1000);
  std::vector<int16_t> out(640);
  ASSERT_EQ(silk_resample(&s, out.data(), in.data(), 640), 0);
  // Equality is exact because equal rates must pass samples through unfiltered, without rounding
  // or delay.
  EXPECT_EQ(out, in);
}

TEST(Resampler, UnsupportedRateIsRefused) {
  silk_resampler_state s;
  // 7999 and 192001 each lie one step outside the accepted range, which pins both bounds.
  EXPECT_EQ(silk_resampler_init(&s, 7999, 32000), -1);
  int16_t in[80] = {}, out[320] = {};
  // The marker shows that a refused call leaves the output untouched.
  out[0] = 5;
  EXPECT_EQ(silk_resample(&s, out, in, 80), -1);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(silk_resampler_init(&s, 8000, 192001), -1);
}

}  // namespace
