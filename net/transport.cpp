#include "net/transport.h"

#include "common/platform/util/text_stream.h"
#include "net/net_log.h"
#include "net/net_msg.h"
#include "net/socket_ctx.h"

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace wdn {

namespace {

std::atomic<size_t> g_buffered{0};

// Bytes buffered per peer address; an address leaves the map when it holds none. Never
// destroyed: transports may end after static destruction began.
std::mutex g_by_address_lock;
std::map<std::string, size_t>& by_address() {
  static auto* bytes = new std::map<std::string, size_t>;
  return *bytes;
}

// A connection that received this much gives the heap's free memory back when it ends.
constexpr uint64_t k_trim_after_bytes = 1u << 20;

// The empty line that ends a header block at or after `from`, with CR LF or bare LF line ends:
// the block ends at *end (the last header line's end) and what follows starts at *next.
bool find_end_of_headers(std::string_view text, size_t from, size_t* end, size_t* next) {
  for (size_t at = text.find('\n', from); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') {
      *end = at;
      *next = at + 2;
      return true;
    }
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') {
      *end = at;
      *next = at + 3;
      return true;
    }
  }
  return false;
}

// Where a header block that has not ended yet ends at the earliest, as find_end_of_headers
// reports it: a line feed or a line feed and CR at the end of text may begin its closing empty
// line.
size_t size_of_block_coming(std::string_view text, size_t from) {
  const size_t n = text.size();
  if (n > from && text[n - 1] == '\n') return n - 1;
  if (n > from + 1 && text[n - 1] == '\r' && text[n - 2] == '\n') return n - 2;
  return n;
}

// "Content-Length": a non-negative decimal within the body cap.
bool parse_content_length(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > k_max_body) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool header_name_less::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool header_name_less::equal(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string status_reply(const header_map& headers, const std::string& request_line,
                         const char* status, bool closing) {
  const bool rtsp = request_line.find("RTSP/") != std::string::npos;
  std::string reply = std::string(rtsp ? "RTSP/1.0 " : "HTTP/1.1 ") + status + "\r\n";
  if (rtsp) {
    const auto cseq = headers.find("CSeq");
    if (cseq != headers.end()) reply += "CSeq: " + cseq->second + "\r\n";
  } else if (closing) {
    reply += "Connection: close\r\n";
  }
  reply += "Server: AirTunes/200.54\r\nContent-Length: 0\r\n\r\n";
  return reply;
}

size_t buffered_total() { return g_buffered.load(std::memory_order_relaxed); }

size_t buffered_by(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_by_address_lock);
  const auto it = by_address().find(address);
  return it == by_address().end() ? 0 : it->second;
}

transport_t::transport_t(base_transport_t* owner) : owner_(owner) {
  if (owner_) owner_->add_ref();
}

transport_t::~transport_t() {
  close(0);
  if (owner_) owner_->release();
  // What the reads of a connection that sent much used (blocks in flight, its requests) is
  // free now but kept by the heap; it goes back to the system, so connections that come and
  // go with big bodies leave the process no larger.
  if (received_ >= k_trim_after_bytes) malloc_trim(0);
}

void* transport_t::query_it(uint32_t id, uint32_t flag) {
  if (id == iid_primary && flag == 0) return static_cast<async_socket_it*>(this);
  if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
  return nullptr;
}

int32_t transport_t::add_ref() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t transport_t::release() {
  const int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) destroy();
  return n;
}

int32_t transport_t::ref_count() const { return refs_.load(std::memory_order_relaxed); }

int transport_t::send(msg_db_t* data, async_socket_param_t* param) {
  return send_post(data, nullptr, param);
}

int transport_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  if (!socket_) {
    postpone_it::dispose(hook);
    return 6;
  }
  return socket_->send_post(data, hook, param);
}

int transport_t::close(int reason) {
  if (socket_) {
    async_socket_it* s = socket_;
    socket_ = nullptr;
    s->close(reason);
    s->release();
    return 0;
  }
  if (owner_) {
    base_transport_t* o = owner_;
    owner_ = nullptr;
    o->release();
  }
  return 505;
}

int transport_t::set_option(int type, void* value) {
  return socket_ ? socket_->set_option(type, value) : 6;
}

int transport_t::get_option(int type, void** out) {
  return socket_ ? socket_->get_option(type, out) : 6;
}

void transport_t::on_connect(int result, async_socket_it* socket, thread_wrapper_t*) {
  if (!owner_) return;
  if (result == 0 && socket && socket != socket_) {
    socket->add_ref();
    if (socket_) socket_->release();
    socket_ = socket;
  }
  owner_->connect(result, this);
}

