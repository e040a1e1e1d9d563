// The servers with the real media player, fed by real senders on loopback: the mirroring test
// sender's frames must be ffmpeg's own, and PulseAudio's RAOP sink must be heard as the WAV it
// played (resampled to the device's 48 kHz the way ffmpeg resamples it).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Runs a PulseAudio daemon with a RAOP sink (ALAC over UDP, no encryption) aimed at the servers,
// plays `wav` through it and leaves what the player played in `played` (a paced WAV device).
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

void play_through_raop(PlayerPeer& t, const std::string& wav, const std::string& played,
                       int paplay_timeout_ms) {
  const std::string& dir = t.dir();
  // PulseAudio's RAOP sink now and then aborts on a race of its own while it is set up or right
  // after RECORD ("Assertion 'pollfd' failed"); such a run is repeated with a clean daemon: a
  // folder of its own, no state saved by the one that aborted, and the sink's OPTIONS exchange
  // over again before anything plays. Each attempt plays into a file of its own (the device
  // numbers the later sessions of a path); the one that played becomes `played`.
  const server_harness::options options = t.options();
  for (int attempt = 0; attempt < bd_test::kRaopSinkAttempts; ++attempt) {
    bd_test::PauseBeforeRaopAttempt(attempt);
    const std::string file = played + ".attempt" + std::to_string(attempt + 1) + ".wav";
    const std::string pulse_dir = dir + "/pulse" + std::to_string(attempt + 1);
    fs::create_directories(pulse_dir);
    if (const char* config = std::getenv("XDG_CONFIG_HOME"))
      fs::remove_all(fs::path(config) / "pulse");
    setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + file).c_str(), 1);
    std::error_code none_yet;
    const uintmax_t log_size = fs::file_size(options.log_path, none_yet);
    const size_t log_from = none_yet ? 0 : size_t(log_size);
    server_harness harness;
    ASSERT_TRUE(harness.start(options));
    bd_test::PulseDaemon pulse(pulse_dir,
                               "load-module module-null-sink sink_name=nullsink\n"
                               "set-default-sink nullsink\n");
    ASSERT_TRUE(pulse.Start()) << "PulseAudio never answered; see " << pulse.log_path();
    const bool loaded =
        run_command({"pactl", "load-module", "module-raop-sink", "server=127.0.0.1:50000",
                     "sink_name=raop", "protocol=UDP", "encryption=none", "codec=ALAC"},
                    10000) == 0;
    ASSERT_TRUE(loaded || pulse.Wait(3000) != -1) << "the RAOP sink did not load";
    // Its OPTIONS exchange must be over before playing: answered, and its connection gone.
    bool ready = false;
    for (int i = 0; loaded && i < 300 && !ready; ++i) {
      ready = sink_options_exchange_over(options.log_path, log_from) &&
              harness.airtunes_connections() == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (loaded && pulse.Wait(0) == -1) {
      ASSERT_TRUE(ready) << "the RAOP sink never asked its OPTIONS";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int rc = ready && pulse.Answers()
                       ? run_command({"paplay", "-d", "raop", wav}, paplay_timeout_ms)
                       : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool pulse_died = rc != 0 && pulse.Wait(3000) != -1;
    pulse.Stop();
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
