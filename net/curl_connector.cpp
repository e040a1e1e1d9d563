/*
 * Connects through a list of proxy entries, or directly, and passes the connected descriptor to
 * the socket layer. connect() leads to start_attempt(), which copies the usable entries into a job
 * and runs it on a detached thread. The result is posted back to the connecting thread, where
 * on_result() attaches the descriptor, retries or asks for credentials, or reports failure;
 * on_auth_set() starts another attempt once an answer has come. The job's cancelled flag, the
 * comparison with m_job and the value of m_status keep late results away from a newer or finished
 * attempt. g_workers counts the threads so that global_cleanup() does not tear libcurl down under
 * them.
 */
#include "net/curl_connector.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "net/cert_verifier.h"
#include "net/net_log.h"
#include "net/net_msg.h"
#include "net/proxy_adaptor.h"
#include "common/platform/util/thread_hooks.h"

namespace wdn {

namespace {

// Applies to each entry separately, so three entries that time out can hold the worker for about
// 15 seconds.
constexpr long curl_time_ms = 5000;
constexpr uint32_t mask_read = 1, mask_close = 4;
std::atomic<int> g_workers{0};

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool starts_with_nocase(const std::string& line, const char* prefix) {
  size_t n = std::strlen(prefix);
  // Also keeps the loop below from indexing past the end of a short line.
  if (line.size() < n) return false;
  // The casts matter: tolower() is undefined for a negative char, which a byte above 127 can be.
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

int debug_callback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (!data || !user) return 0;
  // Payload and TLS record data are dropped here; only libcurl's own messages and the headers
  // reach the log.
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  NET_LOG(log_info) << "curl_connector_t::my_curl_log_callback, text_buff = "
                    << curl_log_text(type, data, size) << ", userptr = " << log_ptr(user);
  return 0;
}

// A second opinion for certificates libcurl's own TLS (an HTTPS proxy) rejects.
int curl_verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  // OpenSSL calls this for the certificates of the chain, and a value of 1 means its own check
  // already passed, so only rejections go on to the system store.
  if (preverify_ok) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The host comes from the server name set for SNI. Without one there is no name to give the
  // verifier, so the rejection stands.
  const char* host = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  if (!host) return 0;
  v_x509_verify::verify_request_t r;
  v_x509_verify::verify_request_init(&r);
  // Starts as a refusal: only a verifier that sets the result to exactly 1 overturns OpenSSL's
  // decision.
  r.result = 0;
  r.store_ctx = store;
  r.host = host;
  v_x509_verify::vexo_verify_with_system_cert_store(&r);
  v_x509_verify::verify_request_free(&r);
  if (r.result != 1) return 0;
  // Without this SSL_get_verify_result() would still report the old error after the handshake has
  // been let through.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// libcurl calls this after its own set-up of the context and before the handshake, so the values
// set here replace its own. A return other than CURLE_OK would abort the connection.
CURLcode ssl_ctx_callback(CURL*, void* ctx, void*) {
  auto* c = static_cast<SSL_CTX*>(ctx);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, &curl_verify_callback);
  return CURLE_OK;
}

// Picks one authentication method from a mask of offered ones: 9 (bits 8 and 1) gives 8. Bits
// above 30 are ignored, and a mask with none of the lower bits gives 0.
long highest_bit(long mask) {
  for (int b = 30; b >= 0; --b)
    if (mask & (1L << b)) return 1L << b;
  return 0;
}

bool is_http(int32_t type) {
  return type == proxy_ctx_t::type_http || type == proxy_ctx_t::type_http_connect;
}

}  // namespace

