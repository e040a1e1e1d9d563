// The screen-share send channels looped into their receive channels: every picture the receiver
// decodes and shows equals the sender's reconstruction of that picture, the receiver's recovery
// requests are taken back by the sender, and pointer shapes reach the receiver's input. The AS session's creation calls reach both
// channels through the installed factories.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/channels/as/as_recv_channel.h"
#include "engine/channels/as/as_video_recv_channel.h"
#include "engine/channels/as/testing/as_channel_doubles.h"
#include "engine/core/engine_threads.h"
#include "engine/core/task_worker.h"
#include "engine/send/as_send_channel.h"
#include "engine/send/as_send_channel_factories.h"
#include "engine/send/as_video_send_channel.h"
#include "engine/send/testing/as_send_doubles.h"
#include "engine/send/testing/encode_levels.h"

namespace Morvia {
namespace {

constexpr uint32_t kLoopW = 96, kLoopH = 64;
constexpr uint32_t kLoopChannel = 0x1234;
constexpr int kLoopPictures = 10;

// Recovery requests of either receive channel, handed to the sender the test names.
class LoopRecoveryRelay final : public IASRecvChannelObserver, public IASVideoChannelObserver {
 public:
  int32_t SendRecoveryRequest(const uint8_t* bytes, uint32_t length) override {
    ++requests;
    return as ? as->RequestRecovery(bytes, uint8_t(length)) : kOk;
  }
  int32_t OnFrameTime(uint64_t, uint32_t) override { return kOk; }
  int32_t RequestRecovery(uint8_t layer, uint16_t frame, uint16_t value, uint8_t flag) override {
    ++requests;
    if (!video) return kOk;
    uint8_t message[kASRecoveryRequestSize];
    BuildASRecoveryRequest(message, layer, frame, 1, value, flag, 0, 0);
    return video->RequestRecovery(message, kASRecoveryRequestSize);
  }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnDumpName(const char*, uint32_t) override { return kOk; }
  int32_t OnDelayLevel(uint32_t) override { return kOk; }

