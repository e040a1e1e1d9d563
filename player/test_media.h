// Helpers for the player's tests: scratch folders, FFmpeg's command-line tools as oracles,
// and demuxing their output with libavformat.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ns_liveplay::test {

// A fresh private folder under the system's temporary folder, removed by the destructor.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command with a time limit; true when it exits 0.
bool run(const std::string& command, int timeout_s = 120);
std::vector<uint8_t> read_file(const std::string& path);
bool write_file(const std::string& path, const void* data, size_t size);

struct demuxed_t {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> extradata;
  int sample_rate = 0;
  int channels = 0;
  int width = 0;
  int height = 0;
};
// The packets of the first stream of `path`.
bool demux(const std::string& path, demuxed_t* out);

// Deterministic test signal: a sine pair with noise, interleaved, `bits` 16 or 24 wide
// (24-bit samples as 3 little-endian bytes).
std::vector<uint8_t> make_pcm(int frames, int channels, int bits, uint32_t seed);

// `count` 20 ms mono frames of a two-tone signal encoded by libopus at 48 kHz.
std::vector<std::vector<uint8_t>> encode_opus(bool voip, int bitrate, bool fec, int count);

// Polls `done` every few milliseconds for at most `ms`; answers its last value.
bool wait_for(const std::function<bool()>& done, int ms);

}  // namespace ns_liveplay::test
