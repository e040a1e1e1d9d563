/*
 * Carries compressed records from a producer to the connected outputs. PushData copies each record
 * into queue_; WorkerLoop takes it out, has the plug-in decode it, lets Pace hold each decoded
 * frame until it is due, and delivers it through an adaptor into a tee. Init has to succeed before
 * anything else is called, and TearDown stops the worker before it takes the parts away. Where
 * worker_lock_ and source_lock_ are both needed, worker_lock_ comes first; source_lock_ and
 * clock_lock_ are not held together.
 */
#include "engine/core/beamdock_video_source.h"

#include <cstring>
#include <new>

#include "engine/core/engine_iids.h"

namespace Morvia {

// One pointer answers both ids, which rests on IBeamDockVideoSource extending IVideoTeeOutput.
int32_t CBeamDockVideoSource::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid && (*iid == IID_IBeamDockVideoSource || *iid == IID_IVideoTeeOutput)) {
    return WdNGetInterface(static_cast<IBeamDockVideoSource*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

bool CBeamDockVideoSource::Init(IBeamDockVideoSourceTranscodePlugin* plugin,
                                IBeamDockVideoSourceObserver_RealTime* observer,
                                ITimeSchedule* schedule, IVideoFrameAllocator* allocator) {
  if (!plugin || !schedule || !allocator || !packet_pool_.Get()) return false;
  plugin_ = plugin;
  if (plugin_->Initialize() != 0) {
    // Cleared so that TearDown, which runs even after a failed Init, makes no call into a plug-in
    // that did not initialise. If a later step fails, plugin_ stays set and TearDown resets it.
    plugin_ = nullptr;
    return false;
  }
  initialised_ = true;
  clock_.Init();

  ComPtr<IWdNUnknown> tee, adaptor;
  if (CreateVideoTee(tee.Receive()) != kOk ||
      QueryAs(tee.Get(), IID_IVideoTeeOutput, tee_) != kOk) {
    return false;
  }
  ComPtr<IVideoInput> tee_input, adaptor_input;
  ComPtr<IVideoOutput> adaptor_output;
  if (CreateVideoDeliverAdaptor(adaptor.Receive()) != kOk ||
      QueryAs(adaptor.Get(), IID_IVideoInput, adaptor_input) != kOk ||
      QueryAs(adaptor.Get(), IID_IVideoOutput, adaptor_output) != kOk ||
      QueryAs(tee.Get(), IID_IVideoInput, tee_input) != kOk) {
    return false;
  }
  // The chain is this source, then the adaptor, then the tee, whose outputs are the renderers.
  if (CVideoOutput::Connect(adaptor_input.Get()) != kOk) return false;
  if (adaptor_output->Connect(tee_input.Get()) != kOk) return false;
  schedule_.Set(schedule);
  allocator_.Set(allocator);
  observer_ = observer;
  return true;
}

int32_t CBeamDockVideoSource::AddOutput(IVideoInput* input) {
  // Held over both the attach and the first delivery, so the worker can neither release
  // last_frame_ meanwhile nor slip in a newer frame ahead of it.
  CAutoLock lock(OutputLock());
  if (!tee_) return kErrFail;
  int32_t r = tee_->AddOutput(input);
  // A renderer attached late shows the current picture at once.
  if (r == kOk && input && last_frame_) input->Deliver(last_frame_, timeGetTime(), nullptr);
  return r;
}

int32_t CBeamDockVideoSource::RemoveOutput(IVideoInput* input) {
  CAutoLock lock(OutputLock());
  return tee_ ? tee_->RemoveOutput(input) : kErrFail;
}

int32_t CBeamDockVideoSource::GetOutput(uint32_t index, IVideoInput** out) {
  CAutoLock lock(OutputLock());
  return tee_ ? tee_->GetOutput(index, out) : kErrFail;
}

int32_t CBeamDockVideoSource::Start() {
  if (worker_.IsCurrent()) {
    // From the observer, on the worker: running, or on its way out after a Stop and unable to
    // restart itself.
    CAutoLock lock(source_lock_);
    return stop_ ? kErrFail : kOk;
  }
  // Held from the check to the thread start, so two callers cannot both start a worker.
  CAutoLock guard(worker_lock_);
  {
    CAutoLock lock(source_lock_);
    if (worker_.IsRunning() && !stop_) return kOk;
  }
  worker_.Join();  // a worker stopped from its own observer call
  {
    CAutoLock lock(source_lock_);
    // Reset only after the join, because the old worker has to see stop_ true to end. Stop leaves
    // the queue alone, so records still in it are decoded after a restart.
    stop_ = false;
    wake_ = false;
  }
  return worker_.Start(&CBeamDockVideoSource::WorkerMain, this) ? kOk : kErrFail;
}

int32_t CBeamDockVideoSource::Stop() {
  if (worker_.IsCurrent()) {
    // From the observer, on the worker, which can wait neither for itself nor for worker_lock_
    // (a Stop from elsewhere may hold it while it joins): the worker ends after this frame.
    CAutoLock lock(source_lock_);
    AskStop();
    return kOk;
  }
  CAutoLock guard(worker_lock_);
  {
    CAutoLock lock(source_lock_);
    AskStop();
  }
  // source_lock_ is left before the join: the worker needs it to come out of its wait and read
  // stop_.
  worker_.Join();
  return kOk;
}

// The worker may be waiting for a record in WorkerLoop or for a due time in Pace, so both
// conditions are woken.
void CBeamDockVideoSource::AskStop() {
  stop_ = true;
  packet_cond_.Broadcast();
  timer_cond_.Broadcast();
}

// Copies the data before it takes the lock, so the caller may reuse its memory on return. kOk does
// not mean the record was queued: a dropped one gives kOk too and shows in DroppedRecords.
int32_t CBeamDockVideoSource::PushData(const uint8_t* data, uint32_t length, uint32_t value0,
                                       uint32_t value1) {
  if (!data || length == 0) return kErrInvalidArg;
  CSimpleBuffer* b = packet_pool_->GetBuffer(length);
  if (!b) return kErrOutOfMemory;
  std::memcpy(b->Data(), data, length);
  b->SetUsedLength(length);
  const Record rec{value0, value1, b};
  const bool key = (value0 & kPacketKeyFlag) != 0;

  // Dropped records go to the plug-in after the lock is left, oldest first.
  std::deque<Record> dropped;
  {
    CAutoLock lock(source_lock_);
    if (waiting_for_key_ && !key) {
      dropped.push_back(rec);  // its reference picture is gone
    } else {
      waiting_for_key_ = false;
      bool queue_it = true;
      // A record that breaks the byte limit by itself meets an empty queue, ends up with keep_from
      // 0 and is dropped, key or not.
      if (queue_.size() + 1 > kMaxQueuedRecords || queued_bytes_ + length > kMaxQueuedBytes) {
        size_t keep_from = queue_.size();  // a new key record supersedes everything queued
        if (!key) {
          keep_from = 0;
          // Walks from the newest record to the oldest. With 300 queued and keys at 0, 120 and 240
          // it stops at 240, so 240 records go and 60 stay. A key at 0 alone counts as none, since
          // skipping to it frees nothing.
          for (size_t i = queue_.size(); i-- > 0;) {
            if (queue_[i].value0 & kPacketKeyFlag) {
              keep_from = i;
              break;
            }
          }
        }
        if (keep_from == 0) {
          // No key record to skip to: what is queued still decodes; drop up to the next key.
          waiting_for_key_ = true;
          dropped.push_back(rec);
          queue_it = false;
        } else {
          for (size_t i = 0; i < keep_from; ++i) {
            queued_bytes_ -= queue_.front().buffer->UsedLength();
            dropped.push_back(queue_.front());
            queue_.pop_front();
          }
        }
      }
      if (queue_it) {
        queue_.push_back(rec);
        queued_bytes_ += length;
        packet_cond_.Signal();
      }
    }
    dropped_ += dropped.size();
  }
  for (const Record& r : dropped) {
    // The plug-in sees the bytes before the buffer goes back to the pool, where it may be reused.
    plugin_->ReleasePacket(r.buffer->Data(), r.buffer->UsedLength());
    r.buffer->ReleaseBuffer();
  }
  return kOk;
}

int32_t CBeamDockVideoSource::SetClockReference(uint32_t timestamp) {
  {
    CAutoLock lock(clock_lock_);
    clock_.SetAnchor(timestamp, timeGetTime());
  }
  // Called after clock_lock_ is left. A frame already waiting then works out its delay again from
  // the new anchor.
  WakeWorker();
  return kOk;
}

int32_t CBeamDockVideoSource::ClearClockReference() {
  {
    CAutoLock lock(clock_lock_);
    clock_.Clear();
  }
  WakeWorker();
  return kOk;
}

void CBeamDockVideoSource::WakeWorker() {
  CAutoLock lock(source_lock_);
  // timer_fired_ is false only while Pace is at work on a frame. At other times there is no wait
  // to cut short, and the next Pace reads the new clock anyway.
  if (!timer_fired_) {
    wake_ = true;
    timer_cond_.Signal();
  }
}

int32_t CBeamDockVideoSource::OnTimer() {
  CAutoLock lock(source_lock_);
  timer_fired_ = true;
  timer_cond_.Signal();
  return 0;
}

uint64_t CBeamDockVideoSource::DroppedRecords() {
  CAutoLock lock(source_lock_);
  return dropped_;
}

size_t CBeamDockVideoSource::QueuedRecords() {
  CAutoLock lock(source_lock_);
  return queue_.size();
}

void CBeamDockVideoSource::WorkerMain(void* self) {
  static_cast<CBeamDockVideoSource*>(self)->WorkerLoop();
}

// Returns true when the frame is due. At clock 4960 a timestamp of 5000 waits 40 ms; one of 7000
// would wait 2040, above the limit, and goes at once, as do late frames and frames without an
// anchor. A clock change during the wait starts the loop again.
bool CBeamDockVideoSource::Pace(uint32_t timestamp, bool* anchored, uint32_t* now_value) {
  for (;;) {
    {
      // Cleared before the clock is read, so a clock change from here on wakes the wait below.
      CAutoLock lock(source_lock_);
      timer_fired_ = false;
      wake_ = false;
    }
    uint32_t delay = 0;
    {
      CAutoLock lock(clock_lock_);
      *anchored = clock_.Anchored();
      if (*anchored) {
        *now_value = clock_.Map(timeGetTime());
        // Unsigned subtraction holds across the wrap: 5 minus 0xFFFFFFF6 is 15.
        if (IsTimestampNewer32(timestamp, *now_value)) delay = timestamp - *now_value;
      }
    }
    if (delay > kMaxPacingDelayMs) delay = 0;
    TimerHandle timer = 0;
    // If no timer can be set the frame is delivered now, since nothing would end the wait.
    if (delay == 0 || schedule_->SetTimer(delay, false, this, &timer) != kOk) {
      CAutoLock lock(source_lock_);
      timer_fired_ = true;
      return !stop_;
    }
    bool stopped = false, woken = false;
    {
      CAutoLock lock(source_lock_);
      while (!stop_ && !timer_fired_ && !wake_) timer_cond_.Wait(source_lock_);
      stopped = stop_;
      // A stop wins over a clock change, so the loop does not go round again after one.
      woken = wake_ && !stopped;
      wake_ = false;
      timer_fired_ = true;
    }
    schedule_->KillTimer(timer);
    if (stopped) return false;
    if (!woken) return true;
  }
}

void CBeamDockVideoSource::WorkerLoop() {
  for (;;) {
    Record rec;
    {
      CAutoLock lock(source_lock_);
      while (!stop_ && queue_.empty()) packet_cond_.Wait(source_lock_);
      // Tested before the queue, so a stop leaves the remaining records where they are.
      if (stop_) return;
      rec = queue_.front();
      queue_.pop_front();
      queued_bytes_ -= rec.buffer->UsedLength();
    }
    int32_t r = plugin_->Transcode(rec.buffer->Data(), rec.buffer->UsedLength(), rec.value0,
                                   rec.value1, allocator_.Get());
    // A failure is only logged. The loop below still runs and collects any frames the plug-in has
    // ready.
    if (r != 0) TraceWithObject(4, this, "AirPlay source: Transcode failed (0x%08x)", unsigned(r));
    rec.buffer->ReleaseBuffer();

    for (;;) {
      IVideoFrame* frame = nullptr;
      uint32_t timestamp = 0;
      if (plugin_->TakeFrame(&frame, &timestamp) != 0) {
        if (frame) frame->Release();
        break;
      }
      if (!frame) break;
      bool anchored = false;
      uint32_t now_value = 0;
      if (!Pace(timestamp, &anchored, &now_value)) {
        frame->Release();
        return;
      }
      // The observer may drop the last reference: the source then goes once the frame is
      // handled, on this worker.
      bool stopped = false;
      const bool alive = RunHeld([&] {
        if (observer_ && anchored) observer_->OnClock(now_value);
        {
          CAutoLock lock(source_lock_);
          stopped = stop_;  // by the observer: no frame after its Stop
        }
        IVideoFrame* previous = nullptr;
        if (stopped) {
          // The undelivered frame takes the place of the old one, so the single Release below
          // frees it and last_frame_ stays as it was.
          previous = frame;
        } else {
          CAutoLock lock(OutputLock());
          CVideoOutput::DeliverLocked(frame, timeGetTime(), nullptr);
          previous = last_frame_;
          last_frame_ = frame;  // the reference from TakeFrame moves here
        }
        // Released after the output lock is left, so no buffer return runs under it.
        if (previous) previous->Release();
      });
      // When alive is false the source no longer exists, so no member may be touched from here on.
      if (!alive || stopped) return;
    }
  }
}

CBeamDockVideoSource::~CBeamDockVideoSource() { TearDown(); }

void CBeamDockVideoSource::TearDown() {
  // Comes first because the worker uses everything that is taken down below.
  Stop();
  std::deque<Record> left;
  {
    CAutoLock lock(source_lock_);
    left.swap(queue_);
    queued_bytes_ = 0;
  }
  // Like PushData's drops: back to the plug-in after the lock is left, oldest first.
  for (const Record& r : left) {
    if (plugin_) plugin_->ReleasePacket(r.buffer->Data(), r.buffer->UsedLength());
    r.buffer->ReleaseBuffer();
  }
  IVideoFrame* last = nullptr;
  {
    CAutoLock lock(OutputLock());
    last = last_frame_;
    last_frame_ = nullptr;
  }
  if (last) last->Release();
  CVideoOutput::Disconnect();
  {
    // AddOutput, RemoveOutput and GetOutput test tee_ under this lock and answer kErrFail once it
    // is empty.
    CAutoLock lock(OutputLock());
    tee_.Reset();
  }
  {
    CAutoLock lock(clock_lock_);
    clock_.Clear();
  }
  // Follows the ReleasePacket calls above, so the plug-in gets its remaining packets back before
  // it is reset.
  if (plugin_ && initialised_) plugin_->Reset();
  allocator_.Reset();
  schedule_.Reset();
  plugin_ = nullptr;
  observer_ = nullptr;
}

int32_t CreateBeamDockVideoSource(IBeamDockVideoSourceTranscodePlugin* plugin,
                                  IBeamDockVideoSourceObserver_RealTime* observer,
                                  ITimeSchedule* schedule, IVideoFrameAllocator* allocator,
                                  IBeamDockVideoSource** out) {
  if (!out) return kErrInvalidArg;
  auto* s = new (std::nothrow) CBeamDockVideoSource();
  if (!s) return kErrOutOfMemory;
  // The creator holds its own reference during Init, so the Release on failure destroys the
  // half-built source through TearDown. On success QueryInterface adds the caller's reference, and
  // the last Release here leaves the caller as owner.
  s->CWdNUnknown::AddRef();
  if (!s->Init(plugin, observer, schedule, allocator)) {
    s->CWdNUnknown::Release();
    return kErrFail;
  }
  int32_t r = s->QueryInterface(&IID_IBeamDockVideoSource, reinterpret_cast<void**>(out));
  s->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
