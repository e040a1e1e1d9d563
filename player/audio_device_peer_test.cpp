// Devices against real sound servers and plugins: a private PulseAudio with a pipe sink, and
// ALSA's file plugin over its null device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "player/h/ostra_playback.h"
#include "player/testing/pulse_daemon.h"
#include "player/test_media.h"

namespace ns_liveplay {
namespace {

using clock_type = std::chrono::steady_clock;

using test::wait_for;

// PCM packets of 352 stereo frames, decoded by copying.
class pcm_source : public IDataSink {
 public:
  pcm_source(std::vector<int16_t> pcm, int frames_per_packet)
      : pcm_(std::move(pcm)), frames_(frames_per_packet) {}
  static int32_t decode(void*, const uint8_t* p, int16_t len, int16_t* out, int32_t cap) {
    const int32_t n = std::min<int32_t>(len / 2, cap);
    std::memcpy(out, p, size_t(n) * 2);
    return n;
  }
  int32_t on_lack_of_data() override {
    // Two packets per request outrun the device; a full buffer keeps the packet for later.
    const size_t per = size_t(frames_) * 2;
    for (int k = 0; k < 2 && at_ < pcm_.size(); ++k) {
      const size_t n = std::min(per, pcm_.size() - at_);
      int32_t r = engine->ReceivedRTPPacket(
          seq_, 0, 10, reinterpret_cast<const uint8_t*>(pcm_.data() + at_), int32_t(n * 2), 0);
      if (r == -4) break;
      ++seq_;
      at_ += n;
    }
    if (at_ >= pcm_.size()) done = true;
    // As the media player's sink does: the playout position, asked on the device's thread.
    uint64_t position = 0;
    engine->GetPlayoutTimestamp(&position);
    return 0;
  }
  int32_t release_data(const uint8_t*, int32_t) override { return 0; }
  int32_t on_device_error(int32_t) override {
    device_error = true;
    return 0;
  }
  ISimpleOstraPlayback* engine = nullptr;
  std::atomic<bool> done{false};
  std::atomic<bool> device_error{false};

 private:
  std::vector<int16_t> pcm_;
  int frames_;
  size_t at_ = 0;
  uint16_t seq_ = 1;
};

std::vector<int16_t> tone(int frames, uint32_t seed) {
  auto bytes = test::make_pcm(frames, 2, 16, seed);
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), bytes.size());
  return s;
}

// True when `expected` (stereo) appears in `got` from its first non-zero sample on, every frame
// once and in order. With `gaps`, the sound server may also have played whole frames of silence
// between two frames (an underrun: the stream was late on a busy machine); `gaps` counts them.
::testing::AssertionResult contains_in_order(const std::vector<int16_t>& got,
                                             const std::vector<int16_t>& expected,
                                             int* gaps = nullptr) {
  if (gaps) *gaps = 0;
  size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  size_t lead = 0;
  while (lead < expected.size() && expected[lead] == 0) ++lead;
  if (first == got.size() || first < lead)
    return ::testing::AssertionFailure() << "no sound captured";
  size_t g = first - lead, e = 0;
  while (e < expected.size()) {
    if (g + 1 >= got.size())
      return ::testing::AssertionFailure() << "captured " << e << " of " << expected.size();
    if (got[g] == expected[e] && got[g + 1] == expected[e + 1]) {
      g += 2, e += 2;
    } else if (gaps && got[g] == 0 && got[g + 1] == 0) {
      ++*gaps;
      while (g + 1 < got.size() && got[g] == 0 && got[g + 1] == 0) g += 2;
    } else {
      return ::testing::AssertionFailure()
             << "sample " << e << ": " << got[g] << " != " << expected[e];
    }
  }
  return ::testing::AssertionSuccess();
}

struct engine_deleter {
  void operator()(ISimpleOstraPlayback* e) const { DestroyOstraPlayback(e); }
};

