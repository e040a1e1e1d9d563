// Command documents: the frame and root checks, the codec rule and the documents sent.
#include "app/rodozev/rodozev_command.h"

#include <gtest/gtest.h>

#include "app/rodozev/rodozev_record.h"

using namespace bd_rodozev;

namespace {
// The pushed NUL is counted in m.size(), so parse_command sees it as part of the message. With nul
// false the length stops at the last character, and the string's own hidden terminator must not be
// taken for the frame's. The result holds its own strings, so m may go when this returns.
client_command parse(const std::string& text, bool nul = true) {
  std::string m = text;
  if (nul) m.push_back('\0');
  return parse_command(reinterpret_cast<const uint8_t*>(m.data()), m.size());
}
}  // namespace

// Each row breaks one rule and keeps the rest valid, so the error names the check that stopped it.
// The long row is well-formed XML: 16384 letters plus 45 characters of markup, so only its size
// can refuse it. The last row shows that the version is a minimum, not an exact match.
TEST(RodozevCommand, MalformedCommandsAreMismatches) {
  struct {
    std::string text;
    bool nul;
    command_error want;
  } cases[] = {
      {R"(<protocol name="asp" ver="1" cmd="bye"/>)", false, command_error::no_nul},
      {"<protocol", true, command_error::parse_failed},
      {R"(<other name="asp" ver="1" cmd="bye"/>)", true, command_error::no_protocol},
      {R"(<protocol ver="1" cmd="bye"/>)", true, command_error::name_mismatch},
      {R"(<protocol name="xyz" ver="1" cmd="bye"/>)", true, command_error::name_mismatch},
      {R"(<protocol name="asp" cmd="bye"/>)", true, command_error::version},
      {R"(<protocol name="asp" ver="0" cmd="bye"/>)", true, command_error::version},
      {R"(<protocol name="asp" ver="1"/>)", true, command_error::no_cmd},
      {R"(<protocol name="asp" ver="1" cmd="authenticate"/>)", true, command_error::no_pwd},
      {"<protocol name=\"asp\" ver=\"1\" cmd=\"bye\" x=\"" + std::string(16 * 1024, 'a') + "\"/>",
       true, command_error::too_long},
      {R"(<protocol name="asp" ver="2" cmd="bye"/>)", true, command_error::none},
  };
  // The cut at 60 characters keeps the oversized row from flooding a failure message.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text, c.nul).error, c.want) << c.text.substr(0, 60);
}

TEST(RodozevCommand, NegotiateReadsItsElements) {
  // The device values sit one level down, inside a node, while the others hang directly off the
  // root; both depths must be read. Each value differs from its field's default, so a skipped
  // element shows up.
  client_command c = parse(
      R"(<protocol name="asp" ver="1" cmd="negotiate"><node name="device info">)"
      R"(<ele name="cpu num" value="8"/><ele name="cpu freqx100" value="240"/>)"
      R"(<ele name="hw info type" value="3"/></node><ele name="share audio" value="1"/>)"
      R"(<ele name="as profile" value="5"/><ele name="audio codec" value="silk;opus"/></protocol>)");
  ASSERT_EQ(c.error, command_error::none);
  EXPECT_TRUE(c.share_audio);
  EXPECT_EQ(c.as_profile, 5);
  EXPECT_EQ(c.cpu_num, 8);
  EXPECT_EQ(c.cpu_freq_x100, 240);
  EXPECT_EQ(c.hw_info_type, 3);
  // "opus" after the last ';' is not an item.
  EXPECT_EQ(c.audio_codecs, std::vector<std::string>{"silk"});
}

// One match anywhere in the list is enough. Since an unterminated item is dropped, a client that
// shares audio and sends just "opus" ends up as the empty list here and is refused.
TEST(RodozevCommand, AudioCodecRule) {
  EXPECT_FALSE(audio_codecs_acceptable(true, {}));
  EXPECT_FALSE(audio_codecs_acceptable(true, {"aac"}));
  EXPECT_TRUE(audio_codecs_acceptable(true, {"aac", "opus"}));
  EXPECT_TRUE(audio_codecs_acceptable(false, {}));
}

// Whole strings are compared, so attribute order, element order and spacing are all pinned. The
// codec list needs its final ';', or this parser would lose "silk".
TEST(RodozevCommand, DocumentsAreCompact) {
  EXPECT_EQ(build_negotiate(4, 240, 0),
            R"(<protocol name="asp" ver="1" cmd="negotiate"><node name="device info">)"
            R"(<ele name="cpu num" value="4"/><ele name="cpu freqx100" value="240"/>)"
            R"(<ele name="hw info type" value="0"/></node><ele name="as profile" value="2"/>)"
            R"(<ele name="audio codec" value="opus;silk;"/></protocol>)");
  welcome_info w;
  w.token = "token.x";
  EXPECT_EQ(build_welcome(w),
            R"(<protocol name="asp" ver="1" cmd="welcome"><ele name="data ip" value=""/>)"
            R"(<ele name="data port" value="8889"/><ele name="bind token" value="token.x"/>)"
            R"(<ele name="asdata ssrc" value="4660"/><ele name="adata ssrc" value="17185"/>)"
            R"(<ele name="as profile" value="2"/><ele name="srn rsln" value="1920,1080,"/>)"
            R"(</protocol>)");
  EXPECT_EQ(build_bye("unsupport audio codec"),
            R"(<protocol name="asp" ver="1" cmd="bye" reason="unsupport audio codec"/>)");
  EXPECT_EQ(build_authenticate(true),
            R"(<protocol name="asp" ver="1" cmd="reauthenticate" pwd=""/>)");
}

// Kinds 1 and 5 need the kind byte, 9 bytes of QoS header and at least 12 of RTP: 21 bytes fail,
// 22 pass. The rows filled with one value show that only length is checked, not the RTP version
// bits.
TEST(RodozevRecord, HeadersAreChecked) {
  struct {
    std::vector<uint8_t> bytes;
    record_status want;
  } cases[] = {
      {{}, record_status::empty},
      {{0, 't', 'k'}, record_status::bind_without_nul},
      {{0, 't', 0}, record_status::ok},
      {std::vector<uint8_t>(1 + 9 + 11, 1), record_status::short_body},
      {std::vector<uint8_t>(1 + 9 + 12, 1), record_status::ok},
      {std::vector<uint8_t>(1 + 9 + 11, 5), record_status::short_body},
      {{2, 0x80, 200, 0}, record_status::short_body},
      {{3}, record_status::short_body},
      {{4, 1, 2, 3}, record_status::ignored},
      {{9}, record_status::ignored},
  };
  // The -1 covers the empty row, where bytes[0] must not be read, and makes the expression an int,
  // so the kind prints as a number.
  for (const auto& c : cases)
    EXPECT_EQ(parse_record(c.bytes.data(), c.bytes.size()).status, c.want)
        << "kind " << (c.bytes.empty() ? -1 : c.bytes[0]) << " size " << c.bytes.size();
  // Kind at 0, QoS header at 1 to 9, RTP from 10: 30 bytes leave a payload of 20.
  std::vector<uint8_t> rtp(1 + 9 + 20, 0);
  rtp[0] = 1;
  rtp[10] = 0x80;
  // The view points into rtp without copying, so the buffer must outlive it.
  record_view r = parse_record(rtp.data(), rtp.size());
  EXPECT_EQ(r.qos_header, rtp.data() + 1);
  EXPECT_EQ(r.payload, rtp.data() + 10);
  EXPECT_EQ(r.payload_length, 20u);
}
