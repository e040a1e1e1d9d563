/*
 * Receives one shared-screen stream with its cursor messages and shows both at paced times.
 * ReceiveRtpPacket filters and queues packets; the task worker feeds them through FEC recovery,
 * gathers whole frames and queues those the decoder admits; the decode thread decodes, waits for
 * the playout tick and delivers. Cursor messages skip the worker and have a thread of their own.
 * Both threads share clock_ under decode_lock_ and run call-outs through RunHeld, since a callback
 * may drop the last reference. Init must succeed before packets arrive, and Stop joins both
 * threads before it empties the queues.
 */
#include "engine/channels/ds/ds_recv_channel.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "engine/channels/ds/cursor_packet_list.h"
#include "engine/channels/ds/cursor_shape_cache.h"
#include "engine/channels/ds/ds_decoder.h"
#include "engine/channels/ds/ds_frame_list.h"
#include "engine/channels/ds/ds_playout_clock.h"
#include "engine/channels/ds/ds_rtcp_bridge.h"
#include "engine/channels/rtp/rtp_receive_queue.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"

namespace Morvia {
namespace {

// Limit for RTP and cursor packets alike; the bound on a decompressed frame is derived from it
// too.
constexpr uint32_t kMaxPacket = 2048;
// Layers 5 and above get no recovery requests.
constexpr int kLayers = 5;
constexpr uint32_t kLayerRequestGap = 201;    // ms between recovery requests of one layer
constexpr uint32_t kDecodeRequestGap = 3000;  // ms between requests after decode failures
// Queues fed from the link are bounded: past these a packet or frame is dropped (a dropped frame
// is never admitted, so frames built on it are refused until the next key frame).
constexpr size_t kMaxIncoming = 8192;
constexpr size_t kMaxQueuedFrames = 300;
constexpr size_t kMaxQueuedCursors = 256;

struct RtpDumpInfo {
  uint8_t payload_type = 98;
  char file_name[1025] = {};
};

// One complete frame waiting for decoding.
struct DSFrameEntry {
  uint32_t timestamp = 0;
  // Entries are copied as plain values without adding a reference, so whoever takes one off the
  // queue must call ReleaseBuffer exactly once.
  CSimpleBuffer* buffer = nullptr;  // owned
  uint8_t reference = 0;
  uint8_t independent = 0;
  uint8_t layer = 0;
  uint16_t frame_number = 0;
  uint16_t ref_frame_number = 0;
  uint8_t element5 = 0;
  uint8_t payload_coding = 0;
  uint16_t source_width = 0;
  uint16_t source_height = 0;
};

// What DecodeFrame gives the decode thread.
struct DSDecodedFrame {
  DSDecodedPicture picture;
  uint32_t display_width = 0;
  uint32_t display_height = 0;
  // While false, frame_time means nothing and is not reported to the observer.
  bool mapped = false;
  uint64_t frame_time = 0;
  uint32_t delay = 0;
};

class CDSRecvChannel final : public CWdNUnknown,
                             public IDSRecvChannel,
                             public CASOutput,
                             public IDumpInfo,
                             public ISessionChannel,
                             public ITaskSink,
                             public IVideoDecoderEventSink {
 public:
  CDSRecvChannel() = default;

  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      // Both identifiers are answered with the IDSRecvChannel pointer, whose connection methods
      // are forwarded to CASOutput below.
      if (*iid == IID_IDSRecvChannel || *iid == IID_IASOutput) {
        return WdNGetInterface(static_cast<IDSRecvChannel*>(this), out);
      }
      if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  bool Init(uint32_t channel_id, uint32_t kind, IDSRecvChannelObserver_RealTime* observer,
            ITimeSchedule* scheduler, IDSSessionObj* session);

  // IASOutput
  int32_t Connect(IASInput* input) override { return CASOutput::Connect(input); }
  int32_t Disconnect() override { return CASOutput::Disconnect(); }
  int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }

