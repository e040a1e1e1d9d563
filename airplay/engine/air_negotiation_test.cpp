/*
 * Drives the negotiation engine with literal requests and compares its result codes, reply bytes
 * and calls to the player. Some tests pass text through the AirTunes transport, which hands
 * requests to the engine and gathers answers in an owner object; others call the engine's handler
 * directly with a header map. The pairing test plays a whole sender against it, and the
 * authorisation test walks the engine's own route table. The device key is shared by the process,
 * while engines are made afresh for separate cases, because pairing phase, nonces, authorisation
 * and session names live on inside an engine.
 */
#include "airplay/pairing/air_digest.h"
#include "airplay/pairing/air_crypto.h"
#include "airplay/log/air_log.h"
#include "airplay/engine/air_negotiation.h"
#include "airplay/pairing/device_key.h"
#include "airplay/pairing/session_key_module.h"
#include "airplay/testing/engine_owner.h"
#include "airplay/testing/python.h"
#include "airplay/testing/recording_player.h"

#include "tools/air_sender/air_test_sender.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <thread>

using namespace bd_air;
using namespace bd_air::test;

namespace {

// Expected answers hold a star where a reply carries its date, because the real text changes from
// one second to the next.
const std::string k_date = "Date: *\r\n";
// This ends after the status header without the closing empty line, so that each row can add its
// CSeq and Server lines.
const std::string k_rtsp_ok = "RTSP/1.0 200 OK\r\nAudio-Jack-Status: connected; type=analog\r\n";

// The function-local static runs the key creation once per process, however many fixtures ask for
// it. The two buffers are filled only by that first call and are not used afterwards.
void ensure_device_key() {
  uint8_t seed[32], pk[32];
  static const bool made = bd_air::make_device_key(seed, pk, true);
  (void)made;
}

// The key is made before the session is created, so an engine built here can answer pairing
// requests at once. The player records what the engine asks of it, which lets a test prove that
// nothing was asked.
struct engine_fixture {
  std::unique_ptr<if_air_protocol, void (*)(if_air_protocol*)> engine{create_air_protocol(),
                                                                      release_air_protocol};
  recording_player player;
  engine_fixture() {
    ensure_device_key();
    engine->create_session(nullptr, &player);
  }
};

std::string bytes_text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Returns the 32 raw key bytes as a string, zeros included, because the length is given
// explicitly. Expected replies can then be built by plain concatenation.
std::string device_key_text() {
  ensure_device_key();
  uint8_t pk[32];
  bd_air::device_public_key(pk);
  return std::string(reinterpret_cast<char*>(pk), 32);
}

// Feeds the requests through the AirTunes framing in every read size from one byte to the whole
// and checks that each split gives the same answers.
std::vector<answer> answers_in_every_split(const std::string& requests,
                                           void (*prepare)(if_air_protocol&) = nullptr) {
  std::vector<answer> first;
  // A request of 4 bytes is run four times, with read sizes 1, 2, 3 and 4. A new engine each time
  // keeps the state left by one run out of the next.
  for (size_t step = 1; step <= requests.size(); ++step) {
    engine_fixture f;
    if (prepare) prepare(*f.engine);
    engine_owner owner(f.engine.get());
    wdn::airtune_protocol_transport_t t(&owner);
    feed(t, requests, step);
    // The one-byte run is the reference for the larger sizes. The caller compares that reference
    // with the expected answers, so together the two checks cover each split.
    if (step == 1)
      first = owner.answers;
    else
      EXPECT_EQ(owner.answers, first) << "read size " << step;
    t.close(0);
  }
  return first;
}

}  // namespace

