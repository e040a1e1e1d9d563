// The send channels' RTP and sender reports on the wire: each channel's packets go out as UDP on
// the loopback of a network namespace of the test's own, dumpcap captures them and tshark
// decodes the capture (a dissector nobody here wrote). From that decode alone: the media
// timestamps rise at 90 kHz against the capture times the test gave; sender reports come with
// the first picture and then with the first picture more than the period after the last
// report (screen share 10 s, its video channel and DS 1 s, first-generation video 5 s; the
// second-generation channel's session, which reports for it, 10 s); each report's NTP time
// moves with the engine clock and its RTP time at 90 kHz; its packet and octet counts are
// those of the RTP packets that left before it (whole packets, header included, as the
// channels count them).
//
// The engine clock is the test's, set to each picture's capture time while the channel
// processes it, so the periods pass in a moment.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/rtp/video_session_rtcp.h"
#include "engine/core/engine_threads.h"
#include "engine/send/as_send_channel.h"
#include "engine/send/as_video_send_channel.h"
#include "engine/send/ds_send_channel.h"
#include "engine/send/testing/as_send_doubles.h"
#include "engine/send/testing/encode_levels.h"
#include "engine/send/testing/netns_rerun.h"
#include "engine/send/testing/video_send_rig.h"
#include "engine/send/video_send_channel.h"
#include "engine/send/video_send_channel2.h"

extern char** environ;

namespace Morvia {
namespace {

constexpr uint16_t kWireRtpPort = 5004, kWireRtcpPort = 5005, kWireProbePort = 5009;
constexpr const char* kWireNetnsMarker = "BD_SEND_WIRE_NETNS";

// ---- the engine clock ----

std::atomic<uint32_t> g_wire_now{0};
uint32_t WireNow() { return g_wire_now.load(); }

struct WireClock {
  explicit WireClock(uint32_t start) {
    g_wire_now = start;
    SetEngineClock(&WireNow);
  }
  ~WireClock() { SetEngineClock(nullptr); }
  void Set(uint32_t t) { g_wire_now = t; }
};

// ---- the wire ----

sockaddr_in WireAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int WireBoundSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = WireAddress(port);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// RTP to one port, RTCP to the next, from one socket; both ports bound (never read), so the
// datagrams reach an endpoint as they would in a call.
class WireLink {
 public:
  WireLink()
      : out_(socket(AF_INET, SOCK_DGRAM, 0)),
        rtp_in_(WireBoundSocket(kWireRtpPort)),
        rtcp_in_(WireBoundSocket(kWireRtcpPort)) {
    const int big = 8 << 20;
    for (int fd : {rtp_in_, rtcp_in_}) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~WireLink() {
    for (int fd : {out_, rtp_in_, rtcp_in_})
      if (fd >= 0) close(fd);
  }
  bool Ok() const { return out_ >= 0 && rtp_in_ >= 0 && rtcp_in_ >= 0; }
  void Send(bool rtcp, const uint8_t* data, uint32_t length) {
    const sockaddr_in to = WireAddress(rtcp ? kWireRtcpPort : kWireRtpPort);
    sendto(out_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::lock_guard<std::mutex> hold(mutex_);
    last_ = std::chrono::steady_clock::now();
  }
  // Waits until nothing was sent for 300 ms (at most 20 s): a channel that sends from a thread
  // of its own is done.
  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ > std::chrono::milliseconds(300) || now > deadline) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  int out_, rtp_in_, rtcp_in_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The session of the screen-share and first-generation video channels: every datagram to the
// wire.
class WireSession final : public IDSSessionObj, public IVideoSessionObj {
 public:
  explicit WireSession(WireLink* link) : link_(link) {}
  void SetSendOwner(void*) override {}
  void ClearSendOwner() override {}
  void SetChannelEntry(uint32_t, ISessionChannel*) override {}
  void RemoveChannelEntry(uint32_t) override {}
  void SetRecvChannelEntry(uint32_t, IVideoSessionChannel*) override {}
  void RemoveRecvChannelEntry(uint32_t) override {}
  void SetParseChannelEntry(uint32_t, IVideoSessionChannel*) override {}
  void RemoveParseChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    link_->Send(false, data, length);
  }
  void SendRtcp(uint32_t, const uint8_t* data, uint32_t length) override {
    link_->Send(true, data, length);
  }
  CSimpleBufferPool* GetBufferPool() override { return nullptr; }
  ITaskWorker** GetTaskWorkerSlot() override { return nullptr; }

 private:
  WireLink* link_;
};

// The transport under the second video session.
class WireTransport final : public IRtpTransport {
 public:
  explicit WireTransport(WireLink* link) : link_(link) {}
  int32_t SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    link_->Send(false, data, length);
    return kOk;
  }
  int32_t SendRtcp(uint32_t, const uint8_t* data, uint32_t length, uint32_t, uint32_t) override {
    link_->Send(true, data, length);
    return kOk;
  }

