// beamdock-pkg-client: a pkg session client, and an echo server to talk to.
//
//   beamdock-pkg-client --serve PORT [--host ADDR] [--seconds S]
//       echoes every message on TCP|PKG://ADDR:PORT and PKG://ADDR:PORT (UDP), plain or reliable
//   beamdock-pkg-client URL
//       sends each line of standard input as one message and prints what comes back
//   beamdock-pkg-client URL --count N [--size B] [--version V] [--window W] [--timeout S]
//       sends N numbered messages of B bytes and checks that the echoes come back once each, in
//       order; prints the goodput
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/init.h"
#include "net/async_socket.h"
#include "net/net_msg.h"
#include "net/socket_factory.h"

using namespace wdn;

namespace {

// Datagram sessions keep a whole window of 1,200-byte messages in flight: room for it in the
// socket buffers, so that the sender does not lose its own bursts.
constexpr intptr_t socket_buffer = 1 << 20;

// The option's value travels in the pointer argument itself, not in memory that it points to. Both
// sinks call this from on_connect.
void widen_buffers(async_socket_it* s) {
  s->set_option(opt_send_buffer, reinterpret_cast<void*>(socket_buffer));
  s->set_option(opt_recv_buffer, reinterpret_cast<void*>(socket_buffer));
}

// Set by the signal handler and polled by serve()'s loop and by the standard input reader, which
// looks at it between lines.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// Returns null when no chain can be had, which send_queue_t::push() ignores. Otherwise the caller
// owns the chain and must release it or hand it to a queue.
msg_db_t* chain_of(const std::string& s) {
  msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(s.size()));
  if (c) c->write(s.data(), static_cast<uint32_t>(s.size()));
  return c;
}

// Copies the bytes of the whole chain out and leaves the chain as it was, so the caller's message
// is still complete afterwards.
std::string text_of(const msg_db_t* c) {
  std::string s(c->length(), '\0');
  c->peek(0, s.data(), static_cast<uint32_t>(s.size()));
  return s;
}

// Base of the two sinks: counted, queried like every sink of the library.
class sink_base_t : public ref_count_t<null_lock>, public async_socket_sink_it {
 public:
  // An interface is named by id and flag together. The casts matter because the result is a void
  // pointer: with two bases, each interface lies at its own address within the object. No
  // reference is added here.
  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }
};

// Sends a queue of messages through a socket, keeping what it refuses for the next try. The
// queue owns its chains.
struct send_queue_t {
  std::deque<msg_db_t*> q;
  send_queue_t() = default;
  // A copied queue would hold the same chains and release them a second time.
  send_queue_t(const send_queue_t&) = delete;
  send_queue_t& operator=(const send_queue_t&) = delete;
  ~send_queue_t() { clear(); }
  // Takes over the caller's reference; it ends in pump() after a successful send, or in clear().
  void push(msg_db_t* c) {
    if (c) q.push_back(c);
  }
  void clear() {
    for (msg_db_t* c : q) c->release();
    q.clear();
  }
  // Sends until the socket refuses; true when everything went.
  bool pump(async_socket_it* s) {
    // A message leaves the queue after its send succeeded, so a refusal neither loses nor reorders
    // anything. If the second of three is refused, the first is gone and the next call starts at
    // the second.
    while (!q.empty()) {
      if (!try_send(s, q.front())) return false;
      q.front()->release();
      q.pop_front();
    }
    return true;
  }
  // Offers the whole chain in one send. Any result but 0 counts as a refusal, and the chain's
  // reference stays with the caller either way.
  static bool try_send(async_socket_it* s, msg_db_t* c) {
    async_socket_param_t p;
    p.m_send_len = c->length();
    return s->send(c, &p) == 0;
  }
};

// ---- echo server ----------------------------------------------------------------------

