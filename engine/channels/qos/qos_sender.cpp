/*
 * Drives the sending side by routing commands, packets and the receiver's PDUs to the entity that
 * carries each stream. Streams added with mode 0 share one entity, while modes 1 and 2 give a
 * stream its own. A stream must be added by command before attach_stream, send_packet or most
 * other calls accept it. Reports and NACKs from the far end go to the same entities, which also
 * read the common settings through a pointer. Sending a packet is what moves the five-second cycle
 * that grades streams, publishes their status and then clears the cycle's figures.
 */
#include "engine/channels/qos/qos_sender.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/thread_wrapper.h"
#include "engine/channels/qos/qos_entity.h"

namespace wdn {

namespace {

class qos_sender_t : public qos_sender_it {
 public:
  explicit qos_sender_t(qos_sender_owner_it* owner) {
    settings_.owner = owner;
    settings_.thread = thread_wrapper_t::current();
  }
  ~qos_sender_t() override {
    // Slots of mode 0 streams all point at shared_, so deleting them here would free it
    // repeatedly; it is deleted once, after the loop.
    for (auto& e : entities_)
      if (e != shared_) delete e;
    delete shared_;
  }

  result_t command(uint8_t stream, const qos_command_block_t* block) override;
  result_t attach_stream(uint8_t stream, qos_packet_sink_it* sink, uint8_t net_info) override;
  result_t reset_control(uint32_t code, uint8_t stream) override {
    if (stream >= qos_stream_count || !entities_[stream]) return -1;
    // Only code 0 rebuilds the control; other codes succeed without doing anything.
    if (code == 0) entities_[stream]->rebuild_control();
    return 0;
  }
  result_t set_link_state(uint8_t stream, uint8_t state, uint8_t hint) override {
    if (stream >= qos_stream_count || !entities_[stream]) return -1;
    entities_[stream]->set_link_state(state, hint);
    return 0;
  }
  result_t set_setting(uint32_t kind, const void* data) override;
  result_t on_pdu(uint32_t now, const uint8_t* data, size_t len) override;
  result_t send_packet(uint8_t stream, uint8_t kind, uint32_t now, msg_db_t* packet,
                       uint32_t bytes, uint32_t flags) override {
    if (stream >= qos_stream_count || !entities_[stream]) return -1;
    result_t r = entities_[stream]->send(stream, kind, now, packet, bytes, flags);
    // The cycle has no timer of its own. It advances only here, whatever the send returned, so it
    // stands still while no packets are sent.
    run_cycle(now);
    return r;
  }
  result_t set_value(uint32_t value) override {
    value_ = value;
    return 0;
  }
  result_t clear_alarm(uint8_t stream, uint32_t code) override {
    if (stream >= qos_stream_count || !entities_[stream]) return -1;
    // Codes other than 0 and 510 leave the alarm figures alone and still return 0.
    if (code == 0 || code == 510)
      if (qos_app_info_t* a = entities_[stream]->app(stream)) a->alarm_digits = a->alarm_score = 0;
    return 0;
  }

 private:
  result_t add_stream(uint8_t stream, const qos_stream_config_t& cfg);
  void remove_stream(uint8_t stream);
  void send_retrans_info(uint8_t stream, uint8_t limit);
  result_t send_owned(uint8_t priority, uint8_t stream, const pdu_base_t& pdu);
  result_t on_full_report(uint32_t now, const qos_recv_report_pdu_t& pdu);
  void run_cycle(uint32_t now);
  void send_uplink_line();
  std::string meeting_text() const;

