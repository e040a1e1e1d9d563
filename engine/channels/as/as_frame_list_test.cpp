// AS frame reassembly on hand-built packets: frame boundaries across the sequence wrap, lost
// and malformed frames, late packets and clock restarts.
#include "engine/channels/as/as_frame_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/channels/as/testing/as_packets.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// `first` and `last` set the frame bounds in element 4, independently of the FU start and end bits
// in `payload`, so a case can make the two disagree.
struct Pkt {
  uint16_t seq;
  uint32_t ts;
  bool first, last;
  uint16_t frame;
  Bytes payload;
};

// The fixed layer, mode, coding and key frame values are the ones Drain expects back in each
// record, lost frames included.
Bytes Build(const Pkt& p) {
  RtpAsFrameInfo info;
  info.frame_start = p.first;
  info.frame_end = p.last;
  info.frame_number = p.frame;
  info.ref_frame_number = uint16_t(p.frame - 1);
  info.key_frame_number = 3;
  info.reference = true;
  info.ref_mode = 1;
  info.layer = 2;
  info.payload_coding = 1;
  return test::BuildASPacket(p.seq, p.ts, info, p.payload);
}

class ASFrameListTest : public ::testing::Test {
 protected:
  ASFrameListTest() : pool_(CSimpleBufferPool::Create(16)) {}
  // list_ is destroyed only after this body, so it must be cleared by hand: its packets have to be
  // back before the count is checked and the pool dropped.
  ~ASFrameListTest() override {
    list_.Clear();
    EXPECT_EQ(pool_->HandedOut(), 0);
    pool_->Drop();
  }
  void Put(const Pkt& p) {
    const Bytes bytes = Build(p);
    ASSERT_FALSE(bytes.empty());
    CSimpleBuffer* b = pool_->GetBuffer(bytes.size());
    std::memcpy(b->Data(), bytes.data(), bytes.size());
    b->SetUsedLength(uint32_t(bytes.size()));
    list_.AddASPacket(b);
    // Gives up the test's own reference; an accepted packet lives on through the list's.
    b->ReleaseBuffer();
  }
  struct Out {
    uint32_t ts;
    bool has_data;
    Bytes nal;
  };
  // Copies the bytes out before the records are released, so the results stay valid after the
  // buffers go back to the pool.
  std::vector<Out> Drain() {
    std::vector<ASFrameRecord> recs;
    list_.DrainASFrames(pool_, &recs);
    std::vector<Out> out;
    for (const ASFrameRecord& r : recs) {
      EXPECT_EQ(r.hasData != 0, r.buffer != nullptr);
      EXPECT_EQ(r.layer, 2);
      EXPECT_EQ(r.refMode, 1);
      EXPECT_EQ(r.coding, 1);
      EXPECT_EQ(r.keyFrameNo, 3);
      EXPECT_EQ(r.refFrameNo, uint16_t(r.frameNo - 1));
      out.push_back({r.timestamp, r.buffer != nullptr,
                     r.buffer ? Bytes(r.buffer->Data(), r.buffer->Data() + r.buffer->UsedLength())
                              : Bytes{}});
    }
    ReleaseASFrameRecords(&recs);
    return out;
  }
  CSimpleBufferPool* pool_;
  ASFrameList list_;
};

TEST_F(ASFrameListTest, FuAFrameAcrossTheSequenceWrapInAnyOrder) {
  Put({1, 0, false, true, 5, {0x7C, 0x45, 3}});  // last fragment first
  Put({65535, 0, true, false, 5, {0x7C, 0x85, 1}});
  EXPECT_TRUE(Drain().empty());  // the middle fragment is still missing
  // Both ends are known by now, so the count is already 3 (1 - 65535 + 1 modulo 65536) and this
  // packet completes the group. The duplicate after it is refused because the group is complete.
  Put({0, 0, false, false, 5, {0x7C, 0x05, 2}});
  Put({0, 0, false, false, 5, {0x7C, 0x05, 2}});  // duplicate
  const auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].nal, (Bytes{0x65, 1, 2, 3}));
  Put({2, 3000, true, true, 6, {0x41, 9}});
  ASSERT_EQ(Drain().size(), 1u);
  EXPECT_EQ(list_.LastDelivered(), 3000u);
}

