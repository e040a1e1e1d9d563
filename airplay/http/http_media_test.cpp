/*
 * Checks the text builders and the playback request parsers against literal expected values. The
 * request texts are compared byte for byte or by their opening lines, and the XML replies are
 * searched for key fragments and then handed to an external xmllint process. The parser tests feed
 * accepted and rejected inputs and look at both the result code and the filled-in fields. Running
 * the XML tests needs a writable /tmp and xmllint on the path.
 */
#include "airplay/http/airplay_texts.h"
#include "airplay/http/playback_requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace bd_air;

namespace {

// xmllint's verdict on a text (no DTD is fetched without --valid).
bool well_formed(const std::string& xml) {
  // A writable array, because mkstemp replaces the XXXXXX in place with the name it chose.
  char path[] = "/tmp/bd-xml-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  // A short write counts as failure, otherwise xmllint would judge a cut-off text.
  const bool written = write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
  close(fd);
  // Zero only when the shell ran and xmllint exited with 0. If xmllint is not installed the status
  // is nonzero, so every well-formedness expectation fails rather than being skipped. The -1
  // stands for a failed write.
  const int status =
      written ? system(("xmllint --noout --nonet " + std::string(path) + " 2>&1").c_str()) : -1;
  // Reached on success and failure alike, so no temporary file stays behind.
  unlink(path);
  return status == 0;
}

TEST(AirplayTexts, EventRequestIsExactAndItsBodyWellFormed) {
  // No host is passed, so the exact comparison below also proves that the Host line is left out
  // completely.
  const std::string request = build_event_request(event_loading, "1BA2-4C5D", 1);
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\r\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n\r\n"
      "<plist version=\"1.0\">\r\n<dict>\r\n"
      "<key>category</key>\r\n<string>video</string>\r\n"
      "<key>sessionID</key>\r\n<integer>1</integer>\r\n"
      "<key>state</key>\r\n<string>loading</string>\r\n"
      "</dict>\r\n</plist>";
  // Content-Length is computed from the expected body, so a change in the layout has to be made in
  // the literal above but not in a number here.
  EXPECT_EQ(request,
            "POST /event HTTP/1.1\r\n"
            "Content-Type: text/x-apple-plist+xml\r\n"
            "X-Apple-Session-ID: 1BA2-4C5D\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(well_formed(body));
  // Finding the text at position 0 pins the Host line directly between the request line and
  // Content-Type.
  const std::string with_host = build_event_request(event_loading, "1BA2-4C5D", 1, "10.0.0.2:7000");
  EXPECT_EQ(with_host.find("POST /event HTTP/1.1\r\nHost: 10.0.0.2:7000\r\nContent-Type: "), 0u);
  // A header value can never break the request into two.
  EXPECT_EQ(build_event_request(event_playing, "a\r\nX-Evil: 1", 2).find("\r\nX-Evil"),
            std::string::npos);
}

TEST(AirplayTexts, AssetRequestIsExact) {
  EXPECT_EQ(build_asset_request("S1"),
            "GET /slideshows/1/assets/1 HTTP/1.1\r\n"
            "Accept: application/x-apple-binary-plist\r\n"
            "Content-Length: 0\r\n"
            "X-Apple-Session-ID: S1\r\n\r\n");
  // With a host, the new line must come second, right after the request line; without one, as
  // above, the Accept header takes that place.
  EXPECT_EQ(build_asset_request("S1", "h:7000")
                .find("GET /slideshows/1/assets/1 HTTP/1.1\r\nHost: h:7000\r\nAccept: "),
            0u);
}

TEST(AirplayTexts, XmlRepliesAreWellFormed) {
  const std::string empty = empty_plist_xml();
  // 38 bytes of XML declaration, 102 of document type and 29 of empty plist element make 169, with
  // no line breaks between them.
  EXPECT_EQ(empty.size(), 169u);
  EXPECT_EQ(empty.find('\n'), std::string::npos);

  const std::string stream = stream_description_xml(1920, 1080);
  EXPECT_NE(stream.find("\t<key>width</key>\n\t<integer>1920</integer>\n"), std::string::npos);
  // %f prints six decimals, which is just enough to keep this value from being rounded to 60.
  EXPECT_NE(stream.find("<real>59.999999</real>"), std::string::npos);

  // The last two bytes are zero and must still be printed, since the text covers the full 8-byte
  // field.
  const uint8_t mac[8] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0, 0};
  EXPECT_EQ(device_id_text(mac), "00:1A:2B:3C:4D:5E:00:00");
  const std::string info = server_info_xml(device_id_text(mac));
  EXPECT_EQ(info.find('\n'), std::string::npos);
  EXPECT_NE(info.find("<key>deviceid</key><string>00:1A:2B:3C:4D:5E:00:00</string>"),
            std::string::npos);
  EXPECT_NE(info.find("<key>features</key><integer>10743</integer>"), std::string::npos);

  // A zero duration means nothing is ready to play; the second call, with 120.5, must flip the
  // same flag.
  const std::string idle = playback_info_xml(0, 0, 0);
  EXPECT_NE(idle.find("<key>readyToPlay</key>\r\n<false/>\r\n"), std::string::npos);
  const std::string playing = playback_info_xml(120.5, 30.25, 1);
  EXPECT_NE(playing.find("<key>duration</key>\r\n<real>120.500000</real>\r\n"), std::string::npos);
  EXPECT_NE(playing.find("<key>position</key>\r\n<real>30.250000</real>\r\n"), std::string::npos);
  EXPECT_NE(playing.find("<key>readyToPlay</key>\r\n<true/>\r\n"), std::string::npos);

  // The text is attached to the expectation so that a failure shows which of the five replies was
  // rejected.
  for (const std::string& xml : {empty, stream, info, idle, playing})
    EXPECT_TRUE(well_formed(xml)) << xml;
  EXPECT_FALSE(well_formed("<plist><dict></plist>"));  // the checker itself works
}

TEST(AirplayTexts, ScrubBodyCountsBothLines) {
  const std::string body = scrub_body(200, 50);
  EXPECT_EQ(body, "duration: 200.000000\r\nposition: 50.000000");
  // 20 characters for the duration line, 2 for the line break and 19 for the position line, which
  // has no break after it.
  EXPECT_EQ(body.size(), 41u);
}

TEST(PlaybackRequests, PlayTextBody) {
  // One row per body; url, start and estimated are compared only when result is 0. The rows cover
  // both line endings, headers in reverse order, a lower-case name with no space after the colon,
  // and a URL whose inner space is kept while its trailing one is dropped. The rejected rows lack
  // a location or a start, have an empty location, or give a start that is not a number.
  struct {
    const char* body;
    int result;
    const char* url;
    double start;
    bool estimated;
  } cases[] = {
      {"Content-Location: http://h/v.mp4\nStart-Position: 0.25\n", 0, "http://h/v.mp4", 0.25,
       false},
      {"Content-Location: http://h/v.mp4\r\nStart-Position: 0\r\n", 0, "http://h/v.mp4", 0, false},
      {"Start-Position: 0.5\r\ncontent-location:http://h/a b \r\n", 0, "http://h/a b", 0.5, false},
      {"Content-Location: http://h/v\nStart-Estimated-Date: 2\n", 0, "http://h/v", 0, true},
      {"Content-Location: http://h/v\n", -1, "", 0, false},
      {"Start-Position: 0.25\n", -1, "", 0, false},
      {"Content-Location: \nStart-Position: 0.25\n", -1, "", 0, false},
      {"Content-Location: http://h/v\nStart-Position: soon\n", -1, "", 0, false},
      {"", -1, "", 0, false},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so no value carries over from the one before.
    play_request play;
    EXPECT_EQ(parse_play_text(c.body, play), c.result) << c.body;
    if (c.result == 0) {
      EXPECT_EQ(play.url, c.url) << c.body;
      EXPECT_DOUBLE_EQ(play.start_position, c.start) << c.body;
      EXPECT_EQ(play.start_is_estimated, c.estimated) << c.body;
    }
  }
}

TEST(PlaybackRequests, PathValuesAndPhotoActions) {
  double v = 0;
  EXPECT_TRUE(number_in_path("/rate?value=0.500000", "value=", v));
  EXPECT_DOUBLE_EQ(v, 0.5);
  EXPECT_TRUE(number_in_path("/scrub?position=30", "position=", v));
  EXPECT_DOUBLE_EQ(v, 30);
  // Two ways to fail: the key is absent, or the text after it is not a number. Neither check looks
  // at v afterwards.
  EXPECT_FALSE(number_in_path("/rate", "value=", v));
  EXPECT_FALSE(number_in_path("/rate?value=fast", "value=", v));

  // An absent header arrives as empty text and selects action 3, whereas an unknown word gives -1.
  EXPECT_EQ(photo_action(""), 3);
  EXPECT_EQ(photo_action("cacheOnly"), 1);
  EXPECT_EQ(photo_action("displayCached"), 2);
  EXPECT_EQ(photo_action("shred"), -1);
}

TEST(PlaybackRequests, SlideshowSettings) {
  const std::string playing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>settings</key><dict><key>slideDuration</key><integer>3</integer>"
      "<key>theme</key><string>Dissolve</string></dict>"
      "<key>state</key><string>PLAYING</string></dict></plist>";
  slideshow_settings s;
  // Passed without its terminator: the parser must not read past the length.
  std::string unterminated = playing + "garbage-after-the-body";
  // ASSERT stops the test here, since the field checks below mean nothing after a failed parse.
  // The length is that of the plist alone, so the garbage lies beyond it.
  ASSERT_EQ(parse_slideshow_settings(unterminated.data(), playing.size(), s), 0);
  EXPECT_TRUE(s.has_duration);
  EXPECT_EQ(s.slide_duration, 3u);
  EXPECT_EQ(s.theme, "Dissolve");
  EXPECT_TRUE(s.playing);

  const std::string paused =
      "<plist version=\"1.0\"><dict><key>state</key><string>paused</string></dict></plist>";
  // Reuses s on purpose: has_duration was true before, so the check below shows that each parse
  // starts from defaults.
  ASSERT_EQ(parse_slideshow_settings(paused.data(), paused.size(), s), 0);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.has_duration);

  // Nothing at all, an unclosed element, a root that is not plist, and bare text; each must give
  // plain -1.
  for (const std::string bad : {"", "<plist>", "<dict/>", "not xml"})
    EXPECT_EQ(parse_slideshow_settings(bad.data(), bad.size(), s), -1) << bad;
  EXPECT_EQ(parse_slideshow_settings(nullptr, 0, s), -1);
}

}  // namespace
