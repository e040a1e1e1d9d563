/*
 * Creates and tracks the channels of a video connection, with one session class per channel
 * generation. A creation call checks that the identifier or send slot is free, then runs a factory
 * from a process-wide table; the new channel enters itself in the session through the session's
 * Obj interface. Incoming RTCP runs through the table's parser and back into the session as sink,
 * which finds the channel by source and passes the timing on. CVideoSession2 also remembers those
 * sender reports, and SendReports turns them into the timing fields of outgoing ones.
 * SetVideoChannelFactories must run first, since an empty table makes channel creation fail.
 */
#include "engine/core/video_session.h"

#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_utils.h"
#include "engine/core/shared_registry.h"
#include "engine/core/task_worker.h"

namespace Morvia {
namespace {

std::mutex g_video_factories_lock;
VideoChannelFactories g_video_factories;

// Returns a copy, so the lock is free again before a factory, parser or builder runs. Those may
// call back into this table without deadlocking on the non-recursive mutex.
VideoChannelFactories VideoFactories() {
  std::lock_guard<std::mutex> l(g_video_factories_lock);
  return g_video_factories;
}

// Folds positive success codes into kOk and lets negative errors through unchanged: 1 becomes kOk,
// -5 stays -5.
int32_t VideoNormalise(int32_t r) { return r >= 0 ? kOk : r; }

// The shared time schedule and frame allocator, held for the length of a creation call.
class VideoScheduleUse {
 public:
  VideoScheduleUse() : slot_(SharedResourceRegistry::Instance().AcquireTimeSchedule()) {}
  // Runs on every way out of a creation call, including the early error returns, and gives back
  // only a slot that was really acquired.
  ~VideoScheduleUse() {
    if (slot_) SharedResourceRegistry::Instance().ReleaseTimeSchedule(slot_);
  }
  // Null covers two cases, no slot and a slot that holds nothing, so callers need a single test.
  ITimeSchedule* Get() const { return slot_ ? *slot_ : nullptr; }

 private:
  ITimeSchedule** slot_;
};

// The caller's allocator, or the shared one while the call lasts.
class AllocatorUse {
 public:
  explicit AllocatorUse(IVideoFrameAllocator* given) : given_(given) {
    // The shared allocator is acquired only when the caller gave none. With a given one slot_
    // stays null, so the destructor releases nothing and the caller's allocator is left alone.
    if (!given_) slot_ = SharedResourceRegistry::Instance().AcquireFrameAllocator();
  }
  ~AllocatorUse() {
    if (slot_) SharedResourceRegistry::Instance().ReleaseFrameAllocator(slot_);
  }
  IVideoFrameAllocator* Get() const { return given_ ? given_ : (slot_ ? *slot_ : nullptr); }

