// The second video session's reports, built with this room's RTCP builders, read back by
// tshark -V (a dissector nobody here wrote): LSR is the middle 32 bits of the last sender
// report's NTP time and DLSR the wait since it arrived in 1/65536 s, also 100 s later (past
// the point where 32-bit arithmetic wraps); 40 channels give 31 blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/channels/rtp/video_session_rtcp.h"
#include "engine/core/testing/video_session_fakes.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, as the IP and UDP headers need; the pcap fields around them are little-endian and
// use PutLe32.
void Put16(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v >> 8));
  b->push_back(uint8_t(v));
}
void PutLe32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}

// Raw-IPv4 pcap, one UDP datagram per packet on port 5005.
Bytes SessionPcap(const std::vector<Bytes>& packets) {
  Bytes f;
  // Readers learn the file's byte order from how this magic number is stored, so it must go
  // through the same little-endian writer as the other pcap fields.
  PutLe32(&f, 0xA1B2C3D4);
  // Format version 2.4, as two little-endian 16-bit numbers.
  f.insert(f.end(), {2, 0, 4, 0});
  PutLe32(&f, 0);
  PutLe32(&f, 0);
  PutLe32(&f, 65535);
  PutLe32(&f, 101);  // LINKTYPE_RAW
  uint32_t t = 0;
  for (const Bytes& p : packets) {
    // 20 bytes of IPv4 header plus 8 of UDP. The sum must fit 16 bits, since it is also the IP
    // total length.
    const uint16_t total = uint16_t(28 + p.size());
    // Packets are stamped 1 s, 2 s and so on; these times are unrelated to the fake engine clock.
    PutLe32(&f, ++t);
    PutLe32(&f, 0);
    PutLe32(&f, total);
    PutLe32(&f, total);
    Bytes ip = {0x45, 0};
    Put16(&ip, total);
    Put16(&ip, 0);
    Put16(&ip, 0x4000);
    ip.insert(ip.end(), {64, 17});
    // The header checksum stays 0 until the sum below is taken over the whole header, then bytes
    // 10 and 11 are filled in.
    Put16(&ip, 0);
    for (int i = 0; i < 2; i++) ip.insert(ip.end(), {127, 0, 0, 1});
    // Internet checksum: the ten 16-bit words are added, carries are folded back into the low 16
    // bits and the complement is stored.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    Put16(&ip, 5005);
    Put16(&ip, 5005);
    Put16(&ip, uint16_t(8 + p.size()));
    // A UDP checksum of 0 means "not computed" over IPv4, so the dissector has nothing to verify.
    Put16(&ip, 0);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), p.begin(), p.end());
  }
  return f;
}

// Runs the packets through tshark by way of a temporary file. Failures are recorded with EXPECT
// rather than ASSERT, so the function still reaches unlink and returns what output there was.
std::string TsharkVerbose(const std::vector<Bytes>& packets) {
  const Bytes pcap = SessionPcap(packets);
  char path[] = "/tmp/bd_vsess_tsharkXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, pcap.data(), pcap.size()), ssize_t(pcap.size()));
  close(fd);
  // Port 5005 has no fixed meaning to tshark, so -d forces the RTCP dissector on it.
  const std::string cmd =
      "tshark -n -r " + std::string(path) + " -d udp.port==5005,rtcp -V 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t got;
  while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  EXPECT_EQ(p ? pclose(p) : -1, 0) << "tshark failed (is it installed?)";
  unlink(path);
  return out;
}

// For each line holding `prefix`, the word right after it (up to a space or the line's end).
std::vector<std::string> All(const std::string& text, const std::string& prefix) {
  std::vector<std::string> v;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    // With no space or newline left, find_first_of gives npos and the substring simply runs to the
    // end of the text.
    v.push_back(text.substr(from, text.find_first_of(" \n", from) - from));
  }
  return v;
}

class VideoSessionTsharkTest : public ::testing::Test {
 protected:
  // The factories and the clock go in before the session is created. The clock is a plain variable
  // that the tests step by hand, in milliseconds.
  void SetUp() override {
    VideoChannelFactories f;
    f.create_video_recv2 = test::CreateFakeRecvChannel2;
    f.create_video_send2[kVideoSend2H264] = test::CreateFakeSendChannel2;
    FillVideoSessionRtcp(&f);
    SetVideoChannelFactories(&f);
    SetEngineClock(&test::FakeEngineNow);
    test::g_fake_now = 5000;
    ASSERT_EQ(CreateVideoSession2(&transport_, &session_), kOk);
  }
  void TearDown() override {
    // Channels go before the session that made them; then the global clock and factories are
    // cleared so that no later test inherits them.
    for (auto* c : channels_) c->Release();
    session_->Release();
    SetEngineClock(nullptr);
    SetVideoChannelFactories(nullptr);
  }
  void AddChannel(uint32_t id) {
    IVideoRecvChannel2* c = nullptr;
    ASSERT_EQ(session_->CreateRecvChannel2(id, nullptr, nullptr, &c), kOk);
    channels_.push_back(c);
  }
  // A sender report of `ssrc` as a peer would send it, through the session's RTCP intake.
  void PeerSenderReport(uint32_t ssrc, uint64_t ntp) {
    RtcpSenderInfo info;
    info.ntp = ntp;
    info.rtp_timestamp = 123456;
    uint8_t buf[64];
    size_t n = 0;
    ASSERT_TRUE(rtcp_build_sr(ssrc, info, nullptr, 0, buf, sizeof buf, &n));
    EXPECT_EQ(session_->ProcessRtcp(buf, uint32_t(n)), kOk);
  }
  // The tests get reports out of the session only by calling this. It uses the first channel, so
  // AddChannel must have run before.
  void Packet() { channels_.front()->ReceiveRtpPacket(nullptr, 0, 0); }

