/*
 * Turns RTP packets into sized and timed coded frames without decoding them. Queue() copies a
 * packet on the caller's thread and posts the task if the queue was empty; RunTask() then takes
 * one item at a time, and ProcessPacket() repairs, reassembles and hands frames to ProcessFrame(),
 * which parses them and calls the sink. Recovery requests gather in pending_ under work_lock_ and
 * go out through SendPending() once it is released. task_lock_ guards just the queue, while
 * work_lock_ guards the parser, clock, statistics and request limits.
 */
#include "engine/channels/as/as_video_parse_channel.h"

#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "engine/channels/ds/as_playout_clock.h"
#include "engine/channels/ds/cursor_packet_list.h"
#include "engine/channels/ds/cursor_shape_cache.h"
#include "engine/channels/ds/ds_frame_list.h"
#include "engine/channels/ds/video_frame_parser.h"
#include "engine/channels/rtp/rtp_receive_queue.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_graph.h"

namespace Morvia {
namespace {

constexpr size_t kMaxQueued = 8192;  // packets waiting for the task worker
constexpr uint32_t kListCheckGap = 30000;
constexpr int kLayers = 5;
// Least time in ms between two requests for one layer: after one at 1000, the next may go at 1201.
constexpr uint32_t kLayerRequestGap = 201;
// In ms, and it must be exceeded: after a request at 1000, the next may go at 4001.
constexpr uint32_t kKeyRequestGap = 3000;

// Owns its buffer until RunTask() has processed it or Cancelled() drops it.
struct QueuedItem {
  int kind = 0;  // 0: RTP packet, 1: cursor packet
  CSimpleBuffer* buffer = nullptr;
};

class CASVideoParseChannel final : public CWdNUnknown,
                                   public IASVideoParseChannel,
                                   public CASOutput,
                                   public ISessionChannel,
                                   public ITaskSink,
                                   public IDumpInfo {
 public:
  // Each interface is a separate base with its own address, so the pointer is cast to the exact
  // base before it is handed out.
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IASVideoParseChannel) {
        return WdNGetInterface(static_cast<IASVideoParseChannel*>(this), out);
      }
      if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  bool Init(IASSessionObj* session, uint32_t channel_id, IASVideoChannelObserver* observer);

  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length) override {
    return Queue(0, data, length);
  }
  int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length) override {
    if (flag != 0) return kErrInvalidArg;
    return Queue(1, data, length);
  }
  int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) override {
    CAutoLock lock(work_lock_);
    clock_.SetAudioReference(timeGetTime(), ntp_low, ntp_high);
    return kOk;
  }
  // The pointer is kept without a reference, so the caller must keep the object alive until it is
  // replaced. Frames are processed under the same lock, so the old decompressor is out of use once
  // this returns.
  int32_t SetDecompressor(IDSDecompressor* decompressor) override {
    CAutoLock lock(work_lock_);
    decompressor_ = decompressor;
    if (!decompressor) decompress_buffer_.Free();
    return kOk;
  }
  // Once this returns, the previous sink gets no further call, because OnFrame runs under the same
  // lock.
  int32_t SetFrameSink(IASFrameSink* sink) override {
    CAutoLock lock(work_lock_);
    frame_sink_ = sink;
    return kOk;
  }
  int32_t SetOutput(IASInput* input) override {
    return input ? CASOutput::Connect(input) : CASOutput::Disconnect();
  }
  int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) override {
    CAutoLock lock(work_lock_);
    return fec_.SetParam(mode, fec_payload_type);
  }
  int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) override {
    CAutoLock lock(work_lock_);
    fec_.GetParam(mode, fec_payload_type);
    return kOk;
  }
  int32_t Reserved(uint32_t, uint32_t, uint32_t) override { return kErrNotImpl; }
  // Returns 1 while no frame has parsed; *now is set even then, *time is not.
  int32_t GetLastFrameTime(uint32_t* time, uint32_t* now) override {
    CAutoLock lock(work_lock_);
    const uint32_t t = timeGetTime();
    if (now) *now = t;
    if (t - stats_.last_list_check > kListCheckGap) stats_.last_list_check = t;
    if (!stats_.has_frame) return 1;
    if (time) *time = stats_.last_frame_time;
    return kOk;
  }
  // Each pointer may be null. Asking for largest_gap also starts a new measurement: with frames at
  // 100, 140 and 240 it gives 100, and the next frame sets a new starting point without counting
  // the time since 240.
  int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes, uint32_t* frames,
                        uint32_t* largest_gap) override {
    CAutoLock lock(work_lock_);
    if (width) *width = stats_.width;
    if (height) *height = stats_.height;
    if (bytes) *bytes = stats_.received_bytes;
    if (frames) *frames = stats_.frames;
    if (largest_gap) {
      *largest_gap = stats_.largest_gap;
      stats_.largest_gap = 0;
      stats_.has_previous = false;
    }
    return kOk;
  }
  int32_t SendPendingRequest() override {
    uint8_t layer = 0;
    uint16_t number = 0;
    bool parsed;
    {
      CAutoLock lock(work_lock_);
      parsed = parser_.GetLastParsed(&layer, &number);
    }
    // Called after the lock is released, so the observer may call back into the channel.
    if (observer_ && parsed) observer_->RequestRecovery(layer, number, 0, 0);
    return kOk;
  }
  int32_t SetKeyWatchdog(uint8_t on) override {
    watchdog_.Switch(on != 0, timeGetTime());
    return kOk;
  }

  void OnSenderReport(uint32_t ntp_fraction, uint32_t ntp_seconds, uint32_t rtp_time) override {
    CAutoLock lock(work_lock_);
    clock_.SetRtpReference(ntp_fraction, ntp_seconds, rtp_time, timeGetTime());
  }

  void Run() override;
  // The task's work; Run holds the channel across it (a callback may drop the last reference).
  void RunTask();
  // Leaves the queue empty, which also makes the next Queue() call post the task again.
  void Cancelled() override {
    CAutoLock lock(task_lock_);
    for (QueuedItem& q : task_queue_) q.buffer->ReleaseBuffer();
    task_queue_.clear();
  }

  int32_t SetDumpOption(const char* value) override {
    CAutoLock lock(work_lock_);
    parser_.SetText(value);
    return kOk;
  }

 protected:
  ~CASVideoParseChannel() override { Uninit(); }
  // Has to run before the destructor, since Uninit() clears session_ and the worker can then no
  // longer be found.
  void FinalRelease() override {
    if (ITaskWorker* worker = Worker()) worker->CancelTask(this);
  }

 private:
  struct Request {
    uint8_t layer;
    uint16_t frame_number;
    uint16_t value;
    uint8_t flag;
  };

  ITaskWorker* Worker() const {
    ITaskWorker** slot = session_ ? session_->GetTaskWorkerSlot() : nullptr;
    return slot ? *slot : nullptr;
  }
  int32_t Queue(int kind, const uint8_t* data, uint32_t length);
  void Uninit();
  // work_lock_ held for these three.
  void ProcessPacket(CSimpleBuffer* packet);
  void ProcessFrame(const DSFrameDesc& d);
  void ProcessCursor(CSimpleBuffer* packet);
  void SendPending();

  uint32_t channel_id_ = 0;
  const uint8_t media_pt_ = kASMediaPayloadType;
  IASSessionObj* session_ = nullptr;
  IASVideoChannelObserver* observer_ = nullptr;
  CCritSec task_lock_;
  // Guarded by task_lock_. Whoever adds to an empty queue must post the task.
  std::deque<QueuedItem> task_queue_;
  CCritSec work_lock_;
  RtpFecInput fec_;
  DSFrameList frame_list_;
  IDSDecompressor* decompressor_ = nullptr;
  CHeapMem decompress_buffer_;
  IASFrameSink* frame_sink_ = nullptr;
  VideoFrameParser parser_;
  PoolHolder frame_pool_{16};
  ASVideoPlayoutClock clock_;
  DelayLevelEstimator delay_estimator_;
  // The used flag tells "no request yet" from a request made at time 0.
  struct LayerRequest {
    bool used = false;
    uint32_t last = 0;
  } layer_requests_[kLayers];
  bool key_requested_ = false;
  uint32_t last_key_request_ = 0;
  // Lets a refused first frame ask for recovery even when it is not a reference frame.
  bool first_frame_ = true;
  // The newest frame that parsed (what the parser admitted last).
  bool has_admitted_ = false;
  uint16_t last_admitted_ = 0;
  ASKeyWatchdog watchdog_;
  // Filled under work_lock_ and emptied by SendPending().
  std::vector<Request> pending_;
  struct Stats {
    uint32_t last_list_check = 0;
    bool has_frame = false;
    uint32_t last_frame_time = 0;
    uint32_t width = 0, height = 0;
    uint64_t received_bytes = 0;
    uint32_t frames = 0;
    uint32_t largest_gap = 0;
    bool has_previous = false;
    uint32_t previous_frame = 0;
  } stats_;
  CCursorShapeCache2 cursor_state_;
  CursorMessageAssembler cursor_messages_;
};

