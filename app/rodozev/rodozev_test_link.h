// Test helpers of the link over loopback: a pkg client that queues what it receives, a sink of
// server messages, and the command texts the meeting client sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "airplay/server/server_messages.h"
#include "app/rodozev/rodozev_graph.h"
#include "app/rodozev/rodozev_server.h"
#include "net/net_test_util.h"

namespace bd_rodozev::test {

using namespace std::chrono_literals;

inline std::string text_of(const wdn::msg_db_t* c) {
  std::string s(c->length(), '\0');
  c->peek(0, s.data(), static_cast<uint32_t>(s.size()));
  return s;
}

// Server messages as they arrive.
class recording_sink : public bd_air::bd_server_sink {
 public:
  void on_server_message(unsigned code, int value, void*, int) override {
    std::lock_guard<std::mutex> hold(lock_);
    codes_.emplace_back(code, value);
    cv_.notify_all();
  }
  bool wait_for(unsigned code, int value) {
    std::unique_lock<std::mutex> hold(lock_);
    return cv_.wait_for(hold, 30s, [&] {
      for (auto& c : codes_)
        if (c.first == code && c.second == value) return true;
      return false;
    });
  }
  bool seen(unsigned code) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& c : codes_)
      if (c.first == code) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::pair<unsigned, int>> codes_;
};

// A pkg client that queues what it receives.
class link_client : public wdn::ref_count_t<wdn::null_lock>, public wdn::async_socket_sink_it {
 public:
  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == wdn::iid_primary && flag == 0) return static_cast<wdn::async_socket_sink_it*>(this);
    if (id == wdn::iid_ref_count && flag == 1) return static_cast<wdn::ref_count_it*>(this);
    return nullptr;
  }
  void on_connect(int result, wdn::async_socket_it*, wdn::thread_wrapper_t*) override {
    std::lock_guard<std::mutex> hold(lock_);
    connect_result_ = result;
    cv_.notify_all();
  }
  int on_data_indicate(wdn::msg_db_t* data, wdn::async_socket_it*, wdn::socket_ctx_t*) override {
    std::lock_guard<std::mutex> hold(lock_);
    got_.push_back(text_of(data));
    cv_.notify_all();
    return 0;
  }
  void on_send(int, wdn::async_socket_it*) override {}
  void on_close(int, wdn::async_socket_it*) override {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    cv_.notify_all();
  }

  bool connect(wdn::net_env_t& env, const std::string& url) {
    return connect_from(env, url, "127.0.0.1");
  }
  // From a given local address (any of 127/8 on loopback).
  bool connect_from(wdn::net_env_t& env, const std::string& url, const std::string& from) {
    int rc = -1;
    env.run([&] {
      wdn::socket_ctx_t* remote = wdn::create_socket_ctx(url.c_str(), 0, 0xFFFFFFFFu, nullptr);
      std::string scheme = url.substr(0, url.find("://"));
      // Another address than the usual one is bound to (the reuse option makes the connector
      // bind its own end).
      const uint32_t opts = from == "127.0.0.1" ? 0u : uint32_t{wdn::sock_opt_reuse};
      wdn::socket_ctx_t* local = wdn::create_socket_ctx((scheme + "://" + from + ":0").c_str(),
                                                        opts, 0xFFFFFFFFu, nullptr);
      if (remote && local) {
        socket_ = wdn::create_async_socket(local, nullptr);
        if (socket_.get()) rc = socket_->connect(remote, this, 30000, nullptr);
      }
      if (local) local->release();
      if (remote) remote->release();
    });
    if (rc != 0 && rc != 17) return false;
    std::unique_lock<std::mutex> hold(lock_);
    return cv_.wait_for(hold, 30s, [&] { return connect_result_ == 0; });
  }
  void send(wdn::net_env_t& env, const std::string& bytes) { send_all(env, {bytes}); }
  // The messages in one burst, from one run on the worker.
  void send_all(wdn::net_env_t& env, const std::vector<std::string>& messages) {
    env.run([&] {
      for (const std::string& bytes : messages) {
        wdn::msg_db_t* c = wdn::msg_db_t::create(static_cast<uint32_t>(bytes.size()));
        c->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        wdn::async_socket_param_t p;
        p.m_send_len = c->length();
        socket_->send(c, &p);
        c->release();
      }
    });
  }
  void send_command(wdn::net_env_t& env, const std::string& xml) {
    send(env, xml + std::string(1, '\0'));
  }
  // The next message, or nullopt after 30 s (generous: sanitizer builds on a loaded machine).
  std::optional<std::string> next() {
    std::unique_lock<std::mutex> hold(lock_);
    if (!cv_.wait_for(hold, 30s, [&] { return !got_.empty(); })) return std::nullopt;
    std::string m = got_.front();
    got_.pop_front();
    return m;
  }
  // The next message holding the text.
  std::optional<std::string> next_with(const std::string& text) {
    for (int i = 0; i < 8; ++i) {
      auto m = next();
      if (!m) return std::nullopt;
      if (m->find(text) != std::string::npos) return m;
    }
    return std::nullopt;
  }
  bool wait_closed() {
    std::unique_lock<std::mutex> hold(lock_);
    return cv_.wait_for(hold, 30s, [&] { return closed_; });
  }
  void close(wdn::net_env_t& env) {
    env.run([&] {
      if (socket_.get()) socket_->close(0);
      socket_ = nullptr;
    });
  }

 private:
  wdn::socket_ptr_t socket_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::string> got_;
  bool closed_ = false;
  int connect_result_ = -1;
};

