// The AS parse channel: receives an AS stream like the AS receive channel but decodes no
// pictures. It repairs and rebuilds frames, checks their references and reads their size with
// the parse-only codec, times them with the AS playout clock and hands each frame's coded bytes
// with its timing and size to a frame sink. Cursor messages are decoded and delivered at once.
//
// Threads: Receive* copy the packet on the caller's thread; everything else runs on the
// session's task worker under the channel's work lock. The frame sink is called under that lock
// (it must not call back into the channel); the observer is called without it.
#pragma once

#include <cstdint>

#include "engine/channels/as/as_channel_common.h"
#include "engine/core/share_session.h"

namespace Morvia {

inline constexpr WdNIID IID_IASParseChannel = {
    0xAC703488, 0x6163, 0x43F6, {0x96, 0x5F, 0xAC, 0x19, 0xFC, 0x65, 0x22, 0x77}};

struct IASParseChannel : IWdNUnknown {
  // kErrInvalidArg for no data or a length of 0 or above 2048, else 0: the stream's checks run
  // on the task worker.
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length) = 0;
  virtual int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length) = 0;
  virtual int32_t SetAudioReference(uint32_t low, uint32_t high) = 0;
  virtual int32_t SetDecompressor(IDSDecompressor* decompressor) = 0;
  virtual int32_t SetFrameSink(IASFrameSink* sink) = 0;
  // Connects the input (cursor shapes), or disconnects with null.
  virtual int32_t SetOutput(IASInput* input) = 0;
  virtual int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) = 0;
  virtual int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) = 0;
  virtual int32_t Reserved(uint32_t a, uint32_t b, uint32_t c) = 0;  // kErrNotImpl
  virtual int32_t GetLastFrameTime(uint32_t* time, uint32_t* now) = 0;
  virtual int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes,
                                uint32_t* frames, uint32_t* largest_gap) = 0;
  virtual int32_t SendPendingRequest() = 0;
};

// *out gets one reference.
int32_t CreateASParseChannel(IASSessionObj* session, uint32_t channel_id,
                             IASRecvChannelObserver* observer, IASParseChannel** out);

}  // namespace Morvia
