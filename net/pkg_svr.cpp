#include "net/pkg_svr.h"

#include <cstring>

#include "net/net_log.h"
#include "net/net_msg.h"
#include "net/rlb.h"
#include "net/svr_socket_container.h"

namespace wdn {
namespace {}  // namespace

pkg_svr_t::pkg_svr_t(uint32_t mode, bool plain_only)
    : pkg_t(mode, true), m_plain_only(plain_only) {}

pkg_svr_t::~pkg_svr_t() { release_channel(); }

void pkg_svr_t::release_channel() {
  if (m_owns_channel && m_channel_id != 0) {
    if (channel_slots_t* pool = channel_slots_t::instance()) pool->release_id(m_channel_id);
  }
  m_owns_channel = false;
}

void pkg_svr_t::set_peer_ref(ref_count_it* ref) { m_peer_ref = ref; }

int pkg_svr_t::close(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  m_peer_ref = nullptr;
  if (reason == ev_resumed) {
    // The resumed session took the channel id over: it is not returned to the pool here.
    m_owns_channel = false;
    m_channel_id = 0;
  }
  return pkg_t::close(reason);
}

void pkg_svr_t::on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                              socket_ctx_t* remote) {
  if (result != 0) {
    // A tunnel below failed or handed its connection to another session (a leg that joined
    // its pair): this session never starts, and the front above lets go of it.
    ref_ptr_t<async_socket_it> hold(this);
    set_state(pkg_closed);
    drop_timer();
    m_lower = nullptr;
    sink_ptr_t sink = m_sink;
    m_sink = nullptr;
    if (sink) sink->on_connect_ex(result, this, thread, remote);
    return;
  }
  if (!socket) return;
  set_state(pkg_handshake);
  attach_lower(socket);
  m_recv_ticks.update();
  m_send_ticks.update();
  m_attached.update();
  // Until the handshake the timer runs often enough to keep the deadline; set_timeout puts
  // the keepalive pace back once it is done.
  if (m_timer) {
    m_timer->cancel();
    m_timer->schedule(this, handshake_check_ms, 0, true);
  }
}

void pkg_svr_t::on_close(int reason, async_socket_it* socket) {
  ref_ptr_t<async_socket_it> hold(this);
  bool final = reason == 0 || reason == ev_protocol_error || reason == ev_peer_closed ||
               reason == ev_version || reason == rlb_gave_up || reason == 518 ||
               reason == rlb_malformed;
  if ((m_mode & 2) && !final && m_status.second != pkg_closed) {
    // The client may come back on a new connection: the reliable session waits for it.
    socket_ptr_t lower = m_lower;
    m_lower = nullptr;
    if (lower) {
      lower->set_sink(nullptr);
      lower->close(ev_resume);
      defer_release(lower.get());
    }
    msg_db_t::release_ptr(m_recv_buf);
    msg_db_t::release_ptr(m_pending);
    m_rcv_header->init(pdu_none, 0);
    set_state(pkg_suspended);
    sink_ptr_t sink = m_sink;
    if (sink) sink->on_send(ev_resume, this);
    return;
  }
  m_peer_ref = nullptr;
  pkg_t::on_close(reason, socket);
}

