#pragma once
// One proxy through which a connection may be made, chained with the others to try in order.
// The chain holds its next entries; the back link is a plain pointer, so a chain is freed as
// soon as nobody holds its head. Credentials are wiped from memory when replaced or freed and
// never reach the log.
//
// Threads: a chain is built by one thread and then read by the connector that uses it; the
// connector alone changes the entries' states.
#include <cstdint>
#include <string>

#include "common/platform/util/ref_count.h"

namespace wdn {

class proxy_ctx_t : public ref_count_t<null_lock> {
 public:
  enum : int32_t {
    type_http = 0,
    type_http_connect = 1,
    type_socks4 = 2,
    type_socks5 = 3,
    type_direct = 999,
  };
  // m_state values.
  enum : int32_t { state_failed = 0, state_in_use = 1, state_untried = 2 };

  // A new entry (count 0: the caller takes the first reference), appended to chain when given.
  static proxy_ctx_t* create(int32_t type, const char* host, uint16_t port, const char* credentials,
                             proxy_ctx_t* chain);
  ~proxy_ctx_t() override;
  proxy_ctx_t(const proxy_ctx_t&) = delete;
  proxy_ctx_t& operator=(const proxy_ctx_t&) = delete;

  // "user:password", or the user alone without a password; longer than 1023 bytes is cut.
  void set_authentication(const char* user, const char* password);
  void set_credentials(const std::string& text);
  const std::string& credentials() const { return m_auth; }

  std::string get_proxy_host() const { return m_host; }
  uint16_t get_proxy_port() const { return m_port; }
  // "host:port".
  std::string get_proxy() const;
  int32_t get_type() const { return m_type; }
  void set_type(int32_t t) { m_type = t; }
  int32_t get_state() const { return m_state; }
  void set_state(int32_t s) { m_state = s; }
  int32_t get_user_value() const { return m_user_value; }
  void set_user_value(int32_t v) { m_user_value = v; }

  proxy_ctx_t* next() const { return m_next.get(); }
  proxy_ctx_t* prev() const { return m_prev; }
  proxy_ctx_t* head();
  // 2 without an entry; 10 when entry already belongs to chain; else linked after its last.
  static int append(proxy_ctx_t* entry, proxy_ctx_t* chain);
  // Joins the neighbours; returns the former next entry.
  proxy_ctx_t* unlink();
  int length();
  // No entry from this one on is still usable.
  bool all_failed() const;
  // Failed entries of the whole chain become untried again.
  void reset();

 private:
  proxy_ctx_t() = default;
  void wipe();

  ref_ptr_t<proxy_ctx_t> m_next;
  proxy_ctx_t* m_prev = nullptr;
  std::string m_host;
  uint16_t m_port = 0;
  int32_t m_type = type_direct;
  std::string m_auth;
  int32_t m_state = state_untried;
  int32_t m_user_value = 0;
};

}  // namespace wdn
