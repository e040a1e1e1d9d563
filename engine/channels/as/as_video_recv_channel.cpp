/*
 * Receives the AS-video stream, decodes it and delivers pictures and cursors at their playout
 * time. Callers' threads check and queue packets; the task worker repairs them, builds frames and
 * admits those whose references are there; the decode thread decodes, waits and delivers, and a
 * cursor thread does the same for cursors. Both threads hold their queues until started_ is set.
 * The playout clock is shared under decode_lock_, each queue has its own lock, and recovery
 * requests from any thread meet in RequestLayerRecovery(), which limits them per layer.
 */
#include "engine/channels/as/as_video_recv_channel.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "engine/channels/as/as_decoder.h"
#include "engine/channels/ds/as_playout_clock.h"
#include "engine/channels/ds/cursor_packet_list.h"
#include "engine/channels/ds/cursor_shape_cache.h"
#include "engine/channels/ds/ds_frame_list.h"
#include "engine/channels/rtp/rtp_receive_queue.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_graph.h"

namespace Morvia {
namespace {

constexpr int kLayers = 5;
constexpr uint32_t kLayerRequestGap = 201;    // ms between recovery requests of one layer
constexpr uint32_t kDecodeRequestGap = 3000;  // ms between requests after decode failures
// In ms between two OnDelayLevel calls.
constexpr uint32_t kDelayReportGap = 1000;
constexpr int32_t kDelayReportCap = 1280256;  // 5001 ms in 1/256 ms
constexpr uint32_t kDelayReportMax = 5000;
// Queues fed from the link are bounded (see the shared-screen channel).
constexpr size_t kAsVideoMaxIncoming = 8192;
// Frames past this limit are refused before the decoder's check, as though they had been lost.
constexpr size_t kAsVideoMaxQueuedFrames = 300;
constexpr size_t kAsVideoMaxQueuedCursors = 256;
constexpr uint32_t kStartupPoll = 50;  // ms between start-up checks of a waiting thread

struct AsVideoRtpDumpInfo {
  uint8_t payload_type = 0;
  char file_name[256] = {};
};

// Passes from the task worker to the decode thread, and whoever holds the entry must release its
// buffer once.
struct FrameEntry {
  uint32_t timestamp = 0;
  CSimpleBuffer* buffer = nullptr;  // owned
  uint8_t reference = 0;
  uint8_t independent = 0;
  uint8_t layer = 0;
  uint16_t frame_number = 0;
  uint16_t ref_frame_number = 0;
  uint8_t payload_coding = 0;
  uint16_t source_width = 0;
  uint16_t source_height = 0;
};

// What DecodeFrame() hands to the wait and the delivery. A delay of 0 means deliver at once, and
// frame_time is reported to the observer when mapped is set.
struct DecodedFrame {
  ASDecodedPicture picture;
  uint32_t display_width = 0;
  uint32_t display_height = 0;
  bool mapped = false;
  uint64_t frame_time = 0;
  uint32_t delay = 0;
};

class CASVideoRecvChannel final : public CWdNUnknown,
                                  public IASVideoRecvChannel,
                                  public CASOutput,
                                  public IVideoDecoderEventSink,
                                  public ISessionChannel,
                                  public ITaskSink,
                                  public IDumpInfo {
 public:
  // Also answers for IID_IASOutput, with the same pointer, since the channel's interface carries
  // the connect methods.
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IASVideoRecvChannel || *iid == IID_IASOutput) {
        return WdNGetInterface(static_cast<IASVideoRecvChannel*>(this), out);
      }
      if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  bool Init(uint32_t channel_id, uint32_t variant, IASVideoChannelObserver* observer,
            ITimeSchedule* scheduler, IASSessionObj* session);

