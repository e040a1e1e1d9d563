/*
 * Repairs packet loss at both ends of a stream. On the receiving side each arrival updates a
 * window of missing sequence numbers, may trigger a nack, and then passes through a reorder buffer
 * that hands packets on in order. A timer tick repeats unanswered nacks and finally tells the
 * buffer to skip a number, so one lost packet cannot block the stream. On the sending side a
 * history keeps duplicates of sent packets and resends the ones a nack lists. Sequence numbers are
 * 16 bits and wrap, so they are ordered by signed difference.
 */
#include "engine/channels/qos/loss_control.h"

#include <algorithm>

#include "common/platform/util/clock.h"

namespace wdn {

namespace {
// a before b in 16-bit serial order.
bool before(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) < 0; }
}  // namespace

// ---- reorder buffer ----

void reorder_buffer_t::release_out() {
  for (msg_db_t* m : out_) m->release();
  out_.clear();
}

// Drops the references still held for output and for waiting packets, so a list returned by an
// earlier deliver is no longer valid afterwards.
void reorder_buffer_t::reset(uint16_t seq) {
  release_out();
  for (auto& h : held_)
    if (h.packet) h.packet->release();
  held_.clear();
  next_ = end_ = seq;
}

// Keeps held_ sorted in serial order and takes its own duplicate, leaving the caller's reference
// alone. A null packet is a placeholder for a number that was given up.
void reorder_buffer_t::hold(uint16_t seq, msg_db_t* packet) {
  auto it = std::lower_bound(held_.begin(), held_.end(), seq,
                             [](const held_t& h, uint16_t s) { return before(h.seq, s); });
  if (it != held_.end() && it->seq == seq) return;  // already held (or given up)
  msg_db_t* copy = packet ? packet->duplicate() : nullptr;
  held_.insert(it, held_t{seq, copy});
}

void reorder_buffer_t::pull() {
  while (!held_.empty() && held_.front().seq == next_ && out_.size() < max_out) {
    // The reference moves from held_ to out_ and is released by the next release_out. A
    // placeholder yields no output but still advances next_.
    if (held_.front().packet) out_.push_back(held_.front().packet);
    held_.erase(held_.begin());
    ++next_;
  }
  if (held_.empty()) end_ = next_;
}

// The returned list stays valid only until the next deliver or reset. Drop 0 means the packet was
// next in line and is not in the list, so it goes ahead of it; with 255 it was held or was late.
// With next_ 10 and 11, 12 held, delivering 10 gives drop 0, a list of 11 and 12, and next_ 13.
void reorder_buffer_t::deliver(uint16_t seq, msg_db_t* packet, bool flush, uint8_t& drop,
                               uint16_t& count, msg_db_t* const*& list) {
  release_out();
  drop = 255;
  if (seq == next_) {
    drop = 0;
    if (next_ == end_) end_ = uint16_t(next_ + 1);
    ++next_;
    pull();
  } else {
    bool late = false;
    if (before(seq, end_)) {
      if (before(seq, next_))
        late = true;  // delivered or given up already
      else
        hold(seq, packet);
    } else {
      hold(seq, packet);
      end_ = seq;
    }
    if (!late) {
      if (flush) {
        // A flush ignores gaps: it takes held packets in order, up to max_out, and moves next_
        // past the last one taken.
        size_t taken = 0;
        for (; taken < held_.size() && out_.size() < max_out; ++taken) {
          if (held_[taken].packet) out_.push_back(held_[taken].packet);
          next_ = uint16_t(held_[taken].seq + 1);
        }
        held_.erase(held_.begin(), held_.begin() + taken);
        if (held_.empty()) end_ = next_;
      } else {
        // Too many packets are waiting behind a gap, so the gap is skipped and pull can start at
        // the oldest held one.
        if (held_.size() > max_out) next_ = held_.front().seq;
        pull();
      }
    }
  }
  count = uint16_t(out_.size());
  list = out_.data();
}

