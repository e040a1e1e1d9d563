/*
 * Queues incoming RTP and cursor packets and works them off on the session's task worker,
 * rebuilding frames without decoding pictures. An RTP packet passes through FEC recovery, the
 * frame list, optional decompression, the parser and the playout clock to the frame sink, while a
 * cursor packet goes through the message assembler and shape cache to the connected output.
 * task_lock_ guards the queue and work_lock_ the processing state, and the two are not held
 * together. Recovery requests raised while parsing collect in pending_ and go out after work_lock_
 * is released.
 */
#include "engine/channels/as/as_parse_channel.h"

#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "engine/channels/as/as_decoder.h"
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

constexpr size_t kMaxQueued = 8192;        // packets waiting for the task worker
constexpr uint32_t kListCheckGap = 30000;  // ms

// An entry owns one hold on its buffer: whoever takes it off the queue, RunTask or Cancelled, must
// call ReleaseBuffer. Both kinds share one queue, so packets are processed in arrival order.
struct QueuedItem {
  int kind = 0;  // 0: RTP packet, 1: cursor packet
  CSimpleBuffer* buffer = nullptr;
};

class CASParseChannel final : public CWdNUnknown,
                              public IASParseChannel,
                              public CASOutput,
                              public IRequestRecovering,
                              public ISessionChannel,
                              public ITaskSink,
                              public IDumpInfo {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IASParseChannel) {
        return WdNGetInterface(static_cast<IASParseChannel*>(this), out);
      }
      if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  bool Init(IASSessionObj* session, uint32_t channel_id, IASRecvChannelObserver* observer);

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
  int32_t SetDecompressor(IDSDecompressor* decompressor) override {
    CAutoLock lock(work_lock_);
    // Frames are decompressed under work_lock_, so once this returns to another thread no frame is
    // still using the previous decompressor. The same holds for the sink in SetFrameSink.
    decompressor_ = decompressor;
    if (!decompressor) decompress_buffer_.Free();
    return kOk;
  }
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
  int32_t GetLastFrameTime(uint32_t* time, uint32_t* now) override {
    CAutoLock lock(work_lock_);
    const uint32_t t = timeGetTime();
    if (now) *now = t;
    if (t - stats_.last_list_check > kListCheckGap) stats_.last_list_check = t;
    if (!stats_.has_frame) return 1;
    if (time) *time = stats_.last_frame_time;
    return kOk;
  }
  int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes, uint32_t* frames,
                        uint32_t* largest_gap) override {
    CAutoLock lock(work_lock_);
    if (width) *width = stats_.width;
    if (height) *height = stats_.height;
    if (bytes) *bytes = stats_.received_bytes;
    if (frames) *frames = stats_.frames;
    // Reading the gap starts a new measurement. Frames at 100, 140 and 240 give 100; after the
    // read, a frame at 900 sets no gap because has_previous is false.
    if (largest_gap) {
      *largest_gap = stats_.largest_gap;
      stats_.largest_gap = 0;
      stats_.has_previous = false;
    }
    return kOk;
  }
  // Asks for the frame the parser tried last and leaves pending_ alone. With nothing tried yet it
  // returns kOk without sending. The fields for the last decoded and key frames go out as 0.
  int32_t SendPendingRequest() override {
    uint8_t layer = 0, is_reference = 0;
    uint16_t number = 0;
    bool tried;
    {
      CAutoLock lock(work_lock_);
      tried = parser_.GetLastTried(&layer, &number, &is_reference);
    }
    if (!observer_ || !tried) return kOk;
    uint8_t message[kASRecoveryRequestSize];
    BuildASRecoveryRequest(message, layer, number, is_reference, 0, 0, 0, 0);
    observer_->SendRecoveryRequest(message, sizeof message);
    return kOk;
  }

  // IRequestRecovering: called by the parser under work_lock_; sent once the lock is released.
  void RequestRecovering(uint8_t is_reference, uint8_t index, uint8_t layer, uint16_t frame_no,
                         uint16_t last_decoded, uint8_t has_last_decoded, uint16_t last_key,
                         uint8_t has_last_key) override {
    if (!observer_ || !spacing_.Allow(index, timeGetTime())) return;
    Pending p;
    BuildASRecoveryRequest(p.bytes, layer, frame_no, is_reference, last_decoded, has_last_decoded,
                           last_key, has_last_key);
    pending_.push_back(p);
  }

  void OnSenderReport(uint32_t ntp_fraction, uint32_t ntp_seconds, uint32_t rtp_time) override {
    CAutoLock lock(work_lock_);
    clock_.SetRtpReference(ntp_fraction, ntp_seconds, rtp_time);
  }

  void Run() override;
  // The task's work; Run holds the channel across it (a callback may drop the last reference).
  void RunTask();
  void Cancelled() override {
    CAutoLock lock(task_lock_);
    for (QueuedItem& q : task_queue_) q.buffer->ReleaseBuffer();
    task_queue_.clear();
  }

  int32_t SetDumpOption(const char* value) override {
    CAutoLock lock(work_lock_);
    parser_.SetDumpFlags(value);
    return kOk;
  }

 protected:
  ~CASParseChannel() override { Uninit(); }
  void FinalRelease() override {
    // Worker() reads session_, which Uninit clears, so the cancel has to come before the
    // destructor runs Uninit.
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
  int32_t Queue(int kind, const uint8_t* data, uint32_t length);
  void Uninit();
  void ProcessPacket(CSimpleBuffer* packet);  // work_lock_ held
  void ProcessFrame(ASFrameRecord& record);   // work_lock_ held
  void ProcessCursor(CSimpleBuffer* packet);  // work_lock_ held
  void SendPending();

  uint32_t channel_id_ = 0;
  const uint8_t media_pt_ = kASMediaPayloadType;
  IASSessionObj* session_ = nullptr;
  IASRecvChannelObserver* observer_ = nullptr;
  CCritSec task_lock_;
  std::deque<QueuedItem> task_queue_;
  CCritSec work_lock_;
  RtpFecInput fec_;
  ASRequestSpacing spacing_;
  std::vector<Pending> pending_;
  ASFrameList frame_list_;
  IDSDecompressor* decompressor_ = nullptr;
  CHeapMem decompress_buffer_;
  IASFrameSink* frame_sink_ = nullptr;
  CASParseHelper parser_;
  PoolHolder frame_pool_{16};
  ASPlayoutClock clock_;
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
  CCursorShapeCache cursor_state_;
  CursorMessageAssembler cursor_messages_;
};

