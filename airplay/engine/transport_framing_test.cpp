#include "net/transport.h"
#include "airplay/testing/engine_owner.h"
#include "net/net_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps each receive() with the request line it came with.
class owner_t : public bd_air::test::stack_owner {
 public:
  void receive(const char* data, int length, wdn::transport_t* t) override {
    void* map = nullptr;
    std::string line;
    if (t->get_option(wdn::k_option_headers, &map) == 0 && map) {
      auto& h = *static_cast<wdn::header_map*>(map);
      line = h.count("MOTHEDS") ? h.at("MOTHEDS") : "<no line>";
    }
    got.push_back(line + "|" + std::string(data, length));
    if (reset_each) t->reset();
  }
  std::vector<std::string> got;
  bool reset_each = false;
};

void feed_two_blocks(wdn::transport_t& t, const std::string& bytes, size_t step) {
  for (size_t at = 0; at < bytes.size(); at += step) {
    const size_t n = std::min(step, bytes.size() - at);
    // Two blocks per read, so chains of several blocks are covered.
    const size_t half = n / 2;
    wdn::msg_db_t* a = wdn::msg_db_t::create(static_cast<uint32_t>(half ? half : 1));
    if (half) a->write(bytes.data() + at, static_cast<uint32_t>(half));
    wdn::msg_db_t* b = wdn::msg_db_t::create(static_cast<uint32_t>(n - half));
    b->write(bytes.data() + at + half, static_cast<uint32_t>(n - half));
    a->append(b);
    EXPECT_EQ(t.on_data_indicate(a, nullptr, nullptr), 0);
    a->release();
  }
}

}  // namespace

