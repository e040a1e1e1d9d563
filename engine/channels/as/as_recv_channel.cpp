/*
 * Turns the RTP packets of one stream into decoded pictures delivered at their playout time, and
 * cursor packets into timed cursor updates. ReceiveRtpPacket filters and queues, the task worker
 * repairs packets and rebuilds frames, and the decode thread takes them from frame_queue_,
 * decodes, waits and delivers. Cursor messages are assembled on the caller's thread, then decoded
 * and timed on a second thread. The stages have their own locks, while clock_ is shared by both
 * threads under decode_lock_. Init starts the threads after the state they read is set, and Uninit
 * joins them before freeing it.
 */
#include "engine/channels/as/as_recv_channel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "engine/channels/as/as_decoder.h"
#include "engine/channels/as/as_frame_backlog.h"
#include "engine/channels/as/as_frame_list.h"
#include "engine/channels/ds/as_playout_clock.h"
#include "engine/channels/ds/cursor_packet_list.h"
#include "engine/channels/ds/cursor_shape_cache.h"
#include "engine/channels/rtp/rtp_receive_queue.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_graph.h"

namespace Morvia {
namespace {

// Queues fed from the link are bounded: past these a packet or frame is dropped (the decoder
// never hears of a dropped frame, so frames built on it ask for recovery).
constexpr size_t kMaxIncoming = 8192;
constexpr size_t kMaxQueuedFrames = 300;
constexpr size_t kMaxQueuedCursors = 256;

struct RtpDumpInfo {
  uint8_t payload_type = 0;
  char file_name[256] = {};
};

// Carries one frame from DecodeFrame to Deliver, across the playout wait and after decode_lock_ is
// released. The picture refers to memory that the next Decode may change, so a frame must be
// delivered or dropped before another is decoded.
struct ASDecodedFrame {
  ASDecodedPicture picture;
  bool mapped = false;
  uint64_t frame_time = 0;
  uint32_t delay = 0;
};

class CASRecvChannel final : public CWdNUnknown,
                             public IASRecvChannel,
                             public CASOutput,
                             public IRequestRecovering,
                             public IVideoDecoderEventSink,
                             public ISessionChannel,
                             public ITaskSink,
                             public IDumpInfo {
 public:
  CASRecvChannel() = default;

  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IASRecvChannel || *iid == IID_IASOutput) {
        return WdNGetInterface(static_cast<IASRecvChannel*>(this), out);
      }
      if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  bool Init(uint32_t channel_id, uint32_t variant, bool convert, IASRecvChannelObserver* observer,
            ITimeSchedule* scheduler, IASSessionObj* session);

  // IASOutput
  int32_t Connect(IASInput* input) override { return CASOutput::Connect(input); }
  int32_t Disconnect() override { return CASOutput::Disconnect(); }
  int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }

