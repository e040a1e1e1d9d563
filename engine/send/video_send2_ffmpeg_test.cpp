// The second-generation channel's camera packets, sent over UDP on loopback in a network
// namespace of the test's own, decode in FFmpeg (an RTP session from an SDP file) to exactly the
// encoder's reconstruction of each picture sent (all but the last few, which FFmpeg
// completes only when a next picture starts).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/send/testing/netns_rerun.h"
#include "engine/send/testing/video_send_rig.h"
#include "engine/send/video_send_channel2.h"

namespace Morvia {
namespace {

constexpr uint16_t kFfmpegPort = 5004;
// FFmpeg completes a picture when the next one starts (or after a 10 s read time-out): the last
// pictures sent may stay with it.
constexpr size_t kHeldBack = 3;

std::string Md5Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

// True once something listens on the UDP port (IPv4).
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

// Sends every packet to FFmpeg and keeps the reconstruction of each picture.
class UdpSession2 final : public IVideoSession2Obj {
 public:
  explicit UdpSession2(const test::ReconEncoderFactory* factory) : factory_(factory) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(kFfmpegPort);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpSession2() { close(fd_); }
  void SetSendChannel(IVideoSendChannel2Obj*) override {}
  void AddRecvEntry(uint32_t, IVideoRecvChannel2Obj*) override {}
  void ClearSendChannel() override {}
  void RemoveRecvEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    const uint32_t ts = rtp_get_timestamp(data);
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (order.empty() || order.back() != ts) {
        order.push_back(ts);
        md5s.push_back(Md5Hex(factory_->Recon(352, 288)));
      }
    }
    sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  void SendReports() override {}
  std::mutex mutex;
  std::vector<uint32_t> order;
  std::vector<std::string> md5s;

 private:
  const test::ReconEncoderFactory* factory_;
  int fd_ = -1;
  sockaddr_in to_{};
};

TEST(VideoSend2Ffmpeg, CameraPacketsDecodeToTheReconstruction) {
  bool skipped = false;
  if (test::RanInFreshNamespace("BD_VIDEO_SEND_NETNS", &skipped)) {
    if (skipped) GTEST_SKIP() << "needs root and unshare for a network namespace";
    return;
  }
  char dir_name[] = "/tmp/bd_send2_ffmpegXXXXXX";
  ASSERT_NE(mkdtemp(dir_name), nullptr);
  const std::string dir = dir_name;
  {
    std::ofstream sdp(dir + "/s.sdp");
    sdp << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=send2\nc=IN IP4 127.0.0.1\nt=0 0\n"
        << "m=video " << kFfmpegPort << " RTP/AVP 96\na=rtpmap:96 H264/90000\n"
        << "a=fmtp:96 packetization-mode=1\n";
  }
  // FFmpeg's pictures as they come; SIGINT once all have come (or it stalls) makes it finish.
  // `timeout`, whose id the shell writes down, hands the signal on, or sends it itself.
  std::mutex decoded_mutex;
  std::vector<std::string> decoded;
  auto ffmpeg = std::async(std::launch::async, [&, dir] {
    const std::string cmd = "sh -c 'echo $$ > " + dir + "/pid; exec timeout -s INT 60 ffmpeg " +
                            "-nostdin -v error -threads 1 -probesize 32768 -analyzeduration " +
                            "200000 -protocol_whitelist file,udp,rtp -i " + dir +
                            "/s.sdp -fps_mode passthrough -flush_packets 1 -f framemd5 - 2>" + dir + "/err'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) {
      std::string text(line);
      if (text.empty() || text[0] == '#') continue;
      std::string md5 = text.substr(text.rfind(',') + 1);
      md5.erase(0, md5.find_first_not_of(' '));
      md5.erase(md5.find_last_not_of(" \n") + 1);
      std::lock_guard<std::mutex> hold(decoded_mutex);
      decoded.push_back(md5);
    }
    if (p) pclose(p);
  });
  for (int i = 0; i < 500 && !UdpPortBound(kFfmpegPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(UdpPortBound(kFfmpegPort)) << "FFmpeg did not open its RTP port";

  test::ReconEncoderFactory factory;
  UdpSession2 session(&factory);
  IVideoSendChannel2* ch = nullptr;
  ASSERT_EQ(CreateVideoSendChannel2(0x7777, 96, 0, &session, &ch, &factory), kOk);
  auto* sender = static_cast<CVideoSendChannel2*>(static_cast<IVideoSendChannel2Ops*>(ch));
  VideoSendProfile profile;
  profile.w[0] = 0x40;
  profile.w[1] = 43;  // CIF at 30 pictures a second
  profile.w[2] = 1000000;
  ASSERT_EQ(sender->SetProfile(&profile), kOk);
  IVideoFrameAllocator* allocator = nullptr;
  ASSERT_EQ(CreateVideoFrameAllocator(&allocator), kOk);
  auto sent_count = [&session] {
    std::lock_guard<std::mutex> hold(session.mutex);
    return session.md5s.size();
  };
  // The channel sends what its pace and the processor let it (about half the pictures here,
  // fewer on a busy machine): pictures go on coming until ten were sent.
  for (int f = 0; f < 30 || (sent_count() < 10 && f < 900); ++f) {
    IVideoFrame* pic = test::MakeEnginePicture(allocator, 1, 352, 288, [&](uint32_t i) {
      return uint8_t(((i % 352) * 3 + (i / 352) * 2 + uint32_t(f) * 7) & 0xFF);
    });
    ASSERT_EQ(ch->Deliver(pic, 5000 + 33 * uint32_t(f), nullptr), kOk);
    pic->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  ch->Release();
  allocator->Release();
  size_t sent = 0;
  {
    std::lock_guard<std::mutex> hold(session.mutex);
    sent = session.md5s.size();
  }
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> hold(decoded_mutex);
      if (decoded.size() + kHeldBack >= sent) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t pid = 0;
  std::ifstream(dir + "/pid") >> pid;
  ASSERT_GT(pid, 0);
  kill(pid, SIGINT);
  ffmpeg.get();
  std::ifstream err(dir + "/err");
  const std::string errors((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  std::system(("rm -rf " + dir).c_str());
  std::lock_guard<std::mutex> hold(session.mutex);
  std::lock_guard<std::mutex> hold_decoded(decoded_mutex);
  ASSERT_GE(session.md5s.size(), 10u);
  ASSERT_GE(decoded.size() + kHeldBack, session.md5s.size()) << errors;
  ASSERT_LE(decoded.size(), session.md5s.size()) << errors;
  EXPECT_EQ(decoded, std::vector<std::string>(session.md5s.begin(),
                                              session.md5s.begin() + long(decoded.size())));
}

}  // namespace
}  // namespace Morvia
