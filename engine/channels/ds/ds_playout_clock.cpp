/*
 * Turns frame and cursor timestamps into a wait before display, building on the playout tick
 * chosen for the previous one. Compute serves the frame rules: free run scales the RTP spacing by
 * queue depth, while the others go through SyncPlayout, which sets the frame's sender time against
 * the audio and falls back to spacing when a reference is missing or stale. The same pass updates
 * state_, which FrameAllowed and PaceDelivery read later. Init or InitVideo has to come before 90
 * kHz timestamps, as the constructor leaves the RTP clock in millisecond mode.
 */
#include "engine/channels/ds/ds_playout_clock.h"

#include <algorithm>

namespace Morvia {

// Frame rules index this from 24 and the cursor from 19, so inserting an entry shifts both; a
// video frame with 3 waiting reads entry 27, 0.75.
const float kPlayoutFactors[34] = {
    // AS frames by depth
    0.9f, 0.9f, 0.85f, 0.85f, 0.8f, 0.75f, 0.7f, 0.6f, 0.65f, 0.5f, 0.45f, 0.4f, 0.35f, 0.3f, 0.25f,
    0.2f, 0.15f, 0.1f, 0.05f,
    // cursor
    1.0f, 0.95f, 0.9f, 0.85f, 0.8f,
    // DS and video frames
    0.9f, 0.85f, 0.8f, 0.75f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f};

namespace {

// Longest waits in ms. Except under kASVideo, a wait beyond the limit becomes no wait at all, so
// an odd timestamp cannot freeze the picture.
constexpr uint32_t kFreeRunLimit = 300;
constexpr uint32_t kAudioSyncLimit = 3000;
constexpr uint32_t kVideoLimit = 750;

// Signed distance from `then` to `now` on the wrapping tick: negative while `then` lies ahead.
int32_t Since(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }
// The later of two ticks.
uint32_t Later(uint32_t a, uint32_t b) { return Since(b, a) > 0 ? b : a; }

// elapsed x factor in single precision, truncated.
uint32_t Scale(uint32_t elapsed, float factor) {
  const float v = static_cast<float>(elapsed) * factor;
  // The negated test also catches NaN; a factor of 0 ends here too.
  if (!(v > 0.0f)) return 0;
  // As a float the constant rounds to 2^32, and converting a value that large to uint32_t would be
  // undefined, so it saturates.
  if (v >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// The high word holds seconds and the low word a fraction in units of 2^-32 s: {99, 0xC0000000}
// gives 99750. Multiplying before the shift keeps the milliseconds.
uint64_t NtpToMs(uint64_t ntp) {
  return (ntp >> 32) * 1000 + (((ntp & 0xFFFFFFFFull) * 1000) >> 32);
}

}  // namespace

DSPlayoutClock::DSPlayoutClock() { rtp_clock_.InitMs(); }

void DSPlayoutClock::ClearOwn() {
  last_rtp_ms_ = last_timestamp_ = last_playout_ = 0;
  ClearTiming();
}

// Clearing started_ makes the next frame a new anchor that is shown at once.
void DSPlayoutClock::ClearTiming() {
  decode_avg_ = last_delivery_ = 0;
  started_ = false;
  has_audio_ref_ = has_rtp_ref_ = false;
  audio_ref_ntp_ = 0;
  audio_ref_time_ = sr_time_ = 0;
  state_ = 0;
  lag_count_ = lag_depth_ = lag_start_ = 0;
  lag_amount_ = 0;
  hold_ = false;
}

// With last_mode_ true, a channel that begins in free run does not count as having just left audio
// sync.
void DSPlayoutClock::Init() {
  rtp_clock_.Init90k();
  ClearOwn();
  cursor_last_ts_ = cursor_last_playout_ = 0;
  last_mode_ = true;
  mode_switched_ = false;
  mode_switch_time_ = 0;
}

void DSPlayoutClock::InitVideo() {
  rtp_clock_.Init90k();
  ClearOwn();
}

// Spacing, state_ and the decode average survive this; Init clears them.
void DSPlayoutClock::Reset() {
  rtp_clock_.InitMs();
  has_audio_ref_ = has_rtp_ref_ = false;
}

void DSPlayoutClock::SetRtpReference(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_timestamp,
                                     uint32_t now) {
  rtp_clock_.SetRtpReference(uint64_t(ntp_high) << 32 | ntp_low, rtp_timestamp);
  has_rtp_ref_ = true;
  sr_time_ = now;
}

void DSPlayoutClock::SetAudioReference(uint32_t now, uint32_t ntp_low, uint32_t ntp_high) {
  audio_ref_ntp_ = uint64_t(ntp_high) << 32 | ntp_low;
  audio_ref_time_ = now;
  has_audio_ref_ = true;
}

// last_delivery_ moves only when the frame goes through, so skipped frames do not prolong the
// pause. With an average of 20 ms, state 1 skips within 40 ms and states 2 and 3 within 60 ms.
bool DSPlayoutClock::PaceDelivery(uint32_t now) {
  const uint32_t since = now - last_delivery_;
  if (state_ == 1 && since < 2 * decode_avg_) return true;
  if (state_ >= 2 && since < 3 * decode_avg_) return true;
  last_delivery_ = now;
  return false;
}

// Moving average with weight 1/16 in integer steps: samples under 16 ms add nothing, and from zero
// a steady 32 climbs to 17 and stays there. Samples of 2000 ms or more are ignored.
void DSPlayoutClock::AddDecodeTime(uint32_t t) {
  if (t < 2000) decode_avg_ = decode_avg_ * 15 / 16 + t / 16;
}

DSFrameTiming DSPlayoutClock::ComputeFrameDelay(uint32_t now, uint32_t rtp_timestamp,
                                                uint32_t depth, bool free_run) {
  return Compute(free_run ? Rule::kFreeRun : Rule::kAudioSync, now, rtp_timestamp, depth, 0);
}

DSFrameTiming DSPlayoutClock::ComputeVideoFrameDelay(uint32_t now, uint32_t rtp_timestamp,
                                                     uint32_t depth, uint32_t queued_bytes) {
  return Compute(Rule::kVideo, now, rtp_timestamp, depth, queued_bytes);
}

DSFrameTiming DSPlayoutClock::Compute(Rule rule, uint32_t now, uint32_t rtp_timestamp,
                                      uint32_t depth, uint32_t queued_bytes) {
  DSFrameTiming t;
  const bool free_run = rule == Rule::kFreeRun;
  if (rule != Rule::kVideo && free_run != last_mode_) {
    // Only the step from audio sync to free run is timed; it opens the 3 s in which the factor is
    // kept at 0.7 or more.
    if (!last_mode_) {
      mode_switch_time_ = now;
      mode_switched_ = true;
    }
    last_mode_ = free_run;
  }
  uint64_t frame_time = 0;
  t.mapped = rtp_clock_.RtpToLocal(&frame_time, rtp_timestamp);
  if (t.mapped) t.frame_time = frame_time;
  const uint32_t c = rtp_timestamp / 90;
  // The first frame has nothing to be spaced from, so it becomes the anchor with no delay and
  // leaves state_ alone.
  if (!started_) {
    started_ = true;
    last_rtp_ms_ = c;
    last_timestamp_ = rtp_timestamp;
    last_playout_ = now;
    return t;
  }
  // A deeper queue shrinks the spacing so that it drains; from depth 10 the factor is 0 and the
  // frame follows the previous one directly.
  float factor = depth < 10 ? kPlayoutFactors[24 + depth] : 0.0f;
  // Spacing in RTP time, modulo 2^32 of the 90 kHz clock; a step back reads as a jump.
  const uint32_t elapsed = (rtp_timestamp - last_timestamp_) / 90;
  uint32_t playout = now;
  uint32_t limit;
  if (free_run) {
    if (mode_switched_ && now - mode_switch_time_ < 3000 && factor < 0.7f) factor = 0.7f;
    // Since is negative while the previous frame is still to be shown, which passes the test.
    // Example: last playout 1072, 40 ms later in RTP, depth 3, now 1100 gives 1072 + 30 = 1102, a
    // delay of 2.
    if (elapsed < 300 && Since(now, last_playout_) < 300) {
      playout = Later(now, last_playout_ + Scale(elapsed, factor));
    }
    state_ = depth > 100 ? 3 : depth > 15 ? 1 : 0;
    limit = kFreeRunLimit;
  } else {
    playout = SyncPlayout(rule, now, depth, queued_bytes, elapsed, factor, &t);
    limit = rule == Rule::kVideo ? kVideoLimit : kAudioSyncLimit;
  }
  // Neither path returns a tick before now, so the subtraction cannot wrap.
  t.delay = playout - now;
  if (t.delay > limit) {
    // The AS-video channels keep a far-ahead frame at the cap instead of showing it at once.
    playout = rule == Rule::kASVideo ? now + limit : now;
    t.delay = rule == Rule::kASVideo ? limit : 0;
  }
  // Stored after the limit, so the next frame is spaced from the tick really used.
  last_playout_ = playout;
  last_rtp_ms_ = c;
  last_timestamp_ = rtp_timestamp;
  return t;
}

// Returns the playout tick, sets state_ and the lag fields, and clears t->mapped when the sender
// report is over 20 s old, so the caller no longer treats the frame time as known.
uint32_t DSPlayoutClock::SyncPlayout(Rule rule, uint32_t now, uint32_t depth, uint32_t queued_bytes,
                                     uint32_t elapsed, float factor, DSFrameTiming* t) {
  const bool video = rule == Rule::kVideo;
  // The audio being played now, on the sender's clock.
  bool audio_valid = has_audio_ref_;
  const uint32_t audio_age = now - audio_ref_time_;
  const uint64_t audio = NtpToMs(audio_ref_ntp_) + audio_age;
  // Audio older than 5 s no longer steers the frames. The floor of 0.5 matters to the video
  // fallback; the other rules pick their own factor there.
  if (audio_valid && audio_age > 5000) {
    audio_valid = false;
    if (audio_age < 10000) factor = std::max(factor, 0.5f);
  }
  if (t->mapped && now - sr_time_ > 20000) {
    t->mapped = false;
    if (has_audio_ref_ && audio_age < 25000) factor = std::max(factor, 0.5f);
  }
  const uint64_t frame = t->frame_time;
  // Clocks more than 10 s apart are taken as unrelated, and depth alone decides.
  const bool usable =
      t->mapped && audio_valid && (frame > audio ? frame - audio : audio - frame) <= 10000;
  auto spaced = [&](float f) { return Later(now, last_playout_ + Scale(elapsed, f)); };
  uint32_t playout = now;

  if (!usable) {
    if (rule == Rule::kASVideo) {
      if (depth > 300) {
        factor = 0.1f;
        state_ = 3;
      } else if (depth > 150) {
        factor = 0.5f;
        state_ = 2;
      } else if (depth > 100) {
        factor = 0.8f;
        state_ = 1;
      } else {
        state_ = 0;
        factor = depth > 60 ? 0.9f : 1.0f;
      }
      playout = spaced(factor);
    } else if (!video) {
      if (depth > 60) {
        factor = 0.1f;
        state_ = depth >= 150 ? 3 : 2;
      } else if (depth > 30) {
        factor = 0.5f;
        state_ = 1;
      } else {
        state_ = 0;
        factor = depth > 15 ? 0.8f : depth > 10 ? 0.9f : 1.0f;
      }
      playout = spaced(factor);
    } else {
      if (elapsed < 300 && Since(now, last_playout_) < 300) playout = spaced(factor);
      state_ = (depth > 40 && queued_bytes > 1048576) ? 3 : depth > 15 ? 2 : depth > 10 ? 1 : 0;
    }
    hold_ = false;
    lag_count_ = 0;
    return playout;
  }

  if (audio <= frame) {  // early or on time
    const uint64_t ahead = frame - audio;
    if (!video) {
      const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(ahead, 3000));
      if (elapsed >= 500 || Since(now, last_playout_) >= 500) {
        playout = now + wait;
      } else {
        // Factors above 1 stretch the spacing so playout drifts towards the audio without a
        // visible stop: 250 ms ahead, 40 ms frames go 48 ms apart, adding 8 ms of delay each until
        // the wait is reached.
        factor = ahead < 100   ? 1.0f
                 : ahead < 150 ? 1.1f
                 : ahead < 300 ? 1.2f
                 : ahead < 500 ? 1.3f
                               : 2.0f;
        playout = spaced(factor);
        if (Since(playout, now + wait) > 0) playout = now + wait;
      }
    } else if (elapsed < 500 && Since(now, last_playout_) < 500) {
      factor = ahead < 100 ? 1.0f : ahead < 300 ? 1.1f : ahead < 1000 ? 1.2f : 1.5f;
      playout = spaced(factor);
    }
    state_ = 0;
    hold_ = false;
    lag_count_ = 0;
    return playout;
  }

  const uint64_t lateness = audio - frame;
  const uint32_t window = video ? 500 : 300;
  if (elapsed < window && Since(now, last_playout_) < int32_t(window)) {
    const float u = lateness > 2000   ? 0.1f
                    : lateness > 1000 ? 0.5f
                    : lateness > 500  ? 0.6f
                    : lateness > 300  ? 0.8f
                    : lateness > 100  ? 0.9f
                                      : 0.95f;
    // Factors below 1 let late frames catch up. Under a hold the depth factor may cut further:
    // depth 9 at 600 ms late gives 0.2, not 0.6.
    factor = hold_ ? std::min(factor, u) : u;
    playout = spaced(factor);
  }
  if (!video) {
    state_ = (depth > 150 && lateness > 3000)  ? 3
             : (depth > 50 && lateness > 1000) ? 2
             : (depth > 40 && lateness > 500)  ? 1
                                               : 0;
  } else {
    state_ = (depth > 40 && lateness > 3000)   ? 3
             : (depth > 15 && lateness > 1000) ? 2
             : (depth > 10 && lateness > 500)  ? 1
                                               : 0;
  }
  // A hold set here acts from the next frame, as this one's playout is already chosen.
  TrackLag(now, depth, lateness);
  return playout;
}

// A hold starts when a lag has lasted over 2 s and 20 counted frames without depth or lateness
// falling below its first values; it ends below 100 ms late or with fewer than 2 frames waiting.
void DSPlayoutClock::TrackLag(uint32_t now, uint32_t depth, uint64_t lateness) {
  if (hold_) {
    if (lateness < 100 || depth < 2) {
      hold_ = false;
      lag_count_ = 0;
    }
    return;
  }
  if (lag_count_ == 0) {
    if (lateness > 400 && depth > 5) {
      lag_depth_ = depth;
      lag_amount_ = lateness;
      lag_start_ = now;
      lag_count_ = 1;
    }
    return;
  }
  if (lag_count_ >= 20 && now - lag_start_ > 2000) {
    if (depth < lag_depth_ || lateness < lag_amount_) {
      lag_count_ = 0;
    } else {
      hold_ = true;
    }
  } else if (lateness < 100 || depth < 2) {
    lag_count_ = 0;
  } else {
    ++lag_count_;
  }
}

// Timestamps are milliseconds here. A dropped update leaves cursor_last_ts_ alone, so the next is
// measured from the last one kept: after 1050 is kept and 1100 dropped, 1250 counts as 200 ms
// apart and shows at once.
bool DSPlayoutClock::ComputeCursorDelay(uint32_t now, uint32_t timestamp, uint32_t depth,
                                        uint32_t* delay) {
  const uint32_t b = timestamp - cursor_last_ts_;
  if (depth > 5 && b < 100) return false;
  const float factor = depth < 5 ? kPlayoutFactors[19 + depth] : 0.8f;
  uint32_t d = 0;
  if (b < 200 && Since(now, cursor_last_playout_) < 200) {
    const uint32_t playout = Later(now, cursor_last_playout_ + Scale(b, factor));
    d = playout - now;
    cursor_last_playout_ = playout;
  } else {
    cursor_last_playout_ = now;
  }
  cursor_last_ts_ = timestamp;
  if (delay) *delay = d;
  return true;
}

}  // namespace Morvia
