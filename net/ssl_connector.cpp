/*
 * Takes a connected TCP handle through the client TLS handshake and hands the result to the sink
 * as an ssl_cli_t. Once TCP is up, on_connected makes the first ssl_connect call, which creates
 * m_ssl; later loop events call ssl_connect again until the handshake ends. m_ssl therefore also
 * marks the stage: while it is null, write and close events go to the TCP base class. Failures end
 * in hung_up, which reports at once, or in fail, which reports through a timer.
 */
#include "net/ssl_connector.h"

#include <openssl/err.h>

#include <cerrno>

#include "net/net_log.h"
#include "net/ssl_io.h"

namespace wdn {
namespace {
constexpr uint32_t mask_read = 1, mask_write = 2, mask_close = 4;
}  // namespace

ssl_ctx_t* client_tls_holder(socket_ctx_t* local) {
  // An endpoint that brings its own context does not fall back to the shared one: if its holder is
  // empty the result is null and connect returns 9.
  if (local && local->m_ssl_ctx) {
    ssl_ctx_t* own = &static_cast<ssl_context_t*>(local->m_ssl_ctx)->ctx();
    return own->has_ctx() ? own : nullptr;
  }
  ssl_cli_ctx_t* cli = ssl_cli_ctx_t::instance();
  if (!cli) return nullptr;
  if (!cli->has_ctx()) cli->init_client_defaults();
  return cli->has_ctx() ? cli : nullptr;
}

ssl_connector_t::ssl_connector_t() {
  NET_LOG(log_info) << "ssl_connector_t::ssl_connector_t(), this = " << log_ptr(this);
}

ssl_connector_t::~ssl_connector_t() {
  if (m_ssl) SSL_free(m_ssl);
}

int ssl_connector_t::connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
                             socket_ctx_t* remote, socket_ctx_t* local) {
  m_holder = client_tls_holder(local);
  if (!m_holder) return 9;
  if (m_ssl) SSL_free(m_ssl);
  m_ssl = nullptr;
  return tcp_connector_t::connect(sink, socket, loop, remote, local);
}

int ssl_connector_t::cancel() {
  if (m_ssl) SSL_free(m_ssl);
  m_ssl = nullptr;
  return tcp_connector_t::cancel();
}

int32_t ssl_connector_t::on_connected(handle_t handle) {
  // Write interest ends with the TCP stage; ssl_connect asks for it again only when the handshake
  // has output it cannot send.
  m_io_repo->modify(handle, mask_read | mask_close);
  NET_LOG(log_info) << "ssl_connector_t::on_write fd = " << handle
                    << ", TCP handshake used = " << m_tcp_handshake_tick.elapsed()
                    << ", this = " << log_ptr(this);
  m_ssl_handshake_tick.update();
  read_local_address("ssl_connector_t::on_write");
  ssl_connect();
  return 0;
}

int32_t ssl_connector_t::on_read(handle_t handle) {
  if (!m_ssl || !m_socket_handle || handle != m_socket_handle->handle()) return sock_failure;
  ssl_connect();
  return 0;
}

int32_t ssl_connector_t::on_write(handle_t handle) {
  if (m_ssl) return on_read(handle);
  return tcp_connector_t::on_write(handle);
}

int32_t ssl_connector_t::on_close(handle_t handle, uint32_t mask) {
  if (!m_ssl) return tcp_connector_t::on_close(handle, mask);
  if (!m_socket_handle || handle != m_socket_handle->handle()) return sock_failure;
  return hung_up(handle, mask);
}

int32_t ssl_connector_t::hung_up(handle_t handle, uint32_t mask) {
  NET_LOG(log_error) << "ssl_connector_t::on_close handle = " << handle << ", mask = " << mask
                     << ", errno = " << errno << ", this = " << log_ptr(this);
  // Keeps this object alive until the return, in case the sink lets go of the connector from
  // within report.
  ref_ptr_t<async_connector_t> hold(this);
  drop_handle();
  if (m_ssl) SSL_free(m_ssl);
  m_ssl = nullptr;
  if (!m_sink) return 6;
  report(conn_closed, nullptr);
  return 0;
}

