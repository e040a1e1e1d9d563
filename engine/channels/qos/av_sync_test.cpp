#include "engine/channels/qos/av_sync.h"

#include <gtest/gtest.h>

#include <random>

namespace wdn {
namespace {

TEST(AvSyncTime, NtpToMilliseconds) {
  struct Case {
    uint64_t ntp;
    uint64_t ms;
  } cases[] = {
      {0, 0},
      {0x80000000ull, 500},                                           // half a second
      {0x100000000ull, 1000},                                         // one second
      {0x180000000ull, 1500},                                         //
      {uint64_t(86400) << 32, 86400000},                              // a day
      {0xE8D4A51000000000ull, 3906250000000ull},                      // seconds only: exact
      {(uint64_t(3906250000) << 32) | 0x40000000, 3906250000250ull},  // and a quarter
  };
  for (const auto& c : cases) EXPECT_EQ(ntp_to_ms(c.ntp), c.ms) << std::hex << c.ntp;
  // Elsewhere within two milliseconds of x x 1000 / 2^32.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    uint64_t x = rng();
    unsigned __int128 exact = (unsigned __int128)x * 1000 >> 32;
    uint64_t got = ntp_to_ms(x);
    EXPECT_LE(got, uint64_t(exact) + 2);
    EXPECT_GE(got + 1, uint64_t(exact));
  }
}

TEST(AvSyncTime, MillisecondsTo32Dot32) {
  for (uint32_t ms : {0u, 1u, 3u, 999u, 1000u, 1234u, 3600000u, 0xFFFFFFFFu}) {
    // ms x 4294967 plus the whole part of ms x 0.296.
    uint64_t expect = uint64_t(ms) * 4294967 + uint64_t(ms) * 296 / 1000;
    EXPECT_EQ(ms_to_q32(ms), expect) << ms;
  }
  EXPECT_EQ(ms_to_q32(1000), 1ull << 32);
  EXPECT_EQ(ms_to_q32(1500), 3ull << 31);
  // A playout position on the NTP scale keeps its seconds in the high word.
  const uint64_t ntp_ms = 3906250000250ull;
  EXPECT_EQ(ms_to_q32(ntp_ms), (uint64_t(3906250000) << 32) | 0x40000000);
}

TEST(AvSyncState, SwitchesWithTheAudio) {
  using A = av_sync_state_t;
  struct Step {
    uint32_t now;
    bool active;
    A::action_t action;
    uint32_t segments;
  } steps[] = {
      {1000, true, A::switch_off, 3},  // first request: starts with sync off, 3 segments
      {1200, true, A::keep, 3},
      {1301, true, A::keep, 4},  // a segment every 300 ms of active audio
      {1602, true, A::keep, 5},
      {1903, true, A::switch_on, 6},  // more than five: on
      {2204, true, A::keep, 7},
      {2500, false, A::keep, 7},
      {3000, false, A::keep, 0},        // quiet for more than 700 ms: segments forgotten
      {5204, false, A::keep, 0},        // exactly 3000 ms: still on
      {5205, false, A::switch_off, 0},  // more than 3000 ms: off
      {5300, false, A::keep, 0},
      {5400, true, A::keep, 1},
  };
  A s;
  for (const auto& st : steps) {
    EXPECT_EQ(s.on_request(st.now, st.active), st.action) << st.now;
    EXPECT_EQ(s.segments(), st.segments) << st.now;
  }
  EXPECT_TRUE(s.sync_off());
}

}  // namespace
}  // namespace wdn
