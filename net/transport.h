// Request/response transports between one accepted connection and the server that owns it:
// header lines up to an empty line and a body of "Content-Length" bytes, or raw chunks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/async_socket.h"
#include "net/request_buffer.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/ref_count.h"

#include <atomic>

namespace wdn {

class transport_t;

// Header names compare without regard to case (RTSP and HTTP alike); the request line is kept
// under the key "MOTHEDS" as it came.
struct header_name_less {
  bool operator()(const std::string& a, const std::string& b) const;
  static bool equal(const std::string& a, const char* b);
};
using header_map = std::map<std::string, std::string, header_name_less>;

// What a peer can make the protocol transports hold of requests not yet complete, before it has
// proved anything (buffers are taken as bytes arrive and let go when their request is handed on
// or the connection ends):
// - per connection: one header block of at most k_max_header_block, one body of at most what
//   the owner's body_limit allows the request's route (k_max_body for pictures, a few dozen KB
//   for the rest), and a little of the request after it: k_max_request_buffer at most;
// - per peer address, over all its connections on every port: k_max_buffered_per_address, one
//   largest request, a quarter of the total, so one host cannot fill the shared room;
// - in total: k_max_buffered_total, of which connections holding more than
//   k_small_request_buffer (big bodies) may fill all but k_reserved_for_small: the few-KB
//   requests of pairing and session set-up (every port's connection cap times their buffer
//   stays below the reserve) always find room, however many hosts send big bodies.
// Past a per-connection bound the request is refused with 413, past a shared one with 503, and
// the connection ends.
constexpr uint32_t k_max_header_block = 16 * 1024;
// One header line (the request line too); a longer one is refused with 400.
constexpr uint32_t k_max_header_line = 4 * 1024;
// Pipelined requests: a connection's requests are handed on at most k_requests_per_turn at a
// time, the rest wait for the worker's next turn (other connections' requests come between),
// and none while the answers already given it wait for the kernel (its peer reads them
// slower than it asks: more than k_max_queued_answers of them are not taken by the socket
// yet). While a connection is held back so, it is not read: what it may have sent and not been
// answered is its buffered request bytes (bounded above) plus the connection's read-ahead,
// k_framed_read_ahead, and what its answers hold is k_max_queued_answers plus one turn's.
constexpr uint32_t k_requests_per_turn = 8;
constexpr uint32_t k_max_queued_answers = 64 * 1024;
constexpr uint32_t k_framed_read_ahead = 64 * 1024;
constexpr uint32_t k_max_body = 16 * 1024 * 1024;
constexpr size_t k_max_request_buffer = size_t{k_max_body} + 2 * k_max_header_block;
constexpr size_t k_max_buffered_per_address = k_max_request_buffer;
constexpr size_t k_max_buffered_total = 64 * 1024 * 1024;
constexpr size_t k_small_request_buffer = 128 * 1024;
constexpr size_t k_reserved_for_small = 16 * 1024 * 1024;

// The owner of transports: a server.
class base_transport_t : public ref_count_it {
 public:
  virtual void connect(int result, transport_t* transport) = 0;
  virtual void on_send(int result, transport_t* transport) = 0;
  virtual void on_close(int reason, transport_t* transport) = 0;
  virtual void receive(const char* data, int length, transport_t* transport) = 0;
  // The most body bytes the request whose header block the transport just read may carry
  // (its fields are the transport's header map); a longer one is refused.
  virtual uint32_t body_limit(transport_t*) { return k_max_body; }
};

// Bytes held now by every protocol transport of the process, and by those of one peer address
// (as socket_ctx_t::addr_to_text writes it; "" for transports without a socket).
size_t buffered_total();
size_t buffered_by(const std::string& address);

// An empty reply with `status` ("404 Not Found") to the request with this line and headers:
// RTSP when the line names it, with the request's CSeq; HTTP says when the connection closes.
std::string status_reply(const header_map& headers, const std::string& request_line,
                         const char* status, bool closing);

// Reason given to the owner's on_close when a sender broke the framing rules.
constexpr int k_close_bad_framing = 400;

enum : int { k_option_headers = 0 };

// Toward the server a socket, toward the accepted socket its sink; in between the framing.
class transport_t : public async_socket_it, public async_socket_sink_it {
 public:
  explicit transport_t(base_transport_t* owner);
  ~transport_t() override;

  // Reference counting (interlocked: references may be dropped on any thread).
  void* query_it(uint32_t id, uint32_t flag) override;
  int32_t add_ref() override;
  int32_t release() override;
  int32_t ref_count() const override;

