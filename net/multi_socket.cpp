/*
 * Bundles several sub-connections into one logical socket, so the layer above deals with a single
 * socket while sends are spread over the parts. The client makes an identity and attaches its
 * encoded form to every sub-connection it creates. On the accepting side join decodes that record
 * and asks the container for the session's server, creating one if there is none. Both ends share
 * an entry list whose states decide which part may carry the next send, and they turn events from
 * below into on_connect, on_close and on_send codes for their sink. The container holds bare
 * pointers, so servers must take themselves out when destroyed.
 */
#include "net/multi_socket.h"

#include <openssl/rand.h>

#include <cstring>

#include "net/net_log.h"
#include "net/socket_factory.h"
#include "net/uuid.h"

namespace wdn {
namespace {

bool same_host(const sock_addr_t& a, const sock_addr_t& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET) return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
  return std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0;
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------

multi_identity_t multi_identity_t::make(uint8_t count) {
  multi_identity_t id;
  uint8_t r[8];
  if (RAND_bytes(r, sizeof r) == 1) std::memcpy(&id.host, r, sizeof r);
  guid_t g;
  uuid_create(g);
  id.session[0] = static_cast<uint64_t>(g.w0) << 32 | g.w1;
  id.session[1] = static_cast<uint64_t>(g.w2) << 32 | g.w3;
  id.count = count;
  return id;
}

// The field order must match decode. The caller owns the returned buffer and has to release it;
// null means it could not be made.
msg_db_t* multi_identity_t::encode() const {
  msg_db_t* c = msg_db_t::create(wire_size);
  if (!c) return nullptr;
  msg_db_writer_t w(c);
  w.write_u64(host);
  w.write_u64(session[0]);
  w.write_u64(session[1]);
  w.write_u8(count);
  return c;
}

// Bytes after the record are ignored. The fields are overwritten before the count is checked, so
// the object must not be used after false. A count of zero is refused; the server's limit of twice
// the count would then admit no sub-connection.
bool multi_identity_t::decode(const msg_db_t* data) {
  uint8_t b[wire_size];
  if (!data || data->length() < wire_size || data->peek(0, b, wire_size) != 0) return false;
  auto be64 = [&](int at) {
    uint64_t v = 0;
    // Most significant byte first: six zero bytes followed by 01 02 give 0x0102, which is 258.
    for (int i = 0; i < 8; ++i) v = v << 8 | b[at + i];
    return v;
  };
  host = be64(0);
  session[0] = be64(8);
  session[1] = be64(16);
  count = b[24];
  return count != 0;
}

// ---- common part ------------------------------------------------------------------------

multi_socket_t::entry_t* multi_socket_t::find(async_socket_it* s) {
  for (auto& e : m_entries)
    if (e.socket.get() == s) return &e;
  return nullptr;
}

size_t multi_socket_t::up_count() const {
  size_t n = 0;
  for (auto& e : m_entries) n += e.state == up;
  return n;
}

// Zero stands for an option that was not set and is not passed on. This runs when a sub-connection
// comes up or resumes, so it also gets values set before that.
void multi_socket_t::apply_kept_options(async_socket_it* s) {
  if (m_opt29) s->set_option(opt_recv_buffer, reinterpret_cast<void*>(m_opt29));
  if (m_opt28) s->set_option(opt_send_buffer, reinterpret_cast<void*>(m_opt28));
}

int multi_socket_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  const size_t n = m_entries.size();
  if (n == 0) return sock_no_lower;
  // Starts behind the entry used last, so sends take turns. With three entries and m_next at 0 the
  // order tried is 1, 2, 0; ending on the last used one lets a single up entry carry everything.
  for (size_t i = 1; i <= n; ++i) {
    size_t k = (m_next + i) % n;
    entry_t& e = m_entries[k];
    if (e.state != up || !e.socket.get()) continue;
    m_next = k;
    return e.socket->send_post(data, hook, param);
  }
  return sock_no_lower;
}

int multi_socket_t::close(int reason) {
  // Closing may drop the last outside reference, so this one keeps the object alive to the end of
  // the method.
  ref_ptr_t<async_socket_it> hold(this);
  std::vector<entry_t> entries;
  // The list is emptied before any socket is closed, so a call that comes back in here finds no
  // entries. Sinks are detached first too, so the sub-connections do not report this close as a
  // loss.
  entries.swap(m_entries);
  for (auto& e : entries) {
    if (!e.socket.get() || e.state == down) continue;
    e.socket->set_sink(nullptr);
    e.socket->close(reason);
  }
  m_sink = nullptr;
  return 0;
}

// The buffer values are numbers carried in the pointer and are kept for sub-connections that come
// up later. For opt_app_id the pointer must lead to at least sizeof m_app_id readable bytes.
int multi_socket_t::set_option(int type, void* value) {
  if (type == opt_send_buffer) m_opt28 = reinterpret_cast<uintptr_t>(value);
  if (type == opt_recv_buffer) m_opt29 = reinterpret_cast<uintptr_t>(value);
  if (type == opt_app_id && value) std::memcpy(m_app_id, value, sizeof m_app_id);
  for (auto& e : m_entries)
    if (e.socket.get()) e.socket->set_option(type, value);
  return 0;
}

int multi_socket_t::get_option(int type, void** out) {
  if (m_entries.empty()) return 2;
  for (auto& e : m_entries)
    if (e.state == up && e.socket.get()) return e.socket->get_option(type, out);
  return sock_no_lower;
}

int multi_socket_t::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t* from) {
  sink_ptr_t sink = m_sink;
  if (sink) sink->on_data_indicate(data, this, from);
  return 0;
}

