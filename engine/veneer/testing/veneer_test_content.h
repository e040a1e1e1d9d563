/*
 * Lets tests run an engine on an entry object they can count on and partly replace. Calls fall
 * into three groups: those forwarded inline to real_, the video creations, and the session and
 * screen-share creations with bodies in a source file of their own. The operations stay virtual,
 * so a test can derive from this class and swap a single creation while keeping the rest.
 */
#pragma once
// An entry object for tests: every operation goes to the process's own entry object, except
// that Init and Uninit are counted, and the session and node creations that the process's
// object leaves unimplemented are answered with the real objects.

#include <atomic>

#include "engine/core/morvia.h"

namespace Veneer::test {

// Holds the process's object as a plain pointer and does not release it.
class TestContent : public Morvia::GContent {
 public:
  // real_sessions false: operations 5, 19 and 28 answer as the process's object does.
  explicit TestContent(bool real_sessions = true);

  // The counters are atomic so that they stay right when calls come from several threads. They
  // only go up, so a test that reuses the object has to compare against an earlier reading.
  std::atomic<int> inits{0};
  std::atomic<int> uninits{0};
  // Raised by Op5, Op19 and Op28 alike, whether the call succeeds or fails.
  std::atomic<int> session_calls{0};

  int32_t Init() override;
  int32_t Uninit() override;
  int32_t InitThreadCom() override { return real_->InitThreadCom(); }
  int32_t Nop() override { return real_->Nop(); }
  Morvia::GHelper* GetHelper() override { return real_->GetHelper(); }
  int32_t Op5(void* transport, void* out) override;
  int32_t Op6(void* a, void* b, void* c, void* d, void* e) override;
  int32_t Op7(void* a) override;
  int32_t CreateVideoRenderer(void* window, Morvia::IWdNUnknown** out) override {
    return real_->CreateVideoRenderer(window, out);
  }
  int32_t Op9(void* a, void* b) override;
  int32_t CreateVideoTee(Morvia::IWdNUnknown** out) override { return real_->CreateVideoTee(out); }
  // Still answered by the process's object, unlike its neighbours Op9 and Op12, which create real
  // nodes.
  int32_t Op11(void* a, void* b) override { return real_->Op11(a, b); }
  int32_t Op12(void* a, void* b) override;
  int32_t Op13(void* a, void* b, void* c, void* d, void* e, void* f, void* g) override;
  int32_t Op14(void* a, void* b) override;
  int32_t CreateBeamDockVideoSource(Morvia::IBeamDockVideoSourceTranscodePlugin* plugin,
                                    Morvia::IBeamDockVideoSourceObserver_RealTime* observer,
                                    Morvia::IVideoFrameAllocator* allocator,
                                    Morvia::IBeamDockVideoSource** out) override {
    return real_->CreateBeamDockVideoSource(plugin, observer, allocator, out);
  }
  int32_t Op16(void* a, void* b) override;
  int32_t Op17(void* a, void* b) override;
  // Declared like the replaced operations, but its body forwards to real_.
  int32_t Op18(void* a, void* b) override;
  int32_t Op19(void* transport, void* out) override;
  int32_t Op20(void* a) override;
  int32_t Op21(void* a, void* b) override;
  int32_t Op22(void* a, void* b) override;
  int32_t Op23(void* a, void* b) override;
  int32_t Op24(void* a, void* b) override;
  int32_t Op25(void* a, void* b) override;
  int32_t CreateVideoDeliverAdaptor(Morvia::IWdNUnknown** out) override {
    return real_->CreateVideoDeliverAdaptor(out);
  }
  int32_t Op27(void* a, void* b) override;
  int32_t Op28(void* transport, void* out) override;
  int32_t Op29(void* a, void* b, void* c) override;
  int32_t Op30(void* a, void* b, void* c) override;
  int32_t Op31(void* a) override;
  int32_t Op32(void* a) override;
  int32_t CreateASData2VideoFrameConverter(Morvia::IASPlacementObserver* observer,
                                           Morvia::IVideoFrameAllocator* allocator,
                                           Morvia::IWdNUnknown** out) override {
    return real_->CreateASData2VideoFrameConverter(observer, allocator, out);
  }
  int32_t Op34(void* a) override;
  int32_t Op35(void* a, void* b) override;
  int32_t Op36(void* a, void* b) override;
  // A session creation too, yet it neither raises session_calls nor looks at real_sessions_.
  int32_t CreateDSSession(Morvia::IRtpTransport* transport, Morvia::IDSSession** out) override {
    return real_->CreateDSSession(transport, out);
  }

 protected:
  // Protected so that a derived test object can still forward to the process's object. Both
  // members are fixed at construction, so the choice of sessions can't change while an engine
  // runs.
  Morvia::GContent* const real_;
  const bool real_sessions_;
};

}  // namespace Veneer::test
