/*
 * Turns the RTP packets of one video stream into decoded frames delivered to a connected input.
 * ReceiveRtpPacket filters packets into a queue. The session's task worker repairs and reassembles
 * them, lets the decoder object judge each frame's references and moves admitted frames to
 * frame_queue_. The decode thread takes them from there, decodes, waits out the playout delay and
 * delivers. Worker state sits under fec_lock_ and decoder-side state under decode_lock_, while two
 * atomics carry the queue length and the clock's filter state back to the worker. Init must
 * succeed before packets are fed in, and the destructor's Stop joins the thread before anything is
 * freed.
 */
#include "engine/channels/video/video_recv_channel.h"

#include "engine/channels/video/video_parse_channel.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "engine/channels/ds/ds_frame_list.h"
#include "engine/channels/ds/ds_playout_clock.h"
#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/channels/ds/video_decoder.h"
#include "engine/channels/rtp/rtp_receive_queue.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"

namespace Morvia {
namespace {

// Bounds an accepted packet in bytes. DecodeFrame also derives its limit for a decompressed frame
// from it: 2048 * 2048, so the expanded size must stay below 4 MiB.
constexpr uint32_t kMaxPacket = 2048;
// Sizes the table of recovery requests, so layers 0 to 4 can ask for recovery and a higher number
// is ignored there.
constexpr int kLayers = 5;
constexpr uint32_t kLayerRequestGap = 201;    // ms between recovery requests of one layer
constexpr uint32_t kDecodeRequestGap = 3000;  // ms between key requests after decode failures
// Milliseconds without an independent frame before the watch asks for one. Each request adds the
// step below, so requests come once 30 s, 35 s, 40 s and so on have passed since the last key
// frame.
constexpr uint32_t kKeyWatchLimit = 30000;
constexpr uint32_t kKeyWatchStep = 5000;
// Queues fed from the network are bounded: past these a packet or frame is dropped (a dropped
// frame is never admitted, so frames built on it are refused until the next key frame).
constexpr size_t kRecvMaxIncoming = 8192;
constexpr size_t kRecvMaxQueuedFrames = 300;

// An admitted frame on its way from the task worker to the decode thread. Copying an entry copies
// the pointer without adding a reference, so the buffer must be released exactly once: by
// DecodeLoop after decoding, or by Stop if the entry is still queued.
struct VideoFrameEntry {
  uint32_t timestamp = 0;
  CSimpleBuffer* buffer = nullptr;  // owned
  uint8_t reference = 0;
  uint8_t independent = 0;
  uint8_t layer = 0;
  uint16_t frame_number = 0;
  uint16_t ref_frame_number = 0;
  uint32_t rotation = 0;  // degrees, from element 5
  // Non-zero means that everything after the first payload byte is compressed with this coding;
  // see DecodeFrame.
  uint8_t payload_coding = 0;
};

// What DecodeFrame hands to the delivery step, copied out so that decode_lock_ need not be held
// while the frame waits and is delivered. After a successful decode, DecodeLoop must release
// `frame` on every path.
struct VideoDecodeResult {
  IVideoFrame* frame = nullptr;
  bool mapped = false;
  uint64_t frame_time = 0;
  uint32_t delay = 0;
  bool decode_flag = false;
};

// Codes 1, 2 and 3 give 90, 180 and 270 degrees; 0 and anything above 3 count as unrotated.
uint32_t RotationDegrees(uint8_t code) { return code >= 1 && code <= 3 ? code * 90u : 0u; }

class CVideoRecvChannel final : public CWdNUnknown,
                                public IVideoRecvChannel,
                                public CVideoOutput,
                                public IVideoDecoderEventSink,
                                public ITaskSink,
                                public IDumpInfo,
                                public IVideoSessionChannel {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      // IVideoRecvChannel derives from IVideoOutput, so one pointer answers both identifiers. The
      // cast matters: with several bases, each interface has its own address inside the object.
      if (*iid == IID_IVideoRecvChannel || *iid == IID_IVideoOutput) {
        return WdNGetInterface(static_cast<IVideoRecvChannel*>(this), out);
      }
      if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  bool Init(IVideoFrameAllocator* allocator, uint32_t channel_id, uint32_t decoder_kind,
            IVideoRecvChannelObserver_RealTime* observer, ITimeSchedule* scheduler,
            IVideoSessionObj* session);

  // IVideoOutput
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

  // IVideoRecvChannel
  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) override;
  int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) override {
    CAutoLock lock(decode_lock_);
    clock_.SetAudioReference(timeGetTime(), ntp_low, ntp_high);
    return kOk;
  }
  // The pointer is borrowed and must really point to an IDSDecompressor, as the cast can't check
  // it. Since DecodeFrame holds the same lock throughout decompression, the previous object is out
  // of use when this returns. With null, coded frames reach the decoder as they arrived.
  int32_t SetDecompressor(void* decompressor) override {
    CAutoLock lock(decode_lock_);
    decompressor_ = static_cast<IDSDecompressor*>(decompressor);
    if (!decompressor) decompress_buffer_.Free();
    return kOk;
  }
  // The sink is borrowed and called with decode_lock_ held, so a thread that replaces it here
  // waits for a running OnFrameInfo to finish.
  int32_t SetFrameInfoSink(IVideoFrameInfoSink* sink) override {
    CAutoLock lock(decode_lock_);
    frame_info_sink_ = sink;
    return kOk;
  }
  // RunTask holds fec_lock_ for a whole packet, so new parameters take effect between packets and
  // never in the middle of a repair.
  int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) override {
    CAutoLock lock(fec_lock_);
    return fec_.SetParam(mode, fec_payload_type);
  }
  int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) override {
    CAutoLock lock(fec_lock_);
    fec_.GetParam(mode, fec_payload_type);
    return kOk;
  }
  int32_t NotImplemented12(void*, void*, void*) override { return kErrNotImpl; }
  // `now` is filled in even when the result is 1; `last_frame_time` is then left untouched.
  int32_t GetLastFrameTime(uint32_t* last_frame_time, uint32_t* now) override {
    CAutoLock lock(stats_lock_);
    if (now) *now = timeGetTime();
    if (!stats_.has_frame) return 1;
    if (last_frame_time) *last_frame_time = stats_.last_frame_time;
    return kOk;
  }
  int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* received_bytes,
                        uint32_t* frames, uint32_t* largest_gap, uint32_t* queued) override {
    CAutoLock lock(stats_lock_);
    if (width) *width = stats_.width;
    if (height) *height = stats_.height;
    if (received_bytes) *received_bytes = stats_.received_bytes;
    if (frames) *frames = stats_.frames_delivered;
    // Clearing previous_delivery as well starts a fresh measurement: the pause between the last
    // delivery before this call and the next one after it is not counted. Callers that pass null
    // leave the measurement running.
    if (largest_gap) {
      *largest_gap = stats_.largest_gap;
      stats_.largest_gap = 0;
      stats_.previous_delivery = 0;
    }
    if (queued) *queued = stats_.queue_length;
    return kOk;
  }
  // The flag goes to the decoder and is also kept here. DecodeFrame copies it into each result, so
  // a frame waiting for its playout time keeps the setting it was decoded under.
  int32_t SetDecodeFlag(uint8_t flag) override {
    CAutoLock lock(decode_lock_);
    decoder_.SetDecodeFlag(flag != 0);
    decode_flag_ = flag != 0;
    return kOk;
  }
  int32_t SetKeyRequestMode(uint8_t mode) override;
  int32_t GetLastPictureInfo(int32_t* value) override {
    CAutoLock lock(decode_lock_);
    return decoder_.GetLastPictureInfo(value) ? kOk : kErrFail;
  }
  // Names the frame the decoder tried last and bypasses the request intervals used elsewhere. The
  // result is kOk even when there is no observer or no frame was tried yet, and nothing is sent.
  int32_t RequestKeyFrameNow() override {
    uint8_t layer = 0;
    uint16_t number = 0;
    if (observer_ && decoder_.GetLastTried(&layer, &number)) RequestKeyFrame(layer, number);
    return kOk;
  }
  // The window starts at this call and replaces an earlier one. Deliver applies it and switches it
  // off once the duration has passed.
  int32_t SetSkipWindow(uint32_t rtp_timestamp, uint32_t duration_ms) override {
    CAutoLock lock(skip_lock_);
    skip_timestamp_ = rtp_timestamp;
    skip_start_ = timeGetTime();
    skip_duration_ = duration_ms;
    skip_active_ = true;
    return kOk;
  }

  // IVideoSessionChannel: a sender report of this stream.
  void UpdatePlayout(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_time) override {
    CAutoLock lock(decode_lock_);
    clock_.SetRtpReference(ntp_low, ntp_high, rtp_time, timeGetTime());
  }

  // IVideoDecoderEventSink
  void OnDecoderEvent(const char* text, uint32_t length) override {
    if (observer_) observer_->OnDecoderEvent(text, length);
  }

  // ITaskSink
  void Run() override;
  // The task's work; Run holds the channel across it (a callback may drop the last reference).
  void RunTask();
  void Cancelled() override { incoming_.Clear(); }

  // IDumpInfo: names dumps only.
  int32_t SetDumpOption(const char* value) override {
    decoder_.SetText(value);
    return kOk;
  }

 protected:
  ~CVideoRecvChannel() override { Stop(); }
  // Needs session_ to find the worker, so it has to run before Stop clears that pointer;
  // afterwards Worker() returns null and nothing would be cancelled.
  void FinalRelease() override {
    if (ITaskWorker* worker = Worker()) worker->CancelTask(this);
  }

 private:
  // Reads the session's slot afresh on each call, so a worker that the session installs or removes
  // later is noticed. Callers must expect null.
  ITaskWorker* Worker() const {
    ITaskWorker** slot = session_ ? session_->GetTaskWorkerSlot() : nullptr;
    return slot ? *slot : nullptr;
  }
  CSimpleBufferPool* SessionPool() const { return session_ ? session_->GetBufferPool() : nullptr; }
  // The validity check comes first, so that the SSRC is read only from a packet that passed it.
  bool IsOurs(const uint8_t* data, size_t length) const {
    return rtp_is_valid_packet(length, data) && rtp_get_ssrc(data) == channel_id_;
  }
  void Stop();
  void ProcessIncomingPacket(const TimedBuffer& entry, std::vector<VideoFrameEntry>* frames);
  void WatchKeyFrames(bool independent, uint8_t layer, uint16_t frame_number);
  void RequestLayerRecovery(uint8_t layer, uint16_t frame_number, uint16_t second, bool flag);
  void RequestKeyFrame(uint8_t layer, uint16_t frame_number);
  void SendRecovery(uint8_t layer, uint16_t frame_number, uint16_t second, uint8_t flag);
  bool DecodeFrame(const VideoFrameEntry& entry, uint32_t depth, uint32_t queued_bytes,
                   VideoDecodeResult* out);
  bool WaitPlayout(uint32_t delay);
  static void DecodeThreadProc(void* self) { static_cast<CVideoRecvChannel*>(self)->DecodeLoop(); }
  void DecodeLoop();
  void Deliver(const VideoFrameEntry& entry, const VideoDecodeResult& result, uint32_t depth);

  uint32_t channel_id_ = 0;
  const uint8_t media_pt_ = kVideoMediaPayloadType;
  // Borrowed, without a reference. Init sets it and registers the channel with the session; Stop
  // removes that entry before clearing the pointer.
  IVideoSessionObj* session_ = nullptr;
  ITimeSchedule* scheduler_ = nullptr;         // one reference
  IVideoFrameAllocator* allocator_ = nullptr;  // one reference
  // Borrowed and may be null. SendRecovery doesn't check it, so its callers must.
  IVideoRecvChannelObserver_RealTime* observer_ = nullptr;
  CTimeScheduleSink frame_timer_sink_;

  CCritSec frame_queue_lock_;
  // frame_ready_ wakes the decode thread for new frames and frame_timer_ for the end of a playout
  // wait. Both are used with frame_queue_lock_, and Stop wakes both.
  CCondition frame_ready_;
  CCondition frame_timer_;
  bool decode_stop_ = false;
  // Remembers that the timer fired, because a broadcast sent before WaitPlayout starts waiting
  // would otherwise be lost.
  bool frame_timer_fired_ = false;
  std::deque<VideoFrameEntry> frame_queue_;
  // Sum of UsedLength over frame_queue_. A buffer's length must not change while it is queued, or
  // the subtraction on removal would no longer match the addition.
  uint32_t frame_queue_bytes_ = 0;
  std::atomic<size_t> queued_frames_{0};  // frame_queue_'s length for the task worker

  RtpPacketTaskQueue incoming_{kRecvMaxIncoming};
  CThread decode_thread_;

  // Task worker side, under fec_lock_.
  CCritSec fec_lock_;
  RtpFecInput fec_;  // guarded by fec_lock_
  DSFrameList frame_list_;
  // Lets the first frame judged after a start ask for recovery when it is refused, even if it
  // isn't a reference frame.
  bool first_frame_ = true;
  // Per-layer recovery requests; a leaf lock, never held across an observer call.
  CCritSec request_lock_;
  // `used` separates a layer that never asked from one whose last request fell at time 0.
  struct LayerRequest {
    bool used = false;
    uint32_t last = 0;
  } layer_requests_[kLayers];

  // Decode side, under decode_lock_.
  CCritSec decode_lock_;
  IDSDecompressor* decompressor_ = nullptr;
  CHeapMem decompress_buffer_;
  IVideoFrameInfoSink* frame_info_sink_ = nullptr;
  CVideoDecoder decoder_;
  bool decode_flag_ = false;
  PoolHolder frame_pool_{16};
  DSPlayoutClock clock_;
  std::atomic<uint8_t> filter_state_{0};  // the clock's frame filter, for the task worker

  CCritSec stats_lock_;
  struct Stats {
    bool has_frame = false;
    uint32_t last_frame_time = 0;
    uint32_t width = 0, height = 0;
    uint64_t received_bytes = 0;
    uint32_t frames_delivered = 0;
    uint32_t largest_gap = 0;
    // 0 means there is no earlier delivery to measure a gap from.
    uint32_t previous_delivery = 0;
    uint32_t queue_length = 0;
  } stats_;

  CCritSec skip_lock_;
  uint32_t skip_timestamp_ = 0;
  uint32_t skip_start_ = 0;
  uint32_t skip_duration_ = 0;
  bool skip_active_ = false;

  char receive_dump_[256] = {};
  char recover_dump_[256] = {};

  uint32_t last_recovery_request_ = 0;  // the decode thread's
  bool recovery_requested_ = false;
  // The key-frame watch: written by the task worker and by SetKeyRequestMode's caller.
  std::atomic<uint8_t> key_request_mode_{0};
  std::atomic<uint32_t> last_key_time_{0};
  std::atomic<uint32_t> key_watch_limit_{kKeyWatchLimit};
};

