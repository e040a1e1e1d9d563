// The two screen-share send channels over the real screen encoder: what they hand their session,
// the input and settings they refuse, the bounded command list and a last release from inside a
// send.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/send/as_send_channel.h"
#include "engine/send/as_video_send_channel.h"
#include "engine/send/testing/as_send_doubles.h"
#include "engine/send/testing/encode_levels.h"

namespace Morvia {
namespace {

using test::AsSendCodecFactory;
using test::AsSendSession;
using test::AsSendTestPicture;

// Both even, as 4:2:0 needs. An I420 picture of this size takes 64 * 48 * 3 / 2 = 4608 bytes.
constexpr uint32_t kAsTestW = 64, kAsTestH = 48;

// Touched only through the two atomic accessors below, so a tick read on another thread gets a
// whole value.
uint32_t g_as_send_now = 1000;
uint32_t AsSendTestNow() { return __atomic_load_n(&g_as_send_now, __ATOMIC_SEQ_CST); }
void SetAsSendNow(uint32_t t) { __atomic_store_n(&g_as_send_now, t, __ATOMIC_SEQ_CST); }

// The engine's tick under the test's hand for the scope.
struct AsFakeEngineClock {
  // The time is set before the function is installed, so the engine's first read gives `start` and
  // not what an earlier test left.
  explicit AsFakeEngineClock(uint32_t start) {
    SetAsSendNow(start);
    SetEngineClock(&AsSendTestNow);
  }
  // Locals are destroyed in reverse order: a channel declared after the clock is released while
  // the fake tick is still installed.
  ~AsFakeEngineClock() { SetEngineClock(nullptr); }
};

// Noise: codes to several packets per picture.
std::vector<uint8_t> AsNoisePicture(uint32_t seed) {
  std::vector<uint8_t> pic(kAsTestW * kAsTestH * 3 / 2);
  // Takes the top byte of a 32-bit linear congruential generator, because its low bits repeat
  // after short periods. Seed 1 steps to 1103527590, whose top byte is 65. The same seed gives the
  // same picture, so runs are repeatable.
  for (uint8_t& b : pic) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
  return pic;
}
constexpr uint8_t kAsFullRateLayer[4] = {0, 0, 1, 0};

// Tests pass a literal count of 4 with this table's data and write to its entries 1 and 2, so it
// has to hold at least four levels.
std::vector<EncodeLevel> AsVideoTestTable(uint32_t w, uint32_t h) {
  return test::OneLayerTable(w, h, 4, 100000);
}

// Either channel behind its own interface, set up so that pictures go out.
struct AsChannelUnderTest {
  // The channel is given the addresses of the factory and the session. Both outlive the test's
  // reference, because the destructor body runs before the members are destroyed.
  AsSendCodecFactory factory;
  AsSendSession session;
  IASSendChannel* as = nullptr;
  IASVideoSendChannel* video = nullptr;

