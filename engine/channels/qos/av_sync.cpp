/*
 * Turns request times and audio activity into switch actions; the unsigned time differences stay
 * right when the clock wraps.
 */
#include "engine/channels/qos/av_sync.h"

namespace wdn {

av_sync_state_t::action_t av_sync_state_t::on_request(uint32_t now, bool audio_active) {
  action_t first = keep;
  if (!started_) {
    started_ = true;
    segment_start_ = now;
    segments_ = 3;
    first = sync_off_ ? switch_off : switch_on;
  }
  uint32_t since = now - segment_start_;
  if (audio_active) {
    if (since > segment_ms) {
      ++segments_;
      segment_start_ = now;
      since = 0;
    }
  } else if (segments_ != 0 && since > quiet_ms) {
    segments_ = 0;
  }
  if (!sync_off_ && since > off_after_ms) {
    sync_off_ = true;
    return switch_off;
  }
  // Starting from three segments, active audio needs three more, a little over 900 ms, to reach
  // six and switch on.
  if (sync_off_ && segments_ > on_after_segments) {
    sync_off_ = false;
    return switch_on;
  }
  return first;
}

}  // namespace wdn
