#include "net/url.h"

#include <gtest/gtest.h>

namespace wdn {
namespace {

TEST(Url, ParsesUserPasswordHostPortAndPath) {
  url_t u("HTTP://alice:s3cret@Host.COM/a/b");
  EXPECT_EQ(u.id(), url_t::http);
  EXPECT_EQ(u.user(), "alice");
  EXPECT_EQ(u.pwd(), "s3cret");
  EXPECT_EQ(u.host(), "host.com");
  EXPECT_EQ(u.port(), 80);
  EXPECT_EQ(u.path(), "a/b");
  EXPECT_EQ(u.to_string(), "http://alice:s3cret@host.com:80/a/b");
  EXPECT_EQ(u.to_log_string(), "http://alice:***@host.com:80/a/b");
  url_t nopwd("http://bob@h/x");
  EXPECT_EQ(nopwd.to_string(), "http://bob@h:80/x");
}

TEST(Url, FileAndDefaultPorts) {
  url_t f("file:///c/x");
  EXPECT_EQ(f.id(), url_t::file);
  EXPECT_EQ(f.path(), "c/x");
  EXPECT_TRUE(f.host().empty());
  EXPECT_EQ(f.to_string(), "file://c/x");
  struct {
    const char* text;
    int id;
    uint16_t port;
  } cases[] = {
      {"https://h", url_t::https, 443},
      {"wss://h", url_t::wss, 443},
      {"ws://h", url_t::ws, 80},
      {"ftp://h", url_t::ftp, 21},
      {"gopher://h", 0, 0},
      {"http://h:8080", url_t::http, 8080},
  };
  for (auto& c : cases) {
    url_t u(c.text);
    EXPECT_EQ(u.id(), c.id) << c.text;
    EXPECT_EQ(u.port(), c.port) << c.text;
  }
  EXPECT_EQ(url_t("gopher://h").to_string(), "");
}

TEST(Url, PortAbove16BitsIsAnError) {
  url_t u;
  EXPECT_FALSE(u.parse("http://h:65536/x"));
  EXPECT_FALSE(u.is_valid());
  EXPECT_FALSE(u.parse("http://h:12ab/x"));
  EXPECT_TRUE(u.parse("http://h:65535/x"));
  EXPECT_EQ(u.port(), 65535);
}

TEST(Url, SchemeSetters) {
  url_t u;
  EXPECT_EQ(u.set_scheme(" HTTPS\r\n"), 0);
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.port(), 443);
  EXPECT_EQ(u.set_scheme("file"), 0);
  EXPECT_EQ(u.port(), 0);
  EXPECT_EQ(u.set_scheme("nope"), 999);
  EXPECT_EQ(u.id(), 0);
  EXPECT_EQ(u.set_scheme_id(7), 999);
  EXPECT_EQ(u.set_scheme_id(5), 0);
  EXPECT_EQ(u.scheme(), "ftp");
  EXPECT_EQ(u.port(), 0);
}

}  // namespace
}  // namespace wdn
