/*
 * Tests the send path from NAL unit to RTP packets and on to FEC. The fixture owns a pool and two
 * packet lists; a test packetizes a patterned unit into list_, reads header, extension and payload
 * back from the buffers, and rebuilds the unit to compare it byte for byte. The FEC tests feed the
 * same list to FecSendHooks, and one of them passes the result through the receiver with packets
 * left out. Pools with a fixed limit show what is left behind when buffers run out part way.
 */
#include "engine/send/video_packetizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "engine/channels/rtp/fec_receiver.h"
#include "engine/channels/rtp/fec_send.h"
#include "engine/core/video_frame.h"
#include "engine/send/as_packetizer.h"
#include "engine/send/fec_hooks.h"
#include "engine/send/testing/capped_pool.h"

namespace Morvia {
namespace {

// The pattern steps by 7 and repeats only after 256 bytes, so a piece that is lost, doubled or out
// of place shows in the comparison. The first byte is overwritten with the NAL header, so size
// must be at least 1.
std::vector<uint8_t> Nal(size_t size, uint8_t header = 0x65) {
  std::vector<uint8_t> n(size);
  for (size_t i = 0; i < size; ++i) n[i] = uint8_t(i * 7 + 3);
  n[0] = header;
  return n;
}

class PacketizerTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = CSimpleBufferPool::Create(16); }
  void TearDown() override {
    // The lists give back their references before the pool itself is dropped.
    ReleasePacketList(&list_);
    ReleasePacketList(&fec_);
    pool_->Drop();
  }
  // Reads the frame info from extension element 3 of packet i. If the element is missing the test
  // is marked failed and the default record comes back, so the caller's own checks still run.
  RtpFrameInfo Info(size_t i) const {
    size_t es = 0;
    const uint8_t* e = rtp_find_element(list_[i]->UsedLength(), list_[i]->Data(), 3, &es);
    RtpFrameInfo info;
    EXPECT_TRUE(rtp_hdrext_id3_is_valid(e, es));
    if (e) rtp_hdrext_read_id3(e, &info);
    return info;
  }
  const uint8_t* Payload(size_t i, size_t* len) const {
    *len = rtp_payload_length(list_[i]->UsedLength(), list_[i]->Data());
    return rtp_get_payload(list_[i]->UsedLength(), list_[i]->Data());
  }
  // The NAL rebuilt from the FU-A payloads (or the one single-NAL payload).
  std::vector<uint8_t> Reassemble() const {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < list_.size(); ++i) {
      size_t len = 0;
      const uint8_t* p = Payload(i, &len);
      // A payload whose type is not FU-A is a whole unit and replaces whatever was gathered.
      if ((p[0] & 0x1F) != kFuA) {
        out.assign(p, p + len);
        continue;
      }
      // An FU-A unit's header byte is not sent as such. It is put together again at the start
      // packet: 0x7C gives the top bits 0x60, the FU header 0x85 gives type 5, together 0x65. The
      // two FU bytes themselves are then left out of the copy.
      if (p[1] & 0x80) out.push_back(uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
      out.insert(out.end(), p + 2, p + len);
    }
    return out;
  }
  CSimpleBufferPool* pool_ = nullptr;
  RtpPacketList list_, fec_;
};

