// Peak level meter with a 0..9 scale, updated every third measurement.
#pragma once
#include <atomic>
#include <cstdint>

namespace ns_liveplay {

class AudioLevel {
 public:
  virtual ~AudioLevel() = default;
  void Measure(const int16_t* samples, uint32_t n);
  int8_t level() const { return level_.load(std::memory_order_relaxed); }

 private:
  int16_t abs_max_ = 0;
  int16_t count_ = 0;
  std::atomic<int8_t> level_{0};  // read by other threads
  int16_t full_range_ = 0;
  int16_t gain_ = 1024;  // Q10
};

}  // namespace ns_liveplay
