#pragma once
// Web-style URLs (scheme, user, password, host, port, path) as a plain value.
#include <cstdint>
#include <string>

namespace wdn {

class url_t {
 public:
  enum scheme_id : int { unknown = 0, http = 1, https = 2, ws = 3, wss = 4, ftp = 5, file = 6 };

  url_t() = default;
  explicit url_t(const std::string& text) { parse(text); }

  // True when a host results (a "file" URL keeps its path and no host).
  bool parse(const std::string& text);
  // Full text with the password; never log it, use to_log_string().
  std::string to_string() const;
  // The same text with the password replaced by "***".
  std::string to_log_string() const;
  bool is_valid() const;
  void clear();

  int set_scheme(const std::string& text);
  int set_scheme_id(int id);
  void set_user(const std::string& v) { m_user = v; }
  void set_pwd(const std::string& v) { m_pwd = v; }
  void set_host(const std::string& v) { m_host = v; }
  void set_path(const std::string& v) { m_path = v; }
  void set_port(uint16_t v) { m_port = v; }

  int id() const { return m_id; }
  const std::string& scheme() const { return m_scheme; }
  const std::string& user() const { return m_user; }
  const std::string& pwd() const { return m_pwd; }
  const std::string& host() const { return m_host; }
  uint16_t port() const { return m_port; }
  const std::string& path() const { return m_path; }

 private:
  std::string build(bool hide_pwd) const;

  int m_id = unknown;
  std::string m_scheme, m_user, m_pwd, m_host, m_path;
  uint16_t m_port = 0;
};

}  // namespace wdn
