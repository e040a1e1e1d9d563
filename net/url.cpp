#include "net/url.h"

#include <cctype>
#include <charconv>

namespace wdn {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int id_of(const std::string& scheme) {
  if (scheme == "http") return url_t::http;
  if (scheme == "ws") return url_t::ws;
  if (scheme == "wss") return url_t::wss;
  if (scheme == "file") return url_t::file;
  if (scheme == "ftp") return url_t::ftp;
  if (scheme == "https") return url_t::https;
  return url_t::unknown;
}

uint16_t default_port(int id) {
  switch (id) {
    case url_t::http:
    case url_t::ws:
      return 80;
    case url_t::ftp:
      return 21;
    case url_t::https:
    case url_t::wss:
      return 443;
    default:
      return 0;
  }
}

const char* name_of(int id) {
  static const char* const names[] = {"", "http", "https", "ws", "wss", "ftp", "file"};
  return id >= 1 && id <= 6 ? names[id] : nullptr;
}

}  // namespace

void url_t::clear() {
  m_id = unknown;
  m_scheme.clear();
  m_user.clear();
  m_pwd.clear();
  m_host.clear();
  m_path.clear();
  m_port = 0;
}

bool url_t::parse(const std::string& text) {
  clear();
  std::string rest = text;
  auto sep = text.find("://");
  if (sep != std::string::npos) {
    m_scheme = lower(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  if (!m_scheme.empty()) m_id = id_of(m_scheme);
  if (m_id == file) {
    m_path = !rest.empty() && rest[0] == '/' ? rest.substr(1) : rest;
    return false;
  }
  std::string auth = rest;
  auto slash = rest.find('/');
  if (slash != std::string::npos) {
    auth = rest.substr(0, slash);
    m_path = rest.substr(slash + 1);
  }
  auto at = auth.find('@');
  if (at != std::string::npos) {
    std::string cred = auth.substr(0, at);
    auto colon = cred.find(':');
    if (colon != std::string::npos) {
      m_user = cred.substr(0, colon);
      m_pwd = cred.substr(colon + 1);
    } else {
      m_user = cred;
    }
    auth = auth.substr(at + 1);
  }
  auto colon = auth.find(':');
  if (colon != std::string::npos) {
    std::string port = auth.substr(colon + 1);
    if (!port.empty()) {
      unsigned v = 0;
      auto r = std::from_chars(port.data(), port.data() + port.size(), v);
      // A port outside 16 bits, or not a number, makes the URL invalid.
      if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v > 65535) {
        clear();
        return false;
      }
      m_port = static_cast<uint16_t>(v);
    }
    auth = auth.substr(0, colon);
  }
  m_host = lower(auth);
  if (m_port == 0) m_port = default_port(m_id);
  return !m_host.empty();
}

bool url_t::is_valid() const {
  if (m_id == file) return !m_path.empty();
  return m_id != unknown && !m_host.empty();
}

std::string url_t::build(bool hide_pwd) const {
  if (!is_valid()) return {};
  std::string out = m_scheme + "://";
  if (m_id != file && !m_user.empty()) {
    out += m_user;
    if (!m_pwd.empty()) out += hide_pwd ? ":***" : ":" + m_pwd;
    out += "@";
  }
  out += m_host;
  if (m_port != 0 && m_id != file) out += ":" + std::to_string(m_port);
  if (m_id != file) out += "/";
  out += m_path;
  if (out.size() >= 1024) return {};
  return out;
}

std::string url_t::to_string() const { return build(false); }
std::string url_t::to_log_string() const { return build(true); }

int url_t::set_scheme(const std::string& text) {
  auto b = text.find_first_not_of("\r\n \t");
  auto e = text.find_last_not_of("\r\n \t");
  m_scheme = b == std::string::npos ? std::string() : lower(text.substr(b, e - b + 1));
  m_id = id_of(m_scheme);
  if (m_id == unknown) return 999;
  if (m_port == 0) m_port = default_port(m_id);
  if (m_id == file) m_port = 0;
  return 0;
}

int url_t::set_scheme_id(int id) {
  const char* n = name_of(id);
  if (!n) return 999;
  m_scheme = n;
  m_id = id;
  return 0;
}

}  // namespace wdn
