// Processor time per 720p picture of the second-generation video send channel (encode and
// RTP packets to a session that drops them) against FFmpeg's libx264 at superfast, zero
// latency, one thread, RTP out, at the same bit rate, on the same 30 pictures a second clip
// (made by the ffmpeg program in the run). Prints ms of CPU per picture, the bit rates reached
// and ours / FFmpeg (at most 1: no more costly).
//   bench_send_channel [pictures, default 150]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "codec/entry/qrt_codec.h"
#include "engine/core/video_frame.h"
#include "engine/send/video_send_channel2.h"

using namespace Morvia;

namespace {

constexpr uint32_t kW = 1280, kH = 720;
constexpr uint32_t kBitRate = 2000000;

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double ChildrenCpuMs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Pictures at their nominal times: the rate control does not depend on how fast this runs.
class FrameClockFactory final : public IQrtEncoderFactory {
 public:
  qrtIEncoder* Create(int usage) override {
    qrtIReleasable* r = nullptr;
    if (qrtCreateEncoder(&r, usage) != 0) return nullptr;
    auto* e = static_cast<qrtIEncoder*>(r);
    int32_t on = 1;
    e->Option(kQrtEncOptFrameClock, &on, nullptr);
    return e;
  }
  void Destroy(qrtIEncoder* e) override { qrtReleaseObject(e); }
};

class DroppingSession final : public IVideoSession2Obj {
 public:
  void SetSendChannel(IVideoSendChannel2Obj*) override {}
  void AddRecvEntry(uint32_t, IVideoRecvChannel2Obj*) override {}
  void ClearSendChannel() override {}
  void RemoveRecvEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    bytes += length;
    // A new RTP timestamp (bytes 4-7) is a new coded picture.
    const uint32_t ts = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | data[6] << 8 | data[7];
    if (length >= 12 && (coded == 0 || ts != last_ts)) ++coded;
    last_ts = ts;
  }
  void SendReports() override { ++processed; }
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint32_t> processed{0};
  std::atomic<uint32_t> coded{0};
  uint32_t last_ts = 0;  // the send thread's
};

// CPU ms of FFmpeg coding the first n pictures of the clip into RTP to a loopback port of this
// program's (a port the system picks); *bytes gets what arrived.
double FfmpegCpuMs(const std::string& clip, int n, uint64_t* bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return -1;
  const timeval wait{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> got{0};
  std::thread drain([&] {
    std::vector<uint8_t> buf(65536);
    while (!done) {
      const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r > 0) got += uint64_t(r);
    }
  });
  const std::string cmd = "head -c " + std::to_string(uint64_t(kW) * kH * 3 / 2 * uint64_t(n)) +
                          " " + clip +
                          " | ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 1280x720 "
                          "-r 30 -i - -c:v libx264 -preset superfast -tune zerolatency -bf 0 "
                          "-threads 1 -b:v " + std::to_string(kBitRate) +
                          " -f rtp rtp://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) +
                          " > /dev/null";
  const double before = ChildrenCpuMs();
  std::system(cmd.c_str());
  const double ms = ChildrenCpuMs() - before;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  drain.join();
  close(fd);
  *bytes = got;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::max(40, std::atoi(argv[1])) : 150;
  char tmpl[] = "/tmp/bench_send_channelXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, clip = dir + "/clip.yuv";
  const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=30 "
                           "-frames:v " + std::to_string(pictures) +
                           " -pix_fmt yuv420p -f rawvideo " + clip;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  std::vector<uint8_t> raw(size_t(kW) * kH * 3 / 2 * size_t(pictures));
  FILE* f = std::fopen(clip.c_str(), "rb");
  if (!f || std::fread(raw.data(), 1, raw.size(), f) != raw.size()) return 1;
  std::fclose(f);

  // Ours: every picture handed over once the previous one is done.
  FrameClockFactory factory;
  DroppingSession session;
  IVideoSendChannel2* ch = nullptr;
  if (CreateVideoSendChannel2(1, 96, 0, &session, &ch, &factory) != kOk) return 1;
  auto* channel = static_cast<CVideoSendChannel2*>(static_cast<IVideoSendChannel2Ops*>(ch));
  VideoSendProfile profile;
  profile.w[0] = 0x40;
  profile.w[1] = 71;  // 1280 x 720
  profile.w[2] = kBitRate;
  channel->SetProfile(&profile);
  IVideoFrameAllocator* allocator = nullptr;
  CreateVideoFrameAllocator(&allocator);
  const size_t size = size_t(kW) * kH * 3 / 2;
  auto next = std::chrono::steady_clock::now();
  const auto deliver = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      IVideoFrame* pic = nullptr;
      if (allocator->AllocFrame(uint32_t(size), &pic) != kOk) return false;
      uint8_t* p = nullptr;
      pic->GetDataPointer(&p);
      std::copy(raw.begin() + long(size * size_t(i)), raw.begin() + long(size * size_t(i + 1)), p);
      VideoFormat format{1, kW, kH};
      VideoRect rect{};
      pic->SetFormat(&format);
      pic->SetRect(&rect);
      pic->SetDataLength(uint32_t(size));
      const DeliveryRecord rec{30.0f, 0};
      ch->Deliver(pic, uint32_t(1000 + i * 33), &rec);
      pic->Release();
      // At 30 pictures a second: the codec's frame skipping reads the clock.
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
    return true;
  };
  // The first pictures set the rate control up; the rest are timed.
  const int warm = 10;
  if (!deliver(0, warm)) return 1;
  const uint64_t bytes_before = session.bytes.load();
  const uint32_t coded_before = session.coded.load();
  const double ours_start = ProcessCpuMs();
  if (!deliver(warm, pictures)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last picture
  const double ours_ms = (ProcessCpuMs() - ours_start) / double(pictures - warm);
  const double ours_kbps =
      double(session.bytes.load() - bytes_before) * 8 * 30 / double(pictures - warm) / 1000;
  const uint32_t coded = session.coded.load() - coded_before;
  ch->Release();
  allocator->Release();

  // FFmpeg: its start-up and first pictures taken off by a short run.
  uint64_t short_bytes = 0, long_bytes = 0;
  const double short_ms = FfmpegCpuMs(clip, warm, &short_bytes);
  const double long_ms = FfmpegCpuMs(clip, pictures, &long_bytes);
  const double peer_ms = (long_ms - short_ms) / double(pictures - warm);
  const double peer_kbps =
      double(long_bytes - short_bytes) * 8 * 30 / double(pictures - warm) / 1000;
  std::system(("rm -rf " + dir).c_str());

  std::printf("720p30 send channel, %d pictures at %u kbit/s asked\n", pictures, kBitRate / 1000);
  std::printf("  ours (CVideoSendChannel2)   %7.2f ms CPU/picture  %7.0f kbit/s  %u of %d coded\n",
              ours_ms, ours_kbps, coded, pictures - warm);
  std::printf("  ffmpeg libx264 superfast    %7.2f ms CPU/picture  %7.0f kbit/s\n", peer_ms,
              peer_kbps);
  std::printf("  ours / ffmpeg CPU per picture: %.2f (goal at most 1.0)\n",
              peer_ms > 0 ? ours_ms / peer_ms : 0.0);
  return 0;
}
