/*
 * Carries a session's byte stream inside HTTP, for clients and servers, while the session above
 * still sees one socket. A CONNECT tunnel uses one connection; otherwise two legs form a pair, one
 * carrying data out and the other bringing data in. A leg settles its header first and then passes
 * payload through unchanged. On a server the adaptor reads the first bytes to tell HTTP from a
 * plain stream, and the registry joins two legs by session id and uuid. The pair reports a
 * connection once both legs are up, and keeps data that comes earlier until then.
 */
#include "net/socket_http.h"

#include <openssl/rand.h>

#include <cstring>

#include "net/net_log.h"
#include "net/uuid.h"

namespace wdn {
namespace {

std::string trim_blank(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  // A string of nothing but blanks ends here; substr with b at npos would throw.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Folds ASCII letters alone, whatever the locale; header field names are compared without regard
// to case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// rfind from position 0 can match at the start alone, so the rest of the line is not searched.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The value of the cookie called name in a Cookie field, or nothing.
bool cookie_value(const std::string& cookies, const char* name, std::string& out) {
  // Walks the pieces between semicolons. The first match wins, the name must match in case, and
  // out stays untouched when nothing is found. A flag such as HttpOnly has no '=' and is passed
  // over.
  size_t at = 0;
  // at may equal the size: after a trailing ';' the last piece is empty, substr at the size is
  // still valid, and the loop then ends on npos.
  while (at <= cookies.size()) {
    size_t end = cookies.find(';', at);
    std::string pair =
        trim_blank(cookies.substr(at, end == std::string::npos ? std::string::npos : end - at));
    size_t eq = pair.find('=');
    if (eq != std::string::npos && trim_blank(pair.substr(0, eq)) == name) {
      out = trim_blank(pair.substr(eq + 1));
      return true;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// Gives a new block holding a copy of the text, or null when none can be made. The caller owns the
// reference.
msg_db_t* block_of(const std::string& text) {
  msg_db_t* b = msg_db_t::create(static_cast<uint32_t>(text.size()));
  if (b) b->write(text.data(), static_cast<uint32_t>(text.size()));
  return b;
}

}  // namespace

// Fills the whole id with random bytes, without setting UUID version bits. Returns 0, or 999 when
// the generator fails, and then out must not be used.
int random_guid(guid_t& out) {
  return RAND_bytes(reinterpret_cast<unsigned char*>(&out), sizeof out) == 1 ? 0 : 999;
}

// The key is the leading eight bytes of the session id. Two sessions may share it, so the registry
// compares the uuid as well before it accepts a match.
uint64_t http_session_key(const guid_t& session_id) {
  uint64_t key;
  std::memcpy(&key, &session_id, sizeof key);
  return key;
}

// Returns 0 or http_bad_header, with the reason in why when the caller gave one. out is reset
// first, so nothing of an earlier request survives, but after a failure it may be partly filled.
int decode_http_header(const std::string& header, http_request_t& out, std::string* why) {
  auto bad = [&](const char* text) {
    if (why) *why = text;
    return static_cast<int>(http_bad_header);
  };
  out = http_request_t{};
  std::vector<std::string> lines;
  // The blank line that ends a header becomes an empty last entry: "GET / HTTP/1.1\r\n\r\n" gives
  // two lines, the second empty. A final line without a line break is taken up to the end of the
  // text.
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find("\r\n", at);
    if (end == std::string::npos) end = header.size();
    lines.push_back(header.substr(at, end - at));
    at = end + 2;
  }
  if (lines.empty()) return bad("socket_http_t::decode_http_header cannot cover this format");
  const std::string& first = lines[0];
  size_t offset;
  if (starts_with(first, "GET ")) {
    out.kind = http_request_t::kind_get;
    offset = 4;
  } else if (starts_with(first, "POST ")) {
    out.kind = http_request_t::kind_post;
    offset = 5;
  } else if (starts_with(first, "CONNECT ")) {
    out.kind = http_request_t::kind_connect;
    offset = 8;
  } else if (starts_with(first, "HTTP/1.")) {
    out.kind = http_request_t::kind_answer;
    // The status code itself, whatever reason text follows it.
    size_t sp = first.find(' ');
    // Exactly three digits must stand after the first space: "HTTP/1.1 200" and "HTTP/1.1 200 OK"
    // pass, "HTTP/1.1 2000" does not.
    if (sp == std::string::npos || first.compare(sp + 1, 3, "200") != 0 ||
        (first.size() > sp + 4 && first[sp + 4] != ' '))
      return bad("socket_http_t::decode_http_header cannot cover this format without 200 OK");
    // An answer is accepted on its status alone. Its fields are not read, so uid and session_id
    // stay at their reset values and must not be copied from it.
    return 0;
  } else {
    return bad("socket_http_t::decode_http_header cannot cover this format");
  }
  // The search starts at the space after the method, so an empty target is still found. For "GET
  // /a HTTP/1.1" offset is 4 and version is 6; the three characters from 4 are "/a ", trimmed to
  // "/a". For "GET HTTP/1.1" version is 3 and the length is 0.
  size_t version = first.find(" HTTP/1.", offset - 1);
  if (version == std::string::npos || version < offset - 1)
    return bad("socket_http_t::decode_http_header not found HTTP/1.1 in first field");
  out.target = trim_blank(first.substr(offset, version - offset + 1));
  bool have_host = false, have_agent = false, have_cookie = false;
  std::string cookies;
  // Fields end at the first empty line. A line without a colon is skipped, and of a repeated field
  // the first one counts.
  for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(trim_blank(lines[i].substr(0, colon)));
    const std::string value = trim_blank(lines[i].substr(colon + 1));
    if (name == "host" && !have_host) {
      out.host = value;
      have_host = true;
    } else if (name == "user-agent" && !have_agent) {
      out.user_agent = value;
      have_agent = true;
    } else if (name == "cookie" && !have_cookie) {
      cookies = value;
      have_cookie = true;
    }
  }
  // A CONNECT names its host in the target.
  if (!have_host && out.kind != http_request_t::kind_connect)
    return bad("socket_http_t::decode_http_header not found HOST field");
  if (!have_agent) return bad("socket_http_t::decode_http_header not found User-Agent field");
  if (!have_cookie) return bad("socket_http_t::decode_http_header not found Cookie field");
  std::string text;
  if (!cookie_value(cookies, "uuid", text) || uuid_from_string(text, out.uid) != 0)
    return bad("socket_http_t::decode_http_header not found uuid field");
  // A CONNECT stands for a whole tunnel by itself and joins no pair, so it needs the uuid but no
  // session id.
  if (out.kind == http_request_t::kind_connect) return 0;
  if (!cookie_value(cookies, "session-id", text) || uuid_from_string(text, out.session_id) != 0)
    return bad("socket_http_t::decode_http_header not found session-id field");
  return 0;
}

// Turns a header into one log line: line breaks become the visible characters \r\n, blank lines
// vanish, and the value of a Cookie field is replaced, however the field name is capitalised.
std::string http_header_for_log(const std::string& header) {
  std::string out;
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find("\r\n", at);
    std::string line = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? header.size() : end + 2;
    size_t colon = line.find(':');
    if (colon != std::string::npos && lower(trim_blank(line.substr(0, colon))) == "cookie")
      line = line.substr(0, colon + 1) + " ****";
    if (!line.empty()) out += line + "\\r\\n";
  }
  return out;
}

// ---- socket_http_t ----------------------------------------------------------------------

socket_http_t::socket_http_t(async_socket_sink_it* sink, socket_ctx_t* local, socket_ctx_t* remote,
                             uint32_t mode, const guid_t& uid, const guid_t& session_id)
    : m_local(local), m_remote(remote), m_mode(mode), m_uuid(uid), m_sessionid(session_id) {
  m_sink = sink;
  NET_LOG(log_info) << "socket_http_t::socket_http_t(), sink = " << log_ptr(sink)
                    << ", local_ctx = " << log_ptr(local) << ", remote_ctx = " << log_ptr(remote)
                    << ", mode = " << mode << ", this = " << log_ptr(this);
}

socket_http_t::~socket_http_t() {
  NET_LOG(log_info) << "socket_http_t::~socket_http_t(), m_mode = " << m_mode
                    << ", this = " << log_ptr(this);
  // The timer is given this object as its target, so it is stopped before the object goes.
  m_header_timer.cancel();
  msg_db_t::release_ptr(m_pending);
}

// Builds the request for the client modes. Both legs of a pair send the same uuid and session id,
// since the server finds the partner by them.
std::string socket_http_t::request_text() const {
  const std::string uid = guid_text(m_uuid), sid = guid_text(m_sessionid);
  const char* common = "Cache-Control: no-cache, no-store\r\n";
  if (m_mode == http_mode_connect) {
    // With a chained remote context the connection goes to the first entry, while the host to
    // reach is named by the next one. Without a chain the two are the same.
    const socket_ctx_t* target = m_remote && m_remote->m_next ? m_remote->m_next : m_remote.get();
    std::string host = target ? target->m_host : std::string();
    if (host.empty() && target) host = target->get_display_addr();
    return "CONNECT " + host + ":" + std::to_string(target ? target->m_port : 0) +
           " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n" + common +
           "User-Agent: Mozilla/5.0 Vexo.App\r\nCookie: uuid=" + uid + ";HttpOnly;secure\r\n\r\n";
  }
  const std::string host = m_remote ? m_remote->m_host : std::string();
  if (m_mode == http_mode_get)
    return "GET /meeting/__get__?id=" + uid + "&session_id=" + sid +
           "&post=0 HTTP/1.1\r\nAccept: */*\r\nHost: " + host + "\r\nConnection: keep-alive\r\n" +
           common + "User-Agent: Mozilla/5.0 Vexo.App\r\nCookie: uuid=" + uid +
           ";session-id=" + sid + ";HttpOnly;secure\r\n\r\n";
  // The length is the largest signed 32-bit value, so that everything sent on this leg afterwards
  // counts as the body of one long request.
  return "POST /__post__?id=" + uid + "&session_id=" + sid +
         "&post=1 HTTP/1.1\r\nAccept: */*\r\nHost: " + host + "\r\nConnection: keep-alive\r\n" +
         common +
         "Content-Type: application/octet-stream\r\nContent-Length: 2147483647\r\n"
         "User-Agent: Mozilla/5.0 Vexo.App\r\nCookie: uuid=" +
         uid + ";session-id=" + sid + ";HttpOnly;secure\r\n\r\n";
}

// Gives no Content-Length, so under HTTP the body runs until the connection closes and can carry
// an open-ended stream.
std::string socket_http_t::answer_text() const {
  return "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: application/octet-stream\r\n"
         "Cookie: uuid=" +
         guid_text(m_uuid) + ";session-id=" + guid_text(m_sessionid) + "\r\n\r\n";
}

// Puts the header into m_pending and tries to send it at once. The result is not needed here: what
// could not go stays in m_pending, and on_send tries again.
void socket_http_t::queue_header(const std::string& text) {
  msg_db_t* b = block_of(text);
  if (!b) return;
  if (m_pending)
    m_pending->append(b);
  else
    m_pending = b;
  async_socket_param_t p;
  send_post(nullptr, nullptr, &p);
}

// Sends whatever is left of our header before any payload, so payload can't overtake it. Called
// without data it merely pushes the header. The hook is disposed of on each path that does not
// hand it to the lower socket.
int socket_http_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  if (!m_lower) {
    postpone_it::dispose(hook);
    return sock_no_lower;
  }
  if (m_pending) {
    async_socket_param_t p;
    p.m_send_len = m_pending->length();
    int rc = m_lower->send_post(m_pending, nullptr, &p);
    // Part of the header went out. Of 300 bytes with 120 sent, 180 stay in m_pending for the next
    // try.
    if (rc == sock_partial) {
      m_pending->consume(p.m_send_len);
      msg_db_t::drop_empty(m_pending);
    } else if (rc != 0) {
      postpone_it::dispose(hook);
      return rc;
    } else {
      msg_db_t::release_ptr(m_pending);
    }
  }
  // Reached with header bytes still waiting or with no payload. The caller's m_send_len becomes 0,
  // so it knows that none of its data was taken. The answer is sock_partial even when the header
  // has gone completely, so a caller without data must look at m_pending to tell the two apart.
  if (m_pending || !data) {
    postpone_it::dispose(hook);
    if (param && data) param->m_send_len = 0;
    return m_pending || !data ? sock_partial : 0;
  }
  return m_lower->send_post(data, hook, param);
}

// Inside a pair this does nothing and reports success, because the pair decides when its legs end.
// The pair and this class's own failure paths call close_from_pair instead.
int socket_http_t::close(int reason) {
  if (m_in_pair) return 0;
  return close_from_pair(reason);
}

// Closes the connection below whether or not the leg is in a pair. Returns sock_not_ready when
// there is none, though the timer is stopped in that case too.
int socket_http_t::close_from_pair(int reason) {
  m_header_timer.cancel();
  // A resumed leg will get a new header on its next connection. For other reasons m_header_done
  // must stay, because on_close reads it after this call.
  if (reason == ev_resume) {
    m_header.clear();
    m_header_done = false;
  }
  if (!m_lower) return sock_not_ready;
  // Keeps the lower socket alive through the calls below, which still use it while m_lower is
  // being let go.
  socket_ptr_t lower = m_lower;
  int rc = lower->close(reason);
  // The connection below points at us as its sink: both let go here.
  lower->set_sink(nullptr);
  m_lower = nullptr;
  return rc;
}

// Ids are copied in here and must be set before the connection comes up, since request_text reads
// them at that moment. opt_lower replaces the connection below; other options go down to it.
int socket_http_t::set_option(int type, void* value) {
  if (type == opt_http_session_id || type == opt_http_uid) {
    if (!value) return 2;
    std::memcpy(type == opt_http_uid ? &m_uuid : &m_sessionid, value, sizeof(guid_t));
    return 0;
  }
  if (type == opt_lower) {
    m_lower = static_cast<async_socket_it*>(value);
    return 0;
  }
  return m_lower ? m_lower->set_option(type, value) : sock_no_lower;
}

int socket_http_t::get_option(int type, void** out) {
  return m_lower ? m_lower->get_option(type, out) : sock_no_lower;
}

// Closes the leg and then reports the code as a connect result. The close comes first, so the sink
// never hears of a failure while the connection is still open.
void socket_http_t::fail(int code) {
  ref_ptr_t<async_socket_it> hold(this);
  close_from_pair(code);
  sink_ptr_t sink = m_sink;
  if (sink) sink->on_connect_ex(code, this, nullptr, m_remote.get());
}

void socket_http_t::on_connect_ex(int reason, async_socket_it* s, thread_wrapper_t* t,
                                  socket_ctx_t* c) {
  NET_LOG(log_info) << "socket_http_t::on_connect_ex, reason = " << reason
                    << ", socket = " << log_ptr(s) << ", remote_ctx = " << log_ptr(c)
                    << ", m_mode = " << m_mode << ", m_sink.get() = " << log_ptr(m_sink.get())
                    << ", this = " << log_ptr(this);
  // A sink may drop its reference to this socket inside the calls below.
  ref_ptr_t<async_socket_it> hold(this);
  // A POST leg does not wait for a header, because the server sends no answer to a POST. The other
  // modes must see a complete header before the timer fires.
  if (m_mode != http_mode_post && !m_header_timer.scheduled())
    m_header_timer.schedule(this, header_time_ms, 1, true);
  if (s) m_lower = s;
  if (c && !m_remote) m_remote = c;
  sink_ptr_t sink = m_sink;
  if (reason != 0) {
    if (sink) sink->on_connect_ex(reason, this, t, c);
    return;
  }
  // A server waits for the request; the sink hears of the connection from on_data_indicate, once
  // the header is decoded.
  if (m_mode == http_mode_server) return;
  const std::string request = request_text();
  NET_LOG(log_info) << "socket_http_t::on_connect_ex generate HTTP header , buf = "
                    << http_header_for_log(request) << ", this = " << log_ptr(this);
  // The request is queued before the sink is told. A sink that sends at once from its callback
  // then has its payload placed after the header.
  queue_header(request);
  if (m_mode == http_mode_post && sink) sink->on_connect_ex(0, this, t, c);
}

// Finds or creates the pair for this leg and makes it the leg's sink. On success pair carries one
// reference that the caller must release; it is null when a new pair could not be allocated.
// m_request, m_uuid and m_sessionid must be set already.
void socket_http_t::join_pair(socket_http_dual_t*& pair) {
  const bool writes = m_request.kind == http_request_t::kind_get;  // a GET leg carries our data
  const uint64_t key = http_session_key(m_sessionid);
  pair = http_dual_container::instance()->find_ref(key, m_uuid);
  sink_ptr_t former = m_sink;
  if (pair) {
    pair->attach_leg(this, writes);
    // This connection now belongs to the existing pair: its own front lets go of it.
    if (former) former->on_connect_ex(http_joined_pair, nullptr, nullptr, nullptr);
  } else {
    // The first leg to arrive makes the pair, and its front becomes the sink of the whole session.
    // The other place stays empty until the second leg comes with the same ids.
    pair = new (std::nothrow)
        socket_http_dual_t(former.get(), writes ? this : nullptr, writes ? nullptr : this, nullptr,
                           nullptr, m_uuid, m_sessionid, true);
    if (!pair) return;
    pair->add_ref();
    // The front now sends through the pair.
    if (former) former->set_option(opt_lower, pair->socket());
  }
  m_sink = static_cast<async_socket_sink_it*>(pair);
}

// Collects bytes until the header is complete, acts on it once, and from then on hands data
// straight to the sink. Failures in the header are reported through fail, and the call itself then
// returns 0.
int socket_http_t::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t* from) {
  ref_ptr_t<async_socket_it> hold(this);
  if (!m_sink) {
    if (m_lower) m_lower->close(2);
    return sock_no_lower;
  }
  if (m_header_done) {
    sink_ptr_t sink = m_sink;
    return sink->on_data_indicate(data, this, from);
  }
  const uint32_t n = data->length();
  const size_t had = m_header.size();
  m_header.resize(had + n);
  data->peek(0, m_header.data() + had, n);
  const size_t pos = m_header.find("\r\n\r\n");
  if (pos == std::string::npos) {
    // The limit is checked only while the end of the header is missing, so payload that arrives
    // together with a complete header does not count against it.
    if (m_header.size() > max_header) {
      m_header_timer.cancel();
      fail(http_bad_header);
    }
    return 0;
  }
  // The four bytes of the blank line belong to the header: with pos at 120 the header is 124 bytes
  // long, and payload starts at offset 124.
  const std::string header = m_header.substr(0, pos + 4);
  NET_LOG(log_info) << "socket_http_t::on_data_indicate, _http_header = "
                    << http_header_for_log(header) << ", pos = " << pos
                    << ", _length = " << m_header.size() << ", this = " << log_ptr(this);
  // Set before any callback below, so that data arriving later goes to the sink and is not added
  // to the header.
  m_header_done = true;
  m_header_timer.cancel();
  std::string why;
  if (decode_http_header(header, m_request, &why) != 0) {
    NET_LOG(log_error) << why << ", this = " << log_ptr(this);
    NET_LOG(log_error) << "socket_http_t::on_data_indicate decode header failed, rv = 15, this = "
                       << log_ptr(this);
    fail(http_bad_header);
    return 0;
  }
  const uint32_t kind = m_request.kind;
  if (kind != http_request_t::kind_answer) {
    m_uuid = m_request.uid;
    m_sessionid = m_request.session_id;
    // The server takes the opposite role: on a GET it writes, so the leg acts as the posting one,
    // and on a POST it reads. A CONNECT leaves the mode as it is.
    if (m_mode == http_mode_server && kind != http_request_t::kind_connect) {
      m_mode = kind == http_request_t::kind_get ? http_mode_post : http_mode_get;
      NET_LOG(log_info) << "socket_http_t::on_data_indicate get the mode, m_mode = " << m_mode
                        << ", this = " << log_ptr(this);
    }
  } else if (m_mode == http_mode_server) {
    fail(http_bad_header);  // a server is asked, it is not answered
    return 0;
  }
  if (kind == http_request_t::kind_connect) {
    queue_header(answer_text());
  } else if (kind == http_request_t::kind_get || kind == http_request_t::kind_post) {
    if (m_mode == http_mode_connect) {
      fail(http_bad_header);
      return 0;
    }
    // The pair must be the sink before success is reported below, because that report is what
    // marks this leg as done in the pair.
    socket_http_dual_t* pair = nullptr;
    join_pair(pair);
    if (!pair) {
      fail(999);
      return 0;
    }
    // A GET is answered because its response body carries our data. A POST leg gets no answer, and
    // its client does not wait for one. The answer is queued before the sink hears of the
    // connection, so it goes ahead of payload.
    if (kind == http_request_t::kind_get) queue_header(answer_text());
    // Gives back the reference that join_pair took for this call.
    pair->release();
  }
  // Payload may follow the header in the same block. It is copied out before the buffer is
  // cleared, and delivered after the connect report so that the sink gets the two in order.
  std::string rest = m_header.substr(pos + 4);
  m_header.clear();
  sink_ptr_t sink = m_sink;
  if (!sink) return 0;
  sink->on_connect_ex(0, this, nullptr, m_remote.get());
  // m_sink is read again, since the sink may have closed this socket during the connect report.
  if (!rest.empty() && m_sink) {
    msg_db_t* b = block_of(rest);
    if (b) {
      sink_ptr_t s2 = m_sink;
      s2->on_data_indicate(b, this, from);
      b->release();
    }
  }
  return 0;
}

