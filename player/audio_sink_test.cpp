// The audio sink against a scripted playout engine (queue bounds, hand-over, flush on a decoder
// change, the decode callback), and ALAC through the whole player into the WAV device.
#include "player/audio_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/h/liveplay.h"
#include "player/liverender_sink.h"
#include "player/liveplay_test_support.h"
#include "player/sink_records.h"
#include "player/test_media.h"

namespace ns_liveplay {
namespace {

// Records what the sink asks of it; answers packets from a script (0 when it runs out).
class scripted_engine final : public ISimpleOstraPlayback {
 public:
  int32_t Init(IDataSink*) override { return 0; }
  int32_t Terminate() override { return 0; }
  int32_t ReceivedRTPPacket32(uint16_t seq, int32_t, int32_t pt, const uint8_t* payload,
                              int32_t length, int16_t) override {
    events.push_back("packet " + std::to_string(seq));
    EXPECT_EQ(pt, audio_direct_sink_t::kPayloadType);
    last.assign(payload, payload + length);
    if (answers.empty()) return 0;
    const int32_t r = answers.front();
    answers.erase(answers.begin());
    return r;
  }
  int32_t ReceivedRTPPacket(uint16_t, uint64_t, int32_t, const uint8_t*, int32_t,
                            int16_t) override {
    return -1;
  }
  int32_t GetPlayoutTimestamp32(int32_t* time) override {
    *time = position;
    return 0;
  }
  int32_t GetPlayoutTimestamp(uint64_t*) override { return -1; }
  int32_t GetOutputLevel(int32_t*) override { return 0; }
  int32_t RegisterDecoder(const DecoderRecord* r) override {
    record = *r;
    return 0;
  }
  int32_t UnregisterDecoder(const DecoderRecord*) override { return 0; }
  int32_t StartPlayout() override { return start_answer; }
  int32_t StopPlayout() override { return 0; }
  int32_t SetDecoderFormat(int32_t, int32_t, int32_t) override { return 0; }
  int32_t FlushPackets() override {
    events.push_back("flush");
    return 0;
  }
  int32_t SetVolume(uint32_t level) override { return level > 255 ? -1 : 0; }
  int32_t GetVolume(uint32_t*) override { return 0; }
  int32_t ConvertToPcm16(const void*, int32_t, int16_t*, int32_t, int32_t, int32_t) override {
    return 0;
  }
  int32_t SetLastSequenceNumber(uint16_t seq) override {
    events.push_back("sequence " + std::to_string(seq));
    return 0;
  }
  int32_t RtpTimestampToMs(uint64_t, int32_t, int32_t, uint64_t*) override { return 0; }
  int32_t SetDelayRange(int32_t, int32_t) override { return 0; }
  int32_t SetFlag(int32_t) override { return 0; }
  int32_t GetDecoderFormat(int32_t, int32_t*, int32_t*) override { return 0; }

  std::vector<std::string> events;
  std::vector<int32_t> answers;
  std::vector<uint8_t> last;
  DecoderRecord record;
  int32_t position = 0;
  int32_t start_answer = 0;
};

class AudioSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_.use_engine(&engine_);
    ASSERT_EQ(sink_.open_engine(2, 44100), 0);
    decoder_base_t* pcm = nullptr;
    ASSERT_EQ(create_decoder(&pcm, kKindPcm), 0);
    sink_.set_decoder(std::shared_ptr<decoder_base_t>(pcm));
  }
  int32_t enqueue(uint16_t seq, bool key = false, int32_t type = kKindPcm) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    return sink_.enqueue(type, bytes, 4, seq, 1000 + seq, key);
  }

  scripted_engine engine_;
  audio_direct_sink_t sink_;
};