// ev_resume takes the entry out of the sending rotation by making it waiting, and 0 or ev_resumed
// puts it back. The code goes on to the sink in every case, with this object in place of the
// sub-connection.
void multi_socket_t::on_send(int code, async_socket_it* socket) {
  ref_ptr_t<async_socket_it> hold(this);
  entry_t* e = find(socket);
  if (e) {
    if (code == ev_resumed) apply_kept_options(socket);
    if (code == 0 || code == ev_resumed) e->state = up;
    if (code == ev_resume) e->state = waiting;
  }
  sink_ptr_t sink = m_sink;
  if (sink) sink->on_send(code, this);
}

// ---- client -----------------------------------------------------------------------------

multi_client_t* multi_client_t::create(socket_ctx_t* ctx, thread_wrapper_t* io_thread) {
  // The count travels as one byte in the identity, hence the upper limit of 255.
  if (!ctx || ctx->m_multi_count <= 0 || ctx->m_multi_count > 255) return nullptr;
  auto* c = new (std::nothrow) multi_client_t;
  if (!c) return nullptr;
  c->m_identity = multi_identity_t::make(static_cast<uint8_t>(ctx->m_multi_count));
  // The server fills its id from the same session words, so both ends start with equal values
  // without a further exchange.
  std::memcpy(c->m_app_id, c->m_identity.session, sizeof c->m_app_id);
  msg_db_t* record = c->m_identity.encode();
  for (int32_t i = 0; record && i < ctx->m_multi_count; ++i) {
    // Each sub-connection gets its own copy of the context, which leaves the caller's without the
    // identity record.
    socket_ctx_t* own = ctx->clone();
    if (!own) break;
    own->set_extra_data(record);
    async_socket_it* s = create_front_socket(own, io_thread);
    own->release();
    if (!s) break;
    c->m_entries.push_back({socket_ptr_t(s), down});
  }
  msg_db_t::release_ptr(record);
  // All or nothing: if a clone or a socket could not be made, the bundle is given up rather than
  // run with fewer parts than its identity announces.
  if (c->m_entries.size() != static_cast<size_t>(ctx->m_multi_count)) {
    c->close(0);  // holds and drops the only reference: c is gone after this
    return nullptr;
  }
  return c;  // like every socket of the factory, with no reference yet
}

int multi_client_t::connect(socket_ctx_t* remote, async_socket_sink_it* sink, unsigned time_wait,
                            proxy_ctx_t* proxy) {
  if (!sink || m_entries.empty() || m_entries.size() < m_identity.count) return 2;
  m_sink = sink;
  ref_ptr_t<async_socket_it> hold(this);
  for (auto& e : m_entries) {
    // Set before the call, so a result that arrives from inside connect is not overwritten
    // afterwards.
    e.state = waiting;
    int rc = e.socket->connect(remote, this, time_wait, proxy);
    if (rc != 0 && rc != sock_pending) e.state = down;
  }
  return 0;
}

