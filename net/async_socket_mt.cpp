/*
 * Splits one socket between an owner thread, which calls it and hears its events, and a network
 * thread, which drives the lower socket. Calls go down as messages to the _i methods, events come
 * up the same way, and each message holds a reference to the socket. Sends gather in m_down and,
 * when the lower socket cannot take them, wait in m_cache; received data gathers in m_up and, when
 * the owner's queue is full, waits in m_overflow. Batches are flushed before any other message in
 * their direction, which keeps the order. Atomic status and byte counters are shared, and they
 * drive the pausing of reads.
 */
#include "net/async_socket_mt.h"

#include "net/acceptor_adaptor.h"
#include "net/connector_adaptor.h"
#include "net/proxy_ctx.h"
#include "net/dns_provider.h"
#include "net/multi_socket.h"
#include "net/net_log.h"
#include "net/net_msg.h"
#include "net/pkg_pdu.h"
#include "net/svr_socket_container.h"
#include "net/tunnel_preamble.h"

namespace wdn {
namespace {

// Period for offering the close message again after the network thread's queue refused it.
constexpr unsigned close_retry_ms = 100;
// Posts to the owner ask for no notice when room returns, so the overflow is offered again on this
// period.
constexpr unsigned overflow_retry_ms = 10;

}  // namespace

// The sends of one owner turn, run in order on the network thread.
class async_socket_mt::send_batch_msg_t : public msg_it {
 public:
  send_batch_msg_t(async_socket_mt* s, std::vector<cache_entry_t>&& items)
      : msg_it(msg_send, 1), m_self(s), m_items(std::move(items)) {}
  // Entries that run() did not take end here: the hook is disposed of without being run, and the
  // bytes counted by send_post leave m_transit.
  ~send_batch_msg_t() override {
    for (auto& e : m_items) {
      postpone_it::dispose(e.hook);
      if (e.chain) m_self->m_transit.fetch_sub(e.chain->length());
      msg_db_t::release_ptr(e.chain);
    }
  }
  void run() override {
    for (auto& e : m_items) {
      msg_db_t* c = e.chain;
      // send_i takes over both chain and hook, so the entry is blanked first and the destructor
      // cannot release them again.
      e.chain = nullptr;
      postpone_it* hook = e.hook;
      e.hook = nullptr;
      m_self->send_i(c, hook);
    }
    m_items.clear();
  }
  std::vector<cache_entry_t>& items() { return m_items; }

 private:
  ref_ptr_t<async_socket_mt> m_self;
  std::vector<cache_entry_t> m_items;
};

// The data of one network-thread turn, handed to the sink in order on the owner thread.
class async_socket_mt::data_batch_msg_t : public msg_it {
 public:
  data_batch_msg_t(async_socket_mt* s, std::vector<up_item_t>&& items)
      : msg_it(msg_on_data, 1), m_self(s), m_items(std::move(items)) {}
  ~data_batch_msg_t() override { release_items(m_items); }
  void run() override {
    for (size_t i = 0; i < m_items.size(); ++i) {
      up_item_t e = m_items[i];
      // Blanked before the callback: on_data_indicate_i releases the chain, and the context's
      // reference is dropped just below.
      m_items[i] = {nullptr, nullptr};
      m_self->on_data_indicate_i(e.chain, e.from);
      if (e.from) e.from->release();
    }
    m_items.clear();
  }