  // IASRecvChannel
  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) override;
  int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length,
                              uint32_t tick) override;
  int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) override {
    CAutoLock lock(decode_lock_);
    clock_.SetAudioReference(timeGetTime(), ntp_low, ntp_high);
    return kOk;
  }
  int32_t SetDecompressor(IDSDecompressor* decompressor) override {
    CAutoLock lock(decode_lock_);
    // Frames are decompressed and sent to the sink under decode_lock_, so once this or
    // SetFrameSink returns to another thread, the previous object is no longer in use.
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
  int32_t GetLastFrameTime(uint32_t* time, uint32_t* now) override {
    CAutoLock lock(stats_lock_);
    if (now) *now = timeGetTime();
    if (!stats_.has_frame) return 1;
    if (time) *time = stats_.last_frame_time;
    return kOk;
  }
  int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes, uint32_t* frames,
                        uint32_t* largest_gap, uint32_t* depth) override {
    CAutoLock lock(stats_lock_);
    if (width) *width = stats_.width;
    if (height) *height = stats_.height;
    if (bytes) *bytes = stats_.received_bytes;
    if (frames) *frames = stats_.frames_delivered;
    // Clearing has_previous keeps the interval that spans this call out of the next result.
    // Deliveries that ended at 1000 and 1100 give 100; after the read, one at 1900 sets no gap and
    // one at 1950 gives 50.
    if (largest_gap) {
      *largest_gap = stats_.largest_gap;
      stats_.largest_gap = 0;
      stats_.has_previous = false;
    }
    if (depth) *depth = stats_.queue_depth;
    return kOk;
  }
  int32_t GetDecoderStatistic(int32_t* value) override {
    CAutoLock lock(decode_lock_);
    return decoder_.GetStatistic(value) ? kOk : kErrFail;
  }
  int32_t SendPendingRequest() override {
    if (!observer_) return kOk;
    uint8_t layer = 0, is_reference = 0;
    uint16_t number = 0;
    bool tried;
    {
      CAutoLock lock(decode_lock_);
      tried = decoder_.GetLastTried(&layer, &number, &is_reference);
    }
    if (!tried) return kOk;
    uint8_t message[kASRecoveryRequestSize];
    BuildASRecoveryRequest(message, layer, number, is_reference, 0, 0, 0, 0);
    observer_->SendRecoveryRequest(message, sizeof message);
    return kOk;
  }

  // IRequestRecovering: called by the decoder under decode_lock_; the message goes out once the
  // lock is released.
  void RequestRecovering(uint8_t is_reference, uint8_t index, uint8_t layer, uint16_t frame_no,
                         uint16_t last_decoded, uint8_t has_last_decoded, uint16_t last_key,
                         uint8_t has_last_key) override {
    if (!observer_ || !spacing_.Allow(index, timeGetTime())) return;
    Pending p;
    BuildASRecoveryRequest(p.bytes, layer, frame_no, is_reference, last_decoded, has_last_decoded,
                           last_key, has_last_key);
    pending_.push_back(p);
  }

  // IVideoDecoderEventSink (the decoder's dump names).
  void OnDecoderEvent(const char* text, uint32_t length) override {
    if (observer_) observer_->OnDumpName(text, length);
  }

  // ISessionChannel: a sender report of this stream.
  void OnSenderReport(uint32_t ntp_fraction, uint32_t ntp_seconds, uint32_t rtp_time) override {
    CAutoLock lock(decode_lock_);
    clock_.SetRtpReference(ntp_fraction, ntp_seconds, rtp_time);
  }

  // ITaskSink
  void Run() override;
  // The task's work; Run holds the channel across it (a callback may drop the last reference).
  void RunTask();
  void Cancelled() override { incoming_.Clear(); }

  // IDumpInfo
  int32_t SetDumpOption(const char* value) override {
    CAutoLock lock(decode_lock_);
    decoder_.SetDumpFlags(value);
    return kOk;
  }

 protected:
  ~CASRecvChannel() override { Uninit(); }
  void FinalRelease() override {
    if (ITaskWorker* worker = Worker()) worker->CancelTask(this);
  }

 private:
  struct Pending {
    uint8_t bytes[kASRecoveryRequestSize];
  };

  ITaskWorker* Worker() const {
    ITaskWorker** slot = session_ ? session_->GetTaskWorkerSlot() : nullptr;
    return slot ? *slot : nullptr;
  }
  CSimpleBufferPool* SessionPool() const { return session_ ? session_->GetBufferPool() : nullptr; }
  bool IsOurs(const uint8_t* data, size_t length) const {
    return rtp_is_valid_packet(length, data) && rtp_get_ssrc(data) == channel_id_;
  }
  void Uninit();
  void UpdateReceiveCounters(const TimedBuffer& entry);
  void ProcessIncomingPacket(const TimedBuffer& entry, std::vector<ASQueuedFrame>* frames);
  // Pops the next frame to decode, shedding backlog; false when stopping.
  bool PopFrame(ASQueuedFrame* entry, uint32_t* depth);
  bool DecodeFrame(const ASQueuedFrame& entry, uint32_t depth, ASDecodedFrame* out);
  void SendPending();
  bool WaitPlayout(uint32_t delay, CTimeScheduleSink* sink, CCritSec& lock, CCondition& cond,
                   bool& fired, const bool& stop);
  // The thread entry points get the channel as a raw pointer and take no reference, which is why
  // Uninit has to join both threads before the object goes.
  static void DecodeThreadProc(void* self) { static_cast<CASRecvChannel*>(self)->DecodeLoop(); }
  static void CursorThreadProc(void* self) { static_cast<CASRecvChannel*>(self)->CursorLoop(); }
  void DecodeLoop();
  void CursorLoop();
  void Deliver(const ASDecodedFrame& frame, uint32_t depth, uint32_t start);

  uint32_t channel_id_ = 0;
  const uint8_t media_pt_ = kASMediaPayloadType;
  IASSessionObj* session_ = nullptr;
  ITimeSchedule* scheduler_ = nullptr;  // one reference
  IASRecvChannelObserver* observer_ = nullptr;
  CTimeScheduleSink frame_timer_sink_;
  CTimeScheduleSink cursor_timer_sink_;

  // Cursor side.
  CCritSec cursor_lock_;
  CCondition cursor_ready_;
  CCondition cursor_timer_;
  bool cursor_stop_ = false;
  bool cursor_timer_fired_ = false;
  std::deque<TimedBuffer> cursor_queue_;
  // Frame side.
  CCritSec frame_queue_lock_;
  CCondition frame_ready_;
  CCondition frame_timer_;
  bool decode_stop_ = false;
  bool frame_timer_fired_ = false;
  ASFrameBacklog frame_queue_{kMaxQueuedFrames};
  // Incoming side.
  RtpPacketTaskQueue incoming_{kMaxIncoming};

  CThread cursor_thread_;
  CThread decode_thread_;

  // FEC side (the task worker).
  CCritSec fec_lock_;
  RtpFecInput fec_;  // guarded by fec_lock_
  ASFrameList frame_list_;

  // Decode side.
  CCritSec decode_lock_;
  IDSDecompressor* decompressor_ = nullptr;
  CHeapMem decompress_buffer_;
  IASFrameSink* frame_sink_ = nullptr;
  CASDecoder decoder_;
  ASRequestSpacing spacing_;
  std::vector<Pending> pending_;
  PoolHolder frame_pool_{16};
  // Both threads ask it for delays and callers feed it references, so it is used under
  // decode_lock_ even by the cursor thread, which decodes no frames.
  ASPlayoutClock clock_;

  // Statistics.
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

  // Cursor state (the cursor thread and ReceiveCursorPacket's caller).
  CCursorShapeCache cursor_state_;
  CursorMessageAssembler cursor_messages_;

  // Per-second counters (task worker).
  RtpSecondCounters counters_;

  RtpDumpInfo receive_dump_;
  RtpDumpInfo recover_dump_;
};

