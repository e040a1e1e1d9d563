/*
 * Works out how many milliseconds to hold a frame or cursor update before showing it, and how much
 * delay a stream needs. The delay rules add the scaled media spacing to the previous planned play
 * time, and fall back to showing at once when the spacing or the clocks jump. Each accepted item
 * becomes the base for the next, so calls have to follow playing order. DelayLevelEstimator stands
 * apart and keeps only its own arrival history.
 */
#include "engine/channels/ds/as_playout_clock.h"

#include <algorithm>

namespace Morvia {
namespace {

// The signed result survives the wrap of the millisecond clock: now 5 and then 0xFFFFFFFB give 10.
// It holds while the two times are less than 2^31 ms apart.
int32_t PlayoutSince(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }
uint32_t PlayoutLater(uint32_t a, uint32_t b) { return PlayoutSince(b, a) > 0 ? b : a; }

// elapsed x factor in single precision, truncated (as the shared-screen clock scales).
uint32_t PlayoutScale(uint32_t elapsed, float factor) {
  const float v = static_cast<float>(elapsed) * factor;
  // Written as a negated test so that NaN also ends up as 0.
  if (!(v > 0.0f)) return 0;
  // Converting a float beyond the uint32_t range is undefined, so large values saturate first.
  if (v >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// The high word holds seconds and the low word a binary fraction of a second: 0x80000000 there
// gives 500 ms. The fraction rounds down.
uint64_t PlayoutNtpToMs(uint64_t ntp) {
  return (ntp >> 32) * 1000 + (((ntp & 0xFFFFFFFFull) * 1000) >> 32);
}

}  // namespace

// ---- AS ----

void ASPlayoutClock::Init() {
  rtp_clock_.Init90k();
  has_audio_ref_ = false;
  audio_ref_ntp_ = 0;
  audio_ref_time_ = 0;
  sync_last_playout_ = 0;
  last_rtp_ms_ = last_timestamp_ = last_playout_ = 0;
  decode_avg_ = last_delivery_ = 0;
  cursor_last_ts_ = cursor_last_playout_ = 0;
}

void ASPlayoutClock::SetRtpReference(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_timestamp) {
  rtp_clock_.SetRtpReference(uint64_t(ntp_high) << 32 | ntp_low, rtp_timestamp);
}

void ASPlayoutClock::SetAudioReference(uint32_t now, uint32_t ntp_low, uint32_t ntp_high) {
  audio_ref_ntp_ = uint64_t(ntp_high) << 32 | ntp_low;
  audio_ref_time_ = now;
  has_audio_ref_ = true;
}

DSFrameTiming ASPlayoutClock::ComputeASFrameDelay(uint32_t now, uint32_t rtp_timestamp,
                                                  uint32_t depth) {
  DSFrameTiming t;
  uint64_t frame = 0;
  t.mapped = rtp_clock_.RtpToLocal(&frame, rtp_timestamp);
  if (t.mapped) t.frame_time = frame;
  const uint32_t c = rtp_timestamp / 90;
  // From depth 19 on the factor is 0, so spacing adds nothing and a long queue drains.
  const float factor = depth < 19 ? kPlayoutFactors[depth] : 0.0f;
  // Spacing modulo 2^32 of the 90 kHz clock, so the timestamp's wrap is no jump.
  const uint32_t elapsed = (rtp_timestamp - last_timestamp_) / 90;
  if (t.mapped && has_audio_ref_) {
    // The audio reference is moved forward by the local time passed since it was set, giving the
    // audio position now in sender milliseconds.
    const uint64_t audio = PlayoutNtpToMs(audio_ref_ntp_) + (now - audio_ref_time_);
    uint64_t playout = frame;
    if (elapsed < 300 && audio - sync_last_playout_ < 300) {
      playout = std::max(audio, sync_last_playout_ + PlayoutScale(elapsed, factor));
    }
    // Only a play time less than 5 s ahead of the audio is waited for. Anything else is shown at
    // once, and the audio position becomes the new base.
    if (playout > audio && playout < audio + 5000) {
      t.delay = uint32_t(playout - audio);
      sync_last_playout_ = playout;
    } else {
      sync_last_playout_ = audio;
    }
  } else if (elapsed < 300 && PlayoutSince(now, last_playout_) < 300) {
    // With the last play time at 1000, now 1000, 100 ms of spacing and factor 0.9, the frame plays
    // at 1090 and waits 90 ms. A late frame plays now, never in the past.
    const uint32_t playout = PlayoutLater(now, last_playout_ + PlayoutScale(elapsed, factor));
    t.delay = playout - now;
    last_playout_ = playout;
  } else {
    last_playout_ = now;
  }
  last_rtp_ms_ = c;
  last_timestamp_ = rtp_timestamp;
  return t;
}

bool ASPlayoutClock::ComputeCursorDelay(uint32_t now, uint32_t timestamp, uint32_t depth,
                                        uint32_t* delay) {
  const uint32_t b = timestamp - cursor_last_ts_;
  // A dropped update leaves the stored timestamp alone, so the gap keeps growing: at depth 6 with
  // updates 40 ms apart, those at 40 and 80 are dropped and the one at 120 passes.
  if (depth > 5 && b < 100) return false;
  // The cursor factors sit behind the 19 frame factors in the same table. Cursor timestamps count
  // as milliseconds and are not divided by 90.
  const float factor = depth < 5 ? kPlayoutFactors[19 + depth] : 0.8f;
  uint32_t d = 0;
  if (b < 200 && PlayoutSince(now, cursor_last_playout_) < 200) {
    const uint32_t playout = PlayoutLater(now, cursor_last_playout_ + PlayoutScale(b, factor));
    d = playout - now;
    cursor_last_playout_ = playout;
  } else {
    cursor_last_playout_ = now;
  }
  cursor_last_ts_ = timestamp;
  if (delay) *delay = d;
  return true;
}

bool ASPlayoutClock::PaceASDelivery(uint32_t now, uint32_t depth) {
  const uint32_t since = now - last_delivery_;
  // With an average of 20 ms, depth 12 holds deliveries until 40 ms have passed and depth 16 until
  // 60 ms. A held delivery does not move last_delivery_, so waiting ends by itself.
  if ((depth > 10 && since < 2 * decode_avg_) || (depth > 15 && since < 3 * decode_avg_)) {
    return true;
  }
  last_delivery_ = now;
  return false;
}

void ASPlayoutClock::AddDecodeTime(uint32_t t) {
  // Both divisions truncate, so the average settles a little low: a steady 320 climbs from 0 to
  // 305 and stays there. Times of 2000 or more are ignored as outliers.
  if (t < 2000) decode_avg_ = decode_avg_ * 15 / 16 + t / 16;
}

// ---- AS video ----

ASVideoPlayoutClock::ASVideoPlayoutClock() { ClearTiming(); }

void ASVideoPlayoutClock::Init() {
  InitVideo();
  ClearTiming();
  aux_last_rtp_ms_ = aux_last_timestamp_ = aux_last_playout_ = 0;
  startup_time_ = 0;
  startup_state_ = 0;
}

void ASVideoPlayoutClock::SetAudioReference(uint32_t now, uint32_t ntp_low, uint32_t ntp_high) {
  DSPlayoutClock::SetAudioReference(now, ntp_low, ntp_high);
  startup_state_ = 2;
}

void ASVideoPlayoutClock::StartupTick(uint32_t now) {
  // Zero stands for a watch that has not started, so the first tick sets the starting point.
  if (startup_time_ == 0) startup_time_ = now;
  if (startup_state_ == 0 && now - startup_time_ > 1000) startup_state_ = 2;
}

uint32_t ASVideoPlayoutClock::ComputeASVideoAuxDelay(uint32_t now, uint32_t rtp_timestamp) {
  const uint32_t c = rtp_timestamp / 90;
  // The main rule's RTP time of now.
  const uint32_t d = LastRtpMs() - LastPlayout() + now;
  // Zero marks that no auxiliary frame has been timed yet; the first one plays at once and becomes
  // the base.
  if (aux_last_playout_ == 0) {
    aux_last_rtp_ms_ = c;
    aux_last_timestamp_ = rtp_timestamp;
    aux_last_playout_ = now;
    return 0;
  }
  const uint32_t elapsed = (rtp_timestamp - aux_last_timestamp_) / 90;
  float factor;
  if (LastPlayout() == 0) {
    factor = 0.5f;
  } else if (const uint32_t lead = c - d; lead < 5000) {
    // A frame ahead of the main clock gets its spacing stretched so the main output can catch up:
    // 2500 ms ahead turns 100 ms into 200.
    factor = lead > 2000 ? 2.0f : lead > 1000 ? 1.5f : lead > 500 ? 1.2f : lead > 300 ? 1.1f : 1.0f;
  } else {
    // Being behind makes lead wrap to a huge value, so the distance is taken the other way round.
    // A lag of 5000 or more means the clocks are far apart in either direction.
    const uint32_t lag = d - c;
    factor = lag >= 5000  ? 0.5f
             : lag > 2000 ? 0.2f
             : lag > 1000 ? 0.5f
             : lag > 500  ? 0.8f
             : lag > 300  ? 0.9f
                          : 1.0f;
  }
  uint32_t playout = PlayoutLater(now, aux_last_playout_ + PlayoutScale(elapsed, factor));
  // Bounds the wait at 300 ms, and stores the bounded time so that the excess does not build up
  // over later frames.
  if (PlayoutSince(playout, now + 300) > 0) playout = now + 300;
  aux_last_playout_ = playout;
  aux_last_rtp_ms_ = c;
  aux_last_timestamp_ = rtp_timestamp;
  return playout - now;
}

// ---- delay level ----

void DelayLevelEstimator::UpdateDelayLevel(uint32_t now, uint32_t rtp_timestamp) {
  // The first frame, or a pause of over 10 s, restarts the fill so the gap is not counted as
  // lateness. The level learned so far is kept.
  if ((last_ts_ == 0 && last_local_ == 0) || now - last_local_ > 10000) {
    last_ts_ = rtp_timestamp;
    last_local_ = now;
    fill_ = second_peak_ = 0;
    level_time_ = 0;
  }
  const uint32_t elapsed = now - last_local_;
  // Signed media spacing: a timestamp that steps back lowers the fill instead of wrapping.
  const int64_t media = int64_t(int32_t(rtp_timestamp - last_ts_)) / 90;
  // Arrival counts 255 per ms and media 256, so a punctual stream slowly drains: 40 ms of both
  // changes the fill by 10200 - 10240 = -40.
  const int64_t fill = int64_t(fill_) + 255 * int64_t(elapsed) - 256 * media;
  fill_ = int32_t(std::clamp<int64_t>(fill, 0, INT32_MAX));
  // The level jumps up at once to a higher fill. It also returns to the second peak once decay has
  // taken it below that.
  if (level_ < fill_ || level_ < second_peak_) {
    level_ = std::max(fill_, second_peak_);
    second_peak_ = 0;
    level_time_ = now;
    startup_ = false;
  } else if (second_peak_ < fill_ && now - level_time_ > 15000) {
    // Remembers the highest fill seen since 15 s after the last raise, as the floor for the decay.
    second_peak_ = fill_;
  }
  int64_t level = level_;
  if (startup_) {
    if (level > 51200) {
      level -= 16 * int64_t(elapsed);
    } else {
      startup_ = false;
    }
  } else if (now - level_time_ > 200000 && level > 128000) {
    // After 200 s without a raise, a level above 500 ms (128000) loses 1/256 ms per ms, so one
    // second takes off about 4 ms.
    level -= int64_t(elapsed);
  }
  level_ = int32_t(std::max<int64_t>(level, 0));
  last_ts_ = rtp_timestamp;
  last_local_ = now;
}

}  // namespace Morvia
