#include "player/playout_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "player/h/player_log.h"

namespace ns_liveplay {
namespace {

// PCM decoder: the payload's bytes are the samples.
int32_t pcm_decode(void*, const uint8_t* payload, int16_t length, int16_t* out, int32_t capacity) {
  int32_t n = std::min<int32_t>(length / 2, capacity);
  std::memcpy(out, payload, size_t(n) * 2);
  return n;
}

DecoderRecord pcm_record(int32_t pt, int32_t rate, int32_t channels) {
  DecoderRecord r;
  r.decode = pcm_decode;
  r.sample_rate = rate;
  r.channels = channels;
  r.payload_type = pt;
  return r;
}

// Hands one queued packet to the channel per request, as the media player's sink does.
class feeding_sink : public IDataSink {
 public:
  explicit feeding_sink(PlayoutChannel* c) : channel(c) {}
  int32_t on_lack_of_data() override {
    ++requests;
    if (queue.empty()) return 0;
    PacketRecord r = queue.front();
    r.payload = payloads.front().data();
    channel->InsertPacket(&r);
    queue.pop_front();
    payloads.pop_front();
    return 0;
  }
  int32_t release_data(const uint8_t* payload, int32_t length) override {
    released.emplace_back(payload, payload + length);
    return 0;
  }
  int32_t on_device_error(int32_t) override { return 0; }

  void add(uint16_t seq, int32_t pt, std::vector<int16_t> samples, uint64_t time = 0) {
    PacketRecord r;
    r.payload_type = pt;
    r.sequence_number = seq;
    r.time = time;
    r.length = int32_t(samples.size() * 2);
    queue.push_back(r);
    payloads.emplace_back(reinterpret_cast<uint8_t*>(samples.data()),
                          reinterpret_cast<uint8_t*>(samples.data() + samples.size()));
  }

  PlayoutChannel* channel;
  std::deque<PacketRecord> queue;
  std::deque<std::vector<uint8_t>> payloads;
  std::vector<std::vector<uint8_t>> released;
  int requests = 0;
};

class ChannelTest : public ::testing::Test {
 protected:
  void device(int32_t rate, int32_t channels) {
    channel_.SetPlayoutRate(rate);
    channel_.SetPlayoutChannels(channels);
  }
  std::vector<int16_t> pull(uint32_t frames, int device_channels) {
    EXPECT_EQ(channel_.RequestPlayoutData(frames), int32_t(frames));
    std::vector<int16_t> out(frames * device_channels);
    channel_.GetPlayoutData(out.data());
    return out;
  }
  static bool silent(const std::vector<int16_t>& v) {
    return std::all_of(v.begin(), v.end(), [](int16_t s) { return s == 0; });
  }

