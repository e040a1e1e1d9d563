/*
 * Receives one RTP video stream, rebuilds its frames, decodes them and hands each picture to the
 * connected input at its playout time. A packet is copied in ReceiveRtpPacket, grouped into frames
 * by UnpackLoop, then decoded, paced and delivered by DecodeLoop, with a bounded queue before each
 * thread. A loss travels down the same path as a queue entry without buffers, so the decoder
 * learns of it in stream order. Init registers with the session only once both threads run, and
 * Stop joins both threads before it frees anything they use. The end of the code creates channels
 * and plugs them into the session factory table.
 */
#include "engine/channels/video/video_recv_channel2.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/channels/ds/video_decoder2.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/video_session_rtcp.h"
#include "engine/channels/video/rtp_reception_stats.h"
#include "engine/channels/video/video_decoder2_h263.h"
#include "engine/channels/video/video_key_picture.h"
#include "engine/channels/video/video_unpacker.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"

namespace Morvia {
namespace {

constexpr uint32_t kKeyRequestGap = 500;  // ms between key-frame requests
// Queues fed from the network are bounded. Past kMaxIncoming a packet is dropped (the
// reassembler sees a loss); past kMaxQueuedFrames the new frames become one lost frame, so the
// decoder waits for the next key frame.
constexpr size_t kMaxIncoming = 8192;
constexpr size_t kMaxQueuedFrames = 300;
// A sender clock far ahead of ours must not hold frames back for long.
constexpr uint64_t kMaxMappedDelay = 3000;
// Indexed by the number of frames still queued behind the current one: the longer the queue, the
// more the frame spacing shrinks, so a backlog drains. For frames 40 ms apart, depth 0 gives 36
// ms, depth 5 gives 24 ms and depth 9 gives 8 ms; from depth 10 on, ComputePlayout uses no
// spacing.
constexpr float kPacingFactors[10] = {0.9f, 0.85f, 0.8f, 0.75f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f};

// A queued packet. The queue owns one reference to the buffer, given back by UnpackLoop, or by
// Stop for packets never unpacked.
struct Recv2TimedBuffer {
  uint32_t tick = 0;
  CSimpleBuffer* buffer = nullptr;
};

// One frame waiting for the decoder; no buffers for a lost frame.
struct VideoDecodeEntry {
  uint32_t timestamp = 0;
  // Stays 0 for a lost frame, so adding and subtracting it keeps frame_queue_bytes_ balanced.
  uint32_t length = 0;
  std::vector<CSimpleBuffer*> buffers;
};

// NTP time is 32.32 fixed point: whole seconds in the high half, a binary fraction in the low
// half. 2.5 s is 0x0000000280000000, which gives 2000 + (0x80000000 * 1000 >> 32) = 2500. The
// fraction's product stays below 2^42, so it cannot overflow.
uint64_t NtpToMs(uint64_t ntp) {
  return (ntp >> 32) * 1000 + (((ntp & 0xFFFFFFFFull) * 1000) >> 32);
}

// Each lock guards its own group of members, and no method takes one of them while holding
// another; keep it so, since the caller, the session, the timer and both threads enter from
// different sides.
class CVideoRecvChannel2 final : public CWdNUnknown,
                                 public IVideoRecvChannel2,
                                 public CVideoOutput,
                                 public IVideoRecvChannel2Obj,
                                 public IDumpInfo {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IVideoRecvChannel2 || *iid == IID_IVideoOutput) {
        return WdNGetInterface(static_cast<IVideoRecvChannel2*>(this), out);
      }
      if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  bool Init(uint32_t channel_id, uint32_t payload_type, bool no_timestamp, uint32_t codec,
            uint32_t decoder_kind, IVideoRecvChannel2Observer_RealTime* observer,
            ITimeSchedule* scheduler, IVideoFrameAllocator* allocator, IVideoSession2Obj* session);

  // IVideoOutput
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