// On false the caller just drops its reference: the destructor's Stop undoes whatever was set up.
// session_ is assigned near the end, so after an earlier failure Stop doesn't remove an entry that
// was never made.
bool CVideoRecvChannel::Init(IVideoFrameAllocator* allocator, uint32_t channel_id,
                             uint32_t decoder_kind, IVideoRecvChannelObserver_RealTime* observer,
                             ITimeSchedule* scheduler, IVideoSessionObj* session) {
  if (!allocator || !scheduler || !session || !session->GetBufferPool() || !frame_pool_.Get()) {
    return false;
  }
  if (!decoder_.Init(allocator, int(decoder_kind), this)) return false;
  clock_.InitVideo();
  // Dump names only: no dump file is written.
  std::snprintf(receive_dump_, sizeof receive_dump_, "receive_rtp_info_%d.txt", int(channel_id));
  std::snprintf(recover_dump_, sizeof recover_dump_, "recover_rtp_info_%d.txt", int(channel_id));
  observer_ = observer;
  {
    CAutoLock lock(stats_lock_);
    stats_ = Stats{};
  }
  first_frame_ = true;
  scheduler->AddRef();
  scheduler_ = scheduler;
  allocator->AddRef();
  allocator_ = allocator;
  for (LayerRequest& r : layer_requests_) r = LayerRequest{};
  channel_id_ = channel_id;
  fec_.Reset();
  decode_stop_ = frame_timer_fired_ = false;
  frame_queue_bytes_ = 0;
  // The callback sets the flag under the lock WaitPlayout tests it with, so the firing can't slip
  // between that test and the wait.
  frame_timer_sink_.Set(
      [](void* self) {
        auto* c = static_cast<CVideoRecvChannel*>(self);
        CAutoLock lock(c->frame_queue_lock_);
        c->frame_timer_fired_ = true;
        c->frame_timer_.Broadcast();
      },
      this);
  if (!decode_thread_.Start(&DecodeThreadProc, this)) return false;
  last_recovery_request_ = 0;
  recovery_requested_ = false;
  key_request_mode_ = 0;
  last_key_time_ = 0;
  key_watch_limit_ = kKeyWatchLimit;
  session_ = session;
  // Registration comes last, because from here on the session can call into the channel and must
  // find its fields set.
  session->SetRecvChannelEntry(channel_id_, this);
  return true;
}

