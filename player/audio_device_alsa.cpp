/*
 * Keeps an ALSA PCM fed from one device thread. Init creates the timer, the wake-up descriptor and
 * the thread; SetPlayoutDeviceType and InitPlayout must come before StartPlayout, which arms the
 * timer and waits for the thread to prime the PCM. While playing, a tick that finds the period
 * over calls PlayProc, which measures the queue, asks the buffer control whether to go on, has the
 * channel refill and writes one block. StopPlayout closes the PCM but leaves the thread asleep for
 * another session; Terminate joins it.
 */
#include "player/audio_device_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>

#include "common/platform/util/thread_hooks.h"
#include "player/playout_channel.h"

namespace ns_liveplay {
namespace {
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
}  // namespace

AudioDeviceAlsa::~AudioDeviceAlsa() {
  // The thread has to be joined before the members it uses go away; destroying a joinable
  // std::thread would also end the process.
  StopPlayout();
  Terminate();
}

int32_t AudioDeviceAlsa::Init() {
  std::lock_guard<std::mutex> g(lock_);
  if (initialized_) return 0;
  // Non-blocking: a stop may disarm the timer between the thread's wake-up and its read, and
  // a blocking read would then wait for ever (and Terminate's join with it).
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (timer_fd_ < 0 || wake_fd_ < 0) {
    ReleaseLocked();
    return -1;
  }
  // The timer stays disarmed until playout starts: an idle device never wakes.
  alive_ = true;
  try {
    thread_ = std::thread(&AudioDeviceAlsa::Run, this);
  } catch (...) {
    alive_ = false;
    ReleaseLocked();
    return -1;
  }
  initialized_ = true;
  return 0;
}

int32_t AudioDeviceAlsa::Terminate() {
  alive_ = false;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  }
  // Joined before lock_ is taken: Run takes the same mutex, so holding it here could deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(lock_);
  ReleaseLocked();
  return 0;
}

void AudioDeviceAlsa::ReleaseLocked() {
  mixer_.Close();
  if (timer_fd_ >= 0) close(timer_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  // With -1 in place a second Terminate, such as the destructor's, neither writes to nor closes a
  // descriptor number that may since belong to something else.
  timer_fd_ = wake_fd_ = -1;
  initialized_ = false;
  device_specified_ = false;
}

void AudioDeviceAlsa::AttachChannel(PlayoutChannel* channel) {
  std::lock_guard<std::mutex> g(lock_);
  channel_ = channel;
  if (channel_) {
    channel_->SetPlayoutRate(int32_t(kRate));
    channel_->SetPlayoutChannels(2);
  }
}

int32_t AudioDeviceAlsa::SetPlayoutDeviceType(int32_t type) {
  if (playout_initialized_) return -1;
  (void)type;
  device_specified_ = true;
  return 0;
}

int32_t AudioDeviceAlsa::InitPlayout() {
  std::lock_guard<std::mutex> g(lock_);
  // ReleaseLocked clears device_specified_, so the device type must be set again after each
  // Terminate.
  if (playing_ || !device_specified_) return -1;
  if (playout_initialized_) return 0;
  // The result is ignored: a card whose mixer can't be opened still plays.
  InitSpeakerLocked();
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so that a write to a full buffer returns at once instead of waiting with lock_
  // held.
  if (snd_pcm_open(&pcm, pcm_name_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
    return -1;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = kRate;
  snd_pcm_uframes_t period = kBlockFrames;
  snd_pcm_uframes_t buffer = kBlockFrames * 32;  // 320 ms: above the 150 ms target cap
  int dir = 0;
  // The chain stops at the first refusal. The "near" calls may settle on another value; for the
  // period and the buffer that is accepted, but another rate is refused, because BufferDelay
  // counts 48 frames to the millisecond.
  bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
            snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
            snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
            snd_pcm_hw_params_set_channels(pcm, hw, 2) >= 0 &&
            snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) >= 0 && rate == kRate &&
            snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir) >= 0 &&
            snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) >= 0 &&
            snd_pcm_hw_params(pcm, hw) >= 0;
  if (ok) {
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    // The stream starts by itself once one block is queued, so there is no explicit start call.
    ok = snd_pcm_sw_params_current(pcm, sw) >= 0 &&
         snd_pcm_sw_params_set_start_threshold(pcm, sw, kBlockFrames) >= 0 &&
         snd_pcm_sw_params(pcm, sw) >= 0;
  }
  if (!ok) {
    snd_pcm_close(pcm);
    return -1;
  }
  pcm_ = pcm;
  block_.assign(kBlockFrames * 2, 0);
  control_.Reset();
  write_errors_ = 0;
  playout_delay_ms_ = 0;
  playout_initialized_ = true;
  return 0;
}

