/*
 * Runs one protocol engine behind loopback sockets, with a single thread doing all the socket
 * work. That thread polls the listener, the UDP ports and the connections; TCP bytes go through a
 * connection's transport, which hands requests to receive(), then to the engine, and on_result()
 * acts on the result code. UDP datagrams go straight to the engine. The mutex guards only the two
 * logs that tests read while the thread runs; connections and the pending reverse request belong
 * to the thread until stop() has joined it.
 */
#include "tools/air_harness/air_harness.h"

// Internal headers: the harness drives one engine through the real framing transports and the
// test owner, without the servers.
#include "airplay/engine/if_air_protocol.h"
#include "airplay/testing/engine_owner.h"
#include "net/transport.h"

#include "common/platform/util/msg_db.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bd_air::test {

namespace {

constexpr int reply_capacity = 4095;

// Gives a non-blocking loopback socket, or -1 with nothing left open. SO_REUSEADDR lets a fixed
// port be bound again while old connections sit in TIME_WAIT.
int bind_socket(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the port actually bound, which is how a request for port 0 becomes a usable
// number.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// The sockets are non-blocking, so a full send buffer gives EAGAIN; the loop then waits for room
// and resumes at the first unsent byte. MSG_NOSIGNAL turns a vanished peer into an error instead
// of a SIGPIPE that would end the test process.
void send_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

// One accepted connection: its socket and the transport that frames it.
struct air_harness::connection : public stack_owner {
  // The reference taken here is given back in the destructor, so the transport stays valid for as
  // long as the connection exists.
  connection(air_harness& h, int socket) : harness(h), fd(socket) {
    if (h.kind_ == kind::airtunes)
      transport = new wdn::airtune_protocol_transport_t(this);
    else
      transport = new wdn::protocol_transport_t(this);
    transport->add_ref();
  }
  ~connection() override {
    transport->close(0);
    transport->release();
    close(fd);
  }

  void receive(const char* data, int length, wdn::transport_t* t) override {
    std::string line;
    void* map = nullptr;
    if (t->get_option(wdn::k_option_headers, &map) == 0 && map) {
      const auto& headers = *static_cast<const wdn::header_map*>(map);
      // The request line is filed under this exact spelling. Without the entry the exchange is
      // logged with an empty line.
      const auto it = headers.find("MOTHEDS");
      line = it == headers.end() ? "" : it->second;
    }
    char reply[reply_capacity];
    // Goes in as the capacity of reply and comes back as the reply's length.
    int n = sizeof reply;
    const int result = harness.engine_->handle_request(t, data, length, reply, &n);
    t->reset();
    harness.on_result(*this, line, result, reply, n);
  }

  air_harness& harness;
  int fd;
  wdn::protocol_transport_t* transport;
  bool reverse = false;
  std::chrono::steady_clock::time_point reverse_since;
  bool hung_up = false;  // by the peer; `closed` tells of a framing fault
};

air_harness::air_harness(kind k, ns_liveplay::liveplay_it* player, uint16_t port)
    : kind_(k), player_(player), port_(port) {}

air_harness::~air_harness() { stop(); }

// The engine, its ports and port_ are all set before the thread starts, because requests may
// arrive from then on. A failed start leaves its sockets and engine to stop(), which the
// destructor calls.
bool air_harness::start() {
  engine_ = create_air_protocol();
  if (!engine_) return false;
  engine_->create_session(nullptr, player_);
  engine_->set_authorised(1);
  listener_ = bind_socket(SOCK_STREAM, port_);
  if (listener_ < 0) return false;
  port_ = port_of(listener_);
  air_ports ports{};
  if (kind_ == kind::airtunes) {
    for (int& fd : udp_) {
      fd = bind_socket(SOCK_DGRAM, 0);
      if (fd < 0) return false;
    }
    ports.server = port_of(udp_[0]);
    ports.control = port_of(udp_[1]);
    ports.timing = port_of(udp_[2]);
  }
  engine_->set_ports(&ports);
  thread_ = std::thread([this] { run(); });
  return true;
}

void air_harness::stop() {
  // The thread must be joined before anything is torn down, since it uses the connections, sockets
  // and engine without a lock. The connections go before the engine they refer to. Handles are
  // reset as they are closed, so a second stop() does nothing, but stop_ stays set, so one harness
  // serves one start.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  connections_.clear();
  for (int& fd : udp_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  if (engine_) {
    engine_->destroy_session();
    release_air_protocol(engine_);
    engine_ = nullptr;
  }
}

std::vector<air_harness::exchange> air_harness::exchanges() {
  std::lock_guard<std::mutex> hold(lock_);
  return exchanges_;
}

std::vector<std::string> air_harness::reverse_requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return reverse_requests_;
}

void air_harness::accept_one() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) connections_.push_back(std::make_unique<connection>(*this, fd));
}

