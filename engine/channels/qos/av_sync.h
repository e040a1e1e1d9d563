#pragma once
// Audio/video synchronisation of the share link: NTP and 32.32 time conversions, and the
// switch that turns A/V sync off when the shared audio falls silent and on again once it has
// run steadily.
#include <cstdint>

namespace wdn {

// 64-bit NTP time (seconds in the high word, binary fraction in the low word) to ms:
// 1024 - 16 - 8 = 1000 parts of 2^-10 s, each shift on the whole value.
constexpr uint64_t ntp_to_ms(uint64_t x) { return (x >> 22) - (x >> 28) - (x >> 29); }

// Milliseconds as 32.32 fixed-point seconds: ms x 2^32 / 1000, the fraction dropped. Split so
// that times on the NTP scale (about 2^42 ms) do not overflow.
constexpr uint64_t ms_to_q32(uint64_t ms) {
  return ((ms / 1000) << 32) + ((ms % 1000) << 32) / 1000;
}

class av_sync_state_t {
 public:
  enum action_t { keep, switch_off, switch_on };
  static constexpr uint32_t segment_ms = 300;  // active audio counts a segment this often
  static constexpr uint32_t quiet_ms = 700;    // silence this long forgets the segments
  static constexpr uint32_t off_after_ms = 3000;
  static constexpr uint32_t on_after_segments = 5;

  // One data request once the sender's clock is known; answers what the receive channel's
  // A/V-sync switch should do. The first call always answers switch_off.
  action_t on_request(uint32_t now, bool audio_active);
  bool sync_off() const { return sync_off_; }
  uint32_t segments() const { return segments_; }

 private:
  bool started_ = false;
  uint32_t segment_start_ = 0;
  uint32_t segments_ = 0;
  bool sync_off_ = true;
};

}  // namespace wdn
