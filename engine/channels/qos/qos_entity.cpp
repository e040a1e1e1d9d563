/*
 * Shares one send rate among the streams of a group and releases their packets at that rate.
 * Reports and probe results pass through cc_ into rate_; allocate() splits rate_ between the
 * active streams, refreshes their queue delays and tells the owners their targets. Packets enter
 * through send() or on_resend(), wait in per-stream queues unless the stream sends directly, and
 * leave in pace(), which turns elapsed time into byte budgets. Timer ticks, sends, nacks and
 * posted messages lead to pace(), so its clock, carry and debt are shared by these paths. A
 * grading cycle reads what on_report() has summed up: grade(), then push_status(), then
 * clear_cycle().
 */
#include "engine/channels/qos/qos_entity.h"

#include <algorithm>

#include "common/platform/util/clock.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/thread_wrapper.h"

namespace wdn {

namespace {

// Rates are in bits per second. The share is the percentage of the still unassigned spare rate
// that a stream may take above its minimum.
struct qos_alloc_row_t {
  uint8_t stream;
  uint32_t share, min_rate, max_rate;
};
// Allocation order and limits of the known streams.
constexpr qos_alloc_row_t qos_alloc_table[] = {
    {qos_stream_audio, 100, 40960, 61440},
    {qos_stream_screen, 60, 65536, 1572864},
    {qos_stream_video, 100, 24576, 2097152},
};

const qos_alloc_row_t* qos_alloc_row(uint8_t stream) {
  for (const auto& r : qos_alloc_table)
    if (r.stream == stream) return &r;
  // Callers must expect null here: a stream without a row keeps the default limits of its
  // qos_app_info_t.
  return nullptr;
}

// Known streams first, in table order, then the others by index.
constexpr uint8_t qos_alloc_order[] = {1, 2, 3, 0, 4, 5, 6};

// Bits per second times milliseconds, divided by 8000, gives bytes: 524288 for 20 ms is 1310. The
// 64-bit rate keeps the product from overflowing before the division.
uint32_t qos_bytes_for(uint64_t rate, uint32_t ms) { return uint32_t(rate * ms / 8000); }

// Runs pacing of one entity on the sender's thread, when the entity still lives.
class qos_msg_t : public msg_it {
 public:
  explicit qos_msg_t(std::weak_ptr<qos_entity_t*> e) : msg_it(qos_msg_pacing), entity_(e) {}
  void run() override {
    if (auto e = entity_.lock()) (*e)->pace(get_ticks());
  }

