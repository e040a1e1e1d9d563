/*
 * Plays a channel's samples through PulseAudio on a loop thread of its own. The calls build on
 * each other: Init connects the context, InitPlayout settles the format and StartPlayout opens the
 * stream. From then on OnWrite runs on the loop thread and pulls samples from the channel as the
 * server asks for them. Other threads take the loop's lock around stream and server calls, and
 * waits poll with that lock released so the loop thread can make progress. StopPlayout clears the
 * initialized state too, so playing again starts from InitPlayout.
 */
#include "player/audio_device_pulse.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <cstring>

#include "common/platform/util/thread_hooks.h"
#include "player/playout_channel.h"
#include "player/h/player_log.h"

namespace ns_liveplay {
namespace {
// Bounds each polling wait to 200 x 10 ms = 2 s, so an unresponsive server cannot block a caller
// forever.
constexpr int kWaitSteps = 200;  // x 10 ms
constexpr const char* kAppName = "BeamDock";

struct sink_query {
  pa_sample_spec spec{};
  // -1 means the sink has not answered; PulseAudio itself reports 0 or 1.
  int mute = -1;
  bool found = false;
};

// PulseAudio calls this with eol 0 for a sink and once more with a nonzero eol at the end of the
// list or on error. Only the first kind carries info, so a failed lookup leaves found false.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* p) {
  auto* q = static_cast<sink_query*>(p);
  if (eol == 0 && info) {
    q->spec = info->sample_spec;
    q->mute = info->mute;
    q->found = true;
  }
}

void on_success(pa_context*, int, void*) {}
}  // namespace

AudioDevicePulse::~AudioDevicePulse() {
  StopPlayout();
  Terminate();
}

void AudioDevicePulse::OnContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<AudioDevicePulse*>(self)->loop_, 0);
}

void AudioDevicePulse::OnStreamState(pa_stream* s, void* p) {
  auto* self = static_cast<AudioDevicePulse*>(p);
  // The playing_ test keeps a stream that StartPlayout has already given up on from being reported
  // as a device error.
  if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->playing_) self->Fail();
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void AudioDevicePulse::Fail() {
  // The exchange lets only the first failure through, so the channel hears of it once until
  // StartPlayout clears the flag.
  if (failed_.exchange(true)) return;
  if (channel_) channel_->NotifyDeviceError(1);
}

int32_t AudioDevicePulse::Init() {
  if (context_) return 0;
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return -1;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kAppName);
  if (!context_) {
    Terminate();
    return -1;
  }
  pa_context_set_state_callback(context_, &AudioDevicePulse::OnContextState, this);
  // The loop thread does not run yet, so connecting needs no lock. NOAUTOSPAWN makes the
  // connection fail when no server is running instead of launching one.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(loop_) < 0) {
    Terminate();
    return -1;
  }
  pa_threaded_mainloop_lock(loop_);
  pa_context_state_t st = pa_context_get_state(context_);
  // The state can only advance while the lock is free, hence the unlock around each sleep. A
  // failed or terminated context is no longer "good" and ends the wait early.
  for (int i = 0; i < kWaitSteps && PA_CONTEXT_IS_GOOD(st) && st != PA_CONTEXT_READY; ++i) {
    pa_threaded_mainloop_unlock(loop_);
    pa_msleep(10);
    pa_threaded_mainloop_lock(loop_);
    st = pa_context_get_state(context_);
  }
  pa_threaded_mainloop_unlock(loop_);
  if (st != PA_CONTEXT_READY) {
    Terminate();
    return -1;
  }
  return 0;
}

// Also cleans up after a partly finished Init, so each handle is tested. The order matters:
// StopPlayout needs a running loop to drain the stream, and the loop must be stopped, without its
// lock held, before the context is released, so that no callback runs during teardown.
int32_t AudioDevicePulse::Terminate() {
  StopPlayout();
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (loop_) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
  return 0;
}

// The caller holds the loop's lock, which is released during each sleep, so state it guards may
// change across this call. It must not run on the loop thread, which would be waiting for itself.
// A null operation counts as failure.
bool AudioDevicePulse::WaitOperation(pa_operation* op) {
  if (!op) return false;
  int i = 0;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && i++ < kWaitSteps) {
    pa_threaded_mainloop_unlock(loop_);
    pa_msleep(10);
    pa_threaded_mainloop_lock(loop_);
  }
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  // Cancelling keeps the callback from firing later, when a sink_query on the caller's stack would
  // be gone.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

// Zero stands for "not known yet"; InitPlayout sends the real values, so a channel is attached
// before it.
void AudioDevicePulse::AttachChannel(PlayoutChannel* channel) {
  channel_ = channel;
  if (channel_) {
    channel_->SetPlayoutRate(0);
    channel_->SetPlayoutChannels(0);
  }
}

