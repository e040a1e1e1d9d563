/*
 * Turns endpoint text into scheme bits, host, port and socket address, writes them back as text,
 * and links endpoints into peer chains. The create functions fill the fields and go through
 * fill_address or set_address; a host name stays unresolved, and merge_resolved can later copy a
 * looked-up address into it. Each link of a chain owns one reference on the next context, so
 * add_peer, clone_chain and the destructor have to keep the counts balanced. The contexts' own
 * fields are not locked; the adaptor table behind get_net_type is shared by the process and is
 * used under g_adaptor_lock.
 */
#include "net/socket_ctx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "net/dns_provider.h"
#include "net/net_adaptors.h"
#include "net/net_log.h"

namespace wdn {
namespace {

const char* const k_trim = "\r\n \t";

// Text made only of trim characters comes back empty; without the npos check, substr would be
// given a start past the end and throw.
std::string trim_text(const std::string& s) {
  auto b = s.find_first_not_of(k_trim);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(k_trim);
  return s.substr(b, e - b + 1);
}

std::string lower_text(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the cast
  // through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Matches a substring, not a whole token: HTTP is also found in HTTPS and FHTTP, so callers have
// to test the longer names first.
bool has(const std::string& s, const char* token) { return s.find(token) != std::string::npos; }

bool is_ipv4_text(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// inet_pton rejects a zone suffix, so fe80::1%eth0 is tested as fe80::1. Without a percent sign,
// find gives npos and the whole text is kept.
bool is_ipv6_text(const std::string& s) {
  in6_addr a;
  std::string t = s.substr(0, s.find('%'));
  return inet_pton(AF_INET6, t.c_str(), &a) == 1;
}

// Process-wide adaptor table behind get_net_type; rebuilt under this lock.
std::mutex g_adaptor_lock;
net_adaptors_t* g_adaptors = nullptr;

}  // namespace

// Expects upper-case text, since the token search is case-sensitive. It first decides between
// stream and datagram, then adds the layers of that side. Text with no known token gives 0, and
// MULTI alone gives 0x808 without the TCP bit.
uint32_t scheme_bits(const std::string& s) {
  uint32_t bits = 0;
  if (has(s, "TUNNEL")) bits |= ctx_tunnel;
  bool stream;
  // These three forms assign the bits instead of adding to them, so a TUNNEL bit set above is
  // dropped: TUNNEL|DTLS gives 2. DTLS_SCTP is tested before DTLS because it contains that name.
  if (has(s, "DTLS_SCTP")) {
    bits = 0x601;
    stream = true;
  } else if (has(s, "SSL_SCTP")) {
    bits = 0x203;
    stream = true;
  } else if (has(s, "DTLS")) {
    bits = 0x2;
    stream = false;
  } else
    stream = has(s, "TCP") || has(s, "SSL") || has(s, "HTTP") || has(s, "SCTP");
  if (stream) {
    bits |= ctx_tcp;
    if (has(s, "SCTP")) bits |= ctx_sctp;
    // Each of these names contains HTTP, so the plain one comes last. HTTPS brings the SSL bits
    // with it, as 0x7 contains 0x3.
    if (has(s, "FHTTP"))
      bits |= ctx_fhttp;
    else if (has(s, "HTTPS"))
      bits |= ctx_https;
    else if (has(s, "HTTP_ADAPTOR"))
      bits |= ctx_http_adaptor;
    else if (has(s, "HTTPT"))
      bits |= ctx_httpt;
    else if (has(s, "HTTPDT"))
      bits |= ctx_httpdt;
    else if (has(s, "HTTP"))
      bits |= ctx_http;
    // RLB (0x28) includes the PKG bit (0x8), so RLB|PKG equals RLB alone; FHTTP (0x49) has that
    // bit already.
    if (has(s, "RLB"))
      bits |= ctx_rlb;
    else if (!(bits & ctx_pkg) && has(s, "PKG"))
      bits |= ctx_pkg;
    if (!has_all(bits, ctx_ssl) && has(s, "SSL")) bits |= ctx_ssl;
  } else {
    if (has(s, "RLB"))
      bits |= ctx_rlb;
    else if (has(s, "PKG"))
      bits |= ctx_pkg;
    if (has(s, "UDT")) bits |= ctx_udt;
  }
  if (has(s, "PEER_ADDR")) bits |= ctx_peer_addr;
  if (has(s, "CURL")) bits |= ctx_curl;
  if (has(s, "MULTI")) bits |= ctx_multi;
  return bits;
}

// Releasing m_next drops this link's one reference, so the rest of the chain goes too unless
// someone else holds it. The exchange yields -1 when the owner has already taken the descriptor,
// which keeps it from being closed twice.
socket_ctx_t::~socket_ctx_t() {
  msg_db_t::release_ptr(m_connect_data);
  msg_db_t::release_ptr(m_extra_data);
  if (m_next) m_next->release();
  set_ssl_ctx(nullptr);
  const int copy = m_handle_copy.exchange(-1);
  if (copy >= 0) ::close(copy);
}

// The new holder is counted before the old one is released, so setting the same object again
// cannot destroy it in between. Null just clears the field.
void socket_ctx_t::set_ssl_ctx(ref_count_it* ssl_ctx) {
  if (ssl_ctx) ssl_ctx->add_ref();
  if (m_ssl_ctx) m_ssl_ctx->release();
  m_ssl_ctx = ssl_ctx;
}

// The flags are rewritten on each call, to 0 without a scheme, while the port keeps its old value
// when the text has no colon. A result of 8 leaves host and address untouched although the flags
// have changed.
int socket_ctx_t::set_url(const std::string& text) {
  std::string t = trim_text(text);
  // Upper-casing keeps the length, so a separator position found in upper also fits t, from which
  // the host is cut.
  std::string upper = t;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m_flags = 0;
  std::string rest = t;
  auto sep = upper.find("://");
  if (sep != std::string::npos) {
    m_flags = scheme_bits(upper.substr(0, sep));
    rest = t.substr(sep + 3);
  }
  // The last colon splits off the port, so IPv6 text has to carry one: fe80::1:5000 is host
  // fe80::1 and port 5000, but a bare fe80::1 is read as port 1.
  auto colon = rest.rfind(':');
  if (colon != std::string::npos) {
    std::string digits = rest.substr(colon + 1);
    unsigned long v = 0;
    const char* b = digits.data();
    // Parsing stops at the first non-digit, so 8080/x gives 8080; text that does not start with a
    // digit leaves v at 0.
    auto r = std::from_chars(b, b + digits.size(), v);
    (void)r;
    // Only leading digits count; a value outside 16 bits is refused, never wrapped.
    if (v > 65535) return 8;
    m_port = static_cast<uint16_t>(v);
    m_host = rest.substr(0, colon);
  } else {
    m_host = rest;
  }
  m_host = lower_text(trim_text(m_host));
  return fill_address();
}

// Family, version and length are set before the conversion, so a host name, which returns 15,
// still leaves an IPv4 context with its port filled in and m_resolved false.
int socket_ctx_t::fill_address() {
  m_resolved = false;
  if (m_host.empty()) return 2;
  if (is_ipv6_text(m_host)) {
    m_addr_ver = 2;
    m_family = AF_INET6;
    m_addr_len = 28;
    // Unlike inet_pton, getaddrinfo also turns a zone suffix into the scope id; AI_NUMERICHOST
    // keeps it from doing a name lookup.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(m_host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return rc;
    std::memset(&m_addr, 0, sizeof m_addr);
    std::memcpy(&m_addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof m_addr));
    freeaddrinfo(res);
    m_addr.v6.sin6_port = htons(m_port);
    m_resolved = true;
    return 0;
  }
  m_addr_ver = 1;
  m_family = AF_INET;
  m_addr_len = 16;
  std::memset(&m_addr, 0, sizeof m_addr);
  m_addr.v4.sin_family = AF_INET;
  m_addr.v4.sin_port = htons(m_port);
  in_addr a;
  if (inet_pton(AF_INET, m_host.c_str(), &a) != 1 || a.s_addr == INADDR_NONE) return 15;
  m_addr.v4.sin_addr = a;
  m_resolved = true;
  return 0;
}

// Any family other than AF_INET6 is stored as IPv4. The copy is capped at the structure's size,
// and a shorter len leaves zeros after it.
void socket_ctx_t::set_address(const sockaddr* sa, socklen_t len) {
  std::memset(&m_addr, 0, sizeof m_addr);
  if (sa->sa_family == AF_INET6) {
    std::memcpy(&m_addr, sa, std::min<size_t>(len, sizeof(sockaddr_in6)));
    m_family = AF_INET6;
    m_addr_ver = 2;
    m_addr_len = 28;
  } else {
    std::memcpy(&m_addr, sa, std::min<size_t>(len, sizeof(sockaddr_in)));
    m_family = AF_INET;
    m_addr_ver = 1;
    m_addr_len = 16;
  }
  m_resolved = true;
  update_port();
}

void socket_ctx_t::update_port() {
  m_port = ntohs(m_addr_ver == 1 ? m_addr.v4.sin_port : m_addr.v6.sin6_port);
}

// Existing text is kept, so host, port and flags must be set before the first call.
void socket_ctx_t::generate_url() {
  if (!m_url.empty()) return;
  std::string u;
  if (m_flags & ctx_tcp) {
    u = "TCP";
    if (has_all(m_flags, ctx_ssl)) u += "|SSL";
    // HTTPDT (0xD001) contains all bits of HTTPT (0x5001), so it has to be tested first.
    if (has_all(m_flags, ctx_http_adaptor))
      u += "|HTTP_ADAPTOR";
    else if (has_all(m_flags, ctx_httpdt))
      u += "|HTTPDT";
    else if (has_all(m_flags, ctx_httpt))
      u += "|HTTPT";
    else if (has_all(m_flags, ctx_http))
      u += "|HTTPS";
    if (has_all(m_flags, ctx_curl)) u += "|CURL";
  } else {
    u = "UDP";
  }
  if (has_all(m_flags, ctx_rlb))
    u += "|RLB";
  else if (m_flags & ctx_pkg)
    u += "|PKG";
  if (has_all(m_flags, ctx_multi)) u += "|MULTI";
  if (m_flags & ctx_tunnel) u += "|TUNNEL";
  u += "://" + m_host + ":" + std::to_string(m_port);
  m_url = u;
  NET_LOG(log_info) << "socket_ctx_t::generate_url(), m_url = " << m_url
                    << ", this = " << static_cast<const void*>(this);
}

// IPv6 groups are printed in upper case without shortening runs of zeros, so this text does not
// match get_display_addr, which gives fe80::1 for FE80:0:0:0:0:0:0:1.
std::string socket_ctx_t::addr_to_text(const sock_addr_t& addr, uint32_t ver) {
  char buf[80];
  if (ver == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr.v4.sin_addr);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&addr.v6.sin6_addr);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%X", (b[2 * i] << 8) | b[2 * i + 1]);
    if (i) out += ":";
    out += buf;
  }
  return out;
}

