/*
 * Drives the receive processor with groups made by the sending code, then drops, reorders or
 * damages packets and compares what is rebuilt byte for byte. MakeGroup builds k media packets
 * with MediaPacket and has fec_build_group add m FEC packets. The fixture's Feed passes a packet
 * over in a pool buffer, rebuilt packets collect in out_, and Rebuilt copies them into a map by
 * sequence number. The last test covers the sender's level and layer helpers and needs no
 * processor.
 */
#include "engine/channels/rtp/fec_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// A DS media packet (type 98) with elements 1 and 3, FEC-protected.
Bytes MediaPacket(uint16_t seq, size_t length, bool block_start, bool block_end,
                  std::mt19937& rng) {
  uint8_t e1[3], e3[7];
  size_t n1, n3;
  const uint8_t v[] = {1, 2, 3};
  rtp_hdrext_write_id1(3, v, e1, &n1);
  RtpFrameInfo f;
  f.fec_protected = true;
  f.fec_block_start = block_start;
  f.fec_block_end = block_end;
  f.frame_number = seq;
  rtp_hdrext_write_id3(f, e3, &n3);
  const uint8_t* elems[] = {e1, e3};
  uint8_t block[32];
  size_t bsize;
  rtp_hdrext_build(block, sizeof block, elems, 2, &bsize);
  RtpHeaderRecord h;
  h.sequence = seq;
  h.timestamp = 9000u * seq;
  h.ssrc = 0xABCD;
  // The record holds the payload type above the marker bit, so 98 is stored as 196. In the built
  // packet byte 1 reads 98, and tests change the type by writing that byte.
  h.marker_type = 98 << 1;
  const size_t header = 12 + bsize;
  Bytes payload(length > header ? length - header : 0);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  Bytes p(header + payload.size());
  size_t size;
  EXPECT_TRUE(
      rtp_build_packet(p.data(), h, p.size(), block, payload.data(), payload.size(), &size));
  return p;
}

struct Group {
  std::vector<Bytes> media;
  std::vector<Bytes> fec;
};

Group MakeGroup(uint16_t base, int k, int m, std::mt19937& rng, size_t min_len = 28,
                size_t max_len = 1500) {
  Group g;
  for (int i = 0; i < k; i++) {
    // Both ends are included: 28 and 1500 give 28 + rng() % 1473. Lengths differ within a group,
    // so rebuilding has to restore each packet's own length too.
    const size_t len = min_len + rng() % (max_len - min_len + 1);
    g.media.push_back(MediaPacket(static_cast<uint16_t>(base + i), len, i == 0, i == k - 1, rng));
  }
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  std::vector<const uint8_t*> mp;
  std::vector<size_t> ml;
  for (auto& p : g.media) mp.push_back(p.data()), ml.push_back(p.size());
  // The buffers start at the full capacity given to the builder and are cut to the written sizes
  // below. With m = 0 the lists are empty and the call must still succeed.
  g.fec.assign(m, Bytes(1600));
  std::vector<uint8_t*> fp;
  for (auto& p : g.fec) fp.push_back(p.data());
  std::vector<size_t> sizes(m);
  EXPECT_EQ(fec_build_group(&ctx, mp.data(), ml.data(), k, m, nullptr, 110, fp.data(), 1600,
                            sizes.data()),
            0);
  for (int i = 0; i < m; i++) g.fec[i].resize(sizes[i]);
  return g;
}

class FecReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = CSimpleBufferPool::Create(16); }
  void TearDown() override {
    ReleaseBufferList(out_);
    // The processor may still hold packets, so it has to go before the count. The pool is dropped
    // last because the packets in out_ and in the processor belong to it.
    proc_.reset();
    EXPECT_EQ(pool_->HandedOut(), 0);  // every kept and rebuilt packet went back
    pool_->Drop();
  }

  int Feed(const Bytes& p) {
    CSimpleBuffer* b = pool_->GetBuffer(p.size());
    std::copy(p.begin(), p.end(), b->Data());
    b->SetUsedLength(static_cast<uint32_t>(p.size()));
    const int r = proc_->ProcessPacket(b, pool_, &out_);
    // Gives up only this function's reference. The processor has added its own to a packet it
    // keeps; one it refuses goes back to the pool here.
    b->ReleaseBuffer();
    return r;
  }

  std::map<uint16_t, Bytes> Rebuilt() {
    std::map<uint16_t, Bytes> r;
    for (CSimpleBuffer* b : out_) {
      EXPECT_TRUE(rtp_is_valid_packet(b->UsedLength(), b->Data()));
      // A copy, so the result outlives the buffers in out_.
      r[rtp_get_sequence_number(b->Data())] = Bytes(b->Data(), b->Data() + b->UsedLength());
    }
    return r;
  }

  CSimpleBufferPool* pool_ = nullptr;
  std::unique_ptr<ClientRtpPacketProcess> proc_ = std::make_unique<ClientRtpPacketProcess>();
  std::vector<CSimpleBuffer*> out_;
};

