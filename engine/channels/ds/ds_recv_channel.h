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

inline constexpr WdNIID IID_IDumpInfo = {
    0xA8F56F5B, 0x2895, 0x45C4, {0x83, 0x13, 0x0D, 0x40, 0xEC, 0x1F, 0xE7, 0xF8}};

inline constexpr uint8_t kDSMediaPayloadType = 99;

// IDSRecvChannel and IDSRecvChannelObserver_RealTime are the engine's (engine_interfaces.h).
// Packet results: kErrInvalidArg for no data or a length of 0 or above 2048; 1 for a packet of
// another stream or without frame information; 0 when queued.

// Undoes a frame's payload coding 1-3 (none is built in); what SetDecompressor takes.
struct IDSDecompressor {
  virtual int32_t GetDecompressedSize(uint8_t coding, const uint8_t* data, uint32_t length,
                                      uint32_t* out) = 0;
  virtual int32_t Decompress(uint8_t coding, const uint8_t* data, uint32_t length, uint8_t* out,
                             uint32_t* in_out_length) = 0;

 protected:
  ~IDSDecompressor() = default;
};

struct IDumpInfo : IWdNUnknown {
  virtual int32_t SetDumpOption(const char* value) = 0;
};

// decoder_kind 1 selects the second screen-content decoder. *out gets one reference.
int32_t CreateDSRecvChannel(uint32_t channel_id, uint32_t decoder_kind,
                            IDSRecvChannelObserver_RealTime* observer, ITimeSchedule* scheduler,
                            IDSSessionObj* session, IDSRecvChannel** out);

// Makes CreateDSRecvChannel the share sessions' DS channel factory and the RTCP packet parser
// their RTCP parser where none is installed (a test's own channel stays); the other entries of
// the table stay as they are.
void InstallDSChannelFactories();

}  // namespace Morvia
