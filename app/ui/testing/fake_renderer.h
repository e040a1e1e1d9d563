// A renderer that draws nothing: it counts what a frame sink hands it and forwards the frames
// to an optional input (for example a frame counter). Installed as the engine's renderer
// factory by tests that need no display.
#pragma once

#include "engine/core/morvia.h"
#include "engine/render/video_renderer.h"

#include <atomic>
#include <mutex>

namespace bd_app::test {

class fake_renderer final : public Morvia::CWdNUnknown,
                            public Morvia::IVideoRenderer,
                            public Morvia::IVideoRendererWin {
 public:
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> made{0};
  static inline std::atomic<fake_renderer*> last{nullptr};
  // Frames go on to this input too (not referenced; the test keeps it alive).
  static inline std::atomic<Morvia::IVideoInput*> forward{nullptr};

  // The factory for Morvia::SetVideoRendererFactory.
  static int32_t make(void* window, Morvia::IWdNUnknown** out) {
    if (!out) return Morvia::kErrInvalidArg;
    if (!window) return Morvia::kErrFail;
    auto* r = new fake_renderer;
    r->CWdNUnknown::AddRef();
    *out = r->PrimaryUnknown();
    made++;
    last = r;
    return 0;
  }

  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    if (out && iid && (*iid == Morvia::IID_IVideoRenderer || *iid == Morvia::IID_IVideoInput))
      return Morvia::WdNGetInterface(static_cast<Morvia::IVideoRenderer*>(this), out);
    if (out && iid && *iid == Morvia::IID_IVideoRendererWin)
      return Morvia::WdNGetInterface(static_cast<Morvia::IVideoRendererWin*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  int32_t Deliver(Morvia::IVideoFrame* frame, uint32_t time,
                  const Morvia::DeliveryRecord* e) override {
    delivered++;
    if (auto* f = forward.load()) f->Deliver(frame, time, e);
    return 7;  // a value of its own, to see it passed back
  }
  int32_t SetLayer(uint32_t, const Morvia::RenderLayer*) override { return 0; }
  int32_t RemoveLayer(uint32_t) override { return 0; }
  int32_t GetLayer(uint32_t, Morvia::RenderLayer*) override { return 1; }
  int32_t Clear() override {
    cleared++;
    return 0;
  }
  int32_t LockObject() override { return 0; }
  int32_t UnlockObject() override { return 0; }
  int32_t DrawPending() override {
    draws++;
    return 0;
  }
  int32_t SetBackgroundColor(const uint32_t* c) override {
    background = *c;
    return 0;
  }
  int32_t GetBackgroundColor(uint32_t* out) override {
    *out = background;
    return 0;
  }
  int32_t SetScaleMode(int32_t m) override {
    scale = m;
    return 0;
  }
  int32_t GetScaleMode(int32_t* out) override {
    *out = scale;
    return 0;
  }
  int32_t SetMirror(uint8_t, uint8_t) override { return 0; }
  int32_t GetMirror(uint8_t*, uint8_t*) override { return 0; }
  int32_t Recreate() override {
    recreated++;
    return 0;
  }
  int32_t OnSize() override {
    sized++;
    return 0;
  }
  int32_t SetRenderMethod(int32_t) override { return 0; }
  int32_t GetRenderMethod(int32_t* out) override {
    *out = 0;
    return 0;
  }
  int32_t SetDeliveryMode(int32_t) override { return 0; }
  int32_t GetDeliveryMode(int32_t* out) override {
    *out = 1;
    return 0;
  }

  std::atomic<int> delivered{0};
  std::atomic<int> cleared{0};
  std::atomic<int> draws{0};
  std::atomic<int> sized{0};
  std::atomic<int> recreated{0};
  std::atomic<uint32_t> background{0};
  std::atomic<int32_t> scale{-1};

 private:
  fake_renderer() { live++; }
  ~fake_renderer() override { live--; }
};

}  // namespace bd_app::test