class echo_sink_t : public sink_base_t, public timer_sink_it {
 public:
  void on_connect(int result, async_socket_it* s, thread_wrapper_t*) override {
    if (result != 0 || !s) return;
    m_conns[s].socket = s;
    widen_buffers(s);
  }
  int on_data_indicate(msg_db_t* data, async_socket_it* s, socket_ctx_t*) override {
    // Creates the entry if on_connect made none, and the next line then gives it its socket. Both
    // places that add entries set the socket, so close_all() can use it unchecked.
    conn_t& c = m_conns[s];
    if (!c.socket.get()) c.socket = s;
    // The chain stays the caller's: what the socket refuses waits as a duplicate.
    if (!c.out.q.empty() || !send_queue_t::try_send(s, data)) {
      // New data must not overtake what already waits. With message 5 queued and 6 arriving, 6
      // goes behind it and pump() tries 5 first.
      c.out.push(data->duplicate());
      c.out.pump(s);
    }
    // Retries by timer as well as from on_send, so the backlog does not hang on a later callback.
    // A timer that is already running is left alone.
    if (!c.out.q.empty() && !m_timer.scheduled()) m_timer.schedule(this, 5, 0, true);
    return 0;
  }
  void on_send(int code, async_socket_it* s) override {
    // Looks the socket up with find(), since operator[] would make an entry without a socket for a
    // connection that is already gone.
    auto it = m_conns.find(s);
    if (code == 0 && it != m_conns.end()) it->second.out.pump(s);
  }
  // Erasing the entry also destroys its queue, whose destructor releases the echoes that were
  // still waiting.
  void on_close(int, async_socket_it* s) override { m_conns.erase(s); }
  void on_timer(timer_it*) override {
    bool left = false;
    // The |= does not short-circuit, so each connection is pumped even after an earlier one
    // refused. The timer runs on until a pass leaves no backlog anywhere.
    for (auto& [s, c] : m_conns) left |= !c.out.pump(s);
    if (!left) m_timer.cancel();
  }
  // Drops unsent echoes instead of flushing them. serve() calls this on the worker, because it
  // touches the timer and the map that the callbacks use.
  void close_all() {
    m_timer.cancel();
    for (auto& [s, c] : m_conns) {
      c.out.clear();
      c.socket->close(0);
    }
    m_conns.clear();
  }

 private:
  struct conn_t {
    socket_ptr_t socket;
    send_queue_t out;
  };
  // Keyed by the raw pointer that the callbacks pass in; the socket_ptr_t in the value is what
  // holds on to the connection.
  std::map<async_socket_it*, conn_t> m_conns;
  timer_elem_t m_timer;
};

// ---- client ---------------------------------------------------------------------------

class client_sink_t : public sink_base_t, public timer_sink_it {
 public:
  // Count mode: N numbered messages of size bytes; otherwise lines from standard input.
  uint64_t count = 0;
  uint32_t size = 64;
  // Set on the worker by main before it connects, and null again after stop(); fill() does nothing
  // while it is null.
  socket_ptr_t socket;