  // These three pass the interface's connect methods on to the CASOutput base, which holds the
  // connected input.
  int32_t Connect(IASInput* input) override { return CASOutput::Connect(input); }
  int32_t Disconnect() override { return CASOutput::Disconnect(); }
  int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }

  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) override;
  int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length,
                              uint32_t tick) override;
  int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) override {
    {
      CAutoLock lock(decode_lock_);
      clock_.SetAudioReference(timeGetTime(), ntp_low, ntp_high);
      // Start-up state 2 means that playout may run. StartupTick() makes the same test.
      started_.store(clock_.StartupState() == 2);
    }
    // Done after decode_lock_ is released, because WakeWaiters() takes both queue locks.
    WakeWaiters();
    return kOk;
  }
  // No reference is taken. DecodeFrame() uses the pointer under the same lock, so the old
  // decompressor is idle once this returns.
  int32_t SetDecompressor(IDSDecompressor* decompressor) override {
    CAutoLock lock(decode_lock_);
    decompressor_ = decompressor;
    if (!decompressor) decompress_buffer_.Free();
    return kOk;
  }
  int32_t SetFrameSink(IASFrameSink* sink) override {
    CAutoLock lock(decode_lock_);
    frame_sink_ = sink;
    return kOk;
  }
  int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) override {
    CAutoLock lock(fec_lock_);
    return fec_.SetParam(mode, fec_payload_type);
  }
  int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) override {
    CAutoLock lock(fec_lock_);
    fec_.GetParam(mode, fec_payload_type);
    return kOk;
  }
  int32_t Reserved(uint32_t, uint32_t, uint32_t) override { return kErrNotImpl; }
  // Returns 1 until a picture has been delivered. The time is that of the start of the last
  // delivery.
  int32_t GetLastFrameTime(uint32_t* time, uint32_t* now) override {
    CAutoLock lock(stats_lock_);
    if (now) *now = timeGetTime();
    if (!stats_.has_frame) return 1;
    if (time) *time = stats_.last_frame_time;
    return kOk;
  }
  // The depth is the number of frames left in the queue when the last delivered one was taken.
  // Reading largest_gap clears it and starts a new measurement at the next delivery.
  int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes, uint32_t* frames,
                        uint32_t* largest_gap, uint32_t* depth) override {
    CAutoLock lock(stats_lock_);
    if (width) *width = stats_.width;
    if (height) *height = stats_.height;
    if (bytes) *bytes = stats_.received_bytes;
    if (frames) *frames = stats_.frames_delivered;
    if (largest_gap) {
      *largest_gap = stats_.largest_gap;
      stats_.largest_gap = 0;
      stats_.has_previous = false;
    }
    if (depth) *depth = stats_.queue_depth;
    return kOk;
  }
  int32_t GetDecoderStatistic(int32_t* value) override {
    return decoder_.GetStatistic(value) ? kOk : kErrFail;
  }
  // Goes through the layer limit, so a call within 201 ms of another request for that layer sends
  // nothing and still returns kOk.
  int32_t PollRecoveryRequest() override {
    uint8_t layer = 0;
    uint16_t number = 0;
    if (observer_ && decoder_.GetLastTried(&layer, &number)) NotifyRecoveryRequest(layer, number);
    return kOk;
  }
  int32_t SetKeyWatchdog(uint8_t on) override {
    watchdog_.Switch(on != 0, timeGetTime());
    return kOk;
  }
  // Replaces an earlier skip. The target is an RTP timestamp, while the duration counts ms from
  // now.
  int32_t SkipUntil(uint32_t target, uint32_t duration_ms) override {
    CAutoLock lock(skip_lock_);
    skip_ = {target, timeGetTime(), duration_ms, true};
    return kOk;
  }

  int32_t SetDumpOption(const char* value) override {
    decoder_.SetDumpFlags(value);
    return kOk;
  }

  void OnSenderReport(uint32_t ntp_fraction, uint32_t ntp_seconds, uint32_t rtp_time) override {
    CAutoLock lock(decode_lock_);
    clock_.SetRtpReference(ntp_fraction, ntp_seconds, rtp_time, timeGetTime());
  }

  void Run() override;
  // The task's work; Run holds the channel across it (a callback may drop the last reference).
  void RunTask();
  // Gives up packets that the worker will no longer process; Uninit() uses it too.
  void Cancelled() override { incoming_.Clear(); }

  void OnDecoderEvent(const char* text, uint32_t length) override {
    if (observer_) observer_->OnDumpName(text, length);
  }

 protected:
  ~CASVideoRecvChannel() override { Uninit(); }
  // Cancels while session_ is still set, as the worker is found through it and Uninit() clears it.
  void FinalRelease() override {
    if (ITaskWorker* worker = Worker()) worker->CancelTask(this);
  }

 private:
  struct SkipRecord {
    uint32_t target = 0;
    uint32_t start = 0;
    uint32_t duration = 0;
    bool active = false;
  };

  ITaskWorker* Worker() const {
    ITaskWorker** slot = session_ ? session_->GetTaskWorkerSlot() : nullptr;
    return slot ? *slot : nullptr;
  }
  CSimpleBufferPool* SessionPool() const { return session_ ? session_->GetBufferPool() : nullptr; }
  // The length is checked first, so the SSRC is read from a valid RTP packet.
  bool IsOurs(const uint8_t* data, size_t length) const {
    return rtp_is_valid_packet(length, data) && rtp_get_ssrc(data) == channel_id_;
  }
  void Uninit();
  void WakeWaiters();
  // Moves the clock's start-up on; wakes the threads when playout starts.
  void StartupTick();
  struct Request {
    uint8_t layer;
    uint16_t frame_number;
    uint16_t value;
    uint8_t flag;
  };
  // Requests are collected here and sent once fec_lock_ is released.
  void ProcessIncomingPacket(const TimedBuffer& entry, std::vector<FrameEntry>* frames,
                             std::vector<Request>* requests);
  void RequestLayerRecovery(uint8_t layer, uint16_t frame_number, uint16_t value, uint8_t flag);
  void NotifyRecoveryRequest(uint8_t layer, uint16_t frame_number) {
    RequestLayerRecovery(layer, frame_number, 0, 0);
  }
  void ReportDelayLevel(const std::vector<FrameEntry>& frames);
  bool DecodeFrame(const FrameEntry& entry, uint32_t depth, DecodedFrame* out);
  bool Skipped(uint32_t timestamp);
  bool WaitPlayout(uint32_t delay, CTimeScheduleSink* sink, CCritSec& lock, CCondition& cond,
                   bool& fired, const bool& stop);
  static void DecodeThreadProc(void* self) {
    static_cast<CASVideoRecvChannel*>(self)->DecodeLoop();
  }
  static void CursorThreadProc(void* self) {
    static_cast<CASVideoRecvChannel*>(self)->CursorLoop();
  }
  void DecodeLoop();
  void CursorLoop();
  void Deliver(const DecodedFrame& frame, uint32_t depth, uint32_t start);

  uint32_t channel_id_ = 0;
  const uint8_t media_pt_ = kASMediaPayloadType;
  IASSessionObj* session_ = nullptr;
  ITimeSchedule* scheduler_ = nullptr;  // one reference
  IASVideoChannelObserver* observer_ = nullptr;
  // Each thread has its own timer sink, flag and condition, so a frame's timer cannot end a
  // cursor's wait.
  CTimeScheduleSink frame_timer_sink_;
  CTimeScheduleSink cursor_timer_sink_;
  // Playout starts 1000 ms after the first packet, or with an audio reference.
  std::atomic<bool> started_{false};

  // Guards the cursor queue, its stop flag and its timer flag. Both cursor conditions wait on it.
  CCritSec cursor_lock_;
  CCondition cursor_ready_;
  CCondition cursor_timer_;
  bool cursor_stop_ = false;
  bool cursor_timer_fired_ = false;
  std::deque<TimedBuffer> cursor_queue_;
  // Guards the frame queue, decode_stop_ and frame_timer_fired_.
  CCritSec frame_queue_lock_;
  CCondition frame_ready_;
  CCondition frame_timer_;
  bool decode_stop_ = false;
  bool frame_timer_fired_ = false;
  std::deque<FrameEntry> frame_queue_;
  // Copy of the frame queue's size, which lets the task worker test the limit without taking
  // frame_queue_lock_.
  std::atomic<size_t> queued_frames_{0};
  RtpPacketTaskQueue incoming_{kAsVideoMaxIncoming};

  CThread cursor_thread_;
  CThread decode_thread_;

  // Task worker side.
  CCritSec fec_lock_;
  RtpFecInput fec_;  // guarded by fec_lock_
  // Also guarded by fec_lock_, as repaired packets go straight into it.
  DSFrameList frame_list_;
  bool first_frame_ = true;
  DelayLevelEstimator delay_estimator_;
  uint32_t last_delay_report_ = 0;
  bool delay_reported_ = false;
  ASKeyWatchdog watchdog_;
  CCritSec request_lock_;  // a leaf lock, never held across an observer call
  struct LayerRequest {
    bool used = false;
    uint32_t last = 0;
  } layer_requests_[kLayers];

  // Decode side.
  CCritSec decode_lock_;
  IDSDecompressor* decompressor_ = nullptr;
  CHeapMem decompress_buffer_;
  IASFrameSink* frame_sink_ = nullptr;
  CASVideoDecoder decoder_;
  PoolHolder frame_pool_{16};
  ASVideoPlayoutClock clock_;
  std::atomic<uint8_t> filter_state_{0};  // the clock's frame filter, read by the task worker
  uint32_t last_key_request_ = 0;
  bool key_requested_ = false;

  // Separate from decode_lock_, so SkipUntil() need not wait for a running decode.
  CCritSec skip_lock_;
  SkipRecord skip_;

  CCritSec stats_lock_;
  struct Stats {
    bool has_frame = false;
    uint32_t last_frame_time = 0;
    uint32_t width = 0, height = 0;
    uint64_t received_bytes = 0;
    uint32_t frames_delivered = 0;
    uint32_t largest_gap = 0;
    bool has_previous = false;
    uint32_t previous_delivery = 0;
    uint32_t queue_depth = 0;
  } stats_;

  CCursorShapeCache2 cursor_state_;
  CursorMessageAssembler cursor_messages_;

  AsVideoRtpDumpInfo receive_dump_;
  AsVideoRtpDumpInfo recover_dump_;
};

