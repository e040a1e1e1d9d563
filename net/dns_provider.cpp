/*
 * Resolves host names on a small pool of threads and keeps the answers in a cache for a limited
 * time. async_resolve() answers from the cache or gives a copy of the context to an idle thread, a
 * new thread or the queue; the resolver thread runs sync_resolve() and posts the result to the
 * asking thread's observer. After each request the thread calls next_request() to take queued work
 * or go idle. One lock guards the cache, queue, thread lists and settings, and lookups run without
 * it because they can block.
 */
#include "net/dns_provider.h"

#include <netdb.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "net/async_socket.h"
#include "net/net_log.h"
#include "net/net_msg.h"

namespace wdn {

// Its address, not its text, is what notify() receives as the tag.
const char dns_provider_tag[] = "dns_provider";

namespace {

// Host names compare without regard to case. The sizes are checked first because strcasecmp()
// stops at an embedded zero byte.
bool same_host_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Runs a lookup on a resolver thread.
class dns_resolve_msg : public msg_it {
 public:
  dns_resolve_msg(dns_provider_t* provider, dns_provider_t::request_t req)
      : msg_it(msg_dns_resolve, 0), m_provider(provider), m_req(std::move(req)) {}
  void run() override {
    if (!m_provider) return;
    m_provider->async_resolve_i(m_req.ctx.get(), m_req.listener.get(), m_req.observer.get());
    // Drop what this request held before the thread may take the next one.
    m_req = dns_provider_t::request_t{};
    // The thread fetches its own next work, so a queued request needs no other thread to start it.
    m_provider->next_request(thread_wrapper_t::current());
  }

 private:
  dns_provider_t* m_provider;
  dns_provider_t::request_t m_req;
};

// Carries the answer to the asking thread.
class dns_observer_msg : public msg_it {
 public:
  // The resolver's thread id is not needed once the answer is on its way.
  dns_observer_msg(socket_ctx_t* ctx, observer_it* observer, uint32_t /*resolver_tid*/)
      : msg_it(msg_dns_observer, 0), m_ctx(ctx), m_observer(observer) {}
  void run() override {
    if (!m_observer.get()) return;
    // Checked on the asking thread, so an observer gone stale while the answer was on its way is
    // not called.
    if (m_observer->is_stale()) {
      NET_LOG(log_info) << "dns_observer_msg::on_message , m_observer.get() = "
                        << log_ptr(m_observer.get()) << "has been canceled, this = " << log_ptr(this);
      return;
    }
    // A null context tells the observer that the lookup failed.
    m_observer->notify(reinterpret_cast<uintptr_t>(dns_provider_tag),
                       reinterpret_cast<uintptr_t>(m_ctx.get()));
  }

 private:
  ref_ptr_t<socket_ctx_t> m_ctx;
  ref_auto_ptr<observer_it> m_observer;
};

class dns_clear_msg_t : public msg_it {
 public:
  dns_clear_msg_t() : msg_it(msg_dns_clear, 0) {}
  void run() override {
    if (dns_provider_t* p = dns_provider_t::instance()) p->clear();
  }
};

int dns_system_lookup(const std::string& host, std::vector<dns_entry_t>& out) {
  addrinfo hints{};
  // One entry per address: without a socket type every address comes once per type.
  hints.ai_socktype = SOCK_STREAM;
  // getaddrinfo() gives the canonical name with the first address only; for the others
  // sync_resolve() falls back to the host name.
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    dns_entry_t e;
    // Bounded by both sizes, so a longer address cannot write past the entry.
    std::memcpy(&e.addr, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof e.addr));
    if (a->ai_canonname) e.canon_name = a->ai_canonname;
    out.push_back(std::move(e));
  }
  ::freeaddrinfo(res);
  return 0;
}

dns_provider_t::dns_provider_t() = default;

dns_provider_t::~dns_provider_t() {
  std::vector<ref_ptr_t<thread_wrapper_t>> threads;
  {
    // The threads are moved out under the lock but stopped after it is released, since one of them
    // may need the lock in next_request() to finish.
    scoped_lock_t g(m_lock);
    m_stopped = true;
    m_queue.clear();
    m_idle.clear();
    m_cache.clear();
    threads.swap(m_threads);
  }
  for (auto& t : threads)
    if (!t->is_stopped()) t->stop();
}