void transport_t::on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                                socket_ctx_t*) {
  on_connect(result, socket, thread);
}

void transport_t::on_send(int code, async_socket_it*) {
  if (owner_) owner_->on_send(code, this);
}

void transport_t::on_close(int reason, async_socket_it*) {
  if (owner_ && !close_reported_) {
    close_reported_ = true;
    owner_->on_close(reason, this);
  }
}

int transport_t::send_chain(msg_db_t* chain) {
  const int r = send(chain, nullptr);
  chain->release();
  return r;
}

void transport_t::refuse(const char* why) {
  NET_LOG(log_warning) << "transport_t::refuse, why = " << why << ", this = " << this;
  refused_ = true;
  reset();
  if (socket_) {
    async_socket_it* s = socket_;
    socket_ = nullptr;
    s->close(k_close_bad_framing);
    s->release();
  }
  on_close(k_close_bad_framing, nullptr);
}

protocol_transport_t::protocol_transport_t(base_transport_t* owner) : transport_t(owner) {
  reply_headers_.reserve(64);
  buffer_.reserve(10240);
}

protocol_transport_t::~protocol_transport_t() {
  buffer_.clear();
  account();
}

void protocol_transport_t::reset() { reply_headers_.clear(); }

int protocol_transport_t::get_option(int type, void** out) {
  if (type != k_option_headers) return transport_t::get_option(type, out);
  if (!out) return 2;
  *out = &headers_;
  return 0;
}

void protocol_transport_t::add_reply_header(const std::string& name, const std::string& value) {
  if (!name.empty() || !value.empty()) reply_headers_.emplace_back(name, value);
}

void protocol_transport_t::account() {
  const size_t now = buffer_.size();
  if (now == accounted_) return;
  if (now > accounted_)
    g_buffered.fetch_add(now - accounted_, std::memory_order_relaxed);
  else
    g_buffered.fetch_sub(accounted_ - now, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(g_by_address_lock);
    size_t& held = by_address()[address_];
    held = held + now - accounted_;
    if (held == 0) by_address().erase(address_);
  }
  accounted_ = now;
}

bool protocol_transport_t::take(msg_db_t* chain) {
  size_t n = 0;
  for (msg_db_t* b = chain; b; b = b->next()) n += b->block_length();
  received_ += n;
  if (!address_known_) {
    void* out = nullptr;
    if (socket_ && socket_->get_option(opt_remote_ctx, &out) == 0 && out) {
      const auto* remote = static_cast<const socket_ctx_t*>(out);
      address_ = socket_ctx_t::addr_to_text(remote->m_addr, remote->m_addr_ver);
    }
    address_known_ = true;
  }
  const size_t held = buffer_.size() + n;
  if (held > k_max_request_buffer) {
    refuse_request("413 Payload Too Large", "request too large");
    return false;
  }
  // Big bodies leave the reserve to the small requests that pairing and set-up make.
  const size_t room = held > k_small_request_buffer
                          ? k_max_buffered_total - k_reserved_for_small
                          : k_max_buffered_total;
  if (g_buffered.load(std::memory_order_relaxed) + n > room) {
    refuse_request("503 Service Unavailable", "buffered requests of all connections at their cap");
    return false;
  }
  if (buffered_by(address_) + n > k_max_buffered_per_address) {
    refuse_request("503 Service Unavailable", "buffered requests of this address at its share");
    return false;
  }
  for (msg_db_t* b = chain; b; b = b->next()) buffer_.append(b->rd_ptr(), b->block_length());
  account();
  return true;
}

void protocol_transport_t::hand_on(const char* data, size_t length) {
  if (owner_) owner_->receive(data, static_cast<int>(length), this);
}

void protocol_transport_t::refuse_request(const char* status, const char* why) {
  // RTSP replies carry the request's CSeq; a request line not read yet counts as HTTP unless
  // what came names RTSP.
  const auto line = headers_.find("MOTHEDS");
  const std::string first = line != headers_.end()
                                ? line->second
                                : std::string(buffer_.data(), std::min(buffer_.size(), buffer_.find('\n')));
  const std::string reply = status_reply(headers_, first, status, true);
  if (socket_) {
    if (msg_db_t* chain = msg_db_t::create(static_cast<uint32_t>(reply.size()))) {
      chain->write(reply.data(), static_cast<uint32_t>(reply.size()));
      send_chain(chain);
    }
  }
  release_buffer();
  refuse(why);
}

