/*
 * Runs the playback handlers against a recording player and compares replies, result codes, player
 * calls and the prepared reverse-channel request. Each fixture owns a session, the strings and
 * buffers the engine fields refer to, and the last reply with its dates masked. Tests set headers,
 * call a handler through the fixture's run method, then look at what was written and recorded.
 * Headers and engine state last from one run to the next in the same fixture, so the order of
 * calls within a test matters. Result codes are compared as plain numbers.
 */
#include "airplay/engine/air_session.h"
#include "airplay/http/airplay_texts.h"
#include "airplay/engine/http_playback_requests.h"
#include "airplay/testing/recording_player.h"

#include <gtest/gtest.h>
#include "common/platform/util/text_stream.h"
#include <plist/plist.h>

#include <cstdlib>
#include <functional>
#include <memory>

using namespace bd_air;
using bd_air::test::recording_player;

namespace {

// Replaces the time in "Date: " lines with a fixed mark, after checking its layout.
std::string without_date(std::string text) {
  // The search resumes one character after the last match, so it moves on even though the
  // replacement changes the text's length.
  for (size_t at = text.find("Date: "); at != std::string::npos; at = text.find("Date: ", at + 1)) {
    const size_t end = text.find("\r\n", at);
    // Skips the six characters of "Date: " and stops before the CR LF.
    const std::string value = text.substr(at + 6, end - at - 6);
    // "Sat Dec 12 18:00:00 2026": weekday, month, day in two places, time, year.
    EXPECT_EQ(value.size(), 24u) << value;
    // In the sample above, index 3 is the space after the weekday, 7 the one after the month and
    // 13 the first colon of the time.
    EXPECT_EQ(value[3], ' ');
    EXPECT_EQ(value[7], ' ');
    EXPECT_EQ(value[13], ':');
    text.replace(at + 6, end - at - 6, "<now>");
  }
  return text;
}

// The engine fields hold references and pointers to the members declared before them, so those
// must come first, and a copied fixture would still refer to the original's strings and buffers.
struct playback_fixture {
  recording_player player;
  std::unique_ptr<air_session> session = std::make_unique<air_session>();
  std::string info_id, reverse_id = "REV-1", reverse_host;
  char reverse_buffer[reverse_request_capacity]{};
  int reverse_length = 0;
  bool loading_reported = false;
  // The photo owner and the named session id are not listed and take their defaults, 0 and null.
  // Event session 1 and a 1280 by 720 screen are the values later expectations use.
  playback_engine_fields engine{
      session.get(),  false,          info_id,          reverse_id, reverse_host, 1,
      reverse_buffer, reverse_length, loading_reported, 1280,       720};

  // Goes by the stored length, since the buffer need not end in a zero.
  std::string reverse_request() const {
    return std::string(reverse_buffer, static_cast<size_t>(reverse_length));
  }
  // Kept between runs: a header set for one request is also sent with the next unless the test
  // changes it.
  wdn::header_map headers;
  char reply[4096]{};
  std::string written;

  // Connects the player, so tests for the missing-observer case have to set this pointer back to
  // null.
  playback_fixture() { session->observer = &player; }

