/*
 * Builds and guards the OpenSSL context that TLS connections are made from, and checks the peers
 * they meet. init stores the settings and calls create_ssl_ctx, which loads trust, certificate and
 * key in that order; ssl_new_client then makes one connection object from the context and
 * ssl_bind_socket ties it to a descriptor. Peer checks come in two stages: local_verify_callback
 * runs inside the handshake, and verify_peer is called after it. The settings are shared under
 * m_lock, which is recursive because the locked methods call one another.
 */
#include "net/ssl_ctx.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/platform/util/singleton_life.h"
#include "net/net_log.h"

namespace wdn {
namespace {

std::string trim(const std::string& s) {
  // Blanks inside the text stay: " a b " has b = 1 and e = 3, so substr(1, 3) gives "a b". Text of
  // blanks only becomes empty.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The array ends at a null entry, and a null array adds nothing. Names are stored trimmed and in
// upper case because in_list compares exactly and upper_cn gives upper case.
void append_names(std::vector<std::string>& to, const char* const* names) {
  for (; names && *names; ++names) to.push_back(trim(ssl_upper(*names)));
}

bool in_list(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The subject common name of cert, upper case; empty when there is none.
std::string upper_cn(X509_NAME* name) {
  if (!name) return {};
  char buf[512] = {};
  if (X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf - 1) < 0) return {};
  return ssl_upper(buf);
}

// The remainder picks the role and 18 is where DTLS starts: type 8 gives 8 % 3 = 2, a TLS server,
// and type 19 gives 19 % 3 = 1, a DTLS client.
const SSL_METHOD* method_of(int type) {
  const int column = type % 3;  // 0 generic, 1 client, 2 server
  if (type >= 18) {
    return column == 0 ? DTLS_method() : column == 1 ? DTLS_client_method() : DTLS_server_method();
  }
  return column == 0 ? TLS_method() : column == 1 ? TLS_client_method() : TLS_server_method();
}

bool is_server_type(int type) { return type == 8 || type == 11 || type == 14 || type == 17; }

// Leaf and issuer name checks; the chain, dates and host are the library's.
int local_verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cert) return 0;
  const int err = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  // The library has already found a fault at this depth; its verdict is passed on unchanged, so
  // the name lists cannot overrule it.
  if (err != X509_V_OK) {
    NET_LOG(log_error) << "ssl_ctx_t::ssl_local_verify_callback  , err = " << err
                       << ", depth = " << depth << ", X509_verify_cert_error_string(err) = "
                       << X509_verify_cert_error_string(err);
    return preverify_ok;
  }
  // The store context leads back to the connection, and the connection to the lists that
  // ssl_new_client attached. A connection without lists gets no name check here.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 0;
  auto* names =
      static_cast<const ssl_name_lists_t*>(SSL_get_ex_data(ssl, ssl_ctx_t::names_index()));
  // Depth 0 is the peer's own certificate and depth 1 the one that signed it. An empty list sets
  // no limit, and deeper certificates are not compared at all.
  const std::vector<std::string>* list = nullptr;
  if (names && depth == 1 && !names->ca_sub.empty()) list = &names->ca_sub;
  if (names && depth == 0 && !names->signed_for.empty()) list = &names->signed_for;
  if (list) {
    std::string cn = upper_cn(X509_get_subject_name(cert));
    if (cn.empty() || !in_list(*list, cn)) {
      NET_LOG(log_info) << "ssl_ctx_t::ssl_local_verify_callback failed to verify subject name "
                        << ", sub_name_context = " << cn;
      // The error is recorded as well as returned, so that SSL_get_verify_result later gives the
      // reason for the refusal.
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return preverify_ok;
}

void info_callback(const SSL* ssl, int where, int ret) {
  if (where & SSL_CB_ALERT) {
    NET_LOG(log_warning) << "SSL alert " << ((where & SSL_CB_READ) ? "read" : "write")
                         << ", SSL_alert_type_string_long(ret) = "
                         << SSL_alert_type_string_long(ret)
                         << ", SSL_alert_desc_string_long(ret) = "
                         << SSL_alert_desc_string_long(ret);
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    NET_LOG(log_info) << "SSL handshake done, version = " << SSL_get_version(ssl)
                      << ", cipher = " << SSL_get_cipher_name(ssl);
  }
}

// "YYYY-MM-DD hh:mm:ss GMT" of an ASN.1 time.
std::string time_text(const ASN1_TIME* t) {
  // tm counts years from 1900 and months from 0, so tm_year 130 with tm_mon 0 prints as 2030-01. A
  // missing or unreadable time gives an empty string.
  tm when{};
  if (!t || ASN1_TIME_to_tm(t, &when) != 1) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d GMT", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  return buf;
}

// Fields come out in the order of this table, not of the certificate, as in
// "C=US;CN=example.com;". Entries of other kinds are left out.
std::string name_text(X509_NAME* name) {
  static const struct {
    int nid;
    const char* label;
  } fields[] = {{NID_countryName, "C"},
                {NID_stateOrProvinceName, "ST"},
                {NID_localityName, "L"},
                {NID_organizationName, "ON"},
                {NID_organizationalUnitName, "OU"},
                {NID_commonName, "CN"},
                {NID_pkcs9_emailAddress, "emailAddress"}};
  std::string out;
  if (!name) return out;
  for (const auto& f : fields) {
    // The search starts after the index it is given, so -1 begins at the front and passing i back
    // finds a repeated field, such as a second OU.
    for (int i = X509_NAME_get_index_by_NID(name, f.nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, f.nid, i)) {
      unsigned char* utf8 = nullptr;
      // OpenSSL allocates the UTF-8 copy, which is why each converted entry is freed with
      // OPENSSL_free; a negative length means there is no copy to free.
      int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
      if (n < 0) continue;
      out.append(f.label).append("=").append(reinterpret_cast<char*>(utf8), n).append(";");
      OPENSSL_free(utf8);
    }
  }
  return out;
}

// A socket BIO that never raises SIGPIPE: writes go out with MSG_NOSIGNAL.
int socket_fd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// These errors mean "try again". The retry flag set for them is what makes SSL_get_error answer
// WANT_READ or WANT_WRITE instead of a system error.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO* b, const char* in, int len) {
  // A flag left from an earlier call would make a real failure look like a wait, so it is cleared
  // before each attempt.
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(socket_fd(b), in, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (r < 0 && retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int bio_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  // A result of 0 is the end of the stream and sets no retry flag, so the TLS layer does not go on
  // waiting for a peer that has left.
  ssize_t r = ::recv(socket_fd(b), out, static_cast<size_t>(len), 0);
  if (r < 0 && retryable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

int bio_puts(BIO* b, const char* s) { return bio_write(b, s, static_cast<int>(std::strlen(s))); }

long bio_ctrl(BIO* b, int cmd, long, void* p) {
  switch (cmd) {
    case BIO_C_GET_FD:
      if (p) *static_cast<int*>(p) = socket_fd(b);
      return socket_fd(b);
    // Writes go straight to the socket, so there is nothing to flush, but 1 must still be
    // returned: the handshake flushes its BIO and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  // The method table is built once, on first use, and shared by every connection. A failed build
  // is kept too, so ssl_bind_socket then returns 0 each time.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "bd socket");
    if (!bm) return bm;
    BIO_meth_set_write(bm, &bio_write);
    BIO_meth_set_read(bm, &bio_read);
    BIO_meth_set_puts(bm, &bio_puts);
    BIO_meth_set_ctrl(bm, &bio_ctrl);
    BIO_meth_set_create(bm, &bio_create);
    return bm;
  }();
  return m;
}

}  // namespace

int ssl_bind_socket(SSL* ssl, int fd) {
  BIO_METHOD* m = socket_method();
  BIO* b = m ? BIO_new(m) : nullptr;
  if (!b) return 0;
  // The descriptor is stored in the data pointer itself. The method has no destroy callback, so
  // SSL_free releases the BIO but leaves the socket open for its owner to close.
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, b, b);  // one reference serves both directions
  return 1;
}

std::string ssl_upper(std::string s) {
  // Changes only ASCII letters and ignores the locale, so the bytes of UTF-8 names pass through
  // untouched.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int ssl_ctx_t::names_index() {
  // The slot is reserved once for the whole process; ssl_new_client writes it and
  // local_verify_callback reads it, so both must use this one index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

ssl_ctx_t::ssl_ctx_t() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (const char* env = std::getenv("BEAMDOCK_TLS_KEY_PASSPHRASE"))
    m_pass_phrase = env;
  else
    m_pass_phrase = "kwoz";  // the deployment's historical default
}

ssl_ctx_t::~ssl_ctx_t() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_ctx) SSL_CTX_free(m_ctx);
  m_ctx = nullptr;
  OPENSSL_cleanse(m_pass_phrase.data(), m_pass_phrase.size());
}

void ssl_ctx_t::set_key_pass_phrase(const std::string& phrase) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The old phrase is wiped before the assignment, which may move the string to a new buffer and
  // release the old one. The new phrase counts for keys loaded from now on.
  OPENSSL_cleanse(m_pass_phrase.data(), m_pass_phrase.size());
  m_pass_phrase = phrase;
}

// OpenSSL calls this while it reads an encrypted key; user is the object that create_ssl_ctx
// registered. It takes no lock, as use_private_key_file already holds m_lock during the load.
int ssl_ctx_t::key_phrase_callback(char* buf, int size, int, void* user) {
  auto* self = static_cast<ssl_ctx_t*>(user);
  if (!self || !buf || size <= 0) return 0;
  const std::string& p = self->m_pass_phrase;
  // A phrase that does not fit is refused, not cut: with size 16 the longest accepted one has 15
  // characters. Returning 0 makes the load of an encrypted key fail.
  if (p.size() >= static_cast<size_t>(size)) return 0;
  std::copy(p.begin(), p.end(), buf);
  return static_cast<int>(p.size());
}

int ssl_ctx_t::init(int type, int verify_mode, const char* ca_file, const char* key_file,
                    const char* cert_file, const char* cipher_list, const char* const* ca_names,
                    const char* const* signed_for_names, const char* const* issuer_names,
                    const char* const* subject_names, uint64_t extra_options) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Both values must be in place before create_ssl_ctx, which reads them. A repeated init stores
  // them as well, but returns before it touches the context or the name lists.
  if (cipher_list) m_cipher_list = cipher_list;
  m_verify_mode = verify_mode;
  if (m_init_count != 0) return 0;
  m_init_count = 1;
  append_names(m_names.ca_sub, ca_names);
  append_names(m_names.signed_for, signed_for_names);
  append_names(m_issuer_names, issuer_names);
  append_names(m_subject_names, subject_names);
  return create_ssl_ctx(type, ca_file, key_file, cert_file, extra_options);
}

