/*
 * Accounts for incoming packets per stream and per probe group, and turns the figures into
 * reports, NACKs, status blocks and alarms for the sink. on_packet() filters audio duplicates,
 * passes loss-controlled packets through a loss control, then feeds account_packet() and
 * status_cycle(). on_pdu() handles the peer's control PDUs and sends probe dummy data down the
 * same packet path. Reports and loss controls are created by the first packet that needs them and
 * dropped by reset_stream(). Report and status timing moves with arriving packets, while on_tick()
 * drives the loss controls alone.
 */
#include "engine/channels/qos/qos_receiver.h"

#include <algorithm>
#include <memory>
#include <new>

#include "engine/channels/qos/loss_control.h"
#include "engine/channels/qos/receiver_report.h"

namespace wdn {

namespace {

class qos_receiver_t final : public qos_receiver_it,
                             public loss_control_receiver_sink_it,
                             private thread_checker {
 public:
  // The sink is not owned and may be null, in which case reports are still kept but nothing goes
  // out. 255 is the alarm switch handed to new reports until reset_stream() sets another.
  explicit qos_receiver_t(qos_receiver_sink_it* sink) : sink_(sink) {
    std::fill(std::begin(alarm_switch_), std::end(alarm_switch_), 255u);
  }

  result_t set_param(uint8_t stream, const qos_command_block_t* block) override;
  result_t account_packet(uint32_t now, const qos_packet_header_t& h, uint32_t bytes) override;
  result_t on_packet(uint32_t now, const qos_packet_header_t& h, msg_db_t* packet, uint8_t& drop,
                     uint16_t& count, msg_db_t* const*& list, uint32_t bytes) override;
  result_t on_pdu(uint32_t now, const uint8_t* data, size_t len) override;
  void reset_stream(uint8_t stream, uint8_t screen_switch, uint32_t alarm_switch) override;
  result_t clear_alarm(uint8_t stream, uint32_t code) override;
  void on_tick(uint32_t now) override {
    WDN_CHECK_OWNER(*this, "qos_receiver_t::on_tick");
    for (auto& lc : loss_controls_)
      if (lc) lc->on_tick(now);
  }

  // Loss controls' NACKs leave through the sink.
  void on_nack(const nack_t* nack) override;

 private:
  // Lies outside the 16-bit sequence range, which is why the duplicate slots are 32 bits wide.
  static constexpr uint32_t no_entry = 0xFFFFFFFFu;
  void restart_streams(uint32_t now, bool first);
  void send_full_report();
  void probe_end(uint32_t now, uint8_t group);
  void network_info(const qos_network_info_pdu_t& p);
  void retrans_limit(uint8_t stream, uint8_t value);
  void status_cycle(uint32_t now);
  void send(uint8_t priority, uint8_t stream, const pdu_base_t& pdu);

  // In the same unit as the now arguments, and shared by the streams.
  uint32_t report_interval_ = 300;
  qos_receiver_sink_it* sink_;
  // Indexed by group id, unlike the arrays below, which are indexed by stream. Both indexes rely
  // on the header having passed valid().
  std::unique_ptr<receiver_report_t> probe_reports_[qos_stream_count];
  std::unique_ptr<receiver_report_t> stream_reports_[qos_stream_count];
  uint32_t last_report_time_ = 0;
  uint8_t screen_switch_ = 0;
  std::unique_ptr<loss_control_receiver_t> loss_controls_[qos_stream_count];
  // Used when a loss control is created; retrans_limit() changes the entry.
  uint8_t retrans_limits_[qos_stream_count] = {1, 0, 3, 2, 1, 1, 1};
  uint32_t status_cycle_time_ = 0;
  bool status_cycle_started_ = false;
  // Lowest grade in the last network information, 255 if no entry applied, or 0 once
  // status_cycle() finds a stream whose cycle figures call for it.
  uint8_t lowest_level_ = 255;
  bool capability_sent_[qos_stream_count] = {};
  uint32_t alarm_switch_[qos_stream_count];
  // Last audio sequence number per low byte; no_entry until one arrives, so that a first
  // packet numbered 0 is not taken for a duplicate.
  uint32_t duplicates_[256] = {
#define E8 no_entry, no_entry, no_entry, no_entry, no_entry, no_entry, no_entry, no_entry
#define E64 E8, E8, E8, E8, E8, E8, E8, E8
      E64, E64, E64, E64
#undef E64
#undef E8
  };
};

// A PDU that cannot be encoded, for instance over a size limit, is dropped without a report to the
// caller. The message is not released here; its reference goes to the sink.
void qos_receiver_t::send(uint8_t priority, uint8_t stream, const pdu_base_t& pdu) {
  if (!sink_) return;
  msg_db_t* m = pdu.encode_to_msg();
  if (m) sink_->send_pdu(priority, stream, m);
}

void qos_receiver_t::on_nack(const nack_t* nack) {
  if (nack) send(2, nack->stream_index(), *nack);
}

// The stream is checked, yet the interval applies to the whole receiver. With an interval of 0,
// each counted media packet closes a report.
result_t qos_receiver_t::set_param(uint8_t stream, const qos_command_block_t* block) {
  if (stream >= qos_stream_count || !block || block->kind != qos_cmd_report_interval ||
      !block->data || block->length < 4)
    return -1;
  report_interval_ = *static_cast<const uint32_t*>(block->data);
  return 0;
}

// Restarts the streams together and moves the report time with them, so the entries of a full
// report span the same interval.
void qos_receiver_t::restart_streams(uint32_t now, bool first) {
  for (auto& r : stream_reports_)
    if (r) r->restart(now, first);
  last_report_time_ = now;
}

void qos_receiver_t::send_full_report() {
  qos_recv_report_pdu_t pdu(qos_pdu_recv_report);
  int n = 0;
  uint8_t last_stream = 0;
  // Streams that expected no packets are left out and n stays dense. The capability PDU is sent
  // ahead of the first report that includes audio, once until the stream is reset.
  for (auto& r : stream_reports_) {
    if (!r || r->entry().expected == 0) continue;
    if (r->stream() == qos_stream_audio && !capability_sent_[qos_stream_audio]) {
      send(1, qos_stream_audio, qos_receiver_capability_pdu_t(qos_stream_audio, 1));
      capability_sent_[qos_stream_audio] = true;
    }
    pdu.add(n++, 0xAA, r->group_id(), r->stream(), r->entry());
    last_stream = r->stream();
  }
  if (n > 0) send(2, last_stream, pdu);
}

// Returns -1 for an invalid header or failed allocation, 1 for probe filler that carries no media,
// and otherwise 0. It leaves out duplicate and loss control handling, which belong to on_packet().
result_t qos_receiver_t::account_packet(uint32_t now, const qos_packet_header_t& h,
                                        uint32_t bytes) {
  if (!h.valid()) return -1;
  uint8_t stream = h.stream_index();
  if (h.probe()) {
    auto& r = probe_reports_[h.group_id()];
    if (!r) {
      r.reset(new (std::nothrow)
                  receiver_report_t(h.group_id(), stream, true, alarm_switch_[stream]));
      if (!r) return -1;
    }
    // The top bit tells one probe of a group from the next: 0x8003 is cycle 1, index 3. A flipped
    // bit starts a new probe even if the end of the last one was lost.
    uint16_t cycle = h.seq >> 15;
    if (r->active()) {
      if (cycle != r->probe_cycle()) {
        r->set_probe_cycle(cycle);
        r->restart(now, true);
      }
    } else {
      if (cycle == r->probe_cycle()) return 0;  // late packet of a finished probe
      r->set_probe_cycle(cycle);
      r->restart(now, true);
    }
    r->add_bytes(bytes);
    // A retransmission used bandwidth, so its bytes count, but it must not disturb the sequence
    // figures.
    if (!h.retransmission()) r->count(now, h, h.probe_index());
    return h.filler() ? 1 : 0;
  }

  auto& r = stream_reports_[stream];
  // A stream that moves to another group starts over with a new report, as the old figures belong
  // to the old group.
  if (r && r->group_id() != h.group_id()) r.reset();
  if (!r) {
    r.reset(new (std::nothrow)
                receiver_report_t(h.group_id(), stream, false, alarm_switch_[stream]));
    if (!r) return -1;
    restart_streams(now, true);
  }
  r->add_bytes(bytes);
  // A count() result of 255 asks for a fresh start of the streams.
  if (!h.retransmission() && r->count(now, h, h.seq) == 255) restart_streams(now, true);
  // Unsigned subtraction keeps this right when the clock wraps: now = 100 and a last time of
  // 0xFFFFFF00 give 356, which passes the default 300.
  if (now - last_report_time_ >= report_interval_) {
    // The order matters: close() finishes the entries, the report reads them, and the restart then
    // begins the next interval.
    for (auto& s : stream_reports_)
      if (s) s->close(now);
    send_full_report();
    restart_streams(now, false);
  }
  return 0;
}

result_t qos_receiver_t::on_packet(uint32_t now, const qos_packet_header_t& h, msg_db_t* packet,
                                   uint8_t& drop, uint16_t& count, msg_db_t* const*& list,
                                   uint32_t bytes) {
  WDN_CHECK_OWNER(*this, "qos_receiver_t::on_packet");
  // Cleared before the first return so that the caller does not see values from an earlier packet.
  count = 0;
  list = nullptr;
  drop = 0;
  if (!h.valid()) return -1;
  uint8_t stream = h.stream_index();
  bool duplicate = false;
  if (stream == qos_stream_audio && !h.loss_controlled()) {
    // The slot is chosen by the low byte but holds the whole number, so 0x0105 and 0x0205 share
    // slot 5 without being taken for each other. A repeat is recognised until another number with
    // the same low byte arrives.
    uint32_t& slot = duplicates_[h.seq & 0xFF];
    if (slot == h.seq) {
      drop = 255;
      duplicate = true;
    } else {
      slot = h.seq;
    }
  }
  if (!duplicate && (h.loss_controlled() || (stream == qos_stream_screen && screen_switch_ != 0))) {
    auto& lc = loss_controls_[stream];
    if (!lc) {
      lc.reset(new (std::nothrow) loss_control_receiver_t(this, stream, retrans_limits_[stream]));
      if (!lc) return -1;
    }
    lc->set_rtt_field(h.byte1);
    // False ends the handling here: the packet is neither accounted nor does it move the status
    // cycle. An audio duplicate skips this block but is still accounted below.
    if (!lc->on_packet(now, h.seq, h.retransmission(), packet, drop, count, list)) return 0;
  }
  account_packet(now, h, packet ? packet->length() : bytes);
  status_cycle(now);
  return 0;
}

// The caller has checked the group. A repeated end finds the report inactive and does nothing.
// Fewer than four expected packets give no report, but the streams restart either way, which puts
// off the next full report by a whole interval.
void qos_receiver_t::probe_end(uint32_t now, uint8_t group) {
  auto& r = probe_reports_[group];
  if (!r || !r->active()) return;
  r->close(now);
  if (r->entry().expected > 3) {
    qos_recv_report_pdu_t pdu(qos_pdu_probe_report);
    pdu.add(0, 0, group, r->stream(), r->entry());
    send(1, r->stream(), pdu);
  }
  restart_streams(now, true);
}

// Entries for streams without a report are skipped and do not affect the lowest grade: grades 4
// and 5 on known streams give 4, and an empty list gives 255.
void qos_receiver_t::network_info(const qos_network_info_pdu_t& p) {
  uint8_t lowest = 255;
  for (const auto& i : p.items) {
    if (i.stream_kind >= qos_stream_count || !stream_reports_[i.stream_kind]) continue;
    stream_status_t& s = stream_reports_[i.stream_kind]->status();
    s.sender_rate = i.rate;
    s.sender_rtt = i.rtt;
    s.level = i.grade;
    s.bw_level = p.bw_level(i.stream_kind);
    lowest = std::min(lowest, i.grade);
  }
  lowest_level_ = lowest;
}

// Values above 10 are ignored. A stored 0 takes effect once reset_stream() has dropped the loss
// control and a later packet creates a new one.
void qos_receiver_t::retrans_limit(uint8_t stream, uint8_t value) {
  if (value > 10 || stream >= qos_stream_count) return;
  retrans_limits_[stream] = value;
  // Switching requests off applies to loss controls created later only.
  if (value != 0 && loss_controls_[stream]) loss_controls_[stream]->set_retrans_limit(value);
}

result_t qos_receiver_t::on_pdu(uint32_t now, const uint8_t* data, size_t len) {
  WDN_CHECK_OWNER(*this, "qos_receiver_t::on_pdu");
  if (!data) return -1;
  qos_reader_t r(data, len);
  qos_pdu_head_t head;
  result_t e = decode_pdu_header(r, head);
  if (e != r_ok) return e;
  std::unique_ptr<pdu_base_t> pdu = make_pdu(head.type);
  // Types not meant for a receiver end here with success. This must come before pdu is used, since
  // an unknown type has no class to create.
  switch (head.type) {
    case qos_pdu_probe_end:
    case qos_pdu_probe_dummy:
    case qos_pdu_monitor:
    case qos_pdu_network_info:
    case qos_pdu_retrans_info:
      break;
    default:
      return 0;
  }
  // Set before decoding because the version decides whether a parameter table is read.
  pdu->set_version(head.version);
  e = pdu->decode(r, true);
  if (e != r_ok) return e;
  switch (head.type) {
    case qos_pdu_probe_end: {
      auto& p = static_cast<qos_probe_end_pdu_t&>(*pdu);
      if (p.group_id < qos_stream_count) probe_end(now, p.group_id);
      break;
    }
    case qos_pdu_probe_dummy: {
      auto& p = static_cast<qos_probe_dummy_data_pdu_t&>(*pdu);
      uint8_t drop;
      uint16_t count;
      msg_db_t* const* list;
      // The header inside the PDU is treated like one from the link, with the filler length as the
      // byte count because there is no packet.
      return on_packet(now, p.header, nullptr, drop, count, list, p.filler_len);
    }
    case qos_pdu_network_info:
      network_info(static_cast<qos_network_info_pdu_t&>(*pdu));
      break;
    case qos_pdu_retrans_info: {
      auto& p = static_cast<qos_retrans_info_pdu_t&>(*pdu);
      retrans_limit(p.stream_index, p.value);
      break;
    }
    default:
      break;  // monitor lines are read and dropped
  }
  return 0;
}

// The first call just starts the clock. Started at 1000, the cycle runs at 6001 and not yet at
// 6000.
void qos_receiver_t::status_cycle(uint32_t now) {
  if (!status_cycle_started_) {
    status_cycle_started_ = true;
    status_cycle_time_ = now;
  }
  if (now - status_cycle_time_ <= 5000) return;
  status_cycle_time_ = now;
  // A separate pass, so that lowest_level_ is settled before it is copied into the status of each
  // stream.
  for (auto& r : stream_reports_)
    if (r && r->close_cycle_figures()) lowest_level_ = 0;
  for (auto& r : stream_reports_) {
    if (!r) continue;
    uint32_t digits = 0;
    bool alarm = r->score_alarm(&digits);
    stream_status_t& s = r->status();
    s.lowest_level = lowest_level_;
    s.spare = 0;
    if (sink_) {
      // The block is a local and points at live status, so the sink has to copy what it wants to
      // keep.
      qos_command_block_t block;
      block.kind = qos_cmd_stream_status;
      block.length = sizeof(stream_status_t);
      block.data = &s;
      sink_->on_command(r->stream(), &block);
      if (alarm) sink_->on_loss_alarm(r->stream(), digits);
    }
    // Comes last because the alarm and the status block draw on the figures of the cycle.
    r->clear_cycle();
  }
}

// The screen switch is taken even if the stream is out of range. Dropping the report is what makes
// the new alarm switch count, as reports receive it at creation. Retransmission limits, duplicate
// slots and probe reports are kept.
void qos_receiver_t::reset_stream(uint8_t stream, uint8_t screen_switch, uint32_t alarm_switch) {
  screen_switch_ = screen_switch;
  if (stream >= qos_stream_count) return;
  stream_reports_[stream].reset();
  loss_controls_[stream].reset();
  capability_sent_[stream] = false;
  alarm_switch_[stream] = alarm_switch;
}

// Other codes and streams without a report are ignored, and the result is still 0.
result_t qos_receiver_t::clear_alarm(uint8_t stream, uint32_t code) {
  if ((code == 0 || code == 510) && stream < qos_stream_count && stream_reports_[stream])
    stream_reports_[stream]->clear_alarm();
  return 0;
}

}  // namespace

// A failed allocation shows as a null *out, so callers must check the pointer as well as the
// result.
result_t CreateQosReceiver(qos_receiver_sink_it* sink, qos_receiver_it** out) {
  if (!out) return -1;
  *out = new (std::nothrow) qos_receiver_t(sink);
  return 0;
}

result_t DestroyQosObject(qos_receiver_it* object) {
  delete object;
  return 0;
}

}  // namespace wdn
