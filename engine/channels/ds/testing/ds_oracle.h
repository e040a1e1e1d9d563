// Streams for oracle tests: an x264 clip made in the test run, its NAL units, and FFmpeg's RTP
// muxer packetising it (packetization mode 1) onto a loopback UDP port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/ds/ds_nal_packetizer.h"

namespace Morvia::test {

inline int RunShell(const std::string& command) { return std::system(command.c_str()); }

inline std::string MakeTempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  const char* d = mkdtemp(buf.data());
  return d ? d : "";
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Encodes a moving test picture with x264 (no B-frames, no weighted prediction); empty on
// failure.
inline std::string MakeX264Clip(const std::string& dir, int width, int height, int frames,
                                int keyint) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string yuv = dir + "/raw.yuv", clip = dir + "/clip.264";
  if (RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
               ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " + yuv) != 0)
    return "";
  if (RunShell("x264 --quiet --no-progress --bframes 0 --weightp 0 --keyint " +
               std::to_string(keyint) + " --input-res " + size + " --fps 25 -o " + clip + " " +
               yuv) != 0)
    return "";
  return clip;
}

// The NAL units of an Annex B stream, without start codes.
inline std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& s) {
  return ds_split_annexb(s.data(), s.size());
}

// FFmpeg's RTP packets of `clip` (payload type 99, SSRC 0x1234), received on loopback.
inline std::vector<std::vector<uint8_t>> FfmpegRtpPackets(const std::string& clip,
                                                          int packet_size) {
  std::vector<std::vector<uint8_t>> packets;
  // An even port and the one after it (FFmpeg sends its RTCP there).
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && rtcp < 0; ++attempt) {
    rtp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 8 << 20;
    setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    if (bind(rtp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(rtp, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (ntohs(a.sin_port) & 1) != 0) {
      close(rtp);
      continue;
    }
    port = ntohs(a.sin_port);
    rtcp = socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_port = htons(uint16_t(port + 1));
    if (bind(rtcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(rtcp);
      close(rtp);
      rtcp = -1;
    }
  }
  if (rtcp < 0) return packets;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    RunShell("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -f h264 -framerate 25 -i " +
             clip + " -c copy -f rtp -payload_type 99 -ssrc 4660 -pkt_size " +
             std::to_string(packet_size) + " rtp://127.0.0.1:" + std::to_string(port) +
             " > /dev/null");
    done = true;
  });
  std::vector<uint8_t> buf(65536);
  for (int idle = 0; idle < 5;) {
    pollfd p{rtp, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (done) ++idle;
      continue;
    }
    ssize_t n = recv(rtp, buf.data(), buf.size(), 0);
    if (n > 0) packets.emplace_back(buf.begin(), buf.begin() + n);
  }
  sender.join();
  close(rtp);
  close(rtcp);
  return packets;
}

}  // namespace Morvia::test