// Ends the decode thread first and then takes the stages down one by one, holding one lock at a
// time so that no lock order arises between them.
void CVideoRecvChannel::Stop() {
  {
    CAutoLock lock(frame_queue_lock_);
    decode_stop_ = true;
    frame_ready_.Broadcast();
    frame_timer_.Broadcast();
  }
  // From here on no frame is popped or decoded, so the queue and the decoder can be emptied.
  decode_thread_.Join();
  if (session_) {
    session_->RemoveRecvChannelEntry(channel_id_);
    session_ = nullptr;
  }
  {
    CAutoLock lock(frame_queue_lock_);
    // Entries never popped still own their buffers.
    for (VideoFrameEntry& e : frame_queue_) e.buffer->ReleaseBuffer();
    frame_queue_.clear();
    frame_queue_bytes_ = 0;
    queued_frames_ = 0;
    frame_timer_fired_ = false;
  }
  Cancelled();
  {
    CAutoLock lock(request_lock_);
    for (LayerRequest& r : layer_requests_) r = LayerRequest{};
  }
  decoder_.Uninit();
  {
    CAutoLock lock(fec_lock_);
    ds_frame_list_clear(frame_list_);
    fec_.Reset();
    first_frame_ = true;
  }
  {
    CAutoLock lock(decode_lock_);
    clock_.Reset();
    decompress_buffer_.Free();
    decompressor_ = nullptr;
    frame_info_sink_ = nullptr;
  }
  // The decoder was initialised with this allocator, so it is shut down above before the channel
  // gives up its reference.
  if (allocator_) {
    allocator_->Release();
    allocator_ = nullptr;
  }
  if (scheduler_) {
    scheduler_->Release();
    scheduler_ = nullptr;
  }
  {
    CAutoLock lock(stats_lock_);
    stats_ = Stats{};
  }
  channel_id_ = 0;
  observer_ = nullptr;
  last_recovery_request_ = 0;
  key_request_mode_ = 0;
  last_key_time_ = 0;
  key_watch_limit_ = kKeyWatchLimit;
}