TEST_F(PacketizerTest, SmallBasePictureSplit) {
  VideoPacketizer p;
  p.Init(0x1234);
  const std::vector<uint8_t> nal = Nal(3000);
  VideoPacketRecord r;
  r.data = nal.data();
  r.size = uint32_t(nal.size());
  r.baseLayer = 1;
  r.timestamp = 9000;
  p.Packetize(r, pool_, &list_, true);
  ASSERT_EQ(list_.size(), 5u);
  // 3000 bytes would make 6 packets of 500, and the cap makes them 5. The header byte travels in
  // the FU bytes, so 2999 bytes are shared out: four packets of 600 and one of 599, each with two
  // FU bytes in front.
  const size_t parts[5] = {600, 600, 600, 600, 599};
  for (size_t i = 0; i < 5; ++i) {
    size_t len = 0;
    const uint8_t* pl = Payload(i, &len);
    EXPECT_EQ(len, parts[i] + 2);
    EXPECT_EQ(pl[0], 0x7C);  // NRI of 0x65, FU-A
    EXPECT_EQ(pl[1], MakeFuHeader(i == 0, i == 4, 5));
    EXPECT_EQ(rtp_get_marker(list_[i]->Data()), i == 4);
    EXPECT_EQ(rtp_get_payload_type(list_[i]->Data()), 98);
    EXPECT_EQ(rtp_get_timestamp(list_[i]->Data()), 9000u);
    EXPECT_EQ(rtp_get_ssrc(list_[i]->Data()), 0x1234u);
    EXPECT_EQ(Info(i).frame_start, i == 0);
    EXPECT_EQ(Info(i).frame_end, i == 4);
    EXPECT_TRUE(Info(i).reference);
  }
  EXPECT_EQ(Reassemble(), nal);
  // Without the split allowance: ceil(3000 / 1200) = 3.
  p.Packetize(r, pool_, &list_, false);
  EXPECT_EQ(list_.size(), 3u);
  EXPECT_EQ(Reassemble(), nal);
}

TEST_F(PacketizerTest, SinglePacketAndAnnexBUnits) {
  VideoPacketizer p;
  p.Init(1);
  // Exactly the maximum payload, so the unit still goes as one packet without FU bytes.
  const std::vector<uint8_t> nal = Nal(1200);
  VideoPacketRecord r;
  r.data = nal.data();
  r.size = 1200;
  r.hasClass = 1;
  r.classCount = 2;
  r.classes[0] = 3;
  r.classes[1] = 15;
  r.fecClass = 5;
  r.idr = 1;
  r.keyPicture = 1;
  r.spatialLayer = 2;
  r.picId = 77;
  r.picId2 = 76;
  r.rotation = 3;
  r.keyIndex = 2;
  // The split is allowed here but the record is not a base layer, so it stays at one packet; as a
  // base layer 1200 bytes would become three.
  p.Packetize(r, pool_, &list_, true);
  ASSERT_EQ(list_.size(), 1u);
  EXPECT_TRUE(rtp_get_marker(list_[0]->Data()));
  const RtpFrameInfo info = Info(0);
  EXPECT_TRUE(info.fec_protected);
  // A lone packet both opens and closes its FEC group.
  EXPECT_TRUE(info.fec_block_start);
  EXPECT_TRUE(info.fec_block_end);
  EXPECT_EQ(info.fec_level, 5);
  EXPECT_EQ(info.payload_coding, 2);
  EXPECT_TRUE(info.independent);
  // aux_flag carries keyPicture, and the line above checks idr as independent; each record field
  // is followed to its place in the extension.
  EXPECT_TRUE(info.aux_flag);
  EXPECT_EQ(info.layer, 2);
  EXPECT_EQ(info.frame_number, 77);
  EXPECT_EQ(info.ref_frame_number, 76);
  size_t es = 0;
  const uint8_t* e1 = rtp_find_element(list_[0]->UsedLength(), list_[0]->Data(), 1, &es);
  uint8_t classes[15];
  ASSERT_TRUE(rtp_hdrext_id1_is_valid(e1, es));
  EXPECT_EQ(rtp_hdrext_read_id1(e1, classes), 2);
  EXPECT_EQ(classes[1], 15);
  const uint8_t* e5 = rtp_find_element(list_[0]->UsedLength(), list_[0]->Data(), 5, &es);
  ASSERT_TRUE(rtp_hdrext_id5_is_valid(e5, es));
  EXPECT_EQ(rtp_hdrext_get_id5_value(e5), 3);
  EXPECT_EQ(Reassemble(), nal);

  // A whole Annex B picture: FU indicator 0x1C, FU type 0, and the unit back unchanged.
  std::vector<uint8_t> unit = {0, 0, 0, 1, 0x67};
  const std::vector<uint8_t> body = Nal(2500);
  unit.insert(unit.end(), body.begin(), body.end());
  r.data = unit.data();
  r.size = uint32_t(unit.size());
  p.Packetize(r, pool_, &list_, false);
  // 5 + 2500 = 2505 bytes, three packets at 1200 each. The unit's first byte is 0, so it is
  // treated as a header with NRI 0 and type 0, and the start codes inside travel as plain data.
  ASSERT_EQ(list_.size(), 3u);
  size_t len;
  EXPECT_EQ(Payload(0, &len)[0], 0x1C);
  EXPECT_EQ(Payload(0, &len)[1] & 0x1F, 0);
  EXPECT_EQ(Reassemble(), unit);
  // Sequence numbers run on from packet to packet.
  EXPECT_EQ(uint16_t(rtp_get_sequence_number(list_[2]->Data()) -
                     rtp_get_sequence_number(list_[0]->Data())),
            2);
}

