/*
 * Implements the socket for the case where the owner and the lower stack share one thread: calls
 * go straight to m_lower and events go straight to the sink, with no messages in between. m_status
 * runs 0 idle, 1 connecting, 2 connected, 3 closed; m_role becomes 1 in connect, 2 in listen, and
 * stays 0 on an accepted socket. connect may wait for a name lookup before it starts the
 * connectors, and on_connect_ex takes their result and installs the lower socket. Callbacks can
 * re-enter or release the socket, hence the local references and sink copies around them.
 */
#include "net/async_socket_st.h"

#include "net/tunnel_preamble.h"

#include "net/acceptor_adaptor.h"
#include "net/connector_adaptor.h"
#include "net/dns_provider.h"
#include "net/multi_socket.h"
#include "net/svr_socket_container.h"

namespace wdn {

// An accepted (secondary) socket behaves as an outgoing one here: the flag only matters to the
// cross-thread socket, which keeps the same constructor.
async_socket_st::async_socket_st(socket_ctx_t* local, thread_wrapper_t* thread, bool secondary)
    : m_thread(thread), m_local(local), m_secondary(secondary) {}

async_socket_st::~async_socket_st() { drop_connect_state(); }

void async_socket_st::drop_connect_state() {
  m_connect_timer.cancel();
  // The lookup callback captures a bare this, so the waiter is cancelled before it is let go.
  if (m_dns_waiter) m_dns_waiter->cancel();
  m_dns_waiter = nullptr;
  m_pending_resolves = 0;
  if (m_connector) m_connector->cancel();
  if (m_connector2) m_connector2->cancel();
  m_connector = nullptr;
  m_connector2 = nullptr;
}

int async_socket_st::connect(socket_ctx_t* remote, async_socket_sink_it* sink, unsigned time_wait,
                             proxy_ctx_t* proxy) {
  WDN_CHECK_THREAD(m_thread->thread_id(), "async_socket_st::connect");
  if (!remote) return 2;
  ref_ptr_t<socket_ctx_t> hold_remote(remote);
  // The tunnel context replaces m_local once. Setting m_secondary keeps the second pass, made from
  // on_resolved, from wrapping it again.
  if (!m_secondary && (m_local->m_flags & ctx_tunnel)) {
    ref_ptr_t<socket_ctx_t> tunnel_local;
    if (int rc = make_tunnel_local_ctx(m_local.get(), remote, tunnel_local)) return rc;
    m_secondary = true;
    m_local = tunnel_local;
  }
  if (m_lower && !(m_local->m_flags & ctx_tcp)) {
    // A datagram socket changes its peer in place.
    m_remote = remote;
    return m_lower->set_option(opt_set_remote, remote);
  }
  // The second pass after a lookup arrives with status 1 and skips this block, so the sink and the
  // running timer stay as the first call set them.
  if (m_status != 1) {
    if (m_role != 0) return 10;
    if (!sink) return 2;
    // An accepted socket has role 0 but status 2, so the role test alone would let it through.
    if (m_status == 2) return 10;
    m_status = 1;
    m_role = 1;
    m_sink = sink;
    if (time_wait) m_connect_timer.schedule(this, time_wait, 1, true);
  }
  m_remote = remote;
  // Kept for the second pass as a bare pointer: the proxy context must outlive the lookup.
  m_proxy = proxy;
  int rc = 0;
  if (!proxy && !remote->m_resolved) {
    rc = resolve_for_connect(
        remote, m_dns_waiter, [this](socket_ctx_t* c) { on_resolved(c); }, m_pending_resolves);
  }
  if (m_pending_resolves) return sock_pending;
  if (rc == 0) {
    connector_adaptor_t adaptor(this, m_thread, m_thread);
    rc = adaptor.connect(this, m_connector, remote, proxy, m_connector2);
  }
  // 804 is reported as 0 and leaves the attempt running, so it must be caught before the undo
  // below.
  if (rc == 804) return 0;
  if (rc != 0 && m_status == 1) {
    // Not started: the caller has the answer, and the socket may connect again.
    drop_connect_state();
    m_status = 0;
    m_role = 0;
    m_sink = nullptr;
  }
  return rc;
}

void async_socket_st::on_resolved(socket_ctx_t* resolved) {
  ref_ptr_t<async_socket_st> hold(this);
  if (m_pending_resolves > 0) --m_pending_resolves;
  if (!resolved) {
    if (m_dns_waiter) m_dns_waiter->cancel();
    m_dns_waiter = nullptr;
    on_connect_ex(dns_lookup_failed, this, m_thread, m_remote.get());
    return;
  }
  // With two lookups out, the first answer leaves the count at 1 and returns; the second brings it
  // to 0 and connects.
  if (m_pending_resolves || m_status != 1) return;
  ref_ptr_t<socket_ctx_t> r(resolved);
  int rc = connect(resolved, m_sink.get(), 0, m_proxy);
  if (rc != 0 && rc != sock_pending) on_connect_ex(rc, nullptr, m_thread, resolved);
}

void async_socket_st::on_timer(timer_it*) {
  ref_ptr_t<async_socket_st> hold(this);
  if (m_status != 1) return;
  // A time-out does not end the attempt while m_connector is in this state.
  if (m_connector && m_connector->is_pending_auth()) return;
  on_connect_ex(ev_timeout, nullptr, m_thread, m_remote.get());
}

int async_socket_st::listen(async_socket_sink_it* sink, int backlog) {
  WDN_CHECK_THREAD(m_thread->thread_id(), "async_socket_st::listen");
  if (m_role != 0) return 10;
  if (!sink) return 2;
  if (m_status == 2) return 10;
  m_role = 2;
  m_local->m_sock_opts |= sock_opt_reuse;
  if (!m_sink) m_sink = sink;
  auto* adaptor = new (std::nothrow) acceptor_adaptor_t(this, m_thread, m_thread, sink);
  if (!adaptor) return 1;
  m_adaptor = adaptor;
  int rc = adaptor->listen(backlog);
  if (rc != 0) {
    m_role = 0;
    m_status = 0;
    adaptor->close(rc);
    m_adaptor = nullptr;
    // A failed listen is told twice: the sink gets on_connect with ev_listen_failed, then the
    // caller gets rc. The socket ends with status 3.
    on_connect_ex(ev_listen_failed, this, m_thread, nullptr);
    return rc;
  }
  // The count belongs to this thread's container. m_listener_counted lets close give back only a
  // count that was taken here.
  if (m_local->m_flags & ctx_rlb) {
    svr_socket_container_st::for_this_thread()->inc_count();
    m_listener_counted = true;
  }
  return 0;
}

int async_socket_st::send(msg_db_t* data, async_socket_param_t* param) {
  WDN_CHECK_THREAD(m_thread->thread_id(), "async_socket_st::send");
  if (m_status != 2 || !m_lower) return 9;
  return m_lower->send(data, param);
}

int async_socket_st::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  WDN_CHECK_THREAD(m_thread->thread_id(), "async_socket_st::send_post");
  // Unlike send, this does not ask for status 2: a lower socket installed through opt_lower is
  // enough.
  if (!m_lower) return 9;
  return m_lower->send_post(data, hook, param);
}

