// The share sessions' RTCP parser: the RTCP packet parser's reports handed on to a session.
#pragma once

#include <cstdint>

#include "engine/core/share_session.h"

namespace Morvia {

int32_t ParseSessionRtcp(const uint8_t* data, uint32_t length, ISessionRtcpSink* sink);

}  // namespace Morvia
