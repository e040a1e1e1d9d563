/*
 * Drives the client end of a session through handshake, supervision and, when bit 2 of the mode is
 * set, resumption on a new lower connection. A connected lower socket enters at on_connect_ex,
 * which sends the request; the answer arrives in on_response, which fixes the channel id and tells
 * the sink. A zero m_channel_id marks a session not yet named, while m_status.first tells a
 * resumed handshake from a first one. In reliable mode a recoverable loss goes to the sink as
 * ev_resume, and reconnect() then starts the round again through the connector. Entry points that
 * call the sink hold a reference to this object, because the sink may drop the last outside one.
 */
#include "net/pkg_cli.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "net/net_log.h"
#include "net/net_msg.h"
#include "net/rlb.h"
#include "net/uuid.h"

namespace wdn {
namespace {

// Rounds up to a multiple of 640 ms and leaves shorter periods as they are: 7500 gives 8139 / 640
// = 12 steps, so 7680, while 500 stays 500.
uint32_t cli_round_period(uint32_t ms) { return ms >= 640 ? (ms + 639) / 640 * 640 : ms; }

// Takes over tail: it is linked behind head, or becomes head when there is none yet. A null tail
// changes nothing, so callers can pass an optional part unchecked.
void append_chain(msg_db_t*& head, msg_db_t* tail) {
  if (!tail) return;
  if (head)
    head->append(tail);
  else
    head = tail;
}

}  // namespace

// call_once lets concurrent first callers share one creation. All later sessions copy the same
// value in their constructor.
const uid_halves_t& pkg_cli_t::process_uid() {
  static std::once_flag once;
  static uid_halves_t uid;
  std::call_once(once, [] {
    guid_t g;
    uuid_create(g);
    uint8_t b[16];
    std::memcpy(b, &g, sizeof b);
    uid = uid_halves_t::from_bytes(b);
  });
  return uid;
}

pkg_cli_t::pkg_cli_t(async_connector_t* connector, uint32_t mode)
    : pkg_t(mode, false), m_connector(connector) {
  m_uid = process_uid();
}

pkg_cli_t::~pkg_cli_t() = default;

// Detaches before closing: m_lower is cleared and the sink removed first, so the close cannot come
// back here as an on_close event. The deferred release matters because this may run inside a call
// made by that same lower socket.
void pkg_cli_t::drop_lower(int reason) {
  socket_ptr_t lower = m_lower;
  m_lower = nullptr;
  if (!lower) return;
  lower->set_sink(nullptr);
  lower->close(reason);
  defer_release(lower.get());
}

// Once the connector is let go, reconnect() answers sock_not_ready, so a closed session cannot be
// resumed. The hold keeps the object valid through the cancel and the base close.
int pkg_cli_t::close(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  if (m_connector) m_connector->cancel();
  m_connector = nullptr;
  m_shake_timer.reset();
  drop_timer();
  if ((m_mode & 2) && reason == conn_failed && m_reconnect_timer && m_reconnect_timer->scheduled())
    NET_LOG(log_info) << "pkg_cli_t::close keep reconnect timer for retry, this = " << log_ptr(this);
  else
    m_reconnect_timer.reset();
  return pkg_t::close(reason);
}

// Builds the chain in a fixed order: the context's extra data, the sink's part, then the connect
// data. The two context parts go out only while there is no channel id, so a resumption carries
// just what the sink supplies. They are duplicated because repeated requests need them again. The
// result belongs to the caller and may be null.
msg_db_t* pkg_cli_t::compose_outband() {
  msg_db_t* out = nullptr;
  socket_ctx_t* local = m_local_ctx.get();
  if (m_channel_id == 0 && local && has_all(local->m_flags, ctx_multi) && local->m_extra_data)
    out = local->m_extra_data->duplicate();
  void* o = nullptr;
  if (m_sink) {
    sink_ptr_t sink = m_sink;
    if (sink->get_option(opt_outband, &o) == 0 && o) append_chain(out, static_cast<msg_db_t*>(o));
  }
  if (m_channel_id == 0 && local && local->m_connect_data)
    append_chain(out, local->m_connect_data->duplicate());
  msg_db_t::drop_empty(out);
  return out;
}

void pkg_cli_t::on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                              socket_ctx_t* remote) {
  ref_ptr_t<async_socket_it> hold(this);
  if (!m_timer) {
    m_timer = std::make_unique<timer_elem_t>();
  }
  if (!m_timer->scheduled()) m_timer->schedule(this, cli_round_period(m_keepalive_interval), 0, true);
  m_send_ticks.update();
  // A failed attempt during a resumption is kept from the sink; the reconnect timer stays armed
  // and reports when its limit is reached. A success disarms it.
  if (m_status.second == pkg_suspended) {
    if (result != 0) return;  // the reconnect timer decides
    m_reconnect_timer.reset();
  }
  m_remote_ctx = remote;
  if (result != 0) {
    drop_timer();
    // The sink is moved to a local and the member cleared before the call, so this failure is the
    // last thing it hears from the session.
    sink_ptr_t sink = m_sink;
    m_sink = nullptr;
    if (sink) sink->on_connect_ex(result, this, thread, remote);
    drop_lower(result);
    return;
  }
  void* out = nullptr;
  if (!socket || socket->get_option(opt_local_ctx, &out) != 0 || !out) return;
  auto* local = static_cast<socket_ctx_t*>(out);
  set_timeout(local->m_alive_time);
  attach_lower(socket);
  if (remote) m_remote_ctx = remote;
  // Both states are zero only before the first handshake, so a resumption does not wrap the sink a
  // second time. If the allocation fails, the sink stays as it was.
  if (m_status.first == 0 && m_status.second == 0 && (m_mode & 2)) {
    // The reliable client sits between this session and the user's sink from now on.
    auto* rlb = new (std::nothrow)
        rlb_cli_t(static_cast<int32_t>(local->m_retries), m_channel_id, m_sink.get(), m_uid);
    if (rlb) m_sink = static_cast<async_socket_sink_it*>(rlb);
  }
  m_recv_ticks.update();
  set_state(pkg_handshake);
  connect_request(compose_outband());
  // A datagram can be lost without notice, so only this form arms a repetition; a stream relies on
  // the lower socket's delivery.
  if (m_is_udp) {
    if (!m_shake_timer) m_shake_timer = std::make_unique<timer_elem_t>();
    m_shake_timer->schedule(this, m_shakehands_interval, 0, true);
  }
}

