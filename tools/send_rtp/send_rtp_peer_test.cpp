// send_rtp against FFmpeg: the RTP stream that FFmpeg receives from the SDP decodes to exactly
// the encoder's reconstruction, in both packet forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the sender and FFmpeg as separate processes and compares hashes frame by frame. FFmpeg
// makes a 60-frame clip, then a second FFmpeg opens a hand-written SDP on a free loopback port.
// Only once that port is bound does the tool send, writing its reconstruction to a file alongside.
// The receiver's listing and a listing of that file are both reduced to bare MD5s, so one
// differing pixel shows as a mismatch at its frame number.
std::string ReadCommand(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t got;
  while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  if (p) pclose(p);
  return out;
}

// The frames' MD5s of a framemd5 listing.
std::vector<std::string> FrameHashes(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // Header lines of the listing start with '#'; the others are one per frame.
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    // The hash is the last column, after a comma and a space: "0, 3, 3, 1, 115200, <md5>" gives
    // just the md5. Dropping the timestamp columns lets a live stream compare equal to a raw file.
    if (comma != std::string::npos) out.push_back(line.substr(comma + 2));
  }
  return out;
}

// A UDP port on loopback that is free now.
uint16_t FreeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // Port 0 in the address lets the kernel choose, and getsockname reads the choice back. On
  // failure the result stays 0, which the test asserts against.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool PortTaken(uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A bind that fails is read as the receiver holding the port.
  const bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(s);
  return taken;
}

// The parameter is passed to the tool as its --form value.
class SendRtpPeerTest : public ::testing::TestWithParam<int> {};

TEST_P(SendRtpPeerTest, FfmpegDecodesTheReconstruction) {
  char tmpl[] = "/tmp/send_rtp_peerXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // mkdtemp has replaced the X's in place by now, so the array holds the real directory name.
  const std::string dir = tmpl;
  constexpr int kFrames = 60;
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30 "
                         "-frames:v " + std::to_string(kFrames) + " -pix_fmt yuv420p " + dir +
                         "/in.y4m")
                            .c_str()),
            0);
  const uint16_t port = FreeUdpPort();
  ASSERT_NE(port, 0);
  const std::string sdp = dir + "/s.sdp";
  // FFmpeg listens before the tool sends, so the SDP (the same text the tool writes) comes first.
  const std::string send = std::string(BD_SEND_RTP) + " --form " + std::to_string(GetParam()) +
                           " --port " + std::to_string(port) + " --sdp " + sdp + " --recon " +
                           dir + "/r.yuv " + dir + "/in.y4m";
  std::FILE* sdp_file = std::fopen(sdp.c_str(), "w");
  ASSERT_NE(sdp_file, nullptr);
  std::fprintf(sdp_file,
               "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=send_rtp\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=video %d RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n"
               "a=fmtp:98 packetization-mode=1\r\n",
               port);
  std::fclose(sdp_file);
  // The frame limit makes FFmpeg exit after the last frame, which ends the read loop below; the
  // timeout ends it if frames go missing.
  FILE* receiver = popen(("timeout 60 ffmpeg -nostdin -v error -protocol_whitelist file,udp,rtp "
                          "-i " + sdp + " -threads 1 -frames:v " + std::to_string(kFrames) +
                          " -f framemd5 -")
                             .c_str(),
                         "r");
  ASSERT_NE(receiver, nullptr);
  // Waits at most 200 * 50 ms = 10 s, then sends regardless.
  for (int i = 0; i < 200 && !PortTaken(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(std::system(send.c_str()), 0);
  std::string got_listing;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, receiver)) > 0) got_listing.append(buf, n);
  pclose(receiver);
  const std::vector<std::string> got = FrameHashes(got_listing);
  // Raw video has no header, so the size and pixel format must repeat those of the generated clip.
  const std::vector<std::string> want = FrameHashes(
      ReadCommand("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -i " + dir +
                  "/r.yuv -f framemd5 -"));
  // Checked against the fixed count first, so two empty listings can't pass as equal.
  ASSERT_EQ(want.size(), size_t(kFrames));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
  std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Forms, SendRtpPeerTest, ::testing::Values(1, 2));

}  // namespace