// A failure leaves session_ null, so the Uninit that follows removes no channel entry.
// Registration comes last because from then on the session can call OnSenderReport, which needs
// the clock initialised.
bool CASParseChannel::Init(IASSessionObj* session, uint32_t channel_id,
                           IASRecvChannelObserver* observer) {
  if (!session || !session->GetBufferPool() || !frame_pool_.Get() || !cursor_messages_.Valid()) {
    return false;
  }
  if (!cursor_state_.SetDefault()) return false;
  if (!parser_.Init()) return false;
  frame_list_.Clear();
  cursor_messages_.Clear();
  clock_.Init();
  stats_ = Stats{};
  stats_.last_list_check = timeGetTime();
  observer_ = observer;
  spacing_.Clear();
  fec_.Reset();
  channel_id_ = channel_id;
  session_ = session;
  session->SetChannelEntry(channel_id_, this);
  return true;
}

void CASParseChannel::Uninit() {
  if (session_) session_->RemoveChannelEntry(channel_id_);
  Cancelled();
  CAutoLock lock(work_lock_);
  spacing_.Clear();
  pending_.clear();
  cursor_state_.Clear();
  parser_.Uninit();
  cursor_messages_.Clear();
  frame_list_.Clear();
  clock_.Reset();
  decompress_buffer_.Free();
  decompressor_ = nullptr;
  frame_sink_ = nullptr;
  stats_ = Stats{};
  observer_ = nullptr;
  fec_.Reset();
  channel_id_ = 0;
  session_ = nullptr;
}