TEST_F(AudioSinkTest, QueueHoldsSixteenThousandThreeHundredEightyThree) {
  for (size_t i = 0; i < audio_direct_sink_t::kQueueCapacity; ++i)
    ASSERT_EQ(enqueue(uint16_t(i)), 0) << i;
  EXPECT_EQ(enqueue(1), k_err_bad_count);
  EXPECT_EQ(sink_.queued(), audio_direct_sink_t::kQueueCapacity);
  uint8_t b = 0;
  EXPECT_EQ(sink_.enqueue(kKindPcm, nullptr, 4, 0, 0, false), k_err_null_out);
  EXPECT_EQ(sink_.enqueue(kKindPcm, &b, 0, 0, 0, false), k_err_null_out);
  // A payload beyond what the engine buffers is refused here, not lost there.
  std::vector<uint8_t> big(8000);
  EXPECT_EQ(sink_.enqueue(kKindPcm, big.data(), int32_t(big.size()), 0, 0, false), k_err_bad_count);
}

TEST_F(AudioSinkTest, HandsOverUntilTheEngineIsFullAndStarvesWhenEmpty) {
  EXPECT_EQ(sink_.on_lack_of_data(), k_err_bad_count);
  EXPECT_TRUE(sink_.starved());
  for (uint16_t i = 0; i < 5; ++i) ASSERT_EQ(enqueue(i), 0);
  engine_.answers = {0, -3, 0, -4};  // a duplicate, then a full buffer
  EXPECT_EQ(sink_.on_lack_of_data(), 0);
  EXPECT_FALSE(sink_.starved());
  EXPECT_EQ(sink_.queued(), 2u) << "the refused record and the one behind it wait";
  EXPECT_EQ(engine_.events,
            (std::vector<std::string>{"packet 0", "packet 1", "packet 2", "packet 3"}));
  engine_.events.clear();
  EXPECT_EQ(sink_.on_lack_of_data(), 0);
  EXPECT_EQ(engine_.events, (std::vector<std::string>{"packet 3", "packet 4"}));
  // An engine failure reaches the caller as -431 - r.
  ASSERT_EQ(enqueue(9), 0);
  engine_.answers = {-2};
  EXPECT_EQ(sink_.on_lack_of_data(), -429);
}

TEST_F(AudioSinkTest, FirstRecordOfANewDecoderFlushesTheEngineFirst) {
  ASSERT_EQ(enqueue(1), 0);
  ASSERT_EQ(enqueue(2, true), 0);
  ASSERT_EQ(enqueue(3), 0);
  EXPECT_EQ(sink_.on_lack_of_data(), 0);
  EXPECT_EQ(engine_.events,
            (std::vector<std::string>{"packet 1", "flush", "packet 2", "packet 3"}));
  EXPECT_EQ(sink_.set_sequence(77), 0);
  EXPECT_EQ(engine_.events.back(), "sequence 77");
}

TEST_F(AudioSinkTest, DecodeCallbackChecksItsRecord) {
  ASSERT_EQ(enqueue(5), 0);
  ASSERT_EQ(sink_.on_lack_of_data(), 0);
  const DecoderRecord& r = engine_.record;
  ASSERT_NE(r.decode, nullptr);
  std::vector<uint8_t> record = engine_.last;
  ASSERT_EQ(record.size(), sizeof(audio_record_t) + 4 + kPayloadSlack);
  int16_t out[16] = {};
  const int16_t length = int16_t(record.size());
  EXPECT_EQ(r.decode(r.context, record.data(), length, nullptr, 16), k_err_null_out);
  EXPECT_EQ(r.decode(nullptr, record.data(), length, out, 16), k_err_null_out);
  EXPECT_EQ(r.decode(r.context, record.data(), 8, out, 16), k_err_null_out);
  ASSERT_EQ(r.decode(r.context, record.data(), length, out, 16), 2);
  // L16 on the wire is big-endian; the engine gets host-order samples.
  EXPECT_EQ(out[0], 0x0102);
  EXPECT_EQ(out[1], 0x0304);
  // A record whose size claims more than it holds.
  audio_record_t header;
  std::memcpy(&header, record.data(), sizeof header);
  header.size = 5000;
  std::memcpy(record.data(), &header, sizeof header);
  EXPECT_EQ(r.decode(r.context, record.data(), length, out, 16), k_err_null_out);
  // A record of another type than the current decoder plays nothing.
  header.size = 4;
  header.type = kKindAlac;
  std::memcpy(record.data(), &header, sizeof header);
  EXPECT_EQ(r.decode(r.context, record.data(), length, out, 16), 0);
}

