// The servers with the real media player, fed by real senders on loopback: the mirroring test
// sender's frames must be ffmpeg's own, and PulseAudio's RAOP sink must be heard as the WAV it
// played (resampled to the device's 48 kHz the way ffmpeg resamples it).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <csignal>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "airplay/testing/uncompressed_alac.h"
#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "player/testing/pulse_daemon.h"
#include "tools/air_harness/peer_process.h"
#include "tools/air_servers/frame_counter.h"
#include "tools/air_servers/server_harness.h"

using namespace bd_air;
using namespace bd_air::test;
namespace fs = std::filesystem;

namespace {

// One photo sender's connection to 7000: requests in turn, each answer's status line back.
class PhotoConnection {
 public:
  PhotoConnection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PhotoConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // PUT /photo with the asset key and action; the answer's status line ("" when none came).
  std::string put(const std::string& key, const std::string& action, const std::string& body) {
    const std::string head = "PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: " + key +
                             "\r\nX-Apple-AssetAction: " + action +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string request = head + body;
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return "";
      sent += static_cast<size_t>(n);
    }
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    size_t end;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      answer.append(buf, static_cast<size_t>(n));
    }
    // Answers to photos carry no body worth reading; skip one if it is announced.
    const size_t length_at = answer.find("Content-Length: ");
    size_t length = length_at == std::string::npos || length_at > end
                        ? 0
                        : std::strtoul(answer.c_str() + length_at + 16, nullptr, 10);
    for (size_t have = answer.size() - end - 4; have < length;) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, length - have), 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    return answer.substr(0, answer.find("\r\n"));
  }

 private:
  int fd_ = -1;
};

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The last comma-separated column of each line that is not a comment.
std::vector<std::string> md5_column(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string m = line.substr(comma + 1);
    m.erase(0, m.find_first_not_of(' '));
    out.push_back(m);
  }
  return out;
}

