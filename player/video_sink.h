// The player's video output: queues H.264 access units into the engine's AirPlay video source and,
// as the source's decode plug-in, turns each queued record into an engine frame on the source's
// worker. JPEG pictures come from the network whatever their bytes: they decode apart, in the
// photo decoding service's child processes, and only the finished picture is queued.
//
// Threads: start, stop, resume, set_outputs, push and the decoder table's changes run on the
// protocol engine's thread; set_audio_position also on the audio playout engine's thread; the
// plug-in operations on the source's worker; a finished photo arrives on the service's thread.
// `lock_` guards `source_` (against the audio and service threads), `photo_` and `decoders_`
// (against the worker, which takes its own reference for one decode, so a decoder replaced
// meanwhile lives until that decode ends).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "engine/core/morvia.h"
#include "player/h/liveplay.h"
#include "player/h/player_decoder.h"
#include "player/photo_decode_service.h"

namespace ns_liveplay {

class video_sink_t final : public Morvia::IBeamDockVideoSourceTranscodePlugin,
                           public Morvia::IBeamDockVideoSourceObserver_RealTime {
 public:
  video_sink_t() = default;
  ~video_sink_t();
  video_sink_t(const video_sink_t&) = delete;
  video_sink_t& operator=(const video_sink_t&) = delete;

  // Creates and starts the source (after stopping an earlier one) and adds the outputs (may
  // be null). -5 when the engine gives no source.
  int32_t start(const output_list_t* outputs);
  int32_t stop();
  // Starts the source again unless code is 2; -28 without a source.
  int32_t resume(int32_t code);
  // Adds (adding) or removes the list's outputs: -26 for a count outside 1..16, -5 without a
  // source, -399 when the source refuses an output.
  int32_t set_outputs(const output_list_t* set, bool adding);
  // Copies the payload into a record and queues it; time 0 takes the previous push's time.
  // `key`: the unit decodes without earlier ones (the source drops to such a unit when its
  // queue overflows). Answers the source's engine code, -5 without a source, -28 without data,
  // -14 without memory. A JPEG picture goes to the photo decoding service instead (-431 when it
  // is refused before decoding); its picture is queued once it is decoded.
  int32_t push(int32_t type, const uint8_t* data, int32_t size, uint32_t time_ms, uint32_t rotation,
               bool key);
  // After a seek: records queued so far are dropped unseen, and the decoders are flushed on the
  // worker before the next record decodes.
  void flush() { generation_.fetch_add(1); }

  void set_decoder(std::shared_ptr<decoder_base_t> decoder);
  void remove_decoder(int32_t kind);
  std::shared_ptr<decoder_base_t> decoder_for(int32_t kind);
  // The audio playout position (ms) anchors the source's clock.
  void set_audio_position(uint32_t position_ms);
  size_t output_count() const { return outputs_.size(); }
  // The photo decoding service's program and budget (tests); from the next photo on.
  void set_photo_decoder(std::string program, photo_budget_t budget);
  photo_decode_service_t* photo_service() { return photos_.get(); }

  // Plug-in role (the source's worker).
  int32_t Initialize() override { return 0; }
  int32_t Reset() override;
  int32_t Transcode(const uint8_t* data, uint32_t length, uint32_t value0, uint32_t value1,
                    Morvia::IVideoFrameAllocator* allocator) override;
  int32_t TakeFrame(Morvia::IVideoFrame** out, uint32_t* timestamp) override;
  int32_t ReleasePacket(const uint8_t* data, uint32_t length) override;
  int32_t OnClock(uint32_t) override { return 0; }

 private:
  // On the service's thread: the newest finished photo supersedes one nobody took yet.
  void photo_decoded(photo_picture_t&& picture);
  int32_t deliver_photo(uint32_t time_ms, Morvia::IVideoFrameAllocator* allocator);
  // Copies the picture into an engine frame that becomes the pending one.
  int32_t make_frame(const decoded_t& picture, const timing_t& timing,
                     Morvia::IVideoFrameAllocator* allocator);

  std::mutex lock_;
  Morvia::IBeamDockVideoSource* source_ = nullptr;               // one reference; guarded by lock_
  std::map<int32_t, std::shared_ptr<decoder_base_t>> decoders_;  // guarded by lock_
  std::set<Morvia::IVideoInput*> outputs_;                       // protocol engine's thread
  uint32_t last_time_ = 0;                                       // protocol engine's thread
  std::string photo_program_ = photo_decode_service_t::default_program();  // the same
  photo_budget_t photo_budget_ = kPhotoBudget;                             // the same
  std::unique_ptr<photo_decode_service_t> photos_;  // the same; made at a photo
  std::unique_ptr<photo_picture_t> photo_;          // guarded by lock_
  std::atomic<uint32_t> generation_{0};             // stamped on every record; flush() moves it on
  uint32_t decoded_generation_ = 0;                 // worker: the generation the decoders are at
  // The worker's pending picture.
  bool frame_ready_ = false;
  uint32_t frame_start_ = 0;
  uint32_t frame_end_ = 0;
  Morvia::IVideoFrame* frame_ = nullptr;
};

}  // namespace ns_liveplay