// Rejects what can be judged from the packet alone, before it takes up queue space: type 98 must
// carry frame information, and other types must be admitted by the current FEC setting.
int32_t CVideoRecvChannel::ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) {
  if (!data || length == 0 || length > kMaxPacket) return kErrInvalidArg;
  if (!IsOurs(data, length)) return 1;
  const uint8_t pt = rtp_get_payload_type(data);
  if (pt == media_pt_) {
    if (!ds_packet_has_frame_info(data, length)) return 1;
  } else {
    CAutoLock lock(fec_lock_);
    if (!fec_.AdmitsNonMedia(pt)) return 1;
  }
  {
    CAutoLock lock(stats_lock_);
    // Counts accepted packets, FEC ones included, before the push, so the total doesn't depend on
    // what Push returns.
    stats_.received_bytes += length;
  }
  return incoming_.Push(data, length, tick, SessionPool(), kMaxPacket, Worker(), this);
}

void CVideoRecvChannel::Run() {
  RunHeld([this] { RunTask(); });
}

// Handles packets until the queue is empty. Finished frames are collected in a local vector and
// appended after fec_lock_ is released, so fec_lock_ and frame_queue_lock_ are not held together
// and SetFecParam can get in between packets.
void CVideoRecvChannel::RunTask() {
  for (;;) {
    TimedBuffer entry;
    if (!incoming_.Pop(&entry)) return;
    std::vector<VideoFrameEntry> frames;
    {
      CAutoLock fec(fec_lock_);
      ProcessIncomingPacket(entry, &frames);
    }
    entry.buffer->ReleaseBuffer();
    if (!frames.empty()) {
      CAutoLock queue(frame_queue_lock_);
      for (VideoFrameEntry& f : frames) {
        frame_queue_bytes_ += f.buffer->UsedLength();
        frame_queue_.push_back(f);
      }
      queued_frames_.store(frame_queue_.size(), std::memory_order_relaxed);
      // One signal is enough for several frames: the single decode thread checks the queue again
      // before it waits.
      frame_ready_.Signal();
    }
  }
}

