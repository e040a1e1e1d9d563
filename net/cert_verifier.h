#pragma once
// A second opinion on a server certificate the TLS library rejected (libcurl's TLS layer asks
// it): accepted when the program's trust list holds it for the requested host, or when the
// system store accepts the chain for TLS server use and the host matches. Either way the
// dates and the chain's signatures must hold. Otherwise the caller gets a one-line summary.
//
// Threads: any; each call builds its own state; the trust list has its own lock.
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace v_x509_verify {

struct verify_request_t {
  int result = 1;  // 1 accept
  X509_STORE_CTX* store_ctx = nullptr;
  const char* host = nullptr;
  char* cert_info = nullptr;  // made by the verifier; verify_request_free deletes it
};

verify_request_t* verify_request_init(verify_request_t* r);
void verify_request_free(verify_request_t* r);

struct trust_cert_record_t {
  const char* serial;
  const char* fingerprint;
  const char* ca_fingerprint;
  const char* dns_names;
  const char* issuer_cn;
  const char* host;
};

void vexo_add_trust_cert(const trust_cert_record_t* record);
void vexo_clear_trust_certs();
void vexo_verify_with_system_cert_store(verify_request_t* r);

// Certificate status bits and their network error codes.
enum : uint32_t {
  cert_status_common_name_invalid = 0x1,
  cert_status_date_invalid = 0x2,
  cert_status_authority_invalid = 0x4,
  cert_status_no_revocation_mechanism = 0x10,
  cert_status_unable_to_check_revocation = 0x20,
  cert_status_revoked = 0x40,
  cert_status_invalid = 0x80,
  cert_status_weak_signature = 0x100,
  cert_status_weak_key = 0x800,
};
int map_status_to_net_error(uint32_t status);
// "OK" for 0, "ERR_" and the code's name otherwise ("<unknown>" for codes without one).
std::string error_to_short_string(int code);
std::string error_to_string(int code);

// A leaf with its intermediates, as far as the verifier needs it.
class x509_certificate_t {
 public:
  // Null without a leaf.
  static x509_certificate_t* create(X509* leaf, const std::vector<X509*>& intermediates);
  ~x509_certificate_t();

  std::string serial_hex() const;
  std::string fingerprint_hex() const;
  std::string ca_fingerprint_hex() const;
  // DNS names joined by ","; the subject common name when there is none.
  std::string dns_names_text() const;
  std::string subject_cn() const;
  std::string issuer_cn() const;
  std::string summary_text(const std::string& host) const;
  void get_san(std::vector<std::string>& dns, std::vector<std::string>& ips) const;
  // Case-insensitive; "*" only as a whole first label; IP hosts against IP names.
  bool matches_host(const std::string& host) const;
  // Dates, and every certificate of the chain signed by the next one (issuer name and key).
  uint32_t check_dates_and_chain() const;
  // The system store's judgement of the chain for TLS server use: status bits.
  uint32_t check_with_system_store() const;

 private:
  x509_certificate_t() = default;
  X509* m_leaf = nullptr;
  std::vector<X509*> m_intermediates;
};

}  // namespace v_x509_verify
