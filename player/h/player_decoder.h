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
constexpr uint64_t kMaxPhotoCoefficientBytes = 160ull << 20;
// Photos are decoded at 1/2, 1/4 or 1/8 of their size while they still cover this box (turned
// to the photo's orientation) at that size: no screen shows more of them.
constexpr int32_t kPhotoShownLong = 3840;
constexpr int32_t kPhotoShownShort = 2160;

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
