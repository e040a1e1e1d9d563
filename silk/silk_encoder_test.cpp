// Encoder handle and control: settings tables, input lengths, output capacity, refused settings,
// internal-rate switching, DTX and the VAD's view of silence and periodic input.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_enc_test_signal.h"
#include "silk/silk_encoder.h"
#include "silk/silk_span.h"

namespace {

struct HandleDeleter {
  void operator()(silk_enc_handle* h) const { silk_enc_destroy(h); }
};
using Handle = std::unique_ptr<silk_enc_handle, HandleDeleter>;

Handle make_handle() {
  silk_enc_handle* h = nullptr;
  EXPECT_EQ(silk_enc_create(&h), 0);
  return Handle(h);
}

TEST(SilkEncoderSetup, SettingsTable) {
  struct Case {
    int32_t bit_rate, api_rate, packet_size;
    int32_t ret, api, max_internal, packet, stored_rate;
  };
  const Case cases[] = {
      {20000, 16000, 320, 0, 16000, 16000, 320, 20000},
      {20000, 8000, 480, 0, 8000, 8000, 480, 20000},
      {20000, 32000, 1280, 0, 32000, 24000, 1280, 20000},
      {20000, 44100, 882, 0, 16000, 16000, 320, 20000},   // unsupported API rate: 16000, 20 ms
      {20000, 32000, 1000, 0, 32000, 24000, 640, 20000},  // not 20/40/60/80 ms: 20 ms
      {20000, 16000, 1600, 0, 16000, 16000, 320, 20000},  // 100 ms is not offered by the setup
      {-1, 16000, 320, 0, 16000, 16000, 320, 0},
      {5000, 16000, 320, 0, 16000, 16000, 320, 5000},
      {100000, 16000, 320, 0, 16000, 16000, 320, 100000},
      {4999, 16000, 320, -1, 16000, 16000, 320, 0},
      {100001, 16000, 320, -1, 16000, 16000, 320, 0},
  };
  for (const Case& c : cases) {
    Handle h = make_handle();
    EXPECT_EQ(silk_enc_setup(h.get(), c.bit_rate, c.api_rate, c.packet_size), c.ret) << c.bit_rate;
    const silk_enc_settings& e = h->settings;
    EXPECT_EQ(e.api_rate, c.api) << c.api_rate;
    EXPECT_EQ(e.max_internal_rate, c.max_internal) << c.api_rate;
    EXPECT_EQ(e.packet_size, c.packet) << c.packet_size;
    EXPECT_EQ(e.bit_rate, c.stored_rate) << c.bit_rate;
    EXPECT_EQ(e.complexity, 2);
    EXPECT_EQ(e.packet_loss, 0);
    EXPECT_EQ(e.in_band_fec, 0);
    EXPECT_EQ(e.dtx, 0);
  }
  EXPECT_EQ(silk_enc_setup(nullptr, 20000, 16000, 320), -1);
}

TEST(SilkEncoderSetup, SetParamsKeepsFieldsForValuesOutOfRange) {
  Handle h = make_handle();
  ASSERT_EQ(silk_enc_setup(h.get(), 20000, 16000, 320), 0);
  EXPECT_EQ(silk_enc_set_params(h.get(), 48000, 101, 1, 30000, 1), 0);
  EXPECT_EQ(h->settings.max_internal_rate, 24000);
  EXPECT_EQ(h->settings.packet_loss, 0);
  EXPECT_EQ(h->settings.in_band_fec, 1);
  EXPECT_EQ(h->settings.bit_rate, 30000);
  EXPECT_EQ(h->settings.dtx, 1);
  EXPECT_EQ(silk_enc_set_params(h.get(), 0, -1, -1, 0, -1), 0);
  EXPECT_EQ(h->settings.max_internal_rate, 24000);
  EXPECT_EQ(h->settings.packet_loss, 0);
  EXPECT_EQ(h->settings.in_band_fec, 1);
  EXPECT_EQ(h->settings.bit_rate, 30000);
  EXPECT_EQ(h->settings.dtx, 1);
  EXPECT_EQ(silk_enc_set_params(h.get(), 12000, 100, 0, 1, 0), 0);
  EXPECT_EQ(h->settings.max_internal_rate, 12000);
  EXPECT_EQ(h->settings.packet_loss, 100);
  EXPECT_EQ(silk_enc_set_params(nullptr, 12000, 5, 0, 20000, 0), -1);
}

TEST(SilkEncoderHandle, NullArgumentsAndDestroy) {
  EXPECT_EQ(silk_enc_create(nullptr), -1);
  EXPECT_EQ(silk_enc_destroy(nullptr), -1);
  Handle h = make_handle();
  ASSERT_EQ(silk_enc_setup(h.get(), 20000, 16000, 320), 0);
  int16_t in[320] = {};
  uint8_t out[64];
  EXPECT_EQ(silk_enc_encode(nullptr, in, 320, out, sizeof(out)), 0);
  EXPECT_EQ(silk_enc_encode(h.get(), nullptr, 320, out, sizeof(out)), -1);
  EXPECT_EQ(silk_enc_encode(h.get(), in, 320, nullptr, sizeof(out)), -1);
  int32_t size = 0;
  EXPECT_EQ(silk_enc_core_size(&size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(silk_encoder_state)));
}

// Through the span faces: every packet decodes to its 20 ms.
TEST(SilkEncoderHandle, SpanFaceRoundTrip) {
  EXPECT_EQ(silk::make_encoder(4999, 16000), nullptr);
  silk::EncoderPtr enc = silk::make_encoder(20000, 16000);
  ASSERT_NE(enc, nullptr);
  silk::DecoderPtr dec = silk::make_decoder_32k();
  const std::vector<int16_t> in = silk::test::speech_like(16000, 1.0, 8);
  std::vector<uint8_t> packet(SILK_ENC_MAX_PACKET);
  std::vector<int16_t> pcm(SILK_MAX_PACKET_SAMPLES_32K);
  int packets = 0;
  for (size_t pos = 0; pos + 320 <= in.size(); pos += 320) {
    const std::span<uint8_t> p = silk::encode(enc.get(), std::span(in).subspan(pos, 320), packet);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(silk::decode(dec.get(), p, pcm), 640);
    packets++;
  }
  EXPECT_EQ(packets, 50);
  EXPECT_TRUE(silk::encode(enc.get(), std::span(in).first(320), std::span<uint8_t>(packet).first(2))
                  .empty());
}

TEST(SilkEncoderHandle, TenMillisecondsThenTenGiveTheTwentyMillisecondPacket) {
  Handle h = make_handle();
  ASSERT_EQ(silk_enc_setup(h.get(), 20000, 16000, 320), 0);
  const std::vector<int16_t> in = silk::test::speech_like(16000, 0.2);
  uint8_t out[SILK_ENC_MAX_PACKET];
  for (size_t pos = 0; pos + 320 <= in.size(); pos += 320) {
    EXPECT_EQ(silk_enc_encode(h.get(), &in[pos], 160, out, sizeof(out)), 0);
    EXPECT_GT(silk_enc_encode(h.get(), &in[pos + 160], 160, out, sizeof(out)), 0);
  }
}

TEST(SilkEncoderHandle, InputLengthsThatAreNotTenMillisecondsAreRefused) {
  auto s = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(s.get());
  silk_enc_settings set{16000, 16000, 640, 20000, 0, 2, 0, 0};
  std::vector<int16_t> in(1600, 100);
  uint8_t out[SILK_ENC_MAX_PACKET];
  for (int32_t count : {1, 159, 161, 319, -160}) {
    int32_t bytes = sizeof(out);
    EXPECT_EQ(silk_enc_encode_samples(&set, s.get(), in.data(), count, out, &bytes),
              SILK_ENC_INPUT_LENGTH)
        << count;
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(s->input_fill, 0) << "nothing was buffered";
  }
  int32_t bytes = sizeof(out);
  EXPECT_EQ(silk_enc_encode_samples(&set, s.get(), in.data(), 800, out, &bytes),
            SILK_ENC_INPUT_LENGTH)
      << "more than one packet";
  bytes = sizeof(out);
  EXPECT_EQ(silk_enc_encode_samples(&set, s.get(), in.data(), 640, out, &bytes), 0);
  EXPECT_GT(bytes, 0);
  // The length check holds against the packet size in effect: after a refused over-long call the
  // control step is done for the packet, and new settings wait for the next one.
  const silk_enc_settings short_packets{16000, 16000, 320, 20000, 0, 2, 0, 0};
  bytes = sizeof(out);
  EXPECT_EQ(silk_enc_encode_samples(&short_packets, s.get(), in.data(), 320, out, &bytes), 0);
  bytes = sizeof(out);
  EXPECT_EQ(silk_enc_encode_samples(&short_packets, s.get(), in.data(), 480, out, &bytes),
            SILK_ENC_INPUT_LENGTH);
  const silk_enc_settings other{44100, 8000, 4400, 40000, 0, 0, 0, 0};
  bytes = sizeof(out);
  EXPECT_EQ(silk_enc_encode_samples(&other, s.get(), in.data(), 1323, out, &bytes),
            SILK_ENC_INPUT_LENGTH);
  EXPECT_EQ(bytes, 0);
}

// The caller's capacity bounds what is written; a packet that does not fit is dropped.
TEST(SilkEncoderHandle, OutputCapacityIsNeverExceeded) {
  const std::vector<int16_t> in = silk::test::speech_like(16000, 1.0, 3);
  for (int32_t capacity : {0, 1, 10, 40, 2000}) {
    Handle h = make_handle();
    ASSERT_EQ(silk_enc_setup(h.get(), 40000, 16000, 320), 0);
    std::vector<uint8_t> out(2100, 0xA5);
    int produced = 0;
    for (size_t pos = 0; pos + 320 <= in.size(); pos += 320) {
      const int32_t n = silk_enc_encode(h.get(), &in[pos], 320, out.data(), capacity);
      ASSERT_GE(n, 0);
      ASSERT_LE(n, std::min(capacity, SILK_ENC_MAX_PACKET));
      produced += n > 0;
      for (size_t i = static_cast<size_t>(capacity); i < out.size(); i++)
        ASSERT_EQ(out[i], 0xA5) << capacity;
    }
    if (capacity >= 2000) {
      EXPECT_EQ(produced, 50);
    }
    if (capacity <= 10) {
      EXPECT_EQ(produced, 0);
    }
  }
}

// Refused values are reported and never reach a table index or a divisor (the sanitizer build
// would stop on either).
TEST(SilkEncoderControl, RefusedSettingsReturnTheirCodes) {
  struct Case {
    silk_enc_settings set;
    int32_t code;
  };
  const Case cases[] = {
      {{22050, 16000, 441, 20000, 0, 2, 0, 0}, SILK_ENC_RATE},
      {{16000, 20000, 320, 20000, 0, 2, 0, 0}, SILK_ENC_RATE},
      {{16000, 16000, 400, 20000, 0, 2, 0, 0}, SILK_ENC_PACKET_SIZE},
      {{16000, 16000, 320, 20000, 101, 2, 0, 0}, SILK_ENC_LOSS},
      {{16000, 16000, 320, 20000, -5, 2, 0, 0}, SILK_ENC_LOSS},
      {{16000, 16000, 320, 20000, INT32_MAX, 2, 1, 0}, SILK_ENC_LOSS},
      {{16000, 16000, 320, 20000, 0, 3, 0, 0}, SILK_ENC_COMPLEXITY},
      {{16000, 16000, 320, 20000, 0, -1, 0, 0}, SILK_ENC_COMPLEXITY},
      {{16000, 16000, 320, 20000, 0, 2, 2, 0}, SILK_ENC_FEC},
      {{16000, 16000, 320, 20000, 0, 2, 0, 5}, SILK_ENC_DTX},
  };
  const std::vector<int16_t> in = silk::test::speech_like(16000, 0.1);
  for (const Case& c : cases) {
    auto s = std::make_unique<silk_encoder_state>();
    silk_enc_init_state(s.get());
    uint8_t out[SILK_ENC_MAX_PACKET];
    int32_t bytes = sizeof(out);
    EXPECT_EQ(silk_enc_encode_samples(&c.set, s.get(), in.data(), 160, out, &bytes), c.code);
    EXPECT_EQ(bytes, 0);
    // A valid call afterwards runs the refused control step again and encodes normally.
    silk_enc_settings ok{16000, 16000, 320, 20000, 0, 2, 0, 0};
    for (int i = 0; i < 4; i++) {
      bytes = sizeof(out);
      ASSERT_EQ(silk_enc_encode_samples(&ok, s.get(), in.data(), 320, out, &bytes), 0);
    }
    EXPECT_GT(bytes, 0);
  }
}

TEST(SilkEncoderControl, RateTableSetsTheSnr) {
  struct Case {
    int fs_khz;
    int32_t target;
    float snr_db;
  };
  // 0.5 x (S[k-1] + fraction x (S[k] - S[k-1])), S = 19, 31, 35, 39, 43, 47, 54, 64.
  const Case cases[] = {{16, 20000, 21.0f},
                        {16, 11000, 15.5f},
                        {8, 5000, 9.5f + 6.0f * 5000 / 8000},
                        {24, 46000, 27.0f},
                        {12, 99999, 32.0f - 0.00006f}};
  for (const Case& c : cases) {
    auto s = std::make_unique<silk_encoder_state>();
    silk_enc_init_state(s.get());
    s->api_rate = c.fs_khz * 1000;
    s->max_internal_khz = c.fs_khz;
    // A first step at the target picks the rate from it; force the rate with a high first target.
    ASSERT_EQ(silk_enc_control(s.get(), 20, c.fs_khz == 8 ? 5000 : 30000, 0, 0, 2), 0);
    ASSERT_EQ(s->fs_khz, c.fs_khz);
    s->controlled_since_payload = 0;
    ASSERT_EQ(silk_enc_control(s.get(), 20, c.target, 0, 0, 2), 0);
    EXPECT_NEAR(s->snr_db, c.snr_db, 0.01f) << c.fs_khz << " " << c.target;
  }
  // 100000 is the last breakpoint and takes the last interval's SNR (a fresh encoder would
  // otherwise code the highest rate at 0 dB).
  auto s = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(s.get());
  s->api_rate = 16000;
  s->max_internal_khz = 16;
  ASSERT_EQ(silk_enc_control(s.get(), 20, 100000, 0, 0, 2), 0);
  EXPECT_FLOAT_EQ(s->snr_db, 32.0f);
}

// With a target below the switch-down threshold and speech throughout, the accumulated bit-rate
// difference saturates instead of wrapping, so the switch still starts once speech pauses.
TEST(SilkEncoderControl, BitRateDifferenceSaturates) {
  auto s = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(s.get());
  s->api_rate = 24000;
  s->max_internal_khz = 24;
  ASSERT_EQ(silk_enc_control(s.get(), 20, 30000, 0, 0, 2), 0);
  ASSERT_EQ(s->fs_khz, 24);
  s->vad_flag = 1;
  for (int i = 0; i < 8000; i++) {  // 160 s of 20 ms packets
    s->controlled_since_payload = 0;
    ASSERT_EQ(silk_enc_control(s.get(), 20, 5000, 0, 0, 2), 0);
    ASSERT_LE(s->bitrate_diff, 0) << i;
  }
  EXPECT_EQ(s->bitrate_diff, INT32_MIN);
  EXPECT_EQ(s->fs_khz, 24);
  EXPECT_EQ(s->lp.counter, 0) << "no switch while speech goes on";
  s->vad_flag = 0;
  s->controlled_since_payload = 0;
  ASSERT_EQ(silk_enc_control(s.get(), 20, 5000, 0, 0, 2), 0);
  EXPECT_EQ(s->lp.counter, 1);
  EXPECT_EQ(s->lp.mode, 0);
}

// The down-switch waits for a frame without speech and then runs 128 transition frames.
TEST(SilkEncoderControl, DownSwitchWaitsForSilenceAndTransitionFrames) {
  Handle h = make_handle();
  ASSERT_EQ(silk_enc_setup(h.get(), 30000, 32000, 640), 0);
  h->settings.api_rate = 24000;
  h->settings.packet_size = 480;
  const std::vector<int16_t> speech = silk::test::speech_like(24000, 3.0, 9);
  uint8_t out[SILK_ENC_MAX_PACKET];
  for (size_t pos = 0; pos + 480 <= speech.size(); pos += 480) {
    silk_enc_encode(h.get(), &speech[pos], 480, out, sizeof(out));
  }
  ASSERT_EQ(h->state->fs_khz, 24);
  h->settings.bit_rate = 5000;
  int frames = 0;
  // Continuous voiced sound: no pause, no switch.
  for (int f = 0; f < 150; f++, frames++) {
    int16_t in[480];
    for (int i = 0; i < 480; i++) {
      const double t = (f * 480 + i) / 24000.0;
      in[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 150 * t) +
                                   3000 * std::sin(2 * M_PI * 450 * t));
    }
    silk_enc_encode(h.get(), in, 480, out, sizeof(out));
  }
  EXPECT_EQ(h->state->fs_khz, 24);
  EXPECT_LE(h->state->bitrate_diff, -30000000);
  int16_t silence[480] = {};
  int switched_after = -1;
  for (int f = 0; f < 200 && switched_after < 0; f++) {
    silk_enc_encode(h.get(), silence, 480, out, sizeof(out));
    if (h->state->fs_khz != 24) switched_after = f;
  }
  EXPECT_EQ(h->state->fs_khz, 16);
  EXPECT_GE(switched_after, 128);
  EXPECT_LE(switched_after, 135);
}

