#pragma once
// Makes the socket a calling thread uses: thread-bound on the I/O thread itself,
// message-posting from any other wdn thread.
#include "net/async_socket.h"

namespace wdn {

// Null for a null context, an unusable I/O thread, a caller that is not a wdn thread, or
// when the network thread cannot be created. The socket has no reference yet.
// A MULTI context gives a multi-connection client over front sockets of its own.
async_socket_it* create_async_socket(socket_ctx_t* ctx, thread_wrapper_t* thread);
// The front socket alone (thread-bound or message-posting), whatever the context's bits.
async_socket_it* create_front_socket(socket_ctx_t* ctx, thread_wrapper_t* thread);

// The network I/O thread "vexo.network", found or created in one locked step.
thread_wrapper_t* network_thread();

// Builds a context from the URL and listens on it; null when that fails.
async_socket_it* create_listen_socket(const char* url, async_socket_sink_it* sink, int backlog,
                                      thread_wrapper_t* thread);

}  // namespace wdn
