/*
 * Checks the playout engine from outside. Two playback tests feed it packets, let a file device
 * write what it plays, and compare that sample for sample with a reference decoded in the test;
 * the others use the null device and look at return codes, limits, shutdown and conversions.
 * packet_feeder takes the producer's side: the engine calls it back while the test thread polls
 * its counters, so the playing tests wait for a count before they stop the engine.
 */
#include "player/h/ostra_playback.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "player/resampler.h"
#include "player/test_media.h"

#ifdef BD_HAVE_SILK
#include "silk/silk_decoder.h"
#endif

namespace ns_liveplay {
namespace {

struct engine_deleter {
  void operator()(ISimpleOstraPlayback* e) const { DestroyOstraPlayback(e); }
};
using engine_ptr = std::unique_ptr<ISimpleOstraPlayback, engine_deleter>;

engine_ptr make_engine(const std::string& device) {
  ISimpleOstraPlayback* e = nullptr;
  CreateOstraPlayback(&e, device.c_str());
  return engine_ptr(e);
}

// Hands its packets to the engine one per request, as the producers do.
class packet_feeder : public IDataSink {
 public:
  // Runs on the engine's device thread. One packet goes out per request, with times 20 apart; once
  // all are sent only the counter moves, which lets a test wait for the queue to drain.
  int32_t on_lack_of_data() override {
    ++requests;
    if (next < packets.size()) {
      const auto& p = packets[next];
      engine->ReceivedRTPPacket(uint16_t(first_seq + next), 1000 + 20 * next, payload_type,
                                p.data(), int32_t(p.size()), 0);
      ++next;
    }
    return 0;
  }
  int32_t release_data(const uint8_t*, int32_t) override {
    ++released;
    return 0;
  }
  int32_t on_device_error(int32_t) override { return 0; }

