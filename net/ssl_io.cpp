/*
 * Carries data between the socket layer and OpenSSL over a nonblocking socket. Readiness events
 * from the loop enter through on_read and on_write, decrypted blocks go up to the sink, and
 * send_post encrypts a message chain straight into the connection. Data already buffered inside
 * the library raises no socket event, so the m_more timer resumes reading it. A server connection
 * needs start() after construction and spends its events on the handshake until m_done is set; a
 * client begins with m_done set. A null m_ssl means closed.
 */
#include "net/ssl_io.h"

#include <openssl/err.h>

#include <cerrno>

#include "net/net_log.h"

namespace wdn {
namespace {
constexpr uint32_t read_block = 16384;  // one TLS record's plaintext at most
}  // namespace

ssl_io_t::ssl_io_t(SSL* ssl, socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
                   socket_ctx_t* local, socket_ctx_t* remote, ssl_ctx_t* holder)
    : socket_io_t(base, sink, loop, local, remote, false, false), m_ssl(ssl), m_holder(holder) {
  if (base) base->set_nonblocking();
}

ssl_io_t::~ssl_io_t() {
  m_more.cancel();
  if (m_ssl) ssl_io_t::close(0);
}

// Any value other than SSL_ERROR_WANT_WRITE drops the write interest, which is why want(0) serves
// after a finished handshake.
void ssl_io_t::want(int ssl_error) {
  m_want_write = ssl_error == SSL_ERROR_WANT_WRITE;
  update_interest();
}

// The sink is copied before close and told afterwards, so it sees a connection that is already
// closed. The hold keeps this object alive if either call drops the last other reference.
void ssl_io_t::report_close(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  sink_ptr_t sink = m_sink;
  close(reason);
  if (sink) sink->on_close(reason, this);
}

// Delivers up to read_budget bytes per call: 64 full records of 16384 bytes make 1048576 and end
// the turn. The sink may pause or close the connection during a delivery, so the loop tests both
// again before each read.
int ssl_io_t::read_records() {
  ref_ptr_t<async_socket_it> hold(this);
  uint32_t delivered = 0;
  while (m_ssl && m_sink && !m_paused) {
    if (delivered >= read_budget) {
      // Level-triggered readiness does not see what the library already holds: come back.
      if (SSL_has_pending(m_ssl)) m_more.schedule(this, 0, 1, true);
      return 0;
    }
    msg_db_t* chain = msg_db_t::create(read_block);
    if (!chain) return 3;
    size_t n = 0;
    // SSL_get_error also looks at the thread's error queue; an entry left by another connection
    // would make a plain retry look like a failure.
    ERR_clear_error();
    const int r = SSL_read_ex(m_ssl, chain->wr_ptr(), chain->block_space(), &n);
    if (r == 1) {
      chain->commit(static_cast<uint32_t>(n));
      delivered += static_cast<uint32_t>(n);
      on_data_indicate(chain, this, nullptr);  // releases the chain
      continue;
    }
    chain->release();
    const int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    if (e == SSL_ERROR_WANT_WRITE) {
      want(e);
      return 0;
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
      NET_LOG(log_warning) << "ssl_io_t::on_read ssl clean shutdown, ssl_err = " << e
                           << ", get_last_errno() = " << errno << ", this = " << log_ptr(this);
      report_close(ssl_peer_shutdown);
      return ssl_peer_shutdown;
    }
    NET_LOG(log_error) << "ssl_io_t::on_read ssl socket closed exception, ssl_err = " << e
                       << ", m_ssl_ctx = " << log_ptr(m_holder) << ", get_last_errno() = " << errno
                       << ", read_bytes = " << n << ", this = " << log_ptr(this);
    // The sink is told 502 here, while the caller gets 611.
    if (m_holder) m_holder->report_last_ssl_error();
    report_close(502);
    return ssl_read_failed;
  }
  return 0;
}

int ssl_io_t::on_read(int) { return read_records(); }

int ssl_io_t::on_write(int handle) {
  if (!m_ssl) return 9;
  // A read that waited for writability goes on first.
  ref_ptr_t<async_socket_it> hold(this);
  // This read can reach the sink and close the connection, so the hold has to cover the base call
  // as well.
  if (SSL_has_pending(m_ssl)) read_records();
  return socket_io_t::on_write(handle);
}

// Takes the chain block by block; empty blocks are skipped. With blocks of 100 and 50 bytes, if
// the second cannot be written yet, m_send_len is 100 and the caller resumes at byte 100. The
// chain is not released here.
int ssl_io_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  if (!data) return 2;
  if (!m_ssl) {
    postpone_it::dispose(hook);
    return 9;
  }
  postpone_it::call_and_dispose(hook, data);
  ref_ptr_t<async_socket_it> hold(this);
  uint32_t total = 0;
  for (msg_db_t* b = data; b; b = b->next()) {
    const char* p = b->rd_ptr();
    const uint32_t len = b->block_length();
    uint32_t off = 0;
    while (off < len) {
      size_t w = 0;
      ERR_clear_error();
      const int r = SSL_write_ex(m_ssl, p + off, len - off, &w);
      if (r == 1) {
        off += static_cast<uint32_t>(w);
        total += static_cast<uint32_t>(w);
        continue;
      }
      const int e = SSL_get_error(m_ssl, r);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        if (param) param->m_send_len = total;
        m_want_write = true;
        update_interest();
        return sock_partial;
      }
      if (e == SSL_ERROR_ZERO_RETURN) return ssl_peer_shutdown;
      NET_LOG(log_error) << "ssl_io_t::send failed, ssl_err = " << e << ", errno = " << errno
                         << ", this = " << log_ptr(this);
      if (m_holder) m_holder->report_last_ssl_error();
      // The sink is not called from here: the returned code tells the sender. After
      // SSL_ERROR_SYSCALL the connection is left open.
      if (e != SSL_ERROR_SYSCALL) close(ssl_write_failed);
      return ssl_write_failed;
    }
  }
  if (param) param->m_send_len = total;
  return 0;
}