void pkg_svr_t::on_request(pdu_request_t& req, msg_db_t* outband) {
  ref_ptr_t<async_socket_it> hold(this);
  int error = 0;
  if (!req.digest_ok()) error = ev_digest;

  if (!error) {
    if (m_mode != 0) {
      if (req.m_mode & 4) m_mode |= 4;
      if (m_mode != req.m_mode) error = ev_mode;
    } else if (m_plain_only && (req.m_mode & 2)) {
      // A listener made for plain sessions never grants the reliable layer: it would hold a
      // receive window for any client before that client has said who it is.
      error = ev_mode;
    } else {
      m_mode = req.m_mode;
    }
  }
  const bool reliable = (m_mode & 2) != 0;

  socket_ptr_t found;  // the reliable session a resumption continues
  if (req.m_channel_id == 0) {
    if (m_status.second == pkg_suspended) {
      msg_db_t::release_ptr(outband);
      return;
    }
    m_uid = req.m_uid;
    if (m_channel_id == 0) {
      if (channel_slots_t* pool = channel_slots_t::instance()) {
        m_channel_id = pool->acquire();
        m_owns_channel = true;
      }
    }
  } else {
    if (!m_uid.is_zero() && !(m_uid == req.m_uid)) {
      error = error ? error : ev_channel_mismatch;
    } else if (reliable) {
      uint8_t shared = 0;
      void* out = nullptr;
      if (m_lower && m_lower->get_option(opt_copy_before_send, &out) == 0)
        shared = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(out));
      svr_socket_container_t* c =
          shared ? static_cast<svr_socket_container_t*>(svr_socket_container_mt::instance())
                 : svr_socket_container_st::for_this_thread();
      // Only the client that made the session may take it over: the channel id alone is
      // easy to guess.
      auto* rlb = c->find(req.m_channel_id, found) ? dynamic_cast<rlb_t*>(found.get()) : nullptr;
      if (!rlb || !(rlb->uid() == req.m_uid)) {
        found = nullptr;
        error = error ? error : ev_channel_mismatch;
      }
    } else if (m_channel_id != req.m_channel_id) {
      // Without the reliable layer no session survives its connection: only the id this
      // session already carries can be named again.
      error = error ? error : ev_channel_mismatch;
    }
    if (error != ev_channel_mismatch && m_channel_id != req.m_channel_id) {
      // The id passes to this session: the one it resumes gives it up (close with 510).
      release_channel();
      m_channel_id = req.m_channel_id;
      m_owns_channel = found.get() != nullptr;
    }
    if (error == ev_channel_mismatch) {
      release_channel();
      m_channel_id = 0;
    }
    m_uid = req.m_uid;
  }

  socket_ctx_t* remote = m_remote_ctx.get();
  uint16_t version = req.m_version;
  if (version < m_min_version || version > m_max_version) {
    if (req.max_version() < m_min_version || req.min_version() > m_max_version)
      error = error ? error : ev_version;
    else
      version = std::min(req.max_version(), m_max_version);
  }
  if (remote) remote->m_version = version;
  if (!error && remote && version >= 3) {
    remote->m_rlb_rcv_size = static_cast<int16_t>(req.m_rlb_snd_size);
    remote->m_rlb_snd_size = static_cast<int16_t>(req.m_rlb_rcv_size);
    remote->m_alive_time = req.m_alive_time;
  }

  pdu_response_t resp(version >= 3);
  resp.m_version = version >= 3 ? 3 : 1;
  resp.m_uid = req.m_uid;
  resp.m_ticks = req.m_ticks;
  resp.m_channel_id = m_channel_id;
  if (version >= 3) {
    resp.m_rlb_rcv_size = req.m_rlb_snd_size;
    resp.m_rlb_snd_size = req.m_rlb_rcv_size;
    std::memcpy(resp.m_ext, req.m_ext, sizeof resp.m_ext);
  }
  // A resumed reliable session tells the client what it already holds.
  msg_db_t* acks = nullptr;
  if (found && !error) {
    void* out = nullptr;
    if (found->get_option(opt_outband, &out) == 0) acks = static_cast<msg_db_t*>(out);
  }
  uint8_t body[256];
  msg_db_t* chain = msg_db_t::create_with(sizeof body, body, 0, msg_db_t::f_borrowed, nullptr);
  if (chain) {
    chain->reset();
    resp.encode(chain, static_cast<uint32_t>(error));
    uint32_t len = chain->length();
    uint8_t flat[256];
    chain->read(flat, len, nullptr, true);
    chain->release();
    send_unit(pdu_response, flat, len, acks);
  }
  msg_db_t::release_ptr(acks);

  if (error) {
    NET_LOG(log_warning) << "pkg_svr_t::on_request refused, status = " << error
                         << ", mode = " << req.m_mode << ", channel_id = " << req.m_channel_id
                         << ", this = " << static_cast<const void*>(this);
    msg_db_t::release_ptr(outband);
    // A refused session whose lower socket goes now; the layer above never saw a connect.
    common_on_close(0);
    return;
  }
  if (m_status.second == pkg_established) {
    if (m_is_udp) send_keepalive();
    msg_db_t::release_ptr(outband);
    return;
  }
  set_state(pkg_established);
  if (m_is_udp) send_keepalive();
  if (!m_sink) {
    msg_db_t::release_ptr(outband);
    return;
  }
  if (remote) set_timeout(remote->m_alive_time < 10000 ? 30000 : remote->m_alive_time);
  m_recv_ticks.update();
  msg_db_t::drop_empty(outband);
  const bool resumption = req.m_channel_id != 0;
  if (reliable) {
    if (remote) {
      remote->m_flags |= ctx_rlb;
      if (m_mode & 4) remote->m_flags |= ctx_multi;
    }
    if (resumption) {
      auto* rlb = dynamic_cast<async_socket_sink_it*>(found.get());
      if (outband && rlb && rlb->on_data_indicate(outband, this, nullptr) == rlb_malformed) {
        msg_db_t::release_ptr(outband);
        close(rlb_malformed);
        return;
      }
      msg_db_t::release_ptr(outband);
      if (rlb) rlb->on_connect_ex(ev_resumed, this, nullptr, remote);
      return;
    }
    int32_t retries = static_cast<int32_t>(req.retries());
    auto* rlb = new (std::nothrow) rlb_svr_t(retries, m_channel_id, m_sink.get(), m_uid);
    if (!rlb) {
      msg_db_t::release_ptr(outband);
      close(ev_protocol_error);
      return;
    }
    m_retries = retries;
    if (remote) remote->m_retries = static_cast<uint32_t>(retries);
    m_sink = static_cast<async_socket_sink_it*>(rlb);
  } else if (resumption) {
    msg_db_t::release_ptr(outband);
    sink_ptr_t sink = m_sink;
    sink->on_connect_ex(0, this, nullptr, remote);
    return;
  }
  sink_ptr_t sink = m_sink;
  if ((m_mode & 4) && remote) {
    remote->m_flags |= ctx_multi;
    remote->set_extra_data(outband);
  }
  sink->on_connect_ex(0, this, nullptr, remote);
  if (!outband) return;
  if (m_mode & 4) outband->consume(std::min<uint32_t>(25, outband->length()));
  msg_db_t::drop_empty(outband);
  if (outband && m_sink) {
    sink_ptr_t s = m_sink;
    s->on_data_indicate(outband, this, nullptr);
  }
  msg_db_t::release_ptr(outband);
}