// An unresolved context answers with its host name, so is_avaialbe can compare names and addresses
// alike.
std::string socket_ctx_t::get_display_addr() const {
  if (!m_resolved) return m_host;
  char buf[INET6_ADDRSTRLEN] = {};
  if (m_addr_ver == 1)
    inet_ntop(AF_INET, &m_addr.v4.sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &m_addr.v6.sin6_addr, buf, sizeof buf);
  return buf;
}

std::string socket_ctx_t::dump() const {
  std::string s = " SOCKET_CTX:[";
  int i = 0;
  for (const socket_ctx_t* c = this; c; c = c->m_next, ++i) {
    char ptr[32];
    std::snprintf(ptr, sizeof ptr, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c)));
    if (i) s += "|";
    s += "*" + std::to_string(i) + "*," + ptr + ";" + std::to_string(c->m_addr_ver) + ";" +
         c->m_url + ";";
    // The search is case-sensitive: a URL holding Example.ORG still gets example.org printed
    // beside it, while a host found in the URL becomes a dash.
    s += c->m_url.find(c->m_host) == std::string::npos ? c->m_host : "-";
    s += ";";
    if (c->m_resolved) s += c->get_display_addr();
    s += "(" + std::to_string(c->m_port) + ")" + std::to_string(c->m_retries) + ";" +
         to_binary_text(c->m_flags) + ";" + std::to_string(c->m_family) + ";" +
         std::to_string(c->m_sock_opts);
  }
  return s + "]";
}