void socket_http_t::on_send(int code, async_socket_it*) {
  ref_ptr_t<async_socket_it> hold(this);
  // While part of the header is waiting, the sink is not told that it can send. The extra test of
  // m_pending is needed because send_post without data answers sock_partial in either case.
  if (m_pending) {
    async_socket_param_t p;
    if (send_post(nullptr, nullptr, &p) == sock_partial && m_pending) return;
  }
  sink_ptr_t sink = m_sink;
  if (sink) sink->on_send(code, this);
}

void socket_http_t::on_close(int reason, async_socket_it*) {
  ref_ptr_t<async_socket_it> hold(this);
  close_from_pair(reason);
  sink_ptr_t sink = m_sink;
  if (!sink) return;
  // A leg that counts as connected reports a close; one still waiting for its header reports a
  // failed connect. In that second case a reason of 0 would read as success, so http_closed_early
  // takes its place.
  if (m_mode == http_mode_post || m_header_done)
    sink->on_close(reason, this);
  else
    sink->on_connect_ex(reason ? reason : http_closed_early, this, nullptr, nullptr);
}

void socket_http_t::on_timer(timer_it*) {
  NET_LOG(log_warning) << "socket_http_t::timer_work could not get header in time, close it"
                       << ", this = " << log_ptr(this);
  fail(http_header_timeout);
}

