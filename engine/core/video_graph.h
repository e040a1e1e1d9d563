#pragma once
// Graph plumbing: the one-input outputs that producers embed, the deliver adaptor (delivery on
// a thread of its own, newest frame only) and the video tee (one frame to many inputs).
//
// Locks: an output holds its lock during the downstream call, so a delivery and a Disconnect
// never overlap; the tee holds its list lock while it delivers to every output, so a renderer
// removed from a tee receives nothing once RemoveOutput returns. A call back from inside a
// delivery takes those locks again on the delivering thread (engine_threads.h): it may
// disconnect, add or remove outputs and drop references; the input it reached lives until its
// call returns, and an output removed during a tee's delivery is not called after its removal.

#include <algorithm>
#include <vector>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"

namespace Morvia {

// Calls f on each input of a tee's list in order, each one held through its call. A call may
// change the list (the tee's lock taken again on the same thread): an input removed before its
// turn is skipped, one added waits for the next round. The caller holds the list's lock.
template <class Input, class F>
void CallEachListed(const std::vector<Input*>& list, F f) {
  std::vector<ComPtr<Input>> turn;
  turn.reserve(list.size());
  for (Input* input : list) turn.push_back(ComPtr<Input>::Share(input));
  for (const auto& input : turn) {
    if (std::find(list.begin(), list.end(), input.Get()) != list.end()) f(input.Get());
  }
}

class CVideoOutput {
 public:
  CVideoOutput() = default;
  virtual ~CVideoOutput() { Disconnect(); }
  CVideoOutput(const CVideoOutput&) = delete;
  CVideoOutput& operator=(const CVideoOutput&) = delete;

  int32_t Connect(IVideoInput* input);
  int32_t Disconnect();
  int32_t GetConnected(IVideoInput** out);
  void Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra);
  // Deliver for a caller that holds OutputLock() already.
  void DeliverLocked(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra);
  void QueryConnectedLimits(LimitPair* out);
  CCritSec& OutputLock() { return output_lock_; }

 private:
  IVideoInput* input_ = nullptr;  // one reference; guarded by output_lock_
  CCritSec output_lock_;
};

class CASOutput {
 public:
  CASOutput() = default;
  virtual ~CASOutput() { Disconnect(); }
  CASOutput(const CASOutput&) = delete;
  CASOutput& operator=(const CASOutput&) = delete;

  int32_t Connect(IASInput* input);
  int32_t Disconnect();
  int32_t GetConnected(IASInput** out);
  void QueryConnectedLimits(LimitPair* out);
  void DeliverFormat(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                     const ASPoint* position, uint32_t time);
  void DeliverData(uint32_t identity, const uint8_t* data, uint32_t length,
                   const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                   uint32_t changed_flag, const ASSize* screen_size, uint32_t time);

 private:
  IASInput* input_ = nullptr;
  CCritSec output_lock_;
};

class CVideoDeliverAdaptor final : public CWdNUnknown,
                                   public IVideoInput,
                                   public IVideoInputGuard,
                                   public IVideoOutput,
                                   public CInputGuard,
                                   public CVideoOutput {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

 private:
  friend int32_t CreateVideoDeliverAdaptor(IWdNUnknown** out);
  CVideoDeliverAdaptor() = default;
  ~CVideoDeliverAdaptor() override;
  bool Init();
  static void ThreadMain(void* self);
  // False once the adaptor is stopping or was destroyed on its own thread.
  bool DeliverOne();

  CThread thread_;
  CCritSec lock_;
  CCondition wake_;
  bool stop_ = false;               // guarded by lock_
  IVideoFrame* pending_ = nullptr;  // one reference; guarded by lock_
  uint32_t pending_time_ = 0;
  DeliveryRecord pending_record_;
};

int32_t CreateVideoDeliverAdaptor(IWdNUnknown** out);

class CVideoTee final : public CWdNUnknown,
                        public IVideoTeeOutput,
                        public IVideoInput,
                        public IVideoInputQuery,
                        public IVideoInputGuard,
                        public CInputGuard,
                        public IInputExtra {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t AddOutput(IVideoInput* input) override;
  int32_t RemoveOutput(IVideoInput* input) override;
  int32_t GetOutput(uint32_t index, IVideoInput** out) override;
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t QueryLimits(LimitPair* out) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t OnExtra(uint32_t a, uint32_t b, uint32_t c) override;

 private:
  friend int32_t CreateVideoTee(IWdNUnknown** out);
  CVideoTee() = default;
  ~CVideoTee() override;
  template <class F>
  void ForEachOutput(F f);

  std::vector<IVideoInput*> outputs_;  // one reference each; guarded by lock_
  CCritSec lock_;
};

int32_t CreateVideoTee(IWdNUnknown** out);

// Wiring over IWdNUnknown objects; true on success.
bool IsSameEngineObject(IWdNUnknown* a, IWdNUnknown* b);
bool ConnectVideoNodes(IWdNUnknown* upstream, IWdNUnknown* downstream);
bool DisconnectVideoNode(IWdNUnknown* upstream);
bool GetVideoDownstream(IWdNUnknown* upstream, IVideoInput** out);
bool InsertVideoNode(IWdNUnknown* upstream, IWdNUnknown* node);
bool FindVideoUpstream(IWdNUnknown* start, IWdNUnknown* node, IWdNUnknown** out);
bool RemoveVideoNode(IWdNUnknown* start, IWdNUnknown* node);
bool ConnectASNodes(IWdNUnknown* upstream, IWdNUnknown* downstream);
bool DisconnectASNode(IWdNUnknown* upstream);
bool GetASDownstream(IWdNUnknown* upstream, IASInput** out);
bool InsertASNode(IWdNUnknown* upstream, IWdNUnknown* node);
bool FindASUpstream(IWdNUnknown* start, IWdNUnknown* node, IWdNUnknown** out);
bool RemoveASNode(IWdNUnknown* start, IWdNUnknown* node);

}  // namespace Morvia