bool socket_ctx_t::is_host_name() const { return !is_ipv4_text(m_host) && !is_ipv6_text(m_host); }

// The duplicate is made before the old data is released, so passing in the data already held
// works. The caller keeps its own reference, and null clears the field.
void socket_ctx_t::set_connect_data(msg_db_t* data) {
  msg_db_t* dup = data ? data->duplicate() : nullptr;
  msg_db_t::release_ptr(m_connect_data);
  m_connect_data = dup;
}

void socket_ctx_t::set_extra_data(msg_db_t* data) {
  msg_db_t* dup = data ? data->duplicate() : nullptr;
  msg_db_t::release_ptr(m_extra_data);
  m_extra_data = dup;
}

int socket_ctx_t::set_multi_count(int32_t n) {
  if (n == 0 || !has_all(m_flags, ctx_multi)) return 2;
  m_multi_count = n;
  return 0;
}

// The version is raised to 3 before the checks, so a refused call changes it too.
int socket_ctx_t::set_rlb_size(int16_t rcv, int16_t snd) {
  if (m_version < 3) m_version = 3;
  if (!(m_flags & ctx_rlb)) return 12;
  auto ok = [](int16_t v) { return v == 32 || v == 64 || v == 128 || v == 256 || v == 512; };
  if (!ok(rcv) || !ok(snd)) return 12;
  m_rlb_rcv_size = rcv;
  m_rlb_snd_size = snd;
  return 0;
}