TEST(AudioSink, OpenAndVolumeAnswers) {
  scripted_engine engine;
  audio_direct_sink_t sink;
  EXPECT_EQ(sink.open_engine(2, 44100), k_err_null_out);
  EXPECT_EQ(sink.on_lack_of_data(), k_err_null_out);
  sink.use_engine(&engine);
  engine.start_answer = -1;
  EXPECT_EQ(sink.open_engine(2, 44100), -430);
  EXPECT_EQ(sink.open_engine(2, 44100), 0) << "started once";
  EXPECT_EQ(sink.set_volume(300), -1);
  EXPECT_EQ(sink.on_lack_of_data(), k_err_null_out) << "no decoder yet";
}

struct message_log final : liveplay_msg_it {
  int32_t on_message(int32_t code, int64_t value) override {
    seen.push_back({code, value});
    return 0;
  }
  std::vector<std::pair<int32_t, int64_t>> seen;
};

// The demuxer-fed audio sink: times in milliseconds that never run backwards, its own sequence
// numbers, nothing while paused, seconds played as messages, and a bounded wait when full.
TEST(DemuxAudioSink, PacesNumbersPausesAndStops) {
  scripted_engine engine;
  message_log messages;
  audio_sink_t sink(&messages);
  sink.use_engine(&engine);
  decoder_base_t* pcm = nullptr;
  ASSERT_EQ(create_decoder(&pcm, kKindPcm), 0);
  sink.set_decoder(std::shared_ptr<decoder_base_t>(pcm));
  const stream_info_t info{0, 0, 2, 48000, 1, 90000};
  const uint8_t bytes[8] = {0, 1, 0, 2, 0, 3, 0, 4};
  auto packet = [&](int64_t pts, int64_t duration) {
    demuxed_packet_t d;
    d.type = kKindPcm;
    d.info = &info;
    d.packet = media_packet_t{bytes, 8, pts, duration};
    return d;
  };
  // 90 kHz units: 0 ms + 20 ms, then a packet claiming 10 ms, then 100 ms.
  const struct {
    int64_t pts, duration;
    uint32_t want_ms;
  } cases[] = {{0, 1800, 0}, {900, 1800, 20}, {9000, 1800, 100}};
  for (const auto& c : cases) ASSERT_EQ(sink.enqueue(packet(c.pts, c.duration)), 0);
  engine.position = 3500;
  sink.set_base(7);
  sink.set_state(audio_sink_t::k_state_paused);
  EXPECT_EQ(sink.on_lack_of_data(), kErrNotOpen) << "paused: nothing handed over";
  EXPECT_TRUE(engine.events.empty());
  sink.set_state(audio_sink_t::k_state_playing);
  engine.answers = {0, 0, 0};
  EXPECT_EQ(sink.on_lack_of_data(), 0);
  EXPECT_EQ(engine.events, (std::vector<std::string>{"packet 0", "packet 1", "packet 2"}));
  audio_record_t last;
  std::memcpy(&last, engine.last.data(), sizeof last);
  EXPECT_EQ(last.time_ms, cases[2].want_ms);
  engine.position = 5600;
  EXPECT_EQ(sink.on_lack_of_data(), k_err_bad_count) << "empty";
  EXPECT_EQ(messages.seen, (std::vector<std::pair<int32_t, int64_t>>{{2, 7}, {2, 9}}));

  // A full queue makes the producer wait until the sink stops.
  for (size_t i = 0; i < audio_sink_t::kQueueCapacity; ++i)
    ASSERT_EQ(sink.enqueue(packet(int64_t(i) * 1800, 1800)), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sink.stop();
  });
  EXPECT_EQ(sink.enqueue(packet(0, 1800)), k_err_bad_count);
  stopper.join();
  EXPECT_EQ(sink.enqueue(packet(0, 1800)), k_err_bad_count) << "stopped";
}