dns_provider_t* dns_provider_t::instance() {
  return process_instance_t<dns_provider_t>::instance();
}

void dns_provider_t::release_instance() { process_instance_t<dns_provider_t>::release(); }

dns_provider_t* dns_provider_t::existing() {
  return process_instance_t<dns_provider_t>::existing();
}

void dns_provider_t::set_lookup(dns_lookup_fn fn) {
  scoped_lock_t g(m_lock);
  m_lookup = std::move(fn);
}

void dns_provider_t::set_cache_time(uint32_t ms) {
  scoped_lock_t g(m_lock);
  m_cache_time = ms;
}

size_t dns_provider_t::cache_size() {
  scoped_lock_t g(m_lock);
  return m_cache.size();
}
size_t dns_provider_t::thread_count() {
  scoped_lock_t g(m_lock);
  return m_threads.size();
}
size_t dns_provider_t::idle_count() {
  scoped_lock_t g(m_lock);
  return m_idle.size();
}
size_t dns_provider_t::queued_count() {
  scoped_lock_t g(m_lock);
  return m_queue.size();
}

// Returns 0 when the cache filled ctx at once, with no call to the observer. 17 means that the
// answer will come to the observer on the calling thread, which therefore needs a message queue of
// its own; without one the result is 9.
int dns_provider_t::async_resolve(socket_ctx_t* ctx, observer_it* observer) {
  NET_LOG(log_info) << "dns_provider_t::async_resolve , ctx = " << (ctx ? ctx->dump() : "NULL")
                    << ", observer = " << log_ptr(observer) << ", this = " << log_ptr(this);
  if (!ctx) return 2;
  timer_work();
  if (find_cached(ctx) == 0) return 0;
  thread_wrapper_t* caller = thread_wrapper_t::current();
  if (!caller) return 9;
  // The lookup fills a copy: ctx stays the caller's thread's alone.
  socket_ctx_t* copy = ctx->clone_chain();
  if (!copy) return 1;
  request_t req;
  req.ctx = copy;
  // The request holds its own reference by now, so the one from cloning is given up.
  copy->release();
  req.listener = caller;
  req.observer = observer;

  scoped_lock_t g(m_lock);
  if (m_stopped) return 9;
  thread_wrapper_t* target = nullptr;
  // An idle thread is preferred, then a new one up to max_threads. The request is queued when
  // neither is to be had.
  if (!m_idle.empty()) {
    target = m_idle.back();
    m_idle.pop_back();
  } else if (m_threads.size() < max_threads) {
    target =
        thread_mgr_t::instance()->create_thread(thread_kind_dns, 0x1000002, 0, true, "vexo.dns", 0);
    if (target) m_threads.emplace_back(target);
  }
  if (!target) {
    m_queue.push_back(std::move(req));
    return 17;
  }
  if (post_request(target, std::move(req)) != 0) {
    NET_LOG(log_error) << "dns_provider_t::async_resolve failed to post, this = " << log_ptr(this);
    return 9;
  }
  return 17;
}

// Both callers hold m_lock, so this must not take it.
int dns_provider_t::post_request(thread_wrapper_t* thread, request_t req) {
  auto* m = new (std::nothrow) dns_resolve_msg(this, std::move(req));
  if (!m) return 1;
  if (thread->post_to_queue(m) != 0) {
    m->release();
    return 3;
  }
  return 0;
}

void dns_provider_t::next_request(thread_wrapper_t* self) {
  if (!self) return;
  // The queue check and the parking as idle happen under one lock, so async_resolve() cannot queue
  // a request in between and leave it waiting beside an idle thread.
  scoped_lock_t g(m_lock);
  if (m_stopped) return;
  while (!m_queue.empty()) {
    request_t req = m_queue.front();
    m_queue.pop_front();
    if (post_request(self, std::move(req)) == 0) return;
  }
  m_idle.push_back(self);
}

