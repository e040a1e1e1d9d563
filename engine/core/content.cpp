/*
 * Implements the engine's entry object, a single static instance that counts starts and creates
 * the engine's objects on request. The first Init makes sure the shared registry exists and the
 * last Uninit empties it. Creation calls forward to free functions, and those that need a shared
 * schedule or allocator borrow it from the registry just for the call. Renderers come from a
 * factory installed from outside, and the numbered slots without a function answer kErrNotImpl.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "engine/core/asdata_converter.h"
#include "engine/core/beamdock_video_source.h"
#include "engine/core/engine_threads.h"
#include "engine/core/morvia.h"
#include "engine/core/shared_registry.h"
#include "engine/core/video_graph.h"

namespace Morvia {
namespace {

// Null until a factory is installed. The release store pairs with the acquire load in
// CreateVideoRenderer, so a thread that sees the pointer also sees what was written before it was
// set.
std::atomic<VideoRendererFactory> g_renderer_factory{nullptr};

class CContent final : public GContent, public GHelper {
 public:
  int32_t Init() override {
    CAutoLock lock(start_lock_);
    // Further starts only count. Two Init calls therefore need two Uninit calls before anything is
    // let go.
    if (start_count_ != 0) {
      ++start_count_;
      return kOk;
    }
    // Seeds rand() for the whole process, which is why it happens on the first start only.
    std::srand(timeGetTime());
    // There is no COM apartment to join on this platform: the step always succeeds.
    SharedResourceRegistry::Instance();
    start_count_ = 1;
    return kOk;
  }
  int32_t Uninit() override {
    CAutoLock lock(start_lock_);
    // An Uninit without a matching Init fails, so the count cannot fall below 0.
    if (start_count_ == 0) return kErrFail;
    if (--start_count_ == 0) SharedResourceRegistry::Instance().ReleaseAll();
    return kOk;
  }
  int32_t InitThreadCom() override { return kOk; }
  int32_t Nop() override { return kOk; }
  GHelper* GetHelper() override { return this; }
  int32_t Op5(void*, void*) override { return kErrNotImpl; }
  int32_t Op6(void*, void*, void*, void*, void*) override { return kErrNotImpl; }
  int32_t Op7(void*) override { return kErrNotImpl; }
  int32_t CreateVideoRenderer(void* window, IWdNUnknown** out) override {
    // Loaded once into a local, so a factory removed between the check and the call cannot turn
    // this into a call through null.
    VideoRendererFactory f = g_renderer_factory.load(std::memory_order_acquire);
    if (!f) {
      if (out) *out = nullptr;
      return kErrNotImpl;
    }
    return f(window, out);
  }
  int32_t Op9(void*, void*) override { return kErrNotImpl; }
  // The namespace is needed: the bare name would find this member and not the free function. The
  // same holds for the other forwarding calls.
  int32_t CreateVideoTee(IWdNUnknown** out) override { return Morvia::CreateVideoTee(out); }
  int32_t Op11(void*, void*) override { return kErrNotImpl; }
  int32_t Op12(void*, void*) override { return kErrNotImpl; }
  int32_t Op13(void*, void*, void*, void*, void*, void*, void*) override { return kErrNotImpl; }
  int32_t Op14(void*, void*) override { return kErrNotImpl; }
  int32_t CreateBeamDockVideoSource(IBeamDockVideoSourceTranscodePlugin* plugin,
                                    IBeamDockVideoSourceObserver_RealTime* observer,
                                    IVideoFrameAllocator* allocator,
                                    IBeamDockVideoSource** out) override {
    auto& registry = SharedResourceRegistry::Instance();
    // The registry hands out the address of its slot. The object inside is what the source gets;
    // the slot address is what has to go back.
    ITimeSchedule** schedule = registry.AcquireTimeSchedule();
    if (!schedule) return kErrFail;
    IVideoFrameAllocator** shared = nullptr;
    if (!allocator) {
      shared = registry.AcquireFrameAllocator();
      if (!shared) {
        // The schedule was already acquired, so it goes back before the error return; otherwise
        // its use count would stay raised.
        registry.ReleaseTimeSchedule(schedule);
        return kErrFail;
      }
      // shared remembers that the allocator was borrowed. It stays null for a caller's own
      // allocator, which must not be given back to the registry.
      allocator = *shared;
    }
    int32_t r = Morvia::CreateBeamDockVideoSource(plugin, observer, *schedule, allocator, out);
    // Both entries go back whether creation worked or not; the registry use covers the call and
    // not the life of the source.
    registry.ReleaseTimeSchedule(schedule);
    if (shared) registry.ReleaseFrameAllocator(shared);
    return r;
  }
  int32_t Op16(void*, void*) override { return kErrNotImpl; }
  int32_t Op17(void*, void*) override { return kErrNotImpl; }
  int32_t Op18(void*, void*) override { return kErrNotImpl; }
  int32_t Op19(void*, void*) override { return kErrNotImpl; }
  int32_t Op20(void*) override { return kErrNotImpl; }
  int32_t Op21(void*, void*) override { return kErrNotImpl; }
  int32_t Op22(void*, void*) override { return kErrNotImpl; }
  int32_t Op23(void*, void*) override { return kErrNotImpl; }
  int32_t Op24(void*, void*) override { return kErrNotImpl; }
  int32_t Op25(void*, void*) override { return kErrNotImpl; }
  int32_t CreateVideoDeliverAdaptor(IWdNUnknown** out) override {
    return Morvia::CreateVideoDeliverAdaptor(out);
  }
  int32_t Op27(void*, void*) override { return kErrNotImpl; }
  int32_t Op28(void*, void*) override { return kErrNotImpl; }
  int32_t Op29(void*, void*, void*) override { return kErrNotImpl; }
  int32_t Op30(void*, void*, void*) override { return kErrNotImpl; }
  int32_t Op31(void*) override { return kErrNotImpl; }
  int32_t Op32(void*) override { return kErrNotImpl; }
  int32_t CreateASData2VideoFrameConverter(IASPlacementObserver* observer,
                                           IVideoFrameAllocator* allocator,
                                           IWdNUnknown** out) override {
    auto& registry = SharedResourceRegistry::Instance();
    IVideoFrameAllocator** shared = nullptr;
    // The same borrowing rule as for the video source, though no schedule is needed here.
    if (!allocator) {
      shared = registry.AcquireFrameAllocator();
      if (!shared) return kErrFail;
      allocator = *shared;
    }
    int32_t r = Morvia::CreateASData2VideoFrameConverter(observer, allocator, out);
    if (shared) registry.ReleaseFrameAllocator(shared);
    return r;
  }
  int32_t Op34(void*) override { return kErrNotImpl; }
  int32_t Op35(void*, void*) override { return kErrNotImpl; }
  int32_t Op36(void*, void*) override { return kErrNotImpl; }
  int32_t CreateDSSession(IRtpTransport* transport, IDSSession** out) override {
    return Morvia::CreateDSSession(transport, out);
  }

  // GHelper: all placeholders.
  int32_t Op0(void*, void*, void*, void*, void*, void*) override { return kErrNotImpl; }
  int32_t Op1(void*, void*, void*) override { return kErrNotImpl; }
  int32_t Op2(void*, void*, void*, void*, void*, void*, void*) override { return kErrNotImpl; }

 private:
  static inline CCritSec start_lock_;
  // Static like its lock, so there is one start count for the process.
  static inline int32_t start_count_ = 0;  // guarded by start_lock_
};

}  // namespace

void SetVideoRendererFactory(VideoRendererFactory factory) {
  // Storing null uninstalls the factory, and CreateVideoRenderer answers kErrNotImpl again.
  g_renderer_factory.store(factory, std::memory_order_release);
}

GContent* GetContent(int flag) {
  // 0 is the only accepted flag.
  if (flag != 0) return nullptr;
  // Built on the first call, which C++ makes once even with several threads, and owned by the
  // process: callers must not delete it.
  static CContent content;
  return &content;
}

}  // namespace Morvia
