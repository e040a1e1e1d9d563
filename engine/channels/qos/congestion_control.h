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
  uint32_t loss_reports = 0, heavy_loss_reports = 0, burst_reports = 0, rtt_spikes = 0;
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
    uint8_t event = 0;   // 1 waiting, 2 waiting ended, 3 step, 4 stopped, 5/6 recovery, 7 cut
    uint8_t reason = 0;  // 0 delay rising, 1 delay, 2 loss, 4 app-limited, 5 limited left, 6 burst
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
  // 0 none, 1 waiting, 2 probing up, 3 recovering.
  uint8_t probe_state() const { return probe_state_; }
  bool probing() const { return probe_state_ != 0; }
  bool start_probe_running() const { return start_running_; }
  uint32_t ceiling() const { return ceiling_; }
  uint32_t rise_counter() const { return rise_; }
  const cc_quality_t& last_quality() const { return last_quality_; }

 private:
  enum stop_kind_t : uint8_t { no_stop = 0, stop_delay = 1, stop_loss = 2 };
  void apply_limits();
  void take_rtt(uint32_t now, uint32_t avg_rtt);
  void track_queue_delay(uint32_t delay);
  void enter_state(uint32_t now, uint8_t state, decision_t& d);
  void end_probe(uint32_t now);
  // Probe steps of the running state; the rate to take.
  uint32_t start_probe_step(uint32_t now, const decision_t& d, uint32_t avg_rtt, uint32_t delay,
                            bool late, uint32_t next);
  uint32_t probe_up_step(uint32_t now, decision_t& d, uint32_t delay, bool late, uint32_t next);
  uint32_t probe_hold_ms() const;
  bool streams_use_rate() const;

  uint8_t mode_;
  uint8_t link_state_ = 0;
  uint32_t send_rate_ = 0, smoothed_send_ = 0, stream_sum_ = 0;
  uint32_t lowest_ = default_lowest, highest_ = default_highest;
  uint32_t threshold_ = default_threshold;
  uint32_t rate_ = default_lowest;
  uint32_t bound_low_ = 0, bound_mid_ = 0, bound_high_ = 0;
  uint32_t limited_min_ = 40960;
  uint32_t fixed_ = 0;
  uint32_t peak_ = 0;
  uint32_t highest_stable_ = 0;
  uint32_t ceiling_ = 2097152;
  uint32_t start_ceiling_ = 2097152;
  uint8_t start_mode_ = 0;

  uint32_t smoothed_rtt_ = 0;
  uint8_t rtt_byte_ = 255;
  uint32_t base_rtt_ = 0xFFFF;
  uint32_t window_min_ = 0xFFFF;
  uint32_t base_time_ = 0;
  bool have_report_ = false;
  uint32_t last_report_ = 0;
  uint32_t report_count_ = 0;
  std::vector<uint32_t> recv_hist_;
  uint32_t recv_avg_ = 0;
  uint32_t recv_avg_time_ = 0;
  // Queue delay trend.
  uint32_t level_ = 0, reference_ = 0, prev_delay_ = 0, rise_ = 0;
  bool delay_low_ = false, delay_rising_ = false, delay_very_high_ = false;
  uint32_t low_violation_ = 0, rising_at_ = 0, very_high_at_ = 0;
  loss_window_t loss_window_;
  uint32_t smoothed_loss_ = 0;
  uint32_t random_loss_ = 0;
  uint64_t random_expected_ = 0, random_lost_ = 0;
  uint32_t random_time_ = 0;
  uint32_t loss_free_time_ = 0, loss_time_ = 0, heavy_loss_time_ = 0, near_base_time_ = 0,
           low_delay_time_ = 0;
  uint64_t episode_expected_ = 0, episode_lost_ = 0;
  uint32_t episode_loss_ = 0;
  bool lossy_period_ = false;
  std::vector<uint32_t> bursts_;  // times
  uint32_t heavy_bursts_ = 0, heavy_burst_time_ = 0;
  uint32_t period_bursts_ = 0;
  bool decreased_once_ = false;
  uint32_t last_decrease_ = 0, last_loss_decrease_ = 0, last_delay_decrease_ = 0;
  bool delay_decreased_ = false, loss_decreased_ = false;
  uint32_t rate_at_loss_decrease_ = 0;
  uint32_t very_high_check_ = 0, very_high_decrease_ = 0;
  bool very_high_checked_ = false, very_high_decreased_ = false;
  uint32_t failed_probe_time_ = 0;
  bool failed_probe_ = false;
  uint32_t decreases_ = 0;
  // Probing.
  uint8_t probe_state_ = 0;
  uint8_t stop_reason_ = 0;  // why the start probe stopped in this decision (stop_kind_t)
  uint32_t state_time_ = 0;
  uint32_t last_hold_ = 0;
  uint32_t probe_end_ = 0;
  bool probe_ended_once_ = false;
  uint8_t holds_ = 0;
  bool quick_probe_ = true;
  bool started_once_ = false, start_running_ = false, start_step_ = false;
  uint32_t start_reports_ = 0;
  uint32_t probe_loss_time_ = 0, probe_losses_ = 0;
  uint32_t rec_reports_ = 0;
  uint64_t rec_bitrate_ = 0, rec_expected_ = 0, rec_lost_ = 0;
  // Limited state.
  bool step_pending_ = false;
  bool app_limited_ = false;
  bool limited_ = false;
  uint32_t restore_rate_ = 0, rate_before_limit_ = 0, limited_left_ = 0;
  bool left_limited_once_ = false;
  // Send failures.
  uint32_t last_failure_ = 0;
  bool failed_once_ = false;
  bool flagged_failure_ = false;
  uint32_t flagged_failure_at_ = 0;
  cc_quality_t quality_, last_quality_;
  uint32_t quality_start_ = 0;
  bool quality_started_ = false;
};

}  // namespace wdn