// Plays `pcm` (stereo at `rate`) through the engine on `device`; the caller captures it.
void play_through_engine(const std::string& device, const std::vector<int16_t>& pcm, int32_t rate,
                         const std::function<void()>& after_start = {}) {
  ISimpleOstraPlayback* raw = nullptr;
  CreateOstraPlayback(&raw, device.c_str());
  std::unique_ptr<ISimpleOstraPlayback, engine_deleter> e(raw);
  pcm_source src(pcm, 352);
  src.engine = e.get();
  ASSERT_EQ(e->Init(&src), 0) << device;
  DecoderRecord rec;
  rec.decode = &pcm_source::decode;
  rec.sample_rate = rate;
  rec.channels = 2;
  rec.payload_type = 10;
  ASSERT_EQ(e->RegisterDecoder(&rec), 0);
  ASSERT_EQ(e->SetDelayRange(100, 1000), 0);
  ASSERT_EQ(e->StartPlayout(), 0);
  if (after_start) after_start();
  // Real time plus start-up; the store drains after the producer runs dry.
  const int ms = int(pcm.size() / 2 * 1000 / rate) + 3000;
  EXPECT_TRUE(wait_for([&] { return src.done.load(); }, ms));
  // Everything handed over is buffered; the channel goes back to prebuffering (no playout
  // time) once it has taken the last packet. Then the store and the device's queue play out.
  uint64_t t = 0;
  EXPECT_TRUE(wait_for([&] { return e->GetPlayoutTimestamp(&t) == -2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(src.device_error);
  EXPECT_EQ(e->StopPlayout(), 0);
  EXPECT_EQ(e->Terminate(), 0);
}

class PulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "pulseaudio not installed";
    fifo_ = dir_.file("fifo");
    pulse_ = std::make_unique<bd_test::PulseDaemon>(
        dir_.path(), "load-module module-pipe-sink file=" + fifo_ +
                         " format=s16le rate=44100 channels=2 sink_name=pipe "
                         "use_system_clock_for_timing=yes\n"
                         "set-default-sink pipe\n");
    setenv("XDG_CONFIG_HOME", dir_.file("home/.config").c_str(), 1);
    ASSERT_TRUE(pulse_->Start()) << "PulseAudio never answered; see " << pulse_->log_path();
    ASSERT_EQ(access(fifo_.c_str(), F_OK), 0);
    fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd_, 0);
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      const auto end = clock_type::now() + std::chrono::seconds(25);
      while (!stop_ && clock_type::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n > 0) captured_.insert(captured_.end(), buf.begin(), buf.begin() + n);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    pulse_.reset();
    unsetenv("PULSE_SERVER");
  }
  std::vector<int16_t> captured() {
    std::vector<int16_t> s(captured_.size() / 2);
    std::memcpy(s.data(), captured_.data(), s.size() * 2);
    return s;
  }

  test::scratch_dir dir_;
  std::string fifo_;
  std::unique_ptr<bd_test::PulseDaemon> pulse_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::vector<uint8_t> captured_;
};

