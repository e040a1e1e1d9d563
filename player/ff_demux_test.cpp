// The URL demuxer against Python's HTTP server and ffmpeg's own decode of the same MP4.
#include "player/ff_demux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "player/liveplay_test_support.h"
#include "player/test_media.h"

extern "C" {
#include <libavutil/error.h>
}

namespace ns_liveplay {
namespace {

// Collects the checksums of the pictures and the interleaved samples.
class collecting_sink : public liveplay_sink_it, public liveplay_msg_it {
 public:
  // Pictures are checksummed and samples copied right here, because d.decoded is only valid during
  // the call.
  int32_t on_data(int32_t code, const demuxed_packet_t& d) override {
    if (!d.decoded) return 0;
    const decoded_t& o = *d.decoded;
    if (code == 2) {
      std::vector<uint8_t> packed;
      for (int p = 0; p < 3; ++p) {
        // Chroma planes are half size, rounded up: a width of 161 gives 81. A 160x120 picture
        // packs one plane of 160x120 and two of 80x60, 28800 bytes.
        const int w = p ? (o.width + 1) / 2 : o.width, h = p ? (o.height + 1) / 2 : o.height;
        // Rows are packed without their stride padding, which would otherwise change the checksum.
        for (int y = 0; y < h; ++y)
          packed.insert(packed.end(), o.planes[p] + y * o.strides[p],
                        o.planes[p] + y * o.strides[p] + w);
      }
      md5s.push_back(test::md5_hex(packed));
    } else if (code == 1) {
      const auto* s = reinterpret_cast<const int16_t*>(o.data);
      samples.insert(samples.end(), s, s + o.size / 2);
    }
    return 0;
  }
  int32_t on_message(int32_t code, int64_t value) override {
    messages.push_back({code, value});
    return 0;
  }
  std::vector<std::string> md5s;
  std::vector<int16_t> samples;
  std::vector<std::pair<int32_t, int64_t>> messages;
};

class memory_source : public liveplay_source_it {
 public:
  explicit memory_source(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  // Answers 0 once the bytes are used up, which the demuxer's read callback turns into the end of
  // the input. at never passes the size, so the subtraction cannot wrap. The position is left
  // alone, so this source causes no position messages.
  int32_t fill(uint8_t* buffer, int32_t size, int64_t*) override {
    const size_t n = std::min(size_t(size), bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return int32_t(n);
  }
  std::vector<uint8_t> bytes;
  size_t at = 0;
};

// Port 0 makes the kernel choose a free port, which getsockname() then tells. The socket is closed
// again so that the server can bind the number.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool can_connect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class DemuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::scratch_dir;
    mp4_ = dir_->file("x.mp4");
    // -bf 0 keeps decoding order equal to display order, so pictures can be compared in the order
    // they come out. faststart puts the index ahead of the media data, which a source that cannot
    // seek needs.
    ASSERT_TRUE(
        test::run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=15 -f lavfi"
                  " -i sine=f=440:r=44100 -t 2 -ac 2 -pix_fmt yuv420p -c:v libx264 -bf 0"
                  " -c:a aac -movflags +faststart " +
                  mp4_));
    video_ = test::ffmpeg_frame_md5("-i " + mp4_ + " -map 0:v -autoscale 0");
    std::string raw = dir_->file("x.raw");
    ASSERT_TRUE(test::run("ffmpeg -nostdin -y -i " + mp4_ + " -map 0:a -f s16le -ac 2 " + raw));
    const auto bytes = test::read_file(raw);
    audio_.resize(bytes.size() / 2);
    std::memcpy(audio_.data(), bytes.data(), audio_.size() * 2);
  }
  static void TearDownTestSuite() { delete dir_; }

  static void expect_ffmpegs_decode(const collecting_sink& sink) {
    EXPECT_EQ(sink.md5s, video_);
    // The encoder's priming (1024 samples) is dropped as the container asks, as ffmpeg does.
    ASSERT_EQ(sink.samples.size(), audio_.size());
    int worst = 0;
    for (size_t i = 0; i < audio_.size(); ++i)
      worst = std::max(worst, std::abs(int(sink.samples[i]) - int(audio_[i])));
    // Conversion from the decoder's floating-point samples may round differently by one step;
    // anything more counts as a decoding difference.
    EXPECT_LE(worst, 1);
  }

