/*
 * Chooses the socket class for an endpoint and the thread that runs its I/O. Contexts with the
 * MULTI bits go to multi_client_t, others to a single-threaded or cross-thread socket, depending
 * on whether the caller is already on the I/O thread. Listening sockets take the same path and are
 * then started.
 */
#include "net/socket_factory.h"

#include <mutex>

#include "net/async_socket_mt.h"
#include "net/async_socket_st.h"
#include "net/multi_socket.h"

namespace wdn {
namespace {

constexpr int32_t kind_network = 4;
constexpr uint32_t flag_io_loop = 1, flag_event_loop = 2, flag_adopted = 8,
                   flag_notify_when_empty = 0x1000000;

std::mutex g_network_lock;

// Null, adopted and event-loop threads are all refused.
bool runs_io_loop(thread_wrapper_t* t) {
  return t && !(t->flags() & (flag_adopted | flag_event_loop));
}

}  // namespace

thread_wrapper_t* network_thread() {
  thread_mgr_t* mgr = thread_mgr_t::instance();
  if (!mgr) return nullptr;
  // Find and create happen under one lock, so two first callers cannot each start a network
  // thread.
  std::lock_guard<std::mutex> g(g_network_lock);
  thread_wrapper_t* t = mgr->find_by_kind(kind_network);
  if (!t)
    t = mgr->create_thread(kind_network, flag_notify_when_empty | flag_io_loop, 8192, true,
                           "vexo.network", -1);
  return t;
}

async_socket_it* create_async_socket(socket_ctx_t* ctx, thread_wrapper_t* thread) {
  if (ctx && has_all(ctx->m_flags, ctx_multi)) return multi_client_t::create(ctx, thread);
  return create_front_socket(ctx, thread);
}

async_socket_it* create_front_socket(socket_ctx_t* ctx, thread_wrapper_t* thread) {
  if (!ctx) return nullptr;
  thread_wrapper_t* io = thread ? thread : network_thread();
  if (!runs_io_loop(io)) return nullptr;
  thread_wrapper_t* caller = thread_wrapper_t::current();
  if (io == caller) return new (std::nothrow) async_socket_st(ctx, io, false);
  // The cross-thread socket needs the caller's thread wrapper, so a thread without one gets null.
  if (!caller) return nullptr;
  return new (std::nothrow) async_socket_mt(ctx, io, caller, false);
}

async_socket_it* create_listen_socket(const char* url, async_socket_sink_it* sink, int backlog,
                                      thread_wrapper_t* thread) {
  socket_ctx_t* ctx = create_socket_ctx(url, 0, static_cast<uint32_t>(-1), nullptr);
  if (!ctx) return nullptr;
  async_socket_it* s = create_async_socket(ctx, thread);
  // The creation reference is dropped whether or not a socket was made.
  ctx->release();
  if (!s) return nullptr;
  if (s->listen(sink, backlog) != 0) {
    s->release_or_destroy();
    return nullptr;
  }
  return s;
}

}  // namespace wdn