  qos_sender_settings_t settings_;
  // Indexed by stream. A slot either owns its entity or aliases shared_, so compare with shared_
  // before deleting through it.
  qos_entity_t* entities_[qos_stream_count] = {};
  qos_entity_t* shared_ = nullptr;
  // Set when add_stream replaces an existing stream, handed to the entity by the next
  // attach_stream and then cleared.
  bool readded_[qos_stream_count] = {};
  uint32_t value_ = 0;
  uint8_t meeting_id_[16] = {};
  uint32_t node_id_ = 0;
  bool cycle_started_ = false;
  uint32_t cycle_time_ = 0;
  // The value from the latest attach_stream, whichever stream it was for. Zero stops the network
  // info PDU in run_cycle.
  uint8_t net_info_ = 0;
  uint8_t setting3_ = 0;
  // The shared entity's rate from before the screen took part of it; 0 means no split is in force.
  uint32_t saved_video_rate_ = 0;
  uint32_t monitor_time_ = 0;
};

// Once an owner exists the encoded buffer goes to it and is not touched here again; without an
// owner it is released on the spot.
result_t qos_sender_t::send_owned(uint8_t priority, uint8_t stream, const pdu_base_t& pdu) {
  msg_db_t* buf = pdu.encode_to_msg();
  if (!buf) return -1;
  if (!settings_.owner) {
    buf->release();
    return -1;
  }
  return settings_.owner->send_pdu(priority, stream, buf);
}

void qos_sender_t::send_retrans_info(uint8_t stream, uint8_t limit) {
  send_owned(1, stream, qos_retrans_info_pdu_t(stream, limit));
}

result_t qos_sender_t::add_stream(uint8_t stream, const qos_stream_config_t& cfg) {
  // Checked before anything is removed, so a bad mode leaves the existing stream running.
  if (cfg.mode > 2) return -1;
  bool readd = entities_[stream] != nullptr;
  if (readd) remove_stream(stream);
  readded_[stream] = readd;
  qos_entity_t* e;
  if (cfg.mode == 0) {
    // Created by the first mode 0 stream and kept until destruction, even when no stream uses it
    // any more.
    if (!shared_) shared_ = new qos_entity_t(&settings_, 0, 0);
    e = shared_;
  } else {
    e = new qos_entity_t(&settings_, stream, uint8_t(cfg.mode));
  }
  entities_[stream] = e;
  e->attach(stream, cfg, settings_.owner);
  // A replaced stream has its control rebuilt, which can only happen after attach has given the
  // entity its configuration.
  if (readd) e->rebuild_control();
  send_retrans_info(stream, cfg.retrans_limit);
  return 0;
}

void qos_sender_t::remove_stream(uint8_t stream) {
  qos_entity_t* e = entities_[stream];
  if (!e) return;
  // Removing the screen gives the video its saved rate back in full, whereas deactivating caps it
  // at what the two entities currently reach together.
  if (stream == qos_stream_screen && saved_video_rate_ && shared_) {
    shared_->set_rate(saved_video_rate_);
    saved_video_rate_ = 0;
  }
  e->set_active(stream, false);
  e->detach(stream);
  entities_[stream] = nullptr;
  if (e != shared_) delete e;
}

result_t qos_sender_t::command(uint8_t stream, const qos_command_block_t* block) {
  if (stream >= qos_stream_count || !block) return -1;
  qos_entity_t* e = entities_[stream];
  // Copies the configuration out, so data needs no particular alignment. A longer block is
  // accepted and its tail ignored; a shorter one is refused.
  auto config_of = [block](qos_stream_config_t& c) {
    if (!block->data || block->length < sizeof c) return false;
    std::memcpy(&c, block->data, sizeof c);
    return true;
  };
  switch (block->kind) {
    case qos_cmd_add_stream: {
      qos_stream_config_t c;
      if (!config_of(c)) return -1;
      return add_stream(stream, c);
    }
    case qos_cmd_remove_stream:
      remove_stream(stream);
      return 0;
    case qos_cmd_rate_limits: {
      if (!e || !block->data || block->length < 8) return -1;
      uint32_t v[2];
      std::memcpy(v, block->data, 8);
      // Adds 6 % to both limits, so 1000000 becomes 1060000. The product needs 64 bits, and since
      // lo may not exceed hi, checking hi against 32 bits covers both casts below.
      uint64_t lo = uint64_t(v[0]) * 106 / 100, hi = uint64_t(v[1]) * 106 / 100;
      // Minimum above maximum is refused.
      if (lo > hi || hi > 0xFFFFFFFFu) return -1;
      return e->set_stream_limits(stream, uint32_t(lo), uint32_t(hi)) ? 0 : -1;
    }
    case qos_cmd_state_value: {
      if (!e || !block->data || block->length < 4) return -1;
      uint32_t v;
      std::memcpy(&v, block->data, 4);
      e->set_state_value(stream, v);
      return 0;
    }
    case qos_cmd_activate: {
      if (!e) return -1;
      // Splits the rate only when the screen has its own mode 2 entity and video runs on the
      // shared one. The test on saved_video_rate_ keeps a repeated activation from splitting an
      // already halved rate.
      if (stream == qos_stream_screen && e->mode() == 2 && shared_ &&
          entities_[qos_stream_video] == shared_ && !saved_video_rate_) {
        uint32_t r = shared_->rate();
        // Accepts rates from 524289 to 2047999. At 1000000 the screen starts with 400000 and video
        // drops to 500000; outside the range both keep their rates.
        if (r >= 524289 && r <= 524289 + 1523710) {
          saved_video_rate_ = r;
          e->set_rate(std::max<uint32_t>(uint32_t(uint64_t(r) * 2 / 5), 65536));
          shared_->set_rate(std::max<uint32_t>(r / 2, 65536));
        }
      }
      e->set_active(stream, true);
      return 0;
    }
    case qos_cmd_deactivate: {
      if (!e) return -1;
      e->set_active(stream, false);
      if (stream == qos_stream_screen && saved_video_rate_ && shared_) {
        // Video regains no more than both entities now carry. With 1000000 saved, 300000 on the
        // shared entity and 350000 on the screen's, it gets 650000. Clearing the saved rate lets
        // the next activation split again.
        uint64_t both = uint64_t(shared_->rate()) + e->rate();
        shared_->set_rate(uint32_t(std::min<uint64_t>(saved_video_rate_, both)));
        shared_->reapply_limits();
        saved_video_rate_ = 0;
      }
      return 0;
    }
    case qos_cmd_update_stream: {
      qos_stream_config_t c;
      if (!config_of(c) || !e) return -1;
      qos_app_info_t* a = e->app(stream);
      // The mode decides which entity carries a stream, so a changed mode goes through a full
      // remove and add.
      if (!a || a->config.mode != c.mode) return add_stream(stream, c);
      // Must be compared before the configuration is overwritten. A change of this option skips
      // the rebuild while net_info_ is 0; any other update rebuilds.
      bool screen_a_changed =
          stream == qos_stream_screen && a->config.screen_option_a != c.screen_option_a;
      a->config = c;
      if (!screen_a_changed || net_info_) e->rebuild_control();
      send_retrans_info(stream, c.retrans_limit);
      return 0;
    }
    default:
      return -1;
  }
}

result_t qos_sender_t::attach_stream(uint8_t stream, qos_packet_sink_it* sink, uint8_t net_info) {
  if (stream >= qos_stream_count || !entities_[stream]) return -1;
  net_info_ = net_info;
  entities_[stream]->set_net_info(net_info != 0);
  entities_[stream]->set_sink(stream, sink, readded_[stream]);
  readded_[stream] = false;
  return 0;
}

// No length comes with data, so the caller must supply what the kind reads: 16 bytes for kind 0,
// one for kind 3 and four for the others.
result_t qos_sender_t::set_setting(uint32_t kind, const void* data) {
  if (!data) return -1;
  switch (kind) {
    case 0:
      std::memcpy(meeting_id_, data, 16);
      return 0;
    case 1:
      std::memcpy(&node_id_, data, 4);
      return 0;
    case 2: {
      uint32_t v;
      std::memcpy(&v, data, 4);
      // Set before the loop, because the entities see the settings through their pointer when they
      // reapply limits.
      settings_.high_rate_table = v != 0;
      for (auto* e : entities_)
        if (e) e->reapply_limits();
      return 0;
    }
    case 3:
      std::memcpy(&setting3_, data, 1);
      return 0;
    case 4:
      std::memcpy(&settings_.start_rate, data, 4);
      return 0;
    case 5: {
      uint32_t v;
      std::memcpy(&v, data, 4);
      // A lowest rate above any entity's highest rate is refused.
      for (auto* e : entities_)
        if (e && v > e->control().highest()) return -1;
      // Stored only after the whole loop has passed, so a refusal keeps the previous value.
      settings_.lowest_rate = v;
      return 0;
    }
    default:
      return -1;
  }
}

// Group 0 entries are gathered into one list, so the shared entity gets a single on_report for all
// its streams. An entry whose group equals its stream is applied at once, and any other pairing,
// such as group 3 with stream 2, is ignored. A bitmap out of bounds ends the call with -1 before
// the shared list is applied.
result_t qos_sender_t::on_full_report(uint32_t now, const qos_recv_report_pdu_t& pdu) {
  if (pdu.count() == 0 || pdu.count() >= 7) return -1;
  qos_report_list_t shared_list;
  for (int i = 0; i < pdu.count(); ++i) {
    const auto& it = pdu.item(i);
    const recv_report_entry_t& e = it.entry;
    // The bitmap bounds hold for every entry, grouped or alone.
    if (e.bitmap_len > recv_report_entry_t::max_bitmap_bytes ||
        e.bitmap_bits > recv_report_entry_t::max_bitmap_bits)
      return -1;
    qos_report_summary_t s;
    s.stream = it.stream_index;
    s.bitrate = e.bitrate;
    s.expected = e.expected;
    s.lost = e.lost;
    s.queue_delay = e.queue_delay;
    s.jitter = e.jitter;
    s.rtt = qos_rtt_from(now, e.last_timestamp, e.idle_time);
    s.recv_to_recv = e.recv_to_recv;
    s.recv_to_lost = e.recv_to_lost;
    s.lost_to_recv = e.lost_to_recv;
    s.lost_to_lost = e.lost_to_lost;
    if (it.group_id == 0) {
      shared_list.items.push_back(s);
      // One duration serves the whole list, and the last group 0 entry sets it.
      shared_list.duration = e.duration;
    } else if (it.group_id == it.stream_index && it.stream_index < qos_stream_count &&
               entities_[it.stream_index]) {
      // Alone and at once, to whichever entity carries the stream (the shared one included).
      qos_report_list_t alone;
      alone.duration = e.duration;
      alone.items.push_back(s);
      entities_[it.stream_index]->on_report(now, alone);
    }
  }
  if (shared_ && !shared_list.items.empty()) shared_->on_report(now, shared_list);
  return 0;
}

result_t qos_sender_t::on_pdu(uint32_t now, const uint8_t* data, size_t len) {
  if (!data) return -1;
  result_t err = 0;
  std::unique_ptr<pdu_base_t> pdu = decode_pdu(data, len, &err);
  if (!pdu) {
    // Types this side does not handle are ignored.
    qos_reader_t r(data, len);
    qos_pdu_head_t head;
    // A null PDU can mean an unknown type or a damaged body, so the header is read again to tell
    // them apart. Only a readable header of a type make_pdu cannot build returns 0.
    if (decode_pdu_header(r, head) == r_ok && !make_pdu(head.type)) return 0;
    return err ? err : -1;
  }
  switch (pdu->type()) {
    case qos_pdu_nack: {
      auto& n = static_cast<nack_t&>(*pdu);
      if (n.stream_index() < qos_stream_count && entities_[n.stream_index()])
        entities_[n.stream_index()]->answer_nack(&n, now);
      return 0;
    }
    case qos_pdu_recv_report:
      return on_full_report(now, static_cast<qos_recv_report_pdu_t&>(*pdu));
    case qos_pdu_probe_report: {
      auto& p = static_cast<qos_recv_report_pdu_t&>(*pdu);
      if (p.count() < 1) return 0;
      // The first entry alone is used, and its group picks the entity: 0 for the shared one, 1 to
      // 6 for that stream's slot.
      uint8_t g = p.item(0).group_id;
      if (g > 6) return 0;
      qos_entity_t* e = g == 0 ? shared_ : entities_[g];
      if (e) e->on_probe_result(now, p.item(0).entry);
      return 0;
    }
    case qos_pdu_set_remote_bw: {
      auto& p = static_cast<qos_set_remote_bw_pdu_t&>(*pdu);
      if (p.stream_index >= 1 && p.stream_index <= 6 && entities_[p.stream_index])
        entities_[p.stream_index]->set_fixed_rate(p.bandwidth);
      return 0;
    }
    case qos_pdu_receiver_capability: {
      auto& p = static_cast<qos_stream_byte_pdu_t&>(*pdu);
      // Only stream 1 and the lowest bit matter: a value of 3 sets the capability and 2 clears it.
      if (p.stream_index == 1 && entities_[1]) entities_[1]->set_capability(p.value & 1);
      return 0;
    }
    default:
      return 0;
  }
}

std::string qos_sender_t::meeting_text() const {
  // The text takes 36 characters and a terminator. Bytes are printed in stored order, with no
  // swapping within the groups.
  char out[40];
  const uint8_t* m = meeting_id_;
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", m[0], m[1],
                m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14],
                m[15]);
  return out;
}