int32_t CASParseChannel::Queue(int kind, const uint8_t* data, uint32_t length) {
  // The upper bound keeps the memcpy below inside a buffer obtained for kASMaxPacket bytes.
  if (!data || length == 0 || length > kASMaxPacket) return kErrInvalidArg;
  CSimpleBufferPool* pool = session_ ? session_->GetBufferPool() : nullptr;
  if (!pool) return kOk;
  CSimpleBuffer* buffer = pool->GetBuffer(kASMaxPacket);
  if (!buffer) return kErrOutOfMemory;
  std::memcpy(buffer->Data(), data, length);
  buffer->SetUsedLength(length);
  bool post;
  {
    CAutoLock lock(task_lock_);
    // A full queue drops the new packet, not the oldest, and returns 1. The buffer is released
    // here because no queue entry will own it.
    if (task_queue_.size() >= kMaxQueued) {
      buffer->ReleaseBuffer();
      return 1;
    }
    // RunTask drains until the queue is empty, so a post is needed just for the packet that finds
    // it empty: three packets queued before the worker starts give one post, not three. The test
    // shares the lock with the push so that RunTask cannot empty the queue between them.
    post = task_queue_.empty();
    task_queue_.push_back({kind, buffer});
  }
  if (post) {
    if (ITaskWorker* worker = Worker()) worker->PostTask(this);
  }
  return kOk;
}

void CASParseChannel::Run() {
  RunHeld([this] { RunTask(); });
}

