#pragma once
// The video renderer's object (see video_renderer.h for its interfaces and threads).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/engine_threads.h"
#include "engine/render/render_csc.h"
#include "engine/render/render_object.h"
#include "engine/render/video_renderer.h"

namespace Morvia {

class CVideoRenderer final : public CWdNUnknown,
                             public IVideoRenderer,
                             public IVideoRendererWin,
                             public IVideoStatistics,
                             public IVideoSnapshot,
                             public IVideoInputGuard,
                             public CInputGuard,
                             public ITaskSink {
 public:
  static int32_t Create(bd_ui::Window* window, CVideoRenderer** out);

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN

  // IVideoRenderer
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t SetLayer(uint32_t key, const RenderLayer* layer) override;
  int32_t RemoveLayer(uint32_t key) override;
  int32_t GetLayer(uint32_t key, RenderLayer* out) override;
  int32_t Clear() override;
  int32_t LockObject() override;
  int32_t UnlockObject() override;
  int32_t DrawPending() override;
  int32_t SetBackgroundColor(const uint32_t* colour) override;
  int32_t GetBackgroundColor(uint32_t* out) override;
  int32_t SetScaleMode(int32_t mode) override;
  int32_t GetScaleMode(int32_t* out) override;
  int32_t SetMirror(uint8_t vertical, uint8_t horizontal) override;
  int32_t GetMirror(uint8_t* vertical, uint8_t* horizontal) override;
  // IVideoRendererWin
  int32_t Recreate() override;
  int32_t OnSize() override;
  int32_t SetRenderMethod(int32_t method) override;
  int32_t GetRenderMethod(int32_t* out) override;
  int32_t SetDeliveryMode(int32_t mode) override;
  int32_t GetDeliveryMode(int32_t* out) override;
  // IVideoStatistics, IVideoSnapshot, IVideoInputGuard
  int32_t GetFrameCount(uint32_t* out) override;
  int32_t TakeSnapshot(bd_ui::Image* out) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  // ITaskSink
  void Run() override { DrawPending(); }
  void Cancelled() override {}

  // Tests: the current render object (under the object lock) and the number of fall-backs.
  CRenderObject* render_object() { return render_object_.get(); }
  int32_t fallbacks() const { return fallbacks_.load(); }

 protected:
  void FinalRelease() override;

 private:
  explicit CVideoRenderer(bd_ui::Window* window);
  ~CVideoRenderer() override;
  bool Init();
  int32_t Render(IVideoFrame* frame, uint32_t tag);
  bool Describe(IVideoFrame* frame, RenderFrame* out);
  bool CreateRenderObject(int32_t method);
  void DestroyRenderObject();
  void DestroyDeferredObjects();
  void ApplyRenderSettings();
  // Replaces a failed GL object by a software one; false when there is nothing to fall back to.
  bool Fallback();
  void InvalidateIfVisible();
  static int32_t MappedScaleMode(int32_t mode);

  bd_ui::Window* window_;
  // Re-entered by design: LockObject lets the owner hold it across several calls, and
  // DrawPending and SetDeliveryMode draw through Render while holding it.
  CCritSec object_lock_;
  IVideoFrame* held_frame_ = nullptr;  // object lock
  uint32_t held_tag_ = 0;              // object lock
  std::mutex pending_lock_;
  IVideoFrame* pending_frame_ = nullptr;    // pending lock
  uint32_t pending_tag_ = 0;                // pending lock
  std::map<uint32_t, RenderLayer> layers_;  // object lock (and the settings below)
  uint8_t mirror_vertical_ = 0;
  uint8_t mirror_horizontal_ = 0;
  int32_t scale_mode_ = 0;
  uint32_t background_ = 0;
  int32_t requested_method_ = kMethodGL;
  int32_t active_method_ = kMethodGL;
  bd_ui::Rect client_;
  std::unique_ptr<CRenderObject> render_object_;
  std::atomic<uint32_t> frame_count_{0};
  std::atomic<int32_t> delivery_mode_{kDeliverOnPaint};
  ITaskWorker* task_worker_ = nullptr;  // pending lock; one reference, mode 2 only
  std::vector<std::unique_ptr<CRenderObject>> deferred_;  // object lock
  std::atomic<int32_t> fallbacks_{0};
  CRenderCsc csc_;  // object lock
};

}  // namespace Morvia
