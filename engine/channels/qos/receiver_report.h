#pragma once
// Reception statistics of one stream (or one probe group) over report intervals and
// 5-second status cycles. Used only by the QoS receiver, on its thread.
#include <cstdint>
#include <deque>
#include <memory>

#include "engine/channels/qos/qos_pdu.h"
#include "engine/channels/qos/qos_receiver.h"

namespace wdn {

// Loss rate over the last intervals, about 50 expected packets' worth.
class loss_window_t {
 public:
  static constexpr uint32_t limit = 50;
  // Per mille.
  uint32_t feed(uint32_t expected, uint32_t lost);

 private:
  struct pair_t {
    uint32_t expected, lost;
  };
  std::deque<pair_t> pairs_;
  uint64_t sum_expected_ = 0;
  uint64_t sum_lost_ = 0;
};

// Queuing-delay growth from send time stamps against arrival ticks, in ms.
class growth_estimator_t {
 public:
  uint32_t update(uint32_t ts, uint32_t now);

 private:
  void reset() { *this = growth_estimator_t(); }
  uint32_t last_ts_ = 0;
  uint32_t last_arrival_ = 0;
  int64_t acc_ = 0;  // 1/1024 ms
  int32_t estimate_ = 0;
};

class receiver_report_t {
 public:
  static constexpr uint16_t max_index = 4999;
  receiver_report_t(uint8_t group_id, uint8_t stream, bool probe, uint32_t alarm_switch);

  // Statistics of one packet; 255 when it lies outside the interval's range.
  uint8_t count(uint32_t now, const qos_packet_header_t& h, uint16_t index);
  void add_bytes(uint32_t n) { bytes_ += n; }
  void close(uint32_t now);
  void restart(uint32_t now, bool first);

  uint8_t group_id() const { return group_id_; }
  uint8_t stream() const { return stream_; }
  bool active() const { return active_; }
  const recv_report_entry_t& entry() const { return entry_; }
  uint16_t probe_cycle() const { return probe_cycle_; }
  void set_probe_cycle(uint16_t c) { probe_cycle_ = c; }

  stream_status_t& status() { return status_; }
  // Closes the 5-second cycle: averages, loss per mille, level. Answers whether it graded the
  // stream down to 0.
  bool close_cycle_figures();
  // Scores the cycle's loss; answers whether the loss alarm fires (digits in *digits).
  bool score_alarm(uint32_t* digits);
  void clear_cycle();
  void clear_alarm() { alarm_digits_ = alarm_score_ = 0; }

 private:
  struct sequence_t {
    uint32_t packets = 0;
    uint16_t lowest = 0, highest = 0, base = 0, last_index = 0;
    bool first_packet = true;
    uint8_t flags[max_index + 1];  // 1 = not received
  };
  // Transitions and bitmap bits of one sequence; answers the bits it contributes.
  uint32_t walk(const sequence_t& s, uint32_t last, uint32_t bit_offset);

  uint8_t group_id_;
  uint8_t stream_;
  bool probe_;
  recv_report_entry_t entry_;
  growth_estimator_t growth_;
  bool active_ = false;
  uint32_t interval_start_ = 0;
  uint32_t last_arrival_ = 0;
  uint32_t last_ts_ = 0;
  uint32_t bytes_ = 0;
  float jitter_ = 0;
  uint16_t probe_cycle_ = 0xFFFF;
  bool first_interval_ = true;
  std::unique_ptr<sequence_t[]> seq_ = std::make_unique<sequence_t[]>(2);
  stream_status_t status_;
  uint32_t cycle_expected_ = 0;
  uint32_t cycle_lost_ = 0;
  uint32_t cycle_intervals_ = 0;
  uint64_t jitter_sum_ = 0;
  uint64_t delay_sum_ = 0;
  uint64_t bitrate_sum_ = 0;
  loss_window_t loss_window_;
  uint32_t alarm_digits_ = 0;
  uint32_t alarm_score_ = 0;
  uint32_t alarm_switch_;
  uint32_t peak_growth_ = 0;
};

}  // namespace wdn
