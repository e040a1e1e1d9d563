#include "net/pkg.h"

#include <algorithm>
#include <cstring>

#include "net/net_log.h"
#include "net/net_msg.h"

namespace wdn {
namespace {

uint32_t round_period(uint32_t ms) { return ms >= 640 ? (ms + 639) / 640 * 640 : ms; }

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void defer_release(async_socket_it* s) {
  thread_wrapper_t* t = thread_wrapper_t::current();
  if (!s || !t) return;
  socket_ptr_t hold(s);
  msg_it* m = make_msg(msg_close, [hold] {});
  if (t->post_to_queue(m) != 0) m->release();
}

pkg_t::pkg_t(uint32_t mode, bool is_server)
    : m_rcv_header(new tp_pdu_base_t),
      m_snd_header(new tp_pdu_base_t),
      m_mode(mode),
      m_is_server(is_server) {
  set_timeout(30000);
}

pkg_t::~pkg_t() {
  drop_timer();
  msg_db_t::release_ptr(m_pending);
  drop_recv_buf();
}

void pkg_t::drop_recv_buf() {
  msg_db_t::release_ptr(m_recv_buf);
  if (m_copy_block) m_copy_block->release();
  m_copy_block = nullptr;
}

uint32_t pkg_t::recv_footprint() const {
  uint32_t n = 0;
  for (const msg_db_t* h = m_recv_buf; h; h = h->next())
    if (h->block()) n += h->block()->size();
  return n;
}

bool pkg_t::take_bytes(const msg_db_t* data, uint32_t offset, uint32_t len) {
  if (m_is_udp || len >= recv_copy_below) {
    msg_db_t* dup = data->duplicate();
    if (!dup) return false;
    dup->consume(offset);
    if (m_recv_buf)
      m_recv_buf->append(dup);
    else
      m_recv_buf = dup;
  } else {
    msg_db_t* tail = m_recv_buf ? m_recv_buf->last() : nullptr;
    if (!tail || !m_copy_block || tail->block() != m_copy_block || tail->block_space() < len) {
      msg_db_t* c = msg_db_t::create(recv_copy_below);
      if (!c) return false;
      if (m_copy_block) m_copy_block->release();
      m_copy_block = c->block();
      m_copy_block->add_ref();
      if (m_recv_buf)
        m_recv_buf->append(c);
      else
        m_recv_buf = c;
      tail = c;
    }
    data->peek(offset, tail->wr_ptr(), len);
    tail->commit(len);
  }
  if (m_recv_buf->count() > recv_max_blocks) {
    // Many mid-sized reads: one block of the bytes alone instead of all of theirs.
    const uint32_t held = m_recv_buf->length();
    msg_db_t* packed = msg_db_t::create(held);
    if (!packed) return false;
    for (const msg_db_t* h = m_recv_buf; h; h = h->next())
      packed->write(h->rd_ptr(), h->block_length());
    drop_recv_buf();
    m_recv_buf = packed;
  }
  return true;
}

void pkg_t::drop_timer() {
  if (m_timer) m_timer->cancel();
  m_timer.reset();
}

int pkg_t::set_timeout(uint32_t ms) {
  if (ms < 10000 || ms > 3600000) return 12;
  if (m_is_server) ms += ms / 2;
  m_alive = ms;
  m_interval_divisor = 4;
  m_reliable_alive = (m_mode & 2) ? ms / (m_is_server ? 3 : 2) : ms;
  m_keepalive_interval = std::clamp<uint32_t>(m_reliable_alive / 4, 3000, 10000);
  drop_timer();
  m_timer = std::make_unique<timer_elem_t>();
  m_timer->schedule(this, round_period(m_keepalive_interval), 0, true);
  return 0;
}

void pkg_t::set_sink(async_socket_sink_it* sink) {
  m_sink = sink;
  if (!sink) drop_timer();
}

std::string pkg_t::fhttp_client_preamble() {
  return std::string("GET /vexo.jpg HTTP/1.1\r\nHost: ") + fhttp_host +
         "\r\nContent-Type: application\r\nConnection: Keep-Alive\r\n\r\n";
}

std::string pkg_t::fhttp_server_preamble() {
  return std::string("HTTP/1.1 200 OK\r\nServer: ") + fhttp_host +
         "\r\nContent-Length: 4294967295\r\nConnection: Keep-Alive\r\n\r\n";
}

void pkg_t::setup_fhttp(const socket_ctx_t* local) {
  const bool on = local && has_all(local->m_flags, ctx_fhttp);
  m_skip_in = m_preamble_out = on ? fhttp_client_len : 0;
  m_skip_in_cli = m_preamble_out_svr = on ? fhttp_server_len : 0;
}

msg_db_t* pkg_t::get_preamble() {
  uint32_t& due = m_is_server ? m_preamble_out_svr : m_preamble_out;
  if (!due) return nullptr;
  const std::string text = m_is_server ? fhttp_server_preamble() : fhttp_client_preamble();
  const uint32_t n = std::min<uint32_t>(due, static_cast<uint32_t>(text.size()));
  due = 0;
  msg_db_t* c = msg_db_t::create(n);
  if (c) c->write(text.data(), n);
  return c;
}

void pkg_t::attach_lower(async_socket_it* lower) {
  m_lower = lower;
  void* local = nullptr;
  if (lower && lower->get_option(opt_local_ctx, &local) == 0 && local) {
    m_local_ctx = static_cast<socket_ctx_t*>(local);
    // Every new lower connection opens with its own preambles, a resumed one too: the peer's
    // session on that connection is new and skips them again.
    setup_fhttp(m_local_ctx.get());
    m_is_udp = !(m_local_ctx->m_flags & ctx_tcp);
    if (m_is_udp) {
      m_rcv_header.reset(new tp_pdu_base_t);
      m_snd_header.reset(new tp_pdu_base_t);
    } else {
      m_rcv_header.reset(new pdu_with_length_t);
      m_snd_header.reset(new pdu_with_length_t);
    }
  }
  void* remote = nullptr;
  if (lower && lower->get_option(opt_remote_ctx, &remote) == 0)
    m_remote_ctx = static_cast<socket_ctx_t*>(remote);
}

int pkg_t::flush_pending() {
  if (!m_pending) return 0;
  if (!m_lower) return 9;
  async_socket_param_t p;
  p.m_send_len = m_pending->length();
  int rc = m_lower->send(m_pending, &p);
  if (rc == 11) {
    m_pending->consume(p.m_send_len);
    msg_db_t::drop_empty(m_pending);
    set_state(pkg_blocked);
    return 11;
  }
  msg_db_t::release_ptr(m_pending);
  return rc == 0 ? 0 : rc;
}

int pkg_t::send_unit(uint8_t type, const uint8_t* body, uint32_t body_len, const msg_db_t* tail) {
  if (!m_lower) return 9;
  if (m_pending && flush_pending() == 11) return 11;
  uint32_t tail_len = tail ? tail->length() : 0;
  m_snd_header->init(type, body_len + tail_len);
  // Header and small bodies are written into m_scratch; the tail is shared, not copied.
  msg_db_t* unit =
      msg_db_t::create_with(sizeof m_scratch, m_scratch, 0, msg_db_t::f_borrowed, nullptr);
  if (!unit) return 1;
  unit->reset();
  m_snd_header->encode(unit);
  if (body_len) unit->write(body, body_len);
  if (tail_len) {
    msg_db_t* dup = tail->duplicate();
    if (!dup) {
      unit->release();
      return 1;
    }
    unit->append(dup);
  }
  if (msg_db_t* pre = get_preamble()) {
    pre->append(unit);
    unit = pre;
  }
  async_socket_param_t p;
  p.m_send_len = unit->length();
  m_send_ticks.update();
  int rc = m_lower->send(unit, &p);
  if (rc == 11) {
    unit->consume(p.m_send_len);
    msg_db_t::drop_empty(unit);
    // What is left must outlive m_scratch's next use: duplicate copies borrowed bytes.
    m_pending = unit ? unit->duplicate() : nullptr;
    set_state(pkg_blocked);
    rc = 0;
  }
  if (unit) unit->release();
  return rc;
}

int pkg_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  if (m_status.second != pkg_established) {
    if (param) param->m_send_len = 0;
    return 17;
  }
  if (!data) return 2;
  uint32_t len = param ? param->m_send_len : data->length();
  if (len == 0) return 2;
  // A stream header carries 16 bits of length: a longer unit is refused, never cut.
  if (len > pdu_max_body || len > data->length()) return 2;
  msg_db_t* body = data;
  msg_db_t* part = nullptr;
  if (len < data->length()) {
    part = data->duplicate();
    if (!part) return 1;
    // Keep only the first len bytes of the duplicate.
    msg_db_t* front = part->split_front(len);
    part->release();
    part = front;
    if (!part) return 1;
    body = part;
  }
  m_send_ticks.update();
  postpone_it::call_and_dispose(hook, data);
  if (m_pending && flush_pending() == 11) {
    if (param) param->m_send_len = 0;
    if (part) part->release();
    return 11;
  }
  int rc = send_unit(pdu_data, nullptr, 0, body);
  if (part) part->release();
  if (rc == 11 && param) param->m_send_len = 0;
  if (rc == 0 && param) param->m_send_len = len;
  return rc;
}

void pkg_t::send_close_unit(uint32_t reason) {
  uint8_t body[4];
  put_u32(body, reason);
  send_unit(pdu_close, body, 4, nullptr);
}

int pkg_t::send_keepalive() {
  if ((m_status.second != pkg_established && m_status.second != pkg_blocked) || !m_lower) return 9;
  m_send_ticks.update();
  if (m_pending && flush_pending() == 11) return 11;
  uint8_t body[12];
  put_u32(body, ++m_keepalive_seq);
  put_u32(body + 4, get_ticks());
  put_u32(body + 8, m_channel_id);
  return send_unit(pdu_keepalive, body, 12, nullptr);
}

int pkg_t::close(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  if (m_status.second == pkg_established) {
    flush_pending();
    send_close_unit(static_cast<uint32_t>(reason));
  }
  socket_ptr_t lower = m_lower;
  if (m_status.second != pkg_closed && lower) {
    set_state(pkg_closed);
    lower->close(reason);
  }
  msg_db_t::release_ptr(m_recv_buf);
  msg_db_t::release_ptr(m_pending);
  m_sink = nullptr;
  drop_timer();
  m_lower = nullptr;
  return 0;
}

int pkg_t::set_option(int type, void* value) {
  switch (type) {
    case opt_lower:
      m_lower = static_cast<async_socket_it*>(value);
      return 0;
    case opt_alive_time: {
      uint32_t v =
          std::max<uint32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)), 10000);
      m_alive = v;
      set_timeout(v);
      m_send_ticks.update();
      m_recv_ticks.update();
      return 0;
    }
    case 8:
    case 9:
    case 14:
    case 16:
      return 0;
    case opt_app_id:
      if (!value) return 2;
      std::memcpy(m_app_uid, value, 16);
      return 0;
    case opt_keepalive_interval_divisor:
    case opt_restart_timer: {
      if (type == opt_keepalive_interval_divisor) {
        m_interval_divisor =
            std::max<uint32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)), 4);
        m_keepalive_interval =
            std::clamp<uint32_t>(m_reliable_alive / m_interval_divisor, 3000, 10000);
        m_send_ticks.update();
        m_recv_ticks.update();
      }
      drop_timer();
      m_timer = std::make_unique<timer_elem_t>();
      m_timer->schedule(this, round_period(m_keepalive_interval), 0, true);
      return 0;
    }
    default:
      return m_lower ? m_lower->set_option(type, value) : 999;
  }
}

