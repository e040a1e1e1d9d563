/*
 * Runs ParseSdp over a table of short SDP texts, comparing every field of the accepted ones and
 * requiring a message for the refused ones, then tries a cut text and a null one.
 */
#include "tools/rtp_recv/sdp_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace bd_rtp_recv {
namespace {

// What FFmpeg's RTP muxer writes for an H.264 stream.
constexpr char kFfmpegH264[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "a=tool:libavformat 59.27.100\r\nm=video 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAHqtAoD2QAA==,aM4xsg==\r\n";

TEST(SdpReader, Streams) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // The defaults serve the refused cases, whose fields are never compared.
    SdpCodec codec = SdpCodec::kUnknown;
    uint16_t port = 0;
    uint8_t pt = 0;
    const char* address = "";
  } cases[] = {
      {"FFmpeg H.264", kFfmpegH264, true, SdpCodec::kH264, 5004, 96, "127.0.0.1"},
      {"static H.263, media-level address",
       "v=0\nc=IN IP4 10.0.0.1\nm=audio 4000 RTP/AVP 0\nm=video 6000 RTP/AVP 34\n"
       "c=IN IP4 127.0.0.2/127\n",
       true, SdpCodec::kH263, 6000, 34, "127.0.0.2"},
      {"dynamic H263", "m=video 6002 RTP/AVP 97\na=rtpmap:97 H263/90000\n", true, SdpCodec::kH263,
       6002, 97, ""},
      {"RFC 4629 H.263 is not read", "m=video 6002 RTP/AVP 97\na=rtpmap:97 H263-1998/90000\n",
       false},
      {"no video", "v=0\nm=audio 4000 RTP/AVP 0\n", false},
      {"port 0", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n", false},
      {"port too big", "m=video 65536 RTP/AVP 96\na=rtpmap:96 H264/90000\n", false},
      {"payload type 128", "m=video 5004 RTP/AVP 128\na=rtpmap:128 H264/90000\n", false},
      {"not RTP/AVP", "m=video 5004 RTP/SAVP 96\na=rtpmap:96 H264/90000\n", false},
      {"no encoding", "m=video 5004 RTP/AVP 96\n", false},
      {"rtpmap of another type", "m=video 5004 RTP/AVP 96\na=rtpmap:97 H264/90000\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdpVideoStream s;
    std::string error;
    // ASSERT ends the whole test at the first wrong verdict; the trace names the case.
    ASSERT_EQ(ParseSdp(c.text.data(), c.text.size(), &s, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      // The fields mean nothing after a refusal, so they aren't checked.
      continue;
    }
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.payload_type, c.pt);
    EXPECT_EQ(s.address, c.address);
  }
  // A cut text reads what it holds.
  SdpVideoStream s;
  // The first 60 bytes end right after the address of the "c=" line, before any "m=" line, so
  // there is no video stream. The null error pointer checks that the message is optional.
  EXPECT_FALSE(ParseSdp(kFfmpegH264, 60, &s, nullptr));
  // Null text is refused before the length is used, so the 10 is never read through.
  EXPECT_FALSE(ParseSdp(nullptr, 10, &s, nullptr));
}

}  // namespace
}  // namespace bd_rtp_recv