void AudioDeviceAlsa::ArmTimerLocked(bool on) {
  if (timer_fd_ < 0) return;
  // All zero disarms the timer; a non-zero it_value starts it.
  itimerspec spec{};
  if (on) {
    spec.it_interval.tv_nsec = 2000000;
    spec.it_value.tv_nsec = 2000000;
  }
  timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

int32_t AudioDeviceAlsa::StartPlayout() {
  if (!playout_initialized_) return -1;
  if (playing_) return 0;
  // start_mutex_ is taken before lock_ here and in Run; the reverse order in either place could
  // deadlock. The wait below releases start_mutex_, which lets the thread answer the request.
  std::unique_lock<std::mutex> lk(start_mutex_);
  start_requested_ = true;
  {
    std::lock_guard<std::mutex> g(lock_);
    ArmTimerLocked(true);
  }
  if (!started_.wait_for(lk, std::chrono::seconds(10), [this] { return !start_requested_; })) {
    start_requested_ = false;
    lk.unlock();
    StopPlayout();
    return -1;
  }
  // The thread also clears the request when it finds no PCM, so playing_ tells whether playout
  // really began.
  return playing_ ? 0 : -1;
}

int32_t AudioDeviceAlsa::StopPlayout() {
  std::lock_guard<std::mutex> g(lock_);
  if (!playout_initialized_) return 0;
  playout_initialized_ = false;
  playing_ = false;
  playout_delay_ms_ = 0;
  ArmTimerLocked(false);
  // Under lock_ no write can be in progress. A refill may be, which is why PlayProc looks at pcm_
  // again afterwards. The drop discards what is still queued.
  if (pcm_) {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
  return 0;
}

void AudioDeviceAlsa::Run() {
  wdn::run_thread_start_hook();
  sched_param sp{};
  sp.sched_priority = 1;
  pthread_setschedparam(pthread_self(), SCHED_RR, &sp);  // best effort
  pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (alive_) {
    // No time-out: between sessions the thread sleeps until playout arms the timer again.
    if (poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) break;
    uint64_t ticks;
    // The tick count isn't used: reading it only clears the descriptor, and the pace comes from
    // now_ms below.
    if (read(timer_fd_, &ticks, sizeof ticks) < 0) continue;
    const uint64_t now = now_ms();
    {
      std::lock_guard<std::mutex> lk(start_mutex_);
      if (start_requested_) {
        std::lock_guard<std::mutex> g(lock_);
        if (pcm_) {
          // Three blocks of silence prime the device before the first pull.
          std::vector<int16_t> silence(kBlockFrames * 2, 0);
          for (int i = 0; i < 3; ++i) Write(silence.data());
          last_play_ms_ = now;
          playing_ = true;
        }
        start_requested_ = false;
        started_.notify_all();
      }
    }
    if (!playing_) continue;
    uint16_t period;
    {
      std::lock_guard<std::mutex> g(lock_);
      period = control_.play_period_ms();
    }
    // Same as at least one period: with a period of 10 and the last pass at 1000, 1009 waits and
    // 1010 plays. The time stored is the one read before PlayProc, so a slow refill doesn't push
    // the next pass back.
    if (now - last_play_ms_ > uint64_t(period - 1)) {
      PlayProc();
      last_play_ms_ = now;
    }
  }
}

uint32_t AudioDeviceAlsa::BufferDelay() {
  snd_pcm_sframes_t delay = 0;
  if (!pcm_) return 0;
  if (snd_pcm_delay(pcm_, &delay) < 0) {
    // A failed query is treated as an underrun: the PCM is prepared again and the queue counts as
    // empty.
    snd_pcm_recover(pcm_, -EPIPE, 1);
    delay = 0;
  }
  if (delay < 0) delay = 0;
  // The real queued amount: the engine subtracts it from the playout position.
  const uint32_t ms = uint32_t(delay / 48);
  playout_delay_ms_ = ms;
  return ms;
}

void AudioDeviceAlsa::PlayProc() {
  std::unique_lock<std::mutex> g(lock_);
  if (!playing_ || !pcm_) return;
  const uint32_t queued_ms = BufferDelay();
  if (!control_.Tick(queued_ms)) return;
  g.unlock();
  // The refill runs the producer and the decoders: never under the device lock.
  if (channel_) channel_->SetDeviceDelay(int64_t(queued_ms) * 1000);
  int32_t r = channel_ ? channel_->RequestPlayoutData(kBlockFrames) : -1;
  g.lock();
  // StopPlayout may have closed the PCM while the lock was released for the refill.
  if (!pcm_) return;
  if (r >= 0) channel_->GetPlayoutData(block_.data());
  Write(block_.data());
}

int32_t AudioDeviceAlsa::Write(const int16_t* block) {
  if (!pcm_) return -1;
  snd_pcm_sframes_t n = snd_pcm_writei(pcm_, block, kBlockFrames);
  // After an underrun or a suspend the PCM is recovered and the block tried once more.
  if (n == -EPIPE || n == -ESTRPIPE) {
    snd_pcm_recover(pcm_, int(n), 1);
    n = snd_pcm_writei(pcm_, block, kBlockFrames);
  }
  if (n == snd_pcm_sframes_t(kBlockFrames)) {
    write_errors_ = 0;
    return 0;
  }
  // A short write counts as a failure too. Ten in a row are tolerated, the eleventh is reported,
  // and one full write starts the count again.
  if (++write_errors_ > 10 && channel_) channel_->NotifyDeviceError(1);
  return -1;
}

std::string AudioDeviceAlsa::MixerCard() const {
  // Plugin PCMs ("file:...", "null") have no mixer; their control is the default card's.
  return pcm_name_.rfind("hw:", 0) == 0 ? pcm_name_.substr(0, pcm_name_.find(',')) : "default";
}

int32_t AudioDeviceAlsa::SpeakerIsAvailable(bool* available) {
  bool ok = InitSpeaker() == 0;
  if (available) *available = ok;
  return 0;
}

int32_t AudioDeviceAlsa::InitSpeaker() {
  std::lock_guard<std::mutex> g(lock_);
  return InitSpeakerLocked();
}

int32_t AudioDeviceAlsa::InitSpeakerLocked() {
  // Refused during playout; InitPlayout gets past this because playing_ is not yet set.
  if (playing_) return -1;
  if (mixer_.IsOpen()) return 0;
  return mixer_.Open(MixerCard());
}

// The mixer has a mutex of its own, so these calls don't take the device's lock_.
int32_t AudioDeviceAlsa::SetSpeakerVolume(uint32_t volume) { return mixer_.SetVolume(volume); }
int32_t AudioDeviceAlsa::SpeakerVolume(uint32_t* volume) { return mixer_.Volume(volume); }
int32_t AudioDeviceAlsa::MaxSpeakerVolume(uint32_t* volume) { return mixer_.MaxVolume(volume); }
int32_t AudioDeviceAlsa::SetSpeakerMute(bool mute) { return mixer_.SetMute(mute); }
int32_t AudioDeviceAlsa::SpeakerMute(bool* mute) { return mixer_.Mute(mute); }

int32_t AudioDeviceAlsa::PlayoutDelay(uint16_t* ms) {
  const uint32_t v = playout_delay_ms_;
  if (ms) *ms = uint16_t(v > 65535 ? 65535 : v);
  return 0;
}

}  // namespace ns_liveplay
