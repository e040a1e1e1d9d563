// The video receive channel with the shared-screen sender's packets (payload type 98): a small
// x264 clip decodes to FFmpeg's pictures; rotation, statistics, packet checks and recovery
// requests.
#include "engine/channels/video/video_recv_channel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/ds/testing/ds_oracle.h"
#include "engine/channels/ds/testing/ds_packets.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_iids.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/task_worker.h"
#include "engine/core/testing/video_session_fakes.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;
constexpr uint32_t kChannel = 0x1234;

// The 96x64 clip of 12 pictures (IDR at 0 and 6) and FFmpeg's MD5s of it.
std::vector<std::string> FfmpegMd5s() {
  std::ifstream f(DS_TESTDATA "/ds_small.framemd5");
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

// The clip as the shared-screen sender sends it, moved to payload type 98; with `element5` the
// packets are rebuilt carrying that rotation code.
std::vector<Packets> VideoPackets(int element5 = -1) {
  const std::vector<uint8_t> clip = test::ReadAll(DS_TESTDATA "/ds_small.264");
  DSSendOptions o;
  o.ssrc = kChannel;
  std::vector<Packets> frames = ds_packetize_clip(clip.data(), clip.size(), o, 90000);
  for (Packets& f : frames) {
    for (std::vector<uint8_t>& p : f) {
      p[1] = uint8_t((p[1] & 0x80) | kVideoMediaPayloadType);
      if (element5 < 0) continue;
      size_t n = 0;
      const uint8_t* e3 = rtp_find_element(p.size(), p.data(), 3, &n);
      EXPECT_NE(e3, nullptr);
      if (!e3) continue;
      test::DSPacketSpec s;
      s.seq = rtp_get_sequence_number(p.data());
      s.timestamp = rtp_get_timestamp(p.data());
      s.ssrc = kChannel;
      s.payload_type = kVideoMediaPayloadType;
      rtp_hdrext_read_id3(e3, &s.info);
      s.element5 = element5;
      const uint8_t* payload = rtp_get_payload(p.size(), p.data());
      p = test::BuildDSPacket(
          s, std::vector<uint8_t>(payload, payload + rtp_payload_length(p.size(), p.data())));
    }
  }
  return frames;
}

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

class Recorder final : public CWdNUnknown,
                       public IVideoInput,
                       public IVideoRecvChannelObserver_RealTime {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t, const DeliveryRecord* extra) override {
    if (hook) hook();
    uint32_t flags = 0;
    frame->GetFlags(&flags);
    std::lock_guard<std::mutex> l(m_);
    md5s_.push_back(FrameMd5(frame));
    flags_.push_back(flags);
    EXPECT_NE(extra, nullptr);
    if (extra) {
      EXPECT_EQ(extra->rate, 30.0f);
    }
    cv_.notify_all();
    return kOk;
  }
  int32_t RequestRecovery(const uint8_t* message, uint32_t length) override {
    std::lock_guard<std::mutex> l(m_);
    requests_.emplace_back(message, message + length);
    cv_.notify_all();
    return kOk;
  }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return kOk; }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return pred(*this); });
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> md5s_;
  std::vector<uint32_t> flags_;
  std::vector<std::vector<uint8_t>> requests_;
  std::function<void()> hook;  // inside each delivery, before it is recorded
};

class VideoRecvChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = new Recorder();
    recorder_->AddRef();
    ASSERT_EQ(CreateTimeSchedule(&schedule_), kOk);
    ASSERT_EQ(CreateVideoFrameAllocator(&allocator_), kOk);
    ASSERT_EQ(
        CreateVideoRecvChannel(kChannel, 0, recorder_, schedule_, allocator_, &session_, &channel_),
        kOk);
    ASSERT_EQ(channel_->Connect(recorder_), kOk);
  }
  void TearDown() override {
    if (channel_) channel_->Release();
    SetEngineClock(nullptr);
    EXPECT_EQ(session_.RecvChannel(), nullptr);
    allocator_->Release();
    schedule_->Release();
    recorder_->Release();
  }
  void Feed(const std::vector<Packets>& frames, size_t first = 0) {
    for (size_t i = first; i < frames.size(); ++i)
      for (const auto& p : frames[i])
        EXPECT_EQ(channel_->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
  }

  test::FakeVideoSession session_;
  ITimeSchedule* schedule_ = nullptr;
  IVideoFrameAllocator* allocator_ = nullptr;
  Recorder* recorder_ = nullptr;
  IVideoRecvChannel* channel_ = nullptr;
};

