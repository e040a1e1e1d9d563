/*
 * Turns the bytes a socket delivers into receive() calls on the owner, and sends the owner's
 * replies back through the socket. The framed transports collect chains in buffer_, parse the
 * header block into headers_ and hand the body on once it is whole; header_complete_ and
 * body_length_ carry that state from one read to the next. The owner reads the headers through
 * get_option() and calls reset() to have the next read framed as a new request. A breach of the
 * limits ends in refuse(), which clears the state, closes the socket and reports to the owner.
 */
#include "airplay/transport/transport.h"

#include "airplay/transport/air_log.h"

#include "common/platform/util/text_stream.h"

namespace wdn {

namespace {

constexpr char k_end_of_headers[] = "\r\n\r\n";

// "Content-Length": a non-negative decimal within the body cap.
bool parse_content_length(const std::string& text, uint32_t* out) {
  // At most ten digits keep the 64-bit sum from overflowing, so the cap is compared with the true
  // value: 4294967295 is rejected as too large instead of wrapping. Signs, letters and an empty
  // value fail too.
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

// Splits at the first colon, so "Host: a:80" keeps "a:80" as its value. A line without a colon is
// skipped, and a repeated name overwrites the earlier value.
void parse_header_line(const std::string& line, header_map& headers) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  headers[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
}

}  // namespace

transport_t::transport_t(base_transport_t* owner) : owner_(owner) {
  if (owner_) owner_->add_ref();
}

transport_t::~transport_t() {
  close(0);
  // With a socket attached, close() lets go of the socket only and returns, so the owner's
  // reference may still be held here.
  if (owner_) owner_->release();
}

void* transport_t::query_it(uint32_t id, uint32_t flag) {
  if (id == iid_primary && flag == 0) return static_cast<async_socket_it*>(this);
  if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
  return nullptr;
}

int32_t transport_t::add_ref() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t transport_t::release() {
  // Acquire-release order lets the thread that reaches zero see what the other holders wrote
  // before it destroys the object. The result is kept in a local because the object may be gone by
  // the return.
  const int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) destroy();
  return n;
}

int32_t transport_t::ref_count() const { return refs_.load(std::memory_order_relaxed); }

int transport_t::send(msg_db_t* data, async_socket_param_t* param) {
  return send_post(data, nullptr, param);
}

int transport_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  // The hook is disposed of here because no socket will take it over; the data stays with the
  // caller, and send_chain() releases its own.
  if (!socket_) {
    postpone_it::dispose(hook);
    return 6;
  }
  return socket_->send_post(data, hook, param);
}

