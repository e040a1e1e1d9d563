/*
 * Decides whether a certificate chain is acceptable for a host and writes the verdict into the
 * request. The entry point copies the chain out of the OpenSSL store context into an
 * x509_certificate_t, compares its texts with a process-wide trust list, then checks dates, links
 * and host name, adding the system store when the certificate is not listed. Findings are gathered
 * as status bits and turned into one error code at the end. One mutex guards the trust list, and a
 * rejected request may own a text that verify_request_free must release.
 */
#include "net/cert_verifier.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "net/net_log.h"

namespace v_x509_verify {
namespace {

// The fields other than host are compared as plain text with what x509_certificate_t produces, so
// a record must use the same form: uppercase hex pairs separated by spaces, and DNS names joined
// by commas.
struct trust_record_t {
  std::string serial, fingerprint, ca_fingerprint, dns_names, issuer_cn, host;
};

std::mutex g_trust_lock;
std::vector<trust_record_t>& trust_list() {
  // Allocated once and never deleted, so it stays usable while static objects are destroyed at
  // exit. Callers hold g_trust_lock.
  static auto* list = new std::vector<trust_record_t>;
  return *list;
}

std::string hex_of(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string cn_of(const X509_NAME* name) {
  if (!name) return {};
  // -1 starts the search at the first entry, so the first common name is taken when there are
  // several.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool is_ip(const std::string& host) {
  in6_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1 || inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

const std::map<int, const char*>& error_names() {
  static const std::map<int, const char*> names = {
#include "net/net_error_names.inc"
  };
  return names;
}

}  // namespace

verify_request_t* verify_request_init(verify_request_t* r) {
  // Resets the fields without freeing cert_info, so a request that may hold one goes through
  // verify_request_free first.
  if (r) *r = verify_request_t{};
  return r;
}

void verify_request_free(verify_request_t* r) {
  if (!r || !r->cert_info) return;
  delete[] r->cert_info;
  r->cert_info = nullptr;
}

void vexo_add_trust_cert(const trust_cert_record_t* t) {
  if (!t) return;
  if (!t->serial || !t->fingerprint || !t->dns_names) {
    NET_LOG(log_info) << "[vexo_add_trust_cert] Failed, SN:" << (t->serial ? t->serial : "NULL")
                      << " FP:" << (t->fingerprint ? t->fingerprint : "NULL")
                      << " DNS:" << (t->dns_names ? t->dns_names : "NULL");
    return;
  }
  auto opt = [](const char* s) { return std::string(s ? s : ""); };
  std::lock_guard<std::mutex> g(g_trust_lock);
  // The strings are copied, so the caller's record need not outlive the call. Missing optional
  // ones are stored as empty text, and an empty host adds no stored host at verification.
  trust_list().push_back({t->serial, t->fingerprint, opt(t->ca_fingerprint), t->dns_names,
                          opt(t->issuer_cn), opt(t->host)});
}

void vexo_clear_trust_certs() {
  std::lock_guard<std::mutex> g(g_trust_lock);
  trust_list().clear();
}

// The table order is the priority when several bits are set: 0x1 together with 0x4 gives -202,
// because 0x4 is listed earlier. A status of 0 would also fall through to -9, so callers test for
// it first.
int map_status_to_net_error(uint32_t status) {
  static const struct {
    uint32_t bit;
    int code;
  } order[] = {{0x40, -206}, {0x80, -207},   {0x2000, -150}, {0x4, -202},
               {0x1, -200},  {0x4000, -212}, {0x100, -208},  {0x800, -211},
               {0x2, -201},  {0x8000, -213}, {0x20, -205},   {0x10, -204}};
  for (const auto& o : order)
    if (status & o.bit) return o.code;
  return -9;
}

std::string error_to_short_string(int code) {
  if (code == 0) return "OK";
  auto it = error_names().find(code);
  return std::string("ERR_") + (it == error_names().end() ? "<unknown>" : it->second);
}

std::string error_to_string(int code) { return "net::" + error_to_short_string(code); }

x509_certificate_t* x509_certificate_t::create(X509* leaf, const std::vector<X509*>& inter) {
  if (!leaf) return nullptr;
  auto* c = new (std::nothrow) x509_certificate_t;
  if (!c) return nullptr;
  // Each certificate gains a reference of its own, so the caller may free its chain as soon as
  // this returns.
  X509_up_ref(leaf);
  c->m_leaf = leaf;
  for (X509* x : inter) {
    X509_up_ref(x);
    c->m_intermediates.push_back(x);
  }
  return c;
}

x509_certificate_t::~x509_certificate_t() {
  X509_free(m_leaf);
  for (X509* x : m_intermediates) X509_free(x);
}

std::string x509_certificate_t::serial_hex() const {
  const ASN1_INTEGER* s = X509_get0_serialNumber(m_leaf);
  return hex_of(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string x509_certificate_t::fingerprint_hex() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(m_leaf, EVP_sha1(), md, &n) != 1) return {};
  return hex_of(md, n);
}

// One SHA-1 runs over the DER of the intermediates in chain order, so reordering them changes the
// text. Without intermediates the result is the digest of no data, not an empty string.
std::string x509_certificate_t::ca_fingerprint_hex() const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return {};
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (X509* x : m_intermediates) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, der, static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return hex_of(md, len);
}

void x509_certificate_t::get_san(std::vector<std::string>& dns,
                                 std::vector<std::string>& ips) const {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m_leaf, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      int len = ASN1_STRING_length(s);
      // Addresses are kept as raw network bytes, 4 for IPv4 or 16 for IPv6; other lengths are
      // dropped.
      if (len == 4 || len == 16)
        ips.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(len));
    }
  }
  GENERAL_NAMES_free(names);
}

