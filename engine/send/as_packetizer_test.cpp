/*
 * Runs the two packet makers and reads their packets back: sizes, header elements, FEC group marks
 * and pointer flags. One test carries the packets on through the FEC sender and receiver and
 * compares the rebuilt ones byte for byte, and one drives the loss window alone. Tests reuse list_
 * for several calls, and the expected counts hold because each call replaces what the list held
 * before.
 */
#include "engine/send/as_packetizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/fec_receiver.h"
#include "engine/channels/rtp/fec_send.h"
#include "engine/core/video_frame.h"
#include "engine/send/fec_hooks.h"

namespace Morvia {
namespace {

class AsPacketizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = CSimpleBufferPool::Create(16);
    p_.Init(0x99);
  }
  void TearDown() override {
    // Both lists hold buffers taken from pool_, so they are released before the test drops its
    // hold on the pool.
    ReleasePacketList(&list_);
    ReleasePacketList(&fec_);
    pool_->Drop();
  }
  RtpAsFrameInfo Element4(size_t i) const {
    size_t es = 0;
    const uint8_t* e = rtp_find_element(list_[i]->UsedLength(), list_[i]->Data(), 4, &es);
    RtpAsFrameInfo info;
    EXPECT_TRUE(rtp_hdrext_id4_is_valid(e, es));
    if (e) rtp_hdrext_read_id4(e, &info);
    return info;
  }
  std::vector<uint8_t> Nal(size_t size) {
    std::vector<uint8_t> n(size);
    for (size_t i = 0; i < size; ++i) n[i] = uint8_t(i * 31 + 1);
    n[0] = 0x61;
    return n;
  }
  CSimpleBufferPool* pool_ = nullptr;
  AsPacketizer p_;
  RtpPacketList list_, fec_;
};

TEST_F(AsPacketizerTest, SizesAndElements) {
  const std::vector<uint8_t> a = Nal(1200), b = Nal(1201);
  AsPacketRecord r;
  r.data = a.data();
  r.size = 1200;
  r.fecOn = 1;
  r.frameType = 2;
  r.temporalId = 1;
  r.keyPicId = 500;
  r.position[0] = 1920;
  r.position[1] = 1080;
  p_.Packetize(r, pool_, &list_);
  ASSERT_EQ(list_.size(), 1u);
  EXPECT_TRUE(rtp_get_marker(list_[0]->Data()));
  EXPECT_EQ(rtp_get_payload_type(list_[0]->Data()), 99);
  RtpAsFrameInfo info = Element4(0);
  EXPECT_TRUE(info.fec_block_start && info.fec_block_end && info.frame_start && info.frame_end);
  EXPECT_EQ(info.ref_mode, 2);
  EXPECT_EQ(info.layer, 1);
  EXPECT_EQ(info.key_frame_number, 500);
  size_t es = 0;
  const uint8_t* e6 = rtp_find_element(list_[0]->UsedLength(), list_[0]->Data(), 6, &es);
  uint16_t w = 0, h = 0;
  ASSERT_TRUE(rtp_hdrext_id6_is_valid(e6, es));
  rtp_hdrext_read_id6(e6, &w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);

  r.data = b.data();
  r.size = 1201;
  r.fecOn = 0;
  p_.Packetize(r, pool_, &list_);
  ASSERT_EQ(list_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Without the NAL header byte, 1200 of the 1201 bytes remain, 600 for each packet; the two
    // header bytes of an H.264 FU-A fragment make 602.
    EXPECT_EQ(rtp_payload_length(list_[i]->UsedLength(), list_[i]->Data()), 602u);
    EXPECT_FALSE(Element4(i).fec_block_start);
    EXPECT_FALSE(Element4(i).fec_block_end);
  }
  // Without FEC no group is found.
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  FecSendHooks::InitAsDefaults(&ctx);
  EXPECT_TRUE(FecSendHooks::ProtectAs(&ctx, list_, pool_, &fec_));
  EXPECT_TRUE(fec_.empty());

  // The video form carries elements 1, 3, 4 and 6.
  AsVideoPacketRecord v;
  v.data = a.data();
  v.size = 1200;
  v.idr = 1;
  v.lastIdrPicId = 77;
  v.frameKind = 2;
  p_.PacketizeVideo(v, pool_, &list_);
  ASSERT_EQ(list_.size(), 1u);
  for (uint8_t id : {1, 3, 4, 6})
    EXPECT_NE(rtp_find_element(list_[0]->UsedLength(), list_[0]->Data(), id, &es), nullptr) << int(id);
  // This form takes the key frame number from lastIdrPicId, where Packetize takes it from
  // keyPicId.
  EXPECT_EQ(Element4(0).key_frame_number, 77);
}

