// The shared audio's side of A/V sync, on a null device with a clock of the test's: no sync
// before a sender report, sync off once the report is 5 s old, on again after steady audio.
#include "app/rodozev/rodozev_audio.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/channels/rtp/rtcp_packet.h"

using namespace bd_rodozev;
using namespace std::chrono_literals;

namespace {

std::atomic<uint32_t> g_now{1000};
uint32_t fake_clock() { return g_now.load(); }

class recording_target : public rodozev_av_target {
 public:
  void set_free_run(bool on) override {
    std::lock_guard<std::mutex> hold(lock_);
    free_run_.push_back(on);
  }
  void set_audio_reference(uint64_t q32) override {
    std::lock_guard<std::mutex> hold(lock_);
    last_reference_ = q32;
    ++references_;
  }
  std::vector<bool> free_run() {
    std::lock_guard<std::mutex> hold(lock_);
    return free_run_;
  }
  int references() {
    std::lock_guard<std::mutex> hold(lock_);
    return references_;
  }
  uint64_t last_reference() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_reference_;
  }

 private:
  std::mutex lock_;
  std::vector<bool> free_run_;
  int references_ = 0;
  uint64_t last_reference_ = 0;
};

// 20 ms Opus packets of a loud tone in RTP, payload type 113, 48 kHz timestamps.
class opus_stream {
 public:
  opus_stream() {
    int err = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  }
  ~opus_stream() { opus_encoder_destroy(enc_); }
  std::vector<uint8_t> next() {
    int16_t pcm[960];
    for (int i = 0; i < 960; ++i)
      pcm[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(n_ * 960 + i) / 48000));
    std::vector<uint8_t> p(12 + 1500);
    const uint32_t ts = n_ * 960;
    const uint8_t header[12] = {0x80,
                                113,
                                uint8_t(n_ >> 8),
                                uint8_t(n_),
                                uint8_t(ts >> 24),
                                uint8_t(ts >> 16),
                                uint8_t(ts >> 8),
                                uint8_t(ts),
                                0,
                                0,
                                0x43,
                                0x21};
    std::copy(header, header + 12, p.begin());
    const int n = opus_encode(enc_, pcm, 960, p.data() + 12, 1500);
    p.resize(12 + size_t(std::max(n, 0)));
    ++n_;
    return p;
  }
  uint32_t timestamp() const { return n_ * 960; }

 private:
  OpusEncoder* enc_ = nullptr;
  uint32_t n_ = 0;
};

std::vector<uint8_t> sender_report(uint64_t ntp, uint32_t rtp_time) {
  Morvia::RtcpSenderInfo info;
  info.ntp = ntp;
  info.rtp_timestamp = rtp_time;
  std::vector<uint8_t> out(64);
  size_t n = 0;
  EXPECT_TRUE(Morvia::rtcp_build_sr(17185, info, nullptr, 0, out.data(), out.size(), &n));
  out.resize(n);
  return out;
}

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

}  // namespace

TEST(RodozevAudioSync, StartsFiveSecondsAfterTheFirstReportThenFollowsTheAudio) {
  recording_target target;
  auto audio = rodozev_audio::create(&target, "null", &fake_clock);
  ASSERT_TRUE(audio);
  opus_stream stream;
  // Without a sender report the audio plays (time 0) and the channel is left alone.
  for (int i = 0; i < 10; ++i) {
    const auto p = stream.next();
    audio->push_rtp(g_now, p.data(), p.size());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(target.free_run().empty());
  EXPECT_EQ(target.references(), 0);

  auto feed = [&](int packets) {
    for (int i = 0; i < packets; ++i) {
      const auto p = stream.next();
      audio->push_rtp(g_now, p.data(), p.size());
      std::this_thread::sleep_for(20ms);
    }
  };
  // A report of the wrong size is not one.
  auto bad = sender_report(uint64_t(3900000000u) << 32, stream.timestamp());
  bad.resize(bad.size() + 4);  // one word more than a report without blocks
  bad[3] = uint8_t(bad.size() / 4 - 1);
  audio->on_rtcp(g_now, bad.data(), bad.size());
  g_now += 6000;
  feed(5);
  EXPECT_FALSE(audio->sync_ready()) << "a report of the wrong size counted";
  // A good one starts the 5 s wait.
  const auto sr = sender_report(uint64_t(3900000000u) << 32, stream.timestamp());
  audio->on_rtcp(g_now, sr.data(), sr.size());
  g_now += 5000;
  feed(5);
  EXPECT_FALSE(audio->sync_ready()) << "exactly 5000 ms is not more than 5000";
  EXPECT_TRUE(target.free_run().empty());

  // Past 5 s: the first request switches A/V sync off and the audio clock starts; steady audio
  // then counts segments every 300 ms and switches it on after more than five.
  g_now += 1;
  bool on = false;
  for (int i = 0; i < 150 && !on; ++i) {
    const auto p = stream.next();
    audio->push_rtp(g_now, p.data(), p.size());
    std::this_thread::sleep_for(20ms);
    g_now += 100;
    const auto calls = target.free_run();
    on = calls.size() >= 2;
  }
  EXPECT_TRUE(audio->sync_ready());
  const auto calls = target.free_run();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[0]) << "the first request starts with A/V sync off";
  EXPECT_FALSE(calls[1]) << "steady audio switches it on";
  EXPECT_TRUE(eventually([&] { return target.references() > 0; }));
  // The playout position is on the report's NTP scale: seconds in the high word.
  EXPECT_NEAR(double(target.last_reference() >> 32), 3900000000.0, 120.0);
  audio.reset();
}

TEST(RodozevAudioQueue, KeepsAtMostTwoSecondsOldestDropped) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ticks;
    size_t size;
    uint64_t dropped;
  } cases[] = {
      {"within the span", {0, 1000, 2000}, 3, 0},
      {"older than 2 s go", {0, 10, 2011, 2012}, 2, 2},
      {"tick wrap", {0xFFFFFF00u, 0xFFFFFFF0u, 100}, 3, 0},
      {"after the wrap", {0xFFFFFF00u, 2000}, 1, 1},
  };
  const uint8_t rtp[12] = {0x80};
  for (const auto& c : cases) {
    audio_packet_queue q;
    for (uint32_t t : c.ticks) q.push(t, rtp, sizeof rtp);
    EXPECT_EQ(q.size(), c.size) << c.name;
    EXPECT_EQ(q.dropped(), c.dropped) << c.name;
  }
  audio_packet_queue q;
  for (size_t i = 0; i < audio_packet_queue::k_max_count + 5; ++i) q.push(7, rtp, sizeof rtp);
  EXPECT_EQ(q.size(), audio_packet_queue::k_max_count);
  EXPECT_EQ(q.dropped(), 5u);
  auto taken = q.take_all();
  EXPECT_EQ(taken.size(), audio_packet_queue::k_max_count);
  EXPECT_EQ(q.size(), 0u);
}