  ISimpleOstraPlayback* engine = nullptr;
  std::vector<std::vector<uint8_t>> packets;
  size_t next = 0;
  uint16_t first_seq = 0;
  int32_t payload_type = 113;
  // Atomic because the device thread counts while the test thread polls.
  std::atomic<int> requests{0};
  std::atomic<int> released{0};
};

// Left channel of a 16-bit stereo WAV written by the file device.
std::vector<int16_t> wav_left(const std::string& path) {
  auto bytes = test::read_file(path);
  std::vector<int16_t> left;
  // Sound starts after the 44-byte header, four bytes a frame; a partial last frame is skipped.
  for (size_t i = 44; i + 4 <= bytes.size(); i += 4) {
    int16_t s;
    std::memcpy(&s, &bytes[i], 2);
    left.push_back(s);
  }
  return left;
}

using test::wait_for;

class OpusPlayout : public ::testing::TestWithParam<bool> {};

TEST_P(OpusPlayout, FileDeviceGivesLibopusDecodeAfterPrebuffer) {
  test::scratch_dir dir;
  const std::string out = dir.file("out.wav");
  auto packets = test::encode_opus(false, 32000, GetParam(), 100);
  std::vector<int16_t> expected;
  {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    for (const auto& p : packets) {
      // 5760 samples are 120 ms, the longest Opus packet; these hold 960, or 20 ms.
      int16_t pcm[5760];
      int n = opus_decode(dec, p.data(), int32_t(p.size()), pcm, 5760, 0);
      ASSERT_EQ(n, 960);
      expected.insert(expected.end(), pcm, pcm + n);
    }
    opus_decoder_destroy(dec);
  }
  engine_ptr e = make_engine("wav-fast:" + out);
  packet_feeder feeder;
  feeder.engine = e.get();
  feeder.packets = packets;
  // 65500 + 36 is 65536, which the feeder's cast turns into sequence number 0.
  feeder.first_seq = 65500;  // crosses the 16-bit wrap
  ASSERT_EQ(e->Init(&feeder), 0);
  ASSERT_EQ(e->SetDelayRange(300, 1000), 0);
  ASSERT_EQ(e->StartPlayout(), 0);
  // 100 packets of 20 ms at one packet per 10 ms pull, then the drain.
  ASSERT_TRUE(wait_for([&] { return feeder.requests > 400; }, 20000));
  ASSERT_EQ(e->StopPlayout(), 0);
  ASSERT_EQ(e->Terminate(), 0);
  e.reset();

  std::vector<int16_t> got = wav_left(out);
  size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  // The decoded reference may itself open with zeros, which look like prebuffer silence. Lining up
  // the first non-zero samples separates them: a first of 14410 with a lead of 10 puts the stream
  // at 14400, which is 30 blocks of 480.
  size_t lead = 0;
  while (expected[lead] == 0) ++lead;
  ASSERT_LT(first, got.size());
  ASSERT_GE(first, lead);
  const size_t start = first - lead;
  EXPECT_EQ(start % 480, 0u) << "prebuffer silence is whole blocks";
  ASSERT_GE(got.size() - start, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + long(start)));
}

INSTANTIATE_TEST_SUITE_P(Fec, OpusPlayout, ::testing::Bool());

std::atomic<int> stub_calls{0};
// Ignores the payload, so any bytes will do, and returns at most 640 samples rising from 1000.
int32_t stub_decode(void*, const uint8_t*, int16_t, int16_t* out, int32_t capacity) {
  ++stub_calls;
  const int32_t n = std::min<int32_t>(640, capacity);  // 20 ms at 32 kHz
  for (int32_t i = 0; i < n; ++i) out[i] = int16_t(1000 + i);
  return n;
}

// Probes for a decoder of type 112, since the build may lack SILK.
bool has_builtin_silk(ISimpleOstraPlayback* e) {
  return e->GetDecoderFormat(112, nullptr, nullptr) == 0;
}

TEST(Engine, SilkPayloadTypesShareTheRecordOfType112) {
  engine_ptr e = make_engine("null");
  packet_feeder feeder;
  feeder.engine = e.get();
  ASSERT_EQ(e->Init(&feeder), 0);
  DecoderRecord silk;
  silk.decode = stub_decode;
  silk.sample_rate = 32000;
  silk.channels = 1;
  silk.payload_type = 112;
  // A second record of the same type, rate and channel count is refused, so the built-in one has
  // to make room for the stub.
  if (has_builtin_silk(e.get())) {
    ASSERT_EQ(e->UnregisterDecoder(&silk), 0);  // same type, rate and channels
  }
  ASSERT_EQ(e->RegisterDecoder(&silk), 0);
  const uint8_t payload[20] = {1};
  // Types alternate 111, 110, 111 and so on; none is 112, so the stub is reached only through the
  // shared type.
  for (uint16_t s = 0; s < 6; ++s)
    ASSERT_EQ(e->ReceivedRTPPacket(s, 40 * s, s % 2 ? 110 : 111, payload, sizeof payload, 0), 0);
  int32_t rate = 0, ch = 0;
  ASSERT_EQ(e->GetDecoderFormat(112, &rate, &ch), 0);
  EXPECT_EQ(rate, 32000);
  // The counter is global, so earlier calls are cleared before playout starts.
  stub_calls = 0;
  ASSERT_EQ(e->StartPlayout(), 0);
  ASSERT_TRUE(wait_for([] { return stub_calls >= 6; }, 3000));
  uint64_t t = 0;
  EXPECT_EQ(e->GetPlayoutTimestamp(&t), 0);
  EXPECT_EQ(e->StopPlayout(), 0);
  EXPECT_EQ(e->Terminate(), 0);
}

#ifdef BD_HAVE_SILK
// Packets of a "#!SILK_V3" file: a 0x02 byte and the tag, then 16-bit little-endian lengths.
std::vector<std::vector<uint8_t>> silk_packets(const std::string& path) {
  const auto raw = test::read_file(path);
  std::vector<std::vector<uint8_t>> out;
  // Ten bytes are the 0x02 and the nine characters of the tag; only the first byte is checked.
  if (raw.size() < 10 || raw[0] != 0x02) return out;
  for (size_t pos = 10; pos + 2 <= raw.size();) {
    // Low byte first: 0x2C 0x01 is 300.
    const size_t n = raw[pos] | raw[pos + 1] << 8;
    pos += 2;
    // A length running past the end stops the reading; the packets before it are kept.
    if (pos + n > raw.size()) break;
    out.emplace_back(raw.begin() + long(pos), raw.begin() + long(pos + n));
    pos += n;
  }
  return out;
}

TEST(Engine, BuiltInSilkPlaysARealStream) {
  auto packets = silk_packets(std::string(BD_SILK_VECTORS) + "/v3_16k.silk");
  ASSERT_GT(packets.size(), 100u);
  // Expected: the decoder's own output, mapped to stereo and resampled to the device's
  // 48 kHz in the channel's 10 ms chunks.
  std::vector<int16_t> expected;
  {
    silk_dec_handle* h = nullptr;
    ASSERT_EQ(silk_dec_create(&h), 0);
    silk_dec_reset_32k(h);
    Resampler rs;
    ASSERT_EQ(rs.Reset(32000, 48000, 2), 0);
    std::vector<int16_t> stereo;
    for (const auto& p : packets) {
      int16_t pcm[SILK_MAX_PACKET_SAMPLES_32K], more = 0;
      int32_t n =
          silk_dec_decode(h, p.data(), int16_t(p.size()), pcm, SILK_MAX_PACKET_SAMPLES_32K, &more);
      for (int32_t i = 0; i < n; ++i) stereo.insert(stereo.end(), {pcm[i], pcm[i]});
    }
    silk_dec_destroy(h);
    std::vector<int16_t> out(2000);
    // 640 values are 320 stereo frames, 10 ms at 32 kHz. A last chunk short of that is left out of
    // the reference.
    for (size_t at = 0; at + 640 <= stereo.size(); at += 640) {
      int32_t n = rs.Push(stereo.data() + at, 640, out.data(), int32_t(out.size()));
      for (int32_t i = 0; i < n; i += 2) expected.push_back(out[size_t(i)]);
    }
  }
  test::scratch_dir dir;
  const std::string wav = dir.file("silk.wav");
  engine_ptr e = make_engine("wav-fast:" + wav);
  packet_feeder feeder;
  feeder.engine = e.get();
  feeder.packets = packets;
  feeder.payload_type = 110;
  ASSERT_EQ(e->Init(&feeder), 0);
  ASSERT_TRUE(has_builtin_silk(e.get()));
  ASSERT_EQ(e->StartPlayout(), 0);
  // Two requests per packet and 300 more leave time for the queue to play out.
  ASSERT_TRUE(wait_for([&] { return feeder.requests > int(packets.size()) * 2 + 300; }, 20000));
  ASSERT_EQ(e->StopPlayout(), 0);
  ASSERT_EQ(e->Terminate(), 0);
  e.reset();
  const auto got = wav_left(wav);
  size_t first = 0, lead = 0;
  while (first < got.size() && got[first] == 0) ++first;
  while (lead < expected.size() && expected[lead] == 0) ++lead;
  ASSERT_GE(first, lead);
  const size_t start = first - lead;
  ASSERT_GE(got.size() - start, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + long(start)));
}
#endif

