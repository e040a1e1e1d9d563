#include "engine/channels/ds/ds_frame_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/channels/ds/testing/ds_packets.h"

namespace Morvia {
namespace {

using test::BuildDSPacket;
using test::DSPacketSpec;

class DSFrameListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ds_release_frame_descs(&out_);
    ds_frame_list_clear(list_);
    EXPECT_EQ(pool_->HandedOut(), 0);
    pool_->Drop();
  }
  // One packet of frame `number` at `ts`.
  void Add(uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload, bool start, bool end,
           uint16_t number = 1, bool independent = false) {
    DSPacketSpec s;
    s.seq = seq;
    s.timestamp = ts;
    s.info.frame_start = start;
    s.info.frame_end = end;
    s.info.frame_number = number;
    s.info.independent = independent;
    AddBytes(BuildDSPacket(s, payload));
  }
  void AddBytes(const std::vector<uint8_t>& bytes) {
    CSimpleBuffer* b = test::ToBuffer(pool_, bytes);
    ds_frame_list_add(list_, b);
    b->ReleaseBuffer();
  }
  void Drain() { ds_frame_list_drain(list_, pool_, &out_); }
  static std::vector<uint8_t> Bytes(const DSFrameDesc& d) {
    if (!d.buffer) return {};
    return {d.buffer->Data(), d.buffer->Data() + d.buffer->UsedLength()};
  }

  CSimpleBufferPool* pool_ = CSimpleBufferPool::Create(16);
  DSFrameList list_;
  std::vector<DSFrameDesc> out_;
};

// FU-A fragments arriving out of order rebuild one NAL unit: F and NRI from the indicator, the
// type from the fragment header; a duplicate is ignored and the frame is taken out once.
TEST_F(DSFrameListTest, FuAFragmentsOutOfOrderRebuildOneNal) {
  const uint8_t indicator = 0x60 | 28, type = 5;
  Add(5, 9000, {indicator, uint8_t(0x80 | type), 1, 2}, true, false);
  Add(7, 9000, {indicator, uint8_t(0x40 | type), 5}, false, true);
  Drain();
  EXPECT_TRUE(out_.empty());
  Add(6, 9000, {indicator, type, 3, 4}, false, false);
  Add(6, 9000, {indicator, type, 3, 4}, false, false);
  Drain();
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(Bytes(out_[0]), (std::vector<uint8_t>{0x65, 1, 2, 3, 4, 5}));
  EXPECT_EQ(out_[0].has_data, 1);
  EXPECT_EQ(list_.EntryCount(), 0u);
  // The same frame again is a straggler of what was taken out.
  Add(6, 9000, {indicator, type, 3, 4}, false, false);
  EXPECT_EQ(list_.EntryCount(), 0u);
}

// A single-NAL frame is copied whole; the descriptor carries elements 3, 5 and 6.
TEST_F(DSFrameListTest, SingleNalFrameCarriesItsElements) {
  DSPacketSpec s;
  s.seq = 100;
  s.timestamp = 1000;
  s.info = {.payload_coding = 2,
            .frame_start = true,
            .frame_end = true,
            .independent = true,
            .reference = true,
            .layer = 3,
            .frame_number = 77,
            .ref_frame_number = 77};
  s.element5 = 2;
  s.source_width = 1280;
  s.source_height = 720;
  AddBytes(BuildDSPacket(s, {0x67, 0x42, 0x00}));
  Drain();
  ASSERT_EQ(out_.size(), 1u);
  const DSFrameDesc& d = out_[0];
  EXPECT_EQ(Bytes(d), (std::vector<uint8_t>{0x67, 0x42, 0x00}));
  EXPECT_EQ(d.timestamp, 1000u);
  EXPECT_EQ(d.frame_number, 77);
  EXPECT_EQ(d.ref_frame_number, 77);
  EXPECT_EQ(d.layer, 3);
  EXPECT_EQ(d.reference, 1);
  EXPECT_EQ(d.independent, 1);
  EXPECT_EQ(d.payload_coding, 2);
  EXPECT_EQ(d.element5, 2);
  EXPECT_EQ(d.source_width, 1280);
  EXPECT_EQ(d.source_height, 720);
}

// Aggregation packets and too-short fragments never enter; packets without element 3 neither.
TEST_F(DSFrameListTest, RefusedPacketsNeverEnter) {
  for (uint8_t type : {24, 25, 26, 27, 29}) Add(1, 90, {type, 0, 2, 0x67, 0x42}, true, true);
  Add(2, 90, {28}, true, true);
  Add(3, 90, {}, true, true);
  RtpHeaderRecord h;
  h.marker_type = 99 << 1;
  std::vector<uint8_t> bare(13);
  size_t n = 0;
  const uint8_t nal = 0x41;
  ASSERT_TRUE(rtp_build_packet(bare.data(), h, bare.size(), nullptr, &nal, 1, &n));
  AddBytes(bare);
  EXPECT_EQ(list_.EntryCount(), 0u);
  Drain();
  EXPECT_TRUE(out_.empty());
}

