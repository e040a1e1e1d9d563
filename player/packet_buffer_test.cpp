/*
 * Exercises the packet buffer through its public functions: argument limits, sizing, play order,
 * replays, late drops, the 16-bit wrap, flushing on overlap, and recovery from Opus and SILK
 * redundancy. The fixture owns the memory and the buffer laid over it, and its helpers insert a
 * packet, search for one and take it out. Tests that need another layout call init again, which
 * starts over with an empty buffer.
 */
#include "player/packet_buffer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "player/test_media.h"

namespace ns_liveplay {
namespace {

class PacketBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { init(113, 50); }
  // Scales bytes and packets by the same factor: type 113 with mult 50 gives 600 slots and 168000
  // payload bytes. The uint64_t storage provides the alignment slot_time needs.
  void init(int32_t pt, int mult) {
    int32_t bytes = 0, packets = 0;
    PacketBufferDefaultSize(pt, &bytes, &packets);
    memory_.assign(size_t(mult) * bytes / 8 + 8, 0);
    ASSERT_EQ(PacketBufferInit(memory_.data(), &pb_, mult * packets, mult * bytes / 2), 0);
  }
  // Fills the payload with the low byte of seq, which lbrr_stub uses to recognise packet 50. The
  // default type 10 triggers no recovery, so an accepted insert adds exactly one packet.
  int32_t insert(uint16_t seq, int32_t pt = 10, int32_t length = 40, uint64_t time = 1000) {
    std::vector<uint8_t> payload(static_cast<size_t>(length), static_cast<uint8_t>(seq));
    PacketRecord r;
    r.payload_type = pt;
    r.sequence_number = seq;
    r.time = time;
    r.payload = payload.data();
    r.length = length;
    return PacketBufferInsert(&pb_, &r, &flushed_);
  }
  // Not a pure lookup: the search also discards packets that are late for expected.
  int32_t next(int32_t expected) {
    uint64_t time;
    int32_t slot, pt;
    EXPECT_EQ(PacketBufferFindNext(&pb_, expected, &time, &slot, &pt), 0);
    return slot;
  }
  uint16_t take(int32_t expected) {
    int32_t slot = next(expected);
    EXPECT_GE(slot, 0);
    uint8_t buf[8000];
    PacketRecord out;
    out.payload = buf;
    EXPECT_EQ(PacketBufferExtract(&pb_, slot, &out), 0);
    return out.sequence_number;
  }

