/*
 * Follows a video stream without decoding it, to learn picture sizes and timing and to ask for
 * recovery. ReceiveRtpPacket copies packets into incoming_ and posts a task; RunTask takes them
 * out one by one, and ProcessPacket filters them, runs FEC recovery, drains finished frames from
 * the frame list and gives each to ParseFrame and WatchKeyFrames. incoming_lock_ guards just the
 * queue, so intake does not wait for parsing, while work_lock_ guards the parsing state. Recovery
 * messages collect in pending_ and leave through FlushRequests after work_lock_ is released.
 */
#include "engine/channels/video/video_parse_channel.h"

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "engine/channels/ds/ds_frame_list.h"
#include "engine/channels/ds/ds_playout_clock.h"
#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/channels/ds/video_frame_parser.h"
#include "engine/channels/rtp/rtp_receive_queue.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

constexpr uint32_t kParseMaxPacket = 2048;
constexpr int kParseLayers = 5;
constexpr uint32_t kParseLayerRequestGap = 201;
constexpr uint32_t kParseRequestGap = 3001;  // "at least 3001 ms" between key requests
constexpr uint32_t kParseKeyWatchLimit = 30000;
constexpr uint32_t kParseKeyWatchStep = 5000;
// When this many packets wait, ReceiveRtpPacket drops the new one and returns 1.
constexpr size_t kParseMaxIncoming = 8192;

