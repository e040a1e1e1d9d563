/*
 * Turns the packets of one stream into a report entry per interval and averages per cycle. As
 * packets arrive, count clears their not-received flags and updates jitter and delay growth; close
 * turns the flags and byte total into the entry and adds it to the cycle sums; restart then
 * empties the interval state but keeps the highest index, from which the next interval continues.
 * At cycle end, close_cycle_figures must run before score_alarm, which reads the loss it stored,
 * and clear_cycle after both.
 */
#include "engine/channels/qos/receiver_report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace wdn {

uint32_t loss_window_t::feed(uint32_t expected, uint32_t lost) {
  if (expected > 0 && expected < 65535) {
    pairs_.push_back({expected, lost});
    sum_expected_ += expected;
    sum_lost_ += lost;
    // Old pairs leave while the rest still exceeds limit: 30, 30, 30 sums to 90 and drops to 60,
    // then stays, since 30 would be too little.
    while (!pairs_.empty() && pairs_.front().expected < sum_expected_ &&
           sum_expected_ - pairs_.front().expected > limit) {
      sum_expected_ -= pairs_.front().expected;
      sum_lost_ -= std::min<uint64_t>(sum_lost_, pairs_.front().lost);
      pairs_.pop_front();
    }
  }
  // Dividing by at least limit damps small samples: 5 lost of 10 gives 5000 / 50 = 100 per mille,
  // not 500.
  uint32_t rate =
      sum_expected_ ? uint32_t(sum_lost_ * 1000 / std::max<uint64_t>(sum_expected_, limit)) : 0;
  if (pairs_.size() > limit) {
    pairs_.clear();
    sum_expected_ = sum_lost_ = 0;
  }
  return rate;
}

uint32_t growth_estimator_t::update(uint32_t ts, uint32_t now) {
  if (last_ts_ == 0 && last_arrival_ == 0) {
    last_ts_ = ts;
    last_arrival_ = now;
    return uint32_t(estimate_);
  }
  int32_t da = int32_t(now - last_arrival_);
  if (da > 10000 || da < -10000) {
    reset();
    last_ts_ = ts;
    last_arrival_ = now;
    return 0;
  }
  // Modular arithmetic: the sender's clock may jump anywhere.
  int32_t d = int32_t(uint32_t(da) - (ts - last_ts_));
  // One unsigned comparison accepts d from -10000 to 10000. Outside it the baselines stay zero, so
  // the next packet seeds them.
  if (uint32_t(d) + 10000u > 20000u) {
    reset();
    return 0;
  }
  // The sum leaks 4/1024 ms per elapsed ms, so slow clock drift dies away. An arrival gap of 30
  // against a send gap of 20 adds 10240 - 120 = 10120, shifted down to 9, and the estimate moves
  // an eighth of the way, from 0 to 1.
  acc_ += 1024 * int64_t(d) - 4 * int64_t(da);
  if (acc_ < 0) acc_ = 0;
  acc_ = std::min<int64_t>(acc_, int64_t(1) << 40);  // keeps the estimate in range
  estimate_ += (int32_t(acc_ >> 10) - estimate_) / 8;
  if (estimate_ < 0) estimate_ = 0;
  last_ts_ = ts;
  last_arrival_ = now;
  return uint32_t(estimate_);
}

receiver_report_t::receiver_report_t(uint8_t group_id, uint8_t stream, bool probe,
                                     uint32_t alarm_switch)
    : group_id_(group_id), stream_(stream), probe_(probe), alarm_switch_(alarm_switch) {
  entry_.kind = probe ? 1 : 0;
  for (int s = 0; s < 2; ++s) std::memset(seq_[s].flags, 1, sizeof seq_[s].flags);
}

uint8_t receiver_report_t::count(uint32_t now, const qos_packet_header_t& h, uint16_t index) {
  if (seq_[0].first_packet && seq_[1].first_packet) {
    jitter_ = 0;
  } else {
    // The smaller of the two unsigned differences is the absolute gap, also across a wrap and for
    // reordered packets.
    uint32_t d = std::min(h.timestamp - last_ts_, last_ts_ - h.timestamp);
    double delta = std::abs(double(int32_t(now - last_arrival_)) - double(d));
    jitter_ = float(delta / 8 + double(jitter_) * 7 / 8);
    peak_growth_ = std::max(peak_growth_, growth_.update(h.timestamp, now));
  }
  sequence_t& s = seq_[h.loss_controlled() ? 1 : 0];
  ++s.packets;
  if (s.first_packet) {
    s.first_packet = false;
    s.lowest = s.highest = s.base = index;
  } else {
    // Reordered packets may lower the start in the first interval; later, restart has fixed it at
    // one past the previous highest.
    if (first_interval_ && int16_t(uint16_t(s.lowest - index)) >= 0) s.lowest = index;
    if (int16_t(uint16_t(index - s.highest)) >= 0) s.highest = index;
  }
  // A packet from before the base wraps to a large offset: base 100 and index 98 give 65534, so
  // count returns 255 and clears no flag.
  uint16_t i = uint16_t(index - s.base);
  s.last_index = i;
  last_arrival_ = now;
  last_ts_ = h.timestamp;
  if (i > max_index) return 255;
  s.flags[i] = 0;
  return 0;
}