int pkg_t::get_option(int type, void** out) {
  if (!m_lower) return 9;
  switch (type) {
    case opt_rtt:
      if (!out) return 999;
      *reinterpret_cast<uint32_t*>(out) = m_rtt.min;
      return 0;
    case opt_channel_id:
      if (!out) return 999;
      *reinterpret_cast<uint32_t*>(out) = m_channel_id;
      return 0;
    case opt_is_udp:
      if (!out) return 2;
      *reinterpret_cast<uint8_t*>(out) = m_is_udp ? 1 : 0;
      return 0;
    case 13:
    case 15:
      return 12;
    case opt_outband:
      // Outband data for a handshake comes from the layers above, never from below.
      *out = nullptr;
      return 0;
    default:
      return m_lower->get_option(type, out);
  }
}

void pkg_t::update_rtt(uint32_t s) {
  m_rtt.last = s;
  if (m_rtt.min == 0) {
    m_rtt.min = m_rtt.smoothed = s;
  } else {
    m_rtt.min = std::min(m_rtt.min, s);
    m_rtt.smoothed = (s + 3 * m_rtt.smoothed) / 4;
  }
  if (m_sink) m_sink->set_option(opt_rtt_sample, &m_rtt.last);
}

int pkg_t::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t*) {
  sink_ptr_t hold_sink = m_sink;
  ref_ptr_t<async_socket_it> hold(this);
  m_recv_ticks.update();
  if (!m_sink || !data) return 0;
  const uint32_t total = data->length();
  uint32_t offset = 0;
  uint32_t& skip = m_is_server ? m_skip_in : m_skip_in_cli;
  if (skip) {
    offset = std::min(skip, total);
    skip -= offset;
  }
  if (offset == total) return 0;
  if (!take_bytes(data, offset, total - offset)) return 1;
  msg_db_t::drop_empty(m_recv_buf);
  int rc = 0;
  for (;;) {
    uint32_t avail = m_recv_buf ? m_recv_buf->length() : 0;
    if (m_rcv_header->type() == pdu_none) {
      if (!m_rcv_header->has_header(avail)) break;
      if (m_rcv_header->decode(m_recv_buf) != 0) {
        rc = ev_protocol_error;
        break;
      }
      if (!accept_unit_length(m_rcv_header->body_length(m_recv_buf))) {
        rc = ev_protocol_error;
        break;
      }
      msg_db_t::drop_empty(m_recv_buf);
      avail = m_recv_buf ? m_recv_buf->length() : 0;
    }
    if (!m_rcv_header->is_complete(avail)) break;
    // The unit alone: body decoders cannot read into the next one.
    msg_db_t* unit = nullptr;
    if (m_is_udp) {
      unit = m_recv_buf;
      m_recv_buf = nullptr;
    } else {
      uint32_t len = m_rcv_header->body_length(m_recv_buf);
      if (len) {
        unit = m_recv_buf->split_front(len);
        if (!unit) return 1;
      }
      msg_db_t::drop_empty(m_recv_buf);
    }
    rc = dispatch(unit);
    msg_db_t::release_ptr(unit);
    if (rc == ev_peer_closed) return 0;
    if (rc != 0 || m_status.second == pkg_closed) break;
    m_rcv_header->init(pdu_none, 0);
  }
  if (rc == 3) {
    msg_db_t::drop_empty(m_recv_buf);
    return 3;
  }
  if (rc == ev_version) send_close_unit(ev_version);
  if (rc == 1) return 1;
  if (rc == ev_not_allowed && (m_mode & 2)) {
    // Reliable mode keeps the session above for a resumption on a new connection.
    msg_db_t::release_ptr(m_recv_buf);
    send_close_unit(ev_resume);
    socket_ptr_t lower = m_lower;
    m_lower = nullptr;
    if (lower) {
      lower->set_sink(nullptr);
      lower->close(ev_resume);
    }
    set_state(pkg_closed);
    sink_ptr_t sink = m_sink;
    if (sink) sink->on_send(ev_resume, this);
    return 0;
  }
  if (rc != 0) {
    msg_db_t::release_ptr(m_recv_buf);
    NET_LOG(log_warning) << "pkg_t::on_data_indicate unit refused, rv = " << rc
                         << ", state = " << m_status.second
                         << ", this = " << static_cast<const void*>(this);
    socket_ptr_t lower = m_lower;
    set_state(pkg_closed);
    if (lower) lower->close(ev_protocol_error);
    m_lower = nullptr;
    drop_timer();
    sink_ptr_t sink = m_sink;
    m_sink = nullptr;
    if (sink) sink->on_close(ev_protocol_error, this);
  }
  return 0;
}

