// Headless device: pulls 10 ms blocks at 48000 Hz stereo on its own clock (or as fast as the
// channel serves them) and discards them; the WAV device keeps them. Paced, it behaves as a card
// with kQueue of sound queued: a thread that wakes late within that catches up, and one that
// wakes later plays silence for the rest, as a card that ran out does.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "player/audio_device.h"

namespace ns_liveplay {

class AudioDeviceNull : public AudioDeviceGeneric {
 public:
  static constexpr int32_t kRate = 48000;
  static constexpr int32_t kChannels = 2;
  static constexpr std::chrono::milliseconds kQueue{200};

  explicit AudioDeviceNull(bool paced = true) : paced_(paced) {}
  ~AudioDeviceNull() override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override { return initialized_; }
  int32_t SetPlayoutDeviceType(int32_t) override { return 0; }
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override { return playout_initialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_; }
  int32_t SpeakerIsAvailable(bool* available) override;
  int32_t InitSpeaker() override { return 0; }
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) override;
  int32_t MaxSpeakerVolume(uint32_t* volume) override;
  int32_t SetSpeakerMute(bool mute) override;
  int32_t SpeakerMute(bool* mute) override;
  int32_t PlayoutDelay(uint16_t* ms) override;
  void AttachChannel(PlayoutChannel* channel) override;

 protected:
  // Called on the device thread with each block; false ends playout as a device failure.
  virtual bool Consume(const int16_t* block, size_t frames);
  virtual bool Open() { return true; }
  virtual void Close() {}
  bool paced() const { return paced_; }

 private:
  void Run();

  const bool paced_;
  PlayoutChannel* channel_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> playout_initialized_{false};
  std::atomic<bool> playing_{false};
  std::atomic<uint32_t> volume_{255};
  std::atomic<bool> mute_{false};
};

}  // namespace ns_liveplay