TEST_F(VideoRecvChannelTest, ClipDecodesToFfmpegPicturesAndStatisticsFollow) {
  const auto want = FfmpegMd5s();
  ASSERT_EQ(want.size(), 12u);
  EXPECT_EQ(channel_->GetLastFrameTime(nullptr, nullptr), 1);  // nothing delivered yet
  Feed(VideoPackets());
  ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= want.size(); }));
  EXPECT_EQ(recorder_->md5s_, want);
  EXPECT_EQ(recorder_->flags_, std::vector<uint32_t>(12, 0u));
  EXPECT_TRUE(recorder_->requests_.empty());
  uint32_t w = 0, h = 0, frames = 0, gap = 0, queued = 0;
  uint64_t bytes = 0;
  // The statistics follow each delivery.
  for (int i = 0; i < 500 && frames < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(channel_->GetStatistics(&w, &h, &bytes, &frames, nullptr, &queued), kOk);
  }
  ASSERT_EQ(channel_->GetStatistics(nullptr, nullptr, nullptr, nullptr, &gap, nullptr), kOk);
  EXPECT_GT(gap, 0u);  // deliveries are paced apart
  EXPECT_EQ(w, 96u);
  EXPECT_EQ(h, 64u);
  EXPECT_EQ(frames, 12u);
  EXPECT_GT(bytes, 0u);
  channel_->GetStatistics(nullptr, nullptr, nullptr, nullptr, &gap, nullptr);
  EXPECT_EQ(gap, 0u);  // read once, then reset
  uint32_t last = 0;
  EXPECT_EQ(channel_->GetLastFrameTime(&last, nullptr), kOk);
  EXPECT_EQ(channel_->NotImplemented12(nullptr, nullptr, nullptr), kErrNotImpl);
}

// From inside the channel's own callbacks, on its decode thread: the frame-information sink reads
// and changes the decoding settings (taking the decode lock it is called under), and a delivery
// drops the channel's last reference; each returns, and the channel goes once that frame is done.
TEST_F(VideoRecvChannelTest, CallsFromInsideItsCallbacksReturn) {
  struct InfoSink final : IVideoFrameInfoSink {
    void OnFrameInfo(const uint8_t*, uint32_t, uint32_t, uint64_t, uint8_t, uint64_t,
                     const VideoFrameInfoRecord*) override {
      int32_t info = 0;
      channel->GetLastPictureInfo(&info);
      EXPECT_EQ(channel->SetDecodeFlag(0), kOk);
      if (++calls == 3) {
        EXPECT_EQ(channel->SetFrameInfoSink(nullptr), kOk);
      }
    }
    IVideoRecvChannel* channel = nullptr;
    std::atomic<int> calls{0};
  } sink;
  sink.channel = channel_;
  ASSERT_EQ(channel_->SetFrameInfoSink(&sink), kOk);
  std::atomic<IVideoRecvChannel*> given{nullptr};
  recorder_->hook = [&] {
    if (IVideoRecvChannel* last = given.exchange(nullptr)) last->Release();
  };
  test::RunBounded("video receive channel", [&] {
    Feed(VideoPackets());  // twelve pictures, delivered paced
    ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= 4; }));
    EXPECT_EQ(sink.calls.load(), 3) << "no calls once the sink is gone";
    given = channel_;  // a later delivery lets the channel go on its decode thread
    channel_ = nullptr;
    ASSERT_TRUE(test::WaitFor([&] { return given.load() == nullptr; }));
  });
  EXPECT_TRUE(test::WaitFor([&] { return session_.RecvChannel() == nullptr; }));
}

// Element 5 code 1: frames leave with flags 90 and count as height x width.
TEST_F(VideoRecvChannelTest, RotationCodeTurnsFlagsAndStatistics) {
  Feed(VideoPackets(1));
  ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= 12; }));
  EXPECT_EQ(recorder_->flags_, std::vector<uint32_t>(12, 90u));
  uint32_t w = 0, h = 0, frames = 0;
  for (int i = 0; i < 500 && frames < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    channel_->GetStatistics(&w, &h, nullptr, &frames, nullptr, nullptr);
  }
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 96u);
}