// ---- pair registry ----------------------------------------------------------------------

http_dual_container* http_dual_container::instance() {
  static auto* c = new http_dual_container;  // outlives every pair
  return c;
}

// Returns 10 when the same key and uuid are present already. The registry takes no reference: a
// pair has to remove its entry itself, which it does through unregister.
int http_dual_container::add(uint64_t key, const guid_t& uid, socket_http_dual_t* pair) {
  std::lock_guard<std::mutex> g(m_lock);
  auto& list = m_pairs[key];
  for (auto& e : list)
    if (uuid_equal(e.first, uid)) return 10;
  list.emplace_back(uid, pair);
  return 0;
}

int http_dual_container::remove(uint64_t key, const guid_t& uid) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_pairs.find(key);
  if (it == m_pairs.end()) return 5;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (!uuid_equal(e->first, uid)) continue;
    list.erase(e);
    // A key without pairs is erased, so ended sessions leave no empty lists behind.
    if (list.empty()) m_pairs.erase(it);
    return 0;
  }
  return 5;
}

// The pointer comes without a reference, so it is good only as long as the caller knows that
// something else holds the pair. Use find_ref to keep it.
socket_http_dual_t* http_dual_container::find(uint64_t key, const guid_t& uid) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_pairs.find(key);
  if (it == m_pairs.end()) return nullptr;
  for (auto& e : it->second)
    if (uuid_equal(e.first, uid)) return e.second;
  return nullptr;
}

