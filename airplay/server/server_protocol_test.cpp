// The protocol contexts' rules: one AirTunes context with its mirroring connection, AirPlay
// contexts with a candidate reverse channel, and what each close keeps.
#include "airplay/server/server_protocol.h"

#include <gtest/gtest.h>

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

TEST_F(Contexts, AirPlayCandidateReverseChannelAndCloses) {
  p.create_airplay_context(t(1), info);
  p.create_airplay_context(t(2), info);  // the candidate reverse channel of the first
  p.create_airplay_context(t(3), info);  // a new session
  EXPECT_EQ(p.airplay_count(), 2u);
  EXPECT_EQ(p.find_engine(t(1)), p.find_engine(t(2)));
  EXPECT_NE(p.find_engine(t(3)), p.find_engine(t(1)));
  p.destroy_context(t(1));  // marked closed, the session stays
  EXPECT_EQ(p.airplay_count(), 2u);
  EXPECT_NE(p.find_engine(t(2)), nullptr);
  EXPECT_EQ(p.find_engine(t(1)), nullptr);
  p.destroy_context(t(2));
  EXPECT_EQ(p.airplay_count(), 1u);
  p.destroy_context(t(3));
  EXPECT_EQ(p.airplay_count(), 0u);
}

TEST_F(Contexts, MediaLookupsOfUnknownConnectionsDoNothing) {
  EXPECT_EQ(p.on_audio_packet(t(7), nullptr, 0), -1);
  EXPECT_EQ(p.on_mirror_data(t(7), nullptr, 0), -1);
}

}  // namespace
