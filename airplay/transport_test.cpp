/*
 * Feeds byte strings to the transports without a socket and compares the receive() calls they
 * cause with expected lists. feed_two_blocks() cuts the input into reads of a chosen size, and
 * owner_t notes each call as the request line, a bar and the bytes. This way one expected list
 * covers both how the bytes were split and which headers were in force at the time of the call.
 */
#include "transport.h"
#include "testing/engine_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps each receive() with the request line it came with.
class owner_t : public bd_air_test::stack_owner {
 public:
  void receive(const char* data, int length, wdn::transport_t* t) override {
    void* map = nullptr;
    std::string line;
    // Asked during the call, since the map changes with the next header block or reset(). A raw
    // transport without a socket has no map, so its line stays empty.
    if (t->get_option(wdn::k_option_headers, &map) == 0 && map) {
      auto& h = *static_cast<wdn::header_map*>(map);
      line = h.count("MOTHEDS") ? h.at("MOTHEDS") : "<no line>";
    }
    got.push_back(line + "|" + std::string(data, length));
    // Resetting inside receive() checks that a transport still finishes the rest of a read after
    // its state was cleared under it.
    if (reset_each) t->reset();
  }
  std::vector<std::string> got;
  bool reset_each = false;
};

// With step 4, "raw bytes" becomes the reads "raw ", "byte" and "s". In the last one `half` is 0,
// so the first block stays empty and the second holds the byte.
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
    EXPECT_EQ(t.on_data_indicate(a), 0);
    a->release();
  }
}

}  // namespace

TEST(Transports, AirPlayFramingHandsSurplusOn) {
  // The body's surplus comes as a second call with the first request's fields; after a request
  // without body, later reads go on unframed until reset.
  const std::string two = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n";
  owner_t o;
  wdn::protocol_transport_t t(&o);
  // Both requests arrive in a single read here.
  feed_two_blocks(t, two, two.size());
  EXPECT_EQ(o.got, (std::vector<std::string>{"POST /a HTTP/1.1|abc",
                                             "POST /a HTTP/1.1|GET /b HTTP/1.1\r\n\r\n"}));
  o.got.clear();
  // The first request is complete and was not reset, so these reads pass unframed and still show
  // its request line.
  feed_two_blocks(t, "raw bytes", 4);
  EXPECT_EQ(o.got, (std::vector<std::string>{"POST /a HTTP/1.1|raw ", "POST /a HTTP/1.1|byte",
                                             "POST /a HTTP/1.1|s"}));
  t.reset();
  o.got.clear();
  // A body in three reads arrives whole; Content-Length 0 is no body.
  feed_two_blocks(t, "PUT /c HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", 14);
  EXPECT_EQ(o.got, (std::vector<std::string>{"PUT /c HTTP/1.1|123456789"}));
  t.reset();
  o.got.clear();
  feed_two_blocks(t, "GET /d HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 5);
  EXPECT_EQ(o.got, (std::vector<std::string>{"GET /d HTTP/1.1|"}));
  t.close(0);
}

TEST(Transports, AirTunesFramingTakesPipelinedRequests) {
  // Header names match only as spelled, so the lower-case "content-length" of the third request
  // counts as no body, and the request is handed on without waiting for 4 bytes.
  const std::string three =
      "SETUP a RTSP/1.0\r\nContent-Length: 2\r\n\r\nxy"
      "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"
      "ANNOUNCE b RTSP/1.0\r\ncontent-length: 4\r\n\r\n";
  // The AirTunes server resets the transport after each request, as here.
  {
    // Each step size moves the read boundaries through the terminators and the body; the result
    // must not depend on them.
    for (size_t step = 1; step <= three.size(); ++step) {
      owner_t o;
      o.reset_each = true;
      wdn::airtune_protocol_transport_t t(&o);
      feed_two_blocks(t, three, step);
      EXPECT_EQ(o.got, (std::vector<std::string>{"SETUP a RTSP/1.0|xy", "OPTIONS * RTSP/1.0|",
                                                 "ANNOUNCE b RTSP/1.0|"}))
          << "step " << step;
      t.close(0);
    }
  }
}

TEST(Transports, OversizeAndMalformedRequestsEndTheConnection) {
  // 4294967295 has ten digits and fails on the cap, 16777217 is one above it, and the last case
  // never ends its header block, so only the buffered size can give it away.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a'),
  };
  for (const std::string& c : cases) {
    for (int kind = 0; kind < 2; ++kind) {
      owner_t o;
      wdn::protocol_transport_t p(&o);
      wdn::airtune_protocol_transport_t a(&o);
      wdn::transport_t& t = kind ? static_cast<wdn::transport_t&>(a) : p;
      // In the long cases four reads leave exactly 16384 bytes, still allowed, and the fifth
      // crosses the limit. It is also the last, so each read returns 0 as feed_two_blocks()
      // expects.
      feed_two_blocks(t, c, 4096);
      EXPECT_EQ(o.closed, wdn::k_close_bad_framing) << c.substr(0, 50);
      EXPECT_TRUE(o.got.empty());
      // Nothing more is taken from a refused connection.
      wdn::msg_db_t* m = wdn::msg_db_t::create(4);
      m->write("GET ", 4);
      EXPECT_NE(t.on_data_indicate(m), 0);
      m->release();
      p.close(0);
      a.close(0);
    }
  }
  // The largest body allowed still arrives.
  owner_t o;
  wdn::protocol_transport_t t(&o);
  feed_two_blocks(t, "PUT /p HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" + std::string(16777216, 'z'), 1 << 20);
  ASSERT_EQ(o.got.size(), 1u);
  // The 16 is the 15-character request line plus the bar.
  EXPECT_EQ(o.got[0].size(), 16u + 16777216u);
  t.close(0);
}

TEST(Transports, RawTransportAndSplitString) {
  owner_t o;
  wdn::raw_transport_t t(&o);
  feed_two_blocks(t, "abcdef", 4);
  EXPECT_EQ(o.got, (std::vector<std::string>{"|abcd", "|ef"}));
  EXPECT_EQ(t.on_data_indicate(nullptr), 2);
  // No socket was ever attached, so the first close() already drops the owner.
  EXPECT_EQ(t.close(0), 505);
  wdn::msg_db_t* m = wdn::msg_db_t::create(1);
  EXPECT_NE(t.on_data_indicate(m), 0);  // no owner any more
  m->release();

  std::vector<std::string> parts;
  wdn::split_string("GET  /x HTTP/1.1 ", " ", parts);
  // The double space yields the empty second part; the trailing one ends the last part and leaves
  // no tail.
  EXPECT_EQ(parts, (std::vector<std::string>{"GET", "", "/x", "HTTP/1.1"}));
}