class CVideoParseChannel final : public CWdNUnknown,
                                 public IVideoParseChannel,
                                 public ITaskSink,
                                 public IDumpInfo,
                                 public IVideoSessionChannel {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IVideoParseChannel) {
        return WdNGetInterface(static_cast<IVideoParseChannel*>(this), out);
      }
      if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  bool Init(IVideoSessionObj* session, uint32_t channel_id,
            IVideoRecvChannelObserver_RealTime* observer);

  // IVideoParseChannel
  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length) override;
  int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) override {
    CAutoLock lock(work_lock_);
    clock_.SetAudioReference(timeGetTime(), ntp_low, ntp_high);
    return kOk;
  }
  int32_t SetDecompressor(void* decompressor) override {
    CAutoLock lock(work_lock_);
    // The pointer is kept without taking a reference, and the void* must have been made from an
    // IDSDecompressor*, since the cast cannot check or adjust it.
    decompressor_ = static_cast<IDSDecompressor*>(decompressor);
    if (!decompressor) decompress_buffer_.Free();
    return kOk;
  }
  int32_t SetFrameInfoSink(IVideoFrameInfoSink* sink) override {
    CAutoLock lock(work_lock_);
    // ParseFrame calls the sink with work_lock_ held, so once this returns on another thread, no
    // call to the previous sink is still running.
    frame_info_sink_ = sink;
    return kOk;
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
  int32_t NotImplemented9(void*, void*, void*) override { return kErrNotImpl; }
  int32_t GetLastFrameTime(uint32_t* last_frame_time, uint32_t* now) override {
    CAutoLock lock(work_lock_);
    if (now) *now = timeGetTime();
    // Until a first frame has parsed the result is 1 and last_frame_time is left untouched, though
    // now is already filled in.
    if (!stats_.has_frame) return 1;
    if (last_frame_time) *last_frame_time = stats_.last_frame_time;
    return kOk;
  }
  int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes, uint32_t* frames,
                        uint32_t* largest_gap) override {
    CAutoLock lock(work_lock_);
    if (width) *width = stats_.width;
    if (height) *height = stats_.height;
    if (bytes) *bytes = stats_.bytes;
    if (frames) *frames = stats_.frames;
    // Reading the gap starts a new measurement. Frames at 1000, 1040 and 1200 ms report 160; with
    // previous at 0, the next frame only sets the starting point, so the interval spanning this
    // call is not counted.
    if (largest_gap) {
      *largest_gap = stats_.largest_gap;
      stats_.largest_gap = 0;
      stats_.previous = 0;
    }
    return kOk;
  }
  // Turning the watch on picks its first limit by the age of the last independent frame: 300 ms
  // old gives 30000, while 800 ms old gives 1000, so a dependent frame soon triggers a request.
  // Setting the current mode again changes nothing. It takes no lock, which is why the fields it
  // uses are atomic.
  int32_t SetKeyRequestMode(uint8_t mode) override {
    if (mode == key_request_mode_) return kOk;
    if (mode != 0) {
      key_watch_limit_ = timeGetTime() - last_key_time_ <= 500 ? kParseKeyWatchLimit : 1000;
    }
    key_request_mode_ = mode;
    return kOk;
  }
  int32_t RequestKeyFrameNow() override {
    {
      CAutoLock lock(work_lock_);
      uint8_t layer = 0;
      uint16_t number = 0;
      // The request names the last parsed frame; when the parser has none, nothing is queued.
      if (parser_.GetLastParsed(&layer, &number)) RequestKeyFrame(layer, number);
    }
    FlushRequests();
    return kOk;
  }

  // IVideoSessionChannel
  void UpdatePlayout(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_time) override {
    CAutoLock lock(work_lock_);
    clock_.SetRtpReference(ntp_low, ntp_high, rtp_time, timeGetTime());
  }

  // ITaskSink
  void Run() override;
  // The task's work; Run holds the channel across it (a callback may drop the last reference).
  void RunTask();
  void Cancelled() override {
    CAutoLock lock(incoming_lock_);
    for (CSimpleBuffer* b : incoming_) b->ReleaseBuffer();
    incoming_.clear();
  }

  // IDumpInfo: names dumps only.
  int32_t SetDumpOption(const char* value) override {
    CAutoLock lock(work_lock_);
    parser_.SetText(value);
    return kOk;
  }

 protected:
  ~CVideoParseChannel() override { Stop(); }
  // Withdraws the task while session_ is still set. Stop, run later by the destructor, clears
  // session_, and Worker() then finds no worker.
  void FinalRelease() override {
    if (ITaskWorker* worker = Worker()) worker->CancelTask(this);
  }

 private:
  // The session gives the address of its worker pointer, so the worker is looked up afresh on each
  // call and may be null.
  ITaskWorker* Worker() const {
    ITaskWorker** slot = session_ ? session_->GetTaskWorkerSlot() : nullptr;
    return slot ? *slot : nullptr;
  }
  bool IsOurs(const uint8_t* data, size_t length) const {
    return rtp_is_valid_packet(length, data) && rtp_get_ssrc(data) == channel_id_;
  }
  void Stop();
  void ProcessPacket(CSimpleBuffer* packet, CSimpleBufferPool* pool);  // work_lock_ held
  void ParseFrame(const DSFrameDesc& frame);                           // work_lock_ held
  void WatchKeyFrames(bool independent, uint8_t layer, uint16_t frame_number);
  void RequestLayerRecovery(uint8_t layer, uint16_t frame_number, uint16_t second, bool flag);
  void RequestKeyFrame(uint8_t layer, uint16_t frame_number) { Send(layer, frame_number, 0, 0); }
  // Requests are queued under work_lock_ and sent once it is released (FlushRequests), so the
  // observer never runs inside the channel's lock.
  void Send(uint8_t layer, uint16_t frame_number, uint16_t second, uint8_t flag) {
    if (!observer_) return;
    pending_.push_back({layer, uint8_t(frame_number >> 8), uint8_t(frame_number),
                        uint8_t(second >> 8), uint8_t(second), flag});
  }
  void FlushRequests() {
    std::vector<std::array<uint8_t, 6>> out;
    IVideoRecvChannelObserver_RealTime* observer;
    {
      CAutoLock lock(work_lock_);
      // The swap empties the queue in one step, so the worker and a RequestKeyFrameNow caller
      // flushing together cannot send the same message twice.
      out.swap(pending_);
      observer = observer_;
    }
    if (observer) {
      for (const auto& m : out) observer->RequestRecovery(m.data(), uint32_t(m.size()));
    }
  }

  uint32_t channel_id_ = 0;
  const uint8_t media_pt_ = kVideoMediaPayloadType;
  IVideoSessionObj* session_ = nullptr;
  CCritSec incoming_lock_;
  std::deque<CSimpleBuffer*> incoming_;

  // Everything below: work_lock_.
  IVideoRecvChannelObserver_RealTime* observer_ = nullptr;
  CCritSec work_lock_;
  RtpFecInput fec_;
  // The flag tells a layer that never asked from one whose last request fell on tick 0.
  struct LayerRequest {
    bool used = false;
    uint32_t last = 0;
  } layer_requests_[kParseLayers];
  DSFrameList frame_list_;
  bool first_frame_ = true;
  IDSDecompressor* decompressor_ = nullptr;
  CHeapMem decompress_buffer_;
  IVideoFrameInfoSink* frame_info_sink_ = nullptr;
  VideoFrameParser parser_;
  PoolHolder frame_pool_{16};
  DSPlayoutClock clock_;
  struct Stats {
    bool has_frame = false;
    uint32_t last_frame_time = 0;
    uint32_t width = 0, height = 0;
    uint64_t bytes = 0;
    uint32_t frames = 0;
    uint32_t largest_gap = 0;
    uint32_t previous = 0;
  } stats_;
  uint32_t last_recovery_request_ = 0;
  bool recovery_requested_ = false;
  std::vector<std::array<uint8_t, 6>> pending_;
  // The key-frame watch: written by the task worker and by SetKeyRequestMode's caller.
  std::atomic<uint8_t> key_request_mode_{0};
  std::atomic<uint32_t> last_key_time_{0};
  std::atomic<uint32_t> key_watch_limit_{kParseKeyWatchLimit};
};

