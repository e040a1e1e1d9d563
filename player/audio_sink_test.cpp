// The audio sink against a scripted playout engine (queue bounds, hand-over, flush on a decoder
// change, the decode callback), and ALAC through the whole player into the WAV device.
#include "player/audio_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/ff_demux.h"
#include "player/h/liveplay.h"
#include "player/h/player_log.h"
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
    all.push_back(last);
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
  int32_t SetPlayoutLatency(int32_t ms) override {
    events.push_back("latency " + std::to_string(ms));
    return 0;
  }

  std::vector<std::string> events;
  std::vector<int32_t> answers;
  std::vector<uint8_t> last;
  std::vector<std::vector<uint8_t>> all;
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
  std::vector<uint8_t> big(kPlayoutMaxPayload);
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

// The sender's flush takes the records still queued up to its sequence number (across the wrap)
// with it, counted and logged as flushed, rather than letting them reach the engine late; a
// decoder change among them still flushes the engine before the records after it.
TEST_F(AudioSinkTest, AFlushTakesTheQueuedRecordsItCoversAsFlushed) {
  static std::mutex lock;
  static std::vector<std::string> lines;
  set_player_log_sink([](const char* line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.emplace_back(line);
  });
  for (uint16_t seq = 65530; seq != 6; ++seq) ASSERT_EQ(enqueue(seq, seq == 0), 0);
  ASSERT_EQ(sink_.set_sequence(2), 0);
  EXPECT_EQ(sink_.queued(), 3u);
  EXPECT_EQ(sink_.dropped(audio_drop::flushed), 9u);
  EXPECT_EQ(sink_.on_lack_of_data(), 0);
  EXPECT_EQ(engine_.events,
            (std::vector<std::string>{"sequence 2", "flush", "packet 3", "packet 4", "packet 5"}));
  // A flush behind every queued record takes none.
  ASSERT_EQ(enqueue(6), 0);
  ASSERT_EQ(sink_.set_sequence(5), 0);
  EXPECT_EQ(sink_.queued(), 1u);
  EXPECT_EQ(sink_.dropped(audio_drop::flushed), 9u);
  set_player_log_sink(nullptr);
  std::lock_guard<std::mutex> hold(lock);
  bool logged = false;
  for (const std::string& line : lines)
    logged = logged || line.find("audio queue: 9 audio packets dropped in 0 ms (flushed 9)") !=
                           std::string::npos;
  EXPECT_TRUE(logged);
}