// Works in two stages: the first call closes the socket and keeps the owner, so a close event can
// still be reported; a call without a socket releases the owner and returns 505.
int transport_t::close(int reason) {
  if (socket_) {
    async_socket_it* s = socket_;
    // Cleared before the socket is closed, so a call coming back from inside s->close() finds no
    // socket to close again.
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
  // Only a successful connect replaces the socket, and the same socket is not counted twice. The
  // owner is told of the result either way.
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
  // The owner hears of the end once: after refuse() has reported, a later close event from the
  // socket is dropped.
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
  bd_air::air_log(bd_air::log_level::warning, "transport %p closed: %s",
                  static_cast<void*>(this), why);
  // reset() does not clear this flag, so a refusal is final and the framed transports answer later
  // data with 5.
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

void protocol_transport_t::reset() {
  header_complete_ = false;
  body_length_ = 0;
  // Replies not yet written are lost too, so write_response() has to come before reset().
  reply_headers_.clear();
  buffer_.clear();
  headers_.clear();
}

int protocol_transport_t::get_option(int type, void** out) {
  if (type != k_option_headers) return transport_t::get_option(type, out);
  if (!out) return 2;
  *out = &headers_;
  return 0;
}

void protocol_transport_t::add_reply_header(const std::string& name, const std::string& value) {
  if (!name.empty() || !value.empty()) reply_headers_.emplace_back(name, value);
}

bool protocol_transport_t::take(msg_db_t* chain) {
  for (msg_db_t* b = chain; b; b = b->next()) {
    const uint32_t n = b->block_length();
    // Past the header cap only a body may still be arriving.
    const size_t cap = header_complete_ ? size_t(k_max_body) + k_max_header_block
                                        : size_t(k_max_body) + 2 * k_max_header_block;
    // Checked before the append, so buffer_ never grows past the cap. Blocks taken before the
    // failing one stay until the caller refuses the connection.
    if (buffer_.size() + n > cap) return false;
    buffer_.append(b->rd_ptr(), n);
  }
  return true;
}

void protocol_transport_t::hand_on(const char* data, size_t length) {
  if (owner_) owner_->receive(data, static_cast<int>(length), this);
}

bool protocol_transport_t::read_header_block(size_t end) {
  const std::string block = buffer_.substr(0, end);
  // The 4 is the blank-line terminator; afterwards buffer_ starts with the body.
  buffer_.erase(0, end + 4);
  // A new request starts from an empty map, so a request never inherits the fields of one
  // pipelined before it.
  headers_.clear();
  // The first line is the request line, also when it is the only one.
  size_t eol = block.find("\r\n");
  headers_["MOTHEDS"] = block.substr(0, eol);
  size_t at = eol == std::string::npos ? block.size() : eol + 2;
  while ((eol = block.find("\r\n", at)) != std::string::npos) {
    parse_header_line(block.substr(at, eol - at), headers_);
    at = eol + 2;
  }
  // The block was cut before its final CR LF, so the last line has no end for the loop to find.
  if (at < block.size()) parse_header_line(block.substr(at), headers_);
  header_complete_ = true;
  body_length_ = 0;
  auto it = headers_.find("Content-Length");
  if (it != headers_.end() && !parse_content_length(it->second, &body_length_)) {
    refuse("bad Content-Length");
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
  // Neither headers nor body gives 12 and sends nothing. Headers are cleared only once a chain
  // exists, so they survive a failed allocation.
  if (!chain) return 12;
  reply_headers_.clear();
  return send_chain(chain);
}

int protocol_transport_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
  if (!chain) return 2;
  if (!owner_ || refused_) return 5;
  // The request was already handed on and nobody called reset(), so the bytes pass unframed.
  // receive() takes one contiguous run, hence the flattening of longer chains.
  if (header_complete_ && body_length_ == 0) {
    msg_db_t* flat = chain->next() ? chain->flatten() : nullptr;
    const msg_db_t* one = flat ? flat : chain;
    hand_on(one->rd_ptr(), one->block_length());
    if (flat) flat->release();
    return 0;
  }
  if (!take(chain)) {
    refuse("request too large");
    return 0;
  }
  if (!header_complete_) {
    const size_t end = buffer_.find(k_end_of_headers);
    if (end == std::string::npos) {
      // Without a terminator, 16384 buffered bytes may still wait for more; one byte beyond that
      // is refused.
      if (buffer_.size() > k_max_header_block) refuse("header block too large");
      return 0;
    }
    if (end > k_max_header_block) {
      refuse("header block too large");
      return 0;
    }
    if (!read_header_block(end)) return 0;
    if (body_length_ == 0) {
      // Whatever followed the headers goes along in the same call; with nothing behind them the
      // owner still gets a call, of length 0.
      std::string rest;
      rest.swap(buffer_);
      hand_on(rest.data(), rest.size());
      return 0;
    }
  }
  if (buffer_.size() < body_length_) return 0;
  // The bytes move to a local because the owner may call reset() inside receive(), which clears
  // buffer_ while `data` is still in use.
  std::string all;
  all.swap(buffer_);
  const size_t body = body_length_;
  body_length_ = 0;
  hand_on(all.data(), body);
  if (all.size() > body) hand_on(all.data() + body, all.size() - body);
  return 0;
}

airtune_protocol_transport_t::airtune_protocol_transport_t(base_transport_t* owner)
    : protocol_transport_t(owner) {}

int airtune_protocol_transport_t::on_data_indicate(msg_db_t* chain, async_socket_it* socket,
                                                   socket_ctx_t* from) {
  if (!chain) return 2;
  if (!owner_ || refused_) return 5;
  if (header_complete_ && body_length_ == 0)
    return protocol_transport_t::on_data_indicate(chain, socket, from);
  if (!take(chain)) {
    refuse("request too large");
    return 0;
  }
  // Work on our own copy: the owner may reset() us from inside receive().
  std::string work;
  work.swap(buffer_);
  size_t at = 0;
  bool waiting = header_complete_ && body_length_ != 0;
  // Kept in a local, as reset() from inside receive() zeroes body_length_.
  uint32_t awaited = waiting ? body_length_ : 0;
  for (;;) {
    if (waiting) {
      if (work.size() - at < awaited) break;
      body_length_ = 0;
      waiting = false;
      hand_on(work.data() + at, awaited);
      at += awaited;
      continue;
    }
    if (at >= work.size()) break;
    const size_t end = work.find(k_end_of_headers, at);
    // A terminated block is measured by its own length, an unfinished one by all that is waiting,
    // so later pipelined requests don't count against a complete block.
    if (end == std::string::npos ? work.size() - at > k_max_header_block
                                 : end - at > k_max_header_block) {
      refuse("header block too large");
      return 0;
    }
    if (end == std::string::npos) break;
    // read_header_block works at the front of buffer_.
    buffer_.assign(work, at, end - at + 4);
    if (!read_header_block(end - at)) return 0;
    at = end + 4;
    if (body_length_ != 0) {
      awaited = body_length_;
      waiting = true;
      continue;
    }
    // A request without body ends at its header block; what follows is the next request.
    hand_on(work.data() + at, 0);
    if (refused_ || !owner_) return 0;
  }
  if (refused_) return 0;
  // The remainder waits for the next read. If "x" has come of a 2-byte body, buffer_ is "x" and
  // body_length_ is 2; an unfinished header block instead clears header_complete_, so the next
  // read is parsed and not passed on raw.
  buffer_.assign(work, at, std::string::npos);
  body_length_ = waiting ? awaited : 0;
  if (waiting) header_complete_ = true;
  else if (!buffer_.empty()) header_complete_ = false;
  return 0;
}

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
  // The flattened copy is released after receive(), so the owner may use the pointer only during
  // the call.
  msg_db_t* flat = chain->next() ? chain->flatten() : nullptr;
  const msg_db_t* one = flat ? flat : chain;
  owner_->receive(one->rd_ptr(), static_cast<int>(one->block_length()), this);
  if (flat) flat->release();
  return 0;
}

void split_string(std::string text, const std::string& separator, std::vector<std::string>& list) {
  // An empty separator would match at 0 forever without shortening the text.
  if (separator.empty()) return;
  size_t at;
  while ((at = text.find(separator)) != std::string::npos) {
    list.push_back(trim(text.substr(0, at)));
    text.erase(0, at + separator.size());
  }
  if (!text.empty()) list.push_back(trim(text));
}

}  // namespace wdn