// Sets up all state before the threads start, since they read the stop flags, queues and clock at
// once. When a step fails, the caller's release runs Uninit(), which undoes what was done.
bool CASVideoRecvChannel::Init(uint32_t channel_id, uint32_t variant,
                               IASVideoChannelObserver* observer, ITimeSchedule* scheduler,
                               IASSessionObj* session) {
  if (!scheduler || !session || !session->GetBufferPool() || !frame_pool_.Get() ||
      !cursor_messages_.Valid()) {
    return false;
  }
  if (!cursor_state_.SetDefault()) return false;
  if (!decoder_.Init(int(variant), this)) return false;
  ds_frame_list_clear(frame_list_);
  cursor_messages_.Clear();
  clock_.Init();
  delay_estimator_ = DelayLevelEstimator{};
  std::snprintf(receive_dump_.file_name, sizeof receive_dump_.file_name,
                "as_receive_rtp_info_%d.txt", int(channel_id));
  std::snprintf(recover_dump_.file_name, sizeof recover_dump_.file_name,
                "as_recover_rtp_info_%d.txt", int(channel_id));
  receive_dump_.payload_type = recover_dump_.payload_type = media_pt_;
  observer_ = observer;
  stats_ = Stats{};
  // The reference lasts until Uninit(), because the playout waits set and kill timers on the
  // scheduler.
  scheduler->AddRef();
  scheduler_ = scheduler;
  for (LayerRequest& r : layer_requests_) r = LayerRequest{};
  channel_id_ = channel_id;
  fec_.Reset();
  first_frame_ = true;
  watchdog_.Reset();
  started_.store(false);
  cursor_stop_ = decode_stop_ = cursor_timer_fired_ = frame_timer_fired_ = false;
  // The flag is set under the lock that the waiting thread holds while it tests it, so a timer
  // that fires just before the wait begins is not missed.
  frame_timer_sink_.Set(
      [](void* self) {
        auto* c = static_cast<CASVideoRecvChannel*>(self);
        CAutoLock lock(c->frame_queue_lock_);
        c->frame_timer_fired_ = true;
        c->frame_timer_.Broadcast();
      },
      this);
  cursor_timer_sink_.Set(
      [](void* self) {
        auto* c = static_cast<CASVideoRecvChannel*>(self);
        CAutoLock lock(c->cursor_lock_);
        c->cursor_timer_fired_ = true;
        c->cursor_timer_.Broadcast();
      },
      this);
  if (!cursor_thread_.Start(&CursorThreadProc, this)) return false;
  if (!decode_thread_.Start(&DecodeThreadProc, this)) return false;
  session_ = session;
  // Comes last, so a call from the session finds a channel that is fully set up.
  session->SetChannelEntry(channel_id_, this);
  return true;
}

