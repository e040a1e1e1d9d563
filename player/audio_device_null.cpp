/*
 * Runs a playout thread without sound hardware. InitPlayout opens the output and StartPlayout
 * launches Run, which pulls a block from the channel, applies volume and mute and hands it to
 * Consume, which a subclass may override. StopPlayout sets stop_ under mutex_, wakes the thread,
 * joins it and only then closes the output.
 */
#include "player/audio_device_null.h"

#include <chrono>

#include "common/platform/util/thread_hooks.h"
#include "player/playout_channel.h"

namespace ns_liveplay {

// By now a subclass's part is gone and its Consume and Close are out of reach, so a subclass that
// overrides them has to stop playout in its own destructor.
AudioDeviceNull::~AudioDeviceNull() { AudioDeviceNull::StopPlayout(); }

int32_t AudioDeviceNull::Init() {
  initialized_ = true;
  return 0;
}

int32_t AudioDeviceNull::Terminate() {
  initialized_ = false;
  return 0;
}

void AudioDeviceNull::AttachChannel(PlayoutChannel* channel) {
  channel_ = channel;
  if (channel_) {
    channel_->SetPlayoutRate(kRate);
    channel_->SetPlayoutChannels(kChannels);
  }
}

int32_t AudioDeviceNull::InitPlayout() {
  if (playing_) return -1;
  if (playout_initialized_) return 0;
  if (!Open()) return -1;
  playout_initialized_ = true;
  return 0;
}

int32_t AudioDeviceNull::StartPlayout() {
  if (!playout_initialized_) return -1;
  // A thread that ended by itself after a failure stays joinable, so a restart needs StopPlayout
  // first.
  if (playing_ || thread_.joinable()) return 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = false;
  }
  playing_ = true;
  thread_ = std::thread(&AudioDeviceNull::Run, this);
  return 0;
}

int32_t AudioDeviceNull::StopPlayout() {
  if (!playout_initialized_) return 0;
  {
    // Set under the mutex so that the thread can't check stop_ and then miss the notification.
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  playing_ = false;
  playout_initialized_ = false;
  Close();
  return 0;
}

void AudioDeviceNull::Run() {
  wdn::run_thread_start_hook();
  constexpr size_t kFrames = kRate / 100;
  std::vector<int16_t> block(kFrames * kChannels);
  auto next = std::chrono::steady_clock::now();
  bool failed = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mutex_);
      if (paced_) {
        wake_.wait_until(lk, next, [this] { return stop_; });
      }
      if (stop_) break;
    }
    if (paced_) {
      // A card plays on from its queue while nothing is written; woken later than its queue
      // lasts, it played silence that no one served, and that time is lost to what it plays.
      const std::vector<int16_t> silence(block.size(), 0);
      // Woken 230 ms late, this plays three blocks of silence, until next lies 200 ms back; the
      // loop then catches up on the rest with channel blocks, without waiting.
      for (const auto now = std::chrono::steady_clock::now(); now - next > kQueue && !failed;
           next += std::chrono::milliseconds(10))
        failed = !Consume(silence.data(), kFrames);
      if (failed) break;
    }
    next += std::chrono::milliseconds(10);
    if (!channel_) continue;
    // next is already one block ahead: on time this reports about 10 ms, and a negative value once
    // the thread is more than a block late.
    if (paced_)
      channel_->SetDeviceDelay(std::chrono::duration_cast<std::chrono::microseconds>(
                                   next - std::chrono::steady_clock::now())
                                   .count());
    if (channel_->RequestPlayoutData(kFrames) < 0) {
      failed = true;
      break;
    }
    channel_->GetPlayoutData(block.data());
    // The speaker volume acts on what is played, as a sound card's mixer would.
    const int32_t volume = mute_ ? 0 : int32_t(volume_.load());
    // 255 leaves the samples as they are; at 128 a sample of 1000 becomes 501. The product is
    // taken in 32 bits because it would overflow 16.
    if (volume < 255)
      for (int16_t& v : block) v = int16_t(int32_t(v) * volume / 255);
    if (!Consume(block.data(), kFrames)) {
      failed = true;
      break;
    }
    if (!paced_) std::this_thread::yield();
  }
  // An ordinary stop leaves failed false and reports nothing.
  if (failed && channel_) channel_->NotifyDeviceError(1);
}

bool AudioDeviceNull::Consume(const int16_t*, size_t) { return true; }

int32_t AudioDeviceNull::SpeakerIsAvailable(bool* available) {
  if (available) *available = true;
  return 0;
}

int32_t AudioDeviceNull::SetSpeakerVolume(uint32_t volume) {
  // The scale is 0 to 255, as Run divides by 255; a larger value would amplify and overflow the
  // samples.
  if (volume > 255) return -1;
  volume_ = volume;
  return 0;
}

int32_t AudioDeviceNull::SpeakerVolume(uint32_t* volume) {
  if (volume) *volume = volume_;
  return 0;
}

int32_t AudioDeviceNull::MaxSpeakerVolume(uint32_t* volume) {
  if (volume) *volume = 255;
  return 0;
}

int32_t AudioDeviceNull::SetSpeakerMute(bool mute) {
  mute_ = mute;
  return 0;
}

int32_t AudioDeviceNull::SpeakerMute(bool* mute) {
  if (mute) *mute = mute_;
  return 0;
}

int32_t AudioDeviceNull::PlayoutDelay(uint16_t* ms) {
  if (ms) *ms = 0;
  return 0;
}

}  // namespace ns_liveplay