  // IVideoRecvChannel2
  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) override;
  int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) override {
    // Shares the lock with ComputePlayout, so the clock mapping cannot change halfway through a
    // frame's timing. The NTP time is paired with the local clock at this moment, so a late call
    // shifts the mapping by its delay. The high half is widened before the shift because shifting
    // a 32-bit value by 32 is undefined.
    CAutoLock lock(decode_lock_);
    clock_.SetLocalReference(uint64_t(ntp_high) << 32 | ntp_low, timeGetTime());
    return kOk;
  }

  // IVideoRecvChannel2Obj
  bool GetReportBlock(VideoReportBlock* out) override {
    CAutoLock lock(reception_lock_);
    return reception_.MakeReportBlock(channel_id_, out);
  }
  void SetRtpReference(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_timestamp) override {
    CAutoLock lock(decode_lock_);
    clock_.SetRtpReference(uint64_t(ntp_high) << 32 | ntp_low, rtp_timestamp);
  }

  // IDumpInfo: names dumps only; the reassemblers ignore the text, so it goes to the decoder.
  int32_t SetDumpOption(const char* value) override {
    CAutoLock lock(decode_lock_);
    if (decoder_) decoder_->SetText(value);
    return kOk;
  }

 protected:
  // Also runs after a failed Init, so Stop has to cope with null members and threads that never
  // started.
  ~CVideoRecvChannel2() override { Stop(); }

 private:
  void Stop();
  void RequestKeyFrame();
  // The threads get a plain pointer and no reference; a reference held for a thread's lifetime
  // would keep the destructor, and so Stop, from ever running.
  static void UnpackThreadProc(void* self) { static_cast<CVideoRecvChannel2*>(self)->UnpackLoop(); }
  static void DecodeThreadProc(void* self) { static_cast<CVideoRecvChannel2*>(self)->DecodeLoop(); }
  void UnpackLoop();
  void DecodeLoop();
  // Decodes one entry under decode_lock_; a frame (one reference) and its playout timing.
  IVideoFrame* DecodeEntry(const VideoDecodeEntry& entry, uint32_t depth, bool* mapped,
                           uint64_t* frame_time, uint32_t* delay);
  void ComputePlayout(uint32_t timestamp, uint32_t depth, bool* mapped, uint64_t* frame_time,
                      uint32_t* delay);
  // False when the channel stopped during the wait.
  bool WaitPlayout(uint32_t delay);

  // Both the SSRC that incoming packets must carry and the key of this channel's entry in the
  // session.
  uint32_t channel_id_ = 0;
  uint8_t media_pt_ = 0;
  uint32_t codec_ = kVideoCodecH264;
  // Held without a reference and set only when the channel registers, so a non-null value tells
  // Stop there is an entry to remove.
  IVideoSession2Obj* session_ = nullptr;
  ITimeSchedule* scheduler_ = nullptr;         // one reference
  IVideoFrameAllocator* allocator_ = nullptr;  // one reference
  // May be null. No reference is taken, so the observer has to stay valid until Stop has joined
  // both threads.
  IVideoRecvChannel2Observer_RealTime* observer_ = nullptr;
  CTimeScheduleSink frame_timer_sink_;

  // Decode queue.
  CCritSec frame_queue_lock_;
  CCondition frame_ready_;
  CCondition frame_timer_;
  bool decode_stop_ = false;
  std::deque<VideoDecodeEntry> frame_queue_;
  uint32_t frame_queue_bytes_ = 0;
  // Remembers a timer that fires before WaitPlayout starts waiting; the broadcast alone would be
  // missed.
  bool frame_timer_fired_ = false;

  // Incoming packets.
  CCritSec incoming_lock_;
  CCondition incoming_ready_;
  bool unpack_stop_ = false;
  std::deque<Recv2TimedBuffer> incoming_queue_;

  CThread decode_thread_;
  CThread unpack_thread_;

  std::unique_ptr<IVideoUnpacker2> unpacker_;  // the unpack thread's

  // Decoding and timing.
  CCritSec decode_lock_;
  std::unique_ptr<IVideoDecoder2> decoder_;
  RtpClock clock_;
  bool has_previous_ = false;
  uint32_t previous_timestamp_ = 0;
  uint64_t previous_target_ = 0;        // mapped domain, ms
  uint32_t previous_local_target_ = 0;  // local ms
  // Starts true, so a stream joined between key pictures shows nothing until the first one.
  bool awaiting_key_ = true;            // after a loss, until the next key picture

  PoolHolder packet_pool_{0};
  PoolHolder nal_pool_{16};

  // Needed because both the unpack and the decode thread ask for key frames.
  CCritSec key_request_lock_;
  bool key_request_sent_ = false;
  uint32_t last_key_request_ = 0;

  CCritSec reception_lock_;
  RtpReceptionStats reception_;
};

