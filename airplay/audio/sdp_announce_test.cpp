/*
 * Runs whole SDP bodies through the announce parser and checks the result code together with the
 * record it fills. A helper supplies the fixed session lines, so each case states only its own
 * attribute lines. Separate tests cover the codecs and refusals, the key attributes, and the
 * base64 and attribute helpers on their own.
 */
#include "airplay/audio/sdp_announce.h"

#include <gtest/gtest.h>

using namespace bd_air;

namespace {

// The session lines hold none of the attributes the parser looks for, so what it finds comes from
// `media_lines`.
std::string sdp_with(const std::string& media_lines) {
  return "v=0\r\no=iTunes 3413821438 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 "
         "0\r\n"
         "m=audio 0 RTP/AVP 96\r\n" +
         media_lines;
}

TEST(SdpAnnounce, AppleLosslessFillsTheOpenRecord) {
  sdp_audio_announce a;
  ASSERT_EQ(parse_announce_sdp(sdp_with("a=rtpmap:96 AppleLossless\r\n"
                                        "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"),
                               a),
            sdp_result::ok);
  EXPECT_EQ(a.format, audio_format_alac);
  EXPECT_TRUE(a.alac);
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.sample_rate, 44100u);
  EXPECT_EQ(a.clock_rate, 44100u);
  // The leading 96 of the fmtp line is the payload type and is not among the parameters.
  const std::array<uint32_t, 11> params{352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
  EXPECT_EQ(a.alac_params, params);
  EXPECT_FALSE(a.key_attributes);
  EXPECT_FALSE(a.has_key);
}

TEST(SdpAnnounce, FormatsAndRefusals) {
  // Codec names match in any letter case, and a bare LF ends a line as well as CR LF. The Apple
  // Lossless rate comes from the last fmtp value, 48000 in the lower-case row. Rates 0 and
  // 99999999 are valid decimals but lie outside 1000 to 384000, so they count as bad numbers.
  struct {
    const char* lines;
    sdp_result result;
    uint8_t format;
    uint32_t rate, channels;
  } cases[] = {
      {"a=rtpmap:96 L16/44100/2\r\n", sdp_result::ok, audio_format_pcm, 44100, 2},
      {"a=rtpmap:96 l16/48000/1\n", sdp_result::ok, audio_format_pcm, 48000, 1},
      {"a=rtpmap:96 mpeg4-generic/44100/2\r\na=fmtp:96 mode=AAC-eld; constantDuration=480\r\n",
       sdp_result::ok, audio_format_aac_eld, 44100, 2},
      {"a=rtpmap:96 applelossless\r\na=fmtp:96 4096 0 16 40 10 14 2 255 0 0 48000\r\n",
       sdp_result::ok, audio_format_alac, 48000, 2},
      {"a=rtpmap:96 opus/48000/2\r\n", sdp_result::unknown_codec, audio_format_none, 0, 2},
      {"a=rtpmap:96 mpeg4-generic\r\n", sdp_result::missing_token, audio_format_none, 0, 2},
      {"a=rtpmap:96 L16/44100\r\n", sdp_result::missing_token, audio_format_none, 0, 2},
      {"a=rtpmap:96\r\n", sdp_result::missing_token, audio_format_none, 0, 2},
      {"", sdp_result::missing_token, audio_format_none, 0, 2},
      {"a=rtpmap:96 AppleLossless\r\n", sdp_result::missing_token, audio_format_none, 0, 2},
      {"a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0\r\n",
       sdp_result::missing_token, audio_format_none, 0, 2},
      {"a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 4x100\r\n",
       sdp_result::bad_number, audio_format_none, 0, 2},
      {"a=rtpmap:96 L16/0/2\r\n", sdp_result::bad_number, audio_format_none, 0, 2},
      {"a=rtpmap:96 L16/99999999/2\r\n", sdp_result::bad_number, audio_format_pcm, 99999999, 2},
      {"a=rtpmap:96 L16/44100/2\r\na=rsaaeskey:AAAA\r\na=aesiv:AAAA\r\n", sdp_result::rsa_key,
       audio_format_pcm, 44100, 2},
  };
  for (const auto& c : cases) {
    sdp_audio_announce a;
    EXPECT_EQ(parse_announce_sdp(sdp_with(c.lines), a), c.result) << c.lines;
    // A refused announce can leave the record partly filled, so the format, rate and channel
    // columns are compared only for ok rows.
    if (c.result == sdp_result::ok) {
      EXPECT_EQ(a.format, c.format) << c.lines;
      EXPECT_EQ(a.clock_rate, c.rate) << c.lines;
      EXPECT_EQ(a.sample_rate, c.rate) << c.lines;
      EXPECT_EQ(a.channels, c.channels) << c.lines;
      EXPECT_EQ(a.alac, c.format == audio_format_alac) << c.lines;
    }
  }
}

TEST(SdpAnnounce, KeyAttributes) {
  // 72 bytes 0..71 and 16 bytes 0xA0.., unpadded as senders write them.
  const std::string key =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
      "P0BBQkNERUZH";
  // 22 characters carry 132 bits: 16 bytes and 4 bits left over, which the decoder drops.
  const std::string iv = "oKGio6SlpqeoqaqrrK2urw";
  sdp_audio_announce a;
  // The key goes in unpadded and the IV with its padding, so one parse covers both spellings.
  ASSERT_EQ(parse_announce_sdp(sdp_with("a=rtpmap:96 L16/44100/2\r\na=fpaeskey:" + key +
                                        "\r\na=aesiv:" + iv + "==\r\n"),
                               a),
            sdp_result::ok);
  EXPECT_TRUE(a.key_attributes);
  ASSERT_TRUE(a.has_key);
  for (int i = 0; i < 72; ++i) EXPECT_EQ(a.key_data[i], i);
  EXPECT_EQ(a.iv[0], 0xA0);
  EXPECT_EQ(a.iv[15], 0xAF);

  // 71 bytes of key data, or a missing IV: keyed stream whose key cannot be taken.
  for (const std::string& lines :
       {"a=fpaeskey:" + key.substr(0, 94) + "\r\na=aesiv:" + iv + "\r\n",
        "a=fpaeskey:" + key + "\r\n", "a=fpaeskey:" + key + "\r\na=aesiv:" + iv + "!\r\n"}) {
    // The record still holds the good key from above; has_key turns false only because the parser
    // clears it first. The announce itself is accepted, and key_attributes tells such a stream
    // from one sent in clear.
    ASSERT_EQ(parse_announce_sdp(sdp_with("a=rtpmap:96 L16/44100/2\r\n" + lines), a),
              sdp_result::ok)
        << lines;
    EXPECT_TRUE(a.key_attributes) << lines;
    EXPECT_FALSE(a.has_key) << lines;
  }
}

TEST(SdpAnnounce, Base64) {
  std::string out;
  EXPECT_TRUE(sdp_base64_decode("TWFu", out));
  EXPECT_EQ(out, "Man");
  EXPECT_TRUE(sdp_base64_decode("TWE=", out));
  EXPECT_EQ(out, "Ma");
  EXPECT_TRUE(sdp_base64_decode("TQ", out));
  EXPECT_EQ(out, "M");
  // One character is just 6 bits, too few for a byte.
  EXPECT_FALSE(sdp_base64_decode("T", out));
  // Once padding starts, only more padding may follow.
  EXPECT_FALSE(sdp_base64_decode("TW=u", out));
  // Blanks are not skipped; a space is a foreign character like any other.
  EXPECT_FALSE(sdp_base64_decode("TW u", out));
  // The blanks on both sides go, and the value stops at the line end.
  EXPECT_EQ(sdp_attribute("a=x: value \r\nb", "x:"), "value");
  // A missing attribute gives an empty view, just as one without a value does.
  EXPECT_EQ(sdp_attribute("a=y:1", "x:"), "");
}

}  // namespace
