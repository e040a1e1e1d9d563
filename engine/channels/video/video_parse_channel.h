// The video parse channel: follows a video stream of the share-stream format (payload type 98)
// without showing it. Packets are repaired with FEC, reassembled, admitted by their references
// and parsed for their picture size; each parsed frame is timed and reported to a
// frame-information sink, and recovery and key frames are asked for as the receive channel does.
// Everything after the intake runs on the session's task worker.
#pragma once

#include <cstdint>

#include "engine/channels/video/video_recv_channel.h"
#include "engine/core/video_session.h"

namespace Morvia {

inline constexpr WdNIID IID_IVideoParseChannel = {
    0xB69D8CB8, 0x0174, 0x4F96, {0x86, 0x59, 0x10, 0xE3, 0x1B, 0xBA, 0x14, 0xAF}};

struct IVideoParseChannel : IWdNUnknown {
  // 0 when queued (the packet is checked on the task worker); kErrInvalidArg for no data or a
  // length of 0 or above 2048.
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length) = 0;
  virtual int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) = 0;
  virtual int32_t SetDecompressor(void* decompressor) = 0;  // an IDSDecompressor
  virtual int32_t SetFrameInfoSink(IVideoFrameInfoSink* sink) = 0;
  virtual int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) = 0;
  virtual int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) = 0;
  virtual int32_t NotImplemented9(void*, void*, void*) = 0;
  virtual int32_t GetLastFrameTime(uint32_t* last_frame_time, uint32_t* now) = 0;
  virtual int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes,
                                uint32_t* frames, uint32_t* largest_gap) = 0;
  virtual int32_t SetKeyRequestMode(uint8_t mode) = 0;
  virtual int32_t RequestKeyFrameNow() = 0;
};

// *out gets one reference; the observer's RequestRecovery takes the 6-byte recovery messages.
int32_t CreateVideoParseChannel(IVideoSessionObj* session, uint32_t channel_id,
                                IVideoRecvChannelObserver_RealTime* observer,
                                IVideoParseChannel** out);

}  // namespace Morvia
