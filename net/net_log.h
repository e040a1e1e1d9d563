#pragma once
// Log lines of the socket layer: "class::operation, name = value, ..., this = 0x...".
#include <cstdint>
#include <string>
#include <type_traits>

#include "common/platform/util/log.h"

namespace wdn {

// A pointer as the log lines show it ("this = 0x...").
inline const void* log_ptr(const void* p) { return p; }

class net_log_line {
 public:
  explicit net_log_line(uint32_t level) : m_level(level) {}
  ~net_log_line();
  net_log_line(const net_log_line&) = delete;
  net_log_line& operator=(const net_log_line&) = delete;

  net_log_line& operator<<(const char* s) {
    m_text += s ? s : "(null)";
    return *this;
  }
  net_log_line& operator<<(const std::string& s) {
    m_text += s;
    return *this;
  }
  net_log_line& operator<<(const void* p);
  net_log_line& operator<<(bool b) {
    m_text += b ? "1" : "0";
    return *this;
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  net_log_line& operator<<(T v) {
    m_text += std::to_string(v);
    return *this;
  }

 private:
  uint32_t m_level;
  std::string m_text;
};

std::string to_binary_text(uint32_t v);

}  // namespace wdn

#define NET_LOG(level) ::wdn::net_log_line(::wdn::level)