int dns_provider_t::async_resolve_i(socket_ctx_t* ctx, thread_wrapper_t* listener,
                                    observer_it* observer) {
  NET_LOG(log_info) << "dns_provider_t::async_resolve_i, ctx = " << log_ptr(ctx)
                    << ", listener = " << log_ptr(listener) << ", observer = " << log_ptr(observer)
                    << ", this = " << log_ptr(this);
  if (!ctx) return 2;
  // Looks in the cache again, because another thread may have resolved the same host while this
  // request waited.
  int rv = find_cached(ctx) == 0 ? 0 : sync_resolve(ctx);
  uint32_t tid = thread_wrapper_t::current() ? thread_wrapper_t::current()->thread_id() : 0;
  if (listener && observer) {
    // On failure the observer is still told, with a null context, so the asking side does not wait
    // forever.
    auto* m = new (std::nothrow) dns_observer_msg(rv == 0 ? ctx : nullptr, observer, tid);
    if (m && listener->post_to_queue(m) != 0) m->release();
  }
  if (rv != 0) {
    NET_LOG(log_error) << "dns_provider_t::async_resolve_i, ctx->m_host = " << ctx->m_host
                       << ", rv = " << rv << ", get_last_errno() = " << errno
                       << ", this = " << log_ptr(this);
    return dns_lookup_failed;
  }
  return 0;
}

// Blocks the calling thread for the lookup. The first address goes into ctx itself and each
// further distinct one into a new context added as its peer, so a host with three addresses gives
// a chain of three.
int dns_provider_t::sync_resolve(socket_ctx_t* ctx) {
  if (!ctx) return 2;
  ref_ptr_t<socket_ctx_t> hold(ctx);
  timer_work();
  if (find_cached(ctx) == 0) return 0;
  ticks_t start;
  dns_lookup_fn lookup;
  {
    scoped_lock_t g(m_lock);
    // Copied so that the lookup runs without the lock; holding it would stall every other user of
    // the provider.
    lookup = m_lookup;
  }
  std::vector<dns_entry_t> entries;
  int rv = lookup ? lookup(ctx->m_host, entries) : dns_system_lookup(ctx->m_host, entries);
  if (rv != 0) {
    NET_LOG(log_error) << "dns_provider_t::sync_resolve failed, errno = " << errno
                       << ", rv = " << rv << ", this = " << log_ptr(this);
    return dns_lookup_failed;
  }
  if (entries.empty()) return dns_lookup_failed;
  auto fill = [](socket_ctx_t* c, const dns_entry_t& e) {
    const bool v4 = e.addr.sa.sa_family == AF_INET;
    // The lookup returns addresses without a port, so the context's own port is written into the
    // address.
    const uint16_t port = c->m_port;
    c->m_family = v4 ? AF_INET : AF_INET6;
    c->m_addr_ver = v4 ? 1 : 2;
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
    c->m_addr_len = v4 ? 16 : 28;
    c->m_canon_name = e.canon_name.empty() ? c->m_host : e.canon_name;
    c->m_resolved = true;
    std::memset(&c->m_addr, 0, sizeof c->m_addr);
    if (v4) {
      c->m_addr.v4.sin_family = AF_INET;
      c->m_addr.v4.sin_addr = e.addr.v4.sin_addr;
      c->m_addr.v4.sin_port = htons(port);
    } else {
      c->m_addr.v6.sin6_family = AF_INET6;
      c->m_addr.v6.sin6_addr = e.addr.v6.sin6_addr;
      c->m_addr.v6.sin6_scope_id = e.addr.v6.sin6_scope_id;
      c->m_addr.v6.sin6_port = htons(port);
    }
  };
  fill(ctx, entries[0]);
  for (size_t i = 1; i < entries.size(); ++i) {
    socket_ctx_t* next = create_socket_ctx(ctx->m_url.c_str(), ctx->m_sock_opts, ctx->m_retries,
                                           ctx->m_connect_data);
    if (!next) continue;
    // Must come before fill(), which reads the port from the context it fills.
    next->m_port = ctx->m_port;
    fill(next, entries[i]);
    if (next->is_avaialbe(ctx)) {
      NET_LOG(log_warning) << "dns_provider_t::sync_resolve duplicate item, ctx = " << ctx->dump()
                           << ", cursor_ctx = " << next->dump() << ", this = " << log_ptr(this);
    } else {
      ctx->add_peer(next);
    }
    // Gives up the reference from creation, for added and duplicate contexts alike.
    next->release();
  }
  NET_LOG(log_info) << "dns_provider_t::sync_resolve used = " << start.elapsed() << ctx->dump()
                    << ", this = " << log_ptr(this);
  // Done last, because the cache copies the chain as it stands at this moment.
  add_to_cache(ctx);
  return 0;
}