// Senders may ask for playback before their reverse channel is up: the request waits for it,
// and goes out a little after the switch, not in the same segment as the 101.
void air_harness::send_reverse(const char* text, int length) {
  // run() passes the pending text itself to try again, which needs no copy. Any other text
  // replaces the one still waiting.
  if (text != pending_reverse_.data()) pending_reverse_.assign(text, static_cast<size_t>(length));
  const auto settled = std::chrono::steady_clock::now() - std::chrono::milliseconds(100);
  for (auto& c : connections_)
    if (c->reverse && !c->hung_up && c->closed == 0 && c->reverse_since <= settled) {
      send_all(c->fd, pending_reverse_.data(), pending_reverse_.size());
      std::lock_guard<std::mutex> hold(lock_);
      reverse_requests_.push_back(std::move(pending_reverse_));
      // A moved-from string has no specified content, and run() takes a non-empty one as a request
      // still to send.
      pending_reverse_.clear();
      return;
    }
}

// What a server does with each result: send the reply of its port, the reverse request for
// 2 and 13, take the connection as the reverse channel for 11.
void air_harness::on_result(connection& c, const std::string& line, int result, const char* reply,
                            int length) {
  {
    // Logged before the reply goes out, so a sender that has its answer finds the exchange already
    // listed. The braces free the lock before the slower send.
    std::lock_guard<std::mutex> hold(lock_);
    exchanges_.push_back({line, result});
  }
  // These results put nothing on the wire, whatever length holds.
  if (result == k_air_failed || result == k_air_photo_unknown_action || result == k_air_no_reply ||
      result == k_air_asset_ready)
    return;
  if (length > 0) send_all(c.fd, reply, static_cast<size_t>(length));
  if (result == k_air_reverse_switched) {
    c.reverse = true;
    // Starts the 100 ms that send_reverse() lets pass before it uses this connection.
    c.reverse_since = std::chrono::steady_clock::now();
  }
  if (result == k_air_reverse_ready || result == k_air_play) {
    const char* text = nullptr;
    int n = 0;
    engine_->get_reverse_request(&text, &n);
    if (text && n > 0) send_reverse(text, n);
  }
}

void air_harness::run() {
  std::vector<char> buffer(65536);
  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back({listener_, POLLIN, 0});
    for (int fd : udp_)
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    // Entry first_connection + k belongs to connections_[k]: 4 + k with the three UDP ports, 1 + k
    // without. accept_one() only appends and removal waits for the end of the round, so the
    // pairing holds throughout.
    const size_t first_connection = fds.size();
    for (auto& c : connections_) fds.push_back({c->fd, POLLIN, 0});
    // The 50 ms limit lets an idle loop notice stop_.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) accept_one();
    for (size_t i = 1; i < first_connection; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Takes at most 64 datagrams from a port per round so that a busy one cannot starve the
      // others; the rest wait in the kernel for the next poll.
      for (int burst = 0; burst < 64; ++burst) {
        const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        ++udp_packets_;
        engine_->on_audio_packet(reinterpret_cast<const uint8_t*>(buffer.data()),
                                 static_cast<int>(n));
      }
    }
    for (size_t i = first_connection; i < fds.size(); ++i) {
      connection& c = *connections_[i - first_connection];
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        c.hung_up = true;
        continue;
      }
      // A read may end in the middle of a request or hold several, so the raw bytes go to the
      // transport, which does the framing.
      wdn::msg_db_t* chain = wdn::msg_db_t::create(static_cast<uint32_t>(n));
      chain->write(buffer.data(), static_cast<uint32_t>(n));
      c.transport->on_data_indicate(chain, nullptr, nullptr);
      chain->release();
    }
    if (!pending_reverse_.empty())
      send_reverse(pending_reverse_.data(), static_cast<int>(pending_reverse_.size()));
    std::erase_if(connections_, [](const std::unique_ptr<connection>& c) {
      return c->hung_up || c->closed != 0;
    });
  }
}

}  // namespace bd_air::test