// The engine's table holds six entries in all, its own decoders included, so the free places
// depend on whether SILK is built in.
TEST(Engine, DecoderRegistrationLimits) {
  engine_ptr e = make_engine("null");
  DecoderRecord r;
  r.decode = stub_decode;
  r.sample_rate = 16000;
  r.channels = 1;
  r.payload_type = 50;
  EXPECT_EQ(e->RegisterDecoder(&r), -1);  // not initialised
  ASSERT_EQ(e->Init(nullptr), 0);
  ASSERT_EQ(e->RegisterDecoder(&r), 0);
  EXPECT_EQ(e->RegisterDecoder(&r), -1);  // same type, rate and channels
  // r is reused: the entry already registered keeps its 16000, as the query below shows.
  r.sample_rate = 8000;
  EXPECT_EQ(e->RegisterDecoder(&r), 0);  // same type, another rate
  int32_t rate = 0;
  ASSERT_EQ(e->GetDecoderFormat(50, &rate, nullptr), 0);
  EXPECT_EQ(rate, 16000);                              // the first entry serves the type
  int registered = has_builtin_silk(e.get()) ? 4 : 3;  // Opus, SILK when built in, the two above
  // Fills up to six: types 60 and 61 with SILK built in, 60 to 62 without. Type 60 is present
  // either way, which the removal further down relies on.
  for (int pt = 60; registered < 6; ++pt, ++registered) {
    r.payload_type = pt;
    ASSERT_EQ(e->RegisterDecoder(&r), 0);
  }
  r.payload_type = 99;
  EXPECT_EQ(e->RegisterDecoder(&r), -1);  // a seventh
  EXPECT_EQ(e->RegisterDecoder(nullptr), -1);
  EXPECT_EQ(e->UnregisterDecoder(&r), -1);
  r.payload_type = 60;
  EXPECT_EQ(e->UnregisterDecoder(&r), 0);
  EXPECT_EQ(e->SetDecoderFormat(50, 44100, 2), 0);
  EXPECT_EQ(e->SetDecoderFormat(51, 44100, 2), -1);
  e->Terminate();
}