int ssl_ctx_t::init_client_defaults() {
  // With no files and no name lists, trust comes from the default verify paths alone, and the peer
  // check rests on the chain, the dates and the host.
  return init(ssl_type_client, ssl_verify_peer, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, 0);
}

void ssl_ctx_t::uninit() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_init_count == 0) return;
  if (--m_init_count == 0) {
    // This drops only the holder's reference. Connections already made from the context hold their
    // own, so it lives on until the last of them is freed.
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
    m_method_type = -1;
    m_key_path.clear();
    m_cert_path.clear();
    m_dh_path.clear();
  }
}

// Goes back to the state before init whatever the count is, and unlike uninit also forgets the
// cipher list, verify mode and name lists. The key pass phrase is kept.
void ssl_ctx_t::reset() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_ctx) SSL_CTX_free(m_ctx);
  m_ctx = nullptr;
  m_init_count = 0;
  m_method_type = -1;
  m_verify_mode = 0;
  m_key_path.clear();
  m_cert_path.clear();
  m_dh_path.clear();
  m_ca_locations = 0;
  m_cipher_list.clear();
  m_issuer_names.clear();
  m_subject_names.clear();
  m_names = ssl_name_lists_t{};
}

int ssl_ctx_t::create_ssl_ctx(int type, const char* ca_file, const char* key_file,
                              const char* cert_file, uint64_t extra_options) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // One holder has one context at a time; uninit or reset must release it before another can be
  // made.
  if (m_ctx) return ssl_already;
  if (type < 0 || type > ssl_type_max) return ssl_bad_argument;
  m_ctx = SSL_CTX_new(method_of(type));
  if (!m_ctx) {
    report_last_ssl_error();
    return ssl_ctx_failed;
  }
  const bool dtls = type >= 18;
  SSL_CTX_set_min_proto_version(m_ctx, dtls ? DTLS1_2_VERSION : TLS1_2_VERSION);
  if (type == 20) {
    SSL_CTX_set_read_ahead(m_ctx, 1);
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
  }
  apply_verify();
  // Partial writes let SSL_write return after part of the data has gone out. The moving buffer
  // mode lets a blocked write be repeated from another address, as long as the contents are the
  // same.
  SSL_CTX_set_mode(m_ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_options(m_ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 static_cast<uint64_t>(extra_options));
  // The system store (SSL_CERT_FILE / SSL_CERT_DIR override it), then the given CA file.
  if (SSL_CTX_set_default_verify_paths(m_ctx) != 1) report_last_ssl_error();
  if (ca_file && *ca_file) load_verify_locations(ca_file, nullptr);
  // Set before the key file is read, since an encrypted key asks for its phrase during the load.
  SSL_CTX_set_default_passwd_cb(m_ctx, &key_phrase_callback);
  SSL_CTX_set_default_passwd_cb_userdata(m_ctx, this);
  // The certificate goes first because loading the key ends in check_private_key, which needs a
  // certificate to compare with. A failed load frees the context, so has_ctx stays false.
  if (cert_file && *cert_file && use_certificate_file(cert_file) != 0) {
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
    return ssl_load_failed;
  }
  if (key_file && *key_file && use_private_key_file(key_file) != 0) {
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
    m_cert_path.clear();
    return ssl_load_failed;
  }
  SSL_CTX_set_info_callback(m_ctx, &info_callback);
  // A list that OpenSSL refuses is logged but does not fail the creation. It governs TLS 1.2 and
  // below; the TLS 1.3 suites are set by a separate call.
  if (!m_cipher_list.empty() && SSL_CTX_set_cipher_list(m_ctx, m_cipher_list.c_str()) != 1)
    report_last_ssl_error();
  if (is_server_type(type) || type == ssl_type_generic) SSL_CTX_set_dh_auto(m_ctx, 1);
  // Set last, so a creation that fails leaves the type as it was.
  m_method_type = type;
  return 0;
}