 private:
  ref_ptr_t<async_socket_mt> m_self;
  std::vector<up_item_t> m_items;
};

// What a received chain keeps alive: its blocks whole, however few bytes a read put in them.
uint32_t async_socket_mt::footprint(const msg_db_t* chain) {
  // A 10-byte read in a 4096-byte block counts 4096, because the whole block stays allocated; a
  // part without a block counts its own length.
  uint32_t n = 0;
  for (const msg_db_t* h = chain; h; h = h->next())
    n += h->block() ? h->block()->size() : h->block_length();
  return n;
}

// Every item owns its chain and, when from is set, one reference to that context.
void async_socket_mt::release_items(std::vector<up_item_t>& items) {
  for (auto& e : items) {
    msg_db_t::release_ptr(e.chain);
    if (e.from) e.from->release();
  }
  items.clear();
}

async_socket_mt::async_socket_mt(socket_ctx_t* local, thread_wrapper_t* network,
                                 thread_wrapper_t* caller, bool secondary)
    : m_caller(caller),
      m_network(network),
      m_caller_ref(caller),
      m_network_ref(network),
      m_local(local),
      m_secondary(secondary) {
  // A read-ahead of 0, or no local context, leaves the member's initial limit.
  if (local && local->m_read_ahead) m_inflight_high = local->m_read_ahead;
}

async_socket_mt::~async_socket_mt() {
  m_close_retry.cancel();
  drop_connect_state_owner();
  clear_cache();
  // Sends that were never handed over are dropped here, their hooks disposed of without being run.
  for (auto& e : m_down) {
    postpone_it::dispose(e.hook);
    msg_db_t::release_ptr(e.chain);
  }
  release_items(m_up);
  for (msg_it* m : m_overflow) m->release();
}

// Called at the last release, which may happen on either thread. While the owner thread runs, the
// deletion is moved there, because the socket's owner timers belong to it.
void async_socket_mt::destroy() {
  thread_wrapper_t* owner = m_caller;
  if (owner && thread_wrapper_t::current() != owner && owner->is_running()) {
    async_socket_mt* self = this;
    struct deleter_t : msg_it {
      explicit deleter_t(async_socket_mt* s) : msg_it(8, 0), s(s) {}
      // Deleting in the destructor rather than in run() covers a message that the queue discards
      // without running.
      ~deleter_t() override { delete s; }
      void run() override {}
      async_socket_mt* s;
    };
    auto* m = new deleter_t(self);
    if (m) {
      if (owner->post_to_queue(m) == 0) return;
      // Cleared so that releasing the unposted message does not delete the socket; the direct
      // delete below does it.
      m->s = nullptr;
      m->release();
    }
  }
  delete this;
}

// Takes the message over whatever the outcome, so callers never release it. Null, from a failed
// make_msg, is answered with 1.
int async_socket_mt::post_down(msg_it* msg) {
  if (!msg) return 1;
  // Nothing may overtake the sends taken before it (a sender after option 32 on another
  // thread has no batch: its sends go one by one).
  int rc = thread_wrapper_t::current() == m_caller ? flush_down() : 0;
  // Passing this asks the queue to call on_message_push when it has room again.
  if (rc == 0) rc = m_network->post(msg, this);
  if (rc != 0) {
    msg->release();
    // 3 means the queue is full. The exchange takes one reference however many posts are refused
    // before room returns.
    if (rc == 3 && !m_queue_blocked_sink.exchange(true)) add_ref();  // held until on_message_push
  }
  return rc;
}

bool async_socket_mt::batching_here() const {
  // Only a loop thread is sure to come back for its own queue after the call at hand; on any
  // other thread a batch would wait for a turn that may never come.
  return !m_any_thread_send.load(std::memory_order_relaxed) && m_caller &&
         thread_wrapper_t::current() == m_caller && m_caller->get_loop() && m_caller->is_running();
}

// Hands the gathered sends over as one message. With 1 the allocation failed before the entries
// were moved, so m_down still has them.
int async_socket_mt::flush_down() {
  if (m_down.empty()) return 0;
  auto* m = new (std::nothrow) send_batch_msg_t(this, std::move(m_down));
  if (!m) return 1;
  // A moved-from vector has unspecified contents; this makes it surely empty.
  m_down.clear();
  int rc = m_network->post(m, this);
  if (rc == 0) {
    m_down_bytes = 0;
    m_down_stuck = false;
    return 0;
  }
  if (rc == 3) {
    // The channel is full: the sends stay here, in order, until it has room again.
    m_down = std::move(m->items());
    m->items().clear();
    // From now on send_post tries this flush first and refuses new data while it fails, so the
    // batch does not grow without limit.
    m_down_stuck = true;
    if (!m_queue_blocked_sink.exchange(true)) add_ref();  // held until on_message_push
  } else {
    // The network thread is gone: nothing will ever carry them.
    m_down_bytes = 0;
    m_down_stuck = false;
  }
  // After a full queue the message is empty by now; otherwise its destructor disposes of the hooks
  // and corrects m_transit.
  m->release();
  return rc;
}

void async_socket_mt::on_message_push(msg_queue_it*) {
  // Pairs with the exchange at the refusal, so the reference taken there is released just once.
  if (!m_queue_blocked_sink.exchange(false)) return;
  NET_LOG(log_info) << "async_socket_mt::on_message_push, status = " << m_status.load()
                    << ", m_queue_blocked_sink = 1, this = " << log_ptr(this);
  // A sender that was told 3 is invited to try again, but only when the batch held back has really
  // gone.
  if (flush_down() == 0 && m_status.load() == st_connected && m_sink) on_send_i(0);
  // Must come last, as it may be the final reference.
  release();
}

// ---- owner thread ---------------------------------------------------------------------

void async_socket_mt::drop_connect_state_owner() {
  // On the owner thread the timer also lets go of that thread's wheel: the last reference may
  // later be dropped on another thread (the owner gone), where the wheel must not be touched.
  if (m_caller && thread_wrapper_t::current() == m_caller)
    m_connect_timer.unbind();
  else
    m_connect_timer.cancel();
  // The waiter and the count go together, so a later connect does not mistake old lookups for its
  // own and answer sock_pending.
  if (m_dns_waiter) m_dns_waiter->cancel();
  m_dns_waiter = nullptr;
  m_pending_resolves = 0;
}

int async_socket_mt::connect(socket_ctx_t* remote, async_socket_sink_it* sink, unsigned time_wait,
                             proxy_ctx_t* proxy) {
  WDN_CHECK_THREAD(m_caller ? m_caller->thread_id() : 0, "async_socket_mt::connect");
  if (!remote) return 2;
  ref_ptr_t<socket_ctx_t> hold_remote(remote);
  if (!m_tunnel_set && !m_secondary && (m_local->m_flags & ctx_tunnel)) {
    // The local context is swapped before anything reaches the network thread.
    ref_ptr_t<socket_ctx_t> tunnel_local;
    // A failure here returns before the status, role or sink has changed.
    if (int rc = make_tunnel_local_ctx(m_local.get(), remote, tunnel_local)) return rc;
    NET_LOG(log_info) << "async_socket_mt::connect tunnel as " << remote->next_peer()->dump()
                      << ", remote as " << remote->dump() << ", this = " << log_ptr(this);
    // Makes the swap happen once, so the second pass after name resolution keeps the tunnel
    // context.
    m_tunnel_set = true;
    m_local = tunnel_local;
  }
  NET_LOG(log_info) << "async_socket_mt::connect remote_ctx " << remote->dump()
                    << ", sink = " << log_ptr(sink) << ", time_wait = " << time_wait
                    << ", proxy_ctx = " << log_ptr(proxy) << ", m_type = " << m_type.load()
                    << ", this = " << log_ptr(this);
  const int32_t st = m_status.load();
  const bool datagram = !(m_local->m_flags & ctx_tcp);
  bool fresh = false;
  switch (st) {
    case st_connecting:
      return sock_connecting;
    case st_connected:
      // A connected datagram socket may change its peer; a stream stays where it is.
      if (m_type.load() != role_client) return 12;
      if (!sink) return 2;
      if (!datagram) return 10;
      m_sink = sink;
      break;
    // on_resolved calls again with the addresses ready; sink, role and timer stay as the first
    // call set them.
    case st_resolved:
      break;
    default:
      if (m_type.load() != role_none && m_type.load() != role_client) return 10;
      if (!sink) return 2;
      m_type = role_client;
      m_sink = sink;
      // Marks that this call began the attempt, and so is the one that may undo it on failure.
      fresh = true;
      if (time_wait && !m_connect_timer.scheduled())
        m_connect_timer.schedule(static_cast<timer_sink_it*>(this), time_wait, 1, true);
      break;
  }
  // A connected datagram socket stays connected while its peer changes, so its traffic goes on.
  if (st != st_connected) m_status = st_connecting;
  m_remote = remote;
  m_proxy = proxy;
  int rc = 0;
  // With a proxy the name is left unresolved here.
  if (!proxy && !remote->m_resolved) {
    rc = resolve_for_connect(
        remote, m_dns_waiter, [this](socket_ctx_t* c) { on_resolved(c); }, m_pending_resolves);
  }
  // The attempt goes on in on_resolved once the lookups have answered.
  if (m_pending_resolves) return sock_pending;
  if (rc == 0) {
    // The message carries references of its own, so the contexts last until the network thread
    // runs it, even if the caller lets go.
    ref_ptr_t<async_socket_mt> self(this);
    ref_ptr_t<socket_ctx_t> r(remote);
    ref_ptr_t<proxy_ctx_t> p(proxy);
    rc = post_down(make_msg(msg_connect, [self, r, p] { self->connect_i(r.get(), p.get()); }));
  }
  if (rc != 0 && fresh) {
    // Not started: the caller has the answer, and the socket may connect again.
    drop_connect_state_owner();
    m_status = st_idle;
    m_type = role_none;
    m_sink = nullptr;
  }
  return rc;
}

void async_socket_mt::on_resolved(socket_ctx_t* resolved) {
  // Dropping the waiter or calling the sink may release the last other reference.
  ref_ptr_t<async_socket_mt> self(this);
  if (m_pending_resolves > 0) --m_pending_resolves;
  if (!resolved) {
    // One failed lookup ends the attempt; the others are canceled with it.
    if (m_dns_waiter) m_dns_waiter->cancel();
    m_dns_waiter = nullptr;
    on_connect_ex_i(dns_lookup_failed, m_caller, nullptr);
    return;
  }
  // With two lookups pending, the first answer lowers the count to 1 and stops here; the second
  // reaches 0 and connects. An attempt that was closed or timed out meanwhile stops here too.
  if (m_pending_resolves || m_status.load() != st_connecting) return;
  // Without this state connect would answer sock_connecting to our own call.
  m_status = st_resolved;
  ref_ptr_t<socket_ctx_t> r(resolved);
  // A wait of 0 starts no second timer: the one from the first call still covers the whole
  // attempt.
  int rc = connect(resolved, m_sink.get(), 0, m_proxy);
  if (rc != 0 && rc != sock_pending) {
    // on_connect_ex_i reports a client's result only in this state, and connect may have returned
    // before restoring it.
    m_status = st_connecting;
    on_connect_ex_i(rc, m_caller, resolved);
  }
}

int async_socket_mt::listen(async_socket_sink_it* sink, int backlog) {
  WDN_CHECK_THREAD(m_caller ? m_caller->thread_id() : 0, "async_socket_mt::listen");
  if (m_type.load() != role_none) return 10;
  if (!sink) return 2;
  if (m_status.load() == st_connected) return 10;
  m_type = role_server;
  // Makes the local context ask for a bind when its socket is opened.
  m_local->m_sock_opts |= sock_opt_reuse;
  m_sink = sink;
  auto* adaptor = new (std::nothrow) acceptor_adaptor_t(this, m_network, m_caller, sink);
  if (!adaptor) return 1;
  m_adaptor = adaptor;
  // Bound here, before the network thread shares the context, so the owner can read an
  // ephemeral port as soon as listen returns.
  adaptor->bind_ahead();
  ref_ptr_t<async_socket_mt> self(this);
  // 0 means only that the request is queued; a failure in listen_i reaches the sink later as
  // ev_listen_failed.
  return post_down(make_msg(msg_listen, [self, backlog] { self->listen_i(backlog); }));
}

int async_socket_mt::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  if (!data) return 2;
  if (m_status.load() == st_closed) {
    NET_LOG(log_info) << "async_socket_mt::send_post socket already has been closed, this = "
                      << log_ptr(this);
    return 13;
  }
  // Earlier data is still waiting below, so nothing is taken and the caller tries again after
  // on_send. The acquire pairs with the release store in cache_changed.
  if (m_cache_count.load(std::memory_order_acquire) != 0) {
    if (param) param->m_send_len = 0;
    return 11;
  }
  // A pkg unit carries at most 65535 bytes; say so now rather than drop it below.
  if ((m_local->m_flags & ctx_pkg) && data->length() > pdu_max_body) return 2;
  if (batching_here()) {
    if (m_down_stuck) {
      // Still no room: the new data is not taken, and the caller hears why.
      if (int rc = flush_down()) return rc;
    }
    // The chain stays the caller's, so the batch keeps a duplicate.
    msg_db_t* dup = data->duplicate();
    if (!dup) return 1;
    m_transit.fetch_add(dup->length());
    m_down.push_back({hook, dup});
    m_down_bytes += dup->length();
    // The first entry of a batch posts the flush. The flag prevents a second message when a batch
    // went early because of its size and a new one has begun.
    if (m_down.size() == 1 && !m_down_flush_posted) {
      // Handed over once the owner has run the messages at hand.
      ref_ptr_t<async_socket_mt> self(this);
      msg_it* m = make_msg(msg_send_cache, [self] {
        self->m_down_flush_posted = false;
        self->flush_down();
      });
      if (m && m_caller->post_to_queue(m) == 0)
        m_down_flush_posted = true;
      else if (m)
        m->release();
    }
    // Goes at once when no flush message is on its way or when the batch has reached its limit in
    // entries or bytes.
    if (!m_down_flush_posted || m_down.size() >= batch_max_items ||
        m_down_bytes >= batch_max_bytes) {
      int rc = flush_down();
      // Taken all the same: it waits here for the channel, and later sends hear 3.
      if (rc != 0 && rc != 3) return rc;
    }
    return 0;
  }
  msg_db_t* dup = data->duplicate();
  if (!dup) return 1;
  const uint32_t len = dup->length();
  ref_ptr_t<async_socket_mt> self(this);
  msg_it* m = make_data_msg(msg_send, dup, [self, hook](msg_db_t* c) { self->send_i(c, hook); });
  if (!m) {
    dup->release();
    return 1;
  }
  // Counted before posting: the network thread may run send_i at once, and subtracting first would
  // wrap the unsigned counter.
  m_transit.fetch_add(len);
  int rc = post_down(m);
  // post_down has released the message, so send_i will not subtract these bytes.
  if (rc != 0) m_transit.fetch_sub(len);
  if (rc != 0)
    NET_LOG(log_info) << "async_socket_mt::send failed, rv = " << rc << ", this = " << log_ptr(this);
  return rc;
}

