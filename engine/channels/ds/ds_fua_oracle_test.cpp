// FFmpeg's RTP muxer packetises an x264 clip (STAP-A for the parameter sets, FU-A for large
// slices); each NAL unit gets a timestamp and an element 3 of its own, as a shared-screen
// sender gives them. Every frame the list rebuilds must equal the clip's NAL unit byte for
// byte, whatever the order, duplicates and losses; aggregation packets never enter.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "engine/channels/ds/ds_frame_list.h"
#include "engine/channels/ds/testing/ds_oracle.h"
#include "engine/channels/ds/testing/ds_packets.h"

namespace Morvia {
namespace {

class DSFuAOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = test::MakeTempDir("ds_fua_");
    ASSERT_FALSE(dir_.empty());
    const std::string clip = test::MakeX264Clip(dir_, 640, 360, 45, 30);
    ASSERT_FALSE(clip.empty()) << "x264 or ffmpeg missing";
    const auto source = test::SplitAnnexB(test::ReadAll(clip));
    const auto packets = test::FfmpegRtpPackets(clip, 1200);
    ASSERT_FALSE(packets.empty());

    // Map FFmpeg's packets onto the clip's NAL units in order.
    size_t next = 0;
    uint32_t frame = 0;
    for (const auto& p : packets) {
      ASSERT_TRUE(rtp_is_valid_packet(p.size(), p.data()));
      const uint8_t* payload = rtp_get_payload(p.size(), p.data());
      const size_t length = rtp_payload_length(p.size(), p.data());
      ASSERT_GT(length, 1u);
      test::DSPacketSpec s;
      s.seq = rtp_get_sequence_number(p.data());
      const uint8_t type = payload[0] & 0x1F;
      if (type == 24) {
        for (size_t pos = 1; pos + 2 <= length;) {
          const size_t n = size_t(payload[pos] << 8 | payload[pos + 1]);
          ASSERT_LE(pos + 2 + n, length);
          ASSERT_LT(next, source.size());
          EXPECT_EQ(std::vector<uint8_t>(payload + pos + 2, payload + pos + 2 + n), source[next]);
          ++next;
          pos += 2 + n;
        }
        ++frame;
        s.info.frame_start = s.info.frame_end = true;
        stap_timestamps_.push_back(frame * 3000);
      } else if (type == 28) {
        if (payload[1] & 0x80) {
          ASSERT_LT(next, source.size());
          expected_[++frame * 3000] = source[next++];
          ++fragmented_;
          s.info.frame_start = true;
        }
        s.info.frame_end = payload[1] & 0x40;
      } else {
        ASSERT_LT(next, source.size());
        expected_[++frame * 3000] = source[next++];
        s.info.frame_start = s.info.frame_end = true;
      }
      s.timestamp = frame * 3000;
      s.info.frame_number = static_cast<uint16_t>(frame);
      stream_.push_back(test::BuildDSPacket(s, {payload, payload + length}));
      ASSERT_FALSE(stream_.back().empty());
    }
    EXPECT_EQ(next, source.size()) << "FFmpeg sent other NAL units than the clip holds";
  }
  static void TearDownTestSuite() { test::RunShell("rm -rf " + dir_); }

  // Feeds the packets, draining after each; checks every rebuilt frame against the clip and
  // answers how many were rebuilt.
  size_t Feed(const std::vector<std::vector<uint8_t>>& packets) {
    CSimpleBufferPool* pool = CSimpleBufferPool::Create(16);
    size_t rebuilt = 0;
    {
      DSFrameList list;
      std::vector<DSFrameDesc> out;
      for (const auto& p : packets) {
        CSimpleBuffer* b = test::ToBuffer(pool, p);
        ds_frame_list_add(list, b);
        b->ReleaseBuffer();
        ds_frame_list_drain(list, pool, &out);
        for (const DSFrameDesc& d : out) {
          EXPECT_EQ(std::count(stap_timestamps_.begin(), stap_timestamps_.end(), d.timestamp), 0);
          if (!d.buffer) continue;
          auto it = expected_.find(d.timestamp);
          if (it == expected_.end()) {
            ADD_FAILURE() << "a frame nobody sent at " << d.timestamp;
            continue;
          }
          EXPECT_EQ(
              std::vector<uint8_t>(d.buffer->Data(), d.buffer->Data() + d.buffer->UsedLength()),
              it->second)
              << "frame at " << d.timestamp;
          EXPECT_EQ(d.frame_number, d.timestamp / 3000);
          ++rebuilt;
        }
        ds_release_frame_descs(&out);
      }
    }
    EXPECT_EQ(pool->HandedOut(), 0);
    pool->Drop();
    return rebuilt;
  }

  static std::string dir_;
  static std::vector<std::vector<uint8_t>> stream_;
  static std::map<uint32_t, std::vector<uint8_t>> expected_;
  static std::vector<uint32_t> stap_timestamps_;
  static size_t fragmented_;
};

std::string DSFuAOracleTest::dir_;
std::vector<std::vector<uint8_t>> DSFuAOracleTest::stream_;
std::map<uint32_t, std::vector<uint8_t>> DSFuAOracleTest::expected_;
std::vector<uint32_t> DSFuAOracleTest::stap_timestamps_;
size_t DSFuAOracleTest::fragmented_ = 0;

// In order, every packet sent twice: each NAL unit comes out once, equal to the clip's.
TEST_F(DSFuAOracleTest, InOrderWithDuplicatesRebuildsEveryNal) {
  ASSERT_FALSE(stream_.empty());
  EXPECT_FALSE(stap_timestamps_.empty()) << "no aggregation packet to refuse";
  EXPECT_GE(fragmented_, 2u) << "no fragmented slice";
  std::vector<std::vector<uint8_t>> doubled;
  for (const auto& p : stream_) {
    doubled.push_back(p);
    doubled.push_back(p);
  }
  EXPECT_EQ(Feed(doubled), expected_.size());
}

// Shuffled within a few packets, duplicated and dropped: whatever is rebuilt is exact.
TEST_F(DSFuAOracleTest, ShuffledDuplicatedAndDroppedRebuildsOnlyExactNals) {
  ASSERT_FALSE(stream_.empty());
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> mixed;
    for (const auto& p : stream_) {
      const uint32_t r = rng() % 10;
      if (r == 0) continue;  // lost
      mixed.push_back(p);
      if (r == 1) mixed.push_back(p);
    }
    for (size_t i = 0; i + 4 <= mixed.size(); i += 4) {
      std::shuffle(mixed.begin() + i, mixed.begin() + i + 4, rng);
    }
    const size_t rebuilt = Feed(mixed);
    EXPECT_GT(rebuilt, expected_.size() / 4) << "seed " << seed;
  }
}

}  // namespace
}  // namespace Morvia