// Does everything that can fail, apart from starting the threads, before taking references, and
// sets all that the threads read before they start. A false return may leave the channel half
// built or with one thread running; the caller then releases it and Stop cleans up.
bool CVideoRecvChannel2::Init(uint32_t channel_id, uint32_t payload_type, bool no_timestamp,
                              uint32_t codec, uint32_t decoder_kind,
                              IVideoRecvChannel2Observer_RealTime* observer,
                              ITimeSchedule* scheduler, IVideoFrameAllocator* allocator,
                              IVideoSession2Obj* session) {
  if (!scheduler || !allocator || !session || payload_type > 127 || !packet_pool_.Get() ||
      !nal_pool_.Get()) {
    return false;
  }
  const int unpack_codec = codec == kVideoCodecH264   ? kVideoUnpackH264
                           : codec == kVideoCodecH263 ? kVideoUnpackH263
                                                      : -1;
  // Codecs other than H.264 and H.263 are refused here, before any object is built.
  if (unpack_codec < 0) return false;
  if (codec == kVideoCodecH264) {
    decoder_.reset(new (std::nothrow) CVideoDecoder2());
  } else {
    decoder_.reset(new (std::nothrow) CVideoDecoder2_H263());
  }
  if (no_timestamp) {
    unpacker_.reset(new (std::nothrow) CVideoUnpacker2_NoTs(unpack_codec));
  } else {
    unpacker_.reset(new (std::nothrow) CVideoUnpacker2(unpack_codec));
  }
  if (!decoder_ || !unpacker_) return false;
  if (!decoder_->Init(int(decoder_kind), nullptr, allocator) || !unpacker_->Init()) return false;
  clock_.Init90k();
  codec_ = codec;
  observer_ = observer;
  {
    CAutoLock lock(reception_lock_);
    reception_.Reset();
  }
  scheduler->AddRef();
  scheduler_ = scheduler;
  allocator->AddRef();
  allocator_ = allocator;
  channel_id_ = channel_id;
  media_pt_ = uint8_t(payload_type);
  key_request_sent_ = false;
  decode_stop_ = unpack_stop_ = false;
  frame_queue_bytes_ = 0;
  frame_timer_fired_ = false;
  // The flag is set under the lock that WaitPlayout waits with, so the wake-up cannot fall between
  // its test and its sleep.
  frame_timer_sink_.Set(
      [](void* self) {
        auto* c = static_cast<CVideoRecvChannel2*>(self);
        CAutoLock lock(c->frame_queue_lock_);
        c->frame_timer_fired_ = true;
        c->frame_timer_.Broadcast();
      },
      this);
  if (!decode_thread_.Start(&DecodeThreadProc, this)) return false;
  if (!unpack_thread_.Start(&UnpackThreadProc, this)) return false;
  // Registration comes last: from AddRecvEntry on, the session may call in through the plain
  // pointer.
  session_ = session;
  session->AddRecvEntry(channel_id_, this);
  return true;
}