  // IDSRecvChannel
  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) override;
  int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length,
                              uint32_t tick) override;
  // The local tick is read here and the clock runs the audio on from it, so the call has to come
  // while that audio position is current.
  int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) override {
    CAutoLock lock(decode_lock_);
    clock_.SetAudioReference(timeGetTime(), ntp_low, ntp_high);
    return kOk;
  }
  // Takes effect with the next frame decoded; frames already waiting for their playout tick keep
  // their delay.
  int32_t SetFreeRunPlayout(uint8_t value) override {
    CAutoLock lock(decode_lock_);
    free_run_ = value != 0;
    return kOk;
  }
  // No reference is taken here, so the object has to stay valid until it is replaced. Passing null
  // also gives up the decompression buffer.
  int32_t SetDecompressor(void* decompressor) override {
    CAutoLock lock(decode_lock_);
    decompressor_ = static_cast<IDSDecompressor*>(decompressor);
    if (!decompressor) decompress_free_.Free();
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
  // Asks again for the last frame the decoder tried, under the same per-layer spacing as the other
  // requests, so frequent polling does not flood the sender. Nothing happens before a first
  // attempt.
  int32_t PollRecoveryRequest() override {
    uint8_t layer = 0;
    uint16_t number = 0;
    if (observer_ && decoder_.GetLastTried(&layer, &number)) NotifyRecoveryRequest(layer, number);
    return kOk;
  }

  // IDumpInfo
  int32_t SetDumpOption(const char* value) override {
    decoder_.SetText(value);
    return kOk;
  }

  // ISessionChannel: a sender report of this stream.
  void OnSenderReport(uint32_t ntp_fraction, uint32_t ntp_seconds, uint32_t rtp_time) override {
    CAutoLock lock(decode_lock_);
    clock_.SetRtpReference(ntp_fraction, ntp_seconds, rtp_time, timeGetTime());
  }

  // ITaskSink
  void Run() override;
  // The task's work; Run holds the channel across it (a callback may drop the last reference).
  void RunTask();
  // Stop calls this as well, so it has to work with an empty queue.
  void Cancelled() override { incoming_.Clear(); }

  // IVideoDecoderEventSink
  void OnDecoderEvent(const char* text, uint32_t length) override {
    if (observer_) observer_->OnDecoderEvent(text, length);
  }

 protected:
  ~CDSRecvChannel() override { Stop(); }
  // Withdraws the pending task before the destructor runs; Stop clears session_, through which the
  // worker is found.
  void FinalRelease() override {
    if (ITaskWorker* worker = Worker()) worker->CancelTask(this);
  }

 private:
  // Looked up anew on each call, so a worker replaced in the session's slot is picked up. Null
  // before Init has finished and after Stop.
  ITaskWorker* Worker() const {
    ITaskWorker** slot = session_ ? session_->GetTaskWorkerSlot() : nullptr;
    return slot ? *slot : nullptr;
  }
  CSimpleBufferPool* SessionPool() const { return session_ ? session_->GetBufferPool() : nullptr; }
  // Validity is tested first because the SSRC is read from the packet's header.
  bool IsOurs(const uint8_t* data, size_t length) const {
    return rtp_is_valid_packet(length, data) && rtp_get_ssrc(data) == channel_id_;
  }
  void Stop();
  void UpdateReceiveCounters(const TimedBuffer& entry);
  void ProcessIncomingPacket(const TimedBuffer& entry, std::vector<DSFrameEntry>* frames);
  void RequestLayerRecovery(uint8_t layer, uint16_t frame_number, uint16_t value, uint8_t flag);
  void NotifyRecoveryRequest(uint8_t layer, uint16_t frame_number);
  bool DecodeFrame(const DSFrameEntry& entry, uint32_t depth, DSDecodedFrame* out);
  // Waits for a one-shot timer of `delay` ms unless stopped; false when stopped.
  bool WaitPlayout(uint32_t delay, CTimeScheduleSink* sink, CCritSec& lock, CCondition& cond,
                   bool& fired, const bool& stop);
  static void DecodeThreadProc(void* self) { static_cast<CDSRecvChannel*>(self)->DecodeLoop(); }
  static void CursorThreadProc(void* self) { static_cast<CDSRecvChannel*>(self)->CursorLoop(); }
  void DecodeLoop();
  void CursorLoop();
  void Deliver(const DSFrameEntry& entry, const DSDecodedFrame& frame, uint32_t depth,
               uint32_t start);

  uint32_t channel_id_ = 0;
  const uint8_t media_pt_ = kDSMediaPayloadType;
  IDSSessionObj* session_ = nullptr;
  ITimeSchedule* scheduler_ = nullptr;  // one reference
  // Held without a reference, so the observer has to outlive the channel's threads.
  IDSRecvChannelObserver_RealTime* observer_ = nullptr;
  CTimeScheduleSink frame_timer_sink_;
  CTimeScheduleSink cursor_timer_sink_;

  // Cursor side.
  CCritSec cursor_lock_;
  CCondition cursor_ready_;
  CCondition cursor_timer_;
  bool cursor_stop_ = false;
  // Kept apart from the condition so that a timer that fires before the wait begins is not lost.
  bool cursor_timer_fired_ = false;
  std::deque<TimedBuffer> cursor_queue_;
  // Frame side.
  CCritSec frame_queue_lock_;
  CCondition frame_ready_;
  CCondition frame_timer_;
  bool decode_stop_ = false;
  bool frame_timer_fired_ = false;
  std::deque<DSFrameEntry> frame_queue_;
  // Sum of the used lengths in frame_queue_; changes together with it under frame_queue_lock_.
  uint32_t frame_queue_bytes_ = 0;
  // frame_queue_'s length, read by the task worker without the queue's lock.
  std::atomic<size_t> queued_frames_{0};
  // Incoming side.
  RtpPacketTaskQueue incoming_{kMaxIncoming};

  CThread cursor_thread_;
  CThread decode_thread_;

  // FEC side (the task worker).
  CCritSec fec_lock_;
  RtpFecInput fec_;  // guarded by fec_lock_
  // Packets of unfinished frames; after Init it is touched under fec_lock_, like fec_.
  DSFrameList frame_list_;
  // Recovery requests per layer; a leaf lock, never held across an observer call.
  CCritSec request_lock_;
  struct LayerRequest {
    // Tells a layer that has never asked from one that asked at tick 0, so the first request
    // passes whatever the tick is.
    bool used = false;
    uint32_t last = 0;
  } layer_requests_[kLayers];

  // Decode side.
  CCritSec decode_lock_;
  IDSDecompressor* decompressor_ = nullptr;
  CHeapMem decompress_buffer_;
  // A decode reads the buffer across its call outs, any of which may drop the decompressor.
  CDeferredFree decompress_free_{decompress_buffer_};
  CDSDecoder decoder_;
  PoolHolder frame_pool_{16};
  // Guarded by decode_lock_, also when the cursor thread asks for a delay.
  DSPlayoutClock clock_;
  // The clock's frame filter, read by the task worker without the decode lock.
  std::atomic<uint8_t> filter_state_{0};
  bool free_run_ = true;
  // Limits the missing-decompressor trace to one per channel, as such a stream would otherwise log
  // at every frame.
  bool coding_logged_ = false;
  uint32_t last_recovery_request_ = 0;
  bool recovery_requested_ = false;

  // Statistics.
  CCritSec stats_lock_;
  struct Stats {
    bool has_frame = false;
    uint32_t last_frame_time = 0;
    uint32_t width = 0, height = 0;
    uint64_t received_bytes = 0;
    uint32_t frames_delivered = 0;
    // Longest time in ms between the ends of two successive deliveries.
    uint32_t largest_gap = 0;
    uint32_t previous_delivery = 0;
    uint32_t queue_depth = 0;
  } stats_;

  // Cursor state (the cursor thread and ReceiveCursorPacket's caller).
  CCursorShapeCache2 cursor_state_;
  CursorMessageAssembler cursor_messages_;

  // Per-second counters (task worker).
  RtpSecondCounters counters_;

  RtpDumpInfo receive_dump_;
  RtpDumpInfo recover_dump_;
};