  test::RecordingTransport transport_;
  IVideoSession2* session_ = nullptr;
  std::vector<IVideoRecvChannel2*> channels_;
};

TEST_F(VideoSessionTsharkTest, ReceiverReportsAfterASenderReport) {
  AddChannel(0x1111);
  AddChannel(0x2222);  // no sender report from this one
  // The digits differ on both sides of the 32-bit boundary, so a wrong shift shows: the low half
  // of the seconds is 4567, the high half of the fraction 89AB.
  PeerSenderReport(0x1111, 0xE1234567'89ABCDEFull);
  test::g_fake_now += 250;
  Packet();  // due after creation: sent at once
  // Takes off the 250 ms already stepped, so the second report comes exactly 100000 ms after the
  // sender report.
  test::g_fake_now += 100000 - 250;
  Packet();  // 100 s after the sender report

  std::vector<Bytes> sent;
  for (auto& p : transport_.Rtcp()) sent.push_back(p.data);
  ASSERT_EQ(sent.size(), 2u);
  const std::string v = TsharkVerbose(sent);
  EXPECT_EQ(All(v, "Packet type: Receiver Report ").size(), 2u) << v;
  // Both reports carry a block for each channel in order of creation, including the one that never
  // had a sender report.
  EXPECT_EQ(All(v, "Identifier: "),
            (std::vector<std::string>{"0x00001111", "0x00002222", "0x00001111", "0x00002222"}))
      << v;
  // LSR: the middle 32 bits of E1234567.89ABCDEF.
  EXPECT_EQ(All(v, "Last SR timestamp: "),
            (std::vector<std::string>{std::to_string(0x456789ABu), "0", std::to_string(0x456789ABu),
                                      "0"}))
      << v;
  // 250 ms is 250 * 65536 / 1000 = 16384 units. For 100000 ms the product is 6553600000, above
  // 2^32, yet the result 6553600 fits. A channel without a sender report has 0 in both fields.
  EXPECT_EQ(All(v, "Delay since last SR timestamp: "),
            (std::vector<std::string>{std::to_string(250 * 65536 / 1000), "0", "6553600", "0"}))
      << v;
  // Tshark prints its own reading in milliseconds in brackets after the raw value; putting the
  // bracket in the prefix picks out that number.
  EXPECT_EQ(All(v, "Delay since last SR timestamp: 16384 ("), std::vector<std::string>{"250"});
  EXPECT_EQ(All(v, "Delay since last SR timestamp: 6553600 ("), std::vector<std::string>{"100000"});
  // 65537 is one wrap of 65536 plus sequence number 1.
  EXPECT_EQ(All(v, "Extended highest sequence number received: "),
            (std::vector<std::string>{"65537", "65537", "65537", "65537"}))
      << v;
}

TEST_F(VideoSessionTsharkTest, FortyChannelsGiveThirtyOneBlocks) {
  for (uint32_t id = 1; id <= 40; ++id) AddChannel(id);
  IVideoSendChannel2* send = nullptr;
  ASSERT_EQ(session_->CreateSendChannel2(0xABCD, 0, kVideoSend2H264, 0, &send), kOk);
  auto* s = static_cast<test::FakeSendChannel2*>(send);
  // With a send channel that has sent, the session's report is a sender report carrying the info
  // set here, in place of a receiver report.
  s->has_sent = true;
  s->info.ntp = 0xE0000000'80000000ull;
  s->info.rtp_timestamp = 900;
  s->info.packet_count = 12;
  s->info.octet_count = 3456;
  Packet();
  test::g_fake_now += 5000;
  Packet();  // 5 s later: nothing
  std::vector<Bytes> sent;
  for (auto& p : transport_.Rtcp()) sent.push_back(p.data);
  ASSERT_EQ(sent.size(), 1u);
  // The report goes out under the send channel's id, not under that of the receive channel whose
  // packet set it off.
  EXPECT_EQ(transport_.Rtcp()[0].channel, 0xABCDu);
  const std::string v = TsharkVerbose(sent);
  EXPECT_EQ(All(v, "Packet type: Sender Report ").size(), 1u) << v;
  // The count field in the RTCP header has 5 bits, so 31 is its largest value; the other nine
  // channels are left out.
  EXPECT_EQ(All(v, "Reception report count: "), std::vector<std::string>{"31"}) << v;
  EXPECT_EQ(All(v, "Sender's packet count: "), std::vector<std::string>{"12"}) << v;
  EXPECT_EQ(All(v, "Sender's octet count: "), std::vector<std::string>{"3456"}) << v;
  EXPECT_EQ(All(v, "RTP timestamp: "), std::vector<std::string>{"900"}) << v;
  EXPECT_EQ(All(v, "Sender SSRC: "), std::vector<std::string>{"0x0000abcd"}) << v;
  send->Release();
}

}  // namespace
}  // namespace Morvia
