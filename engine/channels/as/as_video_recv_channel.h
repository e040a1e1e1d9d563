// The AS-video receive channel: a shared-screen stream sent in the video-style packet format
// (element 3 frame information, one NAL unit per frame), received, repaired with FEC, admitted
// by its references, decoded with CASVideoDecoder and played out with the AS-video clock. It
// holds playout back for the first second unless an audio reference comes sooner, reports how
// much delay the stream needs, can skip ahead to a timestamp and watch for key frames.
//
// Threads as the shared-screen receive channel's: the caller's thread copies packets, the
// session's task worker repairs, reassembles and admits, the decode thread decodes and delivers,
// the cursor thread delivers cursor shapes. Recovery requests, frame times and delay levels
// reach the observer without channel locks; dump names and the frame sink are called on the
// decode thread under the decoder's locks and must not call back into the channel.
#pragma once

#include <cstdint>

#include "engine/channels/as/as_channel_common.h"
#include "engine/core/share_session.h"

namespace Morvia {

inline constexpr WdNIID IID_IASVideoRecvChannel = {
    0xA94B4972, 0xBC9B, 0x43C3, {0xA8, 0xEF, 0xB4, 0xEA, 0x63, 0x17, 0xAF, 0x79}};

// Packet results as IDSRecvChannel's.
struct IASVideoRecvChannel : IASOutput {
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) = 0;
  virtual int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length,
                                      uint32_t tick) = 0;
  virtual int32_t SetAudioReference(uint32_t low, uint32_t high) = 0;
  virtual int32_t SetDecompressor(IDSDecompressor* decompressor) = 0;
  virtual int32_t SetFrameSink(IASFrameSink* sink) = 0;
  virtual int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) = 0;
  virtual int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) = 0;
  virtual int32_t Reserved(uint32_t a, uint32_t b, uint32_t c) = 0;  // kErrNotImpl
  virtual int32_t GetLastFrameTime(uint32_t* time, uint32_t* now) = 0;
  virtual int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes,
                                uint32_t* frames, uint32_t* largest_gap, uint32_t* depth) = 0;
  virtual int32_t GetDecoderStatistic(int32_t* value) = 0;
  // Repeats the last frame the decoder tried as a recovery request.
  virtual int32_t PollRecoveryRequest() = 0;
  virtual int32_t SetKeyWatchdog(uint8_t on) = 0;
  // Frames before RTP timestamp `target` are not shown for at most `duration_ms`.
  virtual int32_t SkipUntil(uint32_t target, uint32_t duration_ms) = 0;
};

// variant 1 selects the codec's second video decoder kind. *out gets one reference.
int32_t CreateASVideoRecvChannel(uint32_t channel_id, uint32_t variant,
                                 IASVideoChannelObserver* observer, ITimeSchedule* scheduler,
                                 IASSessionObj* session, IASVideoRecvChannel** out);

}  // namespace Morvia
