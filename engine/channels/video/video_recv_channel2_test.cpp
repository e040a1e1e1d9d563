// The second-generation receive channel fed FFmpeg's RTP muxer output (captured on loopback):
// an x264 clip in RFC 6184 packets and CIF H.263 in RFC 2190 packets. Delivered pictures must
// equal FFmpeg's own decoding (`-f framemd5`), in order; with losses and reordering done here
// every delivered picture must still be the right one, and the key-frame requests come. The
// reception statistics are checked against tshark's view of the same packets.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/channels/ds/testing/ds_oracle.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/testing/pcap_writer.h"
#include "engine/channels/rtp/testing/rtp_capture.h"
#include "engine/channels/video/video_recv_channel2.h"
#include "engine/core/engine_iids.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

constexpr uint32_t kSsrc = 0x2468;
constexpr uint32_t kPt = 96;
constexpr size_t kH264Gop = 15;
constexpr size_t kH263Gop = 10;

std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> FfmpegFrameMd5(const std::string& input_args) {
  std::istringstream text(
      RunCapture("ffmpeg -v error -threads 1 " + input_args + " -f framemd5 - 2>/dev/null"));
  std::vector<std::string> md5s;
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

// md5 of the frame's rectangle as tight I420, as FFmpeg's rawvideo output hashes it.
std::string FrameMd5(IVideoFrame* frame) {
  VideoFormat format;
  VideoRect rect;
  uint8_t* data = nullptr;
  frame->GetFormat(&format);
  frame->GetRect(&rect);
  frame->GetDataPointer(&data);
  const uint32_t w = format.width, h = format.height;
  const uint8_t* planes[3] = {data, data + w * h, data + w * h + (w / 2) * (h / 2)};
  const uint32_t strides[3] = {w, w / 2, w / 2};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (int p = 0; p < 3; ++p) {
    const uint32_t s = p ? 1 : 0;
    for (uint32_t y = rect.top >> s; y < (rect.top + rect.height) >> s; ++y)
      EVP_DigestUpdate(ctx, planes[p] + y * strides[p] + (rect.left >> s), rect.width >> s);
  }
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

class TestSession final : public IVideoSession2Obj {
 public:
  void SetSendChannel(IVideoSendChannel2Obj*) override {}
  void AddRecvEntry(uint32_t id, IVideoRecvChannel2Obj* channel) override {
    id_ = id;
    channel_ = channel;
  }
  void ClearSendChannel() override {}
  void RemoveRecvEntry(uint32_t id) override {
    if (id == id_) channel_ = nullptr;
  }
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override {}
  void SendReports() override { ++reports_asked_; }
  uint32_t id_ = 0;
  IVideoRecvChannel2Obj* channel_ = nullptr;
  std::atomic<int> reports_asked_{0};
};

class Recorder final : public CWdNUnknown,
                       public IVideoInput,
                       public IVideoRecvChannel2Observer_RealTime {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t, const DeliveryRecord*) override {
    uint32_t flags = 1;
    frame->GetFlags(&flags);
    EXPECT_EQ(flags, 0u);
    std::lock_guard<std::mutex> l(m_);
    md5s_.push_back(FrameMd5(frame));
    cv_.notify_all();
    return kOk;
  }
  int32_t RequestKeyFrame() override {
    std::lock_guard<std::mutex> l(m_);
    ++key_requests_;
    return kOk;
  }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  // Waits until no picture arrived for `quiet_ms` (bounded by 30 s).
  std::vector<std::string> Settle(int quiet_ms = 700) {
    std::unique_lock<std::mutex> l(m_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t seen = size_t(-1); seen != md5s_.size();) {
      seen = md5s_.size();
      cv_.wait_for(l, std::chrono::milliseconds(quiet_ms));
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    return md5s_;
  }
  int KeyRequests() {
    std::lock_guard<std::mutex> l(m_);
    return key_requests_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> md5s_;
  int key_requests_ = 0;
};

// One channel with its session, scheduler, allocator and recorder.
struct Rig {
  explicit Rig(uint32_t codec, bool no_ts = false) {
    EXPECT_EQ(CreateTimeSchedule(&scheduler), kOk);
    EXPECT_EQ(CreateVideoFrameAllocator(&allocator), kOk);
    recorder = new Recorder();
    recorder->AddRef();
    EXPECT_EQ(CreateVideoRecvChannel2(kSsrc, kPt, no_ts, codec, 0, recorder, scheduler, allocator,
                                      &session, &channel),
              kOk);
    if (channel) channel->Connect(recorder);
  }
  ~Rig() {
    if (channel) {
      channel->Disconnect();
      channel->Release();
    }
    EXPECT_EQ(session.channel_, nullptr);  // the channel left its session
    recorder->Release();
    allocator->Release();
    scheduler->Release();
  }
  void Feed(const Packets& packets) {
    uint32_t tick = 1000;
    for (const Bytes& p : packets)
      EXPECT_EQ(channel->ReceiveRtpPacket(p.data(), uint32_t(p.size()), tick += 5), kOk);
  }
  ITimeSchedule* scheduler = nullptr;
  IVideoFrameAllocator* allocator = nullptr;
  Recorder* recorder = nullptr;
  TestSession session;
  IVideoRecvChannel2* channel = nullptr;
};

// Drops about one packet in `drop_one_in` and reverses the order of each frame's packets. The
// first frame (with the stream's parameter sets) arrives whole. (Packets of different frames stay
// in order: the reassembler takes a frame whose marker packet is overtaken by the next frame as
// lost.)
Packets Damage(const Packets& in, unsigned seed, unsigned drop_one_in) {
  std::mt19937 rng(seed);
  Packets out;
  const uint32_t first = rtp_get_timestamp(in.front().data());
  size_t frame_start = 0;
  for (const Bytes& p : in) {
    const uint32_t ts = rtp_get_timestamp(p.data());
    if (!out.empty() && rtp_get_timestamp(out.back().data()) != ts) {
      std::reverse(out.begin() + frame_start, out.end());
      frame_start = out.size();
    }
    if (rng() % drop_one_in != 0 || ts == first) out.push_back(p);
  }
  std::reverse(out.begin() + frame_start, out.end());
  return out;
}

class VideoRecvChannel2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = test::MakeTempDir("video_recv2_");
    ASSERT_FALSE(dir_.empty());
    clip_ = test::MakeX264Clip(dir_, 320, 240, 60, int(kH264Gop));
    ASSERT_FALSE(clip_.empty()) << "x264 or ffmpeg missing";
    h264_ = test::CaptureFfmpegRtp("-f h264 -framerate 25 -i " + clip_ +
                                   " -c copy -f rtp -payload_type 96 -ssrc " +
                                   std::to_string(kSsrc) + " -pkt_size 700");
    h264_md5_ = FfmpegFrameMd5("-i " + clip_);
    const std::string h263 = "-f lavfi -i testsrc2=size=cif:rate=25 -frames:v 30 -c:v h263 -g " +
                             std::to_string(kH263Gop) + " -ps 1 -threads 1";
    ASSERT_EQ(test::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y " + h263 +
                             " -f h263 " + dir_ + "/raw.h263"),
              0);
    h263_ = test::CaptureFfmpegRtp(h263 + " -f rtp -rtpflags rfc2190 -payload_type 96 -ssrc " +
                                   std::to_string(kSsrc));
    h263_md5_ = FfmpegFrameMd5("-f h263 -i " + dir_ + "/raw.h263");
  }
  static void TearDownTestSuite() { test::RunShell("rm -rf " + dir_); }
  static std::string dir_, clip_;
  static Packets h264_, h263_;
  static std::vector<std::string> h264_md5_, h263_md5_;
};
std::string VideoRecvChannel2Test::dir_, VideoRecvChannel2Test::clip_;
Packets VideoRecvChannel2Test::h264_, VideoRecvChannel2Test::h263_;
std::vector<std::string> VideoRecvChannel2Test::h264_md5_, VideoRecvChannel2Test::h263_md5_;