// m_ssl is cleared first, so a nested or second close returns 9 instead of freeing twice. The
// close-notify has to go out before the base closes the socket, and only after a finished
// handshake.
int ssl_io_t::close(int reason) {
  if (!m_ssl) return 9;
  m_more.cancel();
  SSL* ssl = m_ssl;
  m_ssl = nullptr;
  // A close-notify when it fits in the socket buffer; nobody waits for the peer's.
  if (m_done) SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  return socket_io_t::close(reason);
}

int ssl_io_t::set_option(int type, void* value) {
  if (type == opt_lower) return 0;
  int rc = socket_io_t::set_option(type, value);
  // Resuming goes through the timer, so the sink is not entered from inside its own set_option
  // call.
  if (type == opt_pause_read && !value && m_ssl && SSL_has_pending(m_ssl))
    m_more.schedule(this, 0, 1, true);
  return rc;
}

void ssl_io_t::on_timer(timer_it*) { read_records(); }

ssl_cli_t::ssl_cli_t(SSL* ssl, socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
                     socket_ctx_t* local, socket_ctx_t* remote, ssl_ctx_t* holder)
    : ssl_io_t(ssl, base, sink, loop, local, remote, holder) {
  m_done = true;
  update_interest();
  // Records that came with the handshake's last flight wait inside the library.
  if (m_ssl && SSL_has_pending(m_ssl)) m_more.schedule(this, 0, 1, true);
}

