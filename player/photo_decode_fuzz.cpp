// Any bytes as a photo, through the decoder a photo's child runs: whatever frame headers FFmpeg
// finds, what comes out fits the box a photo is shown in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "player/h/player_decoder.h"
#include "player/h/player_log.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_liveplay;
  static decoder_base_t* decoder = [] {
    av_log_set_level(AV_LOG_QUIET);
    set_player_log_sink([](const char*) {});
    decoder_base_t* d = nullptr;
    if (create_decoder(&d, kKindJpeg) != 0 || d->open(kKindJpeg, nullptr) != 0) std::abort();
    return d;
  }();
  if (size > (1u << 20)) return 0;
  media_packet_t packet;
  packet.data = data;
  packet.size = int32_t(size);
  decoded_t out;
  if (decoder->decode(&packet, &out) >= 0 && decoder->get_frame(&out) == 0) {
    if (!photo_fits_shown(out.width, out.height)) std::abort();
    if (!out.planes[0] || !out.planes[1] || !out.planes[2]) std::abort();
  }
  decoder->drop_buffers();
  return 0;
}