int async_socket_mt::close(int reason) {
  WDN_CHECK_THREAD(m_caller ? m_caller->thread_id() : 0, "async_socket_mt::close");
  NET_LOG(log_info) << "async_socket_mt::close , reason = " << reason
                    << ", m_status = " << m_status.load() << ", m_sink = " << log_ptr(m_sink.get())
                    << ", m_queue_blocked_sink = " << m_queue_blocked_sink.load()
                    << ", this = " << log_ptr(this);
  // Set before the message travels, so the network thread stops passing data and send events up
  // right away.
  m_status = st_closed;
  // Events already queued for the owner find no sink and are dropped.
  m_sink = nullptr;
  m_type = role_none;
  drop_connect_state_owner();
  ref_ptr_t<async_socket_mt> self(this);
  // post_down flushes the batch first, so sends accepted before the close still go ahead of it.
  int rc = post_down(make_msg(msg_close, [self, reason] { self->close_i(reason); }));
  if (rc != 0 && !m_close_retry_on) {
    // Retried until the network thread has taken it; the lower stack must not outlive us.
    NET_LOG(log_error) << "async_socket_mt::close failed, rv = " << rc << ", this = " << log_ptr(this);
    if (m_close_retry.schedule(static_cast<timer_sink_it*>(this), close_retry_ms, 0, true) == 0) {
      m_close_retry_on = true;
      // The retry timer holds one reference, which on_timer releases once the close is posted.
      add_ref();
    }
  }
  return rc;
}

