// Sender text and packets through the audio session's and the playback requests' parsers, and
// RTP packets through the audio path of a session that announced clear ALAC.
#include "airplay/engine/air_session.h"
#include "airplay/engine/audio_session_requests.h"
#include "airplay/engine/http_playback_requests.h"
#include "airplay/http/playback_requests.h"
#include "airplay/audio/rtsp_parameters.h"
#include "airplay/audio/rtsp_transport.h"
#include "airplay/audio/sdp_announce.h"
#include "airplay/testing/recording_player.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace bd_air;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bd_air::sdp_audio_announce sdp;
  bd_air::parse_announce_sdp(text, sdp);
  bd_air::parse_rtsp_transport(text);
  uint16_t seq = 0;
  uint32_t rtptime = 0;
  bd_air::parse_rtp_info(text, seq, rtptime);
  double db = 0;
  bd_air::parse_volume_parameter(text, db);
  bd_air::play_request play;
  bd_air::parse_play_text(text, play);
  bd_air::slideshow_settings settings;
  bd_air::parse_slideshow_settings(text.data(), text.size(), settings);

  bd_air::test::recording_player player;
  air_session session;
  session.observer = &player;
  bd_air::parse_play_body(session, text.data(), text.size());
  bd_air::store_asset(session, text.data(), text.size());
  session.audio_format = bd_air::audio_format_alac;
  session.audio_ready = true;
  session.timing.set_clock_rate(44100);
  // The input as a run of packets, each led by a length byte; a length of 0 is a FLUSH at the
  // RTP time in the four bytes after it.
  for (size_t at = 0; at < size;) {
    if (data[at] == 0 && size - at > 4) {
      session.timing.flush(uint32_t(data[at + 1]) << 24 | uint32_t(data[at + 2]) << 16 |
                           uint32_t(data[at + 3]) << 8 | data[at + 4]);
      at += 5;
      continue;
    }
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    bd_air::handle_audio_packet(session, data + at + 1, n);
    at += 1 + n;
  }
  bd_air::audio_port_need_of(session);
  return 0;
}
