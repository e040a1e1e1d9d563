/*
 * Pins down how transport headers and parameter texts are read and how the replies are spelled,
 * byte for byte. The transport test sends parsed requests on to the reply builder, so it covers
 * both directions; the parameter tests feed good and malformed text to the parsers.
 */
#include "airplay/audio/rtsp_parameters.h"
#include "airplay/audio/rtsp_transport.h"

#include <gtest/gtest.h>

using namespace bd_air;

namespace {

TEST(RtspTransport, UdpRequestAndReply) {
  const rtsp_transport t = parse_rtsp_transport(
      "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002");
  EXPECT_EQ(t.kind, rtsp_transport::udp);
  EXPECT_EQ(t.control_port, 6001u);
  EXPECT_EQ(t.timing_port, 6002u);
  EXPECT_EQ(t.mode, "record");
  EXPECT_EQ(
      rtsp_transport_reply(t, 7201, 7202, 7203),
      "Transport: "
      "RTP/AVP/UDP;unicast;mode=record;server_port=7201;control_port=7202;timing_port=7203\r\n");

  // 99999 is above 65535 and 12x has a trailing letter, so both ports become 0. The fields also
  // come in another order, as they are found by name.
  const rtsp_transport odd =
      parse_rtsp_transport("RTP/AVP/UDP;timing_port=99999;control_port=12x;mode=record");
  EXPECT_EQ(odd.timing_port, 0u);
  EXPECT_EQ(odd.control_port, 0u);

  const rtsp_transport tcp =
      parse_rtsp_transport("RTP/AVP/TCP;unicast;interleaved=0-1;mode=record");
  EXPECT_EQ(tcp.kind, rtsp_transport::tcp);
  // The TCP reply is fixed text: the ports 1, 2 and 3 passed in do not show up.
  EXPECT_EQ(rtsp_transport_reply(tcp, 1, 2, 3),
            "Transport: RTP/AVP/TCP;unicast;mode=record;server_port=7100;\r\n");

  const rtsp_transport other = parse_rtsp_transport("RTP/SAVP;unicast");
  EXPECT_EQ(other.kind, rtsp_transport::unknown);
  EXPECT_EQ(rtsp_transport_reply(other, 1, 2, 3), "");
}

TEST(RtspParameters, VolumeMapping) {
  // Fractions are cut, not rounded: -20 dB gives 90.48 and so 90, -30 dB gives 8.2 and so 8.
  // Values beyond either end are clamped.
  const struct {
    double db;
    int volume;
  } table[] = {{-144, 0}, {0, 255},  {-15.5, 127}, {-30, 8},
               {-31, 0},  {-20, 90}, {6, 255},     {-1e300, 0}};
  for (const auto& row : table) EXPECT_EQ(volume_from_db(row.db), row.volume) << row.db;

  double db = 0;
  EXPECT_TRUE(parse_volume_parameter("volume: -20.000000\r\n", db));
  EXPECT_DOUBLE_EQ(db, -20.0);
  // Neither the space after the colon nor the line end is required.
  EXPECT_TRUE(parse_volume_parameter("volume:-144", db));
  EXPECT_DOUBLE_EQ(db, -144.0);
  EXPECT_FALSE(parse_volume_parameter("volume: loud\r\n", db));
  EXPECT_FALSE(parse_volume_parameter("progress: 1/2/3\r\n", db));
}

TEST(RtspParameters, RtpInfoNeedsBothValues) {
  uint16_t seq = 0;
  uint32_t rtptime = 0;
  EXPECT_TRUE(parse_rtp_info("seq=12345;rtptime=4000000000", seq, rtptime));
  EXPECT_EQ(seq, 12345);
  EXPECT_EQ(rtptime, 4000000000u);
  // Blanks around the numbers are trimmed before parsing.
  EXPECT_TRUE(parse_rtp_info("seq= 7 ; rtptime= 9 ", seq, rtptime));
  EXPECT_EQ(seq, 7);
  EXPECT_EQ(rtptime, 9u);
  // Swapped order fails too, because each key is looked for only in its own token.
  for (const char* bad :
       {"", "seq=1", "seq=1;", "rtptime=5;seq=1", "seq=70000;rtptime=1", "seq=1;rtptime=x"})
    EXPECT_FALSE(parse_rtp_info(bad, seq, rtptime)) << bad;
}

TEST(RtspParameters, GetParameterReportsAFixedVolume) {
  EXPECT_EQ(get_parameter_body(), "volume: -9.375000\r\n");
  EXPECT_EQ(get_parameter_body().size(), 19u);
}

}  // namespace
