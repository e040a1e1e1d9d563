// The QoS receiver fed what the link can carry: packet headers with their packets, QoS PDUs
// and the passing of time, in any order.
#include <cstdint>
#include <cstring>

#include "engine/channels/qos/qos_receiver.h"

namespace {

// Stands in for the link's sink. Only send_pdu has work to do: it takes over the buffer it is
// handed, so without the release there each report or NACK would leak.
class NullSink : public wdn::qos_receiver_sink_it {
 public:
  wdn::result_t on_command(uint8_t, const wdn::qos_command_block_t*) override { return 0; }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* m) override {
    m->release();
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
};

}  // namespace

// The low two bits of an op byte pick the event and the high four advance the clock. Op 0 calls
// on_packet with a null packet, so the size of 40 counts; op 1 passes the packet itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NullSink sink;
  wdn::qos_receiver_it* rx = nullptr;
  wdn::CreateQosReceiver(&sink, &rx);
  uint32_t now = 1;
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    now += (op >> 4) * 97;  // up to 1.5 s between events
    switch (op & 3) {
      case 0:
      case 1: {
        wdn::qos_packet_header_t h;
        if (!h.parse(data + i, size - i)) {
          i = size;
          break;
        }
        i += wdn::qos_packet_header_t::wire_size;
        wdn::msg_db_t* m = wdn::msg_db_t::create(8);
        m->write("rtpbytes", 8);
        uint8_t drop;
        uint16_t count;
        wdn::msg_db_t* const* list;
        rx->on_packet(now, h, (op & 1) ? m : nullptr, drop, count, list, 40);
        // Touches the released packets now, because they stay valid only until the next call into
        // the receiver.
        for (uint16_t k = 0; k < count; ++k) (void)list[k]->length();
        m->release();
        break;
      }
      case 2: {
        size_t n = i < size ? data[i++] : 0;
        // A length byte of 200 with 10 bytes left becomes 10.
        if (n > size - i) n = size - i;
        rx->on_pdu(now, data + i, n);
        i += n;
        break;
      }
      default:
        rx->on_tick(now);
        break;
    }
  }
  wdn::DestroyQosObject(rx);
  return 0;
}
