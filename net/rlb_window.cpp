/*
 * Keeps numbered messages in two slot rings, where seq & (size - 1) finds the slot, so sizes must
 * be powers of two. On the sending side add() fills a slot and links it into a send-order list,
 * and ack_range() or drop() unlinks it and frees its chains. On the receiving side insert() stores
 * a copy and notes an acknowledgement, pop_ready() hands messages out in order, and write_block()
 * encodes the notes. Receive windows share one atomic byte count; a message leaving a window
 * passes through unhold(), which lowers the shared and the window's own count together.
 */
#include "net/rlb_window.h"

#include <algorithm>
#include <atomic>

namespace wdn {
namespace {

// Entries the acknowledgement list keeps at most; older ones go first (they were acknowledged
// before, or are duplicates whose sender will ask again).
constexpr size_t max_ack_entries = 2048;
constexpr uint8_t max_acks_per_entry = 8;

std::atomic<uint64_t> g_held_total{0};

// Claims n bytes of the process-wide allowance; false when they do not fit.
bool claim_total(uint64_t n) {
  uint64_t cur = g_held_total.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the limit is checked again against the new total before the
  // next try.
  do {
    if (cur + n > rlb_recv_hold_total) return false;
  } while (!g_held_total.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

// The bytes alone, in one block of their own size: a small message read into a large block
// would otherwise keep the whole block.
msg_db_t* compact_copy(const msg_db_t* msg) {
  const uint32_t len = msg->length();
  msg_db_t* c = msg_db_t::create(len);
  if (!c || !len) return c;
  for (const msg_db_t* h = msg; h; h = h->next()) c->write(h->rd_ptr(), h->block_length());
  return c;
}

}  // namespace

// Rounds down to a power of two within the bounds: 100 gives 64, and 31, 0 or a negative number
// gives 16.
uint32_t rlb_round_window(int32_t n) {
  if (n > 511) return 512;
  if (n > 255) return 256;
  if (n > 127) return 128;
  if (n > 63) return 64;
  if (n < 32) return 16;
  return 32;
}

bool rlb_read_block(msg_db_reader_t& r, uint32_t limit, std::vector<uint16_t>& out) {
  out.clear();
  uint8_t count = 0;
  r.read_u8(count);
  // Values come in pairs, hence the even count. With a limit of 32 the largest count accepted is
  // 30.
  if (!r.ok() || (count & 1) || count >= limit) return false;
  out.resize(count);
  for (uint8_t i = 0; i < count; ++i) r.read_u16(out[i]);
  return r.ok();
}

// ---- send window ----------------------------------------------------------------------

bool rlb_send_window_t::resize(uint32_t size) {
  if (m_count) return false;
  m_slots.assign(size, entry_t{});
  m_head = m_tail = m_blocked = m_cursor = -1;
  return true;
}

// On null the message was not stored and stays with the caller. The cursor is not touched: once it
// has run off the end, a new entry comes under it only through set_cursor().
rlb_send_window_t::entry_t* rlb_send_window_t::add(uint16_t seq, msg_db_t* msg) {
  int32_t i = seq & (size() - 1);
  entry_t& e = m_slots[i];
  if (e.seq >= 0) {
    m_blocked = i;
    return nullptr;
  }
  e = entry_t{};
  e.seq = seq;
  e.msg = msg;
  e.prev = m_tail;
  if (m_tail >= 0)
    m_slots[m_tail].next = i;
  else
    m_head = i;
  m_tail = i;
  ++m_count;
  return &e;
}

// The index comes from pointer distance, so e must point into this window's slots. Cursor and
// neighbours are updated first, because the reset below wipes the links they need.
bool rlb_send_window_t::drop(entry_t* e) {
  int32_t i = static_cast<int32_t>(e - m_slots.data());
  if (i == m_cursor) m_cursor = e->next;
  if (e->prev >= 0)
    m_slots[e->prev].next = e->next;
  else
    m_head = e->next;
  if (e->next >= 0)
    m_slots[e->next].prev = e->prev;
  else
    m_tail = e->prev;
  msg_db_t::release_ptr(e->msg);
  msg_db_t::release_ptr(e->inverted);
  *e = entry_t{};
  --m_count;
  if (i != m_blocked) return false;
  m_blocked = -1;
  return true;
}

bool rlb_send_window_t::ack_range(uint16_t first, uint16_t last) {
  // The cast keeps the span right across the wrap: first 65534 and last 1 give 3, which covers
  // 65534, 65535, 0 and 1.
  const uint32_t span = static_cast<uint16_t>(last - first);
  bool unblocked = false;
  auto acked = [&](entry_t& e) {
    // The signed difference keeps the comparison right when the 32-bit transmission number wraps.
    if (static_cast<int32_t>(e.tx - m_high_tx) > 0) m_high_tx = e.tx;
    // An entry sent more than once gives no sample, since its acknowledgement does not tell which
    // send it answers. Among the others the latest transmission wins.
    if (e.sends == 1 && (!m_have_sample || static_cast<int32_t>(e.tx - m_sample_tx) > 0)) {
      m_have_sample = true;
      m_sample_tx = e.tx;
      m_sample_sent = e.last_send;
    }
    unblocked |= drop(&e);
  };
  if (span < size()) {
    // Short pair: straight to the slots it names.
    const uint32_t mask = size() - 1;
    for (uint32_t k = 0; k <= span && m_count; ++k) {
      const uint16_t seq = static_cast<uint16_t>(first + k);
      entry_t& e = m_slots[seq & mask];
      // Numbers a window apart share a slot (5 and 69 with 64 slots), so the stored number must
      // match before anything is freed.
      if (e.seq == seq) acked(e);
    }
    return unblocked;
  }
  for (int32_t i = m_head; i >= 0;) {
    entry_t& e = m_slots[i];
    // Read the link first; acked() resets the entry.
    i = e.next;
    if (static_cast<uint16_t>(static_cast<uint16_t>(e.seq) - first) <= span) acked(e);
  }
  return unblocked;
}

void rlb_send_window_t::clear() {
  for (entry_t& e : m_slots) {
    msg_db_t::release_ptr(e.msg);
    msg_db_t::release_ptr(e.inverted);
    e = entry_t{};
  }
  m_head = m_tail = m_blocked = m_cursor = -1;
  m_count = 0;
}

// ---- receive window -------------------------------------------------------------------

bool rlb_recv_window_t::reset(uint32_t size, bool datagram) {
  if (waiting()) return false;
  clear();
  m_slots.assign(size, slot_t{});
  m_datagram = datagram;
  return true;
}

uint64_t rlb_recv_window_t::held_bytes_total() {
  return g_held_total.load(std::memory_order_relaxed);
}

msg_db_t* rlb_recv_window_t::unhold(msg_db_t* m) {
  // The cap keeps the unsigned counts from wrapping below zero.
  const uint64_t n = std::min<uint64_t>(m->length(), m_held_bytes);
  m_held_bytes -= n;
  g_held_total.fetch_sub(n, std::memory_order_relaxed);
  return m;
}

void rlb_recv_window_t::clear() {
  for (slot_t& s : m_slots) {
    if (s.msg) unhold(s.msg)->release();
    s = slot_t{};
  }
  for (msg_db_t* m : m_ready) unhold(m)->release();
  m_ready.clear();
  m_acks.clear();
  m_held = 0;
}

void rlb_recv_window_t::note_ack(uint16_t seq) {
  // Ascending on the circle; arrivals are mostly in order, so search from the back.
  auto it = m_acks.end();
  while (it != m_acks.begin()) {
    auto prev = std::prev(it);
    int32_t d = rlb_seq_diff(prev->seq, seq);
    // A repeat starts the count over, so the sender hears of this number for a full round again.
    // With 3, 5, 9 listed, 7 passes 9, stops at 5 and goes in between.
    if (d == 0) {
      prev->count = 0;
      return;
    }
    if (d > 0) break;
    it = prev;
  }
  m_acks.insert(it, ack_t{seq, 0});
  if (m_acks.size() > max_ack_entries) m_acks.pop_front();
}

void rlb_recv_window_t::skip_until(uint16_t seq) {
  const uint32_t mask = size() - 1;
  // With 64 slots, m_next 10 and seq 80, m_next moves to 17, which puts 80 in the last place.
  // Messages passed on the way move to m_ready and still count as held; absent numbers are given
  // up.
  while (rlb_seq_diff(m_next, seq) >= static_cast<int32_t>(size())) {
    slot_t& s = m_slots[m_next & mask];
    if (s.seq == m_next) {
      m_ready.push_back(s.msg);
      s = slot_t{};
      --m_held;
    }
    ++m_next;
  }
}

rlb_recv_window_t::insert_t rlb_recv_window_t::insert(uint16_t seq, uint16_t stamp,
                                                      const msg_db_t* msg) {
  int32_t d = rlb_seq_diff(m_next, seq);
  if (d < 0) {
    // Delivered (or skipped) already: the sender lost our acknowledgement; tell it again.
    note_ack(seq);
    return duplicate;
  }
  if (d >= static_cast<int32_t>(size())) {
    // A stream never runs ahead of the window; a datagram sender that did has given up on
    // the oldest numbers.
    if (!m_datagram) return dropped;
    skip_until(seq);
  }
  slot_t& s = m_slots[seq & (size() - 1)];
  if (s.seq == seq) {
    note_ack(seq);
    return duplicate;
  }
  if (s.seq >= 0) return dropped;
  // The next message in order leaves at once and is never refused for its size.
  const uint32_t len = msg ? msg->length() : 0;
  // Only waiting messages are limited: refusing the one at m_next would hold up everything behind
  // it.
  if (d > 0 && m_held_bytes + len > rlb_recv_hold_window) return dropped;
  if (d > 0 && !claim_total(len)) return dropped;
  if (d == 0) g_held_total.fetch_add(len, std::memory_order_relaxed);
  msg_db_t* dup = !msg ? msg_db_t::create(0) : d > 0 ? compact_copy(msg) : msg->duplicate();
  // A copy that came out short is refused too. The shared count was raised before copying and must
  // be given back; the window's own count has not risen yet.
  if (!dup || dup->length() != len) {
    if (dup) dup->release();
    g_held_total.fetch_sub(len, std::memory_order_relaxed);
    return dropped;
  }
  m_held_bytes += len;
  s.seq = seq;
  s.stamp = stamp;
  s.msg = dup;
  ++m_held;
  note_ack(seq);
  return inserted;
}

msg_db_t* rlb_recv_window_t::pop_ready() {
  // Messages in m_ready have numbers before m_next, so they must leave before the slots are looked
  // at.
  if (!m_ready.empty()) {
    msg_db_t* m = m_ready.front();
    m_ready.pop_front();
    return unhold(m);
  }
  slot_t& s = m_slots[m_next & (size() - 1)];
  if (s.seq != m_next) return nullptr;
  msg_db_t* m = unhold(s.msg);
  s = slot_t{};
  --m_held;
  ++m_next;
  return m;
}

void rlb_recv_window_t::write_block(msg_db_writer_t& w, uint32_t max_values, bool pad) {
  std::vector<uint16_t> v;
  if (!m_acks.empty() && !m_datagram) {
    v.push_back(m_acks.front().seq);
    v.push_back(m_acks.back().seq);
  } else if (!m_acks.empty()) {
    size_t used = 0;
    // Each run becomes a first and last pair: 4, 5, 6, 9 gives 4, 6 and 9, 9. Runs that do not fit
    // wait with their counts unchanged.
    while (used < m_acks.size() && v.size() + 2 <= max_values) {
      size_t end = used + 1;
      while (end < m_acks.size() &&
             m_acks[end].seq == static_cast<uint16_t>(m_acks[end - 1].seq + 1))
        ++end;
      v.push_back(m_acks[used].seq);
      v.push_back(m_acks[end - 1].seq);
      for (size_t i = used; i < end; ++i) ++m_acks[i].count;
      used = end;
    }
    // Only the entries just written are examined. The count is raised first and compared with >,
    // so an entry leaves on its ninth write.
    m_acks.erase(std::remove_if(m_acks.begin(), m_acks.begin() + static_cast<ptrdiff_t>(used),
                                [](const ack_t& a) { return a.count > max_acks_per_entry; }),
                 m_acks.begin() + static_cast<ptrdiff_t>(used));
    while (pad && v.size() < 6 && v.size() + 2 <= max_values) {
      uint16_t a = v[v.size() - 2], b = v[v.size() - 1];
      v.push_back(a);
      v.push_back(b);
    }
  }
  w.write_u8(static_cast<uint8_t>(v.size()));
  for (uint16_t x : v) w.write_u16(x);
}

}  // namespace wdn
