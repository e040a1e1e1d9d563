/*
 * Carries messages over a lower socket that may be lost and replaced: each is numbered, kept until
 * acknowledged, and handed up in order at the other end. send_post puts a message in the send
 * window, send_unit wraps it with its number and current acknowledgements, and on_data_indicate
 * applies those, stores the body and delivers. A timer tick retries blocked sends, resends
 * datagrams and sends late acknowledgements. At most one unit is parked in m_pending, and no other
 * unit leaves before it. The client reconnects by itself; the server object is registered by
 * channel and takes over the new socket.
 */
#include "net/rlb.h"

#include <algorithm>
#include <cstring>

#include "net/net_log.h"
#include "net/net_msg.h"
#include "net/pkg_cli.h"
#include "net/svr_socket_container.h"

namespace wdn {
namespace {

constexpr uint32_t tick_ms = 30;
// The tick holds back a separate acknowledgement only while the last send is younger than this and
// fewer than ack_after_units data units have come in.
constexpr uint32_t ack_delay_ms = 100;
constexpr uint32_t ack_after_units = 5;
// A datagram that reaches this many transmissions ends the connection with rlb_gave_up, unless a
// smaller m_retries has dropped it before.
constexpr uint32_t max_sends = 60;
// A datagram counts as lost once this many transmissions that left after it were acknowledged
// (a little reordering on the path is no loss).
constexpr uint32_t reorder_tolerance = 3;
// Room the unit header needs in a stream unit: type, stamp, seq, and a block of 8 values.
constexpr uint32_t max_message = pdu_max_body - 32;

}  // namespace

rlb_t::clock_fn rlb_t::s_clock = get_ticks;

rlb_t::rlb_t(int32_t retries, uint32_t channel_id, async_socket_sink_it* sink,
             const uid_halves_t& uid, bool is_client)
    : m_channel_id(channel_id), m_uid(uid), m_retries(retries), m_is_client(is_client) {
  m_sink = sink;
  m_send_ticks = now();
}

rlb_t::~rlb_t() {
  m_rlb_timer.cancel();
  msg_db_t::release_ptr(m_pending);
}

void rlb_t::start_timer() {
  m_rlb_timer.cancel();
  m_rlb_timer.schedule(this, tick_ms, 0, true);
}

// ---- upward socket face ---------------------------------------------------------------

int rlb_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  if (!data) {
    postpone_it::dispose(hook);
    return 2;
  }
  if (!m_lower) {
    postpone_it::dispose(hook);
    return sock_not_ready;
  }
  // With zero retries nothing is numbered or kept: messages pass straight down here and straight
  // up in on_data_indicate.
  if (m_retries == 0) return m_lower->send_post(data, hook, param);
  uint32_t len = param ? param->m_send_len : data->length();
  // The requested length may be shorter than the message, and then only its front is taken. A
  // message too long to fit beside the header is refused, not split.
  if (len == 0 || len > data->length() || len > max_message) {
    postpone_it::dispose(hook);
    return 2;
  }
  // Refused: the caller keeps the message and hears on_send(0) once there is room. With 17
  // it keeps the hook too; with 11 (nothing taken of this message) the hook ends here.
  if (m_pending) {
    // tell_room stays quiet unless this flag is set, so each refusal for lack of room has to set
    // it.
    m_busy_told = true;
    if (param) param->m_send_len = 0;
    return sock_pending;
  }
  if (m_snd_window.occupied(m_next_seq)) {
    m_busy_told = true;
    m_snd_window.add(m_next_seq, nullptr);  // remembers the blocked slot
    if (param) param->m_send_len = 0;
    postpone_it::dispose(hook);
    return sock_partial;
  }
  // data stays the caller's: the window gets a duplicate, cut down to the accepted length if that
  // is shorter.
  msg_db_t* msg = data->duplicate();
  if (msg && len < msg->length()) {
    msg_db_t* front = msg->split_front(len);
    msg->release();
    msg = front;
  }
  if (!msg) {
    postpone_it::dispose(hook);
    return 1;
  }
  rlb_send_window_t::entry_t* e = m_snd_window.add(m_next_seq, msg);
  ++m_next_seq;
  ++m_stats.sent;
  m_send_ticks = now();
  if (param) param->m_send_len = len;
  // A message counts as sent once it is in the window, so the hook runs before the unit has left.
  postpone_it::call_and_dispose(hook, data);
  // A set cursor means older entries still wait to leave, and this one must queue behind them. If
  // the lower socket refuses it now, the cursor starts here and resend_from_cursor picks it up.
  if (!m_snd_window.cursor()) {
    if (send_unit(*e, false) == sock_pending) m_snd_window.set_cursor(e);
  }
  return rlb_accepted;
}

