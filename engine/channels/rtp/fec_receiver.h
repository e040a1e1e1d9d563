// Receive-side FEC: keeps protected media packets and FEC packets of one channel, forms groups
// and rebuilds lost media packets whole (RTP header included) once any k of a group's k + m
// packets are held. Not thread-safe: the owning channel serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/reed_solomon.h"
#include "engine/core/video_frame.h"

namespace Morvia {

constexpr size_t kFecMaxLiveGroups = 256;

class ClientRtpPacketProcess {
 public:
  ClientRtpPacketProcess() = default;
  ~ClientRtpPacketProcess();
  ClientRtpPacketProcess(const ClientRtpPacketProcess&) = delete;
  ClientRtpPacketProcess& operator=(const ClientRtpPacketProcess&) = delete;

  void SetFecPayloadType(uint8_t pt) { fec_pt_ = pt; }
  uint8_t FecPayloadType() const { return fec_pt_; }

  // Takes a packet (its used length is the packet length); the processor adds its own
  // reference to what it keeps. Media packets rebuilt on the way are appended to `out`, each
  // holding one reference for the caller. 0 when handled, 1 for a packet it refuses.
  int ProcessPacket(CSimpleBuffer* packet, CSimpleBufferPool* pool,
                    std::vector<CSimpleBuffer*>* out);

  size_t LiveGroups() const { return groups_.size(); }
  size_t KeptMedia() const { return media_.size(); }

 private:
  struct Group {
    uint16_t base = 0;
    uint8_t k = 0;
    uint8_t m = 0;
    int media_count = 0;
    std::map<uint8_t, CSimpleBuffer*> fec;  // by index
    uint32_t ssrc = 0;
  };

  int ProcessMedia(CSimpleBuffer* packet, uint16_t seq, uint8_t pt, CSimpleBufferPool* pool,
                   std::vector<CSimpleBuffer*>* out);
  int ProcessFec(CSimpleBuffer* packet, const FecHeader& h, CSimpleBufferPool* pool,
                 std::vector<CSimpleBuffer*>* out);
  void Prune(uint16_t current);
  void CompleteBlock(uint16_t seq);
  void FinishGroup(uint16_t base, CSimpleBufferPool* pool, std::vector<CSimpleBuffer*>* out);
  void Rebuild(const Group& g, CSimpleBufferPool* pool, std::vector<CSimpleBuffer*>* out);
  void DeleteGroup(std::map<uint16_t, Group>::iterator it);
  void EvictFarthestGroup(uint16_t current);
  std::map<uint16_t, Group>::iterator GroupFor(uint16_t seq);

  uint8_t fec_pt_ = kFecDefaultPayloadType;
  uint16_t cleanup_counter_ = 0;
  std::map<uint16_t, CSimpleBuffer*> media_;
  std::set<uint16_t> seen_media_;
  std::set<uint16_t> block_starts_;
  std::set<uint16_t> block_ends_;
  std::map<uint16_t, Group> groups_;
  std::set<uint16_t> done_groups_;
  RsCoderContext coder_;
};

}  // namespace Morvia