int pkg_t::dispatch(msg_db_t*& unit) {
  uint8_t type = m_rcv_header->type();
  int32_t st = m_status.second;
  switch (type) {
    case pdu_request: {
      if (!unit) return ev_not_allowed;
      uint8_t vb[2];
      if (unit->peek(0, vb, 2) != 0) return ev_not_allowed;
      uint16_t ver = static_cast<uint16_t>(vb[0] << 8 | vb[1]);
      if (ver < 1 || ver > 3) return ev_version;
      pdu_request_t req(ver);
      uint32_t used = 0;
      if (req.decode(unit, &used) != 0) return ev_protocol_error;
      msg_db_t::drop_empty(unit);
      msg_db_t* outband = unit;
      unit = nullptr;
      on_request(req, outband);
      return 0;
    }
    case pdu_response: {
      if (!unit) return ev_not_allowed;
      const socket_ctx_t* local = m_local_ctx.get();
      pdu_response_t resp(local && local->m_version > 2);
      uint32_t used = 0;
      if (resp.decode(unit, &used) != 0) return ev_protocol_error;
      int error = 0;
      if (resp.is_v3() && resp.m_status == 0) {
        if (resp.m_version != 3)
          error = ev_version;
        else if ((m_mode & 2) &&
                 (resp.m_rlb_rcv_size != static_cast<uint16_t>(local->m_rlb_snd_size) ||
                  resp.m_rlb_snd_size != static_cast<uint16_t>(local->m_rlb_rcv_size)))
          error = ev_version;
      }
      msg_db_t::drop_empty(unit);
      msg_db_t* outband = unit;
      unit = nullptr;
      ref_ptr_t<async_socket_it> hold(this);
      on_response(resp, outband, error);
      return 0;
    }
    case pdu_keepalive:
    case pdu_keepalive_resp: {
      if (st == pkg_closed) return ev_not_allowed;
      if (st == pkg_handshake) {
        if (!m_is_udp) return ev_not_allowed;
        if (m_is_server) send_close_unit(ev_resume);
        return 0;
      }
      pdu_keepalive_t ka;
      if (!unit || ka.decode(unit) != 0) return ev_protocol_error;
      if (ka.m_channel_id == 0 || m_channel_id == 0) return 0;
      if (ka.m_channel_id != m_channel_id) {
        set_state(pkg_closed);
        return 0;
      }
      if (type == pdu_keepalive) {
        if (m_send_ticks.elapsed() >= m_keepalive_interval ||
            ((m_mode & 2) && m_is_udp && m_retries != 0)) {
          uint8_t body[12];
          put_u32(body, ka.m_seq);
          put_u32(body + 4, ka.m_ticks);
          put_u32(body + 8, m_channel_id);
          m_send_ticks.update();
          send_unit(pdu_keepalive_resp, body, 12, nullptr);
        }
      } else {
        uint32_t now = get_ticks();
        if (ka.m_ticks < now) update_rtt(now - ka.m_ticks);
      }
      return 0;
    }
    case pdu_data: {
      if (st == pkg_closed) return ev_not_allowed;
      if (st == pkg_handshake) {
        if (!m_is_udp) return ev_not_allowed;
        if (m_is_server) send_close_unit(ev_resume);
        return 0;
      }
      if (!unit || !m_sink) return 0;
      sink_ptr_t sink = m_sink;
      int rc = sink->on_data_indicate(unit, this, m_remote_ctx.get());
      return rc == 3 ? 3 : 0;
    }
    case pdu_empty:
      return st == pkg_closed ? ev_not_allowed : 0;
    case pdu_close: {
      uint32_t reason = 0;
      if (unit) {
        msg_db_reader_t r(unit);
        r.read_u32(reason);
      }
      NET_LOG(log_info) << "pkg_t::dispatch close unit, reason = " << reason
                        << ", this = " << static_cast<const void*>(this);
      ref_ptr_t<async_socket_it> hold(this);
      socket_ptr_t lower = m_lower;
      m_lower = nullptr;
      if (lower) {
        lower->set_sink(nullptr);
        lower->close(static_cast<int>(reason));
      }
      // A peer that asks for a resumption (509) keeps a reliable session alive.
      on_close((m_mode & 2) && reason == ev_resume ? ev_resume : ev_peer_closed, nullptr);
      return ev_peer_closed;
    }
    default:
      return ev_not_allowed;
  }
}

void pkg_t::on_send(int code, async_socket_it*) {
  if (m_status.second == pkg_handshake) return;
  set_state(pkg_established);
  int rc = flush_pending();
  (void)code;
  if (rc == 11) return;
  sink_ptr_t sink = m_sink;
  if (sink) sink->on_send(0, this);
}

void pkg_t::on_close(int reason, async_socket_it*) { common_on_close(reason); }

void pkg_t::common_on_close(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  bool was_handshake = m_status.second == pkg_handshake;
  set_state(pkg_closed);
  if (!was_handshake) drop_timer();
  socket_ptr_t lower = m_lower;
  m_lower = nullptr;
  if (lower) lower->close(reason);
  msg_db_t::release_ptr(m_pending);
  sink_ptr_t sink = m_sink;
  m_sink = nullptr;
  drop_timer();
  if (sink) sink->on_close(reason, this);
}

}  // namespace wdn
