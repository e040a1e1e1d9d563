/*
 * Moves frames, cursors and pictures from producers to the inputs connected to them, and rewires
 * such chains at run time. Connecting takes the guard of an input that offers one, plus a
 * reference, and disconnecting gives both back. The adaptor stores the newest frame under its own
 * lock and passes it on from its thread through the output it inherits, while the tee calls its
 * listed inputs on the caller's thread. The wiring templates at the end work through interface
 * queries alone and are instantiated for video and for AS objects.
 */
#include "engine/core/video_graph.h"

#include <algorithm>
#include <new>

#include "engine/core/engine_iids.h"

namespace Morvia {
namespace {

// An input without a guard interface counts as locked: kOk comes back and the connection goes
// ahead. Otherwise the result of Lock decides, so a guard that another holder has taken makes the
// caller's connect fail.
template <class Guard>
int32_t LockGuardOf(IWdNUnknown* input, const WdNIID& iid) {
  ComPtr<Guard> guard;
  if (QueryAs(input, iid, guard) != kOk || !guard) return kOk;
  return guard->Lock();
}

// Call it once for each successful LockGuardOf, while the caller still holds a reference on the
// input.
template <class Guard>
void UnlockGuardOf(IWdNUnknown* input, const WdNIID& iid) {
  ComPtr<Guard> guard;
  if (QueryAs(input, iid, guard) == kOk && guard) guard->Unlock();
}

// The caller holds the lock that protects slot. Connecting the same input again changes nothing,
// and a different one is refused until the slot is emptied: a connection is never replaced
// silently.
template <class Input, class Guard>
int32_t ConnectImpl(Input*& slot, Input* input, const WdNIID& guard_iid) {
  if (!input) return kErrInvalidArg;
  if (slot == input) return kUnchanged;
  if (slot) return kErrInputGuarded;
  // The guard comes before the reference and the slot, so a refusal leaves nothing to undo.
  int32_t r = LockGuardOf<Guard>(input, guard_iid);
  if (r != kOk) return r;
  input->AddRef();
  slot = input;
  return kOk;
}

// The slot is emptied first because Unlock and Release run code of the input, which may call back
// into this output on the same thread and must then find it unconnected. The reference goes last,
// as the guard is part of the input.
template <class Input, class Guard>
void DisconnectImpl(Input*& slot, const WdNIID& guard_iid) {
  if (Input* input = slot) {
    slot = nullptr;
    UnlockGuardOf<Guard>(input, guard_iid);
    input->Release();
  }
}

// out must not be null. It gets the default LimitPair first and keeps it when there is no input,
// no query interface or no successful answer. The answer lands in a local pair, so a failed query
// can't leave half a result.
template <class Query>
void QueryLimitsOf(IWdNUnknown* input, const WdNIID& iid, LimitPair* out) {
  *out = LimitPair{};
  ComPtr<Query> q;
  if (!input || QueryAs(input, iid, q) != kOk || !q) return;
  LimitPair p;
  if (q->QueryLimits(&p) != kOk) return;
  *out = p;
}

}  // namespace

// ---- CVideoOutput ----

int32_t CVideoOutput::Connect(IVideoInput* input) {
  CAutoLock lock(output_lock_);
  return ConnectImpl<IVideoInput, IVideoInputGuard>(input_, input, IID_IVideoInputGuard);
}

int32_t CVideoOutput::Disconnect() {
  CAutoLock lock(output_lock_);
  DisconnectImpl<IVideoInput, IVideoInputGuard>(input_, IID_IVideoInputGuard);
  return kOk;
}

int32_t CVideoOutput::GetConnected(IVideoInput** out) {
  if (!out) return kErrInvalidArg;
  // The lock spans the read and the AddRef; without it a Disconnect on another thread could
  // release the input between the two. With nothing connected, the caller gets null and kOk.
  CAutoLock lock(output_lock_);
  *out = input_;
  if (input_) input_->AddRef();
  return kOk;
}

void CVideoOutput::Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) {
  CAutoLock lock(output_lock_);
  DeliverLocked(frame, time_ms, extra);
}

// The caller holds output_lock_. With no input connected the frame is simply not passed on, and
// the input's own result is ignored.
void CVideoOutput::DeliverLocked(IVideoFrame* frame, uint32_t time_ms,
                                 const DeliveryRecord* extra) {
  // A call back from inside the delivery may disconnect the input: it lives until it returns.
  if (auto input = ComPtr<IVideoInput>::Share(input_)) input->Deliver(frame, time_ms, extra);
}