  PlayoutChannel channel_;
  feeding_sink sink_{&channel_};
};

// Inserts the same samples as packets first..last of payload type `pt`.
void insert_copies(PlayoutChannel& c, int32_t pt, std::vector<int16_t>& samples, uint16_t first,
                   uint16_t last) {
  PacketRecord r;
  r.payload_type = pt;
  r.payload = reinterpret_cast<uint8_t*>(samples.data());
  r.length = int32_t(samples.size() * 2);
  for (uint16_t s = first; s <= last; ++s) {
    r.sequence_number = s;
    ASSERT_EQ(c.InsertPacket(&r), 0);
  }
}

std::vector<int16_t> ramp(int n, int16_t start) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = int16_t(start + i);
  return v;
}

TEST_F(ChannelTest, SoundStartsOnTheFourthRefill) {
  device(48000, 2);
  channel_.SetSink(&sink_);
  auto rec = pcm_record(10, 48000, 2);
  ASSERT_EQ(channel_.RegisterDecoder(&rec), 0);
  for (int i = 0; i < 8; ++i) sink_.add(uint16_t(100 + i), 10, ramp(960, int16_t(1 + 1000 * i)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(silent(pull(480, 2))) << i;
  auto first = pull(480, 2);
  EXPECT_EQ(first, ramp(960, 1));
  // 960 samples count as 20 ms: min threshold 1000 / 20, halved for two channels.
  EXPECT_EQ(channel_.min_threshold(), 25);
  EXPECT_EQ(channel_.max_packets(), 200);
  EXPECT_EQ(pull(480, 2), ramp(960, 1001));
}

TEST_F(ChannelTest, WaitsAtMostAThousandRefills) {
  device(48000, 2);
  auto rec = pcm_record(10, 48000, 2);
  channel_.RegisterDecoder(&rec);
  channel_.SetSink(&sink_);
  sink_.add(1, 10, ramp(960, 5));
  sink_.on_lack_of_data();
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(silent(pull(480, 2))) << i;
  EXPECT_EQ(pull(480, 2), ramp(960, 5));
}

TEST_F(ChannelTest, UnderrunRaisesTheThreshold) {
  device(48000, 2);
  auto rec = pcm_record(10, 48000, 2);
  channel_.RegisterDecoder(&rec);
  channel_.SetDelayRange(60, 400);  // min threshold 1: the start value 3 holds
  channel_.SetSink(&sink_);
  for (int i = 0; i < 4; ++i) sink_.add(uint16_t(i), 10, ramp(960, 1));
  int sound = 0;
  for (int i = 0; i < 10; ++i) sound += silent(pull(480, 2)) ? 0 : 1;
  EXPECT_EQ(sound, 4);
  EXPECT_TRUE(channel_.prebuffering());
  EXPECT_EQ(channel_.threshold(), 4);
}

TEST_F(ChannelTest, DelayRangeBecomesPacketCounts) {
  struct row {
    int32_t min_ms, max_ms, rate, channels, samples, want_min, want_max;
  };
  // Meeting audio: 20 ms mono at 48 kHz with (300, 1000). AirTunes: 352 stereo frames at 44.1 kHz.
  for (row r : {row{300, 1000, 48000, 1, 960, 15, 50}, row{1000, 4000, 44100, 2, 704, 33, 200}}) {
    PlayoutChannel c;
    feeding_sink s(&c);
    c.SetPlayoutRate(48000);
    c.SetPlayoutChannels(2);
    c.SetDelayRange(r.min_ms, r.max_ms);
    auto rec = pcm_record(10, r.rate, r.channels);
    c.RegisterDecoder(&rec);
    c.SetSink(&s);
    for (int i = 0; i < 5; ++i) s.add(uint16_t(i), 10, ramp(r.samples, 0));
    for (int i = 0; i < 6; ++i) c.RequestPlayoutData(480);
    EXPECT_EQ(c.min_threshold(), r.want_min);
    EXPECT_EQ(c.max_packets(), r.want_max);
  }
}

TEST_F(ChannelTest, DelayRangeRules) {
  // (0, 500): the minimum stays at 1000 ms, the maximum becomes 500 ms.
  channel_.SetDelayRange(0, 500);
  device(48000, 1);
  auto rec = pcm_record(10, 48000, 1);
  channel_.RegisterDecoder(&rec);
  channel_.SetSink(&sink_);
  for (int i = 0; i < 5; ++i) sink_.add(uint16_t(i), 10, ramp(480, 0));
  for (int i = 0; i < 6; ++i) channel_.RequestPlayoutData(480);
  EXPECT_EQ(channel_.min_threshold(), 100);
  EXPECT_EQ(channel_.max_packets(), 50);
}

TEST_F(ChannelTest, ChannelMapping) {
  // Stereo decoder on a mono device: (L + R) >> 1; mono decoder on a stereo device: duplicated.
  {
    PlayoutChannel c;
    c.SetPlayoutRate(48000);
    c.SetPlayoutChannels(1);
    auto rec = pcm_record(10, 48000, 2);
    c.RegisterDecoder(&rec);
    std::vector<int16_t> st(960);
    for (int i = 0; i < 480; ++i) {
      st[2 * i] = int16_t(i * 4);
      st[2 * i + 1] = int16_t(-i);
    }
    insert_copies(c, 10, st, 1, 3);
    ASSERT_EQ(c.RequestPlayoutData(480), 480);
    std::vector<int16_t> out(480);
    c.GetPlayoutData(out.data());
    for (int i = 0; i < 480; ++i) ASSERT_EQ(out[i], (i * 4 - i) >> 1);
  }
  {
    device(48000, 2);
    auto rec = pcm_record(10, 48000, 1);
    channel_.RegisterDecoder(&rec);
    auto mono = ramp(480, 7);
    insert_copies(channel_, 10, mono, 1, 3);
    auto out = pull(480, 2);
    for (int i = 0; i < 480; ++i) {
      ASSERT_EQ(out[2 * i], 7 + i);
      ASSERT_EQ(out[2 * i + 1], 7 + i);
    }
  }
}

TEST_F(ChannelTest, PacketWithoutDecoderIsConsumedAsSilence) {
  device(48000, 2);
  auto v = ramp(960, 1);
  insert_copies(channel_, 77, v, 1, 3);
  EXPECT_TRUE(silent(pull(480, 2)));
  EXPECT_EQ(channel_.buffered(), 2);
}

TEST_F(ChannelTest, ReturnPendingPacketsInOrder) {
  device(48000, 2);
  channel_.SetSink(&sink_);
  std::vector<int16_t> a = {1}, b = {2}, c = {3};
  for (auto [seq, v] :
       {std::pair{uint16_t(12), &c}, std::pair{uint16_t(10), &a}, std::pair{uint16_t(11), &b}}) {
    PacketRecord r;
    r.payload_type = 10;
    r.sequence_number = seq;
    r.payload = reinterpret_cast<uint8_t*>(v->data());
    r.length = 2;
    ASSERT_EQ(channel_.InsertPacket(&r), 0);
  }
  channel_.ReturnPendingPackets();
  ASSERT_EQ(sink_.released.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sink_.released[i][0], i + 1);
  uint64_t t = 99;
  EXPECT_EQ(channel_.GetPlayoutTime(&t), -1);  // nothing playing
}

int32_t silent_opus(void*, const uint8_t*, int16_t, int16_t* out, int32_t) {
  std::memset(out, 0, 960 * 2);
  return 960;
}

TEST_F(ChannelTest, SilentOpusPlaysHalfPacketsWhileTheBufferIsLong) {
  device(48000, 1);
  DecoderRecord rec;
  rec.decode = silent_opus;
  rec.sample_rate = 48000;
  rec.channels = 1;
  rec.payload_type = 113;
  channel_.RegisterDecoder(&rec);
  uint8_t payload[4] = {1, 2, 3, 4};
  PacketRecord r;
  r.payload_type = 113;
  r.payload = payload;
  r.length = 4;
  for (uint16_t s = 1; s <= 60; ++s) {
    r.sequence_number = s;
    ASSERT_EQ(channel_.InsertPacket(&r), 0);
  }
  // 20 ms packets, threshold 1000 / 20 = 50: above it each silent packet serves one 10 ms
  // pull instead of two.
  for (int i = 0; i < 10; ++i) pull(480, 1);
  EXPECT_EQ(channel_.threshold(), 50);
  EXPECT_EQ(channel_.buffered(), 50);
  for (int i = 0; i < 10; ++i) pull(480, 1);
  EXPECT_EQ(channel_.buffered(), 45);
}

TEST_F(ChannelTest, HeldPacketsStopThePlayoutTime) {
  device(48000, 2);
  auto rec = pcm_record(10, 48000, 2);
  channel_.RegisterDecoder(&rec);
  auto samples = ramp(1920, 1);  // 20 ms of stereo
  PacketRecord r;
  r.payload_type = 10;
  r.payload = reinterpret_cast<uint8_t*>(samples.data());
  r.length = int32_t(samples.size() * 2);
  for (uint16_t s = 1; s <= 4; ++s) {
    r.sequence_number = s;
    r.time = 1000 + 20 * s;
    r.hold = s == 3 ? 1 : 0;
    ASSERT_EQ(channel_.InsertPacket(&r), 0);
  }
  uint64_t t = 0;
  pull(480, 2);  // takes packet 1 (time 1020)
  ASSERT_EQ(channel_.GetPlayoutTime(&t), 0);
  EXPECT_EQ(t, 1020u);
  pull(480, 2);  // the rest of packet 1: +10 ms
  channel_.GetPlayoutTime(&t);
  EXPECT_EQ(t, 1030u);
  pull(480, 2);  // packet 2
  pull(480, 2);
  pull(480, 2);  // packet 3, held
  pull(480, 2);
  channel_.GetPlayoutTime(&t);
  EXPECT_EQ(t, 1060u);
}

TEST_F(ChannelTest, InsertLimits) {
  std::vector<uint8_t> big(kPlayoutMaxPayload + 1, 1);
  PacketRecord r;
  r.payload_type = 10;
  r.payload = big.data();
  r.length = kPlayoutMaxPayload + 1;
  EXPECT_EQ(channel_.InsertPacket(&r), -1);
  r.length = kPlayoutMaxPayload;
  EXPECT_EQ(channel_.InsertPacket(&r), 0);
  EXPECT_EQ(channel_.InsertPacket(&r), -3);  // duplicate
  EXPECT_EQ(channel_.InsertPacket(nullptr), -1);
}

// Records of 4096-sample lossless frames fill the payload memory long before the packet count:
// the buffer then answers full, keeping every packet it holds, and plays them in order.
TEST_F(ChannelTest, LargePayloadsWaitForRoomInsteadOfFlushing) {
  device(48000, 2);
  const DecoderRecord rec = pcm_record(10, 48000, 2);
  ASSERT_EQ(channel_.RegisterDecoder(&rec), 0);
  std::vector<int16_t> samples(8192);
  PacketRecord r;
  r.payload_type = 10;
  r.payload = reinterpret_cast<uint8_t*>(samples.data());
  r.length = int32_t(samples.size() * 2);
  uint16_t seq = 0;
  int32_t answer = 0;
  for (; seq < 200; ++seq) {
    std::fill(samples.begin(), samples.end(), int16_t(seq + 1));
    r.sequence_number = seq;
    if ((answer = channel_.InsertPacket(&r)) != 0) break;
  }
  EXPECT_EQ(answer, -4);
  ASSERT_GT(seq, 20);
  EXPECT_EQ(channel_.buffered(), seq) << "nothing was flushed to make room";
  // 4096 frames are 85 ms: 60 blocks play the first seven packets one after the other.
  std::vector<int16_t> heard;
  for (int i = 0; i < 60; ++i) {
    const auto block = pull(480, 2);
    if (!silent(block) && (heard.empty() || heard.back() != block[0])) heard.push_back(block[0]);
  }
  EXPECT_EQ(heard, (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace ns_liveplay

namespace ns_liveplay {
namespace {

// Packets of 8 ms that arrive in bursts on the test's clock (one pull = 10 ms), time-stamped as
// an AirTunes sender stamps them.
class bursty_sink : public IDataSink {
 public:
  bursty_sink(PlayoutChannel* c, int packets, int burst) : channel(c), total(packets) {
    for (int i = 0; i < packets; ++i) {
      // Every sample of packet i is i + 1: the output shows which packet is playing.
      payloads.emplace_back(384 * 2, int16_t(i + 1));
      // A burst of `burst` packets arrives when its last packet was due to be sent.
      arrival_ms.push_back((i / burst + 1) * burst * 8);
    }
  }
  // Nothing comes for `ms` from packet `from`'s arrival on (the sender or the receiving host
  // stalled); then what was held back comes at once.
  void stall(int from, int ms) {
    const int until = arrival_ms[size_t(from)] + ms;
    for (int i = from; i < total; ++i)
      arrival_ms[size_t(i)] = std::max(arrival_ms[size_t(i)], until);
  }
  int32_t on_lack_of_data() override {
    while (next < total && arrival_ms[size_t(next)] <= now_ms) {
      if (lost.count(next)) {
        ++next;
        continue;
      }
      PacketRecord r;
      r.payload_type = 10;
      r.sequence_number = uint16_t(500 + next);
      // Before the sender's first sync packet, packets come without a time.
      r.time = next < stamped_from ? 0 : 1700000000000ULL + uint64_t(next) * 8;
      r.payload = reinterpret_cast<uint8_t*>(payloads[size_t(next)].data());
      r.length = int16_t(payloads[size_t(next)].size() * 2);
      if (channel->InsertPacket(&r) != 0) break;  // full: the rest waits, as in the player's sink
      if (first_insert_ms < 0) first_insert_ms = now_ms;
      ++next;
    }
    return 0;
  }
  int32_t release_data(const uint8_t*, int32_t) override { return 0; }
  int32_t on_device_error(int32_t) override { return 0; }
  uint64_t dropped_by_host(uint64_t* counted_ms) override {
    *counted_ms = host_counted_ms;
    return host_dropped;
  }

  PlayoutChannel* channel;
  int total;
  int next = 0;
  int now_ms = 0;
  int first_insert_ms = -1;
  std::vector<std::vector<int16_t>> payloads;
  std::vector<int> arrival_ms;
  std::set<int> lost;
  int stamped_from = 0;
  uint64_t host_dropped = 0, host_counted_ms = 0;  // as the player's sink tells them
};

// Keeps what the player logs while it lives.
struct kept_log {
  std::vector<std::string> lines;
  kept_log() {
    target() = &lines;
    set_player_log_sink([](const char* line) { target()->push_back(line); });
  }
  ~kept_log() {
    set_player_log_sink(nullptr);
    target() = nullptr;
  }
  kept_log(const kept_log&) = delete;
  kept_log& operator=(const kept_log&) = delete;
  static std::vector<std::string>*& target() {
    static std::vector<std::string>* lines = nullptr;
    return lines;
  }
};

// `channel` on a 48 kHz stereo device, fed by `sink` through the PCM decoder of payload type 10,
// playing at the asked delay.
void start_timed(PlayoutChannel& channel, IDataSink* sink, int32_t latency_ms) {
  channel.SetPlayoutRate(48000);
  channel.SetPlayoutChannels(2);
  channel.SetSink(sink);
  auto rec = pcm_record(10, 48000, 2);
  ASSERT_EQ(channel.RegisterDecoder(&rec), 0);
  channel.SetTargetLatency(latency_ms);
}

TEST_F(ChannelTest, PlaysAtTheAskedDelayAndNeverPausesWhilePacketsWait) {
  device(48000, 2);
  bursty_sink sink(&channel_, 1500, 25);  // 12 s of audio arriving 200 ms at a time
  channel_.SetSink(&sink);
  auto rec = pcm_record(10, 48000, 2);
  ASSERT_EQ(channel_.RegisterDecoder(&rec), 0);
  channel_.SetTargetLatency(2000);
  int first_sound = -1;
  std::vector<int16_t> heard;  // one value per frame: the packet number playing
  for (int block = 0; block < 1600; ++block) {
    sink.now_ms = block * 10;
    const std::vector<int16_t> out = pull(480, 2);
    if (first_sound < 0 && !silent(out)) first_sound = block * 10;
    if (first_sound >= 0)
      for (size_t i = 0; i < out.size(); i += 2) heard.push_back(out[i]);
  }
  ASSERT_GE(sink.first_insert_ms, 0);
  // The first packet sounds the asked delay after it arrived.
  EXPECT_EQ(first_sound - sink.first_insert_ms, 2000);
  // Then every packet in order, each 384 frames long, without a gap, until the stream ends.
  const size_t played = size_t(sink.total) * 384;
  ASSERT_GE(heard.size(), played);
  size_t wrong = 0;
  for (size_t f = 0; f < played; ++f) wrong += heard[f] != int16_t(f / 384 + 1);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(channel_.prebuffering(), true) << "the stream has ended";
}

TEST_F(ChannelTest, TimedPlayoutWaitsForADueTimeAgainAfterAnUnderrun) {
  device(48000, 2);
  bursty_sink sink(&channel_, 300, 1);
  // Packets 100..149 are lost: 150 comes 400 ms after 99 and must sound 400 ms after it.
  for (int i = 100; i < 150; ++i) sink.lost.insert(i);
  channel_.SetSink(&sink);
  auto rec = pcm_record(10, 48000, 2);
  ASSERT_EQ(channel_.RegisterDecoder(&rec), 0);
  channel_.SetTargetLatency(500);
  std::vector<int16_t> heard;
  for (int block = 0; block < 400; ++block) {
    sink.now_ms = block * 10;
    const std::vector<int16_t> out = pull(480, 2);
    for (size_t i = 0; i < out.size(); i += 2) heard.push_back(out[i]);
  }
  auto first_frame_of = [&](int16_t packet) {
    return size_t(std::find(heard.begin(), heard.end(), packet) - heard.begin());
  };
  const size_t p99 = first_frame_of(100), p150 = first_frame_of(151);
  ASSERT_LT(p150, heard.size());
  // 51 packets of 8 ms apart; the pull that finds the due time may start up to 10 ms late.
  EXPECT_GE(p150 - p99, size_t(51 * 384));
  EXPECT_LE(p150 - p99, size_t(51 * 384 + 480));
}

// The first packets may come before the sender's first sync packet, without a time (the sync
// packet lost, or later than they): the first still sounds the asked delay after it came, and
// the time stamps take over from the first that has one, so that a later loss waits for the
// stamped packet's own due time.
TEST_F(ChannelTest, PacketsWithoutATimeWaitTheAskedDelayAndTheStampsTakeOver) {
  for (const int stamped_from : {0, 1, 125}) {
    SCOPED_TRACE(stamped_from);
    PlayoutChannel channel;
    channel.SetPlayoutRate(48000);
    channel.SetPlayoutChannels(2);
    bursty_sink sink(&channel, 600, 25);
    sink.stamped_from = stamped_from;
    for (int i = 300; i < 350; ++i) sink.lost.insert(i);
    channel.SetSink(&sink);
    auto rec = pcm_record(10, 48000, 2);
    ASSERT_EQ(channel.RegisterDecoder(&rec), 0);
    channel.SetTargetLatency(2000);
    int first_sound = -1;
    std::vector<int16_t> heard;  // the packet playing in each frame from the first sound on
    for (int block = 0; block < 800; ++block) {
      sink.now_ms = block * 10;
      ASSERT_EQ(channel.RequestPlayoutData(480), 480);
      std::vector<int16_t> out(960);
      channel.GetPlayoutData(out.data());
      if (first_sound < 0 && out[0] != 0) first_sound = block * 10;
      if (first_sound >= 0)
        for (size_t i = 0; i < out.size(); i += 2) heard.push_back(out[i]);
    }
    EXPECT_EQ(first_sound - sink.first_insert_ms, 2000);
    // In order without a gap up to the loss; the packet after it sounds 51 packets after 299.
    auto first_frame_of = [&](int16_t packet) {
      return size_t(std::find(heard.begin(), heard.end(), packet) - heard.begin());
    };
    for (int16_t p = 1; p < 300; ++p) ASSERT_EQ(first_frame_of(p), size_t(p - 1) * 384) << p;
    EXPECT_EQ(first_frame_of(351) - first_frame_of(300), size_t(51 * 384));
  }
}

// Whatever ends a stream, each packet handed to the channel is played or counted as dropped:
// the sender's flush or a stop returns what is held, a packet of another codec takes the
// previous one's buffer with it, and the channel's end takes the rest.
TEST_F(ChannelTest, EveryPacketHandedOverIsPlayedOrCountedAsDropped) {
  enum ending { returned, other_codec, destroyed };
  for (const ending e : {returned, other_codec, destroyed}) {
    SCOPED_TRACE(int(e));
    std::vector<std::string> lines;
    static std::vector<std::string>* sink_lines;
    sink_lines = &lines;
    set_player_log_sink([](const char* line) { sink_lines->push_back(line); });
    uint64_t played = 0, ended = 0;
    {
      PlayoutChannel channel;
      channel.SetPlayoutRate(48000);
      channel.SetPlayoutChannels(2);
      bursty_sink sink(&channel, 120, 120);  // all at once, 8 ms each
      channel.SetSink(&sink);
      auto rec = pcm_record(10, 48000, 2);
      ASSERT_EQ(channel.RegisterDecoder(&rec), 0);
      for (int block = 0; block < 40; ++block) {
        sink.now_ms = 1000 + block * 10;
        ASSERT_EQ(channel.RequestPlayoutData(480), 480);
      }
      ASSERT_EQ(sink.next, 120);
      ASSERT_GT(channel.played(), 0u);
      ASSERT_GT(channel.buffered(), 0);
      if (e == returned) channel.ReturnPendingPackets();
      if (e == other_codec) {
        std::vector<int16_t> one(384 * 2, 7);
        PacketRecord r;
        r.payload_type = 11;
        r.sequence_number = 1;
        r.payload = reinterpret_cast<uint8_t*>(one.data());
        r.length = int32_t(one.size() * 2);
        ASSERT_EQ(channel.InsertPacket(&r), 0);
        EXPECT_EQ(channel.buffered(), 1) << "only the new codec's packet";
      }
      played = channel.played();
      ended = channel.dropped(audio_drop::ended);
      if (e != destroyed) {
        EXPECT_EQ(played + ended, 120u);
      }
    }
    set_player_log_sink(nullptr);
    if (e == destroyed) {
      const std::string want = "audio playout: " + std::to_string(played) +
                               " audio packets played, " + std::to_string(120 - played) +
                               " dropped";
      bool found = false;
      for (const std::string& l : lines) found = found || l.find(want) != std::string::npos;
      EXPECT_TRUE(found) << want;
    }
  }
}

// The sender pauses: it flushes what the channel still holds, sends nothing for 3 s, then goes
// on. What follows plays as a new stream does, the asked delay after its first packet came,
// however it is stamped: with the times of a timeline that ran on through the pause, or with
// none (its first sync packet lost). The flush names the first packet of what follows or the
// last one flushed; a packet from before the flush that comes after it is dropped and times
// nothing. The silence of the pause is no stream that came late.
TEST_F(ChannelTest, WhatFollowsAFlushPlaysTheAskedDelayAfterItCame) {
  struct Case {
    const char* name;
    int stamped_from;  // packets from this one on carry the sender's running time
    int flush_names;   // the packet the flush names
  };
  for (const Case c : {Case{"stamped, names the first that follows", 0, 200},
                       Case{"unstamped, names the first that follows", 1000, 200},
                       Case{"stamped, names the last flushed", 0, 199},
                       Case{"stamped from the resume on", 200, 200}}) {
    SCOPED_TRACE(c.name);
    kept_log log;
    PlayoutChannel channel;
    bursty_sink sink(&channel, 400, 1);
    sink.stamped_from = c.stamped_from;
    sink.stall(200, 3000);  // packet 199 comes at 1600 ms, 200 at 4608 ms
    sink.lost.insert(195);  // it comes after the flush
    start_timed(channel, &sink, 500);
    std::vector<int16_t> heard;  // the packet playing in each block, 0 for silence
    for (int block = 0; block < 900; ++block) {
      sink.now_ms = block * 10;
      if (block == 170) {
        channel.SetLastSequenceNumber(uint16_t(500 + c.flush_names));
        std::vector<int16_t> straggler(384 * 2, 196);
        PacketRecord r;
        r.payload_type = 10;
        r.sequence_number = 500 + 195;
        r.payload = reinterpret_cast<uint8_t*>(straggler.data());
        r.length = int32_t(straggler.size() * 2);
        ASSERT_EQ(channel.InsertPacket(&r), 0);
      }
      ASSERT_EQ(channel.RequestPlayoutData(480), 480);
      std::vector<int16_t> out(960);
      channel.GetPlayoutData(out.data());
      heard.push_back(out.back());
    }
    const auto first_block_of = [&](int16_t packet) {
      return int(std::find(heard.begin(), heard.end(), packet) - heard.begin()) * 10;
    };
    // Packet 200 (heard as 201) is handed over in the pull at 4610 ms, and sounds 500 ms later.
    EXPECT_EQ(first_block_of(201), 5110);
    const auto from = std::find(heard.begin(), heard.end(), int16_t(201));
    ASSERT_NE(from, heard.end());
    for (auto it = from + 1; it != heard.end() && *(it - 1) != 400; ++it)
      ASSERT_TRUE(*it == *(it - 1) || *it == *(it - 1) + 1 || *it == *(it - 1) + 2)
          << "block " << (it - heard.begin()) << ": " << *(it - 1) << " then " << *it;
    EXPECT_EQ(std::count(heard.begin(), heard.end(), int16_t(196)), 0) << "the straggler";
    EXPECT_EQ(channel.dropped(audio_drop::late), 1u);
    EXPECT_EQ(channel.played() + channel.dropped(audio_drop::flushed) + 1, 400u);
    EXPECT_EQ(channel.dry_spells(), 0u);
    for (const std::string& l : log.lines) EXPECT_EQ(l.find("ran dry"), std::string::npos) << l;
  }
}

// Packets that come later than the asked delay covers (the sender or the host stalled) leave
// the buffer empty: the silence is logged and counted, with nothing lost and nothing dropped.
// A stall that the delay covers plays on without a gap.
TEST_F(ChannelTest, AStreamLaterThanTheDelayIsLoggedAsRunningDry) {
  struct Case {
    int stall_ms, dry_ms;
  };
  for (const Case c : {Case{1500, 0}, Case{2600, 600}}) {
    SCOPED_TRACE(c.stall_ms);
    kept_log log;
    PlayoutChannel channel;
    bursty_sink sink(&channel, 800, 1);
    sink.stall(300, c.stall_ms);
    start_timed(channel, &sink, 2000);
    std::vector<int16_t> heard;  // the packet playing in each block
    for (int block = 0; block < 1000; ++block) {
      sink.now_ms = block * 10;
      ASSERT_EQ(channel.RequestPlayoutData(480), 480);
      std::vector<int16_t> out(960);
      channel.GetPlayoutData(out.data());
      heard.push_back(out.back());
    }
    size_t silent_blocks = 0;
    const auto first = std::find_if(heard.begin(), heard.end(), [](int16_t v) { return v != 0; });
    const auto last = std::find(heard.begin(), heard.end(), int16_t(800));
    ASSERT_NE(last, heard.end()) << "the whole stream played";
    for (auto it = first; it != last; ++it) silent_blocks += *it == 0;
    EXPECT_NEAR(double(silent_blocks * 10), double(c.dry_ms), 20.0);
    EXPECT_EQ(channel.dry_spells(), c.dry_ms > 0 ? 1u : 0u);
    EXPECT_NEAR(double(channel.dry_ms()), double(c.dry_ms), 20.0);
    EXPECT_EQ(channel.played(), 800u);
    bool logged = false;
    for (const std::string& l : log.lines)
      logged = logged || l.find("ran dry for") != std::string::npos;
    EXPECT_EQ(logged, c.dry_ms > 0);
  }
}

// The receiving host stood still past what its buffer holds: what came first waits and comes
// late, the kernel dropped the 64 packets after it, and the sink tells the channel so as reading
// resumes. The silence is said to come from the host's drops, not counted as a late stream with
// nothing lost; drops counted seconds before the spell (an earlier stall's) are not its.
TEST_F(ChannelTest, ADrySpellWhileTheHostDroppedPacketsSaysSo) {
  struct Case {
    const char* name;
    int64_t counted_ago_ms;  // when the sink counted the drops, before the stalled packets came
    bool said;
  };
  for (const Case c : {Case{"counted as reading resumed", 0, true},
                       Case{"counted at an earlier stall", 5000, false}}) {
    SCOPED_TRACE(c.name);
    kept_log log;
    PlayoutChannel channel;
    bursty_sink sink(&channel, 800, 1);
    sink.stall(300, 2600);
    for (int i = 500; i < 564; ++i) sink.lost.insert(i);
    start_timed(channel, &sink, 2000);
    const int resumed_ms = sink.arrival_ms[300];
    for (int block = 0; block < 1000; ++block) {
      sink.now_ms = block * 10;
      if (sink.now_ms >= resumed_ms && sink.host_dropped == 0) {
        sink.host_dropped = 64;
        sink.host_counted_ms = audio_drops_t::steady_now_ms() - uint64_t(c.counted_ago_ms);
      }
      ASSERT_EQ(channel.RequestPlayoutData(480), 480);
    }
    EXPECT_EQ(channel.played(), 800u - 64u);
    std::string dry;
    for (const std::string& l : log.lines)
      if (l.find("ran dry") != std::string::npos) dry += l;
    EXPECT_EQ(dry.find("64 audio packets were dropped by this host") != std::string::npos, c.said)
        << dry;
    EXPECT_EQ(dry.find("nothing lost") == std::string::npos, c.said) << dry;
    EXPECT_EQ(channel.dry_spells(), c.said ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ns_liveplay

namespace ns_liveplay {
namespace {

std::vector<std::string>* g_lines = nullptr;
void keep_line(const char* line) {
  if (g_lines) g_lines->push_back(line);
}

// The clock the channel holds the device's pace against, set by the test.
uint64_t test_clock_us = 0;
uint64_t read_test_clock() { return test_clock_us; }

// The device is not run for a while in the middle of a stream played at a 2 s delay. One that
// catches up (its queue covered the wait, or it makes the time up) plays every packet in order
// without a gap; one that played silence meanwhile and goes on from there has lost the time, and
// within a second what it plays is what the sender's delay asks for at that moment again, with
// about that much sound skipped and said. A wait within the tolerance changes nothing, and nor
// does a queue the device shrinks (it asks for less for a while, and says so in its delay).
TEST_F(ChannelTest, ADeviceThatFellBehindComesBackToTheSendersDelay) {
  struct Case {
    const char* name;
    int wait_ms;
    bool catches_up;
    bool tells_delay;   // the device says how long until what it asks for is heard
    int queue_ms[2];    // what it keeps queued before and after the wait
  };
  for (const Case c : {Case{"ran out for 1 s", 1000, false, true, {0, 0}},
                       Case{"ran out for 1 s, no delay told", 1000, false, false, {0, 0}},
                       Case{"ran out for 300 ms", 300, false, true, {0, 0}},
                       Case{"caught up 1 s", 1000, true, true, {0, 0}},
                       Case{"caught up 150 ms, no delay told", 150, true, false, {0, 0}},
                       Case{"20 ms, within the tolerance", 20, false, true, {0, 0}},
                       Case{"queue from 150 to 80 ms", 0, true, true, {150, 80}}}) {
    SCOPED_TRACE(c.name);
    kept_log log;
    PlayoutChannel channel;
    test_clock_us = 1000000;
    channel.SetClock(&read_test_clock);
    bursty_sink sink(&channel, 1500, 1);  // 12 s, each packet sent in its time
    start_timed(channel, &sink, 2000);
    std::vector<std::pair<int, int16_t>> heard;  // when a block is heard (ms), its packet
    std::vector<int16_t> packets;                // each packet as it starts sounding
    int device_ms = 0;  // when what the device asks for next is heard (the clock's ms)
    int queue_ms = c.queue_ms[0];
    const auto pull = [&](int now) {
      if (c.tells_delay) channel.SetDeviceDelay(int64_t(device_ms - now) * 1000);
      ASSERT_EQ(channel.RequestPlayoutData(480), 480);
      std::vector<int16_t> out(960);
      channel.GetPlayoutData(out.data());
      heard.emplace_back(c.tells_delay ? device_ms : now, out[0]);
      for (size_t i = 0; i < out.size(); i += 2)
        if (out[i] != 0 && (packets.empty() || out[i] != packets.back())) packets.push_back(out[i]);
      device_ms += 10;
    };
    for (int now = 0; now < 10000; now += 10) {
      if (now == 4000) {
        now += c.wait_ms;  // not run: the sender goes on
        if (!c.catches_up) device_ms += c.wait_ms;  // the silence the card played meanwhile
        queue_ms = c.queue_ms[1];
      }
      test_clock_us = 1000000 + uint64_t(now) * 1000;
      sink.now_ms = now;
      while (device_ms <= now + queue_ms) {
        pull(now);
        if (HasFatalFailure()) return;
      }
    }
    const bool lost = !c.catches_up && c.wait_ms >= 30;
    // The packet heard at t left the sender at t - 2 s (packet p at p * 8 ms), give or take a
    // block; a wait within the tolerance may stay.
    const int slack = 2 + (lost || c.catches_up ? 0 : c.wait_ms / 8 + 1);
    int off = 0, checked = 0;
    for (const auto& [t, packet] : heard)
      if ((t >= 2200 && t < 3900) || (t >= 4000 + c.wait_ms + 1000 && t < 13000)) {
        ++checked;
        off += std::abs((t - 2000) / 8 + 1 - packet) > slack;
      }
    EXPECT_GT(checked, 400);
    EXPECT_EQ(off, 0) << "blocks whose sound is not at the sender's delay";
    EXPECT_NEAR(double(channel.skipped_ms()), lost ? double(c.wait_ms) : 0.0, 10.0);
    int said = 0;
    for (const std::string& l : log.lines) said += l.find("sound skipped") != std::string::npos;
    EXPECT_EQ(said, lost ? 1 : 0);
    if (!lost) {  // in order without a gap
      for (size_t i = 1; i < packets.size(); ++i) ASSERT_EQ(packets[i], packets[i - 1] + 1);
    }
  }
}

// A stream ends (the sink returns what is held, as at a session's end or a decoder's change)
// and the next one numbers its packets in the range the last one used: each of them plays, none
// is taken for a duplicate of a packet the last stream played.
TEST_F(ChannelTest, TheNextStreamMayNumberItsPacketsAsTheLastOneDid) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "packets still held at the end" : "everything played");
    PlayoutChannel channel;
    feeding_sink sink(&channel);
    channel.SetPlayoutRate(48000);
    channel.SetPlayoutChannels(2);
    channel.SetSink(&sink);
    auto rec = pcm_record(10, 48000, 2);
    ASSERT_EQ(channel.RegisterDecoder(&rec), 0);
    std::vector<int16_t> samples = ramp(960, 1);  // 10 ms
    insert_copies(channel, 10, samples, 9700, 9749);
    for (int i = 0; i < (held ? 20 : 80); ++i) ASSERT_EQ(channel.RequestPlayoutData(480), 480);
    const uint64_t played = channel.played();
    ASSERT_EQ(channel.ReturnPendingPackets(), 0);
    insert_copies(channel, 10, samples, 9720, 9769);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(channel.RequestPlayoutData(480), 480);
    EXPECT_EQ(channel.dropped(audio_drop::duplicate), 0u);
    EXPECT_EQ(channel.played() - played, 50u);
  }
}

// The expected sequence number set far ahead of the stream (a flush naming a number the sender
// never reaches): every packet then arrives "late". The channel follows the sender's numbering
// again within a second of stream time and says in the log what it dropped and why.
TEST_F(ChannelTest, ExpectedNumberAheadOfTheStreamResumesWithinASecondAndLogsTheDrops) {
  struct Case {
    int32_t latency_ms;  // 0: packet-count prebuffering
    int resume_ms;       // from the jump to sound again
  };
  // Timed, the packet taken again sounds at its own due time, the asked delay after it arrived.
  for (const Case c : {Case{0, 1000}, Case{300, 500 + 300 + 20}}) {
    SCOPED_TRACE(c.latency_ms);
    std::vector<std::string> lines;
    g_lines = &lines;
    set_player_log_sink(&keep_line);
    PlayoutChannel channel;
    channel.SetPlayoutRate(48000);
    channel.SetPlayoutChannels(2);
    bursty_sink sink(&channel, 700, 1);  // 5.6 s of 8 ms packets, sequence numbers 500 on
    channel.SetSink(&sink);
    auto rec = pcm_record(10, 48000, 2);
    ASSERT_EQ(channel.RegisterDecoder(&rec), 0);
    channel.SetTargetLatency(c.latency_ms);
    std::vector<int16_t> heard;  // the packet playing in each block, 0 for silence
    constexpr int kJumpBlock = 150;
    for (int block = 0; block < 450; ++block) {
      sink.now_ms = block * 10;
      if (block == kJumpBlock) {
        ASSERT_GT(heard.back(), 0) << "playing before the jump";
        channel.SetLastSequenceNumber(uint16_t(500 + 5000));
      }
      ASSERT_EQ(channel.RequestPlayoutData(480), 480);
      std::vector<int16_t> out(960);
      channel.GetPlayoutData(out.data());
      heard.push_back(out.back());
    }
    set_player_log_sink(nullptr);
    g_lines = nullptr;
    const int16_t before = heard[kJumpBlock - 1];
    int resumed = -1;
    for (int b = kJumpBlock; b < int(heard.size()) && resumed < 0; ++b)
      if (heard[size_t(b)] > before) resumed = b;
    ASSERT_GE(resumed, 0) << "the rest of the session stayed silent";
    EXPECT_LE((resumed - kJumpBlock) * 10, c.resume_ms);
    // From there on the stream plays in order without a further drop.
    for (size_t b = size_t(resumed) + 1; b < heard.size(); ++b)
      ASSERT_TRUE(heard[b] == heard[b - 1] || heard[b] == heard[b - 1] + 1 ||
                  heard[b] == heard[b - 1] + 2)
          << "block " << b << ": " << heard[b - 1] << " then " << heard[b];
    // What was buffered at the jump counts as flushed, what came after it as late.
    EXPECT_GT(channel.dropped(audio_drop::flushed), 0u);
    EXPECT_GT(channel.dropped(audio_drop::late), 0u);
    EXPECT_EQ(channel.dropped(audio_drop::duplicate), 0u);
    // The counts are logged when dropping starts and at most once a second after that.
    std::string all;
    int count_lines = 0;
    bool resync_line = false;
    bool late_line = false;
    for (const std::string& l : lines) {
      all += l;
      if (l.find("audio packets dropped") != std::string::npos) {
        ++count_lines;
        late_line = late_line || l.find("late ") != std::string::npos;
      }
      if (l.find("playing on from the sender's") != std::string::npos) resync_line = true;
    }
    EXPECT_GE(count_lines, 1) << all;
    EXPECT_LE(count_lines, 1 + (resumed - kJumpBlock) / 100 + 1) << all;
    EXPECT_TRUE(late_line) << all;
    EXPECT_TRUE(resync_line) << all;
  }
}

// After a flush one packet the sender sent before it comes late, then the stream pauses for more
// than the late streak's 500 ms and goes on with the numbers after the flush: that is no new
// numbering. Nothing is said of packets coming behind, and every packet after the flush plays.
TEST_F(ChannelTest, AStragglerAfterAFlushIsNoNewNumbering) {
  std::vector<std::string> lines;
  g_lines = &lines;
  set_player_log_sink(&keep_line);
  device(48000, 2);
  auto rec = pcm_record(10, 48000, 2);
  ASSERT_EQ(channel_.RegisterDecoder(&rec), 0);
  channel_.SetTargetLatency(300);
  std::vector<int16_t> samples(960);
  auto insert = [&](uint16_t seq) {
    std::fill(samples.begin(), samples.end(), int16_t(seq + 1));  // 10 ms, heard as seq + 1
    PacketRecord r;
    r.payload_type = 10;
    r.sequence_number = seq;
    r.payload = reinterpret_cast<uint8_t*>(samples.data());
    r.length = int32_t(samples.size() * 2);
    ASSERT_EQ(channel_.InsertPacket(&r), 0);
  };
  std::vector<int16_t> heard;
  auto play = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      const std::vector<int16_t> block = pull(480, 2);
      if (!silent(block) && (heard.empty() || heard.back() != block[0])) heard.push_back(block[0]);
    }
  };
  // Each part sounds the asked 300 ms after it came, then plays out.
  for (uint16_t seq = 0; seq < 10; ++seq) insert(seq);
  play(45);
  channel_.SetLastSequenceNumber(20);  // the sender's flush: what follows starts at 21
  insert(15);
  play(60);
  for (uint16_t seq = 21; seq <= 40; ++seq) insert(seq);
  play(60);
  set_player_log_sink(nullptr);
  g_lines = nullptr;
  std::vector<int16_t> expected;
  for (int16_t p = 1; p <= 10; ++p) expected.push_back(p);
  for (int16_t p = 22; p <= 41; ++p) expected.push_back(p);
  EXPECT_EQ(heard, expected);
  EXPECT_EQ(channel_.dropped(audio_drop::late), 1u);
  for (const std::string& l : lines) EXPECT_EQ(l.find("came behind"), std::string::npos) << l;
}

}  // namespace
}  // namespace ns_liveplay