// Stops and joins both threads before the queues, decoder and clock that they use are cleared.
void CASVideoRecvChannel::Uninit() {
  {
    CAutoLock lock(cursor_lock_);
    // Set under the lock, so a thread cannot test the flag and then miss the broadcast. Both
    // conditions are signalled because the thread may be waiting for work or for its timer.
    cursor_stop_ = true;
    cursor_ready_.Broadcast();
    cursor_timer_.Broadcast();
  }
  {
    CAutoLock lock(frame_queue_lock_);
    decode_stop_ = true;
    frame_ready_.Broadcast();
    frame_timer_.Broadcast();
  }
  cursor_thread_.Join();
  decode_thread_.Join();
  if (session_) session_->RemoveChannelEntry(channel_id_);
  {
    CAutoLock lock(cursor_lock_);
    // Messages that never reached the cursor thread still own their buffers.
    for (TimedBuffer& t : cursor_queue_) t.buffer->ReleaseBuffer();
    cursor_queue_.clear();
  }
  {
    CAutoLock lock(frame_queue_lock_);
    for (FrameEntry& e : frame_queue_) e.buffer->ReleaseBuffer();
    frame_queue_.clear();
    // Keeps the copy in step with the queue that was just cleared.
    queued_frames_.store(0);
  }
  Cancelled();
  cursor_state_.Clear();
  decoder_.Uninit();
  cursor_messages_.Clear();
  {
    CAutoLock lock(fec_lock_);
    ds_frame_list_clear(frame_list_);
    fec_.Reset();
  }
  {
    CAutoLock lock(decode_lock_);
    clock_.Reset();
    decompress_buffer_.Free();
    decompressor_ = nullptr;
    frame_sink_ = nullptr;
  }
  watchdog_.Reset();
  session_ = nullptr;
  observer_ = nullptr;
  // Released after the joins, when no playout wait can still use it.
  if (scheduler_) {
    scheduler_->Release();
    scheduler_ = nullptr;
  }
}

// Called by the worker for each packet and by waiting threads about every 50 ms, so start-up
// completes even if packets stop. Callers must not hold decode_lock_ or a queue lock.
void CASVideoRecvChannel::StartupTick() {
  bool started;
  {
    CAutoLock lock(decode_lock_);
    clock_.StartupTick(timeGetTime());
    started = clock_.StartupState() == 2;
  }
  // Several threads may see the start together; the exchange lets one of them do the waking.
  if (started && !started_.exchange(true)) WakeWaiters();
}

// Takes the two queue locks one after the other, not nested, so it adds no lock order between
// them.
void CASVideoRecvChannel::WakeWaiters() {
  {
    CAutoLock lock(frame_queue_lock_);
    frame_ready_.Broadcast();
  }
  CAutoLock lock(cursor_lock_);
  cursor_ready_.Broadcast();
}

// Filters on the caller's thread, before the packet uses a place in the queue. It returns
// kErrInvalidArg for empty or oversized data and 1 for a packet that is not for this channel.
int32_t CASVideoRecvChannel::ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) {
  if (!data || length == 0 || length > kASMaxPacket) return kErrInvalidArg;
  if (!IsOurs(data, length)) return 1;
  const uint8_t pt = rtp_get_payload_type(data);
  if (pt == media_pt_) {
    if (!ds_packet_has_frame_info(data, length)) return 1;
  } else {
    CAutoLock lock(fec_lock_);
    // The FEC settings can change at any time through SetFecParam(), hence the lock.
    if (!fec_.AdmitsNonMedia(pt)) return 1;
  }
  {
    CAutoLock lock(stats_lock_);
    // Counted before the push, so the total includes packets that a full queue then refuses.
    stats_.received_bytes += length;
  }
  return incoming_.Push(data, length, tick, SessionPool(), kASMaxPacket, Worker(), this);
}