// Callers hold m_lock. Connections copy these settings when they are made, so a change reaches
// only later ones. Without the peer bit no callback is installed and the name lists are not
// consulted.
void ssl_ctx_t::apply_verify() {
  if (!m_ctx) return;
  SSL_CTX_set_verify(m_ctx, m_verify_mode,
                     (m_verify_mode & ssl_verify_peer) ? &local_verify_callback : nullptr);
}

int ssl_ctx_t::load_verify_locations(const char* ca_file, const char* ca_dir) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_ctx) return 999;
  if (SSL_CTX_load_verify_locations(m_ctx, ca_file, ca_dir) != 1) {
    report_last_ssl_error();
    return 999;
  }
  ++m_ca_locations;
  // A server names the CAs it accepts client certificates from.
  if (ca_file && is_server_type(m_method_type < 0 ? ssl_type_server : m_method_type)) {
    // The context takes the list over, so it is not freed here; if the file yields no names, the
    // previous list stays.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file))
      SSL_CTX_set_client_CA_list(m_ctx, names);
  }
  return 0;
}

int ssl_ctx_t::use_private_key_file(const char* path) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_ctx || !path) return 999;
  // The stored path doubles as the "key loaded" mark: a second key is refused until uninit or
  // reset clears it. It is emptied again when the load fails, so that another file can be tried.
  if (!m_key_path.empty()) return ssl_already;
  apply_verify();
  m_key_path = path;
  if (SSL_CTX_use_PrivateKey_file(m_ctx, path, SSL_FILETYPE_PEM) != 1) {
    m_key_path.clear();
    report_last_ssl_error();
    return 999;
  }
  return check_private_key();
}