// Returns false at the first step that fails. What was already set up stays in place, and the
// destructor's Stop undoes it when the creator releases the channel.
bool CDSRecvChannel::Init(uint32_t channel_id, uint32_t kind,
                          IDSRecvChannelObserver_RealTime* observer, ITimeSchedule* scheduler,
                          IDSSessionObj* session) {
  if (!scheduler || !session || !session->GetBufferPool() || !frame_pool_.Get() ||
      !cursor_messages_.Valid()) {
    return false;
  }
  if (!cursor_state_.SetDefault()) return false;
  if (!decoder_.Init(kind, this)) return false;
  ds_frame_list_clear(frame_list_);
  cursor_messages_.Clear();
  clock_.Init();
  // Dump names only: no dump file is written.
  std::snprintf(receive_dump_.file_name, 256, "ds_receive_rtp_info_%d.txt", int(channel_id));
  std::snprintf(recover_dump_.file_name, 256, "ds_recover_rtp_info_%d.txt", int(channel_id));
  receive_dump_.payload_type = recover_dump_.payload_type = media_pt_;
  observer_ = observer;
  stats_ = Stats{};
  // Taken after the checks that can fail early; Stop releases it when scheduler_ is set.
  scheduler->AddRef();
  scheduler_ = scheduler;
  for (LayerRequest& r : layer_requests_) r = LayerRequest{};
  channel_id_ = channel_id;
  fec_.Reset();
  cursor_stop_ = decode_stop_ = cursor_timer_fired_ = frame_timer_fired_ = false;
  // The callback sets the flag under the lock that WaitPlayout holds while testing it. Without
  // that, the broadcast could fall between the test and the wait and be missed.
  frame_timer_sink_.Set(
      [](void* self) {
        auto* c = static_cast<CDSRecvChannel*>(self);
        CAutoLock lock(c->frame_queue_lock_);
        c->frame_timer_fired_ = true;
        c->frame_timer_.Broadcast();
      },
      this);
  cursor_timer_sink_.Set(
      [](void* self) {
        auto* c = static_cast<CDSRecvChannel*>(self);
        CAutoLock lock(c->cursor_lock_);
        c->cursor_timer_fired_ = true;
        c->cursor_timer_.Broadcast();
      },
      this);
  // Both threads find empty queues and sleep, so the fields set below are in place before a frame
  // reaches them. If the second start fails, the destructor's Stop ends the first thread.
  if (!cursor_thread_.Start(&CursorThreadProc, this)) return false;
  if (!decode_thread_.Start(&DecodeThreadProc, this)) return false;
  last_recovery_request_ = 0;
  recovery_requested_ = false;
  free_run_ = true;
  session_ = session;
  // Sender reports can arrive from here on. Stop takes the entry out again with the same
  // channel_id_, so it must not clear that number earlier.
  session->SetChannelEntry(channel_id_, this);
  return true;
}