 private:
  // Points at a small cell owned by the entity's self_, not at the entity. Once the entity is gone
  // the lock fails and a late message does nothing. The lock keeps just the cell alive, so the
  // entity must not be destroyed on another thread while run() is inside pace().
  std::weak_ptr<qos_entity_t*> entity_;
};

}  // namespace

qos_entity_t::qos_entity_t(const qos_sender_settings_t* settings, uint8_t group, uint8_t mode)
    : settings_(settings),
      group_(group),
      mode_(mode),
      pacing_timer_(0, settings->thread),
      self_(std::make_shared<qos_entity_t*>(this)) {
  // Creates cc_, which allocate(), pace() and the setters use without a null check, so it has to
  // come before the timer is armed.
  rebuild_control();
  uint32_t interval = 10;
  if (mode == 1) interval = group == qos_stream_screen ? 100 : group == qos_stream_video ? 20 : 640;
  // Without a timer-running thread the owner drives pace() itself.
  pacing_timer_.schedule(this, interval, 0, true);
}

qos_entity_t::~qos_entity_t() {
  // Stop the ticks first, so that none can reach queues whose packets are being released.
  pacing_timer_.cancel();
  for (auto& a : streams_)
    if (a)
      for (auto& p : a->queue) msg_db_t::release_ptr(p.packet);
}

// Replaces the congestion control with a fresh one and derives the starting rates again. Streams,
// queues and sequence counters stay as they are. Also used when the link leaves state 3.
void qos_entity_t::rebuild_control() {
  uint32_t start = group_ == qos_stream_audio ? 73728 : group_ == qos_stream_screen ? 1048576 : 524288;
  if (settings_->start_rate) start = settings_->start_rate;
  // Pacing runs 10% above the start rate: 524288 gives 576716. The 64-bit product avoids overflow.
  pacing_rate_ = uint32_t(uint64_t(start) * 11 / 10);
  pacing_at_probe_ = mode_ == 0;
  probe_pacing_known_ = false;
  uint8_t start_mode = mode_ == 0 ? 1 : (mode_ == 1 && group_ != 1 ? 2 : 0);
  uint32_t ceiling = mode_ == 1 ? 2097152 : (settings_->high_rate_table ? 4194304 : 2097152);
  cc_ = std::make_unique<congestion_control_t>(mode_);
  cc_->set_limits(20971520, settings_->high_rate_table ? 6291456 : 3145728);
  cc_->set_lowest(settings_->lowest_rate);
  // The new control knows nothing of earlier calls, so the current link state is handed to it
  // again.
  cc_->set_link_state(link_state_);
  cc_->set_start(start, start_mode, ceiling);
  // Takes the rate the control settled on, which need not be the requested start, before it is
  // shared out.
  rate_ = cc_->output_rate();
  allocate();
}

void qos_entity_t::reapply_limits() {
  if (link_state_ == 3) {
    // In link state 3 both limits are the same value, and set_link_state() starts the control at
    // half of it.
    uint32_t l = group_ == 0 || group_ == qos_stream_screen ? 1048576 : 921600;
    cc_->set_limits(l, l);
  } else {
    cc_->set_limits(20971520, settings_->high_rate_table ? 6291456 : 3145728);
  }
}

// Adds a stream or replaces the one at this index, then shares the rate out again. The owner
// pointer is kept, so the owner must outlive the attachment.
void qos_entity_t::attach(uint8_t stream, const qos_stream_config_t& cfg,
                          qos_sender_owner_it* owner) {
  auto a = std::make_unique<qos_app_info_t>();
  a->owner = owner;
  a->config = cfg;
  if (const qos_alloc_row_t* row = qos_alloc_row(stream)) {
    a->share = row->share;
    a->min_rate = row->min_rate;
    a->max_rate = row->max_rate;
  }
  if (stream == qos_stream_audio) {
    // Audio's ceiling follows its measured rate, which starts at the minimum.
    a->measured_rate = a->min_rate;
    a->max_rate = a->min_rate;
  }
  if (stream == qos_stream_screen) {
    screen_a_ = cfg.screen_option_a;
    screen_b_ = cfg.screen_option_b;
    // In mode 0 the screen gets no allocation until set_active() turns it on.
    if (mode_ == 0) a->active = false;
  }
  // Must be tested before the move below fills the slot; a replacement does not count twice.
  if (!streams_[stream]) ++count_;
  streams_[stream] = std::move(a);
  if (stream == qos_stream_screen && !screen_a_ && owner) {
    qos_command_block_t b{qos_cmd_queue_low, 0, nullptr};
    owner->on_command(stream, &b);
    // Records that the owner has been told, so that screen_queue_signals() does not repeat
    // queue-low and can later send queue-high.
    streams_[stream]->queue_low_sent = true;
  }
  allocate();
}

void qos_entity_t::detach(uint8_t stream) {
  if (!streams_[stream]) return;
  for (auto& p : streams_[stream]->queue) msg_db_t::release_ptr(p.packet);
  streams_[stream].reset();
  // With the last stream gone there is no traffic left to probe for.
  if (--count_ == 0) cc_->stop_probe(get_ticks());
  allocate();
}

void qos_entity_t::set_sink(uint8_t stream, qos_packet_sink_it* sink, bool reset) {
  qos_app_info_t* a = app(stream);
  if (!a) return;
  a->sink = sink;
  if (reset) {
    // Numbering restarts, so whatever refers to the old numbers must go: the history and the
    // queued resends. New packets in the queue can stay, because they get their number in
    // hand_over().
    a->seq = a->lc_seq = 0;
    a->history.reset();
    // remove_if calls the predicate exactly once per element, so each dropped resend is released
    // once.
    auto keep = std::remove_if(a->queue.begin(), a->queue.end(), [](st_qos_packet& p) {
      if (!(p.flags & 1)) return false;
      msg_db_t::release_ptr(p.packet);
      return true;
    });
    a->queue.erase(keep, a->queue.end());
    // Counted afresh from the packets that remain, since the removed ones were not subtracted one
    // by one.
    a->queued_bytes = 0;
    for (auto& p : a->queue) a->queued_bytes += p.bytes;
  }
}

bool qos_entity_t::set_stream_limits(uint8_t stream, uint32_t min_rate, uint32_t max_rate) {
  qos_app_info_t* a = app(stream);
  // A minimum above the maximum is refused because allocate() subtracts the two as unsigned
  // numbers.
  if (!a || min_rate > max_rate) return false;
  // Unchanged limits skip allocate(), which would send commands to the owners for nothing.
  if (a->min_rate != min_rate || a->max_rate != max_rate) {
    a->min_rate = min_rate;
    a->max_rate = max_rate;
    allocate();
  }
  return true;
}

void qos_entity_t::set_active(uint8_t stream, bool on) {
  if (qos_app_info_t* a = app(stream)) {
    a->active = on;
    allocate();
  }
}

void qos_entity_t::set_state_value(uint8_t stream, uint32_t v) {
  if (qos_app_info_t* a = app(stream)) a->state_value = v;
  // True when at least one stream is attached and each attached one has the value 1. on_report()
  // passes it to the control together with all_streams_.
  bool all = count_ > 0;
  for (auto& s : streams_)
    if (s && s->state_value != 1) all = false;
  state_all_ = all;
}

void qos_entity_t::set_rate(uint32_t r) {
  rate_ = r;
  allocate();
}

// Splits rate_ among the active streams, then refreshes delays and pushes targets. In mode 0 there
// are three cases: the rate is below the sum of minimums, above the sum of maximums, or between
// them. In other modes each active stream is given the full rate.
void qos_entity_t::allocate() {
  const uint64_t r = rate_;
  // Whether the streams' maximums hold the rate back, as this allocation finds it.
  all_streams_ = false;
  if (mode_ != 0) {
    for (auto& a : streams_) {
      if (!a || !a->active) continue;
      a->alloc_rate = rate_;
      a->alloc_state = 0;
      // Set when the rate exceeds one and a half times the maximum: for 61440, from 92161 upwards.
      // A maximum of zero counts as no limit here.
      if (a->max_rate && r * 2 > uint64_t(a->max_rate) * 3) all_streams_ = true;
    }
  } else {
    uint64_t sum_min = 0, sum_max = 0;
    int active = 0;
    for (auto& a : streams_)
      if (a && a->active) {
        sum_min += a->min_rate;
        sum_max += a->max_rate;
        ++active;
      }
    // Too little for the minimums: serve them in order until one does not fit. That stream takes
    // the rest and later ones get zero. With minimums 40960, 65536 and 24576 and a rate of 100000,
    // the allocations are 40960, 59040 and 0.
    if (r < sum_min) {
      uint64_t rest = r;
      bool cut = false;
      for (uint8_t s : qos_alloc_order) {
        qos_app_info_t* a = app(s);
        if (!a || !a->active) continue;
        if (!cut && rest >= a->min_rate) {
          a->alloc_rate = a->min_rate;
          a->alloc_state = 2;
          rest -= a->min_rate;
        } else {
          a->alloc_rate = uint32_t(rest);
          a->alloc_state = 1;
          rest = 0;
          cut = true;
        }
      }
    } else if (r > sum_max) {
      // More than the maximums need: each stream is scaled above its maximum in proportion. At a
      // rate of 3000000 and a maximum sum of 2000000, a stream with maximum 500000 gets 750000.
      for (auto& a : streams_)
        if (a && a->active) {
          a->alloc_rate = uint32_t(uint64_t(a->max_rate) * r / sum_max);
          a->alloc_state = 0;
        }
      if (active && r * 2 > sum_max * 3) all_streams_ = true;
    } else {
      // Each stream gets its minimum plus its share of the spare rate still left. Take a rate of
      // 531072, audio fixed at 40960, and table limits for screen and video. The spare is 400000:
      // audio takes 0, screen 60% or 240000 for 305536, and video the last 160000 for 184576.
      uint64_t spare = r - sum_min;
      int seen = 0;
      for (uint8_t s : qos_alloc_order) {
        qos_app_info_t* a = app(s);
        if (!a || !a->active) continue;
        // The last active stream may take the whole remainder, so its table share does not leave
        // rate unused.
        uint64_t share = ++seen == active ? 100 : a->share;
        uint64_t give = std::min<uint64_t>(spare * share / 100, a->max_rate - a->min_rate);
        a->alloc_rate = uint32_t(a->min_rate + give);
        a->alloc_state = a->alloc_rate < a->max_rate ? 2 : 0;
        spare -= give;
      }
      // Spare rate can remain when a late stream hits its maximum. It goes to the first stream in
      // order that is still below its own.
      if (spare > 1024)
        for (uint8_t s : qos_alloc_order) {
          qos_app_info_t* a = app(s);
          if (a && a->active && a->alloc_state == 2) {
            a->alloc_rate += uint32_t(spare);
            break;
          }
        }
    }
    // With a smoothed round trip above 700 and option A off, the screen is held to 524288, however
    // much rate is available.
    qos_app_info_t* screen = app(qos_stream_screen);
    if (screen && !screen_a_ && cc_->smoothed_rtt() > 700)
      screen->alloc_rate = std::min<uint32_t>(screen->alloc_rate, 524288);
  }
  if (qos_app_info_t* screen = app(qos_stream_screen); screen && screen_b_ == 1)
    screen->alloc_rate = std::min<uint32_t>(screen->alloc_rate, screen_a_ ? 3584000 : 2560000);
  // Delays depend on the new allocation, and push_rates() reads both queue_delay and queue_full,
  // so this has to run first.
  for (auto& a : streams_)
    if (a) update_queue_delay(*a);
  push_rates();
}

// Tells each active owner its target rate and queue delay. The blocks point at local variables, so
// those pointers are valid only during on_command().
void qos_entity_t::push_rates() {
  for (uint8_t s = 0; s < qos_stream_count; ++s) {
    qos_app_info_t* a = app(s);
    if (!a || !a->active || !a->owner) continue;
    uint64_t target;
    if (a->config.direct_send == 1)
      target = rate_;
    else if (a->queue_full)
      target = uint64_t(a->alloc_rate) * 9 / 10;
    else
      target = a->alloc_rate > 131071 ? uint64_t(a->alloc_rate) * 95 / 100 : a->alloc_rate;
    // Resends use the same allocation, so their rate is taken off the target. An allocation of
    // 200000 gives 190000 at 95%, and 180000 with 10000 of resends. If resends exceed the target,
    // the minimum is sent instead of a wrapped difference.
    target = a->resend_rate > target ? a->min_rate : target - a->resend_rate;
    qos_target_rate_t t{uint32_t(target), a->expected, a->lost, a->alloc_state,
                        cc_->smoothed_rtt()};
    qos_command_block_t b{qos_cmd_target_rate, sizeof t, &t};
    // While the control is limited, video gets neither the target nor the delay command.
    if (s == qos_stream_video && cc_->limited()) continue;
    a->owner->on_command(s, &b);
    uint32_t delay = a->queue_delay;
    qos_command_block_t d{qos_cmd_queue_delay, sizeof delay, &delay};
    a->owner->on_command(s, &d);
  }
}

// Computes how many milliseconds the queue needs at the allocated rate: 10000 bytes at 400000 take
// 200. The result saturates at the 32-bit maximum.
void qos_entity_t::update_queue_delay(qos_app_info_t& a) {
  if (a.alloc_rate == 0)
    // No allocation: whatever waits is already too late.
    a.queue_delay = a.queued_bytes ? 0xFFFFFFFFu : 0;
  else
    a.queue_delay = uint32_t(std::min<uint64_t>(a.queued_bytes * 8000 / a.alloc_rate, 0xFFFFFFFFu));
  // The full flag is set at the configured limit and cleared below 50 ms. In between it keeps its
  // value, so the owner's target does not flip with each small change.
  if (a.config.queue_delay_limit && a.queue_delay >= a.config.queue_delay_limit)
    a.queue_full = true;
  else if (a.queue_delay < 50)
    a.queue_full = false;
}

bool qos_entity_t::loss_controlled(uint8_t stream, uint32_t flags) const {
  if (mode_ != 0) return false;
  // In mode 0 the screen is always loss controlled; another stream is when the sender sets bit 0
  // of the flags.
  return stream == qos_stream_screen || (flags & 1);
}

qos_packet_header_t qos_entity_t::stamp(uint8_t stream, uint8_t k, bool lc, uint16_t seq,
                                        uint32_t now) {
  qos_packet_header_t h;
  h.byte0 = qos_packet_header_t::make_byte0(group_, stream, false, false);
  h.byte1 = rtt_byte_;
  h.seq = seq;
  h.timestamp = now;
  // For loss-controlled packets bit 1 is set and bit 0 marks a resend.
  h.flags = lc ? uint8_t((k & 1) | 2) : k;
  return h;
}

// Stamps a packet and offers it to the sink; a positive result from send_media() means refusal. On
// false the packet still belongs to the caller, and drain() leaves it at the head of the queue for
// another try.
bool qos_entity_t::hand_over(uint8_t stream, st_qos_packet& p, uint32_t now) {
  qos_app_info_t* a = app(stream);
  if (!a || !a->sink) return false;
  const bool retrans = p.flags & 1;
  uint16_t* counter = p.loss_controlled ? &a->lc_seq : &a->seq;
  // A resend keeps its original number so that the peer can fill the gap. New packets take the
  // next one from the counter of their kind, loss controlled or not.
  uint16_t seq = retrans ? p.header.seq : (*counter)++;
  qos_packet_header_t h = stamp(stream, retrans ? 1 : 0, p.loss_controlled, seq, now);
  if (p.loss_controlled && !retrans) {
    if (!a->history)
      a->history = std::make_unique<retrans_history_t>(this, stream,
                                                       stream == qos_stream_screen ? 1024 : 512);
    a->history->store(h, p.packet, p.bytes, p.kind, now);
  }
  if (a->sink->send_media(stream, h, p.packet, p.bytes) > 0) {
    // Gives the number back, so the next attempt reuses it and the peer sees no gap for a packet
    // that never left.
    if (!retrans) --*counter;
    return false;
  }
  a->bytes_this_second += p.bytes;
  if (retrans) a->resent_this_second += p.bytes;
  bytes_this_second_ += p.bytes;
  uint32_t second = now / 1000;
  // Counts the distinct clock seconds in which something was sent. grade() and
  // check_probe_pacing() use this to tell a sending stream from a silent one.
  if (second != a->last_second) {
    a->last_second = second;
    ++a->seconds_sent;
  }
  return true;
}

// Drops queued packets that are too old or too many, oldest first. The stream must be attached, as
// the pointer is used unchecked.
void qos_entity_t::trim_queue(uint8_t stream, uint32_t now) {
  qos_app_info_t& a = *app(stream);
  auto drop_front = [&a] {
    a.queued_bytes -= a.queue.front().bytes;
    msg_db_t::release_ptr(a.queue.front().packet);
    a.queue.pop_front();
  };
  // Every queue is bounded by age and bytes.
  while (!a.queue.empty() &&
         (now - a.queue.front().time > max_queue_age_ms || a.queued_bytes > max_queue_bytes))
    drop_front();
  // The tests below use queue_delay, which must reflect the packets just dropped.
  update_queue_delay(a);
  bool empty_all = false;
  // Past these thresholds the whole queue goes, not just its oldest part. For a screen with option
  // A, 80000 bytes at 100000 bits per second mean 6400 ms, above 3000, so it is emptied.
  if (stream == qos_stream_video)
    empty_all = a.queued_bytes > 8000 && (a.alloc_rate == 0 || (a.config.queue_drop_limit &&
                                                                a.queue_delay > a.config.queue_drop_limit));
  else if (stream == qos_stream_screen && screen_a_)
    empty_all = a.queued_bytes > 10000 && (a.alloc_rate == 0 || a.queue_delay > 3000);
  while (empty_all && !a.queue.empty()) drop_front();
  update_queue_delay(a);
}

// Takes one packet from a stream. Direct streams hand it to the sink at once; others queue a
// duplicate, and the caller keeps its own reference in both cases. A result of 0 means accepted,
// not sent: trim_queue() may drop a queued packet straight away.
result_t qos_entity_t::send(uint8_t stream, uint8_t kind, uint32_t now, msg_db_t* packet,
                            uint32_t bytes, uint32_t flags) {
  qos_app_info_t* a = app(stream);
  if (!a || !packet || bytes == 0) return -1;
  sent_once_ = true;
  last_send_ = now;
  st_qos_packet p;
  p.stream = stream;
  p.kind = kind;
  p.time = now;
  p.bytes = bytes;
  p.loss_controlled = loss_controlled(stream, flags);
  p.flags = p.loss_controlled ? 2 : 0;
  if (a->config.direct_send) {
    if (!a->sink) return -1;
    p.packet = packet;
    if (!hand_over(stream, p, now)) return -1;
    // Direct packets bypass the budgets, so their bytes are noted here and pace() charges them
    // against the shared budget.
    direct_bytes_ += bytes;
    pace(now);
    return 0;
  }
  p.packet = packet->duplicate();
  if (!p.packet) return -1;
  a->queue.push_back(p);
  a->queued_bytes += bytes;
  trim_queue(stream, now);
  // Lets the packet out now if the budget allows, instead of at the next tick.
  pace(now);
  return 0;
}

// Queues a resend, or hands it over for a direct stream. Bit 0 of the flags marks it, which makes
// hand_over() keep the sequence number of the given header.
void qos_entity_t::on_resend(uint8_t stream, const qos_packet_header_t& header, msg_db_t* packet,
                             uint32_t bytes, uint8_t kind, uint32_t now) {
  qos_app_info_t* a = app(stream);
  if (!a) return;
  st_qos_packet p;
  p.stream = stream;
  p.kind = kind;
  p.time = now;
  p.bytes = bytes;
  p.loss_controlled = header.loss_controlled();
  p.flags = uint8_t(1 | (p.loss_controlled ? 2 : 0));
  p.header = header;
  if (a->config.direct_send) {
    p.packet = packet;
    hand_over(stream, p, now);
    return;
  }
  p.packet = packet ? packet->duplicate() : nullptr;
  // A missing packet is still queued as an entry without data, but a failed duplicate is dropped.
  if (packet && !p.packet) return;
  a->queue.push_back(p);
  a->queued_bytes += bytes;
  trim_queue(stream, now);
}

void qos_entity_t::answer_nack(const nack_t* nack, uint32_t now) {
  qos_app_info_t* a = app(nack->stream_index());
  if (a && a->history) a->history->answer_nack(nack, now);
  // on_resend() does not pace by itself, so resends queued while answering would otherwise wait
  // for the next tick.
  pace(now);
}

void qos_entity_t::on_timer(timer_it*) { pace(get_ticks()); }

void qos_entity_t::request_pacing() {
  if (!settings_->thread) return;
  // Without memory the request is silently skipped and the next timer tick does the work.
  auto* m = new (std::nothrow) qos_msg_t(self_);
  // A message that could not be posted is still ours to release.
  if (m && settings_->thread->post(m) != r_ok) m->release();
}

// Closes a measuring window once at least 1000 ms have passed. A window of 2000 ms or more, as
// after a stall, is discarded: its counters are cleared without updating the rates.
void qos_entity_t::measure(uint32_t now) {
  uint32_t span = now - last_measure_;
  if (span < 1000) return;
  if (span < 2000) {
    uint64_t sum = 0;
    bool resends_moved = false;
    for (uint8_t s = 0; s < qos_stream_count; ++s) {
      qos_app_info_t* a = app(s);
      if (!a) continue;
      a->measured_rate = uint32_t(uint64_t(a->bytes_this_second) * 8000 / span);
      uint32_t resent = uint32_t(uint64_t(a->resent_this_second) * 8000 / span);
      const uint32_t was = a->resend_rate;
      // Smooths the resend rate: three quarters old, one quarter new. From 40000, a measured 80000
      // gives 50000, and a quiet window then gives 37500. Below 1024 it becomes zero rather than
      // lingering.
      a->resend_rate = resent ? uint32_t((3ull * a->resend_rate + resent) / 4) : a->resend_rate / 4 * 3;
      if (a->resend_rate < 1024) a->resend_rate = 0;
      resends_moved = resends_moved || a->resend_rate != was;
      sum += a->measured_rate;
      if (s == qos_stream_audio) {
        uint32_t cap = std::max<uint32_t>(uint32_t(uint64_t(a->measured_rate) * 11 / 10), 8192);
        // Keeps the maximum from falling under the minimum, which would wrap the subtraction in
        // allocate(). With a minimum of 40960, a measured 50000 gives 55000, while 20000 gives
        // 22000 and is raised to 40960.
        cap = std::max(cap, a->min_rate);
        if (cap != a->max_rate) {
          a->max_rate = cap;
          allocate();
        }
      }
    }
    // The first value includes probe filler, the second covers the streams' own bytes.
    cc_->update_send_rate(uint32_t(std::min<uint64_t>(bytes_this_second_ * 8000 / span, 0xFFFFFFFF)),
                          uint32_t(std::min<uint64_t>(sum, 0xFFFFFFFF)));
    // The targets carry the resend rate: push them again as it moves. A burst of resends can
    // leave an owner a target near nothing, and a link on which nothing flows brings no report
    // that would push the decayed one.
    if (resends_moved) push_rates();
  }
  for (auto& a : streams_)
    if (a) a->bytes_this_second = a->resent_this_second = 0;
  bytes_this_second_ = 0;
  last_measure_ = now;
}

// Reacts to a packet that could not be handed over. Mode 0 leaves the rate alone; the other modes
// lower the demand through the screen's owner or inform the control.
void qos_entity_t::on_failed_hand_over(uint8_t stream, uint32_t now) {
  if (mode_ == 0) return;
  qos_app_info_t* a = app(stream);
  if (mode_ == 1 && stream == qos_stream_screen && !screen_a_) {
    // The owner slows down instead: queue-high when it was told queue-low.
    if (a && a->owner && a->queue_low_sent) {
      a->queue_low_sent = false;
      qos_command_block_t b{qos_cmd_queue_high, 0, nullptr};
      a->owner->on_command(stream, &b);
    }
    return;
  }
  pacing_at_probe_ = false;
  cc_->on_send_failure(now);
  rate_ = cc_->output_rate();
}

// Sends from the head of one queue while packets fit the budget. It stops at the first that does
// not fit, even if a smaller one follows, so order is kept. Returns false when a packet is
// refused.
bool qos_entity_t::drain(uint8_t stream, uint64_t* budget, uint64_t* spent, uint32_t now) {
  qos_app_info_t* a = app(stream);
  while (!a->queue.empty() && a->queue.front().bytes <= *budget) {
    st_qos_packet& p = a->queue.front();
    if (!hand_over(stream, p, now)) {
      on_failed_hand_over(stream, now);
      return false;
    }
    *budget -= p.bytes;
    *spent += p.bytes;
    // The packet is a reference into the queue, so its size and data must be used before
    // pop_front().
    a->queued_bytes -= p.bytes;
    msg_db_t::release_ptr(p.packet);
    a->queue.pop_front();
  }
  return true;
}

// Spends the remaining budget on probe packets of 1000 bytes: a budget of 2500 sends two and
// leaves 500. They go through the attached stream with the highest index that has an owner,
// excluding index 0.
void qos_entity_t::send_filler(uint64_t* budget, uint32_t now) {
  constexpr uint32_t filler_bytes = 1000;
  uint8_t stream = 0;
  for (uint8_t s = qos_stream_count - 1; s >= 1 && !stream; --s)
    if (app(s) && app(s)->owner) stream = s;
  if (!stream) return;
  qos_app_info_t* a = app(stream);
  qos_probe_dummy_data_pdu_t pdu;
  msg_db_t* probe = pdu.encode_to_msg();
  if (!probe) return;
  // Encodes once without filler to learn the fixed size, so that the filler can bring the whole
  // packet to exactly 1000 bytes.
  const uint32_t bare = probe->length();
  probe->release();
  if (bare >= filler_bytes) return;
  pdu.filler_len = filler_bytes - bare;
  while (*budget >= filler_bytes) {
    pdu.header.byte0 = qos_packet_header_t::make_byte0(group_, stream, true, true);
    pdu.header.byte1 = rtt_byte_;
    // The low 15 bits count packets and the top bit flips with each probe step in on_report(),
    // which separates the packets of neighbouring steps.
    pdu.header.seq = uint16_t((probe_counter_ & 0x7FFF) | (probe_cycle_ ? 0x8000 : 0));
    pdu.header.timestamp = now;
    pdu.header.flags = 0;
    msg_db_t* m = pdu.encode_to_msg();
    if (!m || a->owner->send_pdu(0, stream, m) != 0) break;
    probe_counter_ = uint16_t(probe_counter_ + 1);
    *budget -= filler_bytes;
    bytes_this_second_ += filler_bytes;
  }
}

void qos_entity_t::check_probe_pacing(uint32_t now) {
  if (!pacing_at_probe()) {
    // Forgets the start time, so the next period at the probe rate gets its full 3 seconds.
    probe_pacing_known_ = false;
    return;
  }
  if (!probe_pacing_known_) {
    probe_pacing_known_ = true;
    probe_pacing_since_ = now;
  }
  // No report after 3 s at the probe rate on a link known to be poor, though a stream has been
  // sending for more than two seconds: the peer does not hear us.
  if (pacing_at_probe_ && (link_state_ == 1 || link_state_ == 3) &&
      now - probe_pacing_since_ > 3000) {
    for (uint8_t s : qos_alloc_order) {
      qos_app_info_t* a = app(s);
      if (!a || a->seconds_sent <= 2) continue;
      pacing_at_probe_ = false;
      cc_->on_no_report(now);
      rate_ = cc_->output_rate();
      allocate();
      return;
    }
  }
  // Nothing to send for 5 s: there is nothing to probe with.
  if (mode_ == 0 && sent_once_ && now - last_send_ > 5000) {
    pacing_at_probe_ = false;
    cc_->stop_probe(now);
  }
}

// Tells the screen's owner when to produce more or less, if option A is off. queue_low_sent
// remembers the last signal, so the two alternate. Outside mode 1, high comes above 600 ms and low
// at 499 or less, which leaves a gap against flapping. In mode 1 the high signal comes from
// on_failed_hand_over().
void qos_entity_t::screen_queue_signals() {
  qos_app_info_t* a = app(qos_stream_screen);
  if (!a || screen_a_ || !a->owner) return;
  uint32_t kind = 0;
  if (mode_ == 1) {
    if (a->queue.empty() && !a->queue_low_sent) kind = qos_cmd_queue_low;
  } else if (a->queue_low_sent && a->queue_delay > 600) {
    kind = qos_cmd_queue_high;
  } else if (!a->queue_low_sent && a->queue_delay <= 499) {
    kind = qos_cmd_queue_low;
  }
  if (!kind) return;
  a->queue_low_sent = kind == qos_cmd_queue_low;
  qos_command_block_t b{kind, 0, nullptr};
  a->owner->on_command(qos_stream_screen, &b);
}

// Converts the time since the last run into bytes and sends what fits. It trims queues, signals
// and measures first, then serves each stream's own allocation, then the common remainder, and
// last the probe filler. The first call just sets the clocks.
void qos_entity_t::pace(uint32_t now) {
  if (!paced_once_) {
    paced_once_ = true;
    last_pace_ = last_measure_ = now;
  }
  uint32_t elapsed = now - last_pace_;
  // Several calls within one millisecond do nothing after the first. No time is lost, since
  // last_pace_ is not moved.
  if (elapsed == 0) return;
  check_probe_pacing(now);
  // Read after check_probe_pacing(), which may just have ended pacing at the probe rate.
  const bool at_probe = pacing_at_probe();
  // A stalled timer never releases more than this much at once.
  elapsed = std::min(elapsed, mode_ == 0 && at_probe ? 100u : max_elapsed_ms);
  last_pace_ = now;
  bool queued = false;
  for (uint8_t s : qos_alloc_order)
    if (qos_app_info_t* a = app(s)) {
      if (!a->queue.empty()) trim_queue(s, now);
      update_queue_delay(*a);
      queued = queued || !a->queue.empty();
    }
  // Before the exit below: a screen queue emptied by ageing, or by the last run, must still say
  // queue-low to an owner that waits for it.
  screen_queue_signals();
  measure(now);
  const bool probing = cc_->probing();
  if (!queued && !probing) {
    // An idle period must not save up credit, or the next packets would leave as one burst. Debts
    // are forgotten too.
    carry_ = debt_ = direct_bytes_ = 0;
    return;
  }
  const uint64_t rate = at_probe && pacing_rate_ ? pacing_rate_ : rate_;
  // At a rate of 800000, a run of 10 ms adds 1000 bytes to what was carried over.
  uint64_t shared = rate * elapsed / 8000 + carry_;
  // Direct sends of short runs are paid first; what cannot be paid is owed, but never more
  // than 100 ms of rate.
  if (elapsed < 100) {
    // With 1000 bytes shared and 1300 sent directly, the budget becomes 0 and 300 are owed to the
    // next run. At a rate of 800000, a debt above 10000 is written off entirely.
    const uint64_t owed = direct_bytes_ + debt_;
    debt_ = owed > shared ? owed - shared : 0;
    shared = owed > shared ? 0 : shared - owed;
    if (debt_ > rate * 100 / 8000) debt_ = 0;
  }
  direct_bytes_ = 0;
  // Each stream's own allocation first, then what is left of the shared budget.
  for (uint8_t s : qos_alloc_order) {
    qos_app_info_t* a = app(s);
    if (!a || a->queue.empty()) continue;
    uint64_t budget = uint64_t(a->alloc_rate) * elapsed / 8000 + a->carry;
    uint64_t spent = 0;
    // The result is not needed: after a refusal the packets stay queued, and the other streams
    // still get their turn.
    drain(s, &budget, &spent, now);
    // Carry at most 200 ms of rate, or what the next packet needs.
    const uint64_t cap = std::max<uint64_t>(qos_bytes_for(a->alloc_rate, max_elapsed_ms),
                                            a->queue.empty() ? 0 : a->queue.front().bytes);
    // Unspent budget is kept while packets wait, so slow streams can save for a large one. At
    // 40000 and 10 ms per run, 50 bytes are added each time, and a packet of 1200 fits on the 24th
    // run. An empty queue keeps no credit.
    a->carry = a->queue.empty() ? 0 : std::min(budget, cap);
    // Allocations may together exceed the shared budget, for instance through carry. The excess
    // becomes debt for later runs.
    if (spent > shared) debt_ += spent - shared;
    shared = spent > shared ? 0 : shared - spent;
  }
  for (uint8_t s : qos_alloc_order) {
    qos_app_info_t* a = app(s);
    if (!a || a->queue.empty() || shared == 0) continue;
    uint64_t spent = 0;
    // The second pass uses the shared budget directly, so streams early in the order can use what
    // others left.
    drain(s, &shared, &spent, now);
    if (a->queue.empty()) a->carry = 0;
  }
  bool left = false;
  for (uint8_t s : qos_alloc_order) {
    qos_app_info_t* a = app(s);
    if (!a) continue;
    left = left || !a->queue.empty();
    update_queue_delay(*a);
  }
  // A probing control is shown the rate it probes: filler makes up what the streams leave.
  if (probing && !left) send_filler(&shared, now);
  // While probing the carry is kept small, so that saved credit does not distort the rate being
  // probed.
  carry_ = std::min<uint64_t>(shared, probing ? 2048 : rate * max_elapsed_ms / 8000);
}

// Feeds a receiver report to the control, takes over its rates, and adds the per-stream figures to
// the running grading cycle. The new rate is shared out at the end.
void qos_entity_t::on_report(uint32_t now, const qos_report_list_t& list) {
  // A report with entries proves that the peer receives, which ends the initial pacing at the
  // probe rate.
  if (!list.items.empty()) pacing_at_probe_ = false;
  congestion_control_t::decision_t d = cc_->decide(now, all_streams_ || state_all_, list);
  rate_ = d.rate;
  // Zero means no new pacing rate, so the old one stays.
  if (d.pacing_rate) pacing_rate_ = d.pacing_rate;
  if (d.event == 3) {  // a new probe step: the peer counts it apart from the last one
    probe_cycle_ = !probe_cycle_;
    probe_counter_ = 0;
  }
  rtt_byte_ = cc_->rtt_byte();
  for (const auto& e : list.items) {
    // Entries for streams out of range or not attached are skipped.
    qos_app_info_t* a = e.stream < qos_stream_count ? app(e.stream) : nullptr;
    if (!a) continue;
    a->expected = e.expected;
    if (e.stream == qos_stream_audio) {
      a->lost = e.lost;
    } else {
      // Losses that follow other losses weigh one and a half, unless they dominate by more than
      // five to one; then they are left out. With 4 received-to-lost and 6 lost-to-lost the result
      // is 13; with 2 and 30 it is 2. It is capped at the expected count.
      uint64_t l = uint64_t(e.lost_to_lost) > 5ull * e.recv_to_lost
                       ? e.recv_to_lost
                       : e.recv_to_lost + uint64_t(e.lost_to_lost) * 3 / 2;
      a->lost = uint32_t(std::min<uint64_t>(e.expected, l));
    }
    uint32_t w = a->loss_window.feed(e.expected, e.lost);
    a->reports++;
    a->cycle_expected += e.expected;
    a->cycle_lost += e.lost;
    a->rtt_sum += e.rtt;
    a->rtt_high = std::max(a->rtt_high, e.rtt);
    a->delay_sum += e.queue_delay;
    a->delay_high = std::max(a->delay_high, e.queue_delay);
    a->alloc_sum += a->alloc_rate;
    a->peak_windowed = std::max(a->peak_windowed, w);
    a->peak_l2l = std::max<uint32_t>(a->peak_l2l, e.lost_to_lost);
    const bool audio = e.stream == qos_stream_audio;
    const uint32_t l2l_floor = audio ? 10 : 15;
    // A burst needs a high windowed loss with losses mostly in runs, or a very high loss in both
    // window and report. For audio with a window value of 250, 2 received-to-lost and 10
    // lost-to-lost count, as 10 exceeds 8 and reaches the floor.
    if ((w > 200 && e.lost_to_lost > (audio ? 4u : 5u) * e.recv_to_lost &&
         e.lost_to_lost >= l2l_floor) ||
        (w > 400 && qos_ratio(e.lost, 1000, e.expected) > 400))
      ++a->bursts;
  }
  allocate();
  // A changed rate lets queued packets out on the next loop turn rather than the next tick.
  for (auto& a : streams_)
    if (a && !a->queue.empty()) {
      request_pacing();
      break;
    }
}

void qos_entity_t::on_probe_result(uint32_t now, const recv_report_entry_t& e) {
  uint32_t r = 0;
  cc_->probe_result(now, pacing_rate_, e, &r);
  rtt_byte_ = cc_->rtt_byte();
  rate_ = r;
  allocate();
}

void qos_entity_t::set_fixed_rate(uint32_t rate) {
  cc_->set_fixed_rate(rate);
  rate_ = cc_->output_rate();
  allocate();
}

// Applies a new link state. Entering state 3 tightens the limits and restarts at half of them;
// leaving it builds a new control.
void qos_entity_t::set_link_state(uint8_t state, uint8_t hint) {
  // With network information a hint of 3 overrides the given state, and state 1 is sticky: it can
  // change to 3 but not to another state.
  if (net_info_ && state != 3) {
    if (hint == 3)
      state = 3;
    else if (link_state_ == 1 || hint == 1)
      state = 1;
  }
  uint8_t old = link_state_;
  // Must be stored before the calls below, because rebuild_control() and reapply_limits() read it.
  link_state_ = state;
  if (old == 3 && state != 3) {
    rebuild_control();
    return;
  }
  cc_->set_link_state(state);
  if (state == 3 && old != 3) {
    reapply_limits();
    uint32_t l = group_ == 0 || group_ == qos_stream_screen ? 1048576 : 921600;
    cc_->set_start(l / 2, 1, l);
    cc_->stop_probe(get_ticks());
    rate_ = cc_->output_rate();
  }
  if (mode_ == 0 && (state == 1 || state == 3))
    cc_->set_lowest(settings_->lowest_rate ? settings_->lowest_rate : 20480);
  allocate();
}

// Grades audio from 0, the worst, to 5, using 0, 1, 2 and 5. The trend is kept apart from the
// grade and comes from the votes of recent cycles.
uint8_t qos_entity_t::grade_audio(qos_app_info_t& a, uint32_t loss, uint32_t high) {
  uint8_t g;
  if (loss > 600 || a.bursts > 5 || high > 5000)
    g = 0;
  else if (loss > 400 || a.bursts > 1 || high > 2000)
    g = 1;
  else if (loss > 200 || a.bursts || cc_->base_rtt() / 2 + high > 1000)
    g = 2;
  else
    g = 5;
  uint8_t vote;
  if (a.peak_l2l > 200 || (a.rtt_high > 5000 && a.delay_high > 5000))
    vote = 3;
  else if (a.peak_l2l <= 100)
    vote = loss > 700 || a.peak_l2l > 25 || (a.rtt_high > 2000 && a.delay_high > 2000) ? 1 : 0;
  else
    vote = 2;
  a.votes.push_back(vote);
  if (a.votes.size() > 6) a.votes.pop_front();
  uint32_t sum = 0;
  for (uint8_t v : a.votes) sum += v;
  // Up to six votes count, so one bad cycle affects the trend until it drops out. Votes 0, 0, 1,
  // 0, 1, 0 sum to 2 and give trend 1; a single vote of 3 gives 0.
  a.trend = sum == 0 ? 2 : sum <= 2 ? 1 : 0;
  return g;
}

// Video, and the screen when it runs with network information or option A: by the rate left
// to it after a loss-dependent reserve.
uint8_t qos_entity_t::grade_by_rate(qos_app_info_t& a, uint32_t loss, uint32_t high) {
  uint64_t rate = rate_;
  // In mode 0 audio shares this rate, so its part is removed first, without going below zero.
  if (mode_ == 0)
    if (qos_app_info_t* audio = app(qos_stream_audio); audio && audio->active)
      rate -= std::min<uint64_t>(rate, std::min(audio->alloc_rate, audio->max_rate));
  uint32_t reserve;
  if (mode_ == 1)
    reserve = 0;
  else if (loss > 200)
    reserve = 50;
  else
    reserve = a.peak_windowed <= 19 ? 8 : a.peak_windowed <= 39 ? 15 : a.peak_windowed <= 79 ? 25 : 30;
  // At a rate of 500000 with 50000 for audio and a windowed peak of 25, the reserve is 15 and
  // 382500 remain. If nothing else lowers it, that is grade 4 with network information, where the
  // step is 307200, and 3 without, where it is 460800.
  const uint64_t usable = rate * (100 - reserve) / 100;
  static constexpr uint32_t with_info[5] = {32768, 65536, 131072, 307200, 655360};
  static constexpr uint32_t without[5] = {32768, 92160, 184320, 460800, 870400};
  const uint32_t* t = net_info_ ? with_info : without;
  // Rising takes 1.6 times the threshold that falling uses: trend 0 is left above 52428 but
  // entered below 32768. While the control is limited the trend stays frozen.
  if (!cc_->limited()) {
    const uint64_t up0 = uint64_t(t[0]) * 8 / 5, up1 = uint64_t(t[1]) * 8 / 5;
    if (a.trend == 0)
      a.trend = usable > up1 ? 2 : usable > up0 ? 1 : 0;
    else if (a.trend == 1)
      a.trend = usable < t[0] ? 0 : usable > up1 ? 2 : 1;
    else
      a.trend = usable < t[0] ? 0 : usable < t[1] ? 1 : 2;
  }
  const uint32_t base = cc_->base_rtt();
  uint8_t g;
  if (loss > 500 || high > 5000)
    g = 0;
  else if (loss > 300 || a.bursts > 1 || high > 2000)
    g = 1;
  else if (usable < t[2] || a.peak_l2l > 8 || (loss > 150 && a.peak_l2l > 2) ||
           (loss > 80 && base > 500))
    g = 2;
  else if (usable > t[4] && loss < 50 && a.peak_windowed < 200 && a.peak_l2l < 5 &&
           a.rtt_high < 300)
    g = 5;
  else
    g = usable > t[3] ? 4 : 3;
  // A trend below 2 holds the grade at 1 or less, whatever the loss figures say.
  return a.trend < 2 ? std::min<uint8_t>(g, 1) : g;
}

// Mode 1 looks at the highest round trip alone. Otherwise the average allocation over the cycle
// decides, and a long round trip matters only at low rates: 200000 gives 3.
uint8_t qos_entity_t::grade_screen(const qos_app_info_t& a) const {
  if (mode_ == 1) {
    if (a.rtt_high > 15000) return 0;
    if (a.rtt_high > 7000) return 1;
    return a.rtt_high <= 3000 ? 5 : 2;
  }
  const uint64_t rate = a.reports ? a.alloc_sum / a.reports : a.alloc_rate;
  if (rate <= 73727 && a.rtt_high >= 10001) return 0;
  if (rate < 131072 && a.rtt_high > 5000) return 1;
  return rate <= 184319 ? 2 : rate <= 327679 ? 3 : rate <= 655359 ? 4 : 5;
}

// Closes a cycle for one stream and fills its status. 255 means no grade. A stream that sent in
// more than three seconds is judged by its reports, or gets 0 if none came.
uint8_t qos_entity_t::grade(uint8_t stream, uint32_t) {
  qos_app_info_t* a = app(stream);
  if (!a) return 255;
  uint8_t g;
  const uint32_t loss = qos_ratio(a->cycle_lost, 1000, a->cycle_expected);
  if (a->reports && a->active && a->seconds_sent > 3) {
    // The smaller of the two peaks, so one high value alone does not lower the grade.
    const uint32_t high = std::min(a->rtt_high, a->delay_high);
    if (stream == qos_stream_audio)
      g = grade_audio(*a, loss, high);
    else if (stream == qos_stream_video || (stream == qos_stream_screen && (net_info_ || screen_a_)))
      g = grade_by_rate(*a, loss, high);
    else
      g = grade_screen(*a);
    // A grade rises by at most one per cycle.
    if (a->grade != 255 && g > a->grade + 1) g = uint8_t(a->grade + 1);
  } else if (a->active && a->seconds_sent > 3) {
    g = 0;
    if (stream == qos_stream_audio) {
      a->votes.push_back(1);
      if (a->votes.size() > 6) a->votes.pop_front();
    }
    if (mode_ == 0) {
      // Sending without any report suggests the peer is not reached, so the control is told and
      // the changed rate is shared out.
      cc_->on_no_report(get_ticks());
      rate_ = cc_->output_rate();
      allocate();
    }
  } else {
    g = 255;
    // Too little rate for video counts as grade 1 even when it has hardly sent, or is inactive.
    if (stream == qos_stream_video && a->alloc_rate <= 32768) {
      g = 1;
      a->trend = 0;
    }
  }
  a->grade = g;
  a->status.level = g;
  a->status.bw_level = a->trend;
  a->status.cycle_loss = loss;
  // Averages are per report; without reports the current allocation stands in and the others are
  // zero, which also avoids dividing by zero.
  a->status.sender_rate = uint32_t(a->reports ? a->alloc_sum / a->reports : a->alloc_rate);
  a->status.sender_rtt = uint32_t(a->reports ? a->rtt_sum / a->reports : 0);
  a->status.queue_delay = uint32_t(a->reports ? a->delay_sum / a->reports : 0);
  a->status.peak_windowed_loss = a->peak_windowed;
  a->status.peak_lost_to_lost = a->peak_l2l;
  a->status.total_expected = uint32_t(std::min<uint64_t>(a->cycle_expected, 0xFFFFFFFF));
  a->status.total_lost = uint32_t(std::min<uint64_t>(a->cycle_lost, 0xFFFFFFFF));
  return g;
}

void qos_entity_t::push_status(uint8_t stream, uint8_t lowest_grade) {
  qos_app_info_t* a = app(stream);
  if (!a || !a->owner) return;
  // The lowest grade comes from the caller, so the grades it is taken from must be computed before
  // this call.
  a->status.lowest_level = lowest_grade;
  qos_command_block_t b{qos_cmd_status, sizeof(stream_status_t), &a->status};
  a->owner->on_command(stream, &b);
}

// Starts a new cycle. Grade, trend, votes and the loss window are kept on purpose, because the
// one-step rise and the trend reach across cycles. Call it after grade(), which reads the sums
// cleared here.
void qos_entity_t::clear_cycle(uint8_t stream) {
  qos_app_info_t* a = app(stream);
  if (!a) return;
  a->reports = 0;
  a->cycle_expected = a->cycle_lost = a->rtt_sum = a->delay_sum = a->alloc_sum = 0;
  a->rtt_high = a->delay_high = a->peak_windowed = a->peak_l2l = a->bursts = 0;
  a->seconds_sent = 0;
}

}  // namespace wdn