TEST_F(VideoRecvChannel2Test, H264PicturesEqualFfmpegDecoding) {
  ASSERT_EQ(h264_md5_.size(), 60u);
  ASSERT_GT(h264_.size(), 60u);
  for (bool no_ts : {false, true}) {
    SCOPED_TRACE(no_ts ? "marker-delimited" : "by timestamp");
    Rig rig(kVideoCodecH264, no_ts);
    ASSERT_NE(rig.channel, nullptr);
    rig.Feed(h264_);
    EXPECT_EQ(rig.recorder->Settle(), h264_md5_);
    EXPECT_EQ(rig.session.reports_asked_, int(h264_.size()));
  }
}

TEST_F(VideoRecvChannel2Test, H263PicturesEqualFfmpegDecoding) {
  ASSERT_EQ(h263_md5_.size(), 30u);
  ASSERT_GT(h263_.size(), 30u);
  Rig rig(kVideoCodecH263);
  ASSERT_NE(rig.channel, nullptr);
  rig.Feed(h263_);
  EXPECT_EQ(rig.recorder->Settle(), h263_md5_);
}

// Which pictures survive the damage: a frame that lost a packet is lost, and the pictures after
// it until the next key frame (every `gop` frames) cannot be decoded.
std::vector<size_t> Survivors(const Packets& sent, const Packets& received, size_t gop) {
  std::vector<uint32_t> order;
  std::map<uint32_t, int> missing;
  for (const Bytes& p : sent) {
    const uint32_t ts = rtp_get_timestamp(p.data());
    if (order.empty() || order.back() != ts) order.push_back(ts);
    ++missing[ts];
  }
  for (const Bytes& p : received) --missing[rtp_get_timestamp(p.data())];
  std::vector<size_t> out;
  bool decodable = true;
  for (size_t i = 0; i < order.size(); ++i) {
    if (missing[order[i]] != 0) {
      decodable = false;
    } else if (i % gop == 0 || decodable) {
      decodable = true;
      out.push_back(i);
    }
  }
  return out;
}