int async_socket_st::close(int reason) {
  WDN_CHECK_THREAD(m_thread->thread_id(), "async_socket_st::close");
  ref_ptr_t<async_socket_st> hold(this);
  // Set first, so that a connect result arriving during the teardown of a client is ignored by
  // on_connect_ex.
  m_status = 3;
  drop_connect_state();
  socket_ptr_t lower = m_lower;
  m_lower = nullptr;
  if (lower) {
    // Detached before closing, so the lower socket has no sink here to report its own close to.
    lower->set_sink(nullptr);
    lower->close(reason);
  }
  if (m_adaptor) {
    m_adaptor->close(reason);
    m_adaptor = nullptr;
  }
  m_sink = nullptr;
  if (m_listener_counted) {
    auto* c = svr_socket_container_st::for_this_thread();
    c->dec_count();
    if (c->is_empty()) svr_socket_container_st::destroy_for_this_thread();
    m_listener_counted = false;
  }
  return 0;
}

int async_socket_st::set_option(int type, void* value) {
  WDN_CHECK_THREAD(m_thread->thread_id(), "async_socket_st::set_option");
  if (!value && type != opt_pause_read) return 2;
  // Handled before the m_lower test because this option is what supplies it; the status does not
  // change.
  if (type == opt_lower) {
    m_lower = static_cast<async_socket_it*>(value);
    return 0;
  }
  if (!m_lower) return 9;
  if (type == opt_rtt_sample) return 0;
  return m_lower->set_option(type, value);
}