// Returns 0 when the unit has left or is parked in m_pending, sock_pending when the lower socket
// did not take it, and 1 when memory ran out. The header is built anew each time to carry current
// acknowledgements, and the body is a duplicate so that the entry keeps its message for another
// try.
int rlb_t::send_unit(rlb_send_window_t::entry_t& e, bool inverted) {
  msg_db_t* body = e.msg;
  if (inverted) {
    if (!e.inverted) e.inverted = e.msg->inverted_copy();
    body = e.inverted;
  }
  msg_db_t* unit = msg_db_t::create(64);
  msg_db_t* dup = body ? body->duplicate() : nullptr;
  if (!unit || !dup) {
    msg_db_t::release_ptr(unit);
    msg_db_t::release_ptr(dup);
    return 1;
  }
  msg_db_writer_t w(unit);
  w.write_u8(inverted ? rlb_unit_data_inverted : rlb_unit_data);
  // Nothing in the unit says whether a stamp is present, so both ends must have m_stamp set alike.
  // It is the low 16 bits of the clock: 70000 is written as 4464.
  if (m_stamp) w.write_u16(static_cast<uint16_t>(now()));
  w.write_u16(static_cast<uint16_t>(e.seq));
  m_rcv_window.write_block(w, rlb_block_in_data, false);
  unit->append(dup);
  async_socket_param_t p;
  p.m_send_len = unit->length();
  int rc = m_lower ? m_lower->send(unit, &p) : sock_not_ready;
  // A parked unit counts as sent too: its header is final, so the acknowledgements in it are on
  // their way and need no unit of their own.
  if (rc == 0 || rc == sock_partial) {
    m_rcv_window.acknowledged_sent();
    m_unreported = 0;
    m_send_ticks = now();
    ++e.sends;
    e.last_send = now();
    // m_tx numbers transmissions, not messages: a resend gets a new value while seq stays the
    // same. recover_losses compares these values to see what was overtaken.
    e.tx = ++m_tx;
    if (e.sends > m_max_sends) {
      m_max_sends = e.sends;
      // Once an entry has needed more than 10 transmissions, a tick resends at most one datagram.
      if (m_max_sends > 10) m_resend_budget = 1;
    }
  }
  if (rc == sock_partial) {
    // The session took nothing new: the whole unit waits here.
    m_pending = unit;
    return 0;
  }
  unit->release();
  if (rc == 0) return 0;
  return sock_pending;
}

// Sends the parked unit first, then the entries from the cursor on; 0 means that nothing is left
// waiting.
int rlb_t::flush_pending() {
  if (m_pending) {
    if (!m_lower) return sock_not_ready;
    async_socket_param_t p;
    p.m_send_len = m_pending->length();
    int rc = m_lower->send(m_pending, &p);
    // Only these two results keep the unit parked. After any other, an error included, it is let
    // go, and its message is still in the window if not yet acknowledged.
    if (rc == sock_partial || rc == sock_pending) return sock_pending;
    msg_db_t::release_ptr(m_pending);
  }
  resend_from_cursor();
  return m_pending || m_snd_window.cursor() ? sock_pending : 0;
}

// The cursor moves on only past units that were taken or parked, so a refused entry is tried first
// next time. With 7, 8 and 9 waiting, if 8 gets parked the cursor rests on 9.
void rlb_t::resend_from_cursor() {
  while (rlb_send_window_t::entry_t* e = m_snd_window.cursor()) {
    if (m_pending) return;
    if (send_unit(*e, false) != 0) return;
    m_snd_window.set_cursor(m_snd_window.after(e));
  }
}

