// `beamdock-rtp-recv s.sdp --framemd5` fed by `ffmpeg -re ... -f rtp` prints the MD5 column of
// `ffmpeg -threads 1 -i clip.264 -f framemd5 -`.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/ds/testing/ds_oracle.h"

namespace {

// A file that doesn't exist yet reads as an empty string, which lets the test poll err.txt before
// the receiver's shell has created it.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// An even UDP port whose successor is free too, on loopback.
uint16_t FreePortPair() {
  // Each attempt binds to port 0, so the kernel picks the port. An odd one is dropped, because the
  // receiver takes RTCP on the port after the RTP one. After 50 attempts the result is 0, which
  // the test asserts against.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof s;
    bind(a, reinterpret_cast<sockaddr*>(&s), sizeof s);
    // Reads back the port the kernel chose; until then s.sin_port is still 0.
    getsockname(a, reinterpret_cast<sockaddr*>(&s), &len);
    const uint16_t port = ntohs(s.sin_port);
    close(a);
    if (port % 2 != 0 || port > 65000) continue;
    return port;
  }
  return 0;
}

TEST(RtpRecvPeer, PrintsTheFrameMd5sOfTheClip) {
  const std::string dir = Morvia::test::MakeTempDir("rtp_recv_");
  ASSERT_FALSE(dir.empty());
  const std::string clip = Morvia::test::MakeX264Clip(dir, 320, 240, 30, 30);
  ASSERT_FALSE(clip.empty()) << "x264 or ffmpeg missing";
  const uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  const std::string url = " rtp://127.0.0.1:" + std::to_string(port);
  const std::string sdp = dir + "/s.sdp";
  // The SDP first (one frame sent to nobody), then the receiver, then the stream in real time.
  ASSERT_EQ(
      Morvia::test::RunShell("ffmpeg -nostdin -v error -f h264 -i " + clip +
                             " -c copy -frames:v 1 -f rtp -sdp_file " + sdp + url + " > /dev/null"),
      0);
  const std::string out = dir + "/out.txt", err = dir + "/err.txt";
  std::thread receiver([&] {
    Morvia::test::RunShell(std::string("timeout 60 ") + BD_RTP_RECV + " " + sdp +
                           " --framemd5 --idle-ms 1500 > " + out + " 2> " + err);
  });
  // A datagram sent before the receiver has bound its socket is lost, so the stream waits for the
  // "listening" line on stderr, for about 5 s at most (200 polls of 25 ms).
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    listening = Slurp(err).find("listening") != std::string::npos;
  }
  // EXPECT rather than ASSERT: an early return here would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_TRUE(listening) << Slurp(err);
  EXPECT_EQ(Morvia::test::RunShell("timeout 60 ffmpeg -nostdin -v error -re -f h264 -framerate 25 "
                                   "-i " +
                                   clip + " -c copy -f rtp" + url),
            0);
  // The receiver ends by itself after 1500 ms without packets, so out.txt is complete once this
  // returns.
  receiver.join();

  std::vector<std::string> want;
  Morvia::test::RunShell("ffmpeg -v error -threads 1 -i " + clip + " -f framemd5 - > " + dir +
                         "/ref.txt 2>/dev/null");
  for (const std::string& line : Lines(Slurp(dir + "/ref.txt"))) {
    // Lines with '#' are the framemd5 header. In the others the MD5 is the last comma-separated
    // column, padded with blanks: "0, 0, 0, 1, 115200, ab12" gives "ab12".
    if (line[0] == '#') continue;
    std::string md5 = line.substr(line.rfind(',') + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    want.push_back(md5);
  }
  // Checked first so that a failed reference run, which leaves an empty list, can't match an
  // equally empty receiver output.
  ASSERT_EQ(want.size(), 30u);
  EXPECT_EQ(Lines(Slurp(out)), want) << Slurp(err);
  Morvia::test::RunShell("rm -rf " + dir);
}

}  // namespace