TEST(SilkEncoderDtx, SilenceGivesPacketsThenNothingThenAKeepAlive) {
  Handle h = make_handle();
  ASSERT_EQ(silk_enc_setup(h.get(), 20000, 16000, 320), 0);
  ASSERT_EQ(silk_enc_set_params(h.get(), 0, 0, 0, 20000, 1), 0);
  int16_t silence[320] = {};
  uint8_t out[SILK_ENC_MAX_PACKET];
  std::vector<int> with_bytes;
  for (int f = 1; f <= 48; f++) {
    if (silk_enc_encode(h.get(), silence, 320, out, sizeof(out)) > 0) with_bytes.push_back(f);
  }
  std::vector<int> expected;
  // Frames 1-5, then from frame 21 on six frames in every 21 (the counter restarts after 20).
  for (int f = 1; f <= 48; f++) {
    if (f <= 5 || (f > 20 && ((f - 21) % 21) < 6)) expected.push_back(f);
  }
  EXPECT_EQ(with_bytes, expected);
}

TEST(SilkEncoderAnalysis, SilenceIsUnvoicedWithMinimalActivity) {
  auto s = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(s.get());
  silk_enc_settings set{16000, 16000, 320, 20000, 0, 2, 0, 0};
  int16_t silence[320] = {};
  uint8_t out[SILK_ENC_MAX_PACKET];
  for (int f = 0; f < 5; f++) {
    int32_t bytes = sizeof(out);
    ASSERT_EQ(silk_enc_encode_samples(&set, s.get(), silence, 320, out, &bytes), 0);
    EXPECT_EQ(s->speech_activity_q8, 2);
    EXPECT_EQ(s->prev_signal_type, kSilkUnvoiced);
    EXPECT_EQ(s->prev_lag, 0);
  }
}