// The user's own close: unlike on_close and fail, it does not call the sink, and it empties both
// windows. m_lower is cleared before the lower socket is closed, so a call back into this object
// finds no socket to use.
int rlb_t::close(int reason) {
  // The calls below may drop the last outside reference; hold keeps the object alive until the
  // method returns.
  ref_ptr_t<async_socket_it> hold(this);
  m_rlb_timer.cancel();
  socket_ptr_t lower = m_lower;
  m_lower = nullptr;
  if (lower) {
    lower->set_sink(nullptr);
    lower->close(reason);
  }
  m_sink = nullptr;
  msg_db_t::release_ptr(m_pending);
  m_snd_window.clear();
  m_rcv_window.clear();
  return 0;
}

int rlb_t::set_option(int type, void* value) {
  // Resuming reads is the one option whose value is null: it must reach the socket below.
  if (type == opt_pause_read) return m_lower ? m_lower->set_option(type, value) : sock_not_ready;
  if (!value) return 2;
  switch (type) {
    case opt_lower:
      m_lower = static_cast<async_socket_it*>(value);
      return 0;
    case opt_alive_time:
    case opt_keepalive_interval_divisor:
      return m_lower ? m_lower->set_option(type, value) : sock_not_ready;
    case opt_rtt_sample: {
      uint32_t s = std::clamp<uint32_t>(*static_cast<uint32_t*>(value), 30, 1000);
      // The value rises at once but falls by halves: from 200, a sample of 300 gives 300, while a
      // sample of 100 gives 150. The sink gets this result, not the raw sample.
      m_rto = s < m_rto ? (m_rto + s) / 2 : s;
      if (m_sink) {
        sink_ptr_t sink = m_sink;
        sink->set_option(opt_rtt_sample, &m_rto);
      }
      return 0;
    }
    case 14: {
      uint32_t n = *static_cast<uint32_t*>(value);
      return m_snd_window.resize(rlb_round_window(static_cast<int32_t>(n))) ? 0 : 12;
    }
    case 16: {
      uint32_t n = *static_cast<uint32_t*>(value);
      return m_rcv_window.reset(rlb_round_window(static_cast<int32_t>(n)), m_is_udp) ? 0 : 12;
    }
    case 17:
      m_max_resend_interval = std::clamp<uint32_t>(*static_cast<uint32_t*>(value), 2000, 5000);
      return 0;
    case opt_app_id:
      // Kept here as well because the server passes it to the new socket after a resumption. value
      // must point to at least sizeof m_app_uid bytes.
      std::memcpy(m_app_uid, value, sizeof m_app_uid);
      return m_lower ? m_lower->set_option(type, m_app_uid) : 0;
    default:
      return m_lower ? m_lower->set_option(type, value) : sock_failure;
  }
}

// Null means nothing to acknowledge or no memory, and callers treat both as nothing to send. The
// caller owns the unit and must mark the acknowledgements as sent itself.
msg_db_t* rlb_t::make_ack_unit(uint32_t max_values) {
  if (!m_rcv_window.has_acks()) return nullptr;
  msg_db_t* unit = msg_db_t::create(1 + 1 + 2 * max_values);
  if (!unit) return nullptr;
  msg_db_writer_t w(unit);
  w.write_u8(rlb_unit_ack);
  m_rcv_window.write_block(w, max_values, max_values == rlb_block_in_ack);
  return unit;
}

int rlb_t::get_option(int type, void** out) {
  if (!out) return 2;
  switch (type) {
    case opt_outband: {
      // Asked by the pkg session for its handshake: what we hold, so the peer can drop it.
      msg_db_t* unit = m_retries == 0 ? nullptr : make_ack_unit(rlb_block_in_handshake);
      if (unit) m_rcv_window.acknowledged_sent();
      *out = unit;
      return 0;
    }
    // For 13 and 15, out is really the address of a uint32_t, and the number is written there
    // instead of a pointer.
    case 13:
      *reinterpret_cast<uint32_t*>(out) = m_snd_window.size();
      return 0;
    case 15:
      *reinterpret_cast<uint32_t*>(out) = m_rcv_window.size();
      return 0;
    default:
      return m_lower ? m_lower->get_option(type, out) : sock_not_ready;
  }
}

// ---- events of the pkg session --------------------------------------------------------

