// In-band redundancy: packet layout at 3 % and 10 % loss, copies in long packets, the rate they
// take, and recovery of a lost packet from the next one's copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_enc_test_signal.h"
#include "silk/silk_packet_file.h"
#include "silk/silk_span.h"

namespace {

struct Packet {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> own_copy;  // the redundant payload this packet's frames produced
};

std::vector<Packet> encode_with_fec(const std::vector<int16_t>& in, int32_t bit_rate, int32_t loss,
                                    int packet_ms = 20) {
  auto s = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(s.get());
  const int n = 16 * packet_ms;
  silk_enc_settings set{16000, 16000, n, bit_rate, loss, 2, 1, 0};
  std::vector<Packet> out;
  for (size_t pos = 0; pos + static_cast<size_t>(n) <= in.size(); pos += static_cast<size_t>(n)) {
    uint8_t packet[SILK_ENC_MAX_PACKET];
    int32_t bytes = sizeof(packet);
    EXPECT_EQ(silk_enc_encode_samples(&set, s.get(), &in[pos], n, packet, &bytes), 0);
    EXPECT_GT(bytes, 0);
    const silk_lbrr_slot& newest = s->lbrr[1 - s->lbrr_oldest];
    out.push_back({{packet, packet + bytes}, {newest.payload, newest.payload + newest.bytes}});
  }
  return out;
}

std::vector<uint8_t> copy_at(const Packet& p, int offset) {
  std::vector<uint8_t> buf(1024);
  const std::span<uint8_t> c = silk::lbrr_search(p.bytes, offset, buf);
  return {c.begin(), c.end()};
}

int fec_offset(const Packet& p) {
  silk_dec_toc_info toc;
  silk_dec_toc(p.bytes.data(), static_cast<int16_t>(p.bytes.size()), &toc);
  EXPECT_EQ(toc.corrupt, 0);
  return toc.fec_offset;
}

// The layout tests run at a rate the frames leave room in: the copies only take what the frames
// leave of the budget.
TEST(SilkEncoderFec, ThreePercentLossCarriesThePreviousCopy) {
  const std::vector<Packet> packets = encode_with_fec(silk::test::vowel(16000, 2.0), 80000, 3);
  EXPECT_EQ(fec_offset(packets[0]), 0);
  for (size_t n = 1; n < packets.size(); n++) {
    ASSERT_FALSE(packets[n - 1].own_copy.empty());
    EXPECT_EQ(fec_offset(packets[n]), 1) << n;
    EXPECT_EQ(copy_at(packets[n], 1), packets[n - 1].own_copy) << n;
  }
}

// The second packet has only the first packet's copy to
// carry, and carries it.
TEST(SilkEncoderFec, TenPercentLossCarriesTwoCopiesFromTheThirdPacket) {
  const std::vector<Packet> packets = encode_with_fec(silk::test::vowel(16000, 2.0), 80000, 10);
  EXPECT_EQ(fec_offset(packets[0]), 0);
  EXPECT_EQ(fec_offset(packets[1]), 1);
  EXPECT_EQ(copy_at(packets[1], 1), packets[0].own_copy);
  EXPECT_TRUE(copy_at(packets[1], 2).empty());
  for (size_t n = 2; n < packets.size(); n++) {
    EXPECT_EQ(fec_offset(packets[n]), 1) << n;
    std::vector<uint8_t> both = packets[n - 1].own_copy;
    both.insert(both.end(), packets[n - 2].own_copy.begin(), packets[n - 2].own_copy.end());
    EXPECT_EQ(copy_at(packets[n], 1), both) << n;
    EXPECT_EQ(copy_at(packets[n], 2), packets[n - 2].own_copy) << n;
  }
}

// Two consecutive losses in a stream of 40 ms packets: the packet after them gives back both lost
// packets, each as its own copy, so the rebuilt audio is that of the packets that were lost.
TEST(SilkEncoderFec, TwoConsecutiveLossesOfFortyMsPacketsComeBackAsTheirOwnCopies) {
  const std::vector<Packet> packets =
      encode_with_fec(silk::test::vowel(16000, 3.0, 120.0), 80000, 10, 40);
  ASSERT_GT(packets.size(), 20u);
  for (size_t n = 2; n < packets.size(); n++) {
    ASSERT_FALSE(packets[n - 2].own_copy.empty()) << n;
    EXPECT_EQ(copy_at(packets[n], 2), packets[n - 2].own_copy) << n;
    const std::vector<uint8_t> one = copy_at(packets[n], 1);
    ASSERT_GE(one.size(), packets[n - 1].own_copy.size()) << n;
    EXPECT_TRUE(
        std::equal(packets[n - 1].own_copy.begin(), packets[n - 1].own_copy.end(), one.begin()))
        << n;
  }
  // Losing packets 9 and 10: packet 11 rebuilds 9 from offset 2 and 10 from offset 1.
  silk_dec_handle* rebuilt = nullptr;
  silk_dec_handle* direct = nullptr;
  ASSERT_EQ(silk_dec_create(&rebuilt), 0);
  ASSERT_EQ(silk_dec_create(&direct), 0);
  silk_dec_reset_16k(rebuilt);
  silk_dec_reset_16k(direct);
  std::vector<int16_t> a(SILK_MAX_PACKET_SAMPLES_32K), b(SILK_MAX_PACKET_SAMPLES_32K);
  for (size_t n = 0; n < 11; n++) {
    const std::vector<uint8_t> in_stream = n == 9    ? copy_at(packets[11], 2)
                                           : n == 10 ? copy_at(packets[11], 1)
                                                     : packets[n].bytes;
    const std::vector<uint8_t>& own = n >= 9 ? packets[n].own_copy : packets[n].bytes;
    ASSERT_EQ(silk::decode(rebuilt, in_stream, a), 640) << n;
    ASSERT_EQ(silk::decode(direct, own, b), 640) << n;
    EXPECT_EQ(a, b) << n;
  }
  silk_dec_destroy(rebuilt);
  silk_dec_destroy(direct);
}

// Long packets at high rates keep their copies: a copy is left out only where it would take the
// packet beyond what a decoder reads of a payload.
TEST(SilkEncoderFec, CopiesStayInLongPackets) {
  struct Case {
    int packet_ms;
    int32_t bit_rate;
    int min_percent;  // of the packets from the third on that carry the previous packet's copy
  };
  const Case cases[] = {{20, 64000, 90},
                        {40, 64000, 90},
                        {60, 64000, 90},
                        {80, 64000, 90},
                        {100, 64000, 90},
                        {20, 80000, 90},
                        {40, 80000, 90},
                        {60, 80000, 90},
                        {80, 80000, 90},
                        {100, 80000, 90},
                        // A high rate: packets with their copies still within the decoder's limit.
                        {100, 100000, 0}};
  const std::vector<int16_t> in = silk::test::vowel(16000, 6.0);
  for (const Case& c : cases) {
    const std::vector<Packet> packets = encode_with_fec(in, c.bit_rate, 20, c.packet_ms);
    ASSERT_GT(packets.size(), 10u);
    silk_dec_handle* h = nullptr;
    ASSERT_EQ(silk_dec_create(&h), 0);
    silk_dec_reset_16k(h);
    std::vector<int16_t> pcm(SILK_MAX_PACKET_SAMPLES_32K);
    size_t carried = 0, carried_both = 0;
    for (size_t n = 0; n < packets.size(); n++) {
      EXPECT_LE(packets[n].bytes.size(), size_t(SILK_MAX_PAYLOAD)) << c.packet_ms << " ms, " << n;
      EXPECT_EQ(silk::decode(h, packets[n].bytes, pcm), 16 * c.packet_ms) << c.packet_ms << " ms";
      if (n < 2) continue;
      carried += !copy_at(packets[n], 1).empty();
      carried_both += !copy_at(packets[n], 2).empty();
    }
    silk_dec_destroy(h);
    const double percent = 100.0 * double(carried) / double(packets.size() - 2);
    std::printf("%d ms at %d bit/s: %.0f %% carry the previous packet's copy, %.0f %% both\n",
                c.packet_ms, c.bit_rate, percent,
                100.0 * double(carried_both) / double(packets.size() - 2));
    EXPECT_GE(percent, c.min_percent) << c.packet_ms << " ms at " << c.bit_rate << " bit/s";
  }
}

// Continuous speech: 3.2 s of espeak-ng 1.51 ("-v en-us -s 165"), its pauses taken out with
// sox's silence effect, at 16 kHz as 16-bit little-endian samples.
std::vector<int16_t> continuous_speech() {
  const std::vector<uint8_t> raw = silk::read_file_bytes(SILK_SPEECH);
  std::vector<int16_t> pcm(raw.size() / 2);
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  return pcm;
}

// The copies are part of what the encoder sends: the rate control counts them, and what the
// target has no room for the copies give up (coarser, then only one, then none), so the stream
// stays within 10 % of the target at every loss setting and packet length. Continuous speech
// keeps near the target; speech with pauses spends less in its pauses.
TEST(SilkEncoderFec, CopiesCountTowardTheTargetRate) {
  const std::vector<int16_t> continuous = continuous_speech();
  ASSERT_EQ(continuous.size(), 51200u);
  const std::vector<int16_t> with_pauses = silk::test::speech_like(16000, 12.0);
  // Loss settings from 16 % on code the copies alike: 40 % is 20 %.
  struct Case {
    bool pauses;
    int packet_ms;
    std::vector<int32_t> targets;
    std::vector<int32_t> losses;
  };
  const Case cases[] = {{false, 20, {12000, 20000, 32000}, {0, 5, 10, 20}},
                        {false, 100, {12000, 20000, 32000}, {0, 5, 10, 20}},
                        {true, 20, {20000, 32000}, {0, 10, 20}}};
  for (const Case& c : cases) {
    for (int32_t target : c.targets) {
      for (int32_t loss : c.losses) {
        const std::vector<Packet> packets =
            encode_with_fec(c.pauses ? with_pauses : continuous, target, loss, c.packet_ms);
        size_t bytes = 0;
        for (size_t n = 0; n < packets.size(); n++) {
          bytes += packets[n].bytes.size();
          // A copy left out leaves the others where the redundancy search finds them.
          const std::vector<uint8_t> one = copy_at(packets[n], 1), two = copy_at(packets[n], 2);
          if (!one.empty()) {
            ASSERT_GE(n, 1u);
            ASSERT_GE(one.size(), packets[n - 1].own_copy.size());
            EXPECT_TRUE(std::equal(packets[n - 1].own_copy.begin(), packets[n - 1].own_copy.end(),
                                   one.begin()));
          }
          if (!two.empty()) {
            ASSERT_GE(n, 2u);
            EXPECT_EQ(two, packets[n - 2].own_copy);
          }
        }
        const double ratio =
            8.0 * double(bytes) / (0.001 * c.packet_ms * double(packets.size())) / target;
        std::printf("%s, %d ms, target %d bit/s, %d %% loss: %.2f of the target\n",
                    c.pauses ? "pauses" : "continuous", c.packet_ms, target, loss, ratio);
        EXPECT_LE(ratio, 1.1) << target << " bit/s, " << loss << " % loss, " << c.packet_ms
                              << " ms";
        if (!c.pauses) {
          EXPECT_GE(ratio, 0.9) << target << " bit/s, " << loss << " % loss, " << c.packet_ms
                                << " ms";
        }
      }
    }
  }
}

// Decodes the stream with every packet n (n % period == phase, neither the first nor the last)
// lost: rebuilt from the next packet's copy when it has one, else concealed. Returns how many of
// the lost packets were rebuilt, and counts them in `lost`.
int rebuilt_from_copies(const std::vector<Packet>& packets, size_t period, size_t phase,
                        int* lost) {
  silk_dec_handle* h = nullptr;
  EXPECT_EQ(silk_dec_create(&h), 0);
  silk_dec_reset_16k(h);
  std::vector<int16_t> buf(SILK_MAX_PACKET_SAMPLES_32K);
  int rebuilt = 0;
  for (size_t n = 0; n < packets.size(); n++) {
    if (n == 0 || n + 1 == packets.size() || n % period != phase) {
      EXPECT_EQ(silk::decode(h, packets[n].bytes, buf), 320) << n;
      continue;
    }
    ++*lost;
    const std::vector<uint8_t> c = copy_at(packets[n + 1], 1);
    if (!c.empty() && silk::decode(h, c, buf) == 320) {
      rebuilt++;
    } else {
      EXPECT_EQ(silk::conceal(h, buf, 1), 320) << n;
    }
  }
  silk_dec_destroy(h);
  return rebuilt;
}

// Protection within the rate: at every rate and loss setting the stream keeps within 10 % of its
// target, and where the copies carry pulses most lost packets come back from the next packet's
// copy. A rebuilt packet sounds far better than a concealed one, so there the frames give up a few
// dB for copies in most packets (PESQ-WB under loss at the setting, bench_silk_fec); where the
// copies carry no pulses (16-20 kbit/s) they rebuild less and cost up to a third of the stream, so
// the frames give up less and fewer packets carry them. What a listener hears of it is checked in
// silk_enc_fec_sound_test.cpp.
TEST(SilkEncoderFec, LostPacketsComeBackWithinTheTargetRate) {
  const std::vector<int16_t> speech = continuous_speech();
  struct Case {
    int32_t target;
    int32_t loss;
    double min_rebuilt;  // percent of the lost packets
  };
  const Case cases[] = {{16000, 5, 10},  {16000, 10, 25}, {16000, 20, 25}, {20000, 5, 15},
                        {20000, 10, 35}, {20000, 20, 35}, {24000, 5, 80},  {24000, 10, 85},
                        {24000, 20, 85}, {32000, 5, 80},  {32000, 10, 85}, {32000, 20, 85}};
  for (const Case& c : cases) {
    const std::vector<Packet> packets = encode_with_fec(speech, c.target, c.loss);
    size_t bytes = 0;
    for (const Packet& p : packets) bytes += p.bytes.size();
    const double ratio = 8.0 * double(bytes) / (0.02 * double(packets.size())) / c.target;
    // Every packet is lost once, one in four at a time.
    int lost = 0, rebuilt = 0;
    for (size_t phase = 0; phase < 4; phase++)
      rebuilt += rebuilt_from_copies(packets, 4, phase, &lost);
    const double share = 100.0 * rebuilt / lost;
    std::printf(
        "%d bit/s, %d %% loss setting: %.1f %% of %d lost packets rebuilt, %.2f of the "
        "target\n",
        c.target, c.loss, share, lost, ratio);
    EXPECT_GE(share, c.min_rebuilt) << c.target << " bit/s, " << c.loss << " %";
    EXPECT_GE(ratio, 0.9) << c.target << " bit/s, " << c.loss << " %";
    EXPECT_LE(ratio, 1.1) << c.target << " bit/s, " << c.loss << " %";
  }
}

// At 8 and 12 kHz a copy without pulses rebuilds a lost packet hardly better than concealment does
// and costs a third of the stream (PESQ-WB under random loss at the setting, bench_silk_fec): there
// the copies come only where they carry pulses, and FEC asked for below that gives the stream
// without FEC. At 16 kHz pulse-less copies stay (they gain 0.1-0.5 MOS under that loss), and they
// stay without pulses up to 22.5 kbit/s: below that, copies with pulses cost the frames more than
// they give back on some speech.
TEST(SilkEncoderFec, CopiesComeAndCarryPulsesWhereTheRateAffordsThem) {
  const std::vector<int16_t> speech = continuous_speech();
  constexpr int32_t kLosses[3] = {5, 10, 20};
  struct Case {
    int32_t max_internal;  // Hz
    int32_t target;
    bool pulses;
    // Percent of the packets that carry the previous packet's copy at each of kLosses, some points
    // below what this speech gives (0: no copies): pulse-less copies at 16 kHz cost up to a third
    // of the stream and come in fewer packets, the fewest at a 5 % setting (16.2 % at 16 kbit/s);
    // copies with pulses come in 82-96 %.
    int min_share[3];
  };
  const Case cases[] = {
      {16000, 9000, false, {0, 0, 0}},     {16000, 12000, false, {0, 0, 0}},
      {16000, 13500, false, {0, 0, 0}},    {8000, 12000, false, {0, 0, 0}},
      {8000, 16000, true, {70, 75, 75}},   {12000, 14000, false, {0, 0, 0}},
      {12000, 20000, true, {75, 80, 80}},  {16000, 16000, false, {12, 30, 30}},
      {16000, 20000, false, {20, 40, 40}}, {16000, 22000, false, {20, 45, 45}},
      {16000, 24000, true, {80, 85, 85}},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 3; k++) {
      const int32_t loss = kLosses[k];
      bool any_pulses = false;
      const auto encode = [&](int32_t fec) {
        auto s = std::make_unique<silk_encoder_state>();
        silk_enc_init_state(s.get());
        silk_enc_settings set{16000, c.max_internal, 320, c.target, loss, 2, fec, 0};
        std::vector<std::vector<uint8_t>> out;
        for (size_t pos = 0; pos + 320 <= speech.size(); pos += 320) {
          uint8_t packet[SILK_ENC_MAX_PACKET];
          int32_t bytes = sizeof(packet);
          EXPECT_EQ(silk_enc_encode_samples(&set, s.get(), &speech[pos], 320, packet, &bytes), 0);
          out.emplace_back(packet, packet + bytes);
          for (int i = 0; i < s->frame_length && fec; i++) any_pulses |= s->pulses_lbrr[i] != 0;
        }
        return out;
      };
      const auto on = encode(1);
      size_t carried = 0;
      for (size_t n = 2; n < on.size(); n++) {
        uint8_t copy[SILK_MAX_PAYLOAD];
        carried += !silk::lbrr_search(on[n], 1, copy).empty();
      }
      const std::string label = std::to_string(c.target) + " bit/s at most " +
                                std::to_string(c.max_internal) + " Hz, " + std::to_string(loss) +
                                " %";
      const double share = 100.0 * static_cast<double>(carried) / static_cast<double>(on.size());
      std::printf("%s: %.1f %% of the packets carry the previous one's copy\n", label.c_str(),
                  share);
      EXPECT_EQ(any_pulses, c.pulses) << label;
      if (c.min_share[k] > 0) {
        EXPECT_GE(share, c.min_share[k]) << label;
      } else {
        EXPECT_EQ(carried, 0u) << label;
        EXPECT_EQ(on, encode(0)) << label;
      }
    }
  }
}