int ssl_ctx_t::check_private_key() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_ctx) return 999;
  apply_verify();
  // Compares the key with the certificate already loaded, and fails when there is none. Callers
  // must therefore load the certificate before the key.
  if (SSL_CTX_check_private_key(m_ctx) != 1) {
    report_last_ssl_error();
    return 999;
  }
  return 0;
}

int ssl_ctx_t::use_certificate_file(const char* path) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_ctx || !path) return 999;
  if (!m_cert_path.empty()) return ssl_already;
  m_cert_path = path;
  apply_verify();
  // The chain form also sends the intermediates that follow the leaf in the file.
  if (SSL_CTX_use_certificate_chain_file(m_ctx, path) != 1) {
    m_cert_path.clear();
    report_last_ssl_error();
    return 999;
  }
  return 0;
}

int ssl_ctx_t::use_certificate(X509* cert) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_ctx || !cert) return 999;
  if (!m_cert_path.empty()) return ssl_already;
  apply_verify();
  if (SSL_CTX_use_certificate(m_ctx, cert) != 1) {
    report_last_ssl_error();
    return 999;
  }
  // There is no file here, but the text must not be empty: it marks the certificate as loaded, so
  // later calls get ssl_already. OpenSSL takes its own reference and the caller keeps cert.
  m_cert_path = "MEMORY CERTIFICATE";
  return 0;
}

