// The RTCP pieces the video sessions use, from this room: the compound parser bridged to the
// session's sink and the sender/receiver report builders.
#pragma once

#include <cstdint>

#include "engine/core/video_session.h"

namespace Morvia {

int32_t ParseVideoSessionRtcp(const uint8_t* data, uint32_t length, ISessionRtcpSink* sink);
bool BuildVideoSessionSr(uint32_t ssrc, const VideoSenderInfo& info, const VideoReportBlock* blocks,
                         int count, uint8_t* buffer, size_t size, size_t* out_length);
bool BuildVideoSessionRr(uint32_t ssrc, const VideoReportBlock* blocks, int count, uint8_t* buffer,
                         size_t size, size_t* out_length);

// Fills the parser and builder entries of a factory table; the channel entries stay as they are.
void FillVideoSessionRtcp(VideoChannelFactories* factories);

}  // namespace Morvia
