#pragma once
// The video channels' FEC: protection defaults and payload type, the loss level derived from
// receiver reports, and the Reed-Solomon packets for the groups the packetiser marked.

#include <cstddef>
#include <cstdint>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/send/video_packetizer.h"

namespace Morvia {

struct FecSendHooks {
  // Payload type 110, no loss tracking, level 0, no fixed level.
  static void InitDefaults(FecSendContext* ctx);
  // Payload type 0 and the loss tracking cleared.
  static void Clear(FecSendContext* ctx);
  // False for 128 or more.
  static bool SetPayloadType(FecSendContext* ctx, uint8_t payload_type);
  // A receiver's loss report (0-255 scale of the reports); returns the loss level 0-5 (above 3
  // only while the average loss is high).
  static uint8_t UpdateLossLevel(FecSendContext* ctx, uint32_t now_ms, uint16_t loss);
  // FEC packets for every marked group of the list, appended to *fec. A group whose FEC
  // buffers cannot all be had, or whose packets do not form a group, goes without; false then.
  static bool Protect(FecSendContext* ctx, const RtpPacketList& packets, CSimpleBufferPool* pool,
                      RtpPacketList* fec);
  // The FEC packets that Protect adds to a group of k media packets of FEC class `packet_level`
  // at the present levels.
  static int ParityCount(const FecSendContext* ctx, int k, uint8_t packet_level);
  // The group bits of a packet's element 3; false without it.
  static bool IsGroupStart(const uint8_t* packet, size_t length);
  static bool IsGroupEnd(const uint8_t* packet, size_t length);

  // The screen-share channels' forms: element 4 carries the group bits, the loss reports are
  // on a four times finer scale, and the level always comes from the packets.
  static void InitAsDefaults(FecSendContext* ctx);
  static uint8_t UpdateAsLossLevel(FecSendContext* ctx, uint16_t loss, uint32_t now_ms);
  static bool ProtectAs(FecSendContext* ctx, const RtpPacketList& packets,
                        CSimpleBufferPool* pool, RtpPacketList* fec);
  static bool IsAsGroupStart(const uint8_t* packet, size_t length);
  static bool IsAsGroupEnd(const uint8_t* packet, size_t length);

 private:
  static bool ProtectGroups(FecSendContext* ctx, const RtpPacketList& packets,
                            CSimpleBufferPool* pool, RtpPacketList* fec, bool screen);
};

}  // namespace Morvia