TEST(Engine, RtpTimestampToMs) {
  engine_ptr e = make_engine("null");
  struct row {
    uint64_t base;
    int32_t diff;
    int32_t pt;
    int32_t result;
    uint64_t ms;
  };
  // No Init yet, so only the types the engine knows itself convert: 4800 ticks at 48000 are 100
  // ms, added to 500. Type 99 has no rate and fails until a decoder is registered below.
  for (row r : {row{1000, 16000, 110, 0, 2000}, row{1000, -8000, 111, 0, 0},
                row{1000, 32000, 112, 0, 2000}, row{0, 48000, 113, 0, 1000},
                row{500, 4800, 114, 0, 600}, row{100, -48000, 113, 0, 0},  // before 0: clamped
                row{0, 1, 99, -1, 0}}) {
    uint64_t ms = 0;
    EXPECT_EQ(e->RtpTimestampToMs(r.base, r.diff, r.pt, &ms), r.result) << r.pt;
    if (r.result == 0) {
      EXPECT_EQ(ms, r.ms) << r.base << " " << r.diff;
    }
  }
  ASSERT_EQ(e->Init(nullptr), 0);
  DecoderRecord d;
  d.sample_rate = 8000;
  d.channels = 1;
  d.payload_type = 99;
  ASSERT_EQ(e->RegisterDecoder(&d), 0);
  uint64_t ms = 0;
  EXPECT_EQ(e->RtpTimestampToMs(10, 800, 99, &ms), 0);
  EXPECT_EQ(ms, 110u);
  e->Terminate();
}