std::string x509_certificate_t::subject_cn() const { return cn_of(X509_get_subject_name(m_leaf)); }
std::string x509_certificate_t::issuer_cn() const { return cn_of(X509_get_issuer_name(m_leaf)); }

std::string x509_certificate_t::dns_names_text() const {
  std::vector<std::string> dns, ips;
  get_san(dns, ips);
  // The common name stands in only when there is no DNS entry; IP entries do not count.
  if (dns.empty()) return subject_cn();
  std::string out;
  for (size_t i = 0; i < dns.size(); ++i) out += (i ? "," : "") + dns[i];
  return out;
}

std::string x509_certificate_t::summary_text(const std::string& host) const {
  std::string out = "SN:" + serial_hex() + ";Subject:" + subject_cn() + ";Issuer:" + issuer_cn() +
                    ";FingerPrint:" + fingerprint_hex() +
                    ";CA FingerPrint:" + ca_fingerprint_hex() + ";Request Host:" + host;
  std::string dns = dns_names_text();
  if (!dns.empty()) out += ";DNS Names:" + dns;
  return out;
}

bool x509_certificate_t::matches_host(const std::string& host_in) const {
  std::string host = lower(host_in);
  // "Example.com." is compared as "example.com"; a name of just a dot becomes empty and matches
  // nothing.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  // A literal address is compared with the certificate's IP entries, not its DNS names.
  if (is_ip(host)) return X509_check_ip_asc(m_leaf, host.c_str(), 0) == 1;
  return X509_check_host(m_leaf, host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

uint32_t x509_certificate_t::check_dates_and_chain() const {
  uint32_t status = 0;
  std::vector<X509*> chain{m_leaf};
  chain.insert(chain.end(), m_intermediates.begin(), m_intermediates.end());
  for (size_t i = 0; i < chain.size(); ++i) {
    // X509_cmp_current_time gives 0 when it cannot read the time, so both comparisons include 0
    // and a malformed date counts as invalid.
    if (X509_cmp_current_time(X509_get0_notBefore(chain[i])) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(chain[i])) <= 0)
      status |= cert_status_date_invalid;
    // Each certificate must name the next as its issuer and carry a signature that the next one's
    // key verifies; the last has no successor and gets only the date check.
    if (i + 1 < chain.size()) {
      EVP_PKEY* key = X509_get0_pubkey(chain[i + 1]);
      if (X509_check_issued(chain[i + 1], chain[i]) != X509_V_OK || !key ||
          X509_verify(chain[i], key) != 1)
        status |= cert_status_authority_invalid;
    }
  }
  return status;
}

uint32_t x509_certificate_t::check_with_system_store() const {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Starts as a failure so that a setup step that goes wrong cannot end as success; only a
  // completed verification sets 0.
  uint32_t status = cert_status_invalid;
  if (store && ctx && untrusted && X509_STORE_set_default_paths(store) == 1) {
    // Intermediates help to build a path but are not trust anchors; the path still has to end at a
    // certificate from the system's default locations.
    for (X509* x : m_intermediates) sk_X509_push(untrusted, x);
    if (X509_STORE_CTX_init(ctx, store, m_leaf, untrusted) == 1) {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      if (X509_verify_cert(ctx) == 1) {
        status = 0;
      } else {
        switch (X509_STORE_CTX_get_error(ctx)) {
          case X509_V_ERR_CERT_NOT_YET_VALID:
          case X509_V_ERR_CERT_HAS_EXPIRED:
            status = cert_status_date_invalid;
            break;
          case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          case X509_V_ERR_CERT_UNTRUSTED:
            status = cert_status_authority_invalid;
            break;
          case X509_V_ERR_CERT_REVOKED:
            status = cert_status_revoked;
            break;
          default:
            status = cert_status_invalid;
            break;
        }
      }
    }
  }
  sk_X509_free(untrusted);  // the certificates stay ours
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return status;
}

void vexo_verify_with_system_cert_store(verify_request_t* r) {
  if (!r || !r->store_ctx) return;
  NET_LOG(log_info) << "[vexo_verify_with_system_cert_store] Verify error:"
                    << X509_STORE_CTX_get_error(r->store_ctx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(r->store_ctx);
  if (!chain || sk_X509_num(chain) == 0) {
    if (chain) sk_X509_pop_free(chain, X509_free);
    NET_LOG(log_info) << "[IVerifier::do_verify] X509_STORE_CTX_get_chain return failure";
    return;
  }
  std::vector<X509*> inter;
  for (int i = 1; i < sk_X509_num(chain); ++i) inter.push_back(sk_X509_value(chain, i));
  x509_certificate_t* cert = x509_certificate_t::create(sk_X509_value(chain, 0), inter);
  // The chain's references are dropped before the null check so that both paths give them back;
  // cert holds its own.
  sk_X509_pop_free(chain, X509_free);
  if (!cert) {
    r->result = 0;
    return;
  }
  const std::string host = r->host ? r->host : "";
  // Trust list: the exact certificate, for the host it was stored with or one it names.
  bool listed = false;
  std::set<std::string> hosts;
  {
    const std::string sn = cert->serial_hex(), fp = cert->fingerprint_hex(),
                      cafp = cert->ca_fingerprint_hex(), dns = cert->dns_names_text(),
                      issuer = cert->issuer_cn();
    // The texts are worked out beforehand, which keeps the hashing outside the lock.
    std::lock_guard<std::mutex> g(g_trust_lock);
    for (const auto& t : trust_list()) {
      if (t.serial != sn || t.fingerprint != fp || t.ca_fingerprint != cafp || t.dns_names != dns ||
          t.issuer_cn != issuer)
        continue;
      listed = true;
      // The loop goes on after a match because the same certificate may be listed once per host;
      // the hosts of the matching records are collected.
      if (!t.host.empty()) hosts.insert(lower(t.host));
    }
  }
  int code;
  if (listed) {
    NET_LOG(log_info) << "[IVerifier::VerifyWithVexoCertStore] Cert is valid,  SN:"
                      << cert->serial_hex() << " Stored host size:" << hosts.size()
                      << " RequestHost:" << (r->host ? r->host : "NULL");
    uint32_t status = cert->check_dates_and_chain();
    // A stored host is enough by itself, compared without regard to ASCII case; otherwise the
    // certificate must name the host. An empty request host passes neither test.
    if (!(!host.empty() && hosts.count(lower(host))) && !cert->matches_host(host))
      status |= cert_status_common_name_invalid;
    code = status ? map_status_to_net_error(status) : 0;
  } else {
    uint32_t status = cert->check_with_system_store() | cert->check_dates_and_chain();
    if (!cert->matches_host(host)) status |= cert_status_common_name_invalid;
    code = status ? map_status_to_net_error(status) : 0;
  }
  if (code == 0) {
    r->result = 1;
  } else {
    r->result = 0;
    std::string text = cert->summary_text(host);
    // The () zeroes the buffer, so the bytes beyond the copied text end the string. The caller
    // frees it with verify_request_free.
    r->cert_info = new (std::nothrow) char[text.size() + 5]();
    if (r->cert_info) std::memcpy(r->cert_info, text.data(), text.size());
    NET_LOG(log_info) << "[IVerifier::do_verify] Verify with OS cert store return:" << code
                      << " CertInfo:" << text;
  }
  delete cert;
}

}  // namespace v_x509_verify