// Works line by line so that only the value of a credential header is replaced:
// "Proxy-Authorization: Basic abc" becomes "Proxy-Authorization: ****". Trailing line ends are
// trimmed at the end.
std::string curl_log_text(int type, const char* data, size_t size) {
  std::string in(data, size), out = "cURL:type[" + std::to_string(type) + "]-";
  size_t at = 0;
  while (at < in.size()) {
    size_t end = in.find('\n', at);
    // The newline stays with its line; a last line without one is taken up to the end of the text.
    std::string line = in.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    at = end == std::string::npos ? in.size() : end + 1;
    if (starts_with_nocase(line, "Proxy-Authorization:") ||
        starts_with_nocase(line, "Authorization:")) {
      out += line.substr(0, line.find(':') + 1) + " ****\n";
    } else {
      out += line;
    }
    // The line and the input copy held the unmasked value, so both are wiped before their memory
    // is given back.
    wipe(line);
  }
  wipe(in);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What a worker needs, copied on the connector's thread; results come back the same way.
struct curl_job_t {
  struct entry_t {
    proxy_ctx_t* entry;  // only compared on the worker, never read there
    int32_t type;
    std::string proxy, host, credentials;
    uint16_t port;
  };
  // Set on the connector's thread and read by the worker, hence atomic.
  std::atomic<bool> cancelled{false};
  std::string url;
  long authen_type = CURLAUTH_ANY;
  std::vector<entry_t> entries;

  int result = 500;
  // Position in entries of the one that settled the attempt; -1 when none did.
  int index = -1;
  // Positions of entries that could not be reached; on_result() marks them failed on the
  // connector's thread.
  std::vector<int> failed;
  int proxy_code = -1;
  long auth_avail = 0;
  // Belongs to the job until on_result() takes it and puts -1 back.
  int fd = -1;

  // Closing the descriptor here covers results that nobody collects, such as those of a cancelled
  // job.
  ~curl_job_t() {
    for (auto& e : entries) wipe(e.credentials);
    if (fd >= 0) ::close(fd);
  }

  void run();
};

// Tries the entries in order until one connects, asks for authentication or gives another final
// HTTP answer. Cancellation is noticed only between entries: a blocking curl_easy_perform()
// already running goes on until it ends or times out.
void curl_job_t::run() {
  for (size_t i = 0; i < entries.size() && !cancelled.load(); ++i) {
    entry_t& e = entries[i];
    CURL* curl = curl_easy_init();
    if (!curl) {
      NET_LOG(log_error) << "curl_connector_t::easy_perform cURL init failed";
      result = curl_init_failed;
      return;
    }
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &debug_callback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (e.type != proxy_ctx_t::type_direct) {
      curl_easy_setopt(curl, CURLOPT_PROXY, e.proxy.c_str());
      // An authen_type of 0 is what highest_bit() returns when the proxy named no usable method;
      // then neither credentials nor a method are set.
      if (!e.credentials.empty() && authen_type != 0)
        curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, e.credentials.c_str());
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_callback);
    }
    if (is_http(e.type)) {
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      if (authen_type != 0) curl_easy_setopt(curl, CURLOPT_PROXYAUTH, authen_type);
      curl_easy_setopt(curl, CURLOPT_PROXYTYPE, CURLPROXY_HTTP);
      // Makes libcurl send CONNECT even though the URL is plain http, for which it does not open a
      // tunnel by default.
      curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else if (e.type == proxy_ctx_t::type_socks4) {
      curl_easy_setopt(curl, CURLOPT_PROXYTYPE, CURLPROXY_SOCKS4);
    } else if (e.type == proxy_ctx_t::type_socks5) {
      // With this type, as with CURLPROXY_SOCKS4, libcurl resolves the target name locally instead
      // of passing it to the proxy.
      curl_easy_setopt(curl, CURLOPT_PROXYTYPE, CURLPROXY_SOCKS5);
    } else {
      NET_LOG(log_info) << "curl_connector_t::easy_perform try next directly = , "
                           "m_current_proxy->get_type() = "
                        << e.type;
    }
    // Keeps libcurl from using signals for time-outs, which does not work in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, curl_time_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, curl_time_ms);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/5.0");
    // Stops after the connection and any proxy handshake, so no HTTP request is sent to the target
    // and the stream is untouched when it is taken over.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    const CURLcode res = curl_easy_perform(curl);
    // Stays 0 for SOCKS and direct entries, so the status checks below apply to HTTP proxies only.
    long code = 0;
    if (is_http(e.type)) curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &code);
    if (res == CURLE_OK) {
      curl_socket_t s = CURL_SOCKET_BAD;
      curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &s);
      // Our own handle on the connection: libcurl's clean-up closes only its copy.
      fd = s == CURL_SOCKET_BAD ? -1 : ::dup(s);
      curl_easy_cleanup(curl);
      index = static_cast<int>(i);
      if (fd < 0) {
        NET_LOG(log_error) << "curl_connector_t::attach_curl_fd get last socket failed";
        result = 500;
        return;
      }
      proxy_code = is_http(e.type) ? static_cast<int>(code) : 0;
      if (e.type == proxy_ctx_t::type_direct)
        NET_LOG(log_info) << "curl_connector_t::easy_perform try direct successfully, "
                             "(uint16_t)m_current_proxy->get_type() = 999";
      result = 0;
      return;
    }
    // Has to come before the general check for 200 and above, which would otherwise end the job
    // without a chance to authenticate.
    if (is_http(e.type) && (code == 401 || code == 403 || code == 407)) {
      // Must be read before the clean-up frees the handle.
      curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &auth_avail);
      curl_easy_cleanup(curl);
      NET_LOG(log_error) << "curl_connector_t::easy_perform need authentication, m_authen_type = "
                         << auth_avail << ", m_current_proxy->get_proxy_host() = " << e.host
                         << ", m_current_proxy->get_proxy_port() = " << e.port;
      index = static_cast<int>(i);
      proxy_code = static_cast<int>(code);
      // on_result() takes 999 as a demand for credentials; index tells it which entry made it.
      result = 999;
      return;
    }
    curl_easy_cleanup(curl);
    // A 502 from the proxy ends the job here, while a refused connection or a time-out leaves code
    // at 0 and moves on to the next entry.
    if (is_http(e.type) && code >= 200) {
      // The proxy answered, but not with a tunnel: the next entry would not do better.
      index = static_cast<int>(i);
      proxy_code = static_cast<int>(code);
      result = curl_failed;
      return;
    }
    NET_LOG(log_error)
        << "curl_connector_t::easy_perform failed and try next one , (uint32_t)res = "
        << static_cast<int>(res) << ", \"curl msg\" = " << curl_easy_strerror(res)
        << ", m_current_proxy->get_proxy() = " << e.proxy
        << ", m_current_proxy->get_type() = " << e.type;
    failed.push_back(static_cast<int>(i));
  }
  // An empty entry list and a cancelled job end here too. on_result() turns 500 into curl_failed,
  // or drops the result if the job was cancelled.
  NET_LOG(log_error) << "curl_connector_t::easy_perform try all proxy and failed";
  result = 500;
}

