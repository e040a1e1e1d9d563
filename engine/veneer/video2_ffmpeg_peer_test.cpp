// The second video engine's units against FFmpeg on loopback: a second send unit's packets,
// sent by the host to an RTP session that FFmpeg opens from an SDP file, decode to the sender's
// reconstructions; FFmpeg's RTP packets of an H.264 clip, handed by the host to a second
// receive unit, come out of its data callback as FFmpeg's own decoding of the clip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/testing/rtp_capture.h"
#include "engine/channels/video/video_recv_channel2.h"
#include "engine/core/engine_test_support.h"
#include "engine/send/testing/video_send_rig.h"
#include "engine/send/video_send_channel2.h"
#include "engine/veneer/testing/veneer_test_content.h"
#include "engine/veneer/video_channel_units.h"
#include "engine/veneer/video_engine2.h"

namespace Veneer {
namespace {

using Bytes = std::vector<uint8_t>;
// The size of the pictures sent. The receive test uses 320x240 and takes its size from the format
// record instead.
constexpr uint32_t kW = 352, kH = 288;

// Shared by Send2WithRecon, which gives it to the channels it makes, and Host2::SendRtp, which
// asks it for the reconstruction. It lives for the whole suite.
Morvia::test::ReconEncoderFactory* g_recon = nullptr;

// Stands in the factory table in place of the usual H.264 maker and adds g_recon, so the test can
// see what the encoder reconstructed.
int32_t Send2WithRecon(uint32_t v0, uint32_t v1, uint32_t value,
                       Morvia::IVideoSession2Obj* session, Morvia::IVideoSendChannel2** out) {
  return Morvia::CreateVideoSendChannel2(v0, uint8_t(v1), int32_t(value), session, out, g_recon);
}

// Writes each byte as two lowercase digits, high half first, the form that framemd5 prints: 0x4F
// gives "4f".
std::string Md5Hex(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data, size, digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

// Collects standard output only. A command that can't start or that fails gives a short or empty
// string and no error, so the caller has to check what came back.
std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t got;
  while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  if (p) pclose(p);
  return out;
}

// The MD5 column of FFmpeg's framemd5 output.
std::vector<std::string> FrameMd5Column(const std::string& text) {
  std::vector<std::string> md5s;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The sum is the last field, so "0, 0, 0, 1, 152064, ab12" gives "ab12" once the blanks are
    // trimmed.
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5.erase(md5.find_last_not_of(" \r\n") + 1);
    md5s.push_back(md5);
  }
  return md5s;
}

// A free even UDP port on loopback (RTP's, with RTCP's after it), or 0.
uint16_t FreeRtpPort() {
  // Binding to port 0 lets the system choose, and getsockname tells what it chose. Odd ports are
  // thrown back, up to fifty tries: 40001 is refused, 40002 returned.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(s);
    const uint16_t port = ntohs(a.sin_port);
    if (ok && (port & 1) == 0 && port < 65534) return port;
  }
  return 0;
}

