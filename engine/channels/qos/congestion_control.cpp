/*
 * Steers a send rate from receiver reports. decide() takes one report list, updates the delay and
 * loss measures kept between lists, picks a decrease or a probe step, and commits the result to
 * rate_. probe_state_ is 0 when idle, 1 while holding before a probe, 2 while probing upward and 3
 * while recovering after a decrease. ceiling_ is the rate being tried and rate_ the one accepted.
 * Setters and the failure handlers change the same state, so they pass through apply_limits() to
 * keep the bounds.
 */
#include "engine/channels/qos/congestion_control.h"

#include <algorithm>

namespace wdn {

// Signed 64-bit arithmetic lets a timestamp ahead of now give 1 instead of a huge value. For
// example, now 1000, timestamp 900 and idle 30 give 70. The result is at least 1 because
// smoothed_rtt_ uses 0 for no sample yet.
uint32_t qos_rtt_from(uint32_t now, uint32_t last_timestamp, uint32_t idle_time) {
  int64_t rtt = int64_t(now) - int64_t(last_timestamp) - int64_t(idle_time);
  return rtt < 1 ? 1 : uint32_t(std::min<int64_t>(rtt, 0xFFFFFFFF));
}

// Computes a x scale / b with a 128-bit product, so large sums cannot overflow; b of 0 gives 0 and
// large results saturate. Three lost of 200 at scale 1000 gives 15 per mille.
uint32_t qos_ratio(uint64_t a, uint64_t scale, uint64_t b) {
  if (b == 0) return 0;
  unsigned __int128 v = (unsigned __int128)a * scale / b;
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
}

namespace {

// Limits must ascend, because the last one passed decides the score. A rising table counts a value
// equal to its limit, the other does not: an RTT of 100 scores 85 and 101 scores 80.
uint32_t cc_score_by(uint32_t v, const uint32_t* limits, const uint32_t* scores, int n,
                     bool rising) {
  uint32_t s = scores[0];
  for (int i = 0; i < n; ++i)
    if (rising ? v >= limits[i] : v > limits[i]) s = scores[i];
  return s;
}

}  // namespace

void cc_quality_t::close(uint32_t rate) {
  loss_permille = qos_ratio(recv_to_lost + lost_to_lost, 1000, expected);
  burstiness = qos_ratio(lost_to_lost, 10, recv_to_lost);
  static constexpr uint32_t rate_at[] = {0,      96000,   160000,  192000,  256000, 384000,
                                         512000, 768000, 1024000, 1536000, 2048000};
  static constexpr uint32_t rate_sc[] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  static constexpr uint32_t rtt_at[] = {0, 10, 20, 50, 100, 200, 350, 600, 1000};
  static constexpr uint32_t rtt_sc[] = {100, 95, 90, 85, 80, 70, 60, 50, 40};
  static constexpr uint32_t loss_at[] = {0, 10, 30, 70, 100, 150, 200, 300, 400};
  static constexpr uint32_t loss_sc[] = {100, 90, 80, 70, 60, 50, 40, 30, 20};
  rate_score = cc_score_by(rate, rate_at, rate_sc, 11, true);
  rtt_score = cc_score_by(qos_ratio(rtt_sum, 1, reports), rtt_at, rtt_sc, 9, false);
  // Weights the highest windowed loss by 1 to 2, more as lost_to_lost dominates. With a high of
  // 50, recv_to_lost 10 and lost_to_lost 30 this is 50 x 70 / 40 = 87, which scores 70. With both
  // counts 0 it is 0 and scores 100.
  uint32_t weighted =
      qos_ratio(uint64_t(windowed_loss_high) * (recv_to_lost + 2 * lost_to_lost), 1,
                recv_to_lost + lost_to_lost);
  loss_score = cc_score_by(weighted, loss_at, loss_sc, 9, false);
  // The three scores run from 0 to 100, so dividing by 10000 keeps the product on that scale: 80,
  // 50 and 100 give 40.
  quality_score = rtt_score * rate_score * loss_score / 10000;
}

namespace {

uint32_t cc_sat(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }
// v x num / den in 64 bits.
uint32_t cc_part(uint64_t v, uint64_t num, uint64_t den) { return cc_sat(v * num / den); }

}  // namespace

// Refuses a maximum below lowest_ and then changes nothing; set_lowest() guards the other side, so
// the two bounds cannot cross.
bool congestion_control_t::set_limits(uint32_t highest, uint32_t threshold) {
  if (highest < lowest_) return false;
  highest_ = highest;
  threshold_ = threshold;
  apply_limits();
  return true;
}

bool congestion_control_t::set_lowest(uint32_t lowest) {
  if (lowest > highest_) return false;
  // Zero is accepted but keeps the present minimum.
  if (lowest) lowest_ = lowest;
  // apply_limits() lifts only rates above limited_min_, so a smaller rate has to be raised here.
  if (rate_ < lowest_ && !limited_) rate_ = lowest_;
  apply_limits();
  return true;
}

void congestion_control_t::set_link_state(uint8_t state) {
  link_state_ = state;
  limited_min_ = state == 3 ? 20480 : 40960;
}

void congestion_control_t::update_send_rate(uint32_t send_rate, uint32_t stream_sum) {
  // Averages the new value with the old one, 0 meaning no sample yet: 100000 followed by 200000
  // gives 150000.
  smoothed_send_ = smoothed_send_ ? uint32_t((uint64_t(send_rate) + smoothed_send_) / 2) : send_rate;
  send_rate_ = send_rate;
  stream_sum_ = stream_sum;
}

void congestion_control_t::set_start(uint32_t rate, uint8_t start_mode, uint32_t ceiling) {
  rate_ = rate;
  start_mode_ = start_mode;
  start_ceiling_ = ceiling;
  // Clearing this lets decide() launch the start probe again, provided start_mode_ is nonzero.
  started_once_ = false;
  apply_limits();
}

void congestion_control_t::set_fixed_rate(uint32_t rate) {
  // std::clamp requires lowest_ <= highest_, which set_limits() and set_lowest() preserve.
  fixed_ = std::clamp(rate, lowest_, highest_);
  apply_limits();
}

// The rate handed out can be lower than rate_, except that a fixed rate goes out unchanged. Above
// 163840 a tenth is held back, but not below that mark: 200000 gives 180000, while 170000 gives
// 163840 rather than 153000.
uint32_t congestion_control_t::output_rate() const {
  if (fixed_) return fixed_;
  if (flagged_failure_) return cc_part(rate_, 45, 100);
  if (rate_ > 163840) return std::max<uint32_t>(cc_part(rate_, 9, 10), 163840);
  return rate_;
}

// The order sets the priority: the maximum first, then the limited cap or the minimum, and a fixed
// rate last, overriding them. Outside the limited state, a rate at or below limited_min_ is not
// lifted to lowest_. peak_ follows last so that it sees the final rate, and it can only grow here.
void congestion_control_t::apply_limits() {
  rate_ = std::min(rate_, highest_);
  ceiling_ = std::min(ceiling_, highest_);
  if (limited_)
    rate_ = std::min(rate_, limited_min_);
  else if (rate_ < lowest_ && rate_ > limited_min_)
    rate_ = lowest_;
  if (fixed_) rate_ = fixed_;
  peak_ = std::max(peak_, rate_);
}

void congestion_control_t::take_rtt(uint32_t now, uint32_t avg_rtt) {
  // A new sample weighs one quarter: 100 followed by 200 gives 125.
  smoothed_rtt_ = smoothed_rtt_ ? uint32_t((uint64_t(avg_rtt) + 3ull * smoothed_rtt_) / 4) : avg_rtt;
  window_min_ = std::min(window_min_, avg_rtt);
  // The base drops with a lower sample, and after 120 seconds it is taken afresh from the window
  // minimum, which lets it rise when the path has become longer. Resetting window_min_ starts the
  // next window.
  if (avg_rtt < base_rtt_ || now - base_time_ > 120000) {
    base_rtt_ = std::min(window_min_, smoothed_rtt_);
    window_min_ = 0xFFFF;
    base_time_ = now;
  }
  // The margin is 50 ms up to a base of 150 and 20% plus 20 ms beyond it: a base of 100 gives 150,
  // a base of 200 gives 260.
  uint64_t near = std::max<uint64_t>(uint64_t(base_rtt_) * 6 / 5 + 20, uint64_t(base_rtt_) + 50);
  bool above = std::max(avg_rtt, smoothed_rtt_) >= near;
  // The low seven bits hold the smoothed RTT in units of 32 ms, rounded up and capped at 127, so
  // 100 ms gives 4. The top bit marks an RTT above the near-base threshold; decide() reads it to
  // count near_base_time_.
  rtt_byte_ = uint8_t(std::min<uint32_t>((smoothed_rtt_ + 31) / 32, 127) | (above ? 0x80 : 0));
  if (above) near_base_time_ = 0;
}

void congestion_control_t::update_rtt(uint32_t now, const qos_report_list_t& list) {
  if (list.items.empty()) return;
  uint64_t sum = 0;
  for (const auto& e : list.items) sum += e.rtt;
  take_rtt(now, std::max<uint32_t>(uint32_t(sum / list.items.size()), 1));
}

// Counts in rise_ how often the queue delay has climbed out of a band around level_. The band
// reaches at least 40 ms or 20% to either side: level 100 gives 60 to 140, level 300 gives 240 to
// 360. Low delay clears the count, and a fall below the band takes one step back.
void congestion_control_t::track_queue_delay(uint32_t delay) {
  const uint32_t tolerance = base_rtt_ >= 200 ? base_rtt_ / 8 : 25;
  const uint32_t lower = std::min(level_ > 40 ? level_ - 40 : 0, cc_part(level_, 4, 5));
  const uint32_t upper = std::max(cc_part(level_, 6, 5), level_ + 40);
  if (delay < tolerance) {
    rise_ = 0;
    level_ = reference_ = delay;
  } else if (delay < reference_ / 4) {
    if (rise_) {
      rise_ = 0;
      level_ = delay;
    }
    reference_ = delay;
  } else if (delay < lower && uint64_t(delay) * 10 < uint64_t(prev_delay_) * 11) {
    if (rise_) {
      --rise_;
      level_ = lower;
    } else {
      level_ = delay;
    }
    reference_ = delay;
  } else if (delay > upper) {
    if (uint64_t(delay) * 10 > uint64_t(reference_) * 9) {
      rise_ = std::min<uint32_t>(rise_ + 1, 32);
      // level_ moves to the band's edge, not to the delay, so a steady delay stops counting once
      // the band has caught up. From level 100 a delay of 150 counts once and sets level 140; the
      // next upper edge is 180.
      level_ = upper;
      reference_ = std::max(reference_, delay);
    }
  }
  prev_delay_ = delay;
}

// The wait before another probe grows with holds_, which stopped probes raise up to 3 and a
// decrease clears. At rate 300000, two holds give 120000 ms and three give 600000; at 200000,
// three give 180000. The later conditions can only lengthen the wait.
uint32_t congestion_control_t::probe_hold_ms() const {
  uint32_t hold;
  if (rate_ >= 2506753)
    hold = holds_ == 0 ? 60000 : holds_ >= 3 ? 600000 : holds_ * 120000u;
  else if (lowest_ >= rate_ || holds_ == 0)
    hold = 30000;
  else if (holds_ < 3 || rate_ < 262144)
    hold = holds_ * 60000u;
  else
    hold = 600000;
  if (highest_stable_ > 524288 && highest_stable_ < uint64_t(rate_) * 2)
    hold = std::max<uint32_t>(hold, 120000);
  if (link_state_ == 3) hold = std::max<uint32_t>(hold, 180000);
  return hold;
}

// A raise is worth probing for when the streams fill enough of the present rate. Normally that is
// over 70%, such as more than 700000 of 1000000; below threshold_, outside mode 2, over half is
// enough, and rates up to 131071 pass regardless.
bool congestion_control_t::streams_use_rate() const {
  if (rate_ < threshold_ && mode_ != 2)
    return uint64_t(stream_sum_) * 2 > rate_ || uint64_t(rate_) < uint64_t(stream_sum_) + 32768 ||
           rate_ <= 131071;
  return uint64_t(stream_sum_) * 10 > uint64_t(rate_) * 7;
}

// Leaves rate_ and ceiling_ alone, so a caller that wants another rate must set it itself.
// probe_end_ also keeps decide() from sampling random loss for the next two seconds.
void congestion_control_t::end_probe(uint32_t now) {
  probe_state_ = 0;
  start_running_ = false;
  start_step_ = false;
  probe_end_ = now;
  probe_ended_once_ = true;
}

// Reads rate_ to derive the new ceiling, so callers must commit the rate first. It also overwrites
// d.action and the probe loss counters.
void congestion_control_t::enter_state(uint32_t now, uint8_t state, decision_t& d) {
  probe_state_ = state;
  state_time_ = now;
  d.action = 1;
  probe_loss_time_ = probe_losses_ = 0;
  if (state == 1) {
    d.event = 1;
    ceiling_ = rate_;
    loss_free_time_ = low_delay_time_ = near_base_time_ = 0;
  } else if (state == 2) {
    d.event = 3;
    // The start probe doubles small rates. Otherwise the step is a fifth, or a tenth inside the
    // band around a rate that recently failed, with a fixed least step: 100000 goes to 200000,
    // 124576 or 116384 respectively. highest_ caps the result.
    uint64_t r = rate_, c;
    if (start_running_ && rate_ < 512000)
      c = std::max<uint64_t>(r + 24576, 2 * r);
    else if (!quick_probe_ && bound_low_ && rate_ >= bound_low_ && rate_ <= bound_high_)
      c = std::max<uint64_t>(r + 16384, r * 11 / 10);
    else
      c = std::max<uint64_t>(r + 24576, r * 6 / 5);
    ceiling_ = cc_sat(std::min<uint64_t>(c, highest_));
  } else if (state == 3) {
    d.event = 5;
    // Recovery may climb back to 1.5 times the reduced rate, but not above the earlier peak.
    ceiling_ = std::min(peak_, cc_part(rate_, 3, 2));
    rec_reports_ = 0;
    rec_bitrate_ = rec_expected_ = rec_lost_ = 0;
    loss_free_time_ = low_delay_time_ = near_base_time_ = loss_time_ = heavy_loss_time_ = 0;
  }
}

// Runs one report of the start probe and returns the rate to commit. When it stops, it leaves the
// cause in stop_reason_ for decide() to report; when a step has settled, it accepts ceiling_ and
// asks for the next step through step_pending_.
uint32_t congestion_control_t::start_probe_step(uint32_t now, const decision_t& d,
                                                uint32_t avg_rtt, uint32_t delay, bool late,
                                                uint32_t next) {
  const uint32_t base = base_rtt_;
  ++start_reports_;
  bool stop = false;
  if (mode_ == 2)
    stop = avg_rtt > base + 1000;
  else if (mode_ == 1)
    stop = smoothed_rtt_ > base + 1000;
  else
    stop = (start_step_ && heavy_loss_time_ > 500 && start_reports_ <= 3) ||
           probe_loss_time_ >= 1001 || (rise_ > 2 && avg_rtt > base + 500) || delay > 500 || late;
  if (stop) {
    stop_reason_ = mode_ == 0 && probe_loss_time_ >= 1001 ? stop_loss : stop_delay;
    // The first step has no proven rate behind it, so stopping there may cut below the current
    // rate. With next 500000 and 200000 received, 95% is 190000, and in mode 0 the floor of half
    // the rate makes it 250000. Later steps keep at least the current rate.
    if (start_step_) {
      uint64_t v = std::min<uint64_t>(next, uint64_t(recv_avg_) * 95 / 100);
      v = std::max<uint64_t>(v, lowest_);
      if (mode_ == 0) v = std::max<uint64_t>(v, next / 2);
      next = cc_sat(v);
    } else {
      next = cc_sat(std::min<uint64_t>(
          std::max<uint64_t>(uint64_t(recv_avg_) * 95 / 100, next), ceiling_));
    }
    end_probe(now);
    quick_probe_ = false;
    (void)d;
    return next;
  }
  // A step settles after 800 ms of low delay, near-base RTT and no loss together, at once on a
  // short-RTT first step, or after five seconds without a stop.
  const bool settled = (low_delay_time_ > 800 && near_base_time_ > 800 && loss_free_time_ > 800) ||
                       (start_step_ && avg_rtt < 150 && delay < 100) || now - state_time_ > 5000;
  if (settled) {
    next = std::max(ceiling_, next);
    start_step_ = false;
    low_delay_time_ = near_base_time_ = loss_free_time_ = 0;
    if (next >= start_ceiling_ || next >= highest_) {
      end_probe(now);
    } else {
      state_time_ = now;
      step_pending_ = true;  // the next step starts once the rate is committed
    }
  }
  return next;
}

// Judges an upward probe after each report. In mode 0 the stop tests depend on the rate, low rates
// tolerating far more delay and loss; the other modes look at the smoothed RTT alone.
uint32_t congestion_control_t::probe_up_step(uint32_t now, decision_t& d, uint32_t delay,
                                             bool late, uint32_t next) {
  const uint32_t base = base_rtt_;
  uint8_t stop = no_stop;
  if (mode_ == 0) {
    if (rate_ <= 65535) {
      if (smoothed_rtt_ > base + 2000 && delay > 1500)
        stop = stop_delay;
      else if (heavy_loss_time_ > 500)
        stop = stop_loss;
    } else if (rate_ < 2506753) {
      if (d.action == 3)
        stop = stop_delay;
      else if (probe_losses_ && (probe_loss_time_ > 1500 || loss_time_ > 1000))
        stop = stop_loss;
      else if (holds_ < 2 || quick_probe_ || rate_ <= 262144 || (loss_time_ <= 350 && rise_ < 3))
        stop = late ? stop_delay : no_stop;
      else
        stop = rise_ < 3 ? stop_loss : stop_delay;
    } else {
      if (smoothed_rtt_ > std::min<uint64_t>(base + 500, uint64_t(base) * 3 / 2 + 300) ||
          delay > 300)
        stop = stop_delay;
      else if (loss_time_ > 500)
        stop = stop_loss;
    }
  } else if (smoothed_rtt_ > base + 1000) {
    stop = stop_delay;
  }
  if (stop != no_stop) {
    // Stopping keeps what the receiver really got, between the current rate and the ceiling. With
    // 1000000 current, 1200000 tried and 1100000 received, the rate becomes 1100000 and the
    // cautious band runs from 990000 to 1430000.
    next = std::max(std::min(recv_avg_, ceiling_), next);
    d.event = 4;
    d.reason = stop;
    bound_low_ = cc_part(next, 9, 10);
    bound_mid_ = cc_part(next, 6, 5);
    bound_high_ = cc_part(next, 13, 10);
    holds_ = uint8_t(std::min(holds_ + 1, 3));
    if (holds_ == 3) highest_stable_ = std::max(highest_stable_, next);
    last_hold_ = now;
    quick_probe_ = false;
    end_probe(now);
    return next;
  }
  // Clean reports allow a step after 5 seconds, or 2.5 during a quick probe below 524288;
  // otherwise it takes 10.
  const uint32_t wait = ceiling_ < 524288 && quick_probe_ ? 2500 : 5000;
  if ((d.action == 0 && now - state_time_ > wait) || now - state_time_ > 10000) {
    // A ceiling is proven only as far as data was really sent, so the send rates cap the gain,
    // except for small ceilings and at the maximum.
    uint32_t up = std::min({ceiling_, send_rate_, smoothed_send_});
    if (ceiling_ < 131072 || ceiling_ == highest_) up = std::max(up, ceiling_);
    up = std::max(up, next);
    if (up <= next) {
      // Nothing was gained, so the ceiling rises and the timer restarts. With ceiling 600000 and
      // rate 500000 it becomes max(637500, 550000) = 637500.
      ceiling_ = cc_sat(std::max<uint64_t>(uint64_t(ceiling_) + ceiling_ / 16,
                                           uint64_t(next) * 11 / 10));
      ceiling_ = std::min(ceiling_, highest_);
      state_time_ = now;
    } else {
      next = up;
      step_pending_ = true;
    }
  }
  return next;
}

// Each stage uses what the earlier ones updated in the same call, so their order matters: RTT
// before queue delay, both before loss, then the decrease decision, the probe step and the commit.
congestion_control_t::decision_t congestion_control_t::decide(uint32_t now, bool all_streams,
                                                              const qos_report_list_t& list) {
  decision_t d;
  d.rate = output_rate();
  // 1. Application-limited.
  {
    bool limited = rate_ >= highest_ ||
                   (rate_ >= threshold_ && uint64_t(stream_sum_) * 10 < uint64_t(rate_) * 7) ||
                   (rate_ >= threshold_ / 2 && uint64_t(stream_sum_) * 2 < rate_) || all_streams;
    // For a minute after leaving the limited state, rates near the earlier one count as limited
    // too, which holds back probing. An earlier rate of 400000 has this effect above 200000, one
    // of 200000 only above itself.
    if (!limited && left_limited_once_ && now - limited_left_ < 60000) {
      const uint32_t before = rate_before_limit_;
      limited = rate_ > before || (rate_ > before / 2 && before > (before > 524289 ? 524289u : 262144u));
    }
    app_limited_ = limited;
  }
  // 2. Sums over the entries.
  uint64_t expected = 0, lost = 0, qd = 0, rtt = 0, bitrate = 0, r2l = 0, l2l = 0;
  for (const auto& e : list.items) {
    expected += e.expected;
    lost += e.lost;
    qd += e.queue_delay;
    rtt += e.rtt;
    bitrate += e.bitrate;
    r2l += e.recv_to_lost;
    l2l += e.lost_to_lost;
  }
  // Without expected packets there is nothing to judge, so the measures and timers stay as they
  // were.
  if (list.items.empty() || expected == 0) return d;
  const uint32_t n = uint32_t(list.items.size());
  // The cap keeps one long list from adding more than half a second to the timers below.
  const uint32_t dur = std::min<uint32_t>(list.duration, 500);
  const bool late = have_report_ && now - last_report_ > 1500;
  if (!have_report_) {
    random_time_ = low_violation_ = quality_start_ = now;
    quality_started_ = true;
  }
  // 3. Received rate.
  if (have_report_ && now - last_report_ > 3000) recv_hist_.clear();
  have_report_ = true;
  last_report_ = now;
  ++report_count_;
  const uint32_t avg_rtt = std::max<uint32_t>(uint32_t(rtt / n), 1);
  const uint32_t delay = std::max<uint32_t>(uint32_t(qd / n), 1);
  // The history starts after the first list, and later on long paths: a smoothed RTT of 900 delays
  // it to the fifth list.
  if (!recv_hist_.empty() || (report_count_ != 1 && smoothed_rtt_ / 300 < report_count_ - 1)) {
    // Longer lists weigh more: one of 1000 ms is entered twice in the six-entry history.
    for (uint32_t k = std::clamp<uint32_t>(list.duration / 400, 1, 3); k > 0; --k) {
      if (recv_hist_.size() == 6) recv_hist_.erase(recv_hist_.begin());
      recv_hist_.push_back(cc_sat(bitrate));
    }
    uint64_t sum = 0;
    for (uint32_t v : recv_hist_) sum += v;
    recv_avg_ = uint32_t(sum / recv_hist_.size());
    recv_avg_time_ = now;
  }
  // 4. RTT.
  take_rtt(now, avg_rtt);
  if (!(rtt_byte_ & 0x80)) near_base_time_ += dur;
  // 5, 6. Queue delay level and the delay flags.
  track_queue_delay(delay);
  const uint32_t base = base_rtt_;
  // Between the two thresholds the time neither grows nor resets. With a base of 80, a delay below
  // 25 adds and one above 100 clears.
  if (delay < (base < 100 ? 25 : base / 4))
    low_delay_time_ += dur;
  else if (delay > (base < 200 ? 100 : base / 2))
    low_delay_time_ = 0;
  if (delay > (base < 200 ? 50 : base / 4)) {
    delay_low_ = false;
    low_violation_ = now;
  } else if (now - low_violation_ >= 2000) {
    delay_low_ = true;
  }
  bool rising_now = false;
  if (delay > std::max(base, 500u) && avg_rtt > std::max(2 * base, base + 500) && rise_ > 3) {
    // True only for the list that raises the flag, so a lasting rise triggers action 3 once; the
    // flag itself lapses two seconds after the condition was last met.
    rising_now = !delay_rising_;
    delay_rising_ = true;
    rising_at_ = now;
  } else if (delay_rising_ && now - rising_at_ > 2000) {
    delay_rising_ = false;
  }
  if (delay > std::max(base, 1500u) && avg_rtt > std::max(2 * base, base + 2000) && rise_ > 12) {
    delay_very_high_ = true;
    very_high_at_ = now;
  } else if (delay_very_high_ && now - very_high_at_ > 800) {
    delay_very_high_ = false;
  }
  if (delay > std::max(base, 100u) && avg_rtt > std::max(2 * base, base + 200))
    ++quality_.rtt_spikes;
  // 7. Loss.
  const uint32_t w = loss_window_.feed(cc_sat(expected), cc_sat(lost));
  const uint32_t interval_loss = qos_ratio(lost, 1000, expected);
  // Background loss is sampled only while delay is low, loss moderate and no probe is disturbing
  // the link. It is renewed after more than 500 packets and 60 seconds, and capped at 100 per
  // mille; probe_result() relies on that cap for its divisor.
  if (delay_low_ && !delay_rising_ && w < 120 && probe_state_ == 0 &&
      (!probe_ended_once_ || now - probe_end_ > 2000)) {
    random_expected_ += expected;
    random_lost_ += lost;
    if (random_expected_ > 500 && now - random_time_ > 60000) {
      random_loss_ = std::min<uint32_t>(qos_ratio(random_lost_, 1000, random_expected_), 100);
      random_time_ = now;
      random_expected_ = random_lost_ = 0;
    }
  }
  smoothed_loss_ = smoothed_loss_ / 2 + w / 2;
  const uint32_t r = random_loss_;
  // Loss is judged against the background r. With r = 10, a windowed loss of 11 to 20 shortens the
  // loss timers, one above 80 lengthens loss_time_, and the range between leaves them alone. Loss
  // within the background clears them.
  if (r < w || r + 20 < smoothed_loss_) {
    if (w <= std::max(r, 20u) || lost == 0) {
      loss_time_ = loss_time_ > 100 ? loss_time_ - 100 : 0;
      heavy_loss_time_ = heavy_loss_time_ > 100 ? heavy_loss_time_ - 100 : 0;
    } else if (w > std::max(2 * r, 80u) && lost > 0) {
      loss_time_ += dur;
      if (probe_state_ != 0) {
        probe_loss_time_ += dur;
        ++probe_losses_;
      }
      episode_expected_ += expected;
      episode_lost_ += lost;
      ++quality_.loss_reports;
      loss_free_time_ = 0;
      if (w > 299 && interval_loss > 299) {
        heavy_loss_time_ += dur;
        ++quality_.heavy_loss_reports;
      }
    }
  } else {
    loss_free_time_ += dur;
    loss_time_ = heavy_loss_time_ = 0;
  }
  // 8. Bursts.
  const bool bursty = l2l > std::max<uint64_t>(5 * r2l, 8);
  if (w >= 201 && bursty) {
    bursts_.push_back(now);
    ++quality_.burst_reports;
    ++period_bursts_;
  }
  while (!bursts_.empty() && now - bursts_.front() > 60000) bursts_.erase(bursts_.begin());
  if (w > 500 && bursty) {
    if (heavy_bursts_ && now - heavy_burst_time_ > 60000) heavy_bursts_ = 0;
    // Heavy bursts count at most once in two seconds, and the count restarts after a minute
    // without one.
    if (!heavy_bursts_ || now - heavy_burst_time_ >= 2000) {
      ++heavy_bursts_;
      heavy_burst_time_ = now;
    }
  }
  // 9. Quality statistics.
  quality_.reports++;
  quality_.recv_to_lost += r2l;
  quality_.lost_to_lost += l2l;
  quality_.expected += expected;
  quality_.rtt_sum += avg_rtt;
  quality_.windowed_loss_high = std::max(quality_.windowed_loss_high, w);
  if (now - quality_start_ >= 10000) {
    quality_.close(rate_);
    // A lossy period permits the loss decrease below even when loss_time_ has not reached four
    // seconds.
    if (quality_.reports >= 26 && period_bursts_ >= 5 &&
        quality_.loss_permille > std::max(2 * r, 80u)) {
      episode_loss_ = quality_.loss_permille;
      lossy_period_ = true;
    }
    last_quality_ = quality_;
    quality_ = cc_quality_t();
    quality_start_ = now;
    period_bursts_ = 0;
    d.quality_line = true;
  }

  // 10. Decrease.
  uint32_t next = rate_;
  // Action 1 means neither clean nor cutting. Clean reports give 0, which lets probes advance
  // sooner, a fresh delay rise gives 3, and 4 asks for a decrease.
  d.action = 1;
  d.step = 1;
  bool recovery = false;
  const bool clean =
      loss_free_time_ > 3000 && (low_delay_time_ > 3000 || near_base_time_ > 3000);
  const bool since_decrease = !decreased_once_ || now - last_decrease_ > 5000;
  if (clean) {
    d.action = 0;
  } else if (delay_rising_ && rise_ > 12 && mode_ == 1 && since_decrease) {
    d.action = 4;
    d.event = 7;
    d.reason = 0;
    rise_ = level_ = 0;
    delay_decreased_ = true;
    last_delay_decrease_ = now;
  } else if (delay_very_high_ && !limited_ && l2l >= 41 &&
             (!very_high_checked_ || now - very_high_check_ >= 5001)) {
    // The first sighting only notes the time. Seeing very high delay again 5001 to 29999 ms later
    // causes the decrease, at most once a minute; a longer gap starts the watch anew.
    const bool recent = very_high_checked_ && now - very_high_check_ < 30000;
    very_high_checked_ = true;
    very_high_check_ = now;
    if (recent && (!very_high_decreased_ || now - very_high_decrease_ > 60000)) {
      d.action = 4;
      d.event = 7;
      d.reason = 1;
      very_high_decreased_ = true;
      very_high_decrease_ = now;
      delay_decreased_ = true;
      last_delay_decrease_ = now;
    }
  } else {
    // A loss decrease needs lasting loss or a lossy period, and enough time since the last
    // decrease or failed probe. It is also withheld during recovery, when the effect of the
    // previous cut is still being measured.
    const bool no_loss_cut =
        link_state_ == 3 || (loss_time_ <= 4000 && !lossy_period_) ||
        (decreased_once_ && now - last_decrease_ < 5001) ||
        (loss_decreased_ && now - last_loss_decrease_ < 60001 && rate_ < recv_avg_) ||
        (failed_probe_ && now - failed_probe_time_ < 60001) || probe_state_ == 3;
    if (no_loss_cut) {
      if (uint64_t(rate_) * 2 > peak_ && rate_ > 524288 && heavy_bursts_ >= 2 && since_decrease) {
        d.action = 4;
        d.event = 7;
        d.reason = 6;
      } else if (rising_now) {
        d.action = 3;
      }
    } else {
      d.action = 4;
      d.event = 7;
      d.reason = 2;
      ++decreases_;
      if (loss_time_ > 4000) episode_loss_ = qos_ratio(episode_lost_, 1000, episode_expected_);
      recovery = probe_state_ == 0 &&
                 !(recv_avg_ > 716800 ||
                   (episode_loss_ > 349 && uint64_t(send_rate_) * 2 >= rate_));
      loss_time_ = heavy_loss_time_ = 0;
      lossy_period_ = false;
      episode_expected_ = episode_lost_ = 0;
      const bool idle = send_rate_ <= 65535 && recv_avg_ <= 65535 && smoothed_send_ <= 65535;
      const bool stable_idle = highest_stable_ && rate_ == highest_stable_ &&
                               send_rate_ < highest_stable_ / 4 &&
                               smoothed_send_ < highest_stable_ / 4;
      // With hardly anything being sent, a lower rate would not relieve the link, so the decrease
      // is withdrawn; the loss timers have been cleared all the same.
      if (idle || stable_idle) {
        d.action = 1;
        d.event = 0;
        recovery = false;
      } else {
        loss_decreased_ = true;
        last_loss_decrease_ = now;
        rate_at_loss_decrease_ = rate_;
      }
      if (highest_stable_ && rate_ == highest_stable_ && send_rate_ > highest_stable_ / 2)
        recovery = false;
    }
  }

  // 11, 12. Probing.
  step_pending_ = false;
  const uint8_t state = probe_state_;
  // Tested before the states because the start probe also runs in state 2.
  if (start_running_) {
    stop_reason_ = no_stop;
    next = start_probe_step(now, d, avg_rtt, delay, late, next);
    if (stop_reason_ != no_stop) {
      d.event = 4;
      d.reason = stop_reason_;
    }
  } else if (state == 2) {
    next = probe_up_step(now, d, delay, late, next);
  } else if (state == 1) {
    const uint32_t waited = now - state_time_;
    if (d.action == 4) {
      holds_ = uint8_t(std::min(holds_ + 1, 3));
      last_hold_ = now;
      end_probe(now);
    } else if (waited > 5000 && d.action == 0) {
      step_pending_ = true;
    } else if (waited > 10000) {
      if (probe_loss_time_ > 2000 || loss_time_ > 1000 || rise_ > 1 || probe_losses_ >= 2) {
        d.event = 2;
        d.reason = rise_ > 1 ? 1 : 2;
        holds_ = uint8_t(std::min(holds_ + 1, 3));
        last_hold_ = now;
        end_probe(now);
      } else {
        step_pending_ = true;
      }
    }
  } else if (state == 3) {
    const uint32_t in_state = now - state_time_;
    // Reports from the first round trip still describe traffic sent before the cut, so they are
    // left out of the averages.
    if (in_state > base + 300) {
      ++rec_reports_;
      rec_bitrate_ += bitrate;
      rec_expected_ += expected;
      rec_lost_ += lost;
    }
    if (in_state > base + 5000) {
      d.event = 6;
      const uint32_t l = qos_ratio(rec_lost_, 1000, rec_expected_);
      const uint32_t a = rec_reports_ ? cc_sat(rec_bitrate_ / rec_reports_) : recv_avg_;
      // Worse means over 200 per mille and more than 1.5 times the loss before the cut. If that
      // was 200, loss above 300 fails the recovery, below 240 earns the full ceiling, and between
      // them the rate follows the received average; a received average not above rate_ also fails
      // it.
      const bool worse = l >= 201 && uint64_t(l) * 2 > uint64_t(episode_loss_) * 3;
      if (worse || rate_ >= recv_avg_) {
        if (worse) d.reason = 2;
        if (uint64_t(smoothed_send_) * 10 >= uint64_t(ceiling_) * 7) {
          uint32_t v = std::min(next, a);
          if (d.action == 3) v = std::max(v, next <= 524288 ? next / 4 * 3 : next / 2);
          next = v;
        }
        failed_probe_ = true;
        failed_probe_time_ = now;
      } else if (uint64_t(l) * 5 < uint64_t(episode_loss_) * 6) {
        next = ceiling_;
      } else {
        next = std::min(std::max(recv_avg_, next), ceiling_);
      }
      end_probe(now);
    }
  } else if (d.action == 4) {
    const uint32_t avg95 = cc_part(recv_avg_, 95, 100);
    // The first decrease on a well-used link goes straight to 95% of the received average. Later
    // ones cut at most a quarter up to 524288 and at most half above it: 400000 with 200000
    // received becomes 300000, and 1000000 with 700000 received becomes 665000.
    uint64_t v;
    if (d.reason == 6)
      v = std::max<uint64_t>({peak_ / 2, rate_ / 2, 409600});
    else if (link_state_ == 3 || (!decreased_once_ && uint64_t(send_rate_) * 10 > uint64_t(rate_) * 7))
      v = avg95;
    else if (rate_ <= 524288)
      v = std::max<uint64_t>(uint64_t(rate_) * 3 / 4, avg95);
    else
      v = std::max<uint64_t>(rate_ / 2, avg95);
    v = std::min<uint64_t>(v, rate_);
    if (v < lowest_) {
      v = lowest_;
      d.step = 0;
    }
    bound_low_ = cc_part(rate_, 4, 5);
    bound_mid_ = rate_;
    bound_high_ = cc_part(rate_, 6, 5);
    next = uint32_t(v);
    holds_ = 0;
    decreased_once_ = true;
    last_decrease_ = now;
    // After a loss decrease peak_ is kept, because the recovery ceiling is derived from it.
    if (d.reason != 2) peak_ = next;
    if (recovery) {
      // Committed early since enter_state() computes the ceiling from rate_; the action is then
      // restored because that call sets it to 1.
      rate_ = next;
      enter_state(now, 3, d);
      d.action = 4;
    }
  } else if (!limited_) {
    // 13. Probe start.
    if (start_mode_ && !started_once_) {
      started_once_ = true;
      start_running_ = true;
      start_step_ = true;
      start_reports_ = 0;
      if (mode_ == 2) low_delay_time_ = near_base_time_ = loss_free_time_ = 0;
      step_pending_ = true;
    } else {
      const bool low_rate_ok = mode_ == 0 && rate_ < 65536 && smoothed_rtt_ < base + 500 &&
                               delay < 300 && rise_ < 2 && loss_time_ == 0;
      const uint32_t hold = quick_probe_ ? 10000 : probe_hold_ms();
      // A probe waits for clean reports or an undemanding low rate, for the hold to expire and for
      // streams that need more; a delay decrease bars it for five minutes.
      if ((d.action == 0 || low_rate_ok) && now - last_hold_ >= hold && !app_limited_ &&
          (!delay_decreased_ || now - last_delay_decrease_ > 300000) && streams_use_rate()) {
        rate_ = next;
        enter_state(now, 1, d);
      }
    }
  }

  // 16. Limited state (mode 0).
  if (mode_ == 0) {
    if (limited_) {
      if ((delay < 300 || smoothed_rtt_ < 500) && !late) {
        limited_ = false;
        left_limited_once_ = true;
        limited_left_ = now;
        // The restored rate follows the received average but does not exceed the rate before the
        // limit, unless lowest_ does. With 500000 received, 300000 saved and 400000 before, it is
        // min(450000, 400000) = 400000.
        next = std::max(std::min(std::max(cc_part(recv_avg_, 9, 10), restore_rate_),
                                 rate_before_limit_ ? rate_before_limit_ : restore_rate_),
                        lowest_);
        d.event = 7;
        d.reason = 5;
        if (link_state_ != 3) quick_probe_ = true;
      } else {
        next = limited_min_;
      }
    } else if (rise_ > 2 && avg_rtt > base + 4000 && delay > 2000) {
      limited_ = true;
      rate_before_limit_ = rate_;
      restore_rate_ = std::max({std::min(cc_part(recv_avg_, 9, 10), rate_), lowest_, rate_ / 2});
      next = limited_min_;
      end_probe(now);
    } else if (rise_ > 2 && avg_rtt > base + 2000 && delay > 1500) {
      // Delay short of the limited state caps the rate at twice the received average, with floors
      // that prevent a collapse when little was received.
      next = std::min<uint32_t>(next, std::max({cc_sat(2ull * recv_avg_), smoothed_send_ / 2,
                                                rate_ / 3, lowest_}));
      if (probe_state_) end_probe(now);
    }
  }

  // 14. Commit; 15. the next probe step from the committed rate.
  rate_ = next;
  if (step_pending_ && !limited_) {
    if (app_limited_ && probe_state_ == 2) {
      d.event = 4;
      d.reason = 4;
      end_probe(now);
    } else {
      enter_state(now, 2, d);
    }
  }
  if (flagged_failure_ && now - flagged_failure_at_ >= 3000) flagged_failure_ = false;
  if (fixed_ && probe_state_) end_probe(now);  // a fixed rate has nothing to probe
  apply_limits();
  // apply_limits() can only raise peak_, so it is brought down here.
  if (d.action == 4 && d.reason != 2) peak_ = rate_;
  d.rate = output_rate();
  if (probe_state_ != 0) {
    d.step = 4;
    // While a probe runs, the ceiling goes out as the pacing rate and d.rate stays based on the
    // accepted rate.
    d.pacing_rate = std::min(ceiling_, highest_);
  }
  return d;
}

// Returns 0 when the probed rate was adopted, 2 when queue delay reached a quarter of the base RTT
// plus 50, and 1 otherwise. With a base of 100, adoption needs a delay below 32, and 75 or more
// gives 2.
uint8_t congestion_control_t::probe_result(uint32_t now, uint32_t probe_rate,
                                           const recv_report_entry_t& e, uint32_t* out_rate) {
  *out_rate = output_rate();
  if (e.expected == 0 || e.lost >= e.expected) return 1;
  take_rtt(now, qos_rtt_from(now, e.last_timestamp, e.idle_time));
  const uint32_t u = std::min(qos_ratio(e.lost, 1000, e.expected), random_loss_);
  // Adds back the background loss: 950000 received at 50 per mille counts as 1000000.
  const uint64_t t = uint64_t(e.bitrate / (1000 - u)) * 1000;
  if (t * 100 > uint64_t(probe_rate) * 95 && e.queue_delay < base_rtt_ / 8 + 20 &&
      u <= random_loss_) {
    rate_ = std::max<uint32_t>(uint32_t(std::min<uint64_t>(t, probe_rate)), lowest_);
    apply_limits();
    *out_rate = output_rate();
    return 0;
  }
  return u <= random_loss_ && e.queue_delay < base_rtt_ / 4 + 50 ? 1 : 2;
}

// Silence from the receiver puts mode 0 into the limited state; half the old rate is saved for
// decide() to restore when delay is low again.
void congestion_control_t::on_no_report(uint32_t now) {
  if (mode_ != 0 || limited_) return;
  limited_ = true;
  rate_before_limit_ = rate_;
  restore_rate_ = std::max(rate_ / 2, lowest_);
  end_probe(now);
  apply_limits();
}

// Failures within five seconds of the last one handled are ignored, so a burst of them cuts the
// rate once.
void congestion_control_t::on_send_failure(uint32_t now) {
  if (failed_once_ && now - last_failure_ < 5000) return;
  failed_once_ = true;
  last_failure_ = now;
  if (mode_ == 2 && probe_state_ == 2 && !start_running_) {
    // rate_ is kept while output_rate() drops to 45% of it; decide() lifts the flag after three
    // seconds. The added loss time brings a loss decrease closer.
    flagged_failure_ = true;
    flagged_failure_at_ = now;
    loss_time_ += 3 * 500;
  } else if (mode_ == 2) {
    rate_ = cc_part(rate_, 2, 3);
    if (start_running_) {
      if (recv_avg_ == 0) recv_avg_ = rate_ / 2;  // a third of the old rate
      rate_ = std::min(rate_, cc_part(recv_avg_, 95, 100));
    }
  } else {
    // Without a fresh received average, half the rate stands in for it: 800000 gives 400000, and
    // 95% of that is 380000.
    if (recv_avg_ == 0 || now - recv_avg_time_ > 2000) {
      recv_avg_ = rate_ / 2;
      recv_avg_time_ = now;
    }
    rate_ = std::min(rate_, cc_part(recv_avg_, 95, 100));
  }
  if (rate_ < lowest_) rate_ = lowest_;
  end_probe(now);
  apply_limits();
}

void congestion_control_t::stop_probe(uint32_t now) { end_probe(now); }

}  // namespace wdn
