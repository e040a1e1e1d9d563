// A frame server on one endpoint: an accept thread and one thread per connection (at most
// k_max_connections), each reading a request frame, asking the handler for the reply and
// writing it. Peers of another user are closed at once. A connection's end (the peer closed,
// sent a frame that cannot be read, or the server stopped) is reported once to `closed`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bd_rpc {

class frame_server {
 public:
  struct connection_info {
    uint64_t id;  // unique for the server's life
    pid_t peer_pid;
  };
  // Fills the reply to one request body; an empty reply closes the connection.
  using handler_fn =
      std::function<std::vector<uint8_t>(const connection_info&, const std::vector<uint8_t>&)>;
  using closed_fn = std::function<void(const connection_info&)>;

  static constexpr size_t k_max_connections = 16;

  frame_server() = default;
  ~frame_server() { stop(); }
  frame_server(const frame_server&) = delete;
  frame_server& operator=(const frame_server&) = delete;

  // Listens on path (0600) and starts serving; false with errno when the endpoint failed.
  bool start(const std::string& path, handler_fn handler, closed_fn closed);
  // Stops accepting, ends every connection (each reported to `closed`) and waits for them.
  // Not from a handler.
  void stop();
  const std::string& path() const { return path_; }
  size_t connection_count();
  // Peers refused because they ran as another user.
  uint64_t refused_peers() const { return refused_.load(); }

 private:
  struct conn {
    connection_info info;
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void serve(conn* c);
  void reap(bool all);

  std::string path_;
  handler_fn handler_;
  closed_fn closed_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: wakes every wait at stop
  std::thread acceptor_;
  std::mutex lock_;  // guards conns_
  std::list<conn> conns_;
  uint64_t next_id_ = 1;
  std::atomic<uint64_t> refused_{0};
};

// One connection to a frame server; calls are serialised. After a failed or timed-out call the
// connection is closed (a late reply would answer the wrong call) and later calls fail at once.
class frame_client {
 public:
  frame_client() = default;
  ~frame_client() { close(); }
  frame_client(const frame_client&) = delete;
  frame_client& operator=(const frame_client&) = delete;

  bool connect(const std::string& path);
  bool connected();
  // Sends request and reads its reply within timeout_ms; false when either failed.
  bool call(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply, int timeout_ms);
  void close();

 private:
  std::mutex lock_;
  int fd_ = -1;
};

}  // namespace bd_rpc