  // Uses EXPECT since gtest's ASSERT macros cannot be used in a constructor. When Create gives no
  // channel both pointers stay null, so each test checks Ok() before it goes on; otherwise exactly
  // one of them is set.
  explicit AsChannelUnderTest(bool video_channel) {
    if (video_channel) {
      EXPECT_EQ(CASVideoSendChannel::Create(0x1234, 0, nullptr, &session, &video, &factory), kOk);
      if (!video) return;
      const auto table = AsVideoTestTable(kAsTestW, kAsTestH);
      EncodeLevelOptions options;
      options.frameWidth = kAsTestW;
      options.frameHeight = kAsTestH;
      EXPECT_EQ(video->SetParameterTable(table.data(), uint32_t(table.size()), &options), kOk);
      video->SetMaxLevel(3);
      // A channel told a bandwidth of 0 sends no packets, so set-up states one before the first
      // picture.
      video->SetNetworkStatus(2000000, 0);
    } else {
      EXPECT_EQ(CASSendChannel::Create(0x1234, 0, nullptr, &session, &as, &factory), kOk);
      if (!as) return;
      // Without temporal layers this channel accepts pictures but sends nothing, as
      // TemporalFlagsAreRequiredAndNullRefused shows.
      as->SetTemporalLayers(kAsFullRateLayer);
      as->SetNetworkStatus(2000000, 0);
    }
  }
  // Drops the test's one reference. A test that lets someone else release it must null both
  // pointers first, or it would be released twice.
  ~AsChannelUnderTest() {
    if (as) as->Release();
    if (video) video->Release();
  }
  bool Ok() const { return as || video; }
  // The two interface pointers have no common type for the conditional operator, so the first is
  // cast to the shared base and the second converts to match.
  IASInput* Input() { return as ? static_cast<IASInput*>(as) : video; }
  // `pic` must be a 64x48 I420 picture, fully visible. Tests read the session's packets as soon as
  // this returns, so they rely on the picture being coded and sent within the call.
  int32_t Deliver(const std::vector<uint8_t>& pic, uint32_t time, int id = 0) {
    VideoFormat f{kFrameI420, kAsTestW, kAsTestH};
    VideoRect visible{0, 0, kAsTestW, kAsTestH};
    return Input()->SetPicture(uint32_t(id), pic.data(), uint32_t(pic.size()), &f, &visible,
                               &visible, 1, nullptr, time);
  }
  int32_t SetFec(int32_t enabled, uint8_t pt) {
    return as ? as->SetFec(enabled, pt) : video->SetFec(enabled, pt);
  }
  int32_t GetFec(int32_t* enabled, uint8_t* pt) {
    return as ? as->GetFec(enabled, pt) : video->GetFec(enabled, pt);
  }
  int32_t RequestRecovery(const uint8_t* m, uint8_t n) {
    return as ? as->RequestRecovery(m, n) : video->RequestRecovery(m, n);
  }
  // QueuedCommands is reached through the concrete classes. The downcasts hold because the
  // constructor got each pointer from that same class's Create.
  size_t Queued() {
    return as ? static_cast<CASSendChannel*>(as)->QueuedCommands()
              : static_cast<CASVideoSendChannel*>(video)->QueuedCommands();
  }
  // Asks for the fifth counter alone and passes null for the rest. It counts accepted pictures,
  // sent or not: a refused picture leaves it alone, while one delivered to a paused stream raises
  // it.
  uint32_t Delivered() {
    uint32_t n = 0;
    if (as)
      as->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr);
    else
      video->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr);
    return n;
  }
  // Packets of one payload type since `from`.
  size_t CountOfType(uint8_t pt, size_t from = 0) {
    // The helpers that lock here must not be called while the test holds session.mutex, since
    // std::mutex is not recursive. `from` is an index into session.rtp, normally a packet count
    // taken before the picture of interest.
    std::lock_guard<std::mutex> hold(session.mutex);
    size_t n = 0;
    for (size_t i = from; i < session.rtp.size(); ++i)
      n += rtp_get_payload_type(session.rtp[i].data()) == pt;
    return n;
  }
  size_t RtcpCount() {
    std::lock_guard<std::mutex> hold(session.mutex);
    return session.rtcp.size();
  }
  void SetNetworkStatus(uint32_t bps, uint32_t loss) {
    if (as)
      as->SetNetworkStatus(bps, loss);
    else
      video->SetNetworkStatus(bps, loss);
  }
  // RTP timestamps of the media packets (payload type 99), in the order sent.
  std::vector<uint32_t> MediaTimestamps() {
    // A picture cut into several packets gives as many equal entries, so front() belongs to the
    // first picture and back() to the last.
    std::lock_guard<std::mutex> hold(session.mutex);
    std::vector<uint32_t> out;
    for (const auto& p : session.rtp)
      if (rtp_get_payload_type(p.data()) == AsPacketizer::kPayloadType)
        out.push_back(rtp_get_timestamp(p.data()));
    return out;
  }
};

// The parameter picks the channel, false for CASSendChannel and true for CASVideoSendChannel, so
// every TEST_P below runs once on each.
class AsSendChannelTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothChannels, AsSendChannelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Video" : "Screen"; });

TEST_P(AsSendChannelTest, PicturesGoOutAsRtpOfTheChannelWithASenderReport) {
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  EXPECT_NE(ch.session.owner, nullptr);
  if (ch.as)
    ch.as->SetNtpReference(0x9ABCDEF0u, 0x12345678u);
  else
    ch.video->SetNtpReference(0x9ABCDEF0u, 0x12345678u);
  // Two pictures of the same time: the second is stamped 1 ms (90 ticks) later.
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 0), 1000), kOk);
  // One picture may take several packets, so the test keeps the count and looks for growth instead
  // of expecting a fixed number.
  const size_t first_count = ch.MediaTimestamps().size();
  ASSERT_GT(first_count, 0u);
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 1), 1000), kOk);
  const auto stamps = ch.MediaTimestamps();
  ASSERT_GT(stamps.size(), first_count);
  // Stamps are in 90 kHz ticks: 1000 ms gives 90000, and the second picture, moved to 1001 ms,
  // gives 90090.
  EXPECT_EQ(stamps.front(), 1000u * 90);
  EXPECT_EQ(stamps.back(), 1001u * 90);
  // Locked only now, because MediaTimestamps() above takes the same mutex.
  std::lock_guard<std::mutex> hold(ch.session.mutex);
  for (size_t i = 0; i < ch.session.rtp.size(); ++i) {
    EXPECT_EQ(rtp_get_ssrc(ch.session.rtp[i].data()), 0x1234u);
    // The session keeps `channels` parallel to `rtp`: entry i is the channel id that packet i was
    // handed over with.
    EXPECT_EQ(ch.session.channels[i], 0x1234u);
  }
  ASSERT_EQ(ch.session.rtcp.size(), 1u);  // the next report waits for its period
  // Byte 1 of an RTCP packet is its type, and 200 is a sender report.
  EXPECT_EQ(ch.session.rtcp[0][1], 200);
  EXPECT_EQ(rtcp_get_ssrc(ch.session.rtcp[0].data()), 0x1234u);
}