int pkg_cli_t::connect_request(msg_db_t* outband) {
  // Leaving here needs no release, since outband is null. The paths below free it whether or not
  // the send works.
  if ((m_mode & 4) && m_channel_id == 0 && !outband) return ev_digest;
  uint32_t rand = get_ticks();
  NET_LOG(log_info) << "pkg_cli_t::connect_request, channel_id = " << m_channel_id
                    << ", mode = " << m_mode << ", outband = " << (outband ? outband->length() : 0)
                    << ", this = " << log_ptr(this);
  socket_ctx_t* local = m_local_ctx.get();
  if (!m_lower || !local) {
    msg_db_t::release_ptr(outband);
    return sock_not_ready;
  }
  // Versions 1 and 2 are sent as configured and anything else as 3, so a context version of 0 or 4
  // gives a version 3 request.
  uint16_t version = local->m_version == 1 ? 1 : local->m_version == 2 ? 2 : 3;
  pdu_request_t req(version);
  req.m_uid = m_uid;
  req.m_channel_id = m_channel_id;
  req.m_mode = m_mode;
  req.m_rand = rand;
  req.m_ticks = get_ticks();
  // The digest covers the same rand, identifier and mode that travel in the request, so a change
  // to one of them must reach both places.
  req.m_digest = pdu_request_t::make_digest(rand, m_uid, m_mode);
  req.m_retries = local->m_retries;
  req.m_rlb_rcv_size = static_cast<uint16_t>(local->m_rlb_rcv_size);
  req.m_rlb_snd_size = static_cast<uint16_t>(local->m_rlb_snd_size);
  req.m_alive_time = local->m_alive_time;
  m_retries = static_cast<int32_t>(local->m_retries);
  uint8_t body[256];
  // The encoder writes to a message chain but send_unit wants contiguous bytes, hence the chain
  // over the stack buffer and the copy into flat. The encoded body must stay within 256 bytes. If
  // no chain can be made, rc stays 1 and nothing is sent.
  msg_db_t* chain = msg_db_t::create_with(sizeof body, body, 0, msg_db_t::f_borrowed, nullptr);
  int rc = 1;
  if (chain) {
    chain->reset();
    rc = req.encode(chain, nullptr);
    uint32_t len = chain->length();
    uint8_t flat[256];
    chain->read(flat, len, nullptr, true);
    chain->release();
    if (rc == 0) rc = send_unit(pdu_request, flat, len, outband);
  }
  msg_db_t::release_ptr(outband);
  return rc;
}