int ssl_ctx_t::set_dh_params_file(const char* path, int file_type) {
  if (file_type != SSL_FILETYPE_PEM) return ssl_bad_argument;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_dh_path.empty()) return ssl_already;
  if (!m_ctx || !path) return 999;
  m_dh_path = path;
  apply_verify();
  BIO* bio = BIO_new_file(path, "r");
  EVP_PKEY* dh = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
  BIO_free(bio);
  // The context takes the parameters over on success.
  if (!dh || SSL_CTX_set0_tmp_dh_pkey(m_ctx, dh) != 1) {
    // On failure the parameters still belong to this method. Freeing null is allowed, so this also
    // covers a file that could not be opened or parsed.
    EVP_PKEY_free(dh);
    m_dh_path.clear();
    report_last_ssl_error();
    return 999;
  }
  return 0;
}

void ssl_ctx_t::set_verify_options(bool require_peer_cert, bool verify_once, int depth) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  apply_verify();
  m_verify_mode = ssl_verify_peer | (require_peer_cert ? ssl_verify_require : 0) |
                  (verify_once ? ssl_verify_once : 0);
  if (depth >= 1 && m_ctx) SSL_CTX_set_verify_depth(m_ctx, depth + 1);
}

int ssl_ctx_t::verify_peer(SSL* ssl) {
  std::vector<std::string> issuers, subjects;
  {
    // The lists are copied so that the lock is not held during the certificate work, and a change
    // made meanwhile affects only the next check.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!(m_verify_mode & ssl_verify_peer)) return 0;
    issuers = m_issuer_names;
    subjects = m_subject_names;
  }
  // The result is also X509_V_OK when the peer sent no certificate at all, which is why a missing
  // one is tested for separately below.
  const long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK) {
    NET_LOG(log_error) << "ssl_ctx_t::ssl_peer_verify verify local certificate result is not ok"
                       << ", X509_verify_cert_error_string(ssl_err) = "
                       << X509_verify_cert_error_string(result);
    return static_cast<int>(result);
  }
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) {
    NET_LOG(log_warning) << "ssl_ctx_t::ssl_peer_verify failed to get peer certifiate";
    return ssl_no_peer_cert;
  }
  int rc = 0;
  // The comparison is positive for a time still to come and negative for one gone by, so this
  // catches a start date in the future and an end date in the past.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0 ||
      X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
    NET_LOG(log_error) << "ssl_ctx_t::ssl_peer_verify failed to verify validity";
    rc = ssl_verify_failed;
  }
  // Each check runs only while rc is 0, so the first failure decides the result and every path
  // still reaches X509_free. An empty list accepts any name.
  if (rc == 0 && !subjects.empty()) {
    std::string cn = upper_cn(X509_get_subject_name(cert));
    if (!in_list(subjects, cn)) {
      NET_LOG(log_info) << "ssl_ctx_t::ssl_peer_verify failed to verify subject name "
                        << ", sub_name_context = " << cn;
      rc = ssl_verify_failed;
    }
  }
  if (rc == 0 && !issuers.empty()) {
    // This is the issuer named inside the peer's own certificate; the signing certificate itself
    // is compared with ca_sub during the handshake.
    std::string cn = upper_cn(X509_get_issuer_name(cert));
    if (!in_list(issuers, cn)) {
      NET_LOG(log_error) << "ssl_ctx_t::ssl_peer_verify failed to verify issuer name "
                         << ", issuer_name_context = " << cn;
      rc = ssl_verify_failed;
    }
  }
  X509_free(cert);
  return rc;
}