void CASVideoRecvChannel::Run() {
  RunHeld([this] { RunTask(); });
}

// Handles one packet per round until the queue is empty. Observer calls are made after fec_lock_
// is released and before frame_queue_lock_ is taken.
void CASVideoRecvChannel::RunTask() {
  for (;;) {
    TimedBuffer entry;
    if (!incoming_.Pop(&entry)) return;
    // Before the packet is processed, so the first packet begins the start-up period.
    StartupTick();
    std::vector<FrameEntry> frames;
    std::vector<Request> requests;
    {
      CAutoLock fec(fec_lock_);
      ProcessIncomingPacket(entry, &frames, &requests);
    }
    entry.buffer->ReleaseBuffer();
    for (const Request& r : requests) {
      RequestLayerRecovery(r.layer, r.frame_number, r.value, r.flag);
    }
    if (frames.empty()) continue;
    ReportDelayLevel(frames);
    CAutoLock queue(frame_queue_lock_);
    // The queue now owns the buffers, and the decode thread releases them.
    for (FrameEntry& f : frames) frame_queue_.push_back(f);
    // Updated under the queue lock at each push and pop, so the copy matches the queue whenever
    // that lock is free.
    queued_frames_.store(frame_queue_.size(), std::memory_order_relaxed);
    frame_ready_.Signal();
  }
}

// Runs with fec_lock_ held. It turns one packet into the frames that it completes, keeps those
// that the decoder admits and notes requests for the caller to send.
void CASVideoRecvChannel::ProcessIncomingPacket(const TimedBuffer& entry,
                                                std::vector<FrameEntry>* frames,
                                                std::vector<Request>* requests) {
  if (!IsOurs(entry.buffer->Data(), entry.buffer->UsedLength())) return;
  // The first callback holds packets to the tests for received media; the second adds them to the
  // frame list.
  fec_.Recover(
      entry.buffer, SessionPool(), media_pt_,
      [this](const uint8_t* d, uint32_t n) {
        return IsOurs(d, n) && rtp_get_payload_type(d) == media_pt_ &&
               ds_packet_has_frame_info(d, n);
      },
      [this](CSimpleBuffer* b) { ds_frame_list_add(frame_list_, b); });
  std::vector<DSFrameDesc> descs;
  ds_frame_list_drain(frame_list_, frame_pool_.Get(), &descs);
  const bool started = started_.load();
  for (DSFrameDesc& d : descs) {
    // Until playout starts the clock's frame filter is not applied.
    const uint8_t state = filter_state_.load(std::memory_order_relaxed);
    // Once playing, state 0 lets every frame through, state 3 none, and other states just
    // reference frames. A frame filtered out here makes no recovery request.
    const bool allowed = !started || ((state == 0 || d.reference) && state != 3);
    if (!allowed) continue;
    const size_t queued = queued_frames_.load(std::memory_order_relaxed);
    VideoFrameDesc v;
    v.data = d.buffer ? d.buffer->Data() : nullptr;
    v.length = d.buffer ? d.buffer->UsedLength() : 0;
    v.reference = d.reference;
    v.independent = d.independent;
    v.layer = d.layer;
    v.frame_number = d.frame_number;
    v.ref_number = d.ref_frame_number;
    // The size test comes first, so CheckAndUpdate() does not record a frame that is then dropped
    // for lack of room. With 298 frames queued and 2 in this batch the sum is 300, and the next
    // frame is refused.
    const bool admitted = queued + frames->size() < kAsVideoMaxQueuedFrames && decoder_.CheckAndUpdate(v);
    if (admitted) {
      FrameEntry e;
      e.timestamp = d.timestamp;
      e.buffer = d.buffer;
      // The entry owns the buffer from here on; clearing the pointer keeps
      // ds_release_frame_descs() from releasing it as well.
      d.buffer = nullptr;
      e.reference = d.reference;
      e.independent = d.independent;
      e.layer = d.layer;
      e.frame_number = d.frame_number;
      e.ref_frame_number = d.ref_frame_number;
      e.payload_coding = d.payload_coding;
      e.source_width = d.source_width;
      e.source_height = d.source_height;
      frames->push_back(e);
      // The watchdog counts admitted frames. When it fires, the request carries value 0 and flag
      // 0, as no reference frame is named.
      if (watchdog_.OnFrame(d.independent != 0, timeGetTime())) {
        requests->push_back({d.layer, d.frame_number, 0, 0});
      }
    } else if (d.reference || first_frame_) {
      uint16_t admitted_no = 0;
      // Despite the name, this gives the last admitted frame, key frame or not: with frame 4 of
      // the test clip lost, the request for frame 5 carries value 3.
      const bool has = decoder_.GetLastKey(&admitted_no);
      requests->push_back({d.layer, d.frame_number, admitted_no, uint8_t(has ? 1 : 0)});
    }
    first_frame_ = false;
  }
  ds_release_frame_descs(&descs);
}