void rlb_t::connected(int result, async_socket_it* session, thread_wrapper_t* thread,
                      socket_ctx_t* ctx) {
  // Last step of a first connect for client and server alike: it takes the lower socket, sets the
  // window sizes and then tells the user. After a failure the result is just passed on.
  m_lower = session;
  sink_ptr_t sink = m_sink;
  if (result != 0) {
    if (sink) sink->on_connect_ex(result, this, thread, ctx);
    return;
  }
  void* out = nullptr;
  socket_ctx_t* c = nullptr;
  if (session && session->get_option(m_is_client ? opt_local_ctx : opt_remote_ctx, &out) == 0)
    c = static_cast<socket_ctx_t*>(out);
  m_ctx = c;
  // These sizes hold unless the context has version 3 or later; only then are its sizes used, and
  // stamps switched on for datagrams.
  uint32_t rcv = 64, snd = 64;
  if (c && c->m_version >= 3) {
    rcv = rlb_round_window(c->m_rlb_rcv_size);
    snd = rlb_round_window(c->m_rlb_snd_size);
    m_stamp = m_is_udp;
  }
  // Entries already queued must not be disturbed, so the send window is resized only while it is
  // empty.
  if (m_snd_window.count() == 0) m_snd_window.resize(snd);
  m_rcv_window.reset(rcv, m_is_udp);
  NET_LOG(log_info) << "rlb_t::connected, channel_id = " << m_channel_id << ", rcv = " << rcv
                    << ", snd = " << snd << ", is_udp = " << m_is_udp << ", retries = " << m_retries
                    << ", this = " << log_ptr(this);
  if (sink) sink->on_connect_ex(0, this, thread, ctx);
}

void rlb_t::apply_block(const std::vector<uint16_t>& block, bool& unblocked) {
  // Values come in pairs that bound a range: four of them make two ack_range calls, and an odd one
  // at the end is ignored.
  for (size_t i = 0; i + 1 < block.size(); i += 2)
    unblocked |= m_snd_window.ack_range(block[i], block[i + 1]);
  if (!m_is_udp || m_retries == 0) return;
  note_round_trip();
  recover_losses();
}

void rlb_t::note_round_trip() {
  uint32_t sent_at = 0;
  if (!m_snd_window.take_rtt_sample(sent_at)) return;
  // At least 1 ms: a zero average would read as "no sample yet".
  const uint32_t sample = std::clamp<uint32_t>(tick_diff(now(), sent_at), 1, 60000);
  // Holds eight times the smoothed round trip, which saves the fractions in whole numbers. A first
  // sample of 80 stores 640; a following 160 gives 640 - 80 + 160 = 720, an average of 90.
  m_srtt8 = m_srtt8 == 0 ? sample * 8 : m_srtt8 - m_srtt8 / 8 + sample;
}

void rlb_t::recover_losses() {
  // Acknowledgements of later transmissions show a hole: what they overtook by more than the
  // reordering the path may do is lost, and goes again now rather than on its timer. Entries
  // sent once leave in send order, so the walk ends at the first of them that is not overtaken.
  const uint32_t high = m_snd_window.highest_acked_tx();
  // One walk per new high mark is enough. While a unit is parked the mark is not recorded, so a
  // later block can still start the walk.
  if (high == m_recovery_tx || m_pending) return;
  m_recovery_tx = high;
  for (rlb_send_window_t::entry_t* e = m_snd_window.oldest(); e;) {
    rlb_send_window_t::entry_t* next = m_snd_window.after(e);
    if (e == m_snd_window.cursor() || e->sends == 0) break;
    // The signed difference stays right when the counter wraps. With high at 10, tx 6 is four
    // behind and counts as lost; tx 7 is three behind and is left alone.
    if (static_cast<int32_t>(high - e->tx) > static_cast<int32_t>(reorder_tolerance)) {
      // An entry near its limit is left to the tick, which decides on dropping it or giving up.
      if (e->sends >= max_sends - 1 || e->sends >= static_cast<uint32_t>(m_retries)) break;
      e->recovering = true;
      if (send_unit(*e, false) != 0 || m_pending) return;
      ++m_stats.retransmissions;
      ++m_stats.recoveries;
    } else if (e->sends == 1) {
      break;
    }
    e = next;
  }
}

void rlb_t::fail(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  NET_LOG(log_warning) << "rlb_t::fail, reason = " << reason << ", channel_id = " << m_channel_id
                       << ", this = " << log_ptr(this);
  m_rlb_timer.cancel();
  socket_ptr_t lower = m_lower;
  m_lower = nullptr;
  if (lower) {
    lower->set_sink(nullptr);
    lower->close(reason);
    // This runs inside a call made by the lower socket, whose last reference must not go while its
    // own method is still on the stack.
    defer_release(lower.get());
  }
  sink_ptr_t sink = m_sink;
  m_sink = nullptr;
  if (sink) sink->on_close(reason, this);
}