int ssl_ctx_t::export_peer_certificate(SSL* ssl, std::string& out) {
  X509* cert = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
  if (!cert) {
    NET_LOG(log_warning) << "ssl_ctx_t::export_peer_certificate failed to get peer certifiate";
    return ssl_no_peer_cert;
  }
  std::string alt;
  // Null means the certificate has no such extension, and the text then shows an empty list.
  // Otherwise the decoded names are a new copy that must be freed.
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      std::string text;
      if (n->type == GEN_DNS || n->type == GEN_EMAIL || n->type == GEN_URI) {
        const ASN1_STRING* s = n->d.ia5;
        text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      } else if (n->type == GEN_IPADD) {
        char buf[INET6_ADDRSTRLEN] = {};
        const ASN1_OCTET_STRING* s = n->d.ip;
        // The address is raw bytes, 4 for IPv4 and 16 for IPv6; with any other length the text
        // stays empty.
        if (ASN1_STRING_length(s) == 4)
          inet_ntop(AF_INET, ASN1_STRING_get0_data(s), buf, sizeof buf);
        else if (ASN1_STRING_length(s) == 16)
          inet_ntop(AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
        text = buf;
      }
      // The size is tested before appending, so 1024 is where the list stops growing and not a
      // hard cap: at 1000 characters one more entry is added whole. A DNS name reads
      // "[0][2][example.com];".
      if (alt.size() < 1024)
        alt += "[" + std::to_string(i) + "][" + std::to_string(n->type) + "][" + text + "];";
    }
    GENERAL_NAMES_free(names);
  }
  // out is written only here, so when there is no certificate the caller's string keeps what it
  // had.
  out = "Subject:" + name_text(X509_get_subject_name(cert)) + ", Subject altname:" + alt +
        ",Start date:" + time_text(X509_get0_notBefore(cert)) +
        ",Expire date:" + time_text(X509_get0_notAfter(cert)) +
        ",Issuer:" + name_text(X509_get_issuer_name(cert));
  X509_free(cert);
  NET_LOG(log_info) << "SSL certificate info" << out << ", this = " << log_ptr(this);
  return 0;
}

bool ssl_ctx_t::check_peer_common_name(SSL* ssl, const std::string& name) {
  // The name means nothing unless the chain was accepted, so a failed verification is answered
  // with false before the certificate is read.
  if (!ssl || SSL_get_verify_result(ssl) != X509_V_OK) return false;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return false;
  bool ok = upper_cn(X509_get_subject_name(cert)) == ssl_upper(name);
  X509_free(cert);
  return ok;
}

void ssl_ctx_t::export_ssl_error(unsigned long err) {
  if (!err) return;
  char buf[512];
  ERR_error_string_n(err, buf, sizeof buf);
  NET_LOG(log_error) << "ssl_ctx_t::export_ssl_error , ssl_errno = " << err
                     << ", error msg = " << buf << ", this = " << log_ptr(this);
}

// Takes the oldest entry off this thread's queue and leaves any others; an empty queue gives 0,
// for which nothing is logged.
void ssl_ctx_t::report_last_ssl_error() { export_ssl_error(ERR_get_error()); }

