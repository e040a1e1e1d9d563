// The screen stream end to end: the test sender sets the stream up, through the test
// session-key module, and its encrypted records reach the player as access units.
#include "airplay/log/air_log.h"
#include "airplay/engine/air_negotiation.h"
#include "airplay/pairing/device_key.h"
#include "airplay/pairing/session_key_module.h"
#include "airplay/testing/engine_owner.h"
#include "airplay/testing/python.h"
#include "airplay/testing/recording_player.h"

#include "tools/air_sender/air_test_sender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

using namespace bd_air;
using namespace bd_air::test;
using bd_sender::air_test_sender;
using bd_sender::record_writer;

namespace {

// The test sender wraps the session key with this one, and the loaded module has to unwrap it
// again.
const uint8_t k_wrap_key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t k_session_key[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
const uint8_t k_iv[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Gives each test a fresh engine with one session, a recording player and the loaded test module.
// The module is a single instance for the whole process, so what a test does to it has to be
// undone in TearDown.
class Mirroring : public ::testing::Test {
 protected:
  void SetUp() override {
    uint8_t seed[32], pk[32];
    ASSERT_TRUE(bd_air::make_device_key(seed, pk, true));
    // Cleared before the module loads, so that a value left in the caller's environment can't bear
    // on the test.
    unsetenv("BEAMDOCK_TEST_WRAP_KEY");
    ASSERT_TRUE(bd_air::session_key_module::instance().load(BD_KEY_MODULE));
    engine.reset(create_air_protocol());
    // The session copies the properties but keeps a bare pointer to the player.
    engine->create_session(&properties, &player);
  }
  void TearDown() override {
    engine->destroy_session();
    // An empty path unloads the module, so the next test starts without it.
    bd_air::session_key_module::instance().load("");
  }

  // Sends one request over a transport of its own and returns its first answer. What carries over
  // between requests therefore lives in the engine, not in the connection. The head may hold
  // further header lines after the request line, and CSeq is fixed at 3, which the expected
  // replies repeat.
  answer request(const std::string& head, const std::vector<uint8_t>& body) {
    engine_owner owner(engine.get());
    wdn::airtune_protocol_transport_t t(&owner);
    feed(t,
         head + "\r\nCSeq: 3\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             std::string(body.begin(), body.end()),
         1000);
    t.close(0);
    // Throws if nothing was answered, so the test fails instead of reading past the end.
    return owner.answers.at(0);
  }

  // Feeds the bytes in pieces of the given size, as a socket might deliver them, and returns the
  // result of the last piece. A negative result on any piece fails the test.
  int feed_records(const std::vector<uint8_t>& bytes, size_t step) {
    int r = 0;
    for (size_t at = 0; at < bytes.size(); at += step) {
      // The last piece may be shorter.
      const size_t n = std::min(step, bytes.size() - at);
      r = engine->on_mirror_data(bytes.data() + at, static_cast<int>(n));
      EXPECT_GE(r, 0);
    }
    return r;
  }

  std::map<std::string, std::string> properties = {{"deviceid", "AA:BB:CC:DD:EE:FF"},
                                                   {"model", "AppleTV2,1"}};
  // Declared before the engine, so it is destroyed after it.
  recording_player player;
  std::unique_ptr<if_air_protocol> engine;
};

// The low five bits of the first byte are the H.264 unit type: 7 for this sequence parameter set,
// 8 for the picture parameter set below.
const std::vector<uint8_t> k_sps = {0x67, 0x42, 0xc0, 0x1e, 0xda};
const std::vector<uint8_t> k_pps = {0x68, 0xce, 0x3c, 0x80};

}  // namespace

TEST_F(Mirroring, PostStreamThenRecords) {
  uint8_t key_data[72];
  ASSERT_TRUE(air_test_sender::key_data(k_wrap_key, k_session_key, key_data));
  const answer a = request("POST /stream HTTP/1.1", air_test_sender::stream_body(key_data, k_iv));
  EXPECT_EQ(a.result, k_air_stream_started);
  EXPECT_EQ(a.reply, "");

  // POST "/stream" keys the stream with the session key and the IV as given.
  record_writer w(k_session_key, k_iv);
  // Codec data comes first; it causes no push of its own but is put in front of the next key
  // frame.
  std::vector<uint8_t> stream = record_writer::codec_data(k_sps, k_pps, 0);
  // 0x65 is a key frame unit and 0x41 an ordinary one.
  const std::vector<uint8_t> idr(77, 0x65), p1(1000, 0x41);
  // Record times are 32.32 fixed point: 1 in the upper half is one second, which arrives as 1000
  // ms.
  const auto v1 = w.video({idr}, uint64_t(1) << 32);
  const auto hb = record_writer::heartbeat();
  const auto v2 = w.video({p1, {0x06, 5}}, uint64_t(2) << 32);
  stream.insert(stream.end(), v1.begin(), v1.end());
  stream.insert(stream.end(), hb.begin(), hb.end());
  stream.insert(stream.end(), v2.begin(), v2.end());
  // Pieces of 13 bytes cut across heads and payloads, so the engine has to put the records
  // together again.
  EXPECT_EQ(feed_records(stream, 13), 0);

  // Four records went in but two come out: codec data and heartbeat are not pushed.
  ASSERT_EQ(player.pushes.size(), 2u);
  const std::vector<uint8_t> sc = {0, 0, 0, 1};
  std::vector<uint8_t> want1 = sc;
  // Each unit gets a four-byte start code: 4+5 for the first set, 4+4 for the second and 4+77 for
  // the frame, 98 bytes in all.
  for (const auto* part : {&k_sps, &sc, &k_pps, &sc, &idr})
    want1.insert(want1.end(), part->begin(), part->end());
  EXPECT_EQ(player.pushes[0].data, want1);
  EXPECT_EQ(player.pushes[0].packet.payload_type, ns_liveplay::k_payload_h264);
  EXPECT_EQ(player.pushes[0].packet.unit_bits, 8u);
  EXPECT_EQ(player.pushes[0].timing.time_ms, 1000u);
  // No parameter sets before an ordinary frame: 4 + 1000 + 4 + 2 = 1010 bytes.
  EXPECT_EQ(player.pushes[1].data.size(), 4 + p1.size() + 4 + 2);
  EXPECT_EQ(player.pushes[1].timing.time_ms, 2000u);
  EXPECT_EQ(std::vector<uint8_t>(player.pushes[1].data.end() - 6, player.pushes[1].data.end()),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x06, 5}));

