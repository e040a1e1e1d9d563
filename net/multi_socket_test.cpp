// MULTI sockets over loopback: four pkg sub-connections make one logical connection on both
// sides, with the events that tell their rise; the identity record and its container.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "net/multi_socket.h"
#include "net/net_test_util.h"

namespace wdn {
namespace {

// Records connects, every on_send code and the data per socket, on the worker thread.
class event_sink_t : public recording_sink_t {
 public:
  void on_send(int code, async_socket_it* s) override {
    std::lock_guard<std::mutex> g(m);
    codes[s].push_back(code);
    cv.notify_all();
  }
  std::map<async_socket_it*, std::vector<int>> codes;
};

TEST(MultiSocket, FourSubConnectionsMakeOneConnection) {
  net_env_t env;
  ASSERT_TRUE(env.start());
  auto* server_sink = new event_sink_t;
  auto* client_sink = new event_sink_t;
  server_sink->add_ref();
  client_sink->add_ref();
  uint16_t port = free_port(false);
  socket_ptr_t listener, client;
  std::string url = "TCP|PKG://127.0.0.1:" + std::to_string(port);
  env.run([&] {
    listener = create_listen_socket(url.c_str(), server_sink, 64, nullptr);
    socket_ctx_t* local = create_socket_ctx("TCP|PKG|MULTI://0.0.0.0:0", 0, 0xFFFFFFFFu, nullptr);
    socket_ctx_t* remote = create_socket_ctx(url.c_str(), 0, 0xFFFFFFFFu, nullptr);
    ASSERT_EQ(local->m_multi_count, 4);
    client = create_async_socket(local, nullptr);
    ASSERT_NE(client.get(), nullptr);
    EXPECT_EQ(client->connect(remote, client_sink, 5000, nullptr), 0);
    local->release();
    remote->release();
  });
  ASSERT_TRUE(listener.get());
  auto settled = [](event_sink_t* s) {
    for (auto& [sock, codes] : s->codes)
      if (!codes.empty() && codes.back() == multi_all_settled) return true;
    return false;
  };
  ASSERT_TRUE(client_sink->wait([&] { return settled(client_sink); }));
  ASSERT_TRUE(server_sink->wait([&] { return settled(server_sink); }));
  {
    std::lock_guard<std::mutex> g(client_sink->m);
    ASSERT_EQ(client_sink->conns.size(), 1u);
    EXPECT_EQ(client_sink->codes[client.get()],
              (std::vector<int>{multi_sub_up, multi_sub_up, multi_sub_up, multi_all_settled}));
  }
  async_socket_it* joined = nullptr;
  {
    std::lock_guard<std::mutex> g(server_sink->m);
    // One logical connection on the server, whatever the number of sub-connections.
    ASSERT_EQ(server_sink->conns.size(), 1u);
    joined = server_sink->conns.begin()->first;
    EXPECT_EQ(server_sink->codes[joined],
              (std::vector<int>{multi_sub_up, multi_sub_up, multi_all_settled}));
  }
  // Sends go round-robin over the sub-connections; all reach the one server socket.
  env.run([&] {
    for (int i = 0; i < 8; ++i) {
      std::string m = "m" + std::to_string(i) + ";";
      msg_db_t* c = msg_db_t::create(16);
      c->write(m.data(), static_cast<uint32_t>(m.size()));
      async_socket_param_t p;
      p.m_send_len = c->length();
      EXPECT_EQ(client->send(c, &p), 0);
      c->release();
    }
  });
  ASSERT_TRUE(server_sink->wait([&] { return server_sink->total >= 24; }));
  {
    std::lock_guard<std::mutex> g(server_sink->m);
    std::string all = server_sink->conns[joined].data;
    std::set<std::string> got;
    for (size_t a = 0, b; (b = all.find(';', a)) != std::string::npos; a = b + 1)
      got.insert(all.substr(a, b - a));
    EXPECT_EQ(got.size(), 8u) << all;
  }
  // The closes finish on the network thread before the worker stops: every socket then dies
  // on its own thread.
  env.run_then_sync_network([&] {
    client->close(0);
    for (auto& s : server_sink->sockets) s->close(0);
    server_sink->sockets.clear();
    listener->close(0);
    client = nullptr;
    listener = nullptr;
  });
  env.stop();
  server_sink->release();
  client_sink->release();
}

TEST(MultiSocket, IdentityRecordAndContainer) {
  multi_identity_t a = multi_identity_t::make(4);
  multi_identity_t b = multi_identity_t::make(4);
  EXPECT_FALSE(a == b);  // random host values and sessions
  msg_db_t* c = a.encode();
  ASSERT_EQ(c->length(), multi_identity_t::wire_size);
  multi_identity_t back;
  EXPECT_TRUE(back.decode(c));
  EXPECT_TRUE(back == a);
  EXPECT_EQ(back.count, 4);
  c->consume(1);
  EXPECT_FALSE(back.decode(c));  // 24 bytes are not an identity
  c->release();

  multi_socket_container& box = multi_socket_container::instance();
  auto* s = new multi_server_t(nullptr, nullptr, a);
  s->add_ref();
  EXPECT_EQ(box.add(a, s), 0);
  EXPECT_EQ(box.add(a, s), 10);  // the same session of the same host
  EXPECT_EQ(box.find(a).get(), s);
  EXPECT_EQ(box.find(b).get(), nullptr);
  EXPECT_EQ(box.remove(a, s), 0);
  EXPECT_EQ(box.remove(a, s), 5);
  s->release();
}

// A server whose last reference is going is neither handed out nor in the way of the next
// server of that session.
TEST(MultiSocket, DyingServerIsNotFoundAndGivesWay) {
  multi_socket_container& box = multi_socket_container::instance();
  const multi_identity_t id = multi_identity_t::make(2);
  auto* dying = new multi_server_t(nullptr, nullptr, id);  // count 0: as if in its destructor
  ASSERT_EQ(box.add(id, dying), 0);
  EXPECT_EQ(box.find(id).get(), nullptr);
  EXPECT_EQ(dying->ref_count(), 0);
  ref_ptr_t<multi_server_t> next(new multi_server_t(nullptr, nullptr, id));
  EXPECT_EQ(box.add(id, next.get()), 0);
  EXPECT_EQ(box.remove(id, dying), 5);  // what the dying one's destructor finds
  delete dying;
  EXPECT_EQ(box.find(id).get(), next.get());
  EXPECT_EQ(box.remove(id, next.get()), 0);
}

// Lookups racing the release of a registered server's last reference on another thread.
TEST(MultiSocket, LookupRacesTheLastRelease) {
  multi_socket_container& box = multi_socket_container::instance();
  const multi_identity_t id = multi_identity_t::make(2);
  for (int round = 0; round < 300; ++round) {
    auto* s = new multi_server_t(&box, nullptr, id);
    s->add_ref();
    ASSERT_EQ(box.add(id, s), 0);
    std::atomic<bool> go{false};
    std::thread releaser([&] {
      while (!go.load()) {
      }
      s->release();  // its destructor leaves the container
    });
    go = true;
    for (;;) {
      ref_ptr_t<multi_server_t> found = box.find(id);
      if (!found) break;
      EXPECT_TRUE(found->identity() == id);
    }
    releaser.join();
  }
  EXPECT_EQ(box.find(id).get(), nullptr);
}

}  // namespace
}  // namespace wdn