  std::vector<uint64_t> memory_;
  PacketBuffer pb_;
  int32_t flushed_ = 0;
};

TEST(PacketBufferInit, RefusesBadArguments) {
  std::vector<uint64_t> mem(4096);
  PacketBuffer pb;
  EXPECT_EQ(PacketBufferInit(mem.data(), &pb, 1, 8000), kPbBadInit);
  EXPECT_EQ(PacketBufferInit(mem.data(), &pb, 6001, 8000), kPbBadInit);
  EXPECT_EQ(PacketBufferInit(mem.data(), &pb, 2, 149), kPbBadInit);
  EXPECT_EQ(PacketBufferInit(nullptr, &pb, 2, 8000), kPbBadInit);
  EXPECT_EQ(PacketBufferInit(mem.data(), &pb, 600, 3000), kPbBadInit);  // no room left for payloads
  // The smallest accepted size: 2 slots take 24 words and leave 126.
  EXPECT_EQ(PacketBufferInit(mem.data(), &pb, 2, 150), 0);
  PacketBuffer none;
  PacketRecord r;
  EXPECT_EQ(PacketBufferExtract(&none, 0, &r), kPbNotInit);
  // The last accepted call gave pb two slots, so index 2 is the first one out of range.
  EXPECT_EQ(PacketBufferExtract(&pb, 2, &r), kPbBadSlot);
  EXPECT_EQ(PacketBufferExtract(&pb, 0, &r), kPbEmptySlot);
}

TEST(PacketBufferInit, DefaultSizesGiveFiftyTimesTheLargestPayload) {
  struct row {
    int32_t pt, largest, packets;
  };
  for (row r : {row{10, 20160, 15}, row{112, 1200, 12}, row{113, 3360, 12}, row{110, 800, 10},
                row{99, 1024, 20}}) {
    int32_t bytes = 0, packets = 0;
    PacketBufferDefaultSize(r.pt, &bytes, &packets);
    EXPECT_EQ(packets, r.packets);
    std::vector<uint64_t> mem(size_t(50) * bytes / 8 + 1);
    PacketBuffer pb;
    // The size is in 16-bit words, so 25 * bytes means 50 * bytes in bytes. For type 110 that is
    // 52000; 500 slots take 12000 and leave 40000, which is 50 * 800.
    ASSERT_EQ(PacketBufferInit(mem.data(), &pb, 50 * packets, 25 * bytes), 0);
    EXPECT_EQ(pb.payload_words * 2, 50 * r.largest) << r.pt;
  }
}

TEST_F(PacketBufferTest, PlaysInSequenceOrderAndRefusesReplays) {
  ASSERT_EQ(insert(7), 0);
  ASSERT_EQ(insert(5), 0);
  ASSERT_EQ(insert(6), 0);
  EXPECT_EQ(take(5), 5);
  EXPECT_EQ(insert(5), -1);  // its number is still recorded in the emptied slot
  EXPECT_EQ(take(6), 6);
  EXPECT_EQ(take(7), 7);
  EXPECT_EQ(pb_.packet_count, 0);
}

TEST_F(PacketBufferTest, DropsLatePackets) {
  ASSERT_EQ(insert(90), 0);
  ASSERT_EQ(insert(102), 0);
  // The search drops 90, then 102 is extracted; each step lowers packet_count by one.
  EXPECT_EQ(take(101), 102);
  EXPECT_EQ(pb_.late_count, 1);
  EXPECT_EQ(pb_.packet_count, 0);
}

TEST_F(PacketBufferTest, OrderSurvivesTheSixteenBitWrap) {
  for (uint16_t s : {uint16_t(1), uint16_t(0), uint16_t(65535), uint16_t(65534)})
    ASSERT_EQ(insert(s), 0);
  EXPECT_EQ(PacketBufferLowestSequence(&pb_), 65534);
  EXPECT_EQ(take(65534), 65534);
  EXPECT_EQ(take(65535), 65535);
  EXPECT_EQ(take(65536), 0);  // the channel passes last + 1 computed in 32 bits
  EXPECT_EQ(take(1), 1);
}

TEST_F(PacketBufferTest, AcceptsSequenceZeroFirst) {
  EXPECT_EQ(insert(0), 0);
  EXPECT_EQ(take(0), 0);
  // Taking 0 out leaves it recorded, so the second insert succeeds only because of this flush.
  PacketBufferFlush(&pb_);
  EXPECT_EQ(insert(0), 0);
}

TEST_F(PacketBufferTest, OverlappingTheOldestPayloadFlushes) {
  init(99, 1);  // 1024 payload bytes, 20 slots
  ASSERT_EQ(insert(1, 99, 400), 0);
  ASSERT_EQ(insert(2, 99, 400), 0);
  EXPECT_EQ(take(1), 1);
  // The 400 bytes end right where packet 2 begins, so nothing has to be flushed.
  ASSERT_EQ(insert(3, 99, 400), 0);  // wraps to the start, where packet 1 was
  EXPECT_EQ(flushed_, 0);
  ASSERT_EQ(insert(4, 99, 400), 0);  // would overwrite packet 2
  EXPECT_EQ(flushed_, 1);
  EXPECT_EQ(pb_.packet_count, 1);
  // The flush sent insertion back to slot 0, where packet 4 now lies.
  EXPECT_EQ(next(4), 0);
}

// Opus frames from libopus in SILK mode; FEC flags the LBRR data of each later frame.
std::vector<std::vector<uint8_t>> opus_packets(bool fec, int count) {
  return test::encode_opus(true, 32000, fec, count);
}

TEST(OpusFec, DetectsInBandRedundancy) {
  int with = 0;
  for (const auto& p : opus_packets(true, 20))
    with += OpusPacketHasFec(p.data(), int32_t(p.size()));
  // Asks for 15 of 20, so a few packets may come without redundancy.
  EXPECT_GE(with, 15);
  for (const auto& p : opus_packets(false, 20))
    EXPECT_EQ(OpusPacketHasFec(p.data(), int32_t(p.size())), 0);
  EXPECT_EQ(OpusPacketHasFec(nullptr, 10), 0);
  const uint8_t celt[] = {0x80, 1, 2, 3};
  EXPECT_EQ(OpusPacketHasFec(celt, 4), 0);
}

TEST_F(PacketBufferTest, OpusGapIsFilledFromTheNextPacket) {
  auto packets = opus_packets(true, 21);
  const auto& p20 = packets[20];
  // A precondition: without the flag no copy would be made, and the checks below would fail for a
  // different reason.
  ASSERT_EQ(OpusPacketHasFec(p20.data(), int32_t(p20.size())), 1);
  std::vector<uint8_t> bytes = p20;
  PacketRecord r;
  r.payload_type = 113;
  r.sequence_number = 20;
  r.time = 500;
  r.payload = bytes.data();
  r.length = int32_t(bytes.size());
  ASSERT_EQ(PacketBufferInsert(&pb_, &r, &flushed_), 0);
  EXPECT_EQ(pb_.packet_count, 2);
  // The copy is stored under 19, at distance 0, ahead of the real packet at distance 1.
  int32_t slot = next(19);
  uint8_t buf[4000];
  PacketRecord out;
  out.payload = buf;
  ASSERT_EQ(PacketBufferExtract(&pb_, slot, &out), 0);
  EXPECT_EQ(out.sequence_number, 19);
  EXPECT_EQ(out.redundancy_level, 1);
  EXPECT_EQ(out.time, 480u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + out.length), p20);
}

