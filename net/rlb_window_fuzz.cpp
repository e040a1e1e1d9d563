// Sequence numbers and sizes a peer chooses, into a receive window of a chosen size and kind,
// with deliveries and acknowledgement blocks between: messages come out once each, in order,
// and the held bytes stay within the limits and go back to zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/rlb_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wdn;
  if (size < 2) return 0;
  const uint64_t before = rlb_recv_window_t::held_bytes_total();
  {
    const bool datagram = data[0] & 1;
    rlb_recv_window_t w(rlb_round_window(16 << (data[0] >> 1 & 7)), datagram);
    const uint16_t start = data[1];
    data += 2;
    size -= 2;
    // A window that starts further on: deliver up to the start first.
    for (uint16_t q = 0; q != start; ++q) {
      if (w.insert(q, 0, nullptr) == rlb_recv_window_t::dropped) break;
      while (msg_db_t* m = w.pop_ready()) m->release();
    }
    const uint16_t first = w.next();
    uint16_t expect = first;
    msg_db_t* body = msg_db_t::create(65536);
    // Each step: three bytes, a sequence offset from the next expected number and a size.
    for (; size >= 3; data += 3, size -= 3) {
      const uint16_t seq = static_cast<uint16_t>(expect + (data[0] << 8 | data[1]) - 256);
      const uint32_t len = static_cast<uint32_t>(data[2]) * 256;
      body->reset();
      body->commit(len);
      w.insert(seq, 0, body);
      if (data[2] & 1) {
        uint8_t raw[256];
        msg_db_t* c = msg_db_t::create_with(sizeof raw, raw, 0, msg_db_t::f_borrowed, nullptr);
        c->reset();
        msg_db_writer_t wr(c);
        w.write_block(wr, (data[2] & 2) ? rlb_block_in_ack : rlb_block_in_data, data[2] & 4);
        if (data[2] & 8) w.acknowledged_sent();
        c->release();
      }
      while (msg_db_t* m = w.pop_ready()) {
        // In order, never ahead of what arrived; a datagram window may skip.
        if (!datagram && w.next() != static_cast<uint16_t>(expect + 1)) std::abort();
        expect = w.next();
        m->release();
      }
      if (w.held_bytes() > rlb_recv_hold_window + 65536) std::abort();
      if (rlb_recv_window_t::held_bytes_total() - before > rlb_recv_hold_total + 65536)
        std::abort();
    }
    body->release();
  }
  if (rlb_recv_window_t::held_bytes_total() != before) std::abort();
  return 0;
}
