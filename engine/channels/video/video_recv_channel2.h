// The second-generation video receive channel: one video stream in a standard RTP payload
// format (H.264 per RFC 6184, H.263 per RFC 2190) is reassembled into frames, decoded, timed
// against the sender's clock and delivered to the one connected IVideoInput. It keeps the
// stream's RTCP reception statistics for its session's reports and asks its observer for a key
// frame when frames are lost (at most every 500 ms).
//
// Threads: ReceiveRtpPacket and SetAudioReference come from the caller's thread, the
// IVideoRecvChannel2Obj operations from the session's; an unpack thread turns packets into
// frames and a decode thread decodes, waits out each frame's playout time and delivers.
#pragma once

#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/core/video_session.h"

namespace Morvia {

// What the channel asks of the stream's sender; the observer of CreateVideoRecvChannel2. Called
// from the channel's threads.
struct IVideoRecvChannel2Observer_RealTime {
  virtual int32_t RequestKeyFrame() = 0;
  virtual int32_t OnFrameTime(uint64_t frame_time_ms) = 0;

 protected:
  ~IVideoRecvChannel2Observer_RealTime() = default;
};

// Codec types.
enum : uint32_t {
  kVideoCodecH264 = 0,
  kVideoCodecH263 = 1,
};

// The largest RTP packet the channel takes.
inline constexpr uint32_t kVideoRecv2MaxPacket = 65535;

// payload_type 0-127; with no_timestamp the frames are delimited by the marker bit alone.
// decoder_kind goes to the H.264 decoder. *out gets one reference.
int32_t CreateVideoRecvChannel2(uint32_t channel_id, uint32_t payload_type, bool no_timestamp,
                                uint32_t codec, uint32_t decoder_kind,
                                IVideoRecvChannel2Observer_RealTime* observer,
                                ITimeSchedule* scheduler, IVideoFrameAllocator* allocator,
                                IVideoSession2Obj* session, IVideoRecvChannel2** out);

// Makes CreateVideoRecvChannel2 the second video sessions' receive-channel factory, with the
// RTCP parser and report builders of the RTP room where none are installed.
void InstallVideoChannel2Factories();

}  // namespace Morvia