ssl_svr_t::ssl_svr_t(socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
                     socket_ctx_t* local, socket_ctx_t* remote, ssl_ctx_t* holder,
                     thread_wrapper_t* thread)
    : ssl_io_t(nullptr, base, sink, loop, local, remote, holder), m_thread(thread) {
  SSL_CTX* ctx = holder ? holder->native() : nullptr;
  m_ssl = ctx ? SSL_new(ctx) : nullptr;
  // Failure leaves m_ssl null, which start() turns into an abandoned connection.
  if (!m_ssl) return;
  SSL_set_ex_data(m_ssl, ssl_ctx_t::names_index(),
                  const_cast<ssl_name_lists_t*>(holder->name_lists()));
  SSL_set_accept_state(m_ssl);
  if (ssl_bind_socket(m_ssl, base->handle()) != 1) {
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
}

ssl_svr_t::~ssl_svr_t() { m_handshake_timer.cancel(); }

// Kept out of the constructor because m_self counts a reference: dropping it on failure could
// destroy an object still being built.
void ssl_svr_t::start() {
  m_self = this;
  if (!m_ssl) {
    abandon("ssl_svr_t::ssl_svr_t no TLS connection");
    return;
  }
  m_handshake_timer.schedule(this, m_holder->handshake_timeout(), 1, true);
  update_interest();
  // Stays last: the step may drop m_self, and with it the object.
  handshake_step();
}

void ssl_svr_t::handshake_step() {
  ref_ptr_t<async_socket_it> hold(this);
  if (!m_ssl || m_done) return;
  ERR_clear_error();
  const int r = SSL_do_handshake(m_ssl);
  if (r == 1) {
    // m_holder needs no null test: without a holder the constructor makes no m_ssl.
    if (m_holder->verify_peer(m_ssl) != 0) {
      abandon("ssl_svr_t::on_connect_ex peer verification failed");
      return;
    }
    // Set before the sink is told, so that it can send or close from within on_connect_ex.
    m_done = true;
    m_handshake_timer.cancel();
    want(0);
    NET_LOG(log_info) << "ssl_svr_t::on_connect_ex successful, cipher="
                      << SSL_get_cipher_name(m_ssl) << ", version = " << SSL_get_version(m_ssl)
                      << ", this = " << log_ptr(this);
    sink_ptr_t sink = m_sink;
    if (sink) sink->on_connect_ex(0, this, m_thread, m_remote.get());
    // Dropped only after the report, which gives the sink its chance to take a reference. It may
    // also have closed the connection, hence the m_ssl test below.
    m_self = nullptr;  // the sink's socket owns the connection now
    if (m_ssl && SSL_has_pending(m_ssl)) m_more.schedule(this, 0, 1, true);
    return;
  }
  const int e = SSL_get_error(m_ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    want(e);
    return;
  }
  m_holder->report_last_ssl_error();
  abandon("ssl_svr_t::on_connect_ex handshake failed");
}

// Ends a connection the sink has not heard of, so only the log records it.
void ssl_svr_t::abandon(const char* why) {
  ref_ptr_t<async_socket_it> hold(this);
  NET_LOG(log_warning) << why << ", remote = " << (m_remote ? m_remote->get_display_addr() : "")
                       << ", this = " << log_ptr(this);
  m_handshake_timer.cancel();
  if (m_ssl) ssl_io_t::close(0);
  m_self = nullptr;
}

// Returns 609 even when this step completes the handshake; records that came along are read from
// the m_more timer.
int ssl_svr_t::on_read(int handle) {
  if (!m_done) {
    handshake_step();
    return ssl_handshake_pending;
  }
  return ssl_io_t::on_read(handle);
}

int ssl_svr_t::on_write(int handle) {
  if (!m_done) {
    handshake_step();
    return ssl_handshake_pending;
  }
  return ssl_io_t::on_write(handle);
}

int ssl_svr_t::on_close(int handle, uint32_t mask) {
  if (!m_done) {
    abandon("ssl_svr_t::on_close before the handshake ended");
    return 0;
  }
  return ssl_io_t::on_close(handle, mask);
}

// m_self may be the last reference, so the hold keeps the object valid until the return.
int ssl_svr_t::close(int reason) {
  ref_ptr_t<async_socket_it> hold(this);
  m_handshake_timer.cancel();
  int rc = ssl_io_t::close(reason);
  m_self = nullptr;
  return rc;
}

// Both timers report here, and the pointer tells the handshake deadline from a read continuation.
void ssl_svr_t::on_timer(timer_it* timer) {
  if (timer == &m_handshake_timer) {
    abandon("ssl_svr_t::timer_work handshake not done in time, close it");
    return;
  }
  ssl_io_t::on_timer(timer);
}

}  // namespace wdn