// Indices of `got` in `all`, in order; empty when a picture is not one of them or out of order.
std::vector<size_t> IndicesIn(const std::vector<std::string>& got,
                              const std::vector<std::string>& all) {
  std::vector<size_t> out;
  size_t j = 0;
  for (const std::string& g : got) {
    while (j < all.size() && all[j] != g) ++j;
    if (j == all.size()) return {};
    out.push_back(j++);
  }
  return out;
}

// After losses every decodable picture comes out and nothing else: each delivered picture is
// the right one, in order (a key frame that lost only its repeated parameter sets may decode
// too), and the channel asks for key frames.
TEST_F(VideoRecvChannel2Test, LossesDeliverEveryDecodablePictureAndNoWrongOne) {
  struct Case {
    uint32_t codec;
    const Packets* packets;
    const std::vector<std::string>* md5;
    size_t gop;
  } cases[] = {{kVideoCodecH264, &h264_, &h264_md5_, kH264Gop},
               {kVideoCodecH263, &h263_, &h263_md5_, kH263Gop}};
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "codec " << c.codec << " seed " << seed);
      Rig rig(c.codec);
      const Packets damaged = Damage(*c.packets, seed, 25);
      rig.Feed(damaged);
      const auto got = rig.recorder->Settle();
      const std::vector<size_t> indices = IndicesIn(got, *c.md5);
      ASSERT_EQ(indices.size(), got.size()) << "a wrong picture was delivered";
      for (size_t i : Survivors(*c.packets, damaged, c.gop)) {
        EXPECT_TRUE(std::count(indices.begin(), indices.end(), i)) << "picture " << i;
      }
      EXPECT_LT(got.size(), c.md5->size());
      EXPECT_GE(rig.recorder->KeyRequests(), 1);
    }
  }
}