// Each row gives request text and the exact results and replies it must produce, in order. An
// empty list means that the engine is never asked to answer.
TEST(AirNegotiation, DispatcherTable) {
  struct row {
    std::string request;
    std::vector<answer> answers;
  };
  // The rows can hold the key as a fixed value because every engine in the process publishes the
  // same one.
  const std::string pk = device_key_text();
  // Pairing replies put Server before CSeq, unlike the other RTSP replies here. The comparison is
  // byte for byte, so header order counts.
  const std::string pair_head =
      "RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 32\r\n"
      "Server: AirTunes/200.54\r\n";
  // Expected for a pair-setup without a body. That row sends no CSeq either, and here the reply
  // has no CSeq line at all rather than an empty one.
  const std::string bad_pair =
      "RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\nServer: AirTunes/200.54\r\n";
  // Unlike the other heads, this text already includes the empty line that ends the reply.
  const std::string options_reply =
      "Public: ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, "
      "OPTIONS, GET_PARAMETER, SET_PARAMETER, POST, GET\r\n\r\n";
  // Rows with result 6 expect a reply that stops after the Server line, with no closing empty
  // line. Rows with result 0 expect either a complete reply or, for the unknown GET, no text at
  // all.
  const std::vector<row> rows = {
      // Empty lines before a request line are skipped: no request.
      {"\r\n\r\n", {}},
      {"Host: x\r\n\r\n", {{6, k_rtsp_ok + "CSeq: \r\nServer: AirTunes/200.54\r\n"}}},
      {"GET /nothing HTTP/1.1\r\n\r\n", {{0, ""}}},
      {"PUT /setProperty?forwardEndTime HTTP/1.1\r\n\r\n",
       {{0, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n" + k_date + "\r\n"}}},
      {"POST /something HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       {{0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + k_date + "\r\n"}}},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n",
       {{0, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nServer: AirTunes/200.54\r\n" + options_reply}}},
      // Methods ignore case; a missing CSeq gives an empty value.
      {"options * RTSP/1.0\r\n\r\n",
       {{0, "RTSP/1.0 200 OK\r\nCSeq: \r\nServer: AirTunes/200.54\r\n" + options_reply}}},
      {"DANCE * RTSP/1.0\r\nCSeq: 4\r\n\r\n",
       {{6, k_rtsp_ok + "CSeq: 4\r\nServer: AirTunes/200.54\r\n"}}},
      {"TEARDOWN rtsp://x/1 RTSP/1.0\r\nCSeq: 9\r\n\r\n",
       {{0, k_rtsp_ok + "CSeq: 9\r\nServer: AirTunes/200.54\r\n\r\n"}}},
      {"POST /pair-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'k'),
       {{0, pair_head + "CSeq: 1\r\n\r\n" + pk}}},
      {"POST /pair-setup RTSP/1.0\r\nContent-Length: 0\r\n\r\n", {{0, bad_pair + "\r\n"}}},
      // Header names ignore case: the lower-case length frames the body.
      {"POST /pair-setup RTSP/1.0\r\ncontent-length: 32\r\nCSeq: 2\r\n\r\n" + std::string(32, 'k'),
       {{0, pair_head + "CSeq: 2\r\n\r\n" + pk}}},
      // The request after such a body is answered on its own; CSeq is read in any case.
      {"POST /pair-setup RTSP/1.0\r\nCONTENT-LENGTH: 32\r\ncseq: 3\r\n\r\n" + std::string(32, 'k') +
           "TEARDOWN x RTSP/1.0\r\nCSEQ: 4\r\n\r\n",
       {{0, pair_head + "CSeq: 3\r\n\r\n" + pk},
        {0, k_rtsp_ok + "CSeq: 4\r\nServer: AirTunes/200.54\r\n\r\n"}}},
      // Pipelined: each request with its own body, answered in order.
      {"OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n"
       "POST /pair-setup RTSP/1.0\r\nCSeq: 6\r\nContent-Length: 32\r\n\r\n" +
           std::string(32, 'k') + "TEARDOWN x RTSP/1.0\r\nCSeq: 7\r\n\r\n",
       {{0, "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: AirTunes/200.54\r\n" + options_reply},
        {0, pair_head + "CSeq: 6\r\n\r\n" + pk},
        {0, k_rtsp_ok + "CSeq: 7\r\nServer: AirTunes/200.54\r\n\r\n"}}},
  };
  for (const row& r : rows) {
    // Forty characters are enough to tell which row failed and keep most of a long body out of the
    // message.
    SCOPED_TRACE(r.request.substr(0, 40));
    EXPECT_EQ(answers_in_every_split(r.request), r.answers);
  }
}

// Runs one connection through set-up, a good verification, a forged one and badly sized bodies.
// The steps depend on each other, since the engine remembers which phase of pair-verify comes
// next.
TEST(AirNegotiation, PairVerifyWithTheTestSender) {
  engine_fixture f;
  engine_owner owner(f.engine.get());
  wdn::airtune_protocol_transport_t t(&owner);
  bd_sender::air_test_sender sender;
  ASSERT_TRUE(sender.ok());
  // Feeds a whole request and returns the newest answer. This relies on each request producing an
  // answer; without one, the previous answer would be returned again.
  auto post = [&](const char* path, const std::vector<uint8_t>& body, int cseq) {
    feed(t,
         std::string("POST ") + path + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + bytes_text(body),
         4096);
    return owner.answers.back();
  };
  const answer setup = post("/pair-setup", sender.pair_setup_body(), 1);
  ASSERT_EQ(setup.result, 0);
  // The key the receiver publishes: "pk" of "/info", read by Python.
  feed(t, "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n", 4096);
  // The property list starts after the empty line that ends the headers, hence the search for that
  // line and the step over its 4 characters.
  const std::string info = owner.answers.back().reply;
  const std::string plist = info.substr(info.find("\r\n\r\n") + 4);
  // Python's own reader parses the list, so the check does not rest on the library that wrote it.
  // The value of "pk" is base64 text stored as data, so it is decoded once more to give the raw
  // key.
  const std::string published = run_python(
      "import base64\nsys.stdout.buffer.write(base64.b64decode(plistlib.loads(IN)['pk']))",
      std::vector<char>(plist.begin(), plist.end()));
  ASSERT_EQ(published.size(), 32u);
  // The last 32 bytes of the set-up reply are its body, and they must be the same key that "/info"
  // publishes.
  EXPECT_EQ(published, setup.reply.substr(setup.reply.size() - 32));

  const answer first = post("/pair-verify", sender.pair_verify_first_body(), 2);
  ASSERT_EQ(first.result, 0);
  ASSERT_NE(first.reply.find("Content-Length: 96\r\n"), std::string::npos);
  // The body is 32 bytes of ephemeral key followed by 64 bytes of encrypted signature, 96 in all,
  // taken from the end of the reply.
  const std::string reply96 = first.reply.substr(first.reply.size() - 96);
  // The sender checks the signature against the key published by "/info", which ties the two
  // requests to one device identity.
  EXPECT_TRUE(sender.accept_pair_verify_reply(reinterpret_cast<const uint8_t*>(reply96.data()), 96,
                                              reinterpret_cast<const uint8_t*>(published.data())));
  const answer second = post("/pair-verify", sender.pair_verify_second_body(), 3);
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.reply,
            "RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
            "Server: AirTunes/200.54\r\nCSeq: 3\r\n\r\n");

  // A forged second message is refused and the connection is to be closed.
  post("/pair-verify", sender.pair_verify_first_body(), 4);
  // Byte 20 of the body is byte 16 of the encrypted signature, after the 4 leading bytes. Counter
  // mode turns a flipped cipher bit into the same flipped plain bit, so just one bit of the
  // signature is wrong. The first message posted before it is needed to bring the engine back to
  // the second phase.
  auto forged = sender.pair_verify_second_body();
  forged[20] ^= 0x40;
  const answer refused = post("/pair-verify", forged, 5);
  EXPECT_EQ(refused.result, k_air_refused);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(refused.reply.rfind("RTSP/1.0 470 ", 0), 0u);
  EXPECT_NE(refused.reply.find("CSeq: 5\r\n"), std::string::npos);

  // Phases alternate whatever the bodies hold; a first body of the wrong size gets 96 zeros.
  const answer short_first = post("/pair-verify", std::vector<uint8_t>(67, 1), 6);
  // The 67-byte body is one byte short of the 68 that the first phase takes.
  EXPECT_EQ(short_first.reply.substr(short_first.reply.size() - 96), std::string(96, '\0'));
  // This body has the right size but is taken as a second message, because the badly sized first
  // one still moved the phase on. Its signature does not verify.
  EXPECT_EQ(post("/pair-verify", std::vector<uint8_t>(68, 1), 7).result, k_air_refused);
  // "/pair-setup" starts the phases again.
  post("/pair-setup", sender.pair_setup_body(), 8);
  // A length of 96 marks a first-phase answer; a successful second phase answers with length 0.
  // The 69-byte body shows again that a wrong size does not change which phase replies.
  EXPECT_NE(post("/pair-verify", std::vector<uint8_t>(69, 1), 9).reply.find("Length: 96"),
            std::string::npos);
  t.close(0);
}

// Checks the guard in three steps: fixed examples, then each row of the route table on a new
// engine, then the digest exchange on one engine. Log lines are collected throughout, so that the
// end can check what was written to them.
TEST(AirNegotiation, StreamRequestsNeedAuthorisation) {
  struct captured {
    std::vector<std::string> lines;
  } log;
  // The sink keeps a pointer to the local collector, so it has to be removed before the collector
  // goes out of scope.
  bd_air::set_air_log_sink([](bd_air::log_level, const char* line,
                              void* c) { static_cast<captured*>(c)->lines.push_back(line); },
                           &log);
  // The text is unusual enough that finding it in a log line can only mean the password was
  // logged.
  const std::string password = "s3cret-pass";
  // A few fixed points, so that the table cannot lose a flag unnoticed.
  EXPECT_TRUE(air_negotiation::needs_authorisation("POST", "/stream"));
  // Lower-case method and a query string: neither may let a request slip past the guard.
  EXPECT_TRUE(air_negotiation::needs_authorisation("post", "/scrub?position=3"));
  EXPECT_TRUE(air_negotiation::needs_authorisation("OPTIONS", "*"));
  EXPECT_TRUE(air_negotiation::needs_authorisation("POST", "/reverse"));
  EXPECT_FALSE(air_negotiation::needs_authorisation("POST", "/pair-setup"));
  EXPECT_FALSE(air_negotiation::needs_authorisation("GET", "/info"));
  EXPECT_FALSE(air_negotiation::needs_authorisation("GET_PARAMETER", "rtsp://x"));
  EXPECT_FALSE(air_negotiation::needs_authorisation("POST", "/unknown"));
  // Every route through the dispatcher: the guarded ones are challenged before anything
  // reaches the player, the others are not.
  for (const air_negotiation::route& route : air_negotiation::routes()) {
    // A request line is rebuilt from the route itself, so a route added to the table is tested
    // without a change here.
    const std::string method = route.method;
    const bool http = method == "POST" || method == "GET" || method == "PUT";
    // Routes without a path are matched by method, so any plausible target will do.
    std::string path = route.path ? route.path : method == "OPTIONS" ? "*" : "rtsp://x";
    if (route.path_match == air_negotiation::route_match::contains) path += "?value=1";
    // This route matches a status line that arrives as input. With method "HTTP/1.1" and path
    // "200" the line becomes "HTTP/1.1 200 OK".
    if (method == "HTTP/1.1") path = "200";
    const std::string line = method + " " + path +
                             (method == "HTTP/1.1" ? " OK"
                              : http               ? " HTTP/1.1"
                                                   : " RTSP/1.0");
    SCOPED_TRACE(line);
    // Comparing addresses proves that the rebuilt line reaches this very row and not an earlier
    // one that also matches. Otherwise the checks below would test the wrong flag.
    ASSERT_EQ(air_negotiation::find_route(method, path), &route);
    engine_fixture f;
    f.engine->set_password(password.c_str());
    // The handler reads the request line from the "MOTHEDS" entry, which stands beside the
    // ordinary headers.
    wdn::header_map h = {{"MOTHEDS", line}, {"CSeq", "12"}};
    char reply[4095];
    // On entry this is the room in the buffer, on return the length of the reply, so it must be
    // set again before each call.
    int n = sizeof reply;
    const int result = static_cast<air_negotiation*>(f.engine.get())->handle(h, "", 0, reply, &n);
    if (!route.needs_authorisation) {
      // An open route may still fail for lack of a body or a session; it only must not be
      // challenged.
      EXPECT_NE(result, k_air_challenged);
      continue;
    }
    ASSERT_EQ(result, k_air_challenged);
    const std::string text(reply, n);
    EXPECT_EQ(text.rfind(http ? "HTTP/1.1 401 Unauthorized\r\nDate: "
                              : "RTSP/1.0 401 Unauthorized\r\nCSeq: 12\r\n",
                         0),
              0u)
        << text;
    // The realm depends on the method: OPTIONS is challenged as "itunes", other guarded requests
    // as "AirPlay".
    const std::string realm = method == "OPTIONS" ? "itunes" : "AirPlay";
    EXPECT_NE(text.find("WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\""),
              std::string::npos);
    // The challenge must come before any effect, so the player has recorded no push, control or
    // open.
    EXPECT_TRUE(f.player.pushes.empty() && f.player.controls.empty() && f.player.opens.empty());
  }

  // The answer to the last nonce issued opens the engine; an older nonce, an upper-case
  // response or another password do not.
  engine_fixture f;
  auto* e = static_cast<air_negotiation*>(f.engine.get());
  e->set_password(password.c_str());
  // Sends the same OPTIONS request with or without an answer to the challenge. An empty argument
  // leaves the header out, which is how the test draws a new nonce.
  auto send = [&](const std::string& authorization) {
    wdn::header_map h = {{"MOTHEDS", "OPTIONS * RTSP/1.0"}, {"CSeq", "1"}};
    if (!authorization.empty()) h["Authorization"] = authorization;
    char reply[4095];
    int n = sizeof reply;
    const int r = e->handle(h, "", 0, reply, &n);
    return std::make_pair(r, std::string(reply, n));
  };
  // The 7 characters skipped are the name, the equals sign and the opening quote; the nonce runs
  // to the next quote.
  auto nonce_of = [](const std::string& reply) {
    const size_t at = reply.find("nonce=\"") + 7;
    return reply.substr(at, reply.find('"', at) - at);
  };
  // Builds the digest as MD5 of HA1, nonce and HA2 joined by colons. The realm hashed is "raop",
  // the one this header states, not the "itunes" of the challenge, and the engine accepts that.
  auto authorization = [&](const std::string& nonce, const std::string& pass, bool upper) {
    const std::string ha1 = bd_air::hex_md5("iTunes:raop:" + pass, false);
    const std::string ha2 = bd_air::hex_md5("OPTIONS:*", false);
    std::string resp = bd_air::hex_md5(ha1 + ":" + nonce + ":" + ha2, upper);
    return "Digest username=\"iTunes\", realm=\"raop\", nonce=\"" + nonce +
           "\", uri=\"*\", response=\"" + resp + "\"";
  };
  const std::string old_nonce = nonce_of(send("").second);
  const std::string nonce = nonce_of(send("").second);
  ASSERT_EQ(nonce.size(), 32u);
  ASSERT_NE(nonce, old_nonce);
  EXPECT_EQ(send(authorization(old_nonce, password, false)).first, k_air_challenged);
  // A new nonce is drawn before each further attempt, so that the answer is refused for its one
  // deliberate defect and not for an outdated nonce.
  const std::string current = nonce_of(send("").second);
  EXPECT_EQ(send(authorization(current, password, true)).first, k_air_challenged);
  const std::string again = nonce_of(send("").second);
  EXPECT_EQ(send(authorization(again, "wrong", false)).first, k_air_challenged);
  const std::string last = nonce_of(send("").second);
  EXPECT_EQ(send(authorization(last, password, false)).first, k_air_ok);
  uint8_t ok = 0;
  e->is_authorised(&ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(send("").first, k_air_ok);  // stays authorised

  // The sink is detached before the collected lines are read, so nothing is added during the loop.
  bd_air::set_air_log_sink(nullptr, nullptr);
  for (const std::string& l : log.lines) {
    EXPECT_EQ(l.find(password), std::string::npos) << l;
    EXPECT_EQ(l.find("Digest"), std::string::npos) << l;
  }
}

// The first three inputs leave no room for a value after the name: an opening quote at the end, a
// comma at once, or the end of the text. Each must give an empty string instead of a range whose
// end lies before its start.
TEST(AirNegotiation, DigestFieldsNeverRunBackwards) {
  EXPECT_EQ(bd_air::digest_field("Digest nonce=\"", "nonce="), "");
  EXPECT_EQ(bd_air::digest_field("nonce=,", "nonce="), "");
  EXPECT_EQ(bd_air::digest_field("nonce=", "nonce="), "");
  // The value stops at the closing quote, so the text after the comma is not taken in.
  EXPECT_EQ(bd_air::digest_field("a nonce=\"x\", b", "nonce="), "x");
  EXPECT_EQ(bd_air::digest_field("response=\"abc\"", "response="), "abc");
}

TEST(AirNegotiation, DateLinesInAsctimeLayout) {
  engine_fixture f;
  wdn::header_map h = {{"MOTHEDS", "POST /x HTTP/1.1"}};
  char reply[4095];
  int n = sizeof reply;
  // Taken before the request, so the time in the reply is the same or slightly later.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(static_cast<air_negotiation*>(f.engine.get())->handle(h, "", 0, reply, &n), 0);
  const std::string text(reply, n);
  const size_t at = text.find("Date: ") + 6;
  const std::string date = text.substr(at, text.find("\r\n", at) - at);
  std::tm utc{};
  gmtime_r(&before, &utc);
  char expect[32];
  asctime_r(&utc, expect);
  // asctime writes 25 characters and a newline is the last of them, which leaves 24.
  ASSERT_EQ(date.size(), 24u);
  // Same layout as asctime (without its newline); the second may have moved on.
  EXPECT_EQ(date.substr(0, 11), std::string(expect, 11));
  // In "Thu Jan  1 00:00:00 1970" characters 0 to 10 are the day and date and 19 to 23 are the
  // space and year. The clock time at 11 to 18 is left out of the comparison.
  EXPECT_EQ(date.substr(19), std::string(expect + 19, 5));
}

// What an engine builds for the reverse channel names the session its sender named: the one
// its own POST /reverse gave, or, for a connection whose reverse channel is another connection,
// the one its requests named.
TEST(AirNegotiation, ReverseRequestsNameTheSendersSession) {
  // A small property list in XML form, used as the body whose arrival makes the engine build a
  // reverse request.
  const std::string slideshow =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>state</key>"
      "<string>playing</string></dict></plist>";
  struct naming_case {
    const char* name;
    // An empty session name means that the request is sent without the session header.
    std::vector<std::pair<std::string, std::string>> before;  // request line, session named
    std::string expected;
  };
  const naming_case cases[] = {
      {"its server-info", {{"GET /server-info HTTP/1.1", "S1"}}, "S1"},
      {"the last request that named one",
       {{"GET /server-info HTTP/1.1", "S1"}, {"GET /server-info HTTP/1.1", "S2"}},
       "S2"},
      {"its own reverse switch",
       {{"GET /server-info HTTP/1.1", "S1"}, {"POST /reverse HTTP/1.1", "R1"}},
       "R1"},
      {"none", {{"GET /server-info HTTP/1.1", ""}}, ""},
  };
  for (const naming_case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_fixture f;
    auto* engine = static_cast<air_negotiation*>(f.engine.get());
    char reply[4095];
    for (const auto& [line, session] : c.before) {
      wdn::header_map h = {{"MOTHEDS", line}};
      if (!session.empty()) h["X-Apple-Session-ID"] = session;
      int n = sizeof reply;
      engine->handle(h, "", 0, reply, &n);
    }
    // This request names no session itself, so the name in the reverse request can only come from
    // the earlier ones.
    wdn::header_map put = {{"MOTHEDS", "PUT /slideshows/1 HTTP/1.1"}};
    int n = sizeof reply;
    ASSERT_EQ(engine->handle(put, slideshow.data(), static_cast<int>(slideshow.size()), reply, &n),
              k_air_reverse_ready);
    const char* request = nullptr;
    int length = 0;
    engine->get_reverse_request(&request, &length);
    // The request is read by pointer and length, not as a terminated string. With no session known
    // the header must still be there, with an empty value.
    EXPECT_NE(std::string(request, length).find("X-Apple-Session-ID: " + c.expected + "\r\n"),
              std::string::npos)
        << std::string(request, length);
  }
}
