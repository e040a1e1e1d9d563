#pragma once
// One congestion-controlled group of streams of the QoS sender: rate split among its streams,
// token-bucket pacing on a periodic timer, header stamping, retransmission keeping, report
// handling and the 5-second grading of each stream.
// Threads: the sender's thread only; timers and the pacing message run there.
#include <cstdint>
#include <deque>
#include <memory>

#include "common/platform/util/timer.h"
#include "engine/channels/qos/congestion_control.h"
#include "engine/channels/qos/loss_control.h"
#include "engine/channels/qos/qos_sender.h"

namespace wdn {

// What the entities read from their sender.
struct qos_sender_settings_t {
  qos_sender_owner_it* owner = nullptr;
  uint32_t start_rate = 0;   // 0: per group
  uint32_t lowest_rate = 0;  // 0: the control's own
  bool high_rate_table = false;
  thread_wrapper_t* thread = nullptr;
};

struct st_qos_packet {
  uint8_t stream = 0;
  uint8_t kind = 0;
  uint32_t time = 0;
  bool loss_controlled = false;
  uint32_t bytes = 0;
  msg_db_t* packet = nullptr;  // shared duplicate
  uint8_t flags = 0;           // bit 0 retransmission, bit 1 loss-controlled
  uint16_t seq = 0;
  qos_packet_header_t header;  // kept for retransmissions
};

struct qos_app_info_t {
  qos_packet_sink_it* sink = nullptr;
  qos_sender_owner_it* owner = nullptr;
  qos_stream_config_t config;
  bool active = true;
  uint32_t state_value = 0;
  uint32_t alloc_rate = 0;
  uint8_t alloc_state = 0;  // 0 full, 1 cut at minimum, 2 below maximum
  uint32_t min_rate = 0, max_rate = 0;
  uint32_t share = 0;
  uint32_t expected = 0, lost = 0;
  std::deque<st_qos_packet> queue;
  uint64_t queued_bytes = 0;
  uint32_t queue_delay = 0;
  bool queue_full = false;
  bool queue_low_sent = false;
  uint64_t carry = 0;
  uint32_t measured_rate = 0;
  uint32_t bytes_this_second = 0;
  uint32_t resent_this_second = 0;
  uint32_t resend_rate = 0;
  uint16_t seq = 0, lc_seq = 0;
  std::unique_ptr<retrans_history_t> history;
  stream_status_t status;
  // Cycle statistics.
  uint32_t reports = 0;
  uint64_t cycle_expected = 0, cycle_lost = 0, rtt_sum = 0, delay_sum = 0, alloc_sum = 0;
  uint32_t rtt_high = 0, delay_high = 0, peak_windowed = 0, peak_l2l = 0, bursts = 0;
  uint32_t seconds_sent = 0, last_second = 0xFFFFFFFF;
  loss_window_t loss_window;
  uint8_t grade = 255;
  uint8_t trend = 2;             // 0 falling .. 2 good
  std::deque<uint8_t> votes;     // audio's last six trend votes
  uint32_t alarm_digits = 0, alarm_score = 0;
};

class qos_entity_t : public timer_sink_it, public loss_control_sender_sink_it {
 public:
  // Queues hold at most this much per stream; older packets leave first.
  static constexpr uint64_t max_queue_bytes = 4u << 20;
  static constexpr uint32_t max_queue_age_ms = 10000;
  static constexpr uint32_t max_elapsed_ms = 200;

  qos_entity_t(const qos_sender_settings_t* settings, uint8_t group, uint8_t mode);
  ~qos_entity_t() override;

  uint8_t group() const { return group_; }
  uint8_t mode() const { return mode_; }
  void rebuild_control();
  void reapply_limits();
  void attach(uint8_t stream, const qos_stream_config_t& cfg, qos_sender_owner_it* owner);
  void detach(uint8_t stream);
  bool has(uint8_t stream) const { return streams_[stream] != nullptr; }
  int stream_count() const { return count_; }
  qos_app_info_t* app(uint8_t stream) { return streams_[stream].get(); }
  void set_sink(uint8_t stream, qos_packet_sink_it* sink, bool reset);
  void set_net_info(bool on) { net_info_ = on; }
  // Stream minimum and maximum; false when minimum > maximum.
  bool set_stream_limits(uint8_t stream, uint32_t min_rate, uint32_t max_rate);
  void set_active(uint8_t stream, bool on);
  void set_state_value(uint8_t stream, uint32_t v);

