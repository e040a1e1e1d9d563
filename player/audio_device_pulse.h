// PulseAudio playout: a threaded main loop whose write requests are served in whole 10 ms
// blocks pulled from the channel, at the default sink's rate.
#pragma once
#include <atomic>
#include <vector>

#include "player/audio_device.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace ns_liveplay {

class AudioDevicePulse : public AudioDeviceGeneric {
 public:
  AudioDevicePulse() = default;
  ~AudioDevicePulse() override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override { return context_ != nullptr; }
  int32_t SetPlayoutDeviceType(int32_t) override { return 0; }
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override { return playout_initialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_; }
  int32_t SpeakerIsAvailable(bool* available) override;
  int32_t InitSpeaker() override { return context_ ? 0 : -1; }
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) override;
  int32_t MaxSpeakerVolume(uint32_t* volume) override;
  int32_t SetSpeakerMute(bool mute) override;
  int32_t SpeakerMute(bool* mute) override;
  int32_t PlayoutDelay(uint16_t* ms) override;
  void AttachChannel(PlayoutChannel* channel) override;

 private:
  static void OnContextState(pa_context* c, void* self);
  static void OnStreamState(pa_stream* s, void* self);
  static void OnWrite(pa_stream* s, size_t bytes, void* self);
  // Runs the operation to completion with the main loop locked, at most ~2 s.
  bool WaitOperation(pa_operation* op);
  void Fail();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  PlayoutChannel* channel_ = nullptr;
  uint32_t rate_ = 0;
  uint32_t channels_ = 2;
  std::vector<int16_t> block_;
  std::atomic<bool> playout_initialized_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint32_t> volume_{255};
  bool priority_set_ = false;
};

}  // namespace ns_liveplay