// Runs under fec_lock_. The first callback applies ReceiveRtpPacket's media tests to packets
// coming out of FEC, the second collects packets in frame_list_. Draining that list yields frame
// descriptors, and each is then filtered, judged by the decoder, and either queued or answered
// with a recovery request.
void CVideoRecvChannel::ProcessIncomingPacket(const TimedBuffer& entry,
                                              std::vector<VideoFrameEntry>* frames) {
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
    // State 0 lets every frame through, state 3 none, and other states only reference frames. In
    // state 1, for example, a frame with reference 0 is dropped here, without a recovery request
    // and without being recorded by the decoder.
    if (!((state == 0 || d.reference) && state != 3)) continue;  // the clock's frame filter
    // Frames of this batch aren't in the queue yet, so they are added: with 298 queued and 2 in
    // the batch, the next frame is refused.
    const size_t queued = queued_frames_.load(std::memory_order_relaxed) + frames->size();
    VideoFrameDesc v;
    // A frame beyond the queue's bound counts as lost: never admitted.
    const bool keep = d.buffer && queued < kRecvMaxQueuedFrames;
    v.data = keep ? d.buffer->Data() : nullptr;
    v.length = keep ? d.buffer->UsedLength() : 0;
    v.reference = d.reference;
    v.independent = d.independent;
    v.layer = d.layer;
    v.frame_number = d.frame_number;
    v.ref_number = d.ref_frame_number;
    if (decoder_.CheckAndRecord(v)) {
      VideoFrameEntry e;
      e.timestamp = d.timestamp;
      e.buffer = d.buffer;
      // Ownership moves to the entry. Clearing the descriptor keeps ds_release_frame_descs from
      // releasing the same buffer.
      d.buffer = nullptr;
      e.reference = d.reference;
      e.independent = d.independent;
      e.layer = d.layer;
      e.frame_number = d.frame_number;
      e.ref_frame_number = d.ref_frame_number;
      e.rotation = RotationDegrees(d.element5);
      e.payload_coding = d.payload_coding;
      frames->push_back(e);
      WatchKeyFrames(d.independent != 0, d.layer, d.frame_number);
    } else if (d.reference == 1 || first_frame_) {
      uint16_t admitted = 0;
      const bool has = decoder_.GetLastAdmitted(&admitted);
      RequestLayerRecovery(d.layer, d.frame_number, admitted, has);
    }
    first_frame_ = false;
  }
  ds_release_frame_descs(&descs);
}