// Works on a duplicate, since reading the header uses it up and what remains is the body; data
// stays the caller's. Acknowledgements are applied before the body is stored, and a unit that does
// not parse ends the connection through fail.
int rlb_t::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t* from) {
  ref_ptr_t<async_socket_it> hold(this);
  if (!data) return 0;
  if (m_retries == 0) {
    sink_ptr_t sink = m_sink;
    if (sink) sink->on_data_indicate(data, this, from);
    return 0;
  }
  msg_db_t* c = data->duplicate();
  if (!c) return 1;
  msg_db_reader_t r(c);
  uint8_t type = 0;
  r.read_u8(type);
  bool ok = r.ok();
  // Acted on only at the very end, because on_send(0) can lead the user straight back into
  // send_post while this unit is still being handled.
  bool unblocked = false;
  if (ok && type == rlb_unit_ack) {
    ok = rlb_read_block(r, rlb_block_limit_ack, m_ack_in);
    if (ok) {
      apply_block(m_ack_in, unblocked);
      msg_db_t::drop_empty(c);
      sink_ptr_t sink = m_sink;
      // Bytes behind the block of an acknowledgement unit go up directly, outside the numbered
      // sequence.
      if (c && sink) sink->on_data_indicate(c, this, from);
    }
  } else if (ok && (type == rlb_unit_data || type == rlb_unit_data_inverted)) {
    uint16_t stamp = 0, seq = 0;
    if (m_stamp) r.read_u16(stamp);
    r.read_u16(seq);
    ok = r.ok() && rlb_read_block(r, rlb_block_limit_data, m_ack_in);
    if (ok) {
      apply_block(m_ack_in, unblocked);
      msg_db_t::drop_empty(c);
      msg_db_t* body = c;
      msg_db_t* plain = nullptr;
      // The re-inverted body is a second message, remembered in plain so that it is released after
      // insert; c is released separately below.
      if (body && type == rlb_unit_data_inverted) body = plain = body->inverted_copy();
      ++m_stats.since_ack;
      ++m_stats.received;
      const auto placed = m_rcv_window.insert(seq, stamp, body);
      if (placed == rlb_recv_window_t::duplicate) ++m_stats.duplicates;
      msg_db_t::release_ptr(plain);
      deliver();
      ++m_unreported;
      // A datagram that shows a hole, or one we had already, means the sender lacks news: it
      // hears at once what arrived, so that it sends the missing ones again without waiting
      // for its timer.
      if (m_is_udp && m_lower && (placed == rlb_recv_window_t::duplicate || m_rcv_window.waiting()))
        send_ack_unit();
      else
        ack_after_turn();
    }
  } else {
    ok = false;
  }
  msg_db_t::release_ptr(c);
  if (!ok) {
    fail(rlb_malformed);
    return rlb_malformed;
  }
  if (unblocked) tell_room();
  return 0;
}

// Speaks up only if a sender was refused and would now be accepted. The flag falls before the
// call, because the user may send and be refused again inside it, which must set the flag anew.
void rlb_t::tell_room() {
  if (!m_busy_told || m_pending || m_snd_window.occupied(m_next_seq) || !m_sink) return;
  m_busy_told = false;
  sink_ptr_t sink = m_sink;
  sink->on_send(0, this);
}

void rlb_t::deliver() {
  while (msg_db_t* m = m_rcv_window.pop_ready()) {
    // Read again for each message, since the user may close from within the callback; what is
    // popped after that is released undelivered. An empty message uses up its number but is not
    // shown to the user.
    sink_ptr_t sink = m_sink;
    if (sink && m->length()) sink->on_data_indicate(m, this, m_ctx.get());
    m->release();
  }
}

// The windows are left untouched, because a resumed connection carries on from them.
void rlb_t::lost_connection() {
  m_rlb_timer.cancel();
  sink_ptr_t sink = m_sink;
  if (sink) sink->on_send(ev_resume, this);
}