// Contexts and threads are handed out as bare pointers with no reference added. The four options
// answered here work without a lower socket.
int async_socket_st::get_option(int type, void** out) {
  if (!out) return 2;
  switch (type) {
    case opt_local_ctx:
      *out = m_local.get();
      return 0;
    case opt_remote_ctx:
      *out = m_remote.get();
      return 0;
    case opt_owner_thread:
      *out = m_thread;
      return 0;
    case opt_network_thread:
      *out = nullptr;
      return 0;
    default:
      break;
  }
  if (!m_lower) return 9;
  return m_lower->get_option(type, out);
}

void async_socket_st::on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                                    socket_ctx_t* remote) {
  ref_ptr_t<async_socket_st> hold(this);
  // Only the first result of a client counts: after a time-out has set status 3, a late success
  // from a connector stops here.
  if (m_status == 2 || (m_role == 1 && m_status != 1)) return;
  sink_ptr_t sink = m_sink;
  if (m_role == 1) {
    // A failure the socket reports itself (time-out, lookup) stops the attempt underway;
    // a connector that reported has let go already.
    if (result != 0) drop_connect_state();
    m_connect_timer.cancel();
    m_connector = nullptr;
    m_connector2 = nullptr;
    if (m_dns_waiter) m_dns_waiter->cancel();
    m_dns_waiter = nullptr;
  }
  if (result == 0) {
    if (socket) m_lower = socket;
    if (m_role != 1) m_remote = remote;
    m_status = 2;
    // The sink passes to join, and on_connect is not called from here.
    if (m_role != 1 && sink && m_remote && has_all(m_remote->m_flags, ctx_multi)) {
      // One sub-connection of a MULTI client: it joins the multi server of its session.
      multi_server_t::join(this, m_remote.get(), sink.get(), thread);
      return;
    }
    if (sink) sink->on_connect(0, this, thread);
    return;
  }
  // The role stays 1, so a client that failed this way answers 10 to another connect, unlike one
  // whose connect failed at once and was reset to 0.
  m_lower = nullptr;
  m_status = 3;
  if (sink) sink->on_connect(result, this, thread);
  m_adaptor = nullptr;
  m_sink = nullptr;
}

int async_socket_st::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t* from) {
  if (!m_sink) return 9;
  // The sink may close the socket from inside the call, which clears m_sink; the copy is what the
  // call runs on.
  sink_ptr_t sink = m_sink;
  ref_ptr_t<async_socket_st> hold(this);
  sink->on_data_indicate(data, this, from);
  return 0;
}

void async_socket_st::on_send(int code, async_socket_it*) {
  if ((m_status == 1 || m_status == 2) && m_sink) {
    sink_ptr_t sink = m_sink;
    sink->on_send(code, this);
  }
}

void async_socket_st::on_close(int reason, async_socket_it*) {
  ref_ptr_t<async_socket_st> hold(this);
  // State is cleared before the sink is told, so a close made from its on_close finds no lower
  // socket or adaptor left.
  m_lower = nullptr;
  m_status = 3;
  sink_ptr_t sink = m_sink;
  m_sink = nullptr;
  m_adaptor = nullptr;
  if (sink) sink->on_close(reason, this);
}

}  // namespace wdn