// Called for each admitted frame, so a stream that delivers nothing triggers no request. The key
// time is recorded even in mode 0, since SetKeyRequestMode relies on it. Example: with the last
// key frame at 0 and the limit at 30000, a dependent frame at 30001 sends a request and raises the
// limit to 35000; the next key frame sets it back to 30000.
void CVideoRecvChannel::WatchKeyFrames(bool independent, uint8_t layer, uint16_t frame_number) {
  const uint32_t now = timeGetTime();
  if (independent) last_key_time_ = now;
  if (key_request_mode_ == 0) return;
  if (independent) {
    key_watch_limit_ = kKeyWatchLimit;
  } else if (now - last_key_time_ > key_watch_limit_) {
    RequestKeyFrame(layer, frame_number);
    key_watch_limit_ += kKeyWatchStep;
  }
}

int32_t CVideoRecvChannel::SetKeyRequestMode(uint8_t mode) {
  if (mode == key_request_mode_) return kOk;
  if (mode != 0) {
    // A key frame at most 500 ms old earns the full limit. Otherwise the limit is 1000: if the
    // last key frame came 5000 ms ago, the next dependent frame sends a request at once and the
    // limit becomes 6000.
    key_watch_limit_ = timeGetTime() - last_key_time_ <= 500 ? kKeyWatchLimit : 1000;
  }
  key_request_mode_ = mode;
  return kOk;
}

// Splits the numbers by hand so the byte order doesn't depend on the host. Layer 1, frame 0x0102,
// second number 0x00FF and flag 1 become 01 01 02 00 FF 01.
void CVideoRecvChannel::SendRecovery(uint8_t layer, uint16_t frame_number, uint16_t second,
                                     uint8_t flag) {
  const uint8_t message[6] = {layer,
                              uint8_t(frame_number >> 8),
                              uint8_t(frame_number),
                              uint8_t(second >> 8),
                              uint8_t(second),
                              flag};
  observer_->RequestRecovery(message, sizeof message);
}

// The slot is claimed under the lock and the observer called after it is released. A suppressed
// request doesn't move the time: after one at 1000 ms, a request at 1200 is dropped and one at
// 1201 is sent.
void CVideoRecvChannel::RequestLayerRecovery(uint8_t layer, uint16_t frame_number, uint16_t second,
                                             bool flag) {
  if (!observer_ || layer >= kLayers) return;
  const uint32_t now = timeGetTime();
  {
    CAutoLock lock(request_lock_);
    LayerRequest& r = layer_requests_[layer];
    if (r.used && now - r.last < kLayerRequestGap) return;
    r.used = true;
    r.last = now;
  }
  SendRecovery(layer, frame_number, second, flag ? 1 : 0);
}

// Uses the recovery message with second number and flag 0. There is no limit on the rate here;
// WatchKeyFrames and DecodeFrame space their own requests.
void CVideoRecvChannel::RequestKeyFrame(uint8_t layer, uint16_t frame_number) {
  if (observer_) SendRecovery(layer, frame_number, 0, 0);
}

