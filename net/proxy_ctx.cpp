/*
 * Keeps proxies in an ordered chain, each with its login and state. A link forward is a counted
 * reference and a link back a plain pointer, so append and unlink have to change both sides
 * together. length and reset start at head() and cover the whole chain from whichever entry they
 * are called on, while all_failed looks only from its own entry onward.
 */
#include "net/proxy_ctx.h"

#include <openssl/crypto.h>

#include <cstring>

#include "net/net_log.h"

namespace wdn {

namespace {
constexpr size_t max_credentials = 1023;
}

proxy_ctx_t* proxy_ctx_t::create(int32_t type, const char* host, uint16_t port,
                                 const char* credentials, proxy_ctx_t* chain) {
  auto* p = new (std::nothrow) proxy_ctx_t;
  if (!p) return nullptr;
  p->m_type = type;
  p->m_host = host ? host : "";
  p->m_port = port;
  if (credentials && *credentials) {
    NET_LOG(log_info) << "proxy_ctx_t::proxy_ctx_t() with authentication *********";
    p->set_credentials(credentials);
  } else {
    NET_LOG(log_info) << "proxy_ctx_t::proxy_ctx_t() without authentication";
  }
  // The chain's last entry takes the first reference to p; without a chain the count stays 0.
  if (chain) append(p, chain);
  return p;
}

proxy_ctx_t::~proxy_ctx_t() {
  wipe();
  unlink();
}

void proxy_ctx_t::wipe() {
  // Must come before clear(), which sets the size to 0 and would leave the old bytes in the
  // buffer.
  if (!m_auth.empty()) OPENSSL_cleanse(m_auth.data(), m_auth.size());
  m_auth.clear();
}

void proxy_ctx_t::set_credentials(const std::string& text) {
  wipe();
  m_auth.reserve(max_credentials + 1);  // one buffer: no stray copies from growing
  m_auth.assign(text, 0, std::min(text.size(), max_credentials));
}

void proxy_ctx_t::set_authentication(const char* user, const char* password) {
  NET_LOG(log_info) << "proxy_ctx_t::set_authentication username **** password ****";
  wipe();
  m_auth.reserve(max_credentials + 1);
  const size_t ulen = user ? std::min(std::strlen(user), max_credentials) : 0;
  m_auth.append(user ? user : "", ulen);
  // A user of 1022 bytes gets the ":" but no password character, one of 1023 gets neither.
  if (password && m_auth.size() < max_credentials) {
    m_auth += ':';
    m_auth.append(password, std::min(std::strlen(password), max_credentials - m_auth.size()));
  }
}

std::string proxy_ctx_t::get_proxy() const { return m_host + ":" + std::to_string(m_port); }

proxy_ctx_t* proxy_ctx_t::head() {
  proxy_ctx_t* p = this;
  while (p->m_prev) p = p->m_prev;
  return p;
}

int proxy_ctx_t::append(proxy_ctx_t* entry, proxy_ctx_t* chain) {
  if (!entry) return 2;
  if (!chain) return 0;
  // Both chains are compared from their heads, so a shared entry is found wherever the arguments
  // stand. Linking a chain to itself would close a ring, and the walks over it would not end.
  for (proxy_ctx_t* a = entry->head(); a; a = a->next())
    for (proxy_ctx_t* b = chain->head(); b; b = b->next())
      if (a == b) return 10;
  proxy_ctx_t* last = chain;
  while (last->next()) last = last->next();
  last->m_next = entry;
  entry->m_prev = last;
  return 0;
}

proxy_ctx_t* proxy_ctx_t::unlink() {
  // The counted local keeps the next entry alive while the links that held it are changed.
  ref_ptr_t<proxy_ctx_t> next = m_next;
  proxy_ctx_t* prev = m_prev;
  if (next) next->m_prev = prev;
  if (prev) prev->m_next = next;  // may release this entry's last holder: done last
  m_prev = nullptr;
  m_next = nullptr;
  return next.get();
}

int proxy_ctx_t::length() {
  int n = 0;
  for (proxy_ctx_t* p = head(); p; p = p->next()) ++n;
  return n;
}

bool proxy_ctx_t::all_failed() const {
  for (const proxy_ctx_t* p = this; p; p = p->next())
    if (p->m_state != state_failed) return false;
  return true;
}

void proxy_ctx_t::reset() {
  for (proxy_ctx_t* p = head(); p; p = p->next())
    if (p->m_state == state_failed) p->m_state = state_untried;
}

}  // namespace wdn