// The whole frame at 200 is the newest group and complete, so one drain empties the list. The
// frame at 100 leaves a record without data, except when its frame numbers disagree: then it
// vanishes and one record remains.
TEST_F(ASFrameListTest, FramesThatCannotBeRebuilt) {
  struct Case {
    const char* name;
    std::vector<Pkt> packets;  // a frame of timestamp 100, then a whole frame at 200
    bool record;               // whether it leaves as a record without data
  };
  const Case cases[] = {
      {"first fragment lacks the start bit",
       {{1, 100, true, false, 5, {0x7C, 0x05, 1}}, {2, 100, false, true, 5, {0x7C, 0x45, 2}}},
       true},
      {"a non-fragment among fragments",
       {{1, 100, true, false, 5, {0x7C, 0x85, 1}}, {2, 100, false, true, 5, {0x41, 2}}},
       true},
      {"single FU-A without its end bit", {{1, 100, true, true, 5, {0x7C, 0x85, 1}}}, true},
      {"fragments disagree on the frame number",
       {{1, 100, true, false, 5, {0x7C, 0x85, 1}}, {2, 100, false, true, 6, {0x7C, 0x45, 2}}},
       false},
      {"still incomplete when a newer frame waits",
       {{1, 100, true, false, 5, {0x7C, 0x85, 1}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case delivered timestamp 200. Without this reset the packets at 100 would be
    // only 100 ticks behind and refused as late.
    list_.Clear();
    for (const Pkt& p : c.packets) Put(p);
    Put({3, 200, true, true, 7, {0x41, 1}});
    const auto out = Drain();
    ASSERT_EQ(out.size(), c.record ? 2u : 1u);
    if (c.record) {
      EXPECT_EQ(out[0].ts, 100u);
      EXPECT_FALSE(out[0].has_data);
    }
    EXPECT_EQ(out.back().nal, (Bytes{0x41, 1}));
  }
}

TEST_F(ASFrameListTest, OneIncompleteFrameWaitsUntilANewerOneArrives) {
  Put({1, 100, true, false, 5, {0x7C, 0x85, 1}});
  EXPECT_TRUE(Drain().empty());
  // Two groups now wait, so the drain pushes out the older one without data and keeps this one,
  // which its second fragment can still complete.
  Put({3, 200, true, false, 6, {0x7C, 0x85, 1}});  // newer, incomplete too
  auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].has_data);
  EXPECT_EQ(list_.GroupCount(), 1u);
  Put({4, 200, false, true, 6, {0x7C, 0x45, 2}});
  out = Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].nal, (Bytes{0x65, 1, 2}));
}

// Each refused packet must leave no group behind, or the GroupCount checks would see it. The last
// steps probe both sides of the late window: 899999 ticks behind is dropped, exactly 900000 counts
// as a restart.
TEST_F(ASFrameListTest, RefusedAndLatePackets) {
  Put({1, 1000000, true, true, 5, {24, 0, 1, 0x67}});  // aggregation packets never enter
  Put({1, 1000000, true, true, 5, {28}});              // FU-A too short
  Put({1, 1000000, true, true, 5, {}});
  EXPECT_EQ(list_.GroupCount(), 0u);
  Put({1, 1000000, true, true, 5, {0x41, 1}});
  ASSERT_EQ(Drain().size(), 1u);
  Put({2, 1000000, true, true, 6, {0x41, 2}});           // the timestamp already delivered
  Put({3, 1000000 - 899999, true, true, 6, {0x41, 2}});  // late
  EXPECT_EQ(list_.GroupCount(), 0u);
  Put({4, 1000000 - 900000, true, true, 6, {0x41, 3}});  // the sender restarted its clock
  // The restart cleared the delivery mark, and the new group has not been drained yet.
  EXPECT_FALSE(list_.Delivered());
  const auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ts, 100000u);
}

TEST_F(ASFrameListTest, PacketsWithoutElementFourAreRefused) {
  Bytes p = Build({1, 100, true, true, 5, {0x41, 1}});
  EXPECT_TRUE(IsASMediaPacket(p.data(), p.size()));
  // The first byte, 0x80, has the extension bit clear, so there is no place for element 4.
  Bytes plain = {0x80, 99, 0, 1, 0, 0, 0, 100, 0, 0, 0x12, 0x34, 0x41, 1};
  EXPECT_FALSE(IsASMediaPacket(plain.data(), plain.size()));
  p[14] = 0x37;  // element 3 of the same size in place of element 4
  EXPECT_FALSE(IsASMediaPacket(p.data(), p.size()));
  // Cuts the packet one byte after the fixed 12-byte RTP header, inside the extension header.
  EXPECT_FALSE(IsASMediaPacket(p.data(), 13));
}

}  // namespace
}  // namespace Morvia