bool CVideoParseChannel::Init(IVideoSessionObj* session, uint32_t channel_id,
                              IVideoRecvChannelObserver_RealTime* observer) {
  if (!session || !session->GetBufferPool() || !frame_pool_.Get()) return false;
  CAutoLock lock(work_lock_);
  if (!parser_.Init()) return false;
  clock_.InitVideo();
  observer_ = observer;
  stats_ = Stats{};
  first_frame_ = true;
  for (LayerRequest& r : layer_requests_) r = LayerRequest{};
  channel_id_ = channel_id;
  fec_.Reset();
  last_recovery_request_ = 0;
  recovery_requested_ = false;
  key_request_mode_ = 0;
  last_key_time_ = 0;
  key_watch_limit_ = kParseKeyWatchLimit;
  // Set after the steps that can fail, so Stop on a channel whose Init failed does not remove an
  // entry that was never made. The session is not referenced and must outlive the channel.
  session_ = session;
  session->SetParseChannelEntry(channel_id_, this);
  return true;
}

// Leaves the session's table first, then releases the queued packets, then resets the parsing
// state under work_lock_.
void CVideoParseChannel::Stop() {
  if (session_) {
    session_->RemoveParseChannelEntry(channel_id_);
  }
  Cancelled();
  CAutoLock lock(work_lock_);
  session_ = nullptr;
  for (LayerRequest& r : layer_requests_) r = LayerRequest{};
  parser_.Uninit();
  ds_frame_list_clear(frame_list_);
  clock_.Reset();
  decompress_buffer_.Free();
  decompressor_ = nullptr;
  frame_info_sink_ = nullptr;
  stats_ = Stats{};
  channel_id_ = 0;
  fec_.Reset();
  observer_ = nullptr;
  pending_.clear();
  first_frame_ = true;
  last_recovery_request_ = 0;
  key_request_mode_ = 0;
  last_key_time_ = 0;
  key_watch_limit_ = kParseKeyWatchLimit;
}

int32_t CVideoParseChannel::ReceiveRtpPacket(const uint8_t* data, uint32_t length) {
  if (!data || length == 0 || length > kParseMaxPacket) return kErrInvalidArg;
  CSimpleBufferPool* pool = session_ ? session_->GetBufferPool() : nullptr;
  if (!pool) return kOk;
  CSimpleBuffer* buffer = pool->GetBuffer(kParseMaxPacket);
  if (!buffer) return kErrOutOfMemory;
  std::memcpy(buffer->Data(), data, length);
  buffer->SetUsedLength(length);
  bool post;
  {
    CAutoLock lock(incoming_lock_);
    if (incoming_.size() >= kParseMaxIncoming) {
      buffer->ReleaseBuffer();
      return 1;
    }
    // Only the packet that makes the queue non-empty posts the task, because RunTask keeps going
    // until it finds the queue empty. Testing and pushing under one lock ensures that no packet
    // lands behind a finished run without a new post.
    post = incoming_.empty();
    incoming_.push_back(buffer);
  }
  if (post) {
    if (ITaskWorker* worker = Worker()) worker->PostTask(this);
  }
  return kOk;
}