// On failure the caller releases the channel and the destructor runs Uninit, so a half-finished
// Init needs no cleanup here. session_ is set after the threads have started: until then Uninit
// finds it null and removes no entry.
bool CASRecvChannel::Init(uint32_t channel_id, uint32_t variant, bool convert,
                          IASRecvChannelObserver* observer, ITimeSchedule* scheduler,
                          IASSessionObj* session) {
  if (!scheduler || !session || !session->GetBufferPool() || !frame_pool_.Get() ||
      !cursor_messages_.Valid()) {
    return false;
  }
  if (!cursor_state_.SetDefault()) return false;
  if (!decoder_.Init(int(variant), convert, this)) return false;
  frame_list_.Clear();
  cursor_messages_.Clear();
  clock_.Init();
  // Dump names only: no dump file is written.
  std::snprintf(receive_dump_.file_name, sizeof receive_dump_.file_name,
                "as_receive_rtp_info_%d.txt", int(channel_id));
  std::snprintf(recover_dump_.file_name, sizeof recover_dump_.file_name,
                "as_recover_rtp_info_%d.txt", int(channel_id));
  receive_dump_.payload_type = recover_dump_.payload_type = media_pt_;
  observer_ = observer;
  stats_ = Stats{};
  // This reference is dropped at the end of Uninit, after the threads that set timers have been
  // joined.
  scheduler->AddRef();
  scheduler_ = scheduler;
  spacing_.Clear();
  channel_id_ = channel_id;
  fec_.Reset();
  cursor_stop_ = decode_stop_ = cursor_timer_fired_ = frame_timer_fired_ = false;
  frame_queue_.Clear();
  // The callback sets the flag under the lock WaitPlayout waits with, so a timer firing between
  // the check and the wait is not missed. The lambda captures nothing and reaches the channel
  // through self.
  frame_timer_sink_.Set(
      [](void* self) {
        auto* c = static_cast<CASRecvChannel*>(self);
        CAutoLock lock(c->frame_queue_lock_);
        c->frame_timer_fired_ = true;
        c->frame_timer_.Broadcast();
      },
      this);
  cursor_timer_sink_.Set(
      [](void* self) {
        auto* c = static_cast<CASRecvChannel*>(self);
        CAutoLock lock(c->cursor_lock_);
        c->cursor_timer_fired_ = true;
        c->cursor_timer_.Broadcast();
      },
      this);
  if (!cursor_thread_.Start(&CursorThreadProc, this)) return false;
  if (!decode_thread_.Start(&DecodeThreadProc, this)) return false;
  session_ = session;
  session->SetChannelEntry(channel_id_, this);
  return true;
}