bool ssl_connector_t::peer_gone(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return true;
  // Peeks, so the entry stays queued for report_last_ssl_error if this turns out not to be a
  // hang-up.
  const unsigned long queued = ERR_peek_error();
  // A plain end of stream or reset: no TLS error is queued for it.
  if (ssl_error == SSL_ERROR_SYSCALL && queued == 0) return true;
  return ssl_error == SSL_ERROR_SSL && ERR_GET_LIB(queued) == ERR_LIB_SSL &&
         ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

void ssl_connector_t::fail() {
  drop_handle();
  if (m_ssl) SSL_free(m_ssl);
  m_ssl = nullptr;
  // With a zero delay the sink hears of the failure from timer_work and not from inside the call
  // that failed.
  m_timer.schedule(this, 0, 1, true);
}

int ssl_connector_t::ssl_connect() {
  ref_ptr_t<async_connector_t> hold(this);
  if (!m_holder || !m_socket_handle) return 9;
  const int fd = m_socket_handle->handle();
  if (!m_ssl) {
    std::string host = m_remote_ctx ? m_remote_ctx->m_host : std::string();
    // This name becomes the server name sent and the one the certificate is checked against, so
    // the display address serves only when no host was given.
    if (host.empty() && m_remote_ctx) host = m_remote_ctx->get_display_addr();
    NET_LOG(log_info) << "ssl_connector_t::ssl_connect() connect to " << host
                      << ", this = " << log_ptr(this);
    m_ssl = ssl_new_client(m_holder, host);
    if (!m_ssl || ssl_bind_socket(m_ssl, fd) != 1) {
      NET_LOG(log_error) << "ssl_connector_t::ssl_connect() failed to make the connection"
                         << ", this = " << log_ptr(this);
      fail();
      return 999;
    }
  }
  // SSL_get_error looks at this thread's error queue, so entries left by earlier calls could make
  // a mere wait look like a failure.
  ERR_clear_error();
  const int r = SSL_do_handshake(m_ssl);
  if (r != 1) {
    const int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Waiting to read gives 1 | 4 = 5 and waiting to write gives 1 | 4 | 2 = 7, so a step that
      // no longer waits to write also drops that interest.
      m_io_repo->modify(fd, mask_read | mask_close | (e == SSL_ERROR_WANT_WRITE ? mask_write : 0));
      return ssl_in_progress;
    }
    // The hang-up is usually seen here, by the read event, rather than by a close event.
    if (peer_gone(e)) {
      ERR_clear_error();
      hung_up(fd, 0);
      return 999;
    }
    const long verify = SSL_get_verify_result(m_ssl);
    m_holder->report_last_ssl_error();
    NET_LOG(log_error) << "ssl_connector_t::ssl_connect() failed, ssl_err = " << e << ", rt = " << r
                       << ", get_last_errno() = " << errno
                       << ", verify = " << X509_verify_cert_error_string(verify)
                       << ", this = " << log_ptr(this);
    fail();
    return 999;
  }
  std::string cert_text;
  m_holder->export_peer_certificate(m_ssl, cert_text);
  const int checked = m_holder->verify_peer(m_ssl);
  if (checked != 0) {
    NET_LOG(log_error) << "ssl_connector_t::ssl_connect() failed for certificate verify, rt = "
                       << checked << ", this = " << log_ptr(this);
    fail();
    return 999;
  }
  NET_LOG(log_info) << "ssl_connector_t::on_connect_ex successful, cipher="
                    << SSL_get_cipher_name(m_ssl) << ", version = " << SSL_get_version(m_ssl)
                    << ",SSL handshake used = " << m_ssl_handshake_tick.elapsed()
                    << ", ssl_subject = " << cert_text << ", this = " << log_ptr(this);
  if (m_local_ctx && !cert_text.empty()) m_local_ctx->m_peer_cert = cert_text;
  m_io_repo->remove(fd);
  m_registered = false;
  // Ownership moves to the local first, so that fail, cancel or the destructor cannot free the
  // object a second time; if the allocation fails it is freed by hand below.
  SSL* ssl = m_ssl;
  m_ssl = nullptr;
  auto* io = new (std::nothrow) ssl_cli_t(ssl, m_socket_handle.get(), m_sink.get(), m_io_repo,
                                          m_local_ctx.get(), m_remote_ctx.get(), m_holder);
  if (!io) {
    SSL_free(ssl);
    fail();
    return 999;
  }
  m_socket_handle = nullptr;  // the TLS socket owns the handle now
  socket_ptr_t hold_io(io);
  if (m_socket) m_socket->set_option(opt_lower, io);
  report(0, io);
  return 0;
}

void ssl_connector_t::timer_work() {
  NET_LOG(log_info) << "ssl_connector_t::timer_work who_is = 1, this = " << log_ptr(this);
  report(ssl_connect_failed, nullptr);
}

}  // namespace wdn