  // Each run starts a new stream on the same buffer, so the written text holds just that handler's
  // reply. An empty body is passed as a null pointer with length 0.
  int run(const std::function<int(wdn::text_stream_t&, const air_request&)>& handler,
          const std::string& body = {}) {
    wdn::text_stream_t out(reply, sizeof reply);
    const air_request request{headers, body.empty() ? nullptr : body.data(), body.size()};
    const int result = handler(out, request);
    written = without_date(std::string(out.view()));
    return result;
  }
};

// The binary form of a property list, which is freed.
std::string binary_plist(plist_t root) {
  // The library allocates the output, which is copied with its explicit size because binary lists
  // contain zero bytes, then freed.
  char* bin = nullptr;
  uint32_t size = 0;
  plist_to_bin(root, &bin, &size);
  std::string out(bin, size);
  free(bin);
  // The tree is consumed, so a caller must not use the root or its items afterwards.
  plist_free(root);
  return out;
}

// Matches the reply after without_date has replaced the time with the mark.
const std::string http_200_empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <now>\r\n\r\n";

TEST(PlaybackRequests, RateVolumeStopAndScrub) {
  // The rows sit on both sides of the 0.5 threshold: 0.5 and 1 send command 3, 0.4999 sends 2. A
  // path without a value still gets the 200 reply but no command.
  struct {
    const char* path;
    int command;  // 0: nothing sent
  } rates[] = {
      {"/rate?value=0.500000", 3}, {"/rate?value=0.4999", 2}, {"/rate?value=1", 3}, {"/rate", 0}};
  for (const auto& r : rates) {
    // A new fixture for each row keeps the recorded commands from adding up.
    playback_fixture f;
    EXPECT_EQ(f.run([&](auto& out, auto&) { return handle_post_rate(f.engine, r.path, out); }), 0);
    EXPECT_EQ(f.written, http_200_empty);
    if (r.command == 0) {
      EXPECT_TRUE(f.player.controls.empty());
    } else {
      ASSERT_EQ(f.player.controls.size(), 1u) << r.path;
      EXPECT_EQ(f.player.controls[0].first, r.command) << r.path;
    }
  }

  playback_fixture f;
  EXPECT_EQ(f.run([&](auto& out, auto&) {
    return handle_post_volume(f.engine, "/volume?value=0.5", out);
  }),
            0);
  ASSERT_EQ(f.player.sets.size(), 1u);
  // 0.5 times 100 is 50.
  EXPECT_EQ(f.player.sets[0], std::make_pair(int{ns_liveplay::k_set_volume}, 50));

  // With a duration of 0 the handler cannot work out a fraction, so it asks for the duration and
  // stops there.
  f.player.duration = 0;
  EXPECT_EQ(f.run([&](auto& out, auto&) {
    return handle_post_scrub(f.engine, "/scrub?position=30", out);
  }),
            0);
  EXPECT_EQ(f.written, http_200_empty);
  // The one query belongs to this scrub, since the volume request before it made none.
  EXPECT_EQ(f.player.queries.size(), 1u);  // the duration query, no seek
  EXPECT_TRUE(f.player.controls.empty());
  f.player.duration = 120;
  EXPECT_EQ(f.run([&](auto& out, auto&) {
    return handle_post_scrub(f.engine, "/scrub?position=30", out);
  }),
            0);
  ASSERT_EQ(f.player.controls.size(), 1u);
  EXPECT_EQ(f.player.controls[0].first, ns_liveplay::k_control_seek);
  // 30 of 120 seconds is a fraction of 0.25.
  EXPECT_DOUBLE_EQ(f.player.controls[0].second, 0.25);

  // 14 is the result of a stop, distinct from the 0 of a plain answered request.
  EXPECT_EQ(f.run([&](auto& out, auto&) { return handle_post_stop(f.engine, out); }), 14);
  EXPECT_EQ(f.player.controls.back().first, ns_liveplay::k_control_stop);

  // Each of the four requests below would reach the player, so without an observer they all return
  // 10.
  f.session->observer = nullptr;
  EXPECT_EQ(
      f.run([&](auto& out, auto&) { return handle_post_rate(f.engine, "/rate?value=1", out); }),
      10);
  EXPECT_EQ(
      f.run([&](auto& out, auto&) { return handle_post_volume(f.engine, "/volume?value=1", out); }),
      10);
  EXPECT_EQ(f.run([&](auto& out, auto&) { return handle_post_stop(f.engine, out); }), 10);
  EXPECT_EQ(f.run([&](auto& out, auto&) {
    return handle_post_scrub(f.engine, "/scrub?position=1", out);
  }),
            10);
}

TEST(PlaybackRequests, GetScrubAndPlaybackInfo) {
  playback_fixture f;
  // The player reports its position as a share, so 0.25 of 200 gives second 50. The body is 22
  // bytes for the first line with its CR LF plus 19 for the second, the 41 expected below.
  f.player.duration = 200;
  f.player.position = 0.25;
  EXPECT_EQ(f.run([&](auto& out, auto&) { return handle_get_scrub(f.engine, out); }), 0);
  EXPECT_EQ(f.written,
            "HTTP/1.1 200 OK\r\nContent-Type: text/parameters\r\nDate: <now>\r\nContent-Length: "
            "41\r\n\r\n"
            "duration: 200.000000\r\nposition: 50.000000");

  // A new player and an unset loading flag: the first poll is answered and also prepares the
  // "loading" event, hence result 2.
  playback_fixture idle;
  EXPECT_EQ(idle.run([&](auto& out, auto&) { return handle_get_playback_info(idle.engine, out); }),
            2);
  EXPECT_NE(idle.written.find("<key>readyToPlay</key>\r\n<false/>"), std::string::npos);
  EXPECT_EQ(idle.written.find("HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nDate: "
                              "<now>\r\nContent-Length: "),
            0u);
  EXPECT_NE(idle.reverse_request().find("<string>loading</string>"), std::string::npos);
  // The id comes from the fixture's reverse id, which is preferred whenever it is not empty.
  EXPECT_NE(idle.reverse_request().find("X-Apple-Session-ID: REV-1\r\n"), std::string::npos);
  EXPECT_EQ(idle.player.queries.back(), ns_liveplay::k_query_value);
  // Polled again: answered, but no second "loading" event.
  idle.reverse_length = 0;
  EXPECT_EQ(idle.run([&](auto& out, auto&) { return handle_get_playback_info(idle.engine, out); }),
            0);
  // The length was set to 0 before the second poll, so a rebuilt request would show here.
  EXPECT_EQ(idle.reverse_length, 0);

  idle.session->observer = nullptr;
  EXPECT_EQ(idle.run([&](auto& out, auto&) { return handle_get_scrub(idle.engine, out); }), 10);
  EXPECT_EQ(idle.run([&](auto& out, auto&) { return handle_get_playback_info(idle.engine, out); }),
            10);
}

TEST(PlaybackRequests, PlayPushesTheNoteAndPreparesLoading) {
  playback_fixture f;
  // The fixture's reverse host starts empty, so the play request's own Host has to end up in the
  // event checked below.
  f.headers["Host"] = "10.0.0.9:7000";
  EXPECT_EQ(f.run([&](auto& out, auto& r) { return handle_post_play(f.engine, r, out); },
                  "Content-Location: http://192.168.1.2:7001/movie.mp4\nStart-Position: 0.25\n"),
            13);
  EXPECT_EQ(f.written, http_200_empty);
  ASSERT_EQ(f.player.pushes.size(), 1u);
  const auto& note = f.player.pushes[0];
  // 4097 is the payload type of the play note; photos arrive as 4096.
  EXPECT_EQ(note.packet.payload_type, 4097u);
  EXPECT_EQ(std::string(note.data.begin(), note.data.end()), "http://192.168.1.2:7001/movie.mp4");
  EXPECT_DOUBLE_EQ(note.packet.start_position, 0.25);
  // Compares with a request built from the same parts: the fixture's reverse id, event session 1
  // and the Host taken from this request.
  EXPECT_EQ(f.reverse_request(), build_event_request(event_loading, "REV-1", 1, "10.0.0.9:7000"));

  // Playback-info after play keeps quiet.
  EXPECT_EQ(f.run([&](auto& out, auto&) { return handle_get_playback_info(f.engine, out); }), 0);

  // The first body names a URL but gives an estimated date, the second has a position without a
  // URL, and the empty one reaches the handler as a null pointer. None of them may push anything
  // to the player.
  for (const char* bad :
       {"Content-Location: http://h/v\nStart-Estimated-Date: 1\n", "Start-Position: 0\n", ""}) {
    playback_fixture g;
    EXPECT_EQ(g.run([&](auto& out, auto& r) { return handle_post_play(g.engine, r, out); }, bad),
              10)
        << bad;
    EXPECT_TRUE(g.player.pushes.empty());
  }

  // Binary form: host and path make the URL.
  plist_t root = plist_new_dict();
  // The dictionary takes over the nodes put into it, so binary_plist frees them along with the
  // root.
  plist_dict_set_item(root, "host", plist_new_string("h.local"));
  plist_dict_set_item(root, "path", plist_new_string("/a.mov"));
  plist_dict_set_item(root, "Start-Position", plist_new_real(0.5));
  const std::string body = binary_plist(root);
  playback_fixture b;
  EXPECT_EQ(b.run([&](auto& out, auto& r) { return handle_post_play(b.engine, r, out); }, body),
            13);
  // The two parts are joined unchanged, so the slash between them is the path's own.
  EXPECT_EQ(b.session->url, "http://h.local/a.mov");
  EXPECT_DOUBLE_EQ(b.session->start_position, 0.5);
}

TEST(PlaybackRequests, PlayBodyWithNulInsideItsTextsIsServed) {
  // A UTF-16 string carrying U+0000 is refused as text, never a crash.
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "host", plist_new_string("h.local"));
  // The non-ASCII letter makes the library store this string as UTF-16, two bytes a character,
  // high byte first.
  plist_dict_set_item(root, "path", plist_new_string("/\xc3\xa9.mov"));
  std::string body = binary_plist(root);
  // Finds "/" and the accented letter as the bytes 00 2F 00 E9. The length is given because the
  // pattern itself contains zeros.
  const size_t at = body.find(std::string("\0/\0\xe9", 4));
  ASSERT_NE(at, std::string::npos);
  // Turns 00 E9 into 00 00, a zero character inside the text. The size does not change, so the
  // list's offsets still fit.
  body[at + 3] = '\0';
  playback_fixture b;
  b.run([&](auto& out, auto& r) { return handle_post_play(b.engine, r, out); }, body);
  // The refused path reads as empty, and no URL is made from a host alone. The result code is left
  // unchecked, as the point is that the call returns and the URL stays unset.
  EXPECT_TRUE(b.session->url.empty());
}

