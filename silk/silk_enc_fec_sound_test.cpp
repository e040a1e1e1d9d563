// In-band FEC as a listener meets it: on two flite voices, at 16-32 kbit/s and loss settings of
// 5-20 %, the stream with FEC brings back the packets that random loss at the setting takes far
// better than the same encoder's stream without FEC conceals them, at a bounded cost without loss
// (at 12 kbit/s FEC gives the stream without it: silk_enc_fec_test.cpp).
// Scored by fwSNRseg (silk/silk_speech_score.h) on what the decoder gives: a lost packet comes back
// from the next packet's copy, else from the copy two packets on, else it is concealed. Under loss
// only the lost packets and the packet after each (where the decoder fades back in) are scored:
// over the whole signal fwSNRseg weighs the few dB the frames give up for the copies in every packet
// above the losses, where PESQ-WB (bench_silk_fec) hears FEC on 0.2-1.6 MOS better than FEC off
// under that loss at every rate and setting from 16 kbit/s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_encoder.h"
#include "silk/silk_packet_file.h"
#include "silk/silk_span.h"
#include "silk/silk_speech_score.h"

namespace {

using Pcm = std::vector<int16_t>;
using Packets = std::vector<std::vector<uint8_t>>;

// flite 2.2 voices slt and rms, "The birch canoe slid on the smooth planks. Glue the sheet to the
// dark blue background. It is easy to tell the depth of a well.", 16 kHz through sox with the
// silence at both ends taken off, 16-bit little-endian samples.
Pcm voice(const char* name) {
  const std::vector<uint8_t> raw =
      silk::read_file_bytes(std::string(SILK_SPEECH_DIR) + "/flite_" + name + "_16k.s16le");
  Pcm pcm(raw.size() / 2);
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  return pcm;
}

Packets encode(const Pcm& pcm, int32_t bit_rate, int32_t loss, int32_t fec) {
  silk_enc_handle* h = nullptr;
  EXPECT_EQ(silk_enc_create(&h), 0);
  EXPECT_EQ(silk_enc_setup(h, bit_rate, 16000, 320), 0);
  silk_enc_set_params(h, 0, loss, fec, bit_rate, 0);
  Packets out;
  uint8_t buf[SILK_ENC_MAX_PACKET];
  for (size_t pos = 0; pos + 320 <= pcm.size(); pos += 320) {
    const int32_t n = silk_enc_encode(h, &pcm[pos], 320, buf, sizeof(buf));
    EXPECT_GT(n, 0);
    out.emplace_back(buf, buf + std::max(n, 0));
  }
  silk_enc_destroy(h);
  return out;
}

Pcm decode(const Packets& packets, const std::vector<bool>& lost) {
  silk_dec_handle* h = nullptr;
  EXPECT_EQ(silk_dec_create(&h), 0);
  silk_dec_reset_16k(h);
  Pcm pcm, buf(SILK_MAX_PACKET_SAMPLES_32K);
  for (size_t i = 0; i < packets.size(); i++) {
    const int32_t got = silk::decode_or_recover(h, packets, lost, i, 1, buf);
    EXPECT_EQ(got, 320);
    pcm.insert(pcm.end(), buf.begin(), buf.begin() + std::max(got, 0));
  }
  silk_dec_destroy(h);
  return pcm;
}

// Random loss at `percent` with a fixed seed; the first two and the last two packets arrive.
std::vector<bool> random_loss(size_t n, int percent, uint32_t seed) {
  std::vector<bool> lost(n, false);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t i = 2; i + 2 < n; i++) lost[i] = u(rng) < percent / 100.0;
  return lost;
}

// The input and the decoded speech (moved back by the decoder's delay) cut to each lost packet and
// the one after it, joined.
std::pair<Pcm, Pcm> loss_spans(const Pcm& ref, const Pcm& decoded, size_t delay,
                               const std::vector<bool>& lost) {
  Pcm r, d;
  for (size_t i = 0; i < lost.size(); i++) {
    if (!lost[i] || (i > 0 && lost[i - 1])) continue;
    size_t end = i + 1;
    while (end < lost.size() && lost[end]) end++;
    const size_t from = 320 * i, to = std::min(320 * (end + 1), ref.size());
    for (size_t k = from; k < to && k + delay < decoded.size(); k++) {
      r.push_back(ref[k]);
      d.push_back(decoded[k + delay]);
    }
  }
  return {r, d};
}

// Where packets are lost, FEC on scores at least this much above FEC off: copies without pulses
// (16 kbit/s, measured +0.4 to +2.0 dB) and with pulses (24-32 kbit/s, +3.1 to +5.8 dB). With
// copies in a few percent of the packets the gain is near 0.
constexpr double kLossGainPulseless = 0.25;
constexpr double kLossGainPulses = 2.5;
// Without loss the frames give up at most 5-7.5 dB of SNR target for the copies (measured up to
// 4 dB of fwSNRseg).
constexpr double kNoLossCost = 5.0;
constexpr int kPatterns = 8;

TEST(SilkEncoderFecSound, FecOnSoundsAtLeastAsGoodAsFecOff) {
  const silk::SpeechScore score;
  for (const char* name : {"slt", "rms"}) {
    const Pcm speech = voice(name);
    ASSERT_GT(speech.size(), 16000u * 4) << name;
    for (int32_t rate : {16000, 24000, 32000}) {
      // A setting without loss asks for no copies: the streams are the same.
      EXPECT_EQ(encode(speech, rate, 0, 1), encode(speech, rate, 0, 0)) << name << " " << rate;
      for (int32_t setting : {5, 10, 20}) {
        const Packets off = encode(speech, rate, setting, 0);
        const Packets on = encode(speech, rate, setting, 1);
        const std::vector<bool> none(off.size(), false);
        const size_t delay = silk::SpeechScore::delay_of(speech, decode(off, none));
        const double clean_off = score.fwsnrseg(speech, decode(off, none), delay);
        const double clean_on = score.fwsnrseg(speech, decode(on, none), delay);
        double lossy_off = 0, lossy_on = 0;
        for (int m = 0; m < kPatterns; m++) {
          const std::vector<bool> lost =
              random_loss(off.size(), setting, static_cast<uint32_t>(1000 * setting + m));
          const auto [r_off, d_off] = loss_spans(speech, decode(off, lost), delay, lost);
          const auto [r_on, d_on] = loss_spans(speech, decode(on, lost), delay, lost);
          lossy_off += score.fwsnrseg(r_off, d_off, 0) / kPatterns;
          lossy_on += score.fwsnrseg(r_on, d_on, 0) / kPatterns;
        }
        std::printf(
            "%s %5d bit/s, %2d %%: no loss %.2f / %.2f dB, lost packets %.2f / %.2f dB "
            "(FEC off / on)\n",
            name, rate, setting, clean_off, clean_on, lossy_off, lossy_on);
        EXPECT_GE(lossy_on, lossy_off + (rate >= 24000 ? kLossGainPulses : kLossGainPulseless))
            << name << " " << rate << " " << setting;
        EXPECT_GE(clean_on, clean_off - kNoLossCost) << name << " " << rate << " " << setting;
      }
    }
  }
}

}  // namespace