// Decodes the stream with packet `lost` replaced by its copy from the next packet, or concealed.
std::vector<int16_t> decode_stream(const std::vector<Packet>& packets, int lost, bool use_copy) {
  silk_dec_handle* h = nullptr;
  EXPECT_EQ(silk_dec_create(&h), 0);
  silk_dec_reset_16k(h);
  std::vector<int16_t> pcm, buf(SILK_MAX_PACKET_SAMPLES_32K);
  for (int n = 0; n < static_cast<int>(packets.size()); n++) {
    int32_t got;
    if (n == lost && use_copy) {
      const std::vector<uint8_t> c = copy_at(packets[static_cast<size_t>(n + 1)], 1);
      EXPECT_FALSE(c.empty());
      got = silk::decode(h, c, buf);
    } else if (n == lost) {
      got = silk::conceal(h, buf, 1);
    } else {
      got = silk::decode(h, packets[static_cast<size_t>(n)].bytes, buf);
    }
    EXPECT_EQ(got, 320);
    pcm.insert(pcm.end(), buf.begin(), buf.begin() + 320);
  }
  silk_dec_destroy(h);
  return pcm;
}

double error_energy(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from,
                    size_t to) {
  double e = 0;
  for (size_t i = from; i < to; i++)
    e += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
  return e;
}

TEST(SilkEncoderFec, CopyOfALostPacketBeatsConcealment) {
  const std::vector<Packet> packets =
      encode_with_fec(silk::test::vowel(16000, 3.0, 110.0), 80000, 3);
  const std::vector<int16_t> lossless = decode_stream(packets, -1, false);
  double with_copy = 0, concealed = 0;
  for (int lost : {12, 23, 37, 51, 64, 78, 92, 105, 119, 133}) {
    const size_t from = static_cast<size_t>(lost) * 320, to = from + 640;
    const double a = error_energy(lossless, decode_stream(packets, lost, true), from, to);
    const double b = error_energy(lossless, decode_stream(packets, lost, false), from, to);
    with_copy += a;
    concealed += b;
  }
  EXPECT_LT(with_copy, 0.5 * concealed);
}

}  // namespace