void CVideoOutput::QueryConnectedLimits(LimitPair* out) {
  CAutoLock lock(output_lock_);
  QueryLimitsOf<IVideoInputQuery>(input_, IID_IVideoInputQuery, out);
}

// ---- CASOutput ----

int32_t CASOutput::Connect(IASInput* input) {
  CAutoLock lock(output_lock_);
  return ConnectImpl<IASInput, IASInputGuard>(input_, input, IID_IASInputGuard);
}

int32_t CASOutput::Disconnect() {
  CAutoLock lock(output_lock_);
  DisconnectImpl<IASInput, IASInputGuard>(input_, IID_IASInputGuard);
  return kOk;
}

int32_t CASOutput::GetConnected(IASInput** out) {
  if (!out) return kErrInvalidArg;
  CAutoLock lock(output_lock_);
  *out = input_;
  if (input_) input_->AddRef();
  return kOk;
}

void CASOutput::QueryConnectedLimits(LimitPair* out) {
  CAutoLock lock(output_lock_);
  QueryLimitsOf<IASInputQuery>(input_, IID_IASInputQuery, out);
}

// Nothing is stored for later: an input connected after this call doesn't get the cursor from it.
void CASOutput::DeliverFormat(uint32_t identity, const ASCursorRecord* cursor,
                              const ASSize* display_size, const ASPoint* position, uint32_t time) {
  CAutoLock lock(output_lock_);
  if (auto input = ComPtr<IASInput>::Share(input_)) {
    input->SetCursor(identity, cursor, display_size, position, time);
  }
}

void CASOutput::DeliverData(uint32_t identity, const uint8_t* data, uint32_t length,
                            const VideoFormat* format, const VideoRect* rect,
                            const VideoRect* changed, uint32_t changed_flag,
                            const ASSize* screen_size, uint32_t time) {
  CAutoLock lock(output_lock_);
  if (auto input = ComPtr<IASInput>::Share(input_)) {
    input->SetPicture(identity, data, length, format, rect, changed, changed_flag, screen_size,
                      time);
  }
}

// ---- CVideoDeliverAdaptor ----

