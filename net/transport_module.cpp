/*
 * Keeps one atomic count of starts and lets only its first rise from 0 and its return to 0 do any
 * work. A start goes from the base library through the optional TLS holder and libcurl to the
 * adaptor cache. The last stop ends the resolver and threads before the TLS contexts, libcurl and
 * the cache, with the base library last. The Wi-Fi name functions touch none of this state.
 */
#include "net/transport_module.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/platform/util/init.h"
#include "common/platform/util/singleton_life.h"
#include "net/curl_connector.h"
#include "net/dns_provider.h"
#include "net/net_adaptors.h"
#include "net/net_log.h"
#include "net/socket_ctx.h"
#include "net/ssl_ctx.h"

namespace wdn {
namespace {

std::atomic<int32_t> g_starts{0};
char g_banner[128];

constexpr uint32_t curl_worker_wait_ms = 15000;

bool is_server_method(int m) { return m == 8 || m == 11 || m == 14 || m == 17; }

// Sets up one holder at most: method 11 picks the server one, 7 the client one, and 18 or a
// negative value neither.
void init_tls(const transport_tls_settings_t& t) {
  if (t.method < 0 || t.method >= 18) {
    NET_LOG(log_error) << "transport_init, no process-wide TLS holder for method " << t.method;
    return;
  }
  ssl_ctx_t* holder = is_server_method(t.method)
                          ? static_cast<ssl_ctx_t*>(ssl_svr_ctx_t::instance())
                          : static_cast<ssl_ctx_t*>(ssl_cli_ctx_t::instance());
  if (!holder) return;
  // A holder that already has a context keeps it; the new settings are dropped with a warning.
  if (holder->has_ctx()) {
    NET_LOG(log_warning) << "transport_init, TLS context already set up, method = " << t.method;
    return;
  }
  int rc = holder->init(t.method, t.verify_mode, t.ca_file, t.key_file, t.cert_file, t.cipher_list,
                        t.ca_names, t.signed_for_names, t.issuer_names, t.subject_names, 0);
  if (rc != 0) NET_LOG(log_error) << "transport_init, TLS set-up failed, rv = " << rc;
}

// Thread kinds of the networking library that stop with it.
constexpr int32_t net_thread_kinds[] = {thread_kind_network, 5, 6, 12};

void fill_banner() {
  text_stream_t t(g_banner, static_cast<int32_t>(sizeof g_banner));
  t.append("TP")
      .append(" has been built on:")
      .append("Dec 15 2017")
      .append(" at ")
      .append("14:50:05");
}

}  // namespace

const char* transport_banner() {
  if (!g_banner[0]) fill_banner();
  return g_banner;
}

int32_t transport_start_count() { return g_starts.load(); }

int transport_init(const transport_tls_settings_t* tls) {
  fill_banner();
  // fetch_add returns the count before this start, so only the caller that moves it from 0 to 1
  // goes on.
  if (g_starts.fetch_add(1) != 0) return 0;
  int rc = wdn::init();
  if (rc != 0) NET_LOG(log_error) << "transport_init, base library start failed, rv = " << rc;
  if (tls) init_tls(*tls);
  curl_connector_t::global_init();
  socket_ctx_t::refresh_adaptor_cache();
  NET_LOG(log_info) << "transport_init, " << transport_banner();
  return 0;
}

int transport_uninit() {
  // The count after this stop: 2 becomes 1 and everything keeps running, 1 becomes 0 and the
  // teardown follows.
  int32_t left = g_starts.fetch_sub(1) - 1;
  if (left > 0) return 0;
  if (left < 0) {
    // More stops than starts: nothing was started to stop.
    g_starts.fetch_add(1);
    return 0;
  }
  if (thread_mgr_t* mgr = thread_mgr_t::instance_if_any()) {
    // Asks for an existing resolver only, so that a stop does not create one just to end it.
    if (dns_provider_t* dns = dns_provider_t::existing()) {
      dns->stop();
      dns_provider_t::release_instance();
    }
    for (int32_t kind : net_thread_kinds) mgr->stop_kind(kind);
  }
  // The holders stay (the library's release registry frees them); their contexts go.
  if (ssl_cli_ctx_t* c = process_instance_t<ssl_cli_ctx_t>::existing()) c->reset();
  if (ssl_svr_ctx_t* s = process_instance_t<ssl_svr_ctx_t>::existing()) s->reset();
  curl_connector_t::global_cleanup(curl_worker_wait_ms);
  socket_ctx_t::free_adaptor_cache();
  wdn::uninit();
  return 0;
}

void copy_wlan_text(const char* name, uint32_t length, uint32_t* size, char* buffer) {
  uint32_t room = *size;
  if (length == 0 || room == 0) {
    if (room) buffer[0] = '\0';
    *size = 0;
    return;
  }
  // One byte of the room is kept for the zero: room 6 cuts "office" to "offic" with n 5, room 7
  // takes all six letters.
  uint32_t n = length < room ? length : room - 1;
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  *size = n;
}

int get_connected_wlan_text(uint32_t* size, char* buffer) {
  if (!size || !buffer) return 2;
  std::string ssid;
  int rc = get_connected_wlan(ssid);
  copy_wlan_text(ssid.data(), static_cast<uint32_t>(ssid.size()), size, buffer);
  return rc;
}

}  // namespace wdn
