// In-band FEC as a listener meets it: on two flite voices, at 12-32 kbit/s and loss settings of
// 5-20 %, the stream with FEC sounds at least as good as the same encoder's stream without FEC
// under random loss at the setting; without loss it gives up next to nothing, except where the
// frames pay for copies at a high loss setting, which then sounds clearly better under loss.
// Scored by fwSNRseg (silk/silk_speech_score.h) on what the decoder gives: a lost packet comes back
// from the next packet's copy, else from the copy two packets on, else it is concealed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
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

// Under loss, FEC on may score this much below FEC off and still count as no worse: a tenth of a
// dB is far under the spread between the loss patterns of one stream (0.4-2.2 dB from the best to
// the worst of the eight on these clips) and under what one more lost packet in a hundred costs
// (about 0.15-0.3 dB).
constexpr double kLossTolerance = 0.1;
// Without loss the copies cost the frames at most this much where the frames give nothing for them
// (the copies fill what the frames leave unspent)...
constexpr double kNoLossCost = 0.25;
// ...and at most this much where they do (loss settings above 10 % with copies that carry pulses,
// 24-32 kbit/s here: up to 5 dB of SNR target), which must then buy at least kPaidGain under loss.
constexpr double kNoLossCostPaid = 3.0;
constexpr double kPaidGain = 0.5;
constexpr int kPatterns = 8;

TEST(SilkEncoderFecSound, FecOnSoundsAtLeastAsGoodAsFecOff) {
  const silk::SpeechScore score;
  for (const char* name : {"slt", "rms"}) {
    const Pcm speech = voice(name);
    ASSERT_GT(speech.size(), 16000u * 4) << name;
    for (int32_t rate : {12000, 16000, 24000, 32000}) {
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
          lossy_off += score.fwsnrseg(speech, decode(off, lost), delay) / kPatterns;
          lossy_on += score.fwsnrseg(speech, decode(on, lost), delay) / kPatterns;
        }
        std::printf(
            "%s %5d bit/s, %2d %%: no loss %.2f / %.2f dB, under loss %.2f / %.2f dB "
            "(FEC off / on)\n",
            name, rate, setting, clean_off, clean_on, lossy_off, lossy_on);
        EXPECT_GE(lossy_on, lossy_off - kLossTolerance) << name << " " << rate << " " << setting;
        const bool frames_pay = setting > 10 && rate >= 24000;
        EXPECT_GE(clean_on, clean_off - (frames_pay ? kNoLossCostPaid : kNoLossCost))
            << name << " " << rate << " " << setting;
        if (frames_pay) {
          EXPECT_GE(lossy_on, lossy_off + kPaidGain) << name << " " << rate << " " << setting;
        }
      }
    }
  }
}

}  // namespace