void CASRecvChannel::Uninit() {
  {
    // Both conditions are woken because the thread may be waiting for work or for its timer.
    // Setting the flag under the lock keeps a thread from testing it, missing the broadcast and
    // then sleeping on.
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
  // From here on neither loop touches the queues, decoder or clock, so the blocks below can empty
  // them. Joining before the stop flags were set would wait forever on an idle thread.
  cursor_thread_.Join();
  decode_thread_.Join();
  if (session_) {
    session_->RemoveChannelEntry(channel_id_);
  }
  {
    CAutoLock lock(cursor_lock_);
    for (TimedBuffer& t : cursor_queue_) t.buffer->ReleaseBuffer();
    cursor_queue_.clear();
    cursor_timer_fired_ = false;
  }
  {
    CAutoLock lock(frame_queue_lock_);
    frame_queue_.Clear();
    frame_timer_fired_ = false;
  }
  Cancelled();  // packets a cancelled task left behind
  {
    CAutoLock lock(fec_lock_);
    frame_list_.Clear();
    fec_.Reset();
  }
  cursor_messages_.Clear();
  cursor_state_.Clear();
  {
    CAutoLock lock(decode_lock_);
    decoder_.Uninit();
    decompress_buffer_.Free();
    decompressor_ = nullptr;
    frame_sink_ = nullptr;
    pending_.clear();
    spacing_.Clear();
    clock_.Reset();
  }
  {
    CAutoLock lock(stats_lock_);
    stats_ = Stats{};
  }
  session_ = nullptr;
  observer_ = nullptr;
  if (scheduler_) {
    scheduler_->Release();
    scheduler_ = nullptr;
  }
}

int32_t CASRecvChannel::ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) {
  if (!data || length == 0 || length > kASMaxPacket) return kErrInvalidArg;
  // Foreign and unusable packets are refused on the caller's thread with 1, so they take no place
  // in incoming_ and add nothing to received_bytes.
  if (!IsOurs(data, length)) return 1;
  const uint8_t pt = rtp_get_payload_type(data);
  if (pt == media_pt_) {
    if (!IsASMediaPacket(data, length)) return 1;
  } else {
    CAutoLock lock(fec_lock_);
    if (!fec_.AdmitsNonMedia(pt)) return 1;
  }
  {
    CAutoLock lock(stats_lock_);
    // Counted before Push, so a packet that a full queue drops is included.
    stats_.received_bytes += length;
  }
  return incoming_.Push(data, length, tick, SessionPool(), kASMaxPacket, Worker(), this);
}

void CASRecvChannel::Run() {
  RunHeld([this] { RunTask(); });
}

void CASRecvChannel::RunTask() {
  for (;;) {
    TimedBuffer entry;
    if (!incoming_.Pop(&entry)) return;
    UpdateReceiveCounters(entry);
    std::vector<ASQueuedFrame> frames;
    {
      CAutoLock fec(fec_lock_);
      ProcessIncomingPacket(entry, &frames);
    }
    entry.buffer->ReleaseBuffer();
    if (frames.empty()) continue;
    // fec_lock_ is released before this lock is taken, so the two are not nested. One signal is
    // enough for several frames: a single decode thread waits, and PopFrame looks at the queue
    // again before it sleeps.
    CAutoLock queue(frame_queue_lock_);
    for (ASQueuedFrame& f : frames) frame_queue_.Push(f);
    frame_ready_.Signal();
  }
}

// Called without fec_lock_, which it takes for itself when the packet is not media. A packet that
// is neither media nor the current FEC type, as after SetFecParam changed the type while it was
// queued, is added with both flags false.
void CASRecvChannel::UpdateReceiveCounters(const TimedBuffer& entry) {
  const uint8_t pt = rtp_get_payload_type(entry.buffer->Data());
  bool fec = false;
  if (pt != media_pt_) {
    CAutoLock lock(fec_lock_);
    fec = pt == fec_.PayloadType();
  }
  counters_.Add(entry.tick, pt == media_pt_, fec, entry.buffer->UsedLength());
}