int socket_ctx_t::set_alive_time(uint32_t ms) {
  if (m_version < 3) m_version = 3;
  if (!(m_flags & ctx_rlb)) return 12;
  if (ms < 10000 || ms > 3600000) return 8;
  m_alive_time = ms;
  return 0;
}

int socket_ctx_t::set_version(uint16_t v) {
  if (v > 3) return 12;
  m_version = v;
  return 0;
}

int socket_ctx_t::peer_count() const {
  int n = 0;
  for (const socket_ctx_t* c = this; c; c = c->m_next) ++n;
  return n;
}

bool socket_ctx_t::is_avaialbe(const socket_ctx_t* head) const {
  std::string mine = get_display_addr();
  for (const socket_ctx_t* c = head; c; c = c->m_next) {
    if (c->m_addr_ver != m_addr_ver || c->get_display_addr() != mine) continue;
    if (c->m_host != m_host)
      NET_LOG(log_warning) << "socket_ctx_t::is_avaialbe different host with same address, ctx = "
                           << dump() << ", _cursor_ctx = " << c->dump()
                           << ", this = " << static_cast<const void*>(head);
    return true;
  }
  return false;
}

// Inserts ctx directly behind this context, not at the end. The chain takes its own reference and
// the caller keeps its own; peers that ctx brought along are released.
int socket_ctx_t::add_peer(socket_ctx_t* ctx) {
  if (!ctx) return 2;
  if (ctx->is_avaialbe(this)) return 4;
  ctx->add_ref();
  socket_ctx_t* old = m_next;
  m_next = ctx;
  // The new context takes over the rest of the chain (and this context's reference on it).
  if (ctx->m_next) ctx->m_next->release();
  ctx->m_next = old;
  return 0;
}