bool pkg_svr_t::accept_unit_length(uint32_t length) const {
  return m_is_udp || m_status.second != pkg_handshake || length <= handshake_max_body;
}

void pkg_svr_t::on_timer(timer_it*) {
  ref_ptr_t<async_socket_it> hold(this);
  uint32_t e = m_recv_ticks.elapsed();
  const bool late =
      m_status.second == pkg_handshake && m_attached.elapsed() >= handshake_deadline_ms;
  if (e >= m_alive || late) {
    NET_LOG(log_info) << "pkg_svr_t::on_timer " << (late ? "no handshake in " : "silent for ")
                      << (late ? m_attached.elapsed() : e)
                      << " ms, this = " << static_cast<const void*>(this);
    socket_ptr_t lower = m_lower;
    m_lower = nullptr;
    set_state(pkg_closed);
    drop_timer();
    if (lower) lower->close(ev_timeout);
    sink_ptr_t sink = m_sink;
    m_sink = nullptr;
    if (sink) sink->on_close(ev_timeout, this);
    return;
  }
  int32_t st = m_status.second;
  if ((m_mode & 2) && e >= m_reliable_alive && (st == pkg_blocked || st == pkg_established)) {
    // Silence in reliable mode: ask the client to resume on a new connection.
    send_close_unit(ev_resume);
    if (!m_is_udp) {
      set_state(pkg_suspended);
      socket_ptr_t lower = m_lower;
      m_lower = nullptr;
      if (lower) {
        lower->set_sink(nullptr);
        lower->close(ev_resume);
        defer_release(lower.get());
      }
    }
    return;
  }
  if (st == pkg_established &&
      (m_send_ticks.elapsed() >= std::min<uint32_t>(m_keepalive_interval, 3000) ||
       ((m_mode & 2) && m_is_udp && m_retries != 0)))
    send_keepalive();
}

}  // namespace wdn