// With the default group size of 64, a picture is split into as few groups as hold it, and these
// are made as even as possible with the longer ones first: 130 packets need 3 groups, 44 + 43 +
// 43, and 70 need 2 of 35 instead of 64 + 6.
TEST_F(PacketizerTest, FecGroups) {
  struct Case {
    uint32_t packets;
    std::vector<uint32_t> group_sizes;
  } cases[] = {{70, {35, 35}}, {129, {43, 43, 43}}, {130, {44, 43, 43}}, {64, {64}}};
  VideoPacketizer p;
  p.Init(1);
  for (const Case& c : cases) {
    // Whole multiples of 1200 bytes give exactly the wanted number of packets.
    const std::vector<uint8_t> nal = Nal(c.packets * 1200);
    VideoPacketRecord r;
    r.data = nal.data();
    r.size = uint32_t(nal.size());
    r.hasClass = 1;
    r.classCount = 1;
    p.Packetize(r, pool_, &list_, false);
    ASSERT_EQ(list_.size(), c.packets);
    std::vector<uint32_t> sizes;
    uint32_t run = 0;
    for (size_t i = 0; i < list_.size(); ++i) {
      const RtpFrameInfo info = Info(i);
      // run is 0 only just after a group has closed, so this demands a start flag there and
      // nowhere else. A group that never closes adds no size, and the comparison after the loop
      // fails.
      EXPECT_EQ(info.fec_block_start, run == 0) << c.packets << " packet " << i + 1;
      ++run;
      if (info.fec_block_end) {
        sizes.push_back(run);
        run = 0;
      }
    }
    EXPECT_EQ(sizes, c.group_sizes) << c.packets;
    EXPECT_EQ(Reassemble(), nal);
  }
}

TEST(VideoPacketizerStart, SequenceStartsAreRandom) {
  std::set<uint16_t> starts;
  for (int i = 0; i < 8; ++i) {
    VideoPacketizer p;
    p.Init(1);
    starts.insert(p.Sequence());
  }
  // Eight draws of 16 bits are all equal by chance about once in 2^112 runs, so the test does not
  // fail at random.
  EXPECT_GT(starts.size(), 1u);
}