// Periodic pulses with a period of 3 to 18 ms are voiced, with the lag within one sample. Complexity
// 0's reduced search is coarser by design: at 8 kHz its three stage-2 contours are the final lags
// (flat, or a one-sample-per-subframe ramp), so a fractional period can end 1.6 samples off in the
// last subframe; and with its stricter stage-1 threshold (0.8), four candidates, the order-6
// whitening filter and the one-section decimator it can settle on the doubled period (16 kHz,
// 8.3 ms). There the lag must be within two samples of the period or of its double.
TEST(SilkEncoderAnalysis, PeriodicInputIsVoicedAtItsPeriod) {
  for (int fs : {8, 12, 16, 24}) {
    for (double period_ms : {3.0, 4.4, 6.0, 8.3, 11.0, 14.7, 18.0}) {
      for (int complexity : {0, 1, 2}) {
        auto s = std::make_unique<silk_encoder_state>();
        silk_enc_init_state(s.get());
        silk_enc_settings set{fs * 1000, fs * 1000, fs * 20, 40000, 0, complexity, 0, 0};
        const int L = 20 * fs;
        const double period = period_ms * fs;
        for (int f = 0; f < 8; f++) {
          int16_t in[480];
          for (int i = 0; i < L; i++) {
            const double t = f * L + i;
            const double ph = std::fmod(t, period) / period;
            in[i] = static_cast<int16_t>(8000 * (ph < 0.1 ? 1 - ph * 10 : 0) - 800 +
                                         1000 * std::sin(2 * M_PI * t / period));
          }
          uint8_t out[SILK_ENC_MAX_PACKET];
          int32_t bytes = sizeof(out);
          ASSERT_EQ(silk_enc_encode_samples(&set, s.get(), in, L, out, &bytes), 0);
        }
        EXPECT_EQ(s->prev_signal_type, kSilkVoiced)
            << fs << " kHz, " << period_ms << " ms, c" << complexity;
        if (complexity > 0) {
          EXPECT_NEAR(s->prev_lag, period, 1.0)
              << fs << " kHz, " << period_ms << " ms, c" << complexity;
        } else {
          EXPECT_TRUE(std::fabs(s->prev_lag - period) <= 2.0 ||
                      std::fabs(s->prev_lag - 2 * period) <= 2.0)
              << fs << " kHz, " << period_ms << " ms, lag " << s->prev_lag;
        }
      }
    }
  }
}