int32_t AudioDevicePulse::InitPlayout() {
  if (playing_) return -1;
  if (playout_initialized_) return 0;
  if (!context_) return -1;
  // The default sink's own rate, so the server does not resample what the channel made.
  sink_query q;
  pa_threaded_mainloop_lock(loop_);
  WaitOperation(pa_context_get_sink_info_by_name(context_, "@DEFAULT_SINK@", on_sink_info, &q));
  pa_threaded_mainloop_unlock(loop_);
  // A missing answer or a rate outside 8000..192000 falls back to 48000 Hz. Only a mono sink gets
  // mono; everything else gets stereo. A 96000 Hz sink with 6 channels gives 96000 and 2, so
  // block_ holds 960 x 2 = 1920 samples for 10 ms.
  rate_ = q.found && q.spec.rate >= 8000 && q.spec.rate <= 192000 ? q.spec.rate : 48000;
  channels_ = q.found && q.spec.channels == 1 ? 1 : 2;
  block_.assign(size_t(rate_ / 100) * channels_, 0);
  if (channel_) {
    channel_->SetPlayoutRate(int32_t(rate_));
    channel_->SetPlayoutChannels(int32_t(channels_));
  }
  playout_initialized_ = true;
  return 0;
}

void AudioDevicePulse::OnWrite(pa_stream* s, size_t bytes, void* p) {
  auto* self = static_cast<AudioDevicePulse*>(p);
  if (!self->priority_set_) {
    // Best effort: the render thread asks for real-time scheduling and goes on without it.
    self->priority_set_ = true;
    wdn::run_thread_start_hook();  // the server loop's thread decodes: it gets a signal stack
    sched_param sp{};
    sp.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
  }
  // After a failure nothing more is written until StartPlayout clears failed_.
  if (!self->channel_ || self->failed_) return;
  const uint32_t frames = self->rate_ / 100;
  const size_t block_bytes = size_t(frames) * self->channels_ * 2;
  // What is written now is heard after what the server holds (its latency, while it knows it).
  pa_usec_t latency = 0;
  int negative = 0;
  const bool timed = pa_stream_get_latency(s, &latency, &negative) == 0;
  int64_t delay_us = timed ? (negative ? -int64_t(latency) : int64_t(latency)) : 0;
  // Bounded by the amount the server asked for.
  while (bytes >= block_bytes) {
    if (timed) self->channel_->SetDeviceDelay(delay_us);
    // Each block is heard 10 ms after the one before it: with 50 ms of latency the first gets
    // 50000 us, the second 60000.
    delay_us += 10000;
    if (self->channel_->RequestPlayoutData(frames) < 0) {
      self->Fail();
      return;
    }
    self->channel_->GetPlayoutData(self->block_.data());
    // With no free callback given, PulseAudio copies the data, so block_ can be reused for the
    // next round.
    if (pa_stream_write(s, self->block_.data(), block_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      self->Fail();
      return;
    }
    bytes -= block_bytes;
  }
}

int32_t AudioDevicePulse::StartPlayout() {
  if (!playout_initialized_) return -1;
  if (playing_) return 0;
  pa_sample_spec spec{PA_SAMPLE_S16LE, rate_, uint8_t(channels_)};
  pa_threaded_mainloop_lock(loop_);
  stream_ = pa_stream_new(context_, "playout", &spec, nullptr);
  if (!stream_) {
    pa_threaded_mainloop_unlock(loop_);
    return -1;
  }
  failed_ = false;
  pa_stream_set_state_callback(stream_, &AudioDevicePulse::OnStreamState, this);
  pa_stream_set_write_callback(stream_, &AudioDevicePulse::OnWrite, this);
  const uint32_t block_bytes = rate_ / 100 * channels_ * 2;
  // A value of uint32_t(-1) leaves that field to the server. minreq of one block keeps it from
  // asking for less than OnWrite can serve.
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  attr.tlength = 8 * block_bytes;  // 80 ms: rides out a busy machine without an underrun
  attr.prebuf = uint32_t(-1);
  attr.minreq = block_bytes;
  attr.fragsize = uint32_t(-1);
  pa_cvolume cv;
  // Maps 0..255 linearly onto PulseAudio's scale: 255 gives exactly PA_VOLUME_NORM, 128 gives
  // 32896 of 65536.
  pa_cvolume_set(&cv, channels_, pa_volume_t(uint64_t(volume_) * PA_VOLUME_NORM / 255));
  // Set before connecting, because callbacks can already run while the wait below releases the
  // lock, and OnStreamState reports failures only while this is true.
  playing_ = true;
  // ADJUST_LATENCY applies tlength to the latency as a whole, sink included. The two timing flags
  // keep the figures behind pa_stream_get_latency updated and interpolated in between.
  int r = pa_stream_connect_playback(
      stream_, nullptr, &attr,
      pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                        PA_STREAM_INTERPOLATE_TIMING),
      &cv, nullptr);
  pa_stream_state_t st = r < 0 ? PA_STREAM_FAILED : pa_stream_get_state(stream_);
  for (int i = 0; i < kWaitSteps && st == PA_STREAM_CREATING; ++i) {
    pa_threaded_mainloop_unlock(loop_);
    pa_msleep(10);
    pa_threaded_mainloop_lock(loop_);
    st = pa_stream_get_state(stream_);
  }
  // A stream still connecting after the wait is given up as well. playout_initialized_ stays set,
  // so StartPlayout can be tried again directly.
  if (st != PA_STREAM_READY) {
    playing_ = false;
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_threaded_mainloop_unlock(loop_);
    return -1;
  }
  pa_threaded_mainloop_unlock(loop_);
  return 0;
}

