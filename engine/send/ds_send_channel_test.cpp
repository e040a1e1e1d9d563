// The DS send channel over the real screen encoder: what it hands its transport, the input it
// refuses, the bounded command list, compressor sizes and a last release from a send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/send/ds_send_channel.h"
#include "engine/send/testing/ds_compression.h"
#include "engine/send/testing/recording_encoder.h"
#include "engine/send/testing/video_send_rig.h"

namespace Morvia {
namespace {

// The transport: keeps every datagram, and may drop the channel from inside a send.
class DsSendCapturingSession final : public IDSSessionObj {
 public:
  void SetSendOwner(void* value) override { owner = value; }
  void SetChannelEntry(uint32_t, ISessionChannel*) override {}
  void ClearSendOwner() override { owner = nullptr; }
  void RemoveChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override {
    IWdNUnknown* drop = nullptr;
    {
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait(hold, [&] { return gate_open; });
      channels.push_back(channel);
      rtp.emplace_back(data, data + length);
      std::swap(drop, release_on_send);
    }
    if (drop) drop->Release();
    changed.notify_all();
    // The send thread's last touch of this object: the test may let it go once it sees this.
    if (drop) released = true;
  }
  void SendRtcp(uint32_t, const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> hold(mutex);
    rtcp.emplace_back(data, data + length);
  }
  CSimpleBufferPool* GetBufferPool() override { return nullptr; }
  ITaskWorker** GetTaskWorkerSlot() override { return nullptr; }

  // Waits (bounded, for a loaded machine) until `n` datagrams arrived.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return rtp.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> rtp;
  std::vector<std::vector<uint8_t>> rtcp;
  std::vector<uint32_t> channels;
  void* owner = nullptr;
  IWdNUnknown* release_on_send = nullptr;
  bool gate_open = true;  // closed: sends wait
  std::atomic<bool> released{false};
};

constexpr uint32_t kDsTestW = 64, kDsTestH = 48;

std::vector<uint8_t> DsTestPicture(int seed) {
  std::vector<uint8_t> p(kDsTestW * kDsTestH * 3 / 2);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 7 + size_t(seed) * 13) & 0xFF);
  return p;
}

struct DsSendFixture {
  test::ReconEncoderFactory factory{false};
  DsSendCapturingSession session;
  IDSSendChannel* channel = nullptr;
  DsSendFixture() {
    EXPECT_EQ(CreateDSSendChannel(0x1234, 0, nullptr, &session, &channel, &factory), kOk);
    // The parameter block needs a bandwidth before the encoder has anything to code with.
    if (channel) channel->SetNetworkState(2000000, 0);
  }
  ~DsSendFixture() {
    if (channel) channel->Release();
  }
  int32_t Deliver(const std::vector<uint8_t>& pic, uint32_t time, uint32_t w = kDsTestW,
                  uint32_t h = kDsTestH) {
    VideoFormat f{kFrameI420, w, h};
    VideoRect visible{0, 0, w, h};
    return channel->SetPicture(time, pic.data(), uint32_t(pic.size()), &f, &visible, nullptr, 0,
                               nullptr, time);
  }
};