// The first success becomes on_connect for the sink, later ones multi_sub_up. Once nothing is
// waiting, multi_all_settled follows if at least one part is up. With three parts where two
// succeed and then the third fails, the sink gets on_connect(0), multi_sub_up and
// multi_all_settled.
void multi_client_t::on_connect(int result, async_socket_it* socket, thread_wrapper_t* thread) {
  ref_ptr_t<async_socket_it> hold(this);
  NET_LOG(log_info) << "multi_client_t::on_connect_ex, reason = " << result
                    << ", socket = " << log_ptr(socket) << ", from_thr = " << log_ptr(thread)
                    << ", m_first_successful = " << m_first_successful << ", this = " << log_ptr(this);
  entry_t* e = find(socket);
  if (!e) return;
  e->state = result == 0 ? up : down;
  sink_ptr_t sink = m_sink;
  if (result == 0) {
    apply_kept_options(socket);
    if (sink) {
      if (!m_first_successful) {
        m_first_successful = true;
        sink->on_connect(0, this, thread);
      } else {
        sink->on_send(multi_sub_up, this);
      }
    }
  }
  bool done = true, any_up = false;
  for (auto& x : m_entries) {
    done &= x.state != waiting;
    any_up |= x.state == up;
  }
  bool failed = result != 0 && !any_up;
  if (!sink) {
    NET_LOG(log_warning) << "multi_client_t::on_connect_ex has no sink to notify, _done = " << done
                         << ", _failed = " << failed << ", this = " << log_ptr(this);
    return;
  }
  if (done && failed) {
    NET_LOG(log_warning) << "multi_client_t::on_connect_ex all failed, _done = 1, _failed = 1"
                         << ", this = " << log_ptr(this);
    // A sink that was already told of a connection must see its end as a close; one that was not
    // gets the failed connect.
    if (!m_first_successful) {
      sink->on_connect(result, this, thread);
    } else {
      sink->on_close(result, this);
    }
  } else if (done) {
    NET_LOG(log_info) << "multi_client_t::on_connect_ex all done , _done = 1, _failed = 0"
                      << ", this = " << log_ptr(this);
    sink->on_send(multi_all_settled, this);
  } else if (result != 0 && m_first_successful) {
    sink->on_send(multi_sub_failed, this);
  }
}

void multi_client_t::on_close(int reason, async_socket_it* socket) {
  ref_ptr_t<async_socket_it> hold(this);
  entry_t* e = find(socket);
  if (!e) return;
  e->state = down;
  sink_ptr_t sink = m_sink;
  if (!sink) return;
  if (up_count() == 0) {
    // Cleared before the final on_close, so later events from below no longer reach the sink. The
    // local copy is used for this last call.
    m_sink = nullptr;
    sink->on_close(reason, this);
  } else {
    sink->on_send(multi_sub_lost, this);
  }
}

// ---- server -----------------------------------------------------------------------------

multi_server_t::multi_server_t(multi_socket_container* container, async_socket_sink_it* sink,
                               const multi_identity_t& identity)
    : m_container(container) {
  m_sink = sink;
  m_identity = identity;
  std::memcpy(m_app_id, identity.session, sizeof m_app_id);
  m_entries.reserve(2u * identity.count);
}

// The container does not hold a reference, so its entry has to go before the memory does.
multi_server_t::~multi_server_t() {
  if (m_container) m_container->remove(m_identity, this);
}

bool multi_server_t::join(async_socket_it* front, socket_ctx_t* remote, async_socket_sink_it* user,
                          thread_wrapper_t* thread) {
  multi_identity_t id;
  if (!remote || !id.decode(remote->m_extra_data)) {
    NET_LOG(log_warning) << "multi_server_t::join no readable identity, socket = " << log_ptr(front);
    front->close(ev_digest);
    return false;
  }
  multi_socket_container& box = multi_socket_container::instance();
  // This reference keeps the server alive while the sub-connection is attached, even if its other
  // users let go meanwhile.
  ref_ptr_t<multi_server_t> server = box.find(id);
  if (!server.get()) {
    auto* s = new (std::nothrow) multi_server_t(&box, user, id);
    if (!s) {
      front->close(ev_digest);
      return false;
    }
    server = s;
    s->m_peer = remote->m_addr;
    s->m_has_peer = true;
    // Another thread may have added a server for the same identity since the find. This one is
    // then not listed, so its container pointer is cleared and the destructor leaves the list
    // alone.
    if (box.add(id, s) != 0) {
      s->m_container = nullptr;
      front->close(ev_digest);
      return false;
    }
  } else if (!server->m_has_peer || !same_host(server->m_peer, remote->m_addr)) {
    // Sub-connections join only from the address of the session's first one.
    NET_LOG(log_warning) << "multi_server_t::join from another address, refused, socket = "
                         << log_ptr(front);
    front->close(ev_digest);
    return false;
  }
  front->set_sink(server.get());
  server->on_connect(0, front, thread);
  return true;
}

