// The sinks a demuxer feeds: audio_sink_t plays a demuxed stream's compressed audio through the
// playout engine, decoding each packet when the engine plays it; liverender_sink_t takes the
// demuxer's packets and decoders and spreads them over an audio sink and a video sink.
//
// Threads: enqueue, attach_decoders, on_data and on_message run on the demuxer's thread;
// set_state and stop may come from any thread; on_lack_of_data, release_data and the decode
// callback run on the playout engine's device thread. `queue_lock_` guards the queue and the
// timing state; `lock_` the decoder and the video sink, which the device thread copies for one
// use.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "player/ff_demux.h"
#include "player/h/liveplay.h"
#include "player/h/ostra_playback.h"
#include "player/h/player_decoder.h"

namespace ns_liveplay {

class video_sink_t;

class audio_sink_t final : public IDataSink {
 public:
  enum : int32_t { k_state_playing = 1, k_state_paused = 2, k_state_stopped = 4 };
  // A ring of 32 nodes.
  static constexpr size_t kQueueCapacity = 31;
  static constexpr int32_t kPayloadType = 10;
  // A producer waits in steps of this long while the queue is full.
  static constexpr int kFullWaitMs = 30;

  explicit audio_sink_t(liveplay_msg_it* messages) : messages_(messages) {}
  ~audio_sink_t() override;
  audio_sink_t(const audio_sink_t&) = delete;
  audio_sink_t& operator=(const audio_sink_t&) = delete;

  // Replaces the playout engine (device from BEAMDOCK_AUDIO_DEVICE); -5 when none is made.
  int32_t create_engine();
  // Uses an engine that stays the caller's (tests).
  void use_engine(ISimpleOstraPlayback* engine);
  // Copies one demuxed packet into the queue, waiting while it is full; opens the engine with
  // the stream's format on the first packet. -28 without data or engine, -26 once stopped.
  int32_t enqueue(const demuxed_packet_t& packet);
  void set_decoder(std::shared_ptr<decoder_base_t> decoder);
  void set_video_sink(std::shared_ptr<video_sink_t> sink);
  int32_t set_volume(int32_t volume);
  // 1 playing, 2 paused (the engine gets no data), 4 stopped.
  void set_state(int32_t state) { state_.store(state); }
  int32_t state() const { return state_.load(); }
  // Seconds added to the played time in the progress messages.
  void set_base(int64_t seconds) { base_.store(seconds); }
  // Sets state 4 and releases the engine.
  void stop();
  // After a seek: drops the queue and the engine's buffered records; the decoder is flushed on
  // the device thread before the next record decodes, and times start afresh.
  void flush();
  size_t queued();

  // IDataSink (device thread).
  int32_t on_lack_of_data() override;
  int32_t release_data(const uint8_t* payload, int32_t length) override;
  int32_t on_device_error(int32_t) override { return 0; }

 private:
  struct queued_t {
    std::vector<uint8_t> record;  // audio_record_t, payload, slack
    int64_t pts;
    int64_t duration;
    int32_t num;
    int32_t den;
  };
  static int32_t decode_callback(void* context, const uint8_t* payload, int16_t length,
                                 int16_t* out, int32_t capacity);
  int32_t decode(const uint8_t* payload, int32_t length, int16_t* out, int32_t capacity);
  int32_t open_engine(int32_t sample_rate);
  void report_position();
  void destroy_engine();

  liveplay_msg_it* messages_;
  std::mutex engine_lock_;  // creation and release against stop from another thread
  ISimpleOstraPlayback* engine_ = nullptr;
  bool owns_engine_ = false;
  bool started_ = false;
  std::atomic<int32_t> state_{k_state_playing};
  std::atomic<int64_t> base_{0};
  std::mutex queue_lock_;
  std::deque<queued_t> queue_;           // guarded by queue_lock_
  uint16_t sequence_ = 0;                // device thread
  int64_t next_time_ms_ = 0;             // device thread: the end of the previous packet
  std::atomic<uint32_t> generation_{0};  // stamped on every record; flush() moves it on
  uint32_t queued_generation_ = 0;       // device thread: of the last record handed over
  uint32_t decoded_generation_ = 0;      // device thread: the generation the decoder is at
  int64_t first_position_ = -1;
  std::mutex lock_;
  std::shared_ptr<decoder_base_t> decoder_;  // guarded by lock_
  std::shared_ptr<video_sink_t> video_;      // guarded by lock_
};

class liverender_sink_t final : public liveplay_sink_it, public liveplay_msg_it {
 public:
  // `outputs` (may be null): the video inputs the pictures go to.
  explicit liverender_sink_t(const output_list_t* outputs, liveplay_msg_it* messages = nullptr);
  ~liverender_sink_t() override;
  liverender_sink_t(const liverender_sink_t&) = delete;
  liverender_sink_t& operator=(const liverender_sink_t&) = delete;

  // code 1: audio to the audio sink, 2: video to the video sink.
  int32_t on_data(int32_t code, const demuxed_packet_t& data) override;
  int32_t attach_decoders(std::shared_ptr<decoder_base_t> video,
                          std::shared_ptr<decoder_base_t> audio) override;
  // Drops what both sinks hold of the position before a seek.
  int32_t flush() override;
  // code 3: volume, 4: play state, 5: base seconds of the progress messages.
  int32_t on_message(int32_t code, int64_t value) override;

  // Creates the video sink when missing and registers the decoder.
  int32_t attach_video_decoder(std::shared_ptr<decoder_base_t> decoder);
  // Creates the audio sink with its engine and gives it the decoder.
  int32_t attach_audio(std::shared_ptr<decoder_base_t> decoder);
  audio_sink_t* audio() { return audio_.get(); }

 private:
  output_list_t outputs_{};
  liveplay_msg_it* messages_;
  std::shared_ptr<video_sink_t> video_;
  std::unique_ptr<audio_sink_t> audio_;
};

}  // namespace ns_liveplay
