#pragma once
// Outgoing TCP (and TLS over it) through a proxy chain: HTTP proxies with a CONNECT tunnel,
// SOCKS4, SOCKS5, or directly, with libcurl's easy interface in connect-only mode. The blocking
// libcurl call runs on a worker thread of its own; its result comes back to the connector's
// thread as a message, and the connected handle is taken over from libcurl (a duplicate, so
// libcurl's clean-up does not close it). A proxy asking for credentials that the entry does
// not have is answered through the proxy adaptor's provider, if the application installed one.
//
// Threads: the connector runs on the thread that called connect; the worker sees only a copy of
// what it needs (the chain entries are changed on the connector's thread alone).
#include <memory>

#include "net/proxy_ctx.h"
#include "net/ssl_connector.h"

namespace wdn {

// Connector results of the proxy path.
enum : int {
  curl_started = 804,
  curl_cancelled = 805,
  curl_failed = 806,
  curl_init_failed = 803,
};

class curl_observer_t;
struct curl_job_t;

class curl_connector_t : public ssl_connector_t {
 public:
  // tls: run a TLS client handshake over the tunnel once it is up.
  curl_connector_t(proxy_ctx_t* chain, bool tls);
  ~curl_connector_t() override;

  // 804 started; 806 when the entry in use and all after it have failed; 9 without TLS context
  // for a TLS connection.
  int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
              socket_ctx_t* remote, socket_ctx_t* local) override;
  int cancel() override;
  bool is_pending_auth() const override { return m_blocked_auth; }

  // On the connector's thread.
  void on_result(curl_job_t& job);
  void on_auth_set();

  // Worker threads still running (each ends within libcurl's time-outs).
  static int running_workers();
  // libcurl's global state: made once, by the first connector or the networking start; torn
  // down by the networking stop after waiting up to wait_ms for the workers (false, and
  // nothing torn down, when some still run).
  static void global_init();
  static bool global_cleanup(uint32_t wait_ms);

 private:
  void start_attempt();
  void attach(int fd);
  void finish(int result);

  ref_ptr_t<proxy_ctx_t> m_proxy_ctx;
  proxy_ctx_t* m_current = nullptr;  // an entry of m_proxy_ctx's chain
  bool m_tls;
  bool m_blocked_auth = false;
  long m_authen_type;
  bool m_retry_cached_auth = false;
  int m_proxy_return_code = 0;
  int m_status = 0;  // 1 connecting, 2 finished, 3 cancelled
  ref_ptr_t<curl_observer_t> m_observer;
  std::shared_ptr<curl_job_t> m_job;
};

// Libcurl's debug text with the request's credentials taken out (Proxy-Authorization and
// Authorization header lines).
std::string curl_log_text(int type, const char* data, size_t size);

}  // namespace wdn
