// beamdock-rtp-recv: receives one RTP video stream described by an SDP file (H.264 per RFC 6184
// or H.263 per RFC 2190, as FFmpeg's RTP muxer sends them) through the engine's second-generation
// receive channel, and prints each decoded picture's MD5 (of the picture as tight I420, one per
// line: the MD5 column of `ffmpeg -f framemd5`).
//
//   beamdock-rtp-recv STREAM.sdp [--framemd5] [--idle-ms N] [--max-seconds N] [--wait-sdp N]
//
// It listens on the SDP's address and port (and the next port for RTCP sender reports), waits
// up to --wait-sdp seconds (default 0) for the SDP file to appear, and ends once the stream has
// been quiet for --idle-ms (default 2000) after its first packet, or after --max-seconds
// (default 600). Only IPv4 addresses of this machine can be listened on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/video/video_recv_channel2.h"
#include "engine/core/engine_iids.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_session.h"
#include "engine/core/video_frame.h"
#include "tools/rtp_recv/sdp_reader.h"

namespace {

using namespace Morvia;

std::string Md5Hex(IVideoFrame* frame) {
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

// Prints each delivered picture; counts key-frame requests (there is no sender to ask).
class Printer final : public CWdNUnknown,
                      public IVideoInput,
                      public IVideoRecvChannel2Observer_RealTime {
 public:
  explicit Printer(bool md5) : md5_(md5) {}
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t, const DeliveryRecord*) override {
    std::lock_guard<std::mutex> l(m_);
    ++pictures_;
    if (md5_) {
      std::printf("%s\n", Md5Hex(frame).c_str());
    } else {
      VideoRect r;
      frame->GetRect(&r);
      std::printf("picture %u %ux%u\n", pictures_, r.width, r.height);
    }
    std::fflush(stdout);
    return kOk;
  }
  int32_t RequestKeyFrame() override {
    ++key_requests_;
    return kOk;
  }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  uint32_t Pictures() {
    std::lock_guard<std::mutex> l(m_);
    return pictures_;
  }
  uint32_t KeyRequests() const { return key_requests_; }

 private:
  const bool md5_;
  std::mutex m_;
  uint32_t pictures_ = 0;
  std::atomic<uint32_t> key_requests_{0};
};

// The session's way out: its receiver reports are counted, not sent (the sender is FFmpeg).
class CountingTransport final : public IRtpTransport {
 public:
  int32_t SendRtp(uint32_t, const uint8_t*, uint32_t) override { return kOk; }
  int32_t SendRtcp(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override {
    ++reports_;
    return kOk;
  }
  std::atomic<uint32_t> reports_{0};
};

int Bind(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.empty() ? "127.0.0.1" : address.c_str(), &a.sin_addr) != 1) {
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadFileLimited(const char* path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: beamdock-rtp-recv STREAM.sdp [--framemd5] [--idle-ms N] [--max-seconds N] "
               "[--wait-sdp N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* sdp_path = nullptr;
  bool md5 = false;
  long idle_ms = 2000, max_seconds = 600, wait_sdp = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](long* v, long max) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      *v = std::strtol(argv[++i], &end, 10);
      return end && *end == 0 && *v >= 0 && *v <= max;
    };
    if (a == "--framemd5") {
      md5 = true;
    } else if (a == "--idle-ms") {
      if (!number(&idle_ms, 3600000)) return Usage();
    } else if (a == "--max-seconds") {
      if (!number(&max_seconds, 86400)) return Usage();
    } else if (a == "--wait-sdp") {
      if (!number(&wait_sdp, 3600)) return Usage();
    } else if (!a.empty() && a[0] != '-' && !sdp_path) {
      sdp_path = argv[i];
    } else {
      return Usage();
    }
  }
  if (!sdp_path) return Usage();

  std::string text;
  const auto sdp_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_sdp);
  while (!ReadFileLimited(sdp_path, &text) || text.empty()) {
    if (std::chrono::steady_clock::now() >= sdp_deadline) {
      std::fprintf(stderr, "beamdock-rtp-recv: cannot read %s\n", sdp_path);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bd_rtp_recv::SdpVideoStream stream;
  std::string error;
  if (!bd_rtp_recv::ParseSdp(text.data(), text.size(), &stream, &error)) {
    std::fprintf(stderr, "beamdock-rtp-recv: %s: %s\n", sdp_path, error.c_str());
    return 1;
  }
  const int rtp = Bind(stream.address, stream.port);
  const int rtcp = stream.port < 65535 ? Bind(stream.address, uint16_t(stream.port + 1)) : -1;
  if (rtp < 0) {
    std::fprintf(stderr, "beamdock-rtp-recv: cannot listen on %s:%u: %s\n", stream.address.c_str(),
                 unsigned(stream.port), std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "beamdock-rtp-recv: listening on %s:%u (%s, payload type %u)\n",
               stream.address.empty() ? "127.0.0.1" : stream.address.c_str(), unsigned(stream.port),
               stream.codec == bd_rtp_recv::SdpCodec::kH264 ? "H.264" : "H.263",
               unsigned(stream.payload_type));

  IVideoFrameAllocator* allocator = nullptr;
  if (CreateVideoFrameAllocator(&allocator) != kOk) {
    std::fprintf(stderr, "beamdock-rtp-recv: engine set-up failed\n");
    return 1;
  }
  auto* printer = new Printer(md5);
  printer->AddRef();
  // The engine's second video session makes the channel, routes the sender reports to it and
  // builds the receiver reports.
  InstallVideoChannel2Factories();
  CountingTransport transport;
  IVideoSession2* session = nullptr;
  if (CreateVideoSession2(&transport, &session) != kOk) {
    std::fprintf(stderr, "beamdock-rtp-recv: engine set-up failed\n");
    return 1;
  }
  IVideoRecvChannel2* channel = nullptr;
  VideoRecvChannel2Params params;
  params.payload_type = stream.payload_type;
  params.codec_type =
      stream.codec == bd_rtp_recv::SdpCodec::kH264 ? kVideoCodecH264 : kVideoCodecH263;
  params.observer = static_cast<IVideoRecvChannel2Observer_RealTime*>(printer);

  std::vector<uint8_t> buf(65536);
  const auto start = std::chrono::steady_clock::now();
  auto last_packet = start;
  bool any = false;
  int status = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > std::chrono::seconds(max_seconds)) break;
    if (any && now - last_packet > std::chrono::milliseconds(idle_ms)) break;
    pollfd p[2] = {{rtp, POLLIN, 0}, {rtcp, POLLIN, 0}};
    if (poll(p, rtcp >= 0 ? 2 : 1, 50) <= 0) continue;
    if (p[0].revents & POLLIN) {
      const ssize_t n = recv(rtp, buf.data(), buf.size(), 0);
      if (n > 0 && rtp_is_valid_packet(size_t(n), buf.data()) &&
          rtp_get_payload_type(buf.data()) == stream.payload_type) {
        if (!channel) {
          // The SDP names no source: the stream's first packet does.
          if (session->CreateRecvChannel2(rtp_get_ssrc(buf.data()), &params, allocator, &channel) !=
                  kOk ||
              !channel) {
            std::fprintf(stderr, "beamdock-rtp-recv: cannot create the receive channel\n");
            status = 1;
            break;
          }
          channel->Connect(printer);
        }
        channel->ReceiveRtpPacket(buf.data(), uint32_t(n), timeGetTime());
        any = true;
        last_packet = std::chrono::steady_clock::now();
      }
    }
    if (rtcp >= 0 && (p[1].revents & POLLIN)) {
      const ssize_t n = recv(rtcp, buf.data(), buf.size(), 0);
      if (n > 0 && channel) session->ProcessRtcp(buf.data(), uint32_t(n));
    }
  }
  if (channel) {
    // Let the queued frames through before the channel stops.
    for (int i = 0; i < 100; ++i) {
      const uint32_t before = printer->Pictures();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (printer->Pictures() == before && i >= 4) break;
    }
    channel->Disconnect();
    channel->Release();
  }
  if (printer->KeyRequests() != 0) {
    std::fprintf(stderr, "beamdock-rtp-recv: %u key-frame requests (frames were lost)\n",
                 printer->KeyRequests());
  }
  session->Release();
  printer->Release();
  allocator->Release();
  close(rtp);
  if (rtcp >= 0) close(rtcp);
  return status;
}