TEST_F(FecReceiverTest, LostMediaRebuiltWithTheirLengths) {
  std::mt19937 rng(4);
  Group g = MakeGroup(100, 4, 2, rng);
  EXPECT_EQ(Feed(g.media[0]), 0);
  EXPECT_EQ(Feed(g.media[2]), 0);
  // Three of the four packets needed are now held, so nothing may come out before fec[1].
  EXPECT_EQ(Feed(g.fec[0]), 0);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(Feed(g.fec[1]), 0);
  auto r = Rebuilt();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[101], g.media[1]);
  EXPECT_EQ(r[103], g.media[3]);
  EXPECT_EQ(proc_->LiveGroups(), 0u);
}

TEST_F(FecReceiverTest, GroupAcrossTheSequenceWrap) {
  std::mt19937 rng(5);
  // The group covers 65534, 65535, 0 and 1. A FEC packet comes first, so the group is known before
  // its media, and the two lost packets lie on both sides of the wrap.
  Group g = MakeGroup(65534, 4, 2, rng);
  EXPECT_EQ(Feed(g.fec[1]), 0);
  EXPECT_EQ(Feed(g.media[1]), 0);  // 65535
  EXPECT_EQ(Feed(g.media[3]), 0);  // 1
  EXPECT_EQ(Feed(g.fec[0]), 0);
  auto r = Rebuilt();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[65534], g.media[0]);
  EXPECT_EQ(r[0], g.media[2]);
}

TEST_F(FecReceiverTest, CompleteGroupNeedsNoDecoding) {
  std::mt19937 rng(6);
  Group g = MakeGroup(7, 5, 1, rng);
  for (auto& p : g.media) EXPECT_EQ(Feed(p), 0);
  EXPECT_EQ(proc_->KeptMedia(), 0u);  // block start and end seen: released at once
  EXPECT_EQ(Feed(g.fec[0]), 0);       // its group is done: ignored
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(proc_->LiveGroups(), 0u);
}

TEST_F(FecReceiverTest, RefusedPackets) {
  std::mt19937 rng(8);
  Group g = MakeGroup(10, 3, 3, rng);
  EXPECT_EQ(Feed(g.fec[0]), 0);
  EXPECT_EQ(Feed(g.fec[0]), 1);  // same index twice
  // FEC header fields out of range: k 0 or 65, m 65, index >= m.
  const size_t pay = rtp_header_length(g.fec[1].size(), g.fec[1].data());
  struct Case {
    size_t offset;
    uint8_t value;
  };
  // Every case starts from an unchanged fec[1], whose index is not held yet, so the altered byte
  // is the reason for refusal and not a duplicate. With m = 3, index 3 is the first one out of
  // range.
  for (Case c : {Case{3, 0}, Case{3, 65}, Case{4, 65}, Case{0, 3}, Case{0, 200}}) {
    Bytes bad = g.fec[1];
    bad[pay + c.offset] = c.value;
    EXPECT_EQ(Feed(bad), 1) << c.offset << " " << int(c.value);
  }
  // Payloads of 6 and of 1508 bytes.
  Bytes short_fec(g.fec[1].begin(), g.fec[1].begin() + pay + 6);
  EXPECT_EQ(Feed(short_fec), 1);
  Bytes long_fec = g.fec[1];
  long_fec.resize(pay + 1508);
  EXPECT_EQ(Feed(long_fec), 1);
  Bytes other_type = g.media[0];
  other_type[1] = 97;
  EXPECT_EQ(Feed(other_type), 1);
  EXPECT_EQ(Feed(Bytes{0x80, 98, 0}), 1);
  // A media packet without element 3.
  RtpHeaderRecord h;
  h.marker_type = 98 << 1;
  Bytes bare(20);
  size_t size;
  rtp_build_packet(bare.data(), h, bare.size(), nullptr, nullptr, 0, &size);
  bare.resize(size);
  EXPECT_EQ(Feed(bare), 1);
}

TEST_F(FecReceiverTest, LiveGroupsAreBounded) {
  std::mt19937 rng(9);
  Group g = MakeGroup(0, 2, 2, rng);
  const size_t pay = rtp_header_length(g.fec[0].size(), g.fec[0].data());
  for (int i = 0; i < 600; i++) {
    Bytes f = g.fec[0];
    // Steps of 3 with k = 2 keep the groups apart: 0-1, 3-4, 6-7 and so on. Each gets one of the
    // two packets it needs and cannot finish. The base is written high byte first: 300 becomes 1
    // and 44.
    const uint16_t base = static_cast<uint16_t>(i * 3);
    f[pay + 1] = static_cast<uint8_t>(base >> 8);
    f[pay + 2] = static_cast<uint8_t>(base);
    EXPECT_EQ(Feed(f), 0);
    ASSERT_LE(proc_->LiveGroups(), kFecMaxLiveGroups);
  }
  EXPECT_EQ(proc_->LiveGroups(), kFecMaxLiveGroups);
}

