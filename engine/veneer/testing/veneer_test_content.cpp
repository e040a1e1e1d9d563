#include "engine/veneer/testing/veneer_test_content.h"

#include "engine/core/video_session.h"

namespace Veneer::test {

TestContent::TestContent(bool real_sessions)
    : real_(Morvia::GetContent(0)), real_sessions_(real_sessions) {}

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

int32_t TestContent::Op29(void* a, void* b, void* c) { return real_->Op29(a, b, c); }

int32_t TestContent::Op30(void* a, void* b, void* c) { return real_->Op30(a, b, c); }

int32_t TestContent::Op31(void* a) { return real_->Op31(a); }

int32_t TestContent::Op32(void* a) { return real_->Op32(a); }

int32_t TestContent::Op34(void* a) { return real_->Op34(a); }

int32_t TestContent::Op35(void* a, void* b) { return real_->Op35(a, b); }

int32_t TestContent::Op36(void* a, void* b) { return real_->Op36(a, b); }

}  // namespace Veneer::test