TEST_F(PacketizerTest, SecondGenerationLayer) {
  VideoPacketizer2 p;
  p.Init(96, 5);
  const std::vector<uint8_t> a = Nal(20, 0x67), b = Nal(3000, 0x65), c = Nal(100, 0x06);
  const uint8_t* nals[3] = {a.data(), b.data(), c.data()};
  const uint32_t sizes[3] = {20, 3000, 100};
  p.PacketizeLayer({3, nals, sizes, 4500}, pool_, &list_);
  // 20 and 100 bytes fit one packet each; 3000 bytes need three at 1400. The marker may stand only
  // on the fifth packet, although the second unit also ends a run of fragments.
  ASSERT_EQ(list_.size(), 1u + 3u + 1u);
  for (size_t i = 0; i < list_.size(); ++i) {
    EXPECT_EQ(rtp_get_marker(list_[i]->Data()), i + 1 == list_.size());
    EXPECT_EQ(rtp_get_payload_type(list_[i]->Data()), 96);
    EXPECT_EQ(rtp_get_timestamp(list_[i]->Data()), 4500u);
    size_t es = 0;
    EXPECT_EQ(rtp_get_extension(list_[i]->UsedLength(), list_[i]->Data(), &es), nullptr);
  }
  size_t len = 0;
  // Packet 0 is the whole first unit, so packet 1 is the first fragment of the 3000-byte one.
  EXPECT_EQ(Payload(1, &len)[1], MakeFuHeader(true, false, 5));
  EXPECT_EQ(len, 1000u + 2u);  // 2999 bytes over 3 packets: 1000, 1000, 999

  // An empty entry at the end leaves the marker on the last packet that was made.
  const uint8_t* tail[3] = {a.data(), b.data(), nullptr};
  const uint32_t tail_sizes[3] = {20, 3000, 0};
  // The same list is passed again without being released: PacketizeLayer gives back the old
  // packets first.
  p.PacketizeLayer({3, tail, tail_sizes, 9000}, pool_, &list_);
  ASSERT_EQ(list_.size(), 4u);
  for (size_t i = 0; i < list_.size(); ++i)
    EXPECT_EQ(rtp_get_marker(list_[i]->Data()), i == 3) << i;
}

// Wherever the pool runs dry, the layer fails whole and takes no sequence number; once buffers
// are there again the next layer goes out as if the failed one never was.
TEST(VideoPacketizer2Pool, ALayerFailsWholeWhereverThePoolRunsDry) {
  const std::vector<uint8_t> a = Nal(20, 0x67), b = Nal(3000, 0x65), c = Nal(100, 0x06);
  const uint8_t* nals[3] = {a.data(), b.data(), c.data()};
  const uint32_t sizes[3] = {20, 3000, 100};  // 1 + 3 + 1 packets
  // The limits stop the layer in different places: 0 at the first unit, 1 before the first
  // fragment of the second, 2 and 3 among its fragments, 4 at the last unit.
  for (int32_t limit = 0; limit < 5; ++limit) {
    auto* pool = test::CappedBufferPool::Create(limit);
    VideoPacketizer2 p;
    p.Init(96, 5);
    const uint16_t start = p.Sequence();
    RtpPacketList list;
    p.PacketizeLayer({3, nals, sizes, 4500}, pool, &list);
    EXPECT_TRUE(list.empty()) << "limit " << limit;
    EXPECT_EQ(p.Sequence(), start) << "limit " << limit;
    // An empty list alone would not show a lost reference; the pool's own count does.
    EXPECT_EQ(pool->HandedOut(), 0) << "limit " << limit;
    pool->SetLimit(5);
    p.PacketizeLayer({3, nals, sizes, 9000}, pool, &list);
    EXPECT_EQ(list.size(), 5u) << "limit " << limit;
    if (!list.empty()) {
      // Sequence() is the last number used, so the first packet after a fresh Init, or after a
      // failed layer, carries start + 1. The cast covers a random start of 65535, which goes on to
      // 0.
      EXPECT_EQ(rtp_get_sequence_number(list.front()->Data()), uint16_t(start + 1));
      EXPECT_TRUE(rtp_get_marker(list.back()->Data()));
    }
    ReleasePacketList(&list);
    pool->Drop();
  }
}

