#pragma once
// The windows of the reliable layer: messages sent and not yet acknowledged, and messages
// received and not yet delivered or acknowledged, with the acknowledgement blocks that travel
// between them. Plain single-thread data structures; the reliable session owns one of each.
#include <cstdint>
#include <deque>
#include <vector>

#include "net/net_base.h"

namespace wdn {

// Unit types inside pkg data units.
enum : uint8_t {
  rlb_unit_ack = 10,
  rlb_unit_data = 13,
  rlb_unit_data_inverted = 82,
};

// Values an acknowledgement block may carry when written, and the refusal limits when read.
constexpr uint32_t rlb_block_in_data = 8;
constexpr uint32_t rlb_block_in_ack = 32;
constexpr uint32_t rlb_block_in_handshake = 16;
constexpr uint32_t rlb_block_limit_data = 32;
constexpr uint32_t rlb_block_limit_ack = 128;

// Bytes of messages that wait for an earlier one, per receive window and across every receive
// window of the process: a peer that never sends the message a window waits for must not pin
// the whole window's worth of blocks.
constexpr uint32_t rlb_recv_hold_window = 4u << 20;
constexpr uint64_t rlb_recv_hold_total = 32u << 20;

// b - a on the 16-bit sequence circle, as a signed distance.
inline int32_t rlb_seq_diff(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(b - a));
}

// Window sizes are powers of two from 16 to 512.
uint32_t rlb_round_window(int32_t n);

// Reads a block (count byte, then count u16 values); false when the count is odd, not below
// limit, or longer than the bytes held.
bool rlb_read_block(msg_db_reader_t& r, uint32_t limit, std::vector<uint16_t>& out);

class rlb_send_window_t {
 public:
  struct entry_t {
    int32_t seq = -1;
    msg_db_t* msg = nullptr;
    msg_db_t* inverted = nullptr;
    uint32_t sends = 0;
    uint32_t last_send = 0;
    // Transmission number of the last send: later numbers left later.
    uint32_t tx = 0;
    // Sent again because later transmissions were acknowledged (in loss recovery).
    bool recovering = false;
    int32_t prev = -1, next = -1;
  };

  explicit rlb_send_window_t(uint32_t size = 64) { resize(size); }
  ~rlb_send_window_t() { clear(); }
  rlb_send_window_t(const rlb_send_window_t&) = delete;
  rlb_send_window_t& operator=(const rlb_send_window_t&) = delete;

  // Only while empty; false otherwise.
  bool resize(uint32_t size);
  uint32_t size() const { return static_cast<uint32_t>(m_slots.size()); }
  uint32_t count() const { return m_count; }
  bool occupied(uint16_t seq) const { return m_slots[seq & (size() - 1)].seq >= 0; }
  // Takes the chain. Null when the slot is occupied (the slot is remembered as blocked).
  entry_t* add(uint16_t seq, msg_db_t* msg);
  // Frees every held number in [first, last] on the circle; costs at most the smaller of the
  // span and the window, whatever the pair says. True when the blocked slot was freed.
  bool ack_range(uint16_t first, uint16_t last);
  // The highest transmission number acknowledged so far.
  uint32_t highest_acked_tx() const { return m_high_tx; }
  // The send stamp of the latest acknowledged entry that was sent once (a clean round-trip
  // sample), taken once.
  bool take_rtt_sample(uint32_t& sent_at) {
    if (!m_have_sample) return false;
    m_have_sample = false;
    sent_at = m_sample_sent;
    return true;
  }
  // Frees one entry (acknowledged or given up). True when it was the blocked slot.
  bool drop(entry_t* e);
  // Send order, oldest first.
  entry_t* oldest() { return m_head < 0 ? nullptr : &m_slots[m_head]; }
  entry_t* after(const entry_t* e) { return e->next < 0 ? nullptr : &m_slots[e->next]; }
  // The first entry not yet sent on the current connection (null: all sent). Freeing the
  // entry under the cursor moves it on.
  entry_t* cursor() { return m_cursor < 0 ? nullptr : &m_slots[m_cursor]; }
  void set_cursor(const entry_t* e) {
    m_cursor = e ? static_cast<int32_t>(e - m_slots.data()) : -1;
  }
  void clear();

 private:
  std::vector<entry_t> m_slots;
  int32_t m_head = -1, m_tail = -1;
  int32_t m_blocked = -1;
  int32_t m_cursor = -1;
  uint32_t m_count = 0;
  uint32_t m_high_tx = 0;
  uint32_t m_sample_sent = 0;
  uint32_t m_sample_tx = 0;
  bool m_have_sample = false;
};

class rlb_recv_window_t {
 public:
  enum insert_t { inserted, duplicate, dropped };

  explicit rlb_recv_window_t(uint32_t size = 64, bool datagram = false) { reset(size, datagram); }
  ~rlb_recv_window_t() { clear(); }
  rlb_recv_window_t(const rlb_recv_window_t&) = delete;
  rlb_recv_window_t& operator=(const rlb_recv_window_t&) = delete;

  // Only while nothing waits for delivery; false otherwise.
  bool reset(uint32_t size, bool datagram);
  uint32_t size() const { return static_cast<uint32_t>(m_slots.size()); }
  // Keeps a duplicate of msg when inserted (a compact copy when it has to wait for an earlier
  // one). An occupied slot is never overwritten while its message waits: the newcomer is
  // dropped and comes again; so is one that would pass the held-bytes limits.
  insert_t insert(uint16_t seq, uint16_t stamp, const msg_db_t* msg);
  // The next message in order, or null; the caller owns it.
  msg_db_t* pop_ready();
  // Writes an acknowledgement block of at most max_values values. Datagram: runs of the
  // acknowledgement list, each entry leaving after more than 8 acknowledgements (pad: at least
  // three pairs, the last repeated); stream: one pair (oldest, newest), kept until the unit
  // that carried it was taken (acknowledged_sent), since a stream never asks twice.
  void write_block(msg_db_writer_t& w, uint32_t max_values, bool pad);
  void acknowledged_sent() {
    if (!m_datagram) m_acks.clear();
  }
  bool has_acks() const { return !m_acks.empty(); }
  uint16_t next() const { return m_next; }
  // Messages held and not yet delivered.
  uint32_t waiting() const { return m_held + static_cast<uint32_t>(m_ready.size()); }
  // Bytes of the messages held, in this window and in all of them.
  uint64_t held_bytes() const { return m_held_bytes; }
  static uint64_t held_bytes_total();
  void clear();

 private:
  struct slot_t {
    int32_t seq = -1;
    uint16_t stamp = 0;
    msg_db_t* msg = nullptr;
  };
  struct ack_t {
    uint16_t seq;
    uint8_t count;
  };
  void note_ack(uint16_t seq);
  // Datagram: the sender has given up on what lies before seq - size + 1; deliver or skip it.
  void skip_until(uint16_t seq);
  // Takes a message off the held bytes; returns it.
  msg_db_t* unhold(msg_db_t* m);

  std::vector<slot_t> m_slots;
  std::deque<msg_db_t*> m_ready;
  std::deque<ack_t> m_acks;
  uint32_t m_held = 0;
  uint64_t m_held_bytes = 0;
  uint16_t m_next = 0;
  bool m_datagram = false;
};

}  // namespace wdn