// Runs from the destructor, also after a failed Init, so it has to cope with members that were
// never set. Stop flags go first, then the joins, then the clean-up of what the threads used.
void CDSRecvChannel::Stop() {
  {
    CAutoLock lock(cursor_lock_);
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
  // From here no thread of the channel reads the queues, decoder_, observer_ or scheduler_, which
  // are cleared below. WaitPlayout uses scheduler_ without a null test and relies on this order.
  cursor_thread_.Join();
  decode_thread_.Join();
  if (session_) {
    session_->RemoveChannelEntry(channel_id_);
    session_ = nullptr;
  }
  {
    CAutoLock lock(cursor_lock_);
    // The queue owns its buffers, and entries the thread never took are given back here.
    for (TimedBuffer& t : cursor_queue_) t.buffer->ReleaseBuffer();
    cursor_queue_.clear();
    cursor_timer_fired_ = false;
  }
  {
    CAutoLock lock(frame_queue_lock_);
    for (DSFrameEntry& e : frame_queue_) e.buffer->ReleaseBuffer();
    frame_queue_.clear();
    frame_queue_bytes_ = 0;
    queued_frames_.store(0);
    frame_timer_fired_ = false;
  }
  Cancelled();  // packets a cancelled task left behind
  {
    CAutoLock lock(request_lock_);
    for (LayerRequest& r : layer_requests_) r = LayerRequest{};
  }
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
  }
  {
    CAutoLock lock(stats_lock_);
    stats_ = Stats{};
  }
  channel_id_ = 0;
  observer_ = nullptr;
  if (scheduler_) {
    scheduler_->Release();
    scheduler_ = nullptr;
  }
  last_recovery_request_ = 0;
}

// Gives kErrInvalidArg for missing data or a bad size, 1 for a packet that is not wanted, and
// otherwise the result of the push. It only filters and queues; the heavier work is left to
// RunTask.
int32_t CDSRecvChannel::ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) {
  if (!data || length == 0 || length > kMaxPacket) return kErrInvalidArg;
  if (!IsOurs(data, length)) return 1;
  const uint8_t pt = rtp_get_payload_type(data);
  if (pt == media_pt_) {
    // Media without frame information cannot be assigned to a frame, so it is turned away before
    // it takes a place in the queue.
    if (!ds_packet_has_frame_info(data, length)) return 1;
  } else {
    CAutoLock lock(fec_lock_);
    // Other payload types pass only if the current FEC settings accept them; SetFecParam can
    // change those at any time, hence the lock.
    if (!fec_.AdmitsNonMedia(pt)) return 1;
  }
  {
    CAutoLock lock(stats_lock_);
    // Counted before the push, so a packet that a full queue turns down is included.
    stats_.received_bytes += length;
  }
  return incoming_.Push(data, length, tick, SessionPool(), kMaxPacket, Worker(), this);
}

void CDSRecvChannel::Run() {
  RunHeld([this] { RunTask(); });
}

// Works until the queue is empty, so one run may serve several packets. fec_lock_ is taken per
// packet, which lets SetFecParam in between, and it is released before the frame queue's lock is
// taken, so the two are not nested.
void CDSRecvChannel::RunTask() {
  for (;;) {
    TimedBuffer entry;
    if (!incoming_.Pop(&entry)) return;
    UpdateReceiveCounters(entry);
    std::vector<DSFrameEntry> frames;
    {
      CAutoLock fec(fec_lock_);
      ProcessIncomingPacket(entry, &frames);
    }
    entry.buffer->ReleaseBuffer();
    if (!frames.empty()) {
      CAutoLock queue(frame_queue_lock_);
      for (DSFrameEntry& f : frames) {
        frame_queue_bytes_ += f.buffer->UsedLength();
        frame_queue_.push_back(f);
      }
      // Updated under the lock with the queue itself. The worker's reading may be slightly old,
      // which merely shifts the moment at which the frame limit takes hold.
      queued_frames_.store(frame_queue_.size(), std::memory_order_relaxed);
      frame_ready_.Signal();
    }
  }
}

