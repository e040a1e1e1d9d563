/*
 * Holds the peak over three measurements, then maps it through a nonlinear table to the published
 * level.
 */
#include "player/audio_level.h"

namespace ns_liveplay {

static const int8_t kLevels[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                   7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

void AudioLevel::Measure(const int16_t* samples, uint32_t n) {
  int32_t m = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t a = samples[i] < 0 ? -int32_t(samples[i]) : samples[i];
    if (a > m) m = a;
  }
  if (m > 32767) m = 32767;
  if (m > abs_max_) abs_max_ = int16_t(m);
  if (count_ == 2) {
    count_ = 0;
    full_range_ = abs_max_;
    int index = abs_max_ / 1000;
    if (index == 0 && abs_max_ > 250) index = 1;
    level_ = int8_t((kLevels[index] * gain_) >> 10);
    // The peak decays instead of restarting at zero: 32000 (level 9) leaves 8000, which alone
    // would give level 5.
    abs_max_ = int16_t(abs_max_ >> 2);
  } else {
    ++count_;
  }
}

}  // namespace ns_liveplay
