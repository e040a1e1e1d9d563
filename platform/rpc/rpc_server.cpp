/*
 * Serves request and reply frames over a Unix socket and holds the client side that calls such a
 * server. The accept thread admits peers of the same user and gives each a thread that loops over
 * read_frame, the handler and write_frame until a step fails. Both kinds of thread watch stop_fd_,
 * and conns_ is shared under lock_. Ended connections stay listed until reap joins them, at the
 * accept loop's next wake-up or in stop.
 */
#include "platform/rpc/rpc_server.h"

#include "common/platform/util/thread_hooks.h"
#include "platform/rpc/rpc_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace bd_rpc {

bool frame_server::start(const std::string& path, handler_fn handler, closed_fn closed) {
  if (listen_fd_ >= 0) return false;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return false;
  listen_fd_ = listen_endpoint(path);
  if (listen_fd_ < 0) {
    // close may change errno, and the caller is promised the one from the failed listen.
    const int e = errno;
    ::close(stop_fd_);
    stop_fd_ = -1;
    errno = e;
    return false;
  }
  path_ = path;
  handler_ = std::move(handler);
  closed_ = std::move(closed);
  acceptor_ = std::thread([this] {
    wdn::run_thread_start_hook();
    accept_loop();
  });
  return true;
}

void frame_server::stop() {
  if (listen_fd_ < 0) return;
  // Nothing reads the eventfd, so a single write keeps it readable and wakes the accept loop as
  // well as each connection waiting in read_frame.
  const uint64_t one = 1;
  ssize_t w = ::write(stop_fd_, &one, sizeof one);
  (void)w;
  // Joined first: only the accept thread adds to conns_, so the list cannot grow behind
  // reap(true).
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
  }
  reap(true);
  ::close(listen_fd_);
  ::unlink(path_.c_str());
  ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
}

size_t frame_server::connection_count() {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (auto& c : conns_) n += !c.done.load();
  return n;
}

// Splicing relinks list nodes without moving the conn objects, so the pointer a serving thread
// holds stays valid. The joins run after lock_ is released, so a handler that calls
// connection_count meanwhile cannot deadlock with them.
void frame_server::reap(bool all) {
  std::list<conn> finished;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (all || it->done.load()) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (auto& c : finished)
    if (c.thread.joinable()) c.thread.join();
}

void frame_server::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents) return;
    reap(false);
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    pid_t pid = 0;
    if (!peer_is_same_user(fd, &pid)) {
      refused_.fetch_add(1);
      ::close(fd);
      continue;
    }
    set_send_timeout(fd, k_send_timeout_ms);
    std::lock_guard<std::mutex> hold(lock_);
    // Entries done but not yet reaped do not use up the limit: 16 listed with one done is 15 live,
    // so one more is taken.
    size_t live = 0;
    for (auto& c : conns_) live += !c.done.load();
    if (live >= k_max_connections) {
      ::close(fd);
      continue;
    }
    conns_.emplace_back();
    conn* c = &conns_.back();
    c->info = {next_id_++, pid};
    c->fd = fd;
    c->thread = std::thread([this, c] {
      wdn::run_thread_start_hook();
      serve(c);
    });
  }
}

void frame_server::serve(conn* c) {
  std::vector<uint8_t> request;
  while (read_frame(c->fd, &request, -1, stop_fd_) == k_read_ok) {
    const std::vector<uint8_t> reply = handler_(c->info, request);
    if (reply.empty() || !write_frame(c->fd, reply)) break;
  }
  // Rundown before the descriptor goes: a new connection cannot reuse what this one owned.
  if (closed_) closed_(c->info);
  ::close(c->fd);
  // Set last: once done is seen, the closed callback has run and the descriptor is closed.
  c->done.store(true);
}

bool frame_client::connect(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = connect_endpoint(path);
  return fd_ >= 0;
}

bool frame_client::connected() {
  std::lock_guard<std::mutex> hold(lock_);
  return fd_ >= 0;
}

bool frame_client::call(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply,
                        int timeout_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) return false;
  if (write_frame(fd_, request) && read_frame(fd_, reply, timeout_ms) == k_read_ok) return true;
  ::close(fd_);
  fd_ = -1;
  return false;
}

void frame_client::close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace bd_rpc