bool socket_ctx_t::same_host(const socket_ctx_t* other) const {
  return other && other->m_host == m_host && other->m_addr_ver == m_addr_ver;
}

// Flags, port and the chain link are not copied; clone passes the first two to create_socket_ctx
// instead.
void socket_ctx_t::copy_from(const socket_ctx_t& o) {
  m_host = o.m_host;
  m_url = o.m_url;
  m_canon_name = o.m_canon_name;
  m_addr_ver = o.m_addr_ver;
  m_addr_len = o.m_addr_len;
  m_family = o.m_family;
  m_resolved = o.m_resolved;
  m_sock_opts = o.m_sock_opts;
  m_addr = o.m_addr;
  m_retries = o.m_retries;
  m_rlb_rcv_size = o.m_rlb_rcv_size;
  m_rlb_snd_size = o.m_rlb_snd_size;
  m_alive_time = o.m_alive_time;
  m_version = o.m_version;
  set_connect_data(o.m_connect_data);
  set_extra_data(o.m_extra_data);
  set_ssl_ctx(o.m_ssl_ctx);
}

socket_ctx_t* socket_ctx_t::clone() const {
  socket_ctx_t* c = create_socket_ctx(m_host.c_str(), m_port, m_flags, m_sock_opts, m_retries);
  if (!c) return nullptr;
  c->set_connect_data(m_connect_data);
  c->copy_from(*this);
  return c;
}

// Each copy goes in right behind the head, so the peers come out reversed: A, B, C becomes A, C,
// B. A peer that cannot be cloned is left out.
socket_ctx_t* socket_ctx_t::clone_chain() const {
  socket_ctx_t* head = clone();
  if (!head) return nullptr;
  for (const socket_ctx_t* c = m_next; c; c = c->m_next) {
    socket_ctx_t* copy = c->clone();
    if (!copy) continue;
    head->add_peer(copy);
    // add_peer took its own reference, so the one from clone is dropped here, also when the peer
    // was refused.
    copy->release();
  }
  return head;
}

// This chain advances on each step, the resolved one only after an entry with this context's host
// name was copied. Host and URL text stay as they were.
void socket_ctx_t::merge_resolved(const socket_ctx_t* resolved) {
  socket_ctx_t* cur = this;
  const socket_ctx_t* r = resolved;
  while (cur && r) {
    if (r->m_host.size() == m_host.size() && ::strcasecmp(r->m_host.c_str(), m_host.c_str()) == 0) {
      cur->m_canon_name = r->m_canon_name;
      cur->m_addr_ver = r->m_addr_ver;
      cur->m_addr_len = r->m_addr_len;
      cur->m_resolved = r->m_resolved;
      cur->m_addr = r->m_addr;
      cur->m_sock_opts = r->m_sock_opts;
      cur->m_family = r->m_family;
      // The copied address brings its own port, so this context's port is written over it in the
      // field that fits the version.
      if (cur->m_addr_ver == 1)
        cur->m_addr.v4.sin_port = htons(m_port);
      else
        cur->m_addr.v6.sin6_port = htons(m_port);
      r = r->m_next;
      if (!cur->m_next && r) {
        socket_ctx_t* rest = r->clone_chain();
        if (!rest) return;
        add_peer(rest);
        rest->release();
      }
    }
    cur = cur->m_next;
  }
}

void socket_ctx_t::refresh_adaptor_cache() {
  std::lock_guard<std::mutex> g(g_adaptor_lock);
  net_adaptors_t::free_list(g_adaptors);
  g_adaptors = net_adaptors_t::enum_netadaptors();
}

void socket_ctx_t::free_adaptor_cache() {
  std::lock_guard<std::mutex> g(g_adaptor_lock);
  net_adaptors_t::free_list(g_adaptors);
}

