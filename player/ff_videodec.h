// H.264 and JPEG payloads through FFmpeg's send/receive API, pictures out as planar 4:2:0 with
// their range and matrix.
#pragma once
#include <cstddef>
#include <mutex>
#include <vector>

#include "player/h/player_decoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace ns_liveplay {

class ff_videodec_t : public decoder_base_t {
 public:
  ff_videodec_t() { kind_ = kKindH264Alt; }
  ~ff_videodec_t() override;
  int32_t open(int32_t kind, void* arg) override;
  int32_t close() override;
  int32_t flush() override;
  int32_t decode(const media_packet_t* in, decoded_t* out) override;
  int32_t get_frame(decoded_t* out) override;
  int32_t get_timing(timing_t* out) override;
  int32_t drop_buffers() override;
  // FFmpeg's own code of the last failed send or receive (0 when none failed).
  int ffmpeg_error() const { return ffmpeg_error_; }

 protected:
  // Sends the packet and receives at most one output; answers the bytes used or an error.
  int32_t send_receive(const media_packet_t* in);
  // Opens a context of our own with the parameters of a demuxer's stream context.
  int32_t open_copy(const AVCodecContext* stream);
  // A context of our own for kind_, decoding at 1/2^lowres of the size.
  int32_t open_context(int lowres);
  // A photo read whole and its frame header held against the bounds; opens the context at the
  // scale its header asks for and leaves in photo_bytes_ the picture as FFmpeg is given it.
  int32_t prepare_photo(const media_packet_t* in);
  // Decodes a photo at the scale of the frame FFmpeg actually makes: a frame larger than the
  // scale allows is refused before its buffer exists, and decoded again at its own scale.
  int32_t decode_photo(const media_packet_t* in);
  // Reopens the photo context at 1/2^lowres of the size.
  int32_t reopen_photo(int lowres);
  // FFmpeg asks for a frame's buffer once it knows the frame's size: the photo's gate.
  static int photo_buffer(AVCodecContext* context, AVFrame* frame, int flags);

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
  int64_t duration_ = 0;
  uint64_t decode_count_ = 0;
  bool got_output_ = false;
  int ffmpeg_error_ = 0;
  bool owns_context_ = true;         // false for a demuxer's context
  std::mutex* open_lock_ = nullptr;  // the caller's codec-open lock, for later opens

 private:
  // The frame, packet and conversion that a decoder's pictures are sized by.
  void free_pictures();

  // Converts (and for photos scales down to the size they are shown) into conversion_: planar
  // 4:2:0 of the range and matrix in `colour`.
  int32_t convert(int out_width, int out_height, uint32_t colour, uint8_t* planes[3],
                  int strides[3]);

  // The conversion and what it was made for.
  struct sws_key_t {
    int width = 0, height = 0, format = -1, out_width = 0, out_height = 0, flags = 0;
    uint32_t colour = 0;
    bool operator==(const sws_key_t&) const = default;
  };
  SwsContext* sws_ = nullptr;
  sws_key_t sws_key_;
  uint8_t* conversion_ = nullptr;
  size_t conversion_size_ = 0;
  // What a photo's frames asked for: the scale the largest of them needs (-1 when one was past
  // every bound), set by photo_buffer.
  int photo_lowres_needed_ = 0;
  // The photo being decoded, as the header reader wrote it, with FFmpeg's zeroed padding.
  std::vector<uint8_t> photo_bytes_;
};

}  // namespace ns_liveplay
