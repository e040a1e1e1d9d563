#pragma once
// Send-rate decisions of one QoS entity from the peer's receive reports: base RTT, received
// throughput, windowed loss, decreases with hold times, stepwise probing up, and a limited
// state for links that stop reporting. Rates in bits per second, times in milliseconds.
// Threads: the owning entity's thread only.
#include <cstdint>
#include <vector>

#include "engine/channels/qos/receiver_report.h"

namespace wdn {

// One receive report entry as the sender sees it.
struct qos_report_summary_t {
  uint8_t stream = 0;
  uint32_t bitrate = 0;
  uint32_t expected = 0;
  uint32_t lost = 0;
  uint32_t queue_delay = 0;
  uint32_t jitter = 0;
  uint32_t rtt = 1;
  uint16_t recv_to_recv = 0, recv_to_lost = 0, lost_to_recv = 0, lost_to_lost = 0;
};

struct qos_report_list_t {
  uint32_t duration = 0;  // of the last entry
  std::vector<qos_report_summary_t> items;
};

// now - sent - idle, at least 1 (a time stamp ahead of now gives 1).
uint32_t qos_rtt_from(uint32_t now, uint32_t last_timestamp, uint32_t idle_time);
// a x scale / b, 0 for b = 0, computed in 64 bits and saturated to 32.
uint32_t qos_ratio(uint64_t a, uint64_t scale, uint64_t b);

// Ten-second quality figures.
struct cc_quality_t {
  uint32_t reports = 0;
  uint64_t recv_to_lost = 0, lost_to_lost = 0, expected = 0;
  uint64_t rtt_sum = 0;
  uint32_t windowed_loss_high = 0;
  uint32_t loss_permille = 0, burstiness = 0;
  uint32_t rate_score = 0, rtt_score = 0, loss_score = 0, quality_score = 0;
  // Closes the period; every ratio is 0 for a zero divisor.
  void close(uint32_t rate);
};

class congestion_control_t {
 public:
  static constexpr uint32_t default_lowest = 133120;
  static constexpr uint32_t default_highest = 10485760;
  static constexpr uint32_t default_threshold = 3145728;

  explicit congestion_control_t(uint8_t mode) : mode_(mode) {}

  // False (nothing changed) when highest is below the lowest rate.
  bool set_limits(uint32_t highest, uint32_t threshold);
  // False when above the highest rate; 0 keeps the default.
  bool set_lowest(uint32_t lowest);
  void set_link_state(uint8_t state);
  void update_send_rate(uint32_t send_rate, uint32_t stream_sum);
  void set_start(uint32_t rate, uint8_t start_mode, uint32_t ceiling);
  // A fixed rate ends every decision; clamped to lowest..highest.
  void set_fixed_rate(uint32_t rate);

  struct decision_t {
    uint32_t rate = 0;         // handed to the entity
    uint8_t action = 1;        // 0 clean, 1 hold, 3 delay, 4 decrease
    uint8_t step = 1;
    uint32_t pacing_rate = 0;  // while probing
    bool quality_line = false;
  };
  decision_t decide(uint32_t now, bool all_streams, const qos_report_list_t& list);
  void update_rtt(uint32_t now, const qos_report_list_t& list);
  // Verdict 0 taken, 1 held, 2 held after loss or delay.
  uint8_t probe_result(uint32_t now, uint32_t probe_rate, const recv_report_entry_t& e,
                       uint32_t* out_rate);
  void on_no_report(uint32_t now);
  void on_send_failure(uint32_t now);
  void stop_probe(uint32_t now);

  uint32_t rate() const { return rate_; }
  uint32_t output_rate() const;
  uint32_t lowest() const { return lowest_; }
  uint32_t highest() const { return highest_; }
  uint32_t fixed_rate() const { return fixed_; }
  uint32_t base_rtt() const { return base_rtt_; }
  uint32_t smoothed_rtt() const { return smoothed_rtt_; }
  uint8_t rtt_byte() const { return rtt_byte_; }
  uint32_t received_average() const { return recv_avg_; }
  uint32_t random_loss() const { return random_loss_; }
  bool limited() const { return limited_; }
  bool probing() const { return probe_state_ != 0; }
  const cc_quality_t& last_quality() const { return last_quality_; }

 private:
  void apply_limits();
  void take_rtt(uint32_t now, uint32_t avg_rtt);

  uint8_t mode_;
  uint8_t link_state_ = 0;
  uint32_t send_rate_ = 0, smoothed_send_ = 0, stream_sum_ = 0;
  uint32_t lowest_ = default_lowest, highest_ = default_highest;
  uint32_t threshold_ = default_threshold;
  uint32_t rate_ = default_lowest;
  uint32_t limited_min_ = 40960;
  uint32_t fixed_ = 0;
  uint32_t peak_ = 0;
  uint32_t ceiling_ = 2097152;
  uint8_t start_mode_ = 0;

  uint32_t smoothed_rtt_ = 0;
  uint8_t rtt_byte_ = 255;
  uint32_t base_rtt_ = 0xFFFF;
  uint32_t window_min_ = 0xFFFF;
  uint32_t base_time_ = 0;
  bool have_report_ = false;
  uint32_t last_report_ = 0;
  std::vector<uint32_t> recv_hist_;
  uint32_t recv_avg_ = 0;
  uint32_t recv_avg_time_ = 0;
  loss_window_t loss_window_;
  uint32_t smoothed_loss_ = 0;
  uint32_t random_loss_ = 0;
  uint64_t random_expected_ = 0, random_lost_ = 0;
  uint32_t random_time_ = 0;
  uint32_t loss_free_time_ = 0, loss_time_ = 0, near_base_time_ = 0, low_delay_time_ = 0;
  uint32_t last_decrease_ = 0;
  bool decreased_once_ = false;
  uint8_t probe_state_ = 0;
  uint32_t last_hold_ = 0;
  uint32_t probe_end_ = 0;
  uint8_t holds_ = 0;
  bool quick_probe_ = true;
  bool limited_ = false;
  uint32_t restore_rate_ = 0;
  uint32_t last_failure_ = 0;
  bool failed_once_ = false;
  cc_quality_t quality_, last_quality_;
  uint32_t quality_start_ = 0;
};

}  // namespace wdn
