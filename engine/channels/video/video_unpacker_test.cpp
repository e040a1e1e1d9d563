// Reassembly of hand-built RTP packets: frame boundaries, continuity, losses, malformed
// payloads and the two payload formats' unpacking.
#include "engine/channels/video/video_unpacker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
  Bytes p = {0x80,
             uint8_t((marker ? 0x80 : 0) | 96),
             uint8_t(seq >> 8),
             uint8_t(seq),
             uint8_t(ts >> 24),
             uint8_t(ts >> 16),
             uint8_t(ts >> 8),
             uint8_t(ts),
             0,
             0,
             0x12,
             0x34};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes FuA(uint8_t indicator, uint8_t type, bool start, bool end, const Bytes& body) {
  Bytes p = {uint8_t((indicator & 0xE0) | 28),
             uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

class Harness {
 public:
  explicit Harness(IVideoUnpacker2* u) : u_(u), pool_(CSimpleBufferPool::Create(16)) {
    EXPECT_TRUE(u_->Init());
  }
  ~Harness() {
    u_->Uninit();
    EXPECT_EQ(pool_->HandedOut(), 0);  // every packet and frame buffer went back
    pool_->Drop();
  }
  void Put(const Bytes& packet) {
    CSimpleBuffer* b = pool_->GetBuffer(packet.size());
    std::memcpy(b->Data(), packet.data(), packet.size());
    b->SetUsedLength(uint32_t(packet.size()));
    u_->InputPacket(b);
    b->ReleaseBuffer();
  }
  // Frames as (complete, NAL units or picture bytes).
  struct Frame {
    bool complete;
    uint32_t timestamp;
    std::vector<Bytes> units;
    bool after_gap = false;
  };
  std::vector<Frame> Take() {
    std::vector<VideoFrameRecord> recs;
    u_->GetFrames(pool_, &recs);
    std::vector<Frame> frames;
    for (const VideoFrameRecord& r : recs) {
      Frame f{r.complete, r.timestamp, {}, r.after_gap};
      uint32_t total = 0;
      for (const CSimpleBuffer* b : r.buffers) {
        f.units.emplace_back(b->Data(), b->Data() + b->UsedLength());
        total += b->UsedLength();
      }
      EXPECT_EQ(total, r.length);
      EXPECT_EQ(r.complete, !r.buffers.empty());
      frames.push_back(f);
    }
    ReleaseVideoFrameRecords(&recs);
    return frames;
  }
  CSimpleBufferPool* pool() { return pool_; }

 private:
  IVideoUnpacker2* u_;
  CSimpleBufferPool* pool_;
};

TEST(VideoUnpacker, FirstFrameWaitsForASuccessorThenFramesFlowOneByOne) {
  CVideoUnpacker2 u(kVideoUnpackH264);
  Harness h(&u);
  h.Put(Rtp(10, 1000, true, {0x65, 1, 2}));
  EXPECT_TRUE(h.Take().empty());  // nothing tells whether it follows on from anything
  h.Put(Rtp(11, 2000, true, {0x41, 3}));
  auto frames = h.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].units, (std::vector<Bytes>{{0x65, 1, 2}}));
  EXPECT_EQ(frames[1].units, (std::vector<Bytes>{{0x41, 3}}));
  h.Put(Rtp(12, 3000, true, {0x41, 4}));
  frames = h.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].timestamp, 3000u);
  // Late and repeated packets of emitted frames are dropped.
  h.Put(Rtp(12, 3000, true, {0x41, 4}));
  h.Put(Rtp(9, 500, true, {0x41, 5}));
  EXPECT_TRUE(h.Take().empty());
  EXPECT_EQ(u.FrameCount(), 0u);
}