// Works in a fixed order: wake both threads, join them, leave the session, then free. UnpackLoop
// uses unpacker_ without a lock, so freeing it before the join would pull it from under a running
// call.
void CVideoRecvChannel2::Stop() {
  {
    CAutoLock lock(frame_queue_lock_);
    decode_stop_ = true;
    frame_ready_.Broadcast();
    frame_timer_.Broadcast();
  }
  {
    CAutoLock lock(incoming_lock_);
    unpack_stop_ = true;
    incoming_ready_.Broadcast();
  }
  decode_thread_.Join();
  unpack_thread_.Join();
  if (session_) {
    session_->RemoveRecvEntry(channel_id_);
    session_ = nullptr;
  }
  {
    CAutoLock lock(frame_queue_lock_);
    // Entries still queued own their buffers, and clearing the deque alone would not give those
    // references back.
    for (VideoDecodeEntry& e : frame_queue_) ReleaseBufferList(e.buffers);
    frame_queue_.clear();
    frame_queue_bytes_ = 0;
    frame_timer_fired_ = false;
  }
  {
    CAutoLock lock(incoming_lock_);
    for (Recv2TimedBuffer& t : incoming_queue_) t.buffer->ReleaseBuffer();
    incoming_queue_.clear();
    if (unpacker_) unpacker_->Uninit();
    unpacker_.reset();
  }
  {
    CAutoLock lock(decode_lock_);
    if (decoder_) decoder_->Uninit();
    decoder_.reset();
    clock_.InitMs();
    has_previous_ = false;
  }
  {
    CAutoLock lock(reception_lock_);
    reception_.Reset();
  }
  channel_id_ = 0;
  media_pt_ = 0;
  observer_ = nullptr;
  if (scheduler_) {
    scheduler_->Release();
    scheduler_ = nullptr;
  }
  if (allocator_) {
    allocator_->Release();
    allocator_ = nullptr;
  }
}

// Returns 1 for a packet that is not valid RTP or belongs to another stream or payload type, an
// error for bad arguments, and kErrOutOfMemory both when no buffer is to be had and when the queue
// is full. The data is copied, so the caller may reuse its memory on return.
int32_t CVideoRecvChannel2::ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) {
  if (!data || length == 0 || length > kVideoRecv2MaxPacket) return kErrInvalidArg;
  if (!rtp_is_valid_packet(length, data) || rtp_get_ssrc(data) != channel_id_ ||
      rtp_get_payload_type(data) != media_pt_) {
    return 1;
  }
  {
    // Counted before queueing, so a packet dropped below for lack of room still counts as received
    // from the network.
    CAutoLock lock(reception_lock_);
    reception_.OnPacket(rtp_get_sequence_number(data), rtp_get_timestamp(data), tick);
  }
  // Called after reception_lock_ is released, because building a report leads back to
  // GetReportBlock, which takes that lock.
  if (session_) session_->SendReports();
  CSimpleBuffer* buffer = packet_pool_->GetBuffer(length);
  if (!buffer) return kErrOutOfMemory;
  std::memcpy(buffer->Data(), data, length);
  buffer->SetUsedLength(length);
  CAutoLock lock(incoming_lock_);
  if (incoming_queue_.size() >= kMaxIncoming) {
    buffer->ReleaseBuffer();
    return kErrOutOfMemory;
  }
  incoming_queue_.push_back({tick, buffer});
  incoming_ready_.Signal();
  return kOk;
}

// The first request goes out at once; later ones are dropped, not postponed, while 500 ms or less
// have passed since the last one sent. The unsigned difference survives the wrap of the
// millisecond clock: from 0xFFFFFF00 to 0x100 is 512 ms, so that request is sent.
void CVideoRecvChannel2::RequestKeyFrame() {
  if (!observer_) return;
  const uint32_t now = timeGetTime();
  {
    CAutoLock lock(key_request_lock_);
    if (key_request_sent_ && now - last_key_request_ <= kKeyRequestGap) return;
    key_request_sent_ = true;
    last_key_request_ = now;
  }
  observer_->RequestKeyFrame();
}