// On failure session_ stays null, so the destructor's Uninit() does not remove an entry that was
// never set.
bool CASVideoParseChannel::Init(IASSessionObj* session, uint32_t channel_id,
                                IASVideoChannelObserver* observer) {
  if (!session || !session->GetBufferPool() || !frame_pool_.Get() || !cursor_messages_.Valid()) {
    return false;
  }
  if (!cursor_state_.SetDefault()) return false;
  if (!parser_.Init()) return false;
  ds_frame_list_clear(frame_list_);
  cursor_messages_.Clear();
  clock_.Init();
  delay_estimator_ = DelayLevelEstimator{};
  stats_ = Stats{};
  stats_.last_list_check = timeGetTime();
  observer_ = observer;
  for (LayerRequest& r : layer_requests_) r = LayerRequest{};
  key_requested_ = false;
  first_frame_ = true;
  has_admitted_ = false;
  watchdog_.Reset();
  fec_.Reset();
  channel_id_ = channel_id;
  session_ = session;
  // Registration comes last, when everything a call from the session could touch is ready.
  session->SetChannelEntry(channel_id_, this);
  return true;
}

// Leaves the session first, then empties the queue and clears the state under work_lock_. The
// sink, observer and decompressor are just forgotten, as no reference to them is held.
void CASVideoParseChannel::Uninit() {
  if (session_) session_->RemoveChannelEntry(channel_id_);
  Cancelled();
  CAutoLock lock(work_lock_);
  pending_.clear();
  cursor_state_.Clear();
  parser_.Uninit();
  cursor_messages_.Clear();
  ds_frame_list_clear(frame_list_);
  clock_.Reset();
  decompress_buffer_.Free();
  decompressor_ = nullptr;
  frame_sink_ = nullptr;
  stats_ = Stats{};
  watchdog_.Reset();
  observer_ = nullptr;
  fec_.Reset();
  channel_id_ = 0;
  session_ = nullptr;
}

