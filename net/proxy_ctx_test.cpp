/*
 * Checks the linking rules and state walks of a proxy chain, the limit on stored logins, and that
 * text made for the curl log has its credentials masked. The tests call the code directly and open
 * no connection.
 */
#include "net/proxy_ctx.h"

#include <gtest/gtest.h>

#include "net/curl_connector.h"

namespace wdn {
namespace {

TEST(ProxyCtx, ChainAppendStatesAndText) {
  proxy_ctx_t* head =
      proxy_ctx_t::create(proxy_ctx_t::type_http, "proxy.example", 8080, nullptr, nullptr);
  // A new entry has count 0, so the head is held before others are linked to it. The two entries
  // after it are held by the chain alone, which keeps their plain pointers valid.
  ref_ptr_t<proxy_ctx_t> hold(head);
  proxy_ctx_t* socks = proxy_ctx_t::create(proxy_ctx_t::type_socks5, "10.0.0.1", 1080, "u:p", head);
  proxy_ctx_t* direct = proxy_ctx_t::create(proxy_ctx_t::type_direct, "", 0, nullptr, head);
  EXPECT_EQ(head->length(), 3);
  EXPECT_EQ(direct->head(), head);
  EXPECT_EQ(head->get_proxy(), "proxy.example:8080");
  EXPECT_EQ(socks->credentials(), "u:p");
  // Already in the chain, from either end.
  EXPECT_EQ(proxy_ctx_t::append(socks, head), 10);
  // Here the head is offered as the new entry behind the tail, which would close a ring.
  EXPECT_EQ(proxy_ctx_t::append(head, direct), 10);
  EXPECT_EQ(proxy_ctx_t::append(nullptr, head), 2);
  EXPECT_EQ(head->length(), 3);

  EXPECT_FALSE(head->all_failed());
  head->set_state(proxy_ctx_t::state_failed);
  socks->set_state(proxy_ctx_t::state_failed);
  direct->set_state(proxy_ctx_t::state_in_use);
  EXPECT_FALSE(head->all_failed());
  direct->set_state(proxy_ctx_t::state_failed);
  // Asked from the second entry on, so the head's state plays no part in this answer.
  EXPECT_TRUE(socks->all_failed());
  direct->set_state(proxy_ctx_t::state_in_use);
  head->reset();
  EXPECT_EQ(head->get_state(), proxy_ctx_t::state_untried);
  EXPECT_EQ(socks->get_state(), proxy_ctx_t::state_untried);
  EXPECT_EQ(direct->get_state(), proxy_ctx_t::state_in_use);

  // Unlinking the middle joins its neighbours.
  ref_ptr_t<proxy_ctx_t> keep(socks);
  // The head's link was the chain's only hold on this entry and goes away in the call; keep is
  // what lets it outlive that.
  EXPECT_EQ(socks->unlink(), direct);
  EXPECT_EQ(head->next(), direct);
  EXPECT_EQ(direct->prev(), head);
  EXPECT_EQ(head->length(), 2);
}

TEST(ProxyCtx, CredentialsAreBounded) {
  ref_ptr_t<proxy_ctx_t> p(proxy_ctx_t::create(proxy_ctx_t::type_http, "h", 1, nullptr, nullptr));
  p->set_authentication("user", "pw");
  EXPECT_EQ(p->credentials(), "user:pw");
  p->set_authentication("user", nullptr);
  EXPECT_EQ(p->credentials(), "user");
  // The user alone fills all 1023 bytes, so neither the ":" nor the password gets in.
  std::string huge(5000, 'x');
  p->set_authentication(huge.c_str(), "pw");
  EXPECT_EQ(p->credentials().size(), 1023u);
}

TEST(CurlLog, CredentialsAreTakenOutOfHeaders) {
  // One header name is in lower case, so the masking has to ignore case. The names and the
  // harmless User-Agent line must still be readable.
  const std::string out =
      curl_log_text(2,
                    "CONNECT 10.0.0.1:443 HTTP/1.1\r\nproxy-authorization: Basic dXNlcjpwdw==\r\n"
                    "Authorization: Basic eDp5\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
                    126);
  EXPECT_EQ(out.find("dXNlcjpwdw=="), std::string::npos) << out;
  EXPECT_EQ(out.find("eDp5"), std::string::npos) << out;
  EXPECT_NE(out.find("proxy-authorization: ****"), std::string::npos) << out;
  EXPECT_NE(out.find("User-Agent: Mozilla/5.0"), std::string::npos) << out;
}

}  // namespace
}  // namespace wdn