TEST(PlaybackRequests, Photos) {
  // A displayCached of a key this sender's session has not cached shows nothing: the sender is
  // told so (412), never 200, and sends the picture itself.
  const std::string not_cached =
      "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nDate: <now>\r\n\r\n";
  // Four body bytes reach the player when the picture is to be stored or shown directly, and none
  // for "displayCached", although each row sends "JPEG". Results are 12 for a picture shown and 0
  // for one only cached or answered with 412.
  struct {
    const char* action;
    int player_answer;
    int result;
    size_t bytes;
    uint32_t asset_action;
    const std::string& written;
  } cases[] = {{"", 0, 12, 4, 3, http_200_empty},
               {"cacheOnly", 0, 0, 4, 1, http_200_empty},
               {"displayCached", 0, 12, 0, 2, http_200_empty},
               {"displayCached", ns_liveplay::k_err_not_cached, 0, 0, 2, not_cached}};
  for (const auto& c : cases) {
    playback_fixture f;
    f.player.push_result = c.player_answer;
    f.engine.photo_owner = 7;
    f.headers["X-Apple-AssetKey"] = "F1A7";
    // The first row sends no action header at all, which gives action 3.
    if (*c.action) f.headers["X-Apple-AssetAction"] = c.action;
    EXPECT_EQ(f.run([&](auto& out, auto& r) { return handle_put_photo(f.engine, r, out); }, "JPEG"),
              c.result);
    EXPECT_EQ(f.written, c.written);
    ASSERT_EQ(f.player.pushes.size(), 1u);
    EXPECT_EQ(f.player.pushes[0].packet.payload_type, 4096u);
    EXPECT_EQ(f.player.pushes[0].data.size(), c.bytes) << c.action;
    EXPECT_EQ(f.player.pushes[0].asset_key, "F1A7");
    EXPECT_EQ(f.player.pushes[0].asset_action, c.asset_action);
    EXPECT_EQ(f.player.pushes[0].asset_owner, 7u) << "the cache is the session's";
  }

  playback_fixture unknown;
  unknown.headers["X-Apple-AssetAction"] = "shred";
  // An unknown action returns 9 before anything is written, so the reply stays empty.
  EXPECT_EQ(
      unknown.run([&](auto& out, auto& r) { return handle_put_photo(unknown.engine, r, out); },
                  "JPEG"),
      9);
  EXPECT_EQ(unknown.written, "");

  playback_fixture locked;
  // The 403 comes with result 12, the same as for a picture shown, so the check on the pushes is
  // what proves that nothing reached the player.
  locked.engine.authorisation_required = true;
  EXPECT_EQ(locked.run([&](auto& out, auto& r) { return handle_put_photo(locked.engine, r, out); },
                       "JPEG"),
            12);
  EXPECT_EQ(locked.written, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nDate: <now>\r\n\r\n");
  EXPECT_TRUE(locked.player.pushes.empty());

  playback_fixture huge;
  const wdn::header_map none;
  // The body claims one byte over the limit but points to a single character, so the handler must
  // refuse by length before it reads any of it. The request is built by hand because the fixture's
  // run method takes the length from a real string.
  const air_request too_big{none, "x", photo_body_limit + 1};
  char buffer[256];
  wdn::text_stream_t out(buffer, sizeof buffer);
  EXPECT_EQ(handle_put_photo(huge.engine, too_big, out), 10);
  EXPECT_TRUE(huge.player.pushes.empty());
}

TEST(PlaybackRequests, SlideshowsAndReverseReplies) {
  // Left open after the state's tag, so each request below adds its own state and closes the list.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>settings</key>"
      "<dict><key>slideDuration</key><integer>5</integer><key>theme</key><string>Classic</string>"
      "</dict><key>state</key><string>";
  playback_fixture f;
  // A paused slideshow still has its duration and theme stored, but no asset request is prepared.
  EXPECT_EQ(f.run([&](auto& out, auto& r) { return handle_put_slideshows(f.engine, r, out); },
                  head + "paused</string></dict></plist>"),
            0);
  EXPECT_EQ(f.written,
            "HTTP/1.1 200 OK\r\nContent-Length: 169\r\nDate: <now>\r\n\r\n" + empty_plist_xml());
  EXPECT_EQ(f.reverse_length, 0);
  EXPECT_EQ(f.session->slideshow_duration, 5u);
  EXPECT_EQ(f.session->theme, "Classic");

  // The same settings in the playing state return 2, with the first asset request in the buffer.
  EXPECT_EQ(f.run([&](auto& out, auto& r) { return handle_put_slideshows(f.engine, r, out); },
                  head + "playing</string></dict></plist>"),
            2);
  // No Host header is set in this test, so the expected request is built without one.
  EXPECT_EQ(f.reverse_request(), build_asset_request("REV-1"));

  // The sender's replies on the reverse channel.
  f.reverse_length = 0;
  // A length of "0" is a reply without an asset: result 6, and no next request.
  f.headers["Content-Length"] = "0";
  EXPECT_EQ(f.run([&](auto&, auto& r) { return handle_reverse_reply(f.engine, r); }), 6);
  EXPECT_EQ(f.reverse_length, 0);

  plist_t root = plist_new_dict();
  // Two raw bytes and three letters make the 5 bytes expected in the session.
  plist_dict_set_item(root, "data", plist_new_data("\xFF\xD8pic", 5));
  plist_t info = plist_new_dict();
  plist_dict_set_item(info, "id", plist_new_uint(77));
  // The id sits in the inner dictionary, which the root owns from here on.
  plist_dict_set_item(root, "info", info);
  const std::string asset = binary_plist(root);
  f.headers["Content-Length"] = std::to_string(asset.size());
  // A reply with content returns 1, stores both items and leaves the request for the next picture
  // in the buffer.
  EXPECT_EQ(f.run([&](auto&, auto& r) { return handle_reverse_reply(f.engine, r); }, asset), 1);
  EXPECT_EQ(f.session->asset.size(), 5u);
  EXPECT_EQ(f.session->asset_id, 77u);
  EXPECT_EQ(f.reverse_request(), build_asset_request("REV-1"));
}

TEST(PlaybackRequests, DescriptionsAndChannelSetUp) {
  playback_fixture f;
  f.headers["X-Apple-Session-ID"] = "SID-9";
  f.headers["Host"] = "127.0.0.1:7000";
  // These headers replace the fixture's "REV-1" and its empty host, and stay set for the requests
  // that follow.
  EXPECT_EQ(f.run([&](auto& out, auto& r) { return handle_post_reverse(f.engine, r, out); }), 11);
  EXPECT_EQ(f.written,
            "HTTP/1.1 101 Switching Protocols\r\nDate: <now>\r\nUpgrade: PTTH/1.0\r\nConnection: "
            "Upgrade\r\n\r\n");
  EXPECT_EQ(f.reverse_id, "SID-9");
  EXPECT_EQ(f.reverse_host, "127.0.0.1:7000");

  EXPECT_EQ(f.run([&](auto& out, auto& r) { return handle_get_server_info(f.engine, r, out); }), 0);
  EXPECT_EQ(f.info_id, "SID-9");
  // The session has no "deviceid", so the handler falls back to the adaptor. Calling the same
  // function here keeps the expectation true on any machine, even one without an adaptor.
  const std::string body = server_info_xml(first_adaptor_device_id());
  EXPECT_EQ(f.written,
            "HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nDate: <now>\r\n\r\n" + body);

  // This reply carries no date line, unlike the server-info reply above.
  EXPECT_EQ(f.run([&](auto& out, auto&) { return handle_get_stream_xml(f.engine, out); }), 0);
  EXPECT_EQ(f.written,
            "HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: " +
                std::to_string(stream_description_xml(1280, 720).size()) + "\r\n\r\n" +
                stream_description_xml(1280, 720));
  EXPECT_TRUE(f.session->announce_seen);

  // The feedback reply must repeat this number.
  f.headers["CSeq"] = "4";
  EXPECT_EQ(f.run([&](auto& out, auto& r) { return handle_post_feedback(r, out); }), 0);
  EXPECT_EQ(f.written,
            "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: 0\r\nServer: AirTunes/200.54\r\n\r\n");

  // Only the engine's pointer is cleared; the fixture still owns the session. With no session the
  // description request fails with 10.
  f.engine.session = nullptr;
  EXPECT_EQ(f.run([&](auto& out, auto&) { return handle_get_stream_xml(f.engine, out); }), 10);
}

}  // namespace