void CDSRecvChannel::UpdateReceiveCounters(const TimedBuffer& entry) {
  const uint8_t pt = rtp_get_payload_type(entry.buffer->Data());
  bool fec = false;
  if (pt != media_pt_) {
    // The FEC payload type can be changed by SetFecParam, so it is read under the lock; media
    // packets skip that cost.
    CAutoLock lock(fec_lock_);
    fec = pt == fec_.PayloadType();
  }
  counters_.Add(entry.tick, pt == media_pt_, fec, entry.buffer->UsedLength());
}

// Runs under fec_lock_, taken by RunTask. A frame has to pass the lag filter, the queue limit and
// the decoder's reference check, in that order, before it is put in frames.
void CDSRecvChannel::ProcessIncomingPacket(const TimedBuffer& entry,
                                           std::vector<DSFrameEntry>* frames) {
  // Recover is given two callbacks: the test for a packet that is this stream's media with frame
  // information, and the sink that puts a packet into frame_list_.
  fec_.Recover(
      entry.buffer, SessionPool(), media_pt_,
      [this](const uint8_t* d, uint32_t n) {
        return IsOurs(d, n) && rtp_get_payload_type(d) == media_pt_ &&
               ds_packet_has_frame_info(d, n);
      },
      [this](CSimpleBuffer* b) { ds_frame_list_add(frame_list_, b); });
  std::vector<DSFrameDesc> descs;
  ds_frame_list_drain(frame_list_, frame_pool_.Get(), &descs);
  for (DSFrameDesc& d : descs) {
    const uint8_t state = filter_state_.load(std::memory_order_relaxed);
    // The same rule as FrameAllowed, on a copy of the state: in states 1 and 2 only reference
    // frames go on, in state 3 none. The copy dates from the last frame decoded.
    const bool allowed = (state == 0 || d.reference) && state != 3;
    const size_t queued = queued_frames_.load(std::memory_order_relaxed);
    // Frames gathered in this call are not in the queue yet, so they are added: with 298 queued
    // and 2 gathered, the next is dropped. Its buffer stays in the descriptor and is released at
    // the end.
    if (!allowed || queued + frames->size() >= kMaxQueuedFrames) continue;
    VideoFrameDesc v;
    v.data = d.buffer ? d.buffer->Data() : nullptr;
    v.length = d.buffer ? d.buffer->UsedLength() : 0;
    v.reference = d.reference;
    v.independent = d.independent;
    v.layer = d.layer;
    v.frame_number = d.frame_number;
    v.ref_number = d.ref_frame_number;
    if (decoder_.CheckAndRecord(v)) {
      DSFrameEntry e;
      e.timestamp = d.timestamp;
      e.buffer = d.buffer;
      // The entry now owns the buffer. Left in the descriptor, it would be released a second time
      // by ds_release_frame_descs.
      d.buffer = nullptr;
      e.reference = d.reference;
      e.independent = d.independent;
      e.layer = d.layer;
      e.frame_number = d.frame_number;
      e.ref_frame_number = d.ref_frame_number;
      e.element5 = d.element5;
      e.payload_coding = d.payload_coding;
      e.source_width = d.source_width;
      e.source_height = d.source_height;
      frames->push_back(e);
    } else {
      uint16_t admitted = 0;
      // The request carries the last admitted frame number, with the flag at 0 when no frame has
      // been admitted and the number means nothing.
      const bool has = decoder_.GetLastAdmitted(&admitted);
      RequestLayerRecovery(d.layer, d.frame_number, admitted, has ? 1 : 0);
    }
  }
  ds_release_frame_descs(&descs);
}

// Sends at most one request per layer in 201 ms: a second one 200 ms later is swallowed, at 201 ms
// it goes out. The unsigned difference holds across a tick wrap.
void CDSRecvChannel::RequestLayerRecovery(uint8_t layer, uint16_t frame_number, uint16_t value,
                                          uint8_t flag) {
  if (!observer_ || layer >= kLayers) return;
  const uint32_t now = timeGetTime();
  {
    CAutoLock lock(request_lock_);
    LayerRequest& r = layer_requests_[layer];
    if (r.used && now - r.last < kLayerRequestGap) return;
    r.used = true;
    // Recorded before the observer is called, so a request from another thread during that call
    // already finds the gap running.
    r.last = now;
  }
  observer_->RequestRecovery(layer, frame_number, value, flag);
}

