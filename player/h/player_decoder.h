// The media player's decoder family: one interface for raw PCM, ALAC, AAC-ELD, AAC and video.
#pragma once
#include <cstdint>

namespace ns_liveplay {

// Payload types (kinds) with a decoder.
constexpr int32_t kKindAlac = 1;
constexpr int32_t kKindAacEld = 2;
constexpr int32_t kKindAac = 3;
constexpr int32_t kKindPcm = 4;
constexpr int32_t kKindH264 = 256;
constexpr int32_t kKindH264Alt = 257;
constexpr int32_t kKindPicture = 258;  // decoder output: planar 4:2:0
constexpr int32_t kKindJpeg = 4096;

// What a photo (or cover art) may be, read from its one frame header before anything is
// decoded: one of more pixels, or a progressive one whose coefficients alone would take more
// bytes, is refused. FFmpeg is held to the same pixel bound for every frame header it parses.
// What decoding costs beyond that is held by the decoding child's budget (photo_decode_service.h).
constexpr int64_t kMaxPhotoPixels = 50'000'000;  // a 48-megapixel camera's photo passes
// Those 50 megapixels at 4:4:4 (3 components, 2 bytes a coefficient): the bound bites only on
// pictures of four components.
constexpr uint64_t kMaxPhotoCoefficientBytes = 300'000'000;
// Photos are drawn in the windows that show mirroring, which the receiver offers senders at
// 1920x1080 at most: a photo is held at the size it is drawn, fitted into this box (turned to
// the photo's orientation). A larger photo is decoded at 1/2, 1/4 or 1/8 of its size while that
// still holds the size it is shown, then scaled down to fit the box; what comes out is never
// larger than the box.
constexpr int32_t kPhotoShownLong = 1920;
constexpr int32_t kPhotoShownShort = 1080;

// Whether a picture of width x height fits the box as it is.
inline bool photo_fits_shown(int64_t width, int64_t height) {
  const int64_t long_side = width > height ? width : height;
  const int64_t short_side = width > height ? height : width;
  return width >= 1 && height >= 1 && long_side <= kPhotoShownLong &&
         short_side <= kPhotoShownShort;
}

// The size a photo of width x height is shown at: its own when it fits the box, else the largest
// of its shape within the box, both sides even.
inline void photo_shown_size(int64_t width, int64_t height, int32_t* out_width,
                             int32_t* out_height) {
  if (photo_fits_shown(width, height)) {
    *out_width = int32_t(width);
    *out_height = int32_t(height);
    return;
  }
  const bool wide = width >= height;
  const int64_t long_side = wide ? width : height, short_side = wide ? height : width;
  // The side that limits the scale lands on the box; the other is scaled alike, rounded down.
  int64_t l, s;
  if (long_side * kPhotoShownShort >= short_side * kPhotoShownLong) {
    l = kPhotoShownLong;
    s = short_side * kPhotoShownLong / long_side;
  } else {
    s = kPhotoShownShort;
    l = long_side * kPhotoShownShort / short_side;
  }
  l = l > 2 ? l & ~int64_t(1) : 2;
  s = s > 2 ? s & ~int64_t(1) : 2;
  *out_width = int32_t(wide ? l : s);
  *out_height = int32_t(wide ? s : l);
}

// The scale (1/2^n, n up to 3) a photo of width x height is decoded at: the smallest whose
// picture still holds the size it is shown at (to within 1 %, so that a photo a pixel short of
// twice the box is not decoded whole for that pixel).
inline int photo_lowres_for(int64_t width, int64_t height) {
  int32_t shown_width = 0, shown_height = 0;
  photo_shown_size(width, height, &shown_width, &shown_height);
  int n = 0;
  while (n < 3 && ((width + (int64_t(2) << n) - 1) >> (n + 1)) * 100 >= int64_t(shown_width) * 99 &&
         ((height + (int64_t(2) << n) - 1) >> (n + 1)) * 100 >= int64_t(shown_height) * 99)
    ++n;
  return n;
}

// Player result codes used by the decoders.
constexpr int32_t kErrNoMemory = -14;
constexpr int32_t kErrConversionBuffer = -15;
constexpr int32_t kErrNoPicture = -27;
constexpr int32_t kErrUnsupported = -27;
constexpr int32_t kErrBadArgument = -28;
constexpr int32_t kErrNotOpen = -31;
constexpr int32_t kErrUnknownCodec = -31;
constexpr int32_t kErrDecode = -431;
constexpr int32_t kErrNoContext = -461;
constexpr int32_t kErrNoCodec = -462;
constexpr int32_t kErrFfmpeg = -463;  // any FFmpeg failure; FFmpeg's own code is logged
constexpr int32_t kErrScale = -464;

// One compressed payload.
struct media_packet_t {
  const uint8_t* data = nullptr;
  int32_t size = 0;
  int64_t pts = 0;
  int64_t duration = 0;
  // What a demuxed stream asks the decoder to drop of this packet's output, in samples per
  // channel (an encoder's priming at the front, padding at the end); `discard` drops it all.
  int32_t skip_start = 0;
  int32_t skip_end = 0;
  bool discard = false;
};

// Decoder output. For PCM the caller sets `data` to its buffer and `size` to its capacity;
// the decoder sets `size` to the bytes written, `type` 4 and `bits` 16. For pictures the
// decoder fills `type` 258, the planes, sizes and strides (owned by the decoder).
struct decoded_t {
  int32_t type = 0;
  int32_t bits = 0;
  uint8_t* data = nullptr;
  int32_t size = 0;
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int32_t width = 0;
  int32_t height = 0;
  int32_t strides[3] = {0, 0, 0};
  uint32_t colour = 0;  // a picture's range and matrix: Morvia::kColour bits
};

struct timing_t {
  int64_t pts = 0;
  int64_t duration = 0;
};

// The argument of `open` for audio kinds: channel count, then the 11 Apple Lossless
// parameters in the order of the SDP fmtp line (frame length, compatible version, bit depth,
// history multiplier, initial history, Rice limit, channels, maximum run, maximum frame
// bytes, average bit rate, sample rate).
struct audio_config_t {
  int32_t channels = 0;
  int32_t alac[11] = {};
};

// The argument of an FFmpeg decoder's `open` with a kind below 1: the codec contexts (FFmpeg
// AVCodecContext pointers, opened and owned by the demuxer) of a demuxed stream's audio and
// video. The decoder takes the video context when its kind is above 255, else the audio one.
// With `own_context` set the decoder opens a context of its own from the stream context's
// parameters (extradata included), so it may outlive the demuxer.
struct demux_stream_record_t {
  void* audio_context = nullptr;
  void* video_context = nullptr;
  bool own_context = false;
};

class decoder_base_t {
 public:
  decoder_base_t() = default;
  virtual ~decoder_base_t() = default;
  decoder_base_t(const decoder_base_t&) = delete;
  decoder_base_t& operator=(const decoder_base_t&) = delete;