TEST_P(AsSendChannelTest, RefusesPicturesTheBufferOrLayoutDoNotHold) {
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  // At 1920000 bytes the buffer is larger than the longest length stated below (461521), so no
  // case claims more memory than there is.
  const std::vector<uint8_t> big(800 * 600 * 4);
  // The rectangles fail by their far edge: 90 + 90 = 180 against a width of 100, 40 + 40 = 80
  // against a height of 48. In the last case 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which a
  // check that adds without widening would let through.
  struct Case {
    const char* name;
    VideoFormat format;
    VideoRect visible;
    uint32_t length;
  } cases[] = {
      {"visible width 0", {kFrameI420, 64, 48}, {0, 0, 0, 48}, 64 * 48 * 3 / 2},
      {"odd width in 4:2:0", {kFrameI420, 641, 480}, {0, 0, 641, 480}, 641 * 480 * 3 / 2 + 1},
      {"format 4", {4, 64, 48}, {0, 0, 64, 48}, 64 * 48 * 4},
      {"length short of 4:2:0", {kFrameI420, 64, 48}, {0, 0, 64, 48}, 64 * 48 * 3 / 2 - 1},
      {"length short of 32-bit", {2, 64, 48}, {0, 0, 64, 48}, 64 * 48 * 3},
      {"x + w beyond the width", {2, 100, 48}, {90, 0, 90, 48}, 100 * 48 * 4},
      {"y + h beyond the height", {2, 100, 48}, {0, 40, 100, 40}, 100 * 48 * 4},
      {"sum past 32 bits", {2, 100, 48}, {0xFFFFFFF0u, 0, 0x20, 48}, 100 * 48 * 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ch.Input()->SetPicture(1, big.data(), c.length, &c.format, &c.visible, nullptr, 0,
                                     nullptr, 1),
              kErrInvalidArg)
        << c.name;
  }
  // Refusal comes before counting, so a bad picture shows up neither in the counters nor on the
  // wire.
  EXPECT_EQ(ch.Delivered(), 0u);
  std::lock_guard<std::mutex> hold(ch.session.mutex);
  EXPECT_TRUE(ch.session.rtp.empty());
}

TEST_P(AsSendChannelTest, FecPayloadTypeAbove127IsRefusedAndReadBackOnlyWhenAsked) {
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  ASSERT_EQ(ch.SetFec(1, 110), kOk);
  // RTP payload types have seven bits, so 127 is the highest. The call also asks to switch FEC
  // off, which lets the read-back below show that a refusal changes neither value.
  EXPECT_EQ(ch.SetFec(0, 128), kErrInvalidArg);
  int32_t enabled = 0;
  uint8_t pt = 0;
  EXPECT_EQ(ch.GetFec(&enabled, &pt), kOk);
  EXPECT_EQ(enabled, 0);  // untouched when zero on entry
  EXPECT_EQ(pt, 0);
  // Nonzero on entry asks for the value. Getting 1 and 110 back proves the refused call left the
  // earlier setting whole.
  enabled = 1;
  pt = 1;
  EXPECT_EQ(ch.GetFec(&enabled, &pt), kOk);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(pt, 110);
}

TEST_P(AsSendChannelTest, RecoveryMessagesOfAnotherLengthQueueNothing) {
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 0), 100), kOk);  // applies set-up
  ASSERT_EQ(ch.Queued(), 0u);
  const uint8_t message[10] = {0, 0, 5, 1, 0, 3, 1, 0, 0, 0};
  // A null message and a wrong length are told apart: null gives kErrInvalidArg even with the
  // right length of 10, while 9 or 11 bytes give kErrFail.
  EXPECT_EQ(ch.RequestRecovery(nullptr, 10), kErrInvalidArg);
  EXPECT_EQ(ch.RequestRecovery(message, 9), kErrFail);
  EXPECT_EQ(ch.RequestRecovery(message, 11), kErrFail);
  EXPECT_EQ(ch.Queued(), 0u);
  EXPECT_EQ(ch.RequestRecovery(message, 10), kOk);
  // An accepted request is only queued; the next picture takes it from the list.
  EXPECT_EQ(ch.Queued(), 1u);
}