int32_t AudioDevicePulse::StopPlayout() {
  if (!playout_initialized_) return 0;
  if (stream_) {
    pa_threaded_mainloop_lock(loop_);
    // Let the queued audio play out, then close the stream.
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY)
      WaitOperation(pa_stream_drain(stream_, nullptr, nullptr));
    // Removed before disconnecting, so that closing the stream does not call back into this
    // object.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_threaded_mainloop_unlock(loop_);
  }
  playing_ = false;
  playout_initialized_ = false;
  return 0;
}

int32_t AudioDevicePulse::SpeakerIsAvailable(bool* available) {
  if (available) *available = context_ != nullptr;
  return context_ ? 0 : -1;
}

int32_t AudioDevicePulse::SetSpeakerVolume(uint32_t volume) {
  if (!context_ || volume > 255) return -1;
  // Stored even without a stream; StartPlayout then applies it to the next one.
  volume_ = volume;
  int32_t r = 0;
  pa_threaded_mainloop_lock(loop_);
  if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    pa_cvolume cv;
    pa_cvolume_set(&cv, channels_, pa_volume_t(uint64_t(volume) * PA_VOLUME_NORM / 255));
    // This changes the volume of this stream alone, while SetSpeakerMute acts on the whole sink.
    if (!WaitOperation(pa_context_set_sink_input_volume(context_, pa_stream_get_index(stream_), &cv,
                                                        on_success, nullptr)))
      r = -1;
  }
  pa_threaded_mainloop_unlock(loop_);
  return r;
}

int32_t AudioDevicePulse::SpeakerVolume(uint32_t* volume) {
  if (!context_) return -1;
  if (volume) *volume = volume_;
  return 0;
}

int32_t AudioDevicePulse::MaxSpeakerVolume(uint32_t* volume) {
  if (!context_) return -1;
  if (volume) *volume = 255;
  return 0;
}

int32_t AudioDevicePulse::SetSpeakerMute(bool mute) {
  if (!context_) return -1;
  pa_threaded_mainloop_lock(loop_);
  bool ok = WaitOperation(
      stream_ ? pa_context_set_sink_mute_by_index(context_, pa_stream_get_device_index(stream_),
                                                  mute, on_success, nullptr)
              : pa_context_set_sink_mute_by_name(context_, "@DEFAULT_SINK@", mute, on_success,
                                                 nullptr));
  pa_threaded_mainloop_unlock(loop_);
  return ok ? 0 : -1;
}

int32_t AudioDevicePulse::SpeakerMute(bool* mute) {
  if (!context_) return -1;
  sink_query q;
  pa_threaded_mainloop_lock(loop_);
  WaitOperation(pa_context_get_sink_info_by_name(context_, "@DEFAULT_SINK@", on_sink_info, &q));
  pa_threaded_mainloop_unlock(loop_);
  if (!q.found) return -1;
  if (mute) *mute = q.mute == 1;
  return 0;
}

int32_t AudioDevicePulse::PlayoutDelay(uint16_t* ms) {
  pa_usec_t latency = 0;
  int negative = 0;
  bool ok = false;
  if (loop_) {
    // Also asked from the write callback (through the producer), on the loop's own thread,
    // which holds the loop's lock already and must not take it again.
    const bool on_loop = pa_threaded_mainloop_in_thread(loop_) != 0;
    if (!on_loop) pa_threaded_mainloop_lock(loop_);
    ok = stream_ && pa_stream_get_latency(stream_, &latency, &negative) == 0;
    if (!on_loop) pa_threaded_mainloop_unlock(loop_);
  }
  // An unknown or negative latency reads as 0, and a long one is capped to fit 16 bits: 42700 us
  // gives 42 ms.
  uint64_t v = ok && !negative ? latency / 1000 : 0;
  if (ms) *ms = uint16_t(v > 65535 ? 65535 : v);
  return 0;
}

}  // namespace ns_liveplay
