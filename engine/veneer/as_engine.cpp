/*
 * Creates and destroys the AS engine and carries its packets. The session made by MakeSession
 * sends through the engine, so SendRtp and SendRtcp relay its packets to the observer, while RTCP
 * from outside reaches the session by InboundRtcp. The stored rtcp_switch gates RTCP both ways and
 * leaves RTP alone.
 */
#include "engine/veneer/as_engine.h"

#include "engine/veneer/as_relay_map.h"
#include "engine/veneer/engine_lifecycle.h"

namespace Veneer {

// The body runs before the base parts are destroyed, so the facades and the transport are still
// whole during the release.
CVeneer_ASEngine::~CVeneer_ASEngine() { ReleaseEngineShared<CVeneer_ASSharedData>(*this); }

int32_t CVeneer_ASEngine::MakeSession(CVeneer_ASEngine* e) {
  // Content operation 28: the AS session, sending through the engine.
  return e->content->Op28(static_cast<Morvia::IRtpTransport*>(e), &e->session);
}

int32_t CVeneer_ASEngine::SetRtcpSwitch(uint8_t value) {
  rtcp_switch = value;
  return kOk;
}

// A stored 1 gives 0 and a stored 0 gives 1, so the answer is not the stored value.
int32_t CVeneer_ASEngine::QueryRtcpSwitch() { return rtcp_switch != 1 ? 1 : 0; }

int32_t CVeneer_ASEngine::InboundRtcp(const uint8_t* data, uint32_t length) {
  // Tested before the session, so a switch of 0 drops the packet with kOk even when no session
  // exists.
  if (rtcp_switch == 0) return kOk;
  if (!session) return kErrFail;
  return session->ProcessRtcp(data, length);
}

int32_t CVeneer_ASEngine::SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) {
  return RelayPlain<kASRelays, 4, Source::kTransport, 0>(observer, channel, data, length);
}

int32_t CVeneer_ASEngine::SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length,
                                   uint32_t flag0, uint32_t flag1) {
  // The drop also reports kOk, so the sender sees no failure.
  if (rtcp_switch == 0) return kOk;
  return RelayPlain<kASRelays, 5, Source::kTransport, 1>(observer, channel, data, length, flag0,
                                                         flag1);
}

int32_t CreateASEngineOn(Morvia::GContent* content, ASEngineObserver* observer, ASEngine** out) {
  return CreateEngineOn<CVeneer_ASEngine>(content, observer, out);
}

int32_t CreateASEngine(ASEngineObserver* observer, ASEngine** out) {
  return CreateASEngineOn(nullptr, observer, out);
}

int32_t DestroyASEngine(ASEngine* engine) { return DestroyEngine<CVeneer_ASEngine>(engine); }

}  // namespace Veneer
