// A video send unit's packets carried by the host glue (observer operation 3) into the receive
// unit of a second engine and the parse unit of a third: the receive unit's second tee shows the
// sender's reconstructions, the parse unit relays the sender's NAL units, and the RTCP switch
// gates the engines' reports both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/video/video_recv_channel.h"
#include "engine/channels/video/video_recv_channel2.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/engine_utils.h"
#include "engine/send/testing/video_send_rig.h"
#include "engine/send/video_send_channel.h"
#include "engine/send/video_send_channel2.h"
#include "engine/veneer/testing/veneer_test_content.h"
#include "engine/veneer/video_channel_units.h"
#include "engine/veneer/video_engine.h"

namespace Veneer {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kW = 176, kH = 144;
constexpr uint32_t kChannel = 0x4321;

// The reconstruction of the picture being sent, read on the sending thread.
Morvia::test::ReconEncoderFactory* g_recon = nullptr;
std::atomic<int> g_rtcp_parsed{0};
int32_t (*g_real_rtcp_parse)(const uint8_t*, uint32_t, Morvia::ISessionRtcpSink*) = nullptr;

int32_t SendWithRecon(uint32_t v0, uint32_t v1, uint32_t, Morvia::IVideoSessionObj* session,
                      Morvia::IWdNUnknown** out) {
  Morvia::IVideoSendChannel* channel = nullptr;
  const int32_t r =
      Morvia::CreateVideoSendChannel(v0, int32_t(v1), nullptr, session, &channel, g_recon);
  *out = channel;
  return r;
}

int32_t CountingRtcpParse(const uint8_t* data, uint32_t length, Morvia::ISessionRtcpSink* sink) {
  ++g_rtcp_parsed;
  return g_real_rtcp_parse ? g_real_rtcp_parse(data, length, sink) : 0;
}

// The NAL units of an Annex B stream (a unit without start codes stands alone).
std::vector<Bytes> NalUnits(const uint8_t* p, size_t n) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  if (starts.empty()) return {Bytes(p, p + n)};
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > starts[k] && p[end - 1] == 0) --end;  // a four-byte start code's zero
    units.emplace_back(p + starts[k], p + end);
  }
  return units;
}

// One engine's host: relays its packets to a peer's receive and parse units and its RTCP to
// the peer engines; keeps what the units report.
class HostGlue final : public VideoEngineObserver {
 public:
  int32_t SendRtp(V, V data, V length) override {
    const auto* p = FromValue<const uint8_t*>(data);
    if (g_recon && length >= 12) {
      const uint32_t ts = Morvia::rtp_get_timestamp(p);
      std::lock_guard<std::mutex> l(lock);
      if (order.empty() || order.back() != ts) {
        order.push_back(ts);
        recon.push_back(g_recon->Recon(kW, kH));
      }
    }
    if (recv_facade && recv_unit) recv_facade->Op4(recv_unit, data, length, 0);
    std::lock_guard<std::mutex> u(unit_lock);
    if (parse_facade && parse_unit) parse_facade->Op4(parse_unit, data, length);
    return 0;
  }
  int32_t SendRtcp(V, V data, V length, V, V) override {
    ++rtcp_sent;
    for (VideoEngine* peer : rtcp_peers) peer->InboundRtcp(FromValue<const uint8_t*>(data),
                                                           uint32_t(length));
    return 0;
  }
  int32_t OnSendBitstream(V, V data, V length, V, V, V, V, V, V) override {
    const auto* p = FromValue<const uint8_t*>(data);
    std::lock_guard<std::mutex> l(lock);
    for (auto& u : NalUnits(p, length)) sent_nals.push_back(std::move(u));
    return 0;
  }
  int32_t OnParseBitstream(V, V data, V length, V, V, V, V, V, V) override {
    const auto* p = FromValue<const uint8_t*>(data);
    {
      std::lock_guard<std::mutex> l(lock);
      for (auto& u : NalUnits(p, length)) parsed_nals.push_back(std::move(u));
    }
    if (on_parse) on_parse();
    return 0;
  }
  int32_t OnRecvEvent0(V, V, V) override { return 0; }
  int32_t OnDeviceChange(V, V) override { return 0; }
  int32_t OnCaptureFrame(V, V, V, V, V) override { return 0; }
  int32_t OnCaptureDeviceState(V, V) override { return 0; }
  int32_t OnRecvEvent1(V, V, V) override { return 0; }
  int32_t OnRecvEvent2(V, V, V) override { return 0; }
  int32_t OnParseEvent0(V, V, V) override { return 0; }
  int32_t OnSendEvent0(V, V, V) override { return 0; }
  int32_t OnSendEncryptedSize(V, V, V, V, V) override { return 0; }
  int32_t OnSendEncrypt(V, V, V, V, V, V) override { return 0; }
  int32_t OnRecvDecryptedSize(V, V, V, V, V) override { return 0; }
  int32_t OnRecvDecrypt(V, V, V, V, V, V) override { return 0; }
  int32_t OnParseDecryptedSize(V, V, V, V, V) override { return 0; }
  int32_t OnParseDecrypt(V, V, V, V, V, V) override { return 0; }
  int32_t OnRecvBitstream(V, V, V, V, V, V, V, V, V) override { return 0; }
  int32_t OnRecvFrame(V, V, V, V, V, V) override { return 0; }