 private:
  IVideoFrameAllocator* given_;
  IVideoFrameAllocator** slot_ = nullptr;
};

// RTCP callbacks that concern nobody.
class RtcpSinkBase : public ISessionRtcpSink {
 public:
  void OnReceiverReport(uint32_t, const uint8_t*, uint32_t) override {}
  void OnSourceDescription(const uint8_t*, uint32_t) override {}
  void OnBye(uint32_t) override {}
  void OnApplication(uint32_t, const uint8_t*, uint32_t) override {}
  void OnGenericNack(uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
  void OnTransportFeedback(uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
  void OnPictureLoss(uint32_t, uint32_t) override {}
  void OnFullIntraRequest(uint32_t, uint32_t) override {}

 protected:
  // Protected and non-virtual: nobody can delete a session through its sink interface.
  ~RtcpSinkBase() = default;
};

class CVideoSession final : public CWdNUnknown,
                            public IVideoSession,
                            public RtcpSinkBase,
                            public IVideoSessionObj {
 public:
  explicit CVideoSession(IRtpTransport* transport) : transport_(transport) {}

  // Both pointers are tested before iid is read; a null one, like any other interface, falls
  // through to the base class. The cast matters because the class has several bases, and the
  // caller must get the address of the IVideoSession part.
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoSession)
      return WdNGetInterface(static_cast<IVideoSession*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  // IVideoSession
  int32_t CreateRecvChannel(uint32_t identifier, uint32_t decoder_kind, void* observer,
                            IVideoFrameAllocator* allocator, IWdNUnknown** out) override {
    // Held across the factory call, so the identifier check and the channel's own registration
    // form one step. Otherwise two threads could both find the same identifier free.
    CAutoLock lock(map_lock_);
    if (Registered(identifier)) return kErrFail;
    // The worker must exist before the factory runs, so that a channel finds the slot from
    // GetTaskWorkerSlot filled. If a later step fails the worker stays and serves the next
    // creation.
    int32_t r = EnsureWorker();
    if (r != kOk) return r;
    // The session's hold on the schedule and on the shared allocator ends when this call returns,
    // so a channel cannot rely on it afterwards.
    VideoScheduleUse schedule;
    if (!schedule.Get()) return kErrFail;
    AllocatorUse frames(allocator);
    if (!frames.Get()) return kErrFail;
    VideoChannelFactories f = VideoFactories();
    if (!f.create_video_recv) return kErrFail;
    return VideoNormalise(f.create_video_recv(identifier, decoder_kind, observer, schedule.Get(),
                                         frames.Get(), this, out));
  }
  int32_t CreateSendChannel(uint32_t v0, uint32_t v1, uint32_t v2, IWdNUnknown** out) override {
    CAutoLock lock(session_lock_);
    // One send channel at a time. The session does not set send_owner_ here; the slot counts as
    // taken once SetSendOwner has run and until ClearSendOwner.
    if (send_owner_) return kErrFail;
    VideoChannelFactories f = VideoFactories();
    if (!f.create_video_send) return kErrFail;
    return VideoNormalise(f.create_video_send(v0, v1, v2, this, out));
  }
  // Same order as CreateRecvChannel, but a parse channel gets neither schedule nor allocator.
  int32_t CreateParseChannel(uint32_t identifier, void* observer, IWdNUnknown** out) override {
    CAutoLock lock(map_lock_);
    if (Registered(identifier)) return kErrFail;
    int32_t r = EnsureWorker();
    if (r != kOk) return r;
    VideoChannelFactories f = VideoFactories();
    if (!f.create_video_parse) return kErrFail;
    return VideoNormalise(f.create_video_parse(this, identifier, observer, out));
  }
  // Passes this as the sink and takes no lock itself; the callbacks lock what they touch. Empty
  // input, a missing parser and the parser's own result all end in kOk.
  int32_t ProcessRtcp(const uint8_t* data, uint32_t length) override {
    VideoChannelFactories f = VideoFactories();
    if (f.rtcp_parse_compound && data && length) f.rtcp_parse_compound(data, length, this);
    return kOk;
  }

  // IVideoSessionObj
  void SetSendOwner(void* value) override {
    CAutoLock lock(session_lock_);
    send_owner_ = value;
  }
  void ClearSendOwner() override {
    CAutoLock lock(session_lock_);
    send_owner_ = nullptr;
  }
  void SetRecvChannelEntry(uint32_t identifier, IVideoSessionChannel* channel) override {
    CAutoLock lock(map_lock_);
    // Stores a bare pointer without taking a reference, so a channel must remove its entry before
    // it dies. A second call for the same identifier replaces the first.
    recv_[identifier] = channel;
  }
  void RemoveRecvChannelEntry(uint32_t identifier) override {
    CAutoLock lock(map_lock_);
    recv_.erase(identifier);
  }
  void SetParseChannelEntry(uint32_t identifier, IVideoSessionChannel* channel) override {
    CAutoLock lock(map_lock_);
    parse_[identifier] = channel;
  }
  void RemoveParseChannelEntry(uint32_t identifier) override {
    CAutoLock lock(map_lock_);
    parse_.erase(identifier);
  }
  void SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override {
    // Read without a lock, since transport_ changes only in the constructor and destructor.
    // Without a transport the packet is dropped silently.
    if (transport_) transport_->SendRtp(channel, data, length);
  }
  void SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length) override {
    if (transport_) transport_->SendRtcp(channel, data, length, 1, 0);
  }
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  // Gives out the address of the member rather than its value, so the holder sees a worker created
  // later. The address is good only while the session lives.
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }

  // Sender reports go to the receive and the parse channel of their source.
  void OnSenderReport(uint32_t ssrc, const RtcpSenderRecord* record, const uint8_t*,
                      uint32_t) override {
    if (!record) return;
    CAutoLock lock(map_lock_);
    // Both maps are searched with the report's source, so the identifier given at creation has to
    // be the SSRC of the incoming stream.
    for (auto* map : {&recv_, &parse_}) {
      auto it = map->find(ssrc);
      if (it != map->end() && it->second) {
        // Called under map_lock_, so a channel removing itself on another thread waits until this
        // call is over.
        it->second->UpdatePlayout(record->ntp_fraction, record->ntp_seconds, record->rtp_time);
      }
    }
  }