// Linux lists each UDP socket's local address as hex address and port in the second field, so port
// 5004 is found as ":138C".
bool UdpPortBound(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (std::string line; std::getline(f, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

// The second engine's host: packets to FFmpeg's port with the reconstruction of each picture;
// the second receive unit's frames as MD5s of their rectangle (tight I420).
class Host2 final : public VideoEngine2Observer {
 public:
  // The receive test leaves the port at 0, as it has no send unit.
  explicit Host2(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Host2() { close(fd_); }
  int32_t SendRtp(V, V data, V length) override {
    const auto* p = FromValue<const uint8_t*>(data);
    // The fixed RTP header is 12 bytes long; a shorter packet has no timestamp to read but is
    // still sent.
    if (length >= 12) {
      const uint32_t ts = Morvia::rtp_get_timestamp(p);
      std::lock_guard<std::mutex> hold(lock);
      // Packets of one picture share a timestamp and come in a row, so a changed timestamp marks a
      // new picture. The reconstruction is hashed at its first packet, which relies on g_recon
      // still holding that picture.
      if (order.empty() || order.back() != ts) {
        order.push_back(ts);
        const Bytes r = g_recon->Recon(kW, kH);
        sent.push_back(Md5Hex(r.data(), r.size()));
      }
    }
    sendto(fd_, p, length, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    return 0;
  }
  int32_t SendRtcp(V, V, V, V, V) override { return 0; }
  int32_t OnRecv2Event0(V) override { return 0; }
  int32_t OnRecv2Event1(V, V, V) override { return 0; }
  int32_t OnRecv2Event2(V, V, V) override { return 0; }
  int32_t OnRecv2Frame(V, V data, V, V format, V rect) override {
    const auto* f = FromValue<const Morvia::VideoFormat*>(format);
    Morvia::VideoRect r = *FromValue<const Morvia::VideoRect*>(rect);
    // A rectangle with a zero side stands for the whole picture.
    if (r.width == 0 || r.height == 0) r = {0, 0, f->width, f->height};
    const auto* p = FromValue<const uint8_t*>(data);
    const uint32_t w = f->width, h = f->height;
    // The planes follow each other without gaps: at 320x240 the chroma planes start at bytes 76800
    // and 96000.
    const uint8_t* planes[3] = {p, p + w * h, p + w * h + (w / 2) * (h / 2)};
    Bytes tight;
    for (int i = 0; i < 3; ++i) {
      // Chroma has half the width and height, so the rectangle's edges are shifted right by one
      // for planes 1 and 2. Dropping everything outside it gives the bytes that framemd5 hashes.
      const uint32_t s = i ? 1 : 0, stride = i ? w / 2 : w;
      for (uint32_t y = r.top >> s; y < (r.top + r.height) >> s; ++y) {
        const uint8_t* row = planes[i] + y * stride + (r.left >> s);
        tight.insert(tight.end(), row, row + (r.width >> s));
      }
    }
    std::lock_guard<std::mutex> hold(lock);
    shown.push_back(Md5Hex(tight.data(), tight.size()));
    return 0;
  }

  // Guards the three lists below, which callbacks fill while the test thread reads them.
  std::mutex lock;
  // Entry i is the timestamp of the picture whose hash is sent[i].
  std::vector<uint32_t> order;
  std::vector<std::string> sent, shown;

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

class Video2FfmpegTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_recon = new Morvia::test::ReconEncoderFactory();
    Morvia::InstallVideoChannel2Factories();
    // The installed table is copied and only its H.264 send entry replaced, so the other factories
    // stay as they were.
    Morvia::VideoChannelFactories f = Morvia::GetVideoChannelFactories();
    f.create_video_send2[Morvia::kVideoSend2H264] = &Send2WithRecon;
    Morvia::SetVideoChannelFactories(&f);
    Morvia::InstallVideoSendChannelFactories();
  }
  static void TearDownTestSuite() {
    // The table is reset before g_recon is deleted, because Send2WithRecon hands that pointer to
    // new channels.
    Morvia::SetVideoChannelFactories(nullptr);
    delete g_recon;
  }
  void SetUp() override {
    // mkdtemp writes the final name over the Xs, so this must be a writable array and not a
    // literal's pointer.
    char dir[] = "/tmp/bd_veneer_ffmpegXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
  test::TestContent content_;
};

// FFmpeg completes a picture when the next one starts: the last few may stay with it.
constexpr size_t kHeldBack = 3;

// Starts FFmpeg, waits for its port, sends pictures through a unit and compares hashes. FFmpeg
// must be listening first, or it would miss the start of the stream.
TEST_F(Video2FfmpegTest, SecondSendUnitPacketsDecodeInFfmpegToTheReconstructions) {
  const uint16_t port = FreeRtpPort();
  ASSERT_NE(port, 0);
  {
    std::ofstream sdp(dir_ + "/s.sdp");
    // Payload type 96 has to agree with the one given to Create below.
    sdp << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=veneer\nc=IN IP4 127.0.0.1\nt=0 0\n"
        << "m=video " << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\n"
        << "a=fmtp:96 packetization-mode=1\n";
  }
  std::mutex decoded_lock;
  std::vector<std::string> decoded;
  const std::string dir = dir_;
  auto ffmpeg = std::async(std::launch::async, [&, dir] {
    // The inner shell writes its process id and then becomes timeout through exec, so the file
    // names timeout itself, which passes a signal on to FFmpeg. The 60 seconds bound a hung run.
    const std::string cmd = "sh -c 'echo $$ > " + dir + "/pid; exec timeout -s INT 60 ffmpeg " +
                            "-nostdin -v error -threads 1 -probesize 32768 -analyzeduration " +
                            "200000 -protocol_whitelist file,udp,rtp -i " + dir +
                            "/s.sdp -fps_mode passthrough -f framemd5 - 2>" + dir + "/err'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    // Lines are parsed as they come, so the test can watch the count while FFmpeg is still
    // running.
    while (p && std::fgets(line, sizeof line, p)) {
      auto md5 = FrameMd5Column(line);
      std::lock_guard<std::mutex> hold(decoded_lock);
      decoded.insert(decoded.end(), md5.begin(), md5.end());
    }
    if (p) pclose(p);
  });
  // Waits at most 500 times 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && !UdpPortBound(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(UdpPortBound(port)) << "FFmpeg did not open its RTP port";

  Host2 host(port);
  VideoEngine2* engine = nullptr;
  ASSERT_EQ(CreateVideoEngine2On(&content_, &host, &engine), kOk);
  VideoSendChannel2* facade = engine->GetVideoSendChannel2();
  Handle unit = nullptr;
  ASSERT_EQ(facade->Create(0x7777, 96, Morvia::kVideoSend2H264, 0, &unit), kOk);
  Morvia::VideoSendProfile profile;
  profile.w[0] = 0x40;
  profile.w[1] = 43;  // CIF at 30 pictures a second
  profile.w[2] = 1000000;
  ASSERT_EQ(facade->SetProfile(unit, PtrValue(&profile), 0), kOk);
  Morvia::IVideoFrameAllocator* allocator = nullptr;
  ASSERT_EQ(Morvia::CreateVideoFrameAllocator(&allocator), kOk);
  // Pictures go straight to the head of the unit's chain, the repeater's input.
  Morvia::IVideoInput* input = CVeneer_VideoSendChannel2_Unit::Of(unit)->pipeline_input;
  auto sent_count = [&host] {
    std::lock_guard<std::mutex> hold(host.lock);
    return host.sent.size();
  };
  // The unit sends what its pace and the processor let it (about half the pictures here, fewer
  // on a busy machine): pictures go on coming until ten were sent.
  for (int f = 0; f < 30 || (sent_count() < 10 && f < 900); ++f) {
    // A gradient that moves by 7 with each picture, so neighbours hash differently and a lost or
    // repeated picture shows up in the comparison.
    Morvia::IVideoFrame* pic = Morvia::test::MakeEnginePicture(allocator, 1, kW, kH, [&](uint32_t i) {
      return uint8_t(((i % kW) * 3 + (i / kW) * 2 + uint32_t(f) * 7) & 0xFF);
    });
    ASSERT_EQ(input->Deliver(pic, 5000 + 33 * uint32_t(f), nullptr), kOk);
    pic->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  // Destroying the unit and the engine ends the sending, so the count taken afterwards is final.
  ASSERT_EQ(facade->Destroy(unit), kOk);
  ASSERT_EQ(DestroyVideoEngine2(engine), kOk);
  allocator->Release();
  size_t sent = 0;
  {
    std::lock_guard<std::mutex> hold(host.lock);
    sent = host.sent.size();
  }
  // Waits up to 30 seconds until all but three pictures are decoded: with 15 sent, 12 are enough.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> hold(decoded_lock);
      if (decoded.size() + kHeldBack >= sent) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t pid = 0;
  std::ifstream(dir_ + "/pid") >> pid;
  // An unread id would be 0, and kill with 0 signals the test's own process group.
  ASSERT_GT(pid, 0);
  kill(pid, SIGINT);
  // Returns once FFmpeg has closed its output, so decoded gets no more entries.
  ffmpeg.get();
  std::ifstream err(dir_ + "/err");
  const std::string errors((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  std::lock_guard<std::mutex> hold(host.lock);
  std::lock_guard<std::mutex> hold_decoded(decoded_lock);
  ASSERT_GE(host.sent.size(), 10u);
  ASSERT_GE(decoded.size() + kHeldBack, host.sent.size()) << errors;
  // More decoded than sent has to stop the test here, since the range built below would run past
  // the end of sent.
  ASSERT_LE(decoded.size(), host.sent.size()) << errors;
  EXPECT_EQ(decoded,
            std::vector<std::string>(host.sent.begin(), host.sent.begin() + long(decoded.size())));
}

// FFmpeg encodes a clip, its packets are fed to a receive unit, and the relayed pictures must
// equal FFmpeg's own decoding, in number and order.
TEST_F(Video2FfmpegTest, SecondReceiveUnitRelaysFfmpegsPicturesOfItsRtpStream) {
  const std::string clip = dir_ + "/clip.264";
  // Without B-frames the pictures are decoded in the order they are shown, so the two lists can be
  // compared entry by entry.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                         "-frames:v 40 -c:v libx264 -bf 0 -g 20 -pix_fmt yuv420p " +
                         clip)
                            .c_str()),
            0);
  // The stream is copied, not encoded again, so the packets carry the very pictures that are
  // hashed next.
  const auto packets = Morvia::test::CaptureFfmpegRtp("-re -f h264 -framerate 25 -i " + clip +
                                                      " -c copy -f rtp -payload_type 96");
  ASSERT_GT(packets.size(), 40u);
  const auto want = FrameMd5Column(RunCapture("ffmpeg -v error -threads 1 -i " + clip +
                                       " -f framemd5 - 2>/dev/null"));
  ASSERT_EQ(want.size(), 40u);

  Host2 host;
  VideoEngine2* engine = nullptr;
  ASSERT_EQ(CreateVideoEngine2On(&content_, &host, &engine), kOk);
  VideoRecvChannel2* facade = engine->GetVideoRecvChannel2();
  Handle unit = nullptr;
  // The stream's own SSRC is used as the channel id.
  const uint32_t ssrc = Morvia::rtp_get_ssrc(packets.front().data());
  ASSERT_EQ(facade->Create(ssrc, 96, 0, Morvia::kVideoCodecH264, 0, &unit), kOk);
  // Switched on before the first packet; otherwise early pictures would go only to the tee, which
  // has no outputs here.
  ASSERT_EQ(facade->SetDataCallback(unit, 1), kOk);
  for (const Bytes& p : packets) {
    // Op3 leads to ReceiveRtpPacket through the forwarder table, with the packet as address and
    // length.
    EXPECT_GE(facade->Op3(unit, PtrValue(p.data()), p.size(), 0), 0);
  }
  Morvia::test::WaitFor([&] {
    std::lock_guard<std::mutex> hold(host.lock);
    return host.shown.size() >= want.size();
  });
  // Leaves time for surplus pictures to arrive, which the final comparison would then report.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(facade->SetDataCallback(unit, 0), kOk);
  ASSERT_EQ(facade->Destroy(unit), kOk);
  ASSERT_EQ(DestroyVideoEngine2(engine), kOk);
  std::lock_guard<std::mutex> hold(host.lock);
  EXPECT_EQ(host.shown, want);
}

}  // namespace
}  // namespace Veneer