SSL_CTX* ssl_ctx_t::native() {
  // The lock covers only the reading of the pointer. No reference is added, so the caller must use
  // the result before uninit or reset releases the context.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_ctx;
}

bool ssl_ctx_t::has_ctx() { return native() != nullptr; }

int ssl_ctx_t::method_type() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_method_type;
}

int ssl_ctx_t::verify_mode() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_verify_mode;
}

std::vector<std::string> ssl_ctx_t::get_issuer_name_context() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_issuer_names;
}
void ssl_ctx_t::set_issuer_name_context(const std::vector<std::string>& v) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Names are stored as given, without the trimming and upper-casing that init does. Pass them
  // trimmed and in upper case, or verify_peer will not match them.
  m_issuer_names = v;
}
std::vector<std::string> ssl_ctx_t::get_sub_name_context() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_subject_names;
}
void ssl_ctx_t::set_sub_name_context(const std::vector<std::string>& v) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_subject_names = v;
}

ssl_cli_ctx_t* ssl_cli_ctx_t::instance() { return process_instance_t<ssl_cli_ctx_t>::instance(); }
std::atomic<bool> ssl_cli_ctx_t::s_live{false};
// Reads only the flag and does not go through instance().
bool ssl_cli_ctx_t::exists() { return s_live.load(); }
ssl_svr_ctx_t* ssl_svr_ctx_t::instance() { return process_instance_t<ssl_svr_ctx_t>::instance(); }

ssl_context_t* ssl_context_t::create(int verify_mode, int type, const char* ca_file,
                                     const char* key_file, const char* cert_file,
                                     const char* cipher_list, const char* const* ca_names,
                                     const char* const* signed_for_names,
                                     const char* const* issuer_names,
                                     const char* const* subject_names, uint64_t extra_options) {
  auto* c = new (std::nothrow) ssl_context_t;
  if (!c) return nullptr;
  // Both a result of 0 and a live context are required; otherwise the half-made object is deleted,
  // so callers get either a usable context or null.
  if (c->m_ctx.init(type, verify_mode, ca_file, key_file, cert_file, cipher_list, ca_names,
                    signed_for_names, issuer_names, subject_names, extra_options) != 0 ||
      !c->m_ctx.has_ctx()) {
    delete c;
    return nullptr;
  }
  return c;
}

SSL* ssl_new_client(ssl_ctx_t* holder, const std::string& host_in) {
  SSL_CTX* ctx = holder ? holder->native() : nullptr;
  if (!ctx) return nullptr;
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    holder->report_last_ssl_error();
    return nullptr;
  }
  // Brings the host to the form used for the server name and the check: "Example.COM." becomes
  // "example.com". A single closing dot is removed.
  std::string host = host_in;
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!host.empty() && host.back() == '.') host.pop_back();
  // The connection keeps a pointer to the holder's lists and not a copy, so the holder must
  // outlive every handshake made from it.
  SSL_set_ex_data(ssl, ssl_ctx_t::names_index(),
                  const_cast<ssl_name_lists_t*>(holder->name_lists()));
  // Fixes the client role; SSL_do_handshake fails on an object that has been given none.
  SSL_set_connect_state(ssl);
  in6_addr scratch;
  // The server name extension carries host names only, so numeric addresses are recognised here
  // and sent without one. scratch just receives the parsed bytes.
  const bool is_address = inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                          inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
  if (!host.empty() && !is_address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    NET_LOG(log_warning) << "ssl_connector_t::ssl_connect() set server name failed, this = "
                         << log_ptr(ssl);
  if (holder->verify_mode() & ssl_verify_peer) {
    // A connection whose host cannot be checked is not made.
    if (host.empty()) {
      SSL_free(ssl);
      return nullptr;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // "*.example.com" still matches one label, while a pattern such as "w*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // An address is compared with the certificate's IP entries and a name with its host names.
    // Both are checked during the handshake, so a mismatch makes SSL_do_handshake fail.
    int ok = is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                        : SSL_set1_host(ssl, host.c_str());
    if (ok != 1) {
      SSL_free(ssl);
      return nullptr;
    }
  }
  return ssl;
}

}  // namespace wdn