  void on_connect(int result, async_socket_it*, thread_wrapper_t*) override {
    if (result != 0) {
      finish("connect failed, result = " + std::to_string(result), false);
      return;
    }
    // The clock starts at the connection, so the goodput leaves out the time spent connecting.
    m_start = std::chrono::steady_clock::now();
    if (socket.get()) widen_buffers(socket.get());
    // The timer runs until stop(). It offers refused messages again and, in line mode, is what
    // picks up lines from standard input.
    m_timer.schedule(this, 5, 0, true);
    fill();
  }
  int on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t*) override {
    // Line mode compares no contents: it prints what comes back and counts it against the number
    // of lines taken in.
    if (count == 0) {
      std::string m = text_of(data);
      std::fwrite(m.data(), 1, m.size(), stdout);
      std::fflush(stdout);
      ++m_received;
      if (m_input_done && m_received == m_sent) finish("", true);
      return 0;
    }
    uint64_t index = 0;
    const uint32_t len = data->length();
    if (len == size) data->peek(0, &index, 8);
    // m_received doubles as the index expected next. After messages 0 to 7 it is 8: a repeated 7
    // or a skip to 9 fails at once. The length test comes first, so the contents are compared only
    // at the expected size; at any other length the index is reported as 0.
    if (len != size || index != m_received || !is_message(data, index)) {
      finish("message " + std::to_string(m_received) + " wrong or out of order (got index " +
                 std::to_string(index) + ", " + std::to_string(len) + " bytes)",
             false);
      return 0;
    }
    if (++m_received == count) {
      // Payload is counted once, not for both directions, and a megabyte is 1e6 bytes: 20,000
      // messages of 1,200 bytes in 2 s give 12.00 MB/s.
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
      char line[160];
      std::snprintf(line, sizeof line,
                    "ok %llu messages of %u bytes in %.3f s, %.2f MB/s, %u resumptions",
                    static_cast<unsigned long long>(count), size, s,
                    static_cast<double>(count) * size / s / 1e6, m_resumed);
      finish(line, true);
      return 0;
    }
    fill();
    return 0;
  }
  void on_send(int code, async_socket_it*) override {
    if (code == 509) std::fprintf(stderr, "connection lost, resuming\n");
    if (code == 510) {
      ++m_resumed;
      std::fprintf(stderr, "resumed on a new connection\n");
    }
    // Sending goes on at once after a resumption instead of at the next timer tick. Messages
    // refused in the meantime are still in m_out, in order.
    if (code == 0 || code == 510) fill();
  }
  void on_close(int reason, async_socket_it*) override {
    // A close before the outcome is known fails the run; afterwards it changes nothing.
    if (!m_done) finish("closed, reason = " + std::to_string(reason), false);
  }
  void on_timer(timer_it*) override {
    if (count == 0) read_input();
    fill();
  }

  // Standard input lines arrive from the main thread.
  void add_line(const std::string& line) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.push_back(line);
  }
  // To be called after the last add_line() has returned; read_input() relies on that order.
  void input_done() { m_input_eof = true; }

  bool wait(int seconds) {
    std::unique_lock<std::mutex> g(m_lock);
    // The predicate covers an outcome that came before this call. Running out of time counts as
    // failure, the same as a finish() with ok false.
    m_cv.wait_for(g, std::chrono::seconds(seconds), [this] { return m_done; });
    if (!m_done)
      std::fprintf(stderr, "time-out after %d s: %llu of %llu back\n", seconds,
                   static_cast<unsigned long long>(m_received),
                   static_cast<unsigned long long>(count ? count : m_sent));
    return m_done && m_ok;
  }
  // Runs on the worker. The timer goes first, so no later tick finds the queue and the socket
  // already given up.
  void stop() {
    m_timer.cancel();
    m_out.clear();
    if (socket.get()) socket->close(0);
    socket = nullptr;
  }

 private:
  // Message index: the index (8 bytes), then byte i is (index * 31 + i) mod 256, a window of
  // the repeating pattern.
  static const uint8_t* pattern() {
    static const std::vector<uint8_t> p = [] {
      // The extra 256 bytes leave room for the start offset. The furthest read ends at 255 + 65000
      // = 65255, within the 65792 bytes here.
      std::vector<uint8_t> v(256 + 65536);
      for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<uint8_t>(j);
      return v;
    }();
    return p.data();
  }
  // Needs a size of at least 8, or size - 8 would wrap around; main checks this in count mode. For
  // index 9 the offset is 279 & 0xFF = 23, so byte 8 of the message is 31.
  msg_db_t* make_message(uint64_t index) const {
    msg_db_t* c = msg_db_t::create(size);
    if (!c) return nullptr;
    c->write(&index, 8);
    c->write(pattern() + ((index * 31) & 0xFF) + 8, size - 8);
    return c;
  }
  bool is_message(const msg_db_t* c, uint64_t index) const {
    const uint8_t* want = pattern() + ((index * 31) & 0xFF);
    uint32_t at = 0;
    // The chain may be split at any point, even inside the index. With blocks of 5 and 1,195
    // bytes, the first is skipped whole and the second skips 3, so comparing starts at byte 8 of
    // the message.
    for (const msg_db_t* b = c; b; b = b->next()) {
      const uint32_t n = b->block_length();
      const uint8_t* got = reinterpret_cast<const uint8_t*>(b->rd_ptr());
      // The first 8 bytes hold the index, compared by the caller.
      const uint32_t skip = at < 8 ? std::min<uint32_t>(8 - at, n) : 0;
      if (n > skip && std::memcmp(got + skip, want + at + skip, n - skip) != 0) return false;
      at += n;
    }
    return at == size;
  }
  void read_input() {
    std::lock_guard<std::mutex> g(m_lock);
    while (!m_lines.empty()) {
      m_out.push(chain_of(m_lines.front()));
      m_lines.pop_front();
      // Counted when queued, not when sent, so m_received cannot equal m_sent while a line still
      // waits in m_out.
      ++m_sent;
    }
    // Read with the lock still held. The reader sets the flag after its last add_line(), which
    // needs this lock, so a flag seen here means that the loop above has taken the last line.
    if (m_input_eof) m_input_done = true;
  }
  void fill() {
    if (m_done || !socket.get()) return;
    if (count) {
      // Keep a bounded number in flight so the echo path never queues without end.
      while (m_sent < count && m_sent - m_received < 2048 && m_out.q.size() < 64)
        m_out.push(make_message(m_sent++));
    }
    m_out.pump(socket.get());
    // Needed beside the check in on_data_indicate for input that ends after the last echo came
    // back, and for empty input, where 0 equals 0.
    if (count == 0 && m_input_done && m_received == m_sent) finish("", true);
  }
  // The first outcome stands and later calls do nothing. The text is printed and flushed before
  // m_done is set, because main may end the process soon after it wakes.
  void finish(const std::string& text, bool ok) {
    if (m_done) return;
    if (!text.empty()) (ok ? std::cout : std::cerr) << text << std::endl;
    std::lock_guard<std::mutex> g(m_lock);
    m_done = true;
    m_ok = ok;
    m_cv.notify_all();
  }

  timer_elem_t m_timer;
  send_queue_t m_out;
  uint64_t m_sent = 0, m_received = 0;
  uint32_t m_resumed = 0;
  std::chrono::steady_clock::time_point m_start;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<std::string> m_lines;
  // Set by the reader thread at the end of input; m_input_done follows once the lines have been
  // moved to m_out as well.
  std::atomic<bool> m_input_eof{false};
  bool m_input_done = false;
  bool m_done = false, m_ok = false;
};

