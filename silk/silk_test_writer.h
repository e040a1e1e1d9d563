// Test helper: writes SILK packets with random but valid parameters, in the order the decoder
// reads them, so tests can build multi-frame and redundant packets without an encoder.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

class SilkTestWriter {
 public:
  struct FrameOptions {
    int terminator = 0;    // 0 last, 1 more, 2/3 redundancy follows
    int signal_type = -1;  // -1 random, 0 voiced, 1 unvoiced
    int vad = 1;
    int lsb_escapes = 0;      // escapes on the first pulse block
    int max_gain_index = 40;  // keeps the random speech from clipping
  };

  explicit SilkTestWriter(uint32_t seed) : rng_(seed) {}

  // Starts a stream at an internal rate of 8, 12, 16 or 24 kHz.
  void begin(int fs_khz);
  void frame(const FrameOptions& opt);
  // Ends the stream; its bytes come back (tail bits filled with ones).
  std::vector<uint8_t> finish();

  // A whole packet of frames with the given terminators.
  std::vector<uint8_t> packet(int fs_khz, const std::vector<int>& terminators);

  // One symbol of a caller's distribution (after begin).
  void symbol(int s, const uint16_t* cdf) { encode(s, cdf); }

  std::vector<int> last_pulses;  // signed pulses of the last frame written

 private:
  void encode(int symbol, const uint16_t* cdf);
  int pick(const uint16_t* cdf, int symbols);
  void write_pulses(int frame_length, int signal_type, int offset_type, int lsb_escapes);

  std::mt19937 rng_;
  std::vector<uint8_t> buf_;
  uint32_t base_ = 0;
  uint32_t range_ = 0xFFFF;
  int fs_khz_ = 0;
  int frames_ = 0;
  int type_offset_prev_ = 0;
};
