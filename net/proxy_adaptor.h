#pragma once
// The process-wide go-between of proxy connectors and the application: it holds the
// application's proxy-authentication provider, asks it for credentials on the provider's own
// thread ("AUTH_GET"), and hands the answer back to the waiting connector on the connector's
// thread ("AUTH_SET").
//
// Threads: any; the provider and its thread are guarded by the adaptor's lock, the observer
// registrations by the holder's.
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/platform/util/observer.h"

namespace wdn {

// Observer tags of the proxy exchange.
enum : uintptr_t { proxy_tag_auth_get = 1, proxy_tag_auth_set = 2 };

// A connector waiting for proxy credentials.
class proxy_auth_observer_it : public observer_it {
 public:
  using observer_it::observer_it;
  // Called from any thread with "user:password" (or "" to give up); the observer keeps a copy.
  virtual void set_credentials(const char* text) = 0;
};

class proxy_adaptor_t : public observer_holder_t {
 public:
  // (proxy host, port, waiting observer, offered schemes as libcurl's mask, provider argument).
  using provider_fn = int (*)(const char* host, uint16_t port, proxy_auth_observer_it* observer,
                              int flags, void* arg);

  static proxy_adaptor_t* instance();

  // 12 when the calling thread is not a library thread; a null function removes the provider.
  int set_proxy_auth_provider(provider_fn f, void* arg);
  bool has_provider();
  // The provider's answer, 9 without one.
  int require_proxy_auth(const char* host, uint16_t port, int flags, proxy_auth_observer_it* o);
  // Registers observer for the provider's thread under AUTH_GET and notifies.
  int ask_for_credentials(proxy_auth_observer_it* o);
  // Credentials (user, then ":" and the password when given) for a waiting observer: 2 without
  // an observer, 12 when it has no home thread, else the AUTH_SET delivery's result.
  int set_proxy_auth(proxy_auth_observer_it* o, const char* user, const char* password);

 private:
  std::mutex m_lock;
  provider_fn m_provider = nullptr;
  void* m_provider_arg = nullptr;
  ref_ptr_t<thread_wrapper_t> m_provider_thread;
};

}  // namespace wdn
