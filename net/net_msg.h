#pragma once
// Messages between the two halves of a socket.
#include <utility>

#include "net/net_base.h"

namespace wdn {

enum : int32_t {
  msg_listen = 1000,
  msg_connect = 1001,
  msg_close = 1002,
  msg_on_connect = 1002,
  msg_on_data = 1003,
  msg_on_send = 1004,
  msg_on_close = 1005,
  msg_set_opt = 1006,
  msg_send = 1007,
  msg_send_cache = 1009,
  msg_dns_resolve = 1010,
  msg_dns_observer = 1011,
  msg_dns_clear = 1012,
};

// Runs a function object on the receiving thread.
template <class F>
class fn_msg_t : public msg_it {
 public:
  fn_msg_t(int32_t type, F f, uint8_t flag = 0) : msg_it(type, flag), m_f(std::move(f)) {}
  void run() override { m_f(); }

 private:
  F m_f;
};

template <class F>
msg_it* make_msg(int32_t type, F f) {
  return new fn_msg_t<F>(type, std::move(f));
}

// Carries a chain; frees it when the message is dropped without running.
template <class F>
class data_msg_t : public msg_it {
 public:
  data_msg_t(int32_t type, msg_db_t* chain, F f)
      : msg_it(type, 1), m_chain(chain), m_f(std::move(f)) {}
  ~data_msg_t() override { msg_db_t::release_ptr(m_chain); }
  void run() override {
    msg_db_t* c = m_chain;
    m_chain = nullptr;
    m_f(c);
  }

 private:
  msg_db_t* m_chain;
  F m_f;
};

template <class F>
msg_it* make_data_msg(int32_t type, msg_db_t* chain, F f) {
  return new data_msg_t<F>(type, chain, std::move(f));
}

}  // namespace wdn