int lbrr_stub(const uint8_t* payload, int32_t length, int32_t offset, uint8_t* out,
              int16_t* out_length) {
  // Packet 50 carries a 10-byte redundant copy for each offset; the others none.
  for (int i = 0; i < 10; ++i) out[i] = uint8_t(payload[0] + 100 * offset);
  *out_length = length > 0 && payload[0] == 50 ? 10 : 0;
  return 0;
}

TEST_F(PacketBufferTest, SilkRedundancyRecreatesTwoLostPacketsAndYieldsToTheReal) {
  init(112, 50);
  PacketBufferSetLbrrSearch(lbrr_stub);
  // Copies for 49 and 48 go in first, then packet 50 itself, which makes three.
  ASSERT_EQ(insert(50, 112, 30, 1000), 0);
  EXPECT_EQ(pb_.packet_count, 3);
  ASSERT_EQ(insert(49, 112, 30, 980), 0);  // replaces the level-1 copy
  EXPECT_EQ(pb_.packet_count, 3);
  uint8_t buf[2000];
  PacketRecord out;
  out.payload = buf;
  // The copy two places back is dated 2 * 20 earlier than packet 50: 1000 - 40 = 960.
  ASSERT_EQ(PacketBufferExtract(&pb_, next(48), &out), 0);
  EXPECT_EQ(out.sequence_number, 48);
  EXPECT_EQ(out.redundancy_level, 2);
  EXPECT_EQ(out.time, 960u);
  ASSERT_EQ(PacketBufferExtract(&pb_, next(49), &out), 0);
  EXPECT_EQ(out.sequence_number, 49);
  EXPECT_EQ(out.redundancy_level, 0);
  // The stub's copy had 10 bytes, so 30 shows that the real packet took its place.
  EXPECT_EQ(out.length, 30);
  // The search function is shared by the whole process and would stay set for tests that run
  // later.
  PacketBufferSetLbrrSearch(nullptr);
}

}  // namespace
}  // namespace ns_liveplay
