#include "airplay/audio/rtp_packet.h"
#include "airplay/audio/rtp_timing.h"

#include <gtest/gtest.h>

#include <vector>

using namespace bd_air;

namespace {

using bytes = std::vector<uint8_t>;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bytes audio_packet(uint16_t seq, uint32_t ts, size_t payload = 16) {
  bytes p(12 + payload, 0);
  p[0] = 0x80;
  p[1] = 0x60;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  put32(&p[4], ts);
  return p;
}

bytes sync_packet(uint32_t rtp, uint64_t unix_ms, uint32_t next) {
  bytes p(20, 0);
  p[0] = 0x90;
  p[1] = 0xD4;
  put32(&p[4], rtp);
  const uint64_t ntp_seconds = unix_ms / 1000 + 2208988800ULL;
  const uint64_t fraction = ((unix_ms % 1000) << 32) / 1000 + 1;
  put32(&p[8], static_cast<uint32_t>(ntp_seconds));
  put32(&p[12], static_cast<uint32_t>(fraction));
  put32(&p[16], next);
  return p;
}

TEST(RtpPacket, PayloadOffsetHonoursCsrcAndExtension) {
  bytes p = audio_packet(1, 2, 40);
  EXPECT_EQ(rtp_payload_offset(p.data(), p.size()), 12);
  p[0] = 0x82;  // two CSRC
  EXPECT_EQ(rtp_payload_offset(p.data(), p.size()), 20);
  p[0] = 0x91;  // one CSRC and an extension of 2 words
  p[16 + 3] = 2;
  EXPECT_EQ(rtp_payload_offset(p.data(), p.size()), 12 + 4 + 4 + 8);
  p[16 + 3] = 10;  // extension runs past the end
  EXPECT_EQ(rtp_payload_offset(p.data(), p.size()), -1);
  p[0] = 0x8F;
  EXPECT_EQ(rtp_payload_offset(p.data(), 40), -1);
  EXPECT_EQ(rtp_payload_offset(p.data(), 11), -1);
  EXPECT_EQ(rtp_payload_offset(nullptr, 20), -1);
}

TEST(RtpTiming, NtpToUnixMilliseconds) {
  EXPECT_EQ(ntp_to_unix_ms(true, 0x80000000u, 2208988800u + 1700000000u), 1700000000500LL);
  EXPECT_EQ(ntp_to_unix_ms(false, 0, 3), 3000);
  EXPECT_EQ(ntp_to_unix_ms(false, 0x40000000u, 0), 250);
}

TEST(RtpTiming, ClassifiesAndTimesPackets) {
  rtp_timing_t timing;
  bytes audio = audio_packet(5, 1000);
  EXPECT_EQ(timing.classify_rtp(audio.data(), audio.size()), 0);  // clock rate unknown
  timing.set_clock_rate(44100);

  // No sync point yet: time 0.
  EXPECT_EQ(timing.classify_rtp(audio.data(), audio.size()), 96);
  EXPECT_EQ(timing.packet_sequence(), 5);
  EXPECT_EQ(timing.packet_time(), 0);

  // One sync point.
  const uint64_t t0 = 1700000000000ULL;
  bytes sync = sync_packet(44100, t0, 44100 + 352);
  EXPECT_EQ(timing.classify_rtp(sync.data(), sync.size()), 84);
  EXPECT_EQ(timing.sync_count(), 1);
  audio = audio_packet(6, 44100 + 352 + 441);
  timing.classify_rtp(audio.data(), audio.size());
  EXPECT_EQ(timing.packet_time(), static_cast<int64_t>(t0) + 18);  // (352 + 441) / 44.1 = 17.98

  // Before the sync point's next packet: carried on from the last packet.
  audio = audio_packet(7, 44100 + 352 + 441 - 4410);
  timing.classify_rtp(audio.data(), audio.size());
  EXPECT_EQ(timing.packet_time(), static_cast<int64_t>(t0) + 18 - 100);

  // Two sync points: the newer one serves packets at or after its next timestamp.
  sync = sync_packet(88200, t0 + 1003, 88200 + 352);
  timing.classify_rtp(sync.data(), sync.size());
  EXPECT_EQ(timing.sync_count(), 2);
  audio = audio_packet(8, 88200 + 352);
  timing.classify_rtp(audio.data(), audio.size());
  EXPECT_EQ(timing.packet_time(), static_cast<int64_t>(t0) + 1003 + 8);
  audio = audio_packet(9, 44100 + 352 + 44100 / 2);
  timing.classify_rtp(audio.data(), audio.size());
  EXPECT_EQ(timing.packet_time(), static_cast<int64_t>(t0) + 508);

  // A third sync point pushes the oldest out.
  sync = sync_packet(132300, t0 + 2000, 132300 + 352);
  timing.classify_rtp(sync.data(), sync.size());
  EXPECT_EQ(timing.sync_count(), 2);

  // Short packets: sync ignored, audio dropped.
  bytes short_sync(sync.begin(), sync.begin() + 19);
  EXPECT_EQ(timing.classify_rtp(short_sync.data(), short_sync.size()), 84);
  EXPECT_EQ(timing.sync_count(), 2);
  EXPECT_EQ(timing.classify_rtp(audio.data(), 11), -1);
  EXPECT_EQ(timing.classify_rtp(audio.data(), 3), -1);

  timing.reset();
  EXPECT_EQ(timing.sync_count(), 0);
  audio = audio_packet(10, 5);
  timing.classify_rtp(audio.data(), audio.size());
  EXPECT_EQ(timing.packet_time(), 0);
}

TEST(RtpTiming, TimestampWrapKeepsCounting) {
  rtp_timing_t timing;
  timing.set_clock_rate(44100);
  const uint64_t t0 = 1700000000000ULL;
  const uint32_t base = 0xFFFFFFFFu - 44100;  // one second before the wrap
  bytes sync = sync_packet(base, t0, base + 352);
  timing.classify_rtp(sync.data(), sync.size());
  // Two seconds later the timestamp has wrapped past zero.
  const uint32_t later = base + 2 * 44100;
  ASSERT_LT(later, base);
  bytes audio = audio_packet(1, later);
  timing.classify_rtp(audio.data(), audio.size());
  EXPECT_EQ(timing.packet_time(), static_cast<int64_t>(t0) + 2000);

  // Second sync point past the wrap; a packet after it uses it.
  sync = sync_packet(later, t0 + 2000, later + 352);
  timing.classify_rtp(sync.data(), sync.size());
  audio = audio_packet(2, later + 352 + 4410);
  timing.classify_rtp(audio.data(), audio.size());
  EXPECT_EQ(timing.packet_time(), static_cast<int64_t>(t0) + 2000 + 108);
}

}  // namespace