// The connector's face toward the worker and the proxy adaptor. Its owner pointer is read and
// cleared only on the connector's thread.
class curl_observer_t : public proxy_auth_observer_it {
 public:
  curl_observer_t() : proxy_auth_observer_it(0) {}
  ~curl_observer_t() override {
    std::lock_guard<std::mutex> g(m_lock);
    wipe(m_credentials);
  }

  // Serves two directions: the get tag asks the provider for credentials, the set tag tells the
  // connector that an answer is there.
  void notify(uintptr_t tag, uintptr_t) override {
    if (tag == proxy_tag_auth_get) {
      // On the provider's thread: only what was copied for it.
      std::string host;
      uint16_t port;
      int flags;
      {
        std::lock_guard<std::mutex> g(m_lock);
        host = m_host;
        port = m_port;
        flags = m_flags;
      }
      // Called with m_lock released, because a provider that answers at once through
      // set_credentials() would lock the same mutex again and hang.
      if (proxy_adaptor_t* a = proxy_adaptor_t::instance())
        a->require_proxy_auth(host.c_str(), port, flags, this);
      return;
    }
    if (tag == proxy_tag_auth_set && m_owner) m_owner->on_auth_set();
  }
  // A null text is stored as empty, which on_auth_set() treats as a refusal to answer.
  void set_credentials(const char* text) override {
    std::lock_guard<std::mutex> g(m_lock);
    wipe(m_credentials);
    m_credentials = text ? text : "";
  }
  // Gives the credentials out once; a second call returns an empty string until new ones are set.
  std::string take_credentials() {
    std::lock_guard<std::mutex> g(m_lock);
    std::string out = m_credentials;
    wipe(m_credentials);
    return out;
  }
  // Must be called before the provider is asked, since notify() reads these values on another
  // thread.
  void set_question(const std::string& host, uint16_t port, int flags) {
    std::lock_guard<std::mutex> g(m_lock);
    m_host = host;
    m_port = port;
    m_flags = flags;
  }

