/*
 * Runs a connection race around a list of candidates: add fills it, start arms one timer per
 * candidate plus an overall one, and each timer begins its candidate's connect. Results come back
 * through the sink callbacks, where a failed candidate leaves the list and a connected one either
 * wins at once or waits, marked. Any report of a result is preceded by stop, which empties the
 * list and clears m_sink, so a race ends with at most one. The list and m_sink are unlocked state
 * and rely on a single thread.
 */
#include "net/async_sockets_pk.h"

#include <algorithm>
#include <list>
#include <memory>

#include "common/platform/util/timer.h"
#include "net/net_log.h"
#include "net/proxy_ctx.h"

namespace wdn {
namespace {

class async_sockets_pk_t : public ref_count_t<null_lock>,
                           public async_sockets_pk_it,
                           public async_socket_sink_it,
                           public timer_sink_it {
 public:
  explicit async_sockets_pk_t(uint32_t user_value) : m_user_value(user_value) {}
  ~async_sockets_pk_t() override { stop(); }

  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_t<null_lock>*>(this);
    return nullptr;
  }
  int32_t add_ref() override { return ref_count_t<null_lock>::add_ref(); }
  int32_t release() override { return ref_count_t<null_lock>::release(); }

  void release_or_destroy() override {
    stop();
    release();
  }

  int add(async_socket_it* socket, socket_ctx_t* remote, uint32_t timeout_ms, proxy_ctx_t* proxy,
          uint32_t delay_ms) override {
    if (m_started) return 12;
    if (!socket || !remote) return 2;
    auto c = std::make_unique<candidate_t>();
    c->socket = socket;
    c->remote = remote;
    c->proxy = proxy;
    c->timeout_ms = timeout_ms;
    c->delay_ms = delay_ms;
    m_candidates.push_back(std::move(c));
    return 0;
  }

  int start(async_socket_sink_it* sink, uint32_t timeout_ms) override {
    // m_started is never reset, so a package runs one race, even after stop.
    if (m_started) return 12;
    if (!sink || m_candidates.empty()) return 2;
    m_started = true;
    m_sink = sink;
    m_overall.schedule(this, timeout_ms, 1, true);
    for (auto& c : m_candidates) {
      // Keeps each candidate inside the overall limit: with timeout_ms 400, a delay of 50 and a
      // connect time-out of 5000 become 50 and min(5000, 350) = 350. The delay is cut first so
      // that the subtraction cannot wrap below zero.
      c->delay_ms = std::min(c->delay_ms, timeout_ms);
      c->timeout_ms = std::min(c->timeout_ms, timeout_ms - c->delay_ms);
      c->timer.schedule(this, c->delay_ms, 1, true);
    }
    return 0;
  }

  int stop() override {
    m_overall.cancel();
    m_sink = nullptr;
    // The list is emptied before any socket is closed, so a callback raised by close finds no
    // candidate and a nested stop has nothing left to do.
    std::list<std::unique_ptr<candidate_t>> rest;
    rest.swap(m_candidates);
    for (auto& c : rest) {
      c->timer.cancel();
      msg_db_t::release_ptr(c->held);
      c->socket->set_sink(nullptr);
      c->socket->close(0);
    }
    return 0;
  }