// Expands the payload if needed, decodes it and asks the clock how long to hold the picture. True
// means that out->frame is set and the caller must release it; on false there is no frame to
// release.
bool CVideoRecvChannel::DecodeFrame(const VideoFrameEntry& entry, uint32_t depth,
                                    uint32_t queued_bytes, VideoDecodeResult* out) {
  CAutoLock lock(decode_lock_);
  *out = VideoDecodeResult{};
  const uint8_t* data = entry.buffer->Data();
  uint32_t length = entry.buffer->UsedLength();
  // The first byte is stored uncompressed and is copied over as it is. A 101-byte payload
  // expanding to 500 bytes passes 100 bytes to the decompressor and gives a length of 501. If any
  // step fails, `data` and `length` still describe the received payload, which is then decoded
  // unchanged.
  if (entry.payload_coding != 0 && decompressor_) {
    uint32_t n = 0;
    if (length >= 2 &&
        decompressor_->GetDecompressedSize(entry.payload_coding, data + 1, length - 1, &n) == 0 &&
        n < kMaxPacket * 2048 && decompress_buffer_.Reserve(size_t(n) + 1)) {
      uint8_t* buffer = decompress_buffer_.Data();
      buffer[0] = data[0];
      // The call may change `n`, so the size is compared with the buffer again before it becomes
      // the frame's length.
      if (decompressor_->Decompress(entry.payload_coding, data + 1, length - 1, buffer + 1, &n) ==
              0 &&
          size_t(n) + 1 <= decompress_buffer_.Size()) {
        data = buffer;
        length = n + 1;
      }
    }
  }
  VideoFrameDesc v;
  v.data = data;
  v.length = length;
  v.reference = entry.reference;
  v.independent = entry.independent;
  v.layer = entry.layer;
  v.frame_number = entry.frame_number;
  v.ref_number = entry.ref_frame_number;
  uint8_t need_key = 0;
  const uint32_t now = timeGetTime();
  IVideoFrame* frame = nullptr;
  if (decoder_.Decode(v, &frame, &need_key) && frame) {
    // The rotation travels with the frame as its flags; Deliver reads it back to decide whether
    // width and height swap.
    frame->SetFlags(entry.rotation);
    const DSFrameTiming t =
        clock_.ComputeVideoFrameDelay(now, entry.timestamp, depth, queued_bytes);
    // Closes the loop with the worker: the clock has just seen the backlog in frames and bytes,
    // and its state now decides which new frames ProcessIncomingPacket lets through.
    filter_state_.store(clock_.State(), std::memory_order_relaxed);
    out->frame = frame;
    out->mapped = t.mapped;
    out->frame_time = t.frame_time;
    out->delay = t.delay;
    out->decode_flag = decode_flag_;
    // The sink gets the bytes that were decoded, so decompressed ones where that applied. The
    // record lives on this stack frame and is valid only during the call.
    if (frame_info_sink_) {
      VideoRect rect;
      VideoFormat format;
      frame->GetRect(&rect);
      frame->GetFormat(&format);
      VideoFrameInfoRecord r;
      r.width = format.width;
      r.height = format.height;
      r.frame_number = entry.frame_number;
      r.layer = entry.layer;
      r.independent = entry.independent;
      r.reference = entry.reference;
      r.rect_width = rect.width;
      r.rect_height = rect.height;
      frame_info_sink_->OnFrameInfo(data, length, entry.rotation, t.delay, t.mapped ? 1 : 0,
                                    t.frame_time, &r);
    }
    return true;
  }
  // The first failure asks at once, later ones only after more than 3000 ms: after a request at
  // 10000, one at 13000 is held back and one at 13001 goes out.
  if (need_key && observer_ &&
      (!recovery_requested_ || now - last_recovery_request_ > kDecodeRequestGap)) {
    recovery_requested_ = true;
    last_recovery_request_ = now;
    // Released before the observer runs, so that it isn't called with the decoder's lock held.
    lock.Leave();
    RequestKeyFrame(entry.layer, entry.frame_number);
  }
  return false;
}

// Blocks the decode thread for `delay` ms. False means the channel is stopping and the frame must
// not be delivered. If no timer can be set, the frame counts as due and is delivered immediately.
bool CVideoRecvChannel::WaitPlayout(uint32_t delay) {
  TimerHandle handle = 0;
  if (scheduler_->SetTimer(delay, false, &frame_timer_sink_, &handle) < 0) return true;
  bool stopped;
  {
    CAutoLock lock(frame_queue_lock_);
    while (!frame_timer_fired_ && !decode_stop_) frame_timer_.Wait(frame_queue_lock_);
    stopped = decode_stop_;
    // Cleared for the next frame, whose wait would otherwise end at once.
    frame_timer_fired_ = false;
  }
  scheduler_->KillTimer(handle);
  return !stopped;
}

void CVideoRecvChannel::DecodeLoop() {
  for (;;) {
    VideoFrameEntry entry;
    uint32_t depth, queued_bytes;
    {
      CAutoLock lock(frame_queue_lock_);
      while (!decode_stop_ && frame_queue_.empty()) frame_ready_.Wait(frame_queue_lock_);
      if (decode_stop_) return;
      entry = frame_queue_.front();
      frame_queue_.pop_front();
      frame_queue_bytes_ -= entry.buffer->UsedLength();
      // Counts the frames still waiting behind this one, so it is 0 when the decoder keeps up.
      depth = uint32_t(frame_queue_.size());
      queued_bytes = frame_queue_bytes_;
      queued_frames_.store(frame_queue_.size(), std::memory_order_relaxed);
    }
    // The frame-information sink, an observer or the delivery may drop the channel's last
    // reference: each call-out runs held (RunHeld), the playout wait does not.
    VideoDecodeResult result;
    bool decoded = false;
    const bool alive =
        RunHeld([&] { decoded = DecodeFrame(entry, depth, queued_bytes, &result); });
    // The coded bytes are done with; Deliver needs only the entry's timestamp. Until `alive` has
    // been checked, the code here may touch locals only, as the channel itself may be gone.
    entry.buffer->ReleaseBuffer();
    if (!decoded) {
      if (!alive) return;
      continue;
    }
    // A stop during the wait ends the loop without delivery, but the decoded frame's reference
    // still has to be given back.
    if (!alive || (result.delay != 0 && !WaitPlayout(result.delay))) {
      result.frame->Release();
      return;
    }
    const bool still = RunHeld([&] {
      if (observer_ && result.mapped) observer_->OnFrameTime(result.frame_time);
      Deliver(entry, result, depth);
    });
    result.frame->Release();
    if (!still) return;
  }
}