void CVideoParseChannel::Run() {
  RunHeld([this] { RunTask(); });
}

void CVideoParseChannel::RunTask() {
  for (;;) {
    CSimpleBuffer* packet;
    {
      CAutoLock lock(incoming_lock_);
      if (incoming_.empty()) return;
      packet = incoming_.front();
      incoming_.pop_front();
    }
    {
      CAutoLock lock(work_lock_);
      if (session_) ProcessPacket(packet, session_->GetBufferPool());
    }
    packet->ReleaseBuffer();
    FlushRequests();
  }
}

void CVideoParseChannel::ProcessPacket(CSimpleBuffer* packet, CSimpleBufferPool* pool) {
  const uint8_t* data = packet->Data();
  const uint32_t length = packet->UsedLength();
  if (length == 0 || !IsOurs(data, length)) return;
  const uint8_t pt = rtp_get_payload_type(data);
  // Media packets need the frame information that reassembly works from; other payload types pass
  // only if the FEC input admits them.
  if (pt == media_pt_) {
    if (!ds_packet_has_frame_info(data, length)) return;
  } else if (!fec_.AdmitsNonMedia(pt)) {
    return;
  }
  // Counts each admitted packet as received, FEC packets included; packets rebuilt by FEC add
  // nothing.
  stats_.bytes += length;
  // The first callback applies the same media checks to a packet's bytes as were made above, and
  // the second puts packets into the frame list.
  fec_.Recover(
      packet, pool, media_pt_,
      [this](const uint8_t* d, uint32_t n) {
        return IsOurs(d, n) && rtp_get_payload_type(d) == media_pt_ &&
               ds_packet_has_frame_info(d, n);
      },
      [this](CSimpleBuffer* b) { ds_frame_list_add(frame_list_, b); });
  std::vector<DSFrameDesc> descs;
  // One packet can complete several frames or none. The descriptors' buffers must stay until the
  // loop is done, since ParseFrame reads straight from them.
  ds_frame_list_drain(frame_list_, frame_pool_.Get(), &descs);
  for (const DSFrameDesc& d : descs) {
    ParseFrame(d);
    // Runs for frames that failed to parse too, so the watch follows what arrives and not what
    // parses.
    WatchKeyFrames(d.independent != 0, d.layer, d.frame_number);
    first_frame_ = false;
  }
  ds_release_frame_descs(&descs);
}