// Returns kErrInvalidArg for empty or oversized input, kErrOutOfMemory without a buffer and 1 when
// the queue is full. The copy is made before task_lock_ is taken, to keep the locked part short.
int32_t CASVideoParseChannel::Queue(int kind, const uint8_t* data, uint32_t length) {
  if (!data || length == 0 || length > kASMaxPacket) return kErrInvalidArg;
  CSimpleBufferPool* pool = session_ ? session_->GetBufferPool() : nullptr;
  // Without a pool the packet is dropped, yet the caller sees success.
  if (!pool) return kOk;
  CSimpleBuffer* buffer = pool->GetBuffer(kASMaxPacket);
  if (!buffer) return kErrOutOfMemory;
  std::memcpy(buffer->Data(), data, length);
  buffer->SetUsedLength(length);
  bool post;
  {
    CAutoLock lock(task_lock_);
    if (task_queue_.size() >= kMaxQueued) {
      buffer->ReleaseBuffer();
      return 1;
    }
    // One posted task drains the whole queue, so a second packet that finds the first still
    // waiting need not post again.
    post = task_queue_.empty();
    task_queue_.push_back({kind, buffer});
  }
  if (post) {
    if (ITaskWorker* worker = Worker()) worker->PostTask(this);
  }
  return kOk;
}

void CASVideoParseChannel::Run() {
  RunHeld([this] { RunTask(); });
}