void rlb_t::handle_send_event(int code) {
  ref_ptr_t<async_socket_it> hold(this);
  if (code == ev_resume) {
    lost_connection();
    return;
  }
  if (code == ev_resumed) {
    // The message of the parked unit is still in the send window if unacknowledged, so dropping
    // the unit loses nothing; its remainder would make no sense on a new connection.
    msg_db_t::release_ptr(m_pending);
    m_rto = 200;
    start_timer();
    ++m_stats.resumptions;
    // A stream lost whatever was in flight with the old connection: everything not yet
    // acknowledged goes again, oldest first. Datagrams retransmit on their own schedule.
    if (!m_is_udp) m_snd_window.set_cursor(m_snd_window.oldest());
  }
  // The backlog goes before new data: the user is told of room only once it has drained and the
  // next slot is free.
  int rc = flush_pending();
  sink_ptr_t sink = m_sink;
  if (!sink) return;
  if (code != 0) sink->on_send(code, this);
  if (rc == 0 && !m_snd_window.occupied(m_next_seq)) {
    m_busy_told = false;
    sink->on_send(0, this);
  }
}

void rlb_t::on_send(int code, async_socket_it*) { handle_send_event(code); }

// The end as seen from below, also used when the tick gives up. Unlike close it reports the reason
// to the sink, clearing m_sink first so that a nested close cannot report it twice.
void rlb_t::on_close(int reason, async_socket_it*) {
  ref_ptr_t<async_socket_it> hold(this);
  m_rlb_timer.cancel();
  socket_ptr_t lower = m_lower;
  m_lower = nullptr;
  if (lower) {
    lower->set_sink(nullptr);
    lower->close(reason);
  }
  sink_ptr_t sink = m_sink;
  m_sink = nullptr;
  if (sink) sink->on_close(reason, this);
}

void rlb_t::on_timer(timer_it*) { tick(); }

void rlb_t::tick() {
  ref_ptr_t<async_socket_it> hold(this);
  if (m_pending || m_snd_window.cursor()) {
    // A parked unit blocks all other sending, so the round ends; with only the cursor set it goes
    // on.
    if (flush_pending() != 0 && m_pending) return;
  }
  tell_room();
  if (m_retries == 0) {
    m_rlb_timer.cancel();
    return;
  }
  if (m_is_udp && m_lower) {
    uint32_t budget = m_resend_budget;
    uint32_t t = now();
    bool unblocked = false;
    for (rlb_send_window_t::entry_t* e = m_snd_window.oldest(); e && budget;) {
      // Fetched first, because drop may remove e from the window.
      rlb_send_window_t::entry_t* next = m_snd_window.after(e);
      if (e == m_snd_window.cursor()) break;  // not sent yet on this connection
      // A datagram out of retries is dropped for good and the connection lives on. A negative
      // m_retries becomes a huge number here, which leaves max_sends as the only limit.
      if (e->sends >= static_cast<uint32_t>(m_retries)) {
        unblocked |= m_snd_window.drop(e);
        e = next;
        continue;
      }
      // The wait grows with each transmission: with m_rto at 200 it is 300 after the first and 500
      // after the second, up to m_max_resend_interval.
      uint32_t interval = std::min(m_max_resend_interval, e->sends * m_rto + 100);
      // A retransmission that later ones overtook again is lost too: no full time-out for it
      // once a round trip (and a tick) has passed.
      if (e->recovering && m_srtt8) interval = std::min(interval, m_srtt8 / 4 + tick_ms);
      // For a recovering entry with m_srtt8 at 720, the wait is at most 720 / 4 + 30 = 210.
      if (tick_diff(t, e->last_send) >= interval) {
        // After the tenth transmission the forms alternate: with 11 or 13 sends behind it the next
        // is inverted, with 12 it is plain.
        bool inverted = m_stamp && e->sends > 10 && (e->sends & 1);
        if (send_unit(*e, inverted) != 0) break;
        ++m_stats.retransmissions;
        --budget;
        if (e->sends >= max_sends) {
          on_close(rlb_gave_up, nullptr);
          // on_close has let go of the lower socket and the sink, so the round must not continue.
          return;
        }
      }
      e = next;
    }
    if (unblocked) tell_room();
  }
  if (!m_lower) return;
  if (tick_diff(now(), m_send_ticks) < ack_delay_ms && m_stats.since_ack < ack_after_units) return;
  m_stats.since_ack = 0;
  send_ack_unit();
}