// Works with work_lock_ held. A frame is unpacked if needed, then parsed; success updates
// statistics and informs the sink, while failure may queue a request.
void CVideoParseChannel::ParseFrame(const DSFrameDesc& frame) {
  const uint8_t* data = frame.buffer ? frame.buffer->Data() : nullptr;
  uint32_t length = frame.buffer ? frame.buffer->UsedLength() : 0;
  if (frame.payload_coding != 0 && data) {
    // Without a decompressor (or when it fails) the frame is skipped: nothing recorded or asked.
    uint32_t n = 0;
    // The first byte is sent uncompressed, so at least one more byte must follow it. The unpacked
    // size must stay below 2048 * 2048 = 4194304, and one extra byte is reserved for that first
    // byte.
    if (!decompressor_ || length < 2 ||
        decompressor_->GetDecompressedSize(frame.payload_coding, data + 1, length - 1, &n) != 0 ||
        n >= kParseMaxPacket * 2048 || !decompress_buffer_.Reserve(size_t(n) + 1)) {
      return;
    }
    uint8_t* buffer = decompress_buffer_.Data();
    buffer[0] = data[0];
    // n comes back as the size actually written, so it is checked against the buffer again before
    // it becomes the frame length.
    if (decompressor_->Decompress(frame.payload_coding, data + 1, length - 1, buffer + 1, &n) !=
            0 ||
        size_t(n) + 1 > decompress_buffer_.Size()) {
      return;
    }
    data = buffer;
    length = n + 1;
  }
  VideoFrameDesc v;
  v.data = data;
  v.length = data ? length : 0;
  v.reference = frame.reference;
  v.independent = frame.independent;
  v.layer = frame.layer;
  v.frame_number = frame.frame_number;
  v.ref_number = frame.ref_frame_number;
  uint32_t width = 0, height = 0;
  uint8_t need_key = 0;
  const uint32_t now = timeGetTime();
  if (!parser_.Parse(v, &width, &height, &need_key)) {
    if (need_key) {
      // Key frame requests raised here share one 3001 ms gap across all layers. The flag lets the
      // first one through whatever the tick count is.
      if (observer_ && (!recovery_requested_ || now - last_recovery_request_ >= kParseRequestGap)) {
        recovery_requested_ = true;
        last_recovery_request_ = now;
        RequestKeyFrame(frame.layer, frame.frame_number);
      }
    } else if (frame.reference == 1 || first_frame_) {
      uint16_t admitted = 0;
      const bool has = parser_.GetLastAdmitted(&admitted);
      RequestLayerRecovery(frame.layer, frame.frame_number, admitted, has);
    }
    return;
  }
  // Values 1 and 3 are quarter turns, so a 96x64 picture counts as 64x96 in the statistics. The
  // sink gets the unturned size along with the rotation in degrees.
  const bool turned = frame.element5 == 1 || frame.element5 == 3;
  stats_.has_frame = true;
  stats_.last_frame_time = now;
  stats_.width = turned ? height : width;
  stats_.height = turned ? width : height;
  ++stats_.frames;
  if (stats_.previous != 0 && now - stats_.previous > stats_.largest_gap) {
    stats_.largest_gap = now - stats_.previous;
  }
  stats_.previous = now;
  const DSFrameTiming t = clock_.ComputeVideoFrameDelay(now, frame.timestamp, 0, 0);
  if (frame_info_sink_) {
    VideoFrameInfoRecord r;
    r.width = r.rect_width = width;
    r.height = r.rect_height = height;
    r.frame_number = frame.frame_number;
    r.layer = frame.layer;
    r.independent = frame.independent;
    r.reference = frame.reference;
    const uint32_t rotation = frame.element5 >= 1 && frame.element5 <= 3 ? frame.element5 * 90 : 0;
    // data may point into decompress_buffer_, which the next compressed frame overwrites, and r is
    // a local, so the sink must copy what it wants to keep.
    frame_info_sink_->OnFrameInfo(data, length, rotation, t.delay, t.mapped ? 1 : 0, t.frame_time,
                                  &r);
  }
}

// Asks for a key frame when dependent frames go on too long. From a limit of 30000, a frame 30001
// ms after the last independent one asks and raises the limit to 35000, so the next request comes
// about 5 s later; an independent frame sets it back to 30000.
void CVideoParseChannel::WatchKeyFrames(bool independent, uint8_t layer, uint16_t frame_number) {
  const uint32_t now = timeGetTime();
  if (independent) last_key_time_ = now;
  if (key_request_mode_ == 0) return;
  if (independent) {
    key_watch_limit_ = kParseKeyWatchLimit;
  } else if (now - last_key_time_ > key_watch_limit_) {
    RequestKeyFrame(layer, frame_number);
    key_watch_limit_ += kParseKeyWatchStep;
  }
}

void CVideoParseChannel::RequestLayerRecovery(uint8_t layer, uint16_t frame_number, uint16_t second,
                                              bool flag) {
  if (!observer_ || layer >= kParseLayers) return;
  const uint32_t now = timeGetTime();
  LayerRequest& r = layer_requests_[layer];
  // Each layer has its own gap: a request 200 ms after the last is dropped, one after 201 ms goes
  // out. Unsigned subtraction keeps this right when the tick count wraps.
  if (r.used && now - r.last < kParseLayerRequestGap) return;
  r.used = true;
  r.last = now;
  Send(layer, frame_number, second, flag ? 1 : 0);
}

}  // namespace

int32_t CreateVideoParseChannel(IVideoSessionObj* session, uint32_t channel_id,
                                IVideoRecvChannelObserver_RealTime* observer,
                                IVideoParseChannel** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CVideoParseChannel();
  if (!channel) return kErrOutOfMemory;
  // This reference keeps the channel alive through Init and QueryInterface. Releasing it at the
  // end leaves the caller's reference alone, or destroys the channel if the query failed.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(session, channel_id, observer)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IVideoParseChannel, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
