// Lengths of the generated constant tables, and the shape every distribution must have.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "silk/silk_tables.h"

namespace {

// Counts scalar elements across all dimensions, so tables of any shape can be compared by one
// number. For a 4 by 5 table of uint16_t, N is 4 and T is a row of 10 bytes, giving 4 * 10 / 2 =
// 20.
template <typename T, size_t N>
constexpr size_t count(const T (&)[N]) {
  return N * sizeof(T) / sizeof(std::remove_all_extents_t<T>);
}

// Pins the flat size of each listed table. A distribution has one entry more than it has symbols,
// so the sampling rate table has 5 entries for 4 rates.
TEST(Tables, EveryTableHasItsLength) {
  struct Case {
    const char* name;
    size_t actual, expected;
  };
// The table's own name is stringised, so a failure says which one has the wrong size.
#define T(table, n) \
  Case { #table, count(table), n }
  const Case cases[] = {
      T(silk_cdf_sampling_rate, 5),
      T(silk_cdf_type_offset_first, 5),
      T(silk_cdf_type_offset_joint, 20),
      T(silk_cdf_gain_independent, 130),
      T(silk_cdf_gain_delta, 46),
      T(silk_cdf_nlsf_interpolation, 6),
      T(silk_cdf_pitch_lag_8khz, 130),
      T(silk_cdf_pitch_lag_12khz, 194),
      T(silk_cdf_pitch_lag_16khz, 258),
      T(silk_cdf_pitch_lag_24khz, 386),
      T(silk_cdf_pitch_contour, 35),
      T(silk_cdf_pitch_contour_8khz, 12),
      T(silk_cdf_ltp_periodicity, 4),
      T(silk_cdf_ltp_gain_periodicity0, 11),
      T(silk_cdf_ltp_gain_periodicity1, 21),
      T(silk_cdf_ltp_gain_periodicity2, 41),
      T(silk_cdf_ltp_scale, 4),
      T(silk_cdf_seed, 5),
      T(silk_cdf_rate_level, 20),
      T(silk_cdf_pulses_per_block, 210),
      T(silk_cdf_lsb, 3),
      T(silk_cdf_sign, 36),
      T(silk_cdf_vad_flag, 3),
      T(silk_cdf_frame_termination, 5),
      T(silk_cdf_shell_split_2, 33),
      T(silk_cdf_shell_split_4, 52),
      T(silk_cdf_shell_split_8, 102),
      T(silk_cdf_shell_split_16, 207),
      T(silk_shell_table_offsets, 19),
      T(silk_pitch_contour, 136),
      T(silk_pitch_contour_8khz, 44),
      T(silk_ltp_codebook_periodicity0_q14, 50),
      T(silk_ltp_codebook_periodicity1_q14, 100),
      T(silk_ltp_codebook_periodicity2_q14, 200),
      T(silk_ltp_scales_q14, 3),
      T(silk_quantisation_offsets_q10, 4),
      T(silk_decoder_lowcut_q13, 20),
      T(silk_lsf_cos_table_q12, 129),
      T(silk_sigmoid_table_q15, 18),
      T(silk_plc_attenuation_q15, 6),
      T(silk_resampler_allpass_q16, 8),
      T(silk_resampler_up2_hq_notch, 4),
      T(silk_resampler_frac_fir_144, 432),
      T(silk_resampler_arma4_to_441, 35),
      T(silk_resampler_down_fir_3_4, 20),
      T(silk_resampler_down_fir_2_3, 14),
      T(silk_resampler_down_fir_1_2, 8),
      T(silk_resampler_down_fir_3_8, 20),
      T(silk_resampler_down_fir_1_3, 8),
      T(silk_nlsf_cb_order10_voiced_cdf, 126),
      T(silk_nlsf_cb_order10_voiced_stages, 30),
      T(silk_nlsf_cb_order10_voiced_vectors_q15, 1200),
      T(silk_nlsf_cb_order10_voiced_min_spacing_q15, 11),
      T(silk_nlsf_cb_order10_unvoiced_cdf, 78),
      T(silk_nlsf_cb_order10_unvoiced_stages, 30),
      T(silk_nlsf_cb_order10_unvoiced_vectors_q15, 720),
      T(silk_nlsf_cb_order10_unvoiced_min_spacing_q15, 11),
      T(silk_nlsf_cb_order16_voiced_cdf, 226),
      T(silk_nlsf_cb_order16_voiced_stages, 50),
      T(silk_nlsf_cb_order16_voiced_vectors_q15, 3456),
      T(silk_nlsf_cb_order16_voiced_min_spacing_q15, 17),
      T(silk_nlsf_cb_order16_unvoiced_cdf, 114),
      T(silk_nlsf_cb_order16_unvoiced_stages, 50),
      T(silk_nlsf_cb_order16_unvoiced_vectors_q15, 1664),
      T(silk_nlsf_cb_order16_unvoiced_min_spacing_q15, 17),
  };
#undef T
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Checks one cumulative table of entries - 1 symbols. It must run from 0 to 65535, and start must
// be an inner index: with 5 entries, 1 to 3 pass.
void expect_cdf(const char* name, const uint16_t* cdf, int entries, int start) {
  EXPECT_EQ(cdf[0], 0) << name;
  EXPECT_EQ(cdf[entries - 1], 65535) << name;
  // Equal neighbours are allowed: they mark a symbol of zero width, which can never be coded.
  for (int i = 1; i < entries; i++) EXPECT_GE(cdf[i], cdf[i - 1]) << name << " entry " << i;
  EXPECT_GT(start, 0) << name;
  EXPECT_LT(start, entries - 1) << name;
}

TEST(Tables, DistributionsAscendFromZeroToTheTop) {
// Pastes _start onto the table name, so it suits only flat tables that have such a constant beside
// them.
#define C(t) expect_cdf(#t, t, static_cast<int>(count(t)), t##_start)
  C(silk_cdf_sampling_rate);
  C(silk_cdf_type_offset_first);
  C(silk_cdf_gain_delta);
  C(silk_cdf_nlsf_interpolation);
  C(silk_cdf_pitch_lag_8khz);
  C(silk_cdf_pitch_lag_12khz);
  C(silk_cdf_pitch_lag_16khz);
  C(silk_cdf_pitch_lag_24khz);
  C(silk_cdf_pitch_contour);
  C(silk_cdf_pitch_contour_8khz);
  C(silk_cdf_ltp_periodicity);
  C(silk_cdf_ltp_gain_periodicity0);
  C(silk_cdf_ltp_gain_periodicity1);
  C(silk_cdf_ltp_gain_periodicity2);
  C(silk_cdf_ltp_scale);
  C(silk_cdf_seed);
  C(silk_cdf_lsb);
  C(silk_cdf_vad_flag);
  C(silk_cdf_frame_termination);
#undef C
  // In the two-dimensional tables each row is a distribution of its own, so row length and start
  // are given by hand. Passing a whole table would flag the drop from 65535 to 0 between rows.
  for (const auto& row : silk_cdf_type_offset_joint) expect_cdf("type_offset_joint", row, 5, 2);
  for (const auto& row : silk_cdf_gain_independent) expect_cdf("gain_independent", row, 65, 32);
  for (const auto& row : silk_cdf_rate_level) expect_cdf("rate_level", row, 10, 4);
  for (const auto& row : silk_cdf_pulses_per_block) expect_cdf("pulses_per_block", row, 21, 6);
  // Each shell table packs one distribution per pulse total, back to back, and all four share the
  // same offsets.
  const uint16_t* shells[4] = {silk_cdf_shell_split_2, silk_cdf_shell_split_4,
                               silk_cdf_shell_split_8, silk_cdf_shell_split_16};
  // The largest total stored in each table. A total of t takes t + 2 entries, so totals 1 to 6
  // fill 3 + 4 + 5 + 6 + 7 + 8 = 33 entries, the length checked above.
  const int totals[4] = {6, 8, 12, 18};
  for (int k = 0; k < 4; k++) {
    for (int t = 1; t <= totals[k]; t++) {
      // Total 0 is left out because nothing needs splitting then.
      const uint16_t* cdf = &shells[k][silk_shell_table_offsets[t]];
      EXPECT_EQ(cdf[0], 0);
      // A total of t has t + 1 possible left halves, 0 to t, so the top value sits at index t + 1.
      // A wrong offset would most likely miss it.
      EXPECT_EQ(cdf[t + 1], 65535) << "shell " << k << " total " << t;
    }
  }
}

// Checks that the stages of each codebook lie end to end, with no gap or overlap in either the
// vectors or the distributions. Column 1 holds a stage's vector count, columns 3 and 4 its first
// vector and first distribution entry.
TEST(Tables, NlsfStagesTileTheirArrays) {
  struct Book {
    const int16_t (*stages)[5];
    int count, order;
    size_t cdf_size, vectors;
  };
  // The last figure counts whole vectors, not coefficients: 1200 values at order 10 make 120
  // vectors.
  const Book books[] = {
      {silk_nlsf_cb_order10_voiced_stages, 6, 10, count(silk_nlsf_cb_order10_voiced_cdf), 120},
      {silk_nlsf_cb_order10_unvoiced_stages, 6, 10, count(silk_nlsf_cb_order10_unvoiced_cdf), 72},
      {silk_nlsf_cb_order16_voiced_stages, 10, 16, count(silk_nlsf_cb_order16_voiced_cdf), 216},
      {silk_nlsf_cb_order16_unvoiced_stages, 10, 16, count(silk_nlsf_cb_order16_unvoiced_cdf), 104},
  };
  for (const Book& b : books) {
    int vectors = 0, cdf = 0;
    for (int s = 0; s < b.count; s++) {
      // The totals so far are exactly where this stage has to begin, so they are compared before
      // its own size is added.
      EXPECT_EQ(b.stages[s][0], s);
      EXPECT_EQ(b.stages[s][3], vectors);
      EXPECT_EQ(b.stages[s][4], cdf);
      vectors += b.stages[s][1];
      // A stage of n vectors needs n + 1 distribution entries.
      cdf += b.stages[s][1] + 1;
    }
    // The loop checks only where stages begin, so the end of the last one is checked here. For
    // order 10 voiced, 120 vectors plus 6 stages make 126 entries.
    EXPECT_EQ(static_cast<size_t>(vectors), b.vectors);
    EXPECT_EQ(static_cast<size_t>(cdf), b.cdf_size);
  }
}

}  // namespace
