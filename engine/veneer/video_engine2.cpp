/*
 * Creates and destroys the second video engine and moves its RTP and RTCP between session and
 * host. It follows the first engine's pattern but relays through kVideo2Relays and makes its
 * session with another content call. RTCP passes in either direction only while rtcp_switch is not
 * 0.
 */
#include "engine/veneer/video_engine2.h"

#include "engine/veneer/engine_lifecycle.h"
#include "engine/veneer/video_relay_map.h"

namespace Veneer {

CVeneer_VideoEngine2::~CVeneer_VideoEngine2() {
  ReleaseEngineShared<CVeneer_VideoSharedData2>(*this);
}

// Passes the engine as the session's outbound transport; the new session is stored in the shared
// record.
int32_t CVeneer_VideoEngine2::MakeSession(CVeneer_VideoEngine2* e) {
  return e->content->Op19(static_cast<Morvia::IRtpTransport*>(e), &e->session);
}

int32_t CVeneer_VideoEngine2::SetRtcpSwitch(uint8_t value) {
  rtcp_switch = value;
  return kOk;
}

// Reads back inverted: 0 when the switch is exactly 1, otherwise 1.
int32_t CVeneer_VideoEngine2::QueryRtcpSwitch() { return rtcp_switch != 1 ? 1 : 0; }

int32_t CVeneer_VideoEngine2::InboundRtcp(const uint8_t* data, uint32_t length) {
  if (rtcp_switch == 0) return kOk;
  if (!session) return kErrFail;
  return session->ProcessRtcp(data, length);
}

int32_t CVeneer_VideoEngine2::SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) {
  return RelayPlain<kVideo2Relays, 0, Source::kTransport, 0>(observer, channel, data, length);
}

int32_t CVeneer_VideoEngine2::SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length,
                                       uint32_t flag0, uint32_t flag1) {
  // A blocked packet still reports kOk, so the session does not see the closed switch as a send
  // failure.
  if (rtcp_switch == 0) return kOk;
  return RelayPlain<kVideo2Relays, 1, Source::kTransport, 1>(observer, channel, data, length, flag0,
                                                             flag1);
}

int32_t CreateVideoEngine2On(Morvia::GContent* content, VideoEngine2Observer* observer,
                             VideoEngine2** out) {
  return CreateEngineOn<CVeneer_VideoEngine2>(content, observer, out);
}

// A null content object means the caller supplies none of its own.
int32_t CreateVideoEngine2(VideoEngine2Observer* observer, VideoEngine2** out) {
  return CreateVideoEngine2On(nullptr, observer, out);
}

int32_t DestroyVideoEngine2(VideoEngine2* engine) {
  return DestroyEngine<CVeneer_VideoEngine2>(engine);
}

}  // namespace Veneer