class PlayerPeer : public ::testing::Test {
 public:
  const std::string& dir() const { return dir_; }
  server_harness::options options() {
    server_harness::options o;
    o.publish = false;
    o.real_player = true;
    o.video_input = tee_input_.Get();
    const std::string cache = dir_ + "/cache";
    o.cache_folder.assign(cache.begin(), cache.end());
    o.log_path = dir_ + "/receiver.log";
    return o;
  }

 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bd-player-peer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
    content_ = Morvia::GetContent(0);
    ASSERT_EQ(content_->Init(), 0);
    ASSERT_EQ(content_->CreateVideoTee(tee_.Receive()), 0);
    ASSERT_EQ(Morvia::QueryAs(tee_.Get(), Morvia::IID_IVideoInput, tee_input_), 0);
    ASSERT_EQ(Morvia::QueryAs(tee_.Get(), Morvia::IID_IVideoTeeOutput, tee_output_), 0);
    md5_file_ = std::fopen((dir_ + "/frames.md5").c_str(), "w");
    ASSERT_NE(md5_file_, nullptr);
    counter_ = Morvia::ComPtr<frame_counter>::Adopt(frame_counter::create(md5_file_));
    ASSERT_EQ(tee_output_->AddOutput(counter_.Get()), 0);
  }
  void TearDown() override {
    if (tee_output_) tee_output_->RemoveOutput(counter_.Get());
    tee_output_.Reset();
    tee_input_.Reset();
    tee_.Reset();
    if (content_) content_->Uninit();
    if (md5_file_) std::fclose(md5_file_);
    unsetenv("BEAMDOCK_AUDIO_DEVICE");
    if (!HasFailure()) {
      fs::remove_all(dir_);
      return;
    }
    // The receiver's own account of the run (drops by cause among it) goes with the failure.
    std::vector<std::string> lines;
    std::istringstream log(read_text(dir_ + "/receiver.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    const size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
    std::fprintf(stderr, "the receiver's log, last %zu of %zu lines:\n", lines.size() - from,
                 lines.size());
    for (size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "  %s\n", lines[i].c_str());
    std::fprintf(stderr, "peer files (receiver.log among them) kept in %s\n", dir_.c_str());
  }
  std::string dir_;
  Morvia::GContent* content_ = nullptr;
  Morvia::ComPtr<Morvia::IWdNUnknown> tee_;
  Morvia::ComPtr<Morvia::IVideoInput> tee_input_;
  Morvia::ComPtr<Morvia::IVideoTeeOutput> tee_output_;
  Morvia::ComPtr<frame_counter> counter_;
  std::FILE* md5_file_ = nullptr;
};

TEST_F(PlayerPeer, MirroredClipIsDecodedIntoFfmpegsFrames) {
  const std::string a = dir_ + "/a.h264", b = dir_ + "/b.h264", clip = dir_ + "/clip.h264";
  for (const auto& [size, out] : {std::pair{"320x180", a}, std::pair{"640x360", b}})
    ASSERT_EQ(run_command({"ffmpeg",
                           "-loglevel",
                           "error",
                           "-f",
                           "lavfi",
                           "-i",
                           std::string("testsrc2=size=") + size + ":rate=30",
                           "-frames:v",
                           "30",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:v",
                           "libx264",
                           "-bf",
                           "0",
                           "-g",
                           "10",
                           "-f",
                           "h264",
                           out},
                          60000),
              0);
  ASSERT_EQ(run_command({"sh", "-c", "cat " + a + " " + b + " > " + clip}, 10000), 0);
  std::string ffmpeg_out;
  ASSERT_EQ(run_command({"sh", "-c",
                         "ffmpeg -v error -i " + clip + " -autoscale 0 -f framemd5 - 2>/dev/null"},
                        60000, &ffmpeg_out),
            0);
  const auto oracle = md5_column(ffmpeg_out);
  ASSERT_EQ(oracle.size(), 60u);
  setenv("BEAMDOCK_KEY_MODULE", BD_KEY_MODULE, 1);
  setenv("BEAMDOCK_AUDIO_DEVICE", "null", 1);
  server_harness harness;
  ASSERT_TRUE(harness.start(options()));
  std::string out;
  // Sent at the clip's own rate, as a device mirrors.
  EXPECT_EQ(
      run_command({BD_SENDER, "127.0.0.1", "50000", clip, "--mirror-port", "7100", "--fps", "30"},
                  30000, &out),
      0)
      << out;
  EXPECT_TRUE(harness.wait_for(k_srv_mirror_closed));
  // The last frame is always delivered; frames that arrive while one is drawn may be skipped
  // (on a loaded machine even the first).
  for (int i = 0; i < 100; ++i) {
    auto got = md5_column(read_text(dir_ + "/frames.md5"));
    if (!got.empty() && got.back() == oracle.back()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  harness.stop();
  const auto got = md5_column(read_text(dir_ + "/frames.md5"));
  ASSERT_FALSE(got.empty());
  // The stream starts with its first group of pictures.
  EXPECT_NE(std::find(oracle.begin(), oracle.begin() + 10, got.front()), oracle.begin() + 10);
  EXPECT_EQ(got.back(), oracle.back());
  size_t j = 0;
  for (const auto& m : got) {
    while (j < oracle.size() && oracle[j] != m) ++j;
    ASSERT_LT(j, oracle.size()) << "a frame that is not among ffmpeg's, in order";
  }
  EXPECT_GT(got.size(), 20u);
}

// Signal-to-noise ratio in dB of `got` against want[from, to), got shifted by `at`.
double snr_db(const std::vector<int16_t>& want, const std::vector<int16_t>& got, size_t from,
              size_t to, long at) {
  double signal = 0, noise = 0;
  for (size_t i = from; i < to; ++i) {
    const long k = long(i) + at;
    if (k < 0 || size_t(k) >= got.size()) return -1;
    signal += double(want[i]) * want[i];
    const double d = double(want[i]) - got[size_t(k)];
    noise += d * d;
  }
  return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

// True once the receiver's log, from byte `from` on, holds a connection of the AirTunes port
// answered and closed: PulseAudio's RAOP sink asks its OPTIONS on a connection of its own when
// it loads, and that connection holds no session and reports nothing else.
bool sink_options_exchange_over(const std::string& log, size_t from) {
  const std::string text = read_text(log);
  if (text.size() <= from) return false;
  const size_t answered = text.find("airtune server response: ", from);
  return answered != std::string::npos &&
         text.find("airtune server on close: ", answered) != std::string::npos;
}

// Points the audio device of the receiver started next at a WAV file of this attempt's own (the
// device numbers a second session on one path), and returns that file.
std::string play_attempt_into(const std::string& played, int attempt) {
  std::string file = played + ".attempt" + std::to_string(attempt + 1) + ".wav";
  setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + file).c_str(), 1);
  return file;
}

size_t file_size_or_zero(const std::string& path) {
  std::error_code none_yet;
  const uintmax_t size = fs::file_size(path, none_yet);
  return none_yet ? 0 : size_t(size);
}

// A PulseAudio daemon of its own in `pulse_dir` (nothing of an earlier one's state) with a RAOP
// sink (ALAC over UDP, no encryption) aimed at the running servers, once the sink's OPTIONS
// exchange is over (playing into it before that trips an assertion of the sink); null when the
// daemon ended meanwhile. `log_from`: the receiver's log size before the daemon started;
// `no_connection_left`: whether the receiver holds no connection of the sink's any more.
std::unique_ptr<bd_test::PulseDaemon> raop_sink_when(
    const std::function<bool()>& no_connection_left, const std::string& log_path,
    const std::string& pulse_dir, size_t log_from) {
  fs::create_directories(pulse_dir);
  if (const char* config = std::getenv("XDG_CONFIG_HOME"))
    fs::remove_all(fs::path(config) / "pulse");
  auto pulse = std::make_unique<bd_test::PulseDaemon>(
      pulse_dir, "load-module module-null-sink sink_name=nullsink\nset-default-sink nullsink\n");
  EXPECT_TRUE(pulse->Start()) << "PulseAudio never answered; see " << pulse->log_path();
  const bool loaded =
      run_command({"pactl", "load-module", "module-raop-sink", "server=127.0.0.1:50000",
                   "sink_name=raop", "protocol=UDP", "encryption=none", "codec=ALAC"},
                  10000) == 0;
  EXPECT_TRUE(loaded || pulse->Wait(3000) != -1) << "the RAOP sink did not load";
  // Its OPTIONS exchange must be over before playing: answered, and its connection gone.
  bool ready = false;
  for (int i = 0; loaded && i < 300 && !ready; ++i) {
    ready = sink_options_exchange_over(log_path, log_from) && no_connection_left();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (loaded && pulse->Wait(0) == -1) {
    EXPECT_TRUE(ready) << "the RAOP sink never asked its OPTIONS";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!ready || !pulse->Answers()) return nullptr;
  return pulse;
}

// The same for servers in this process.
std::unique_ptr<bd_test::PulseDaemon> raop_sink_for(server_harness& harness,
                                                    const std::string& log_path,
                                                    const std::string& pulse_dir, size_t log_from) {
  return raop_sink_when([&] { return harness.airtunes_connections() == 0; }, log_path, pulse_dir,
                        log_from);
}

// Plays `wav` through PulseAudio's RAOP sink into the servers and leaves what the player played
// in `played` (a paced WAV device).
void play_through_raop(PlayerPeer& t, const std::string& wav, const std::string& played,
                       int paplay_timeout_ms) {
  const std::string& dir = t.dir();
  // PulseAudio's RAOP sink now and then aborts on a race of its own while it is set up or right
  // after RECORD ("Assertion 'pollfd' failed"); such a run is repeated with a clean daemon and
  // receiver. Each attempt plays into a file of its own (the device numbers the later sessions
  // of a path); the one that played becomes `played`.
  const server_harness::options options = t.options();
  for (int attempt = 0; attempt < bd_test::kRaopSinkAttempts; ++attempt) {
    bd_test::PauseBeforeRaopAttempt(attempt);
    const std::string file = play_attempt_into(played, attempt);
    const size_t log_from = file_size_or_zero(options.log_path);
    server_harness harness;
    ASSERT_TRUE(harness.start(options));
    auto pulse = raop_sink_for(harness, options.log_path,
                               dir + "/pulse" + std::to_string(attempt + 1), log_from);
    if (::testing::Test::HasFatalFailure()) return;
    const int rc = pulse ? run_command({"paplay", "-d", "raop", wav}, paplay_timeout_ms) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool pulse_died = rc != 0 && pulse && pulse->Wait(3000) != -1;
    pulse.reset();
    harness.stop();  // closes the player and with it the WAV file
    if (rc == 0) {
      fs::rename(file, played);
      break;
    }
    std::fprintf(stderr, "paplay failed during attempt %d (pulseaudio %s); starting again\n",
                 attempt + 1, pulse_died ? "aborted" : "refused it");
  }
}

// `wav` behind `pad` silent samples of its own rate, resampled to the device's 48 kHz the way
// ffmpeg resamples it, interleaved stereo.
std::vector<int16_t> resampled_48k(const std::string& wav, int pad) {
  const std::string raw = wav + ".48k.raw";
  EXPECT_EQ(
      run_command({"ffmpeg", "-v", "error", "-y", "-i", wav, "-af",
                   "adelay=" + std::to_string(pad) + "S:all=1", "-ar", "48000", "-f", "s16le", raw},
                  120000),
      0);
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(raw);
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The player resamples from the first sample the sender gave it, and the sender may start its
// stream anywhere in its packets (PulseAudio's sink does on a loaded machine): the played samples
// then lie between ffmpeg's, and a quarter of a sample off, noise matches only to about 14 dB.
// A stream start moved by one 44.1 kHz sample moves the 48 kHz grid by 160/147 of a sample, so
// pad = 34 * k (mod 147) silent samples in front give the grid offset k / 147. Of ffmpeg's
// resamplings at such offsets this answers the first that `score` (a match against the played
// samples) rates `enough`, else the best: seven offsets spread over a sample, 0 first (one lies
// within 0.08 of a sample of any offset), then with `exact` the best one's neighbours, halving
// the step down to 1/147.
std::vector<int16_t> reference_at_players_offset(
    const std::string& wav, double enough, bool exact,
    const std::function<double(const std::vector<int16_t>&)>& score) {
  std::vector<int16_t> best;
  double best_score = -1e9;
  int best_k = 0;
  auto consider = [&](int k) {
    if (best_score >= enough) return;
    std::vector<int16_t> ref = resampled_48k(wav, int(34L * k % 147));
    const double s = score(ref);
    if (s > best_score) {
      best_score = s;
      best_k = k;
      best = std::move(ref);
    }
  };
  for (int k = 0; k < 147; k += 21) consider(k);
  for (int step = 8; exact && step >= 1; step /= 2) {
    const int from = best_k;
    for (int k : {from - step, from + step}) consider((k + 147) % 147);
  }
  return best;
}

TEST_F(PlayerPeer, PulseAudioRaopSinkIsHeardOnTheDevice) {
  const std::string wav = dir_ + "/test.wav", played = dir_ + "/played.wav";
  ASSERT_EQ(run_command({"sh", "-c",
                         "sox -n -r 44100 -c 2 -b 16 " + dir_ + "/s.wav trim 0 1 && sox -n -r " +
                             "44100 -c 2 -b 16 " + dir_ + "/t.wav synth 2 sine 440 sine 660 " +
                             "gain -6 && sox " + dir_ + "/s.wav " + dir_ + "/t.wav " + dir_ +
                             "/s.wav " + dir_ + "/s.wav " + dir_ + "/s.wav " + wav},
                        20000),
            0);
  play_through_raop(*this, wav, played, 25000);
  if (HasFatalFailure()) return;
  const std::vector<int16_t> got = bd_air::test::wav_samples(played);
  // The tone's onset in each (the silence around it carries sox's dither, and how much of the
  // leading silence is heard depends on when playout started).
  const auto onset = [](const std::vector<int16_t>& s) {
    size_t i = 0;
    while (i < s.size() && std::abs(int(s[i])) <= 1000) ++i;
    return i;
  };
  const size_t got_start = onset(got);
  ASSERT_LT(got_start, got.size()) << "nothing was heard";
  // The tone (2 s) at the best alignment near the onsets; the silence behind it covers what the
  // sender's closing FLUSH discards (the player holds the 2 s of delay the sender asks for).
  const auto tone_match = [&](const std::vector<int16_t>& want) {
    const size_t want_start = onset(want), tone_end = want_start + 2 * 48000 * 2;
    if (tone_end > want.size()) return -1.0;
    double best = -1;
    for (long shift = -16; shift <= 16; shift += 2)
      best = std::max(best, snr_db(want, got, want_start, tone_end,
                                   long(got_start) - long(want_start) + shift));
    return best;
  };
  const double best = tone_match(reference_at_players_offset(wav, 60, true, tone_match));
  EXPECT_GE(best, 60.0);
}

// A minute of noise through the RAOP sink (3 s of silence behind it for the closing FLUSH): every 100 ms of it must come out at the same lag
// behind the input. Silence inserted while packets wait (a playout that restarts its
// prebuffering) shows as a lag step; one of 10 ms or more fails. Run several times, as such
// steps came in some runs only.
class PlayerPeerMinute : public PlayerPeer, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerPeerMinute, RaopSinkMinuteKeepsOneLag) {
  const std::string wav = dir_ + "/minute.wav", played = dir_ + "/played.wav";
  ASSERT_EQ(run_command({"sh", "-c",
                         "cd " + dir_ + " && sox -n -r 44100 -c 2 -b 16 s.wav trim 0 1 && " +
                             "sox -n -r 44100 -c 2 -b 16 n.wav synth 60 pinknoise gain -8 && " +
                             "sox s.wav n.wav s.wav s.wav s.wav " + wav},
                        60000),
            0);
  play_through_raop(*this, wav, played, 90000);
  if (HasFatalFailure()) return;
  const std::vector<int16_t> got = bd_air::test::wav_samples(played);
  ASSERT_GT(got.size(), 48000u * 2 * 60) << "the minute was not heard";

  // Windows of 20 ms every 100 ms over the noise, leaving 0.5 s at either end.
  constexpr long kWindow = 960 * 2, kStep = 4800 * 2;
  const long noise_start = 48000 * 2 * 1 + 48000, noise_end = 48000 * 2 * 61 - 48000;
  // Where the noise sets in.
  const auto onset = [](const std::vector<int16_t>& v) {
    long i = 0;
    while (i < long(v.size()) && std::abs(int(v[size_t(i)])) <= 2000) ++i;
    return i & ~1L;
  };
  // The first window's best match within 100 ms of the onsets' distance, and its lag.
  const auto first_match = [&](const std::vector<int16_t>& want, long* at) {
    const long guess = onset(got) - onset(want);
    double best = -1;
    for (long lag = guess - 9600; lag <= guess + 9600; lag += 2) {
      const double v = snr_db(want, got, size_t(noise_start), size_t(noise_start + kWindow), lag);
      if (v > best) {
        best = v;
        if (at) *at = lag;
      }
    }
    return best;
  };
  const std::vector<int16_t> want = reference_at_players_offset(
      wav, 30, false, [&](const std::vector<int16_t>& w) { return first_match(w, nullptr); });
  ASSERT_GT(want.size(), 48000u * 2 * 63);
  // A window matches at a lag when the output there is the input to 15 dB or better (noise at
  // any other lag gives about 0 dB).
  auto matches = [&](long from, long lag) {
    return snr_db(want, got, size_t(from), size_t(from + kWindow), lag) >= 15;
  };
  auto search = [&](long from, long lo, long hi) -> long {
    for (long lag = lo; lag <= hi; lag += 2)
      if (matches(from, lag)) return lag;
    return LONG_MIN;
  };
  long lag = LONG_MIN;
  ASSERT_GE(first_match(want, &lag), 15.0) << "the input was not found in the output";
  std::vector<std::string> steps;
  int unmatched = 0;
  for (long from = noise_start + kStep; from + kWindow <= noise_end; from += kStep) {
    if (matches(from, lag)) continue;
    const long found = search(from, lag - 48000 * 2, lag + 48000 * 2);
    if (found == LONG_MIN) {
      ++unmatched;  // a window that holds a gap matches nowhere
      continue;
    }
    if (std::abs(found - lag) >= 960)  // 10 ms of stereo samples
      steps.push_back("at " + std::to_string((from - noise_start) / 96) +
                      " ms of the noise: " + std::to_string((found - lag) / 96) + " ms");
    lag = found;
  }
  std::string all;
  for (const std::string& step : steps) all += step + "\n";
  EXPECT_TRUE(steps.empty()) << "lag steps:\n" << all;
  EXPECT_LE(unmatched, 3);
}

INSTANTIATE_TEST_SUITE_P(Runs, PlayerPeerMinute, ::testing::Range(0, 3));

// ---- Cases that set iptables rules: a network namespace of their own ----

// A network namespace made for the test holds its loopback and nothing else; the host's holds
// more.
bool in_own_network_namespace() {
  struct if_nameindex* all = if_nameindex();
  if (!all) return false;
  bool only_loopback = true;
  for (const struct if_nameindex* i = all; i->if_index != 0; ++i)
    only_loopback = only_loopback && std::strcmp(i->if_name, "lo") == 0;
  if_freenameindex(all);
  return only_loopback;
}

// Runs the current case again in a fresh network namespace with its loopback up; false when
// none can be made (no root or no unshare).
bool rerun_in_fresh_network_namespace() {
  constexpr const char* kMarker = "BD_PLAYER_PEER_NETNS";
  if (std::getenv(kMarker)) {
    ADD_FAILURE() << "the fresh network namespace holds more than its loopback";
    return true;
  }
  if (::geteuid() != 0 || run_command({"unshare", "-n", "true"}, 10000) != 0) return false;
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string out;
  setenv(kMarker, "1", 1);
  const int rc = run_command(
      {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"",
       std::string(self, size_t(n > 0 ? n : 0)),
       std::string(info->test_suite_name()) + "." + info->name()},
      900000, &out);
  unsetenv(kMarker);
  std::printf("%s", out.c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos);
  return true;
}

#define IN_OWN_NETWORK_NAMESPACE()                                               \
  if (!in_own_network_namespace()) {                                             \
    if (!rerun_in_fresh_network_namespace())                                     \
      GTEST_SKIP() << "needs a network namespace of its own (root and unshare)"; \
    return;                                                                      \
  }

int iptables(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{"iptables-legacy"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, 10000, out);
}

// An iptables match for the loopback's UDP datagrams of one RTP payload type (marker bit aside).
std::vector<std::string> rtp_type_match(int payload_type) {
  char u32[64];
  std::snprintf(u32, sizeof u32, "0>>22&0x3C@8>>16&0x7F=0x%02X", payload_type);
  return {"INPUT", "-i", "lo", "-p", "udp", "-m", "u32", "--u32", u32};
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The UDP datagrams that crossed the loopback (a capture by dumpcap, read back with tshark): what
// the sender sent and when, as nobody in the receiver saw it.
struct udp_datagram {
  double time;  // wall clock, s
  uint16_t port;
  std::vector<uint8_t> data;
  int rtp_type() const { return data.size() >= 12 ? data[1] & 0x7F : -1; }
  uint32_t word(size_t at) const {
    return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
           data[at + 3];
  }
};

class udp_capture {
 public:
  explicit udp_capture(std::string file) : file_(std::move(file)) {}
  bool start() {
    if (!dumpcap_.start({"dumpcap", "-q", "-i", "lo", "-f", "udp", "-w", file_}, file_ + ".log"))
      return false;
    for (int i = 0; i < 500 && file_size_or_zero(file_) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the header comes first
    return file_size_or_zero(file_) > 0;
  }
  std::vector<udp_datagram> stop() {
    dumpcap_.stop();
    std::string out;
    run_command({"tshark", "-r", file_, "-T", "fields", "-e", "frame.time_epoch", "-e",
                 "udp.dstport", "-e", "udp.payload"},
                120000, &out);
    std::vector<udp_datagram> all;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      udp_datagram d;
      std::string hex;
      if (!(fields >> d.time >> d.port >> hex)) continue;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        d.data.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
      all.push_back(std::move(d));
    }
    return all;
  }

 private:
  std::string file_;
  peer_process dumpcap_;
};

// When the paced WAV device wrote each part of its file: it writes every 10 ms block as it plays
// it, so the file's growth dates the samples on the wall clock.
class wav_clock {
 public:
  explicit wav_clock(std::string path) : path_(std::move(path)) {
    poller_ = std::thread([this] {
      size_t last = 0;
      while (!stop_.load()) {
        const size_t size = file_size_or_zero(path_);
        if (size > 44 && size != last) {
          // The samples before the file's end cannot have been played later than now.
          const double start = wall_seconds() - double((size - 44) / 4) / 48000;
          std::lock_guard<std::mutex> hold(lock_);
          start_ = std::min(start_, start);
          last = size;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~wav_clock() { stop(); }
  void stop() {
    stop_.store(true);
    if (poller_.joinable()) poller_.join();
  }
  // Wall clock (s) of output frame `frame`, and the frame that played at wall clock `t`.
  double time_of(size_t frame) {
    std::lock_guard<std::mutex> hold(lock_);
    return start_ + double(frame) / 48000;
  }
  size_t frame_at(double t) {
    std::lock_guard<std::mutex> hold(lock_);
    return t <= start_ ? 0 : size_t((t - start_) * 48000);
  }

 private:
  std::string path_;
  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  double start_ = 1e300;
};

// Each session's audio packets, by the data port it went to.
std::map<uint16_t, std::vector<const udp_datagram*>> audio_by_port(
    const std::vector<udp_datagram>& sent) {
  std::map<uint16_t, std::vector<const udp_datagram*>> audio;
  for (const udp_datagram& d : sent)
    if (d.rtp_type() == 96) audio[d.port].push_back(&d);
  return audio;
}

// When the first sound of each stretch of one session's packets came (wall clock, s): a pause of
// the sender's longer than 0.3 s parts stretches, and a stretch without sound has none.
std::vector<double> first_sounds(const std::vector<const udp_datagram*>& packets) {
  std::vector<double> sounds;
  bool found = false;  // in the stretch at hand
  double last = -1;
  for (const udp_datagram* p : packets) {
    if (last >= 0 && p->time - last > 0.3) found = false;
    last = p->time;
    std::vector<int16_t> samples;
    if (found || !bd_air::test::decode_uncompressed_alac(
                     std::vector<uint8_t>(p->data.begin() + 12, p->data.end()), samples))
      continue;
    for (size_t i = 0; i < samples.size() && !found; i += 2)
      if (std::abs(int(samples[i])) > 1000) {
        sounds.push_back(p->time + double(i / 2) / 44100);
        found = true;
      }
  }
  return sounds;
}

// The delay the last sync packet sent between `from` and `to` asked for (s), -1 without one.
double asked_delay(const std::vector<udp_datagram>& sent, double from, double to) {
  double asked = -1;
  for (const udp_datagram& s : sent)
    if (s.rtp_type() == 84 && s.data.size() >= 20 && s.time > from && s.time < to)
      asked = double(int32_t(s.word(16) - s.word(4))) / 44100;
  return asked;
}

// How long after `sound_at` the device first played a sample above 1000, -1 when it never did.
double heard_after(wav_clock& clock, const std::vector<int16_t>& out, double sound_at) {
  size_t frame = clock.frame_at(sound_at);
  while (frame < out.size() / 2 && std::abs(int(out[2 * frame])) <= 1000) ++frame;
  return frame < out.size() / 2 ? clock.time_of(frame) - sound_at : -1;
}

// One session's beeps as the receiver sounded them: its data port, the delay its sync packets
// asked for (s, -1 without one), and how long after its packet came each beep was heard (-1:
// never), one for each stretch with sound.
struct session_beeps {
  uint16_t port = 0;
  double asked = -1;
  std::vector<double> heard;
};

// `count` sessions of PulseAudio's RAOP sink, a daemon of its own each, into one receiver whose
// device plays into one file, as a capture of the loopback and the device's clock measure them.
// `play` plays one session into the sink, given the attempt and the receiver's log with the byte
// the session starts at, and says whether it played through (else another session is made).
// The firewall's rules with their counts go to `rules`.
std::vector<session_beeps> beep_sessions(
    PlayerPeer& t, int count,
    const std::function<bool(int attempt, const std::string& log, size_t log_from)>& play,
    std::string* rules) {
  const std::string played = t.dir() + "/played.wav";
  setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + played).c_str(), 1);
  const server_harness::options options = t.options();
  server_harness harness;  // one receiver, one output file for all sessions
  wav_clock clock(played);
  udp_capture capture(t.dir() + "/udp.pcapng");
  if (!harness.start(options) || !capture.start()) {
    ADD_FAILURE() << "no receiver or no capture";
    return {};
  }
  int sessions = 0;
  for (int attempt = 0; sessions < count && attempt < count + 8; ++attempt) {
    const size_t log_from = file_size_or_zero(options.log_path);
    auto pulse = raop_sink_for(harness, options.log_path,
                               t.dir() + "/pulse" + std::to_string(attempt + 1), log_from);
    if (::testing::Test::HasFatalFailure()) return {};
    const bool through = pulse && play(attempt, options.log_path, log_from);
    if (through) {
      ++sessions;
    } else {
      std::fprintf(stderr, "attempt %d did not play through (pulseaudio %s); another session\n",
                   attempt + 1, pulse && pulse->Wait(3000) != -1 ? "aborted" : "went on");
    }
    pulse.reset();
    bd_test::PauseBeforeRaopAttempt(through ? 0 : 1);
  }
  EXPECT_EQ(sessions, count);
  const std::vector<udp_datagram> sent = capture.stop();
  clock.stop();
  harness.stop();
  const std::vector<int16_t> out = bd_air::test::wav_samples(played);
  iptables({"-L", "INPUT", "-v", "-n", "-x"}, rules);
  std::vector<session_beeps> all;
  for (const auto& [port, packets] : audio_by_port(sent)) {
    // A later session may get a data port an earlier one had: a session's packets are never
    // 5 s apart, two sessions' on one port are.
    for (size_t from = 0, to; from < packets.size(); from = to) {
      to = from + 1;
      while (to < packets.size() && packets[to]->time - packets[to - 1]->time < 5) ++to;
      const std::vector<const udp_datagram*> session(packets.begin() + long(from),
                                                     packets.begin() + long(to));
      session_beeps b;
      b.port = port;
      b.asked = asked_delay(sent, session.front()->time, session.back()->time);
      for (const double at : first_sounds(session)) b.heard.push_back(heard_after(clock, out, at));
      all.push_back(b);
    }
  }
  return all;
}

// With PulseAudio's first sync packet of each session dropped (an iptables rule whose quota takes
// exactly one), the receiver learns the sender's delay only from the next one, a second later:
// the first sound must still come that delay after its packet arrived, in each of ten sessions,
// as a capture of the loopback and the device's clock measure it.
TEST_F(PlayerPeer, LostFirstSyncPacketStillPlaysAtTheSendersDelay) {
  IN_OWN_NETWORK_NAMESPACE();
  const std::string wav = dir_ + "/beep.wav";
  // Silence, a beep, and silence for the delay the receiver holds (the sink's FLUSH at its idle
  // end takes what is still held).
  ASSERT_EQ(run_command({"sh", "-c",
                         "cd " + dir_ + " && sox -n -r 44100 -c 2 -b 16 a.wav trim 0 0.3 && " +
                             "sox -n -r 44100 -c 2 -b 16 b.wav synth 0.4 sine 523 gain -6 && " +
                             "sox -n -r 44100 -c 2 -b 16 c.wav trim 0 2.6 && sox a.wav b.wav " +
                             "c.wav " + wav},
                        20000),
            0);
  std::vector<std::string> drop_first_sync = rtp_type_match(84);
  for (const char* a : {"-m", "quota", "--quota", "48", "-j", "DROP"}) drop_first_sync.push_back(a);
  constexpr int kSessions = 10;
  std::string rules;
  const std::vector<session_beeps> sessions = beep_sessions(
      *this, kSessions,
      [&](int attempt, const std::string&, size_t) {
        // A fresh quota for each session's first sync packet.
        std::vector<std::string> rule = drop_first_sync;
        rule.insert(rule.begin(), "-D");
        if (attempt > 0) {
          EXPECT_EQ(iptables(rule), 0);
        }
        rule[0] = "-I";
        EXPECT_EQ(iptables(rule), 0);
        return run_command({"paplay", "-d", "raop", wav}, 25000) == 0;
      },
      &rules);
  if (HasFatalFailure()) return;
  int measured = 0;
  std::string report;
  for (const session_beeps& b : sessions) {
    if (b.heard.empty()) continue;  // a session that ended before its beep
    ASSERT_GT(b.asked, 0) << "no sync packet came in the session of port " << b.port;
    ASSERT_GE(b.heard[0], 0) << "the beep of port " << b.port << " was never heard";
    report += "port " + std::to_string(b.port) + ": heard " + std::to_string(b.heard[0]) +
              " s after it came, asked " + std::to_string(b.asked) + " s\n";
    EXPECT_NEAR(b.heard[0], b.asked, 0.05) << "port " << b.port;
    ++measured;
  }
  std::printf("%s%s", report.c_str(), rules.c_str());
  EXPECT_GE(measured, kSessions) << report;
}

// How often `text` stands in the log from byte `from` on.
int log_count(const std::string& log, size_t from, const std::string& text) {
  const std::string all = read_text(log);
  int n = 0;
  for (size_t at = all.find(text, from); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Waits (bounded by `ms`) until `text` stands `n` times in the log from byte `from` on.
bool wait_for_log(const std::string& log, size_t from, const std::string& text, int n, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (log_count(log, from, text) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// PulseAudio's sink marks the first sync packet of each stretch it sends (a session's start, and
// each resume after the FLUSH it sends when it goes idle); here every such packet is dropped.
// Each session plays a short stretch that the sink flushes before any sync packet came, then a
// beep after a pause, and after another pause a second beep (the stretch before it had sync
// packets): each beep sounds the sender's delay after it came, in each of ten sessions. A pause is
// no stream that came late.
TEST_F(PlayerPeer, WhatFollowsAPauseSoundsAtTheSendersDelayWithoutItsSyncPacket) {
  IN_OWN_NETWORK_NAMESPACE();
  const std::string beep = dir_ + "/beep.wav", start = dir_ + "/start.wav";
  // The beep as in the lost first sync case; the short stretch is silence.
  ASSERT_EQ(
      run_command({"sh", "-c",
                   "cd " + dir_ + " && sox -n -r 44100 -c 2 -b 16 a.wav trim 0 0.3 && " +
                       "sox -n -r 44100 -c 2 -b 16 b.wav synth 0.4 sine 523 gain -6 && " +
                       "sox -n -r 44100 -c 2 -b 16 c.wav trim 0 2.6 && sox a.wav b.wav " +
                       "c.wav " + beep + " && sox -n -r 44100 -c 2 -b 16 " + start + " trim 0 0.4"},
                  20000),
      0);
  std::vector<std::string> drop_marked_syncs = {
      "-I", "INPUT", "-i", "lo", "-p", "udp", "-m", "u32", "--u32", "0>>22&0x3C@8>>16=0x90D4",
      "-j", "DROP"};
  ASSERT_EQ(iptables(drop_marked_syncs), 0);
  constexpr int kSessions = 10;
  std::string rules;
  const std::vector<session_beeps> sessions = beep_sessions(
      *this, kSessions,
      [&](int, const std::string& log, size_t log_from) {
        // Each stretch ends with the sink's FLUSH; the next one starts a second after it.
        int flushes = 0;
        for (const std::string& wav : {start, beep, beep}) {
          if (flushes > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
          if (run_command({"paplay", "-d", "raop", wav}, 25000) != 0 ||
              !wait_for_log(log, log_from, "the sender flushed", ++flushes, 20000))
            return false;
        }
        return true;
      },
      &rules);
  if (HasFatalFailure()) return;
  int measured = 0;
  std::string report;
  for (const session_beeps& b : sessions) {
    if (b.heard.size() != 2) continue;  // a session that did not play through
    ASSERT_GT(b.asked, 0) << "no sync packet came in the session of port " << b.port;
    for (size_t i = 0; i < b.heard.size(); ++i) {
      const char* stretch = i == 0 ? "after a flush before any sync" : "after a resume";
      report += "port " + std::to_string(b.port) + ", " + stretch + ": heard " +
                std::to_string(b.heard[i]) + " s after it came, asked " + std::to_string(b.asked) +
                " s\n";
      EXPECT_NEAR(b.heard[i], b.asked, 0.05) << "port " << b.port << ", " << stretch;
      ++measured;
    }
  }
  std::printf("%s%s", report.c_str(), rules.c_str());
  EXPECT_GE(measured, 2 * kSessions) << report;
  EXPECT_EQ(read_text(options().log_path).find("ran dry"), std::string::npos)
      << "a pause was taken for a late stream";
}

// The left channel of every audio packet a capture holds, in sequence order from the first one
// sent on (the sender's uncompressed ALAC frames; its numbers may wrap past 65535).
std::vector<int16_t> sent_left_channel(const std::vector<udp_datagram>& sent) {
  std::map<uint16_t, const udp_datagram*> by_sequence;
  int first = -1;
  for (const udp_datagram& d : sent)
    if (d.rtp_type() == 96) {
      const uint16_t sequence = uint16_t(d.data[2] << 8 | d.data[3]);
      if (first < 0) first = sequence;
      by_sequence[uint16_t(sequence - first)] = &d;
    }
  std::vector<int16_t> left;
  for (const auto& [sequence, d] : by_sequence) {
    std::vector<int16_t> samples;
    if (!bd_air::test::decode_uncompressed_alac(
            std::vector<uint8_t>(d->data.begin() + 12, d->data.end()), samples))
      continue;
    for (size_t i = 0; i < samples.size(); i += 2) left.push_back(samples[i]);
  }
  return left;
}

// Silence (runs longer than 5 ms below the dither's level) between the first and the last sound
// of `left`, in samples of `rate`.
size_t inner_silence(const std::vector<int16_t>& left, int rate, size_t* sound) {
  const auto quiet = [](int16_t v) { return std::abs(int(v)) < 64; };
  size_t first = left.size(), last = 0;
  for (size_t i = 0; i < left.size(); ++i)
    if (!quiet(left[i])) {
      first = std::min(first, i);
      last = i;
    }
  size_t silent = 0, run = 0;
  for (size_t i = first; i < last; ++i) {
    run = quiet(left[i]) ? run + 1 : 0;
    if (run == size_t(rate / 200))
      silent += run;
    else if (run > size_t(rate / 200))
      ++silent;
  }
  *sound = last > first ? last - first : 0;
  return silent;
}

// Whether a 16-bit WAV file holds a sample above 1000 yet.
bool wav_has_sound(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t i = 44; i + 1 < bytes.size(); i += 2)
    if (std::abs(int(int16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8))) > 1000) return true;
  return false;
}

// The longest time between two audio packets the sender sent, in s.
double longest_sender_pause(const std::vector<udp_datagram>& sent) {
  double last = 0, longest = 0;
  for (const udp_datagram& d : sent)
    if (d.rtp_type() == 96) {
      if (last > 0) longest = std::max(longest, d.time - last);
      last = d.time;
    }
  return longest;
}

// 8 s of pink noise with 3 s of silence behind it, for the sink's FLUSH when it goes idle (it
// takes what is still held); true when sox made it.
bool make_noise_then_silence(const std::string& dir, const std::string& wav) {
  return run_command({"sh", "-c",
                      "cd " + dir + " && sox -n -r 44100 -c 2 -b 16 n.wav synth 8 pinknoise " +
                          "gain -8 && sox -n -r 44100 -c 2 -b 16 s.wav trim 0 3 && sox n.wav " +
                          "s.wav " + wav},
                     20000) == 0;
}

// What the device played into `file` is what the sender sent: as much sound from the first to
// the last, and `gap_ms` of silence of its own within it (within `tolerance_ms`, and the length
// within as much). Says what each held.
void expect_heard_as_sent(const std::vector<udp_datagram>& sent, const std::string& file,
                          double gap_ms = 0, double tolerance_ms = 5) {
  size_t sent_sound = 0, heard_sound = 0;
  const size_t sent_silence = inner_silence(sent_left_channel(sent), 44100, &sent_sound);
  std::vector<int16_t> out = bd_air::test::wav_samples(file), left;
  for (size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
  const size_t heard_silence = inner_silence(left, 48000, &heard_sound);
  std::printf("sent %.3f s with %.1f ms of silence, heard %.3f s with %.1f ms of silence\n",
              double(sent_sound) / 44100, double(sent_silence) / 44.1, double(heard_sound) / 48000,
              double(heard_silence) / 48);
  EXPECT_NEAR(double(heard_silence) / 48 - double(sent_silence) / 44.1, gap_ms, tolerance_ms);
  EXPECT_NEAR(double(heard_sound) / 48000, double(sent_sound) / 44100,
              std::max(tolerance_ms, 5.0) / 1000);
}

// How long after its packet came the last sound the sender sent was heard (s), -1 when never.
double last_sound_heard_after(const std::vector<udp_datagram>& sent, wav_clock& clock,
                              const std::vector<int16_t>& out) {
  double sent_at = -1;
  for (const udp_datagram& d : sent) {
    std::vector<int16_t> samples;
    if (d.rtp_type() != 96 || !bd_air::test::decode_uncompressed_alac(
                                  std::vector<uint8_t>(d.data.begin() + 12, d.data.end()), samples))
      continue;
    for (size_t i = 0; i < samples.size(); i += 2)
      if (std::abs(int(samples[i])) > 1000) sent_at = std::max(sent_at, d.time + double(i / 2) / 44100);
  }
  size_t frame = out.size() / 2;
  while (frame > 0 && std::abs(int(out[2 * (frame - 1)])) <= 1000) --frame;
  return sent_at < 0 || frame == 0 ? -1 : clock.time_of(frame - 1) - sent_at;
}

// The packets the firewall's counting rule (a u32 match) counted, -1 without one.
long counted_by_rule() {
  std::string rules;
  iptables({"-L", "INPUT", "-v", "-n", "-x"}, &rules);
  std::istringstream lines(rules);
  long counted = -1;
  for (std::string line; std::getline(lines, line);)
    if (line.find("u32") != std::string::npos) counted = std::strtol(line.c_str(), nullptr, 10);
  return counted;
}

// The sender pauses five times, 0.3 to 1.5 s (its daemon stopped and let go again), inside the
// 2 s the receiver holds: what comes out is what was sent, without a gap of its own, however late
// the packets came. Compared with the capture of what the sender sent (a sender that starves
// puts silence of its own into the stream), not with the file it played. On a busy machine the
// daemon may stay away longer than it was stopped; an attempt where it paused for more than the
// delay its sync packets ask, less 0.1 s for the device's 10 ms blocks and the receiver's own
// path, does not test the case and is made again (stopped for 1.9 s five times an attempt, the
// sender played through without a gap in 3 of 3 attempts; for 1.98 s, 1 of 2).
TEST_F(PlayerPeer, SenderPausingInsideTheDelayPlaysWithoutInsertedSilence) {
  IN_OWN_NETWORK_NAMESPACE();
  const std::string wav = dir_ + "/noise.wav", played = dir_ + "/played.wav";
  ASSERT_TRUE(make_noise_then_silence(dir_, wav));
  const server_harness::options options = this->options();
  std::vector<udp_datagram> sent;
  int pauses = 0;
  std::string log, file;
  for (int attempt = 0; attempt < bd_test::kRaopSinkAttempts && pauses == 0; ++attempt) {
    bd_test::PauseBeforeRaopAttempt(attempt);
    file = play_attempt_into(played, attempt);
    const size_t log_from = file_size_or_zero(options.log_path);
    server_harness harness;
    ASSERT_TRUE(harness.start(options));
    udp_capture capture(dir_ + "/udp" + std::to_string(attempt + 1) + ".pcapng");
    ASSERT_TRUE(capture.start());
    auto pulse = raop_sink_for(harness, options.log_path,
                               dir_ + "/pulse" + std::to_string(attempt + 1), log_from);
    if (HasFatalFailure()) return;
    peer_process paplay;
    int done = -1;
    if (pulse && paplay.start({"paplay", "-d", "raop", wav}, dir_ + "/paplay.log")) {
      // Pausing starts once the stream is heard.
      bool sounding = false;
      for (int i = 0; i < 600 && !sounding && paplay.wait(0) == -1; ++i) {
        sounding = wav_has_sound(file);
        if (!sounding) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (int i = 0; i < 5 && sounding && pulse->Wait(0) == -1; ++i) {
        ::kill(pulse->pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * (i + 1)));
        ::kill(pulse->pid(), SIGCONT);
        ++pauses;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      }
      done = paplay.wait(30000);
    }
    if (done != 0) pauses = 0;
    pulse.reset();
    sent = capture.stop();
    harness.stop();
    log = read_text(options.log_path).substr(log_from);
    const double longest = longest_sender_pause(sent), asked = asked_delay(sent, 0, 1e300);
    if (pauses > 0 && longest > asked - 0.1) {
      std::fprintf(stderr,
                   "the sender paused for %.3f s of the %.3f s it asked in attempt %d; "
                   "starting again\n",
                   longest, asked, attempt + 1);
      pauses = 0;
    } else if (pauses == 0) {
      std::fprintf(stderr, "the sink did not play through attempt %d; starting again\n",
                   attempt + 1);
    }
  }
  ASSERT_EQ(pauses, 5);
  // The pauses show in the capture.
  int late = 0;
  double last = 0;
  for (const udp_datagram& d : sent)
    if (d.rtp_type() == 96) {
      late += last > 0 && d.time - last > 0.25;
      last = d.time;
    }
  EXPECT_GE(late, 4) << "sender pauses seen on the loopback";
  expect_heard_as_sent(sent, file);
  EXPECT_EQ(log.find("ran dry"), std::string::npos) << "the receiver says it ran dry";
}

// Sums of the receiver's audio books in its log from byte `from` on: the packets that came, those
// played, those dropped (every "dropped" line's count, all places and causes) and those among
// them that were held when their stream ended.
struct audio_books {
  long arrived = -1, played = -1, dropped = 0, ended = 0;
  long host_dropped = 0;  // before they were read, so not among those that arrived
};
audio_books books_in_log(const std::string& log, size_t from) {
  audio_books b;
  const std::string text = read_text(log);
  std::istringstream in(text.size() > from ? text.substr(from) : std::string());
  auto number_after = [](const std::string& line, const std::string& key, long* out) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return false;
    *out = std::strtol(line.c_str() + at + key.size(), nullptr, 10);
    return true;
  };
  for (std::string line; std::getline(in, line);) {
    long n = 0;
    if (line.find("audio packets arrived") != std::string::npos &&
        number_after(line, "AirTunes audio: ", &n))
      b.arrived = std::max(b.arrived, 0L) + n;
    if (number_after(line, "this host dropped ", &n)) b.host_dropped += n;
    if (line.find("audio packets played") != std::string::npos &&
        number_after(line, "audio playout: ", &n))
      b.played = std::max(b.played, 0L) + n;
    const size_t dropped = line.find(" audio packets dropped in ");
    if (dropped != std::string::npos) {
      const size_t colon = line.rfind(": ", dropped);
      if (colon != std::string::npos)
        b.dropped += std::strtol(line.c_str() + colon + 2, nullptr, 10);
      if (number_after(line, "ended ", &n)) b.ended += n;
    }
  }
  return b;
}

// The sink closed mid-stream: its session ends and the receiver closes the player (as the
// application does when a session's connection closes) with the sender's delay, about 2 s of
// packets, still held. Every packet that came is played or counted as dropped by a cause: the
// books in the receiver's log balance, the packets they say came are those the loopback carried
// (counted by iptables), those they say played are what the device sounded, and the held ones
// count as ended.
TEST_F(PlayerPeer, SinkClosedMidStreamLeavesEveryPacketPlayedOrCounted) {
  IN_OWN_NETWORK_NAMESPACE();
  const std::string wav = dir_ + "/noise.wav", played = dir_ + "/played.wav";
  // Sound in every packet: what the device played shows in its output.
  ASSERT_EQ(run_command({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "8",
                         "pinknoise", "gain", "-8"},
                        20000),
            0);
  std::vector<std::string> count_audio = rtp_type_match(96);
  count_audio.insert(count_audio.begin(), "-A");
  ASSERT_EQ(iptables(count_audio), 0);
  const server_harness::options options = this->options();
  size_t log_from = 0;
  std::string file;
  bool closed = false;
  for (int attempt = 0; attempt < bd_test::kRaopSinkAttempts && !closed; ++attempt) {
    bd_test::PauseBeforeRaopAttempt(attempt);
    ASSERT_EQ(iptables({"-Z", "INPUT"}), 0);
    file = play_attempt_into(played, attempt);
    log_from = file_size_or_zero(options.log_path);
    server_harness harness;
    ASSERT_TRUE(harness.start(options));
    auto pulse = raop_sink_for(harness, options.log_path,
                               dir_ + "/pulse" + std::to_string(attempt + 1), log_from);
    if (HasFatalFailure()) return;
    peer_process paplay;
    if (pulse && paplay.start({"paplay", "-d", "raop", wav}, dir_ + "/paplay.log")) {
      // About a second and a half played, two seconds held.
      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
      if (pulse->Wait(0) == -1 && paplay.wait(0) == -1) {
        closed = run_command({"pactl", "unload-module", "module-raop-sink"}, 10000) == 0;
        EXPECT_TRUE(!closed || harness.wait_for(k_srv_airtune_closed, 1, 10000));
      }
    }
    harness.stop();  // closes the player at once, as the application does at a session's end
    paplay.stop();
    if (!closed)
      std::fprintf(stderr, "the sink did not play through attempt %d; starting again\n",
                   attempt + 1);
  }
  ASSERT_TRUE(closed);
  const long carried = counted_by_rule();
  const audio_books books = books_in_log(options.log_path, log_from);
  // What the device sounded: from the first to the last sample that is not the device's silence.
  const std::vector<int16_t> out = bd_air::test::wav_samples(file);
  size_t first = 0, last = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] != 0) {
      if (last == 0) first = i;
      last = i;
    }
  const double heard = double(last - first) / 2 / 48000 * 44100 / 352;
  std::printf("carried %ld, arrived %ld, played %ld (heard %.1f), dropped %ld (ended %ld)\n",
              carried, books.arrived, books.played, heard, books.dropped, books.ended);
  ASSERT_GT(carried, 300);
  // What the loopback carried was heard or counted. The tolerance: the packets decoded but not
  // yet sounded when the player closed, and a datagram still in flight when the session's media
  // ports closed.
  EXPECT_NEAR(double(carried), heard + double(books.dropped), 4.0);
  EXPECT_GE(books.ended, 100) << "the packets held for the sender's delay";
  // The receiver's own books balance, and agree with the loopback and the device.
  EXPECT_EQ(books.arrived, books.played + books.dropped);
  EXPECT_GE(carried, books.arrived);
  EXPECT_LE(carried, books.arrived + 3);
  EXPECT_NEAR(double(books.played), heard, 3.0);
}

// The receiver stops (SIGSTOP, as a busy host may hold it) while the sender goes on in time,
// under the sender's 2 s of delay. Stopped for a second, the kernel keeps what comes meanwhile;
// the device (a card with 200 ms queued) played silence for the rest of the stop, as a card that
// runs out does, and the receiver skips as much of what it held: what follows is heard at the
// sender's delay again, and the sound from first to last is as long as sent. Stopped for 5 s,
// past the delay and past what the kernel keeps (about 3.8 s here), the kernel drops the rest:
// the log says so while the session runs, and no line calls the silence a late stream with
// nothing lost. Either way the books take in what the kernel dropped: arrived and dropped by the
// host are what the loopback carried.
TEST_F(PlayerPeer, ReceiverStoppedPlaysWhatTheHostKeptAndSaysWhatItDropped) {
  IN_OWN_NETWORK_NAMESPACE();
  const std::string wav = dir_ + "/noise.wav";
  ASSERT_TRUE(make_noise_then_silence(dir_, wav));
  std::vector<std::string> count_audio = rtp_type_match(96);
  count_audio.insert(count_audio.begin(), "-A");
  ASSERT_EQ(iptables(count_audio), 0);
  setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  for (const int stop_ms : {1000, 5000}) {
    SCOPED_TRACE("stopped for " + std::to_string(stop_ms) + " ms");
    const bool past = stop_ms > 2000;
    std::vector<udp_datagram> sent;
    std::string log, file;
    std::unique_ptr<wav_clock> clock;
    bool stopped = false;
    for (int attempt = 0; attempt < bd_test::kRaopSinkAttempts && !stopped; ++attempt) {
      bd_test::PauseBeforeRaopAttempt(attempt);
      ASSERT_EQ(iptables({"-Z", "INPUT"}), 0);
      const std::string name = std::to_string(stop_ms) + "-" + std::to_string(attempt + 1);
      file = play_attempt_into(dir_ + "/played" + std::to_string(stop_ms) + ".wav", attempt);
      clock = std::make_unique<wav_clock>(file);
      log = dir_ + "/receiver" + name + ".log";
      peer_process receiver;
      ASSERT_TRUE(receiver.start({BD_SERVERS_PROGRAM, "--no-publish", "--log", log},
                                 dir_ + "/receiver.out"));
      ASSERT_TRUE(wait_for_log(log, 0, ", 50000, 1", 1, 60000)) << "the receiver never listened";
      udp_capture capture(dir_ + "/udp" + name + ".pcapng");
      ASSERT_TRUE(capture.start());
      auto pulse = raop_sink_when([] { return true; }, log, dir_ + "/pulse" + name, 0);
      if (HasFatalFailure()) return;
      peer_process paplay;
      bool sounding = false;
      if (pulse && paplay.start({"paplay", "-d", "raop", wav}, dir_ + "/paplay.log")) {
        for (int i = 0; i < 600 && !sounding && paplay.wait(0) == -1; ++i) {
          sounding = wav_has_sound(file);
          if (!sounding) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (sounding) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          ::kill(receiver.pid(), SIGSTOP);
          std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
          ::kill(receiver.pid(), SIGCONT);
        }
      }
      stopped = sounding && paplay.wait(60000) == 0 &&
                wait_for_log(log, 0, "the sender flushed", 1, 20000);
      pulse.reset();
      sent = capture.stop();
      // The session's books go to the log as it ends.
      ::kill(receiver.pid(), SIGTERM);
      EXPECT_NE(receiver.wait(30000), -1) << "the receiver did not end";
      // The sender kept time: no pause of its own while the receiver stood still.
      const double longest = longest_sender_pause(sent);
      if (stopped && longest > 0.5) {
        std::fprintf(stderr, "the sender paused for %.3f s in attempt %d; starting again\n",
                     longest, attempt + 1);
        stopped = false;
      } else if (!stopped) {
        std::fprintf(stderr, "the sink did not play through attempt %d; starting again\n",
                     attempt + 1);
      }
    }
    ASSERT_TRUE(stopped);
    const long carried = counted_by_rule();
    const audio_books books = books_in_log(log, 0);
    std::printf("stopped for %d ms: carried %ld, arrived %ld, dropped by this host %ld\n", stop_ms,
                carried, books.arrived, books.host_dropped);
    ASSERT_GT(carried, 900);
    // A datagram still on its way when the media ports closed is the only one unaccounted.
    EXPECT_GE(carried, books.arrived + books.host_dropped);
    EXPECT_LE(carried, books.arrived + books.host_dropped + 3);
    const std::string text = read_text(log);
    const size_t session_end = text.find("audio packets arrived");
    for (const char* said : {"nothing lost", "came late"})
      EXPECT_EQ(text.find(said), std::string::npos) << "the receiver says: " << said;
    clock->stop();
    if (!past) {
      const double asked = asked_delay(sent, 0, 1e300);
      const double heard = last_sound_heard_after(sent, *clock, bd_air::test::wav_samples(file));
      std::printf("the last sound was heard %.3f s after it came, asked %.3f s\n", heard, asked);
      EXPECT_NEAR(heard, asked, 0.05) << "after the stop, the sender's delay";
      expect_heard_as_sent(sent, file, stop_ms - 200, 30);
      EXPECT_NE(text.find("of sound skipped"), std::string::npos);
      EXPECT_EQ(books.host_dropped, 0) << "the kernel dropped packets of a one-second stop";
      EXPECT_EQ(text.find("ran dry"), std::string::npos);
      continue;
    }
    EXPECT_GT(books.host_dropped, 0) << "the kernel kept all of a 5 s stop";
    EXPECT_LT(text.find("audio packets dropped by this host"), session_end)
        << "the drops are said only when the session ends";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find("ran dry") != std::string::npos) {
        std::printf("%s\n", line.c_str());
        EXPECT_NE(line.find("dropped by this host"), std::string::npos) << line;
      }
  }
  unsetenv("XDG_CACHE_HOME");
}

TEST_F(PlayerPeer, CurlPhotoIsCachedPrivatelyThenShown) {
  const std::string jpg = dir_ + "/p.jpg";
  ASSERT_EQ(run_command({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc2=size=320x240", "-frames:v", "1", "-pix_fmt", "yuvj420p", jpg},
                        60000),
            0);
  std::string ffmpeg_out;
  ASSERT_EQ(run_command({"sh", "-c",
                         "ffmpeg -v error -i " + jpg + " -autoscale 0 -f framemd5 - 2>/dev/null"},
                        60000, &ffmpeg_out),
            0);
  const auto oracle = md5_column(ffmpeg_out);
  ASSERT_EQ(oracle.size(), 1u);
  setenv("BEAMDOCK_AUDIO_DEVICE", "null", 1);
  server_harness harness;
  ASSERT_TRUE(harness.start(options()));
  // A sender's photo session is one connection: what it caches, it shows.
  PhotoConnection sender;
  ASSERT_TRUE(sender.ok());
  EXPECT_EQ(sender.put("../../k1", "cacheOnly", read_text(jpg)), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counter_->frames(), 0u) << "cache only shows nothing";
  // One private file in the private folder, named by the program.
  const std::string cache = dir_ + "/cache";
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(cache)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files[0].filename().string().find("k1"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/k1.tmp"));
  EXPECT_EQ(sender.put("../../k1", "displayCached", ""), "HTTP/1.1 200 OK");
  for (int i = 0; i < 100 && counter_->frames() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  harness.stop();
  EXPECT_EQ(md5_column(read_text(dir_ + "/frames.md5")), oracle);
  // The player's close emptied the cache.
  EXPECT_TRUE(fs::is_empty(cache));
}

TEST_F(PlayerPeer, AirplayProtocolPlayRequestShowsTheBuiltInPicture) {
  const std::string prefix = BD_NPM_PREFIX;
  if (!fs::exists(prefix + "/node_modules/airplay-protocol/index.js")) {
    fs::create_directories(prefix);
    ASSERT_EQ(run_command({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error",
                           "--prefix", prefix, "airplay-protocol@2.0.2"},
                          180000),
              0);
  }
  setenv("NODE_PATH", (prefix + "/node_modules").c_str(), 1);
  setenv("BEAMDOCK_AUDIO_DEVICE", "null", 1);
  server_harness harness;
  ASSERT_TRUE(harness.start(options()));
  std::string output;
  EXPECT_EQ(run_command({"node", BD_CLIENT_SCRIPT, "7000"}, 30000, &output), 0) << output;
  EXPECT_NE(output.find("\"what\":\"done\""), std::string::npos) << output;
  for (int i = 0; i < 100 && counter_->frames() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  harness.stop();
  const std::string frames = read_text(dir_ + "/frames.md5");
  EXPECT_EQ(md5_column(frames).size(), 1u) << frames;
  EXPECT_NE(frames.find("640x360"), std::string::npos) << frames;
}

}  // namespace