TEST_P(AsSendChannelTest, CommandsStayBoundedWhileNoPictureComes) {
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 0), 100), kOk);
  const uint8_t message[10] = {0, 0, 5, 1, 0, 3, 1, 0, 0, 0};
  // Two hundred calls of two kinds leave two entries, one per kind.
  for (int i = 0; i < 100; ++i) {
    if (ch.as) {
      ch.as->SetNetworkStatus(1000000 + i, 0);
      ch.as->RequestKeyFrame();
    } else {
      ch.video->SetNetworkStatus(1000000 + i, 0);
      ch.video->SetDelay(i);
    }
  }
  EXPECT_EQ(ch.Queued(), 2u);  // a newer setting replaces the older
  // Unlike settings, these requests are not merged, so the list grows with them until it reaches
  // its limit.
  for (int i = 0; i < 10000; ++i) {
    if (ch.as)
      ch.as->RequestRecovery(message, 10);
    else
      ch.video->ReportLoss(0, uint16_t(i), uint16_t(i + 1), 0);
  }
  EXPECT_EQ(ch.Queued(), AsSendCommandList::kMaxCommands);
  // The newest setting survives the flood: bandwidth 0 pauses the stream.
  if (ch.as)
    ch.as->SetNetworkStatus(0, 0);
  else
    ch.video->SetNetworkStatus(0, 0);
  // The next picture empties the list and applies the bandwidth of 0 before coding, so the packet
  // count must not move from here.
  const size_t before = ch.session.RtpCount();
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 1), 200), kOk);
  EXPECT_EQ(ch.Queued(), 0u);
  EXPECT_EQ(ch.session.RtpCount(), before);
  EXPECT_EQ(ch.Delivered(), 2u);  // still counted
}

TEST_P(AsSendChannelTest, LastReleaseFromInsideASendWaitsForThePicture) {
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  IASInput* input = ch.Input();
  {
    std::lock_guard<std::mutex> hold(ch.session.mutex);
    ch.session.release_on_send = input;  // the test's only reference goes with the first send
  }
  // The session now owns the release of this reference, so the fixture must forget the channel or
  // its destructor would release it again.
  ch.as = nullptr;
  ch.video = nullptr;
  // Noise makes a picture of several packets. The reference goes with the first, so the remaining
  // ones show that the channel stays alive until the picture is finished.
  const auto pic = AsNoisePicture(12345);
  VideoFormat f{kFrameI420, kAsTestW, kAsTestH};
  VideoRect visible{0, 0, kAsTestW, kAsTestH};
  EXPECT_EQ(input->SetPicture(0, pic.data(), uint32_t(pic.size()), &f, &visible, &visible, 1,
                              nullptr, 100),
            kOk);
  // From here on `input` points to a destroyed channel and must not be used; the session outlives
  // it and can still be read.
  EXPECT_EQ(ch.session.owner, nullptr);  // gone once the picture was done
  EXPECT_GT(ch.session.RtpCount(), 1u);  // every packet of the picture still went out
}

// Reports follow the first picture and then the channel's period.
TEST_P(AsSendChannelTest, SenderReportsFollowTheirPeriod) {
  AsFakeEngineClock clock(1000);
  {
    AsChannelUnderTest ch(GetParam());
    ASSERT_TRUE(ch.Ok());
    // In milliseconds: one second for the video channel, ten for the screen channel.
    const uint32_t period = GetParam() ? 1000 : 10000;
    if (ch.as)
      ch.as->SetNtpReference(0, 0x12345678u);
    else
      ch.video->SetNtpReference(0, 0x12345678u);
    ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 0), AsSendTestNow(), 1), kOk);
    EXPECT_EQ(ch.RtcpCount(), 1u);
    // Exactly one period after the first report is still too early; the elapsed time must exceed
    // it. For the video channel 2000 brings no report and 2001 does.
    SetAsSendNow(1000 + period);
    ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 1), AsSendTestNow(), 2), kOk);
    EXPECT_EQ(ch.RtcpCount(), 1u);
    uint32_t packets = 0, octets = 0;
    {
      // Taken before the third picture, so the totals cover the first two. The second report must
      // match them, which means it is filled in before the third picture's packets are counted.
      std::lock_guard<std::mutex> hold(ch.session.mutex);
      packets = uint32_t(ch.session.rtp.size());
      for (const auto& p : ch.session.rtp) octets += uint32_t(p.size());
    }
    SetAsSendNow(1001 + period);
    ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 2), AsSendTestNow(), 3), kOk);
    ASSERT_EQ(ch.RtcpCount(), 2u);
    // The report counts every packet sent before it, whole.
    std::lock_guard<std::mutex> hold(ch.session.mutex);
    const auto& sr = ch.session.rtcp[1];
    // A sender report without report blocks: 8 bytes of header and SSRC, then 20 bytes of sender
    // information.
    ASSERT_EQ(sr.size(), 28u);
    // Reads a big-endian 32-bit word. The casts matter: a byte of 128 or more, promoted to int,
    // would not fit when shifted left by 24.
    auto word = [&](size_t at) {
      return uint32_t(sr[at]) << 24 | uint32_t(sr[at + 1]) << 16 | uint32_t(sr[at + 2]) << 8 |
             sr[at + 3];
    };
    // The packet count sits at byte 20 of the report and the octet count at byte 24.
    EXPECT_EQ(word(20), packets);
    EXPECT_EQ(word(24), octets);
  }
}

