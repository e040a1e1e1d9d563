#pragma once
// The receiving end of the QoS protocol for up to seven streams of the share link. For each
// screen or audio RTP packet the link hands over its QoS packet header; the receiver answers
// whether to deliver it now, hold it or drop it, releases held packets in order, keeps
// statistics and sends receive reports and NACKs back through its sink.
//
// Threads: every call, and the loss controls' timers, run on the thread that owns the data
// link; the receiver takes no locks.
#include <cstddef>
#include <cstdint>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "engine/channels/qos/qos_pdu.h"

namespace wdn {

enum : uint32_t {
  qos_cmd_report_interval = 101,  // data: 32-bit milliseconds
  qos_cmd_stream_status = 201,    // data: stream_status_t
};

struct qos_command_block_t {
  uint32_t kind = 0;
  uint32_t length = 0;
  const void* data = nullptr;  // not owned
};

// A stream's figures, handed to the sink every 5 seconds.
struct stream_status_t {
  uint8_t lowest_level = 255;  // the receiver's lowest grade
  uint8_t level = 255;         // this stream's grade; 0 after a bad cycle
  uint8_t bw_level = 2;        // the sender's trend level for the stream
  uint8_t spare = 0;
  uint32_t sender_rate = 0;  // bps
  uint32_t cycle_loss = 0;   // per mille
  uint32_t peak_windowed_loss = 0;
  uint32_t peak_lost_to_lost = 0;
  uint32_t sender_rtt = 0;  // ms
  uint32_t jitter = 0;      // ms, average over the cycle
  uint32_t queue_delay = 0;
  uint32_t bitrate = 0;
  uint8_t spare2[16] = {};
  uint32_t total_expected = 0;
  uint32_t total_lost = 0;
};
static_assert(sizeof(stream_status_t) == 60);

class qos_receiver_sink_it {
 public:
  // block is valid only during the call.
  virtual result_t on_command(uint8_t stream, const qos_command_block_t* block) = 0;
  // Takes the buffer. priority 1: single report or capability; 2: full report or NACK.
  virtual result_t send_pdu(uint8_t priority, uint8_t stream, msg_db_t* buffer) = 0;
  virtual result_t on_loss_alarm(uint8_t stream, uint32_t digits) = 0;
  virtual ~qos_receiver_sink_it() = default;
};

class qos_receiver_it {
 public:
  virtual ~qos_receiver_it() = default;
  // qos_cmd_report_interval only; -1 for stream > 6, a null block or another kind.
  virtual result_t set_param(uint8_t stream, const qos_command_block_t* block) = 0;
  // Statistics of one packet: -1 for an invalid header, 1 for a filler probe packet, else 0.
  virtual result_t account_packet(uint32_t now, const qos_packet_header_t& header,
                                  uint32_t bytes) = 0;
  // -1 for an invalid header, else 0. drop 0: deliver this packet now; 255: do not (held or
  // dropped). Then deliver the count packets of list, in order; they stay owned by the
  // receiver and valid until the next call. bytes is used only when packet is null.
  virtual result_t on_packet(uint32_t now, const qos_packet_header_t& header, msg_db_t* packet,
                             uint8_t& drop, uint16_t& count, msg_db_t* const*& list,
                             uint32_t bytes) = 0;
  // One QoS PDU from the sender: -1 for a null buffer, the decoder's error for a bad PDU.
  virtual result_t on_pdu(uint32_t now, const uint8_t* data, size_t len) = 0;
  // Forgets a stream's report and loss control; sets the screen loss-control switch.
  virtual void reset_stream(uint8_t stream, uint8_t screen_switch, uint32_t alarm_switch) = 0;
  virtual result_t clear_alarm(uint8_t stream, uint32_t code) = 0;
  // Repeats NACKs; the loss controls run it every 100 ms themselves when the owning thread
  // runs timers. Call it only on a thread that does not.
  virtual void on_tick(uint32_t now) = 0;
};

// out is null when memory is short.
result_t CreateQosReceiver(qos_receiver_sink_it* sink, qos_receiver_it** out);
result_t DestroyQosObject(qos_receiver_it* object);

}  // namespace wdn