// Each item is popped under task_lock_ and processed under work_lock_, never with both held, so
// callers can go on queueing during a long frame.
void CASVideoParseChannel::RunTask() {
  for (;;) {
    QueuedItem item;
    {
      CAutoLock lock(task_lock_);
      // The empty test shares the lock with the push in Queue(): a packet is either seen here or
      // finds the queue empty and posts a new run.
      if (task_queue_.empty()) return;
      item = task_queue_.front();
      task_queue_.pop_front();
    }
    {
      CAutoLock lock(work_lock_);
      if (item.kind == 0) {
        ProcessPacket(item.buffer);
      } else {
        ProcessCursor(item.buffer);
      }
    }
    item.buffer->ReleaseBuffer();
    // Needs work_lock_ to be free, as it takes the lock itself and then calls the observer without
    // it.
    SendPending();
  }
}

void CASVideoParseChannel::ProcessPacket(CSimpleBuffer* packet) {
  const uint8_t* data = packet->Data();
  const uint32_t length = packet->UsedLength();
  if (!rtp_is_valid_packet(length, data) || rtp_get_ssrc(data) != channel_id_) return;
  const uint8_t pt = rtp_get_payload_type(data);
  // Media packets must carry frame info. Another payload type passes just when the FEC settings
  // admit it.
  if (pt == media_pt_) {
    if (!ds_packet_has_frame_info(data, length)) return;
  } else if (!fec_.AdmitsNonMedia(pt)) {
    return;
  }
  stats_.received_bytes += length;
  // The first callback applies the same tests that received media packets must pass, and the
  // second adds packets to the frame list.
  fec_.Recover(
      packet, session_->GetBufferPool(), media_pt_,
      [this](const uint8_t* d, uint32_t n) {
        return rtp_is_valid_packet(n, d) && rtp_get_ssrc(d) == channel_id_ &&
               rtp_get_payload_type(d) == media_pt_ && ds_packet_has_frame_info(d, n);
      },
      [this](CSimpleBuffer* b) { ds_frame_list_add(frame_list_, b); });
  std::vector<DSFrameDesc> descs;
  // One packet can complete no frame or several, for instance when it fills a gap that later
  // frames were waiting behind.
  ds_frame_list_drain(frame_list_, frame_pool_.Get(), &descs);
  const uint32_t now = timeGetTime();
  for (const DSFrameDesc& d : descs) delay_estimator_.UpdateDelayLevel(now, d.timestamp);
  for (const DSFrameDesc& d : descs) ProcessFrame(d);
  // Frame buffers go back here, so the bytes given to the sink are valid just during OnFrame.
  ds_release_frame_descs(&descs);
}