// FEC stops 60 s into a loss-free run and comes back with the next loss.
TEST(AsSendChannel, FecStopsSixtySecondsIntoALossFreeRun) {
  AsFakeEngineClock clock(1000);
  {
    AsChannelUnderTest ch(false);
    ASSERT_TRUE(ch.Ok());
    ASSERT_EQ(ch.SetFec(1, 110), kOk);
    uint32_t seed = 1, id = 1;
    // Sends one fresh noise picture and returns how many FEC packets (type 110) it brought. It
    // also checks that media went out, so a result of 0 means FEC was off and not that the picture
    // was lost.
    auto fec_of_next = [&] {
      const size_t from = ch.session.RtpCount();
      EXPECT_EQ(ch.Deliver(AsNoisePicture(seed++), AsSendTestNow(), int(id++)), kOk);
      EXPECT_GT(ch.CountOfType(AsPacketizer::kPayloadType, from), 0u);
      return ch.CountOfType(110, from);
    };
    fec_of_next();                       // the set-up's loss report starts the tracking
    ch.SetNetworkStatus(2000000, 1000);  // a high loss raises the protection
    EXPECT_GT(fec_of_next(), 0u);
    ch.SetNetworkStatus(2000000, 0);  // the loss-free run starts at 1000
    EXPECT_GT(fec_of_next(), 0u);
    // 61000 - 1000 is exactly 60000 ms and protection still holds; one millisecond later it stops.
    SetAsSendNow(61000);
    EXPECT_GT(fec_of_next(), 0u);
    SetAsSendNow(61001);
    EXPECT_EQ(fec_of_next(), 0u);
    ch.SetNetworkStatus(2000000, 1000);
    EXPECT_GT(fec_of_next(), 0u);
  }
}

// XORs with the key index; answers the key index it was built with.
class AsTestEncryption final : public IBitstreamEncryptionFilter {
 public:
  explicit AsTestEncryption(uint8_t key) : key_(key) {}
  int32_t GetEncryptedSize(uint8_t* key_index, const uint8_t*, uint32_t length,
                           uint32_t* size) override {
    *key_index = key_;
    *size = length;
    return kOk;
  }
  int32_t Encrypt(uint8_t* key_index, const uint8_t* data, uint32_t length, uint8_t* out,
                  uint32_t* size) override {
    // The mask is 0x5A whatever the key index, and the length stays the same, so a second XOR with
    // 0x5A gives back the clear byte.
    for (uint32_t i = 0; i < length; ++i) out[i] = uint8_t(data[i] ^ 0x5A);
    *key_index = key_;
    *size = length;
    return kOk;
  }

 private:
  uint8_t key_;
};

TEST_P(AsSendChannelTest, EncryptedUnitsCarryTheirKeyIndexAndBadKeysFailThePicture) {
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  // Key index 2 is carried in the packets, while 4 makes the picture fail.
  AsTestEncryption good(2), bad(4);
  auto set_filter = [&](int32_t mode, IBitstreamEncryptionFilter* f) {
    return ch.as ? ch.as->SetEncryptionFilter(mode, f) : ch.video->SetEncryptionFilter(mode, f);
  };
  // Mode 1 needs a filter; mode 0 takes null and switches encryption off.
  EXPECT_EQ(set_filter(1, nullptr), kErrInvalidArg);
  ASSERT_EQ(set_filter(1, &good), kOk);
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 0), 100, 1), kOk);
  {
    std::lock_guard<std::mutex> hold(ch.session.mutex);
    ASSERT_FALSE(ch.session.rtp.empty());
    const auto& p = ch.session.rtp.front();
    size_t n = 0;
    // Header extension element 4 carries the key index, read back as payload_coding.
    const uint8_t* e4 = rtp_find_element(p.size(), p.data(), 4, &n);
    ASSERT_NE(e4, nullptr);
    RtpAsFrameInfo info;
    rtp_hdrext_read_id4(e4, &info);
    EXPECT_EQ(info.payload_coding, 2);
  }
  ASSERT_EQ(set_filter(1, &bad), kOk);
  EXPECT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 1), 200, 2), kErrFail);
  // The failed picture leaves no lasting error: with the filter removed the next one goes out.
  ASSERT_EQ(set_filter(0, nullptr), kOk);
  EXPECT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 2), 300, 3), kOk);
}

