// The stand-in's link messages against the receiver's own readers and writers: documents both
// ways, the records that come back, and the media it sends (RTP fields and header extension,
// cursor messages as the channel's cursor cache reads them).
#include "tools/meeting_standin/link_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "app/rodozev/rodozev_command.h"
#include "engine/channels/ds/cursor_shape_cache.h"
#include "engine/channels/qos/qos_pdu.h"
#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/channels/rtp/rtp_packet.h"

namespace bd_standin {
namespace {

// The pointer belongs to the string, so it must not be kept beyond the string's life.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The receiver's builders return text without the closing NUL that the reader insists on, so it is
// added here.
receiver_command parse(const std::string& doc_without_nul) {
  const std::string d = doc_without_nul + std::string(1, '\0');
  return parse_receiver_command(bytes(d), d.size());
}

// Runs the client's documents through the receiver's own parser, so an element or attribute
// renamed on one side alone fails here.
TEST(LinkMessages, ClientDocumentsReadByTheReceiver) {
  const std::string nego = client_negotiate(true, "opus;", 2);
  ASSERT_EQ(nego.back(), '\0');
  const bd_rodozev::client_command n = bd_rodozev::parse_command(bytes(nego), nego.size());
  ASSERT_EQ(n.error, bd_rodozev::command_error::none) << n.detail;
  EXPECT_EQ(n.cmd, "negotiate");
  EXPECT_TRUE(n.share_audio);
  EXPECT_EQ(n.as_profile, 2);
  // The separator at the end of "opus;" must not produce a second, empty codec.
  EXPECT_EQ(n.audio_codecs, std::vector<std::string>{"opus"});
  // The 4 is the constant that client_negotiate writes inside its "device info" node, so this also
  // covers the nested element.
  EXPECT_EQ(n.cpu_num, 4);
  EXPECT_TRUE(bd_rodozev::audio_codecs_acceptable(n.share_audio, n.audio_codecs));

  // A password with markup characters arrives as it was typed.
  const std::string auth = client_authenticate("a\"<&>'b");
  const bd_rodozev::client_command a = bd_rodozev::parse_command(bytes(auth), auth.size());
  EXPECT_EQ(a.cmd, "authenticate");
  EXPECT_EQ(a.pwd, "a\"<&>'b");
  const std::string bye = client_bye();
  EXPECT_EQ(bd_rodozev::parse_command(bytes(bye), bye.size()).cmd, "bye");
}

TEST(LinkMessages, ReceiverDocumentsReadByTheStandin) {
  bd_rodozev::welcome_info w;
  w.data_port = 30001;
  w.token = "token.0123456789abcdef0123456789abcdef";
  w.as_profile = 1;
  const receiver_command c = parse(bd_rodozev::build_welcome(w));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.cmd, "welcome");
  EXPECT_EQ(c.data_port, 30001);
  EXPECT_EQ(c.token, w.token);
  // The SSRCs and the screen size are not set in w above, so these values are what build_welcome
  // supplies when left alone.
  EXPECT_EQ(c.screen_ssrc, 4660u);
  EXPECT_EQ(c.audio_ssrc, 17185u);
  EXPECT_EQ(c.as_profile, 1);
  EXPECT_EQ(c.screen_size, "1920,1080,");

  EXPECT_EQ(parse(bd_rodozev::build_bye("unsupport audio codec")).reason, "unsupport audio codec");
  EXPECT_EQ(parse(bd_rodozev::build_monitor(37)).cpu, 37);
  EXPECT_EQ(parse(bd_rodozev::build_authenticate(true)).cmd, "reauthenticate");
  EXPECT_EQ(parse(bd_rodozev::build_negotiate(8, 300000, 1)).cmd, "negotiate");