TEST(DsSendChannel, PicturesReachTheTransportAsRtpOfTheChannel) {
  DsSendFixture fx;
  ASSERT_NE(fx.channel, nullptr);
  EXPECT_NE(fx.session.owner, nullptr);
  fx.channel->SetTimeReference(0x12345678u, 0x9ABCDEF0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fx.Deliver(DsTestPicture(i), 1000 + 100 * i), kOk);
  ASSERT_TRUE(fx.session.WaitFor(3));
  std::lock_guard<std::mutex> hold(fx.session.mutex);
  uint32_t last_ts = 0;
  for (size_t i = 0; i < fx.session.rtp.size(); ++i) {
    const auto& p = fx.session.rtp[i];
    ASSERT_GE(p.size(), 12u);
    EXPECT_EQ(p[0] >> 6, 2);
    EXPECT_EQ(p[1] & 0x7F, AsPacketizer::kPayloadType);
    const uint32_t ssrc = uint32_t(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
    EXPECT_EQ(ssrc, 0x1234u);
    EXPECT_EQ(fx.session.channels[i], 0x1234u);
    const uint32_t ts = uint32_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    EXPECT_EQ(ts % 90, 0u);
    EXPECT_GE(ts, last_ts);
    last_ts = ts;
  }
  // With a time reference the first picture is reported at once.
  ASSERT_FALSE(fx.session.rtcp.empty());
  EXPECT_EQ(fx.session.rtcp[0][1], 200);  // sender report
  EXPECT_EQ(rtcp_get_ssrc(fx.session.rtcp[0].data()), 0x1234u);
}

TEST(DsSendChannel, RefusesPicturesTheBufferOrLayoutDoNotHold) {
  DsSendFixture fx;
  ASSERT_NE(fx.channel, nullptr);
  const auto pic = DsTestPicture(0);
  struct Case {
    const char* name;
    VideoFormat format;
    VideoRect visible;
    uint32_t length;
  } cases[] = {
      {"odd width in 4:2:0", {kFrameI420, 63, 48}, {0, 0, 63, 48}, uint32_t(pic.size())},
      {"length short of 4:2:0", {kFrameI420, 64, 48}, {0, 0, 64, 48}, uint32_t(pic.size() - 1)},
      {"x + w beyond the width", {kFrameI420, 64, 48}, {40, 0, 40, 48}, uint32_t(pic.size())},
      {"empty visible rectangle", {kFrameI420, 64, 48}, {0, 0, 0, 48}, uint32_t(pic.size())},
      {"unknown format", {7, 64, 48}, {0, 0, 64, 48}, uint32_t(pic.size())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fx.channel->SetPicture(1, pic.data(), c.length, &c.format, &c.visible, nullptr, 0,
                                     nullptr, 1),
              kErrInvalidArg)
        << c.name;
  }
}

TEST(DsSendChannel, CommandsStayBoundedWithoutPictures) {
  DsSendFixture fx;
  ASSERT_NE(fx.channel, nullptr);
  auto* impl = static_cast<CDSSendChannel*>(fx.channel);
  for (int i = 0; i < 100; ++i) fx.channel->SetNetworkState(1000000 + i, 0);
  for (int i = 0; i < 100; ++i) fx.channel->RequestKeyFrame();
  EXPECT_EQ(impl->QueuedCommands(), 2u);
  for (int i = 0; i < 10000; ++i) fx.channel->OnPictureFeedback(0, uint16_t(i), 0, 0);
  EXPECT_EQ(impl->QueuedCommands(), CDSSendChannel::kMaxCommands);
  // The newest network state survives the flood of feedback.
  fx.channel->SetNetworkState(0, 0);
  ASSERT_EQ(fx.Deliver(DsTestPicture(1), 10), kOk);
  EXPECT_EQ(impl->QueuedCommands(), 0u);
  std::lock_guard<std::mutex> hold(fx.session.mutex);
  EXPECT_TRUE(fx.session.rtp.empty());  // rate 0 sends nothing
}

TEST(DsSendChannel, PerformanceReportsAreCheckedAndChangeNothing) {
  DsSendFixture fx;
  ASSERT_NE(fx.channel, nullptr);
  struct Case {
    const char* name;
    PerformanceReport report;
    int32_t result;
  } cases[] = {
      {"kind 0", {kPerformanceOverloaded, 0, 0, 0.0f}, kErrInvalidArg},
      {"negative detail", {kPerformanceOverloaded, 1, 0x80000000u, 0.0f}, kErrInvalidArg},
      {"negative measure", {kPerformanceOverloaded, 1, 0, -1.0f}, kErrInvalidArg},
      {"overloaded", {kPerformanceOverloaded, 1, 5, 2.0f}, kOk},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fx.channel->OnPerformanceLevel(&c.report), c.result) << c.name;
  EXPECT_EQ(fx.channel->OnPerformanceLevel(nullptr), kErrInvalidArg);
  // An overload report leaves the stream as it was: pictures still go out.
  ASSERT_EQ(fx.Deliver(DsTestPicture(0), 100), kOk);
  EXPECT_TRUE(fx.session.WaitFor(1));
}

class DsSendTestCompressor final : public IDSCompressor {
 public:
  explicit DsSendTestCompressor(uint32_t extra) : extra_(extra) {}
  int32_t GetOutputSize(const uint8_t*, uint32_t length, uint32_t* size,
                        int32_t* status) override {
    *size = length + extra_;
    *status = 1;
    return kOk;
  }
  int32_t Compress(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity,
                   int32_t* status) override {
    if (capacity < length) return kErrFail;
    std::memcpy(out, data, length);
    std::memset(out + length, 0, capacity - length);
    *status = 1;
    return kOk;
  }

 private:
  uint32_t extra_;
};

TEST(DsSendChannel, CompressorClaimingMoreThanTwiceTheLayerIsRefused) {
  DsSendFixture fx;
  ASSERT_NE(fx.channel, nullptr);
  EXPECT_EQ(fx.channel->SetCompressor(1, nullptr), kErrInvalidArg);
  DsSendTestCompressor sane(0);
  ASSERT_EQ(fx.channel->SetCompressor(1, &sane), kOk);
  ASSERT_EQ(fx.Deliver(DsTestPicture(0), 100), kOk);
  // Any layer of at least one byte: stating 2 x layer + 1 KiB + more is out of bounds.
  DsSendTestCompressor greedy(1u << 30);
  ASSERT_EQ(fx.channel->SetCompressor(1, &greedy), kOk);
  EXPECT_EQ(fx.Deliver(DsTestPicture(1), 200), kErrFail);
}

TEST(DsSendChannel, FecSettingsAndReadBack) {
  DsSendFixture fx;
  ASSERT_NE(fx.channel, nullptr);
  EXPECT_EQ(fx.channel->SetFec(128, 1), kErrInvalidArg);
  ASSERT_EQ(fx.channel->SetFec(110, 1), kOk);
  int32_t pt = 0;
  uint8_t mode = 0;
  fx.channel->GetFec(&pt, &mode);
  EXPECT_EQ(pt, 0);  // untouched when zero on entry
  EXPECT_EQ(mode, 0);
  pt = 1;
  mode = 1;
  fx.channel->GetFec(&pt, &mode);
  EXPECT_EQ(pt, 110);
  EXPECT_EQ(mode, 1);
}

TEST(DsSendChannel, LastReleaseFromInsideASendLeavesTheThreadCleanly) {
  DsSendFixture fx;
  ASSERT_NE(fx.channel, nullptr);
  {
    std::lock_guard<std::mutex> hold(fx.session.mutex);
    fx.session.gate_open = false;
  }
  ASSERT_EQ(fx.Deliver(DsTestPicture(0), 0), kOk);
  {
    // The send thread waits inside its first send; hand it the only reference.
    std::lock_guard<std::mutex> hold(fx.session.mutex);
    fx.session.release_on_send = fx.channel;
    fx.channel = nullptr;
    fx.session.gate_open = true;
  }
  fx.session.changed.notify_all();
  for (int i = 0; i < 3000 && !fx.session.released; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fx.session.released);
  EXPECT_EQ(fx.session.owner, nullptr);
}

// ---- The channel over a codec that answers with prepared units, on the test's engine clock ----

std::atomic<uint32_t> ds_test_now{1000};
uint32_t DsTestClock() { return ds_test_now.load(); }

struct DsUnit {
  uint32_t size = 100;
  uint8_t temporalId = 0;
  uint8_t baseLayer = 1;
  uint16_t picId = 100;
};

constexpr uint16_t kDsSentinelPicture = 999;

RtpFrameInfo DsElement3(const std::vector<uint8_t>& p) {
  size_t n = 0;
  const uint8_t* e = rtp_find_element(p.size(), p.data(), 3, &n);
  RtpFrameInfo info;
  if (e && rtp_hdrext_id3_is_valid(e, n)) rtp_hdrext_read_id3(e, &info);
  return info;
}

class DsScriptedFixture {
 public:
  explicit DsScriptedFixture(uint32_t bandwidth = 2000000, uint32_t loss = 0) {
    ds_test_now = 1000;
    SetEngineClock(&DsTestClock);
    channel_ = new CDSSendChannel(&factory_);
    channel_->AddRef();
    ok_ = channel_->Init(0x77, 0, nullptr, &session);
    channel_->SetNetworkState(bandwidth, loss);
  }
  ~DsScriptedFixture() {
    channel_->Release();
    SetEngineClock(nullptr);
  }
  bool Ok() const { return ok_; }
  CDSSendChannel* operator->() { return channel_; }

  // The codec's answer to the next pictures: one entry per unit.
  void SetUnits(const std::vector<DsUnit>& units) {
    for (auto& e : factory_.encoder.entries) e = ns_avc::qrtEncLayerOutput{};
    bytes_.assign(units.size(), {});
    for (size_t i = 0; i < units.size(); ++i) {
      bytes_[i].resize(units[i].size);
      for (size_t j = 0; j < bytes_[i].size(); ++j) bytes_[i][j] = uint8_t(j * 13 + i + 1);
      ns_avc::qrtEncPicInfo info{};
      info.nPicId = units[i].picId;
      info.nTemporalId = units[i].temporalId;
      info.bBaseTemporalLayer = units[i].baseLayer;
      info.nAverageQp = 30;
      factory_.encoder.SetEntry(int(i), bytes_[i].data(), units[i].size, info);
    }
  }
  // One picture of w x h at the clock's time; the clock then moves on by `step` ms.
  int32_t Deliver(uint32_t w = 64, uint32_t h = 48, uint32_t step = 100) {
    std::vector<uint8_t> pic(size_t(w) * h * 3 / 2, 128);
    VideoFormat f{kFrameI420, w, h};
    VideoRect visible{0, 0, w, h};
    const uint32_t now = ds_test_now;
    const int32_t r = channel_->SetPicture(now, pic.data(), uint32_t(pic.size()), &f, &visible,
                                           nullptr, 0, nullptr, now);
    ds_test_now += step;
    return r;
  }
  // The datagrams of one picture of `units`: a one-unit picture follows it, and the send
  // thread keeps their order, so everything before that picture's first packet is this one's.
  std::vector<std::vector<uint8_t>> PictureOf(const std::vector<DsUnit>& units, uint32_t w = 64,
                                              uint32_t h = 48) {
    SetUnits(units);
    const size_t from = Count();
    if (Deliver(w, h) != kOk) return {};
    SetUnits({DsUnit{100, 0, 1, kDsSentinelPicture}});
    if (Deliver(w, h) != kOk) return {};
    std::unique_lock<std::mutex> hold(session.mutex);
    std::vector<std::vector<uint8_t>> out;
    const bool seen = session.changed.wait_for(hold, std::chrono::seconds(30), [&] {
      out.clear();
      for (size_t i = from; i < session.rtp.size(); ++i) {
        const auto& p = session.rtp[i];
        if (rtp_get_payload_type(p.data()) == AsPacketizer::kPayloadType &&
            DsElement3(p).frame_number == kDsSentinelPicture)
          return true;
        out.push_back(p);
      }
      return false;
    });
    if (!seen) out.clear();
    return out;
  }

  DsSendCapturingSession session;

 private:
  size_t Count() {
    std::lock_guard<std::mutex> hold(session.mutex);
    return session.rtp.size();
  }

  RecordingEncoderFactory factory_;
  CDSSendChannel* channel_ = nullptr;
  bool ok_ = false;
  std::vector<std::vector<uint8_t>> bytes_;
};

size_t DsCountOfType(const std::vector<std::vector<uint8_t>>& packets, uint8_t pt) {
  size_t n = 0;
  for (const auto& p : packets) n += rtp_get_payload_type(p.data()) == pt;
  return n;
}

// A reported loss sets the protection of the next picture's 20-packet group (of a high-rate
// layer) on the video channels' loss scale: a third of the loss per mille is the report value,
// its level (at most 3 while the loss does not last) the rows of FEC packets added; 30 % loss
// gives 7.
TEST(DsSendChannelFec, ReportedLossProtectsAsTheVideoChannelsScaleSays) {
  const struct {
    uint32_t loss;  // per mille, as the network state gives it
    size_t fec;
  } cases[] = {{0, 2}, {60, 2}, {90, 3}, {300, 7}, {1000, 7}};
  for (const auto& c : cases) {
    DsScriptedFixture fx(2000000, c.loss);
    ASSERT_TRUE(fx.Ok());
    ASSERT_EQ(fx->SetFec(110, 1), kOk);
    const auto packets = fx.PictureOf({DsUnit{20 * 1200}}, 640, 480);
    EXPECT_EQ(DsCountOfType(packets, AsPacketizer::kPayloadType), 20u) << c.loss;
    EXPECT_EQ(DsCountOfType(packets, 110), c.fec) << "loss " << c.loss;
  }
}

// The FEC level comes from the encoder's layer count (one layer of the DS parameter block), the
// unit's temporal id and the layer's bit rate; a unit outside the layer count is sent without
// FEC grouping or FEC packets.
TEST(DsSendChannelFec, LevelFollowsTheEncodersLayerCountAndTheLayerRate) {
  const struct {
    const char* name;
    uint32_t width, height;
    std::vector<DsUnit> units;
    uint8_t level;  // of the last unit, 255: none
    size_t fec;     // packets of the picture at 30 % loss
  } cases[] = {
      {"low-rate layer", 64, 48, {DsUnit{1000}}, 1, 2},
      {"high-rate layer", 640, 480, {DsUnit{1000}}, 0, 2},
      {"second unit beyond the layer count", 64, 48, {DsUnit{1000}, DsUnit{1000, 1, 0}}, 255, 2},
  };
  for (const auto& c : cases) {
    DsScriptedFixture fx(2000000, 300);
    ASSERT_TRUE(fx.Ok());
    ASSERT_EQ(fx->SetFec(110, 1), kOk);
    const auto packets = fx.PictureOf(c.units, c.width, c.height);
    ASSERT_EQ(DsCountOfType(packets, AsPacketizer::kPayloadType), c.units.size()) << c.name;
    EXPECT_EQ(DsCountOfType(packets, 110), c.fec) << c.name;
    std::vector<uint8_t> last;
    for (const auto& p : packets)
      if (rtp_get_payload_type(p.data()) == AsPacketizer::kPayloadType) last = p;
    const RtpFrameInfo info = DsElement3(last);
    EXPECT_EQ(info.fec_protected, c.level != 255) << c.name;
    if (c.level != 255) {
      EXPECT_EQ(info.fec_level, c.level) << c.name;
    }
    EXPECT_EQ(info.fec_block_start, c.level != 255) << c.name;
  }
}

// Mode 1 compresses every unit, mode 2 those of the base temporal layer; a compressed unit
// keeps its first byte in clear and names the method as its payload coding.
TEST(DsSendChannelCompression, ModesChooseTheUnitsAndTheMethodTravelsWithThem) {
  const struct {
    int32_t mode;
    uint8_t baseLayer;
    bool compressed;
  } cases[] = {{0, 1, false}, {1, 0, true}, {1, 1, true}, {2, 1, true}, {2, 0, false}};
  test::XorDsCompression compressor(2, 0x3C);
  for (const auto& c : cases) {
    DsScriptedFixture fx;
    ASSERT_TRUE(fx.Ok());
    ASSERT_EQ(fx->SetCompressor(c.mode, c.mode ? &compressor : nullptr), kOk);
    const auto packets = fx.PictureOf({DsUnit{100, 0, c.baseLayer}});
    ASSERT_EQ(packets.size(), 1u) << "mode " << c.mode;
    const auto& p = packets[0];
    const uint8_t* payload = rtp_get_payload(p.size(), p.data());
    ASSERT_EQ(rtp_payload_length(p.size(), p.data()), 100u);
    uint8_t plain[100];
    for (size_t j = 0; j < 100; ++j) plain[j] = uint8_t(j * 13 + 1);
    EXPECT_EQ(payload[0], plain[0]);
    EXPECT_EQ(payload[1], c.compressed ? uint8_t(plain[1] ^ 0x3C) : plain[1])
        << "mode " << c.mode << ", base layer " << int(c.baseLayer);
    EXPECT_EQ(DsElement3(p).payload_coding, c.compressed ? 2 : 0)
        << "mode " << c.mode << ", base layer " << int(c.baseLayer);
  }
}

// When the parameter block asks for a pacer restart (a steady stream for three seconds), the
// bucket empties but the rate stays the one the network state gave.
TEST(DsSendChannelPacer, RestartKeepsTheNetworkRate) {
  for (const uint32_t bandwidth : {64000u, 300000u, 2000000u}) {
    DsScriptedFixture fx(bandwidth, 0);
    ASSERT_TRUE(fx.Ok());
    fx.SetUnits({DsUnit{200}});
    for (int i = 0; i < 60; ++i) ASSERT_EQ(fx.Deliver(), kOk);
    EXPECT_EQ(fx->PacerRate(), bandwidth);
  }
}

}  // namespace
}  // namespace Morvia