// If the lower socket does not take the unit, it is thrown away and its acknowledgements stay
// unmarked, so a later unit reports them again.
bool rlb_t::send_ack_unit() {
  if (!m_lower || m_pending) return false;
  msg_db_t* unit = make_ack_unit(rlb_block_in_ack);
  if (!unit) return false;
  async_socket_param_t p;
  p.m_send_len = unit->length();
  int rc = m_lower->send(unit, &p);
  if (rc == 0) {
    m_rcv_window.acknowledged_sent();
    m_unreported = 0;
    m_send_ticks = now();
    m_stats.since_ack = 0;
  }
  unit->release();
  return rc == 0;
}

void rlb_t::ack_after_turn() {
  // A sender whose window is full waits for this: riding on return data (which may come late
  // or never) or on the timer would hold a whole window for a tick or a round trip through the
  // user. After the turn every unit that arrived in it is covered by one acknowledgement, and
  // data sent back in the same turn has carried it already.
  if (m_turn_ack_posted || !m_lower) return;
  thread_wrapper_t* t = thread_wrapper_t::current();
  if (t && t->get_loop() && t->is_running()) {
    // The task holds a reference, so the object outlives the wait in the queue. Without a running
    // loop, or if posting fails, the acknowledgement goes out at once instead.
    ref_ptr_t<rlb_t> self(this);
    msg_it* m = make_msg(0, [self] {
      self->m_turn_ack_posted = false;
      if (self->m_unreported) self->send_ack_unit();
    });
    if (m && t->post_to_queue(m) == 0) {
      m_turn_ack_posted = true;
      return;
    }
    if (m) m->release();
  }
  send_ack_unit();
}

// ---- client ---------------------------------------------------------------------------

rlb_cli_t::~rlb_cli_t() {
  // m_pkg is a raw pointer carrying one reference, taken in on_connect_ex and given back here, in
  // close or in on_close.
  if (m_pkg) m_pkg->release();
}

void rlb_cli_t::start_reconnect() {
  if (!m_pkg) return;
  pkg_cli_t* pkg = m_pkg;
  // reconnect may call back into this object and release m_pkg; the extra reference keeps pkg
  // valid until the call is over.
  pkg->add_ref();
  int rc = pkg->reconnect();
  if (rc != 0)
    NET_LOG(log_warning) << "rlb_cli_t::start_reconnect, rv = " << rc << ", this = " << log_ptr(this);
  pkg->release();
}

// ev_resume reports a lost link and starts a reconnect, ev_resumed only makes sure the timer runs,
// and 0 is a first connect. Other results go to the user through connected.
void rlb_cli_t::on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                              socket_ctx_t* ctx) {
  ref_ptr_t<async_socket_it> hold(this);
  if (result == ev_resume) {
    if (m_pkg) {
      lost_connection();
      start_reconnect();
    } else {
      sink_ptr_t sink = m_sink;
      if (sink) sink->on_connect_ex(ev_io_closed, this, thread, ctx);
    }
    return;
  }
  if (result == ev_resumed) {
    if (!m_rlb_timer.scheduled()) start_timer();
    return;
  }
  if (result != 0) {
    connected(result, socket, thread, ctx);
    return;
  }
  uint8_t udp = 0;
  void* out = nullptr;
  // The flag comes back as the pointer value itself, not as an address to read from.
  if (socket && socket->get_option(opt_is_udp, &out) == 0)
    udp = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(out));
  m_is_udp = udp != 0;
  m_rto = 200;
  start_timer();
  if (auto* pkg = dynamic_cast<pkg_cli_t*>(socket)) {
    if (m_pkg != pkg) {
      pkg->add_ref();
      if (m_pkg) m_pkg->release();
      m_pkg = pkg;
    }
    m_channel_id = pkg->channel_id();
  }
  connected(0, socket, thread, ctx);
}

void rlb_cli_t::on_send(int code, async_socket_it* socket) {
  ref_ptr_t<async_socket_it> hold(this);
  if (code == rlb_stall) {
    sink_ptr_t sink = m_sink;
    if (sink) sink->on_send(code, this);
    return;
  }
  rlb_t::on_send(code, socket);
  if (code != ev_resumed || m_is_udp) return;
  // Four resumptions within ten seconds: the link is flapping; the user hears it once.
  uint32_t t = now();
  // The count runs from the first resumption. At 0, 4000, 8000 and 12000 the fourth comes too
  // late, so it becomes the first of a new series; at 9000 it would be reported and the count
  // start again from 0.
  if (m_resume_count == 0) m_resume_ticks = t;
  if (++m_resume_count < 4) return;
  bool storm = tick_diff(t, m_resume_ticks) <= 9999;
  m_resume_count = storm ? 0 : 1;
  m_resume_ticks = t;
  sink_ptr_t sink = m_sink;
  if (storm && sink) sink->on_send(rlb_resumption_storm, this);
}