// Requests after decode failures share the per-layer spacing, so one layer's requests are never
// closer than kLayerRequestGap whichever road they take.
void CDSRecvChannel::NotifyRecoveryRequest(uint8_t layer, uint16_t frame_number) {
  RequestLayerRecovery(layer, frame_number, 0, 0);
}

// Decompresses when needed, decodes, and asks the clock for the delay, all under decode_lock_.
// False means there is nothing to show; the caller releases the entry's buffer either way.
bool CDSRecvChannel::DecodeFrame(const DSFrameEntry& entry, uint32_t depth, DSDecodedFrame* out) {
  CAutoLock lock(decode_lock_);
  CDeferredFree::Reading reading(decompress_free_);
  *out = DSDecodedFrame{};
  const uint8_t* data = entry.buffer->Data();
  uint32_t length = entry.buffer->UsedLength();
  if (entry.payload_coding != 0) {
    // One pointer serves both calls below, even if a call-out changes decompressor_ in between.
    IDSDecompressor* const decompressor = decompressor_;
    if (!decompressor) {
      if (!coding_logged_) {
        coding_logged_ = true;
        Trace(4, "CDSRecvChannel: frames of payload coding %u have no decompressor; skipped",
              unsigned(entry.payload_coding));
      }
      return false;
    }
    uint32_t n = 0;
    // The first byte is sent uncompressed, so at least one more has to follow and the buffer needs
    // n + 1 bytes. The order counts: n is known after the size call, and nothing is reserved
    // unless it is below 2048 x 2048 = 4194304.
    if (length < 2 ||
        decompressor->GetDecompressedSize(entry.payload_coding, data + 1, length - 1, &n) != 0 ||
        n >= kMaxPacket * 2048 || !decompress_buffer_.Reserve(size_t(n) + 1)) {
      return false;
    }
    uint8_t* buffer = decompress_buffer_.Data();
    buffer[0] = data[0];
    // The call gets n by address and may change it, so it is checked against the buffer again
    // before it becomes the length.
    if (decompressor->Decompress(entry.payload_coding, data + 1, length - 1, buffer + 1, &n) != 0 ||
        size_t(n) + 1 > decompress_buffer_.Size()) {
      return false;
    }
    data = buffer;
    length = n + 1;
  }
  VideoFrameDesc v;
  v.data = data;
  v.length = length;
  v.reference = entry.reference;
  v.independent = entry.independent;
  v.layer = entry.layer;
  v.frame_number = entry.frame_number;
  v.ref_number = entry.ref_frame_number;
  bool need_key = false;
  const uint32_t now = timeGetTime();
  if (decoder_.Decode(v, &out->picture, &need_key)) {
    // Only decoded frames reach the clock, so a frame that fails leaves the spacing base where it
    // was.
    const DSFrameTiming t = clock_.ComputeFrameDelay(now, entry.timestamp, depth, free_run_);
    // Publishes the new state to ProcessIncomingPacket, which must not wait for a decode to
    // finish.
    filter_state_.store(clock_.State(), std::memory_order_relaxed);
    out->mapped = t.mapped;
    out->frame_time = t.frame_time;
    out->delay = t.delay;
    // The size the sender gave takes precedence for display when both parts are set; otherwise the
    // picture's own size is used.
    if (entry.source_width && entry.source_height) {
      out->display_width = entry.source_width;
      out->display_height = entry.source_height;
    } else {
      out->display_width = out->picture.width;
      out->display_height = out->picture.height;
    }
    return true;
  }
  // Failures tend to come in runs until a key frame arrives, so after the first request another
  // waits until more than 3000 ms have passed. The per-layer gap applies on top.
  if (need_key && observer_ &&
      (!recovery_requested_ || now - last_recovery_request_ > kDecodeRequestGap)) {
    recovery_requested_ = true;
    last_recovery_request_ = now;
    // The buffer reading ends while the lock is still held, and the lock is left before the
    // observer is called, so a callback may enter methods that take decode_lock_.
    reading.End();
    lock.Leave();
    NotifyRecoveryRequest(entry.layer, entry.frame_number);
  }
  return false;
}

bool CDSRecvChannel::WaitPlayout(uint32_t delay, CTimeScheduleSink* sink, CCritSec& lock,
                                 CCondition& cond, bool& fired, const bool& stop) {
  TimerHandle handle = 0;
  // Without a timer the frame is shown at once, rather than leaving the thread waiting for a
  // signal that never comes.
  if (scheduler_->SetTimer(delay, false, sink, &handle) < 0) return true;
  bool stopped;
  {
    CAutoLock guard(lock);
    while (!fired && !stop) cond.Wait(lock);
    // Copied under the lock, because stop may change as soon as it is released. Clearing fired
    // readies the flag for the next wait.
    stopped = stop;
    fired = false;
  }
  // Called after the lock is released, since the timer's callback takes the same lock.
  scheduler_->KillTimer(handle);
  return !stopped;
}