// A frame whose leading slice packet was lost still unpacks, but says that packets are missing
// before it; so does a frame after a wholly lost one. The very first frame has no predecessor.
TEST(VideoUnpacker, FramesAfterLostPacketsSayso) {
  for (bool no_ts : {false, true}) {
    SCOPED_TRACE(no_ts ? "marker-delimited" : "by timestamp");
    CVideoUnpacker2 a(kVideoUnpackH264);
    CVideoUnpacker2_NoTs b(kVideoUnpackH264);
    Harness h(no_ts ? static_cast<IVideoUnpacker2*>(&b) : &a);
    h.Put(Rtp(10, 1000, true, {0x65, 1}));
    // Frame 2000 lost its first slice (sequence 11); frame 3000 (12, 13) was lost whole.
    h.Put(Rtp(12, 2000, true, {0x41, 2}));
    h.Put(Rtp(15, 4000, true, {0x41, 3}));
    h.Put(Rtp(16, 5000, true, {0x41, 4}));
    const auto frames = h.Take();
    ASSERT_EQ(frames.size(), 4u);
    const bool gaps[] = {false, true, true, false};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(frames[i].complete) << i;
      EXPECT_EQ(frames[i].after_gap, gaps[i]) << i;
    }
  }
}

TEST(VideoUnpacker, FuAFragmentsRebuildOneNalInAnyOrderAcrossTheSequenceWrap) {
  const Bytes f1 = FuA(0x60, 5, true, false, {1, 2, 3});
  const Bytes f2 = FuA(0x60, 5, false, false, {4});
  const Bytes f3 = FuA(0x60, 5, false, true, {5, 6});
  for (bool reverse : {false, true}) {
    CVideoUnpacker2 u(kVideoUnpackH264);
    Harness h(&u);
    h.Put(Rtp(65533, 90, true, {0x67, 0x42}));
    std::vector<Bytes> ps = {Rtp(65534, 180, false, f1), Rtp(65535, 180, false, f2),
                             Rtp(0, 180, true, f3)};
    if (reverse) std::reverse(ps.begin(), ps.end());
    for (const Bytes& p : ps) h.Put(p);
    h.Put(ps[1]);  // a duplicate changes nothing
    auto frames = h.Take();
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_TRUE(frames[1].complete);
    // F and NRI from the indicator, the type from the FU header.
    EXPECT_EQ(frames[1].units, (std::vector<Bytes>{{0x65, 1, 2, 3, 4, 5, 6}}));
  }
}

TEST(VideoUnpacker, MalformedFramesLeaveAsLost) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;  // of timestamp 200, after a good frame at 100
  };
  const Case cases[] = {
      {"FU-A without its start fragment",
       {Rtp(2, 200, false, FuA(0x60, 5, false, false, {1})),
        Rtp(3, 200, true, FuA(0x60, 5, false, true, {2}))}},
      {"FU-A run ended by a single NAL packet",
       {Rtp(2, 200, false, FuA(0x60, 5, true, false, {1})), Rtp(3, 200, true, {0x41, 2})}},
      {"STAP-A with a stray trailing byte", {Rtp(2, 200, true, {24, 0, 1, 0x67, 0, 1, 0x68, 9})}},
      {"STAP-A size past the packet", {Rtp(2, 200, true, {24, 0, 1, 0x67, 0, 9, 0x68})}},
      {"STAP-A with a zero size", {Rtp(2, 200, true, {24, 0, 0, 0, 1, 0x68})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVideoUnpacker2 u(kVideoUnpackH264);
    Harness h(&u);
    h.Put(Rtp(1, 100, true, {0x65, 1}));
    for (const Bytes& p : c.packets) h.Put(p);
    h.Put(Rtp(4, 300, true, {0x41, 2}));
    h.Put(Rtp(5, 400, true, {0x41, 3}));
    auto frames = h.Take();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].complete);
    EXPECT_FALSE(frames[1].complete);
    EXPECT_EQ(frames[1].timestamp, 200u);
    EXPECT_TRUE(frames[2].complete);
    EXPECT_TRUE(frames[3].complete);
  }
}