// Feeds every frame to the estimator and reports the level at most about once a second. The first
// report goes out at once.
void CASVideoRecvChannel::ReportDelayLevel(const std::vector<FrameEntry>& frames) {
  const uint32_t now = timeGetTime();
  for (const FrameEntry& f : frames) delay_estimator_.UpdateDelayLevel(now, f.timestamp);
  if (!observer_ || (delay_reported_ && now - last_delay_report_ <= kDelayReportGap)) return;
  delay_reported_ = true;
  last_delay_report_ = now;
  const int32_t level = delay_estimator_.Level();
  // The level is in 1/256 ms, so 51200 is reported as 200. From 1280256 on, 5000 is reported; just
  // below it, 1280255 / 256 also gives 5000, so the value does not jump at the cap.
  observer_->OnDelayLevel(level >= kDelayReportCap ? kDelayReportMax : uint32_t(level) / 256);
}

// Common gate for requests from the task worker, the decode thread and PollRecoveryRequest().
void CASVideoRecvChannel::RequestLayerRecovery(uint8_t layer, uint16_t frame_number, uint16_t value,
                                               uint8_t flag) {
  // The layer comes from the packet and indexes the array below, so values from 5 up are dropped.
  if (!observer_ || layer >= kLayers) return;
  const uint32_t now = timeGetTime();
  {
    CAutoLock lock(request_lock_);
    LayerRequest& r = layer_requests_[layer];
    if (r.used && now - r.last < kLayerRequestGap) return;
    r.used = true;
    // The time is noted before the observer is called, so a second thread that arrives meanwhile
    // is already held back.
    r.last = now;
  }
  observer_->RequestRecovery(layer, frame_number, value, flag);
}

// Returns true when the frame gave a picture, with its timing and display size in *out. False is
// not always an error: parameter sets give no picture either.
bool CASVideoRecvChannel::DecodeFrame(const FrameEntry& entry, uint32_t depth, DecodedFrame* out) {
  CAutoLock lock(decode_lock_);
  *out = DecodedFrame{};
  VideoFrameDesc v;
  v.data = entry.buffer->Data();
  v.length = entry.buffer->UsedLength();
  // On success the data pointer and length are replaced by those of the decompressed frame;
  // entry.buffer keeps the bytes as received.
  if (entry.payload_coding != 0 &&
      !ASDecompressFrame(decompressor_, entry.payload_coding, v.data, v.length, &decompress_buffer_,
                         &v.data, &v.length)) {
    return false;
  }
  v.reference = entry.reference;
  v.independent = entry.independent;
  v.layer = entry.layer;
  v.frame_number = entry.frame_number;
  v.ref_number = entry.ref_frame_number;
  bool need_key = false;
  const uint32_t now = timeGetTime();
  if (decoder_.Decode(v, &out->picture, &need_key)) {
    // Timed after decoding, but from the time taken before it. The depth tells the clock how many
    // frames are still waiting.
    const DSFrameTiming t = clock_.ComputeASVideoFrameDelay(now, entry.timestamp, depth);
    // Published for the task worker, which filters later frames by it without taking decode_lock_.
    filter_state_.store(clock_.State(), std::memory_order_relaxed);
    out->mapped = t.mapped;
    out->frame_time = t.frame_time;
    out->delay = t.delay;
    // Both source dimensions must be given, otherwise the decoded size serves as the display size.
    if (entry.source_width && entry.source_height) {
      out->display_width = entry.source_width;
      out->display_height = entry.source_height;
    } else {
      out->display_width = out->picture.format.width;
      out->display_height = out->picture.format.height;
    }
    return true;
  }
  // At most one request in 3000 ms comes from decode failures, and it must then also pass the
  // layer's 201 ms limit.
  if (need_key && observer_ && (!key_requested_ || now - last_key_request_ > kDecodeRequestGap)) {
    key_requested_ = true;
    last_key_request_ = now;
    // The observer must not be called under decode_lock_, so the lock is left early, after the
    // request state has been updated.
    lock.Leave();
    NotifyRecoveryRequest(entry.layer, entry.frame_number);
  }
  return false;
}

// True while a skip is active and the timestamp lies before its target.
bool CASVideoRecvChannel::Skipped(uint32_t timestamp) {
  CAutoLock lock(skip_lock_);
  if (!skip_.active) return false;
  // The skip is switched off for good once its time is over, so a later wrap of the clock cannot
  // bring it back.
  if (timeGetTime() - skip_.start > skip_.duration) {
    skip_.active = false;
    return false;
  }
  // Unsigned subtraction handles timestamp wrap. With target 111600, timestamp 108000 gives 3600
  // and is hidden, while 115200 gives 0xFFFFF1F0 and is shown. The target itself would give 0, so
  // it needs its own test.
  return skip_.target != timestamp && skip_.target - timestamp < 0x7FFFFFFFu;
}

