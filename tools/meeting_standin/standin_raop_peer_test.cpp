// PulseAudio's RAOP sink plays a WAV into beamdock (driven by the stand-in, player library
// behind it) whose audio device writes a WAV file: the tone comes out as it went in.
#include "player/testing/pulse_daemon.h"
#include "tools/air_harness/peer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bd_air::test::peer_process;
using bd_air::test::run_command;

// The 16-bit samples of a WAV file's "data" chunk.
std::vector<int16_t> wav_samples(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<int16_t> out;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
      out.resize(n);
      std::memcpy(out.data(), bytes.data() + pos + 8, n * 2);
      return out;
    }
    pos += 8 + size;
  }
  return out;
}

// Index of the first stereo frame with sound.
size_t first_sound(const std::vector<int16_t>& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) > 200) return i / 2 * 2;
  return s.size();
}

// Best normalised correlation of b against a over n samples, b shifted by up to `lag` frames.
double best_correlation(const std::vector<int16_t>& a, size_t a0, const std::vector<int16_t>& b,
                        size_t b0, size_t n, int lag) {
  double best = -1;
  for (int l = -lag; l <= lag; ++l) {
    const long start = static_cast<long>(b0) + 2L * l;
    if (start < 0 || static_cast<size_t>(start) + n > b.size() || a0 + n > a.size()) continue;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = a[a0 + i], y = b[static_cast<size_t>(start) + i];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

bool port_listening(int port) {
  std::string out;
  run_command({"ss", "-Hltn", "sport = :" + std::to_string(port)}, 5000, &out);
  return !out.empty();
}

TEST(StandinRaopPeer, PulseAudioPlaysAWavThatTheAudioDeviceWritesBack) {
  char pattern[] = "/tmp/bd-standin-raop-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  fs::create_directories(dir + "/home/.config");
  fs::create_directories(dir + "/run");
  ::chmod((dir + "/run").c_str(), 0700);
  ::setenv("HOME", (dir + "/home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/home/.config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + dir + "/run/pulse/native").c_str(), 1);
  ::setenv("BEAMDOCK_NO_DNSSD_DAEMON", "1", 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string wav = dir + "/test.wav";
  ASSERT_EQ(run_command({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir + "/silence.wav",
                         "trim", "0", "3"},
                        10000),
            0);
  ASSERT_EQ(run_command({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir + "/tone.wav",
                         "synth", "2", "sine", "440", "sine", "660", "gain", "-6"},
                        10000),
            0);
  // Silence after the tone too: the receiver plays at the sender's delay (2 s), and the sink's
  // closing FLUSH drops whatever is still buffered then.
  ASSERT_EQ(run_command({"sox", dir + "/silence.wav", dir + "/tone.wav", dir + "/silence.wav", wav},
                        10000),
            0);
  // The device plays at 48 kHz: the reference is the same WAV resampled by sox.
  ASSERT_EQ(run_command({"sox", wav, "-r", "48000", dir + "/expected.wav"}, 10000), 0);

  const std::string played = dir + "/played.wav";
  bool heard = false;
  // PulseAudio's RAOP sink now and then aborts on a race of its own while it is set up or right
  // after RECORD; such a run is repeated with a fresh daemon and receiver.
  for (int attempt = 0; attempt < bd_test::kRaopSinkAttempts && !heard; ++attempt) {
    bd_test::PauseBeforeRaopAttempt(attempt);
    ::setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + played).c_str(), 1);
    peer_process standin;
    bd_test::PulseDaemon pulse(dir,
                               "load-module module-null-sink sink_name=nullsink\n"
                               "set-default-sink nullsink\n");
    ASSERT_TRUE(
        standin.start({BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--no-publish", "--seconds", "60"},
                      dir + "/standin.log"));
    for (int i = 0; i < 200 && !port_listening(50000); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(port_listening(50000));
    ASSERT_TRUE(pulse.Start()) << "PulseAudio never answered; see " << pulse.log_path();
    const bool loaded =
        run_command({"pactl", "load-module", "module-raop-sink", "server=127.0.0.1:50000",
                     "sink_name=raop", "protocol=UDP", "encryption=none", "codec=ALAC"},
                    10000) == 0;
    ASSERT_TRUE(loaded || pulse.Wait(3000) != -1) << "the RAOP sink did not load";
    // Its OPTIONS exchange comes first; playing before it is done trips an assertion of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int rc =
        loaded && pulse.Answers() ? run_command({"paplay", "-d", "raop", wav}, 25000) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const bool pulse_died = rc != 0 && pulse.Wait(3000) != -1;
    pulse.Stop();
    // The stand-in stops and destroys its context: the player closes its device and file.
    ::kill(standin.pid(), SIGINT);
    standin.wait(10000);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(-1, &status, WNOHANG) != -1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    heard = rc == 0;
    if (!heard)
      std::fprintf(stderr, "paplay failed during attempt %d (pulseaudio %s); starting again\n",
                   attempt + 1, pulse_died ? "aborted" : "refused it");
  }
  ::unsetenv("BEAMDOCK_AUDIO_DEVICE");
  ASSERT_TRUE(heard) << "see " << dir;

  const auto expected = wav_samples(dir + "/expected.wav");
  const auto got = wav_samples(played);
  const size_t e0 = first_sound(expected), g0 = first_sound(got);
  ASSERT_LT(g0, got.size()) << "no sound in " << played;
  // 1.5 s of the 2 s tone, both channels.
  const size_t n = 48000 * 2 * 3 / 2;
  ASSERT_GE(got.size() - g0, n) << "the tone arrived cut short";
  const double c = best_correlation(expected, e0, got, g0, n, 8);
  EXPECT_GT(c, 0.99) << "correlation " << c;
  fs::remove_all(dir);
}

}  // namespace