TEST_F(VideoRecvChannel2Test, PacketIntake) {
  Rig rig(kVideoCodecH264);
  ASSERT_NE(rig.channel, nullptr);
  Bytes p = h264_[0];
  EXPECT_EQ(rig.channel->ReceiveRtpPacket(nullptr, 10, 0), kErrInvalidArg);
  EXPECT_EQ(rig.channel->ReceiveRtpPacket(p.data(), 0, 0), kErrInvalidArg);
  Bytes big(kVideoRecv2MaxPacket + 1, 0);
  std::copy(p.begin(), p.begin() + 12, big.begin());
  EXPECT_EQ(rig.channel->ReceiveRtpPacket(big.data(), uint32_t(big.size()), 0), kErrInvalidArg);
  Bytes other_ssrc = p;
  other_ssrc[11] ^= 1;
  EXPECT_EQ(rig.channel->ReceiveRtpPacket(other_ssrc.data(), uint32_t(p.size()), 0), 1);
  Bytes other_pt = p;
  other_pt[1] = uint8_t((other_pt[1] & 0x80) | 97);
  EXPECT_EQ(rig.channel->ReceiveRtpPacket(other_pt.data(), uint32_t(p.size()), 0), 1);
  Bytes not_rtp = p;
  not_rtp[0] = 0x40;  // version 1
  EXPECT_EQ(rig.channel->ReceiveRtpPacket(not_rtp.data(), uint32_t(p.size()), 0), 1);
  // A 3000-byte packet is taken whole.
  Bytes large(3000, 0x41);
  std::copy(p.begin(), p.begin() + 12, large.begin());
  large[12] = 0x41;
  EXPECT_EQ(rig.channel->ReceiveRtpPacket(large.data(), uint32_t(large.size()), 0), kOk);
  EXPECT_EQ(rig.session.reports_asked_, 1);
  // Invalid set-ups fail.
  IVideoRecvChannel2* c = nullptr;
  EXPECT_EQ(CreateVideoRecvChannel2(1, 128, false, 0, 0, nullptr, rig.scheduler, rig.allocator,
                                    &rig.session, &c),
            kErrFail);
  EXPECT_EQ(CreateVideoRecvChannel2(1, 96, false, 2, 0, nullptr, rig.scheduler, rig.allocator,
                                    &rig.session, &c),
            kErrFail);
  EXPECT_EQ(CreateVideoRecvChannel2(1, 96, false, 0, 0, nullptr, rig.scheduler, nullptr,
                                    &rig.session, &c),
            kErrFail);
  EXPECT_EQ(CreateVideoRecvChannel2(1, 96, false, 0, 0, nullptr, rig.scheduler, rig.allocator,
                                    &rig.session, nullptr),
            kErrInvalidArg);
  EXPECT_EQ(c, nullptr);
}

// Loss count and sequence range of the same damaged packets as tshark's RTP analysis reads them.
TEST_F(VideoRecvChannel2Test, ReportBlockMatchesTshark) {
  std::mt19937 rng(7);
  Packets sent;
  for (const Bytes& p : h264_)
    if (rng() % 9 != 0) sent.push_back(p);
  ASSERT_GT(sent.size(), 10u);
  Rig rig(kVideoCodecH264);
  rig.Feed(sent);
  ASSERT_NE(rig.session.channel_, nullptr);
  VideoReportBlock block;
  ASSERT_TRUE(rig.session.channel_->GetReportBlock(&block));
  EXPECT_EQ(block.ssrc, kSsrc);

  const std::string pcap = dir_ + "/sent.pcap";
  const Bytes file = test::PcapOfUdp(sent, 5004);
  std::ofstream(pcap, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  const std::string text =
      RunCapture("tshark -n -r " + pcap + " -d udp.port==5004,rtp -q -z rtp,streams 2>/dev/null");
  // The stream's row: ... SSRC, payload, packets, lost (percent) ...
  std::istringstream in(text);
  long packets = -1, lost = -1;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("0x00002468");
    if (at == std::string::npos) continue;
    std::istringstream row(line.substr(at));
    std::string ssrc, payload;
    row >> ssrc >> payload >> packets >> lost;
  }
  ASSERT_GE(packets, 0) << text;
  EXPECT_EQ(long(sent.size()), packets);
  EXPECT_EQ(long(block.lost >> 8), lost);
  // The sequence range both count: first to last packet sent (in order, less than one cycle).
  const uint16_t first = rtp_get_sequence_number(sent.front().data());
  const uint16_t last = rtp_get_sequence_number(sent.back().data());
  EXPECT_EQ(block.highest_sequence & 0xFFFF, last);
  EXPECT_EQ(long(uint16_t(last - first)) + 1, packets + lost);
}

}  // namespace
}  // namespace Morvia