void CVideoRecvChannel2::UnpackLoop() {
  std::deque<Recv2TimedBuffer> packets;
  std::vector<VideoFrameRecord> records;
  for (;;) {
    {
      CAutoLock lock(incoming_lock_);
      while (!unpack_stop_ && incoming_queue_.empty()) incoming_ready_.Wait(incoming_lock_);
      if (unpack_stop_) return;
      // Takes the whole backlog in one step, so ReceiveRtpPacket is not held up while frames are
      // rebuilt.
      packets.swap(incoming_queue_);
    }
    for (const Recv2TimedBuffer& t : packets) unpacker_->InputPacket(t.buffer);
    unpacker_->GetFrames(nal_pool_.Get(), &records);
    // Released only after GetFrames, so the packets stay valid through both unpacker calls.
    for (Recv2TimedBuffer& t : packets) t.buffer->ReleaseBuffer();
    packets.clear();
    if (records.empty()) continue;
    std::vector<VideoDecodeEntry> entries;
    bool lost = false;
    const VideoKeyPictureCodec kind = codec_ == kVideoCodecH264 ? kKeyPictureH264 : kKeyPictureH263;
    // A complete frame gives one entry and an incomplete one gives a lost entry. A complete frame
    // after a gap gives a lost entry, followed by the frame itself if it opens a picture. A
    // complete record without buffers and without a gap gives nothing.
    for (VideoFrameRecord& r : records) {
      VideoDecodeEntry e;
      e.timestamp = r.timestamp;
      if (r.complete && r.after_gap) {
        // Packets were lost before it (whole frames, or its own first slices): the decoder
        // starts again from a key frame, which this one may be when it opens a picture.
        entries.push_back({r.timestamp, 0, {}});
        lost = true;
        if (!StartsPicture(kind, r.buffers)) ReleaseBufferList(r.buffers);
      }
      // The test for empty buffers also skips a frame released just above, so ReleaseBufferList
      // has to leave the list empty.
      if (r.complete && !r.buffers.empty()) {
        e.length = r.length;
        e.buffers.swap(r.buffers);
        entries.push_back(std::move(e));
      } else if (!r.complete) {
        ReleaseBufferList(r.buffers);
        entries.push_back(std::move(e));
        lost = true;
      }
    }
    records.clear();
    {
      CAutoLock lock(frame_queue_lock_);
      for (VideoDecodeEntry& e : entries) {
        if (frame_queue_.size() >= kMaxQueuedFrames) {
          ReleaseBufferList(e.buffers);
          lost = true;
          // Adds a single lost entry for a run of refused frames. With 300 frames queued and 5
          // more arriving, the first adds the marker as entry 301 and the other four find it at
          // the back and add nothing.
          if (!frame_queue_.back().buffers.empty()) frame_queue_.push_back({e.timestamp, 0, {}});
          continue;
        }
        frame_queue_bytes_ += e.length;
        frame_queue_.push_back(std::move(e));
      }
      frame_ready_.Signal();
    }
    // Asked once per batch however many frames were lost, and outside the queue lock because it
    // calls the observer.
    if (lost) RequestKeyFrame();
  }
}