TEST_F(VideoRecvChannelTest, PacketChecks) {
  const std::vector<Packets> frames = VideoPackets();
  std::vector<uint8_t> p = frames[0][0];
  EXPECT_EQ(channel_->ReceiveRtpPacket(nullptr, 10, 0), kErrInvalidArg);
  std::vector<uint8_t> big(2049, 0);
  EXPECT_EQ(channel_->ReceiveRtpPacket(big.data(), uint32_t(big.size()), 0), kErrInvalidArg);
  // Payload type 98 without element 3.
  std::vector<uint8_t> bare = {0x80, kVideoMediaPayloadType, 0, 1, 0, 0, 0, 1, 0, 0, 0x12, 0x34,
                               0x65};
  EXPECT_EQ(channel_->ReceiveRtpPacket(bare.data(), uint32_t(bare.size()), 0), 1);
  // Another stream.
  std::vector<uint8_t> other = p;
  other[11] ^= 1;
  EXPECT_EQ(channel_->ReceiveRtpPacket(other.data(), uint32_t(other.size()), 0), 1);
  // Type 99 without FEC is queued and reaches no frame; with FEC on another type it is refused.
  std::vector<uint8_t> t99 = p;
  t99[1] = uint8_t((t99[1] & 0x80) | 99);
  EXPECT_EQ(channel_->ReceiveRtpPacket(t99.data(), uint32_t(t99.size()), 0), kOk);
  ASSERT_EQ(channel_->SetFecParam(1, 110), kOk);
  EXPECT_EQ(channel_->ReceiveRtpPacket(t99.data(), uint32_t(t99.size()), 0), 1);
  int32_t mode = 0;
  uint8_t pt = 0;
  channel_->GetFecParam(&mode, &pt);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(pt, 110);
  EXPECT_EQ(channel_->SetFecParam(0, 200), kErrInvalidArg);
}

// The first frame after start that cannot be admitted asks for recovery; later refused frames of
// the same layer within 201 ms do not.
TEST_F(VideoRecvChannelTest, FirstRefusedFrameAsksForRecovery) {
  const std::vector<Packets> frames = VideoPackets();
  // Skip the first picture's parameter sets and IDR: the rest references what never came.
  size_t first_p = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint8_t* payload = rtp_get_payload(frames[i][0].size(), frames[i][0].data());
    if ((payload[0] & 0x1F) == 1) {
      first_p = i;
      break;
    }
  }
  ASSERT_GT(first_p, 0u);
  Feed(frames, first_p);
  ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return !r.requests_.empty(); }));
  // The second picture is IDR again at frame 6: pictures from there on decode.
  ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= 6; }));
  std::lock_guard<std::mutex> l(recorder_->m_);
  ASSERT_EQ(recorder_->requests_.size(), 1u);
  const std::vector<uint8_t>& m = recorder_->requests_[0];
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0], 0);  // layer
  EXPECT_EQ(m[5], 0);  // nothing admitted yet
  const auto want = FfmpegMd5s();
  EXPECT_EQ(recorder_->md5s_, std::vector<std::string>(want.begin() + 6, want.end()));
}

std::atomic<uint32_t> g_now{1000};
uint32_t VirtualNow() { return g_now.load(); }

// The key-frame watch, switched on long after the last independent frame: the first dependent
// frame more than 1000 ms after it asks for a key frame, the next only 5000 ms later; an
// independent frame resets the limit to 30000.
TEST_F(VideoRecvChannelTest, KeyFrameWatch) {
  SetEngineClock(&VirtualNow);
  const std::vector<Packets> frames = VideoPackets();
  auto type = [&](size_t i) {  // of the frame's NAL unit, also when it travels as FU-A
    const uint8_t* p = rtp_get_payload(frames[i][0].size(), frames[i][0].data());
    return (p[0] & 0x1F) == 28 ? p[1] & 0x1F : p[0] & 0x1F;
  };
  auto requests = [&] {
    std::lock_guard<std::mutex> l(recorder_->m_);
    return recorder_->requests_.size();
  };
  size_t pictures = 0;
  auto feed_one = [&](size_t i, uint32_t now) {
    g_now = now;
    Feed({frames[i]});
    // Each picture reaches the recorder (so its frame passed the watch) before the clock moves.
    if (type(i) == 1 || type(i) == 5) {
      ++pictures;
      EXPECT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= pictures; }));
    }
  };
  size_t i = 0;
  for (; type(i) != 1; ++i) feed_one(i, 1000);     // parameter sets and the IDR picture
  ASSERT_EQ(channel_->SetKeyRequestMode(1), kOk);  // 5 s later: limit 1000
  feed_one(i++, 1000);
  EXPECT_EQ(requests(), 0u);
  ASSERT_EQ(channel_->SetKeyRequestMode(0), kOk);
  g_now = 6000;
  ASSERT_EQ(channel_->SetKeyRequestMode(1), kOk);
  feed_one(i++, 6000);  // 5000 ms after the key frame, above 1000: a request, limit 6000
  EXPECT_EQ(requests(), 1u);
  feed_one(i++, 6500);  // 5500 ms: below 6000
  EXPECT_EQ(requests(), 1u);
  feed_one(i++, 7001);  // 6001 ms: a request, limit 11000
  EXPECT_EQ(requests(), 2u);
  std::lock_guard<std::mutex> l(recorder_->m_);
  const std::vector<uint8_t>& m = recorder_->requests_.back();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[3], 0);  // a key-frame request carries no second number and no flag
  EXPECT_EQ(m[4], 0);
  EXPECT_EQ(m[5], 0);
}

}  // namespace
}  // namespace Morvia