// Passes the frame through the skip window and the clock's pacing, then to the input. A frame
// dropped by either leaves the statistics as they were, so counts and times describe real
// deliveries.
void CVideoRecvChannel::Deliver(const VideoFrameEntry& entry, const VideoDecodeResult& result,
                                uint32_t depth) {
  const uint32_t start = timeGetTime();
  {
    CAutoLock lock(skip_lock_);
    if (skip_active_) {
      // Unsigned subtraction keeps the age test right across timestamp wraparound. With a window
      // at 90000, frame 87000 differs by 3000 and is dropped, while 93000 wraps to 4294964296 and
      // passes. Reaching the timestamp doesn't close the window; only its duration does.
      if (start - skip_start_ > skip_duration_) {
        skip_active_ = false;
      } else if (entry.timestamp != skip_timestamp_ &&
                 uint32_t(skip_timestamp_ - entry.timestamp) < 0x7FFFFFFF) {
        return;  // older than the frame the window waits for
      }
    }
  }
  bool skip;
  {
    CAutoLock lock(decode_lock_);
    skip = clock_.PaceDelivery(start);
  }
  if (skip) return;
  const DeliveryRecord extra{30.0f, result.decode_flag ? kDeliverUpscale2x : 0u};
  CVideoOutput::Deliver(result.frame, start, &extra);
  VideoRect rect;
  uint32_t flags = 0;
  result.frame->GetRect(&rect);
  result.frame->GetFlags(&flags);
  // A quarter turn swaps the reported size: 1280x720 with rotation 90 is recorded as 720x1280.
  const bool turned = flags == 90 || flags == 270;
  const uint32_t after = timeGetTime();
  {
    CAutoLock lock(stats_lock_);
    stats_.has_frame = true;
    stats_.last_frame_time = start;
    stats_.width = turned ? rect.height : rect.width;
    stats_.height = turned ? rect.width : rect.height;
    ++stats_.frames_delivered;
    // Gaps run from the end of one delivery to the end of the next, so time spent in the input
    // counts towards them.
    if (stats_.previous_delivery != 0 && after - stats_.previous_delivery > stats_.largest_gap) {
      stats_.largest_gap = after - stats_.previous_delivery;
    }
    stats_.previous_delivery = after;
    stats_.queue_length = depth;
  }
  // Taken again here because it wasn't held while the input handled the frame. The clock learns
  // how long the delivery took.
  CAutoLock lock(decode_lock_);
  clock_.AddDecodeTime(timeGetTime() - start);
}

// Adapts the session's factory signature to CreateVideoRecvChannel, whose arguments come in
// another order. The cast requires `observer` to be null or an IVideoRecvChannelObserver_RealTime
// pointer. On failure *out is null.
int32_t SessionFactory(uint32_t identifier, uint32_t decoder_kind, void* observer,
                       ITimeSchedule* schedule, IVideoFrameAllocator* allocator,
                       IVideoSessionObj* session, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IVideoRecvChannel* channel = nullptr;
  const int32_t r = CreateVideoRecvChannel(
      identifier, decoder_kind, static_cast<IVideoRecvChannelObserver_RealTime*>(observer),
      schedule, allocator, session, &channel);
  *out = channel;
  return r;
}

}  // namespace

int32_t CreateVideoRecvChannel(uint32_t channel_id, uint32_t decoder_kind,
                               IVideoRecvChannelObserver_RealTime* observer,
                               ITimeSchedule* scheduler, IVideoFrameAllocator* allocator,
                               IVideoSessionObj* session, IVideoRecvChannel** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CVideoRecvChannel();
  if (!channel) return kErrOutOfMemory;
  // A working reference held during setup. QueryInterface adds the caller's own, so the Release at
  // the end leaves the caller as owner; if Init or QueryInterface fails, that Release destroys the
  // channel.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(allocator, channel_id, decoder_kind, observer, scheduler, session)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IVideoRecvChannel, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

namespace {

// The parse-channel counterpart of SessionFactory, with the same requirement on `observer` and a
// null *out on failure.
int32_t ParseFactory(IVideoSessionObj* session, uint32_t identifier, void* observer,
                     IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IVideoParseChannel* channel = nullptr;
  const int32_t r = CreateVideoParseChannel(
      session, identifier, static_cast<IVideoRecvChannelObserver_RealTime*>(observer), &channel);
  *out = channel;
  return r;
}

}  // namespace

// Reads the current table, fills only its empty slots and writes it back, so factories installed
// earlier stay in place and a repeated call changes nothing.
void InstallVideoChannelFactories() {
  VideoChannelFactories f = GetVideoChannelFactories();
  if (!f.create_video_recv) f.create_video_recv = &SessionFactory;
  if (!f.create_video_parse) f.create_video_parse = &ParseFactory;
  SetVideoChannelFactories(&f);
}

}  // namespace Morvia
