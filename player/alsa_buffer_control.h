// Keeps the audio queued in the sound card near an adaptive target: on every timer tick it
// says whether to write one 10 ms block and how soon to look again.
#pragma once
#include <cstdint>

namespace ns_liveplay {

class AlsaBufferControl {
 public:
  AlsaBufferControl() { Reset(); }
  // State at the opening of a stream.
  void Reset();
  // One decision with `queued_ms` of audio in the device; true: write a block now.
  bool Tick(uint32_t queued_ms);

  uint16_t target_ms() const { return target_ms_; }
  uint16_t min_buffer_ms() const { return min_buffer_ms_; }
  uint16_t play_period_ms() const { return play_period_ms_; }
  uint32_t play_count() const { return play_count_; }
  // Adaptive (1) or fixed (0) buffer, as SetPlayoutBuffer sets it.
  void set_fixed(bool fixed, uint16_t ms) {
    fixed_ = fixed;
    fixed_buffer_ms_ = ms;
  }

 private:
  bool fixed_ = false;
  uint16_t fixed_buffer_ms_ = 80;
  uint16_t play_period_ms_ = 10;
  uint16_t target_ms_ = 80;
  uint16_t min_buffer_ms_ = 25;
  uint16_t min_buffer_cap_ms_ = 65;
  uint32_t underrun_count_ = 0;
  uint32_t lowering_allowed_ = 1;
  uint32_t play_count_ = 1700;
  uint32_t too_small_count_ = 0;
};

}  // namespace ns_liveplay