 private:
  // Taking and dropping each lock waits for a thread still inside a locked section before the
  // members go away.
  ~CVideoSession() override {
    { CAutoLock lock(session_lock_); }
    { CAutoLock lock(map_lock_); }
    if (ITaskWorker* w = worker_) {
      // Cleared before Release, so anything that reads the worker slot during the release finds
      // null.
      worker_ = nullptr;
      w->Release();
    }
    transport_ = nullptr;
  }
  // Under map_lock_: an identifier is taken when either map holds it.
  bool Registered(uint32_t identifier) const {
    return recv_.count(identifier) != 0 || parse_.count(identifier) != 0;
  }
  // Both callers hold map_lock_, which keeps two threads from each creating a worker.
  int32_t EnsureWorker() { return worker_ ? kOk : CreateTaskWorker(&worker_); }

  PoolHolder pool_{0};
  ITaskWorker* worker_ = nullptr;  // created on the first receive or parse channel
  // Not reference-counted here: the transport has to outlive the session.
  IRtpTransport* transport_;
  void* send_owner_ = nullptr;  // guarded by session_lock_
  CCritSec session_lock_;
  std::map<uint32_t, IVideoSessionChannel*> parse_;  // guarded by map_lock_
  std::map<uint32_t, IVideoSessionChannel*> recv_;   // guarded by map_lock_
  CCritSec map_lock_;
};

// Unlike CVideoSession it has one receive map, no task worker or buffer pool, and reads *out
// itself after creation to set the new channel's clock.
class CVideoSession2 final : public CWdNUnknown,
                             public IVideoSession2,
                             public RtcpSinkBase,
                             public IVideoSession2Obj {
 public:
  explicit CVideoSession2(IRtpTransport* transport) : transport_(transport) {}

  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoSession2)
      return WdNGetInterface(static_cast<IVideoSession2*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  // IVideoSession2
  int32_t CreateRecvChannel2(uint32_t identifier, const VideoRecvChannel2Params* params,
                             IVideoFrameAllocator* allocator, IVideoRecvChannel2** out) override {
    // Tested up front because *out is read after the factory succeeds.
    if (!out) return kErrInvalidArg;
    CAutoLock lock(map_lock_);
    if (recv_.count(identifier)) return kErrFail;
    VideoScheduleUse schedule;
    if (!schedule.Get()) return kErrFail;
    AllocatorUse frames(allocator);
    if (!frames.Get()) return kErrFail;
    VideoChannelFactories f = VideoFactories();
    if (!f.create_video_recv2) return kErrFail;
    // Stands in for null params with the struct's defaults, such as codec_type 0 for H.264. It
    // lives only until this call returns, so a channel must copy what it keeps.
    const VideoRecvChannel2Params none;
    int32_t r = f.create_video_recv2(identifier, params ? params : &none, schedule.Get(),
                                     frames.Get(), this, out);
    if (r < 0) return r;
    if (*out) {
      // One clock reading is split into two words, so both halves belong to the same moment. For
      // 0x0000000A80000000 the low word is 0x80000000 and the high word 10, which is 10.5 seconds.
      const uint64_t ntp = NtpNow();
      (*out)->SetAudioReference(uint32_t(ntp), uint32_t(ntp >> 32));
    }
    return kOk;
  }
  int32_t CreateSendChannel2(uint32_t v0, uint32_t v1, uint32_t kind, uint32_t value,
                             IVideoSendChannel2** out) override {
    if (!out) return kErrInvalidArg;
    CAutoLock lock(session_lock_);
    // The range test protects the index into the two-entry factory array: kind 2 is refused before
    // the array is read.
    if (send_ || kind > kVideoSend2H263) return kErrFail;
    VideoChannelFactories f = VideoFactories();
    if (!f.create_video_send2[kind]) return kErrFail;
    int32_t r = f.create_video_send2[kind](v0, v1, value, this, out);
    if (r < 0) return r;
    if (*out) (*out)->SetNtpReference(NtpNow());
    return kOk;
  }
  int32_t ProcessRtcp(const uint8_t* data, uint32_t length) override {
    VideoChannelFactories f = VideoFactories();
    if (f.rtcp_parse_compound && data && length) f.rtcp_parse_compound(data, length, this);
    return kOk;
  }

  // IVideoSession2Obj
  void SetSendChannel(IVideoSendChannel2Obj* channel) override {
    CAutoLock lock(session_lock_);
    send_ = channel;
  }
  void AddRecvEntry(uint32_t identifier, IVideoRecvChannel2Obj* channel) override {
    CAutoLock lock(map_lock_);
    // Puts in a fresh entry, so sender-report history left under the same identifier is dropped
    // and seen starts false.
    recv_[identifier] = RecvEntry{channel};
  }
  void ClearSendChannel() override {
    CAutoLock lock(session_lock_);
    send_ = nullptr;
  }
  void RemoveRecvEntry(uint32_t identifier) override {
    CAutoLock lock(map_lock_);
    recv_.erase(identifier);
  }
  void SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override {
    if (transport_) transport_->SendRtp(channel, data, length);
  }
  void SendReports() override;

  // RTCP: sender reports give the channel its clock reference and are remembered for the
  // reception reports; feedback on our stream asks the send channel for a key picture.
  void OnSenderReport(uint32_t ssrc, const RtcpSenderRecord* record, const uint8_t*,
                      uint32_t) override {
    if (!record) return;
    CAutoLock lock(map_lock_);
    // Uses find rather than the index operator, so a report from an unknown source does not create
    // an entry.
    auto it = recv_.find(ssrc);
    if (it == recv_.end()) return;
    RecvEntry& e = it->second;
    e.seen = true;
    // The cast widens the seconds before the shift; a 32-bit value cannot be shifted by 32.
    // Seconds 1 with fraction 0x80000000 give 0x180000000.
    e.ntp = uint64_t(record->ntp_seconds) << 32 | record->ntp_fraction;
    // Taken from the same clock as now in SendReports, which subtracts the two to get the delay.
    e.arrival_ms = timeGetTime();
    if (e.channel)
      e.channel->SetRtpReference(record->ntp_fraction, record->ntp_seconds, record->rtp_time);
  }
  // A lost-packet notice is answered with a key picture, not a retransmission, and whatever source
  // it names is not compared.
  void OnGenericNack(uint32_t, uint32_t, const uint8_t*, uint32_t) override {
    AskKeyFrame(nullptr);
  }
  void OnPictureLoss(uint32_t, uint32_t media) override { AskKeyFrame(&media); }
  void OnFullIntraRequest(uint32_t, uint32_t media) override { AskKeyFrame(&media); }

 private:
  struct RecvEntry {
    IVideoRecvChannel2Obj* channel = nullptr;
    uint64_t ntp = 0;         // NTP time of the last sender report
    uint32_t arrival_ms = 0;  // engine tick when it arrived
    // Tells "no sender report yet" apart from a report whose time happens to be 0.
    bool seen = false;
  };

  ~CVideoSession2() override {
    { CAutoLock lock(session_lock_); }
    { CAutoLock lock(map_lock_); }
    transport_ = nullptr;
    send_ = nullptr;
  }
  // source null: any feedback; else only feedback naming the send channel's source.
  void AskKeyFrame(const uint32_t* source) {
    // Held during the calls on send_, so ClearSendChannel on another thread waits and the pointer
    // stays valid.
    CAutoLock lock(session_lock_);
    if (!send_) return;
    // With a send channel of id 5, a picture loss naming source 7 is ignored.
    if (source && send_->GetChannelId() != *source) return;
    send_->RequestKeyFrame();
  }

  IRtpTransport* transport_;
  IVideoSendChannel2Obj* send_ = nullptr;  // guarded by session_lock_
  CCritSec session_lock_;
  std::map<uint32_t, RecvEntry> recv_;  // guarded by map_lock_
  CCritSec map_lock_;
  CCritSec report_lock_;
  uint32_t last_report_ms_ = 0;  // guarded by report_lock_
  // Starts true so that the first report skips the interval test; only a completed report clears
  // it.
  bool report_due_ = true;       // guarded by report_lock_
};

// Works in three stages: collect the sender information and the blocks, ask the builder for the
// length, then build and send. The report lock is held throughout, so concurrent callers cannot
// both pass the interval test. The session and map locks are taken one after the other, and both
// are free again before building and sending.
void CVideoSession2::SendReports() {
  CAutoLock report(report_lock_);
  const uint32_t now = timeGetTime();
  // Unsigned subtraction stays right when the tick wraps: from 0xFFFFF000 to 0x00002000 gives
  // 12288 ms, so a report goes out. At exactly 10000 ms the call still returns.
  if (!report_due_ && uint32_t(now - last_report_ms_) <= kReportIntervalMs) return;

  uint32_t ssrc = 0;
  VideoSenderInfo info;
  bool has_info = false;
  {
    CAutoLock lock(session_lock_);
    if (send_) {
      // The id is taken even when GetSenderReport says no, so a plain receiver report carries it
      // too. Without a send channel ssrc stays 0.
      ssrc = send_->GetChannelId();
      has_info = send_->GetSenderReport(&info);
    }
  }
  VideoReportBlock blocks[kMaxReportBlocks];
  int count = 0;
  {
    CAutoLock lock(map_lock_);
    for (auto& [id, e] : recv_) {
      if (count == kMaxReportBlocks) break;
      VideoReportBlock b;
      // A channel that declines uses up no place in the array, as count grows only after a filled
      // block.
      if (!e.channel || !e.channel->GetReportBlock(&b)) continue;
      if (e.seen) {
        // For an NTP time of 0x0000000A80000000 last_sr is 0x000A8000. A report that arrived 1500
        // ms before now gives a delay of 98304, which is 1.5 times 65536.
        b.last_sr = NtpMiddle32(e.ntp);
        b.delay_since_last_sr = MillisecondsToDlsr(uint32_t(now - e.arrival_ms));
      } else {
        // RFC 3550 wants zero in both fields when no sender report has arrived. They are set here
        // because GetReportBlock was handed the whole block and may have written them.
        b.last_sr = 0;
        b.delay_since_last_sr = 0;
      }
      blocks[count++] = b;
    }
  }
  // Returns without touching the timing fields, so the next call tries again at once. The same
  // holds for the builder failures below.
  if (!has_info && count == 0) return;

  VideoChannelFactories f = VideoFactories();
  size_t size = 0;
  // The sizing pass, with a null buffer. Sender information selects a sender report, even with no
  // blocks; otherwise a receiver report carries the blocks. A missing builder counts as not
  // sizable.
  const bool sizable = has_info
                           ? f.build_sr && f.build_sr(ssrc, info, blocks, count, nullptr, 0, &size)
                           : f.build_rr && f.build_rr(ssrc, blocks, count, nullptr, 0, &size);
  if (!sizable || size == 0) return;
  std::vector<uint8_t> buffer(size);
  size_t written = 0;
  // The builder pointer needs no second test, because f is a local copy that a concurrent
  // SetVideoChannelFactories cannot change.
  const bool built = has_info ? f.build_sr(ssrc, info, blocks, count, buffer.data(), size, &written)
                              : f.build_rr(ssrc, blocks, count, buffer.data(), size, &written);
  // The builder may write less than it announced, and just the written bytes are sent; a length
  // beyond the buffer is refused.
  if (!built || written == 0 || written > size) return;
  if (transport_) transport_->SendRtcp(ssrc, buffer.data(), uint32_t(written), 1, 0);
  // The interval counts from the time read on entry. It is also restarted when there is no
  // transport to send through.
  last_report_ms_ = now;
  report_due_ = false;
}

template <class Session, class Iface>
int32_t CreateVideoSessionOf(IRtpTransport* transport, const WdNIID& iid, Iface** out) {
  if (!out) return kErrInvalidArg;
  auto* s = new (std::nothrow) Session(transport);
  if (!s) return kErrOutOfMemory;
  // This temporary reference keeps the session alive through QueryInterface. After the Release
  // below it lives on the reference handed to the caller, or is destroyed if QueryInterface gave
  // none.
  s->CWdNUnknown::AddRef();
  int32_t r = s->QueryInterface(&iid, reinterpret_cast<void**>(out));
  s->CWdNUnknown::Release();
  return r;
}

}  // namespace

void SetVideoChannelFactories(const VideoChannelFactories* factories) {
  // Replaces the whole table at once. A creation call already under way finishes with the copy it
  // took.
  std::lock_guard<std::mutex> l(g_video_factories_lock);
  g_video_factories = factories ? *factories : VideoChannelFactories{};
}

VideoChannelFactories GetVideoChannelFactories() { return VideoFactories(); }

int32_t CreateVideoSession(IRtpTransport* transport, IVideoSession** out) {
  if (!out) return kErrInvalidArg;
  auto* s = new (std::nothrow) CVideoSession(transport);
  if (!s) return kErrOutOfMemory;
  s->CWdNUnknown::AddRef();
  // Checked before the session is handed out, so a caller never receives one without a buffer
  // pool. The Release here drops the sole reference.
  if (!s->GetBufferPool()) {
    s->CWdNUnknown::Release();
    return kErrOutOfMemory;
  }
  int32_t r = s->QueryInterface(&IID_IVideoSession, reinterpret_cast<void**>(out));
  s->CWdNUnknown::Release();
  return r;
}

int32_t CreateVideoSession2(IRtpTransport* transport, IVideoSession2** out) {
  // The second-generation session has no pool to check, so the shared template is enough.
  return CreateVideoSessionOf<CVideoSession2>(transport, IID_IVideoSession2, out);
}

}  // namespace Morvia