  virtual int32_t kind() { return kind_; }
  // `arg`: an audio_config_t for audio kinds; for FFmpeg kinds the caller's codec-open
  // mutex (std::mutex*, may be null); with a kind below 1 a demux_stream_record_t.
  virtual int32_t open(int32_t kind, void* arg);
  virtual int32_t close() { return 0; }
  virtual int32_t flush() { return 0; }
  virtual int32_t reserved() { return 0; }
  virtual int32_t decode(const media_packet_t* in, decoded_t* out);
  virtual int32_t get_frame(decoded_t* out);
  virtual int32_t get_timing(timing_t* out);
  // Frees what the last picture left allocated (its frame, conversion and codec state); the
  // next decode allocates anew. For pictures that stand alone (photos): the caller has copied
  // the last one out.
  virtual int32_t drop_buffers() { return 0; }

  bool opened() const { return opened_; }

 protected:
  int32_t kind_ = kKindPcm;
  bool opened_ = false;
};

// 0 with a new (unopened) decoder, -14 for a type without decoder or exhausted memory.
int32_t create_decoder(decoder_base_t** out, int32_t type);
// Payload type <-> FFmpeg codec id; -31 for anything else.
int32_t codec_id_for_type(int32_t type);
int32_t type_for_codec_id(int32_t codec_id);

}  // namespace ns_liveplay