  // Refused: no NUL, another protocol, no cmd, not XML, a port out of range is no port.
  const std::string no_nul = bd_rodozev::build_bye("");
  // Passed on directly instead of through parse(), which would add the missing NUL.
  EXPECT_FALSE(parse_receiver_command(bytes(no_nul), no_nul.size()).ok);
  EXPECT_FALSE(parse(R"(<protocol name="x" ver="1" cmd="bye"/>)").ok);
  EXPECT_FALSE(parse(R"(<protocol name="asp" ver="1"/>)").ok);
  EXPECT_FALSE(parse("<protocol").ok);
  // The document itself is valid; only the port is dropped, because 70000 does not fit into 16
  // bits.
  EXPECT_EQ(parse(R"(<protocol name="asp" cmd="welcome"><ele name="data port" value="70000"/>)"
                  R"(</protocol>)")
                .data_port,
            0);
}

TEST(LinkMessages, RecordsFromTheReceiver) {
  // Puts the kind byte in front of a body, as on the data connection.
  auto record = [](uint8_t kind, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> r(1, kind);
    r.insert(r.end(), body.begin(), body.end());
    return parse_receiver_record(r.data(), r.size());
  };
  const receiver_record bound = record(0, {1});
  EXPECT_TRUE(bound.bind_reply);
  EXPECT_EQ(bound.bind_value, 1);
  // A bind reply without its value must not count as a reply, or the default 0 would look like an
  // answer.
  EXPECT_FALSE(record(0, {}).bind_reply);
  EXPECT_EQ(record(4, {1, 0, 2, 0, 3, 1}).text, "channel request: 1 2 3 1");
  EXPECT_EQ(record(4, {1, 0}).text, "channel request: short (2 bytes)");
  EXPECT_EQ(parse_receiver_record(nullptr, 0).text, "empty record");

  wdn::nack_t nack(wdn::qos_stream_screen, {7, 9, 65535});
  wdn::msg_db_t* m = nack.encode_to_msg();
  ASSERT_NE(m, nullptr);
  std::vector<uint8_t> pdu(m->length());
  // The bytes are copied out before release(), after which the message is no longer ours to read.
  m->peek(0, pdu.data(), uint32_t(pdu.size()));
  m->release();
  const receiver_record n = record(8, pdu);
  EXPECT_TRUE(n.nack);
  EXPECT_EQ(n.nack_stream, wdn::qos_stream_screen);
  EXPECT_EQ(n.nack_seqs, (std::vector<uint16_t>{7, 9, 65535}));
  // With three bytes cut off, the list of numbers is incomplete; the reader must refuse the PDU
  // rather than report a shorter list.
  pdu.resize(pdu.size() - 3);
  EXPECT_FALSE(record(8, pdu).nack);

  Morvia::RtcpReportBlock block;
  block.ssrc = 4660;
  std::vector<uint8_t> rr(64);
  size_t size = 0;
  ASSERT_TRUE(Morvia::rtcp_build_rr(99, &block, 1, rr.data(), rr.size(), &size));
  rr.resize(size);
  // The printed SSRC is 99, that of the report's sender, not the 4660 of the block inside.
  EXPECT_EQ(record(2, rr).text, "rtcp: [type 201 ssrc 99]");
  // A bare RTCP header: four bytes end before the SSRC, so this takes the branch for fewer than 8
  // bytes.
  EXPECT_EQ(record(2, {0x80, 201, 0, 0}).text, "rtcp: [invalid, 4 bytes]");
}

// Builds a packet with the highest sequence number, 65535, and reads it back through the engine's
// RTP functions. It starts a frame without ending it, so the marker has to be clear.
TEST(LinkMessages, ScreenPacketsCarryTheirFrameInfo) {
  const std::vector<uint8_t> p = screen_rtp(4660, 65535, 90000, 30, true, false, 123456, 600);
  ASSERT_TRUE(Morvia::rtp_is_valid_packet(p.size(), p.data()));
  EXPECT_EQ(Morvia::rtp_get_ssrc(p.data()), 4660u);
  EXPECT_EQ(Morvia::rtp_get_sequence_number(p.data()), 65535);
  EXPECT_EQ(Morvia::rtp_get_timestamp(p.data()), 90000u);
  EXPECT_EQ(Morvia::rtp_get_payload_type(p.data()), 99);
  EXPECT_FALSE(Morvia::rtp_get_marker(p.data()));
  // Only the payload counts: the fixed header and the extension are left out of the 600.
  EXPECT_EQ(Morvia::rtp_payload_length(p.size(), p.data()), 600u);
  size_t n = 0;
  const uint8_t* e3 = Morvia::rtp_find_element(p.size(), p.data(), 3, &n);
  ASSERT_TRUE(e3 && Morvia::rtp_hdrext_id3_is_valid(e3, n));
  Morvia::RtpFrameInfo info;
  Morvia::rtp_hdrext_read_id3(e3, &info);
  EXPECT_TRUE(info.frame_start);
  EXPECT_FALSE(info.frame_end);
  EXPECT_EQ(info.frame_number, 30);
  // Derived by the builder from frame number 30; the call does not pass it.
  EXPECT_EQ(info.ref_frame_number, 29);
  const uint8_t* e6 = Morvia::rtp_find_element(p.size(), p.data(), 6, &n);
  ASSERT_TRUE(e6 && Morvia::rtp_hdrext_id6_is_valid(e6, n));
  uint32_t index = 0;
  EXPECT_TRUE(screen_payload_index(p.data(), p.size(), &index));
  EXPECT_EQ(index, 123456u);
  // The payload is the first 8 bytes of the screen packet, which are RTP header. It is just long
  // enough to pass the length test, so only the missing magic can make the answer false.
  const std::vector<uint8_t> audio = audio_rtp(17185, 113, 1, 960, p.data(), 8);
  EXPECT_FALSE(screen_payload_index(audio.data(), audio.size(), &index));
}

// One cache reads both messages in sending order, the shape first and then a move that refers to
// it by id 5.
TEST(LinkMessages, CursorRecordsReadByTheCursorCache) {
  Morvia::CCursorShapeCache2 cache;
  uint32_t id = 0;
  Morvia::CursorShapeInfo info;
  Morvia::ASSize display{};
  Morvia::CursorPosition pos;
  const std::vector<uint8_t> shape = cursor_shape(0, 1000, 640, 360, 5);
  ASSERT_EQ(shape[0] & 0x30, 0x30);  // first and last packet of its message
  // Decoding starts behind the 8-byte packet header, at the coding byte that precedes the message.
  ASSERT_TRUE(
      cache.Decode(shape.data() + 8, uint32_t(shape.size() - 8), &id, &info, &display, &pos));
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(info.width, 32u);
  EXPECT_EQ(info.height, 32u);
  EXPECT_EQ(info.bitsPerPixel, 1);
  EXPECT_EQ(info.maskLength, 128u);
  EXPECT_EQ(pos.x, 640u);
  EXPECT_EQ(pos.y, 360u);
  const std::vector<uint8_t> move = cursor_position(1, 1100, 700, 400, 5);
  ASSERT_TRUE(cache.Decode(move.data() + 8, uint32_t(move.size() - 8), &id, &info, &display, &pos));
  EXPECT_EQ(pos.x, 700u);
  EXPECT_EQ(pos.y, 400u);
  // The position message holds no size, so the width is still the one the shape brought.
  EXPECT_EQ(info.width, 32u);
}

}  // namespace
}  // namespace bd_standin
