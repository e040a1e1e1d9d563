/*
 * Checks the share sessions through their interfaces, using factory functions that build a fake
 * channel and a transport that only records calls. RTCP bytes built here go into the session,
 * through the small parser, and come out as reports on the channel registered under the matching
 * identifier. The fixture installs the factories before each test and afterwards compares the
 * global object count with its starting value, so a test also fails when a reference is left
 * behind.
 */
#include "engine/core/share_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/shared_registry.h"

namespace Morvia {
namespace {

// A receive channel that registers with its session like the real one does.
class FakeChannel final : public CWdNUnknown, public ISessionChannel {
 public:
  FakeChannel(uint32_t id, IDSSessionObj* session) : id_(id), session_(session) {
    // The session pointer is stored raw and used again in the destructor, so the session has to
    // outlive the channel.
    session_->SetChannelEntry(id_, this);
  }
  MORVIA_FORWARD_UNKNOWN
  void OnSenderReport(uint32_t fraction, uint32_t seconds, uint32_t rtp) override {
    // Values are filled in member order, fraction before seconds, which is the reverse of their
    // order in the packet.
    reports.push_back({fraction, seconds, rtp});
  }
  std::vector<RtcpSenderRecord> reports;
  IDSSessionObj* Session() const { return session_; }

 private:
  // Private, so the object can only end through its reference count; leaving the session here is
  // what frees the identifier.
  ~FakeChannel() override { session_->RemoveChannelEntry(id_); }
  uint32_t id_;
  IDSSessionObj* session_;
};

// Neither pointer owns a reference: g_last_channel may be used only while a test still holds the
// channel it got from the session.
FakeChannel* g_last_channel = nullptr;
ITimeSchedule* g_last_schedule = nullptr;

int32_t CreateFakeDsRecv(uint32_t id, uint32_t, void*, ITimeSchedule* schedule,
                         IDSSessionObj* session, IWdNUnknown** out) {
  g_last_schedule = schedule;
  auto* c = new FakeChannel(id, session);
  // This is the reference handed out through *out; the receiver gives it up.
  c->AddRef();
  g_last_channel = c;
  *out = c->PrimaryUnknown();
  return 5;  // non-negative results count as success
}

// The top byte is widened first because shifting it by 24 as an int could reach the sign bit.
// Bytes 00 00 12 34 give 0x1234.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// A small stand-in for the RTCP parser: sender reports only.
int32_t ParseSenderReports(const uint8_t* data, uint32_t length, ISessionRtcpSink* cb) {
  uint32_t pos = 0;
  while (pos + 4 <= length) {
    // The RTCP length field counts 32-bit words minus one, so a stored 6 means 7 words, or 28
    // bytes. The result is at least 1, so the loop always advances.
    uint32_t words = (uint32_t(data[pos + 2]) << 8 | data[pos + 3]) + 1;
    // A packet that claims more bytes than remain ends the walk; reports already delivered stand.
    if (pos + words * 4 > length) break;
    // 200 is the sender report type, and 28 bytes cover the header, the SSRC and the sender
    // information read below.
    if (data[pos + 1] == 200 && words * 4 >= 28) {
      RtcpSenderRecord r;
      r.ntp_seconds = Be32(data + pos + 8);
      r.ntp_fraction = Be32(data + pos + 12);
      r.rtp_time = Be32(data + pos + 16);
      cb->OnSenderReport(Be32(data + pos + 4), &r, nullptr, 0);
    }
    pos += words * 4;
  }
  return 0;
}

std::vector<uint8_t> SenderReport(uint32_t ssrc, uint32_t seconds, uint32_t fraction,
                                  uint32_t rtp) {
  // Version 2 with no report blocks, type 200, length 6: the six words that follow make 28 bytes
  // in total.
  std::vector<uint8_t> p = {0x80, 200, 0, 6};
  for (uint32_t v : {ssrc, seconds, fraction, rtp, 1u, 2u}) {
    // Most significant byte first; s must be signed, since the loop ends when it reaches -8.
    for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
  }
  return p;
}

struct Transport : IRtpTransport {
  int32_t SendRtp(uint32_t channel, const uint8_t*, uint32_t length) override {
    // RTP carries no flags, so zeros fill the fields that only SendRtcp sets.
    rtp.push_back({channel, length, 0, 0});
    return 0;
  }
  int32_t SendRtcp(uint32_t channel, const uint8_t*, uint32_t length, uint32_t f0,
                   uint32_t f1) override {
    rtcp.push_back({channel, length, f0, f1});
    return 0;
  }
  struct Call {
    uint32_t channel, length, f0, f1;
  };
  std::vector<Call> rtp, rtcp;
};

class ShareSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = GetWdNObjectCount();
    ShareChannelFactories f;
    f.create_ds_recv = &CreateFakeDsRecv;
    f.rtcp_parse_compound = &ParseSenderReports;
    SetShareChannelFactories(&f);
  }
  void TearDown() override {
    SetShareChannelFactories(nullptr);
    // Has to precede the count check, because the registry keeps its objects even when their use
    // count is zero.
    SharedResourceRegistry::Instance().ReleaseAll();  // the shared time schedule
    EXPECT_EQ(GetWdNObjectCount(), base_);
  }
  int base_ = 0;
};