void qos_sender_t::send_uplink_line() {
  std::string text = meeting_text() + ",COMMAND_CENTER_UPLINK," + std::to_string(node_id_);
  int n = 0;
  for (uint8_t s = 0; s < qos_stream_count; ++s) {
    qos_entity_t* e = entities_[s];
    qos_app_info_t* a = e ? e->app(s) : nullptr;
    // Streams without reports are skipped, which also keeps the averages below from dividing by
    // zero.
    if (!a || !a->reports || !a->active) continue;
    ++n;
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  ";%u,%u,%u,%u,%u,%u,%u,%u,%" PRIu64 ",%u,%" PRIu64 ",%u,%u", s, e->mode(),
                  a->grade, a->alloc_rate, a->measured_rate,
                  qos_ratio(a->cycle_lost, 1000, a->cycle_expected), a->peak_windowed,
                  a->peak_l2l, a->delay_sum / a->reports, a->delay_high,
                  a->rtt_sum / a->reports, a->rtt_high, unsigned(a->status.bw_level));
    text += buf;
  }
  if (n == 0) return;
  if (text.size() > 2047) text.resize(2047);
  qos_monitor_pdu_t pdu;
  // Computed from the number of streams listed, so two give 29. It still counts them all when the
  // text was cut to 2047 characters.
  pdu.kind = uint8_t((13 * n + 3) & 0xFF);
  pdu.text = text;
  send_owned(0, 1, pdu);
}

