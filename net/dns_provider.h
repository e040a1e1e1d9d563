#pragma once
// Host names to addresses. Lookups run on "vexo.dns" resolver threads (at most max_threads at
// once, further requests wait in a queue); the answer comes back to the asking thread as a
// message to its observer. Answers stay cached by host name (case-insensitive) for a while.
//
// Threads: async_resolve runs on any wdn thread; lookups on resolver threads; the observer is
// called on the asking thread. The thread lists, the queue and the cache are guarded by m_lock,
// a plain lock: nothing called under it comes back here; the platform lookup runs outside it.
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/util/observer.h"
#include "net/net_base.h"
#include "net/socket_ctx.h"

namespace wdn {

// The tag an observer's notify gets with the resolved context (null on failure) as value.
extern const char dns_provider_tag[];

enum : int { dns_lookup_failed = 504 };

struct dns_entry_t {
  sock_addr_t addr{};
  std::string canon_name;
};
// A platform lookup: 0 with the addresses in the platform's order, else its error code.
using dns_lookup_fn = std::function<int(const std::string& host, std::vector<dns_entry_t>& out)>;
int dns_system_lookup(const std::string& host, std::vector<dns_entry_t>& out);

// The observer a socket hands to async_resolve: forwards the answer to a callback on the
// asking thread until cancelled (cancel also stops a notification already on its way).
class dns_waiter_t : public observer_it {
 public:
  using callback_t = std::function<void(socket_ctx_t* resolved)>;
  explicit dns_waiter_t(callback_t cb) : observer_it(0), m_cb(std::move(cb)) {}
  void notify(uintptr_t, uintptr_t value) override {
    if (is_stale() || !m_cb) return;
    callback_t cb = m_cb;  // the callback may cancel this waiter
    cb(reinterpret_cast<socket_ctx_t*>(value));
  }
  void cancel() {
    mark_stale();
    m_cb = nullptr;
  }

 private:
  callback_t m_cb;
};

// The lookup a connect starts before it can connect: makes the socket's waiter on first use,
// asks the resolver and counts an answer still to come in `pending`. Answers 0 when the
// address is known now, the pending code, or an error.
int resolve_for_connect(socket_ctx_t* remote, ref_ptr_t<dns_waiter_t>& waiter,
                        dns_waiter_t::callback_t on_resolved, int& pending);

class dns_provider_t : public timer_sink_it {
 public:
  static constexpr size_t max_threads = 8;
  static constexpr size_t max_cached_hosts = 256;

  dns_provider_t();
  ~dns_provider_t() override;

  // Null once released until the library starts again.
  static dns_provider_t* instance();
  static void release_instance();
  // The instance when one exists (never creates it).
  static dns_provider_t* existing();

  // 2: null ctx. 0: answered from the cache, ctx filled, no notification. 9: the calling
  // thread is no wdn thread. 17: queued; the observer is told on the calling thread with a
  // resolved copy of ctx (ctx itself is left alone), or null when the lookup fails.
  int async_resolve(socket_ctx_t* ctx, observer_it* observer);
  // 2: null ctx. 0: ctx resolved. 504: the lookup failed or found nothing (nothing cached).
  int sync_resolve(socket_ctx_t* ctx);
  // 2: null ctx. 0: a cached chain for ctx's host was merged into ctx. 5: none.
  int find_cached(socket_ctx_t* ctx);
  // Drops cache entries older than the cache time.
  void timer_work();
  void on_timer(timer_it*) override { timer_work(); }
  // Lets queued lookups finish or drop, then empties the cache.
  void stop();
  void clear();
  void set_cache_time(uint32_t ms);

  // Tests: replaces the platform lookup (null restores it).
  void set_lookup(dns_lookup_fn fn);
  size_t cache_size();
  size_t thread_count();
  size_t idle_count();
  size_t queued_count();

 private:
  struct request_t {
    ref_ptr_t<socket_ctx_t> ctx;
    ref_ptr_t<thread_wrapper_t> listener;
    ref_auto_ptr<observer_it> observer;
  };
  friend class dns_resolve_msg;

  // Resolver thread: looks up and posts the answer to the listener. 0, 2 or 504.
  int async_resolve_i(socket_ctx_t* ctx, thread_wrapper_t* listener, observer_it* observer);
  // Resolver thread, after a request: takes the next queued one or goes idle.
  void next_request(thread_wrapper_t* self);
  int post_request(thread_wrapper_t* thread, request_t req);
  void add_to_cache(socket_ctx_t* ctx);

  thread_mutex m_lock;
  std::vector<ref_ptr_t<thread_wrapper_t>> m_threads;
  std::vector<thread_wrapper_t*> m_idle;
  std::deque<request_t> m_queue;
  std::list<std::pair<ticks_t, ref_ptr_t<socket_ctx_t>>> m_cache;
  uint32_t m_cache_time = 30000;
  dns_lookup_fn m_lookup;
  bool m_stopped = false;
};

}  // namespace wdn