// States what `claim` makes of the unit's length (after its header byte) as the encrypted
// size, and writes the unit through under key 1.
class AsClaimingEncryption final : public IBitstreamEncryptionFilter {
 public:
  explicit AsClaimingEncryption(std::function<uint32_t(uint32_t)> claim)
      : claim_(std::move(claim)) {}
  // Only this stated size varies with `claim`; Encrypt reports the length it really wrote, so a
  // generous claim that is within the limit still gives a correct unit.
  int32_t GetEncryptedSize(uint8_t* key_index, const uint8_t*, uint32_t length,
                           uint32_t* size) override {
    *key_index = 1;
    *size = claim_(length);
    return kOk;
  }
  int32_t Encrypt(uint8_t* key_index, const uint8_t* data, uint32_t length, uint8_t* out,
                  uint32_t* size) override {
    std::memcpy(out, data, length);
    *key_index = 1;
    *size = length;
    return kOk;
  }

 private:
  std::function<uint32_t(uint32_t)> claim_;
};

// A filter may state up to twice the unit and a KiB; beyond that the picture fails and nothing
// of it is sent, however large the claim.
TEST_P(AsSendChannelTest, EncryptedSizesPastTwiceTheUnitFailThePictureAndSendNothing) {
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  // `n` leaves out the header byte, so the unit is n + 1 bytes. For n = 99 the limit is 2 * 100 +
  // 1024 = 1224: that claim passes and 1225 fails. The 4 GiB claim is the largest 32-bit value,
  // where any further addition in 32 bits would wrap.
  const struct {
    const char* name;
    std::function<uint32_t(uint32_t)> claim;
    int32_t result;
  } cases[] = {
      {"twice the unit and a KiB", [](uint32_t n) { return 2 * (n + 1) + 1024; }, kOk},
      {"a byte more", [](uint32_t n) { return 2 * (n + 1) + 1025; }, kErrFail},
      {"64 MiB", [](uint32_t) { return 64u << 20; }, kErrFail},
      {"4 GiB", [](uint32_t) { return 0xFFFFFFFFu; }, kErrFail},
  };
  int id = 0;
  for (const auto& c : cases) {
    // Lives for one round, so each round installs its own filter before delivering, and the call
    // after the loop takes the last one out.
    AsClaimingEncryption filter(c.claim);
    ASSERT_EQ(
        ch.as ? ch.as->SetEncryptionFilter(1, &filter) : ch.video->SetEncryptionFilter(1, &filter),
        kOk);
    const size_t before = ch.CountOfType(AsPacketizer::kPayloadType);
    ++id;
    // Stops at the first wrong answer: a build that takes a claim at its word allocates it.
    ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, id), uint32_t(100 * id), id),
              c.result)
        << c.name;
    if (c.result != kOk) {
      EXPECT_EQ(ch.CountOfType(AsPacketizer::kPayloadType), before) << c.name;
    }
  }
  ASSERT_EQ(
      ch.as ? ch.as->SetEncryptionFilter(0, nullptr) : ch.video->SetEncryptionFilter(0, nullptr),
      kOk);
}

class AsTestBitstreamObserver final : public IBitstreamObserver_RealTime {
 public:
  int32_t OnBitstream(const uint8_t* data, uint32_t length, uint32_t, uint32_t, uint32_t,
                      uint8_t time_valid, uint64_t ntp_ms,
                      const BitstreamPictureRecord* picture) override {
    // Copies the bytes and the record, because the test looks at them after SetPicture has
    // returned and the pointers need not be valid by then.
    calls.push_back({std::vector<uint8_t>(data, data + length), time_valid, ntp_ms, *picture});
    return kOk;
  }
  struct Call {
    std::vector<uint8_t> data;
    uint8_t time_valid;
    uint64_t ntp_ms;
    BitstreamPictureRecord picture;
  };
  std::vector<Call> calls;
};