// Order matters: grade first, then the uplink line, status and network info, which read the graded
// or summed figures, and clear last.
void qos_sender_t::run_cycle(uint32_t now) {
  if (!cycle_started_) {
    cycle_started_ = true;
    cycle_time_ = monitor_time_ = now;
    return;
  }
  // Unsigned subtraction survives the clock's wrap: from 4294962000 to 100 is 5396 ms, so the
  // cycle runs. Exactly 5000 ms is not yet enough.
  if (now - cycle_time_ <= 5000) return;
  cycle_time_ = now;
  // The minimum must be known before any status goes out, hence the separate passes; 255 remains
  // when no stream exists.
  uint8_t lowest = 255;
  for (uint8_t s = 0; s < qos_stream_count; ++s)
    if (entities_[s]) lowest = std::min(lowest, entities_[s]->grade(s, now));
  if (now - monitor_time_ > 60000) {
    monitor_time_ = now;
    send_uplink_line();
  }
  for (uint8_t s = 0; s < qos_stream_count; ++s)
    if (entities_[s]) entities_[s]->push_status(s, lowest);
  if (net_info_) {
    qos_network_info_pdu_t info;
    uint8_t last = 0;
    for (uint8_t s = 0; s < qos_stream_count; ++s) {
      qos_app_info_t* a = entities_[s] ? entities_[s]->app(s) : nullptr;
      if (!a) continue;
      // Taken before the active test, so the PDU goes out on the highest-numbered stream that has
      // an app, even one that is inactive and not listed.
      last = s;
      if (!a->active) continue;
      // Averages over the cycle's reports; with none, the current allocation and an RTT of 0 are
      // sent.
      info.add(s, uint32_t(a->reports ? a->alloc_sum / a->reports : a->alloc_rate),
               uint32_t(a->reports ? a->rtt_sum / a->reports : 0), a->grade, a->status.bw_level);
    }
    if (!info.items.empty()) send_owned(2, last, info);
  }
  for (uint8_t s = 0; s < qos_stream_count; ++s)
    if (entities_[s]) entities_[s]->clear_cycle(s);
}

}  // namespace

// Running out of memory still returns 0 with a null *out, so callers must check the pointer as
// well as the result.
result_t CreateQosSender(qos_sender_owner_it* owner, qos_sender_it** out) {
  if (!out) return -1;
  *out = new (std::nothrow) qos_sender_t(owner);
  return 0;
}

result_t DestroyQosObject(qos_sender_it* object) {
  delete object;
  return 0;
}

}  // namespace wdn
