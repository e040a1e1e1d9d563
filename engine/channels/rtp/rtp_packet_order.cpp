/*
 * Inserts a packet into a list ordered by 16-bit sequence number, walking back from the newest
 * entry until an older one or a duplicate is met.
 */
#include "engine/channels/rtp/rtp_packet_order.h"

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {

bool InsertPacketBySequence(std::list<CSimpleBuffer*>* packets, CSimpleBuffer* packet) {
  const uint16_t seq = rtp_get_sequence_number(packet->Data());
  // Stays at the front when no older entry is found, or when the list is empty.
  auto where = packets->begin();
  for (auto it = packets->end(); it != packets->begin();) {
    --it;
    const uint16_t s = rtp_get_sequence_number((*it)->Data());
    if (s == seq) return false;
    if (IsSeqNewer16(seq, s)) {
      where = std::next(it);
      break;
    }
  }
  packets->insert(where, packet);
  packet->AddRefBuffer();
  return true;
}

}  // namespace Morvia