void async_socket_mt::on_timer(timer_it* timer) {
  if (timer == &m_connect_timer) {
    m_connect_timer.unbind();
    // A result that came first has already changed the status, and then the timeout says nothing.
    if (m_status.load() == st_connecting) on_connect_ex_i(ev_timeout, m_caller, nullptr);
    return;
  }
  if (timer == &m_close_retry) {
    // The release below may give up the timer's reference while this method still runs.
    ref_ptr_t<async_socket_mt> self(this);
    // close_i ignores its argument, so losing the first reason changes nothing.
    if (post_down(make_msg(msg_close, [self] { self->close_i(ev_timeout); })) == 0) {
      m_close_retry.unbind();
      m_close_retry_on = false;
      release();
    }
    return;
  }
  if (timer == &m_overflow_timer) drain_overflow();
}

int async_socket_mt::set_option(int type, void* value) {
  // Null is a real value for these two: it resumes reading, or brings back the default limit.
  if (!value && type != opt_pause_read && type != opt_read_ahead) return 2;
  switch (type) {
    case opt_pause_read:
    case opt_read_ahead: {
      if (type == opt_pause_read) {
        m_owner_hold = value != nullptr;
      } else {
        // The count travels in the pointer itself: a value of 65536 sets a limit of 65536 bytes,
        // and 0 selects inflight_high.
        const auto bytes = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
        m_inflight_high = bytes ? bytes : inflight_high;
      }
      // The lower socket is touched only on the network thread, so any other thread posts the
      // check instead.
      if (thread_wrapper_t::current() == m_network) {
        update_read_pause();
        return 0;
      }
      ref_ptr_t<async_socket_mt> self(this);
      return post_down(make_msg(msg_set_opt, [self] { self->update_read_pause(); }));
    }
    case opt_lower:
      m_lower = static_cast<async_socket_it*>(value);
      return 0;
    case opt_rtt_sample:
      m_rtt = *static_cast<uint32_t*>(value);
      return 0;
    case opt_app_id:
      // Kept in the socket because the forwarded pointer is used later, when the caller's 16 bytes
      // may be gone.
      std::memcpy(m_app_id, value, 16);
      value = m_app_id;
      break;
    case opt_any_thread_send:
      // Sends from other threads go one by one: what this thread batched goes first.
      if (thread_wrapper_t::current() == m_caller) flush_down();
      m_any_thread_send = true;
      return 0;
    default:
      break;
  }
  thread_wrapper_t* cur = thread_wrapper_t::current();
  if (cur == m_network) return m_lower ? m_lower->set_option(type, value) : 9;
  // A third thread may not pass options down, since there would be no order between it and the
  // owner.
  if (cur != m_caller) return 12;
  ref_ptr_t<async_socket_mt> self(this);
  int rc;
  if (type == opt_tcp_keepalive) {
    // Applied later on the network thread: carry the caller's value, never its pointer.
    uint32_t seconds = *static_cast<uint32_t*>(value);
    rc = post_down(make_msg(
        msg_set_opt, [self, type, seconds]() mutable { self->set_option_i(type, &seconds); }));
  } else {
    // The pointer itself crosses to the network thread, so what it points to must live until
    // set_option_i has run.
    rc = post_down(make_msg(msg_set_opt, [self, type, value] { self->set_option_i(type, value); }));
  }
  // 17 says the option is queued; the lower socket's own answer is not passed back.
  return rc == 0 ? 17 : rc;
}