// Doubles the wait up to the cap before rearming: 100 becomes 200, 400, 800, then 1000 ms from
// there on. Each round composes the outband anew because connect_request freed the previous chain.
void pkg_cli_t::shake_timer_work() {
  ref_ptr_t<async_socket_it> hold(this);
  m_shakehands_interval = std::min(m_shakehands_interval * 2, max_shake_interval_ms);
  NET_LOG(log_info) << "pkg_cli_t::timer_work try connect request, this = " << log_ptr(this);
  if (m_shake_timer) m_shake_timer->schedule(this, m_shakehands_interval, 0, true);
  connect_request(compose_outband());
}

void pkg_cli_t::on_response(pdu_response_t& resp, msg_db_t* outband, int error) {
  ref_ptr_t<async_socket_it> hold(this);
  m_stall_told = false;
  m_shake_timer.reset();
  m_reconnect_timer.reset();
  // Repeated datagram requests can draw several answers; the first one accepted wins, and later
  // copies must not change the channel id or notify the sink again.
  if (m_status.second == pkg_established) {
    NET_LOG(log_info) << "pkg_cli_t::on_response, already got response before, this = "
                      << log_ptr(this);
    msg_db_t::release_ptr(outband);
    return;
  }
  sink_ptr_t sink = m_sink;
  if (!sink) {
    msg_db_t::release_ptr(outband);
    return;
  }
  uint32_t rtt = tick_diff(get_ticks(), resp.m_ticks);
  if (resp.m_status != 0 || error != 0) {
    // The peer's status takes precedence over the local error: status 507 is reported as 507, and
    // a zero status with error 506 as 506.
    int code = resp.m_status ? static_cast<int>(resp.m_status) : error;
    NET_LOG(log_warning) << "pkg_cli_t::on_response has been reject with status, status = "
                         << resp.m_status << ", error = " << error << ", this = " << log_ptr(this);
    msg_db_t::release_ptr(outband);
    // Must be read before set_state below, which overwrites the previous state. A close unit is
    // sent only for a first handshake that the peer accepted and this side refuses.
    bool resuming = m_status.first == pkg_suspended;
    if (!resuming && resp.m_status == 0) send_close_unit(static_cast<uint32_t>(error));
    // The session is over either way; the sink hears it once.
    set_state(pkg_closed);
    drop_timer();
    m_sink = nullptr;
    drop_lower(code);
    if (resuming)
      sink->on_close(code, this);
    else
      sink->on_connect_ex(code, this, nullptr, m_remote_ctx.get());
    return;
  }
  // First answer for this session: its channel id is adopted and later requests carry it. Outband
  // data in such an answer is dropped.
  if (m_channel_id == 0) {
    socket_ctx_t* local = m_local_ctx.get();
    if (local && local->m_version > 3 && local->m_version > resp.m_version) {
      NET_LOG(log_info) << "pkg_cli_t::on_response downgrade version case, this = " << log_ptr(this);
      local->m_version = resp.m_version;
    }
    m_channel_id = resp.m_channel_id;
    set_state(pkg_established);
    m_recv_ticks.update();
    NET_LOG(log_info) << "pkg_cli_t::on_response, new connection, handshake used = " << rtt
                      << ", channel_id = " << m_channel_id << ", this = " << log_ptr(this);
    update_rtt(rtt);
    msg_db_t::release_ptr(outband);
    sink->on_connect_ex(0, this, nullptr, m_remote_ctx.get());
    return;
  }
  if (resp.m_channel_id != m_channel_id) {
    set_state(pkg_closed);
    NET_LOG(log_error) << "pkg_cli_t::on_response,invalid id, channel_id = " << resp.m_channel_id
                       << ", this = " << log_ptr(this);
    msg_db_t::release_ptr(outband);
    sink->on_close(ev_mode, this);
    return;
  }
  set_state(pkg_established);
  m_recv_ticks.update();
  NET_LOG(log_info) << "pkg_cli_t::on_response,reconnect case, handshake used = " << rtt
                    << ", this = " << log_ptr(this);
  update_rtt(rtt);
  // Data that came with a resumption reaches the sink before ev_resumed. If the sink calls it
  // malformed, the resumed notice is withheld. The chain stays ours and is released after the
  // call.
  msg_db_t::drop_empty(outband);
  if (outband) {
    int rc = sink->on_data_indicate(outband, this, nullptr);
    msg_db_t::release_ptr(outband);
    if (rc == rlb_malformed) return;
  }
  sink->on_send(ev_resumed, this);
}