// The loopback address is answered before the lock is taken. Others are matched by text against
// the adaptors' addresses.
int socket_ctx_t::get_net_type() const {
  if (!m_resolved) return 0;
  std::string addr = get_display_addr();
  if (addr == (m_family == AF_INET6 ? "::1" : "127.0.0.1")) return 4;
  std::lock_guard<std::mutex> g(g_adaptor_lock);
  // The first pass uses the cached table, built if absent; the second enumerates again, so an
  // address added since then is found. A match of another type returns 0 without a second pass.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!g_adaptors || attempt == 1) {
      net_adaptors_t::free_list(g_adaptors);
      g_adaptors = net_adaptors_t::enum_netadaptors();
    }
    for (auto* a = g_adaptors; a; a = a->m_next) {
      if (net_adaptors_t::get_ip_string(a, m_family == AF_INET6) != addr) continue;
      switch (a->m_type) {
        case if_type_ethernet:
          return 1;
        case if_type_ppp:
          return 3;
        case if_type_loopback:
          return 4;
        case if_type_wifi:
          return 2;
        default:
          return 0;
      }
    }
  }
  return 0;
}

socket_ctx_t* create_socket_ctx(const char* url, uint32_t sock_opts, uint32_t retries,
                                msg_db_t* connect_data) {
  if (!url) return nullptr;
  auto* c = new (std::nothrow) socket_ctx_t;
  if (!c) return nullptr;
  c->add_ref();
  c->m_url = url;
  c->m_sock_opts = sock_opts;
  c->m_retries = retries;
  // Only a bad port is fatal. A host name gives 15 and an empty host 2, and both still yield a
  // context.
  if (c->set_url(url) == 8) {
    c->release();
    return nullptr;
  }
  c->set_connect_data(connect_data);
  if (has_all(c->m_flags, ctx_multi) && c->m_version < 3) c->m_version = 3;
  return c;
}

// The address result is ignored, so a host name gives an unresolved context. The URL is written
// last because it is built from the host, port and flags.
socket_ctx_t* create_socket_ctx(const char* host, uint16_t port, uint32_t flags, uint32_t sock_opts,
                                uint32_t retries) {
  auto* c = new (std::nothrow) socket_ctx_t;
  if (!c) return nullptr;
  c->add_ref();
  c->m_host = lower_text(trim_text(host ? host : "0.0.0.0"));
  c->m_port = port;
  c->m_flags = flags;
  c->m_sock_opts = sock_opts;
  c->m_retries = retries;
  c->fill_address();
  if (has_all(flags, ctx_multi) && c->m_version < 3) c->m_version = 3;
  c->generate_url();
  return c;
}

socket_ctx_t* create_socket_ctx(const sockaddr* addr, uint32_t flags, uint32_t sock_opts) {
  auto* c = new (std::nothrow) socket_ctx_t;
  if (!c) return nullptr;
  c->add_ref();
  c->m_flags = flags;
  c->m_sock_opts = sock_opts;
  c->m_retries = static_cast<uint32_t>(-1);
  if (!addr) {
    c->m_addr_ver = 0;
    c->m_family = 0;
    return c;
  }
  // No length is passed in, so it follows from the family, and the caller's buffer must hold the
  // full structure for it.
  c->set_address(addr, addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  c->m_host = c->get_display_addr();
  if (has_all(flags, ctx_multi) && c->m_version < 3) c->m_version = 3;
  c->generate_url();
  return c;
}

socket_ctx_t* create_local_host_ctx() {
  // gethostname may leave a cut-off name unterminated; the zeroed buffer and the spare last byte
  // keep it a valid string.
  char name[1024] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return nullptr;
  socket_ctx_t* ctx = create_socket_ctx(name, 0, 0, nullptr);
  if (!ctx) return nullptr;
  dns_provider_t* dns = dns_provider_t::instance();
  if (!dns || dns->sync_resolve(ctx) != 0) {
    ctx->release();
    return nullptr;
  }
  return ctx;
}

}  // namespace wdn
