// PulseAudio's RAOP sink (encryption=none, ALAC) runs its RTSP sequence against the engine on
// loopback, and its audio reaches the player intact.
#include "tools/air_harness/air_harness.h"
#include "tools/air_harness/peer_process.h"
#include "airplay/testing/recording_player.h"
#include "player/testing/pulse_daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>

using bd_air::test::recording_player;
using namespace bd_air::test;
namespace fs = std::filesystem;

namespace {

// PulseAudio writes ALAC frames in their uncompressed form: a 23-bit header (channels, has-size
// and not-compressed flags), the sample count, then 16-bit big-endian samples, not byte aligned.
class bit_reader {
 public:
  // Only a reference is kept, so the frame must outlive the reader.
  explicit bit_reader(const std::vector<uint8_t>& d) : data_(d) {}
  // Takes bits from the most significant end of each byte: position 23 is byte 2, shift 0. When
  // the data runs out it returns false, with value holding just the bits read so far.
  bool read(int bits, uint32_t& value) {
    value = 0;
    for (int i = 0; i < bits; ++i) {
      if (pos_ >= data_.size() * 8) return false;
      value = value << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return true;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
};

// Appends to samples, so that the caller can gather a whole stream in one vector; a frame that
// ends early leaves the samples read before the end. The header is 3+4+8+4+1+2+1 = 23 bits. A
// frame without a count holds 352 stereo samples: 23 + 352 * 2 * 16 = 11287 bits, which fill 1411
// bytes.
bool decode_uncompressed_alac(const std::vector<uint8_t>& frame, std::vector<int16_t>& samples) {
  bit_reader in(frame);
  uint32_t channels = 0, unused = 0, has_size = 0, not_compressed = 0, count = 352;
  if (!in.read(3, channels) || !in.read(4, unused) || !in.read(8, unused) || !in.read(4, unused) ||
      !in.read(1, has_size) || !in.read(2, unused) || !in.read(1, not_compressed))
    return false;
  // An element tag of 1 is a channel pair, which is why count * 2 samples are read below.
  if (channels != 1 || not_compressed != 1) return false;
  if (has_size && !in.read(32, count)) return false;
  for (uint32_t i = 0; i < count * 2; ++i) {
    uint32_t v = 0;
    if (!in.read(16, v)) return false;
    samples.push_back(static_cast<int16_t>(v));
  }
  return true;
}

// Takes what follows the first "data" tag up to the end of the file, without reading the chunk's
// size. A file that cannot be read, or has no such tag, gives an empty vector.
std::vector<int16_t> wav_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t data = bytes.find("data");
  std::vector<int16_t> out;
  if (data == std::string::npos) return out;
  // The 8 skips the tag and the 32-bit size after it. Samples are little-endian, so the bytes 34
  // 12 become 0x1234, and an odd last byte is dropped.
  for (size_t i = data + 8; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                       static_cast<uint8_t>(bytes[i + 1]) << 8));
  return out;
}

// Counts interleaved samples, not stereo pairs. All silence gives s.size(), which the caller has
// to rule out before it compares anything.
size_t first_sound(const std::vector<int16_t>& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != 0) return i;
  return s.size();
}

class RaopPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array.
    char pattern[] = "/tmp/bd-raop-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  // A daemon in a folder of its own (its runtime folder, home and saved state), none of what
  // an earlier one left behind.
  void fresh_pulse(int attempt) {
    pulse_.reset();
    const std::string folder = dir_ + "/pulse" + std::to_string(attempt);
    fs::create_directories(folder + "/home/.config");
    // This changes the environment of the test process itself, which run_command hands on, so
    // pactl and paplay see the same configuration folder.
    setenv("XDG_CONFIG_HOME", (folder + "/home/.config").c_str(), 1);
    pulse_ = std::make_unique<bd_test::PulseDaemon>(
        folder, "load-module module-null-sink sink_name=nullsink\nset-default-sink nullsink\n");
  }
  void TearDown() override {
    // The daemon's folder lies inside dir_, so the daemon goes before the files do.
    pulse_.reset();
    if (!HasFailure())
      fs::remove_all(dir_);
    else
      fprintf(stderr, "peer files kept in %s\n", dir_.c_str());
  }

  std::string dir_;
  std::unique_ptr<bd_test::PulseDaemon> pulse_;
};