// Nothing is output here; packets this unblocks come out with a later deliver.
void reorder_buffer_t::give_up(uint16_t seq) {
  if (seq == next_) {
    if (next_ == end_) ++end_;
    ++next_;
  } else if (before(next_, seq)) {
    hold(seq, nullptr);
    if (before(end_, seq)) end_ = seq;
  }
}

// ---- receive loss control ----

loss_control_receiver_t::loss_control_receiver_t(loss_control_receiver_sink_it* sink,
                                                 uint8_t stream, uint8_t retrans_limit)
    : sink_(sink), stream_(stream), limit_(retrans_limit) {
  nack_list_.reserve(window_size);
  timer_.schedule(this, tick_ms, 0, true);
}

loss_control_receiver_t::~loss_control_receiver_t() { timer_.cancel(); }

void loss_control_receiver_t::on_timer(timer_it*) { on_tick(get_ticks()); }

void loss_control_receiver_t::clear_window() {
  for (auto& e : window_) e = window_entry_t();
}

void loss_control_receiver_t::restart(uint16_t seq) {
  clear_window();
  pending_ = 0;
  // One below seq, so that the packet numbered seq counts as the expected one.
  highest_ = uint16_t(seq - 1);
  reorder_.reset(seq);
}

// Clearing started_ makes the next packet restart the window at its own number.
void loss_control_receiver_t::set_highest(uint16_t seq) {
  restart(seq);
  started_ = false;
}

void loss_control_receiver_t::flush_nacks() {
  if (nack_list_.empty()) return;
  // The nack is a local object, so the sink may use the pointer only during the call.
  nack_t nack(stream_, nack_list_);
  ++nacks_sent_;
  if (sink_) sink_->on_nack(&nack);
  nack_list_.clear();
}

void loss_control_receiver_t::append(uint16_t seq) {
  nack_list_.push_back(seq);
  if (nack_list_.size() >= nack_batch) flush_nacks();
}

bool loss_control_receiver_t::on_packet(uint32_t now, uint16_t seq, bool retrans, msg_db_t* packet,
                                        uint8_t& drop, uint16_t& count, msg_db_t* const*& list) {
  WDN_CHECK_OWNER(*this, "loss_control_receiver_t::on_packet");
  count = 0;
  list = nullptr;
  if (!retrans) fresh_ = true;
  // The first packet, and the first after 5 s of silence, starts the window at itself.
  if (!started_ || tick_diff(now, last_packet_time_) > 5000) {
    started_ = true;
    restart(seq);
  }
  last_packet_time_ = now;
  uint16_t expected = uint16_t(highest_ + 1);
  if (!before(seq, expected)) {
    if (seq != expected) {
      uint16_t distance = uint16_t(seq - expected);
      if (distance > 50) {
        // The stream jumped: hand over what is held, in order, and forget the gap.
        reorder_.deliver(seq, packet, true, drop, count, list);
        clear_window();
        pending_ = 0;
        highest_ = seq;
        return true;
      }
      for (uint16_t s = expected; s != seq; ++s) at(s) = window_entry_t{s, 0, now};
    }
    // Ask at once for what is three or more behind the newest packet.
    nack_list_.clear();
    uint16_t n = uint16_t(seq - highest_);
    // Checks each number once, when the newest packet gets three ahead, which leaves slightly
    // reordered packets time to arrive. With highest_ 10 and seq 14, it looks at 8 to 11 and asks
    // only for 11; 12 follows when 15 arrives.
    for (uint16_t k = 0, i = uint16_t(highest_ - 2); k < n; ++k, ++i) {
      window_entry_t& e = at(i);
      if (e.seq == i && e.count == 0) {
        e.count = 1;
        e.time = now;
        ++pending_;
        append(i);
      }
    }
    flush_nacks();
    highest_ = seq;
  } else {
    window_entry_t& e = at(seq);
    // No entry means the number was never missing, has already arrived or was given up, so the
    // packet is refused.
    if (e.seq != seq) {
      drop = 255;
      return false;
    }
    e = window_entry_t();
    if (retrans && pending_ > 0) --pending_;
  }
  reorder_.deliver(seq, packet, false, drop, count, list);
  return true;
}

