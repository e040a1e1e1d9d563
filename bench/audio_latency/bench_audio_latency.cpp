// AirTunes audio from the player's audio sink to the sample leaving the device, against the delay
// the playout engine means to keep. 352-sample Apple Lossless packets (44.1 kHz stereo) are
// pushed at the sender's pace into the sink (what the player's push does with audio), played by
// the playout engine on a paced file device (48 kHz, each 10 ms block written as it is played),
// and a step in every 80th packet is timed from its push to its first sample in the file. The
// engine's own delay at that push is the packet's time minus the engine's playout position.
//   bench_audio_latency [seconds, default 20]
// Prints p50/p99 of the latency, of the engine's delay and of what the path adds to it; the goal
// is that the path adds at most 10 ms.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "player/audio_sink.h"
#include "player/h/player_decoder.h"

namespace {

using namespace ns_liveplay;
using clock_type = std::chrono::steady_clock;

constexpr int kFrames = 352;
constexpr int kRate = 44100;
constexpr int kMarkerEvery = 80;
constexpr int kWarmupPackets = 250;  // about 2 s: the engine settles its buffer first
constexpr int16_t kStep = 16000;

// One uncompressed ALAC frame of 16-bit stereo holding `value` in every sample.
std::vector<uint8_t> alac_frame(int16_t value) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++bits == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        bits = 0;
      }
    }
  };
  put(1, 3);   // channel pair
  put(0, 4);   // instance
  put(0, 12);  // unused
  put(0, 1);   // the stream's frame length
  put(0, 2);   // no shifted bytes
  put(1, 1);   // uncompressed
  for (int i = 0; i < kFrames * 2; ++i) put(uint16_t(value), 16);
  put(7, 3);  // end
  if (bits) put(0, 8 - bits);
  return out;
}

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  char folder[] = "/tmp/bench_audio_latency_XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const std::string wav = std::string(folder) + "/played.wav";
  setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + wav).c_str(), 1);

  decoder_base_t* made = nullptr;
  audio_config_t config;
  config.channels = 2;
  const int32_t alac[11] = {kFrames, 0, 16, 40, 10, 14, 2, 255, 0, 0, kRate};
  std::copy(alac, alac + 11, config.alac);
  if (create_decoder(&made, kKindAlac) != 0 || made->open(kKindAlac, &config) != 0) {
    std::fprintf(stderr, "no ALAC decoder\n");
    return 1;
  }
  std::shared_ptr<decoder_base_t> decoder(made);
  auto sink = std::make_unique<audio_direct_sink_t>();
  if (sink->create_engine() != 0) return 1;
  sink->set_decoder(decoder);
  if (sink->open_engine(2, kRate) < 0) return 1;

  const auto silence = alac_frame(0);
  const auto step = alac_frame(kStep);
  const int packets = seconds * kRate / kFrames;
  std::vector<clock_type::time_point> pushed;
  std::vector<double> engine_delay;
  std::vector<clock_type::time_point> heard;
  std::atomic<int> markers_pushed{0};
  std::atomic<bool> done{false};

  // Reads the device's file as it grows: the rising edge of each step is one marker heard.
  std::thread listener([&] {
    int fd = -1;
    while (fd < 0 && !done.load()) {
      fd = ::open(wav.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    off_t at = 44;
    bool high = false;
    std::vector<int16_t> buf(8192);
    while (!done.load()) {
      const ssize_t r = ::pread(fd, buf.data(), buf.size() * 2, at);
      const auto now = clock_type::now();
      if (r < 2) {
        std::this_thread::sleep_for(std::chrono::microseconds(250));
        continue;
      }
      at += r & ~ssize_t(1);
      for (ssize_t i = 0; i < r / 2; ++i) {
        const bool up = buf[size_t(i)] > kStep / 2;
        if (up && !high && int(heard.size()) < markers_pushed.load()) heard.push_back(now);
        high = up;
      }
    }
    if (fd >= 0) ::close(fd);
  });

  const auto start = clock_type::now();
  for (int i = 0; i < packets; ++i) {
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(int64_t(i) * kFrames * 1000000 / kRate));
    const uint32_t time_ms = uint32_t(int64_t(i) * kFrames * 1000 / kRate);
    const bool marker = i >= kWarmupPackets && i % kMarkerEvery == 0;
    const auto& frame = marker ? step : silence;
    int32_t position = -1;
    if (marker) sink->engine()->GetPlayoutTimestamp32(&position);
    const auto t = clock_type::now();
    if (sink->enqueue(kKindAlac, frame.data(), int32_t(frame.size()), uint16_t(i), time_ms,
                      i == 0) != 0) {
      std::fprintf(stderr, "packet %d refused\n", i);
      break;
    }
    if (marker && position > 0) {
      pushed.push_back(t);
      engine_delay.push_back(double(int64_t(time_ms) - position));
      markers_pushed.store(int(pushed.size()));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  done.store(true);
  listener.join();
  sink.reset();

  std::vector<double> latency, added;
  for (size_t k = 0; k < heard.size() && k < pushed.size(); ++k) {
    latency.push_back(ms(heard[k] - pushed[k]));
    added.push_back(latency.back() - engine_delay[k]);
  }
  if (latency.empty()) {
    std::fprintf(stderr, "no marker was heard\n");
    return 1;
  }
  std::vector<double> added_abs(added.size());
  std::transform(added.begin(), added.end(), added_abs.begin(),
                 [](double v) { return v < 0 ? -v : v; });
  std::printf("audio push -> device, %zu markers over %d s (352-sample ALAC, 44.1 -> 48 kHz)\n",
              latency.size(), seconds);
  std::printf("  latency       p50 %7.1f ms  p99 %7.1f ms\n", percentile(latency, 0.5),
              percentile(latency, 0.99));
  std::printf("  engine delay  p50 %7.1f ms  p99 %7.1f ms\n", percentile(engine_delay, 0.5),
              percentile(engine_delay, 0.99));
  std::printf("  path adds     p50 %7.1f ms  p99 %7.1f ms  (|worst| %.1f ms, goal <= 10 ms)\n",
              percentile(added, 0.5), percentile(added, 0.99),
              *std::max_element(added_abs.begin(), added_abs.end()));
  ::unlink(wav.c_str());
  ::rmdir(folder);
  return 0;
}