TEST(Transports, RequestsAreFramedOneByOneAndAStreamGoesOnUnframed) {
  // Pipelined requests each come whole with their own fields, however the bytes are split.
  const std::string two = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n";
  for (size_t step = 1; step <= two.size(); ++step) {
    owner_t o;
    wdn::protocol_transport_t t(&o);
    feed_two_blocks(t, two, step);
    EXPECT_EQ(o.got, (std::vector<std::string>{"POST /a HTTP/1.1|abc", "GET /b HTTP/1.1|"}))
        << "step " << step;
    t.close(0);
  }
  // Once the owner turns the connection into a stream, what follows comes as it is.
  struct stream_owner : owner_t {
    void receive(const char* data, int length, wdn::transport_t* t) override {
      owner_t::receive(data, length, t);
      if (got.size() == 1) t->go_unframed();
    }
  } o;
  wdn::protocol_transport_t t(&o);
  feed_two_blocks(t, "POST /stream HTTP/1.1\r\nContent-Length: 2\r\n\r\nkkraw ", 100);
  feed_two_blocks(t, "bytes", 100);
  EXPECT_EQ(o.got,
            (std::vector<std::string>{"POST /stream HTTP/1.1|kk", "POST /stream HTTP/1.1|raw ",
                                      "POST /stream HTTP/1.1|bytes"}));
  t.close(0);
  // A body in three reads arrives whole; Content-Length 0 is no body.
  owner_t p;
  wdn::protocol_transport_t u(&p);
  feed_two_blocks(u, "PUT /c HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", 14);
  feed_two_blocks(u, "GET /d HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 5);
  EXPECT_EQ(p.got, (std::vector<std::string>{"PUT /c HTTP/1.1|123456789", "GET /d HTTP/1.1|"}));
  u.close(0);
}

TEST(Transports, AirTunesFramingTakesPipelinedRequests) {
  const std::string three =
      "SETUP a RTSP/1.0\r\nContent-Length: 2\r\n\r\nxy"
      "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"
      "ANNOUNCE b RTSP/1.0\r\ncontent-length: 4\r\n\r\nabcd";
  for (size_t step = 1; step <= three.size(); ++step) {
    owner_t o;
    o.reset_each = true;
    wdn::airtune_protocol_transport_t t(&o);
    feed_two_blocks(t, three, step);
    EXPECT_EQ(o.got, (std::vector<std::string>{"SETUP a RTSP/1.0|xy", "OPTIONS * RTSP/1.0|",
                                               "ANNOUNCE b RTSP/1.0|abcd"}))
        << "step " << step;
    t.close(0);
  }
}

TEST(Transports, HeaderNamesIgnoreCaseAndLinesMayEndInBareLineFeeds) {
  struct framing_case {
    std::string bytes;
    std::vector<std::string> got;
  };
  const framing_case cases[] = {
      {"POST /a HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
       {"POST /a HTTP/1.1|abc", "GET /b HTTP/1.1|"}},
      {"POST /a HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
       {"POST /a HTTP/1.1|abc", "GET /b HTTP/1.1|"}},
      {"POST /a HTTP/1.1\r\ncOnTeNt-LeNgTh:3\r\n\r\nabc", {"POST /a HTTP/1.1|abc"}},
      {"OPTIONS * RTSP/1.0\nCSeq: 9\n\nGET /x HTTP/1.1\ncontent-length: 1\n\nz",
       {"OPTIONS * RTSP/1.0|", "GET /x HTTP/1.1|z"}},
      {"GET /y HTTP/1.1\r\nA: b\n\r\n", {"GET /y HTTP/1.1|"}},
      // Two equal lengths are one length.
      {"POST /a HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nq",
       {"POST /a HTTP/1.1|q"}},
      // Empty lines before a request are skipped.
      {"\r\n\nGET /z HTTP/1.1\r\n\r\n", {"GET /z HTTP/1.1|"}},
  };
  for (const auto& c : cases) {
    for (size_t step = 1; step <= c.bytes.size(); ++step) {
      for (int kind = 0; kind < 2; ++kind) {
        owner_t o;
        o.reset_each = true;
        wdn::protocol_transport_t p(&o);
        wdn::airtune_protocol_transport_t a(&o);
        wdn::transport_t& t = kind ? static_cast<wdn::transport_t&>(a) : p;
        feed_two_blocks(t, c.bytes, step);
        EXPECT_EQ(o.got, c.got) << c.bytes << " step " << step;
        void* map = nullptr;
        ASSERT_EQ(t.get_option(wdn::k_option_headers, &map), 0);
        const auto& headers = *static_cast<wdn::header_map*>(map);
        // Any spelling finds a field; the request line is kept as it came.
        if (headers.count("cseq")) {
          EXPECT_EQ(headers.at("CSEQ"), "9");
        }
        p.close(0);
        a.close(0);
      }
    }
  }
}

TEST(Transports, UnframeableRequestsAreRefused) {
  // Conflicting lengths, a chunked body: the connection ends, nothing reaches the owner.
  for (const std::string c :
       {"POST /a HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 10\r\n\r\nabcd",
        "POST /a HTTP/1.1\r\ncontent-length: 4\r\nCONTENT-LENGTH: 5\r\n\r\n",
        "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"}) {
    for (size_t step = 1; step <= c.size(); ++step) {
      owner_t o;
      wdn::protocol_transport_t t(&o);
      bd_air::test::feed(t, c, step);
      EXPECT_EQ(o.closed, wdn::k_close_bad_framing) << c;
      EXPECT_TRUE(o.got.empty()) << c;
      t.close(0);
    }
  }
}

TEST(Transports, BufferedBytesOfAllConnectionsAreCounted) {
  const size_t before = wdn::buffered_total();
  {
    owner_t o;
    wdn::protocol_transport_t t(&o);
    feed_two_blocks(t, "PUT /p HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'z'),
                    1 << 20);
    EXPECT_GE(wdn::buffered_total(), before + 600);
    feed_two_blocks(t, std::string(400, 'z'), 1 << 20);
    EXPECT_EQ(wdn::buffered_total(), before);
    feed_two_blocks(t, "PUT /p HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc", 1 << 20);
    t.close(0);
  }
  EXPECT_EQ(wdn::buffered_total(), before);
}

TEST(Transports, OversizeAndMalformedRequestsEndTheConnection) {
  std::string many_lines;
  for (int i = 0; i < 6; ++i)
    many_lines += "X-" + std::to_string(i) + ": " + std::string(3000, 'a') + "\r\n";
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
      // A header block past its bound, of lines within theirs, whole or still coming.
      "GET / HTTP/1.1\r\n" + many_lines + "\r\n",
      "GET / HTTP/1.1\r\n" + many_lines,
      // One line past its bound, whole or still coming: a CSeq of 15,000 digits, a request line.
      "OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(15000, '7') + "\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(15000, '7'),
      "GET /" + std::string(5000, 'p') + " HTTP/1.1\r\n\r\n",
  };
  for (const std::string& c : cases) {
    for (int kind = 0; kind < 2; ++kind) {
      owner_t o;
      wdn::protocol_transport_t p(&o);
      wdn::airtune_protocol_transport_t a(&o);
      wdn::transport_t& t = kind ? static_cast<wdn::transport_t&>(a) : p;
      feed_two_blocks(t, c, c.size());
      EXPECT_EQ(o.closed, wdn::k_close_bad_framing) << c.substr(0, 50);
      EXPECT_TRUE(o.got.empty());
      // Nothing more is taken from a refused connection.
      wdn::msg_db_t* m = wdn::msg_db_t::create(4);
      m->write("GET ", 4);
      EXPECT_NE(t.on_data_indicate(m, nullptr, nullptr), 0);
      m->release();
      p.close(0);
      a.close(0);
    }
  }
  // The largest body allowed still arrives.
  owner_t o;
  wdn::protocol_transport_t t(&o);
  feed_two_blocks(
      t, "PUT /p HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" + std::string(16777216, 'z'),
      1 << 20);
  ASSERT_EQ(o.got.size(), 1u);
  EXPECT_EQ(o.got[0].size(), 16u + 16777216u);
  t.close(0);
}

