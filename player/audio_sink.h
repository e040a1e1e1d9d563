// The player's audio output: queues each compressed packet, hands the queue to the audio playout
// engine when it asks for data, and decodes a packet when the engine plays it.
//
// Threads: create_engine, open_engine, reset, enqueue, set_decoder, set_volume and set_sequence
// run on the protocol engine's thread; on_lack_of_data, release_data and the decode callback on
// the playout engine's device thread. `queue_lock_` guards both ends of the queue; `lock_` the
// decoder and the video sink, which the device thread copies for one use (a decoder replaced
// meanwhile lives until that decode ends).
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "player/h/audio_drops.h"
#include "player/h/ostra_playback.h"
#include "player/h/player_decoder.h"

namespace ns_liveplay {

class video_sink_t;

class audio_direct_sink_t final : public IDataSink {
 public:
  // The queue holds this many records at most (a ring of 16384 nodes).
  static constexpr size_t kQueueCapacity = 16383;
  // The private payload type under which the engine buffers the records.
  static constexpr int32_t kPayloadType = 10;

  audio_direct_sink_t();
  ~audio_direct_sink_t() override;
  audio_direct_sink_t(const audio_direct_sink_t&) = delete;
  audio_direct_sink_t& operator=(const audio_direct_sink_t&) = delete;

  // Replaces the playout engine (device from BEAMDOCK_AUDIO_DEVICE); -5 when none is made.
  int32_t create_engine();
  // Uses an engine that stays the caller's (tests).
  void use_engine(ISimpleOstraPlayback* engine);
  // Registers the decode callback and starts playout once; -28 without engine.
  int32_t open_engine(int32_t channels, int32_t sample_rate);
  // Drops queued packets and the engine's buffered ones (both counted as ended).
  void reset();
  // Copies one packet into the queue: -28 without data, -26 when full, -15 without memory.
  // `latency_ms`: the delay the sender asks for (0: none), handed to the engine with the record.
  int32_t enqueue(int32_t type, const uint8_t* data, int32_t size, uint16_t sequence,
                  uint32_t time_ms, bool key, int32_t latency_ms = 0);
  void set_decoder(std::shared_ptr<decoder_base_t> decoder);
  void set_video_sink(std::shared_ptr<video_sink_t> sink);
  int32_t set_volume(int32_t volume);
  // The sender flushed up to `sequence`: queued records up to it go (counted as flushed) and the
  // engine plays what follows as a new stream.
  int32_t set_sequence(uint16_t sequence);
  // This host dropped `n` more of the stream's packets before they were read.
  void count_host_drops(uint64_t n);

  // Drops counted by enqueue and set_sequence (the protocol engine's thread).
  uint64_t dropped(audio_drop cause) const { return drops_.total(cause); }
  bool starved() const { return starved_.load(); }
  size_t queued();
  ISimpleOstraPlayback* engine() { return engine_; }

  // IDataSink (device thread).
  int32_t on_lack_of_data() override;
  int32_t release_data(const uint8_t* payload, int32_t length) override;
  int32_t on_device_error(int32_t) override { return 0; }
  uint64_t dropped_by_host(uint64_t* counted_ms) override;

 private:
  static int32_t decode_callback(void* context, const uint8_t* payload, int16_t length,
                                 int16_t* out, int32_t capacity);
  int32_t decode(const uint8_t* payload, int32_t length, int16_t* out, int32_t capacity);
  void hand_on_position();
  void destroy_engine();
  // Empties the queue, counting what it held as ended.
  void drop_queued();

  ISimpleOstraPlayback* engine_ = nullptr;  // protocol engine's thread creates and destroys
  bool owns_engine_ = false;
  bool started_ = false;
  int32_t latency_ms_ = 0;  // device thread: the delay last handed to the engine
  std::atomic<bool> starved_{false};
  // Written on the protocol engine's thread, read on the device thread.
  std::atomic<uint64_t> host_dropped_{0};
  std::atomic<uint64_t> host_dropped_ms_{0};
  std::mutex queue_lock_;
  std::deque<std::vector<uint8_t>> queue_;  // guarded by queue_lock_
  std::mutex lock_;
  std::shared_ptr<decoder_base_t> decoder_;  // guarded by lock_
  std::shared_ptr<video_sink_t> video_;      // guarded by lock_
  audio_drops_t drops_;                      // on the protocol engine's thread
};

}  // namespace ns_liveplay