// Takes the reference while the lock is still held and passes it to the caller, which must release
// it.
socket_http_dual_t* http_dual_container::find_ref(uint64_t key, const guid_t& uid) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_pairs.find(key);
  if (it == m_pairs.end()) return nullptr;
  for (auto& e : it->second) {
    if (!uuid_equal(e.first, uid)) continue;
    e.second->add_ref();
    return e.second;
  }
  return nullptr;
}

// ---- socket_http_dual_t -------------------------------------------------------------------

socket_http_dual_t::socket_http_dual_t(async_socket_sink_it* sink, socket_http_t* post_leg,
                                       socket_http_t* get_leg, async_connector_t* post_connector,
                                       async_connector_t* get_connector, const guid_t& uid,
                                       const guid_t& session_id, bool registered)
    : m_sink(sink),
      m_post_socket(post_leg),
      m_get_socket(get_leg),
      m_post_connector(post_connector),
      m_get_connector(get_connector),
      m_uid(uid) {
  // From here on the leg's own close does nothing; it ends through the pair.
  if (post_leg) post_leg->set_in_pair(true);
  if (get_leg) get_leg->set_in_pair(true);
  if (registered) {
    m_session_key = http_session_key(session_id);
    // Stays false when the ids are taken, so that this pair does not later remove the entry of
    // another one.
    m_registered = http_dual_container::instance()->add(m_session_key, m_uid, this) == 0;
  }
}