  // A plain pointer because the connector holds a reference to this observer, and a counted one
  // back would keep both alive for good. The connector clears it in its destructor and when it
  // changes observers.
  curl_connector_t* m_owner = nullptr;

 private:
  // Guards the credentials and the question, which two threads use. It does not cover m_owner.
  std::mutex m_lock;
  std::string m_credentials, m_host;
  uint16_t m_port = 0;
  int m_flags = 0;
};

int curl_connector_t::running_workers() { return g_workers.load(); }

namespace {
std::mutex g_curl_global_lock;
bool g_curl_global_ready = false;
}  // namespace

// A failed initialisation leaves the flag false, so the next connector tries again.
void curl_connector_t::global_init() {
  std::lock_guard<std::mutex> g(g_curl_global_lock);
  if (!g_curl_global_ready) g_curl_global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

// Waits in steps of 10 ms: a wait_ms of 25 allows three sleeps, about 30 ms, and 0 only checks the
// count once.
bool curl_connector_t::global_cleanup(uint32_t wait_ms) {
  // A worker inside libcurl must never see the global state go: wait for them, bounded.
  for (uint32_t waited = 0; running_workers() > 0 && waited < wait_ms; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running_workers() > 0) {
    NET_LOG(log_warning) << "curl_connector_t::global_cleanup workers still running, count = "
                         << running_workers() << ", cleanup skipped";
    return false;
  }
  std::lock_guard<std::mutex> g(g_curl_global_lock);
  if (g_curl_global_ready) curl_global_cleanup();
  // Lets a later global_init() set libcurl up again.
  g_curl_global_ready = false;
  return true;
}

// CURLAUTH_ANY also means that no method has been chosen yet; on_result() narrows it at the first
// demand for authentication.
curl_connector_t::curl_connector_t(proxy_ctx_t* chain, bool tls)
    : m_proxy_ctx(chain), m_tls(tls), m_authen_type(static_cast<long>(CURLAUTH_ANY)) {
  global_init();
  auto* o = new curl_observer_t;
  m_observer = o;
  o->m_owner = this;
}

// Does not wait for the worker. The flag keeps it from trying further entries, and the cleared
// owner turns a result message already in the queue into a no-op.
curl_connector_t::~curl_connector_t() {
  if (m_job) m_job->cancelled = true;
  m_observer->m_owner = nullptr;
  m_observer->mark_stale();
}

int curl_connector_t::connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
                              socket_ctx_t* remote, socket_ctx_t* local) {
  open(socket, sink, loop);
  NET_LOG(log_info) << "curl_connector_t::connect  , remote_peer = "
                    << (remote ? remote->dump() : "NULL")
                    << ", local_peer = " << (local ? local->dump() : "NULL")
                    << ", m_proxy_ctx.get() = " << log_ptr(m_proxy_ctx.get())
                    << ", m_current_proxy = " << log_ptr(m_current) << ", m_status = " << m_status
                    << ", this = " << log_ptr(this);
  if (!local || !remote || !loop) return 2;
  if (m_tls) {
    m_holder = client_tls_holder(local);
    if (!m_holder) return 9;
  }
  m_local_ctx = local;
  m_remote_ctx = remote;
  m_tcp_handshake_tick.update();
  if (m_observer->is_stale()) {
    // A cancelled attempt's observer stays silent; a new attempt gets a fresh one.
    m_observer->m_owner = nullptr;
    auto* o = new curl_observer_t;
    m_observer = o;
    o->m_owner = this;
  }
  // With no entry chosen, a chain that has failed completely is reset and tried afresh. With a
  // chosen entry the failure is returned directly, and no attempt is started.
  if (!m_current) {
    if (m_proxy_ctx && m_proxy_ctx->all_failed()) m_proxy_ctx->reset();
  } else if (m_current->all_failed()) {
    NET_LOG(log_info) << "curl_connector_t::connect has no active proxy item and abort the "
                         "proxy connecting, this = "
                      << log_ptr(this);
    return curl_failed;
  }
  // on_result() and on_auth_set() ignore whatever arrives while the status is not 1.
  m_status = 1;
  start_attempt();
  return curl_started;
}