void async_socket_mt::set_option_i(int type, void* value) {
  if (m_lower) m_lower->set_option(type, value);
}

int async_socket_mt::get_option(int type, void** out) {
  if (!out) return 2;
  switch (type) {
    case opt_local_ctx:
      *out = m_local.get();
      return 0;
    case opt_remote_ctx:
      *out = m_remote.get();
      return 0;
    case opt_owner_thread:
      *out = m_caller;
      return 0;
    case opt_send_backlog: {
      // Armed before the counters are read. If the network thread empties them in between, it sees
      // the watch and posts on_send; armed afterwards, that moment could be missed.
      m_unsent_watch = true;
      // Bytes on their way to the network thread plus bytes held in its cache: 300 and 700 give
      // 1000.
      const uint32_t unsent = m_transit.load() + m_cache_bytes.load();
      if (unsent == 0) m_unsent_watch = false;
      *out = reinterpret_cast<void*>(uintptr_t{unsent});
      return 0;
    }
    case opt_network_thread:
      *out = m_network;
      return 0;
    case opt_rtt:
      *reinterpret_cast<uint32_t*>(out) = m_rtt.load();
      return 0;
    case opt_connecting:
      *reinterpret_cast<uint8_t*>(out) = 0;
      return 0;
    default:
      break;
  }
  // Other options need an immediate answer from the lower socket, which only the network thread
  // may ask.
  if (thread_wrapper_t::current() != m_network) return 12;
  return m_lower ? m_lower->get_option(type, out) : 9;
}

void async_socket_mt::on_connect_ex_i(int result, thread_wrapper_t* thread, socket_ctx_t* remote) {
  if (!m_sink) return;
  int32_t st = m_status.load();
  // Drops a late result, such as a success after the timeout. It also means that changing the peer
  // of a connected datagram socket brings no second on_connect.
  if (st == st_connected || (m_type.load() == role_client && st != st_connecting)) return;
  ref_ptr_t<async_socket_mt> self(this);
  if (m_type.load() == role_client) drop_connect_state_owner();
  // The callback may call close, which empties m_sink; the local copy keeps the sink valid.
  sink_ptr_t sink = m_sink;
  if (result != 0) {
    // Set before the callback, so sends made from inside it are refused.
    m_status = st_closed;
    sink->on_connect(result, this, thread ? thread : m_network);
    close(result);
    return;
  }
  m_status = st_connected;
  if (remote) m_remote = remote;
  if (m_secondary && m_remote && has_all(m_remote->m_flags, ctx_multi)) {
    // One sub-connection of a MULTI client: it joins the multi server of its session.
    multi_server_t::join(this, m_remote.get(), sink.get(), m_network);
    // The sink gets no on_connect from here; the sub-connection is in the hands of the multi
    // server.
    return;
  }
  sink->on_connect(0, this, m_network);
}

void async_socket_mt::on_data_indicate_i(msg_db_t* data, socket_ctx_t* from) {
  // Measured before the sink sees the chain, so that the amount subtracted equals the amount added
  // in on_data_indicate.
  const uint32_t n = footprint(data);
  int32_t st = m_status.load();
  if ((st == st_connecting || st == st_connected) && m_sink) {
    sink_ptr_t sink = m_sink;
    ref_ptr_t<async_socket_mt> self(this);
    sink->on_data_indicate(data, this, from);
  } else if (m_dropped++ == 0) {
    // Logged for the first dropped chain only, so a late burst does not fill the log.
    NET_LOG(log_info)
        << "async_socket_mt::on_data_indicate_i, socket already has been closed, drop the data"
        << ", m_status = " << st << ", m_sink = " << log_ptr(m_sink.get()) << ", this = " << log_ptr(this);
  }
  data->release();
  // fetch_sub returns the old value, so n is taken off again for the test: 9000 in flight and n =
  // 4096 compare 4904 with the low mark. The flag allows one resume message at a time.
  if (m_inflight.fetch_sub(n) - n < low_water() && m_read_paused.load() &&
      !m_resume_posted.exchange(true)) {
    ref_ptr_t<async_socket_mt> self(this);
    // If the post fails the flag is cleared, so the next delivered chain can ask again.
    if (post_down(make_msg(msg_set_opt, [self] { self->resume_read_i(); })) != 0)
      m_resume_posted = false;
  }
}