TEST(SilkEncoderAnalysis, QuietWhiteNoiseIsUnvoiced) {
  auto s = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(s.get());
  silk_enc_settings set{16000, 16000, 320, 20000, 0, 2, 0, 0};
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0, 60);
  int voiced = 0;
  for (int f = 0; f < 30; f++) {
    int16_t in[320];
    for (int16_t& v : in) v = static_cast<int16_t>(std::lround(noise(rng)));
    uint8_t out[SILK_ENC_MAX_PACKET];
    int32_t bytes = sizeof(out);
    ASSERT_EQ(silk_enc_encode_samples(&set, s.get(), in, 320, out, &bytes), 0);
    voiced += s->prev_signal_type == kSilkVoiced;
  }
  EXPECT_EQ(voiced, 0);
}

}  // namespace

namespace {

struct RateRun {
  double active_kbps = 0;
  int active_packets = 0;
};

RateRun encode_for_rate(const std::vector<int16_t>& in, int32_t target) {
  Handle h = make_handle();
  EXPECT_EQ(silk_enc_setup(h.get(), target, 16000, 320), 0);
  uint8_t out[SILK_ENC_MAX_PACKET];
  RateRun r;
  long bytes = 0;
  for (size_t pos = 0; pos + 320 <= in.size(); pos += 320) {
    const int32_t n = silk_enc_encode(h.get(), &in[pos], 320, out, sizeof(out));
    silk_dec_toc_info toc;
    silk_dec_toc(out, static_cast<int16_t>(n), &toc);
    if (n > 0 && toc.vad_flags[0] == 1) {
      bytes += n;
      r.active_packets++;
    }
  }
  r.active_kbps = r.active_packets ? bytes * 8.0 / (r.active_packets * 0.02) / 1000.0 : 0;
  return r;
}

// Over a minute of speech the packets of active speech stay within 115 % of the target, and the
// rate follows the target.
TEST(SilkEncoderRate, ActiveSpeechStaysNearTheTarget) {
  const std::vector<int16_t> in = silk::test::speech_like(16000, 60.0, 21);
  double last = 0;
  for (int32_t target : {12000, 20000, 32000}) {
    const RateRun r = encode_for_rate(in, target);
    std::printf("target %5d bit/s: active speech %.1f kbit/s over %d packets\n", target,
                r.active_kbps, r.active_packets);
    EXPECT_GT(r.active_packets, 1500);
    EXPECT_LE(r.active_kbps * 1000, 1.15 * target);
    EXPECT_GT(r.active_kbps, last);
    last = r.active_kbps;
  }
}

// The analysis runs in float without contraction or fast-math, so every build gives the same
// packets. This digest is shared by the release and sanitizer builds; a deliberate change of the
// encoder's output updates it.
TEST(SilkEncoderDeterminism, PacketsDigestIsTheSameInEveryBuild) {
  struct Run {
    int api, packet_ms, rate, complexity, fec, loss;
  };
  const Run runs[] = {{16000, 20, 20000, 2, 0, 0},
                      {24000, 40, 40000, 1, 1, 5},
                      {8000, 60, 9000, 0, 0, 0},
                      {12000, 20, 18000, 2, 1, 12}};
  uint64_t digest = 1469598103934665603ull;
  auto mix = [&](uint8_t b) {
    digest ^= b;
    digest *= 1099511628211ull;
  };
  for (const Run& r : runs) {
    const std::vector<int16_t> in = silk::test::speech_like(r.api, 1.5, 33);
    auto s = std::make_unique<silk_encoder_state>();
    silk_enc_init_state(s.get());
    const silk_enc_settings set{
        r.api, r.api, r.api * r.packet_ms / 1000, r.rate, r.loss, r.complexity, r.fec, 0};
    const int step = r.api / 50;
    for (size_t pos = 0; pos + static_cast<size_t>(step) <= in.size();
         pos += static_cast<size_t>(step)) {
      uint8_t out[SILK_ENC_MAX_PACKET];
      int32_t bytes = sizeof(out);
      ASSERT_EQ(silk_enc_encode_samples(&set, s.get(), &in[pos], step, out, &bytes), 0);
      mix(static_cast<uint8_t>(bytes));
      for (int32_t i = 0; i < bytes; i++) mix(out[i]);
    }
  }
  EXPECT_EQ(digest, 0x7f61273b74c417e8ull) << std::hex << "digest 0x" << digest;
}

}  // namespace
