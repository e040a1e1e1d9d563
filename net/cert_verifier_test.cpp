// The second-opinion verifier on chains made by the openssl tool: the system store (named by
// SSL_CERT_FILE), the trust list, and the error names.
#include "net/cert_verifier.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "net/tls_test_certs.h"

namespace v_x509_verify {
namespace {

std::string g_dir;

X509* load(const std::string& name) {
  FILE* f = fopen((g_dir + "/" + name + ".pem").c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return x;
}

class VerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(wdn::make_test_certs(g_dir)); }
  static void TearDownTestSuite() { wdn::remove_test_certs(g_dir); }
  void TearDown() override {
    vexo_clear_trust_certs();
    unsetenv("SSL_CERT_FILE");
  }

  // The verifier's answer for leaf (with its CA behind it) and host; info gets the summary.
  int verify(const char* leaf_name, const char* ca_name, const char* host,
             std::string* info = nullptr) {
    X509* leaf = load(leaf_name);
    X509* ca = load(ca_name);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);  // the chain the library built, whatever it judged
    STACK_OF(X509)* none = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, none);
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_NO_CHECK_TIME);
    X509_verify_cert(ctx);
    verify_request_t r;
    verify_request_init(&r);
    r.result = 0;
    r.store_ctx = ctx;
    r.host = host;
    vexo_verify_with_system_cert_store(&r);
    if (info) *info = r.cert_info ? r.cert_info : "";
    verify_request_free(&r);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(none);
    X509_STORE_free(store);
    X509_free(ca);
    X509_free(leaf);
    return r.result;
  }

  void trust(const char* leaf_name, const char* ca_name, const char* host) {
    X509* leaf = load(leaf_name);
    X509* ca = load(ca_name);
    x509_certificate_t* c = x509_certificate_t::create(leaf, {ca});
    std::string sn = c->serial_hex(), fp = c->fingerprint_hex(), cafp = c->ca_fingerprint_hex(),
                dns = c->dns_names_text(), issuer = c->issuer_cn();
    trust_cert_record_t rec{sn.c_str(),  fp.c_str(),     cafp.c_str(),
                            dns.c_str(), issuer.c_str(), host};
    vexo_add_trust_cert(&rec);
    delete c;
    X509_free(ca);
    X509_free(leaf);
  }
};

TEST_F(VerifierTest, SystemStoreJudgesChainAndHost) {
  struct case_t {
    bool ca_in_store;
    const char* leaf;
    const char* host;
    int result;
  } cases[] = {
      {false, "good", "good.test", 0},   // unknown authority
      {true, "good", "good.test", 1},    //
      {true, "good", "GOOD.Test", 1},    // hosts compare case-insensitively
      {true, "good", "127.0.0.1", 1},    // IP name
      {true, "good", "other.test", 0},   // wrong host
      {true, "good", "x.good.test", 0},  // no wildcard in the certificate
      {true, "expired", "good.test", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " for " + c.host + (c.ca_in_store ? " (CA known)" : ""));
    if (c.ca_in_store)
      setenv("SSL_CERT_FILE", (g_dir + "/ca.pem").c_str(), 1);
    else
      setenv("SSL_CERT_FILE", "/nonexistent", 1);
    std::string info;
    EXPECT_EQ(verify(c.leaf, "ca", c.host, &info), c.result);
    if (c.result == 0) {
      EXPECT_NE(info.find(";Request Host:" + std::string(c.host)), std::string::npos) << info;
      EXPECT_NE(info.find(";DNS Names:good.test"), std::string::npos) << info;
    }
  }
}

// A listed certificate passes without the system store, but still only with valid dates, a
// chain that holds, and for its stored host (any case) or a host it names.
TEST_F(VerifierTest, TrustListStillChecksDatesChainAndHost) {
  setenv("SSL_CERT_FILE", "/nonexistent", 1);
  trust("good", "ca", "Alias.Example");
  trust("expired", "ca", "good.test");
  trust("stranger", "ca", "good.test");  // listed with a CA that did not sign it
  EXPECT_EQ(verify("good", "ca", "alias.example"), 1);
  EXPECT_EQ(verify("good", "ca", "good.test"), 1);
  EXPECT_EQ(verify("good", "ca", "nobody.example"), 0);
  EXPECT_EQ(verify("expired", "ca", "good.test"), 0);
  EXPECT_EQ(verify("stranger", "ca", "good.test"), 0);
}

TEST(NetErrorNames, KnownUnknownAndOk) {
  EXPECT_EQ(error_to_string(-202), "net::ERR_CERT_AUTHORITY_INVALID");
  EXPECT_EQ(error_to_string(-9999), "net::ERR_<unknown>");
  EXPECT_EQ(error_to_string(0), "net::OK");
  EXPECT_EQ(map_status_to_net_error(cert_status_date_invalid | cert_status_revoked), -206);
}

}  // namespace
}  // namespace v_x509_verify
