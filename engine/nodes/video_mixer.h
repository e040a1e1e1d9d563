#pragma once
// Composes one picture from a canvas, input ports placed at rectangles of it and keyed overlays,
// and sends it downstream from its own thread at a fixed rate, recomposing only after a change.
//
// Locks, always taken in this order: a port's link lock (is the mixer still there), the port
// list lock, one port's lock, the dirty flag's lock. The canvas and effects locks are taken
// alone. Deliveries downstream come from the mixer's thread outside all of them.

#include <map>
#include <memory>
#include <vector>

#include "engine/core/node_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"
#include "engine/core/video_process.h"
#include "engine/nodes/node_frames.h"

namespace Morvia {

class CVideoMixer;
class CVideoMixerInputPort;

// Shared by a mixer and its ports so that a port outliving its mixer finds it gone.
struct MixerLink {
  CCritSec lock;
  CVideoMixer* mixer = nullptr;  // cleared by the dying mixer
};

class CVideoMixer final : public CWdNUnknown,
                          public IVideoMixer,
                          public IVideoOutput,
                          public CVideoOutput,
                          public CVideoProcess {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Start() override;
  int32_t Stop() override;
  int32_t SetEffect(uint32_t id, const MixerEffectRecord* record) override;
  int32_t RemoveEffect(uint32_t id) override;
  int32_t GetEffect(uint32_t id, MixerEffectRecord* out) override;
  int32_t SetCanvas(const uint8_t* picture, uint32_t width, uint32_t height) override;
  int32_t SetRate(float frames_per_second) override;
  int32_t CreateInputPort(IVideoMixerInputPort** out) override;
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

  // Called by ports with their link lock held.
  void AddPort(CVideoMixerInputPort* port);
  void RemovePort(CVideoMixerInputPort* port);
  void MarkDirty();
  // Canvas size; 0 x 0 without a canvas.
  void CanvasSize(uint32_t* width, uint32_t* height);

  // One composition, as the thread makes it; null without a canvas or on failure.
  IVideoFrame* Compose();

 private:
  friend int32_t CreateVideoMixer(IVideoFrameAllocator*, IVideoMixer**);
  CVideoMixer();
  ~CVideoMixer() override;
  static void ThreadMain(void* self);
  bool RunOnce();
  bool DrawPort(CVideoMixerInputPort* port, const PlaneSet& canvas, uint32_t width,
                uint32_t height);

  ComPtr<IVideoFrameAllocator> allocator_;
  std::shared_ptr<MixerLink> link_;

  CCritSec lock_;  // thread state
  CCondition wake_;
  CThread thread_;
  bool stop_ = true;
  float rate_ = 25.0f;
  IVideoFrame* held_ = nullptr;  // the thread's last output

  CCritSec list_lock_;
  std::vector<CVideoMixerInputPort*> ports_;  // not referenced; ports remove themselves
  NodePicture picture_;                       // used under list_lock_

  CCritSec effects_lock_;
  std::map<uint32_t, MixerEffectRecord> effects_;

  CCritSec canvas_lock_;
  const uint8_t* canvas_ = nullptr;
  uint32_t canvas_width_ = 0, canvas_height_ = 0;

  CCritSec dirty_lock_;
  bool dirty_ = true;
};

class CVideoMixerInputPort final : public CWdNUnknown,
                                   public IVideoMixerInputPort,
                                   public IVideoInputGuard,
                                   public CInputGuard {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t SetLayout(const MixerPortLayout* layout) override;
  int32_t GetLayout(MixerPortLayout* out) override;
  int32_t Clear() override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }

  // The frame (one new reference, or null) and layout as one consistent pair.
  void Snapshot(IVideoFrame** frame, MixerPortLayout* layout);

 private:
  friend class CVideoMixer;
  explicit CVideoMixerInputPort(std::shared_ptr<MixerLink> link) : link_(std::move(link)) {}
  ~CVideoMixerInputPort() override;
  void OnLock() override { DropFrame(); }
  void OnUnlock() override { DropFrame(); }
  void DropFrame();
  void MarkMixerDirty();

  std::shared_ptr<MixerLink> link_;
  CCritSec lock_;
  IVideoFrame* frame_ = nullptr;  // one reference
  uint32_t time_ = 0;
  DeliveryRecord record_{0.0f, 0};
  MixerPortLayout layout_;
};

}  // namespace Morvia
