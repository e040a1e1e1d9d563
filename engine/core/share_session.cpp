/*
 * Creates media channels on behalf of a connection and passes sender-report timing to them. A
 * creation call takes a lock, refuses a conflicting request, prepares the services that channel
 * kind needs and calls a factory from a process-wide table. The factory receives the session
 * itself, through which the new channel registers, sends packets and reaches the pool and worker.
 * Incoming RTCP goes through the installed parser, which calls back into the session, and the
 * session looks up the channel by source identifier. Both session classes differ only in the
 * channels they can create.
 */
#include "engine/core/share_session.h"

#include <mutex>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/shared_registry.h"
#include "engine/core/task_worker.h"

namespace Morvia {
namespace {

std::mutex g_factories_lock;
ShareChannelFactories g_factories;

// Returns a copy, so the table lock is already free when a factory runs, and replacing the table
// does not disturb a call in progress.
ShareChannelFactories Factories() {
  std::lock_guard<std::mutex> l(g_factories_lock);
  return g_factories;
}

// The shared time schedule, held for the length of a creation call.
class ScheduleUse {
 public:
  ScheduleUse() : slot_(SharedResourceRegistry::Instance().AcquireTimeSchedule()) {}
  ~ScheduleUse() {
    // A null slot means the acquisition gave nothing, so there is no use to give back.
    if (slot_) SharedResourceRegistry::Instance().ReleaseTimeSchedule(slot_);
  }
  ITimeSchedule* Get() const { return slot_ ? *slot_ : nullptr; }

 private:
  ITimeSchedule** slot_;
};

// Folds every non-negative factory result into kOk: 1 becomes kOk, while a negative error passes
// through unchanged.
int32_t Normalise(int32_t r) { return r >= 0 ? kOk : r; }

// What both sessions share: services for the channels, the channel map and RTCP routing.
class CShareSessionBase : public CWdNUnknown, public ISessionRtcpSink, public IDSSessionObj {
 public:
  explicit CShareSessionBase(IRtpTransport* transport) : transport_(transport) {}

  // IDSSessionObj
  void SetSendOwner(void* value) override {
    CAutoLock lock(session_lock_);
    // The value is never dereferenced here; being non-null is what makes the send-creation calls
    // refuse another sender.
    send_owner_ = value;
  }
  void SetChannelEntry(uint32_t identifier, ISessionChannel* channel) override {
    CAutoLock lock(map_lock_);
    // Replaces an existing entry and stores a plain pointer without a reference. The channel must
    // remove its entry before it is destroyed, or the next sender report would call a dead object.
    channels_[identifier] = channel;
  }
  void ClearSendOwner() override {
    CAutoLock lock(session_lock_);
    send_owner_ = nullptr;
  }
  void RemoveChannelEntry(uint32_t identifier) override {
    CAutoLock lock(map_lock_);
    // Removing an unknown identifier does nothing. Because reports are delivered under the same
    // lock, a removal from another thread waits for a delivery in progress, and none reaches the
    // channel afterwards.
    channels_.erase(identifier);
  }
  void SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override {
    // Without a transport the packet is dropped silently; a send error is not passed back to the
    // channel either.
    if (transport_) transport_->SendRtp(channel, data, length);
  }
  void SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length) override {
    if (transport_) transport_->SendRtcp(channel, data, length, 1, 0);
  }
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  // Hands out the address of the member, not the worker. The slot can hold null: receive and parse
  // creation fill it, send creation does not.
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }

  // ISessionRtcpSink: only sender reports concern the channels.
  void OnSenderReport(uint32_t ssrc, const RtcpSenderRecord* record, const uint8_t*,
                      uint32_t) override {
    if (!record) return;
    // Held during the channel's callback too, so that another thread cannot remove the channel
    // between lookup and call.
    CAutoLock lock(map_lock_);
    auto it = channels_.find(ssrc);
    // The report's source identifier is the key the channel registered under; reports for unknown
    // sources are ignored.
    if (it != channels_.end() && it->second) {
      it->second->OnSenderReport(record->ntp_fraction, record->ntp_seconds, record->rtp_time);
    }
  }
  void OnReceiverReport(uint32_t, const uint8_t*, uint32_t) override {}
  void OnSourceDescription(const uint8_t*, uint32_t) override {}
  void OnBye(uint32_t) override {}
  void OnApplication(uint32_t, const uint8_t*, uint32_t) override {}
  void OnGenericNack(uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
  void OnTransportFeedback(uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
  void OnPictureLoss(uint32_t, uint32_t) override {}
  void OnFullIntraRequest(uint32_t, uint32_t) override {}

 protected:
  ~CShareSessionBase() override {
    // No operation may still be running.
    { CAutoLock lock(session_lock_); }
    { CAutoLock lock(map_lock_); }
    // The slot is cleared before the release, and the pool, being a member, is destroyed only
    // after this body has finished.
    if (ITaskWorker* w = worker_) {
      worker_ = nullptr;
      w->Release();
    }
    transport_ = nullptr;
  }

  // Takes no session lock itself; OnSenderReport locks the map for each report. Empty input, a
  // missing parser and whatever the parser meets all end in kOk.
  int32_t ProcessRtcpImpl(const uint8_t* data, uint32_t length) {
    ShareChannelFactories f = Factories();
    if (f.rtcp_parse_compound && data && length) f.rtcp_parse_compound(data, length, this);
    return kOk;
  }
  // Under map_lock_: kErrFail for a registered identifier.
  bool Registered(uint32_t identifier) { return channels_.count(identifier) != 0; }
  // Callers hold map_lock_, so two creations cannot both make a worker. Once made, it stays for
  // the session's life, even if the creation that needed it fails later.
  int32_t EnsureWorker() {
    if (worker_) return kOk;
    return CreateTaskWorker(&worker_);
  }

  PoolHolder pool_{0};
  ITaskWorker* worker_ = nullptr;  // created on the first channel creation
  IRtpTransport* transport_;
  // Both locks are re-entered by design: a creation call holds one while the channel factory
  // runs, and the new channel registers itself from inside it (SetChannelEntry under map_lock_,
  // SetSendOwner under session_lock_).
  void* send_owner_ = nullptr;  // guarded by session_lock_
  CCritSec session_lock_;
  std::map<uint32_t, ISessionChannel*> channels_;  // guarded by map_lock_
  CCritSec map_lock_;
};

class CDSSession final : public CShareSessionBase, public IDSSession {
 public:
  using CShareSessionBase::CShareSessionBase;
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IDSSession)
      return WdNGetInterface(static_cast<IDSSession*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  int32_t CreateRecvChannel(uint32_t identifier, uint32_t value, void* observer,
                            IWdNUnknown** out) override {
    // Held until the factory returns, so the duplicate check and the channel's own registration
    // act as one step. If two threads ask for identifier 7, the second waits, finds the entry and
    // gets kErrFail.
    CAutoLock lock(map_lock_);
    if (Registered(identifier)) return kErrFail;
    int32_t r = EnsureWorker();
    if (r != kOk) return r;
    // Declared after the lock, so it is given back before the lock is freed, and on every early
    // return as well.
    ScheduleUse schedule;
    if (!schedule.Get()) return kErrFail;
    ShareChannelFactories f = Factories();
    if (!f.create_ds_recv) return kErrFail;
    // Nothing here adds the map entry; that happens when the new channel calls SetChannelEntry on
    // the session passed as this.
    return Normalise(f.create_ds_recv(identifier, value, observer, schedule.Get(), this, out));
  }
  int32_t NotImplemented4(void*, void*, void*, void*) override { return kErrNotImpl; }
  int32_t ProcessRtcp(const uint8_t* data, uint32_t length) override {
    return ProcessRtcpImpl(data, length);
  }
};

class CASSession final : public CShareSessionBase, public IASSession {
 public:
  using CShareSessionBase::CShareSessionBase;
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IASSession)
      return WdNGetInterface(static_cast<IASSession*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  int32_t CreateRecvChannel(uint32_t identifier, uint32_t v0, uint32_t v1, void* observer,
                            IWdNUnknown** out) override {
    CAutoLock lock(map_lock_);
    // All receive and parse kinds share one map: an identifier 5 registered by this call is also
    // refused by CreateASVideoRecv and both parse calls.
    if (Registered(identifier)) return kErrFail;
    int32_t r = EnsureWorker();
    if (r != kOk) return r;
    ScheduleUse schedule;
    if (!schedule.Get()) return kErrFail;
    ShareChannelFactories f = Factories();
    if (!f.create_as_recv) return kErrFail;
    return Normalise(f.create_as_recv(identifier, v0, v1, observer, schedule.Get(), this, out));
  }
  int32_t CreateSendChannel(uint32_t identifier, uint32_t v1, void* observer,
                            IWdNUnknown** out) override {
    CAutoLock lock(session_lock_);
    // Sending is limited by owner, not by identifier. Ordinary and video send channels share this
    // one field, so while either has set it, both calls fail until ClearSendOwner.
    if (send_owner_) return kErrFail;
    ShareChannelFactories f = Factories();
    if (!f.create_as_send) return kErrFail;
    return Normalise(f.create_as_send(identifier, v1, observer, this, out));
  }
  int32_t CreateParseChannel(uint32_t identifier, void* observer, IWdNUnknown** out) override {
    CAutoLock lock(map_lock_);
    if (Registered(identifier)) return kErrFail;
    int32_t r = EnsureWorker();
    if (r != kOk) return r;
    // Parse channels get the worker through the session but no time schedule, so none is acquired
    // here.
    ShareChannelFactories f = Factories();
    if (!f.create_as_parse) return kErrFail;
    return Normalise(f.create_as_parse(identifier, observer, this, out));
  }
  int32_t CreateASVideoRecv(uint32_t identifier, uint32_t v0, void* observer,
                            IWdNUnknown** out) override {
    CAutoLock lock(map_lock_);
    if (Registered(identifier)) return kErrFail;
    int32_t r = EnsureWorker();
    if (r != kOk) return r;
    ScheduleUse schedule;
    if (!schedule.Get()) return kErrFail;
    ShareChannelFactories f = Factories();
    if (!f.create_as_video_recv) return kErrFail;
    return Normalise(f.create_as_video_recv(identifier, v0, observer, schedule.Get(), this, out));
  }
  int32_t CreateASVideoSend(uint32_t identifier, uint32_t v1, void* observer,
                            IWdNUnknown** out) override {
    // Uses the session lock, not the map lock, because the state tested and set here is the send
    // owner.
    CAutoLock lock(session_lock_);
    if (send_owner_) return kErrFail;
    ShareChannelFactories f = Factories();
    if (!f.create_as_video_send) return kErrFail;
    return Normalise(f.create_as_video_send(identifier, v1, observer, this, out));
  }
  int32_t CreateASVideoParse(uint32_t identifier, void* observer, IWdNUnknown** out) override {
    CAutoLock lock(map_lock_);
    if (Registered(identifier)) return kErrFail;
    int32_t r = EnsureWorker();
    if (r != kOk) return r;
    ShareChannelFactories f = Factories();
    if (!f.create_as_video_parse) return kErrFail;
    return Normalise(f.create_as_video_parse(identifier, observer, this, out));
  }
  int32_t ProcessRtcp(const uint8_t* data, uint32_t length) override {
    return ProcessRtcpImpl(data, length);
  }
};

// Builds either session and hands it out through its interface. The reference count goes 0, 1 for
// the guard reference, 2 after the query, and back to 1, which belongs to the caller.
template <class Session, class Iface>
int32_t CreateSession(IRtpTransport* transport, const WdNIID& iid, Iface** out) {
  if (!out) return kErrInvalidArg;
  auto* s = new (std::nothrow) Session(transport);
  if (!s) return kErrOutOfMemory;
  s->CWdNUnknown::AddRef();
  // A session without its packet pool is not handed out; this Release drops the sole reference,
  // and out is left unwritten.
  if (!s->GetBufferPool()) {
    s->CWdNUnknown::Release();
    return kErrOutOfMemory;
  }
  int32_t r = s->QueryInterface(&iid, reinterpret_cast<void**>(out));
  // If the query failed, this was the last reference and the session goes with it.
  s->CWdNUnknown::Release();
  return r;
}

}  // namespace

void SetShareChannelFactories(const ShareChannelFactories* factories) {
  std::lock_guard<std::mutex> l(g_factories_lock);
  // Replaces the whole table at once. Existing sessions follow, since they fetch the table anew
  // for each creation and each RTCP packet.
  g_factories = factories ? *factories : ShareChannelFactories{};
}

ShareChannelFactories GetShareChannelFactories() { return Factories(); }

int32_t CreateDSSession(IRtpTransport* transport, IDSSession** out) {
  return CreateSession<CDSSession>(transport, IID_IDSSession, out);
}

int32_t CreateASSession(IRtpTransport* transport, IASSession** out) {
  return CreateSession<CASSession>(transport, IID_IASSession, out);
}

}  // namespace Morvia
