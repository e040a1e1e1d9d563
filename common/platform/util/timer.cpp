/*
 * Keeps timers on a four-level wheel with 64 slots per level, where a tick is 10 ms and a position
 * is held as base-64 digits. schedule() turns milliseconds into ticks and files an entry in the
 * queue; advance() then moves the wheel, and process_slot() fires the entries it reaches or
 * refiles them on a lower level. While filed, timer and entry point at each other. Cancelling only
 * marks the entry and unlinks the timer, and the queue frees the entry later.
 */
#include "common/platform/util/timer.h"

#include <algorithm>
#include <new>

#include "common/platform/util/thread_wrapper.h"

namespace wdn {

// Lowest digit first: 100 ticks gives d[0] = 36 and d[1] = 1. Bits 24 and up stay in ticks but
// reach no digit.
void timer_pos_t::set(uint32_t t) {
  ticks = t;
  for (int k = 0; k < 4; ++k) d[k] = (t >> (6 * k)) & 63;
  d4 = 0;
  carry = 0;
}

// Leaves in carry one bit per digit that moved, which advance() uses to pick the levels to
// process. Adding 1 to digits 63, 0 gives 0, 1 and carry = 3. Overflow out of d[3] is dropped.
void timer_pos_t::add(uint32_t n) {
  if (n == 0) {
    carry = 0;
    return;
  }
  ticks += n;
  uint64_t v = uint64_t(d[0]) + n;
  d[0] = uint32_t(v & 63);
  carry = 1;
  uint64_t c = v >> 6;
  for (int k = 1; k < 4 && c; ++k) {
    v = d[k] + c;
    d[k] = uint32_t(v & 63);
    c = v >> 6;
    carry = carry << 1 | 1;
  }
}

// Borrows from digit to digit, so a smaller than b wraps modulo 64^4.
timer_pos_t timer_pos_t::diff(const timer_pos_t& a, const timer_pos_t& b) {
  timer_pos_t r;
  int borrow = 0;
  for (int k = 0; k < 4; ++k) {
    int v = int(a.d[k]) - int(b.d[k]) - borrow;
    borrow = v < 0;
    r.d[k] = uint32_t(v < 0 ? v + 64 : v);
  }
  r.ticks = r.combine();
  return r;
}

int timer_pos_t::top_level() const {
  for (int k = 3; k >= 0; --k)
    if (d[k]) return k;
  return -1;
}

// 640 ms is 64 ticks, the span of one level 1 slot.
uint32_t round_to_640(uint32_t ms, bool down) {
  if (down) return ms / 640 * 640;
  return (ms + 639) / 640 * 640;
}

// ---- timers ----

timer_it::timer_it(int32_t id, thread_wrapper_t* thread) : id_(id) {
  if (thread) {
    thread_ = thread;
    if (timer_queue_t* q = thread->timer_queue()) {
      q->add_ref();
      queue_ = q;
    }
  }
}

timer_it::~timer_it() {
  if (entry_) {
    entry_->cancelled = true;
    // The queue still holds this entry and calls on_finished() through its timer pointer when
    // deposit is set, so the flag must be cleared before the timer goes away.
    entry_->deposit = false;
    entry_ = nullptr;
  }
  if (queue_) queue_->release();
}

result_t timer_it::schedule(timer_sink_it* sink, uint32_t ms, uint32_t repeat, bool precise) {
  // Rounds down, so 1000 ms becomes 640.
  if (!precise && ms >= 640) ms = round_to_640(ms, true);
  if (!thread_) {
    thread_wrapper_t* t = thread_wrapper_t::current();
    if (!t) return r_not_ready;
    if (!t->timers_on()) return r_wrong_thread;
    thread_ = t;
  }
  if (!queue_) {
    if (timer_queue_t* q = thread_->timer_queue()) {
      q->add_ref();
      queue_ = q;
    }
  }
  if (!queue_) return r_not_ready;
  if (!sink) return r_invalid_arg;
  if (ms > timer_max_ms) return r_out_of_range;
  if (entry_) return r_already;
  repeat_ = repeat;
  // Round up, and count the time the wheel is behind the clock, so it never fires early.
  interval_ = ms < 10 ? 1 : (ms + 9) / 10;
  // With ms = 25 and a lag of 12 ms, interval_ is 3 and the first wait is 3 + 2 = 5 ticks. Later
  // rounds start from interval_ alone.
  uint32_t lag = thread_->wheel_lag_ms();
  uint32_t first = interval_ + (lag + 9) / 10;
  if (first > timer_max_ms / 10) first = timer_max_ms / 10;
  pos_.set(first);
  result_t r = queue_->file(this, precise);
  if (r == r_ok) store_sink(sink);
  return r;
}

result_t timer_it::cancel() {
  if (!entry_) return r_not_ready;
  entry_->cancelled = true;
  entry_->deposit = false;
  entry_ = nullptr;
  clear_sink();
  return r_ok;
}

void timer_it::unbind() {
  cancel();
  if (queue_) queue_->release();
  queue_ = nullptr;
  thread_ = nullptr;
}

// ---- queue ----

timer_queue_t::timer_queue_t(timer_queue_sink_it* sink) : sink_(sink) {}

timer_queue_t::~timer_queue_t() {
  auto drop = [this](slot_t& s) {
    for (timer_entry_t* e : s) {
      // A cancelled entry's timer may already be destroyed, so its pointer is not followed.
      if (!e->cancelled && e->timer) e->timer->entry_ = nullptr;
      free_entry(e);
    }
    s.clear();
  };
  for (auto& level : slots_)
    for (auto& s : level) drop(s);
  drop(immediate_);
}

// Entries come from slabs of the queue itself: the queue has one thread, so taking and giving
// back an entry is a vector push or pop with no lock, and a burst of timers costs one heap call
// per slab.
timer_entry_t* timer_queue_t::new_entry(timer_it* t) {
  if (free_.empty()) {
    constexpr size_t slab = 256;
    auto* block = new (std::nothrow) timer_entry_t[slab];
    if (!block) return nullptr;
    slabs_.emplace_back(block);
    free_.reserve(free_.size() + slab);
    // Pushed in reverse so that entries are handed out from the start of the block.
    for (size_t i = slab; i-- > 0;) free_.push_back(&block[i]);
  }
  timer_entry_t* e = free_.back();
  free_.pop_back();
  *e = timer_entry_t{false, t->is_deposit(), t};
  return e;
}

void timer_queue_t::free_entry(timer_entry_t* e) { free_.push_back(e); }

result_t timer_queue_t::file(timer_it* t, bool precise) {
  WDN_CHECK_OWNER(*this, "timer_queue_t::file");
  if (!t) return r_not_open;
  if (!started_ && sink_) {
    started_ = true;
    sink_->on_timers_started();
  }
  timer_pos_t& p = t->pos_;
  int level = p.top_level();
  if (level >= 1) {
    // Offset by how far the wheel is into the span of the level the timer lands in, so the
    // timer fires when the wheel has moved its whole interval (precise) or at the first
    // 64-tick boundary at or after that (otherwise).
    timer_pos_t q;
    // With 100 ticks to wait and pos_.d[0] = 50, the sum 150 has digits 22, 2: the second level 1
    // slot ahead comes after 78 ticks, leaving 22 for level 0. If the sum carries into a higher
    // level, more of the wheel's digits lie below it, so the offset is worked out again.
    for (int guard = 0; guard < 4; ++guard) {
      uint32_t cur = 0;
      for (int k = level - 1; k >= 0; --k) cur = cur * 64 + pos_.d[k];
      uint32_t a = precise ? cur : (cur + 63) / 64 * 64;
      q = p;
      q.add(a);
      int l2 = q.top_level();
      if (l2 <= level) break;
      level = l2;
    }
    p = q;
    level = p.top_level();
  } else {
    p.carry = 0;
  }
  if (!fine_ && sink_) {
    fine_ = true;
    step_ticks_ = 1;
    step_ms_ = 10;
    sink_->on_round_changed(10, 10, 0);
  }
  timer_entry_t* e = new_entry(t);
  if (!e) return r_alloc_failed;
  if (level < 0)
    immediate_.push_back(e);
  else
    slots_[level][(cur_[level] + p.d[level]) & 63].push_back(e);
  t->entry_ = e;
  return r_ok;
}

void timer_queue_t::process_immediate() {
  // Entries added by a callback run in this same pass.
  while (!immediate_.empty()) {
    timer_entry_t* e = immediate_.front();
    immediate_.erase(immediate_.begin());
    timer_it* t = e->timer;
    if (!e->cancelled && t && t->sink()) t->sink()->on_timer(t);
    if (!e->cancelled) {
      e->cancelled = true;
      if (t) t->entry_ = nullptr;
    }
    if (e->deposit && t) t->on_finished();
    free_entry(e);
  }
}

void timer_queue_t::process_slot(int level, uint32_t index) {
  slot_t work;
  // The slot is emptied first, so callbacks and refiling can add to it without disturbing this
  // loop.
  work.swap(slots_[level][index]);
  slot_t keep;
  for (timer_entry_t* e : work) {
    timer_it* t = e->timer;
    if (!t) {
      free_entry(e);
      continue;
    }
    if (e->cancelled) {
      if (e->deposit) t->on_finished();
      free_entry(e);
      continue;
    }
    if (!t->sink()) {
      t->entry_ = nullptr;
      free_entry(e);
      continue;
    }
    if (level > 0) {
      bool lower = false;
      for (int k = 0; k < level; ++k) lower |= t->pos_.d[k] != 0;
      // The wheel has used up this level's digit; what remains in the lower digits is still to be
      // waited out.
      if (lower) {
        t->pos_.d[level] = 0;
        t->entry_ = nullptr;
        file(t, true);
        free_entry(e);
        continue;
      }
    }
    // 1 marks the last round, while 0 repeats without end. Unlinking before the callback lets the
    // sink schedule the timer again from inside on_timer().
    if (t->repeat_ == 1) {
      e->cancelled = true;
      t->entry_ = nullptr;
    }
    t->sink()->on_timer(t);
    // A repeating timer stays linked during its callback, so cancelling or destroying it there
    // marks e. This must be checked before t is read again.
    if (e->cancelled) {
      if (e->deposit) t->on_finished();
      free_entry(e);
      continue;
    }
    if (t->repeat_ != 0) --t->repeat_;
    if (level == 0 && t->interval_ == 63) {
      keep.push_back(e);  // comes back after one turn of level 0
      continue;
    }
    t->pos_.set(t->interval_);
    t->entry_ = nullptr;
    file(t, true);
    free_entry(e);
  }
  slot_t& s = slots_[level][index];
  if (!keep.empty()) s.insert(s.begin(), keep.begin(), keep.end());
}

// Only the slot each moved digit lands on is processed, so n should not go beyond the next
// occupied slot, which ticks_to_next() measures. With n = 0 only the immediate list runs.
void timer_queue_t::advance(uint32_t n) {
  WDN_CHECK_OWNER(*this, "timer_queue_t::advance");
  process_immediate();
  if (n == 0) {
    pos_.carry = 0;
    return;
  }
  pos_.add(n);
  for (int k = 0; k < 4; ++k) {
    // Carry bits are contiguous from bit 0, so the first clear bit means no higher digit moved.
    if (!(pos_.carry & (1u << k))) break;
    cur_[k] = pos_.d[k];
    process_slot(k, cur_[k]);
  }
}

bool timer_queue_t::level_empty(int level) const {
  // Level 4 stands for the immediate list.
  if (level == 4) return immediate_.empty();
  for (const auto& s : slots_[level])
    if (!s.empty()) return false;
  return true;
}

// Every level is checked because a higher one can come first: at pos_.d[0] = 60 the next level 1
// slot is 64 - 60 = 4 ticks away. Cancelled entries still count, and no_timer is returned when
// nothing is filed.
uint32_t timer_queue_t::ticks_to_next() const {
  if (!immediate_.empty()) return 0;
  uint64_t best = no_timer;
  uint64_t below = 0;  // the wheel's position under level k, in ticks
  uint64_t unit = 1;   // ticks per slot of level k
  for (int k = 0; k < 4; ++k) {
    // The slot k levels up at offset o is reached when that level's digit has moved o times.
    for (uint32_t o = 1; o <= 64; ++o) {
      if (slots_[k][(cur_[k] + o) & 63].empty()) continue;
      best = std::min(best, o * unit - below);
      break;
    }
    below += pos_.d[k] * unit;
    unit *= 64;
  }
  return uint32_t(best);
}

// Looks just one tick ahead on level 0; entries waiting on higher levels are not considered.
bool timer_queue_t::has_due() const {
  return !immediate_.empty() || !slots_[0][(cur_[0] + 1) & 63].empty();
}

}  // namespace wdn
