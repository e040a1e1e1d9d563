#pragma once
// The AirPlay video source: compressed access units are queued by the producer, decoded on the
// source's worker through the caller's plug-in, paced to their timestamps against the anchored
// clock with one-shot timers, and delivered through an internal deliver adaptor and tee.
//
// Threads and locks: the producer calls PushData and the clock operations; the worker decodes
// and delivers; OnTimer runs on the schedule's timer thread. source_lock_ guards the queue and
// the flags; clock_lock_ the anchor; the output lock (CVideoOutput) the delivery, last_frame_ and
// every tee operation. The worker never holds source_lock_ while it decodes or delivers.
// The observer's OnClock runs on the worker: from there Stop ends the worker after that frame
// (the next Start or Stop from elsewhere, or the destructor, joins it), Start answers whether it
// still runs, and the last Release lets the source go on the worker once the frame is handled.
//
// The queue is bounded: at kMaxQueuedRecords records or kMaxQueuedBytes bytes it drops to the
// newest key record (kPacketKeyFlag in value 0), or, without one, drops new records until a key
// record arrives. Every dropped record goes through the plug-in's ReleasePacket.

#include <deque>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"

namespace Morvia {

class CBeamDockVideoSource final : public CWdNUnknown,
                                   public IBeamDockVideoSource,
                                   public CVideoOutput,
                                   public ITimeScheduleSink {
 public:
  static constexpr size_t kMaxQueuedRecords = 300;
  static constexpr size_t kMaxQueuedBytes = 64u << 20;
  // A frame due further ahead than this is taken as due now.
  static constexpr uint32_t kMaxPacingDelayMs = 1000;

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t AddOutput(IVideoInput* input) override;
  int32_t RemoveOutput(IVideoInput* input) override;
  int32_t GetOutput(uint32_t index, IVideoInput** out) override;
  int32_t Start() override;
  int32_t Stop() override;
  int32_t PushData(const uint8_t* data, uint32_t length, uint32_t value0, uint32_t value1) override;
  int32_t SetClockReference(uint32_t timestamp) override;
  int32_t ClearClockReference() override;
  int32_t OnTimer() override;

  // Records dropped by the queue bound since creation.
  uint64_t DroppedRecords();
  size_t QueuedRecords();

 private:
  friend int32_t CreateBeamDockVideoSource(IBeamDockVideoSourceTranscodePlugin*,
                                           IBeamDockVideoSourceObserver_RealTime*, ITimeSchedule*,
                                           IVideoFrameAllocator*, IBeamDockVideoSource**);
  struct Record {
    uint32_t value0;
    uint32_t value1;
    CSimpleBuffer* buffer;
  };

  CBeamDockVideoSource() = default;
  ~CBeamDockVideoSource() override;
  bool Init(IBeamDockVideoSourceTranscodePlugin* plugin,
            IBeamDockVideoSourceObserver_RealTime* observer, ITimeSchedule* schedule,
            IVideoFrameAllocator* allocator);
  static void WorkerMain(void* self);
  void WorkerLoop();
  // False when the worker was stopped while the frame waited.
  bool Pace(uint32_t timestamp, bool* anchored, uint32_t* now_value);
  void WakeWorker();
  // Under source_lock_.
  void AskStop();
  void TearDown();

  ComPtr<IVideoFrameAllocator> allocator_;
  IBeamDockVideoSourceObserver_RealTime* observer_ = nullptr;
  ComPtr<ITimeSchedule> schedule_;
  IBeamDockVideoSourceTranscodePlugin* plugin_ = nullptr;
  PoolHolder packet_pool_{0};
  CThread worker_;
  CCritSec worker_lock_;  // serialises Start and Stop from other threads than the worker

  CCritSec source_lock_;
  CCondition packet_cond_;
  CCondition timer_cond_;
  bool stop_ = false;             // guarded by source_lock_
  bool timer_fired_ = true;       // guarded by source_lock_
  bool wake_ = false;             // guarded by source_lock_
  std::deque<Record> queue_;      // guarded by source_lock_
  size_t queued_bytes_ = 0;       // guarded by source_lock_
  bool waiting_for_key_ = false;  // guarded by source_lock_
  uint64_t dropped_ = 0;          // guarded by source_lock_

  CCritSec clock_lock_;
  TimeMapper clock_;  // guarded by clock_lock_

  ComPtr<IVideoTeeOutput> tee_;
  IVideoFrame* last_frame_ = nullptr;  // one reference; guarded by the output lock
  bool initialised_ = false;
};

int32_t CreateBeamDockVideoSource(IBeamDockVideoSourceTranscodePlugin* plugin,
                                  IBeamDockVideoSourceObserver_RealTime* observer,
                                  ITimeSchedule* schedule, IVideoFrameAllocator* allocator,
                                  IBeamDockVideoSource** out);

}  // namespace Morvia