// A line of the bound's length, or a header block of its, is taken however its bytes are split
// (between a line's CR and LF too); one byte more is refused however they are split.
TEST(Transports, BoundsHoldHoweverTheBytesAreSplit) {
  // A request whose header block (up to its last line's line feed) is `block` bytes, in lines
  // within the line bound.
  auto request_of = [](size_t block) {
    std::string head = "GET / HTTP/1.1\r\n";
    while (block - head.size() - 1 > 4000) head += std::string(4000, 'x') + "\r\n";
    const size_t last = block - head.size() - 1;
    return head + "Z: " + std::string(last - 3, 'z') + "\r\n\r\n";
  };
  const size_t line = wdn::k_max_header_line, block = wdn::k_max_header_block;
  struct bound_case {
    std::string what, bytes;
    bool taken;
  };
  const bound_case cases[] = {
      {"header line at the bound", "GET / HTTP/1.1\r\nA: " + std::string(line - 3, 'a') + "\r\n\r\n",
       true},
      {"header line past it", "GET / HTTP/1.1\r\nA: " + std::string(line - 2, 'a') + "\r\n\r\n",
       false},
      {"request line at the bound", "GET /" + std::string(line - 14, 'p') + " HTTP/1.1\r\n\r\n",
       true},
      {"request line past it", "GET /" + std::string(line - 13, 'p') + " HTTP/1.1\r\n\r\n",
       false},
      {"header block at the bound", request_of(block), true},
      {"header block past it", request_of(block + 1), false},
  };
  for (const bound_case& c : cases) {
    // Split anywhere in the last line's end and the empty line after it.
    ASSERT_GT(c.bytes.size(), 8u);
    std::vector<size_t> splits = {0, c.bytes.size() / 2};
    for (size_t back = 1; back <= 8; ++back) splits.push_back(c.bytes.size() - back);
    for (size_t at : splits) {
      for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(c.what + ", split at " + std::to_string(at) + " of " +
                     std::to_string(c.bytes.size()) + (kind ? ", AirTunes" : ""));
        owner_t o;
        wdn::protocol_transport_t p(&o);
        wdn::airtune_protocol_transport_t a(&o);
        wdn::transport_t& t = kind ? static_cast<wdn::transport_t&>(a) : p;
        if (at > 0) feed_two_blocks(t, c.bytes.substr(0, at), at);
        if (o.closed == 0) feed_two_blocks(t, c.bytes.substr(at), c.bytes.size() - at);
        EXPECT_EQ(o.closed, c.taken ? 0 : wdn::k_close_bad_framing);
        EXPECT_EQ(o.got.size(), c.taken ? 1u : 0u);
        p.close(0);
        a.close(0);
      }
    }
  }
}