void rlb_cli_t::on_close(int reason, async_socket_it* socket) {
  ref_ptr_t<async_socket_it> hold(this);
  // With a session to reconnect, these reasons mean a lost link, not the end: the user hears
  // ev_resume and the windows stay. Any other reason ends the connection.
  if (m_pkg && (reason == ev_protocol_error || reason == ev_io_closed || reason == ev_resume)) {
    lost_connection();
    start_reconnect();
    return;
  }
  rlb_t::on_close(reason, socket);
  // Released last, since the base class may just have closed this same session through m_lower.
  if (m_pkg) {
    m_pkg->release();
    m_pkg = nullptr;
  }
}

int rlb_cli_t::close(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  rlb_t::close(reason);
  if (m_pkg) {
    m_pkg->release();
    m_pkg = nullptr;
  }
  return 0;
}

// ---- server ---------------------------------------------------------------------------

void rlb_svr_t::unregister() {
  // Both close and on_close come here, and the flag makes a second call do nothing. It also keeps
  // an object whose add failed from removing the entry another one holds under the same id.
  if (!m_registered || !m_container) return;
  m_registered = false;
  m_container->remove(m_channel_id);
  if (m_container->is_empty()) {
    auto* own = svr_socket_container_st::for_this_thread();
    // The thread's own container goes when it is the one just emptied, or when the shared one is
    // empty and so is the thread's own.
    if (own == m_container || own->is_empty()) svr_socket_container_st::destroy_for_this_thread();
  }
  m_container = nullptr;
}

void rlb_svr_t::on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                              socket_ctx_t* ctx) {
  ref_ptr_t<async_socket_it> hold(this);
  if (result == ev_resumed) {
    // The pkg server found us for a client that resumes on a new connection.
    socket_ptr_t old = m_lower;
    // The old socket loses its sink before it is closed, so that its end is not taken for the end
    // of this channel.
    if (old && old.get() != socket) {
      old->set_sink(nullptr);
      old->close(ev_resumed);
    }
    m_lower = socket;
    if (socket) {
      socket->set_sink(this);
      socket->set_option(opt_app_id, m_app_uid);
    }
    NET_LOG(log_info) << "rlb_svr_t::on_connect_ex resumed, channel_id = " << m_channel_id
                      << ", this = " << log_ptr(this);
    handle_send_event(ev_resumed);
    return;
  }
  if (result != 0 || !socket) {
    connected(result, socket, thread, ctx);
    return;
  }
  void* out = nullptr;
  uint8_t shared = 0;
  if (socket->get_option(opt_copy_before_send, &out) == 0)
    shared = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(out));
  // A resumption can arrive on another thread when the socket is shared between threads, so the
  // object is then registered in the common container.
  m_container = shared ? static_cast<svr_socket_container_t*>(svr_socket_container_mt::instance())
                       : svr_socket_container_st::for_this_thread();
  out = nullptr;
  if (socket->get_option(opt_is_udp, &out) == 0)
    m_is_udp = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(out)) != 0;
  m_rto = 200;
  start_timer();
  uint32_t id = 0;
  if (socket->get_option(opt_channel_id, reinterpret_cast<void**>(&id)) == 0) m_channel_id = id;
  m_registered = m_container->add(m_channel_id, this) == 0;
  if (!m_registered)
    NET_LOG(log_warning) << "rlb_svr_t::on_connect_ex channel already registered, channel_id = "
                         << m_channel_id << ", this = " << log_ptr(this);
  connected(0, socket, thread, ctx);
}

void rlb_svr_t::on_close(int reason, async_socket_it* socket) {
  ref_ptr_t<async_socket_it> hold(this);
  // Unregistered first, so that no resumption can find an object that is already shutting down.
  unregister();
  rlb_t::on_close(reason, socket);
}

int rlb_svr_t::close(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  unregister();
  return rlb_t::close(reason);
}

}  // namespace wdn