int32_t CVideoDeliverAdaptor::QueryInterface(const WdNIID* iid, void** out) {
  // The casts matter: with several interface bases, each has its own address within the object,
  // and the caller must get the one that matches the id. Null arguments and other ids go to
  // CWdNUnknown.
  if (out && iid) {
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// stop_ is set before the thread exists, so that first write needs no lock.
bool CVideoDeliverAdaptor::Init() {
  stop_ = false;
  return thread_.Start(&CVideoDeliverAdaptor::ThreadMain, this);
}

// Returns without waiting for downstream. One slot holds the waiting frame, with its own
// reference, and a newer frame takes the place of one not yet fetched.
int32_t CVideoDeliverAdaptor::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                      const DeliveryRecord* extra) {
  if (!frame) return kErrInvalidArg;
  IVideoFrame* dropped = nullptr;
  {
    CAutoLock lock(lock_);
    bool dropped_plain = false;
    if (pending_) {
      dropped = pending_;
      // The stored flags carry the history. For plain, then repeat, then repeat, the second frame
      // loses its repeat flag because it replaced a plain one, so the third sees a plain record
      // and loses its flag too.
      dropped_plain = !(pending_record_.flags & kDeliverRepeat);
    }
    frame->AddRef();
    pending_ = frame;
    pending_time_ = time_ms;
    pending_record_ = extra ? *extra : DeliveryRecord{};
    // A repeat survives a replacement only when everything it replaced was a repeat too.
    if (dropped_plain) pending_record_.flags &= ~kDeliverRepeat;
    wake_.Signal();
  }
  // Released outside lock_, so whatever the frame does when its last reference goes can't hold up
  // the delivery thread or other producers.
  if (dropped) dropped->Release();
  return kOk;
}

void CVideoDeliverAdaptor::ThreadMain(void* self) {
  auto* a = static_cast<CVideoDeliverAdaptor*>(self);
  while (a->DeliverOne()) {
  }
}

// Waits for one frame and delivers it. False tells ThreadMain to leave without touching the object
// again, since it may no longer exist.
bool CVideoDeliverAdaptor::DeliverOne() {
  IVideoFrame* frame = nullptr;
  DeliveryRecord record;
  {
    CAutoLock lock(lock_);
    while (!stop_ && !pending_) wake_.Wait(lock_);
    // Stop wins over a waiting frame; the destructor releases that one.
    if (stop_) return false;
    // The slot's reference moves to the local, so each path below must release the frame once.
    frame = pending_;
    pending_ = nullptr;
    record = pending_record_;
  }
  // Downstream may drop the last reference to this adaptor during the delivery; the object then
  // goes when this reference is released, on this thread. None is taken once the last reference
  // has gone elsewhere: that release's destructor stops this thread.
  if (!TryAddRef()) {
    // True sends the loop back to wait for stop_, which the destructor running on the other thread
    // is about to set or has set.
    frame->Release();
    return true;
  }
  // lock_ is free here, so producers can go on replacing the pending frame while downstream is
  // slow. The qualified name selects the output side; the plain name would be the adaptor's own
  // Deliver and queue the frame again.
  CVideoOutput::Deliver(frame, timeGetTime(), &record);
  frame->Release();
  // A count of 0 means this release destroyed the adaptor, and no member may be read after it.
  return CWdNUnknown::Release() != 0;
}

// The thread is joined before the CVideoOutput base is destroyed, whose destructor disconnects the
// input, so a delivery in progress on that thread still finds its output whole.
CVideoDeliverAdaptor::~CVideoDeliverAdaptor() {
  {
    CAutoLock lock(lock_);
    // Set under lock_, so the thread either sees it before it waits or is already waiting and gets
    // the broadcast.
    stop_ = true;
    wake_.Broadcast();
  }
  thread_.Join();  // returns at once when the last release happened on the delivery thread
  IVideoFrame* left = nullptr;
  {
    CAutoLock lock(lock_);
    left = pending_;
    pending_ = nullptr;
  }
  if (left) left->Release();
}

int32_t CreateVideoDeliverAdaptor(IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  auto* a = new (std::nothrow) CVideoDeliverAdaptor();
  if (!a) return kErrOutOfMemory;
  // This reference holds the object during creation. After a successful query the caller's
  // reference remains; after a failed one the Release below destroys the object.
  a->CWdNUnknown::AddRef();
  if (!a->Init()) {
    a->CWdNUnknown::Release();
    return kErrFail;
  }
  int32_t r = a->QueryInterface(&IID_IWdNUnknown, reinterpret_cast<void**>(out));
  a->CWdNUnknown::Release();
  return r;
}

// ---- CVideoTee ----

int32_t CVideoTee::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoInputQuery)
      return WdNGetInterface(static_cast<IVideoInputQuery*>(this), out);
    if (*iid == IID_IVideoTeeOutput)
      return WdNGetInterface(static_cast<IVideoTeeOutput*>(this), out);
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoInputGuard)
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    if (*iid == IID_IInputExtra) return WdNGetInterface(static_cast<IInputExtra*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// A null input is accepted and ignored. A duplicate gives kUnchanged, so an input is listed,
// guarded and called once per frame at most. If its guard refuses, the list stays as it was.
int32_t CVideoTee::AddOutput(IVideoInput* input) {
  if (!input) return kOk;
  CAutoLock lock(lock_);
  if (std::find(outputs_.begin(), outputs_.end(), input) != outputs_.end()) return kUnchanged;
  int32_t r = LockGuardOf<IVideoInputGuard>(input, IID_IVideoInputGuard);
  if (r != kOk) return r;
  input->AddRef();
  outputs_.push_back(input);
  return kOk;
}

// Also returns kOk for an input that isn't listed. Called from another thread, it waits for lock_
// until a running delivery has finished.
int32_t CVideoTee::RemoveOutput(IVideoInput* input) {
  CAutoLock lock(lock_);
  auto it = std::find(outputs_.begin(), outputs_.end(), input);
  if (it != outputs_.end() && input) {
    outputs_.erase(it);
    UnlockGuardOf<IVideoInputGuard>(input, IID_IVideoInputGuard);
    input->Release();
  }
  return kOk;
}

int32_t CVideoTee::GetOutput(uint32_t index, IVideoInput** out) {
  if (!out) return kErrInvalidArg;
  CAutoLock lock(lock_);
  // Past the end, out is left unwritten, so callers can count up from 0 until they get kUnchanged.
  if (index >= outputs_.size()) return kUnchanged;
  *out = outputs_[index];
  (*out)->AddRef();
  return kOk;
}

// Shared path of Deliver, QueryLimits and OnExtra, which gives all three the same locking and the
// same handling of list changes made by a call.
template <class F>
void CVideoTee::ForEachOutput(F f) {
  // The tee stays alive through the loop, should a call release its last reference.
  auto self = ComPtr<IVideoTeeOutput>::Share(this);
  // Declared after self, so it is released first: the lock is a member and must not be destroyed
  // while still held.
  CAutoLock lock(lock_);
  CallEachListed(outputs_, f);
}

int32_t CVideoTee::Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) {
  if (!frame) return kErrInvalidArg;
  ForEachOutput([&](IVideoInput* input) { input->Deliver(frame, time_ms, extra); });
  return kOk;
}