// Runs f on the given thread and blocks until it has returned, which is why f may capture the
// caller's locals by reference.
void run_on(thread_wrapper_t* t, std::function<void()> f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  msg_it* msg = make_msg(0, [&] {
    f();
    std::lock_guard<std::mutex> g(m);
    done = true;
    // Notified with the lock held: the waiter cannot return, and so destroy cv and m on its stack,
    // before this call is over.
    cv.notify_all();
  });
  if (t->post_to_queue(msg) != 0) {
    // A message that was not accepted is still ours to release. f never runs then, so callers
    // start from values that mean failure, such as null sockets or a crc of -1.
    msg->release();
    return;
  }
  std::unique_lock<std::mutex> g(m);
  cv.wait(g, [&] { return done; });
}

int usage() {
  std::fprintf(stderr,
               "usage: beamdock-pkg-client --serve PORT [--host ADDR] [--seconds S]\n"
               "       beamdock-pkg-client URL [--count N] [--size B] [--version V] "
               "[--window W] [--timeout S]\n"
               "URL: 'TCP|PKG://host:port', 'TCP|PKG|RLB://...', 'PKG://...', 'PKG|RLB://...'\n");
  return 2;
}

int serve(uint16_t port, const std::string& host, int seconds, thread_wrapper_t* worker) {
  auto* sink = new echo_sink_t;
  sink->add_ref();
  socket_ptr_t tcp, udp;
  std::string tcp_url = "TCP|PKG://" + host + ":" + std::to_string(port);
  std::string udp_url = "PKG://" + host + ":" + std::to_string(port);
  run_on(worker, [&] {
    tcp = create_listen_socket(tcp_url.c_str(), sink, 64, nullptr);
    udp = create_listen_socket(udp_url.c_str(), sink, 64, nullptr);
  });
  // Both listeners are needed. If just one opened, it is dropped on the worker, where it was made.
  if (!tcp.get() || !udp.get()) {
    std::fprintf(stderr, "cannot listen on port %u\n", port);
    run_on(worker, [&] {
      tcp = nullptr;
      udp = nullptr;
    });
    sink->release();
    return 1;
  }
  std::printf("serving %s and %s\n", tcp_url.c_str(), udp_url.c_str());
  // Into a pipe, standard output is block-buffered: without the flush, a script waiting for this
  // line would not see it while the server runs.
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Zero or negative seconds mean to serve until a signal comes.
  while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The sink's timer belongs to the worker's wheel: the sink ends there too.
  run_on(worker, [&] {
    sink->close_all();
    tcp->close(0);
    udp->close(0);
    tcp = nullptr;
    udp = nullptr;
    sink->release();
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string first = argv[1];
  uint64_t count = 0;
  uint32_t size = 1200, window = 0;
  int version = 0, timeout = 60, seconds = 0;
  std::string host = "127.0.0.1";
  // With --serve, argv[2] is the port, so the options start one place later.
  for (int i = first == "--serve" ? 3 : 2; i < argc; ++i) {
    std::string a = argv[i];
    // Steps over the value it returns. An option at the very end reads as "0", so a trailing
    // --timeout gives up at once.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "--count")
      count = std::strtoull(next(), nullptr, 10);
    else if (a == "--size")
      size = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    else if (a == "--version")
      version = std::atoi(next());
    else if (a == "--window")
      window = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    else if (a == "--timeout")
      timeout = std::atoi(next());
    else if (a == "--seconds")
      seconds = std::atoi(next());
    else if (a == "--host")
      host = next();
    else
      return usage();
  }
  // The index takes 8 bytes, and the upper bound keeps reads inside the pattern table. Line mode
  // does not use the size, so it is not checked there.
  if (count && (size < 8 || size > 65000)) {
    std::fprintf(stderr, "--size must lie within 8..65000\n");
    return 2;
  }
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGPIPE, SIG_IGN);
  if (wdn::init() != 0) return 1;
  thread_wrapper_t* worker =
      thread_mgr_t::instance()->create_thread(1024, 0x1000002, 8192, true, "pkg.client", -1);
  if (!worker) {
    wdn::uninit();
    return 1;
  }
  int rc;
  if (first == "--serve") {
    rc = argc > 2 ? serve(static_cast<uint16_t>(std::atoi(argv[2])), host, seconds, worker)
                  : usage();
  } else {
    auto* sink = new client_sink_t;
    sink->add_ref();
    sink->count = count;
    sink->size = size;
    // Stays -1 when a context or the socket cannot be made, which is then reported below like a
    // failed connect.
    int crc = -1;
    run_on(worker, [&] {
      socket_ctx_t* remote = create_socket_ctx(first.c_str(), 0, 0xFFFFFFFFu, nullptr);
      if (!remote) return;
      std::string scheme = first.substr(0, first.find("://"));
      socket_ctx_t* local =
          create_socket_ctx((scheme + "://0.0.0.0:0").c_str(), 0, 0xFFFFFFFFu, nullptr);
      if (local) {
        if (version) local->m_version = static_cast<uint16_t>(version);
        // A window given alone selects version 3; an explicit --version is kept as it is.
        if (window && !version) local->m_version = 3;
        if (window) local->set_rlb_size(static_cast<int16_t>(window), static_cast<int16_t>(window));
        sink->socket = create_async_socket(local, nullptr);
        if (sink->socket.get()) crc = sink->socket->connect(remote, sink, 10000, nullptr);
        local->release();
      }
      remote->release();
    });
    // Both 0 and 17 go on to wait(); whether the connection stands is then told by on_connect.
    if (crc != 0 && crc != 17) {
      std::fprintf(stderr, "cannot connect to %s (%d)\n", first.c_str(), crc);
      rc = 1;
    } else {
      std::thread input;
      if (count == 0) {
        // Reading blocks without a time limit, so it has its own thread and main can keep to the
        // time-out. getline strips the line end, which is put back so that the echoes print as
        // lines.
        input = std::thread([sink] {
          std::string line;
          while (!g_stop && std::getline(std::cin, line)) sink->add_line(line + "\n");
          sink->input_done();
        });
      }
      rc = sink->wait(timeout) ? 0 : 1;
      if (input.joinable()) input.detach();
    }
    run_on(worker, [&] {
      sink->stop();
      sink->release();
    });
  }
  // Comes after the sink and its socket were given up on this thread; the library is shut down
  // last.
  worker->stop();
  wdn::uninit();
  std::fflush(stdout);
  // A detached reader may still block on standard input: leave without unwinding it.
  std::_Exit(rc);
}