// 16-bit stereo samples of a WAV written by the file device.
std::vector<int16_t> wav_samples(const std::string& path) {
  const auto bytes = test::read_file(path);
  std::vector<int16_t> s(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
  if (!s.empty()) std::memcpy(s.data(), bytes.data() + 44, s.size() * 2);
  return s;
}

// One uncompressed ALAC frame of 16-bit stereo (as AirTunes senders such as PulseAudio send):
// a channel-pair element with the escape flag, the samples big-endian, then the end element.
std::vector<uint8_t> alac_escape_frame(const int16_t* samples, int frames) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((value >> i) & 1);
      if (++bits == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        bits = 0;
      }
    }
  };
  put(1, 3);   // channel pair
  put(0, 4);   // instance
  put(0, 12);  // unused
  put(0, 1);   // no sample count: the stream's frame length
  put(0, 2);   // no shifted bytes
  put(1, 1);   // escape: uncompressed
  for (int i = 0; i < frames * 2; ++i) put(uint16_t(samples[i]), 16);
  put(7, 3);  // end
  if (bits) put(0, 8 - bits);
  return out;
}

// ALAC frames through the facade, the queue, the jitter buffer and the decode callback: the
// device writes exactly the frames' samples (48 kHz, so nothing is resampled). AirTunes over UDP
// sends 352-sample frames; RAOP over TCP 4096-sample ones (16 KB each).
class AlacPlayback : public ::testing::TestWithParam<int> {};

TEST_P(AlacPlayback, ThroughThePlayerGivesTheSamplesBack) {
  test::scratch_dir dir;
  // About a second in whole 10 ms blocks (the device plays no partial block at the end).
  const int kFrames = GetParam(), kPackets = kFrames == 352 ? 120 : 15;
  auto pcm = test::make_pcm(kFrames * kPackets, 2, 16, 5);
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  test::demuxed_t dm;
  for (int i = 0; i < kPackets; ++i)
    dm.packets.push_back(alac_escape_frame(samples + i * kFrames * 2, kFrames));

  const std::string wav = dir.file("played.wav");
  setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + wav).c_str(), 1);
  liveplay_it* player = nullptr;
  ASSERT_EQ(create_liveplay(&player), 0);
  open_config_t config{};
  config.kind = k_open_audio;
  config.alac = 1;
  config.channels = 2;
  config.sample_rate = 48000;
  config.alac_params = {uint32_t(kFrames), 0, 16, 40, 10, 14, 2, 255, 0, 0, 48000};
  ASSERT_EQ(player->open(&config), 0);
  for (size_t i = 0; i < dm.packets.size(); ++i) {
    test::timed_push p(k_payload_alac, dm.packets[i], uint16_t(65500 + i), 1000 + i * 7);
    ASSERT_EQ(player->push(&p.packet), 0) << i;
  }
  // The packets play in about a second; the device then writes silence.
  const size_t want = pcm.size() / 2;
  ASSERT_TRUE(test::wait_for(
      [&] {
        auto s = wav_samples(wav);
        size_t nz = s.size();
        while (nz > 0 && s[nz - 1] == 0) --nz;
        return s.size() > want + 48000 && nz > want / 2;
      },
      10000));
  destroy_liveplay(player);
  unsetenv("BEAMDOCK_AUDIO_DEVICE");

  std::vector<int16_t> expected(want);
  std::memcpy(expected.data(), pcm.data(), pcm.size());
  const auto got = wav_samples(wav);
  size_t lead = 0, first = 0;
  while (lead < expected.size() && expected[lead] == 0) ++lead;
  while (first < got.size() && got[first] == 0) ++first;
  ASSERT_GE(first, lead);
  const size_t start = first - lead;
  ASSERT_GE(got.size() - start, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + long(start)));
}

INSTANTIATE_TEST_SUITE_P(FrameLengths, AlacPlayback, ::testing::Values(352, 4096));

}  // namespace
}  // namespace ns_liveplay
