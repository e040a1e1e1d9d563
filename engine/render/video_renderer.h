#pragma once
// The engine's window renderer: takes decoded pictures on its IVideoInput side and draws them
// into one window through a render object (GL, or software after a GL failure or when the
// settings ask for it). Install it into the engine core with RegisterVideoRenderer().
//
// Threads: Deliver comes from the upstream tee's thread; DrawPending, OnSize and Recreate from
// the window's owner thread; in delivery mode 2 the shared task worker draws. The object lock
// serialises every operation on the render object and the settings; the pending lock guards
// only the pending frame, so a delivery in modes 1 and 2 never waits for a draw. Lock order:
// object lock, then pending lock. GL render objects are destroyed on the window's thread only.

#include <cstdint>

#include "engine/core/morvia.h"
#include "engine/render/render_types.h"

namespace Morvia {

inline constexpr WdNIID IID_IVideoRendererWin = {
    0x6BDA86C0, 0xAB9C, 0x48CB, {0x84, 0xA7, 0xE1, 0x8A, 0x40, 0x6C, 0xB4, 0x42}};
inline constexpr WdNIID IID_IVideoStatistics = {
    0x4E659519, 0x8F87, 0x4198, {0x9F, 0x3E, 0xDF, 0xB5, 0xC1, 0x06, 0xA6, 0x8D}};
inline constexpr WdNIID IID_IVideoSnapshot = {
    0xD6297AA8, 0x162C, 0x4283, {0x8D, 0xE8, 0xC9, 0x93, 0x52, 0x57, 0xCC, 0xBC}};

// Frame format codes the renderer draws besides I420, YV12 and top-down RGB24.
enum : uint32_t {
  kFrameYuy2 = 3,
  kFrameUyvy = 4,
  kFrameRgb24BottomUp = 6,
  kFrameNv12 = 11,
};

// Renderer scale modes: stretch, fit (bars), fill (crop).
enum : int32_t { kScaleStretch = 0, kScaleFit = 1, kScaleFill = 2 };
// Delivery modes: draw on the delivering thread, on the window's thread at its next paint, or
// on the shared task worker.
enum : int32_t { kDeliverNow = 0, kDeliverOnPaint = 1, kDeliverOnWorker = 2 };
// Render methods.
enum : int32_t { kMethodSoftware = 0, kMethodGL = 1 };

struct IVideoRenderer : IVideoInput {
  // Layers: 0x80000003 for a layer without an image; the anchors are cut to bits 0 to 4.
  virtual int32_t SetLayer(uint32_t key, const RenderLayer* layer) = 0;
  virtual int32_t RemoveLayer(uint32_t key) = 0;
  virtual int32_t GetLayer(uint32_t key, RenderLayer* out) = 0;  // 1 when unknown
  virtual int32_t Clear() = 0;
  // Holds the object lock across several calls of the owner; not across SetDeliveryMode, which
  // waits for a running draw task when it leaves mode 2.
  virtual int32_t LockObject() = 0;
  virtual int32_t UnlockObject() = 0;
  virtual int32_t DrawPending() = 0;
  virtual int32_t SetBackgroundColor(const uint32_t* colour) = 0;  // byte 0 red .. byte 3 alpha
  virtual int32_t GetBackgroundColor(uint32_t* out) = 0;
  virtual int32_t SetScaleMode(int32_t mode) = 0;
  virtual int32_t GetScaleMode(int32_t* out) = 0;
  virtual int32_t SetMirror(uint8_t vertical, uint8_t horizontal) = 0;
  virtual int32_t GetMirror(uint8_t* vertical, uint8_t* horizontal) = 0;
};

struct IVideoRendererWin : IWdNUnknown {
  virtual int32_t Recreate() = 0;
  virtual int32_t OnSize() = 0;
  virtual int32_t SetRenderMethod(int32_t method) = 0;
  virtual int32_t GetRenderMethod(int32_t* out) = 0;
  virtual int32_t SetDeliveryMode(int32_t mode) = 0;
  virtual int32_t GetDeliveryMode(int32_t* out) = 0;
};

struct IVideoStatistics : IWdNUnknown {
  virtual int32_t GetFrameCount(uint32_t* out) = 0;
};

struct IVideoSnapshot : IWdNUnknown {
  // 0 with the held picture (crop, unrotated, alpha 255) in *out; 1 and an empty image without
  // a picture; 0x80000001 when it cannot be converted.
  virtual int32_t TakeSnapshot(bd_ui::Image* out) = 0;
};

// window is a bd_ui::Window* that outlives the renderer. 0x80000003 for a null out pointer,
// 0x80000001 without a window. Without any render object the renderer still comes up: its draws
// answer 0x80000002 and the next OnSize or Recreate tries again.
int32_t CreateVideoRenderer(void* window, IWdNUnknown** out);

// Installs CreateVideoRenderer as the engine core's renderer factory.
void RegisterVideoRenderer();

}  // namespace Morvia