  // reset_session stops the stream: later bytes are dropped.
  ASSERT_EQ(engine->reset_session(), 0);
  const auto v3 = w.video({idr}, 0);
  // The session still exists, so the data is accepted with 0 rather than refused with -1.
  EXPECT_EQ(feed_records(v3, 1000), 0);
  EXPECT_EQ(player.pushes.size(), 2u);
}

TEST_F(Mirroring, BinarySetupDerivesTheStreamKey) {
  air_test_sender sender;
  uint8_t key_data[72];
  ASSERT_TRUE(air_test_sender::key_data(k_wrap_key, k_session_key, key_data));
  // The expected reply shows which is which: the second is the timing port, the fourth the event
  // port and the fifth the mirror data port.
  air_ports ports{7001, 7002, 7003, 7004, 7005};
  engine->set_ports(&ports);

  // Pair first, so the key is hashed with the shared secret (iOS 13 and later).
  request("POST /pair-setup RTSP/1.0", sender.pair_setup_body());
  const answer v1 = request("POST /pair-verify RTSP/1.0", sender.pair_verify_first_body());
  uint8_t pk[32];
  ASSERT_TRUE(bd_air::device_public_key(pk));
  // The last 96 bytes of the reply are its body.
  ASSERT_TRUE(sender.accept_pair_verify_reply(
      reinterpret_cast<const uint8_t*>(v1.reply.data() + v1.reply.size() - 96), 96, pk));
  ASSERT_EQ(request("POST /pair-verify RTSP/1.0", sender.pair_verify_second_body()).result, 0);

  // Larger than a signed 64-bit number can hold, so the id has to stay unsigned from the property
  // list to the key derivation.
  const uint64_t id = 14695981039346656037u;
  const answer s = request("SETUP rtsp://x/1 RTSP/1.0",
                           air_test_sender::setup_body(id, key_data, k_iv, "iPhone12,1", "17E262"));
  ASSERT_EQ(s.result, k_air_stream_started);
  // Skips the blank line that ends the head; the body starts right behind it.
  const size_t body_at = s.reply.find("\r\n\r\n") + 4;
  EXPECT_EQ(s.reply.substr(0, body_at),
            "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\n"
            "Content-Length: " +
                std::to_string(s.reply.size() - body_at) +
                "\r\nServer: AirTunes/200.54\r\nCSeq: 3\r\n\r\n");
  // The first SETUP after pair-verify carries the event and timing ports.
  const std::string plist = s.reply.substr(body_at);
  // Python's plistlib reads the reply, so the check does not depend on the engine's own property
  // list code.
  EXPECT_EQ(run_python("d = plistlib.loads(IN)\nsys.stdout.write(repr(d))",
                       std::vector<char>(plist.begin(), plist.end())),
            "{'eventPort': 7004, 'streams': [{'dataPort': 7005, 'type': 110}], "
            "'timingPort': 7002}");

  uint8_t key[16], iv[16];
  // The stream is keyed with a key and IV derived from the session key, the stream id and the
  // pairing secret, unlike POST /stream, which takes both as given.
  ASSERT_TRUE(sender.stream_key(k_session_key, id, true, key, iv));
  record_writer w(key, iv);
  const std::vector<uint8_t> nal(300, 0x25);
  const auto rec = w.video({nal, nal}, 0);
  EXPECT_EQ(feed_records(rec, 7), 0);
  ASSERT_EQ(player.pushes.size(), 1u);
  // Two units of 4 + 300 bytes. No codec data was sent, so no parameter sets stand in front.
  EXPECT_EQ(player.pushes[0].data.size(), 608u);
  EXPECT_EQ(player.pushes[0].data[4], 0x25);

  // A second SETUP is not the first any more.
  const answer s2 = request("SETUP rtsp://x/1 RTSP/1.0",
                            air_test_sender::setup_body(0, key_data, k_iv, "iPhone12,1", "17E262"));
  const std::string p2 = s2.reply.substr(s2.reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(run_python("sys.stdout.write(repr(plistlib.loads(IN)))",
                       std::vector<char>(p2.begin(), p2.end())),
            "{'timingPort': 7002}");
}

TEST_F(Mirroring, WithoutKeyModuleTheRequestFails) {
  // Undoes the load done in SetUp.
  bd_air::session_key_module::instance().load("");
  std::vector<std::string> lines;
  bd_air::set_air_log_sink(
      [](bd_air::log_level, const char* line, void* c) {
        static_cast<std::vector<std::string>*>(c)->push_back(line);
      },
      &lines);
  uint8_t key_data[72];
  ASSERT_TRUE(air_test_sender::key_data(k_wrap_key, k_session_key, key_data));
  EXPECT_EQ(request("POST /stream HTTP/1.1", air_test_sender::stream_body(key_data, k_iv)).result,
            k_air_failed);
  // The sink points at the local vector, so it is removed before that goes out of scope.
  bd_air::set_air_log_sink(nullptr, nullptr);
  // The reason is logged exactly once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "no session-key module"), 1);

  // Key data the module does not open, and bodies of the wrong shape, fail too.
  ASSERT_TRUE(bd_air::session_key_module::instance().load(BD_KEY_MODULE));
  // One flipped bit is enough for the key data to be refused.
  key_data[9] ^= 1;
  EXPECT_EQ(request("POST /stream HTTP/1.1", air_test_sender::stream_body(key_data, k_iv)).result,
            k_air_failed);
  EXPECT_EQ(request("POST /stream HTTP/1.1", {1, 2, 3}).result, k_air_failed);
}

TEST_F(Mirroring, InfoAndTeardown) {
  // Two different sizes, so the width of 1280 in the reply shows that the desktop one is reported.
  engine->set_desktop_screen_size(1280, 720);
  engine->set_mobile_screen_size(750, 1334);
  const answer info = request("GET /info RTSP/1.0", {});
  ASSERT_EQ(info.result, k_air_ok);
  const std::string plist = info.reply.substr(info.reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(run_python("d = plistlib.loads(IN)\n"
                       "sys.stdout.write('%s %s %d %d' % (d['deviceID'], d['model'], "
                       "d['displays'][0]['width'], len(d['pk'])))",
                       std::vector<char>(plist.begin(), plist.end())),
            "AA:BB:CC:DD:EE:FF AppleTV2,1 1280 44");

  // 0 until a TEARDOWN names a stream type, then that type, and -1 once there is no session.
  EXPECT_EQ(engine->get_stream_type(), 0);
  const std::string t110 = run_python(
      "sys.stdout.buffer.write(plistlib.dumps({'streams': [{'type': 110}]}, "
      "fmt=plistlib.FMT_BINARY))");
  // The content type travels as a second line of the head.
  const answer td =
      request("TEARDOWN rtsp://x/1 RTSP/1.0\r\nContent-Type: application/x-apple-binary-plist",
              std::vector<uint8_t>(t110.begin(), t110.end()));
  EXPECT_EQ(td.result, k_air_teardown);
  EXPECT_EQ(engine->get_stream_type(), 110);
  // TearDown destroys the session again, which does nothing the second time.
  engine->destroy_session();
  EXPECT_EQ(engine->get_stream_type(), -1);
  EXPECT_EQ(engine->on_mirror_data(k_iv, 16), -1);
  EXPECT_EQ(request("GET /info RTSP/1.0", {}).result, k_air_failed);
}

// Requests on the worker thread and stream data on the media thread meet in one engine.
TEST_F(Mirroring, RequestsAndStreamDataFromTwoThreads) {
  uint8_t key_data[72];
  ASSERT_TRUE(air_test_sender::key_data(k_wrap_key, k_session_key, key_data));
  const auto body = air_test_sender::stream_body(key_data, k_iv);
  ASSERT_EQ(request("POST /stream HTTP/1.1", body).result, k_air_stream_started);
  // The lambda uses the engine by reference, so the thread is joined before the test returns.
  std::thread media([&] {
    record_writer w(k_session_key, k_iv);
    const auto rec = w.video({std::vector<uint8_t>(500, 0x41)}, 0);
    // Results are not checked: whether the stream is keyed at a given moment depends on the other
    // thread.
    for (int i = 0; i < 300; ++i) engine->on_mirror_data(rec.data(), static_cast<int>(rec.size()));
  });
  for (int i = 0; i < 100; ++i) {
    request("POST /stream HTTP/1.1", body);
    engine->reset_session();
    request("OPTIONS * RTSP/1.0", {});
  }
  media.join();
  // Reaching this line is the test: neither a crash nor a deadlock. A thread sanitizer can add its
  // findings to the same run.
  SUCCEED();
}