// Stores a clone, so later changes to the caller's chain do not reach the cache. New entries go to
// the back and the oldest leave from the front once there are more than max_cached_hosts.
void dns_provider_t::add_to_cache(socket_ctx_t* ctx) {
  socket_ctx_t* copy = ctx->clone_chain();
  if (!copy) return;
  scoped_lock_t g(m_lock);
  m_cache.emplace_back(ticks_t(), ref_ptr_t<socket_ctx_t>(copy));
  copy->release();
  while (m_cache.size() > max_cached_hosts) m_cache.pop_front();
}

// Returns 0 on a hit and 5 on a miss. Only the host name is compared, so an answer stored for port
// 80 also serves a request for port 443.
int dns_provider_t::find_cached(socket_ctx_t* ctx) {
  if (!ctx) return 2;
  scoped_lock_t g(m_lock);
  for (auto& e : m_cache) {
    socket_ctx_t* c = e.second.get();
    if (!c->m_resolved) continue;
    if (c == ctx) return 0;
    if (same_host_text(c->m_host, ctx->m_host)) {
      ctx->merge_resolved(c);
      return 0;
    }
  }
  return 5;
}

// Runs at the start of each resolve and not from a timer, so old entries can stay until the next
// request. With a cache time of 1000 ms an entry aged 999 stays and one aged 1000 goes.
void dns_provider_t::timer_work() {
  scoped_lock_t g(m_lock);
  for (auto it = m_cache.begin(); it != m_cache.end();) {
    uint32_t age = it->first.elapsed();
    if (it->second->m_resolved && age >= m_cache_time) {
      NET_LOG(log_info) << "dns_provider_t::timer_work release dns item , it->second->m_host = "
                        << it->second->m_host << ":" << it->second->get_display_addr()
                        << ", cached:" << age << "ms, this = " << log_ptr(this);
      it = m_cache.erase(it);
    } else {
      ++it;
    }
  }
}

void dns_provider_t::stop() {
  std::vector<ref_ptr_t<thread_wrapper_t>> threads;
  {
    scoped_lock_t g(m_lock);
    m_queue.clear();
    // A copy, so the lock is free while messages are sent: running requests and the clear message
    // take it themselves.
    threads = m_threads;
  }
  // Each thread runs what it already holds before the clear message.
  for (auto& t : threads) {
    if (t->is_stopped()) continue;
    auto* m = new (std::nothrow) dns_clear_msg_t;
    if (m && t->send_to_queue(m) != 0) m->release();
  }
  // Clears the cache even when there is no thread to run the message.
  clear();
}

void dns_provider_t::clear() {
  scoped_lock_t g(m_lock);
  m_cache.clear();
}

// The waiter is made at the first call and reused, so the callback passed with later calls is not
// used. pending goes up only for a lookup still under way, not for a cache hit or an error.
int resolve_for_connect(socket_ctx_t* remote, ref_ptr_t<dns_waiter_t>& waiter,
                        dns_waiter_t::callback_t on_resolved, int& pending) {
  dns_provider_t* dns = dns_provider_t::instance();
  if (!waiter) waiter = new (std::nothrow) dns_waiter_t(std::move(on_resolved));
  const int rc = dns && waiter ? dns->async_resolve(remote, waiter.get()) : 9;
  if (rc == sock_pending) ++pending;
  return rc;
}

}  // namespace wdn