void async_socket_mt::on_send_i(int code) {
  int32_t st = m_status.load();
  ref_ptr_t<async_socket_mt> self(this);
  // Code 509 also passes before the connection is up; other codes wait for the connected state.
  if ((st == st_connecting || st == st_connected || st == st_resolved) && m_sink &&
      (code == 509 || st == st_connected)) {
    sink_ptr_t sink = m_sink;
    sink->on_send(code, this);
  }
}

void async_socket_mt::on_close_i(int reason) {
  ref_ptr_t<async_socket_mt> self(this);
  int32_t st = m_status.load();
  sink_ptr_t sink = m_sink;
  if (st == st_connected) {
    if (sink) sink->on_close(reason, this);
    // Tears down what is left on the network thread, even if the sink did not call close itself.
    close(0);
  } else if (st == st_connecting && sink) {
    // The sink has not heard of a connection yet, so a close in this phase is reported as a failed
    // connect.
    sink->on_connect(reason, this, m_caller);
  }
}

// ---- network thread -------------------------------------------------------------------

void async_socket_mt::connect_i(socket_ctx_t* remote, proxy_ctx_t* proxy) {
  WDN_CHECK_THREAD(m_network->thread_id(), "async_socket_mt::connect_i");
  NET_LOG(log_info) << "async_socket_mt::connect_i remote_ctx = " << log_ptr(remote)
                    << ", m_type = " << m_type.load() << ", this = " << log_ptr(this);
  // The owner may have closed while this message was in the queue.
  if (m_status.load() == st_closed) return;
  // An existing datagram socket only gets a new peer; no connector is started.
  if (m_lower && !(m_local->m_flags & ctx_tcp)) {
    int rc = m_lower->set_option(opt_set_remote, remote);
    on_connect_ex(rc, rc == 0 ? m_lower.get() : nullptr, m_network, remote);
    return;
  }
  // Attempts from an earlier connect are stopped first, so that their results cannot arrive for
  // this one.
  if (m_connector) m_connector->cancel();
  if (m_connector2) m_connector2->cancel();
  connector_adaptor_t adaptor(this, m_network, m_caller);
  int rc = adaptor.connect(this, m_connector, remote, proxy, m_connector2);
  // Waiting for proxy authentication is not a failure: nothing is reported and the connect stays
  // open.
  if (rc == 804) {
    NET_LOG(log_info) << "async_socket_mt::connect_i proxy need pending on authentication, this = "
                      << log_ptr(this);
  } else if (rc != 0) {
    NET_LOG(log_error) << "async_socket_mt::connect_i failed, rv = " << rc
                       << ", this = " << log_ptr(this);
    // A failure at once takes the same way as a later one, so the owner hears both alike.
    on_connect_ex(rc, nullptr, m_network, remote);
  }
}

void async_socket_mt::listen_i(int backlog) {
  WDN_CHECK_THREAD(m_network->thread_id(), "async_socket_mt::listen_i");
  // A close that ran before this message has already removed the adaptor.
  if (!m_adaptor) return;
  int rc = m_adaptor->listen(backlog);
  if (rc != 0) {
    NET_LOG(log_error) << "async_socket_mt::listen_i failed, rv = " << rc
                       << ", this = " << log_ptr(this);
    // Back to the initial state, so that the owner may listen again after the failure.
    m_type = role_none;
    m_status = st_idle;
    m_adaptor->close(rc);
    m_adaptor = nullptr;
    on_connect_ex(ev_listen_failed, nullptr, m_network, nullptr);
    return;
  }
  if (m_local->m_flags & ctx_rlb) {
    svr_socket_container_st::for_this_thread()->inc_count();
    // Remembers that this socket was counted, so close_i lowers the count exactly once.
    m_listener_counted = true;
  }
}

// May run more than once, since the owner can close again; each member is emptied as it is closed,
// which makes a second run harmless.
void async_socket_mt::close_i(int) {
  WDN_CHECK_THREAD(m_network->thread_id(), "async_socket_mt::close_i");
  ref_ptr_t<async_socket_mt> self(this);
  clear_cache();
  if (m_connector) m_connector->cancel();
  if (m_connector2) m_connector2->cancel();
  m_connector = nullptr;
  m_connector2 = nullptr;
  socket_ptr_t lower = m_lower;
  // Emptied before the close, so anything that calls back during it finds no lower socket.
  m_lower = nullptr;
  if (lower) {
    // The sink is detached first, so the lower socket does not report its own close back up.
    lower->set_sink(nullptr);
    lower->close(0);
  }
  if (m_adaptor) {
    m_adaptor->close(0);
    m_adaptor = nullptr;
  }
  if (m_listener_counted) {
    auto* c = svr_socket_container_st::for_this_thread();
    c->dec_count();
    // The last listener on this thread takes the per-thread container with it.
    if (c->is_empty()) svr_socket_container_st::destroy_for_this_thread();
    m_listener_counted = false;
  }
  // The socket dies on its owner thread: the timer lets go of the network thread's wheel here.
  m_overflow_timer.unbind();
  m_overflow_timer_on = false;
  // The owner has closed, so events still waiting for room in its queue are dropped.
  for (msg_it* m : m_overflow) m->release();
  m_overflow.clear();
  release_items(m_up);
}