// Random groups in one stream: with up to m losses every lost media packet comes back byte for
// byte; with more, nothing is rebuilt (and nothing breaks).
TEST_F(FecReceiverTest, RandomGroupsWithLosses) {
  std::mt19937 rng(26);
  uint16_t base = static_cast<uint16_t>(rng());
  size_t rebuilt_total = 0;
  for (int round = 0; round < 150; round++) {
    const int k = 1 + static_cast<int>(rng() % 64);
    const int m = static_cast<int>(rng() % 65);
    Group g = MakeGroup(base, k, m, rng, 28, 28 + rng() % 1473);
    const bool too_many = m < k + m && round % 4 == 3;
    // One loss more than m leaves k - 1 packets, one too few: k = 4 and m = 2 with 3 losses leave
    // 3.
    const int losses = too_many ? m + 1 : static_cast<int>(rng() % (m + 1));
    std::vector<int> order(k + m);
    for (int i = 0; i < k + m; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int> lost(order.begin(), order.begin() + losses);
    std::vector<int> kept(order.begin() + losses, order.end());
    ReleaseBufferList(out_);
    for (int i : kept) {
      // A group can finish before its last packets arrive; the late ones must still return 0.
      ASSERT_EQ(Feed(i < k ? g.media[i] : g.fec[i - k]), 0);
    }
    auto r = Rebuilt();
    rebuilt_total += r.size();
    if (too_many) {
      EXPECT_TRUE(r.empty()) << "k " << k << " m " << m;
    } else {
      for (int i : lost) {
        if (i >= k) continue;
        const uint16_t seq = static_cast<uint16_t>(base + i);
        // count() comes first because r[seq] would add an empty entry for a missing packet.
        ASSERT_TRUE(r.count(seq)) << "k " << k << " m " << m << " lost " << i;
        EXPECT_EQ(r[seq], g.media[i]);
      }
      // A packet that is merely late can be rebuilt too, once k others are held, so r may hold
      // more than the lost ones. The 16-bit difference gives the index across the wrap: base 65534
      // and sequence 1 give 3.
      for (auto& [seq, p] : r) EXPECT_EQ(p, g.media[static_cast<uint16_t>(seq - base)]);
    }
    base = static_cast<uint16_t>(base + k);
  }
  // Keeps the test from passing when hardly anything was rebuilt.
  EXPECT_GT(rebuilt_total, 500u);
}

TEST(FecSenderTest, LevelsAndLayers) {
  std::mt19937 rng(1);
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  Bytes media = MediaPacket(5, 100, false, false, rng);
  // Level 6 in the packet's element 3.
  size_t es;
  // The lookup points into the packet itself, so the level is changed in place.
  uint8_t* e3 = const_cast<uint8_t*>(rtp_find_element(media.size(), media.data(), 3, &es));
  ASSERT_NE(e3, nullptr);
  rtp_hdrext_set_fec_level(e3, 6);
  uint8_t level = 0;
  EXPECT_EQ(fec_read_level_from_extension(&ctx, &level, media.data(), media.size()), 0);
  EXPECT_EQ(level, 6);
  EXPECT_EQ(ctx.packet_level, 6);
  media[1] = 97;  // another payload type keeps the given level
  // level goes in and out: type 98 replaced it with the packet's 6, while type 97 leaves this 2
  // and still stores it in the context.
  level = 2;
  EXPECT_EQ(fec_read_level_from_extension(&ctx, &level, media.data(), media.size()), 0);
  EXPECT_EQ(ctx.packet_level, 2);
  media[1] = 99;  // type 99 needs element 4, which this packet lacks
  EXPECT_EQ(fec_read_level_from_extension(&ctx, &level, media.data(), media.size()), 1);

  const std::pair<uint32_t, uint8_t> values[] = {{0, 0},   {20, 0},  {21, 1},  {80, 2},
                                                 {150, 4}, {250, 5}, {9999, 5}};
  for (auto [v, want] : values) EXPECT_EQ(fec_level_from_value(v), want) << v;
  EXPECT_EQ(fec_level_to_value(0), 8);
  EXPECT_EQ(fec_level_to_value(5), 50);
  EXPECT_EQ(fec_level_to_value(7), 50);
  EXPECT_EQ(layer_index_map_lookup(2, 1, true), 2);
  EXPECT_EQ(layer_index_map_lookup(4, 1, false), 1);
  EXPECT_EQ(layer_index_map_lookup(1, 0, false), 1);
  EXPECT_EQ(layer_index_map_lookup(3, 3, true), 255);
  EXPECT_EQ(layer_index_map_lookup(0, 0, true), 255);
}

}  // namespace
}  // namespace Morvia
