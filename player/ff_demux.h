// Demuxes an MP4 stream with libavformat, from an http(s) URL or from bytes a source supplies,
// decodes its first video and first audio stream with the player's FFmpeg decoders and hands
// the results to a sink, reporting the playback position to a message interface. Nothing in
// the receiver plays URLs yet; this is the building block for it.
//
// Threads: one thread drives a demuxer; set_state(k_state_stopping) may come from any thread
// and interrupts a blocking open or read.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "player/h/player_decoder.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;

namespace ns_liveplay {

// Attached to every packet handed on: the streams' codecs (FFmpeg codec ids), the audio
// format and the audio stream's time base.
struct stream_info_t {
  int32_t audio_codec_id = 0;
  int32_t video_codec_id = 0;
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int32_t time_base_num = 0;
  int32_t time_base_den = 0;
};

// One demuxed packet, and what its decoder made of it (null when it made nothing).
struct demuxed_packet_t {
  int32_t type = 0;  // payload type of the stream's codec
  const stream_info_t* info = nullptr;
  media_packet_t packet;
  const decoded_t* decoded = nullptr;
  int64_t time_ms = 0;  // the packet's presentation time in milliseconds
  bool key = false;
};

class liveplay_sink_it {
 public:
  virtual ~liveplay_sink_it() = default;
  // code 1: audio, 2: video.
  virtual int32_t on_data(int32_t code, const demuxed_packet_t& data) = 0;
  // Offered once the streams are open: decoders of the sink's own (copies of the streams'
  // contexts; either may be null). A sink that takes them answers 0 and is handed the packets
  // undecoded from then on; otherwise the demuxer decodes them itself.
  virtual int32_t attach_decoders(std::shared_ptr<decoder_base_t> /*video*/,
                                  std::shared_ptr<decoder_base_t> /*audio*/) {
    return -1;
  }
  // The demuxer seeked (only said to a sink that took decoders): what the sink holds of the
  // old position is dropped and its decoders start afresh with the next packet.
  virtual int32_t flush() { return 0; }
};

class liveplay_msg_it {
 public:
  virtual ~liveplay_msg_it() = default;
  // code 2: seconds played (from a sink), 5: the playback position in seconds (from the
  // demuxer).
  virtual int32_t on_message(int32_t code, int64_t value) = 0;
};

// Supplies the bytes of open_source.
class liveplay_source_it {
 public:
  virtual ~liveplay_source_it() = default;
  // Fills up to `size` bytes; answers the count, 0 or AVERROR_EOF at the end, or a negative
  // error. May set *position (seconds) to have it reported.
  virtual int32_t fill(uint8_t* buffer, int32_t size, int64_t* position) = 0;
};

class ff_demux_t {
 public:
  enum : int32_t { k_state_playing = 1, k_state_paused = 2, k_state_stopping = 4 };
  static constexpr int32_t kErrNotOpen = -25;
  // The input holds neither an audio nor a video stream.
  static constexpr int32_t kErrNoStream = -31;
  // A read that waits longer than this fails (microseconds).
  static constexpr int64_t kReadTimeoutUs = 10'000'000;

  ff_demux_t(liveplay_sink_it* sink, liveplay_msg_it* messages, liveplay_source_it* source);
  ~ff_demux_t();
  ff_demux_t(const ff_demux_t&) = delete;
  ff_demux_t& operator=(const ff_demux_t&) = delete;

  int32_t open_source();
  // Only http and https URLs are opened (-28 for any other).
  int32_t open_url(const char* url);
  // One packet read, decoded and handed on; AVERROR_EOF (negative) at the end.
  int32_t read_packet();
  int32_t set_state(int32_t state);
  int32_t seek(int64_t seconds);
  int32_t close();

  int64_t duration() const { return duration_; }
  const stream_info_t& info() const { return info_; }

 private:
  static int read_callback(void* opaque, uint8_t* buffer, int size);
  static int interrupt_callback(void* opaque);
  int32_t open_codecs();
  int32_t offer_decoders();
  void report_position(int64_t seconds);

  liveplay_msg_it* messages_;
  liveplay_source_it* source_;
  liveplay_sink_it* sink_;
  std::unique_ptr<decoder_base_t> video_decoder_;
  std::unique_ptr<decoder_base_t> audio_decoder_;
  stream_info_t info_;
  int64_t duration_ = 0;
  bool opened_ = false;
  bool opened_by_url_ = false;
  bool seek_pending_ = false;
  bool sink_decodes_ = false;
  std::atomic<int32_t> state_{0};
  AVFormatContext* format_ = nullptr;
  AVCodecContext* audio_context_ = nullptr;
  AVCodecContext* video_context_ = nullptr;
  AVIOContext* io_ = nullptr;
  int video_index_ = -1;
  int audio_index_ = -1;
  int32_t last_position_ = -1;
  int64_t position_end_time_ = 0;
  int64_t first_audio_pts_ = 0;
  bool have_first_audio_ = false;
  int64_t last_end_time_ = 0;
};

}  // namespace ns_liveplay