  // Socket face, for the owner.
  int connect(socket_ctx_t*, async_socket_sink_it*, unsigned, proxy_ctx_t*) override { return 12; }
  int listen(async_socket_sink_it*, int) override { return 12; }
  int send(msg_db_t* data, async_socket_param_t* param) override;
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  // With a socket: closes and drops it, 0. Without: drops the owner, 505.
  int close(int reason) override;
  int set_option(int type, void* value) override;
  // Type 0 of the protocol transports: the current request's header map.
  int get_option(int type, void** out) override;
  void set_sink(async_socket_sink_it*) override {}
  async_socket_sink_it* get_sink() override { return nullptr; }
  virtual int write_response(const void* body, int length) = 0;
  // The owner is done with the current request (its reply headers are dropped).
  virtual void reset() {}
  // From now on every byte the peer sends is handed on as it comes (a mirroring stream after
  // its stream request), beginning with what followed that request.
  virtual void go_unframed() {}

  // Sink face, for the socket. An accepted connection arrives as a connect report.
  void on_connect(int result, async_socket_it* socket, thread_wrapper_t* thread) override;
  void on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                     socket_ctx_t* remote) override;
  // 0, 2 for a null chain, 5 without an owner or after the connection was refused.
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t* from) override = 0;
  void on_send(int code, async_socket_it* socket) override;
  void on_close(int reason, async_socket_it* socket) override;

  async_socket_it* socket() const { return socket_; }
  // Bytes the peer sent over the connection's life; read on the owner's thread.
  uint64_t received() const { return received_; }

 protected:
  // A sender broke the framing rules: the connection ends and the owner hears of it once.
  void refuse(const char* why);
  int send_chain(msg_db_t* chain);

  base_transport_t* owner_;
  async_socket_it* socket_ = nullptr;
  bool refused_ = false;
  // Bytes the peer sent over the connection's life.
  uint64_t received_ = 0;

 private:
  std::atomic<int32_t> refs_{0};
  bool close_reported_ = false;
};

// Framing of the AirTunes, AirPlay and mirroring ports: requests of header lines (ending in
// CR LF or a bare LF) up to an empty line and a body of "Content-Length" bytes, taken one after
// the other however they arrive; each is handed on with its whole body in one call (an empty one
// for a request without body). A request this framing cannot delimit (a bad or conflicting
// length, a chunked body, an oversized block) is answered with its status and the connection
// closed.
class protocol_transport_t : public transport_t {
 public:
  explicit protocol_transport_t(base_transport_t* owner);
  ~protocol_transport_t() override;
  int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* from) override;
  void on_connect(int result, async_socket_it* socket, thread_wrapper_t* thread) override;
  void on_send(int code, async_socket_it* socket) override;
  void reset() override;
  void go_unframed() override;
  int get_option(int type, void** out) override;
  // Sends the queued reply headers (at most 2048 bytes of text) and the body: the send's
  // result, or 12 when there is nothing to send.
  int write_response(const void* body, int length) override;

  const header_map& headers() const { return headers_; }
  void add_reply_header(const std::string& name, const std::string& value);

 protected:
  // Reads the header block buffer_[from, end) (without its empty line); false when the request
  // cannot be framed (the transport has answered and is refused).
  bool read_header_block(size_t from, size_t end);
  // Appends the chain's bytes; false (after answering) when a cap would be passed.
  bool take(msg_db_t* chain);
  void hand_on(const char* data, size_t length);
  // Answers a request that cannot be framed with `status` and closes the connection.
  void refuse_request(const char* status, const char* why);
  // Hands on the buffered requests that may go now (see k_requests_per_turn).
  void take_requests();
  // Holds the connection back (not read, requests not handed on) or lets it go again.
  void hold(bool on);
  // The answers already given wait for the kernel.
  bool answers_waiting();
  // Keeps the process-wide count of buffered bytes equal to buffer_'s size.
  void account();
  void release_buffer();

  header_map headers_;
  std::vector<std::pair<std::string, std::string>> reply_headers_;
  request_buffer buffer_;
  uint32_t body_length_ = 0;
  // Where the body of the request at the buffer's start begins, while it is still coming (0:
  // no such request).
  size_t body_at_ = 0;
  size_t accounted_ = 0;
  // The peer's address, under which this transport's bytes count (read at its first bytes).
  std::string address_;
  bool address_known_ = false;
  bool unframed_ = false;
  bool held_ = false;
  // A turn to hand on more requests is posted to the worker.
  bool turn_posted_ = false;
};

// The AirTunes port frames alike.
class airtune_protocol_transport_t : public protocol_transport_t {
 public:
  explicit airtune_protocol_transport_t(base_transport_t* owner);
};

// Media ports: every chain is handed on as it comes.
class raw_transport_t : public transport_t {
 public:
  explicit raw_transport_t(base_transport_t* owner);
  int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* from) override;
  // Sends a copy of the body: the send's result, 6 without a socket, 2 for an empty body.
  int write_response(const void* body, int length) override;
};

// Splits at each separator; parts are trimmed, empty ones kept, an empty tail dropped.
void split_string(std::string text, const std::string& separator, std::vector<std::string>& list);

}  // namespace wdn