  IASSendChannel* as = nullptr;
  IASVideoSendChannel* video = nullptr;
  std::atomic<int> requests{0};
};

// Pictures, stamped with the local clock, until kLoopPictures were shown (each given a moment
// to show: a receiver may pace its delivery or skip a late frame); with `drop`, the packets of
// pictures 3 and 4 are lost on the way. Returns the sender's reconstruction of each coded
// picture, in order.
std::vector<std::string> DeliverUntilShown(IASInput* sender, test::AsSendSession* session,
                                           test::AsSendCodecFactory* codec,
                                           test::ASRecorder* recorder, std::atomic<bool>* drop) {
  std::vector<std::string> expected;
  auto shown = [&] {
    std::lock_guard<std::mutex> hold(recorder->m_);
    return recorder->pictures.size();
  };
  for (int f = 0; f < 200 && shown() < size_t(kLoopPictures); ++f) {
    const auto pic = test::AsSendTestPicture(kLoopW, kLoopH, f);
    VideoFormat format{kFrameI420, kLoopW, kLoopH};
    VideoRect visible{0, 0, kLoopW, kLoopH};
    const size_t before = session->RtpCount();
    const size_t shown_before = shown();
    if (drop) *drop = f == 3 || f == 4;
    EXPECT_EQ(sender->SetPicture(uint32_t(f + 1), pic.data(), uint32_t(pic.size()), &format,
                                 &visible, &visible, 1, nullptr, timeGetTime()),
              kOk);
    if (drop) *drop = false;
    if (session->RtpCount() > before)
      expected.push_back(test::Md5Hex(codec->recon.data(), codec->recon.size()));
    std::unique_lock<std::mutex> hold(recorder->m_);
    recorder->cv_.wait_for(hold, std::chrono::milliseconds(100),
                           [&] { return recorder->pictures.size() > shown_before; });
  }
  return expected;
}

// Each shown picture is one the sender coded, in the order coded.
void ExpectShownAreReconstructions(test::ASRecorder* recorder,
                                   const std::vector<std::string>& expected) {
  std::lock_guard<std::mutex> hold(recorder->m_);
  ASSERT_GE(recorder->pictures.size(), size_t(kLoopPictures));
  size_t next = 0;
  for (const auto& p : recorder->pictures) {
    EXPECT_EQ(p.format.width, kLoopW);
    EXPECT_EQ(p.format.height, kLoopH);
    while (next < expected.size() && expected[next] != p.md5) ++next;
    ASSERT_LT(next, expected.size()) << "a shown picture the sender never coded";
    ++next;
  }
}

// The send channel's observer: pointer packets go to the receive channel the test names.
class LoopCursorForwarder final : public IASSendChannelObserver_RealTime {
 public:
  int32_t OnCursorData(uint32_t kind, const uint8_t* data, uint32_t length) override {
    return send ? send(kind, data, length) : kOk;
  }
  int32_t OnTrace(const char*, int32_t) override { return kOk; }
  std::function<int32_t(uint32_t, const uint8_t*, uint32_t)> send;
};

// A 32-bit pointer shape goes out; the receiver reports its position.
void ExpectPointerArrives(IASInput* sender, test::ASRecorder* recorder) {
  std::vector<uint8_t> pixels(16 * 16 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 31 + 7);
  ASCursorRecord shape;
  shape.hot_x = 3;
  shape.hot_y = 5;
  shape.width = shape.height = 16;
  shape.stride = 16 * 4;
  shape.bits_per_pixel = 32;
  shape.plane1 = pixels.data();
  shape.plane1_length = uint32_t(pixels.size());
  const ASSize display{int32_t(kLoopW), int32_t(kLoopH)};
  const ASPoint where{40, 30};
  EXPECT_EQ(sender->SetCursor(9, &shape, &display, &where, timeGetTime()), kOk);
  ASSERT_TRUE(recorder->WaitFor([](test::ASRecorder& r) { return !r.cursors.empty(); }));
  std::lock_guard<std::mutex> hold(recorder->m_);
  EXPECT_EQ(recorder->cursors.back().x, 40);
  EXPECT_EQ(recorder->cursors.back().y, 30);
}

struct LoopReceiveSide {
  test::ASTestSession session;
  ITimeSchedule* schedule = nullptr;
  test::ASRecorder* recorder = new test::ASRecorder();
  LoopRecoveryRelay relay;
  LoopReceiveSide() {
    recorder->AddRef();
    EXPECT_EQ(CreateTimeSchedule(&schedule), kOk);
  }
  ~LoopReceiveSide() {
    if (schedule) schedule->Release();
    recorder->Release();
  }
};

// Without loss, and with two pictures lost: the receiver asks for recovery, the sender answers
// it, and pictures resume, every one still the sender's reconstruction.
class AsSendLoopTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Loss, AsSendLoopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TwoPicturesLost" : "None"; });

TEST_P(AsSendLoopTest, ScreenChannelPicturesDecodeToTheSendersReconstruction) {
  LoopReceiveSide rx;
  ComPtr<IASRecvChannel> receiver;
  ASSERT_EQ(CreateASRecvChannel(kLoopChannel, 0, false, &rx.relay, rx.schedule, &rx.session,
                                receiver.Receive()),
            kOk);
  ASSERT_EQ(receiver->Connect(rx.recorder), kOk);

  test::AsSendCodecFactory codec(kLoopW, kLoopH);
  test::AsSendSession tx;
  std::atomic<bool> dropping{false};
  tx.forward = [&](const uint8_t* data, uint32_t length) {
    if (!dropping) receiver->ReceiveRtpPacket(data, length, 0);
  };
  LoopCursorForwarder pointer;
  pointer.send = [&](uint32_t kind, const uint8_t* data, uint32_t length) {
    return receiver->ReceiveCursorPacket(kind, data, length, 0);
  };
  IASSendChannel* sender = nullptr;
  ASSERT_EQ(CASSendChannel::Create(kLoopChannel, 0, &pointer, &tx, &sender, &codec), kOk);
  rx.relay.as = sender;
  const uint8_t full_rate[4] = {0, 0, 1, 0};
  sender->SetTemporalLayers(full_rate);
  sender->SetNetworkStatus(2000000, 0);
  const auto expected =
      DeliverUntilShown(sender, &tx, &codec, rx.recorder, GetParam() ? &dropping : nullptr);
  ExpectShownAreReconstructions(rx.recorder, expected);
  if (GetParam()) {
    EXPECT_GT(rx.relay.requests.load(), 0);
  }
  ExpectPointerArrives(sender, rx.recorder);
  receiver.Reset();  // no request reaches the sender after this
  rx.relay.as = nullptr;
  sender->Release();
}

TEST_P(AsSendLoopTest, VideoChannelPicturesDecodeToTheSendersReconstruction) {
  LoopReceiveSide rx;
  ComPtr<IASVideoRecvChannel> receiver;
  ASSERT_EQ(CreateASVideoRecvChannel(kLoopChannel, 0, &rx.relay, rx.schedule, &rx.session,
                                     receiver.Receive()),
            kOk);
  ASSERT_EQ(receiver->Connect(rx.recorder), kOk);
  ASSERT_EQ(receiver->SetAudioReference(0, 1000), kOk);  // playout starts at once

  test::AsSendCodecFactory codec(kLoopW, kLoopH);
  test::AsSendSession tx;
  std::atomic<bool> dropping{false};
  tx.forward = [&](const uint8_t* data, uint32_t length) {
    if (!dropping) receiver->ReceiveRtpPacket(data, length, 0);
  };
  LoopCursorForwarder pointer;
  pointer.send = [&](uint32_t kind, const uint8_t* data, uint32_t length) {
    return receiver->ReceiveCursorPacket(kind, data, length, 0);
  };
  IASVideoSendChannel* sender = nullptr;
  ASSERT_EQ(CASVideoSendChannel::Create(kLoopChannel, 0, &pointer, &tx, &sender, &codec), kOk);
  rx.relay.video = sender;
  const std::vector<EncodeLevel> table = test::OneLayerTable(kLoopW, kLoopH, 2, 200000);
  EncodeLevelOptions options;
  options.frameWidth = kLoopW;
  options.frameHeight = kLoopH;
  ASSERT_EQ(sender->SetParameterTable(table.data(), uint32_t(table.size()), &options), kOk);
  sender->SetMaxLevel(1);
  sender->SetNetworkStatus(2000000, 0);
  const auto expected =
      DeliverUntilShown(sender, &tx, &codec, rx.recorder, GetParam() ? &dropping : nullptr);
  ExpectShownAreReconstructions(rx.recorder, expected);
  if (GetParam()) {
    EXPECT_GT(rx.relay.requests.load(), 0);
  }
  ExpectPointerArrives(sender, rx.recorder);
  receiver.Reset();
  rx.relay.video = nullptr;
  sender->Release();
}

// Records what the AS session's transport is handed.
class LoopCountingTransport final : public IRtpTransport {
 public:
  int32_t SendRtp(uint32_t channel, const uint8_t*, uint32_t) override {
    last_channel = channel;
    ++rtp;
    return kOk;
  }
  int32_t SendRtcp(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override {
    ++rtcp;
    return kOk;
  }
  std::atomic<int> rtp{0}, rtcp{0};
  std::atomic<uint32_t> last_channel{0};
};

TEST(AsSendLoop, SessionCreatesBothChannelsThroughTheInstalledFactories) {
  const ShareChannelFactories saved = GetShareChannelFactories();
  InstallASSendChannelFactories();
  LoopCountingTransport transport;
  ComPtr<IASSession> session;
  ASSERT_EQ(CreateASSession(&transport, session.Receive()), kOk);

  ComPtr<IWdNUnknown> first;
  ASSERT_EQ(session->CreateSendChannel(kLoopChannel, 0, 0, first.Receive()), kOk);
  ComPtr<IASSendChannel> as;
  ASSERT_EQ(first->QueryInterface(&IID_IASSendChannel, reinterpret_cast<void**>(as.Receive())),
            kOk);
  // One send channel at a time.
  ComPtr<IWdNUnknown> refused;
  EXPECT_EQ(session->CreateASVideoSend(kLoopChannel, 0, 0, refused.Receive()), kErrFail);
  const uint8_t full_rate[4] = {0, 0, 1, 0};
  as->SetTemporalLayers(full_rate);
  as->SetNetworkStatus(2000000, 0);
  const auto pic = test::AsSendTestPicture(kLoopW, kLoopH, 0);
  VideoFormat format{kFrameI420, kLoopW, kLoopH};
  VideoRect visible{0, 0, kLoopW, kLoopH};
  ASSERT_EQ(as->SetPicture(1, pic.data(), uint32_t(pic.size()), &format, &visible, &visible, 1,
                           nullptr, 10),
            kOk);
  EXPECT_GT(transport.rtp.load(), 0);
  EXPECT_EQ(transport.last_channel.load(), kLoopChannel);
  as.Reset();
  first.Reset();  // the last reference: the session's send owner is free again

  ComPtr<IWdNUnknown> second;
  ASSERT_EQ(session->CreateASVideoSend(kLoopChannel, 0, 0, second.Receive()), kOk);
  ComPtr<IASVideoSendChannel> video;
  EXPECT_EQ(
      second->QueryInterface(&IID_IASVideoSendChannel, reinterpret_cast<void**>(video.Receive())),
      kOk);
  video.Reset();
  second.Reset();
  session.Reset();
  SetShareChannelFactories(&saved);
}

}  // namespace
}  // namespace Morvia
