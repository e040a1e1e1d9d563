// ALSA playout: 48000 Hz stereo, 480-frame writes from a 2 ms timerfd loop that keeps the
// queued amount (snd_pcm_delay) near an adaptive target. The timer runs only from StartPlayout
// to StopPlayout; the device thread does not wake in between.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/alsa_buffer_control.h"
#include "player/alsa_mixer.h"
#include "player/audio_device.h"

struct _snd_pcm;

namespace ns_liveplay {

class AudioDeviceAlsa : public AudioDeviceGeneric {
 public:
  static constexpr uint32_t kRate = 48000;
  static constexpr uint32_t kBlockFrames = 480;

  explicit AudioDeviceAlsa(std::string pcm_name = "default") : pcm_name_(std::move(pcm_name)) {}
  ~AudioDeviceAlsa() override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override { return initialized_; }
  int32_t SetPlayoutDeviceType(int32_t type) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override { return playout_initialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_; }
  int32_t SpeakerIsAvailable(bool* available) override;
  int32_t InitSpeaker() override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) override;
  int32_t MaxSpeakerVolume(uint32_t* volume) override;
  int32_t SetSpeakerMute(bool mute) override;
  int32_t SpeakerMute(bool* mute) override;
  int32_t PlayoutDelay(uint16_t* ms) override;
  void AttachChannel(PlayoutChannel* channel) override;

 private:
  void Run();
  void PlayProc();
  uint32_t BufferDelay();
  int32_t Write(const int16_t* block);
  std::string MixerCard() const;
  // With lock_ held.
  void ReleaseLocked();
  // Starts (on) or stops the 2 ms tick.
  void ArmTimerLocked(bool on);
  int32_t InitSpeakerLocked();

  std::string pcm_name_;
  PlayoutChannel* channel_ = nullptr;
  // Guards the PCM handle, the mixer, the descriptors and the buffer control against the device
  // thread (Run); the channel's refill runs without it.
  std::mutex lock_;
  std::thread thread_;
  int timer_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> alive_{false};
  _snd_pcm* pcm_ = nullptr;
  AlsaMixer mixer_;
  AlsaBufferControl control_;
  std::vector<int16_t> block_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> playout_initialized_{false};
  std::atomic<bool> playing_{false};
  bool device_specified_ = false;
  bool start_requested_ = false;
  std::mutex start_mutex_;
  std::condition_variable started_;
  uint64_t last_play_ms_ = 0;
  uint32_t write_errors_ = 0;
  std::atomic<uint32_t> playout_delay_ms_{0};
};

}  // namespace ns_liveplay
