/*
 * Drives the audio session request handlers and the audio packet path against a recording player,
 * checking each call's result, the reply text and what reached the player. Most tests use a
 * fixture that owns a session and the engine fields the handlers take by reference; a request
 * changes that state and later packets are judged by it, so an announcement has to come before
 * audio. Helpers build RTP and sync packets byte by byte, so expected times and sizes can be
 * worked out by hand. The last test sends the same kind of session as framed text through the
 * engine's dispatcher and compares whole replies.
 */
#include "airplay/engine/air_session.h"
#include "airplay/engine/audio_session_requests.h"
#include "airplay/testing/recording_player.h"

#include "tools/key_module/key_wrap_scheme.h"

#include <gtest/gtest.h>
#include "common/platform/util/text_stream.h"
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace bd_air;
using bd_air::test::recording_player;

namespace {

using bytes = std::vector<uint8_t>;

// Reads two digits per byte and stops at the terminator, so an odd last digit is ignored and empty
// text gives no bytes.
bytes hex(const char* text) {
  bytes out;
  for (const char* p = text; p[0] && p[1]; p += 2) {
    unsigned v = 0;
    sscanf(p, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// EVP_EncodeBlock writes four characters for each three bytes begun, then a terminating zero. The
// buffer has one byte more for that zero, and the resize to the returned length cuts it off again:
// 16 bytes need 25 and leave 24 characters.
std::string base64(const bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The rtpmap line names neither rate nor channels, so for this format they have to come from the
// fmtp line. There 96 is the payload type, and the eleven numbers after it are the decoder
// parameters.
const char* alac_sdp =
    "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n"
    "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";

// One engine's worth of the fields the audio requests use, with a session and a recording player.
struct audio_fixture {
  recording_player player;
  // Owned here while the engine fields hold only the raw pointer, so a test can null the engine's
  // pointer without destroying the session.
  std::unique_ptr<air_session> session = std::make_unique<air_session>();
  air_ports ports{7201, 7202, 7203, 7204, 7205};
  uint32_t peer_timing = 0, peer_control = 0;
  bool first_setup = true;
  std::u16string client_name;
  std::string active_remote;
  dmap_metadata metadata;
  // Must stay below the members it binds: it takes the session's pointer and references to the
  // rest. Because those references point into this object, a copied fixture would still change the
  // original's fields.
  audio_engine_fields engine{session.get(), ports,       peer_timing,   peer_control,
                             first_setup,   client_name, active_remote, metadata};
  wdn::header_map headers;
  char reply[4096]{};
  std::string written;

  // The player is attached from the start; tests of a missing player set the observer back to
  // null.
  audio_fixture() { session->observer = &player; }

  // Calls any handler that takes engine, request and output, so lambdas can adapt the handlers
  // that take only the output. The shared headers persist between runs until a test changes or
  // erases them.
  template <typename Handler>
  int run(Handler handler, const std::string& body = {}) {
    wdn::text_stream_t out(reply, sizeof reply);
    // An empty body goes in as a null pointer with length zero, the form body_text() turns into an
    // empty view.
    const air_request request{headers, body.empty() ? nullptr : body.data(), body.size()};
    const int result = handler(engine, request, out);
    // Copied out because the next run writes into the same reply buffer; each run replaces the
    // text rather than adding to it.
    written.assign(out.view());
    return result;
  }

  int announce(const std::string& sdp) { return run(handle_announce, sdp); }

  int packet(const bytes& p) { return handle_audio_packet(*session, p.data(), p.size()); }
};

// Builds a 12-byte big-endian header and appends the payload. The default first byte is RTP
// version 2 with no contributing sources; 0x60 is payload type 96 with the marker clear. The low
// four bits of the first byte count contributing sources, so 0x81 makes the payload's first four
// bytes part of the header.
bytes rtp(uint16_t seq, uint32_t ts, const bytes& payload, uint8_t first = 0x80) {
  bytes p = {first,
             0x60,
             static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq),
             static_cast<uint8_t>(ts >> 24),
             static_cast<uint8_t>(ts >> 16),
             static_cast<uint8_t>(ts >> 8),
             static_cast<uint8_t>(ts),
             0,
             0,
             0,
             1};
  for (uint8_t b : payload) p.push_back(b);
  return p;
}

TEST(AudioAnnounce, AppleLosslessOpensThePlayerWithTheFmtpParameters) {
  audio_fixture f;
  // The name arrives as UTF-8 and is kept as UTF-16: the two-byte letter becomes one unit and the
  // four-byte symbol a surrogate pair.
  f.headers["X-Apple-Client-Name"] = "Zo\xC3\xAB's \xF0\x9F\x8E\xB5";
  EXPECT_EQ(f.announce(alac_sdp), 0);
  EXPECT_EQ(f.written, "\r\n");
  EXPECT_EQ(f.client_name, u"Zo\u00EB's \U0001F3B5");
  EXPECT_TRUE(f.session->announce_seen);
  EXPECT_EQ(f.session->audio_format, 1);
  // The clock rate set here is what later turns RTP timestamps into milliseconds.
  EXPECT_EQ(f.session->timing.clock_rate(), 44100u);
  ASSERT_EQ(f.player.opens.size(), 1u);
  const auto& o = f.player.opens[0];
  EXPECT_EQ(o.kind, 1u);
  EXPECT_EQ(o.alac, 1u);
  EXPECT_EQ(o.channels, 2u);
  EXPECT_EQ(o.sample_rate, 44100u);
  const uint32_t expected[11] = {352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
  // A raw comparison of 44 bytes, so it also holds the player's parameter struct to eleven
  // consecutive 32-bit values in fmtp order, without padding.
  EXPECT_EQ(memcmp(&o.alac_params, expected, sizeof expected), 0);
  EXPECT_TRUE(f.session->audio_ready);  // no key attributes: clear audio

  // The literal is split because b is a hex digit and would otherwise be taken into the \x80
  // escape. One bad byte and three surrogate bytes give four replacement characters, then the cut
  // sequence at the end gives one more.
  f.headers["X-Apple-Client-Name"] =
      "a\xFF\xED\xA0\x80"
      "b\xC3";
  f.announce(alac_sdp);
  // A stray byte, an encoded surrogate (byte by byte) and a cut sequence.
  EXPECT_EQ(f.client_name, u"a\uFFFD\uFFFD\uFFFD\uFFFDb\uFFFD");
  f.headers["X-Apple-Client-Name"] = std::string(300, 'x');
  f.announce(alac_sdp);
  EXPECT_EQ(f.client_name.size(), 256u);
}

// Each case is an SDP body with the result, the format left in the session and what the player was
// opened with. A refusal gives 10, leaves format 100 and never opens the player: an unknown codec,
// too few fmtp numbers, an L16 line without a rate, or no rtpmap at all. The last case has a valid
// L16 line but is still refused as a whole because of its rsaaeskey attribute.
TEST(AudioAnnounce, ResultsByBody) {
  const std::string head = "v=0\r\nm=audio 0 RTP/AVP 96\r\n";
  struct {
    std::string body;
    int result;
    uint8_t format;
    uint32_t channels, rate;
  } cases[] = {
      {head + "a=rtpmap:96 L16/44100/2\r\n", 0, 0, 2, 44100},
      {head + "a=rtpmap:96 mpeg4-generic/48000/1\r\n", 0, 3, 1, 48000},
      {head + "a=rtpmap:96 opus/48000/2\r\n", 10, 100, 0, 0},
      {head + "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16\r\n", 10, 100, 0, 0},
      {head + "a=rtpmap:96 L16\r\n", 10, 100, 0, 0},
      {head, 10, 100, 0, 0},
      {head + "a=rtpmap:96 L16/44100/2\r\na=rsaaeskey:AAAA\r\na=aesiv:AAAA\r\n", 10, 100, 0, 0},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so the format and the recorded opens cannot come from an earlier
    // body.
    audio_fixture f;
    EXPECT_EQ(f.announce(c.body), c.result) << c.body;
    EXPECT_EQ(f.session->audio_format, c.format) << c.body;
    if (c.result == 0) {
      ASSERT_EQ(f.player.opens.size(), 1u) << c.body;
      EXPECT_EQ(f.player.opens[0].alac, 0u);
      EXPECT_EQ(f.player.opens[0].channels, c.channels);
      EXPECT_EQ(f.player.opens[0].sample_rate, c.rate);
    } else {
      EXPECT_TRUE(f.player.opens.empty()) << c.body;
    }
  }

  // The player's own error is passed through as the request's result instead of being turned into
  // 10.
  audio_fixture failing;
  failing.player.open_result = -31;
  EXPECT_EQ(failing.announce(alac_sdp), -31);

  audio_fixture no_player;
  no_player.session->observer = nullptr;
  EXPECT_EQ(no_player.announce(alac_sdp), 10);
  // The format is stored before the player is needed, so it stays set even though the request
  // fails.
  EXPECT_EQ(no_player.session->audio_format, 1);

  audio_fixture no_session;
  no_session.engine.session = nullptr;
  EXPECT_EQ(no_session.announce(alac_sdp), 10);
}

TEST(AudioAnnounce, KeyedStreamTakesItsKeyFromTheModule) {
  // These are process-wide settings and have to be in place before the announcement that needs the
  // key. Removing the second keeps a value inherited from the environment out of the test.
  setenv("BEAMDOCK_KEY_MODULE", BD_KEY_MODULE, 1);
  unsetenv("BEAMDOCK_TEST_WRAP_KEY");
  uint8_t wrap_key[16];
  ASSERT_TRUE(bd_keywrap::wrap_key_from_setting(wrap_key));
  const bytes session_key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  // The wrapped form of the 16-byte session key takes 72 bytes, 96 characters once in base64.
  bytes key_data(72);
  ASSERT_TRUE(bd_keywrap::wrap_session_key(wrap_key, session_key.data(), key_data.data()));
  const bytes iv = hex("000102030405060708090a0b0c0d0e0f");

  audio_fixture f;
  std::string sdp = alac_sdp;
  // Both attributes are appended to the plain announcement: fpaeskey carries the wrapped key,
  // aesiv the initial vector. The key must be unwrapped before audio_ready may become true.
  sdp += "a=fpaeskey:" + base64(key_data) + "\r\na=aesiv:" + base64(iv) + "\r\n";
  EXPECT_EQ(f.announce(sdp), 0);
  ASSERT_TRUE(f.session->audio_ready);
  ASSERT_TRUE(f.session->audio_cipher.ready());

  // NIST SP 800-38A F.2.2 ciphertext, two more blocks and four clear bytes: 100 bytes.
  bytes payload =
      hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
          "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  // 64 + 36 = 100 bytes is six whole cipher blocks (96 bytes) and a rest of four. CBC works on
  // whole blocks only, so that rest is sent and delivered unencrypted.
  for (int i = 0; i < 36; ++i) payload.push_back(static_cast<uint8_t>(0xC0 + i));
  EXPECT_EQ(f.packet(rtp(1, 1000, payload)), 0);
  // The same payload goes in twice under another sequence number. If the cipher's chaining ran on
  // from the first packet, the second one's first block would decrypt differently.
  EXPECT_EQ(f.packet(rtp(2, 1352, payload)), 0);
  ASSERT_EQ(f.player.pushes.size(), 2u);
  const auto& first = f.player.pushes[0].data;
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(bytes(first.begin(), first.begin() + 64),
            hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"));
  EXPECT_EQ(bytes(first.begin() + 96, first.end()), bytes(payload.begin() + 96, payload.end()));
  // There is no known plaintext for the fifth and sixth blocks, so the test only requires that
  // they were changed.
  EXPECT_NE(bytes(first.begin() + 64, first.begin() + 96),
            bytes(payload.begin() + 64, payload.begin() + 96));
  EXPECT_EQ(f.player.pushes[1].data, first);  // the IV is the same for every packet
  EXPECT_EQ(f.player.pushes[0].packet.payload_type, ns_liveplay::k_payload_alac);
  EXPECT_EQ(f.player.pushes[0].timing.time_ms, 0u);  // no sync point yet

  // Key attributes that do not decode: packets are dropped, never passed on in clear.
  audio_fixture bad;
  // The announcement itself still succeeds, unlike one with rsaaeskey; the bad key shows only in
  // audio_ready.
  EXPECT_EQ(
      bad.announce(std::string(alac_sdp) + "a=fpaeskey:AAAA\r\na=aesiv:" + base64(iv) + "\r\n"), 0);
  EXPECT_FALSE(bad.session->audio_ready);
  // A dropped packet returns 0, the same as a successful push, so only the empty push list proves
  // that nothing got through.
  EXPECT_EQ(bad.packet(rtp(1, 1000, payload)), 0);
  EXPECT_TRUE(bad.player.pushes.empty());
}

TEST(AudioPackets, ClearAudioAndItsGuards) {
  audio_fixture f;
  const bytes payload = {1, 2, 3, 4, 5};
  EXPECT_EQ(f.packet(rtp(1, 100, payload)), -1);  // nothing announced yet
  ASSERT_EQ(f.announce("m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n"), 0);
  EXPECT_EQ(f.packet(rtp(7, 100, payload)), 0);
  ASSERT_EQ(f.player.pushes.size(), 1u);
  EXPECT_EQ(f.player.pushes[0].packet.payload_type, ns_liveplay::k_payload_pcm);
  EXPECT_EQ(f.player.pushes[0].packet.unit_bits, 16u);
  EXPECT_EQ(f.player.pushes[0].timing.sequence, 7);
  EXPECT_EQ(f.player.pushes[0].data, payload);

  // One contributing source makes the header 16 bytes long. The four bytes 0, 0, 0, 9 are skipped
  // and only 0xAA, 0xBB count as audio.
  bytes with_csrc = rtp(8, 200, bytes{0, 0, 0, 9, 0xAA, 0xBB}, 0x81);
  EXPECT_EQ(f.packet(with_csrc), 0);
  EXPECT_EQ(f.player.pushes.back().data, (bytes{0xAA, 0xBB}));

  // A complete header without payload is an error (-1), while one byte less is not a whole RTP
  // header and is passed over with 0.
  const bytes header_only = rtp(9, 300, {});
  EXPECT_EQ(f.packet(header_only), -1);
  EXPECT_EQ(f.packet(bytes(header_only.begin(), header_only.begin() + 11)), 0);
  const bytes control = {0x80, 0xD6, 0, 1};  // retransmit reply: not audio
  EXPECT_EQ(f.packet(control), 0);
  // Still two pushes: the plain packet and the one with a contributing source.
  EXPECT_EQ(f.player.pushes.size(), 2u);

  f.player.push_result = -31;
  EXPECT_EQ(f.packet(rtp(10, 400, payload)), -31);
  // Each packet that went nowhere is counted by its cause (and logged from the counts).
  using ns_liveplay::audio_drop;
  EXPECT_EQ(f.session->audio_drops.total(audio_drop::not_ready), 1u);
  EXPECT_EQ(f.session->audio_drops.total(audio_drop::undecodable), 1u);
  // Five calls above ended without an accepted push, yet the total is two, so not every early
  // return counts as a drop.
  EXPECT_EQ(f.session->audio_drops.total(), 2u);
  // A session without a player to push into.
  f.session->observer = nullptr;
  EXPECT_EQ(f.packet(rtp(11, 500, payload)), -1);
  EXPECT_EQ(f.session->audio_drops.total(audio_drop::no_player), 1u);
  EXPECT_EQ(f.session->audio_drops.total(), 3u);
}

// The reply names the receiver's own ports: the first of the fixture's ports as control, the
// second as timing and the third as server port. The sender's 6001 and 6002 go into the peer
// fields and do not appear in the reply; neither does its interleaved option.
TEST(AudioSetup, TextTransportReply) {
  audio_fixture f;
  f.headers["Transport"] =
      "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002";
  EXPECT_EQ(f.run(handle_setup_text), 5);
  EXPECT_EQ(f.written,
            "Session: DEADBEEF\r\n"
            "Transport: RTP/AVP/UDP;unicast;mode=record;server_port=7203;control_port=7201;"
            "timing_port=7202\r\n\r\n");
  EXPECT_EQ(f.peer_control, 6001u);
  EXPECT_EQ(f.peer_timing, 6002u);
  EXPECT_FALSE(f.first_setup);

  // Over TCP the reply gives server port 7100, which is not among the fixture's ports, and names
  // no control or timing port.
  f.headers["Transport"] = "RTP/AVP/TCP;unicast;mode=record";
  EXPECT_EQ(f.run(handle_setup_text), 5);
  EXPECT_EQ(
      f.written,
      "Session: DEADBEEF\r\nTransport: RTP/AVP/TCP;unicast;mode=record;server_port=7100;\r\n\r\n");

  f.headers["Transport"] = "RAW/RAW/UDP";
  EXPECT_EQ(f.run(handle_setup_text), 10);
}

// RECORD, GET_PARAMETER and OPTIONS need only the output, so lambdas fit them to run(). FLUSH
// needs the session, because it hands the player a new position.
TEST(AudioRequests, RecordFlushAndGetParameter) {
  audio_fixture f;
  EXPECT_EQ(f.run([](auto&, auto&, auto& out) { return handle_record(out); }), 0);
  EXPECT_EQ(f.written, "Audio-Latency: 12\r\n\r\n");
  EXPECT_EQ(f.run([](auto&, auto&, auto& out) { return handle_get_parameter(out); }), 0);
  // The length counts the line end: 8 characters of "volume: ", 9 of the number and 2 for CR LF
  // make 19.
  EXPECT_EQ(f.written, "Content-Length: 19\r\n\r\nvolume: -9.375000\r\n");
  EXPECT_EQ(f.run([](auto&, auto&, auto& out) { return handle_options(out); }), 0);
  EXPECT_EQ(f.written,
            "Public: ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, "
            "OPTIONS, GET_PARAMETER, SET_PARAMETER, POST, GET\r\n\r\n");

  // The time is above 2147483647, so it survives only if it is read as an unsigned 32-bit value.
  f.headers["RTP-Info"] = "seq=4660;rtptime=3000000000";
  EXPECT_EQ(f.run(handle_flush), 0);
  EXPECT_EQ(f.written, "\r\n");
  ASSERT_EQ(f.player.positions.size(), 1u);
  EXPECT_EQ(f.player.sets[0].first, ns_liveplay::k_set_rtp_position);
  EXPECT_EQ(f.player.positions[0].sequence, 4660u);
  EXPECT_EQ(f.player.positions[0].rtp_time, 3000000000);

  // A FLUSH with only half the position, or without the header, still succeeds but gives the
  // player nothing, so the count of sets stays at one.
  f.headers["RTP-Info"] = "seq=4661";
  EXPECT_EQ(f.run(handle_flush), 0);
  f.headers.erase("RTP-Info");
  EXPECT_EQ(f.run(handle_flush), 0);
  EXPECT_EQ(f.player.sets.size(), 1u);

  f.session->observer = nullptr;
  f.headers["RTP-Info"] = "seq=1;rtptime=2";
  EXPECT_EQ(f.run(handle_flush), 10);
}

// A sync packet as a sender sends one: the timestamp due now at `unix_ms`, and the next one.
bytes sync_packet(uint32_t rtp_now, uint64_t unix_ms, uint32_t next) {
  bytes p(20, 0);
  p[0] = 0x90;
  p[1] = 0xD4;
  // NTP counts seconds from 1900 and Unix time from 1970; the constant is the difference.
  const uint64_t seconds = unix_ms / 1000 + 2208988800ULL;
  // The added 1 makes up for the division rounding down. For 1 ms the quotient is 4294967, which
  // converts back to just under 1 ms and would truncate to 0; 4294968 converts back to 1.
  const uint64_t fraction = ((unix_ms % 1000) << 32) / 1000 + 1;
  const uint32_t words[4] = {rtp_now, uint32_t(seconds), uint32_t(fraction), next};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) p[size_t(4 + 4 * w + b)] = uint8_t(words[w] >> (24 - 8 * b));
  return p;
}

// After a FLUSH the sender's packets come without a time until a sync packet of what follows
// arrives (one lost, or one still on its way from before the flush, leaves them untimed), and
// the delay it asked for holds on. Timestamps run on across the pause, as PulseAudio's RAOP sink
// sends them: the sync points from before the flush would time the resumed packets as if the
// pause had never been.
TEST(AudioRequests, FlushTimesWhatFollowsByItsOwnSyncPacket) {
  const uint64_t t0 = 1700000000000ULL;
  constexpr uint32_t kResumeAt = 100000 + 44100 * 3;  // 3 s of audio in, where the FLUSH cut
  struct Case {
    const char* name;
    bool stale_sync;   // a sync packet of the old stretch comes after the FLUSH
    bool resume_sync;  // the new stretch's own sync packet comes before its audio
  };
  for (const Case c :
       {Case{"resume sync lost", false, false}, Case{"stale sync, resume sync lost", true, false},
        Case{"stale sync, then the resume sync", true, true}}) {
    SCOPED_TRACE(c.name);
    audio_fixture f;
    ASSERT_EQ(f.announce(alac_sdp), 0);
    // 1 s of delay asked, then audio played 3 s.
    ASSERT_EQ(f.packet(sync_packet(100000 - 44100, t0, 100000)), 0);
    ASSERT_EQ(f.packet(rtp(1, 100000, {1})), 0);
    EXPECT_EQ(f.player.pushes.back().timing.time_ms, t0 + 1000);
    EXPECT_EQ(f.session->timing.latency_ms(), 1000u);
    f.headers["RTP-Info"] = "seq=400;rtptime=" + std::to_string(kResumeAt);
    ASSERT_EQ(f.run(handle_flush), 0);
    ASSERT_EQ(f.player.positions.size(), 1u);
    EXPECT_EQ(f.player.positions[0].sequence, 400u);
    // The pause lasts 5 s.
    if (c.stale_sync) {
      // This lies on the old time line: 144100 is 88200 units after 55900 and due two seconds
      // after t0. Its next timestamp, 188200, is before the 232300 named in the FLUSH.
      ASSERT_EQ(f.packet(sync_packet(kResumeAt - 44100 * 2, t0 + 2000, kResumeAt - 44100)), 0);
    }
    const uint64_t resumed = t0 + 3000 + 5000;
    if (c.resume_sync) {
      // Timestamp 188200 is due at the resume time and the next is 232300, exactly where the FLUSH
      // cut, so this one belongs to the new stretch.
      ASSERT_EQ(f.packet(sync_packet(kResumeAt - 44100, resumed, kResumeAt)), 0);
    }
    ASSERT_EQ(f.packet(rtp(400, kResumeAt, {2})), 0);
    ASSERT_EQ(f.packet(rtp(401, kResumeAt + 352, {3})), 0);
    // The last packet is 352 frames past the resume point, 7.98 ms at 44100 Hz, which gives the 8.
    // Without a fresh sync packet the time stays 0, the mark of an untimed packet.
    EXPECT_EQ(f.player.pushes.back().timing.time_ms, c.resume_sync ? resumed + 1000 + 8 : 0);
    EXPECT_EQ(f.player.pushes.back().timing.latency_ms, 1000u);
    // The next sync packet times what comes after it, whatever came before.
    ASSERT_EQ(f.packet(sync_packet(kResumeAt, resumed + 1000, kResumeAt + 44100)), 0);
    // One second of samples after the sync point at resumed + 1000, hence resumed + 2000 in all
    // three cases.
    ASSERT_EQ(f.packet(rtp(525, kResumeAt + 44100, {4})), 0);
    EXPECT_EQ(f.player.pushes.back().timing.time_ms, resumed + 2000);
  }
}

// The audio ports must queue the sender's delay at its stream's rate as the kernel charges it
// (4,352 bytes for each packet of 352 frames), and no more than 8 MiB whatever a sender names.
TEST(AudioRequests, PortsQueueTheSendersDelayAtTheStreamsRate) {
  struct Case {
    const char* sdp;
    uint32_t asked_ms;  // 0: no sync packet
    uint32_t delay_ms, bytes;
  };
  // Has to outlive the table below, which keeps only a pointer to its text.
  const std::string l16_high = "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/384000/2\r\n";
  // Packets are counted rounding up: 2000 ms at 44100 Hz is 88200 frames, or 250.6 packets of 352,
  // so 251. An announced stream without a sync packet is given 2000 ms, an unannounced one
  // nothing. The last row would need 10910 packets, about 47 MB, and is held to the 8 MiB limit.
  const Case cases[] = {{nullptr, 0, 0, 0},
                        {alac_sdp, 0, 2000, 251 * 4352},
                        {alac_sdp, 1000, 1000, 126 * 4352},
                        {alac_sdp, 10000, 10000, 1253 * 4352},
                        {l16_high.c_str(), 10000, 10000, 8 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdp ? c.sdp : "no announcement");
    audio_fixture f;
    if (c.sdp) {
      ASSERT_EQ(f.announce(c.sdp), 0);
    }
    const uint32_t rate = f.session->timing.clock_rate();
    if (c.asked_ms) {
      const uint32_t units = uint32_t(uint64_t(c.asked_ms) * rate / 1000);
      // The requested delay is expressed as the distance between the packet's two timestamps, in
      // units of the announced rate.
      ASSERT_EQ(f.packet(sync_packet(1000, 1700000000000ULL, 1000 + units)), 0);
    }
    const audio_port_need need = audio_port_need_of(*f.session);
    EXPECT_EQ(need.delay_ms, c.delay_ms);
    EXPECT_EQ(need.bytes, c.bytes);
  }
}

TEST(AudioRequests, SetParameterVolumeArtworkAndMetadata) {
  // The expected values fit 255 * (v + 31) / 31, rounded down: -15.5 gives 127.5 and so 127, -20
  // gives 90. At -144 that would fall below zero, and the player is not told anything.
  const struct {
    const char* body;
    int volume;  // 0: nothing set
  } table[] = {{"volume: -144.000000\r\n", 0},
               {"volume: 0.000000\r\n", 255},
               {"volume: -15.500000\r\n", 127},
               {"volume: -30.000000\r\n", 8},
               {"volume: -20\r\n", 90}};
  for (const auto& row : table) {
    audio_fixture f;
    f.headers["Content-Type"] = "text/parameters";
    f.headers["Active-Remote"] = "1986535575";
    EXPECT_EQ(f.run(handle_set_parameter, row.body), 0);
    EXPECT_EQ(f.written, "\r\n");
    EXPECT_EQ(f.active_remote, "1986535575");
    if (row.volume == 0) {
      EXPECT_TRUE(f.player.sets.empty()) << row.body;
    } else {
      ASSERT_EQ(f.player.sets.size(), 1u) << row.body;
      EXPECT_EQ(f.player.sets[0], std::make_pair(int{ns_liveplay::k_set_volume}, row.volume))
          << row.body;
    }
  }

  audio_fixture f;
  f.headers["Content-Type"] = "text/parameters";
  // A text parameter other than volume is accepted and ignored.
  EXPECT_EQ(f.run(handle_set_parameter, "progress: 1/2/3\r\n"), 0);
  EXPECT_TRUE(f.player.sets.empty());

  f.headers["Content-Type"] = "image/jpeg";
  // Artwork is pushed to the player as data under an asset key, and its result, 15, differs from
  // the 0 of a text parameter.
  EXPECT_EQ(f.run(handle_set_parameter, "\xFF\xD8\xFF\xE0jpeg"), 15);
  ASSERT_EQ(f.player.pushes.size(), 1u);
  EXPECT_EQ(f.player.pushes[0].packet.payload_type, 4096u);
  EXPECT_EQ(f.player.pushes[0].asset_key, "audiophoto");
  EXPECT_EQ(f.player.pushes[0].asset_action, 2u);
  EXPECT_EQ(f.player.pushes[0].data.size(), 8u);

  f.headers["Content-Type"] = "application/x-dmap-tagged";
  // Explicit lengths are needed because the item headers contain zero bytes, where a plain literal
  // would end. The outer item's 0x16 is 22 bytes: 8 + 2 for the title and 8 + 4 for the artist.
  const std::string dmap = std::string("mlit\0\0\0\x16", 8) + std::string("minm\0\0\0\x02", 8) +
                           "Hi" + std::string("asar\0\0\0\x04", 8) + "Band";
  EXPECT_EQ(f.run(handle_set_parameter, dmap), 16);
  EXPECT_EQ(f.metadata.title, "Hi");
  EXPECT_EQ(f.metadata.artist, "Band");
  // Metadata as large as artwork may be is refused unread: its items would take the worker.
  std::string flood = std::string("mlit\0\0\0\0", 8);
  while (flood.size() <= metadata_body_limit) flood += std::string("minm\0\0\0\x01", 8) + "x";
  // The loop adds 9 bytes at a time to the first 8 and stops at 65537, one byte over the limit.
  // Its items carry the title "x", so the unchanged title shows that none was applied.
  EXPECT_EQ(f.run(handle_set_parameter, flood), k_air_failed);
  EXPECT_EQ(f.metadata.title, "Hi");

  f.headers["Content-Type"] = "application/octet-stream";
  EXPECT_EQ(f.run(handle_set_parameter, "x"), 0);

  f.session->observer = nullptr;
  f.headers["Content-Type"] = "text/parameters";
  EXPECT_EQ(f.run(handle_set_parameter, "volume: -10\r\n"), 10);
}

}  // namespace

#include "airplay/engine/air_negotiation.h"
#include "airplay/testing/engine_owner.h"

namespace {

// The audio session through the engine's dispatcher and the AirTunes framing, as a sender sends it.
TEST(AudioSessionEngine, FramedSessionWithExactReplies) {
  // Declared before the engine so that it is destroyed after it; the session keeps a pointer to
  // this player.
  recording_player player;
  air_negotiation engine;
  engine.create_session(nullptr, &player);
  engine.set_authorised(1);
  const air_ports ports{7201, 7202, 7203, 7204, 7205};
  // Ports and authorisation are set before any bytes are fed, since the SETUP reply in the stream
  // already names these ports.
  engine.set_ports(&ports);
  bd_air::test::engine_owner owner(&engine);
  wdn::airtune_protocol_transport_t transport(&owner);

  const std::string sdp = alac_sdp;
  // The outer length 0x1A is 26 bytes: 8 + 2 for the title and 8 + 8 for the album.
  const std::string dmap = std::string("mlit\0\0\0\x1A", 8) + std::string("minm\0\0\0\x02", 8) +
                           "Hi" + std::string("asal\0\0\0\x08", 8) + "An album";
  // Five requests run together without separators. The Content-Length values are computed from the
  // bodies because a wrong one would shift the start of the next request; SETUP, RECORD and
  // GET_PARAMETER have no body and end at their blank line.
  const std::string wire =
      "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Type: "
      "application/sdp\r\nContent-Length: " +
      std::to_string(sdp.size()) + "\r\n\r\n" + sdp +
      "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\nTransport: "
      "RTP/AVP/UDP;unicast;mode=record;control_port=6001;"
      "timing_port=6002\r\n\r\n"
      "RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 4\r\n\r\n"
      "GET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 5\r\n\r\n"
      "SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 6\r\nContent-Type: "
      "application/x-dmap-tagged\r\n"
      "Content-Length: " +
      std::to_string(dmap.size()) + "\r\n\r\n" + dmap;
  bd_air::test::feed(transport, wire, 7);
  transport.close(0);

  // The start shared by four of the replies, up to the CSeq value. The GET_PARAMETER reply is
  // written out in full because it has a Content-Type line in place of Audio-Jack-Status.
  const std::string block =
      "RTSP/1.0 200 OK\r\nAudio-Jack-Status: connected; type=analog\r\nCSeq: ";
  // Each entry pairs the handler's result with the exact reply, in request order: 5 for the SETUP,
  // 16 for the metadata and 0 for the others.
  const std::vector<bd_air::test::answer> expected = {
      {0, block + "2\r\nServer: AirTunes/200.54\r\n\r\n"},
      {5, block + "3\r\nServer: AirTunes/200.54\r\nSession: DEADBEEF\r\nTransport: "
                  "RTP/AVP/UDP;unicast;mode=record;"
                  "server_port=7203;control_port=7201;timing_port=7202\r\n\r\n"},
      {0, block + "4\r\nServer: AirTunes/200.54\r\nAudio-Latency: 12\r\n\r\n"},
      {0,
       "RTSP/1.0 200 OK\r\nContent-Type: text/parameters\r\nCSeq: 5\r\nServer: AirTunes/200.54\r\n"
       "Content-Length: 19\r\n\r\nvolume: -9.375000\r\n"},
      {16, block + "6\r\nServer: AirTunes/200.54\r\n\r\n"},
  };
  EXPECT_EQ(owner.answers, expected);
  EXPECT_EQ(engine.get_title(), "Hi");
  EXPECT_EQ(engine.get_album(), "An album");

  // Clear ALAC: the packet's payload goes to the player as it came.
  const bytes packet = rtp(3, 352, {9, 8, 7});
  EXPECT_EQ(engine.on_audio_packet(packet.data(), static_cast<int>(packet.size())), 0);
  ASSERT_EQ(player.pushes.size(), 1u);
  EXPECT_EQ(player.pushes[0].data, (bytes{9, 8, 7}));
  // The engine outlives its session, and the same packet that was just played is now refused with
  // -1.
  engine.destroy_session();
  EXPECT_EQ(engine.on_audio_packet(packet.data(), static_cast<int>(packet.size())), -1);
}

}  // namespace