// Runs under fec_lock_, taken by RunTask. Finished frames are appended to the caller's list, and
// their buffers then belong to those entries, not to the records.
void CASRecvChannel::ProcessIncomingPacket(const TimedBuffer& entry,
                                           std::vector<ASQueuedFrame>* frames) {
  // Packets of another stream were refused on arrival, but the task checks again: the stream's
  // identity is what the frame list relies on.
  if (!IsOurs(entry.buffer->Data(), entry.buffer->UsedLength())) return;
  fec_.Recover(
      entry.buffer, SessionPool(), media_pt_,
      [this](const uint8_t* d, uint32_t n) {
        return IsOurs(d, n) && rtp_get_payload_type(d) == media_pt_ && IsASMediaPacket(d, n);
      },
      [this](CSimpleBuffer* b) { frame_list_.AddASPacket(b); });
  std::vector<ASFrameRecord> records;
  frame_list_.DrainASFrames(frame_pool_.Get(), &records);
  for (ASFrameRecord& r : records) {
    ASQueuedFrame f;
    f.timestamp = r.timestamp;
    // Each buffer keeps one owner: with data it moves to the queue entry, without data it is
    // released, and clearing r.buffer in both cases leaves no second pointer to it. A frame
    // without data is still queued, with a null buffer and its frame numbers.
    f.buffer = r.hasData ? r.buffer : nullptr;
    if (!r.hasData && r.buffer) r.buffer->ReleaseBuffer();
    r.buffer = nullptr;
    f.is_reference = r.isReference;
    f.ref_mode = r.refMode;
    f.layer = r.layer;
    f.frame_no = r.frameNo;
    f.ref_frame_no = r.refFrameNo;
    f.key_frame_no = r.keyFrameNo;
    f.coding = r.coding;
    frames->push_back(f);
  }
}

bool CASRecvChannel::PopFrame(ASQueuedFrame* entry, uint32_t* depth) {
  CAutoLock lock(frame_queue_lock_);
  for (;;) {
    while (!decode_stop_ && frame_queue_.empty()) frame_ready_.Wait(frame_queue_lock_);
    // Stop is tested before the queue, so frames still waiting at shutdown are left for Uninit to
    // clear.
    if (decode_stop_) return false;
    // Pop may shed what it finds and return false; the loop then looks for a further frame instead
    // of handing an empty entry to the decoder.
    if (frame_queue_.Pop(entry, depth)) return true;
  }
}

// Holds decode_lock_ from decompression to the frame sink call, which keeps the decompressor, sink
// and scratch buffer unchanged for the whole frame. False means there is nothing to deliver,
// though RequestRecovering may have stored a message by then.
bool CASRecvChannel::DecodeFrame(const ASQueuedFrame& entry, uint32_t depth, ASDecodedFrame* out) {
  CAutoLock lock(decode_lock_);
  *out = ASDecodedFrame{};
  ASFrameInfo info;
  if (entry.buffer) {
    info.data = entry.buffer->Data();
    info.length = entry.buffer->UsedLength();
    // Coding 0 leaves the queued bytes as they are; otherwise info is redirected into
    // decompress_buffer_, which the next coded frame reuses.
    if (entry.coding != 0 && !ASDecompressFrame(decompressor_, entry.coding, info.data, info.length,
                                                &decompress_buffer_, &info.data, &info.length)) {
      return false;
    }
  }
  info.isReference = entry.is_reference;
  info.refMode = entry.ref_mode;
  info.layer = entry.layer;
  info.frameNo = entry.frame_no;
  info.refFrameNo = entry.ref_frame_no;
  info.keyFrameNo = entry.key_frame_no;
  if (!decoder_.Decode(info, this, &out->picture)) return false;
  const uint32_t now = timeGetTime();
  const DSFrameTiming t = clock_.ComputeASFrameDelay(now, entry.timestamp, depth);
  out->mapped = t.mapped;
  out->frame_time = t.frame_time;
  out->delay = t.delay;
  if (frame_sink_) {
    ASFrameSinkInfo s;
    s.width = s.display_width = out->picture.rect.width;
    s.height = s.display_height = out->picture.rect.height;
    s.frame_number = entry.frame_no;
    s.key = entry.ref_mode == 2;
    s.is_reference = entry.is_reference;
    // The sink gets the bytes before the playout wait, together with the delay and inside
    // decode_lock_. They may be overwritten or released once DecodeFrame has returned.
    frame_sink_->OnFrame(info.data, info.length, 0, t.delay, t.mapped ? 1 : 0, t.frame_time, &s);
  }
  return true;
}