socket_http_dual_t::~socket_http_dual_t() {
  unregister();
  msg_db_t::release_ptr(m_cache);
}

void* socket_http_dual_t::query_it(uint32_t id, uint32_t flag) {
  if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
  if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
  return nullptr;
}

// The face is the socket that the session above sees. It has no count of its own: references to it
// count on the owning pair.
void* socket_http_dual_t::face_t::query_it(uint32_t id, uint32_t flag) {
  if (id == iid_primary && flag == 0) return static_cast<async_socket_it*>(this);
  if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(m_owner);
  return nullptr;
}

// May be called repeatedly. m_uid must still be the value used at registration, since it is half
// of the lookup.
void socket_http_dual_t::unregister() {
  if (!m_registered) return;
  http_dual_container::instance()->remove(m_session_key, m_uid);
  m_registered = false;
  m_session_key = 0;
}

// Starts both legs of a client's pair, and serves for reconnecting too: arguments left null keep
// their values from an earlier call. It needs both legs and both connectors, which a final close
// gives up.
int socket_http_dual_t::connect(async_socket_sink_it* sink, async_socket_it*, io_repo_t* loop,
                                socket_ctx_t* remote, socket_ctx_t* local) {
  NET_LOG(log_info) << "socket_http_dual_t::connect, m_post_connector.get() = "
                    << log_ptr(m_post_connector.get())
                    << ", m_get_connector.get() = " << log_ptr(m_get_connector.get())
                    << ", this = " << log_ptr(this);
  if (!m_post_connector || !m_get_connector || !m_post_socket || !m_get_socket)
    return sock_no_lower;
  // A session above that connects through the pair (again) hears the pair's reports.
  if (sink) m_sink = sink;
  if (loop) m_loop = loop;
  if (remote) m_remote_ctx_keep = remote;
  if (local) m_local_ctx_keep = local;
  // Must come before m_uid changes below, or the old entry could not be found.
  unregister();
  msg_db_t::release_ptr(m_cache);
  // Each connect draws new ids, so the server treats it as a new session and does not join its
  // legs to an earlier pair.
  guid_t sid{}, uid{};
  if (random_guid(sid) != 0 || random_guid(uid) != 0) return 999;
  m_uid = uid;
  for (socket_http_t* leg : {m_post_socket.get(), m_get_socket.get()}) {
    leg->set_option(opt_http_session_id, &sid);
    leg->set_option(opt_http_uid, &uid);
  }
  // Only a server's pairs are registered: a client in the same process must not be found by
  // the legs that arrive at its server.
  m_post_done = m_get_done = false;
  ref_ptr_t<async_connector_t> hold(this);
  // The second leg is started even when the first one fails at once; if both fail, the first code
  // is returned.
  const int rv1 = m_post_connector->connect(m_post_socket.get(), m_post_socket.get(), m_loop,
                                            m_remote_ctx_keep.get(), m_local_ctx_keep.get());
  const int rv2 = m_get_connector->connect(m_get_socket.get(), m_get_socket.get(), m_loop,
                                           m_remote_ctx_keep.get(), m_local_ctx_keep.get());
  if (rv1 != 0 || rv2 != 0) {
    NET_LOG(log_warning) << "socket_http_dual_t::connect failed, _rv1 = " << rv1
                         << ", _rv2 = " << rv2 << ", this = " << log_ptr(this);
    return rv1 != 0 ? rv1 : rv2;
  }
  return 0;
}

