// beamdock-air-sender against the engine on a loopback port, served as the mirroring port
// serves it: the player receives the clip's NAL units in order.
#include "tools/air_sender/air_test_sender.h"

// Internal airplay headers: the sender meets one engine (device key, session-key module, test
// owner) on a loopback port, without the servers.
#include "airplay/pairing/device_key.h"
#include "airplay/engine/if_air_protocol.h"
#include "airplay/pairing/session_key_module.h"
#include "airplay/testing/engine_owner.h"
#include "airplay/testing/recording_player.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

using namespace bd_air;

namespace {

// The mirroring port's handling of one connection: requests until the stream starts, then
// records.
class mirror_owner : public bd_air::test::stack_owner {
 public:
  mirror_owner(if_air_protocol* engine, int fd) : engine_(engine), fd_(fd) {}
  void receive(const char* data, int length, wdn::transport_t* t) override {
    if (streaming_) {
      engine_->on_mirror_data(reinterpret_cast<const uint8_t*>(data), length);
      return;
    }
    reply_length_ = sizeof reply_;
    const int r = engine_->handle_request(t, data, length, reply_, &reply_length_);
    if (r == k_air_stream_started) {
      streaming_ = true;
      t->go_unframed();
      return;
    }
    if (r == k_air_ok || r == k_air_challenged)
      ::send(fd_, reply_, static_cast<size_t>(reply_length_), MSG_NOSIGNAL);
    t->reset();
  }

 private:
  if_air_protocol* engine_;
  int fd_;
  bool streaming_ = false;
  char reply_[4095];
  int reply_length_ = 0;
};

// A listening socket on a free loopback port; -1 when none could be made.
int loopback_listener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// An engine with a recording player that serves one connection on a loopback port as the
// mirroring port does, and the test clip the sender mirrors to it.
class engine_port {
 public:
  engine_port() {
    char tmpl[] = "/tmp/bd_sender_XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    clip_ = dir_ + "/clip.h264";
    made_ = !dir_.empty() &&
            std::system(("ffmpeg -loglevel error -f lavfi -i testsrc=size=128x96:rate=10 "
                         "-frames:v 12 -c:v libx264 -bf 0 -g 5 -f h264 " +
                         clip_)
                            .c_str()) == 0;
    uint8_t seed[32], pk[32];
    made_ = made_ && bd_air::make_device_key(seed, pk, true) &&
            bd_air::session_key_module::instance().load(BD_KEY_MODULE);
    unsetenv("BEAMDOCK_TEST_WRAP_KEY");
    engine_.reset(create_air_protocol());
    engine_->create_session(nullptr, &player_);
    listener_ = loopback_listener(&port_);
    made_ = made_ && listener_ >= 0;
    server_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      mirror_owner owner(engine_.get(), fd);
      wdn::protocol_transport_t t(&owner);
      char buf[3000];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        bd_air::test::feed(t, std::string(buf, static_cast<size_t>(n)), static_cast<size_t>(n));
      t.close(0);
      ::close(fd);
    });
  }
  ~engine_port() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    finish();
    if (listener_ >= 0) ::close(listener_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    bd_air::session_key_module::instance().load("");
  }
  bool made() const { return made_; }
  // Waits until the connection has been served to its end.
  void finish() {
    if (server_.joinable()) server_.join();
  }
  if_air_protocol* engine() { return engine_.get(); }
  const bd_air::test::recording_player& player() const { return player_; }
  const std::string& clip() const { return clip_; }
  // The sender's command line to this port with the options given; its output follows.
  std::string sender(const std::string& options) const {
    return std::string(BD_SENDER) + " 127.0.0.1 " + std::to_string(port_) + " " + clip_ + " " +
           options;
  }

 private:
  std::string dir_, clip_;
  bool made_ = false;
  std::unique_ptr<if_air_protocol> engine_;
  bd_air::test::recording_player player_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::thread server_;
};

// The sender's standard output and error, and its exit status.
std::string run_sender(const std::string& command, int* status) {
  std::string said;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return said;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
  *status = WEXITSTATUS(::pclose(p));
  return said;
}

}  // namespace