  result_t send(uint8_t stream, uint8_t kind, uint32_t now, msg_db_t* packet, uint32_t bytes,
                uint32_t flags);
  void on_resend(uint8_t stream, const qos_packet_header_t& header, msg_db_t* packet,
                 uint32_t bytes, uint8_t kind, uint32_t now) override;
  void on_timer(timer_it* t) override;
  void pace(uint32_t now);
  // Posts a pacing message to the owning thread.
  void request_pacing();

  void answer_nack(const nack_t* nack, uint32_t now);
  void on_report(uint32_t now, const qos_report_list_t& list);
  void on_probe_result(uint32_t now, const recv_report_entry_t& e);
  void set_fixed_rate(uint32_t rate);
  void set_capability(uint8_t v) { capability_ = v; }
  void set_link_state(uint8_t state, uint8_t hint);
  // The stream's grade of the closing 5-second cycle, 0 worst to 5 best, 255 not graded.
  uint8_t grade(uint8_t stream, uint32_t now);
  void push_status(uint8_t stream, uint8_t lowest_grade);
  void clear_cycle(uint8_t stream);

  uint32_t rate() const { return rate_; }
  void set_rate(uint32_t r);
  congestion_control_t& control() { return *cc_; }
  uint8_t rtt_byte() const { return rtt_byte_; }
  uint32_t pacing_rate() const { return pacing_rate_; }
  // Paced at the probe rate (before the first report, or while the control probes).
  bool pacing_at_probe() const { return pacing_at_probe_ || cc_->probing(); }
  void allocate();

 private:
  bool loss_controlled(uint8_t stream, uint32_t flags) const;
  qos_packet_header_t stamp(uint8_t stream, uint8_t k, bool lc, uint16_t seq, uint32_t now);
  // Hands one packet to the sink; false (sequence taken back) on failure.
  bool hand_over(uint8_t stream, st_qos_packet& p, uint32_t now);
  void update_queue_delay(qos_app_info_t& a);
  void trim_queue(uint8_t stream, uint32_t now);
  void push_rates();
  void measure(uint32_t now);
  // Sends the stream's queued packets in order while each fits in budget; false when a
  // hand-over failed.
  bool drain(uint8_t stream, uint64_t* budget, uint64_t* spent, uint32_t now);
  // Dummy probe data through the highest attached stream while 1000 bytes of budget remain.
  void send_filler(uint64_t* budget, uint32_t now);
  void on_failed_hand_over(uint8_t stream, uint32_t now);
  // Without screen option A the owner codes the screen only between queue-low and queue-high.
  void screen_queue_signals();
  // Pacing at the probe rate gives way when no report comes or nothing is sent.
  void check_probe_pacing(uint32_t now);
  uint8_t grade_audio(qos_app_info_t& a, uint32_t loss, uint32_t high);
  uint8_t grade_by_rate(qos_app_info_t& a, uint32_t loss, uint32_t high);
  uint8_t grade_screen(const qos_app_info_t& a) const;

  const qos_sender_settings_t* settings_;
  uint8_t group_;
  uint8_t mode_;
  std::unique_ptr<qos_app_info_t> streams_[qos_stream_count];
  int count_ = 0;
  uint32_t rate_ = 256000;
  uint32_t pacing_rate_ = 0;
  bool pacing_at_probe_ = false;
  // Since when pacing runs at the probe rate (known from the first pacing run at it), and
  // when the streams last handed over a packet.
  bool probe_pacing_known_ = false;
  uint32_t probe_pacing_since_ = 0;
  bool sent_once_ = false;
  uint32_t last_send_ = 0;
  std::unique_ptr<congestion_control_t> cc_;
  uint8_t rtt_byte_ = 255;
  timer_elem_t pacing_timer_;
  bool paced_once_ = false;
  uint32_t last_pace_ = 0;
  uint64_t carry_ = 0;         // shared budget left over
  uint64_t debt_ = 0;          // bytes sent beyond the shared budget
  uint64_t direct_bytes_ = 0;  // sent directly since the last run
  uint16_t probe_counter_ = 0;
  bool probe_cycle_ = false;
  uint32_t last_measure_ = 0;
  uint64_t bytes_this_second_ = 0;
  bool all_streams_ = false;  // rate beyond 1.5 x the streams' maximums
  bool state_all_ = false;    // every stream's state value is 1
  bool net_info_ = false;
  uint8_t capability_ = 0;
  uint8_t link_state_ = 0;
  uint8_t screen_a_ = 0, screen_b_ = 0;
  std::shared_ptr<qos_entity_t*> self_;
};

}  // namespace wdn
