// Captures the RTP packets that an ffmpeg command sends to a loopback UDP port (and, when asked,
// the RTCP packets it sends to the port after it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace Morvia::test {

// Runs "ffmpeg <args> rtp://127.0.0.1:<port>" and answers the packets received on that port;
// `rtcp_out` (when given) gets what arrived on the next port.
inline std::vector<std::vector<uint8_t>> CaptureFfmpegRtp(
    const std::string& args, std::vector<std::vector<uint8_t>>* rtcp_out = nullptr) {
  std::vector<std::vector<uint8_t>> packets;
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && rtcp < 0; ++attempt) {  // an even port and the next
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
    const std::string cmd = "timeout 60 ffmpeg -nostdin -hide_banner -loglevel error " + args +
                            " rtp://127.0.0.1:" + std::to_string(port) + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) packets.clear();
    done = true;
  });
  std::vector<uint8_t> buf(65536);
  for (int idle = 0; idle < 5;) {
    pollfd p[2] = {{rtp, POLLIN, 0}, {rtcp, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) {
      if (done) ++idle;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const ssize_t n = recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      if (i == 0) {
        packets.emplace_back(buf.begin(), buf.begin() + n);
      } else if (rtcp_out) {
        rtcp_out->emplace_back(buf.begin(), buf.begin() + n);
      }
    }
  }
  sender.join();
  close(rtp);
  close(rtcp);
  return packets;
}

}  // namespace Morvia::test
