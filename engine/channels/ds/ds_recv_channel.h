// The shared-screen ("DS") receive channel: takes the stream's RTP packets (media of payload type
// 99 and FEC packets) and cursor packets, repairs losses with FEC, rebuilds frames, decodes and
// times them, and hands pictures and cursor shapes to the one connected IASInput. The DS session
// creates it through CreateDSRecvChannel; InstallDSChannelFactories makes that the sessions'
// factory.
//
// Threads: the Receive* calls and slots 8-13 come from the caller's thread (the link's worker);
// FEC and reassembly run on the session's task worker, decoding and delivery on the channel's
// decode thread, cursor decoding on its cursor thread; the session calls OnSenderReport.
#pragma once

#include <cstdint>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/share_session.h"

namespace Morvia {

inline constexpr WdNIID IID_IDSRecvChannel = {
    0x6EE39DF3, 0xA692, 0x4AAA, {0xBB, 0x65, 0x88, 0x78, 0x7A, 0x53, 0x3D, 0x1E}};
inline constexpr WdNIID IID_IDumpInfo = {
    0xA8F56F5B, 0x2895, 0x45C4, {0x83, 0x13, 0x0D, 0x40, 0xEC, 0x1F, 0xE7, 0xF8}};

inline constexpr uint8_t kDSMediaPayloadType = 99;

// What the channel tells its owner. Not reference counted: the owner outlives the channel.
struct IDSRecvChannelObserver_RealTime {
  // Asks the sender for a frame the channel can decode from (a key frame or a repaired chain).
  virtual int32_t RequestRecovery(uint8_t layer, uint16_t frame_number, uint16_t value,
                                  uint8_t flag) = 0;
  // The sender's wall-clock time (ms) of a decoded frame, when a sender report mapped it.
  virtual int32_t OnFrameTime(uint64_t frame_time) = 0;
  // A dump name of the decoder, terminated; length includes the terminator.
  virtual int32_t OnDecoderEvent(const char* text, uint32_t length) = 0;

 protected:
  ~IDSRecvChannelObserver_RealTime() = default;
};

// Undoes a frame's payload coding 1-3 (none is built in).
struct IDSDecompressor {
  virtual int32_t GetDecompressedSize(uint8_t coding, const uint8_t* data, uint32_t length,
                                      uint32_t* out) = 0;
  virtual int32_t Decompress(uint8_t coding, const uint8_t* data, uint32_t length, uint8_t* out,
                             uint32_t* in_out_length) = 0;

 protected:
  ~IDSDecompressor() = default;
};

struct IDSRecvChannel : IASOutput {
  // kErrInvalidArg for no data or a length of 0 or above 2048; 1 for a packet of another
  // stream or without frame information; 0 when queued.
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) = 0;
  // One cursor packet; flag must be 0.
  virtual int32_t ReceiveCursorPacket(uint8_t flag, const uint8_t* data, uint32_t length,
                                      uint32_t tick) = 0;
  // The audio being played is at NTP time {high, low} now.
  virtual int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) = 0;
  // 1: play without audio sync; 0: time frames against the audio.
  virtual int32_t SetFreeRunPlayout(uint8_t value) = 0;
  virtual int32_t SetDecompressor(IDSDecompressor* decompressor) = 0;
  // kErrInvalidArg for a payload type above 127.
  virtual int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) = 0;
  virtual int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) = 0;
  virtual int32_t PollRecoveryRequest() = 0;
};

struct IDumpInfo : IWdNUnknown {
  virtual int32_t SetDumpOption(const char* value) = 0;
};

// decoder_kind 1 selects the second screen-content decoder. *out gets one reference.
int32_t CreateDSRecvChannel(uint32_t channel_id, uint32_t decoder_kind,
                            IDSRecvChannelObserver_RealTime* observer, ITimeSchedule* scheduler,
                            IDSSessionObj* session, IDSRecvChannel** out);

// Makes CreateDSRecvChannel the share sessions' DS channel factory and the RTCP packet parser
// their RTCP parser; the other entries of the table stay as they are.
void InstallDSChannelFactories();

}  // namespace Morvia