bool protocol_transport_t::read_header_block(size_t from, size_t end) {
  // A new request starts from an empty map, so a request never inherits the fields of one
  // pipelined before it.
  headers_.clear();
  bool first = true;
  bool has_length = false;
  std::string length_text;
  size_t at = from;
  while (at < end) {
    size_t eol = buffer_.find('\n', at);
    if (eol == std::string::npos || eol > end) eol = end;
    std::string line(buffer_.data() + at, eol - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = eol + 1;
    if (first && line.size() > k_max_header_line) {
      headers_.clear();
      refuse_request("400 Bad Request", "request line too long");
      return false;
    }
    if (first) {
      // The first line is the request line, also when it is the only one.
      headers_["MOTHEDS"] = line;
      first = false;
      continue;
    }
    if (line.size() > k_max_header_line) {
      headers_.clear();
      refuse_request("400 Bad Request", "header line too long");
      return false;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon));
    if (header_name_less::equal(name, "MOTHEDS")) continue;  // never replaces the request line
    std::string value = trim(line.substr(colon + 1));
    if (header_name_less::equal(name, "Content-Length")) {
      if (has_length && value != length_text) {
        refuse_request("400 Bad Request", "conflicting Content-Length");
        return false;
      }
      has_length = true;
      length_text = value;
    }
    headers_[name] = std::move(value);
  }
  if (headers_.count("Transfer-Encoding")) {
    refuse_request("411 Length Required", "body without a length");
    return false;
  }
  body_length_ = 0;
  if (has_length && !parse_content_length(length_text, &body_length_)) {
    refuse_request(std::strtoull(length_text.c_str(), nullptr, 10) > k_max_body
                       ? "413 Payload Too Large"
                       : "400 Bad Request",
                   "bad Content-Length");
    return false;
  }
  if (body_length_ > 0 && owner_ && body_length_ > owner_->body_limit(this)) {
    refuse_request("413 Payload Too Large", "body larger than this connection may send");
    return false;
  }
  return true;
}

int protocol_transport_t::write_response(const void* body, int length) {
  char text[2048];
  text_stream_t out(text, sizeof text);
  for (const auto& [name, value] : reply_headers_) {
    if (!name.empty()) out << name;
    if (!value.empty()) out << ": " << value << "\r\n";
  }
  msg_db_t* chain = nullptr;
  if (out.length() > 0) {
    out << "\r\n";
    chain = msg_db_t::create(static_cast<uint32_t>(out.length()));
    if (!chain) return 999;
    chain->write(text, static_cast<uint32_t>(out.length()));
  }
  if (body && length > 0) {
    msg_db_t* b = msg_db_t::create(static_cast<uint32_t>(length));
    if (!b) {
      msg_db_t::release_ptr(chain);
      return 999;
    }
    b->write(body, static_cast<uint32_t>(length));
    if (chain)
      chain->append(b);
    else
      chain = b;
  }
  if (!chain) return 12;
  reply_headers_.clear();
  return send_chain(chain);
}

void protocol_transport_t::on_connect(int result, async_socket_it* socket,
                                      thread_wrapper_t* thread) {
  if (result == 0 && socket && owner_)
    socket->set_option(opt_read_ahead, reinterpret_cast<void*>(uintptr_t{k_framed_read_ahead}));
  transport_t::on_connect(result, socket, thread);
}

void protocol_transport_t::on_send(int code, async_socket_it* socket) {
  transport_t::on_send(code, socket);
  // The socket took every answer: the requests held back may go.
  if (held_ && !turn_posted_) take_requests();
}

void protocol_transport_t::go_unframed() {
  unframed_ = true;
  hold(false);
  if (socket_) socket_->set_option(opt_read_ahead, nullptr);
}

void protocol_transport_t::hold(bool on) {
  if (held_ == on) return;
  held_ = on;
  if (socket_) socket_->set_option(opt_pause_read, on ? static_cast<void*>(this) : nullptr);
}

bool protocol_transport_t::answers_waiting() {
  void* out = nullptr;
  return socket_ && socket_->get_option(opt_send_backlog, &out) == 0 &&
         reinterpret_cast<uintptr_t>(out) > k_max_queued_answers;
}

int protocol_transport_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
  if (!chain) return 2;
  if (!owner_ || refused_) return 5;
  if (unframed_) {
    received_ += chain->length();
    msg_db_t* flat = chain->next() ? chain->flatten() : nullptr;
    const msg_db_t* one = flat ? flat : chain;
    hand_on(one->rd_ptr(), one->block_length());
    if (flat) flat->release();
    return 0;
  }
  if (!take(chain)) return 0;
  // Bytes that were on their way while the connection was held back wait for its turn.
  if (!turn_posted_) take_requests();
  return 0;
}

