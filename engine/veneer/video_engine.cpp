/*
 * Creates and destroys the first video engine and carries RTP and RTCP between its session and the
 * host. Outbound packets reach the observer through RelayPlain, and inbound RTCP goes to the
 * session. The single rtcp_switch value gates RTCP both ways, while RTP ignores it.
 */
#include "engine/veneer/video_engine.h"

#include "engine/veneer/engine_lifecycle.h"
#include "engine/veneer/video_relay_map.h"

namespace Veneer {

// The notifier reference is dropped before the shared record is released.
CVeneer_VideoEngine::~CVeneer_VideoEngine() {
  if (device_notifier) {
    device_notifier->Release();
    device_notifier = nullptr;
  }
  ReleaseEngineShared<CVeneer_VideoSharedData>(*this);
}

// The session gets the engine as its transport, which is how its packets come back to SendRtp and
// SendRtcp.
int32_t CVeneer_VideoEngine::MakeSession(CVeneer_VideoEngine* e) {
  return e->content->Op5(static_cast<Morvia::IRtpTransport*>(e), &e->session);
}

int32_t CVeneer_VideoEngine::SetRtcpSwitch(uint8_t value) {
  rtcp_switch = value;
  return kOk;
}

// The sense is inverted: a switch of 1 reads back as 0, and any other value as 1.
int32_t CVeneer_VideoEngine::QueryRtcpSwitch() { return rtcp_switch != 1 ? 1 : 0; }

int32_t CVeneer_VideoEngine::InboundRtcp(const uint8_t* data, uint32_t length) {
  // Tested before the session, so with the switch at 0 a packet is dropped with kOk even when
  // there is no session.
  if (rtcp_switch == 0) return kOk;
  if (!session) return kErrFail;
  return session->ProcessRtcp(data, length);
}

int32_t CVeneer_VideoEngine::SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) {
  return RelayPlain<kVideoRelays, 3, Source::kTransport, 0>(observer, channel, data, length);
}

int32_t CVeneer_VideoEngine::SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length,
                                      uint32_t flag0, uint32_t flag1) {
  if (rtcp_switch == 0) return kOk;
  return RelayPlain<kVideoRelays, 4, Source::kTransport, 1>(observer, channel, data, length, flag0,
                                                            flag1);
}

int32_t CreateVideoEngineOn(Morvia::GContent* content, VideoEngineObserver* observer,
                            VideoEngine** out) {
  return CreateEngineOn<CVeneer_VideoEngine>(content, observer, out);
}

int32_t CreateVideoEngine(VideoEngineObserver* observer, VideoEngine** out) {
  return CreateVideoEngineOn(nullptr, observer, out);
}

int32_t DestroyVideoEngine(VideoEngine* engine) {
  return DestroyEngine<CVeneer_VideoEngine>(engine);
}

}  // namespace Veneer