void loss_control_receiver_t::on_tick(uint32_t now) {
  WDN_CHECK_OWNER(*this, "loss_control_receiver_t::on_tick");
  if (pending_ == 0) return;
  // A field of 2 gives 96 ms between attempts.
  uint32_t wait = (rtt_field_ & 0x7F) * 48;
  if (wait == 0) wait = 100;
  nack_list_.clear();
  uint32_t gave_up = 0;
  // The range is fixed before the loop because give_up moves next_ and end_. The extra one covers
  // end_ itself, which can be the newest held number.
  uint32_t span = uint16_t(reorder_.end() - reorder_.next());
  span = std::min<uint32_t>(span + 1, window_size);
  uint16_t i = reorder_.next();
  for (uint32_t k = 0; k < span; ++k, ++i) {
    window_entry_t& e = at(i);
    if (e.seq != i || tick_diff(now, e.time) <= wait) continue;
    // With a limit of 3, on_packet makes the first request, ticks make the second and a doubled
    // third, and after one more wait the number can be given up.
    if (e.count < limit_) {
      if (e.count != 0 && nack_list_.size() < window_size - 2) {
        append(i);
        if (e.count == limit_ - 1) append(i);  // the last attempt is listed twice
        ++e.count;
        e.time = now;
      }
    } else if (fresh_ || e.count >= 15) {
      reorder_.give_up(i);
      e = window_entry_t();
      ++gave_up;
      ++given_up_total_;
    } else {
      // The time is not renewed, so every further tick counts.
      ++e.count;  // the stream stalled: wait up to 15 ticks for it
    }
  }
  pending_ = pending_ > gave_up ? pending_ - gave_up : 0;
  flush_nacks();
  fresh_ = false;
}

// ---- retransmission history ----

retrans_history_t::retrans_history_t(loss_control_sender_sink_it* sink, uint8_t stream,
                                     uint16_t size)
    : size_(size >= 1 && size < max_size ? size : max_size),
      current_(size_),
      previous_(size_),
      sink_(sink),
      stream_(stream) {}

retrans_history_t::~retrans_history_t() {
  for (auto& e : current_) clear(e);
  for (auto& e : previous_) clear(e);
}

void retrans_history_t::clear(entry_t& e) {
  if (e.packet) e.packet->release();
  e = entry_t();
}

// Each slot keeps two generations. With size 100, storing 105 moves 5 to previous_, and storing
// 205 then drops 5. Retransmissions are not stored again.
void retrans_history_t::store(const qos_packet_header_t& header, msg_db_t* packet, uint32_t bytes,
                              uint8_t kind, uint32_t now) {
  if (!packet || bytes == 0 || header.retransmission()) return;
  ++stored_;
  size_t slot = header.seq % size_;
  entry_t& cur = current_[slot];
  entry_t& prev = previous_[slot];
  if (cur.packet) {
    // If the current entry has expired, the previous one goes with it.
    if (tick_diff(now, cur.time) >= max_age_ms) {
      clear(cur);
      clear(prev);
    } else {
      clear(prev);
      prev = cur;
      // Ownership has moved to prev, so cur is blanked without a release.
      cur = entry_t();
    }
  }
  cur.header = header;
  cur.packet = packet->duplicate();
  cur.bytes = bytes;
  cur.kind = kind;
  cur.time = now;
}

bool retrans_history_t::resend(uint16_t seq, uint32_t now) {
  if (!sink_) return false;
  size_t slot = seq % size_;
  for (entry_t* e : {&current_[slot], &previous_[slot]}) {
    if (e->packet && e->header.seq == seq) {
      // Renewing the time makes the age count from the latest send.
      e->time = now;
      ++resent_;
      sink_->on_resend(stream_, e->header, e->packet, e->bytes, e->kind, now);
      return true;
    }
  }
  return false;
}

void retrans_history_t::answer_nack(const nack_t* nack, uint32_t now) {
  if (!nack || !sink_) return;
  const auto& seqs = nack->seqs();
  // Walks the list from its end; a number listed twice is resent twice, and one no longer stored
  // is skipped.
  for (size_t k = seqs.size(); k-- > 0;) resend(seqs[k], now);
}

}  // namespace wdn