TEST_F(AsPacketizerTest, Groups) {
  struct Case {
    uint32_t packets;
    // With the default fecGroupSize of 64, 70 packets need two groups and 129 need three. The
    // packets are shared out evenly, 70 / 2 = 35 and 129 / 3 = 43, with no group filled to 64
    // first.
    std::vector<uint32_t> groups;
  } cases[] = {{70, {35, 35}}, {129, {43, 43, 43}}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> nal = Nal(c.packets * 1200);
    AsPacketRecord r;
    r.data = nal.data();
    r.size = uint32_t(nal.size());
    r.fecOn = 1;
    p_.Packetize(r, pool_, &list_);
    ASSERT_EQ(list_.size(), c.packets);
    std::vector<uint32_t> sizes;
    uint32_t run = 0;
    for (size_t i = 0; i < list_.size(); ++i) {
      // A start mark is due just where no group is open, so a missing or extra mark fails here or
      // in the sizes below.
      EXPECT_EQ(Element4(i).fec_block_start, run == 0);
      ++run;
      if (Element4(i).fec_block_end) {
        sizes.push_back(run);
        run = 0;
      }
    }
    EXPECT_EQ(sizes, c.groups);
  }
}

TEST_F(AsPacketizerTest, CursorPackets) {
  CursorPacketizer c;
  c.Init();
  const uint16_t seq = c.Sequence();
  std::vector<uint8_t> record(2500);
  for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i);
  c.Packetize({record.data(), 2500, 0x01020304}, pool_, &list_);
  ASSERT_EQ(list_.size(), 3u);
  // 2500 bytes need three packets of at most 1200; 2500 / 3 is 833 with 1 left over, and the first
  // packet takes that byte.
  const uint32_t sizes[3] = {834, 833, 833};
  const uint8_t flags[3] = {0x20, 0x00, 0x10};
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* p = list_[i]->Data();
    EXPECT_EQ(list_[i]->UsedLength(), 8 + sizes[i]);
    EXPECT_EQ(p[0], flags[i]);
    EXPECT_EQ(uint16_t(p[2] << 8 | p[3]), uint16_t(seq + i));
    EXPECT_EQ(p[4], 1);
    EXPECT_EQ(p[7], 4);
    joined.insert(joined.end(), p + 8, p + 8 + sizes[i]);
  }
  EXPECT_EQ(joined, record);
  c.Packetize({record.data(), 14, 0}, pool_, &list_);
  ASSERT_EQ(list_.size(), 1u);
  EXPECT_EQ(list_[0]->Data()[0], 0x30);
}

TEST_F(AsPacketizerTest, LossWindow) {
  FecSendContext ctx;
  FecSendHooks::InitAsDefaults(&ctx);
  EXPECT_EQ(FecSendHooks::UpdateAsLossLevel(&ctx, 400, 1000), 0);  // the first sets, no level
  EXPECT_EQ(ctx.largest_loss, 100);
  EXPECT_EQ(FecSendHooks::UpdateAsLossLevel(&ctx, 100, 2000), fec_level_from_value(100));
  // 11001 is 10001 ms after the first sample, so the old maximum of 100 has expired and 300 / 4 =
  // 75 takes its place. At 2000 the smaller 100 / 4 = 25 had left it standing.
  EXPECT_EQ(FecSendHooks::UpdateAsLossLevel(&ctx, 300, 11001), fec_level_from_value(75));
  EXPECT_EQ(ctx.largest_loss, 75);
}

TEST_F(AsPacketizerTest, ProtectedGroupsRecover) {
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  FecSendHooks::InitAsDefaults(&ctx);
  ctx.loss_level = 5;
  ctx.fixed_level = 0;  // never read by the screen-share form
  const std::vector<uint8_t> nal = Nal(70 * 1200);
  AsPacketRecord r;
  r.data = nal.data();
  r.size = uint32_t(nal.size());
  r.fecOn = 1;
  r.classCount = 1;
  r.fecLevel = 3;
  p_.Packetize(r, pool_, &list_);
  ASSERT_TRUE(FecSendHooks::ProtectAs(&ctx, list_, pool_, &fec_));
  // m is the number of repair packets for one group of 35, looked up with the fecLevel of 3 and
  // the loss_level of 5 set above.
  const size_t m = fec_table_column_sum(fec_table_measured(), 3, 35, 5);
  ASSERT_EQ(fec_.size(), 2 * m);
  ClientRtpPacketProcess rx;
  std::vector<CSimpleBuffer*> rebuilt;
  std::set<size_t> dropped;
  // m losses are the most that m repair packets can restore. The even indices stay in the first
  // group as long as 2 * (m - 1) is below 35.
  for (size_t i = 0; i < m; ++i) dropped.insert(2 * i);  // from the first group
  for (size_t i = 0; i < list_.size(); ++i)
    if (!dropped.count(i)) rx.ProcessPacket(list_[i], pool_, &rebuilt);
  for (CSimpleBuffer* f : fec_) rx.ProcessPacket(f, pool_, &rebuilt);
  ASSERT_EQ(rebuilt.size(), dropped.size());
  size_t j = 0;
  // The set iterates in ascending order, so the rebuilt packets must come in that order too; no
  // list owns them, so each is released here.
  for (size_t i : dropped) {
    ASSERT_EQ(rebuilt[j]->UsedLength(), list_[i]->UsedLength());
    EXPECT_EQ(0, std::memcmp(rebuilt[j]->Data(), list_[i]->Data(), list_[i]->UsedLength()));
    rebuilt[j++]->ReleaseBuffer();
  }
}

}  // namespace
}  // namespace Morvia
