#pragma once
// The sending end of the QoS protocol for up to seven streams: streams grouped into entities
// with their own congestion control, paced sends with the nine-byte header stamped, answers
// to NACKs, the peer's reports and control PDUs, and a 5-second grading cycle reported to the
// owner and the peer.
//
// Threads: every call, the entities' timers and the pacing message run on the thread that
// created the sender; no locks.
#include <cstdint>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "engine/channels/qos/qos_pdu.h"
#include "engine/channels/qos/qos_receiver.h"

namespace wdn {

class thread_wrapper_t;

enum : uint32_t {
  qos_cmd_add_stream = 1,
  qos_cmd_remove_stream = 2,
  qos_cmd_rate_limits = 4,  // data: two 32-bit rates, minimum then maximum
  qos_cmd_state_value = 5,
  qos_cmd_activate = 6,
  qos_cmd_deactivate = 7,
  qos_cmd_update_stream = 8,
  // To the owner.
  qos_cmd_target_rate = 151,  // qos_target_rate_t
  qos_cmd_queue_delay = 152,  // 32-bit ms
  qos_cmd_queue_high = 153,
  qos_cmd_queue_low = 154,
  qos_cmd_status = 157,  // stream_status_t
};

enum : int32_t { qos_msg_pacing = 3002 };

// Data of commands 1 and 8.
struct qos_stream_config_t {
  uint32_t mode = 0;          // 0 shared entity, 1 or 2 own entity
  uint8_t direct_send = 0;    // packets leave at once; 1: target is the whole entity rate
  uint8_t spare1 = 0;
  uint8_t keep_copies = 0;    // copies serve as probe traffic
  uint8_t spare2 = 0;
  uint32_t queue_delay_limit = 0;  // ms
  uint32_t queue_drop_limit = 0;   // ms
  uint32_t spare3 = 0;
  uint8_t retrans_limit = 0;
  uint8_t screen_option_a = 0;
  uint8_t screen_option_b = 0;
  uint8_t spare4 = 0;
};

struct qos_target_rate_t {
  uint32_t target = 0;
  uint32_t expected = 0;
  uint32_t lost = 0;
  uint32_t alloc_state = 0;
  uint32_t smoothed_rtt = 0;
};

class qos_sender_owner_it {
 public:
  // block is valid only during the call.
  virtual result_t on_command(uint8_t stream, const qos_command_block_t* block) = 0;
  // Takes the buffer.
  virtual result_t send_pdu(uint8_t priority, uint8_t stream, msg_db_t* buffer) = 0;
  virtual result_t on_loss_alarm(uint8_t stream, uint32_t digits) = 0;
  virtual result_t on_delay_alarm(uint8_t stream, uint32_t value) = 0;
  virtual ~qos_sender_owner_it() = default;
};

// Where a stream's stamped packets go.
class qos_packet_sink_it {
 public:
  // Greater than 0 on failure. packet stays the caller's.
  virtual result_t send_media(uint8_t stream, const qos_packet_header_t& header, msg_db_t* packet,
                              uint32_t bytes) = 0;
  virtual ~qos_packet_sink_it() = default;
};

class qos_sender_it {
 public:
  virtual ~qos_sender_it() = default;
  virtual result_t command(uint8_t stream, const qos_command_block_t* block) = 0;
  virtual result_t attach_stream(uint8_t stream, qos_packet_sink_it* sink, uint8_t net_info) = 0;
  virtual result_t reset_control(uint32_t code, uint8_t stream) = 0;
  virtual result_t set_link_state(uint8_t stream, uint8_t state, uint8_t hint) = 0;
  virtual result_t set_setting(uint32_t kind, const void* data) = 0;
  virtual result_t on_pdu(uint32_t now, const uint8_t* data, size_t len) = 0;
  // packet stays the caller's; queued packets are shared duplicates.
  virtual result_t send_packet(uint8_t stream, uint8_t kind, uint32_t now, msg_db_t* packet,
                               uint32_t bytes, uint32_t flags) = 0;
  virtual result_t set_value(uint32_t value) = 0;
  virtual result_t clear_alarm(uint8_t stream, uint32_t code) = 0;
};

// Bound to the calling thread: timers and the pacing message run there. out is null when
// memory is short.
result_t CreateQosSender(qos_sender_owner_it* owner, qos_sender_it** out);
result_t DestroyQosObject(qos_sender_it* object);

}  // namespace wdn