TEST_F(PulseServer, StreamIsCapturedSampleExact) {
  std::vector<int16_t> pcm = tone(44100, 77);  // 1 s
  play_through_engine("pulse", pcm, 44100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_ = true;
  reader_.join();
  int gaps = 0;
  EXPECT_TRUE(contains_in_order(captured(), pcm, &gaps));
  if (gaps) std::printf("the sound server played silence %d time(s) between frames\n", gaps);
}

TEST_F(PulseServer, AutomaticChoiceFindsTheServerAndVolumeReachesTheStream) {
  std::vector<int16_t> pcm = tone(8820, 78);
  ISimpleOstraPlayback* raw = nullptr;
  CreateOstraPlayback(&raw, "auto");
  std::unique_ptr<ISimpleOstraPlayback, engine_deleter> e(raw);
  pcm_source src(pcm, 352);
  src.engine = e.get();
  ASSERT_EQ(e->Init(&src), 0);
  ASSERT_EQ(e->StartPlayout(), 0);
  EXPECT_EQ(e->SetVolume(128), 0);
  uint32_t v = 0;
  EXPECT_EQ(e->GetVolume(&v), 0);
  EXPECT_EQ(v, 128u);
  EXPECT_TRUE(wait_for(
      [] { return system("timeout 5 pactl list sink-inputs 2>/dev/null | grep -q 50%") == 0; },
      3000));
  EXPECT_EQ(e->StopPlayout(), 0);
  EXPECT_EQ(e->Terminate(), 0);
}

// Hands nothing over itself; the device's thread is held up once for `hold_ms` when asked.
class holding_source : public IDataSink {
 public:
  int32_t on_lack_of_data() override {
    const int ms = hold_ms.exchange(0);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
  }
  int32_t release_data(const uint8_t*, int32_t) override { return 0; }
  int32_t on_device_error(int32_t) override { return 0; }
  std::atomic<int> hold_ms{0};
};

// A stream timed by the sender (1 s of delay; a packet of 10 ms every 10 ms, handed over as the
// network thread does) while the device's thread is held up for a second, as a busy host may
// hold the receiver: the sound server runs out and plays silence meanwhile. A packet sent after
// that is heard as long after one sent before as it was sent after it: the receiver skipped what
// the silence took the place of, rather than playing on a second late.
TEST_F(PulseServer, AHeldUpDeviceComesBackToTheSendersDelay) {
  ISimpleOstraPlayback* raw = nullptr;
  CreateOstraPlayback(&raw, "pulse");
  std::unique_ptr<ISimpleOstraPlayback, engine_deleter> e(raw);
  holding_source src;
  ASSERT_EQ(e->Init(&src), 0);
  DecoderRecord rec;
  rec.decode = &pcm_source::decode;
  rec.sample_rate = 44100;
  rec.channels = 2;
  rec.payload_type = 10;
  ASSERT_EQ(e->RegisterDecoder(&rec), 0);
  ASSERT_EQ(e->SetPlayoutLatency(1000), 0);
  ASSERT_EQ(e->StartPlayout(), 0);
  const auto start = clock_type::now();
  for (int i = 0; i < 800; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
    if (i == 300) src.hold_ms = 1000;
    // Packet i holds (i + 1) * 10 in every sample: the capture shows which one sounds.
    const std::vector<int16_t> p(441 * 2, int16_t((i + 1) * 10));
    ASSERT_EQ(e->ReceivedRTPPacket(uint16_t(i), 1700000000000ULL + uint64_t(i) * 10, 10,
                                   reinterpret_cast<const uint8_t*>(p.data()),
                                   int32_t(p.size() * 2), 0),
              0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(e->StopPlayout(), 0);
  EXPECT_EQ(e->Terminate(), 0);
  stop_ = true;
  reader_.join();
  const std::vector<int16_t> got = captured();
  const auto first_frame_of = [&](int packet) {
    for (size_t f = 0; f + 1 < got.size(); f += 2)
      if (std::abs(got[f] - (packet + 1) * 10) <= 2) return double(f / 2) / 44100;
    return -1.0;
  };
  const double before = first_frame_of(100), after = first_frame_of(700);
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  std::printf("packets 100 and 700, sent 6.000 s apart, were heard %.3f s apart\n",
              after - before);
  EXPECT_NEAR(after - before, 6.0, 0.03);
}

TEST(AlsaFilePlugin, StreamIsWrittenSampleExact) {
  test::scratch_dir dir;
  const std::string out = dir.file("out.raw");
  // A private asoundrc: the file plugin over the null device, named like a sound card's PCM.
  std::ofstream rc(dir.file(".asoundrc"));
  rc << "pcm.beamdock_test {\n  type file\n  slave.pcm null\n  file \"" << out
     << "\"\n  format raw\n}\n";
  rc.close();
  setenv("HOME", dir.path().c_str(), 1);
  std::vector<int16_t> pcm = tone(24000, 79);  // 0.5 s at 48 kHz
  play_through_engine("alsa:beamdock_test", pcm, 48000);
  auto bytes = test::read_file(out);
  std::vector<int16_t> got(bytes.size() / 2);
  std::memcpy(got.data(), bytes.data(), got.size() * 2);
  EXPECT_TRUE(contains_in_order(got, pcm));
}

}  // namespace
}  // namespace ns_liveplay
