/*
 * Makes the decoder for a payload kind and maps kinds to and from FFmpeg codec ids. The base class
 * doubles as the PCM decoder, so its other methods are stubs that succeed without touching their
 * arguments. The caller owns the decoder it receives.
 */
#include <cstring>
#include <new>

#include "player/alac_decoder.h"
#include "player/fdk_wrapper.h"
#include "player/ff_audiodec.h"
#include "player/ff_videodec.h"
#include "player/h/player_decoder.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace ns_liveplay {

int32_t decoder_base_t::open(int32_t, void*) { return 0; }

int32_t decoder_base_t::decode(const media_packet_t* in, decoded_t* out) {
  if (!in || !out || (!in->data && in->size > 0) || in->size < 0) return kErrBadArgument;
  // RTP L16 carries big-endian samples; the playout plays host order. Whole samples only.
  const int32_t n = (in->size < out->size ? in->size : out->size) & ~1;
  // With 7 bytes in and room for 5, n is 4: two samples are written and the rest is dropped
  // without an error.
  for (int32_t i = 0; i < n; i += 2) {
    const uint16_t v = uint16_t(in->data[i] << 8 | in->data[i + 1]);
    std::memcpy(out->data + i, &v, 2);
  }
  // On entry size was the room in the buffer, so a caller reusing `out` must set it again before
  // the next call.
  out->size = n;
  out->type = kKindPcm;
  out->bits = 16;
  return 0;
}

int32_t decoder_base_t::get_frame(decoded_t*) { return 0; }

int32_t decoder_base_t::get_timing(timing_t*) { return 0; }

int32_t create_decoder(decoder_base_t** out, int32_t type) {
  if (!out) return kErrNoMemory;
  decoder_base_t* d = nullptr;
  switch (type) {
    case kKindAlac:
      d = new (std::nothrow) alac_t;
      break;
    case kKindAacEld:
      d = new (std::nothrow) fdk_wrapper_t;
      break;
    case kKindAac:
      d = new (std::nothrow) ff_audiodec_t;
      break;
    case kKindPcm:
      d = new (std::nothrow) decoder_base_t;
      break;
    case kKindH264:
    case kKindH264Alt:
    case kKindJpeg:
      d = new (std::nothrow) ff_videodec_t;
      break;
    default:
      break;
  }
  // Covers an unknown kind as well as a failed allocation; `*out` stays unwritten in both cases.
  if (!d) return kErrNoMemory;
  *out = d;
  return 0;
}

int32_t codec_id_for_type(int32_t type) {
  switch (type) {
    case kKindAac:
      return AV_CODEC_ID_AAC;
    case kKindH264:
    case kKindH264Alt:
      return AV_CODEC_ID_H264;
    case kKindJpeg:
      return AV_CODEC_ID_MJPEG;
    default:
      return kErrUnknownCodec;
  }
}

// Not an exact inverse of codec_id_for_type: kKindH264 comes back as kKindH264Alt.
int32_t type_for_codec_id(int32_t codec_id) {
  switch (codec_id) {
    case AV_CODEC_ID_AAC:
      return kKindAac;
    case AV_CODEC_ID_H264:
      return kKindH264Alt;
    case AV_CODEC_ID_MJPEG:
      return kKindJpeg;
    default:
      return kErrUnknownCodec;
  }
}

}  // namespace ns_liveplay