void pkg_cli_t::on_timer(timer_it* timer) {
  ref_ptr_t<async_socket_it> hold(this);
  if (m_connector && m_connector->is_pending_auth()) {
    NET_LOG(log_info) << "pkg_cli_t::timer_work pending for authentication and skip it, this = "
                      << log_ptr(this);
    return;
  }
  // The resumption limit has passed. Silence of at least m_alive ends in ev_timeout; otherwise the
  // sink gets ev_resume. With m_alive at 30000, a last receipt 10000 ms ago leads to ev_resume.
  if (m_reconnect_timer && timer == m_reconnect_timer.get()) {
    if (!m_connector) return;
    m_connector->cancel();
    sink_ptr_t sink = m_sink;
    if (!sink) return;
    if (m_recv_ticks.elapsed() >= m_alive)
      sink->on_close(ev_timeout, this);
    else
      sink->on_connect_ex(ev_resume, this, nullptr, m_remote_ctx.get());
    return;
  }
  if (m_shake_timer && timer == m_shake_timer.get()) {
    shake_timer_work();
    return;
  }
  supervise();
}

void pkg_cli_t::supervise() {
  uint32_t e = m_recv_ticks.elapsed();
  int32_t st = m_status.second;
  sink_ptr_t sink = m_sink;
  // Told once per stall; the flag is cleared when the next answer arrives in on_response.
  if (e >= m_stall_time && st == pkg_established && !m_stall_told) {
    m_stall_told = true;
    if (sink) sink->on_send(rlb_stall, this);
  }
  if (e < m_alive) {
    bool reliable = (m_mode & 2) != 0;
    // This window exists only while m_reliable_alive is below m_alive; with both at 30000 it is
    // never entered. A handshake counts only if it followed an earlier state, so a first connect
    // is not suspended.
    if (reliable && e >= m_reliable_alive &&
        (st == pkg_blocked || st == pkg_established ||
         (st == pkg_handshake && m_status.first != 0))) {
      NET_LOG(log_info) << "pkg_cli_t::timer_work receive nothing in " << m_reliable_alive
                        << "ms, should start reliable case , this = " << log_ptr(this);
      set_state(pkg_suspended);
      drop_lower(ev_resume);
      m_shake_timer.reset();
      if (sink) sink->on_close(ev_resume, this);
      return;
    }
    // An idle sender waits for the smaller of the interval and 3000 ms, so 7500 acts as 3000.
    // Reliable datagram sessions with nonzero retries send on each pass, even when other data went
    // out recently.
    if (st == pkg_established &&
        (m_send_ticks.elapsed() >= std::min<uint32_t>(m_keepalive_interval, 3000) ||
         (reliable && m_is_udp && m_retries != 0)))
      send_keepalive();
    return;
  }
  NET_LOG(log_error) << "pkg_cli_t::timer_work receive nothing in " << m_alive
                     << "ms, drop the connection, this = " << log_ptr(this);
  // The sink may drop its reference in on_close while the timer call is still on the stack.
  // Timers, state and lower socket are dealt with first, so the sink is called on a session
  // already closed.
  defer_release(this);
  drop_timer();
  m_reconnect_timer.reset();
  m_shake_timer.reset();
  set_state(pkg_closed);
  drop_lower(ev_timeout);
  m_sink = nullptr;
  if (sink) sink->on_close(ev_timeout, this);
}