void multi_server_t::on_connect(int result, async_socket_it* socket, thread_wrapper_t* thread) {
  if (result != 0 || !socket) return;
  ref_ptr_t<async_socket_it> hold(this);
  // The limit is twice the announced count: with a count of 4, eight entries are accepted and a
  // ninth is closed.
  if (m_entries.size() >= 2u * m_identity.count) {
    // More sub-connections than the client announced.
    socket->close(ev_digest);
    return;
  }
  m_entries.push_back({socket_ptr_t(socket), up});
  apply_kept_options(socket);
  sink_ptr_t sink = m_sink;
  if (!sink) {
    NET_LOG(log_warning) << "multi_server_t::on_connect_ex already has been unbind with upper, do "
                            "nothing, this = "
                         << log_ptr(this);
    return;
  }
  // With a count of 4 the sink gets on_connect for the first entry, multi_sub_up for the second
  // and third, multi_all_settled for the fourth and multi_sub_up again beyond that.
  if (m_entries.size() == 1)
    sink->on_connect(0, this, thread);
  else
    sink->on_send(m_entries.size() == m_identity.count ? multi_all_settled : multi_sub_up, this);
}

void multi_server_t::on_close(int reason, async_socket_it* socket) {
  ref_ptr_t<async_socket_it> hold(this);
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].socket.get() != socket) continue;
    // This copy keeps the socket alive after its entry is erased, so it can still be detached and
    // closed.
    socket_ptr_t s = m_entries[i].socket;
    m_entries.erase(m_entries.begin() + static_cast<ptrdiff_t>(i));
    s->set_sink(nullptr);
    s->close(reason);
    break;
  }
  // The list has shrunk, so the position may lie past its end: with m_next at 2 and two entries
  // left it goes back to 0.
  if (m_next >= m_entries.size()) m_next = 0;
  sink_ptr_t sink = m_sink;
  if (!sink) {
    NET_LOG(log_warning) << "multi_server_t::on_close already has been unbind with upper, do "
                            "nothing, this = "
                         << log_ptr(this);
    return;
  }
  if (!m_entries.empty()) {
    sink->on_send(multi_sub_lost, this);
  } else {
    m_sink = nullptr;
    sink->on_close(reason, this);
  }
}

// ---- container --------------------------------------------------------------------------

multi_socket_container& multi_socket_container::instance() {
  static multi_socket_container box;
  return box;
}

// Answers 0 when the server is now listed, or 10 when a live server already holds the identity.
// Sessions are grouped by host and then compared by their full identity.
int multi_socket_container::add(const multi_identity_t& id, multi_server_t* server) {
  std::lock_guard<std::mutex> g(m_lock);
  auto& list = m_hosts[id.host];
  for (auto& [i, s] : list) {
    if (!(i == id)) continue;
    // A server whose last reference is gone waits in its destructor to leave: its place is
    // the newcomer's (that destructor then finds nothing of its own to remove).
    if (s->ref_count() > 0) return 10;
    s = server;
    return 0;
  }
  list.emplace_back(id, server);
  return 0;
}

int multi_socket_container::remove(const multi_identity_t& id, const multi_server_t* server) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_hosts.find(id.host);
  if (it == m_hosts.end()) return 5;
  auto& list = it->second;
  for (size_t k = 0; k < list.size(); ++k) {
    // The pointer must match as well as the identity, so a dying server whose place was taken does
    // not remove its successor.
    if (!(list[k].first == id) || list[k].second != server) continue;
    list.erase(list.begin() + static_cast<ptrdiff_t>(k));
    // Drops the host's empty list, so the map does not keep growing with hosts whose sessions have
    // ended.
    if (list.empty()) m_hosts.erase(it);
    return 0;
  }
  return 5;
}

ref_ptr_t<multi_server_t> multi_socket_container::find(const multi_identity_t& id) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_hosts.find(id.host);
  if (it == m_hosts.end()) return nullptr;
  for (auto& [i, s] : it->second) {
    if (!(i == id)) continue;
    // A server whose last reference is going waits in its destructor for this lock: it is
    // no longer there to join. Counted only while the count is still above zero, never from
    // zero back to one.
    if (!s->try_add_ref()) return nullptr;
    ref_ptr_t<multi_server_t> found(s);
    // Gives back only the extra count from try_add_ref. found already holds its own, so this
    // cannot be the last one and the destructor, which needs m_lock, does not run under it.
    s->release();
    return found;
  }
  return nullptr;
}

}  // namespace wdn