TEST(FecHooks, LossLevel) {
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  FecSendHooks::InitDefaults(&ctx);
  EXPECT_EQ(ctx.fec_payload_type, 110);
  // An RTP payload type has seven bits, so 127 is the largest one taken.
  EXPECT_FALSE(FecSendHooks::SetPayloadType(&ctx, 128));
  EXPECT_TRUE(FecSendHooks::SetPayloadType(&ctx, 127));
  // 300 twice within 10 s with few reports: level 5 capped at 3.
  EXPECT_EQ(FecSendHooks::UpdateLossLevel(&ctx, 1000, 300), 3);
  EXPECT_EQ(FecSendHooks::UpdateLossLevel(&ctx, 5000, 300), 3);
  // The window moves on: the second largest (the other 300) becomes the largest, then 10.
  EXPECT_EQ(FecSendHooks::UpdateLossLevel(&ctx, 11001, 10), 3);
  // At 21002 the report of 300 from 5000 is long out of the 10 s window, and the one of 10 from
  // 11001 is 10001 ms old as well. Only the new 10 counts, which gives level 0.
  EXPECT_EQ(FecSendHooks::UpdateLossLevel(&ctx, 21002, 10), 0);
  // Over ten reports averaging above 150 lift the cap.
  FecSendContext hi;
  FecSendHooks::InitDefaults(&hi);
  // Thirteen reports of 200, from 1000 to 2200. At 11100 all but the first are at most 10 s old,
  // which leaves more than ten reports with a high average, so the 300 that was held to 3 above
  // now gives 5.
  for (uint32_t t = 0; t <= 12; ++t) FecSendHooks::UpdateLossLevel(&hi, 1000 + t * 100, 200);
  EXPECT_EQ(FecSendHooks::UpdateLossLevel(&hi, 11100, 300), 5);
  EXPECT_TRUE(hi.high_loss);
}

TEST_F(PacketizerTest, ProtectedGroupsRecoverThroughTheReceiver) {
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  FecSendHooks::InitDefaults(&ctx);
  // Set directly, so the amount of FEC does not depend on any loss reports.
  ctx.loss_level = 5;
  VideoPacketizer p;
  p.Init(9);
  // The 77 bytes over make a 21st packet, so the group is not a round number of full packets.
  const std::vector<uint8_t> nal = Nal(20 * 1200 + 77);
  VideoPacketRecord r;
  r.data = nal.data();
  r.size = uint32_t(nal.size());
  r.hasClass = 1;
  r.classCount = 1;
  r.fecClass = 0;
  p.Packetize(r, pool_, &list_, false);
  ASSERT_EQ(list_.size(), 21u);
  ASSERT_TRUE(FecSendHooks::Protect(&ctx, list_, pool_, &fec_));
  // The number of FEC packets for a group of 21 at loss level 5 and class 0, read from the same
  // kind of table lookup the test expects Protect to agree with.
  const size_t m = fec_table_column_sum(fec_table_measured(), 0, 21, 5);
  ASSERT_EQ(fec_.size(), m);
  // Drop m media packets; the receiver rebuilds them byte for byte.
  ClientRtpPacketProcess rx;
  std::vector<CSimpleBuffer*> rebuilt;
  std::set<size_t> dropped;
  // 5 and 21 have no common factor, so the positions are all different for m up to 21: 1, 6, 11,
  // 16, 0 and so on. As many media packets are lost as there are FEC packets, the most that can be
  // recovered.
  for (size_t i = 0; i < m; ++i) dropped.insert((i * 5 + 1) % list_.size());
  for (size_t i = 0; i < list_.size(); ++i)
    if (!dropped.count(i)) rx.ProcessPacket(list_[i], pool_, &rebuilt);
  for (CSimpleBuffer* f : fec_) rx.ProcessPacket(f, pool_, &rebuilt);
  // Checked before the loop because rebuilt is indexed next to dropped. The set is walked in
  // ascending order, so the receiver is expected to hand over the rebuilt packets in sequence
  // order.
  ASSERT_EQ(rebuilt.size(), dropped.size());
  size_t j = 0;
  for (size_t i : dropped) {
    ASSERT_EQ(rebuilt[j]->UsedLength(), list_[i]->UsedLength());
    EXPECT_EQ(0, std::memcmp(rebuilt[j]->Data(), list_[i]->Data(), list_[i]->UsedLength()));
    rebuilt[j]->ReleaseBuffer();
    ++j;
  }
  // Packets without groups need no FEC; without the class flag nothing is marked.
  ReleasePacketList(&fec_);
  // Having nothing to protect counts as success: Protect returns true and adds no packet.
  r.hasClass = 0;
  p.Packetize(r, pool_, &list_, false);
  EXPECT_TRUE(FecSendHooks::Protect(&ctx, list_, pool_, &fec_));
  EXPECT_TRUE(fec_.empty());
}