// Waits on the caller's lock, condition and flags, which lets both threads share it. True means go
// on, false that the channel is stopping.
bool CASVideoRecvChannel::WaitPlayout(uint32_t delay, CTimeScheduleSink* sink, CCritSec& lock,
                                      CCondition& cond, bool& fired, const bool& stop) {
  TimerHandle handle = 0;
  // If no timer can be set, the item is delivered early instead of being lost.
  if (scheduler_->SetTimer(delay, false, sink, &handle) < 0) return true;
  bool stopped;
  {
    CAutoLock guard(lock);
    while (!fired && !stop) cond.Wait(lock);
    stopped = stop;
    // Cleared for the next wait, under the lock that the timer callback takes to set it.
    fired = false;
  }
  // Outside the lock, because a timer callback in progress may need that lock to finish.
  scheduler_->KillTimer(handle);
  return !stopped;
}

// Takes one frame at a time through decode, playout wait, sink and delivery. Each path out of a
// round releases the frame's buffer.
void CASVideoRecvChannel::DecodeLoop() {
  for (;;) {
    FrameEntry entry;
    uint32_t depth = 0;
    bool waiting = false;
    {
      CAutoLock lock(frame_queue_lock_);
      while (!decode_stop_ && frame_queue_.empty()) frame_ready_.Wait(frame_queue_lock_);
      if (decode_stop_) return;
      // Before playout starts the queue is held as it is; the start-up deadline is checked
      // even when no packet arrives.
      if (!started_.load()) {
        // The wait gives up the queue lock and ends early when WakeWaiters() signals the start.
        frame_ready_.TimedWait(frame_queue_lock_, kStartupPoll);
        waiting = true;
      } else {
        entry = frame_queue_.front();
        frame_queue_.pop_front();
        // Counted after the pop, so it is the number of frames behind this one.
        depth = uint32_t(frame_queue_.size());
        queued_frames_.store(frame_queue_.size(), std::memory_order_relaxed);
      }
    }
    if (waiting) {
      // StartupTick() takes this queue's lock through WakeWaiters(), so it can run just here,
      // after the lock is released. A false result means that the channel is gone and its members
      // must not be touched.
      if (!RunHeld([&] { StartupTick(); })) return;
      continue;
    }
    // A sink, an observer or the delivery may drop the channel's last reference: each call-out
    // runs held (RunHeld), the playout wait does not.
    DecodedFrame frame;
    bool decoded = false;
    const bool alive = RunHeld([&] { decoded = DecodeFrame(entry, depth, &frame); });
    if (!alive || !decoded) {
      // The entry is a local, so its buffer can be released even after the channel has gone.
      entry.buffer->ReleaseBuffer();
      if (!alive) return;
      continue;
    }
    // A wait that held a reference would keep the channel alive, and its destructor could not end
    // the wait.
    if (frame.delay != 0 && !WaitPlayout(frame.delay, &frame_timer_sink_, frame_queue_lock_,
                                         frame_timer_, frame_timer_fired_, decode_stop_)) {
      entry.buffer->ReleaseBuffer();
      return;
    }
    const bool still = RunHeld([&] {
      {
        // SetFrameSink() takes the same lock, so a sink that has been replaced gets no further
        // call.
        CAutoLock lock(decode_lock_);
        if (frame_sink_) {
          ASFrameSinkInfo s;
          s.width = frame.picture.format.width;
          s.height = frame.picture.format.height;
          s.frame_number = entry.frame_number;
          s.layer = entry.layer;
          s.key = entry.independent;
          s.is_reference = entry.reference;
          s.display_width = frame.display_width;
          s.display_height = frame.display_height;
          // The delay passed is 0, since the wait is already over. The bytes are the coded frame
          // as received, still compressed if it came that way.
          frame_sink_->OnFrame(entry.buffer->Data(), entry.buffer->UsedLength(), 0, 0,
                               frame.mapped ? 1 : 0, frame.frame_time, &s);
        }
      }
      if (observer_ && frame.mapped) observer_->OnFrameTime(frame.frame_time);
      // Tested after decoding, because later frames may refer to a picture that is not shown.
      const bool skipped = Skipped(entry.timestamp);
      const uint32_t start = timeGetTime();
      bool paced = false;
      if (!skipped) {
        CAutoLock lock(decode_lock_);
        // True means that this picture is held back. Skipped pictures are not put to the clock at
        // all.
        paced = clock_.PaceDelivery(start);
      }
      if (!skipped && !paced) Deliver(frame, depth, start);
    });
    entry.buffer->ReleaseBuffer();
    if (!still) return;
  }
}