uint32_t receiver_report_t::walk(const sequence_t& s, uint32_t last, uint32_t bit_offset) {
  if (last < 1 || last > max_index) return 0;
  // The packet before offset 0 counts as received, so every lost flag is counted once by its
  // predecessor: flags 1 1 0 1 0 give recv_to_lost 2 and lost_to_lost 1, three losses.
  if (s.flags[0])
    ++entry_.recv_to_lost;
  else
    ++entry_.recv_to_recv;
  for (uint32_t i = 0; i <= last; ++i) {
    if (i < last) {
      bool a = s.flags[i], b = s.flags[i + 1];
      if (a && !b) ++entry_.lost_to_recv;
      if (a && b) ++entry_.lost_to_lost;
      if (!a && !b) ++entry_.recv_to_recv;
      if (!a && b) ++entry_.recv_to_lost;
    }
    uint32_t bit = bit_offset + i;
    if (s.flags[i] && bit < recv_report_entry_t::max_bitmap_bits)
      entry_.bitmap[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
  }
  return last + 1;
}

void receiver_report_t::close(uint32_t now) {
  active_ = false;
  uint32_t duration = probe_ ? last_arrival_ - interval_start_ : now - interval_start_;
  uint32_t expected = 0;
  if (probe_) {
    expected = uint32_t(seq_[0].highest) + 1;
  } else {
    for (int k = 0; k < 2; ++k) {
      const sequence_t& s = seq_[k];
      // restart leaves lowest one above highest, so a silent sequence gives -1 and adds nothing.
      // With a previous highest of 99, a first arrival at 103 already expects 4.
      if (int16_t(uint16_t(s.highest - s.lowest)) >= 0)
        expected += uint16_t(s.highest - s.lowest) + 1u;
    }
  }
  entry_.duration = duration;
  entry_.expected = expected;
  if (duration) entry_.bitrate = uint32_t(uint64_t(bytes_) * 8000 / duration);
  entry_.last_timestamp = last_ts_;
  entry_.idle_time = int32_t(now - last_arrival_) > 0 ? now - last_arrival_ : 0;
  entry_.jitter = uint32_t(jitter_ + 0.5f);
  entry_.queue_delay = peak_growth_;

  uint32_t f = seq_[0].last_index, g = seq_[1].last_index;
  if ((f || g) && f + g < expected) {
    // The second sequence's flags follow the bits the first one wrote.
    uint32_t bits = walk(seq_[0], f, 0);
    bits += walk(seq_[1], g, bits);
    // The bitmap never claims more than the format carries.
    bits = std::min<uint32_t>(bits, recv_report_entry_t::max_bitmap_bits);
    entry_.bitmap_bits = uint16_t(bits);
    entry_.bitmap_len = uint16_t((bits + 7) / 8);
  }
  entry_.lost = uint32_t(entry_.lost_to_lost) + entry_.recv_to_lost;

  jitter_sum_ += entry_.jitter;
  delay_sum_ += entry_.queue_delay;
  bitrate_sum_ += entry_.bitrate;
  cycle_lost_ += entry_.lost;
  status_.total_lost += entry_.lost;
  cycle_expected_ += expected;
  status_.total_expected += expected;
  ++cycle_intervals_;
  interval_start_ = now;
  first_interval_ = false;

  uint32_t windowed = loss_window_.feed(expected, entry_.lost);
  status_.peak_windowed_loss = std::max(status_.peak_windowed_loss, windowed);
  status_.peak_lost_to_lost = std::max<uint32_t>(status_.peak_lost_to_lost, entry_.lost_to_lost);
}

void receiver_report_t::restart(uint32_t now, bool first) {
  interval_start_ = now;
  active_ = true;
  uint8_t kind = entry_.kind;
  entry_ = recv_report_entry_t();
  entry_.kind = kind;
  peak_growth_ = 0;
  bytes_ = 0;
  if (first) first_interval_ = true;
  for (int k = 0; k < 2; ++k) {
    sequence_t& s = seq_[k];
    s.packets = 0;
    s.lowest = uint16_t(s.highest + 1);
    s.first_packet = first;
    std::memset(s.flags, 1, sizeof s.flags);
    s.last_index = 0;
    s.base = probe_ ? 0 : uint16_t(s.highest + 1);
  }
}

bool receiver_report_t::close_cycle_figures() {
  if (cycle_intervals_ == 0 || cycle_expected_ == 0) return false;
  status_.jitter = uint32_t(jitter_sum_ / cycle_intervals_);
  status_.queue_delay = uint32_t(delay_sum_ / cycle_intervals_);
  status_.bitrate = uint32_t(bitrate_sum_ / cycle_intervals_);
  status_.cycle_loss = uint32_t(uint64_t(cycle_lost_) * 1000 / cycle_expected_);
  if (status_.cycle_loss > 500 || status_.queue_delay > 5000) {
    status_.level = 0;
    return true;
  }
  return false;
}

bool receiver_report_t::score_alarm(uint32_t* digits) {
  if (alarm_switch_ != 0) return false;
  uint32_t a = status_.cycle_loss;
  if (a <= 300) {
    alarm_digits_ = alarm_score_ = 0;
  } else {
    // Cycles above 300 must follow each other to add up: 450, 650 and 820 score 1 + 2 + 3 = 6 and
    // leave digits 468, which fires.
    alarm_score_ += a <= 500 ? 1 : a <= 700 ? 2 : 3;
    alarm_digits_ = alarm_digits_ * 10 + a / 100;
  }
  if (alarm_score_ <= 5) return false;
  *digits = alarm_digits_;
  alarm_digits_ = alarm_score_ = 0;
  return true;
}

void receiver_report_t::clear_cycle() {
  // Totals, level, averages and the loss window carry on into the next cycle.
  cycle_intervals_ = cycle_lost_ = cycle_expected_ = 0;
  status_.cycle_loss = status_.peak_windowed_loss = status_.peak_lost_to_lost = 0;
  jitter_sum_ = delay_sum_ = bitrate_sum_ = 0;
}

}  // namespace wdn