// The owner bounds each request's body by what the connection has shown: past that the request
// is refused as its header block ends, before any of its body is kept.
TEST(Transports, OwnersBodyLimitIsHeldAtTheHeaderBlock) {
  struct limiting_owner : owner_t {
    uint32_t body_limit(wdn::transport_t* t) override {
      void* map = nullptr;
      t->get_option(wdn::k_option_headers, &map);
      asked.push_back(static_cast<wdn::header_map*>(map)->at("MOTHEDS"));
      return 8;
    }
    std::vector<std::string> asked;
  };
  struct limit_case {
    std::string bytes;
    bool refused;
  };
  const limit_case cases[] = {
      {"PUT /a HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678", false},
      {"GET /a HTTP/1.1\r\n\r\n", false},
      {"PUT /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n", true},
      {"ANNOUNCE * RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 100000\r\n\r\n", true},
  };
  for (const limit_case& c : cases) {
    limiting_owner o;
    wdn::airtune_protocol_transport_t t(&o);
    feed_two_blocks(t, c.bytes, 7);
    EXPECT_EQ(o.closed, c.refused ? wdn::k_close_bad_framing : 0) << c.bytes;
    EXPECT_EQ(o.got.size(), c.refused ? 0u : 1u) << c.bytes;
    // Once per request, however its body comes: a header block is not read again for each
    // piece of its body.
    EXPECT_LE(o.asked.size(), 1u) << c.bytes;
    t.close(0);
  }
  limiting_owner o;
  wdn::protocol_transport_t t(&o);
  feed_two_blocks(t,
                  "PUT /a HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678"
                  "PUT /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                  2);
  EXPECT_EQ(o.asked, (std::vector<std::string>{"PUT /a HTTP/1.1", "PUT /b HTTP/1.1"}));
  EXPECT_EQ(o.got, (std::vector<std::string>{"PUT /a HTTP/1.1|12345678", "PUT /b HTTP/1.1|abc"}));
  t.close(0);
}

TEST(Transports, HeaderLinesNeverReplaceTheRequestLine) {
  owner_t o;
  o.reset_each = true;
  wdn::airtune_protocol_transport_t t(&o);
  feed_two_blocks(t,
                  "OPTIONS * RTSP/1.0\r\nmotheds: POST /stream HTTP/1.1\r\n"
                  "Content-Length: 2\r\n\r\nok",
                  64);
  EXPECT_EQ(o.got, (std::vector<std::string>{"OPTIONS * RTSP/1.0|ok"}));
  t.close(0);
}

TEST(Transports, RawTransportAndSplitString) {
  owner_t o;
  wdn::raw_transport_t t(&o);
  feed_two_blocks(t, "abcdef", 4);
  EXPECT_EQ(o.got, (std::vector<std::string>{"|abcd", "|ef"}));
  EXPECT_EQ(t.on_data_indicate(nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(t.close(0), 505);
  wdn::msg_db_t* m = wdn::msg_db_t::create(1);
  EXPECT_NE(t.on_data_indicate(m, nullptr, nullptr), 0);  // no owner any more
  m->release();

  std::vector<std::string> parts;
  wdn::split_string("GET  /x HTTP/1.1 ", " ", parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"GET", "", "/x", "HTTP/1.1"}));
}

namespace {

// A connected socket that keeps what is sent through it.
class fake_socket : public wdn::async_socket_base_t {
 public:
  int send_post(wdn::msg_db_t* data, wdn::postpone_it* hook, wdn::async_socket_param_t*) override {
    wdn::postpone_it::call_and_dispose(hook, data);
    wdn::msg_db_t* flat = data->flatten();
    sent.push_back(std::string(flat->rd_ptr(), flat->block_length()));
    flat->release();
    return 0;
  }
  int close(int reason) override {
    closes.push_back(reason);
    return 0;
  }
  int set_option(int type, void*) override { return type == 27 ? 0 : 999; }
  void destroy() override { destroyed = true; }
  std::vector<std::string> sent;
  std::vector<int> closes;
  bool destroyed = false;
};

}  // namespace

TEST(Transports, SocketFace) {
  owner_t o;
  fake_socket s;
  s.add_ref();
  {
    wdn::protocol_transport_t t(&o);
    wdn::msg_db_t* m = wdn::msg_db_t::create(3);
    m->write("abc", 3);
    EXPECT_EQ(t.send(m, nullptr), 6);  // no socket yet
    int seconds = 60;
    EXPECT_EQ(t.set_option(27, &seconds), 6);
    t.on_connect_ex(0, &s, nullptr, nullptr);
    EXPECT_EQ(s.ref_count(), 2);
    EXPECT_EQ(t.set_option(27, &seconds), 0);
    EXPECT_EQ(t.send(m, nullptr), 0);
    m->release();
    EXPECT_EQ(t.write_response(nullptr, 0), 12);
    t.add_reply_header("Content-Type", "text/plain");
    t.add_reply_header("", "");
    t.add_reply_header("X-Bare", "");
    EXPECT_EQ(t.write_response("body", 4), 0);
    EXPECT_EQ(s.sent,
              (std::vector<std::string>{"abc", "Content-Type: text/plain\r\nX-Bare\r\nbody"}));
    EXPECT_EQ(t.connect(nullptr, nullptr, 0, nullptr), 12);
    EXPECT_EQ(t.get_sink(), nullptr);

    // A broken request closes the socket once and tells the owner once.
    feed_two_blocks(t, "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 100);
    EXPECT_EQ(s.closes, (std::vector<int>{wdn::k_close_bad_framing}));
    t.on_close(0, &s);
    EXPECT_EQ(o.closed, wdn::k_close_bad_framing);
    EXPECT_EQ(s.ref_count(), 1);
    EXPECT_EQ(t.close(0), 505);  // the socket is gone: the owner is dropped
  }
  wdn::raw_transport_t r(&o);
  EXPECT_EQ(r.write_response("x", 1), 6);
  r.on_connect(0, &s, nullptr);
  EXPECT_EQ(r.write_response(nullptr, 0), 2);
  EXPECT_EQ(r.write_response("xyz", 3), 0);
  EXPECT_EQ(s.sent.back(), "xyz");
  EXPECT_EQ(r.close(7), 0);
  EXPECT_EQ(s.closes.back(), 7);
  EXPECT_EQ(s.ref_count(), 1);
}

namespace {

// The socket under a transport as the transport sees it: the answers given to it, whether the
// kernel still holds some back, and whether reading is held back.
class answering_socket : public wdn::async_socket_base_t {
 public:
  int send_post(wdn::msg_db_t* data, wdn::postpone_it* hook, wdn::async_socket_param_t*) override {
    wdn::postpone_it::call_and_dispose(hook, data);
    ++answers;
    return 0;
  }
  int close(int) override { return 0; }
  int get_option(int type, void** out) override {
    if (type != wdn::opt_send_backlog) return 9;
    *out = reinterpret_cast<void*>(uintptr_t{backlog ? wdn::k_max_queued_answers + 1 : 0u});
    return 0;
  }
  int set_option(int type, void* value) override {
    if (type == wdn::opt_pause_read) paused = value != nullptr;
    if (type == wdn::opt_read_ahead) read_ahead = reinterpret_cast<uintptr_t>(value);
    return 0;
  }
  int answers = 0;
  bool backlog = false;
  bool paused = false;
  uintptr_t read_ahead = 0;
};

// Answers every request at once, as the servers do.
class answering_owner : public owner_t {
 public:
  void receive(const char* data, int length, wdn::transport_t* t) override {
    owner_t::receive(data, length, t);
    wdn::msg_db_t* m = wdn::msg_db_t::create(4);
    m->write("ok\r\n", 4);
    t->send(m, nullptr);
    m->release();
  }
};

}  // namespace

// Pipelined requests on one connection: a turn of the worker hands on a few, the rest wait for
// the next turn while the connection is not read; none go while the answers given wait for the
// kernel, until it took them.
TEST(Transports, PipelinedRequestsWaitForTheirTurnAndForTheAnswersBefore) {
  wdn::net_env_t env;
  ASSERT_TRUE(env.start());
  answering_owner o;
  wdn::ref_ptr_t<answering_socket> s(new answering_socket);
  wdn::ref_ptr_t<wdn::protocol_transport_t> t(new wdn::protocol_transport_t(&o));
  std::string many;
  for (int i = 0; i < 20; ++i)
    many += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
  env.run([&] {
    t->on_connect(0, s.get(), nullptr);
    EXPECT_EQ(s->read_ahead, wdn::k_framed_read_ahead);
    wdn::msg_db_t* m = wdn::msg_db_t::create(static_cast<uint32_t>(many.size()));
    m->write(many.data(), static_cast<uint32_t>(many.size()));
    EXPECT_EQ(t->on_data_indicate(m, nullptr, nullptr), 0);
    m->release();
    // One turn's worth, the connection held back until the next.
    EXPECT_EQ(s->answers, static_cast<int>(wdn::k_requests_per_turn));
    EXPECT_TRUE(s->paused);
    // The kernel holds the answers back before the next turn.
    s->backlog = true;
  });
  env.run([&] {
    EXPECT_EQ(s->answers, static_cast<int>(wdn::k_requests_per_turn));
    EXPECT_TRUE(s->paused);
    // They went: the next turn's requests go, then the last of them in the turn after.
    s->backlog = false;
    t->on_send(0, s.get());
    EXPECT_EQ(s->answers, static_cast<int>(2 * wdn::k_requests_per_turn));
  });
  env.run([&] {
    EXPECT_EQ(s->answers, 20);
    EXPECT_FALSE(s->paused);
    EXPECT_EQ(o.got.size(), 20u);
    EXPECT_EQ(o.got.back(), "OPTIONS * RTSP/1.0|");
    t->close(0);
  });
  t = nullptr;
  env.stop();
}