// The clip is three seconds of silence and then two of tone, 440 Hz on one channel and 660 Hz on
// the other, so swapped channels or a slipped sample spoil the comparison. Only what follows the
// first nonzero sample is compared, so the length of the silence that arrives does not matter.
TEST_F(RaopPeer, AlacStreamReachesThePlayerSampleForSample) {
  const std::string wav = dir_ + "/test.wav";
  ASSERT_EQ(run_command({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir_ + "/silence.wav",
                         "trim", "0", "3"},
                        10000),
            0);
  ASSERT_EQ(run_command({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir_ + "/tone.wav",
                         "synth", "2", "sine", "440", "sine", "660", "gain", "-6"},
                        10000),
            0);
  ASSERT_EQ(run_command({"sox", dir_ + "/silence.wav", dir_ + "/tone.wav", wav}, 10000), 0);

  // PulseAudio 16's RAOP sink now and then aborts on a race of its own while it is set up or
  // right after RECORD ("Assertion 'pollfd' failed" in its log); such a run is repeated with a
  // clean daemon and receiver, after the new sink's OPTIONS exchange.
  std::unique_ptr<recording_player> recorder;
  // Declared after the recorder, and so destroyed before it, because it holds a plain pointer to
  // it.
  std::unique_ptr<air_harness> harness;
  for (int attempt = 0; attempt < bd_test::kRaopSinkAttempts; ++attempt) {
    bd_test::PauseBeforeRaopAttempt(attempt);
    fresh_pulse(attempt + 1);
    recorder = std::make_unique<recording_player>();
    harness = std::make_unique<air_harness>(air_harness::kind::airtunes, recorder.get());
    ASSERT_TRUE(harness->start());
    ASSERT_TRUE(pulse_->Start()) << "PulseAudio never answered; see " << pulse_->log_path();
    const bool loaded =
        run_command({"pactl", "load-module", "module-raop-sink",
                     "server=127.0.0.1:" + std::to_string(harness->port()), "sink_name=raop",
                     "protocol=UDP", "encryption=none", "codec=ALAC"},
                    10000) == 0;
    // A failed load is forgiven only if the daemon exits within three seconds; a daemon that lives
    // on and refuses the module fails the test.
    ASSERT_TRUE(loaded || pulse_->Wait(3000) != -1) << "the RAOP sink did not load";
    // Playing into the sink before its OPTIONS exchange is done trips another assertion.
    const auto answered_options = [&harness] {
      for (const auto& e : harness->exchanges())
        if (e.request_line.rfind("OPTIONS", 0) == 0) return true;
      return false;
    };
    // Waits at most 300 * 50 ms = 15 seconds, less if the daemon exits first.
    for (int i = 0; loaded && i < 300 && !answered_options() && pulse_->Wait(0) == -1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool ready = loaded && answered_options();
    if (loaded && pulse_->Wait(0) == -1) {
      ASSERT_TRUE(ready) << "the RAOP sink never asked its OPTIONS";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Without a ready sink paplay is not run, and -1 sends the loop on to its next attempt.
    const int played =
        ready && pulse_->Answers() ? run_command({"paplay", "-d", "raop", wav}, 25000) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool pulse_died = played != 0 && pulse_->Wait(3000) != -1;
    // Both ends are stopped after a good run too, before the exchanges and pushes are read below.
    pulse_->Stop();
    harness->stop();
    if (played == 0) break;
    fprintf(stderr, "paplay failed during attempt %d (pulseaudio %s); starting again\n",
            attempt + 1, pulse_died ? "aborted" : "refused it");
  }
  // These belong to the last attempt made. The loop must have run at least once, or both pointers
  // would be null.
  air_harness& receiver = *harness;
  recording_player& player = *recorder;

  std::map<std::string, int> results;
  std::string seen;
  for (const auto& e : receiver.exchanges()) {
    // The method is the text before the first space. A method that is repeated keeps its latest
    // result.
    results[e.request_line.substr(0, e.request_line.find(' '))] = e.result;
    seen += e.request_line + " -> " + std::to_string(e.result) + "\n";
  }
  SCOPED_TRACE(seen);
  // In a map a key counts 0 or 1, so this asks that OPTIONS came at all, not that it came once.
  EXPECT_EQ(results.count("OPTIONS"), 1u);
  EXPECT_EQ(results["ANNOUNCE"], 0);
  EXPECT_EQ(results["SETUP"], 5);
  EXPECT_EQ(results["RECORD"], 0);
  EXPECT_EQ(results.count("SET_PARAMETER"), 1u);

  ASSERT_FALSE(player.opens.empty());
  EXPECT_EQ(player.opens[0].alac, 1u);
  EXPECT_EQ(player.opens[0].alac_params.frame_length, 352u);
  EXPECT_EQ(player.opens[0].alac_params.sample_rate, 44100u);

  const auto& pushes = player.pushes;  // the receiver has stopped
  ASSERT_GT(pushes.size(), 100u) << "UDP packets seen: " << receiver.udp_packets();
  std::vector<int16_t> received;
  // RTP numbering may start anywhere, so the first packet sets the start.
  uint16_t expected_sequence = pushes[0].timing.sequence;
  size_t out_of_order = 0;
  for (const auto& p : pushes) {
    ASSERT_EQ(p.packet.payload_type, 1u);
    // The expectation restarts from each packet that arrives, so one gap counts once: 7, 9, 10
    // adds 1 at the 9 and nothing at the 10.
    out_of_order += p.timing.sequence != expected_sequence;
    // The cast lets 65535 be followed by 0.
    expected_sequence = static_cast<uint16_t>(p.timing.sequence + 1);
    ASSERT_TRUE(decode_uncompressed_alac(p.data, received))
        << "frame of " << p.data.size() << " bytes";
  }
  EXPECT_EQ(out_of_order, 0u);

  const std::vector<int16_t> sent = wav_samples(wav);
  const size_t sent_start = first_sound(sent), received_start = first_sound(received);
  ASSERT_LT(received_start, received.size()) << "no sound arrived";
  const size_t tone = sent.size() - sent_start;
  RecordProperty("frames", static_cast<int>(pushes.size()));
  RecordProperty("tone_samples", static_cast<int>(tone));
  RecordProperty("received_samples", static_cast<int>(received.size() - received_start));
  // This must hold before std::equal, which reads as many samples from received as sent has left
  // and knows no end there. Extra samples after the tone are allowed.
  ASSERT_GE(received.size() - received_start, tone) << "the tone arrived cut short";
  EXPECT_TRUE(std::equal(sent.begin() + static_cast<long>(sent_start), sent.end(),
                         received.begin() + static_cast<long>(received_start)));
}

}  // namespace