  // Candidate sockets report here.
  void on_connect(int result, async_socket_it* socket, thread_wrapper_t* thread) override {
    // The sink may drop the last outside reference while it is being told the result; this one
    // keeps the package alive until the method returns.
    ref_ptr_t<async_sockets_pk_t> hold(this);
    candidate_t* c = find(socket);
    if (!c || !m_sink) return;
    NET_LOG(log_info) << "async_sockets_pk_t::on_connect, result = " << result
                      << ", socket = " << log_ptr(socket) << ", this = " << log_ptr(this);
    if (result != 0) {
      fail(c);
      return;
    }
    c->connected = true;
    if (m_user_value != 0) {
      win(c, thread);
      return;
    }
    decide_when_settled(thread);
  }
  void on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                     socket_ctx_t*) override {
    on_connect(result, socket, thread);
  }
  // A marked candidate waiting for the decision keeps what its peer already sent.
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t*) override {
    candidate_t* c = find(socket);
    if (!c || !data) return 0;
    // The copy outlives this call; it goes to the tail of held so that the bytes keep their
    // arrival order.
    msg_db_t* copy = data->duplicate();
    if (!copy) return 1;
    if (c->held)
      c->held->last()->append(copy);
    else
      c->held = copy;
    return 0;
  }
  void on_send(int, async_socket_it*) override {}
  void on_close(int, async_socket_it* socket) override {
    ref_ptr_t<async_sockets_pk_t> hold(this);
    if (candidate_t* c = find(socket)) fail(c);
  }

  void on_timer(timer_it* timer) override {
    ref_ptr_t<async_sockets_pk_t> hold(this);
    if (!m_sink) return;
    if (timer == &m_overall) {
      on_overall_timer();
      return;
    }
    for (auto& c : m_candidates) {
      if (&c->timer != timer) continue;
      int rc = c->socket->connect(c->remote.get(), this, c->timeout_ms, c->proxy.get());
      // sock_pending is a normal answer, with the outcome arriving later in on_connect; other
      // nonzero codes count as a failure right away.
      if (rc != 0 && rc != sock_pending) {
        NET_LOG(log_warning) << "async_sockets_pk_t::on_timer connect failed, rv = " << rc
                             << ", this = " << log_ptr(this);
        fail(c.get());
      }
      // Leaving the loop here matters, since fail may have erased the element the iterator stands
      // on.
      return;
    }
  }

 private:
  struct candidate_t {
    socket_ptr_t socket;
    ref_ptr_t<socket_ctx_t> remote;
    ref_ptr_t<proxy_ctx_t> proxy;
    uint32_t timeout_ms = 0;
    uint32_t delay_ms = 0;
    timer_elem_t timer;
    bool connected = false;
    // Owned by the candidate but not freed by its destruction: stop, fail and win each release it.
    msg_db_t* held = nullptr;
  };

  candidate_t* find(async_socket_it* s) {
    for (auto& c : m_candidates)
      if (c->socket.get() == s) return c.get();
    return nullptr;
  }

  // Moves ownership out of the list; the result is null when c is no longer in it.
  std::unique_ptr<candidate_t> take(candidate_t* c) {
    for (auto it = m_candidates.begin(); it != m_candidates.end(); ++it) {
      if (it->get() != c) continue;
      std::unique_ptr<candidate_t> out = std::move(*it);
      m_candidates.erase(it);
      return out;
    }
    return nullptr;
  }

  void fail(candidate_t* c) {
    std::unique_ptr<candidate_t> gone = take(c);
    if (!gone) return;
    gone->timer.cancel();
    msg_db_t::release_ptr(gone->held);
    gone->socket->set_sink(nullptr);
    gone->socket->close(0);
    if (m_candidates.empty()) {
      // Copied first because stop clears m_sink.
      sink_ptr_t sink = m_sink;
      stop();
      if (sink) sink->on_connect(500, nullptr, nullptr);
      return;
    }
    decide_when_settled(nullptr);
  }

  // With user value 0: once no candidate is still trying, the first marked one wins.
  void decide_when_settled(thread_wrapper_t* thread) {
    candidate_t* first = nullptr;
    for (auto& c : m_candidates) {
      // A candidate whose delay has not run out yet also counts as still trying and holds the
      // decision back.
      if (!c->connected) return;
      if (!first) first = c.get();
    }
    if (first) win(first, thread);
  }

  void on_overall_timer() {
    for (auto& c : m_candidates) {
      uint8_t busy = 0;
      if (!c->connected &&
          c->socket->get_option(opt_connecting, reinterpret_cast<void**>(&busy)) == 0 && busy) {
        // A handshake under way is left to finish; its own time-out still bounds it.
        m_overall.schedule(this, 500, 1, true);
        return;
      }
    }
    // No unmarked candidate reports a handshake under way, so the first marked one wins even if
    // others never connected.
    for (auto& c : m_candidates) {
      if (c->connected) {
        win(c.get(), nullptr);
        return;
      }
    }
    sink_ptr_t sink = m_sink;
    stop();
    if (sink) sink->on_connect(ev_timeout, nullptr, nullptr);
  }

  void win(candidate_t* c, thread_wrapper_t* thread) {
    // Taken out before stop, which would otherwise close the winner along with the losers.
    std::unique_ptr<candidate_t> w = take(c);
    sink_ptr_t sink = m_sink;
    stop();
    if (!w || !sink) return;
    w->timer.cancel();
    NET_LOG(log_info) << "async_sockets_pk_t::win, socket = " << log_ptr(w->socket.get())
                      << ", this = " << log_ptr(this);
    w->socket->set_sink(sink.get());
    sink->on_connect(0, w->socket.get(), thread);
    // Held bytes follow on_connect so that the sink knows the socket before it gets data from it.
    if (w->held) {
      sink->on_data_indicate(w->held, w->socket.get(), nullptr);
      msg_db_t::release_ptr(w->held);
    }
  }

  uint32_t m_user_value;
  bool m_started = false;
  sink_ptr_t m_sink;
  timer_elem_t m_overall;
  std::list<std::unique_ptr<candidate_t>> m_candidates;
};

}  // namespace

async_sockets_pk_it* create_async_sockets_pk(uint32_t user_value) {
  auto* p = new (std::nothrow) async_sockets_pk_t(user_value);
  if (p) p->add_ref();
  return p;
}

}  // namespace wdn
