/*
 * Carries a proxy's request for credentials to the application's provider and the answer back to
 * the waiting observer. require_proxy_auth calls the provider directly on the caller's thread,
 * while ask_for_credentials goes by way of the thread recorded when the provider was set.
 * set_proxy_auth stores the text in the observer before notifying it.
 */
#include "net/proxy_adaptor.h"

#include <openssl/crypto.h>

#include <cstring>

#include "common/platform/util/singleton_life.h"
#include "net/net_log.h"

namespace wdn {

namespace {
constexpr size_t credentials_room = 512;
}

proxy_adaptor_t* proxy_adaptor_t::instance() {
  return process_instance_t<proxy_adaptor_t>::instance();
}

int proxy_adaptor_t::set_proxy_auth_provider(provider_fn f, void* arg) {
  thread_wrapper_t* me = thread_wrapper_t::current();
  if (!me) return 12;
  std::lock_guard<std::mutex> g(m_lock);
  m_provider = f;
  m_provider_arg = arg;
  // Removing the provider also drops its thread, so ask_for_credentials then answers 9.
  m_provider_thread = f ? me : nullptr;
  return 0;
}

bool proxy_adaptor_t::has_provider() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_provider != nullptr;
}

int proxy_adaptor_t::require_proxy_auth(const char* host, uint16_t port, int flags,
                                        proxy_auth_observer_it* o) {
  provider_fn f;
  void* arg;
  {
    // Copied out so that the provider runs without the lock and may call back into this object. A
    // provider replaced meanwhile can still get this call, so its argument must outlive calls
    // under way.
    std::lock_guard<std::mutex> g(m_lock);
    f = m_provider;
    arg = m_provider_arg;
  }
  NET_LOG(log_info) << "proxy_adaptor_t::require_proxy_auth, proxy = " << (host ? host : "")
                    << ", wport = " << port << ", flags = " << flags
                    << ", args = " << static_cast<const void*>(o)
                    << ", this = " << static_cast<const void*>(this);
  if (!f) return 9;
  return f(host, port, o, flags, arg);
}

int proxy_adaptor_t::ask_for_credentials(proxy_auth_observer_it* o) {
  ref_ptr_t<thread_wrapper_t> target;
  {
    std::lock_guard<std::mutex> g(m_lock);
    target = m_provider_thread;
  }
  if (!o || !target) return 9;
  if (add_observer(o, proxy_tag_auth_get, target.get()) != 0) return 999;
  return notify_all(false, false);
}

int proxy_adaptor_t::set_proxy_auth(proxy_auth_observer_it* o, const char* user,
                                    const char* password) {
  if (!o) return 2;
  // Built in one bounded buffer that is wiped once the observer has its copy.
  char text[credentials_room] = {};
  if (user && *user) {
    size_t n = std::min(std::strlen(user), sizeof text - 1);
    std::memcpy(text, user, n);
    // The separator goes in only if a password byte fits behind it: a user of 509 bytes gets ":"
    // and one character, one of 510 loses the password. Byte 511 stays zero as the terminator.
    if (password && n + 1 < sizeof text - 1) {
      text[n++] = ':';
      std::memcpy(text + n, password, std::min(std::strlen(password), sizeof text - 1 - n));
    }
  }
  o->set_credentials(text);
  OPENSSL_cleanse(text, sizeof text);
  thread_wrapper_t* home = nullptr;
  // The text is already stored here, so a result of 12 means the observer has it but was not
  // notified.
  if (o->get_opt(2, &home) != 0 || !home) return 12;
  if (add_observer(o, proxy_tag_auth_set, home) != 0) return 999;
  return notify_all(false, false);
}

}  // namespace wdn