  VideoRecvChannel* recv_facade = nullptr;
  Handle recv_unit = nullptr;
  VideoParseChannel* parse_facade = nullptr;
  std::mutex unit_lock;  // parse_unit and its use
  Handle parse_unit = nullptr;
  std::vector<VideoEngine*> rtcp_peers;
  std::atomic<int> rtcp_sent{0};
  std::mutex lock;
  std::vector<uint32_t> order;
  std::vector<Bytes> recon;
  std::vector<Bytes> sent_nals, parsed_nals;
  std::function<void()> on_parse;  // inside each parse relay
};

// The pictures the receive unit's second tee showed, as tight I420.
class Recorder {
 public:
  Recorder() : input_(Morvia::test::RecordingInput::Create(false)) {
    input_->hook = [this](Morvia::IVideoFrame* f) {
      Bytes p = Morvia::test::TightI420(f);
      std::lock_guard<std::mutex> l(lock_);
      shown_.push_back(std::move(p));
    };
  }
  ~Recorder() { input_->Release(); }
  Morvia::IVideoInput* input() { return input_; }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock_);
    return shown_.size();
  }
  std::vector<Bytes> Shown() {
    std::lock_guard<std::mutex> l(lock_);
    return shown_;
  }

 private:
  Morvia::test::RecordingInput* input_;
  std::mutex lock_;
  std::vector<Bytes> shown_;
};

// Each shown picture is a sent reconstruction, in sending order.
size_t MatchInOrder(const std::vector<Bytes>& shown, const std::vector<Bytes>& sent) {
  size_t j = 0, matched = 0;
  for (const Bytes& s : shown) {
    while (j < sent.size() && sent[j] != s) ++j;
    if (j == sent.size()) return matched;
    ++matched;
    ++j;
  }
  return matched;
}

uint8_t Pixel(uint32_t i, int f) {
  const uint32_t x = i % kW, y = i / kW;
  return uint8_t((x * 3 + y * 2 + uint32_t(f) * 7) & 0xFF);
}

class VideoLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_recon = new Morvia::test::ReconEncoderFactory();
    Morvia::InstallVideoChannelFactories();
    Morvia::InstallVideoChannel2Factories();
    Morvia::VideoChannelFactories f = Morvia::GetVideoChannelFactories();
    f.create_video_send = &SendWithRecon;
    g_real_rtcp_parse = f.rtcp_parse_compound;
    f.rtcp_parse_compound = &CountingRtcpParse;
    Morvia::SetVideoChannelFactories(&f);
    Morvia::InstallVideoSendChannelFactories();
  }
  static void TearDownTestSuite() {
    Morvia::SetVideoChannelFactories(nullptr);
    delete g_recon;
    g_recon = nullptr;
  }

  struct Loop {
    test::TestContent content;
    HostGlue send_host, recv_host, parse_host;
    VideoEngine* sender = nullptr;
    VideoEngine* receiver = nullptr;
    VideoEngine* parser = nullptr;
    Handle send = nullptr, recv = nullptr, parse = nullptr;
    Recorder recorder;
  };

  // Three engines wired by their hosts; the sender encodes kW x kH at 400 kbit/s.
  void Open(Loop& l) {
    ASSERT_EQ(CreateVideoEngineOn(&l.content, &l.send_host, &l.sender), kOk);
    ASSERT_EQ(CreateVideoEngineOn(&l.content, &l.recv_host, &l.receiver), kOk);
    ASSERT_EQ(CreateVideoEngineOn(&l.content, &l.parse_host, &l.parser), kOk);
    VideoRecvChannel* rf = l.receiver->GetVideoRecvChannel();
    ASSERT_EQ(rf->Create(kChannel, 0, &l.recv), kOk);
    ASSERT_EQ(rf->AddInput(l.recv, PtrValue(l.recorder.input())), kOk);
    VideoParseChannel* pf = l.parser->GetVideoParseChannel();
    ASSERT_EQ(pf->Create(kChannel, &l.parse), kOk);
    ASSERT_EQ(pf->SetBitstreamObserver(l.parse, 1), kOk);
    l.send_host.recv_facade = rf;
    l.send_host.recv_unit = l.recv;
    l.send_host.parse_facade = pf;
    l.send_host.parse_unit = l.parse;
    l.send_host.rtcp_peers = {l.receiver, l.parser};
    l.recv_host.rtcp_peers = {l.sender};

    VideoSendChannel* sf = l.sender->GetVideoSendChannel();
    ASSERT_EQ(sf->Create(kChannel, 0, &l.send), kOk);
    ASSERT_EQ(sf->SetBitstreamObserver(l.send, 1), kOk);
    Morvia::EncodeLevel level;
    level.layerCount = 1;
    level.width[0] = kW;
    level.height[0] = kH;
    level.frameRate[0] = 30;
    level.bitrate[0] = 400000;
    level.temporalLayers[0] = 2;
    const Morvia::EncodeLevelOptions options;
    ASSERT_EQ(sf->Op19(l.send, PtrValue(&level), 1, PtrValue(&options)), kOk);
    ASSERT_EQ(sf->Op20(l.send, 0), kOk);
    ASSERT_EQ(sf->Op14(l.send, 2000000, 0), kOk);
    const uint64_t ntp = Morvia::NtpNow();
    ASSERT_EQ(sf->Op9(l.send, uint32_t(ntp), uint32_t(ntp >> 32)), kOk);
  }

  // Pictures into the send unit's input (as a capture tee would hand them) until the recorder
  // has shown `wanted`, at most 150.
  void Feed(Loop& l, size_t wanted) {
    Morvia::IVideoFrameAllocator* allocator = nullptr;
    ASSERT_EQ(Morvia::CreateVideoFrameAllocator(&allocator), kOk);
    auto* unit = static_cast<CVeneer_VideoSendChannel_Unit*>(l.send);
    VideoSendChannel* sf = l.sender->GetVideoSendChannel();
    for (int f = 0; f < 150 && l.recorder.Count() < wanted; ++f) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
      Morvia::IVideoFrame* pic = Morvia::test::MakeEnginePicture(
          allocator, 1, kW, kH, [&](uint32_t i) { return Pixel(i, f); });
      ASSERT_NE(pic, nullptr);
      EXPECT_EQ(unit->input->Deliver(pic, 1000 + 33 * uint32_t(f), nullptr), kOk);
      pic->Release();
      Morvia::test::WaitFor(
          [&] {
            uint32_t processed = 0;
            sf->Op24(l.send, 0, 0, 0, 0, 0, PtrValue(&processed), 0, 0);
            return processed > uint32_t(f);
          },
          std::chrono::milliseconds(2000));
      std::this_thread::sleep_until(next);
    }
    // What is still on its way.
    for (size_t seen = 0; seen != l.recorder.Count();) {
      seen = l.recorder.Count();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    allocator->Release();
  }

  void Close(Loop& l) {
    EXPECT_EQ(DestroyVideoEngine(l.sender), kErrFail) << "a unit is still alive";
    EXPECT_EQ(l.sender->GetVideoSendChannel()->Destroy(l.send), kOk);
    l.send_host.recv_unit = nullptr;
    l.send_host.parse_unit = nullptr;
    EXPECT_EQ(l.receiver->GetVideoRecvChannel()->Destroy(l.recv), kOk);
    if (l.parse) {
      EXPECT_EQ(l.parser->GetVideoParseChannel()->Destroy(l.parse), kOk);
    }
    EXPECT_EQ(DestroyVideoEngine(l.sender), kOk);
    EXPECT_EQ(DestroyVideoEngine(l.receiver), kOk);
    EXPECT_EQ(DestroyVideoEngine(l.parser), kOk);
  }
};