// Handles one frame at a time, so a playout wait holds back the frames behind it; their number is
// the depth that shortens the next spacing.
void CDSRecvChannel::DecodeLoop() {
  for (;;) {
    DSFrameEntry entry;
    uint32_t depth;
    {
      CAutoLock lock(frame_queue_lock_);
      while (!decode_stop_ && frame_queue_.empty()) frame_ready_.Wait(frame_queue_lock_);
      // Stop wins over waiting frames; those left in the queue are released by Stop after the
      // join.
      if (decode_stop_) return;
      entry = frame_queue_.front();
      frame_queue_.pop_front();
      frame_queue_bytes_ -= entry.buffer->UsedLength();
      // Counted after the pop: with 3 frames queued, the one taken sees a depth of 2.
      depth = uint32_t(frame_queue_.size());
      queued_frames_.store(frame_queue_.size(), std::memory_order_relaxed);
    }
    // An observer or the delivery may drop the channel's last reference: each call-out runs
    // held (RunHeld), the playout wait does not.
    DSDecodedFrame frame;
    bool decoded = false;
    const bool alive = RunHeld([&] { decoded = DecodeFrame(entry, depth, &frame); });
    // When the channel is gone no member may be touched, but the entry is a local copy and its
    // buffer still has to be released.
    if (!alive || !decoded || !frame.picture.data || frame.picture.size == 0) {
      entry.buffer->ReleaseBuffer();
      if (!alive) return;
      continue;
    }
    if (frame.delay != 0 && !WaitPlayout(frame.delay, &frame_timer_sink_, frame_queue_lock_,
                                         frame_timer_, frame_timer_fired_, decode_stop_)) {
      entry.buffer->ReleaseBuffer();
      return;
    }
    const bool still = RunHeld([&] {
      // The frame time is reported even when pacing then skips the delivery, so the observer can
      // follow the stream while the channel lags.
      if (observer_ && frame.mapped) observer_->OnFrameTime(frame.frame_time);
      const uint32_t start = timeGetTime();
      bool skip;
      {
        CAutoLock lock(decode_lock_);
        // Asked after the wait, with the tick at which delivery would start; a skipped frame has
        // been decoded, so later frames can still build on it.
        skip = clock_.PaceDelivery(start);
      }
      if (!skip) Deliver(entry, frame, depth, start);
    });
    entry.buffer->ReleaseBuffer();
    if (!still) return;
  }
}

// Hands the frame to the connected input, quantiser record first and picture second, then updates
// the statistics. It runs on the decode thread, so a slow input delays the frames behind.
void CDSRecvChannel::Deliver(const DSFrameEntry&, const DSDecodedFrame& frame, uint32_t depth,
                             uint32_t start) {
  const DSDecodedPicture& p = frame.picture;
  {
    ComPtr<IASInput> input;
    if (CASOutput::GetConnected(input.Receive()) == kOk && input) {
      ComPtr<IInputExtra> extra;
      // The quantiser record: average qp and macroblock count of the frame.
      if (QueryAs(input.Get(), IID_IInputExtra, extra) == kOk && extra) {
        extra->OnExtra(uint32_t(p.qp), uint32_t(p.macroblocks), 0);
      }
    }
  }
  const VideoFormat format{kFrameI420, p.width, p.height, p.colour};
  // The single changed rectangle spans the whole picture, whatever part really differs.
  const VideoRect changed{0, 0, p.width, p.height};
  const ASSize display{int32_t(frame.display_width), int32_t(frame.display_height)};
  DeliverData(p.counter, p.data, p.size, &format, &p.rect, &changed, 1, &display, start);
  const uint32_t after = timeGetTime();
  {
    CAutoLock lock(stats_lock_);
    ++stats_.frames_delivered;
    stats_.last_frame_time = start;
    stats_.width = p.width;
    stats_.height = p.height;
    // The first delivery has no predecessor, and without has_frame its distance from tick 0 would
    // count as a gap.
    if (stats_.has_frame && after - stats_.previous_delivery > stats_.largest_gap) {
      stats_.largest_gap = after - stats_.previous_delivery;
    }
    stats_.has_frame = true;
    stats_.previous_delivery = after;
    stats_.queue_depth = depth;
  }
  CAutoLock lock(decode_lock_);
  // Measured from the start of delivery, so the average reflects the cost of delivering rather
  // than decoding. PaceDelivery multiplies it by 2 or 3 to decide how many frames a lagging
  // channel skips.
  clock_.AddDecodeTime(timeGetTime() - start);
}