// Hands the picture to the connected input and then updates the statistics. decode_lock_ is free
// during the delivery, so setters are not blocked by a slow input.
void CASVideoRecvChannel::Deliver(const DecodedFrame& frame, uint32_t depth, uint32_t start) {
  const ASDecodedPicture& p = frame.picture;
  {
    ComPtr<IASInput> input;
    if (CASOutput::GetConnected(input.Receive()) == kOk && input) {
      ComPtr<IInputExtra> extra;
      if (QueryAs(input.Get(), IID_IInputExtra, extra) == kOk && extra) {
        // Quantizer and macroblock count go out ahead of the picture they belong to, to inputs
        // that offer IInputExtra.
        extra->OnExtra(uint32_t(p.qp), uint32_t(p.macroblocks), 0);
      }
    }
  }
  // The changed area is the whole picture, since every delivery carries a full one.
  const VideoRect whole{0, 0, p.format.width, p.format.height};
  const ASSize display{int32_t(frame.display_width), int32_t(frame.display_height)};
  DeliverData(p.counter, p.data, p.size, &p.format, &p.rect, &whole, 1, &display, start);
  const uint32_t after = timeGetTime();
  {
    CAutoLock lock(stats_lock_);
    ++stats_.frames_delivered;
    stats_.last_frame_time = start;
    stats_.width = p.format.width;
    stats_.height = p.format.height;
    // Gaps run from the end of one delivery to the end of the next, so the time spent in the input
    // counts too.
    if (stats_.has_previous && after - stats_.previous_delivery > stats_.largest_gap) {
      stats_.largest_gap = after - stats_.previous_delivery;
    }
    stats_.has_frame = true;
    stats_.has_previous = true;
    stats_.previous_delivery = after;
    stats_.queue_depth = depth;
  }
  CAutoLock lock(decode_lock_);
  // Feeds the time since the delivery began back into the clock.
  clock_.AddDecodeTime(timeGetTime() - start);
}

// Messages are assembled on the caller's thread, and complete ones go to the cursor thread. The
// status is that of adding the packet, even when no message was completed.
int32_t CASVideoRecvChannel::ReceiveCursorPacket(uint32_t flag, const uint8_t* data,
                                                 uint32_t length, uint32_t /*tick*/) {
  if (!data || length == 0 || length > kASMaxPacket || flag != 0) return kErrInvalidArg;
  std::vector<TimedBuffer> ready;
  const int32_t status = cursor_messages_.Add(data, length, SessionPool(), kASMaxPacket, &ready);
  if (!ready.empty()) {
    CAutoLock lock(cursor_lock_);
    // Given the limit of 256, as the queue is not drained before playout starts.
    QueueCursorMessages(&ready, kAsVideoMaxQueuedCursors, &cursor_queue_);
    cursor_ready_.Signal();
  }
  return status;
}

// The cursor side of playout: decode, wait until the cursor is due, then deliver.
void CASVideoRecvChannel::CursorLoop() {
  for (;;) {
    TimedBuffer entry;
    bool waiting = false;
    {
      CAutoLock lock(cursor_lock_);
      while (!cursor_stop_ && cursor_queue_.empty()) cursor_ready_.Wait(cursor_lock_);
      if (cursor_stop_) return;
      if (!started_.load()) {
        cursor_ready_.TimedWait(cursor_lock_, kStartupPoll);
        waiting = true;
      } else {
        entry = cursor_queue_.front();
        cursor_queue_.pop_front();
      }
    }
    if (waiting) {
      StartupTick();
      continue;
    }
    uint32_t shape_id = 0;
    CursorShapeInfo info;
    ASSize display;
    CursorPosition position;
    const bool ok = cursor_state_.Decode(entry.buffer->Data(), entry.buffer->UsedLength(),
                                         &shape_id, &info, &display, &position);
    // Released at once, before the result is tested, so neither a failed decode nor a stopped wait
    // has a buffer to give back.
    entry.buffer->ReleaseBuffer();
    if (!ok) continue;
    uint32_t delay;
    {
      // The clock is shared with the decode thread. The lock is dropped before the wait, so frames
      // go on being decoded meanwhile.
      CAutoLock lock(decode_lock_);
      delay = clock_.ComputeASVideoAuxDelay(timeGetTime(), entry.tick);
    }
    if (delay != 0 && !WaitPlayout(delay, &cursor_timer_sink_, cursor_lock_, cursor_timer_,
                                   cursor_timer_fired_, cursor_stop_)) {
      return;
    }
    // Converted after the wait, just before the delivery. The time sent with it is the delivery
    // time, not the message's own tick.
    const ASCursorRecord record = ToCursorRecord(info);
    const ASPoint point{int32_t(position.x), int32_t(position.y)};
    // The delivery may drop the channel's last reference: it then goes on this thread.
    if (!RunHeld([&] { DeliverFormat(shape_id, &record, &display, &point, timeGetTime()); })) {
      return;
    }
  }
}

}  // namespace

int32_t CreateASVideoRecvChannel(uint32_t channel_id, uint32_t variant,
                                 IASVideoChannelObserver* observer, ITimeSchedule* scheduler,
                                 IASSessionObj* session, IASVideoRecvChannel** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CASVideoRecvChannel();
  if (!channel) return kErrOutOfMemory;
  // Keeps the object alive through Init(). On failure the release runs the destructor, which stops
  // a thread that has already started.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(channel_id, variant, observer, scheduler, session)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  // Gives the caller a reference; after the release below it is the one that remains from
  // creation.
  const int32_t r =
      channel->QueryInterface(&IID_IASVideoRecvChannel, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