// FEC buffers go to whole groups only: a pool that runs dry part way leaves out each group it
// cannot serve whole, says so, and every FEC packet it made belongs to a group it made whole.
TEST_F(PacketizerTest, ProtectionTakesWholeGroupsFromAPoolThatRunsDry) {
  constexpr uint8_t kLossLevel = 3;
  const int32_t m = int32_t(fec_table_column_sum(fec_table_measured(), 0, 35, kLossLevel));
  // With m = 1 the limits m - 1 and 2m - 1 would fall together with 0 and m, and the cases of a
  // partly served group would test nothing.
  ASSERT_GT(m, 1);
  const std::vector<uint8_t> nal = Nal(70 * 1200);  // two groups of 35
  // The same limits are run for both kinds of sender, since each has its own packetizer, defaults
  // and Protect call.
  for (const bool screen : {false, true}) {
    FecSendContext ctx;
    FecSendContext::Init(&ctx);
    if (screen) {
      FecSendHooks::InitAsDefaults(&ctx);
      AsPacketizer p;
      p.Init(3);
      AsVideoPacketRecord r;
      r.data = nal.data();
      r.size = uint32_t(nal.size());
      r.hasClass = 1;
      p.PacketizeVideo(r, pool_, &list_);
    } else {
      FecSendHooks::InitDefaults(&ctx);
      VideoPacketizer p;
      p.Init(3);
      VideoPacketRecord r;
      r.data = nal.data();
      r.size = uint32_t(nal.size());
      r.hasClass = 1;
      r.classCount = 1;
      p.Packetize(r, pool_, &list_, false);
    }
    ASSERT_EQ(list_.size(), 70u);
    ctx.loss_level = kLossLevel;
    const struct {
      int32_t limit;
      int32_t fec;
      bool all;
    } cases[] = {{0, 0, false},
                 {m - 1, 0, false},
                 {m, m, false},
                 {2 * m - 1, m, false},
                 {2 * m, 2 * m, true}};
    for (const auto& c : cases) {
      // The media packets stay in the fixture's pool, so this limit counts FEC buffers alone. With
      // m - 1 no group can be completed and none may appear; with 2m - 1 the first group is whole
      // and the second, one buffer short, is left out. Only 2m serves both and returns true.
      auto* pool = test::CappedBufferPool::Create(c.limit);
      RtpPacketList fec;
      const bool all = screen ? FecSendHooks::ProtectAs(&ctx, list_, pool, &fec)
                              : FecSendHooks::Protect(&ctx, list_, pool, &fec);
      EXPECT_EQ(all, c.all) << (screen ? "screen" : "video") << ", limit " << c.limit;
      EXPECT_EQ(fec.size(), size_t(c.fec))
          << (screen ? "screen" : "video") << ", limit " << c.limit;
      for (size_t i = 0; i < fec.size(); ++i) {
        FecHeader h;
        ASSERT_TRUE(fec_parse_packet(fec[i]->Data(), fec[i]->UsedLength(), &h));
        EXPECT_EQ(h.k, 35);
        EXPECT_EQ(h.m, m);
        // The packets of a group are numbered from 0, and those of the first group come before
        // those of the second.
        EXPECT_EQ(h.index, i % size_t(m));
        // A group's base is the sequence number of its first media packet: list entry 0 for the
        // first m FEC packets, entry 35 for the rest.
        EXPECT_EQ(h.base, rtp_get_sequence_number(list_[i < size_t(m) ? 0 : 35]->Data()));
      }
      ReleasePacketList(&fec);
      pool->Drop();
    }
  }
}

}  // namespace
}  // namespace Morvia