// The observer sees each top-layer unit in clear, with the sender's NTP time once a reference
// is set.
TEST_P(AsSendChannelTest, BitstreamObserverSeesTopLayerUnitsWithTheirTime) {
  // The tick stands still at 5000, so no time passes between setting the NTP reference and the
  // picture that uses it.
  AsFakeEngineClock clock(5000);
  AsChannelUnderTest ch(GetParam());
  ASSERT_TRUE(ch.Ok());
  AsTestBitstreamObserver observer;
  AsTestEncryption filter(1);
  if (ch.as) {
    ch.as->SetBitstreamObserver(&observer);
    ch.as->SetEncryptionFilter(1, &filter);
  } else {
    ch.video->SetBitstreamObserver(&observer);
    ch.video->SetEncryptionFilter(1, &filter);
  }
  const ASSize screen{1920, 1080};
  const auto pic = AsSendTestPicture(kAsTestW, kAsTestH, 0);
  VideoFormat f{kFrameI420, kAsTestW, kAsTestH};
  VideoRect visible{0, 0, kAsTestW, kAsTestH};
  ASSERT_EQ(ch.Input()->SetPicture(1, pic.data(), uint32_t(pic.size()), &f, &visible, &visible, 1,
                                   &screen, 100),
            kOk);
  ASSERT_EQ(observer.calls.size(), 1u);
  EXPECT_EQ(observer.calls[0].time_valid, 0);
  EXPECT_EQ(observer.calls[0].picture.width, kAsTestW);
  EXPECT_EQ(observer.calls[0].picture.height, kAsTestH);
  EXPECT_EQ(observer.calls[0].picture.idr, 1);
  {
    // The packets carry the encrypted unit; the observer had the clear one.
    std::lock_guard<std::mutex> hold(ch.session.mutex);
    const auto& p = ch.session.rtp.front();
    const uint8_t* payload = rtp_get_payload(p.size(), p.data());
    // In an FU-A packet (type 28) two bytes, indicator and FU header, precede the data; in a whole
    // unit just the one header byte does. Either way this picks the first byte after the unit's
    // header, the counterpart of data[1] in the observer's copy.
    const uint8_t first = (payload[0] & 0x1F) == 28 ? payload[2] : payload[1];  // FU-A or whole
    ASSERT_GT(observer.calls[0].data.size(), 1u);
    EXPECT_EQ(first ^ 0x5A, observer.calls[0].data[1]);
  }
  // 2^32 seconds after the NTP epoch plus half a second.
  if (ch.as)
    ch.as->SetNtpReference(0x80000000u, 1);
  else
    ch.video->SetNtpReference(0x80000000u, 1);
  const auto next = AsSendTestPicture(kAsTestW, kAsTestH, 1);
  ASSERT_EQ(ch.Input()->SetPicture(2, next.data(), uint32_t(next.size()), &f, &visible, &visible, 1,
                                   &screen, 200),
            kOk);
  ASSERT_EQ(observer.calls.size(), 2u);
  EXPECT_EQ(observer.calls[1].time_valid, 1);
  // The first argument is the fraction and the second the seconds: 0x80000000 / 2^32 is half a
  // second, so 1000 + 500 = 1500 ms.
  EXPECT_EQ(observer.calls[1].ntp_ms, 1500u);
}

TEST(AsSendChannel, TemporalFlagsAreRequiredAndNullRefused) {
  AsSendCodecFactory factory;
  AsSendSession session;
  IASSendChannel* ch = nullptr;
  ASSERT_EQ(CASSendChannel::Create(7, 0, nullptr, &session, &ch, &factory), kOk);
  EXPECT_EQ(ch->SetTemporalLayers(nullptr), kErrInvalidArg);
  // `ch` is passed again and used afterwards, so a Create that fails here has to leave the pointer
  // to the first channel as it was.
  EXPECT_EQ(CASSendChannel::Create(7, 0, nullptr, nullptr, &ch, &factory), kErrFail);
  EXPECT_EQ(CASSendChannel::Create(7, 0, nullptr, &session, nullptr, &factory), kErrInvalidArg);
  const auto pic = AsSendTestPicture(kAsTestW, kAsTestH, 0);
  VideoFormat f{kFrameI420, kAsTestW, kAsTestH};
  VideoRect visible{0, 0, kAsTestW, kAsTestH};
  // Without a temporal layer there is no record to code with.
  EXPECT_EQ(
      ch->SetPicture(0, pic.data(), uint32_t(pic.size()), &f, &visible, &visible, 1, nullptr, 10),
      kOk);
  EXPECT_EQ(session.RtpCount(), 0u);
  // There is nothing to report until a picture has been coded; the same call succeeds after the
  // second SetPicture.
  EXPECT_EQ(ch->GetEncodeInfo(nullptr, nullptr, nullptr, nullptr, nullptr), kErrFail);
  ch->SetTemporalLayers(kAsFullRateLayer);
  EXPECT_EQ(
      ch->SetPicture(1, pic.data(), uint32_t(pic.size()), &f, &visible, &visible, 1, nullptr, 20),
      kOk);
  EXPECT_GT(session.RtpCount(), 0u);
  uint32_t w = 0, h = 0;
  EXPECT_EQ(ch->GetEncodeInfo(nullptr, &w, &h, nullptr, nullptr), kOk);
  EXPECT_EQ(w, kAsTestW);
  EXPECT_EQ(h, kAsTestH);
  // No fixture holds this channel, so the test releases it by hand while the session and factory
  // still exist.
  ch->Release();
}