TEST(Engine, ArgumentChecksAndStates) {
  engine_ptr e = make_engine("null");
  // One byte over the limit, so the oversized length still names real memory.
  static const uint8_t payload[kPlayoutMaxPayload + 1] = {};
  EXPECT_EQ(e->ReceivedRTPPacket(1, 0, 113, payload, 10, 0), -1);  // not initialised
  EXPECT_EQ(e->Terminate(), -1);
  EXPECT_EQ(e->StopPlayout(), -1);
  uint64_t t = 0;
  EXPECT_EQ(e->GetPlayoutTimestamp(&t), -1);
  packet_feeder feeder;
  ASSERT_EQ(e->Init(&feeder), 0);
  EXPECT_EQ(e->ReceivedRTPPacket(1, 0, 113, payload, 0, 0), -1);
  EXPECT_EQ(e->ReceivedRTPPacket(1, 0, 113, payload, 80701, 0), -1);
  EXPECT_EQ(e->ReceivedRTPPacket(1, 0, 113, payload, kPlayoutMaxPayload + 1, 0), -1);
  EXPECT_EQ(e->ReceivedRTPPacket(1, 0, 113, nullptr, 10, 0), -1);
  // The code is -2 and not -1 because a device exists, but the channel has played nothing yet.
  EXPECT_EQ(e->GetPlayoutTimestamp(&t), -2);
  EXPECT_EQ(e->SetVolume(256), -1);
  EXPECT_EQ(e->SetVolume(128), 0);
  uint32_t v = 0;
  EXPECT_EQ(e->GetVolume(&v), 0);
  EXPECT_EQ(v, 128u);
  // Packets wait while nothing plays; a stop of an idle engine keeps them.
  for (uint16_t s = 1; s <= 3; ++s) EXPECT_EQ(e->ReceivedRTPPacket(s, 0, 113, payload, 10, 0), 0);
  // Sequence number 2 is already waiting, so the copy is refused. It is not counted in the three
  // releases below either.
  EXPECT_EQ(e->ReceivedRTPPacket(2, 0, 113, payload, 10, 0), -3);
  EXPECT_EQ(e->StopPlayout(), 0);
  EXPECT_EQ(feeder.released, 0);
  EXPECT_EQ(e->FlushPackets(), 0);
  EXPECT_EQ(feeder.released, 3);
  EXPECT_EQ(e->Terminate(), 0);
}

TEST(Engine, DestroyingAPlayingEngineStopsItsDevice) {
  engine_ptr e = make_engine("null");
  packet_feeder feeder;
  feeder.engine = e.get();
  feeder.packets = test::encode_opus(false, 32000, false, 10);
  ASSERT_EQ(e->Init(&feeder), 0);
  ASSERT_EQ(e->StartPlayout(), 0);
  ASSERT_TRUE(wait_for([&] { return feeder.requests > 3; }, 3000));
  // Reset here and not at the end of the scope: feeder is declared after e, so it would be
  // destroyed first while the device thread still calls it.
  e.reset();  // no StopPlayout, no Terminate
}

TEST(Engine, ConvertToPcm16) {
  engine_ptr e = make_engine("null");
  int16_t out[8];
  const uint8_t u8[] = {0, 128, 255};
  ASSERT_EQ(e->ConvertToPcm16(u8, 3, out, 6, 0, 1), 0);
  EXPECT_EQ(out[0], -32768);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 127 * 256);
  EXPECT_EQ(e->ConvertToPcm16(u8, 3, out, 5, 0, 1), -1);
  const int32_t s32[] = {0x123456, -256};
  // The low eight bits go: 0x123456 becomes 0x1234 and -256 becomes -1.
  ASSERT_EQ(e->ConvertToPcm16(s32, 8, out, 4, 2, 1), 0);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -1);
  const float f[] = {1.9f, -2.7f};
  ASSERT_EQ(e->ConvertToPcm16(f, 8, out, 4, 3, 1), 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -2);
  // Planar 16-bit, two channels of three samples: interleaved frame by frame.
  const int16_t planar[] = {1, 2, 3, 10, 20, 30};
  ASSERT_EQ(e->ConvertToPcm16(planar, 12, out, 12, 6, 2), 0);
  EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{1, 10, 2, 20, 3, 30}));
  // Planar input with no channels has no plane size, so it is refused.
  EXPECT_EQ(e->ConvertToPcm16(planar, 12, out, 12, 6, 0), -1);
  const double d[] = {-3.5, 70000.0};
  ASSERT_EQ(e->ConvertToPcm16(d, 16, out, 4, 9, 1), 0);
  EXPECT_EQ(out[0], -3);
  // 70000 - 65536 = 4464: values past 16 bits wrap, they do not saturate.
  EXPECT_EQ(out[1], int16_t(70000));
  // Kind is checked before the output size, so the zero size does not matter.
  EXPECT_EQ(e->ConvertToPcm16(d, 16, out, 0, 10, 1), 0);  // unknown kind: nothing converted
}

}  // namespace
}  // namespace ns_liveplay