// Replaces any earlier attempt: the old job is flagged, and once m_job points to the new one
// on_result() refuses the old result. Needs m_remote_ctx to be set.
void curl_connector_t::start_attempt() {
  if (m_job) m_job->cancelled = true;
  auto job = std::make_shared<curl_job_t>();
  const socket_ctx_t* r = m_remote_ctx.get();
  std::string host = r->m_host.empty() ? r->get_display_addr() : r->m_host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  // The scheme is http even for TLS connections, because libcurl only opens the path and attach()
  // starts the handshake with the target.
  job->url = "http://" + host + ":" + std::to_string(r->m_port) + "/";
  job->authen_type = m_authen_type;
  // Begins at the current entry if there is one, so a retry with credentials goes to the proxy
  // that asked and not back to the head of the chain.
  for (proxy_ctx_t* e = m_current ? m_current : (m_proxy_ctx ? m_proxy_ctx->head() : nullptr); e;
       e = e->next()) {
    if (e->get_state() == proxy_ctx_t::state_failed) continue;
    job->entries.push_back({e, e->get_type(), e->get_proxy(), e->get_proxy_host(), e->credentials(),
                            e->get_proxy_port()});
  }
  // Without a chain the job gets a single direct entry whose pointer is null; on_result() checks
  // for that before setting a state.
  if (!m_proxy_ctx) job->entries.push_back({nullptr, proxy_ctx_t::type_direct, "", "", "", 0});
  m_job = job;
  thread_wrapper_t* home = thread_wrapper_t::current();
  m_observer->set_opt(3, home);
  // The thread holds the observer and not the connector, so the connector can be destroyed while
  // the worker is still blocked.
  ref_ptr_t<curl_observer_t> obs = m_observer;
  ref_ptr_t<thread_wrapper_t> target(home);
  // Raised before the thread exists; otherwise global_cleanup() could read zero while a worker is
  // about to start.
  ++g_workers;
  std::thread([job, obs, target]() mutable {
    run_thread_start_hook();
    job->run();
    if (target && !job->cancelled.load()) {
      msg_it* m = make_msg(0, [job, obs] {
        // Checked again on the connector's thread, since the attempt may have been cancelled or
        // the owner cleared while the message was queued.
        if (obs->m_owner && !job->cancelled.load()) obs->m_owner->on_result(*job);
      });
      // A message that was not accepted is still ours to release.
      if (target->post_to_queue(m) != 0) m->release();
    }
    // Counted out only once nothing of the library is held here any more.
    job = nullptr;
    obs = nullptr;
    target = nullptr;
    --g_workers;
  }).detach();
}