namespace {

// The delay a sync packet asks for is the distance from the timestamp due now to the next one;
// before the first sync packet, and after one that asks for no plausible delay, the delay stays
// what was asked before (2 s at first): never none.
TEST(RtpTiming, LatencyComesFromTheLastSyncPacketThatAsksForOne) {
  rtp_timing_t timing;
  timing.set_clock_rate(44100);
  EXPECT_EQ(timing.latency_ms(), 2000u) << "no sync packet yet";
  const uint64_t t0 = 1700000000000ULL;
  struct Case {
    uint32_t rtp, next, want;
  };
  const Case cases[] = {{1000, 1000 + 88200, 2000},
                        {5000, 5000 + 11025, 250},
                        {0xFFFFFFFFu - 100, 88100, 2000},
                        {5000, 5000 + 11025, 250},
                        {5000, 5000, 250},
                        {5000, 4000, 250},
                        {0, 44100 * 11, 250},
                        {7000, 7000 + 44100 * 10, 10000}};
  for (const Case& c : cases) {
    const bytes sync = sync_packet(c.rtp, t0, c.next);
    timing.classify_rtp(sync.data(), sync.size());
    EXPECT_EQ(timing.latency_ms(), c.want) << c.rtp << " " << c.next;
  }
  timing.reset();
  EXPECT_EQ(timing.latency_ms(), 2000u) << "a new stream";
}

}  // namespace