// Runs under decode_lock_, called from DecodeEntry. With both clock references known it aims at
// the sender's time; otherwise it spaces frames by RTP time from the last local play time. Either
// way a frame that is already late gets delay 0.
void CVideoRecvChannel2::ComputePlayout(uint32_t timestamp, uint32_t depth, bool* mapped,
                                        uint64_t* frame_time, uint32_t* delay) {
  const uint32_t now = timeGetTime();
  uint64_t target = 0, mapped_now = 0;
  *mapped = clock_.RtpToLocal(&target, timestamp);
  // Taken before pacing, so the observer hears the sender's time for the frame, not the smoothed
  // play time.
  if (*mapped) *frame_time = target;
  const bool both = *mapped && clock_.UnwrapLocal(&mapped_now, now);
  mapped_now = NtpToMs(mapped_now);
  // Spacing in RTP time, modulo 2^32 of the 90 kHz clock; the first frame has none.
  const uint32_t delta = has_previous_ ? (timestamp - previous_timestamp_) / 90 : 0xFFFFFFFFu;
  const float factor = depth < 10 ? kPacingFactors[depth] : 0.0f;
  // Factors below 1 keep even the 0xFFFFFFFF marker within uint32_t; a factor of 1.0 would round
  // it up to 2^32, and that conversion is undefined.
  const uint32_t spacing = uint32_t(float(delta) * factor);
  *delay = 0;
  if (both) {
    // Unsigned, so this holds only when the last play time lies 0 to 199 ms back. With previous
    // 10000, spacing 36, target 10030 and now 10005, the target becomes 10036 and the delay 31 ms.
    if (delta < 200 && mapped_now - previous_target_ < 200) {
      target = std::max(target, previous_target_ + spacing);
    }
    if (target > mapped_now && target - mapped_now <= kMaxMappedDelay) {
      *delay = uint32_t(target - mapped_now);
      previous_target_ = target;
    } else {
      // Late, or too far ahead to be believed: the frame plays now, and the next one is spaced
      // from now.
      previous_target_ = mapped_now;
    }
  } else if (delta < 300 && int32_t(now - previous_local_target_) < 300) {
    const uint32_t t = previous_local_target_ + spacing;
    // With previous 5000 and spacing 36, a frame at 5010 waits 26 ms and one at 5050 plays at
    // once. The signed difference keeps the order right when the local clock wraps.
    const uint32_t later = int32_t(t - now) > 0 ? t : now;
    *delay = later - now;
    previous_local_target_ = later;
  } else {
    previous_local_target_ = now;
  }
  has_previous_ = true;
  previous_timestamp_ = timestamp;
}

// Returns null for a lost entry, for a frame skipped while awaiting a key picture, and when
// decoding fails or yields no picture. The timing outputs are then left untouched, so the caller
// has to initialise them.
IVideoFrame* CVideoRecvChannel2::DecodeEntry(const VideoDecodeEntry& entry, uint32_t depth,
                                             bool* mapped, uint64_t* frame_time, uint32_t* delay) {
  CAutoLock lock(decode_lock_);
  if (entry.buffers.empty()) {
    decoder_->Flush();
    awaiting_key_ = true;
    return nullptr;
  }
  if (awaiting_key_) {
    // Skipped frames never reach the decoder, and no request is made here; that belongs to the
    // loss or decoder error that set the flag.
    if (!IsKeyPicture(codec_ == kVideoCodecH264 ? kKeyPictureH264 : kKeyPictureH263,
                      entry.buffers)) {
      return nullptr;
    }
    awaiting_key_ = false;
  }
  VideoFrameRecord record;
  record.timestamp = entry.timestamp;
  record.length = entry.length;
  record.buffers = entry.buffers;  // borrowed: the entry keeps the references
  record.complete = true;
  IVideoFrame* frame = nullptr;
  uint8_t need_key = 0;
  const bool ok = decoder_->Decode(record, &frame, &need_key);
  record.buffers.clear();
  if (!ok || !frame) {
    if (need_key) {
      awaiting_key_ = true;
      // The lock is dropped first, so a slow observer cannot block SetAudioReference or
      // SetRtpReference.
      lock.Leave();
      RequestKeyFrame();
    }
    return nullptr;
  }
  frame->SetFlags(0);
  ComputePlayout(entry.timestamp, depth, mapped, frame_time, delay);
  return frame;
}

bool CVideoRecvChannel2::WaitPlayout(uint32_t delay) {
  TimerHandle handle = 0;
  // Without a timer the frame is shown early rather than thrown away.
  if (scheduler_->SetTimer(delay, false, &frame_timer_sink_, &handle) < 0) return true;
  bool stopped;
  {
    CAutoLock lock(frame_queue_lock_);
    while (!frame_timer_fired_ && !decode_stop_) frame_timer_.Wait(frame_queue_lock_);
    stopped = decode_stop_;
    // Cleared for the next frame, whose wait would otherwise end at once.
    frame_timer_fired_ = false;
  }
  // Called outside frame_queue_lock_: the timer callback takes that lock, so a KillTimer that
  // waits for a running callback could not finish while it was held.
  scheduler_->KillTimer(handle);
  return !stopped;
}