void pkg_cli_t::on_close(int reason, async_socket_it* socket) {
  ref_ptr_t<async_socket_it> hold(this);
  m_shake_timer.reset();
  // Losing the lower socket in mid-handshake is treated as a failed connect. Putting the suspended
  // state back for a resumption makes on_connect_ex leave a nonzero reason to the reconnect timer.
  if (m_status.second == pkg_handshake) {
    NET_LOG(log_info) << "pkg_cli_t::on_close, reason = " << reason << ", this = " << log_ptr(this);
    m_lower = nullptr;
    if (m_status.first == pkg_suspended) m_status.second = pkg_suspended;
    on_connect_ex(reason, nullptr, nullptr, m_remote_ctx.get());
    return;
  }
  if (m_status.second == pkg_suspended) return;  // a resumption is under way already
  // These reasons rule out a resumption, and without the reliable bit every reason does. Dropping
  // the connector then makes a later reconnect() fail.
  bool final = reason == 0 || reason == ev_peer_closed || reason == ev_channel_mismatch ||
               reason == rlb_gave_up || reason == rlb_malformed || !(m_mode & 2);
  if (final) {
    m_connector = nullptr;
    pkg_t::on_close(reason, socket);
    return;
  }
  NET_LOG(log_info) << "pkg_cli_t::on_close and should reconnect, reason = " << reason
                    << ", this = " << log_ptr(this);
  sink_ptr_t sink = m_sink;
  if (sink)
    sink->on_close(ev_resume, this);
  else
    NET_LOG(log_error) << "pkg_cli_t::on_close and should reconnect sink is emtpy, reason = "
                       << reason << ", this = " << log_ptr(this);
}

int pkg_cli_t::reconnect() {
  ref_ptr_t<async_socket_it> hold(this);
  if (!m_connector) return sock_not_ready;
  // The next set_state moves this value into m_status.first, which is how on_response recognises
  // the answer as a resumption.
  if (m_status.second != pkg_suspended) set_state(pkg_suspended);
  NET_LOG(log_info) << "pkg_cli_t::reconnect(), channel_id = " << m_channel_id
                    << ", this = " << log_ptr(this);
  m_reconnect_timer = std::make_unique<timer_elem_t>();
  m_reconnect_timer->schedule(this, reconnect_limit_ms, 0, true);
  msg_db_t::release_ptr(m_recv_buf);
  msg_db_t::release_ptr(m_pending);
  m_rcv_header->init(pdu_none, 0);
  m_connector->cancel();
  drop_lower(ev_resume);
  // A local reference keeps the connector alive during connect, even if a callback from it closes
  // this session and clears m_connector.
  ref_ptr_t<async_connector_t> c = m_connector;
  return c->connect(this, this, c->io_repo(), c->remote_ctx(), c->local_ctx());
}

}  // namespace wdn
