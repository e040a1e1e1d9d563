// FFmpeg's RTP muxer as the sender: an x264 clip in RFC 6184 packets (STAP-A for the parameter
// sets, FU-A for large slices) and an H.263 clip in RFC 2190 packets. Rebuilt frames must equal
// the clips' bytes, in order and after losses and reordering done here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "engine/channels/ds/testing/ds_oracle.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/testing/rtp_capture.h"
#include "engine/channels/video/video_unpacker.h"
#include "engine/core/engine_utils.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

struct Frame {
  bool complete;
  uint32_t timestamp;
  std::vector<Bytes> units;
};

std::vector<Frame> Unpack(IVideoUnpacker2* u, const Packets& packets) {
  CSimpleBufferPool* pool = CSimpleBufferPool::Create(16);
  std::vector<Frame> frames;
  EXPECT_TRUE(u->Init());
  std::vector<VideoFrameRecord> recs;
  for (const Bytes& p : packets) {
    CSimpleBuffer* b = pool->GetBuffer(p.size());
    std::memcpy(b->Data(), p.data(), p.size());
    b->SetUsedLength(uint32_t(p.size()));
    u->InputPacket(b);
    b->ReleaseBuffer();
    u->GetFrames(pool, &recs);
    for (const VideoFrameRecord& r : recs) {
      Frame f{r.complete, r.timestamp, {}};
      for (const CSimpleBuffer* x : r.buffers)
        f.units.emplace_back(x->Data(), x->Data() + x->UsedLength());
      frames.push_back(std::move(f));
    }
    ReleaseVideoFrameRecords(&recs);
  }
  u->Uninit();
  EXPECT_EQ(pool->HandedOut(), 0);
  pool->Drop();
  return frames;
}

// Drops about one packet in `drop_one_in` and shuffles within windows of 4.
Packets Damage(const Packets& in, unsigned seed, unsigned drop_one_in) {
  std::mt19937 rng(seed);
  Packets out;
  for (const Bytes& p : in)
    if (rng() % drop_one_in != 0) out.push_back(p);
  for (size_t i = 0; i + 4 <= out.size(); i += 4)
    std::shuffle(out.begin() + i, out.begin() + i + 4, rng);
  return out;
}

class VideoUnpackerOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = test::MakeTempDir("video_unpack_");
    ASSERT_FALSE(dir_.empty());
  }
  static void TearDownTestSuite() { test::RunShell("rm -rf " + dir_); }
  static std::string dir_;
};
std::string VideoUnpackerOracleTest::dir_;

TEST_F(VideoUnpackerOracleTest, H264FramesEqualTheClip) {
  const std::string clip = test::MakeX264Clip(dir_, 640, 360, 40, 20);
  ASSERT_FALSE(clip.empty()) << "x264 or ffmpeg missing";
  const auto nals = test::SplitAnnexB(test::ReadAll(clip));
  const Packets packets = test::FfmpegRtpPackets(clip, 1000);
  ASSERT_FALSE(packets.empty());
  bool saw_stap = false, saw_fua = false;
  for (const Bytes& p : packets) {
    const uint8_t type = rtp_get_payload(p.size(), p.data())[0] & 0x1F;
    saw_stap |= type == 24;
    saw_fua |= type == 28;
  }
  EXPECT_TRUE(saw_stap && saw_fua);

  // In order, both reassemblers give every NAL unit of the clip, frame by frame.
  std::map<uint32_t, std::vector<Bytes>> by_timestamp;
  for (bool no_ts : {false, true}) {
    SCOPED_TRACE(no_ts ? "marker-delimited" : "by timestamp");
    CVideoUnpacker2 a(kVideoUnpackH264);
    CVideoUnpacker2_NoTs b(kVideoUnpackH264);
    const auto frames = Unpack(no_ts ? static_cast<IVideoUnpacker2*>(&b) : &a, packets);
    EXPECT_EQ(frames.size(), 40u);
    std::vector<Bytes> all;
    for (const Frame& f : frames) {
      EXPECT_TRUE(f.complete);
      all.insert(all.end(), f.units.begin(), f.units.end());
      if (!no_ts) by_timestamp[f.timestamp] = f.units;
    }
    EXPECT_EQ(all, nals);
  }

  // With losses and reordering, each complete frame is the clip's frame of that timestamp.
  for (unsigned seed = 1; seed <= 3; ++seed) {
    CVideoUnpacker2 u(kVideoUnpackH264);
    const auto frames = Unpack(&u, Damage(packets, seed, 25));
    size_t complete = 0;
    uint32_t last = 0;
    for (const Frame& f : frames) {
      if (&f != &frames.front()) {
        EXPECT_TRUE(IsTimestampNewer32(f.timestamp, last));
      }
      last = f.timestamp;
      if (!f.complete) continue;
      // A frame that lost its leading NAL units cannot tell: it must be the frame's tail.
      const auto& want = by_timestamp[f.timestamp];
      ASSERT_LE(f.units.size(), want.size());
      EXPECT_TRUE(std::equal(f.units.begin(), f.units.end(), want.end() - f.units.size()))
          << "timestamp " << f.timestamp;
      complete += f.units == want;
    }
    EXPECT_GT(complete, 10u);
  }
}

// The pictures of a raw H.263 stream: each starts with a byte-aligned picture start code.
std::vector<Bytes> SplitH263(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && (s[i + 2] & 0xFC) == 0x80) starts.push_back(i);
  std::vector<Bytes> pictures;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    pictures.emplace_back(s.begin() + starts[k], s.begin() + end);
  }
  return pictures;
}

TEST_F(VideoUnpackerOracleTest, H263PicturesEqualTheRawStream) {
  const std::string source =
      "-f lavfi -i testsrc2=size=cif:rate=25 -frames:v 30 -c:v h263 -ps 1 -threads 1";
  ASSERT_EQ(test::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y " + source +
                           " -f h263 " + dir_ + "/raw.h263"),
            0);
  const auto pictures = SplitH263(test::ReadAll(dir_ + "/raw.h263"));
  ASSERT_EQ(pictures.size(), 30u);
  const Packets packets = test::CaptureFfmpegRtp(source + " -f rtp -rtpflags rfc2190");
  ASSERT_GT(packets.size(), 30u);

  CVideoUnpacker2 u(kVideoUnpackH263);
  const auto frames = Unpack(&u, packets);
  ASSERT_EQ(frames.size(), 30u);
  std::map<uint32_t, Bytes> by_timestamp;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].complete);
    ASSERT_EQ(frames[i].units.size(), 1u);
    EXPECT_EQ(frames[i].units[0], pictures[i]) << "picture " << i;
    by_timestamp[frames[i].timestamp] = frames[i].units[0];
  }

  for (unsigned seed = 1; seed <= 3; ++seed) {
    CVideoUnpacker2 lossy(kVideoUnpackH263);
    size_t complete = 0;
    for (const Frame& f : Unpack(&lossy, Damage(packets, seed, 12))) {
      if (!f.complete) continue;
      ++complete;
      EXPECT_EQ(f.units[0], by_timestamp[f.timestamp]);
    }
    EXPECT_GT(complete, 5u);
  }
}

}  // namespace
}  // namespace Morvia