inline std::string negotiate(int share_audio, const char* codecs) {
  return std::string(R"(<protocol name="asp" ver="1" cmd="negotiate">)") +
         R"(<ele name="share audio" value=")" + std::to_string(share_audio) + R"("/>)" +
         R"(<ele name="as profile" value="3"/><ele name="audio codec" value=")" + codecs +
         R"("/></protocol>)";
}
inline std::string attribute(const std::string& doc, const std::string& ele) {
  size_t at = doc.find("name=\"" + ele + "\" value=\"");
  if (at == std::string::npos) return {};
  at = doc.find("value=\"", at) + 7;
  return doc.substr(at, doc.find('"', at) - at);
}

// Whether a socket of the type could bind 127.0.0.1:port now.
inline bool link_port_is_free_for(uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = wdn::loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether both the command listener and the data socket could bind it.
inline bool link_port_is_free(uint16_t port) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    if (!link_port_is_free_for(port, type)) return false;
  }
  return true;
}

// The first port p of a free pair (p, p + 1) in 20000..32767, starting from a place of this
// process so that test programs running side by side try different pairs first.
inline uint16_t free_port_pair() {
  constexpr int k_first = 20000, k_pairs = (32768 - k_first) / 2;
  const int start = static_cast<int>(getpid() % k_pairs);
  for (int i = 0; i < k_pairs; ++i) {
    const auto p = static_cast<uint16_t>(k_first + ((start + i) % k_pairs) * 2);
    if (link_port_is_free(p) && link_port_is_free(static_cast<uint16_t>(p + 1))) return p;
  }
  return static_cast<uint16_t>(k_first + start * 2);
}

// The server on its worker with ports of this process; the graph factory is the caller's.
class link_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.start());
    // A free pair below the kernel's ephemeral range (an outgoing connection of another program
    // may hold any port above it), away from the standard pair a running receiver may hold.
    ports_.command = free_port_pair();
    ports_.data = static_cast<uint16_t>(ports_.command + 1);
    env_.run([&] { server_ = std::make_unique<rodozev_server>(env_.worker(), ports_); });
    init_.sink = &sink_;
    // Answers to wrong guesses come quickly here; their pacing is a peer test's.
    rodozev_server::set_guess_pacing(20, 5);
  }
  void TearDown() override {
    rodozev_server::set_guess_pacing(1000, 100);
    env_.run([&] { server_.reset(); });
    // The listeners' sinks go on the network thread, the server after them on the worker.
    env_.run_then_sync_network([] {});
    env_.run([] {});
    set_rodozev_graph_factory(nullptr);
    env_.stop();
  }
  void start(const char* password = "") {
    server_->set_password(password);
    ASSERT_TRUE(server_->start("test", init_));
    // The listener is up once the worker has run the start.
    env_.run([] {});
  }
  std::string cmd_url() const { return "TCP|PKG://127.0.0.1:" + std::to_string(ports_.command); }
  std::string data_url() const { return "PKG://127.0.0.1:" + std::to_string(ports_.data); }
  wdn::ref_ptr_t<link_client> client() { return wdn::ref_ptr_t<link_client>(new link_client); }

  // Connects, negotiates (without audio unless codecs are given) and answers the password; the
  // welcome.
  std::string welcome(link_client& c, const char* password = nullptr,
                      const char* audio_codecs = nullptr) {
    EXPECT_TRUE(c.connect(env_, cmd_url()));
    EXPECT_TRUE(c.next_with("cmd=\"negotiate\""));
    c.send_command(env_, audio_codecs ? negotiate(1, audio_codecs) : negotiate(0, ""));
    if (password) {
      EXPECT_TRUE(c.next_with("cmd=\"authenticate\""));
      c.send_command(env_, std::string(R"(<protocol name="asp" ver="1" cmd="authenticate" pwd=")") +
                               password + R"("/>)");
    }
    auto w = c.next_with("cmd=\"welcome\"");
    return w ? *w : std::string();
  }
  std::string bind(link_client& d, const std::string& token) {
    EXPECT_TRUE(d.connect(env_, data_url()));
    d.send(env_, std::string(1, '\0') + token + std::string(1, '\0'));
    auto r = d.next();
    return r ? *r : std::string();
  }

  wdn::net_env_t env_;
  rodozev_ports ports_;
  bd_air::bd_server_init init_;
  recording_sink sink_;
  std::unique_ptr<rodozev_server> server_;
};

}  // namespace bd_rodozev::test
