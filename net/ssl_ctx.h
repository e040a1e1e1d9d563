#pragma once
// TLS contexts. A holder wraps one OpenSSL context with its protocol family, verification
// policy, certificate, key and name lists. Two process-wide holders exist, one for connections
// this process opens and one for those it accepts; an endpoint context may carry a counted
// holder of its own (ssl_context_t), which the connectors prefer.
//
// Policy: TLS 1.2 is the lowest version offered, the library's default cipher list applies
// unless one is given, ephemeral groups are chosen by the library, and a client verifies the
// server's chain (against the system store) and host name unless told not to.
//
// Threads: every public operation takes the holder's own lock; callbacks run on the thread
// that drives the connection and only read the holder.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/util/ref_count.h"

namespace wdn {

// TLS results (beyond the socket layer's).
enum : int {
  ssl_no_memory = 1,
  ssl_bad_argument = 2,
  ssl_no_peer_check = 6,
  ssl_already = 10,
  ssl_ctx_failed = 601,
  ssl_load_failed = 602,
  ssl_connect_failed = 606,
  ssl_in_progress = 607,
  ssl_handshake_pending = 609,
  ssl_verify_failed = 610,
  ssl_read_failed = 611,
  ssl_write_failed = 612,
  ssl_peer_shutdown = 613,
  ssl_no_peer_cert = 614,
};

// Protocol family by method type (0..20): triples of generic / client / server. Every triple
// below DTLS negotiates TLS (1.2 or newer); 18..20 negotiate DTLS 1.2.
enum : int {
  ssl_type_generic = 6,
  ssl_type_client = 7,
  ssl_type_server = 8,
  ssl_type_max = 20,
};

// Verify mode bits (OpenSSL's): 1 verify the peer, 2 fail without a peer certificate,
// 4 verify a client once.
enum : int { ssl_verify_peer = 1, ssl_verify_require = 2, ssl_verify_once = 4 };

// Allowed subject common names of the leaf (depth 0) and of its issuer (depth 1), upper case;
// handed to each connection so the verify callback can read them.
struct ssl_name_lists_t {
  std::vector<std::string> signed_for;
  std::vector<std::string> ca_sub;
};

class ssl_ctx_t {
 public:
  ssl_ctx_t();
  virtual ~ssl_ctx_t();
  ssl_ctx_t(const ssl_ctx_t&) = delete;
  ssl_ctx_t& operator=(const ssl_ctx_t&) = delete;

  // Name lists are null-terminated arrays (each may be null). A second init only stores the
  // verify mode and the cipher list; the context is created by the first one.
  int init(int type, int verify_mode, const char* ca_file, const char* key_file,
           const char* cert_file, const char* cipher_list, const char* const* ca_names,
           const char* const* signed_for_names, const char* const* issuer_names,
           const char* const* subject_names, uint64_t extra_options);
  // The usual client: generic method, peer verified against the system store.
  int init_client_defaults();
  void uninit();
  // Back to the state before the first init (the pass phrase setting stays), so that a later
  // init makes the context anew with its own settings.
  void reset();

  int load_verify_locations(const char* ca_file, const char* ca_dir);
  int use_private_key_file(const char* path);
  int check_private_key();
  int use_certificate_file(const char* path);
  int use_certificate(X509* cert);
  int set_dh_params_file(const char* path, int file_type);
  void set_verify_options(bool require_peer_cert, bool verify_once, int depth);
  // After a handshake: 0, or why the peer is not accepted.
  int verify_peer(SSL* ssl);
  int export_peer_certificate(SSL* ssl, std::string& out);
  bool check_peer_common_name(SSL* ssl, const std::string& name);

  void export_ssl_error(unsigned long err);
  void report_last_ssl_error();

  // The pass phrase of an encrypted private key: a setting (BEAMDOCK_TLS_KEY_PASSPHRASE in
  // the environment, or this call), never written to the log.
  void set_key_pass_phrase(const std::string& phrase);
  // How long an accepted connection may take for its handshake before it is closed.
  void set_handshake_timeout(uint32_t ms) { m_handshake_timeout_ms = ms; }
  uint32_t handshake_timeout() const { return m_handshake_timeout_ms; }

  SSL_CTX* native();
  bool has_ctx();
  int method_type();
  int verify_mode();
  const ssl_name_lists_t* name_lists() const { return &m_names; }

  std::vector<std::string> get_issuer_name_context();
  void set_issuer_name_context(const std::vector<std::string>& v);
  std::vector<std::string> get_sub_name_context();
  void set_sub_name_context(const std::vector<std::string>& v);

  // Index of the SSL ex-data slot that carries the name lists to the verify callback.
  static int names_index();

 private:
  int create_ssl_ctx(int type, const char* ca_file, const char* key_file, const char* cert_file,
                     uint64_t extra_options);
  void apply_verify();
  static int key_phrase_callback(char* buf, int size, int rwflag, void* user);

  // Re-entered by design: init creates the context through the public loaders
  // (load_verify_locations, use_certificate_file, use_private_key_file and its
  // check_private_key), which take it again.
  std::recursive_mutex m_lock;
  SSL_CTX* m_ctx = nullptr;
  int m_init_count = 0;
  int m_method_type = -1;
  int m_verify_mode = 0;
  std::string m_key_path, m_cert_path, m_dh_path;
  uint32_t m_ca_locations = 0;
  std::string m_cipher_list;
  std::string m_pass_phrase;
  uint32_t m_handshake_timeout_ms = 300000;
  std::vector<std::string> m_issuer_names;
  std::vector<std::string> m_subject_names;
  ssl_name_lists_t m_names;
};

// The holder for connections this process opens.
class ssl_cli_ctx_t : public ssl_ctx_t {
 public:
  // Null after the library released it.
  static ssl_cli_ctx_t* instance();
  static bool exists();
  ssl_cli_ctx_t() { s_live = true; }
  ~ssl_cli_ctx_t() override { s_live = false; }

 private:
  static std::atomic<bool> s_live;
};

// The holder for connections this process accepts.
class ssl_svr_ctx_t : public ssl_ctx_t {
 public:
  static ssl_svr_ctx_t* instance();
};

// A counted holder an endpoint context can carry.
class ssl_context_t : public ref_count_t<null_lock> {
 public:
  // Count 0 (the caller takes the first reference); null when init fails.
  static ssl_context_t* create(int verify_mode, int type, const char* ca_file, const char* key_file,
                               const char* cert_file, const char* cipher_list,
                               const char* const* ca_names, const char* const* signed_for_names,
                               const char* const* issuer_names, const char* const* subject_names,
                               uint64_t extra_options);
  ssl_ctx_t& ctx() { return m_ctx; }

 private:
  ssl_ctx_t m_ctx;
};

// Makes a client connection from holder for host: server name sent (unless host is an
// address), host name checked against the certificate (no partial wildcards) when the holder
// verifies peers, name lists attached. Null on failure.
SSL* ssl_new_client(ssl_ctx_t* holder, const std::string& host);

// Binds ssl to a socket handle (the handle stays its owner's); 1 on success. Writes never raise
// SIGPIPE on a peer that has gone.
int ssl_bind_socket(SSL* ssl, int fd);

// Upper-cases ASCII letters.
std::string ssl_upper(std::string s);

}  // namespace wdn