TEST_F(ShareSessionTest, OneChannelPerIdentifierAndReportsRouted) {
  Transport transport;
  ComPtr<IDSSession> session;
  ASSERT_EQ(CreateDSSession(&transport, session.Receive()), kOk);
  EXPECT_EQ(CreateDSSession(&transport, nullptr), kErrInvalidArg);
  EXPECT_EQ(session->NotImplemented4(nullptr, nullptr, nullptr, nullptr), kErrNotImpl);

  ComPtr<IWdNUnknown> channel, second;
  ASSERT_EQ(session->CreateRecvChannel(0x1234, 0, nullptr, channel.Receive()), kOk);
  EXPECT_NE(g_last_schedule, nullptr);
  FakeChannel* fake = g_last_channel;
  // The session pointer kept by the channel gives access to the inner object, which the public
  // interface does not expose here.
  EXPECT_NE(*fake->Session()->GetTaskWorkerSlot(), nullptr);  // made by the first creation
  EXPECT_NE(fake->Session()->GetBufferPool(), nullptr);
  EXPECT_EQ(session->CreateRecvChannel(0x1234, 0, nullptr, second.Receive()), kErrFail);

  // Both values are above the signed 32-bit range, so a signed conversion on the way would show.
  auto sr = SenderReport(0x1234, 3900000000u, 0x80000000u, 90000);
  auto other = SenderReport(0x9999, 1, 2, 3);
  // The report for the unregistered 0x9999 comes first, which proves that it is skipped without
  // stopping the one behind it.
  std::vector<uint8_t> compound = other;
  compound.insert(compound.end(), sr.begin(), sr.end());
  EXPECT_EQ(session->ProcessRtcp(compound.data(), uint32_t(compound.size())), kOk);
  ASSERT_EQ(fake->reports.size(), 1u);
  EXPECT_EQ(fake->reports[0].ntp_fraction, 0x80000000u);
  EXPECT_EQ(fake->reports[0].ntp_seconds, 3900000000u);
  EXPECT_EQ(fake->reports[0].rtp_time, 90000u);
  EXPECT_EQ(session->ProcessRtcp(other.data(), uint32_t(other.size())), kOk);
  EXPECT_EQ(fake->reports.size(), 1u);

  uint8_t byte = 0;
  fake->Session()->SendRtp(0x1234, &byte, 1);
  fake->Session()->SendRtcp(0x1234, &byte, 1);
  ASSERT_EQ(transport.rtp.size(), 1u);
  ASSERT_EQ(transport.rtcp.size(), 1u);
  // The session itself supplies these two flags, as its SendRtcp was called without them.
  EXPECT_EQ(transport.rtcp[0].f0, 1u);
  EXPECT_EQ(transport.rtcp[0].f1, 0u);

  // Once the channel leaves, the identifier is free again.
  channel.Reset();
  ASSERT_EQ(session->CreateRecvChannel(0x1234, 0, nullptr, channel.Receive()), kOk);
  channel.Reset();
}

TEST_F(ShareSessionTest, WithoutFactoriesOrTransport) {
  ComPtr<IDSSession> session;
  ASSERT_EQ(CreateDSSession(nullptr, session.Receive()), kOk);
  // Undoes the fixture's setup, leaving the session with neither a channel factory nor a parser;
  // RTCP input is then still accepted with kOk.
  SetShareChannelFactories(nullptr);
  ComPtr<IWdNUnknown> channel;
  EXPECT_EQ(session->CreateRecvChannel(0x1234, 0, nullptr, channel.Receive()), kErrFail);
  auto sr = SenderReport(0x1234, 1, 2, 3);
  EXPECT_EQ(session->ProcessRtcp(sr.data(), uint32_t(sr.size())), kOk);

  ShareChannelFactories f;
  f.create_ds_recv = &CreateFakeDsRecv;
  SetShareChannelFactories(&f);
  ASSERT_EQ(session->CreateRecvChannel(7, 0, nullptr, channel.Receive()), kOk);
  uint8_t byte = 0;
  g_last_channel->Session()->SendRtp(7, &byte, 1);  // no transport: nothing happens
  channel.Reset();

  void* as = nullptr;
  EXPECT_EQ(session->QueryInterface(&IID_IASSession, &as), kErrNoInterface);
}

TEST_F(ShareSessionTest, ApplicationSharingSendOwner) {
  ComPtr<IASSession> session;
  ASSERT_EQ(CreateASSession(nullptr, session.Receive()), kOk);
  // Static, so the lambda can reach it without a capture and still convert to a plain function
  // pointer.
  static IASSessionObj* seen = nullptr;
  ShareChannelFactories f;
  f.create_as_send = [](uint32_t, uint32_t, void*, IASSessionObj* s,
                        IWdNUnknown** out) -> int32_t {
    seen = s;
    // Marks the send side as taken, which makes the second creation fail until ClearSendOwner. The
    // null *out does not count as failure.
    s->SetSendOwner(s);
    *out = nullptr;
    return 0;
  };
  SetShareChannelFactories(&f);
  ComPtr<IWdNUnknown> send;
  ASSERT_EQ(session->CreateSendChannel(0, 0, 0, send.Receive()), kOk);
  EXPECT_EQ(session->CreateSendChannel(0, 0, 0, send.Receive()), kErrFail);
  seen->ClearSendOwner();
  EXPECT_EQ(session->CreateSendChannel(0, 0, 0, send.Receive()), kOk);
  EXPECT_EQ(session->CreateParseChannel(1, nullptr, nullptr), kErrFail);  // no parse factory
}

}  // namespace
}  // namespace Morvia