void async_socket_mt::on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                                    socket_ctx_t* remote) {
  NET_LOG(log_info) << "async_socket_mt::on_connect_ex, reason = " << result
                    << ", socket = " << log_ptr(socket) << ", from_thr = " << log_ptr(thread)
                    << ", m_status = " << m_status.load() << ", remote_ctx = " << log_ptr(remote)
                    << ", this = " << log_ptr(this);
  // The connector that reported is done; its last reference goes here, on its own thread.
  m_connector = nullptr;
  m_connector2 = nullptr;
  if (result != 0) {
    if (socket) socket->close(result);
    m_lower = nullptr;
  } else {
    // An accepted socket takes its contexts from the lower socket; a client already has its own
    // from connect.
    if (m_type.load() != role_client && socket) {
      void* local = nullptr;
      if (socket->get_option(opt_local_ctx, &local) == 0 && local)
        m_local = static_cast<socket_ctx_t*>(local);
      m_remote = remote;
      uint8_t copy = 0;
      void* out = nullptr;
      if (socket->get_option(opt_copy_before_send, &out) == 0)
        copy = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(out));
      m_copy_before_send = copy != 0;
    }
    // Stored before the closed test below, so a close_i that runs later finds this socket and
    // closes it.
    if (socket) m_lower = socket;
  }
  if (m_status.load() == st_closed) {
    NET_LOG(log_info) << "async_socket_mt::on_connect_ex the socket already has been closed by "
                         "upper layer, this = "
                      << log_ptr(this);
    return;
  }
  ref_ptr_t<async_socket_mt> self(this);
  ref_ptr_t<socket_ctx_t> r(remote);
  post_up(make_msg(msg_on_connect,
                   [self, result, thread, r] { self->on_connect_ex_i(result, thread, r.get()); }));
}

int async_socket_mt::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t* from) {
  // The owner half may drop its sink at any time; the network half looks at the status only.
  if (m_status.load() == st_closed) return 999;
  // The chain stays the lower socket's, so the batch keeps a duplicate.
  msg_db_t* dup = data->duplicate();
  if (!dup) return 1;
  m_inflight.fetch_add(footprint(dup));
  // Released once the batch has delivered the item, or with the batch if it never runs.
  if (from) from->add_ref();
  m_up.push_back({dup, from});
  // The same scheme as in send_post: the first item posts the flush, and the flag keeps a second
  // message away.
  if (m_up.size() == 1 && !m_up_flush_posted) {
    // Handed up once this thread has run the events at hand (the rest of this read, the other
    // sockets that were ready).
    ref_ptr_t<async_socket_mt> self(this);
    msg_it* m = make_msg(msg_on_data, [self] {
      self->m_up_flush_posted = false;
      self->flush_up();
    });
    if (m && m_network->post_to_queue(m) == 0)
      m_up_flush_posted = true;
    else if (m)
      m->release();
  }
  if (!m_up_flush_posted || m_up.size() >= batch_max_items) flush_up();
  // Runs after the bytes were counted, so the read that crosses the limit also pauses the socket.
  update_read_pause();
  return 0;
}

void async_socket_mt::flush_up() {
  if (m_up.empty()) return;
  auto* m = new (std::nothrow) data_batch_msg_t(this, std::move(m_up));
  if (!m) return;  // kept for the next hand-over
  m_up.clear();
  post_up_now(m);
}

void async_socket_mt::on_send(int code, async_socket_it*) {
  if (m_status.load() == st_closed) return;
  if (code != 509) {
    // Room below goes to the cached sends first. While some remain, send_post would still answer
    // 11, so the owner is not told; codes 509 and 510 go up regardless.
    int rc = flush_cache();
    if (rc != 0 && code != 510) return;
  }
  ref_ptr_t<async_socket_mt> self(this);
  post_up(make_msg(msg_on_send, [self, code] { self->on_send_i(code); }));
}

void async_socket_mt::on_close(int reason, async_socket_it*) {
  NET_LOG(log_info) << "async_socket_mt::on_close reason = " << reason
                    << ", m_status = " << m_status.load() << ", this = " << log_ptr(this);
  ref_ptr_t<async_socket_mt> self(this);
  socket_ptr_t lower = m_lower;
  // From now on send_i finds no lower socket and drops what still arrives.
  m_lower = nullptr;
  if (lower) {
    lower->set_sink(nullptr);
    lower->close(reason);
  }
  // post_up flushes the gathered data first, so the owner receives it before the close.
  post_up(make_msg(msg_on_close, [self, reason] { self->on_close_i(reason); }));
}

// Data gathered so far goes first; otherwise a close or send event would overtake bytes received
// before it.
void async_socket_mt::post_up(msg_it* msg) {
  flush_up();
  post_up_now(msg);
}

void async_socket_mt::post_up_now(msg_it* msg) {
  if (!msg) return;
  // Once something waits in the overflow, newer events must queue behind it, even if the owner's
  // queue has room again.
  if (m_overflow.empty()) {
    int rc = m_caller->post(msg, nullptr);
    if (rc == 0) return;
    if (rc != 3) {
      // The owner thread is gone: nobody is left to tell.
      msg->release();
      return;
    }
  }
  // The owner is behind: keep the event here, in order, and stop reading until it catches up.
  m_overflow.push_back(msg);
  // One timer serves the whole overflow; if scheduling fails, the next event that overflows tries
  // again.
  if (!m_overflow_timer_on &&
      m_overflow_timer.schedule(static_cast<timer_sink_it*>(this), overflow_retry_ms, 0, true) == 0)
    m_overflow_timer_on = true;
  update_read_pause();
}