TEST(AsVideoSendChannel, NetworkLossPassesAsZeroUpToOneHundred) {
  struct Case {
    uint32_t loss;
    // Values of 101 and more pass as 10. Only the low 16 bits count: 0x10064 becomes 0x64 = 100
    // and passes as 0, while 0x10065 becomes 101 and passes as 10.
    uint16_t passed;
  } cases[] = {{0, 0}, {100, 0}, {101, 10}, {0xFFFF, 10}, {0x10064, 0}, {0x10065, 10}};
  for (const Case& c : cases) EXPECT_EQ(AsVideoLossValue(c.loss), c.passed) << c.loss;
}

TEST(AsVideoSendChannel, TablesAndRequestsBeyondTheLimitsAreRefusedAtTheSetter) {
  AsChannelUnderTest ch(true);
  ASSERT_TRUE(ch.Ok());
  // Uses up the commands queued by the set-up, so the later check for 0 sees only what the refused
  // calls might have added.
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 0), 100), kOk);
  EncodeLevelOptions options;
  std::vector<EncodeLevel> table = AsVideoTestTable(kAsTestW, kAsTestH);
  std::vector<EncodeLevel> huge(CEncodeController::kMaxLevels + 1, table[0]);
  // The bad layer counts sit in entries 1 and 2, not in the first, so a check of the first level
  // alone would miss them.
  std::vector<EncodeLevel> no_layer = table, six_layers = table;
  no_layer[1].layerCount = 0;
  six_layers[2].layerCount = kMaxEncodeLayers + 1;
  EXPECT_EQ(ch.video->SetParameterTable(nullptr, 4, &options), kErrInvalidArg);
  EXPECT_EQ(ch.video->SetParameterTable(table.data(), 4, nullptr), kErrInvalidArg);
  EXPECT_EQ(ch.video->SetParameterTable(table.data(), 0, &options), kErrInvalidArg);
  EXPECT_EQ(ch.video->SetParameterTable(huge.data(), uint32_t(huge.size()), &options),
            kErrInvalidArg);
  EXPECT_EQ(ch.video->SetParameterTable(no_layer.data(), 4, &options), kErrInvalidArg);
  EXPECT_EQ(ch.video->SetParameterTable(six_layers.data(), 4, &options), kErrInvalidArg);
  ReceiverRequest requests[5];
  EXPECT_EQ(ch.video->SetReceiverRequests(requests, 0), kErrInvalidArg);
  EXPECT_EQ(ch.video->SetReceiverRequests(requests, 5), kErrInvalidArg);
  EXPECT_EQ(ch.video->SetReceiverRequests(nullptr, 1), kErrInvalidArg);
  // Checked before the first accepted call, which may itself queue a command.
  EXPECT_EQ(ch.Queued(), 0u);
  EXPECT_EQ(ch.video->SetReceiverRequests(requests, 4), kOk);
  const PerformanceReport bad{kPerformanceOverloaded, 0, 0, 0.0f};
  EXPECT_EQ(ch.video->ReportPerformance(&bad), kErrInvalidArg);
  EXPECT_EQ(ch.video->ReportPerformance(nullptr), kErrInvalidArg);
}

// A recovery request is answered with a key picture on every layer at the next picture.
TEST(AsVideoSendChannel, RecoveryRequestBringsAnIdrPicture) {
  AsChannelUnderTest ch(true);
  ASSERT_TRUE(ch.Ok());
  // Looks at the newest packet, so it speaks for the last picture delivered. It gives -1 when
  // element 3 is absent, which matches neither expected value and fails the test.
  auto last_idr = [&] {
    std::lock_guard<std::mutex> hold(ch.session.mutex);
    const auto& p = ch.session.rtp.back();
    size_t n = 0;
    const uint8_t* e3 = rtp_find_element(p.size(), p.data(), 3, &n);
    if (!e3) return -1;
    RtpFrameInfo info;
    rtp_hdrext_read_id3(e3, &info);
    return int(info.independent);
  };
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 0), 100), kOk);
  EXPECT_EQ(last_idr(), 1);
  // An ordinary second picture is not independent, so the 1 after the third can be put down to the
  // recovery request.
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 1), 200), kOk);
  EXPECT_EQ(last_idr(), 0);
  const uint8_t message[10] = {};
  ASSERT_EQ(ch.video->RequestRecovery(message, 10), kOk);
  ASSERT_EQ(ch.Deliver(AsSendTestPicture(kAsTestW, kAsTestH, 2), 300), kOk);
  EXPECT_EQ(last_idr(), 1);
}

}  // namespace
}  // namespace Morvia