 private:
  WireLink* link_;
};

// One datagram as tshark decoded it.
struct WireDatagram {
  uint16_t port = 0;
  uint32_t length = 0;  // UDP payload
  uint32_t ssrc = 0;    // RTP SSRC or the report's sender SSRC
  uint32_t rtp_timestamp = 0;
  bool sender_report = false;
  uint64_t ntp = 0;
  uint32_t packet_count = 0, octet_count = 0;
};

std::string WireRun(const std::string& cmd, int* rc) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t got;
  while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  *rc = p ? pclose(p) : -1;
  return out;
}

// dumpcap on the namespace's loopback into a pcap file, started before the channel sends.
class WireCapture {
 public:
  WireCapture() {
    char dir[] = "/tmp/bd_send_wireXXXXXX";
    if (mkdtemp(dir)) dir_ = dir;
  }
  ~WireCapture() {
    Stop();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // True once dumpcap writes what the loopback carries (a probe came through).
  bool Start() {
    if (dir_.empty()) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/dumpcap.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string file = Pcap();
    const char* argv[] = {"dumpcap", "-q",  "-P", "-i",         "lo",
                          "-f",      "udp", "-w", file.c_str(), nullptr};
    const int r =
        posix_spawnp(&pid_, "dumpcap", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
      pid_ = 0;
      return false;
    }
    return ProbeThrough(kStartProbe);
  }
  // Stops dumpcap once everything sent so far is in the file: it hands packets on in blocks and
  // drops a block still pending when it stops, so a last probe must have come through first.
  void Stop() {
    if (pid_ <= 0) return;
    ProbeThrough(kEndProbe);
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  std::string Errors() const {
    int rc = 0;
    return WireRun("cat " + dir_ + "/dumpcap.err", &rc);
  }
  // Every RTP and RTCP datagram of the capture in order, as tshark reads them.
  std::vector<WireDatagram> Decode() {
    Stop();
    const std::string cmd = "tshark -n -r " + Pcap() +
                            " -d udp.port==" + std::to_string(kWireRtpPort) +
                            ",rtp -d udp.port==" + std::to_string(kWireRtcpPort) +
                            ",rtcp -T fields -E separator=, -E occurrence=f -e udp.dstport "
                            "-e udp.length -e rtp.ssrc -e rtp.timestamp -e rtcp.pt "
                            "-e rtcp.senderssrc -e rtcp.timestamp.ntp.msw "
                            "-e rtcp.timestamp.ntp.lsw -e rtcp.timestamp.rtp "
                            "-e rtcp.sender.packetcount -e rtcp.sender.octetcount 2>/dev/null";
    int rc = 0;
    const std::string out = WireRun(cmd, &rc);
    EXPECT_EQ(rc, 0) << "tshark failed (is it installed?)";
    std::vector<WireDatagram> wire;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
      f.resize(11);
      auto num = [](const std::string& s) { return s.empty() ? 0 : std::stoull(s, nullptr, 0); };
      WireDatagram d;
      d.port = uint16_t(num(f[0]));
      if (d.port != kWireRtpPort && d.port != kWireRtcpPort) continue;  // probes
      d.length = uint32_t(num(f[1])) - 8;
      if (d.port == kWireRtpPort) {
        d.ssrc = uint32_t(num(f[2]));
        d.rtp_timestamp = uint32_t(num(f[3]));
      } else {
        d.sender_report = num(f[4]) == 200;
        d.ssrc = uint32_t(num(f[5]));
        d.ntp = num(f[6]) << 32 | num(f[7]);
        d.rtp_timestamp = uint32_t(num(f[8]));
        d.packet_count = uint32_t(num(f[9]));
        d.octet_count = uint32_t(num(f[10]));
      }
      wire.push_back(d);
    }
    return wire;
  }

 private:
  static constexpr uint8_t kStartProbe = 0x5A, kEndProbe = 0xA5;
  std::string Pcap() const { return dir_ + "/wire.pcap"; }
  // Sends one-byte probes `mark` until the file ends with one (at most 10 s).
  bool ProbeThrough(uint8_t mark) {
    const int probe = WireBoundSocket(kWireProbePort);
    if (probe < 0) return false;
    const sockaddr_in to = WireAddress(kWireProbePort);
    bool through = false;
    for (int i = 0; i < 1000 && !through; ++i) {
      sendto(probe, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The last record's tail: UDP header (destination port at 2) and the one payload byte.
      uint8_t tail[9] = {};
      FILE* f = std::fopen(Pcap().c_str(), "rb");
      if (!f) continue;
      through = std::fseek(f, -9, SEEK_END) == 0 && std::fread(tail, 1, 9, f) == 9 &&
                (tail[2] << 8 | tail[3]) == kWireProbePort && tail[8] == mark;
      std::fclose(f);
    }
    close(probe);
    return through;
  }
  std::string dir_;
  pid_t pid_ = 0;
};

// ---- the checks ----

struct WireRule {
  uint32_t ssrc = 0;
  uint32_t period_ms = 0;  // a report follows a picture more than this after the last one
  // Every picture delivered goes out. Else the encoder may leave pictures out (it codes at its
  // layers' rate, which may lie below the input's): only the pictures that went out are
  // checked, and at least two reports must have come.
  bool every_picture = true;
  // The channel reports with a picture that goes out, before that picture's packets. Else its
  // session reports (the second video session): after each picture it reads the record of the
  // last picture that went out, and reports when due.
  bool channel_reports = true;
};

// `times`: the capture time of every picture delivered, which was also the engine clock while
// the channel processed it.
void ExpectOnWire(const std::vector<WireDatagram>& wire, const std::vector<uint32_t>& times,
                  const WireRule& rule) {
  ASSERT_FALSE(times.empty());
  // Pictures by RTP timestamp, in the order they first went out.
  std::vector<uint32_t> stamps, packets, octets;
  std::map<uint32_t, size_t> picture_of;
  struct Report {
    WireDatagram d;
    uint32_t packets_before = 0;
  };
  std::vector<Report> reports;
  uint32_t packets_so_far = 0;
  for (const WireDatagram& d : wire) {
    if (d.ssrc != rule.ssrc) continue;
    if (d.port == kWireRtcpPort) {
      EXPECT_TRUE(d.sender_report) << "only sender reports come from a sending channel";
      reports.push_back({d, packets_so_far});
      continue;
    }
    auto [it, fresh] = picture_of.emplace(d.rtp_timestamp, stamps.size());
    if (fresh) {
      stamps.push_back(d.rtp_timestamp);
      packets.push_back(0);
      octets.push_back(0);
    }
    EXPECT_EQ(it->second, stamps.size() - 1) << "a picture's packets go out together";
    ++packets[it->second];
    octets[it->second] += d.length;
    ++packets_so_far;
  }
  ASSERT_FALSE(stamps.empty());

  // Each picture on the wire is stamped at 90 kHz from its capture time, in order; the first
  // picture delivered always goes out. sent[i]: picture i went out, as the wire's picture
  // wire_index[i].
  std::vector<bool> sent(times.size(), false);
  std::vector<size_t> wire_index(times.size(), 0);
  size_t next = 0;
  for (size_t w = 0; w < stamps.size(); ++w) {
    const uint32_t ticks = stamps[w] - stamps[0];
    ASSERT_EQ(ticks % 90, 0u) << "picture " << w << " is not on a whole millisecond";
    while (next < times.size() && times[next] - times[0] < ticks / 90) ++next;
    ASSERT_TRUE(next < times.size() && times[next] - times[0] == ticks / 90)
        << "picture " << w << " stamped " << ticks / 90 << " ms after the first matches no "
        << "capture time after the last one's";
    sent[next] = true;
    wire_index[next] = w;
    ++next;
  }
  if (rule.every_picture) {
    ASSERT_EQ(stamps.size(), times.size());
  }

  // When reports were due: with the first picture out, then with the first picture (out, for
  // a channel's own reports) more than the period after the last report. Each report carries
  // the NTP and RTP time of the last picture out (its own picture for a channel's report).
  std::vector<size_t> due, carried;
  for (size_t i = 0; i < times.size(); ++i) {
    if (rule.channel_reports && !sent[i]) continue;
    if (due.empty() || times[i] - times[due.back()] > rule.period_ms) due.push_back(i);
  }
  for (size_t j : due) {
    size_t c = j;
    while (!sent[c]) --c;
    carried.push_back(c);
  }
  if (!rule.every_picture) {
    ASSERT_GE(due.size(), 2u) << "too few pictures went out";
  }
  ASSERT_EQ(reports.size(), due.size());
  for (size_t k = 0; k < due.size(); ++k) {
    SCOPED_TRACE("report " + std::to_string(k));
    const WireDatagram& r = reports[k].d;
    const size_t picture = carried[k];
    EXPECT_EQ(r.rtp_timestamp, stamps[wire_index[picture]]);
    const uint64_t ntp_step = r.ntp - reports[0].d.ntp;
    const uint64_t ms = (ntp_step * 1000 + (uint64_t(1) << 31)) >> 32;
    EXPECT_EQ(ms, times[picture] - times[carried[0]]);
    EXPECT_EQ(r.rtp_timestamp - reports[0].d.rtp_timestamp, uint32_t(90 * ms));
    // A channel's report counts the packets before its picture's; a session's those of every
    // picture out so far.
    const size_t counted = wire_index[picture] + (rule.channel_reports ? 0 : 1);
    uint32_t want_packets = 0, want_octets = 0;
    for (size_t w = 0; w < counted; ++w) {
      want_packets += packets[w];
      want_octets += octets[w];
    }
    EXPECT_EQ(r.packet_count, want_packets);
    EXPECT_EQ(r.octet_count, want_octets);
    // ... and leaves after them.
    EXPECT_EQ(reports[k].packets_before, want_packets);
  }
}

// Capture times from `start`, `step` ms apart, or (step 0) at 30 pictures a second in whole
// milliseconds (33, 33, 34, ...).
std::vector<uint32_t> WireTimes(uint32_t start, size_t count, uint32_t step) {
  std::vector<uint32_t> t;
  for (size_t i = 0; i < count; ++i)
    t.push_back(start + (step ? uint32_t(i) * step : uint32_t(i) * 100 / 3));
  return t;
}

// A test picture that IVideoSendChannel(2) takes by reference: the test waits until the send
// thread let go of it, i.e. processed it (and, for the second session, reported).
class WireFrame final : public IVideoFrame {
 public:
  // Flat grey with a 16 x 16 block that moves: cheap to code, so the rate control never has
  // to leave a picture out.
  WireFrame(uint32_t w, uint32_t h, int seed) : data_(size_t(w) * h * 3 / 2, 128) {
    format_ = {kFrameI420, w, h};
    const uint32_t x0 = uint32_t(seed) * 4 % (w - 16), y0 = uint32_t(seed) * 2 % (h - 16);
    for (uint32_t y = y0; y < y0 + 16; ++y)
      for (uint32_t x = x0; x < x0 + 16; ++x) data_[size_t(y) * w + x] = 230;
  }
  int32_t QueryInterface(const WdNIID*, void**) override { return kErrNoInterface; }
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  int32_t GetBufferSize(uint32_t* out) override { return *out = Length(), kOk; }
  int32_t GetBuffer(uint8_t** out) override { return *out = data_.data(), kOk; }
  int32_t GetDataPointer(uint8_t** out) override { return *out = data_.data(), kOk; }
  int32_t GetDataLength(uint32_t* out) override { return *out = Length(), kOk; }
  int32_t GetFormat(VideoFormat* out) override { return *out = format_, kOk; }
  int32_t GetRect(VideoRect* out) override { return *out = VideoRect{}, kOk; }
  int32_t GetFlags(uint32_t* out) override { return *out = 0, kOk; }
  int32_t SetDataPointer(uint8_t*) override { return kErrFail; }
  int32_t SetDataLength(uint32_t) override { return kErrFail; }
  int32_t SetFormat(const VideoFormat*) override { return kErrFail; }
  int32_t SetRect(const VideoRect*) override { return kErrFail; }
  int32_t SetFlags(uint32_t) override { return kErrFail; }
  int32_t SetUserValue(uint32_t) override { return kOk; }
  int32_t GetUserValue(uint32_t* out) override { return *out = 0, kOk; }
  // Waits (at most 30 s) until only the test holds the picture.
  bool AwaitProcessed() {
    for (int i = 0; i < 30000 && refs_.load() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return refs_.load() == 1;
  }

 private:
  uint32_t Length() const { return uint32_t(data_.size()); }
  std::vector<uint8_t> data_;
  VideoFormat format_;
  std::atomic<int32_t> refs_{1};
};

// Noise in 4:2:0: the screen encoders code each picture to several packets.
std::vector<uint8_t> WireNoisePicture(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
  for (uint8_t& b : pic) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
  return pic;
}

// Each case runs again inside a fresh namespace and captures there.
#define WIRE_CASE_IN_NAMESPACE(capture)                                                  \
  do {                                                                                   \
    bool skipped = false;                                                                \
    if (test::RanInFreshNamespace(kWireNetnsMarker, &skipped)) {                         \
      if (skipped) GTEST_SKIP() << "needs root and unshare for a network namespace";     \
      return;                                                                            \
    }                                                                                    \
    ASSERT_TRUE((capture).Start()) << "dumpcap did not capture: " << (capture).Errors(); \
  } while (0)

// One of the screen-share channels (the video one with `video`), 250 ms apart on the screen
// channel's 10 s period or the video one's 1 s: a picture lies exactly on the period after the
// first report (no report), the next one past it.
void RunScreenShareCase(WireCapture* capture, bool video) {
  WireLink link;
  ASSERT_TRUE(link.Ok());
  const std::vector<uint32_t> times = WireTimes(2000, video ? 30 : 90, 250);
  const uint32_t ssrc = video ? 0x5150 : 0x5151;
  {
    WireClock clock(times[0]);
    WireSession session(&link);
    test::AsSendCodecFactory factory;
    IASSendChannel* as = nullptr;
    IASVideoSendChannel* as_video = nullptr;
    constexpr uint32_t W = 64, H = 48;
    const uint64_t ntp = NtpNow();
    if (video) {
      ASSERT_EQ(CASVideoSendChannel::Create(ssrc, 0, nullptr, &session, &as_video, &factory), kOk);
      const EncodeLevel level = test::OneLayerLevel(W, H, 400000);
      EncodeLevelOptions options;
      options.frameWidth = W;
      options.frameHeight = H;
      ASSERT_EQ(as_video->SetParameterTable(&level, 1, &options), kOk);
      as_video->SetMaxLevel(0);
      as_video->SetNetworkStatus(2000000, 0);
      as_video->SetNtpReference(uint32_t(ntp), uint32_t(ntp >> 32));
    } else {
      ASSERT_EQ(CASSendChannel::Create(ssrc, 0, nullptr, &session, &as, &factory), kOk);
      const uint8_t full_rate[4] = {0, 0, 1, 0};
      as->SetTemporalLayers(full_rate);
      as->SetNetworkStatus(2000000, 0);
      as->SetNtpReference(uint32_t(ntp), uint32_t(ntp >> 32));
    }
    IASInput* input = video ? static_cast<IASInput*>(as_video) : as;
    const VideoFormat format{kFrameI420, W, H};
    const VideoRect visible{0, 0, W, H};
    for (size_t i = 0; i < times.size(); ++i) {
      clock.Set(times[i]);
      const auto pic = WireNoisePicture(W, H, uint32_t(i) + 1);
      ASSERT_EQ(input->SetPicture(uint32_t(i), pic.data(), uint32_t(pic.size()), &format, &visible,
                                  &visible, 1, nullptr, times[i]),
                kOk);
    }
    input->Release();
  }
  WireRule rule;
  rule.ssrc = ssrc;
  rule.period_ms = video ? 1000 : 10000;
  ExpectOnWire(capture->Decode(), times, rule);
}

TEST(SendWireTshark, ScreenShareChannelReportsEveryTenSeconds) {
  WireCapture capture;
  WIRE_CASE_IN_NAMESPACE(capture);
  RunScreenShareCase(&capture, false);
}

TEST(SendWireTshark, ScreenShareVideoChannelReportsEverySecond) {
  WireCapture capture;
  WIRE_CASE_IN_NAMESPACE(capture);
  RunScreenShareCase(&capture, true);
}

TEST(SendWireTshark, DsChannelReportsEverySecond) {
  WireCapture capture;
  WIRE_CASE_IN_NAMESPACE(capture);
  WireLink link;
  ASSERT_TRUE(link.Ok());
  // 125 ms apart. The encoder codes one picture in three at this rate, among them pictures
  // 1000 ms apart: a report needs at least 1001 ms.
  const std::vector<uint32_t> times = WireTimes(3000, 48, 125);
  {
    WireClock clock(times[0]);
    WireSession session(&link);
    test::AsSendCodecFactory factory;
    IDSSendChannel* ch = nullptr;
    ASSERT_EQ(CreateDSSendChannel(0x5252, 0, nullptr, &session, &ch, &factory), kOk);
    ch->SetNetworkState(2000000, 0);
    const uint64_t ntp = NtpNow();
    ch->SetTimeReference(uint32_t(ntp >> 32), uint32_t(ntp));
    constexpr uint32_t W = 96, H = 64;
    const VideoFormat format{kFrameI420, W, H};
    const VideoRect visible{0, 0, W, H};
    for (size_t i = 0; i < times.size(); ++i) {
      clock.Set(times[i]);
      const auto pic = WireNoisePicture(W, H, uint32_t(i) + 1);
      ASSERT_EQ(ch->SetPicture(uint32_t(i), pic.data(), uint32_t(pic.size()), &format, &visible,
                               &visible, 1, nullptr, times[i]),
                kOk);
    }
    link.Settle();  // the channel's send thread has handed every packet on
    ch->Release();
  }
  WireRule rule;
  rule.ssrc = 0x5252;
  rule.period_ms = 1000;
  rule.every_picture = false;
  ExpectOnWire(capture.Decode(), times, rule);
}

EncodeLevel WireLevel(uint32_t w, uint32_t h) { return test::OneLayerLevel(w, h, 400000, 1); }

TEST(SendWireTshark, VideoChannelReportsEveryFiveSeconds) {
  WireCapture capture;
  WIRE_CASE_IN_NAMESPACE(capture);
  WireLink link;
  ASSERT_TRUE(link.Ok());
  // 30 a second: picture 150 lies exactly 5 s after the first report (no report), 151 past it.
  const std::vector<uint32_t> times = WireTimes(4000, 170, 0);
  constexpr uint32_t W = 176, H = 144;
  {
    WireClock clock(times[0]);
    WireSession session(&link);
    test::AsSendCodecFactory factory;
    IVideoSendChannel* ch = nullptr;
    ASSERT_EQ(CreateVideoSendChannel(0x5353, 0, nullptr, &session, &ch, &factory), kOk);
    const EncodeLevel level = WireLevel(W, H);
    const EncodeLevelOptions options;
    ASSERT_EQ(ch->SetEncodeLevels(&level, 1, &options), kOk);
    ASSERT_EQ(ch->SetMaxLevel(0), kOk);
    ASSERT_EQ(ch->SetNetworkStatus(2000000, 0), kOk);
    const uint64_t ntp = NtpNow();
    ASSERT_EQ(ch->SetNtpReference(uint32_t(ntp), uint32_t(ntp >> 32)), kOk);
    for (size_t i = 0; i < times.size(); ++i) {
      clock.Set(times[i]);
      WireFrame pic(W, H, int(i));
      ASSERT_EQ(ch->Deliver(&pic, times[i], nullptr), kOk);
      ASSERT_TRUE(pic.AwaitProcessed());
    }
    ch->Release();
  }
  WireRule rule;
  rule.ssrc = 0x5353;
  rule.period_ms = 5000;
  ExpectOnWire(capture.Decode(), times, rule);
}

test::AsSendCodecFactory* g_wire_factory = nullptr;

int32_t WireSend2(uint32_t v0, uint32_t v1, uint32_t value, IVideoSession2Obj* session,
                  IVideoSendChannel2** out) {
  return CreateVideoSendChannel2(v0, uint8_t(v1), int32_t(value), session, out, g_wire_factory);
}

// The second-generation channel sends no reports itself: its session reads the channel's
// record after each picture and reports at most every ten seconds.
TEST(SendWireTshark, SecondGenerationChannelThroughItsSession) {
  WireCapture capture;
  WIRE_CASE_IN_NAMESPACE(capture);
  WireLink link;
  ASSERT_TRUE(link.Ok());
  // 30 a second: picture 300 lies exactly 10 s after the first report (no report), 301 past
  // it. The encoder codes one picture in two at this size.
  const std::vector<uint32_t> times = WireTimes(6000, 320, 0);
  constexpr uint32_t W = 176, H = 144;
  const VideoChannelFactories saved = GetVideoChannelFactories();
  {
    WireClock clock(times[0]);
    test::AsSendCodecFactory factory;
    g_wire_factory = &factory;
    VideoChannelFactories f;
    f.create_video_send2[kVideoSend2H264] = &WireSend2;
    FillVideoSessionRtcp(&f);
    SetVideoChannelFactories(&f);
    WireTransport transport(&link);
    IVideoSession2* session = nullptr;
    ASSERT_EQ(CreateVideoSession2(&transport, &session), kOk);
    IVideoSendChannel2* ch = nullptr;
    ASSERT_EQ(session->CreateSendChannel2(0x5454, 96, kVideoSend2H264, 0, &ch), kOk);
    auto* ops = static_cast<IVideoSendChannel2Ops*>(ch);
    VideoSendProfile profile;
    profile.w[0] = 0x40;
    profile.w[1] = 43;  // CIF at 30 pictures a second
    profile.w[2] = 1000000;
    ASSERT_EQ(static_cast<CVideoSendChannel2*>(ops)->SetProfile(&profile), kOk);
    for (size_t i = 0; i < times.size(); ++i) {
      clock.Set(times[i]);
      WireFrame pic(W, H, int(i));
      ASSERT_EQ(ch->Deliver(&pic, times[i], nullptr), kOk);
      ASSERT_TRUE(pic.AwaitProcessed());
    }
    ch->Release();
    session->Release();
    g_wire_factory = nullptr;
  }
  SetVideoChannelFactories(&saved);
  WireRule rule;
  rule.ssrc = 0x5454;
  rule.period_ms = kReportIntervalMs;
  rule.every_picture = false;
  rule.channel_reports = false;
  ExpectOnWire(capture.Decode(), times, rule);
}

}  // namespace
}  // namespace Morvia