// Gives the tightest limit of all outputs, each half on its own. Outputs that can't answer are
// passed over, and with no answers the default pair is returned.
int32_t CVideoTee::QueryLimits(LimitPair* out) {
  if (!out) return kErrInvalidArg;
  LimitPair result;
  ForEachOutput([&](IVideoInput* input) {
    ComPtr<IVideoInputQuery> q;
    LimitPair p;
    if (QueryAs(input, IID_IVideoInputQuery, q) != kOk || !q || q->QueryLimits(&p) != kOk) return;
    // Zero stands for no limit and would otherwise win every minimum. With {1280, 0} and {640,
    // 720} the 0 becomes 0xFFFFFFFF, and the result is {640, 720}.
    if (p.first == 0) p.first = 0xFFFFFFFFu;
    if (p.second == 0) p.second = 0xFFFFFFFFu;
    result.first = std::min(result.first, p.first);
    result.second = std::min(result.second, p.second);
  });
  *out = result;
  return kOk;
}

int32_t CVideoTee::OnExtra(uint32_t a, uint32_t b, uint32_t c) {
  ForEachOutput([&](IVideoInput* input) {
    ComPtr<IInputExtra> extra;
    if (QueryAs(input, IID_IInputExtra, extra) == kOk && extra) extra->OnExtra(a, b, c);
  });
  return kOk;
}

CVideoTee::~CVideoTee() {
  std::vector<IVideoInput*> outputs;
  {
    CAutoLock lock(lock_);
    // The list is taken out under the lock and the inputs are let go after it, so their code
    // doesn't run while lock_ is held.
    outputs.swap(outputs_);
  }
  for (IVideoInput* input : outputs) {
    UnlockGuardOf<IVideoInputGuard>(input, IID_IVideoInputGuard);
    input->Release();
  }
}

int32_t CreateVideoTee(IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  auto* t = new (std::nothrow) CVideoTee();
  if (!t) return kErrOutOfMemory;
  t->CWdNUnknown::AddRef();
  int32_t r = t->QueryInterface(&IID_IWdNUnknown, reinterpret_cast<void**>(out));
  t->CWdNUnknown::Release();
  return r;
}

// ---- wiring ----

bool IsSameEngineObject(IWdNUnknown* a, IWdNUnknown* b) {
  if (!a || !b) return false;
  ComPtr<IWdNUnknown> ua, ub;
  if (QueryAs(a, IID_IWdNUnknown, ua) != kOk || QueryAs(b, IID_IWdNUnknown, ub) != kOk)
    return false;
  return ua.Get() == ub.Get();
}

