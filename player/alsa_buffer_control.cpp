/*
 * Adjusts how much audio should stay queued, one Tick at a time. An empty device raises the target
 * and the minimum, a low queue only the target, and a long calm stretch lowers the target by 1 ms
 * at a time. The clamps at the end of Tick hold the target between the minimum and 150.
 */
#include "player/alsa_buffer_control.h"

namespace ns_liveplay {

void AlsaBufferControl::Reset() {
  play_period_ms_ = 10;
  target_ms_ = 80;
  min_buffer_ms_ = 25;
  min_buffer_cap_ms_ = 65;
  underrun_count_ = 0;
  lowering_allowed_ = 1;
  play_count_ = 1700;
  too_small_count_ = 0;
}

bool AlsaBufferControl::Tick(uint32_t ms) {
  ++play_count_;
  const uint32_t target = fixed_ ? fixed_buffer_ms_ : target_ms_;
  bool write = false;
  if (ms < target + 9) {
    play_period_ms_ = 5;
    if (ms == 0 && play_count_ > 30) {
      ++underrun_count_;
      if (underrun_count_ == 2) {
        target_ms_ += 15;
        min_buffer_ms_ += 20;
        play_count_ = 50;
      } else if (underrun_count_ == 3) {
        target_ms_ += 30;
        min_buffer_ms_ += 25;
        play_count_ = 0;
        underrun_count_ = 0;
      } else {
        min_buffer_ms_ += 10;
        target_ms_ += 15;
        play_count_ = 50;
      }
    } else if (ms > 0 && ms < min_buffer_ms_ && play_count_ > 30) {
      target_ms_ += 10;
      if (lowering_allowed_ == 0) play_count_ = 0;
    } else if (ms >= min_buffer_ms_) {
      underrun_count_ = 0;
      if (ms + 9 >= target) play_period_ms_ = 10;
    }
    write = true;
  } else if (ms > target + 9) {
    underrun_count_ = 0;
    play_period_ms_ = 2;
  }
  if (play_count_ > 2000) {
    --target_ms_;
    lowering_allowed_ = 0;
    // Going back to 1990 makes the next step due 11 ticks later, at 2001, while an underrun's
    // reset to 50 puts it off by 1951 ticks.
    play_count_ = 1990;
  }
  if (target_ms_ < min_buffer_ms_) target_ms_ = min_buffer_ms_;
  if (target_ms_ > 150) target_ms_ = 150;
  if (min_buffer_ms_ > min_buffer_cap_ms_ && too_small_count_ == 0)
    min_buffer_ms_ = min_buffer_cap_ms_;
  return write;
}

}  // namespace ns_liveplay