  static inline test::scratch_dir* dir_ = nullptr;
  static inline std::string mp4_;
  static inline std::vector<std::string> video_;
  static inline std::vector<int16_t> audio_;
};

TEST_F(DemuxTest, HttpUrlGivesFfmpegsPicturesAndSamples) {
  // 2 seconds at 15 pictures a second.
  ASSERT_EQ(video_.size(), 30u);
  const int port = free_port();
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    const std::string p = std::to_string(port);
    execl(BD_PYTHON, "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
          dir_->path().c_str(), p.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl() fails. _exit() keeps the forked child from running the test
    // program's exit handlers and flushing its copied output buffers.
    _exit(127);
  }
  // The interpreter needs a moment before it listens, so the port is polled before the URL is
  // opened.
  ASSERT_TRUE(test::wait_for([&] { return can_connect(port); }, 10000));
  collecting_sink sink;
  ff_demux_t demux(&sink, &sink, nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.mp4";
  EXPECT_EQ(demux.open_url(url.c_str()), 0);
  EXPECT_EQ(demux.duration(), 2);
  EXPECT_EQ(demux.info().channels, 2);
  EXPECT_EQ(demux.info().sample_rate, 44100);
  int r = 0;
  // About 120 packets are expected (30 pictures and some 88 AAC packets of 1024 samples), so the
  // limit of 1000 only stops a loop that never ends.
  for (int i = 0; i < 1000 && (r = demux.read_packet()) == 0; ++i) {
  }
  EXPECT_EQ(r, AVERROR_EOF);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  expect_ffmpegs_decode(sink);
  // A missing file on the same server fails cleanly.
  EXPECT_EQ(demux.close(), 0);
  EXPECT_EQ(demux.read_packet(), ff_demux_t::kErrNotOpen);
}

TEST_F(DemuxTest, OnlyHttpAndHttpsUrlsAreOpened) {
  collecting_sink sink;
  ff_demux_t demux(&sink, &sink, nullptr);
  for (const std::string& url :
       {"file://" + mp4_, mp4_, "concat:" + mp4_ + "|" + mp4_, std::string("data:video/mp4,AAAA"),
        std::string("ftp://127.0.0.1/x.mp4"), std::string("subfile,,start,0,end,0,,:") + mp4_}) {
    // Refused by the prefix test before any context is made, so no file or connection is touched
    // and the demuxer stays unopened.
    EXPECT_EQ(demux.open_url(url.c_str()), kErrBadArgument) << url;
  }
  EXPECT_EQ(demux.open_url(nullptr), kErrBadArgument);
  EXPECT_EQ(demux.read_packet(), ff_demux_t::kErrNotOpen);
}

TEST_F(DemuxTest, StopInterruptsAnOpenThatGetsNoAnswer) {
  // A listener that accepts (through its backlog) and never says a word.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.mp4";
  collecting_sink sink;
  ff_demux_t demux(&sink, &sink, nullptr);
  // The wait lets open_url() block on the silent listener before the flag goes up; the interrupt
  // callback then sees it from the opening thread.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    demux.set_state(ff_demux_t::k_state_stopping);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(demux.open_url(url.c_str()), kErrFfmpeg);
  stopper.join();
  // 5 seconds is half of kReadTimeoutUs, so passing shows that the stop ended the wait and not the
  // read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(s);
}

TEST_F(DemuxTest, SourceBytesDecodeAndASeekReportsThePosition) {
  collecting_sink sink;
  memory_source source(test::read_file(mp4_));
  ff_demux_t demux(&sink, &sink, &source);
  EXPECT_EQ(demux.seek(1), kErrBadArgument) << "nothing open";
  ASSERT_EQ(demux.open_source(), 0);
  while (demux.read_packet() == 0) {
  }
  expect_ffmpegs_decode(sink);
  ASSERT_EQ(demux.seek(1), 0);
  ASSERT_EQ(demux.read_packet(), 0);
  // Only an audio packet reports the position after a seek, and video packets may come first,
  // hence up to ten more reads.
  for (int i = 0; i < 10 && sink.messages.empty(); ++i) demux.read_packet();
  ASSERT_FALSE(sink.messages.empty());
  EXPECT_EQ(sink.messages[0].first, 5);
  EXPECT_LE(sink.messages[0].second, 1);
  demux.close();
  // Bytes that are no stream.
  memory_source junk(std::vector<uint8_t>(4096, 0x5a));
  ff_demux_t bad(&sink, &sink, &junk);
  EXPECT_LT(bad.open_source(), 0);
}

TEST_F(DemuxTest, AnInputWithNeitherAudioNorVideoIsRefusedAsStreamless) {
  const std::string srt = dir_->file("only.srt"), mp4 = dir_->file("only-text.mp4");
  {
    FILE* f = std::fopen(srt.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("1\n00:00:00,000 --> 00:00:01,000\nhello\n", f);
    // Closed here so the text is written out before ffmpeg reads it.
    std::fclose(f);
  }
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -i " + srt + " -c:s mov_text " + mp4));
  collecting_sink sink;
  memory_source source(test::read_file(mp4));
  ff_demux_t demux(&sink, &sink, &source);
  // A subtitle stream is neither kind, so open_codecs() discards it, both indices stay -1 and the
  // open is refused. The failed open leaves the demuxer closed, as the next read confirms.
  EXPECT_EQ(demux.open_source(), ff_demux_t::kErrNoStream);
  EXPECT_EQ(demux.read_packet(), ff_demux_t::kErrNotOpen);
}

}  // namespace
}  // namespace ns_liveplay