namespace {

// Selects the interface types and ids for the templates below; each id must belong to the type
// beside it, as the queries rely on the pair.
struct VideoKind {
  using Output = IVideoOutput;
  using Input = IVideoInput;
  static constexpr const WdNIID& kOutput = IID_IVideoOutput;
  static constexpr const WdNIID& kInput = IID_IVideoInput;
};

struct ASKind {
  using Output = IASOutput;
  using Input = IASInput;
  static constexpr const WdNIID& kOutput = IID_IASOutput;
  static constexpr const WdNIID& kInput = IID_IASInput;
};

template <class K>
bool ConnectNodes(IWdNUnknown* upstream, IWdNUnknown* downstream) {
  ComPtr<typename K::Output> out;
  ComPtr<typename K::Input> in;
  if (QueryAs(upstream, K::kOutput, out) != kOk || QueryAs(downstream, K::kInput, in) != kOk) {
    return false;
  }
  // Negative results are failures; other results count as success.
  return out->Connect(in.Get()) >= 0;
}

template <class K>
bool DisconnectNode(IWdNUnknown* upstream) {
  ComPtr<typename K::Output> out;
  if (QueryAs(upstream, K::kOutput, out) != kOk) return false;
  return out->Disconnect() >= 0;
}

// True with a null result means that the output exists but has nothing connected; false means that
// there is no such output or the call failed. InsertNode depends on the difference.
template <class K>
bool GetDownstream(IWdNUnknown* upstream, typename K::Input** result) {
  if (!result) return false;
  ComPtr<typename K::Output> out;
  if (QueryAs(upstream, K::kOutput, out) != kOk) return false;
  return out->GetConnected(result) >= 0;
}

template <class K>
bool InsertNode(IWdNUnknown* upstream, IWdNUnknown* node) {
  ComPtr<typename K::Output> node_out;
  // Checked before anything is changed, so a node without an output leaves the chain intact.
  if (QueryAs(node, K::kOutput, node_out) != kOk) return false;
  ComPtr<typename K::Input> down;
  if (!GetDownstream<K>(upstream, down.Receive())) return false;
  if (!down) return ConnectNodes<K>(upstream, node);
  // Has to come before the node's Connect: upstream still holds the guard of down, which would
  // refuse a second holder. The local reference keeps down alive in between.
  if (!DisconnectNode<K>(upstream)) return false;
  if (node_out->Connect(down.Get()) < 0) return false;
  return ConnectNodes<K>(upstream, node);
}

// Walks from start and compares what is connected after each object, so in a straight chain start
// itself is never found. On success the caller owns a reference in result; on failure result isn't
// written.
template <class K>
bool FindUpstream(IWdNUnknown* start, IWdNUnknown* node, IWdNUnknown** result) {
  if (!result || !start) return false;
  ComPtr<IWdNUnknown> current;
  current.Set(start);
  // A chain is finite; the bound guards against a wiring loop.
  for (int step = 0; step < 1024 && current; ++step) {
    ComPtr<typename K::Input> down;
    // Ends the search at the last object, whether it has no output or an unconnected one.
    if (!GetDownstream<K>(current.Get(), down.Receive()) || !down) return false;
    if (IsSameEngineObject(down.Get(), node)) {
      *result = current.Detach();
      return true;
    }
    current.Set(down.Get());
  }
  return false;
}

// The caller needs its own reference on node, because the first disconnect drops the one upstream
// held and node is used after that. An object without an upstream, such as start in a straight
// chain, can't be removed.
template <class K>
bool RemoveNode(IWdNUnknown* start, IWdNUnknown* node) {
  ComPtr<IWdNUnknown> up;
  if (!FindUpstream<K>(start, node, up.Receive())) return false;
  ComPtr<typename K::Input> down;
  // The result is ignored on purpose: a node without an output leaves down null and is treated as
  // the end of the chain.
  GetDownstream<K>(node, down.Receive());
  if (!DisconnectNode<K>(up.Get())) return false;
  if (!down) return true;
  // Frees the guard on down so that upstream can take it in the next step.
  if (!DisconnectNode<K>(node)) return false;
  return ConnectNodes<K>(up.Get(), down.Get());
}

}  // namespace

// These wrappers keep the templates local to this source file; the header declares plain functions
// only.
bool ConnectVideoNodes(IWdNUnknown* u, IWdNUnknown* d) { return ConnectNodes<VideoKind>(u, d); }
bool DisconnectVideoNode(IWdNUnknown* u) { return DisconnectNode<VideoKind>(u); }
bool GetVideoDownstream(IWdNUnknown* u, IVideoInput** out) {
  return GetDownstream<VideoKind>(u, out);
}
bool InsertVideoNode(IWdNUnknown* u, IWdNUnknown* n) { return InsertNode<VideoKind>(u, n); }
bool FindVideoUpstream(IWdNUnknown* s, IWdNUnknown* n, IWdNUnknown** out) {
  return FindUpstream<VideoKind>(s, n, out);
}
bool RemoveVideoNode(IWdNUnknown* s, IWdNUnknown* n) { return RemoveNode<VideoKind>(s, n); }
bool ConnectASNodes(IWdNUnknown* u, IWdNUnknown* d) { return ConnectNodes<ASKind>(u, d); }
bool DisconnectASNode(IWdNUnknown* u) { return DisconnectNode<ASKind>(u); }
bool GetASDownstream(IWdNUnknown* u, IASInput** out) { return GetDownstream<ASKind>(u, out); }
bool InsertASNode(IWdNUnknown* u, IWdNUnknown* n) { return InsertNode<ASKind>(u, n); }
bool FindASUpstream(IWdNUnknown* s, IWdNUnknown* n, IWdNUnknown** out) {
  return FindUpstream<ASKind>(s, n, out);
}
bool RemoveASNode(IWdNUnknown* s, IWdNUnknown* n) { return RemoveNode<ASKind>(s, n); }

}  // namespace Morvia