void CASParseChannel::RunTask() {
  for (;;) {
    QueuedItem item;
    {
      CAutoLock lock(task_lock_);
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
    // Called after each packet, so a request raised by one does not wait for the rest of the
    // queue.
    SendPending();
  }
}

void CASParseChannel::ProcessPacket(CSimpleBuffer* packet) {
  const uint8_t* data = packet->Data();
  const uint32_t length = packet->UsedLength();
  // Queue checked just the length, so the stream checks happen here. Validity is tested first
  // because the SSRC and payload type are read from the header.
  if (!rtp_is_valid_packet(length, data) || rtp_get_ssrc(data) != channel_id_) return;
  const uint8_t pt = rtp_get_payload_type(data);
  if (pt == media_pt_) {
    if (!IsASMediaPacket(data, length)) return;
  } else if (!fec_.AdmitsNonMedia(pt)) {
    return;
  }
  // Counts whole packets, header included, after the checks: foreign packets add nothing, admitted
  // FEC packets do, and packets rebuilt by FEC are not added.
  stats_.received_bytes += length;
  // The first lambda applies the stream, payload type and media checks to bytes that Recover
  // passes in; the second puts its output into the frame list.
  fec_.Recover(
      packet, session_->GetBufferPool(), media_pt_,
      [this](const uint8_t* d, uint32_t n) {
        return rtp_is_valid_packet(n, d) && rtp_get_ssrc(d) == channel_id_ &&
               rtp_get_payload_type(d) == media_pt_ && IsASMediaPacket(d, n);
      },
      [this](CSimpleBuffer* b) { frame_list_.AddASPacket(b); });
  std::vector<ASFrameRecord> records;
  frame_list_.DrainASFrames(frame_pool_.Get(), &records);
  // One packet may complete no frame or several. ProcessFrame leaves the buffers alone on every
  // path, so one release after the loop covers refused frames as well.
  for (ASFrameRecord& r : records) ProcessFrame(r);
  ReleaseASFrameRecords(&records);
}

void CASParseChannel::ProcessFrame(ASFrameRecord& r) {
  ASFrameInfo info;
  if (r.hasData && r.buffer) {
    info.data = r.buffer->Data();
    info.length = r.buffer->UsedLength();
    // Coding 0 means the bytes are used as they are. Otherwise info.data and info.length are
    // redirected to the decompressed copy; a failure ends the frame before the parser and the
    // statistics see it.
    if (r.coding != 0 && !ASDecompressFrame(decompressor_, r.coding, info.data, info.length,
                                            &decompress_buffer_, &info.data, &info.length)) {
      return;
    }
  }
  info.isReference = r.isReference;
  info.refMode = r.refMode;
  info.layer = r.layer;
  info.frameNo = r.frameNo;
  info.refFrameNo = r.refFrameNo;
  info.keyFrameNo = r.keyFrameNo;
  uint32_t width = 0, height = 0;
  if (!parser_.Parse(info, this, &width, &height)) return;
  const uint32_t now = timeGetTime();
  ++stats_.frames;
  // Parameter sets parse without a picture: the statistics keep the stream's picture size.
  if (width && height) {
    stats_.width = width;
    stats_.height = height;
  }
  stats_.has_frame = true;
  stats_.last_frame_time = now;
  // Unsigned subtraction survives the wrap of the millisecond clock: previous 0xFFFFFFF0 and now
  // 0x10 give 32.
  if (stats_.has_previous && now - stats_.previous_frame > stats_.largest_gap) {
    stats_.largest_gap = now - stats_.previous_frame;
  }
  stats_.has_previous = true;
  stats_.previous_frame = now;
  // The delay is passed on to the sink, not waited out here.
  const DSFrameTiming t = clock_.ComputeASFrameDelay(now, r.timestamp, 0);
  if (frame_sink_) {
    ASFrameSinkInfo s;
    s.width = s.display_width = width;
    s.height = s.display_height = height;
    s.frame_number = r.frameNo;
    s.key = r.refMode == 2;
    s.is_reference = r.isReference;
    // The bytes live in the record's buffer or in decompress_buffer_, which are released or reused
    // after this call, so a sink that needs them longer has to copy them.
    frame_sink_->OnFrame(info.data, info.length, 0, t.delay, t.mapped ? 1 : 0, t.frame_time, &s);
  }
}

void CASParseChannel::ProcessCursor(CSimpleBuffer* packet) {
  std::vector<TimedBuffer> messages;
  cursor_messages_.AddBuffer(packet, &messages);
  for (TimedBuffer& m : messages) {
    uint32_t shape_id = 0;
    CursorShapeInfo info;
    CursorPosition position;
    if (cursor_state_.Decode(m.buffer->Data(), m.buffer->UsedLength(), &shape_id, &info,
                             &position)) {
      const ASCursorRecord record = ToCursorRecord(info);
      const ASSize size{int32_t(info.width), int32_t(info.height)};
      const ASPoint point{int32_t(position.x), int32_t(position.y)};
      // Runs under work_lock_, so the connected input is called with the lock held. The message's
      // own tick is passed on without asking clock_.
      DeliverFormat(shape_id, &record, &size, &point, m.tick);
    }
    m.buffer->ReleaseBuffer();
  }
}

void CASParseChannel::SendPending() {
  std::vector<Pending> pending;
  {
    CAutoLock lock(work_lock_);
    // Swapping empties pending_ under the lock, so a request goes out once. The observer is then
    // served from a local list and may call methods that take work_lock_.
    pending.swap(pending_);
  }
  if (!observer_) return;
  for (const Pending& p : pending) observer_->SendRecoveryRequest(p.bytes, sizeof p.bytes);
}

}  // namespace

int32_t CreateASParseChannel(IASSessionObj* session, uint32_t channel_id,
                             IASRecvChannelObserver* observer, IASParseChannel** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CASParseChannel();
  if (!channel) return kErrOutOfMemory;
  // This creation reference keeps the object alive through Init and QueryInterface. Its release
  // destroys the channel if Init failed; otherwise the caller's reference from QueryInterface
  // remains.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(session, channel_id, observer)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IASParseChannel, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
