// The listening endpoint of a server port: a thin facade over one socket of the networking
// layer, made when told to listen. Accepted connections go straight to the listen sink.
#pragma once

#include "net/async_socket.h"

namespace wdn {

class air_acceptor_t : public ref_count_t<null_lock> {
 public:
  // type 1 TCP, 0 UDP (or a socket context's scheme bits). The acceptor holds no reference for
  // the caller yet: null when the endpoint cannot be made.
  // sock_opts are added to the reuse option (sock_opt_pkg_plain, for one).
  static air_acceptor_t* create(uint16_t port, uint32_t type, const char* host,
                                uint32_t sock_opts = 0);
  ~air_acceptor_t() override;

  // 12 when already listening, 2 without sink or endpoint or when no socket could be made;
  // otherwise the socket's listen result. A refused port arrives later at the sink as a
  // connect report with a non-zero result and no accepted socket.
  int listen(async_socket_sink_it* sink, int backlog);
  // Forgets the sink; the socket's close, or 6 without a socket.
  int close(int reason);
  int set_option(int type, void* value);
  // Before listen: the filter of accepted connections (socket_ctx_t::m_accept_filter).
  void set_accept_filter(socket_ctx_t::accept_filter_fn filter) { accept_filter_ = filter; }
  // Type 2 answers 0 and leaves out alone; 6 without a socket.
  int get_option(int type, void** out);

  socket_ctx_t* endpoint() const { return endpoint_.get(); }
  bool listening() const { return static_cast<bool>(sink_); }

 private:
  explicit air_acceptor_t(socket_ctx_t* endpoint) : endpoint_(endpoint) {}

  socket_ptr_t socket_;
  ref_ptr_t<socket_ctx_t> endpoint_;
  ref_auto_ptr<async_socket_sink_it> sink_;
  socket_ctx_t::accept_filter_fn accept_filter_ = nullptr;
};

}  // namespace wdn
