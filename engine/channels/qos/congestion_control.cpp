#include "engine/channels/qos/congestion_control.h"

#include <algorithm>

namespace wdn {

uint32_t qos_rtt_from(uint32_t now, uint32_t last_timestamp, uint32_t idle_time) {
  int64_t rtt = int64_t(now) - int64_t(last_timestamp) - int64_t(idle_time);
  return rtt < 1 ? 1 : uint32_t(std::min<int64_t>(rtt, 0xFFFFFFFF));
}

uint32_t qos_ratio(uint64_t a, uint64_t scale, uint64_t b) {
  if (b == 0) return 0;
  unsigned __int128 v = (unsigned __int128)a * scale / b;
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
}

namespace {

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
  uint32_t weighted =
      qos_ratio(uint64_t(windowed_loss_high) * (recv_to_lost + 2 * lost_to_lost), 1,
                recv_to_lost + lost_to_lost);
  loss_score = cc_score_by(weighted, loss_at, loss_sc, 9, false);
  quality_score = rtt_score * rate_score * loss_score / 10000;
}

bool congestion_control_t::set_limits(uint32_t highest, uint32_t threshold) {
  if (highest < lowest_) return false;
  highest_ = highest;
  threshold_ = threshold;
  apply_limits();
  return true;
}

bool congestion_control_t::set_lowest(uint32_t lowest) {
  if (lowest > highest_) return false;
  if (lowest) lowest_ = lowest;
  apply_limits();
  return true;
}

void congestion_control_t::set_link_state(uint8_t state) {
  link_state_ = state;
  limited_min_ = state == 3 ? 20480 : 40960;
}

void congestion_control_t::update_send_rate(uint32_t send_rate, uint32_t stream_sum) {
  smoothed_send_ = smoothed_send_ ? uint32_t((uint64_t(send_rate) + smoothed_send_) / 2) : send_rate;
  send_rate_ = send_rate;
  stream_sum_ = stream_sum;
}

void congestion_control_t::set_start(uint32_t rate, uint8_t start_mode, uint32_t ceiling) {
  rate_ = rate;
  start_mode_ = start_mode;
  ceiling_ = ceiling;
  apply_limits();
}

void congestion_control_t::set_fixed_rate(uint32_t rate) {
  fixed_ = std::clamp(rate, lowest_, highest_);
  apply_limits();
}

uint32_t congestion_control_t::output_rate() const {
  if (fixed_) return fixed_;
  if (rate_ > 163840) return std::max<uint32_t>(uint32_t(uint64_t(rate_) * 9 / 10), 163840);
  return rate_;
}

void congestion_control_t::apply_limits() {
  rate_ = std::min(rate_, highest_);
  if (limited_)
    rate_ = std::min(rate_, limited_min_);
  else if (rate_ < lowest_)
    rate_ = lowest_;
  if (fixed_) rate_ = fixed_;
  peak_ = std::max(peak_, rate_);
}

void congestion_control_t::take_rtt(uint32_t now, uint32_t avg_rtt) {
  smoothed_rtt_ = smoothed_rtt_ ? uint32_t((uint64_t(avg_rtt) + 3ull * smoothed_rtt_) / 4) : avg_rtt;
  window_min_ = std::min(window_min_, avg_rtt);
  if (avg_rtt < base_rtt_ || now - base_time_ > 120000) {
    base_rtt_ = std::min(window_min_, smoothed_rtt_);
    window_min_ = 0xFFFF;
    base_time_ = now;
  }
  uint64_t near = std::max<uint64_t>(uint64_t(base_rtt_) * 6 / 5 + 20, uint64_t(base_rtt_) + 50);
  bool above = std::max(avg_rtt, smoothed_rtt_) >= near;
  rtt_byte_ = uint8_t(std::min<uint32_t>((smoothed_rtt_ + 31) / 32, 127) | (above ? 0x80 : 0));
  if (above) near_base_time_ = 0;
}

void congestion_control_t::update_rtt(uint32_t now, const qos_report_list_t& list) {
  if (list.items.empty()) return;
  uint64_t sum = 0;
  for (const auto& e : list.items) sum += e.rtt;
  take_rtt(now, std::max<uint32_t>(uint32_t(sum / list.items.size()), 1));
}

congestion_control_t::decision_t congestion_control_t::decide(uint32_t now, bool all_streams,
                                                              const qos_report_list_t& list) {
  decision_t d;
  d.rate = output_rate();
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
  if (list.items.empty() || expected == 0) return d;
  const uint32_t n = uint32_t(list.items.size());
  const uint32_t dur = std::min<uint32_t>(list.duration, 500);
  if (have_report_ && now - last_report_ > 3000) recv_hist_.clear();
  have_report_ = true;
  last_report_ = now;

  for (uint32_t k = std::clamp<uint32_t>(list.duration / 400, 1, 3); k > 0; --k) {
    if (recv_hist_.size() == 6) recv_hist_.erase(recv_hist_.begin());
    recv_hist_.push_back(uint32_t(std::min<uint64_t>(bitrate, 0xFFFFFFFF)));
  }
  uint64_t hist_sum = 0;
  for (uint32_t v : recv_hist_) hist_sum += v;
  recv_avg_ = uint32_t(hist_sum / recv_hist_.size());
  recv_avg_time_ = now;

  const uint32_t avg_rtt = std::max<uint32_t>(uint32_t(rtt / n), 1);
  const uint32_t delay = std::max<uint32_t>(uint32_t(qd / n), 1);
  take_rtt(now, avg_rtt);
  if (!(rtt_byte_ & 0x80)) near_base_time_ += dur;
  const uint32_t low_bound = base_rtt_ < 100 ? 25 : base_rtt_ / 4;
  if (delay < low_bound)
    low_delay_time_ += dur;
  else if (delay > (base_rtt_ < 200 ? 100 : base_rtt_ / 2))
    low_delay_time_ = 0;

  const uint32_t w = loss_window_.feed(uint32_t(std::min<uint64_t>(expected, 0xFFFFFFFF)),
                                       uint32_t(std::min<uint64_t>(lost, 0xFFFFFFFF)));
  smoothed_loss_ = smoothed_loss_ / 2 + w / 2;
  if (delay < low_bound && w < 120 && probe_state_ == 0) {
    random_expected_ += expected;
    random_lost_ += lost;
    if (random_expected_ > 500 && now - random_time_ > 60000) {
      random_loss_ = std::min<uint32_t>(qos_ratio(random_lost_, 1000, random_expected_), 100);
      random_time_ = now;
      random_expected_ = random_lost_ = 0;
    }
  }
  if (w > std::max<uint32_t>(2 * random_loss_, 80)) {
    loss_time_ += dur;
    loss_free_time_ = 0;
  } else if (w <= std::max<uint32_t>(random_loss_, 20)) {
    loss_free_time_ += dur;
    loss_time_ = 0;
  } else {
    loss_time_ = loss_time_ > 100 ? loss_time_ - 100 : 0;
  }

  quality_.reports++;
  quality_.recv_to_lost += r2l;
  quality_.lost_to_lost += l2l;
  quality_.expected += expected;
  quality_.rtt_sum += avg_rtt;
  quality_.windowed_loss_high = std::max(quality_.windowed_loss_high, w);
  if (now - quality_start_ >= 10000) {
    quality_.close(rate_);
    last_quality_ = quality_;
    quality_ = cc_quality_t();
    quality_start_ = now;
    d.quality_line = true;
  }

  const bool clean = loss_free_time_ > 3000 && (low_delay_time_ > 3000 || near_base_time_ > 3000);
  d.action = clean ? 0 : 1;
  const bool app_limited =
      rate_ >= highest_ ||
      (rate_ >= threshold_ && uint64_t(stream_sum_) * 10 < uint64_t(rate_) * 7) ||
      (rate_ >= threshold_ / 2 && uint64_t(stream_sum_) * 2 < rate_) || all_streams;
  uint32_t next = rate_;
  if (limited_) {
    if (delay < 300 || smoothed_rtt_ < 500) {
      limited_ = false;
      next = std::max(restore_rate_, lowest_);
      quick_probe_ = link_state_ != 3;
    }
  } else if (loss_time_ > 4000 && (!decreased_once_ || now - last_decrease_ > 5000) &&
             link_state_ != 3) {
    d.action = 4;
    const uint32_t avg95 = uint32_t(uint64_t(recv_avg_) * 95 / 100);
    if (!decreased_once_ && uint64_t(send_rate_) * 10 > uint64_t(rate_) * 7)
      next = avg95;
    else if (rate_ <= 524288)
      next = std::max(rate_ / 4 * 3, avg95);
    else
      next = std::max(rate_ / 2, avg95);
    next = std::min(next, rate_);
    if (next < lowest_) {
      next = lowest_;
      d.step = 0;
    }
    decreased_once_ = true;
    last_decrease_ = now;
    loss_time_ = 0;
    holds_ = 0;
    last_hold_ = now;
    probe_state_ = 0;
  } else if (d.action == 0 && !app_limited) {
    const uint32_t hold = quick_probe_ ? 10000 : (holds_ ? holds_ * 60000u : 30000u);
    const bool used = rate_ <= 131071 || uint64_t(stream_sum_) * 2 > rate_ ||
                      uint64_t(rate_) < uint64_t(stream_sum_) + 32768;
    if (now - last_hold_ >= hold && used) {
      uint64_t up = std::max<uint64_t>(uint64_t(rate_) + 24576, uint64_t(rate_) * 6 / 5);
      next = uint32_t(std::min<uint64_t>(up, highest_));
      d.step = 4;
      d.pacing_rate = next;
      last_hold_ = now;
      if (++holds_ >= 3) {
        holds_ = 3;
        quick_probe_ = false;
      }
    }
  }
  rate_ = next;
  apply_limits();
  d.rate = output_rate();
  return d;
}

uint8_t congestion_control_t::probe_result(uint32_t now, uint32_t probe_rate,
                                           const recv_report_entry_t& e, uint32_t* out_rate) {
  *out_rate = output_rate();
  if (e.expected == 0 || e.lost >= e.expected) return 1;
  take_rtt(now, qos_rtt_from(now, e.last_timestamp, e.idle_time));
  const uint32_t u = std::min(qos_ratio(e.lost, 1000, e.expected), random_loss_);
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

void congestion_control_t::on_no_report(uint32_t) {
  if (mode_ != 0 || limited_) return;
  limited_ = true;
  restore_rate_ = std::max(rate_ / 2, lowest_);
  probe_state_ = 0;
  apply_limits();
}

void congestion_control_t::on_send_failure(uint32_t now) {
  if (failed_once_ && now - last_failure_ < 5000) return;
  failed_once_ = true;
  last_failure_ = now;
  if (mode_ == 2) {
    rate_ = uint32_t(uint64_t(rate_) * 2 / 3);
  } else {
    if (recv_avg_ == 0 || now - recv_avg_time_ > 2000) {
      recv_avg_ = rate_ / 2;
      recv_avg_time_ = now;
    }
    rate_ = std::min(rate_, uint32_t(uint64_t(recv_avg_) * 95 / 100));
  }
  probe_state_ = 0;
  apply_limits();
}

void congestion_control_t::stop_probe(uint32_t now) {
  probe_state_ = 0;
  probe_end_ = now;
}

}  // namespace wdn