// Every packet of a multi-packet frame must be an FU-A of the same frame number, with both ends
// marked; otherwise the frame is dropped (inconsistent) or leaves without data.
TEST_F(DSFrameListTest, MultiPacketFramesMustBeWholeFuA) {
  struct Case {
    const char* name;
    std::vector<uint8_t> second;  // payload of the middle packet
    uint16_t second_number;
    bool end_bit;  // E bit on the last fragment
    size_t descs;
    bool has_data;
  } cases[] = {
      {"single NAL in the middle", {0x41, 9, 9}, 1, true, 0, false},
      {"other frame number", {0x7C, 0x05, 9}, 2, true, 0, false},
      {"no end bit", {0x7C, 0x05, 9}, 1, false, 1, false},
      {"whole", {0x7C, 0x05, 9}, 1, true, 1, true},
  };
  uint32_t ts = 3000;
  for (const Case& c : cases) {
    ts += 3000;
    Add(10, ts, {0x7C, 0x85, 1}, true, false);
    Add(11, ts, c.second, false, false, c.second_number);
    Add(12, ts, {0x7C, uint8_t(c.end_bit ? 0x45 : 0x05), 2}, false, true);
    Drain();
    EXPECT_EQ(out_.size(), c.descs) << c.name;
    if (!out_.empty()) {
      EXPECT_EQ(out_[0].buffer != nullptr, c.has_data) << c.name;
    }
    EXPECT_EQ(list_.EntryCount(), 0u) << c.name;
    ds_release_frame_descs(&out_);
  }
}

// With three incomplete entries queued the oldest leaves without data and two stay; a complete
// newest entry takes every entry out, the incomplete ones without data.
TEST_F(DSFrameListTest, IncompleteEntriesLeaveOldestFirst) {
  Add(1, 100, {0x7C, 0x85, 1}, true, false);
  Add(3, 200, {0x7C, 0x85, 1}, true, false);
  Add(5, 300, {0x7C, 0x85, 1}, true, false);
  Drain();
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].timestamp, 100u);
  EXPECT_EQ(out_[0].buffer, nullptr);
  EXPECT_EQ(out_[0].has_data, 0);
  EXPECT_EQ(list_.EntryCount(), 2u);
  ds_release_frame_descs(&out_);
  Add(7, 400, {0x41, 1}, true, true);
  Drain();
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[0].timestamp, 200u);
  EXPECT_EQ(out_[1].timestamp, 300u);
  EXPECT_EQ(out_[2].timestamp, 400u);
  EXPECT_NE(out_[2].buffer, nullptr);
  EXPECT_EQ(list_.EntryCount(), 0u);
}

// Behind the last frame taken out: within 10 s a packet is a straggler; further back the sender
// restarted, the list starts over. Timestamps compare modulo 2^32.
TEST_F(DSFrameListTest, LatePacketsAndRestart) {
  const uint32_t last = 5000;
  Add(1, last, {0x41, 1}, true, true);
  Drain();
  ASSERT_EQ(out_.size(), 1u);
  ds_release_frame_descs(&out_);
  Add(2, last - 899999, {0x41, 1}, true, true);  // wraps below zero: still a straggler
  EXPECT_EQ(list_.EntryCount(), 0u);
  Add(3, last - 990000, {0x41, 2}, true, true);
  EXPECT_FALSE(list_.Delivered());
  Drain();
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].timestamp, last - 990000);
  ds_release_frame_descs(&out_);
  // Newer timestamps across the wrap are new frames.
  Add(4, last - 990000 + 3000, {0x41, 3}, true, true);
  Drain();
  ASSERT_EQ(out_.size(), 1u);
}

// Entries are ordered by timestamp and packets by sequence number across their wraps.
TEST_F(DSFrameListTest, OrderAcrossWraps) {
  const uint32_t t0 = 0xFFFFFF00u;
  Add(0xFFFF, t0 + 0x200, {0x7C, 0x85, 2}, true, false);  // second frame, across the wrap
  Add(0xFFFD, t0, {0x41, 1}, true, true);
  Add(0x0000, t0 + 0x200, {0x7C, 0x45, 3}, false, true);
  Drain();
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0].timestamp, t0);
  EXPECT_EQ(out_[1].timestamp, t0 + 0x200);
  EXPECT_EQ(Bytes(out_[1]), (std::vector<uint8_t>{0x65, 2, 3}));
}

}  // namespace
}  // namespace Morvia