TEST_F(VideoLoopTest, ReceivedFramesAreTheSendersReconstructionsAndParsedUnitsItsNalUnits) {
  Loop l;
  Open(l);
  const int parsed_before = g_rtcp_parsed.load();
  Feed(l, 8);
  const auto shown = l.recorder.Shown();
  EXPECT_GE(shown.size(), 8u);
  {
    std::lock_guard<std::mutex> hold(l.send_host.lock);
    std::lock_guard<std::mutex> hold_parse(l.parse_host.lock);
    EXPECT_EQ(MatchInOrder(shown, l.send_host.recon), shown.size());
    ASSERT_FALSE(l.send_host.sent_nals.empty());
    ASSERT_GE(l.parse_host.parsed_nals.size(), 8u);
    // Every unit the parse unit relays is one the sender made, in order.
    EXPECT_EQ(MatchInOrder(l.parse_host.parsed_nals, l.send_host.sent_nals),
              l.parse_host.parsed_nals.size());
  }
  EXPECT_GT(l.send_host.rtcp_sent.load(), 0);
  EXPECT_GT(g_rtcp_parsed.load(), parsed_before) << "the receivers took the sender's reports";
  EXPECT_EQ(l.sender->QueryRtcpSwitch(), 0);
  Close(l);
}

// Switch 0 stops RTCP both ways; 2 reads as "not 1" while RTCP still flows.
TEST_F(VideoLoopTest, RtcpSwitchGatesReportsBothWays) {
  for (uint8_t value : {uint8_t(0), uint8_t(2)}) {
    SCOPED_TRACE(int(value));
    Loop l;
    Open(l);
    for (VideoEngine* e : {l.sender, l.receiver, l.parser}) {
      ASSERT_EQ(e->SetRtcpSwitch(value), kOk);
      EXPECT_EQ(e->QueryRtcpSwitch(), 1);
    }
    const int parsed_before = g_rtcp_parsed.load();
    Feed(l, 3);
    EXPECT_GE(l.recorder.Count(), 3u);
    const uint8_t report[8] = {0x80, 201, 0, 1, 0, 0, 0x43, 0x21};  // an empty receiver report
    EXPECT_EQ(l.receiver->InboundRtcp(report, sizeof report), kOk);
    if (value == 0) {
      EXPECT_EQ(l.send_host.rtcp_sent.load(), 0);
      EXPECT_EQ(g_rtcp_parsed.load(), parsed_before);
    } else {
      EXPECT_GT(l.send_host.rtcp_sent.load(), 0);
      EXPECT_GT(g_rtcp_parsed.load(), parsed_before);
    }
    Close(l);
  }
}

// The host destroys the parse unit from inside the unit's relay, raised while the host's own
// call hands the unit a packet: the call returns and nothing more is relayed.
TEST_F(VideoLoopTest, TheHostMayDestroyTheParseUnitFromInsideItsRelay) {
  Loop l;
  Open(l);
  size_t parsed_when_destroyed = 0;
  std::atomic<bool> destroyed{false};
  l.parse_host.on_parse = [&] {
    // On the parse unit's task thread, while the sender's thread may hand the unit a packet.
    std::lock_guard<std::mutex> u(l.send_host.unit_lock);
    if (!l.send_host.parse_unit) return;
    EXPECT_EQ(l.parser->GetVideoParseChannel()->Destroy(l.send_host.parse_unit), kOk);
    l.send_host.parse_unit = nullptr;
    std::lock_guard<std::mutex> hold(l.parse_host.lock);
    parsed_when_destroyed = l.parse_host.parsed_nals.size();
    destroyed = true;
  };
  Morvia::test::RunBounded("parse unit", [&] { Feed(l, 3); });
  ASSERT_TRUE(destroyed.load());
  l.parse = nullptr;
  {
    std::lock_guard<std::mutex> hold(l.parse_host.lock);
    EXPECT_EQ(l.parse_host.parsed_nals.size(), parsed_when_destroyed);
  }
  Close(l);
}

}  // namespace
}  // namespace Veneer