// Parses one frame and either passes it to the sink or notes a recovery request. The watchdog and
// first_frame_ are updated in both cases.
void CASVideoParseChannel::ProcessFrame(const DSFrameDesc& d) {
  const uint32_t now = timeGetTime();
  VideoFrameDesc v;
  v.data = d.buffer ? d.buffer->Data() : nullptr;
  v.length = d.buffer ? d.buffer->UsedLength() : 0;
  v.reference = d.reference;
  v.independent = d.independent;
  v.layer = d.layer;
  v.frame_number = d.frame_number;
  v.ref_number = d.ref_frame_number;
  bool decompressed = true;
  // A frame that fails to decompress skips the parser and makes no request of its own, but the
  // watchdog still sees it.
  if (v.data && d.payload_coding != 0) {
    decompressed = ASDecompressFrame(decompressor_, d.payload_coding, v.data, v.length,
                                     &decompress_buffer_, &v.data, &v.length);
  }
  if (decompressed) {
    uint32_t width = 0, height = 0;
    uint8_t need_key = 0;
    if (parser_.Parse(v, &width, &height, &need_key)) {
      has_admitted_ = true;
      last_admitted_ = d.frame_number;
      ++stats_.frames;
      // Parameter sets parse with size 0 x 0, and the size of the last picture is kept over them.
      if (width && height) {
        stats_.width = width;
        stats_.height = height;
      }
      stats_.has_frame = true;
      stats_.last_frame_time = now;
      if (stats_.has_previous && now - stats_.previous_frame > stats_.largest_gap) {
        stats_.largest_gap = now - stats_.previous_frame;
      }
      stats_.has_previous = true;
      stats_.previous_frame = now;
      // The depth is 0 because frames are not queued here. The resulting delay is handed to the
      // sink, not waited for.
      const DSFrameTiming t = clock_.ComputeASVideoFrameDelay(now, d.timestamp, 0);
      if (frame_sink_) {
        ASFrameSinkInfo s;
        s.width = width;
        s.height = height;
        s.frame_number = d.frame_number;
        s.layer = d.layer;
        s.key = d.independent;
        s.is_reference = d.reference;
        // Both dimensions must be present; with just one of them the parsed size is used for both.
        const bool source = d.source_width && d.source_height;
        s.display_width = source ? d.source_width : width;
        s.display_height = source ? d.source_height : height;
        frame_sink_->OnFrame(v.data, v.length, 0, t.delay, t.mapped ? 1 : 0, t.frame_time, &s);
      }
    } else if (need_key) {
      if (observer_ && (!key_requested_ || now - last_key_request_ > kKeyRequestGap)) {
        key_requested_ = true;
        last_key_request_ = now;
        // Value 0 with flag 0 names no admitted frame to build on.
        pending_.push_back({d.layer, d.frame_number, 0, 0});
      }
    } else if ((d.reference || first_frame_) && observer_ && d.layer < kLayers) {
      LayerRequest& r = layer_requests_[d.layer];
      // The unsigned difference stays right when the millisecond clock wraps.
      if (!r.used || now - r.last >= kLayerRequestGap) {
        r.used = true;
        r.last = now;
        // Names the last frame that parsed, with flag 1. With frame 12 lost, the request for frame
        // 13 carries value 11. Before any frame has parsed, both are 0.
        pending_.push_back({d.layer, d.frame_number, has_admitted_ ? last_admitted_ : uint16_t(0),
                            uint8_t(has_admitted_ ? 1 : 0)});
      }
    }
  }
  // OnFrame stands first in the condition so that the watchdog counts the frame even without an
  // observer.
  if (watchdog_.OnFrame(d.independent != 0, now) && observer_) {
    pending_.push_back({d.layer, d.frame_number, 0, 0});
  }
  first_frame_ = false;
}

// A packet may complete no message or several. A message that does not decode is not delivered,
// but its buffer is still released.
void CASVideoParseChannel::ProcessCursor(CSimpleBuffer* packet) {
  std::vector<TimedBuffer> messages;
  cursor_messages_.AddBuffer(packet, &messages);
  for (TimedBuffer& m : messages) {
    uint32_t shape_id = 0;
    CursorShapeInfo info;
    ASSize display;
    CursorPosition position;
    if (cursor_state_.Decode(m.buffer->Data(), m.buffer->UsedLength(), &shape_id, &info, &display,
                             &position)) {
      // The second output's timing is tracked, not waited for.
      clock_.ComputeASVideoAuxDelay(timeGetTime(), m.tick);
      const ASCursorRecord record = ToCursorRecord(info);
      const ASPoint point{int32_t(position.x), int32_t(position.y)};
      // RTP ticks of 90 kHz become ms: 9000 / 90 = 100.
      DeliverFormat(shape_id, &record, &display, &point, m.tick / 90);
    }
    m.buffer->ReleaseBuffer();
  }
}

// Swaps the list out under the lock and then calls the observer without it. With no observer the
// requests are dropped.
void CASVideoParseChannel::SendPending() {
  std::vector<Request> pending;
  {
    CAutoLock lock(work_lock_);
    pending.swap(pending_);
  }
  if (!observer_) return;
  for (const Request& r : pending) {
    observer_->RequestRecovery(r.layer, r.frame_number, r.value, r.flag);
  }
}

}  // namespace

int32_t CreateASVideoParseChannel(IASSessionObj* session, uint32_t channel_id,
                                  IASVideoChannelObserver* observer, IASVideoParseChannel** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CASVideoParseChannel();
  if (!channel) return kErrOutOfMemory;
  // Holds the object through Init(); on failure the release below destroys it, which also undoes a
  // partial set-up.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(session, channel_id, observer)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  // Takes the caller's reference, so that after the release below the caller holds the one that
  // remains.
  const int32_t r =
      channel->QueryInterface(&IID_IASVideoParseChannel, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