void curl_connector_t::on_result(curl_job_t& job) {
  if (m_status != 1 || m_job.get() != &job) return;
  // Keeps the connector alive until this returns, even if the sink lets go of it during report().
  ref_ptr_t<async_connector_t> hold(this);
  // After a failed entry the next one may try its own stored credentials once, hence the cleared
  // flag.
  for (int i : job.failed) {
    job.entries[static_cast<size_t>(i)].entry->set_state(proxy_ctx_t::state_failed);
    m_retry_cached_auth = false;
  }
  proxy_ctx_t* entry = job.index >= 0 ? job.entries[static_cast<size_t>(job.index)].entry : nullptr;
  m_proxy_return_code = job.proxy_code;
  NET_LOG(log_info) << "curl_connector_t::on_notify(" << m_proxy_return_code
                    << "), m_remote_ctx->get_display_addr() = "
                    << (m_remote_ctx ? m_remote_ctx->get_display_addr() : "")
                    << ", tags = CURL_ONCONNECT, m_status = " << m_status;
  if (job.result == 0) {
    if (entry) entry->set_state(proxy_ctx_t::state_in_use);
    m_current = entry;
    // Taken out of the job first, because the job's destructor closes whatever descriptor it still
    // holds.
    int fd = job.fd;
    job.fd = -1;
    m_job = nullptr;
    attach(fd);
    return;
  }
  if (job.result == 999 && entry) {
    m_current = entry;
    m_job = nullptr;
    // The method is chosen once: an offer of 9 settles on 8, and later demands keep that choice.
    if (m_authen_type == static_cast<long>(CURLAUTH_ANY))
      m_authen_type = highest_bit(job.auth_avail);
    entry->set_user_value(static_cast<int32_t>(m_authen_type));
    // Stored credentials get one try. The flag stops an endless loop when the proxy refuses them
    // again.
    if (m_authen_type != 0 && !m_retry_cached_auth && !entry->credentials().empty()) {
      m_retry_cached_auth = true;
      NET_LOG(log_info) << "curl_connector_t::on_notify retry the cached authentication , "
                           "m_proxy_return_code = "
                        << m_proxy_return_code
                        << ", m_current_proxy->get_proxy() = " << entry->get_proxy()
                        << ", this = " << log_ptr(this);
      start_attempt();
      return;
    }
    proxy_adaptor_t* adaptor = proxy_adaptor_t::instance();
    if (adaptor && adaptor->has_provider()) {
      // Set before asking, because on_auth_set() ignores an answer while this is false. When the
      // adaptor accepts the question, the attempt stays open until that answer arrives.
      m_blocked_auth = true;
      m_observer->set_question(entry->get_proxy_host(), entry->get_proxy_port(),
                               static_cast<int>(m_authen_type));
      if (adaptor->ask_for_credentials(m_observer.get()) == 0) return;
      m_blocked_auth = false;
    }
    // Nobody can answer the proxy's question: the attempt ends here instead of waiting.
    NET_LOG(log_error) << "curl_connector_t::on_notify failed(" << m_proxy_return_code
                       << "), no credentials for " << entry->get_proxy()
                       << ", this = " << log_ptr(this);
    finish(curl_failed);
    return;
  }
  NET_LOG(log_error) << "curl_connector_t::on_notify failed to try proxy, m_status = " << m_status
                     << ", result = " << job.result << ", this = " << log_ptr(this);
  m_job = nullptr;
  // Makes the next connect() start from the head of the chain.
  m_current = nullptr;
  finish(curl_failed);
}

void curl_connector_t::on_auth_set() {
  // Drops an answer that comes after cancel(), or a second answer to the same question.
  if (m_status != 1 || !m_blocked_auth) return;
  ref_ptr_t<async_connector_t> hold(this);
  m_blocked_auth = false;
  std::string credentials = m_observer->take_credentials();
  if (!m_current || credentials.empty()) {
    NET_LOG(log_info) << "curl_connector_t::on_notify has been cancelled, this = " << log_ptr(this);
    finish(curl_cancelled);
    return;
  }
  m_current->set_credentials(credentials);
  wipe(credentials);
  // The new credentials count as the one try, so another refusal goes back to the provider instead
  // of sending them again.
  m_retry_cached_auth = true;
  start_attempt();
}

// The status changes before the sink is told, so nothing late from this attempt is accepted
// afterwards.
void curl_connector_t::finish(int result) {
  m_status = 2;
  m_blocked_auth = false;
  report(result, nullptr);
}

void curl_connector_t::attach(int fd) {
  NET_LOG(log_info) << "curl_connector_t::attach_curl_fd() fd = " << fd << ", this = " << log_ptr(this);
  m_status = 2;
  drop_handle();
  auto* base = new (std::nothrow) socket_base_t(m_local_ctx.get(), fd, m_remote_ctx.get(), false);
  // The descriptor has no other owner until the socket object exists, so it is closed by hand
  // here.
  if (!base) {
    ::close(fd);
    report(conn_failed, nullptr);
    return;
  }
  m_socket_handle = base;
  base->set_nonblocking();
  if (m_local_ctx->m_qos_traffic_type != 0) base->apply_qos();
  if (m_io_repo->add(fd, mask_read | mask_close, this) != 0) {
    drop_handle();
    report(conn_failed, nullptr);
    return;
  }
  m_registered = true;
  // The qualified call skips the TLS version of on_connected() and reports a plain TCP connection.
  if (m_tls)
    on_connected(fd);  // the TLS handshake, then the TLS socket
  else
    tcp_connector_t::on_connected(fd);
}

// Status 3 and the dropped job shut out late results and answers. The observer stays stale for
// good, which is why connect() makes a new one.
int curl_connector_t::cancel() {
  if (m_job) m_job->cancelled = true;
  m_job = nullptr;
  m_status = 3;
  m_blocked_auth = false;
  m_observer->mark_stale();
  return ssl_connector_t::cancel();
}

}  // namespace wdn