void CASRecvChannel::SendPending() {
  std::vector<Pending> pending;
  {
    CAutoLock lock(decode_lock_);
    // pending_ is left empty, so a message goes out once. Sending from the local copy lets the
    // observer call SendPendingRequest, which takes decode_lock_ itself.
    pending.swap(pending_);
  }
  if (!observer_) return;
  for (const Pending& p : pending) observer_->SendRecoveryRequest(p.bytes, sizeof p.bytes);
}

// Sleeps until the timer callback sets fired or Uninit sets stop, and returns false for stop. Both
// are references to members because the loop has to see the changes other threads make under the
// lock.
bool CASRecvChannel::WaitPlayout(uint32_t delay, CTimeScheduleSink* sink, CCritSec& lock,
                                 CCondition& cond, bool& fired, const bool& stop) {
  TimerHandle handle = 0;
  // With no timer nothing would wake the wait, so the frame or cursor is treated as due and
  // delivered at once.
  if (scheduler_->SetTimer(delay, false, sink, &handle) < 0) return true;
  bool stopped;
  {
    CAutoLock guard(lock);
    while (!fired && !stop) cond.Wait(lock);
    // Copied while the lock is held. Clearing fired here keeps the next wait from ending at once
    // on the old signal.
    stopped = stop;
    fired = false;
  }
  scheduler_->KillTimer(handle);
  return !stopped;
}

void CASRecvChannel::DecodeLoop() {
  for (;;) {
    ASQueuedFrame entry;
    uint32_t depth = 0;
    if (!PopFrame(&entry, &depth)) return;
    // A sink, an observer or the delivery may drop the channel's last reference: each call-out
    // runs held (RunHeld), the playout wait does not.
    ASDecodedFrame frame;
    bool ran = false, decoded = false;
    // RunHeld may return false with or without having run the lambda, and ran tells the cases
    // apart: if it did not run, the entry still owns its buffer and is released below; if it did,
    // the entry has been released already.
    const bool alive = RunHeld([&] {
      ran = true;
      decoded = DecodeFrame(entry, depth, &frame);
      entry.Release();
      // Runs after a failed decode too, since a refused frame is what raises a request.
      SendPending();
    });
    if (!alive) {
      if (!ran) entry.Release();
      return;
    }
    if (!decoded) continue;
    // A delay of 0 needs no timer. A false result means that Uninit is stopping the thread, so the
    // picture is dropped.
    if (frame.delay != 0 && !WaitPlayout(frame.delay, &frame_timer_sink_, frame_queue_lock_,
                                         frame_timer_, frame_timer_fired_, decode_stop_)) {
      return;
    }
    // The picture stays valid: only this thread decodes.
    if (!RunHeld([&] {
          if (observer_ && frame.mapped) observer_->OnFrameTime(frame.frame_time, timeGetTime());
          const uint32_t start = timeGetTime();
          bool skip;
          {
            CAutoLock lock(decode_lock_);
            // A skipped picture has already been decoded, so later frames that refer to it can
            // still be decoded.
            skip = clock_.PaceASDelivery(start, depth);
          }
          if (!skip) Deliver(frame, depth, start);
        })) {
      return;
    }
  }
}

