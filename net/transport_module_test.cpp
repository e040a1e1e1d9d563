// Start and stop of the networking library, and the Wi-Fi name copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/dns_provider.h"
#include "common/platform/util/singleton_life.h"
#include "net/socket_factory.h"
#include "net/ssl_ctx.h"
#include "net/transport_module.h"

namespace wdn {
namespace {

TEST(TransportModule, CountedStartsAndTheLastStopTearsDown) {
  ASSERT_EQ(transport_init(), 0);
  ASSERT_EQ(transport_init(), 0);
  EXPECT_EQ(transport_start_count(), 2);
  EXPECT_STREQ(transport_banner(), "TP has been built on:Dec 15 2017 at 14:50:05");
  ASSERT_NE(network_thread(), nullptr);
  ASSERT_NE(dns_provider_t::instance(), nullptr);
  EXPECT_EQ(transport_uninit(), 0);
  // One start is left: everything still runs.
  EXPECT_NE(thread_mgr_t::instance_if_any(), nullptr);
  EXPECT_NE(dns_provider_t::existing(), nullptr);
  EXPECT_EQ(transport_uninit(), 0);
  EXPECT_EQ(transport_start_count(), 0);
  EXPECT_EQ(dns_provider_t::existing(), nullptr);
  // A stop too many changes nothing; the library starts again, resolver and all.
  EXPECT_EQ(transport_uninit(), 0);
  EXPECT_EQ(transport_start_count(), 0);
  ASSERT_EQ(transport_init(), 0);
  EXPECT_NE(network_thread(), nullptr);
  EXPECT_NE(dns_provider_t::instance(), nullptr);
  EXPECT_EQ(transport_uninit(), 0);
}

// The settings choose the holder by method; the last stop takes the contexts down and a new
// start sets them up afresh.
TEST(TransportModule, TlsHolderByMethodAndAnewAfterStop) {
  struct {
    int method;
    bool server;
  } cases[] = {{11, true}, {8, true}, {3, false}, {7, false}};
  for (auto& c : cases) {
    transport_tls_settings_t tls;
    tls.method = c.method;
    ASSERT_EQ(transport_init(&tls), 0);
    ssl_ctx_t* want = c.server ? static_cast<ssl_ctx_t*>(ssl_svr_ctx_t::instance())
                               : static_cast<ssl_ctx_t*>(ssl_cli_ctx_t::instance());
    ssl_ctx_t* other = c.server ? static_cast<ssl_ctx_t*>(ssl_cli_ctx_t::instance())
                                : static_cast<ssl_ctx_t*>(ssl_svr_ctx_t::instance());
    ASSERT_NE(want, nullptr);
    EXPECT_TRUE(want->has_ctx()) << c.method;
    EXPECT_EQ(want->method_type(), c.method);
    EXPECT_FALSE(other && other->has_ctx()) << c.method;
    EXPECT_EQ(transport_uninit(), 0);
    auto* cli = process_instance_t<ssl_cli_ctx_t>::existing();
    auto* svr = process_instance_t<ssl_svr_ctx_t>::existing();
    EXPECT_FALSE(cli && cli->has_ctx());
    EXPECT_FALSE(svr && svr->has_ctx());
  }
  // A DTLS method has no process-wide holder: the start still succeeds.
  transport_tls_settings_t dtls;
  dtls.method = 19;
  EXPECT_EQ(transport_init(&dtls), 0);
  EXPECT_EQ(transport_uninit(), 0);
}

TEST(TransportModule, WlanTextAlwaysEndsWithZero) {
  struct {
    uint32_t room;
    const char* name;
    const char* text;
    uint32_t size;
  } cases[] = {
      {5, "office", "offi", 4}, {6, "office", "offic", 5}, {7, "office", "office", 6},
      {8, "", "", 0},           {1, "office", "", 0},
  };
  for (auto& c : cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    uint32_t size = c.room;
    copy_wlan_text(c.name, static_cast<uint32_t>(std::strlen(c.name)), &size, buf);
    EXPECT_EQ(size, c.size) << c.room;
    EXPECT_STREQ(buf, c.text) << c.room;
    EXPECT_EQ(buf[c.room], 'x') << "wrote past the room of " << c.room;
  }
  uint32_t size = 0;
  char buf[4];
  EXPECT_EQ(get_connected_wlan_text(nullptr, buf), 2);
  EXPECT_EQ(get_connected_wlan_text(&size, nullptr), 2);
  size = 0;
  get_connected_wlan_text(&size, buf);  // no room: nothing written
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace wdn
