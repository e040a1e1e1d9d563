// The AS-video parse channel: receives a stream in the video-style packet format (element 3)
// without decoding pictures. It repairs and rebuilds frames, reads their size with the
// parse-only video parser, times them with the AS-video clock and hands each frame's coded bytes
// with timing and size to a frame sink; cursor messages (scaled form) are delivered at once.
//
// Threads: Receive* copy on the caller's thread; everything else runs on the session's task
// worker under the work lock. The frame sink is called under that lock (it must not call back
// into the channel); the observer is called without it.
#pragma once

#include <cstdint>

#include "engine/channels/as/as_channel_common.h"
#include "engine/core/share_session.h"

namespace Morvia {

inline constexpr WdNIID IID_IASVideoParseChannel = {
    0x43CFCFC7, 0xA608, 0x4373, {0x9D, 0x1D, 0x21, 0xBF, 0x31, 0x8C, 0x6F, 0x0C}};

struct IASVideoParseChannel : IWdNUnknown {
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length) = 0;
  virtual int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length) = 0;
  virtual int32_t SetAudioReference(uint32_t low, uint32_t high) = 0;
  virtual int32_t SetDecompressor(IDSDecompressor* decompressor) = 0;
  virtual int32_t SetFrameSink(IASFrameSink* sink) = 0;
  virtual int32_t SetOutput(IASInput* input) = 0;
  virtual int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) = 0;
  virtual int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) = 0;
  virtual int32_t Reserved(uint32_t a, uint32_t b, uint32_t c) = 0;  // kErrNotImpl
  virtual int32_t GetLastFrameTime(uint32_t* time, uint32_t* now) = 0;
  virtual int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes,
                                uint32_t* frames, uint32_t* largest_gap) = 0;
  // Repeats the last parsed frame to the observer as a recovery request, without rate limit.
  virtual int32_t SendPendingRequest() = 0;
  virtual int32_t SetKeyWatchdog(uint8_t on) = 0;
};

// *out gets one reference.
int32_t CreateASVideoParseChannel(IASSessionObj* session, uint32_t channel_id,
                                  IASVideoChannelObserver* observer, IASVideoParseChannel** out);

}  // namespace Morvia