// Records still queued when the stream ends (a new announcement resets the sink, the player's
// close destroys it) never play: they count as ended.
TEST_F(AudioSinkTest, RecordsQueuedWhenTheStreamEndsCountAsEnded) {
  for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(enqueue(seq), 0);
  sink_.reset();
  EXPECT_EQ(sink_.queued(), 0u);
  EXPECT_EQ(sink_.dropped(audio_drop::ended), 3u);
  EXPECT_EQ(engine_.events, std::vector<std::string>{"flush"});
  static std::vector<std::string> lines;
  set_player_log_sink([](const char* line) { lines.emplace_back(line); });
  {
    audio_direct_sink_t closing;
    closing.use_engine(&engine_);
    for (uint16_t seq = 1; seq <= 2; ++seq) {
      const uint8_t bytes[4] = {1, 2, 3, 4};
      ASSERT_EQ(closing.enqueue(kKindPcm, bytes, 4, seq, 1000, false), 0);
    }
  }
  set_player_log_sink(nullptr);
  bool logged = false;
  for (const std::string& line : lines)
    logged = logged || line.find("audio queue: 2 audio packets dropped") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The delay a sender asks for reaches the engine before the first packet that carries it, and
// again only when it changes.
TEST_F(AudioSinkTest, HandsTheSendersDelayToTheEngine) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  const int32_t latencies[] = {0, 2000, 2000, 0, 1500};
  for (uint16_t i = 0; i < 5; ++i)
    ASSERT_EQ(sink_.enqueue(kKindPcm, bytes, 4, i, 1000 + i, false, latencies[i]), 0);
  EXPECT_EQ(sink_.on_lack_of_data(), 0);
  EXPECT_EQ(engine_.events,
            (std::vector<std::string>{"packet 0", "latency 2000", "packet 1", "packet 2",
                                      "packet 3", "latency 1500", "packet 4"}));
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

// L16 that counts what the sink asks of it.
class counting_decoder final : public decoder_base_t {
 public:
  int32_t flush() override {
    events.push_back("flush");
    return 0;
  }
  int32_t decode(const media_packet_t* in, decoded_t* out) override {
    events.push_back("decode " + std::to_string(in->data[0]));
    return decoder_base_t::decode(in, out);
  }
  std::vector<std::string> events;
};

// A seek: the queue and the engine's records are dropped at once; a record of the old position
// that still reaches the decode callback plays nothing, and the decoder is flushed on the device
// thread just before the first record of the new position.
TEST(DemuxAudioSink, FlushDropsTheOldPositionAndFlushesTheDecoderBeforeTheNew) {
  scripted_engine engine;
  audio_sink_t sink(nullptr);
  sink.use_engine(&engine);
  auto decoder = std::make_shared<counting_decoder>();
  sink.set_decoder(decoder);
  const stream_info_t info{0, 0, 2, 48000, 1, 1000};
  auto enqueue = [&](uint8_t first_byte, int64_t pts) {
    const uint8_t bytes[4] = {first_byte, 0, 0, 0};
    demuxed_packet_t d;
    d.type = kKindPcm;
    d.info = &info;
    d.packet = media_packet_t{bytes, 4, pts, 10};
    return sink.enqueue(d);
  };
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(enqueue(i, 1000 + i * 10), 0);
  ASSERT_EQ(sink.on_lack_of_data(), 0);  // records 1-3 are in the engine
  ASSERT_EQ(enqueue(4, 1040), 0);
  sink.flush();
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_EQ(engine.events.back(), "flush");
  ASSERT_EQ(enqueue(9, 0), 0);  // the new position: back to the start
  engine.events.clear();
  ASSERT_EQ(sink.on_lack_of_data(), 0);
  ASSERT_EQ(engine.all.size(), 4u);
  audio_record_t header;
  std::memcpy(&header, engine.all[3].data(), sizeof header);
  EXPECT_EQ(header.time_ms, 0u) << "times start afresh after a seek";

  int16_t out[16];
  auto play = [&](const std::vector<uint8_t>& r) {
    return engine.record.decode(engine.record.context, r.data(), int16_t(r.size()), out, 16);
  };
  EXPECT_EQ(play(engine.all[0]), 2);
  EXPECT_EQ(play(engine.all[3]), 2);
  EXPECT_EQ(play(engine.all[1]), 0) << "left from before the seek";
  EXPECT_EQ(decoder->events, (std::vector<std::string>{"decode 1", "flush", "decode 9"}));
}

// A demuxed AAC stream through the sink's queue, records and decode callback gives ffmpeg's own
// samples: the encoder's priming, which the container says to drop, is not played.
TEST(DemuxAudioSink, DecodesAsFfmpegDoesDroppingThePriming) {
  test::scratch_dir dir;
  const std::string mp4 = dir.file("a.mp4");
  ASSERT_TRUE(
      test::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=300:r=44100 -t 1.2 -ac 2"
                " -c:a aac " +
                mp4));
  ASSERT_TRUE(
      test::run("ffmpeg -nostdin -v error -y -i " + mp4 + " -f s16le " + dir.file("a.raw")));
  const auto raw = test::read_file(dir.file("a.raw"));
  std::vector<int16_t> expected(raw.size() / 2);
  std::memcpy(expected.data(), raw.data(), expected.size() * 2);

  scripted_engine engine;
  audio_sink_t sink(nullptr);
  sink.use_engine(&engine);
  // Takes the demuxer's decoder and hands every packet straight on to the engine.
  struct feeder final : liveplay_sink_it {
    audio_sink_t* sink;
    int32_t on_data(int32_t code, const demuxed_packet_t& d) override {
      if (code != 1) return 0;
      const int32_t r = sink->enqueue(d);
      sink->on_lack_of_data();
      return r;
    }
    int32_t attach_decoders(std::shared_ptr<decoder_base_t>,
                            std::shared_ptr<decoder_base_t> audio) override {
      sink->set_decoder(std::move(audio));
      return 0;
    }
    int32_t flush() override {
      ++flushes;
      sink->flush();
      return 0;
    }
    int flushes = 0;
  } feed;
  feed.sink = &sink;
  struct bytes_source final : liveplay_source_it {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    int32_t fill(uint8_t* buffer, int32_t size, int64_t*) override {
      const size_t n = std::min(size_t(size), bytes.size() - at);
      std::memcpy(buffer, bytes.data() + at, n);
      at += n;
      return int32_t(n);
    }
  } source;
  source.bytes = test::read_file(mp4);
  ff_demux_t demux(&feed, nullptr, &source);
  ASSERT_EQ(demux.open_source(), 0);
  while (demux.read_packet() == 0) {
  }
  // A seek reaches the sink that decodes.
  ASSERT_EQ(demux.seek(0), 0);
  EXPECT_EQ(feed.flushes, 1);
  EXPECT_EQ(engine.events.back(), "flush");
  std::vector<int16_t> got;
  std::vector<int16_t> out(61440);
  for (const auto& r : engine.all) {
    const int32_t n = engine.record.decode(engine.record.context, r.data(), int16_t(r.size()),
                                           out.data(), int32_t(out.size()));
    ASSERT_GE(n, 0);
    got.insert(got.end(), out.begin(), out.begin() + n);
  }
  ASSERT_EQ(got.size(), expected.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, std::abs(int(got[i]) - int(expected[i])));
  EXPECT_LE(worst, 1);
  // A decoded frame larger than the engine's buffer is refused, never cut or overrun.
  ASSERT_GE(engine.all.size(), 2u);
  const auto& r = engine.all[engine.all.size() - 2];
  EXPECT_EQ(
      engine.record.decode(engine.record.context, r.data(), int16_t(r.size()), out.data(), 1000),
      kErrNotOpen);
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
// sends 352-sample frames; RAOP over TCP 4096-sample ones (16 KB each). Two sessions in a row
// with one file device setting: the second goes to a numbered file and leaves the first's alone.
class AlacPlayback : public ::testing::TestWithParam<int> {};

// One player session of about a second (whole 10 ms blocks: the device plays no partial block
// at the end); the samples it was given.
std::vector<int16_t> play_alac_session(int frames, uint32_t seed, const std::string& wav) {
  const int packets = frames == 352 ? 120 : 15;
  auto pcm = test::make_pcm(frames * packets, 2, 16, seed);
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  test::demuxed_t dm;
  for (int i = 0; i < packets; ++i)
    dm.packets.push_back(alac_escape_frame(samples + i * frames * 2, frames));
  liveplay_it* player = nullptr;
  EXPECT_EQ(create_liveplay(&player), 0);
  if (!player) return {};
  open_config_t config{};
  config.kind = k_open_audio;
  config.alac = 1;
  config.channels = 2;
  config.sample_rate = 48000;
  config.alac_params = {uint32_t(frames), 0, 16, 40, 10, 14, 2, 255, 0, 0, 48000};
  EXPECT_EQ(player->open(&config), 0);
  for (size_t i = 0; i < dm.packets.size(); ++i) {
    test::timed_push p(k_payload_alac, dm.packets[i], uint16_t(65500 + i), 1000 + i * 7);
    EXPECT_EQ(player->push(&p.packet), 0) << i;
  }
  // The packets play in about a second; the device then writes silence.
  const size_t want = pcm.size() / 2;
  EXPECT_TRUE(test::wait_for(
      [&] {
        auto s = wav_samples(wav);
        size_t nz = s.size();
        while (nz > 0 && s[nz - 1] == 0) --nz;
        return s.size() > want + 48000 && nz > want / 2;
      },
      10000));
  destroy_liveplay(player);
  std::vector<int16_t> expected(want);
  std::memcpy(expected.data(), pcm.data(), pcm.size());
  return expected;
}

// The file holds the expected samples from its first non-zero one on.
::testing::AssertionResult holds_samples(const std::string& wav,
                                         const std::vector<int16_t>& expected) {
  const auto got = wav_samples(wav);
  size_t lead = 0, first = 0;
  while (lead < expected.size() && expected[lead] == 0) ++lead;
  while (first < got.size() && got[first] == 0) ++first;
  if (first < lead) return ::testing::AssertionFailure() << wav << ": starts early";
  const size_t start = first - lead;
  if (got.size() - start < expected.size())
    return ::testing::AssertionFailure() << wav << ": " << got.size() << " samples";
  if (!std::equal(expected.begin(), expected.end(), got.begin() + long(start)))
    return ::testing::AssertionFailure() << wav << ": other samples";
  return ::testing::AssertionSuccess();
}

TEST_P(AlacPlayback, ThroughThePlayerGivesTheSamplesBack) {
  test::scratch_dir dir;
  const std::string wav = dir.file("played.wav");
  setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + wav).c_str(), 1);
  const auto first = play_alac_session(GetParam(), 5, wav);
  const auto second = play_alac_session(GetParam(), 6, dir.file("played-2.wav"));
  unsetenv("BEAMDOCK_AUDIO_DEVICE");
  EXPECT_TRUE(holds_samples(wav, first));
  EXPECT_TRUE(holds_samples(dir.file("played-2.wav"), second));
}

INSTANTIATE_TEST_SUITE_P(FrameLengths, AlacPlayback, ::testing::Values(352, 4096));

}  // namespace
}  // namespace ns_liveplay
