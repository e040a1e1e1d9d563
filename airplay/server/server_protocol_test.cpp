// The protocol contexts' rules: one AirTunes context with its mirroring connection, control
// connections short of a session on engines of their own, AirPlay connections each on its own,
// and what each close keeps.
#include "airplay/server/server_protocol.h"

#include "airplay/engine/air_negotiation.h"
#include "airplay/log/air_log.h"

#include "airplay/testing/recording_player.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

using namespace bd_air;

namespace {

void* t(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 * n)); }

class Contexts : public ::testing::Test {
 protected:
  void TearDown() override { p.destroy(false); }
  bd_server_protocol& p = bd_server_protocol::instance();
  info_map info{{"deviceid", "AA:BB:CC:DD:EE:FF"}};
};

TEST_F(Contexts, OneAirTunesContextAndItsMirroringConnection) {
  EXPECT_FALSE(p.create_context(t(9), info, false));  // mirroring without a session
  ASSERT_TRUE(p.create_context(t(1), info, true));
  EXPECT_FALSE(p.create_context(t(2), info, true));  // one session at a time
  ASSERT_NE(p.find_engine(t(1)), nullptr);
  EXPECT_EQ(p.find_engine(t(2)), nullptr);
  ASSERT_TRUE(p.create_context(t(3), info, false));
  EXPECT_FALSE(p.create_context(t(4), info, false));  // it has its mirroring connection
  EXPECT_EQ(p.find_engine(t(3)), p.find_engine(t(1)));

  // The control connection closes; the mirroring connection keeps the engine.
  p.destroy_context(t(1));
  EXPECT_EQ(p.airtunes_count(), 1u);
  EXPECT_NE(p.find_engine(t(3)), nullptr);
  EXPECT_FALSE(p.create_context(t(5), info, true));
  p.destroy_context(t(3));
  EXPECT_EQ(p.airtunes_count(), 0u);
  EXPECT_TRUE(p.create_context(t(5), info, true));
}

// Control connections short of a session each answer on an engine of their own; what an
// announcement would do to the player waits until its connection starts the session, and only
// one does while the context lives.
TEST_F(Contexts, PendingControlConnectionsTouchThePlayerOnlyOnceTheirSessionStarts) {
  static test::recording_player player;
  player.opens.clear();
  bd_server_protocol::set_player_factory(
      [](ns_liveplay::liveplay_it** out) {
        *out = &player;
        return 0;
      },
      [](ns_liveplay::liveplay_it*) {});
  ASSERT_TRUE(p.init(nullptr, u"/tmp"));
  const size_t opened = player.opens.size();
  ASSERT_TRUE(p.create_pending(t(1), info));
  ASSERT_TRUE(p.create_pending(t(2), info));
  auto* first = dynamic_cast<air_negotiation*>(p.find_engine(t(1)));
  ASSERT_NE(first, nullptr);
  EXPECT_NE(p.find_engine(t(2)), p.find_engine(t(1)));
  EXPECT_EQ(p.airtunes_count(), 0u);
  const std::string sdp = "v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n";
  const air_negotiation::header_map announce = {{"MOTHEDS", "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0"},
                                                {"CSeq", "1"},
                                                {"Content-Length", std::to_string(sdp.size())}};
  char reply[4096];
  int length = sizeof reply - 1;
  EXPECT_EQ(first->handle(announce, sdp.data(), static_cast<int>(sdp.size()), reply, &length), 0);
  EXPECT_EQ(player.opens.size(), opened);
  int open_result = -1;
  ASSERT_TRUE(p.start_session(t(1), &open_result));
  EXPECT_EQ(open_result, 0);
  ASSERT_EQ(player.opens.size(), opened + 1);
  EXPECT_EQ(player.opens.back().kind, uint32_t(ns_liveplay::k_open_audio));
  EXPECT_EQ(player.opens.back().sample_rate, 44100u);
  EXPECT_FALSE(p.is_pending(t(1)));
  EXPECT_TRUE(p.is_pending(t(2)));
  EXPECT_EQ(p.airtunes_count(), 1u);
  EXPECT_EQ(p.find_engine(t(1)), first);
  EXPECT_FALSE(p.start_session(t(2), &open_result));  // one session at a time
  // Sound on a connection short of a session reaches no player: refused, counted and logged.
  static std::mutex lock;
  static std::string lines;
  bd_air::set_air_log_sink(
      [](bd_air::log_level, const char* line, void*) {
        std::lock_guard<std::mutex> hold(lock);
        lines += std::string(line) + "\n";
      },
      nullptr);
  auto* second = dynamic_cast<air_negotiation*>(p.find_engine(t(2)));
  ASSERT_NE(second, nullptr);
  length = sizeof reply - 1;
  EXPECT_EQ(second->handle(announce, sdp.data(), static_cast<int>(sdp.size()), reply, &length), 0);
  const size_t pushed = player.pushes.size();
  const uint8_t packet[] = {0x80, 0x60, 0, 5, 0, 0, 0, 100, 0, 0, 0, 1, 1, 2, 3, 4};
  EXPECT_EQ(p.on_audio_packet(t(2), packet, sizeof packet), ns_liveplay::k_err_no_stream);
  EXPECT_EQ(player.pushes.size(), pushed);
  p.destroy_context(t(2));
  bd_air::set_air_log_sink(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_NE(lines.find("AirTunes connection without a session: 1 audio packets dropped in 0 ms "
                         "(not ready 1)"),
              std::string::npos)
        << lines;
  }
  EXPECT_EQ(p.find_engine(t(2)), nullptr);
  p.destroy(true);
  bd_server_protocol::set_player_factory(nullptr, nullptr);
}

