// Range encoder and payload writers: read back by the decoder, bytes equal to the test writer's.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "silk/silk_enc_state.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_range_dec.h"
#include "silk/silk_tables.h"
#include "silk/silk_test_writer.h"

namespace {

// A table of symbols + 1 bounds, and the start value that silk_range_decode wants for it. The
// encoder needs no start.
struct Dist {
  const uint16_t* cdf;
  int symbols;
  int start;
};

std::vector<Dist> all_distributions() {
  std::vector<Dist> d = {
      {silk_cdf_sampling_rate, 4, silk_cdf_sampling_rate_start},
      {silk_cdf_type_offset_first, 4, silk_cdf_type_offset_first_start},
      {silk_cdf_gain_delta, 45, silk_cdf_gain_delta_start},
      {silk_cdf_nlsf_interpolation, 5, silk_cdf_nlsf_interpolation_start},
      {silk_cdf_pitch_lag_8khz, 129, silk_cdf_pitch_lag_8khz_start},
      {silk_cdf_pitch_lag_12khz, 193, silk_cdf_pitch_lag_12khz_start},
      {silk_cdf_pitch_lag_16khz, 257, silk_cdf_pitch_lag_16khz_start},
      {silk_cdf_pitch_lag_24khz, 385, silk_cdf_pitch_lag_24khz_start},
      {silk_cdf_pitch_contour, 34, silk_cdf_pitch_contour_start},
      {silk_cdf_pitch_contour_8khz, 11, silk_cdf_pitch_contour_8khz_start},
      {silk_cdf_ltp_periodicity, 3, silk_cdf_ltp_periodicity_start},
      {silk_cdf_ltp_gain_periodicity0, 10, silk_cdf_ltp_gain_periodicity0_start},
      {silk_cdf_ltp_gain_periodicity1, 20, silk_cdf_ltp_gain_periodicity1_start},
      {silk_cdf_ltp_gain_periodicity2, 40, silk_cdf_ltp_gain_periodicity2_start},
      {silk_cdf_ltp_scale, 3, silk_cdf_ltp_scale_start},
      {silk_cdf_seed, 4, silk_cdf_seed_start},
      {silk_cdf_lsb, 2, silk_cdf_lsb_start},
      {silk_cdf_vad_flag, 2, silk_cdf_vad_flag_start},
      {silk_cdf_frame_termination, 4, silk_cdf_frame_termination_start},
  };
  for (int t = 0; t < 2; t++)
    d.push_back({silk_cdf_gain_independent[t], 64, silk_cdf_gain_independent_start});
  for (int t = 0; t < 4; t++)
    d.push_back({silk_cdf_type_offset_joint[t], 4, silk_cdf_type_offset_joint_start});
  for (int t = 0; t < 2; t++) d.push_back({silk_cdf_rate_level[t], 9, silk_cdf_rate_level_start});
  // Nine tables for the rate levels, and table 9 for what follows the first 19 of a shifted block.
  for (int t = 0; t < 10; t++)
    d.push_back({silk_cdf_pulses_per_block[t], 20, silk_cdf_pulses_per_block_start});
  return d;
}

// Symbols of a distribution that have a non-empty interval.
int draw(std::mt19937& rng, const Dist& d) {
  // Redraws on an empty interval, which would leave the encoder with a range of 0. The table needs
  // at least one non-empty interval, or the loop does not end.
  for (;;) {
    const int s = static_cast<int>(rng() % static_cast<uint32_t>(d.symbols));
    if (d.cdf[s + 1] > d.cdf[s]) return s;
  }
}

// Closes the stream and copies out the bytes up to index. The encoder must be initialised again
// before it takes another payload.
std::vector<uint8_t> finish(silk_range_encoder& rc) {
  silk_range_finish(&rc);
  return {rc.buffer, rc.buffer + rc.index};
}

// Checks each run twice: the bytes against those of SilkTestWriter, then every symbol through the
// decoder. The fixed seed gives the same runs each time.
TEST(SilkRangeEncoder, RandomRunsDecodeBackAndMatchTheTestWriter) {
  const std::vector<Dist> dists = all_distributions();
  std::mt19937 rng(7);
  for (int run = 0; run < 300; run++) {
    // At most 400 symbols of at most 2 bytes each, plus up to 2 bytes from silk_range_finish, give
    // 802 bytes, which is under kSilkMaxPayload.
    const int n = 1 + static_cast<int>(rng() % 400);
    std::vector<std::pair<int, int>> syms;  // (distribution, symbol)
    silk_range_encoder rc;
    silk_range_enc_init(&rc);
    SilkTestWriter ref(1);
    ref.begin(16);
    for (int i = 0; i < n; i++) {
      const int di = static_cast<int>(rng() % dists.size());
      const int s = draw(rng, dists[static_cast<size_t>(di)]);
      syms.emplace_back(di, s);
      silk_range_encode(&rc, s, dists[static_cast<size_t>(di)].cdf);
      ref.symbol(s, dists[static_cast<size_t>(di)].cdf);
    }
    ASSERT_EQ(rc.error, 0);
    const std::vector<uint8_t> bytes = finish(rc);
    ASSERT_EQ(bytes, ref.finish()) << "run " << run;

    silk_range_dec dec;
    silk_range_dec_init(&dec, bytes.data(), static_cast<int32_t>(bytes.size()));
    // The stream does not say which table comes next, so the decoder must be given the same tables
    // in the same order.
    for (const auto& [di, s] : syms) {
      int got;
      silk_range_decode(&got, &dec, dists[static_cast<size_t>(di)].cdf,
                        dists[static_cast<size_t>(di)].start);
      ASSERT_EQ(got, s);
    }
    int32_t nbits;
    // The decoder's count has to end on the last byte. Only then does silk_range_check_tail apply
    // to the bits that silk_range_finish set to one.
    EXPECT_EQ(silk_range_used_bytes(&dec, &nbits), static_cast<int32_t>(bytes.size()));
    silk_range_check_tail(&dec);
    EXPECT_EQ(dec.error, 0) << "run " << run;
  }
}

// Even without symbols, an interval of width 65535 takes 2 bits to close, which rounds up to 1
// byte.
TEST(SilkRangeEncoder, EmptyCoderWritesOneByte) {
  silk_range_encoder rc;
  silk_range_enc_init(&rc);
  int32_t bytes;
  silk_range_length(&rc, &bytes);
  EXPECT_EQ(bytes, 1);
  EXPECT_EQ(finish(rc).size(), 1u);
}

// silk_range_encode returns at once after the error, so index must stay put. silk_range_finish
// does not look at error; its own index checks keep it inside the buffer.
TEST(SilkRangeEncoder, FullBufferSetsTheErrorAndIgnoresFurtherSymbols) {
  silk_range_encoder rc;
  silk_range_enc_init(&rc);
  for (int i = 0; i < 3000; i++) silk_range_encode(&rc, 200, silk_cdf_pitch_lag_24khz);
  EXPECT_EQ(rc.error, -1);
  EXPECT_LE(rc.index, kSilkEncMaxPayload);
  const int32_t index = rc.index;
  silk_range_encode(&rc, 1, silk_cdf_seed);
  EXPECT_EQ(rc.index, index);
  silk_range_finish(&rc);  // never writes beyond the buffer
  EXPECT_LE(rc.index, kSilkEncMaxPayload);
}

// Writes the pulses of one frame and reads them back through the decoder.
std::vector<int32_t> pulses_round_trip(const std::vector<int8_t>& pulses, int signal_type,
                                       int offset_type, int* bytes_used) {
  silk_range_encoder rc;
  silk_range_enc_init(&rc);
  silk_encode_pulses(&rc, signal_type, offset_type, pulses.data(), static_cast<int>(pulses.size()));
  const std::vector<uint8_t> bytes = finish(rc);
  *bytes_used = static_cast<int>(bytes.size());
  silk_range_dec dec;
  silk_range_dec_init(&dec, bytes.data(), static_cast<int32_t>(bytes.size()));
  // The pulse symbols do not carry the signal and offset type, yet both select tables, so the
  // reader must be handed the writer's values.
  silk_dec_params p{};
  p.signal_type = signal_type;
  p.offset_type = offset_type;
  std::vector<int32_t> got(pulses.size());
  silk_read_pulses(&dec, &p, got.data(), static_cast<int>(pulses.size()));
  EXPECT_EQ(dec.error, 0);
  return got;
}

TEST(SilkRangeEncoder, PulseFramesRoundTrip) {
  std::mt19937 rng(3);
  struct Case {
    const char* name;
    int max_magnitude;
    int density;  // one pulse in this many samples
  };
  const Case cases[] = {
      {"silent", 0, 1}, {"sparse", 3, 9}, {"dense", 4, 1}, {"large", 64, 5}, {"huge", 127, 1}};
  for (const Case& c : cases) {
    for (int fs : {8, 12, 16, 24}) {
      std::vector<int8_t> pulses(static_cast<size_t>(20 * fs), 0);
      for (auto& v : pulses) {
        // A density of 1 draws for every sample, 9 for about one in nine. The magnitude drawn may
        // be 0 and ends at 127, so -128 does not occur.
        if (c.max_magnitude > 0 && rng() % static_cast<uint32_t>(c.density) == 0) {
          const int m = static_cast<int>(rng() % static_cast<uint32_t>(c.max_magnitude + 1));
          v = static_cast<int8_t>(rng() & 1 ? m : -m);
        }
      }
      int used = 0;
      const std::vector<int32_t> got =
          pulses_round_trip(pulses, static_cast<int>(rng() & 1), 1, &used);
      for (size_t i = 0; i < pulses.size(); i++)
        ASSERT_EQ(got[i], pulses[i]) << c.name << " " << fs << " kHz";
      // A silent frame codes the rate level and one zero sum for each of its 10 to 30 blocks, with
      // no trees, low bits or signs.
      if (c.max_magnitude == 0) {
        EXPECT_LE(used, 8) << "only the block sums";
      }
    }
  }
}

// A lone 19 needs two halvings: 19 with the rate level's table, 19 once more and the sum 4 with
// the level-9 table, then two low bits of every sample of the block.
TEST(SilkRangeEncoder, NineteenPulseBlockShiftsTwice) {
  std::vector<int8_t> pulses(160, 0);
  // Sample 5 lies in block 0, and its magnitude goes 19, 9, 4 as the block is halved.
  pulses[5] = 19;
  int used = 0;
  const std::vector<int32_t> got = pulses_round_trip(pulses, 1, 0, &used);
  EXPECT_EQ(got[5], 19);

  // The same symbols through the test writer give the same bytes.
  silk_range_encoder rc;
  silk_range_enc_init(&rc);
  silk_encode_pulses(&rc, 1, 0, pulses.data(), 160);
  const std::vector<uint8_t> bytes = finish(rc);
  // Rebuild: find the chosen rate level by decoding it.
  silk_range_dec dec;
  // The level depends on the bit-cost tables, so it is read from the stream and not fixed here. It
  // is the first symbol silk_encode_pulses writes.
  silk_range_dec_init(&dec, bytes.data(), static_cast<int32_t>(bytes.size()));
  int level;
  silk_range_decode(&level, &dec, silk_cdf_rate_level[1], silk_cdf_rate_level_start);
  SilkTestWriter ref(1);
  ref.begin(8);
  ref.symbol(level, silk_cdf_rate_level[1]);
  ref.symbol(19, silk_cdf_pulses_per_block[level]);
  ref.symbol(19, silk_cdf_pulses_per_block[9]);
  ref.symbol(4, silk_cdf_pulses_per_block[9]);
  // 160 samples make 10 blocks. The other nine are all zero and unshifted, so each takes a single
  // 0 from the level's table.
  for (int b = 1; b < 10; b++) ref.symbol(0, silk_cdf_pulses_per_block[level]);
  // Shell tree of 4 at sample 5: the left 8 hold 4, of them the left 4 none, the right 4 all,
  // and of samples 4 and 5 the left none.
  const int16_t* off = silk_shell_table_offsets;
  // Only four nodes, one per tree depth, have a parent of 4. The rest have a parent of 0, which
  // the encoder leaves out.
  ref.symbol(4, &silk_cdf_shell_split_16[off[4]]);
  ref.symbol(0, &silk_cdf_shell_split_8[off[4]]);
  ref.symbol(4, &silk_cdf_shell_split_4[off[4]]);
  ref.symbol(0, &silk_cdf_shell_split_2[off[4]]);
  // 19 is binary 10011. The sum of 4 holds the top three bits, which leaves 1 and 1 for sample 5
  // and two zeros for each of the other 15.
  for (int i = 0; i < 16; i++) {
    const int a = i == 5 ? 19 : 0;
    ref.symbol((a >> 1) & 1, silk_cdf_lsb);
    ref.symbol(a & 1, silk_cdf_lsb);
  }
  // signal_type 1 and offset_type 0 give 9 * (2 * 1 + 0) + level. One non-zero sample means one
  // sign symbol, 1 for positive.
  const uint16_t sign_cdf[3] = {0, silk_cdf_sign[9 * 2 + level], 65535};
  ref.symbol(1, sign_cdf);
  EXPECT_EQ(bytes, ref.finish());
}

// Writes payloads of one to three 20 ms frames and reads them back with silk_read_frame_params.
// prev carries the frame type from call to call on the writing side.
TEST(SilkRangeEncoder, FrameParametersReadBackThroughTheDecoder) {
  std::mt19937 rng(11);
  for (int run = 0; run < 200; run++) {
    constexpr int kRates[4] = {8, 12, 16, 24};
    const int fs = kRates[rng() % 4];
    const int frames = 1 + static_cast<int>(rng() % 3);
    silk_range_encoder rc;
    silk_range_enc_init(&rc);
    int32_t prev = 0;
    std::vector<silk_frame_control> controls(static_cast<size_t>(frames));
    std::vector<std::vector<int8_t>> pulses(static_cast<size_t>(frames));
    for (int f = 0; f < frames; f++) {
      silk_frame_control& c = controls[static_cast<size_t>(f)];
      std::memset(&c, 0, sizeof(c));
      c.signal_type = static_cast<int>(rng() & 1);
      c.offset_type = static_cast<int>(rng() & 1);
      c.gain_index[0] = static_cast<int>(rng() % (f == 0 ? 64 : 41));
      for (int k = 1; k < 4; k++) c.gain_index[k] = static_cast<int>(rng() % 41);
      // The codebook depends on rate and signal type and sets the number of stages and the index
      // limit of each, so it is chosen before the indices are drawn.
      const silk_nlsf_codebook* cb = silk_nlsf_codebook_for(fs == 8 ? 10 : 16, c.signal_type);
      for (int s = 0; s < cb->stages; s++)
        c.nlsf_index[s] = static_cast<int>(rng() % cb->stage[s][1]);
      c.nlsf_interp_q2 = static_cast<int>(rng() % 5);
      c.lag_index = static_cast<int>(rng() % static_cast<uint32_t>(16 * fs));
      c.contour_index = static_cast<int>(rng() % (fs == 8 ? 11 : 34));
      c.periodicity = static_cast<int>(rng() % 3);
      // 10u << periodicity gives 10, 20 or 40, the symbol counts of the three gain tables.
      for (int k = 0; k < 4; k++) c.ltp_index[k] = static_cast<int>(rng() % (10u << c.periodicity));
      c.ltp_scale_index = static_cast<int>(rng() % 3);
      c.seed = static_cast<int>(rng() % 4);
      auto& p = pulses[static_cast<size_t>(f)];
      p.assign(static_cast<size_t>(20 * fs), 0);
      for (auto& v : p) v = static_cast<int8_t>(static_cast<int>(rng() % 7) - 3);
      silk_encode_frame_params(&rc, &c, p.data(), fs, f == 0, &prev, cb, f & 1);
      // silk_encode_frame_params leaves this symbol to its caller: 1 while another frame follows,
      // 0 after the last.
      silk_range_encode(&rc, f + 1 < frames ? 1 : 0, silk_cdf_frame_termination);
    }
    const std::vector<uint8_t> bytes = finish(rc);

    auto* s = new silk_dec_state;
    silk_dec_init(s);
    silk_range_dec_init(&s->rc, bytes.data(), static_cast<int32_t>(bytes.size()));
    for (int f = 0; f < frames; f++) {
      const silk_frame_control& c = controls[static_cast<size_t>(f)];
      silk_dec_params p{};
      int32_t got[kSilkMaxFrame];
      // Set by hand because the loop calls the frame reader directly; 0 goes with the frame that
      // was written as first.
      s->frames_decoded = f;
      silk_read_frame_params(s, &p, got, 1);
      ASSERT_EQ(s->rc.error, 0);
      EXPECT_EQ(s->fs_khz, fs);
      EXPECT_EQ(p.signal_type, c.signal_type);
      EXPECT_EQ(p.offset_type, c.offset_type);
      EXPECT_EQ(p.seed, c.seed);
      EXPECT_EQ(s->vad_flag, f & 1);
      EXPECT_EQ(s->terminator, f + 1 < frames ? 1 : 0);
      // Unvoiced frames carry no pitch fields, although the control struct was given random values
      // for them.
      if (c.signal_type == kSilkVoiced) {
        EXPECT_EQ(p.periodicity, c.periodicity);
        int32_t lags[4];
        // The stream holds indices while the decoder yields lags, so the expected lags are built
        // from the same indices.
        silk_read_pitch_lags(c.lag_index, c.contour_index, lags, fs);
        for (int k = 0; k < 4; k++) EXPECT_EQ(p.pitch_lags[k], lags[k]);
      }
      for (int i = 0; i < 20 * fs; i++)
        ASSERT_EQ(got[i], pulses[static_cast<size_t>(f)][static_cast<size_t>(i)]);
    }
    // The whole payload must be used up once the frame with terminator 0 has been read.
    EXPECT_EQ(s->bytes_left, 0);
    delete s;
  }
}

}  // namespace
