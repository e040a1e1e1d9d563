// The quantiser runs the decoder's synthesis: for every frame its output equals what the project's
// decoder synthesises from the written packet, at every internal rate, complexity and packet size.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "silk/silk_dec_state.h"
#include "silk/silk_decoder.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_enc_test_signal.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_synthesis.h"

namespace {

struct LoopCase {
  int fs_khz;
  int complexity;
  int packet_ms;
  int bit_rate;
};

class ClosedLoop : public testing::TestWithParam<LoopCase> {};

// Decodes one packet frame by frame with the decoder's parameter reader and synthesis (no glue,
// comfort noise or low-cut), appending the frames' output.
void synthesize_packet(silk_dec_state* ds, const uint8_t* data, int32_t n, int frames,
                       std::vector<int16_t>* out) {
  silk_range_dec_init(&ds->rc, data, n);
  for (int f = 0; f < frames; f++) {
    ds->frames_decoded = f;
    silk_dec_params p{};
    int32_t pulses[kSilkMaxFrame];
    silk_read_frame_params(ds, &p, pulses, 1);
    ASSERT_EQ(ds->rc.error, 0) << "frame " << f;
    int16_t y[kSilkMaxFrame];
    silk_synthesize(ds, &p, y, pulses);
    std::memcpy(ds->out_hist, y, sizeof(int16_t) * static_cast<size_t>(ds->frame_length));
    ds->first_frame_after_reset = 0;
    out->insert(out->end(), y, y + ds->frame_length);
  }
}

TEST_P(ClosedLoop, QuantiserOutputEqualsDecoderSynthesis) {
  const LoopCase tc = GetParam();
  const int api = tc.fs_khz * 1000;
  const std::vector<int16_t> in = silk::test::speech_like(api, 2.0, 5);
  auto enc = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(enc.get());
  silk_enc_settings set{api, api, api * tc.packet_ms / 1000, tc.bit_rate, 0, tc.complexity, 0, 0};
  auto dec = std::make_unique<silk_dec_state>();
  silk_dec_init(dec.get());

  const int L = 20 * tc.fs_khz;
  std::vector<int16_t> enc_out, dec_out;
  int frames = 0, packets = 0;
  for (size_t pos = 0; pos + static_cast<size_t>(L) <= in.size(); pos += static_cast<size_t>(L)) {
    uint8_t packet[1250];
    int32_t bytes = sizeof(packet);
    ASSERT_EQ(silk_enc_encode_samples(&set, enc.get(), &in[pos], L, packet, &bytes), 0);
    ASSERT_EQ(enc->fs_khz, tc.fs_khz);
    enc_out.insert(enc_out.end(), enc->nsq.xq, enc->nsq.xq + L);
    frames++;
    if (bytes > 0) {
      ASSERT_EQ(frames * 20, tc.packet_ms);
      synthesize_packet(dec.get(), packet, bytes, frames, &dec_out);
      frames = 0;
      packets++;
    }
  }
  ASSERT_GT(packets, 3);
  enc_out.resize(dec_out.size());
  int first_diff = -1;
  for (size_t i = 0; i < dec_out.size() && first_diff < 0; i++) {
    if (enc_out[i] != dec_out[i]) first_diff = static_cast<int>(i);
  }
  EXPECT_EQ(first_diff, -1) << "frame " << first_diff / L;
  double energy = 0;
  for (int16_t v : dec_out) energy += static_cast<double>(v) * v;
  EXPECT_GT(energy / static_cast<double>(dec_out.size()), 1e4)
      << "the decoded signal is not silent";
}

// The redundant quantiser's output equals the decoding of its copy (carried by the next packet)
// from the decoder state after the previous packet.
class RedundantLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(RedundantLoop, RedundantQuantiserOutputEqualsDecodingOfItsCopy) {
  const LoopCase tc = GetParam();
  const int api = tc.fs_khz * 1000;
  const int L = 20 * tc.fs_khz;
  const std::vector<int16_t> in = silk::test::vowel(api, 2.0);
  auto enc = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(enc.get());
  silk_enc_settings set{api, api, api * tc.packet_ms / 1000, 40000, 3, tc.complexity, 1, 0};
  auto dec = std::make_unique<silk_dec_state>();
  silk_dec_init(dec.get());

  std::vector<int16_t> lbrr_out;  // redundant quantiser output of the current packet
  std::vector<std::vector<int16_t>> lbrr_outputs;  // per packet
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::unique_ptr<silk_dec_state>> states_before;  // decoder state before each packet
  int frames = 0;
  for (size_t pos = 0; pos + static_cast<size_t>(L) <= in.size(); pos += static_cast<size_t>(L)) {
    uint8_t packet[1250];
    int32_t bytes = sizeof(packet);
    ASSERT_EQ(silk_enc_encode_samples(&set, enc.get(), &in[pos], L, packet, &bytes), 0);
    lbrr_out.insert(lbrr_out.end(), enc->nsq_lbrr.xq, enc->nsq_lbrr.xq + L);
    frames++;
    if (bytes > 0) {
      states_before.push_back(std::make_unique<silk_dec_state>(*dec));
      std::vector<int16_t> ignored;
      synthesize_packet(dec.get(), packet, bytes, frames, &ignored);
      packets.emplace_back(packet, packet + bytes);
      lbrr_outputs.push_back(lbrr_out);
      lbrr_out.clear();
      frames = 0;
    }
  }
  int checked = 0;
  for (size_t n = 0; n + 1 < packets.size(); n++) {
    uint8_t copy[1024];
    int16_t copy_len = 0;
    silk_lbrr_search(packets[n + 1].data(), static_cast<int32_t>(packets[n + 1].size()), 1, copy,
                     sizeof(copy), &copy_len);
    if (copy_len <= 0) continue;
    std::vector<int16_t> got;
    synthesize_packet(states_before[n].get(), copy, copy_len, tc.packet_ms / 20, &got);
    ASSERT_EQ(got, lbrr_outputs[n]) << "packet " << n;
    checked++;
  }
  EXPECT_GT(checked, static_cast<int>(packets.size()) / 2);
}

std::vector<LoopCase> loop_cases() {
  std::vector<LoopCase> v;
  for (int fs : {8, 12, 16, 24}) {
    for (int cx : {0, 1, 2}) v.push_back({fs, cx, 20, 30000});
  }
  v.push_back({16, 2, 40, 20000});
  v.push_back({12, 0, 60, 12000});
  v.push_back({24, 1, 80, 40000});
  v.push_back({8, 2, 100, 8000});
  return v;
}

// Complexity 0 sends empty redundant frames, and copies of packets above 40 ms at rates where
// the copy is quantised would pass the 256-byte limit and be left out.
std::vector<LoopCase> redundant_cases() {
  std::vector<LoopCase> v;
  for (const LoopCase& c : loop_cases()) {
    if (c.complexity > 0 && c.packet_ms <= 40) v.push_back(c);
  }
  return v;
}

std::string case_name(const testing::TestParamInfo<LoopCase>& info) {
  const LoopCase& c = info.param;
  return std::to_string(c.fs_khz) + "k_c" + std::to_string(c.complexity) + "_" +
         std::to_string(c.packet_ms) + "ms";
}

INSTANTIATE_TEST_SUITE_P(Rates, ClosedLoop, testing::ValuesIn(loop_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Rates, RedundantLoop, testing::ValuesIn(redundant_cases()), case_name);

}  // namespace