// as_post means the leg on which this side writes. The place is normally empty, and the leg just
// fills it. It counts as done only after its own connect report.
void socket_http_dual_t::attach_leg(socket_http_t* leg, bool as_post) {
  ref_ptr_t<socket_http_t>& place = as_post ? m_post_socket : m_get_socket;
  bool& done = as_post ? m_post_done : m_get_done;
  if (place && place.get() != leg) {
    // A leg reconnects: both old legs go, the other side comes again too.
    place->close_from_pair(0);
    // Without a sink the old leg reports nothing more, so its end can't be mistaken for the end of
    // the new session.
    place->set_sink(nullptr);
    ref_ptr_t<socket_http_t>& other = as_post ? m_get_socket : m_post_socket;
    if (other) {
      other->close_from_pair(0);
      other->set_sink(nullptr);
    }
    other = nullptr;
    m_post_done = m_get_done = false;
  }
  place = leg;
  leg->set_in_pair(true);
  done = false;
}

int socket_http_dual_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  // Data goes out on the writing leg alone. The hook was handed to us, so it is disposed of when
  // there is no such leg.
  if (!m_post_socket) {
    postpone_it::dispose(hook);
    return sock_no_lower;
  }
  return m_post_socket->send_post(data, hook, param);
}

int socket_http_dual_t::set_option(int type, void* value) {
  // A pair has two connections below it, so replacing a single lower socket is accepted and has no
  // effect.
  if (type == opt_lower) return 0;
  if (!m_post_socket && !m_get_socket) return sock_no_lower;
  int rc = 0;
  if (m_post_socket) rc = m_post_socket->set_option(type, value);
  if (m_get_socket) rc = m_get_socket->set_option(type, value);
  return rc;
}

int socket_http_dual_t::get_option(int type, void** out) {
  // Asks a leg that is up, the writing one first; before either is up there is no connection to
  // ask.
  if (m_post_done && m_post_socket) return m_post_socket->get_option(type, out);
  if (m_get_done && m_get_socket) return m_get_socket->get_option(type, out);
  return sock_no_lower;
}

// Connectors are cancelled only for legs that are not up yet, so the done flags are cleared last.
// Callers that need to know whether the pair was up must read the flags before this call.
void socket_http_dual_t::drop_legs(int reason, bool cancel_connectors) {
  if (cancel_connectors) {
    if (!m_post_done && m_post_connector) m_post_connector->cancel();
    if (!m_get_done && m_get_connector) m_get_connector->cancel();
  }
  if (m_post_socket) m_post_socket->close_from_pair(reason);
  if (m_get_socket) m_get_socket->close_from_pair(reason);
  m_post_done = m_get_done = false;
}

