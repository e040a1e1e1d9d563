#pragma once
// An endpoint: URL-like text naming the transport stack ("TCP|SSL|PKG://host:port"), the
// host, port and resolved address, and per-connection settings read by the layers above.
// Contexts also chain into a peer list (m_next) of distinct addresses.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "net/net_base.h"

namespace wdn {

// Scheme bits of socket_ctx_t::m_flags; a layer tests the whole mask.
enum : uint32_t {
  ctx_tcp = 0x1,
  ctx_ssl = 0x3,
  ctx_http = 0x5,
  ctx_https = 0x7,
  ctx_pkg = 0x8,
  ctx_udt = 0x10,
  ctx_rlb = 0x28,
  ctx_fhttp = 0x49,
  ctx_peer_addr = 0x80,
  ctx_curl = 0x101,
  ctx_sctp = 0x201,
  ctx_multi = 0x808,
  ctx_tunnel = 0x1000,
  ctx_http_adaptor = 0x2001,
  ctx_httpt = 0x5001,
  ctx_httpdt = 0xD001,
};

// Socket option bits of m_sock_opts. sock_opt_pkg_plain: a pkg listener whose sessions refuse
// the reliable layer (a plain listener otherwise takes the mode a client asks for).
enum : uint32_t { sock_opt_reuse = 1, sock_opt_nagle = 2, sock_opt_pkg_plain = 4 };

inline bool has_all(uint32_t flags, uint32_t mask) { return (flags & mask) == mask; }

union sock_addr_t {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};
static_assert(sizeof(sock_addr_t) == 28, "IPv6 socket address size");

class socket_ctx_t : public ref_count_t<null_lock> {
 public:
  sock_addr_t m_addr{};
  uint32_t m_family = AF_INET;
  uint32_t m_addr_ver = 1;
  uint32_t m_flags = 0;
  std::string m_url;
  std::string m_host;
  std::string m_canon_name;
  uint16_t m_port = 0;
  uint32_t m_sock_opts = 0;
  bool m_resolved = false;
  int32_t m_addr_len = 16;
  uint32_t m_retries = 0;
  msg_db_t* m_connect_data = nullptr;
  int16_t m_rlb_rcv_size = 64;
  int16_t m_rlb_snd_size = 64;
  uint32_t m_alive_time = 30000;
  uint16_t m_version = 2;
  int32_t m_multi_count = 4;
  msg_db_t* m_extra_data = nullptr;
  std::string m_peer_cert;
  uint32_t m_qos_traffic_type = 0;
  bool m_qos_exact = false;
  socket_ctx_t* m_next = nullptr;
  // A counted TLS holder (ssl_context_t) of this endpoint; the process-wide one when null.
  ref_count_it* m_ssl_ctx = nullptr;
  // Of a listening TCP endpoint: what becomes of each connection as it is accepted, before any
  // layer above sees it (asked on the listener's I/O thread). A refused one is reset at once.
  // An admitted one keeps its ticket with its descriptor until the descriptor closes, so the
  // ticket's holder counts the connections it admitted whatever stage they reach. The listener
  // goes on accepting: what waits in the kernel's queue is taken at once, refused or not.
  struct accept_verdict {
    bool admit = true;
    ref_ptr_t<ref_count_it> ticket;
  };
  // The accepted handle, the peer's address as accepted, and the listener's own.
  using accept_filter_fn = accept_verdict (*)(int handle, const sockaddr* peer,
                                              const sockaddr* local);
  accept_filter_fn m_accept_filter = nullptr;
  // Of a listening endpoint: the read-ahead its accepted connections start with
  // (opt_read_ahead; 0: the default), so a connection is held to it from its first byte.
  uint32_t m_read_ahead = 0;
  // Of a listening datagram endpoint whose owner asks for it (m_copy_handle): a second descriptor
  // of its socket, made once the socket is bound, through which the owner sizes the socket's
  // receive buffer and reads its counters. The owner takes it (exchange with -1) and closes it;
  // one never taken closes with the context.
  bool m_copy_handle = false;
  std::atomic<int> m_handle_copy{-1};

  socket_ctx_t() = default;
  ~socket_ctx_t() override;
  socket_ctx_t(const socket_ctx_t&) = delete;
  socket_ctx_t& operator=(const socket_ctx_t&) = delete;

  // Parses host, scheme bits and port (m_url is left alone). 8 when the port is not a
  // 16-bit number; otherwise the address-filling result (0, 2, 15 or a lookup error).
  int set_url(const std::string& text);
  void generate_url();
  std::string get_display_addr() const;
  static std::string addr_to_text(const sock_addr_t& addr, uint32_t ver);
  std::string dump() const;

  bool is_ipv4() const { return m_addr_ver == 1; }
  bool is_ipv6() const { return m_addr_ver == 2; }
  bool is_host_name() const;
  int addr_len() const { return m_addr_ver == 1 ? 16 : 28; }
  void update_port();

  void set_connect_data(msg_db_t* data);
  void set_extra_data(msg_db_t* data);
  void set_ssl_ctx(ref_count_it* ssl_ctx);
  void set_qos(uint32_t traffic_type, bool exact) {
    m_qos_traffic_type = traffic_type;
    m_qos_exact = exact;
  }
  int set_multi_count(int32_t n);
  int set_rlb_size(int16_t rcv, int16_t snd);
  int set_alive_time(uint32_t ms);
  int set_version(uint16_t v);

  int add_peer(socket_ctx_t* ctx);
  socket_ctx_t* next_peer() const { return m_next; }
  int peer_count() const;
  bool is_avaialbe(const socket_ctx_t* head) const;
  bool same_host(const socket_ctx_t* other) const;
  socket_ctx_t* clone() const;
  socket_ctx_t* clone_chain() const;
  void copy_from(const socket_ctx_t& other);
  void merge_resolved(const socket_ctx_t* resolved);

  // 0 unknown, 1 wired, 2 wireless, 3 PPP, 4 loopback.
  int get_net_type() const;
  static void refresh_adaptor_cache();
  static void free_adaptor_cache();

  // Fills the address from m_host and m_port: 0, 2 (empty host), 15 (IPv4 text that
  // does not convert) or the lookup's error for IPv6 text.
  int fill_address();
  // Sets the address from a socket address (port included).
  void set_address(const sockaddr* sa, socklen_t len);
};

// URL form: m_url keeps the text as given. Null when the port is not a 16-bit number
// or memory runs out. The caller holds one reference.
socket_ctx_t* create_socket_ctx(const char* url, uint32_t sock_opts, uint32_t retries,
                                msg_db_t* connect_data);
// Host form: null host means "0.0.0.0".
socket_ctx_t* create_socket_ctx(const char* host, uint16_t port, uint32_t flags, uint32_t sock_opts,
                                uint32_t retries);
// Address form: null address leaves version and family 0 and writes no URL.
socket_ctx_t* create_socket_ctx(const sockaddr* addr, uint32_t flags, uint32_t sock_opts);

// This machine's host name, resolved (its other addresses chained behind it); null when the
// name cannot be read or resolved. The caller holds one reference.
socket_ctx_t* create_local_host_ctx();

// Scheme bits of a URL's scheme part (the text before "://"), as set_url computes them.
uint32_t scheme_bits(const std::string& upper_scheme);

}  // namespace wdn