void protocol_transport_t::take_requests() {
  // Without a worker loop to come back on, or a reference to keep for it (tests driving a
  // transport by hand), all go at once.
  thread_wrapper_t* const worker = ref_count() > 0 ? thread_wrapper_t::current() : nullptr;
  // Requests are taken in place; the owner's calls during hand_on never touch buffer_.
  size_t at = 0;
  uint32_t handed = 0;
  bool more = false;
  while (!refused_ && owner_ && !unframed_ && at < buffer_.size()) {
    size_t next = 0;
    if (body_at_) {
      // The request at the buffer's start was read up to its body before.
      next = body_at_;
      body_at_ = 0;
    } else {
      // Empty lines before a request line are skipped.
      if (buffer_[at] == '\r' || buffer_[at] == '\n') {
        ++at;
        continue;
      }
      size_t block_end = 0;
      const bool whole = find_end_of_headers(buffer_, at, &block_end, &next);
      // What is still coming is measured as it will be once whole: a line end that has begun
      // to arrive (its CR, or the block's closing line end) is not part of it.
      const size_t held = whole ? block_end : size_of_block_coming(buffer_, at);
      if (held - at > k_max_header_block) {
        headers_.clear();
        refuse_request("400 Bad Request", "header block too large");
        return;
      }
      if (!whole) {
        // The line still coming may not pass the line bound either.
        const size_t line = buffer_.rfind('\n');
        const size_t from = line == std::string::npos || line < at ? at : line + 1;
        const size_t end = buffer_.size() > from && buffer_.back() == '\r' ? buffer_.size() - 1
                                                                           : buffer_.size();
        if (end - from > k_max_header_line) {
          headers_.clear();
          refuse_request("400 Bad Request", "header line too long");
          return;
        }
        break;
      }
      if (worker && (handed >= k_requests_per_turn || answers_waiting())) {
        more = true;
        break;
      }
      if (!read_header_block(at, block_end)) return;
    }
    if (buffer_.size() - next < body_length_) {
      // The body is still coming: room for all of it at once, and its header block is not
      // read again for each piece that comes.
      buffer_.reserve(next + body_length_);
      body_at_ = next - at;
      break;
    }
    at = next + body_length_;
    hand_on(buffer_.data() + next, body_length_);
    ++handed;
  }
  if (refused_ || !owner_) return;
  if (unframed_ && at < buffer_.size()) {
    // The rest is the stream that the last request started.
    std::string rest(buffer_.data() + at, buffer_.size() - at);
    release_buffer();
    hand_on(rest.data(), rest.size());
    return;
  }
  if (at >= buffer_.size())
    release_buffer();
  else if (at > 0)
    buffer_.erase(0, at);
  account();
  if (unframed_) return;
  hold(more);
  // Answers waiting: on_send comes once they went. Else the worker's next turn goes on, after
  // what other connections sent meanwhile.
  if (!more || turn_posted_ || answers_waiting()) return;
  turn_posted_ = true;
  add_ref();
  msg_it* m = make_msg(0, [this] {
    turn_posted_ = false;
    if (!refused_ && owner_) take_requests();
    release();
  });
  if (!m || worker->post_to_queue(m) != 0) {
    if (m) m->release();
    turn_posted_ = false;
    release();
  }
}

void protocol_transport_t::release_buffer() {
  body_at_ = 0;
  // A large request's room goes back at once; the usual small one stays for the next.
  if (buffer_.capacity() > 64 * 1024)
    request_buffer().swap(buffer_);
  else
    buffer_.clear();
  account();
}

airtune_protocol_transport_t::airtune_protocol_transport_t(base_transport_t* owner)
    : protocol_transport_t(owner) {}

raw_transport_t::raw_transport_t(base_transport_t* owner) : transport_t(owner) {}

int raw_transport_t::write_response(const void* body, int length) {
  if (!socket_) return 6;
  if (!body || length <= 0) return 2;
  msg_db_t* chain = msg_db_t::create(static_cast<uint32_t>(length));
  if (!chain) return 999;
  chain->write(body, static_cast<uint32_t>(length));
  return send_chain(chain);
}

int raw_transport_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
  if (!chain) return 2;
  if (!owner_) return 5;
  received_ += chain->length();
  msg_db_t* flat = chain->next() ? chain->flatten() : nullptr;
  const msg_db_t* one = flat ? flat : chain;
  owner_->receive(one->rd_ptr(), static_cast<int>(one->block_length()), this);
  if (flat) flat->release();
  return 0;
}

void split_string(std::string text, const std::string& separator, std::vector<std::string>& list) {
  if (separator.empty()) return;
  size_t at;
  while ((at = text.find(separator)) != std::string::npos) {
    list.push_back(trim(text.substr(0, at)));
    text.erase(0, at + separator.size());
  }
  if (!text.empty()) list.push_back(trim(text));
}

}  // namespace wdn