void async_socket_mt::drain_overflow() {
  ref_ptr_t<async_socket_mt> self(this);
  while (!m_overflow.empty()) {
    int rc = m_caller->post(m_overflow.front(), nullptr);
    // Still full: the rest stays in order for the next tick.
    if (rc == 3) return;
    // The owner thread is gone, so the message is released and the loop goes on to empty the
    // overflow.
    if (rc != 0) m_overflow.front()->release();
    m_overflow.pop_front();
  }
  m_overflow_timer.cancel();
  m_overflow_timer_on = false;
  // An empty overflow removes one of the reasons for the pause, so reading may resume.
  update_read_pause();
}

void async_socket_mt::resume_read_i() {
  // Cleared before the check, so the owner can post a new request if reading stops again.
  m_resume_posted = false;
  update_read_pause();
}

void async_socket_mt::update_read_pause() {
  for (;;) {
    // Reading stops for any of three reasons: events in the overflow, too many bytes not yet
    // consumed by the owner, or a hold set by the owner.
    bool want =
        !m_overflow.empty() || m_inflight.load() > m_inflight_high.load() || m_owner_hold.load();
    if (want == m_read_paused.load()) return;
    // The owner asks for a resume only when it sees this flag. Had it drained everything just
    // before, no request would come, which is why the test below repeats the loop.
    m_read_paused = want;
    if (m_lower) m_lower->set_option(opt_pause_read, want ? this : nullptr);
    // The owner may have drained everything between our test and the flag: look again.
    if (want && m_overflow.empty() && m_inflight.load() < low_water() && !m_owner_hold.load())
      continue;
    return;
  }
}

void async_socket_mt::send_i(msg_db_t* chain, postpone_it* hook) {
  WDN_CHECK_THREAD(m_network->thread_id(), "async_socket_mt::send_i");
  // Done on every path, including the drops below, because send_post counted the bytes.
  m_transit.fetch_sub(chain->length());
  if (!m_lower) {
    postpone_it::dispose(hook);
    chain->release();
    // Dropped bytes also count as gone for an owner waiting on its send backlog.
    cache_changed();
    return;
  }
  if (m_copy_before_send) {
    msg_db_t* copy = chain->deep_copy();
    chain->release();
    if (!copy) {
      postpone_it::dispose(hook);
      return;
    }
    chain = copy;
  }
  // Older sends are waiting, so this one goes behind them rather than overtaking.
  if (!m_cache.empty()) {
    m_cache_held += chain->length();
    m_cache.push_back({hook, chain});
    cache_changed();
    return;
  }
  // In: the length offered. Out: the length taken, when the answer is 11.
  m_send_param.m_send_len = chain->length();
  int rc = m_lower->send_post(chain, hook, &m_send_param);
  switch (rc) {
    case 0:
      chain->release();
      break;
    case 11:
      // Partly taken: of 1000 bytes with 300 taken, 700 stay cached. The hook went with the first
      // part, so the rest is cached without one.
      chain->consume(m_send_param.m_send_len);
      msg_db_t::drop_empty(chain);
      if (chain) {
        m_cache_held += chain->length();
        m_cache.push_back({nullptr, chain});
      }
      break;
    // Nothing was taken: the whole chain waits together with its hook.
    case 17:
      m_cache_held += chain->length();
      m_cache.push_back({hook, chain});
      break;
    default:
      // Taken (0), kept by a reliable layer as its own duplicate (19), or refused.
      chain->release();
      break;
  }
  cache_changed();
}

void async_socket_mt::cache_changed() {
  // Publishes the cache size for the owner, whose send_post refuses data while it is not 0.
  m_cache_count.store(static_cast<uint32_t>(m_cache.size()), std::memory_order_release);
  m_cache_bytes.store(m_cache_held);
  // Bytes still in transit count as unsent too. The exchange disarms the watch, so each request
  // brings one on_send.
  if (m_cache_held == 0 && m_transit.load() == 0 && m_unsent_watch.exchange(false)) {
    ref_ptr_t<async_socket_mt> self(this);
    post_up(make_msg(msg_on_send, [self] { self->on_send_i(0); }));
  }
}

// Sends the cache in order until the lower socket stops taking. Returns 0 once it is empty, 6
// without a lower socket, else 11.
int async_socket_mt::flush_cache() {
  if (!m_lower) return 6;
  int rc = 0;
  while (!m_cache.empty()) {
    cache_entry_t& e = m_cache.front();
    const uint32_t len = e.chain->length();
    m_send_param.m_send_len = len;
    int r = m_lower->send_post(e.chain, e.hook, &m_send_param);
    e.hook = nullptr;
    if (r == 11 || r == 17) {
      if (r == 11) {
        // Limited to len so the unsigned total cannot wrap: with 1500 held and 400 of a 1000-byte
        // chain taken, 1100 remain.
        m_cache_held -= std::min(m_send_param.m_send_len, len);
        e.chain->consume(m_send_param.m_send_len);
        msg_db_t::drop_empty(e.chain);
        if (!e.chain) m_cache.pop_front();
      }
      rc = 11;
      break;
    }
    // Any other answer finishes this entry, taken or refused, so one refused chain does not block
    // those behind it.
    m_cache_held -= len;
    e.chain->release();
    m_cache.pop_front();
  }
  cache_changed();
  // A partial answer that used up the last chain leaves the cache empty and counts as 0.
  return m_cache.empty() ? 0 : rc ? rc : 11;
}

void async_socket_mt::clear_cache() {
  for (auto& e : m_cache) {
    // The data was never fully taken, so a hook still attached is disposed of without being run.
    postpone_it::dispose(e.hook);
    msg_db_t::release_ptr(e.chain);
  }
  m_cache.clear();
  m_cache_held = 0;
  // Publishes the zero, so that send_post no longer answers 11 because of these chains.
  cache_changed();
}

}  // namespace wdn
