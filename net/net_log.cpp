/*
 * Gathers the pieces of one log statement in m_text and passes them to log_line from the
 * destructor, so a NET_LOG temporary writes a single line.
 */
#include "net/net_log.h"

#include <cstdio>

namespace wdn {

net_log_line& net_log_line::operator<<(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  m_text += buf;
  return *this;
}

std::string to_binary_text(uint32_t v) {
  std::string s;
  for (int i = 31; i >= 0; --i) s += (v >> i) & 1 ? '1' : '0';
  return s;
}

net_log_line::~net_log_line() {
  log_line(m_level, [this](text_stream_t& s) { s << m_text; });
}

}  // namespace wdn
