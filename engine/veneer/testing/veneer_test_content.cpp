/*
 * Implements the counted and the screen-share part of the test entry object on top of the
 * process's own entry object. Construction fetches that object and installs the channel factories,
 * so they are in place before a session can be requested through this one. A session request is
 * counted first, then either forwarded or answered by a real creator, as the constructor's flag
 * says. The node creations skip the process's object and go straight to the engine's creators.
 * Parameters arrive untyped, so a caller must pass pointers of exactly the types cast to here.
 */
#include "engine/veneer/testing/veneer_test_content.h"

#include "engine/capture/as_capturer.h"
#include "engine/channels/as/as_channel_factories.h"
#include "engine/core/video_session.h"
#include "engine/render/as_view.h"
#include "engine/render/still_image_renderer.h"
#include "engine/send/as_send_channel_factories.h"

namespace Veneer::test {

TestContent::TestContent(bool real_sessions)
    : real_(Morvia::GetContent(0)), real_sessions_(real_sessions) {
  // What the application installs at start: the channels the sessions make.
  Morvia::InstallASChannelFactories();
  Morvia::InstallASSendChannelFactories();
}

// Counts before forwarding, so an Init that fails is counted too.
int32_t TestContent::Init() {
  ++inits;
  return real_->Init();
}

int32_t TestContent::Uninit() {
  ++uninits;
  return real_->Uninit();
}

int32_t TestContent::Op5(void* transport, void* out) {
  ++session_calls;
  // With the flag off the call still raises session_calls, and the result and the out value come
  // from the process's object.
  if (!real_sessions_) return real_->Op5(transport, out);
  return Morvia::CreateVideoSession(static_cast<Morvia::IRtpTransport*>(transport),
                                    static_cast<Morvia::IVideoSession**>(out));
}

int32_t TestContent::Op19(void* transport, void* out) {
  ++session_calls;
  if (!real_sessions_) return real_->Op19(transport, out);
  return Morvia::CreateVideoSession2(static_cast<Morvia::IRtpTransport*>(transport),
                                     static_cast<Morvia::IVideoSession2**>(out));
}

int32_t TestContent::Op28(void* transport, void* out) {
  ++session_calls;
  if (!real_sessions_) return real_->Op28(transport, out);
  return Morvia::CreateASSession(static_cast<Morvia::IRtpTransport*>(transport),
                                 static_cast<Morvia::IASSession**>(out));
}

// The AS side's node, capturer and view creations.

// (capture parameter: the capturer's flag; the unit as its observer; out)
int32_t TestContent::Op29(void* parameter, void* unit, void* out) {
  // Only whether the parameter is null matters: any non-null value sets the flag.
  return Morvia::CreateASCapturer(parameter != nullptr,
                                  static_cast<Morvia::IASCapturerObserver*>(unit),
                                  static_cast<Morvia::IWdNUnknown**>(out));
}

// (view parameter: the parent window's handle; the unit; out)
int32_t TestContent::Op30(void* parameter, void*, void* out) {
  // The parameter is the handle itself carried in a pointer, so it is reinterpreted and never
  // dereferenced.
  return Morvia::CreateASView(reinterpret_cast<bd_ui::Handle>(parameter), 0,
                              static_cast<Morvia::IWdNUnknown**>(out));
}

int32_t TestContent::Op31(void* out) {
  return Morvia::CreateASTee(static_cast<Morvia::IWdNUnknown**>(out));
}

int32_t TestContent::Op32(void* out) {
  return Morvia::CreateASCoordinator(static_cast<Morvia::IWdNUnknown**>(out));
}

int32_t TestContent::Op34(void* out) {
  // The creator wants an IASRepeater**, which the caller's IWdNUnknown** can't stand in for. The
  // typed local lets the compiler convert the pointer to its base on assignment.
  Morvia::IASRepeater* repeater = nullptr;
  const int32_t r = Morvia::CreateASRepeater(&repeater);
  *static_cast<Morvia::IWdNUnknown**>(out) = repeater;
  // The out value has been written by now even when r is an error; it is null if the creator left
  // the local alone.
  return r;
}

int32_t TestContent::Op35(void* callback, void* out) {
  return Morvia::CreateASDataGrabber(static_cast<Morvia::IASDataGrabberCallback*>(callback),
                                     static_cast<Morvia::IWdNUnknown**>(out));
}

int32_t TestContent::Op36(void* callback, void* out) {
  return Morvia::CreateASWebClientLiteRender(static_cast<Morvia::IStillImageObserver*>(callback),
                                             static_cast<Morvia::IWdNUnknown**>(out));
}

}  // namespace Veneer::test
