// The QoS sender fed what the peer can send: PDUs of any content between paced packets of
// streams in each entity mode.
#include <cstdint>
#include <cstring>

#include "engine/channels/qos/qos_sender.h"

namespace {

// Turns the input into sender calls: three streams are added, attached and activated, then each
// record moves the clock and gives one packet and one PDU. The owner and sink report success for
// everything, so no run exercises a failed hand-over.
class QosSenderFuzzOwner : public wdn::qos_sender_owner_it {
 public:
  wdn::result_t on_command(uint8_t, const wdn::qos_command_block_t*) override { return 0; }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* m) override {
    // The owner takes the buffer, so it is released here or it would leak on every PDU.
    m->release();
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
  wdn::result_t on_delay_alarm(uint8_t, uint32_t) override { return 0; }
};

class QosSenderFuzzSink : public wdn::qos_packet_sink_it {
 public:
  wdn::result_t send_media(uint8_t, const wdn::qos_packet_header_t&, wdn::msg_db_t*,
                           uint32_t) override {
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QosSenderFuzzOwner owner;
  QosSenderFuzzSink sink;
  wdn::qos_sender_it* tx = nullptr;
  wdn::CreateQosSender(&owner, &tx);
  for (uint8_t s = 1; s <= 3; ++s) {
    wdn::qos_stream_config_t c;
    // Streams 1 and 2 share an entity; stream 3 gets its own.
    c.mode = s == 3 ? 1 : 0;
    wdn::qos_command_block_t b{wdn::qos_cmd_add_stream, sizeof c, &c};
    tx->command(s, &b);
    tx->attach_stream(s, &sink, 1);
    wdn::qos_command_block_t act{wdn::qos_cmd_activate, 0, nullptr};
    tx->command(s, &act);
  }
  wdn::msg_db_t* packet = wdn::msg_db_t::create(1000);
  uint8_t fill[1000] = {};
  packet->write(fill, sizeof fill);
  uint32_t now = 1;
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t op = data[i++];
    size_t len = data[i++];
    // A record is an op byte, a length byte and the payload; a length past the end is cut to what
    // remains.
    if (len > size - i) len = size - i;
    now += (op >> 3) * 37;
    // Op 11 advances 37 ms and sends 500 bytes on stream 3 with flags 1. The size peaks at 900,
    // within the 1000 bytes written.
    tx->send_packet(uint8_t(1 + op % 3), 0, now, packet, 200 + (op & 7) * 100, op & 1);
    tx->on_pdu(now, data + i, len);
    i += len;
  }
  packet->release();
  wdn::DestroyQosObject(tx);
  return 0;
}
