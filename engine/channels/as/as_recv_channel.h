// The AS receive channel: takes an AS stream's RTP packets (media of payload type 99 carrying
// element 4, FEC packets) and cursor packets, repairs losses with FEC, rebuilds frames, decodes
// them with CASDecoder, times them with the AS playout clock and hands pictures and cursor
// shapes to the one connected IASInput. When decoding falls behind it sheds enhancement layers
// and non-reference frames. The AS session creates it through CreateASRecvChannel.
//
// Threads: Receive* and the setters come from the caller's thread; FEC and reassembly run on the
// session's task worker, decoding and delivery on the channel's decode thread, cursor decoding
// on its cursor thread; the session calls OnSenderReport. Recovery requests and frame times
// reach the observer without any channel lock held; dump names and the frame sink are called on
// the decode thread under the decode lock and must not call back into the channel.
#pragma once

#include <cstdint>

#include "engine/channels/as/as_channel_common.h"
#include "engine/core/share_session.h"

namespace Morvia {

inline constexpr WdNIID IID_IASRecvChannel = {
    0x806DF79D, 0x1A77, 0x479D, {0xA6, 0x27, 0x92, 0x0A, 0x89, 0x60, 0x3A, 0x21}};

// Packet results as IDSRecvChannel's: kErrInvalidArg for no data or a length of 0 or above 2048;
// 1 for a packet of another stream or a media packet without element 4; 0 when queued.
struct IASRecvChannel : IASOutput {
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) = 0;
  virtual int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length,
                                      uint32_t tick) = 0;
  // The audio playout position as 32.32 fixed-point seconds (high word seconds).
  virtual int32_t SetAudioReference(uint32_t low, uint32_t high) = 0;
  virtual int32_t SetDecompressor(IDSDecompressor* decompressor) = 0;
  virtual int32_t SetFrameSink(IASFrameSink* sink) = 0;
  virtual int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) = 0;
  virtual int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) = 0;
  // Not offered: kErrNotImpl.
  virtual int32_t Reserved(uint32_t a, uint32_t b, uint32_t c) = 0;
  // 0 with the last delivered frame's local time, 1 before any; *now takes the current tick.
  virtual int32_t GetLastFrameTime(uint32_t* time, uint32_t* now) = 0;
  // Each value whose pointer is given; reading the largest gap starts a new measurement.
  virtual int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* bytes,
                                uint32_t* frames, uint32_t* largest_gap, uint32_t* depth) = 0;
  virtual int32_t GetDecoderStatistic(int32_t* value) = 0;
  // Repeats the last frame the decoder tried to the observer, without rate limit.
  virtual int32_t SendPendingRequest() = 0;
};

// variant 1 selects the second screen-content decoder; convert asks for three-plane pictures
// where the processing library allows. *out gets one reference.
int32_t CreateASRecvChannel(uint32_t channel_id, uint32_t variant, bool convert,
                            IASRecvChannelObserver* observer, ITimeSchedule* scheduler,
                            IASSessionObj* session, IASRecvChannel** out);

}  // namespace Morvia