// With ev_resume the legs, connectors and sink stay, so that connect can be called again. Any
// other reason takes the pair apart for good, and the sink hears nothing of it from here on.
int socket_http_dual_t::close(int reason) {
  // The legs hold this pair as their sink, and letting go of them below may drop the last other
  // reference.
  ref_ptr_t<async_connector_t> hold(this);
  msg_db_t::release_ptr(m_cache);
  if (reason == ev_resume) {
    drop_legs(reason, true);
    return 0;
  }
  drop_legs(reason, true);
  // The legs point at this pair as their sink: they let go of it here.
  if (m_post_socket) m_post_socket->set_sink(nullptr);
  if (m_get_socket) m_get_socket->set_sink(nullptr);
  m_post_socket = nullptr;
  m_get_socket = nullptr;
  unregister();
  m_post_connector = nullptr;
  m_get_connector = nullptr;
  m_sink = nullptr;
  return 0;
}

void socket_http_dual_t::flush_cache(socket_ctx_t* from) {
  if (!m_cache || !m_sink) return;
  // The cache is detached before the sink is called. If the sink closes the pair from inside the
  // call, close then finds nothing to release, and the data is not delivered twice.
  msg_db_t* cached = m_cache;
  m_cache = nullptr;
  sink_ptr_t sink = m_sink;
  sink->on_data_indicate(cached, &m_face, from);
  cached->release();
}

void socket_http_dual_t::on_connect_ex(int reason, async_socket_it* leg, thread_wrapper_t* t,
                                       socket_ctx_t* c) {
  ref_ptr_t<async_connector_t> hold(this);
  NET_LOG(log_info) << "socket_http_dual_t::on_connect_ex, reason = " << reason
                    << ", socket = " << log_ptr(leg) << ", m_post_done = " << m_post_done
                    << ", m_get_done = " << m_get_done << ", this = " << log_ptr(this);
  if (!m_sink) return;
  sink_ptr_t sink = m_sink;
  if (reason == 0) {
    // A leg's success is only noted. The second one leads to a single report upwards, followed by
    // the data that came too early.
    if (leg == m_post_socket.get()) m_post_done = true;
    if (leg == m_get_socket.get()) m_get_done = true;
    if (m_post_done && m_get_done) {
      sink->on_connect_ex(0, &m_face, t, c);
      flush_cache(c);
    }
    return;
  }
  // Read before drop_legs clears the flags. It decides whether the session hears that a working
  // connection closed or that connecting failed.
  const bool both = m_post_done && m_get_done;
  msg_db_t::release_ptr(m_cache);
  drop_legs(reason, true);
  if (both)
    sink->on_close(reason, &m_face);
  else
    sink->on_connect_ex(reason, &m_face, t, c);
}

int socket_http_dual_t::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t* from) {
  if (!m_sink) return sock_no_lower;
  if (m_post_done && m_get_done) {
    // Older data goes first to keep the stream in order. The sink may close the pair while taking
    // it, so m_sink is read again afterwards.
    flush_cache(from);
    sink_ptr_t sink = m_sink;
    return sink ? sink->on_data_indicate(data, &m_face, from) : 0;
  }
  // One leg can deliver before the other is up. The data is duplicated, since the block is kept
  // beyond this call, and added at the end of the chain.
  msg_db_t* copy = data->duplicate();
  if (!copy) return 3;
  if (m_cache)
    m_cache->last()->append(copy);
  else
    m_cache = copy;
  return 0;
}

void socket_http_dual_t::on_send(int code, async_socket_it* leg) {
  // Room on the reading leg means nothing to the session, which sends on the other one.
  if (leg != m_post_socket.get() || !m_sink) return;
  sink_ptr_t sink = m_sink;
  sink->on_send(code, &m_face);
}

void socket_http_dual_t::on_close(int reason, async_socket_it*) {
  ref_ptr_t<async_connector_t> hold(this);
  // One lost leg ends the whole pair. As in on_connect_ex, the flags are read before they are
  // cleared; a reason of 0 during connecting becomes http_closed_early.
  const bool both = m_post_done && m_get_done;
  drop_legs(reason, !both);
  sink_ptr_t sink = m_sink;
  if (!sink) return;
  if (both)
    sink->on_close(reason, &m_face);
  else
    sink->on_connect_ex(reason ? reason : http_closed_early, &m_face, nullptr, nullptr);
}

// ---- http_tunnel_connector_t ----------------------------------------------------------------

http_tunnel_connector_t::~http_tunnel_connector_t() { drop_tunnel(); }

// The member is emptied first, so a call that comes back here finds no tunnel. The sink is removed
// before the close, so the session above gets no report of it.
void http_tunnel_connector_t::drop_tunnel() {
  ref_ptr_t<socket_http_t> t = std::move(m_tunnel);
  if (!t) return;
  t->set_sink(nullptr);
  t->close(0);
}

// Puts a CONNECT tunnel between the inner connector and the session. Loop and contexts left null
// are kept from an earlier call, but the sink must be given each time; 2 means that one of them is
// missing.
int http_tunnel_connector_t::connect(async_socket_sink_it* sink, async_socket_it*, io_repo_t* loop,
                                     socket_ctx_t* remote, socket_ctx_t* local) {
  if (!m_inner) return sock_no_lower;
  if (loop) m_io_repo = loop;
  if (remote) m_remote_ctx = remote;
  if (local) m_local_ctx = local;
  if (!sink || !m_io_repo || !m_remote_ctx || !m_local_ctx) return 2;
  // The tunnel of an earlier connect is the old lower socket of the session above: the
  // session lets go of it itself; here it only stops reporting to that session.
  if (m_tunnel) m_tunnel->set_sink(nullptr);
  m_tunnel = nullptr;
  guid_t uid{};
  const guid_t none{};
  if (random_guid(uid) != 0) return 999;
  m_tunnel = new (std::nothrow)
      socket_http_t(sink, m_local_ctx.get(), m_remote_ctx.get(), http_mode_connect, uid, none);
  if (!m_tunnel) return 1;
  // The tunnel is both sink and upper socket for the inner connector. Once connected it sends its
  // request, and the session hears of success only after a 200 answer.
  return m_inner->connect(m_tunnel.get(), m_tunnel.get(), m_io_repo, m_remote_ctx.get(),
                          m_local_ctx.get());
}