// A message becomes ready once its packets are complete, so one call may queue none or several.
// The assembler is used without a lock here, so calls must not overlap.
int32_t CDSRecvChannel::ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length,
                                            uint32_t /*tick*/) {
  if (!data || length == 0 || length > kMaxPacket || flag != 0) return kErrInvalidArg;
  std::vector<TimedBuffer> ready;
  const int32_t status = cursor_messages_.Add(data, length, SessionPool(), kMaxPacket, &ready);
  if (!ready.empty()) {
    CAutoLock lock(cursor_lock_);
    QueueCursorMessages(&ready, kMaxQueuedCursors, &cursor_queue_);
    cursor_ready_.Signal();
  }
  return status;
}

// Same pattern as DecodeLoop on its own lock, timer and stop flag, so a frame waiting for playout
// does not hold up the cursor.
void CDSRecvChannel::CursorLoop() {
  for (;;) {
    TimedBuffer entry;
    uint32_t depth;
    {
      CAutoLock lock(cursor_lock_);
      while (!cursor_stop_ && cursor_queue_.empty()) cursor_ready_.Wait(cursor_lock_);
      if (cursor_stop_) return;
      entry = cursor_queue_.front();
      cursor_queue_.pop_front();
      depth = uint32_t(cursor_queue_.size());
    }
    uint32_t shape_id = 0;
    CursorShapeInfo info;
    ASSize display;
    CursorPosition position;
    // Decoded before the pacing test, so cursor_state_ sees every message taken from the queue,
    // including updates that are then dropped.
    const bool ok = cursor_state_.Decode(entry.buffer->Data(), entry.buffer->UsedLength(),
                                         &shape_id, &info, &display, &position);
    entry.buffer->ReleaseBuffer();
    if (!ok) continue;
    uint32_t delay = 0;
    bool keep;
    {
      CAutoLock lock(decode_lock_);
      // Spacing comes from the message's tick, not from the time it left the queue, so messages
      // delayed here keep their original rhythm.
      keep = clock_.ComputeCursorDelay(timeGetTime(), entry.tick, depth, &delay);
    }
    if (!keep) continue;
    if (delay != 0 && !WaitPlayout(delay, &cursor_timer_sink_, cursor_lock_, cursor_timer_,
                                   cursor_timer_fired_, cursor_stop_)) {
      return;
    }
    const ASCursorRecord record = ToCursorRecord(info);
    const ASPoint point{int32_t(position.x), int32_t(position.y)};
    // The delivery may drop the channel's last reference: it then goes on this thread.
    if (!RunHeld([&] { DeliverFormat(shape_id, &record, &display, &point, timeGetTime()); })) {
      return;
    }
  }
}

}  // namespace

// The first reference keeps the channel alive through Init and the query. The query adds the
// caller's reference and the last Release drops the local one, leaving the caller with one. On a
// failed Init that Release destroys the channel and *out stays null.
int32_t CreateDSRecvChannel(uint32_t channel_id, uint32_t decoder_kind,
                            IDSRecvChannelObserver_RealTime* observer, ITimeSchedule* scheduler,
                            IDSSessionObj* session, IDSRecvChannel** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CDSRecvChannel();
  if (!channel) return kErrOutOfMemory;
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(channel_id, decoder_kind, observer, scheduler, session)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IDSRecvChannel, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

namespace {
// Adapts the session's generic signature: observer has to point to an
// IDSRecvChannelObserver_RealTime, as the cast is unchecked. On failure channel is still null, and
// so is *out.
int32_t SessionFactory(uint32_t identifier, uint32_t value, void* observer, ITimeSchedule* schedule,
                       IDSSessionObj* session, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IDSRecvChannel* channel = nullptr;
  const int32_t r = CreateDSRecvChannel(identifier, value,
                                        static_cast<IDSRecvChannelObserver_RealTime*>(observer),
                                        schedule, session, &channel);
  *out = channel;
  return r;
}
}  // namespace

// Fills only empty slots and writes the whole table back, so factories installed earlier stay in
// force and a second call changes nothing.
void InstallDSChannelFactories() {
  ShareChannelFactories f = GetShareChannelFactories();
  if (!f.create_ds_recv) f.create_ds_recv = &SessionFactory;
  if (!f.rtcp_parse_compound) f.rtcp_parse_compound = &ParseSessionRtcp;
  SetShareChannelFactories(&f);
}

}  // namespace Morvia