TEST(VideoUnpacker, StapAUnitsAndRefusedPayloads) {
  CVideoUnpacker2 u(kVideoUnpackH264);
  Harness h(&u);
  h.Put(Rtp(1, 100, true, {24, 0, 2, 0x67, 0x42, 0, 1, 0x68}));
  // Aggregation and fragment kinds outside non-interleaved mode, an empty payload, a short
  // FU-A and an oversized packet never enter.
  for (uint8_t type : {25, 26, 27, 29}) h.Put(Rtp(2, 200, true, {type, 0, 1, 2}));
  h.Put(Rtp(2, 200, true, {}));
  h.Put(Rtp(2, 200, true, {28}));
  h.Put(Rtp(2, 200, true, {24, 0}));
  Bytes big(kVideoMaxPacketBytes - 11, 0x41);
  h.Put(Rtp(2, 200, true, big));
  EXPECT_EQ(u.FrameCount(), 1u);
  h.Put(Rtp(2, 200, true, {0x41, 7}));
  auto frames = h.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].units, (std::vector<Bytes>{{0x67, 0x42}, {0x68}}));
  EXPECT_EQ(frames[1].units, (std::vector<Bytes>{{0x41, 7}}));
}

TEST(VideoUnpacker, LostMarkerFrameIsPushedOutByTwoNewerFrames) {
  CVideoUnpacker2 u(kVideoUnpackH264);
  Harness h(&u);
  h.Put(Rtp(1, 100, true, {0x65}));
  h.Put(Rtp(2, 200, true, {0x41}));
  ASSERT_EQ(h.Take().size(), 2u);
  h.Put(Rtp(3, 300, false, FuA(0x60, 1, true, false, {1})));  // its end (4) is lost
  h.Put(Rtp(6, 400, true, {0x41}));  // 5 is lost too: 400 does not follow on
  EXPECT_TRUE(h.Take().empty());
  h.Put(Rtp(7, 500, false, {0x41}));  // no marker: 500 is incomplete
  auto frames = h.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].complete);
  EXPECT_EQ(frames[0].timestamp, 300u);
  // 400 was expected at 5 (after 3 without marker: +2), so it does not follow on either; the
  // frame after it completes in sequence and brings both out.
  h.Put(Rtp(8, 500, true, {0x41}));
  frames = h.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].complete);
  EXPECT_EQ(frames[0].timestamp, 400u);
  EXPECT_EQ(frames[1].units, (std::vector<Bytes>{{0x41}, {0x41}}));
}

TEST(VideoUnpacker, MarkerDelimitedFrames) {
  CVideoUnpacker2_NoTs u(kVideoUnpackH264);
  Harness h(&u);
  // Timestamps are not looked at: the marker bit ends each frame.
  h.Put(Rtp(65535, 7, false, FuA(0x60, 5, true, false, {1})));
  h.Put(Rtp(0, 8, true, FuA(0x60, 5, false, true, {2})));
  EXPECT_TRUE(h.Take().empty());
  h.Put(Rtp(2, 9, true, {0x41, 3}));
  h.Put(Rtp(1, 9, false, {0x41, 2}));
  auto frames = h.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].units, (std::vector<Bytes>{{0x65, 1, 2}}));
  EXPECT_EQ(frames[0].timestamp, 7u);
  EXPECT_EQ(frames[1].units, (std::vector<Bytes>{{0x41, 2}, {0x41, 3}}));
  h.Put(Rtp(1, 9, false, {0x41, 2}));  // behind the last frame out
  EXPECT_EQ(u.PacketCount(), 0u);
  // A lost packet: the frame leaves as lost once three frame starts are buffered.
  h.Put(Rtp(3, 10, false, {0x41}));
  h.Put(Rtp(6, 11, true, {0x41}));   // 4 and 5 are lost
  h.Put(Rtp(8, 12, false, {0x41}));  // 7 is lost
  h.Put(Rtp(9, 12, true, {0x41}));
  EXPECT_TRUE(h.Take().empty());
  h.Put(Rtp(10, 13, false, {0x41}));
  frames = h.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].complete);
  EXPECT_EQ(frames[0].timestamp, 10u);
  EXPECT_EQ(u.PacketCount(), 3u);  // 8-9 does not follow on from 6: it waits
  // A newest frame that completes in sequence brings out everything before it.
  h.Put(Rtp(11, 13, true, {0x41}));
  frames = h.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].complete);
  EXPECT_TRUE(frames[1].complete);
}