int http_tunnel_connector_t::cancel() {
  // Cancelling may lead the owner to drop this connector before the tunnel is gone.
  ref_ptr_t<async_connector_t> hold(this);
  if (m_inner) m_inner->cancel();
  drop_tunnel();
  return 0;
}

// ---- socket_http_adaptor_t ------------------------------------------------------------------

socket_http_adaptor_t::socket_http_adaptor_t(async_socket_sink_it* next, socket_ctx_t* local)
    : m_next(next), m_local(local) {}

socket_http_adaptor_t::~socket_http_adaptor_t() {
  m_timer.cancel();
  msg_db_t::release_ptr(m_received);
}

void* socket_http_adaptor_t::query_it(uint32_t id, uint32_t flag) {
  if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
  if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
  return nullptr;
}

// A failure goes straight to the next sink. Success is held back: until the first bytes show what
// the peer speaks, it is not known which object should receive the connection.
void socket_http_adaptor_t::on_connect_ex(int reason, async_socket_it* s, thread_wrapper_t* t,
                                          socket_ctx_t* c) {
  ref_ptr_t<socket_http_adaptor_t> hold(this);
  if (reason != 0) {
    sink_ptr_t next = m_next;
    m_socket = nullptr;
    m_next = nullptr;
    if (next) next->on_connect_ex(reason, s, t, c);
    return;
  }
  m_timer.schedule(this, socket_http_t::header_time_ms, 1, true);
  m_remote = c;
  m_socket = s;
}

// Gathers the first bytes, decides between HTTP and a plain stream, and then steps out of the way
// by handing the socket to the chosen sink.
int socket_http_adaptor_t::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t*) {
  ref_ptr_t<socket_http_adaptor_t> hold(this);
  if (!m_socket || !m_next) return sock_no_lower;
  if (data && data->length()) {
    msg_db_t* copy = data->duplicate();
    if (copy) {
      if (m_received)
        m_received->last()->append(copy);
      else
        m_received = copy;
    }
  }
  // A call that leaves no data at all closes the socket.
  if (!m_received || m_received->length() == 0) {
    m_socket->close(3);
    return 3;
  }
  // Eight bytes are the length of "CONNECT ", the longest of the three methods. With "GET /m"
  // there are six, so it waits for more, even though the method could be seen already.
  if (m_received->length() < 8) return 0;
  char head[8];
  m_received->peek(0, head, sizeof head);
  const bool tunnel = std::memcmp(head, "GET ", 4) == 0 || std::memcmp(head, "POST ", 5) == 0 ||
                      std::memcmp(head, "CONNECT ", 8) == 0;
  m_timer.cancel();
  // Everything is moved into locals and the members are emptied, so that a late close or timer on
  // the adaptor has nothing left to act on.
  socket_ptr_t socket = m_socket;
  sink_ptr_t next = m_next;
  m_socket = nullptr;
  m_next = nullptr;
  msg_db_t* received = m_received;
  m_received = nullptr;
  async_socket_sink_it* to = next.get();
  ref_ptr_t<socket_http_t> http;
  if (tunnel) {
    // The ids are not known yet; the tunnel socket takes them from the request when it decodes the
    // header.
    guid_t none{};
    http = new (std::nothrow)
        socket_http_t(next.get(), m_local.get(), m_remote.get(), http_mode_server, none, none);
    if (!http) {
      socket->close(999);
      received->release();
      return 1;
    }
    // The front sends through the tunnel socket from now on.
    next->set_option(opt_lower, static_cast<async_socket_it*>(http.get()));
    to = http.get();
  }
  // The order matters: first the new sink, then the connect report, which gives a tunnel socket
  // its lower connection, and last the gathered bytes, replayed as if they had just arrived. A
  // plain stream loses nothing to the inspection.
  socket->set_sink(to);
  to->on_connect_ex(0, socket.get(), nullptr, m_remote.get());
  to->on_data_indicate(received, socket.get(), nullptr);
  received->release();
  return 0;
}

// After the hand-over m_next is null and nothing is reported. Before it, the next sink hears of
// the close with a null socket, as it was never given one.
void socket_http_adaptor_t::on_close(int reason, async_socket_it*) {
  ref_ptr_t<socket_http_adaptor_t> hold(this);
  m_timer.cancel();
  if (m_socket) m_socket->close(reason);
  m_socket = nullptr;
  sink_ptr_t next = m_next;
  m_next = nullptr;
  if (next) next->on_close(reason, nullptr);
}

// The peer sent fewer than eight bytes in time. This ends a silent plain connection as well as an
// unfinished HTTP one.
void socket_http_adaptor_t::on_timer(timer_it*) {
  ref_ptr_t<socket_http_adaptor_t> hold(this);
  if (m_socket) m_socket->close(http_header_timeout);
  m_socket = nullptr;
  sink_ptr_t next = m_next;
  m_next = nullptr;
  if (next) next->on_close(http_header_timeout, nullptr);
}

}  // namespace wdn