void CASRecvChannel::Deliver(const ASDecodedFrame& frame, uint32_t depth, uint32_t start) {
  const ASDecodedPicture& p = frame.picture;
  {
    // The quantiser record goes out before the picture it belongs to. The block ends before the
    // delivery so that both references are dropped first.
    ComPtr<IASInput> input;
    if (CASOutput::GetConnected(input.Receive()) == kOk && input) {
      ComPtr<IInputExtra> extra;
      // The quantiser record: average qp and macroblock count of the changed area.
      if (QueryAs(input.Get(), IID_IInputExtra, extra) == kOk && extra) {
        extra->OnExtra(uint32_t(p.qp), uint32_t(p.macroblocks), 0);
      }
    }
  }
  const VideoRect whole{0, 0, p.format.width, p.format.height};
  const ASSize display{int32_t(p.format.width), int32_t(p.format.height)};
  DeliverData(p.counter, p.data, p.size, &p.format, &p.rect, &whole, 1, &display, start);
  const uint32_t after = timeGetTime();
  {
    CAutoLock lock(stats_lock_);
    ++stats_.frames_delivered;
    stats_.last_frame_time = start;
    stats_.width = p.format.width;
    stats_.height = p.format.height;
    // Measured from the end of one delivery to the end of the next, so time spent in the input
    // counts. Deliveries that end at 2000, 2033 and 2133 raise the gap to 33 and then to 100.
    if (stats_.has_previous && after - stats_.previous_delivery > stats_.largest_gap) {
      stats_.largest_gap = after - stats_.previous_delivery;
    }
    stats_.has_frame = true;
    stats_.has_previous = true;
    stats_.previous_delivery = after;
    stats_.queue_depth = depth;
  }
  CAutoLock lock(decode_lock_);
  // The time added runs from the start of the delivery, not of the decoding: with start at 5000
  // and this line reached at 5012, it is 12. stats_lock_ has been released before decode_lock_ is
  // taken.
  clock_.AddDecodeTime(timeGetTime() - start);
}

int32_t CASRecvChannel::ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length,
                                            uint32_t /*tick*/) {
  if (!data || length == 0 || length > kASMaxPacket || flag != 0) return kErrInvalidArg;
  std::vector<TimedBuffer> ready;
  // One packet may complete no message or several. The assembler's status is returned as it is,
  // whether or not messages were queued.
  const int32_t status = cursor_messages_.Add(data, length, SessionPool(), kASMaxPacket, &ready);
  if (!ready.empty()) {
    CAutoLock lock(cursor_lock_);
    QueueCursorMessages(&ready, kMaxQueuedCursors, &cursor_queue_);
    cursor_ready_.Signal();
  }
  return status;
}

void CASRecvChannel::CursorLoop() {
  for (;;) {
    TimedBuffer entry;
    uint32_t depth;
    {
      CAutoLock lock(cursor_lock_);
      while (!cursor_stop_ && cursor_queue_.empty()) cursor_ready_.Wait(cursor_lock_);
      if (cursor_stop_) return;
      entry = cursor_queue_.front();
      cursor_queue_.pop_front();
      // Counted after the pop: with three messages queued, the clock is told that 2 are still
      // waiting.
      depth = uint32_t(cursor_queue_.size());
    }
    uint32_t shape_id = 0;
    CursorShapeInfo info;
    CursorPosition position;
    // Decoding precedes the timing decision, so a message the clock drops has still passed through
    // cursor_state_ before those that follow it.
    const bool ok = cursor_state_.Decode(entry.buffer->Data(), entry.buffer->UsedLength(),
                                         &shape_id, &info, &position);
    entry.buffer->ReleaseBuffer();
    if (!ok) continue;
    uint32_t delay = 0;
    bool keep;
    {
      // Taken with cursor_lock_ released, so cursor packets can still be queued while a decode
      // holds decode_lock_.
      CAutoLock lock(decode_lock_);
      keep = clock_.ComputeCursorDelay(timeGetTime(), entry.tick, depth, &delay);
    }
    if (!keep) continue;
    if (delay != 0 && !WaitPlayout(delay, &cursor_timer_sink_, cursor_lock_, cursor_timer_,
                                   cursor_timer_fired_, cursor_stop_)) {
      return;
    }
    // By now the wait is over, so the update is stamped with the current time rather than with
    // entry.tick.
    const ASCursorRecord record = ToCursorRecord(info);
    const ASSize size{int32_t(info.width), int32_t(info.height)};
    const ASPoint point{int32_t(position.x), int32_t(position.y)};
    // The delivery may drop the channel's last reference: it then goes on this thread.
    if (!RunHeld([&] { DeliverFormat(shape_id, &record, &size, &point, timeGetTime()); })) return;
  }
}

}  // namespace

int32_t CreateASRecvChannel(uint32_t channel_id, uint32_t variant, bool convert,
                            IASRecvChannelObserver* observer, ITimeSchedule* scheduler,
                            IASSessionObj* session, IASRecvChannel** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CASRecvChannel();
  if (!channel) return kErrOutOfMemory;
  // Keeps the object alive through Init and QueryInterface. After a failed Init the release runs
  // Uninit through the destructor, which also ends a thread that did start; on success the
  // caller's reference is the one left.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(channel_id, variant, convert, observer, scheduler, session)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IASRecvChannel, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