TEST(VideoUnpacker, MarkerlessRunIsBounded) {
  CVideoUnpacker2_NoTs u(kVideoUnpackH264);
  Harness h(&u);
  for (uint32_t i = 0; i <= kVideoMaxPacketsPerFrame + 1; ++i) {
    h.Put(Rtp(uint16_t(i), 0, false, {0x41}));
    h.Take();
  }
  EXPECT_LE(u.PacketCount(), kVideoMaxPacketsPerFrame + 1);
}

Bytes H263(uint8_t sbit, uint8_t ebit, const Bytes& body) {
  Bytes p = {uint8_t(sbit << 3 | ebit), 0, 0, 0};  // mode A
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(VideoUnpacker, H263PacketsJoinAtBitLevel) {
  CVideoUnpacker2 u(kVideoUnpackH263);
  Harness h(&u);
  h.Put(Rtp(1, 100, true, H263(0, 0, {0x00, 0x00, 0x80})));
  // 0b101_xxxxx ends 5 bits early; 0bxxx_11111 starts 3 bits late: 0b10111111.
  h.Put(Rtp(2, 200, false, H263(0, 5, {0x00, 0x00, 0x80, 0xAA, 0xA7})));
  h.Put(Rtp(3, 200, true, H263(3, 0, {0x1F, 0x0F})));
  // Modes B and C carry 8- and 12-byte headers; a packet without bits never enters.
  h.Put(Rtp(4, 300, false, {0x80, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x82, 0x12}));
  h.Put(Rtp(5, 300, false, {0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34}));
  h.Put(Rtp(6, 300, true, {0x3C, 0, 0, 0, 0x56}));  // SBIT 7 + EBIT 4 > 8 bits
  h.Put(Rtp(6, 300, true, {0x00, 0, 0}));           // shorter than its header
  h.Put(Rtp(6, 300, true, {0x00, 0, 0, 0, 0x56}));
  // A picture whose first packet (with the picture start code) is lost is not complete.
  h.Put(Rtp(8, 400, true, H263(0, 0, {0x12, 0x34, 0x56})));
  h.Put(Rtp(9, 500, true, H263(2, 0, {0x00, 0x00, 0x20, 0x12})));  // the code 2 bits in
  auto frames = h.Take();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1].units, (std::vector<Bytes>{{0x00, 0x00, 0x80, 0xAA, 0xBF, 0x0F}}));
  EXPECT_EQ(frames[2].units, (std::vector<Bytes>{{0x00, 0x00, 0x82, 0x12, 0x34, 0x56}}));
  EXPECT_FALSE(frames[3].complete);
  EXPECT_EQ(frames[4].units, (std::vector<Bytes>{{0x00, 0x00, 0x80, 0x48}}));
}

TEST(VideoUnpacker, CopyBitsMatchesABitByBitCopy) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes src(8), dst(8), want;
    for (auto& b : src) b = uint8_t(rng());
    for (auto& b : dst) b = uint8_t(rng());
    const size_t dst_bit = rng() % 16, src_bit = rng() % 16;
    const size_t count = 1 + rng() % (48 - std::max(dst_bit, src_bit));
    want = dst;
    auto bit = [](const Bytes& v, size_t i) { return (v[i / 8] >> (7 - i % 8)) & 1; };
    for (size_t i = 0; i < count; ++i) {
      uint8_t& w = want[(dst_bit + i) / 8];
      const int sh = 7 - int((dst_bit + i) % 8);
      w = uint8_t((w & ~(1 << sh)) | bit(src, src_bit + i) << sh);
    }
    ASSERT_EQ(CopyBits(dst_bit, src.data(), dst.data(), src_bit, count), dst_bit + count);
    for (size_t i = 0; i < dst_bit + count; ++i) {
      ASSERT_EQ(bit(dst, i), bit(want, i)) << dst_bit << " " << src_bit << " " << count;
    }
  }
}

TEST(VideoUnpacker, UnknownCodecFailsInit) {
  CVideoUnpacker2 a(7);
  CVideoUnpacker2_NoTs b(-1);
  EXPECT_FALSE(a.Init());
  EXPECT_FALSE(b.Init());
}

}  // namespace
}  // namespace Morvia
