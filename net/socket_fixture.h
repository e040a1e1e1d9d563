#pragma once
// A worker that listens on 127.0.0.1 through the network thread, with a recording sink.
#include <gtest/gtest.h>

#include <string>

#include "net/net_test_util.h"

namespace wdn {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_env.start());
    m_sink = new recording_sink_t;
    m_sink->add_ref();
  }
  void TearDown() override {
    m_env.run([this] {
      for (auto& s : m_sink->sockets) s->close(0);
      m_sink->sockets.clear();
      if (m_listener) m_listener->close(0);
      m_listener = nullptr;
    });
    m_env.stop();
    // Whatever the stacks held of the sink went with them when the library stopped.
    EXPECT_EQ(m_sink->ref_count(), 1);
    m_sink->release();
  }
  // Listens on 127.0.0.1 from the worker; returns the port.
  uint16_t listen(const char* scheme) {
    uint16_t port = free_port(std::string(scheme).find("UDP") == 0 || std::string(scheme) == "PKG");
    std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    int rc = -1;
    m_env.run_then_sync_network([&] {
      socket_ctx_t* ctx = create_socket_ctx(url.c_str(), 0, static_cast<uint32_t>(-1), nullptr);
      async_socket_it* s = create_async_socket(ctx, nullptr);
      ctx->release();
      if (!s) return;
      m_listener = s;
      rc = s->listen(m_sink, 128);
    });
    EXPECT_EQ(rc, 0);
    return port;
  }

  net_env_t m_env;
  recording_sink_t* m_sink = nullptr;
  socket_ptr_t m_listener;
};

inline std::string stream_for(int i, size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(i);
  for (size_t k = 0; k < n; ++k) {
    x = x * 16777619u + 1;
    s[k] = static_cast<char>(x >> 24);
  }
  std::memcpy(s.data(), &i, sizeof i);
  return s;
}

}  // namespace wdn