TEST(AirSenderCli, MirrorsAClipThroughTheEngine) {
  engine_port port;
  ASSERT_TRUE(port.made());
  std::ifstream f(port.clip(), std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(std::system(port.sender("").c_str()), 0);
  port.finish();
  const bd_air::test::recording_player& player = port.player();

  std::vector<bd_sender::bytes> got;
  for (const auto& p : player.pushes) {
    auto nals = bd_sender::split_annex_b(p.data.data(), p.data.size());
    got.insert(got.end(), nals.begin(), nals.end());
  }
  EXPECT_EQ(player.pushes.size(), 12u);
  EXPECT_EQ(got, bd_sender::split_annex_b(bytes.data(), bytes.size()));
}

// With a passcode, a receiver asks the stream request that comes on the connection that paired
// (one port) for it, and this sender does not answer there: it says that the stream was refused,
// with the receiver's answer, and how to send it. Held after the last record, it hears the answer
// however late it comes (a loaded machine may answer after a short clip has gone out).
TEST(AirSenderCli, SaysWhyTheStreamWasRefused) {
  struct row {
    const char* options;
    bool hint;  // --mirror-port is named
  };
  const row rows[] = {{"--password 1234 --hold-ms 20000", true}, {"--hold-ms 20000", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.options);
    engine_port port;
    ASSERT_TRUE(port.made());
    port.engine()->set_authorised(0);
    port.engine()->set_password("1234");
    int status = -1;
    const std::string said = run_sender(port.sender(r.options), &status);
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("beamdock-air-sender: the receiver refused the stream: HTTP/1.1 401 "
                        "Unauthorized"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("give --mirror-port") != std::string::npos, r.hint) << said;
    port.finish();
    EXPECT_TRUE(port.player().pushes.empty());
  }
}

// A receiver that pairs wrongly, each way in turn: the sender says what happened, and only a
// signature that does not verify is called one.
TEST(AirSenderCli, SaysWhatWentWrongWhilePairing) {
  struct pairing_case {
    const char* name;
    int setup_reply;   // bytes of the pair-setup reply; -1: the connection closes instead
    int verify_reply;  // bytes of the pair-verify reply (zeros); -1: the connection closes
    const char* said;
  };
  const pairing_case cases[] = {
      {"closed at pair-setup", -1, 0, "/pair-setup: no reply (the receiver closed the connection)"},
      {"a short key", 16, 0, "the receiver's pair-setup reply has 16 bytes, not 32"},
      {"closed at pair-verify", 32, -1,
       "/pair-verify: no reply (the receiver closed the connection)"},
      {"a short pair-verify reply", 32, 10, "the receiver's pair-verify reply has 10 bytes, not 96"},
      {"a signature of zeros", 32, 96, "the receiver's signature does not verify"},
  };
  char tmpl[] = "/tmp/bd_sender_pair_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/clip.h264") << std::string("\0\0\0\1\x67", 5);
  for (const pairing_case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    const int listener = loopback_listener(&port);
    ASSERT_GE(listener, 0);
    std::thread receiver([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      // Reads one request whole; answers it with `bytes` zeros, or closes at -1.
      auto answer = [fd](int bytes) {
        std::string in;
        char ch;
        while (in.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) in += ch;
        const size_t at = in.find("Content-Length: ");
        size_t body = at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
        while (body > 0 && ::recv(fd, &ch, 1, 0) == 1) --body;
        if (bytes < 0) return false;
        const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " +
                                  std::to_string(bytes) + "\r\n\r\n" +
                                  std::string(static_cast<size_t>(bytes), '\0');
        return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(reply.size());
      };
      if (answer(c.setup_reply) && c.setup_reply == 32) answer(c.verify_reply);
      ::close(fd);
    });
    const std::string cmd = std::string(BD_SENDER) + " 127.0.0.1 " +
                            std::to_string(port) + " " + dir + "/clip.h264 2>&1";
    std::string said;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
      EXPECT_EQ(WEXITSTATUS(::pclose(p)), 1);
    }
    receiver.join();
    ::close(listener);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (c.verify_reply != 96) {
      EXPECT_EQ(said.find("signature"), std::string::npos) << said;
    }
  }
  std::filesystem::remove_all(dir);
}
