#pragma once
// NACK-based loss control of the share link. The receiving side watches the sequence numbers
// of one stream, asks for missing packets, repeats and gives up, and holds later packets back
// so the channel sees them in sequence order. The sending side keeps the last packets sent so
// that a NACK can be answered.
//
// Threads: everything, timer included, runs on the thread that owns the data link; no locks.
#include <cstdint>
#include <vector>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/timer.h"
#include "engine/channels/qos/qos_pdu.h"

namespace wdn {

class loss_control_receiver_sink_it {
 public:
  // nack is null when it could not be built; it is valid only during the call.
  virtual void on_nack(const nack_t* nack) = 0;
  virtual uint32_t get_param() { return 100; }
  virtual ~loss_control_receiver_sink_it() = default;
};

// Packets held until they are due, in 16-bit serial order.
class reorder_buffer_t {
 public:
  static constexpr uint16_t max_out = 1024;
  reorder_buffer_t() = default;
  reorder_buffer_t(const reorder_buffer_t&) = delete;
  reorder_buffer_t& operator=(const reorder_buffer_t&) = delete;
  ~reorder_buffer_t() { reset(0); }

  // Drops everything held and expects seq next.
  void reset(uint16_t seq);
  // drop 0: the caller delivers this packet now, before the list; 255: it does not. The list
  // stays valid (and owned here) until the next call. A held packet is a shared duplicate.
  void deliver(uint16_t seq, msg_db_t* packet, bool flush, uint8_t& drop, uint16_t& count,
               msg_db_t* const*& list);
  // The missing seq will not come: step over it when its turn comes.
  void give_up(uint16_t seq);

  uint16_t next() const { return next_; }
  uint16_t end() const { return end_; }
  size_t held() const { return held_.size(); }

 private:
  struct held_t {
    uint16_t seq;
    msg_db_t* packet;  // null for a given-up place
  };
  void hold(uint16_t seq, msg_db_t* packet);
  void pull();
  void release_out();

  uint16_t next_ = 0;
  uint16_t end_ = 0;
  std::vector<held_t> held_;  // ascending serial order
  std::vector<msg_db_t*> out_;
};

class loss_control_receiver_t : public timer_sink_it, private thread_checker {
 public:
  static constexpr uint32_t tick_ms = 100;
  // Schedules its 100 ms timer on the calling thread when that thread runs timers; otherwise
  // the owner drives on_tick itself.
  loss_control_receiver_t(loss_control_receiver_sink_it* sink, uint8_t stream,
                          uint8_t retrans_limit);
  ~loss_control_receiver_t() override;

  // False (drop 255) for a duplicate or a packet given up. Otherwise drop 0 means deliver this
  // packet now, then the list; drop 255 means it is held.
  bool on_packet(uint32_t now, uint16_t seq, bool retrans, msg_db_t* packet, uint8_t& drop,
                 uint16_t& count, msg_db_t* const*& list);
  // Repeats NACKs and gives up; runs every 100 ms.
  void on_tick(uint32_t now);
  void on_timer(timer_it*) override;

  void set_rtt_field(uint32_t v) { rtt_field_ = v; }
  void set_retrans_limit(uint8_t v) { limit_ = v; }
  uint8_t retrans_limit() const { return limit_; }
  // Restarts the window so that seq comes next.
  void set_highest(uint16_t seq);

  uint32_t pending() const { return pending_; }
  uint32_t nacks_sent() const { return nacks_sent_; }
  uint32_t given_up() const { return given_up_total_; }

 private:
  struct window_entry_t {
    uint32_t seq = empty;
    uint8_t count = 0;
    uint32_t time = 0;
  };
  static constexpr uint32_t empty = 0xFFFFFFFFu;
  static constexpr uint16_t window_size = 1024;
  static constexpr uint16_t nack_batch = 512;

  void clear_window();
  void restart(uint16_t seq);
  void append(uint16_t seq);
  void flush_nacks();
  window_entry_t& at(uint16_t seq) { return window_[seq & (window_size - 1)]; }

  loss_control_receiver_sink_it* sink_;
  uint8_t stream_;
  window_entry_t window_[window_size];
  timer_elem_t timer_;
  uint16_t highest_ = 0xFFFF;
  bool started_ = false;
  uint32_t last_packet_time_ = 0;
  std::vector<uint16_t> nack_list_;
  uint32_t rtt_field_ = 100;
  uint32_t pending_ = 0;
  reorder_buffer_t reorder_;
  bool fresh_ = false;
  uint8_t limit_;
  uint32_t nacks_sent_ = 0;
  uint32_t given_up_total_ = 0;
};

class loss_control_sender_sink_it {
 public:
  // The stored header is passed as it was stored; the sender marks it as a retransmission.
  virtual void on_resend(uint8_t stream, const qos_packet_header_t& header, msg_db_t* packet,
                         uint32_t bytes, uint8_t kind, uint32_t now) = 0;
  virtual ~loss_control_sender_sink_it() = default;
};

// The sender's last packets per stream, in a current and a previous bank.
class retrans_history_t {
 public:
  static constexpr uint16_t max_size = 512;
  static constexpr uint32_t max_age_ms = 2000;
  // size 1 to 511 is taken as is, anything else as 512.
  retrans_history_t(loss_control_sender_sink_it* sink, uint8_t stream, uint16_t size);
  retrans_history_t(const retrans_history_t&) = delete;
  retrans_history_t& operator=(const retrans_history_t&) = delete;
  ~retrans_history_t();

  // Keeps a shared duplicate; nothing for a null packet, zero bytes or a retransmission.
  void store(const qos_packet_header_t& header, msg_db_t* packet, uint32_t bytes, uint8_t kind,
             uint32_t now);
  // Resends what it still holds, last number first.
  void answer_nack(const nack_t* nack, uint32_t now);
  bool resend(uint16_t seq, uint32_t now);

  uint16_t size() const { return size_; }
  uint32_t stored() const { return stored_; }
  uint32_t resent() const { return resent_; }

 private:
  struct entry_t {
    qos_packet_header_t header;
    msg_db_t* packet = nullptr;
    uint32_t bytes = 0;
    uint8_t kind = 0;
    uint32_t time = 0;
  };
  static void clear(entry_t& e);

  uint16_t size_;
  std::vector<entry_t> current_;
  std::vector<entry_t> previous_;
  loss_control_sender_sink_it* sink_;
  uint8_t stream_;
  uint32_t stored_ = 0;
  uint32_t resent_ = 0;
};

}  // namespace wdn