// Every AirPlay connection has an engine of its own, whatever its address: closing one ends only
// its own.
TEST_F(Contexts, AirPlayConnectionsHaveEnginesOfTheirOwn) {
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(p.create_airplay_context(t(i), info));
  EXPECT_EQ(p.airplay_count(), 3u);
  EXPECT_NE(p.find_engine(t(1)), p.find_engine(t(2)));
  EXPECT_NE(p.find_engine(t(2)), p.find_engine(t(3)));
  p.destroy_context(t(1));
  EXPECT_EQ(p.airplay_count(), 2u);
  EXPECT_EQ(p.find_engine(t(1)), nullptr);
  EXPECT_NE(p.find_engine(t(2)), nullptr);
  p.destroy_context(t(3));
  p.destroy_context(t(2));
  EXPECT_EQ(p.airplay_count(), 0u);
}

TEST_F(Contexts, MediaLookupsOfUnknownConnectionsDoNothing) {
  EXPECT_EQ(p.on_audio_packet(t(7), nullptr, 0), -1);
  EXPECT_EQ(p.on_mirror_data(t(7), nullptr, 0), -1);
}

// The media thread's data meets the worker's context changes and the player's end: an engine in
// use outlives its context, and the player is destroyed only after every session ended (ASan,
// TSan).
TEST_F(Contexts, MediaDataDuringContextChurnAndPlayerDestruction) {
  static std::atomic<int> made{0}, destroyed{0};
  bd_server_protocol::set_player_factory(
      [](ns_liveplay::liveplay_it** out) {
        *out = new test::recording_player;
        made++;
        return 0;
      },
      [](ns_liveplay::liveplay_it* player) {
        delete player;
        destroyed++;
      });
  ASSERT_TRUE(p.init(nullptr, u"/tmp"));
  std::atomic<bool> stop{false};
  std::thread media([&] {
    const uint8_t junk[64] = {0x80, 0x60};
    while (!stop.load()) {
      p.on_audio_packet(t(1), junk, sizeof junk);
      p.on_mirror_data(t(2), junk, sizeof junk);
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(p.create_context(t(1), info, true));
    p.create_context(t(2), info, false);
    p.destroy_context(t(1));
    p.destroy_context(t(2));
  }
  ASSERT_TRUE(p.create_context(t(1), info, true));
  p.destroy(true);
  stop = true;
  media.join();
  bd_server_protocol::set_player_factory(nullptr, nullptr);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(destroyed.load(), 1);
}

// A video window attaches and detaches its renderer from its own thread while the controlling
// thread creates and destroys the player: a configuring call that looked the player up just
// before its destroy must find it gone, never reach it destroyed. The players are never freed,
// so such a call is counted rather than undefined.
TEST_F(Contexts, PlayerConfiguredFromAnotherThreadWhileItIsDestroyed) {
  static std::atomic<int> next{0}, late{0};
  struct pooled : test::recording_player {
    std::atomic<bool> destroyed{false};
    int set(int kind, void*) override {
      if (destroyed.load() && kind == ns_liveplay::k_set_add_outputs) late++;
      return 0;
    }
  };
  static std::array<pooled, 2> pool;
  late = 0;
  bd_server_protocol::set_player_factory(
      [](ns_liveplay::liveplay_it** out) {
        pooled& p = pool[size_t(next++ % 2)];
        p.destroyed = false;
        *out = &p;
        return 0;
      },
      [](ns_liveplay::liveplay_it* gone) { static_cast<pooled*>(gone)->destroyed = true; });
  std::atomic<bool> stop{false};
  std::thread window([&] {
    while (!stop.load()) p.config_player(ns_liveplay::k_set_add_outputs, nullptr);
  });
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(p.init(nullptr, u"/tmp"));
    p.destroy(true);
  }
  stop = true;
  window.join();
  bd_server_protocol::set_player_factory(nullptr, nullptr);
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