void CVideoRecvChannel2::DecodeLoop() {
  for (;;) {
    VideoDecodeEntry entry;
    uint32_t depth;
    {
      CAutoLock lock(frame_queue_lock_);
      while (!decode_stop_ && frame_queue_.empty()) frame_ready_.Wait(frame_queue_lock_);
      if (decode_stop_) return;
      entry = std::move(frame_queue_.front());
      frame_queue_.pop_front();
      frame_queue_bytes_ -= entry.length;
      // Counted after the pop, so a frame with nothing behind it gets depth 0 and the widest
      // spacing.
      depth = uint32_t(frame_queue_.size());
    }
    // An observer or the delivery may drop the channel's last reference: the call-outs run held
    // (RunHeld), the playout wait does not.
    bool mapped = false;
    uint64_t frame_time = 0;
    uint32_t delay = 0;
    IVideoFrame* frame = DecodeEntry(entry, depth, &mapped, &frame_time, &delay);
    // Given back before the playout wait, so compressed data is not held while a finished picture
    // waits.
    ReleaseBufferList(entry.buffers);
    if (!frame) continue;
    if (delay != 0 && !WaitPlayout(delay)) {
      frame->Release();
      return;
    }
    const bool still = RunHeld([&] {
      // The frame time is reported just before its picture, and only when the clock mapping
      // produced one.
      if (observer_ && mapped) observer_->OnFrameTime(frame_time);
      CVideoOutput::Deliver(frame, timeGetTime(), nullptr);
    });
    // Touches only the local frame: once RunHeld returns false the channel may be gone, so no
    // member may be used from here on.
    frame->Release();
    if (!still) return;
  }
}

}  // namespace

int32_t CreateVideoRecvChannel2(uint32_t channel_id, uint32_t payload_type, bool no_timestamp,
                                uint32_t codec, uint32_t decoder_kind,
                                IVideoRecvChannel2Observer_RealTime* observer,
                                ITimeSchedule* scheduler, IVideoFrameAllocator* allocator,
                                IVideoSession2Obj* session, IVideoRecvChannel2** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CVideoRecvChannel2();
  if (!channel) return kErrOutOfMemory;
  // A temporary reference covers Init and QueryInterface. On success the caller's reference
  // outlives the final Release; on failure that Release destroys the channel and runs Stop.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(channel_id, payload_type, no_timestamp, codec, decoder_kind, observer,
                     scheduler, allocator, session)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IVideoRecvChannel2, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

namespace {
// Adapts the session's parameter block to CreateVideoRecvChannel2. The observer cast is unchecked,
// so the block must carry an IVideoRecvChannel2Observer_RealTime or null.
int32_t SessionFactory(uint32_t identifier, const VideoRecvChannel2Params* params,
                       ITimeSchedule* schedule, IVideoFrameAllocator* allocator,
                       IVideoSession2Obj* session, IVideoRecvChannel2** out) {
  if (!params) return kErrInvalidArg;
  return CreateVideoRecvChannel2(
      identifier, params->payload_type, params->no_timestamp != 0, params->codec_type,
      params->decoder_kind, static_cast<IVideoRecvChannel2Observer_RealTime*>(params->observer),
      schedule, allocator, session, out);
}
}  // namespace

// Fills only the empty slots, so factories installed earlier win and a second call changes
// nothing.
void InstallVideoChannel2Factories() {
  VideoChannelFactories f = GetVideoChannelFactories();
  if (!f.create_video_recv2) f.create_video_recv2 = &SessionFactory;
  if (!f.rtcp_parse_compound || !f.build_sr || !f.build_rr) {
    // Filled as a scratch table, so only the three RTCP functions are copied and other slots of f
    // stay as they were.
    VideoChannelFactories rtcp;
    FillVideoSessionRtcp(&rtcp);
    if (!f.rtcp_parse_compound) f.rtcp_parse_compound = rtcp.rtcp_parse_compound;
    if (!f.build_sr) f.build_sr = rtcp.build_sr;
    if (!f.build_rr) f.build_rr = rtcp.build_rr;
  }
  SetVideoChannelFactories(&f);
}

}  // namespace Morvia
