#pragma once
// Timers on the owning thread's wheel: a 10 ms tick, four levels of 64 slots and an
// immediate list. A timer never fires before its due time.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/platform/util/result.h"
#include "common/platform/util/ref_count.h"

namespace wdn {

class thread_wrapper_t;
class timer_queue_t;

// What the queue tells its thread.
class timer_queue_sink_it {
 public:
  virtual void on_timers_started() = 0;
  virtual void on_round_changed(uint32_t old_ms, uint32_t new_ms, uint32_t value) = 0;
  // Milliseconds the real clock is ahead of the wheel's position right now.
  virtual uint32_t wheel_lag_ms() { return 0; }
  virtual ~timer_queue_sink_it() = default;
};

// A tick count as four base-64 digits; carry records how far an addition reached (1, 3, 7, 15).
struct timer_pos_t {
  uint32_t ticks = 0;
  uint32_t d[4] = {0, 0, 0, 0};
  uint32_t d4 = 0;
  uint32_t carry = 0;

  void set(uint32_t t);
  void add(uint32_t n);
  void inc() { add(1); }
  uint32_t combine() const { return d[0] + 64 * d[1] + 4096 * d[2] + 262144 * d[3]; }
  // a - b digit by digit, borrowing 64.
  static timer_pos_t diff(const timer_pos_t& a, const timer_pos_t& b);
  int top_level() const;
};

// Rounds to a multiple of 640 ms: down with the flag, up without.
uint32_t round_to_640(uint32_t ms, bool down);

struct timer_entry_t {
  bool cancelled;
  bool deposit;
  timer_it* timer;
};

class timer_it : public no_copy {
 public:
  explicit timer_it(int32_t id = 0, thread_wrapper_t* thread = nullptr);
  virtual ~timer_it();
  // repeat 0: until cancelled; n: n more times.
  virtual result_t schedule(timer_sink_it* sink, uint32_t ms, uint32_t repeat, bool precise);
  virtual result_t cancel();
  // Cancels and lets go of the owner thread's wheel (call it on that thread), so that the timer
  // may then be destroyed on another thread; the next schedule binds it to its caller's thread.
  void unbind();
  virtual const timer_pos_t& position() const { return pos_; }
  virtual bool is_deposit() const { return false; }
  virtual timer_sink_it* sink() const = 0;
  virtual void on_finished() {}

  int32_t id() const { return id_; }
  bool scheduled() const { return entry_ != nullptr; }
  uint32_t repeat() const { return repeat_; }
  uint32_t interval_ticks() const { return interval_; }
  thread_wrapper_t* thread() const { return thread_; }

 protected:
  virtual void store_sink(timer_sink_it*) {}
  virtual void clear_sink() {}

 private:
  friend class timer_queue_t;
  int32_t id_;
  uint32_t repeat_ = 0;
  uint32_t interval_ = 0;
  timer_entry_t* entry_ = nullptr;
  thread_wrapper_t* thread_ = nullptr;
  ref_count_it* queue_ref_ = nullptr;
  timer_queue_t* queue_ = nullptr;
  timer_pos_t pos_;
};

class timer_elem_t : public timer_it {
 public:
  explicit timer_elem_t(int32_t id = 0, thread_wrapper_t* thread = nullptr)
      : timer_it(id, thread) {}
  ~timer_elem_t() override { cancel(); }
  timer_sink_it* sink() const override { return sink_; }

 protected:
  void store_sink(timer_sink_it* s) override { sink_ = s; }
  void clear_sink() override { sink_ = nullptr; }

 private:
  timer_sink_it* sink_ = nullptr;
};

// Keeps its sink alive through the sink's counter face while scheduled.
class timer_elem_ref_sink_t : public timer_it {
 public:
  explicit timer_elem_ref_sink_t(int32_t id = 0, thread_wrapper_t* thread = nullptr)
      : timer_it(id, thread) {}
  ~timer_elem_ref_sink_t() override {
    cancel();
    sink_ = nullptr;
  }
  timer_sink_it* sink() const override { return sink_.get(); }

 protected:
  void store_sink(timer_sink_it* s) override { sink_ = s; }
  void clear_sink() override { sink_ = nullptr; }

 private:
  ref_auto_ptr<timer_sink_it> sink_;
};

// Heap timers that delete themselves after their last firing.
class timer_deposit_t : public timer_elem_t {
 public:
  static timer_deposit_t* create(int32_t id, thread_wrapper_t* thread) {
    return new timer_deposit_t(id, thread);
  }
  result_t schedule(timer_sink_it* sink, uint32_t ms, uint32_t repeat, bool precise) override {
    if (repeat == 0) return r_wrong_thread;
    return timer_elem_t::schedule(sink, ms, repeat, precise);
  }
  bool is_deposit() const override { return true; }
  void on_finished() override { delete_self(); }
  virtual void delete_self() { delete this; }

 private:
  timer_deposit_t(int32_t id, thread_wrapper_t* thread) : timer_elem_t(id, thread) {}
};

class timer_deposit_ref_sink_t : public timer_elem_ref_sink_t {
 public:
  static timer_deposit_ref_sink_t* create(int32_t id, thread_wrapper_t* thread) {
    return new timer_deposit_ref_sink_t(id, thread);
  }
  result_t schedule(timer_sink_it* sink, uint32_t ms, uint32_t repeat, bool precise) override {
    if (repeat == 0) return r_wrong_thread;
    return timer_elem_ref_sink_t::schedule(sink, ms, repeat, precise);
  }
  bool is_deposit() const override { return true; }
  void on_finished() override { delete_self(); }
  virtual void delete_self() { delete this; }

 private:
  timer_deposit_ref_sink_t(int32_t id, thread_wrapper_t* thread)
      : timer_elem_ref_sink_t(id, thread) {}
};

constexpr uint32_t timer_max_ms = 165150709;

// The wheel of one thread; touched only by that thread (the one that built it): filing,
// advancing and the plain reference counter are checked against it in debug builds. A timer
// is scheduled, cancelled and destroyed on its wheel's thread (unbind lets go of the wheel).
class timer_queue_t : public ref_count_t<null_lock_checker> {
 public:
  explicit timer_queue_t(timer_queue_sink_it* sink);
  ~timer_queue_t() override;

  // Files a timer at its position (6 without a timer).
  result_t file(timer_it* t, bool precise);
  void advance(uint32_t n);
  bool level_empty(int level) const;
  uint32_t step_ticks() const { return step_ticks_; }
  uint32_t step_ms() const { return step_ms_; }
  const timer_pos_t& wheel() const { return pos_; }
  // Due work at the current level-0 slot.
  bool has_due() const;
  // Ticks until the wheel next has a slot with work in it (0 with immediate work, no_timer when
  // nothing is filed). A timer on a higher level counts from the moment its slot comes round,
  // which is at or before its due tick, so a thread that sleeps this long never fires late.
  // Advancing by at most this many ticks at once is the same as stepping one tick at a time.
  static constexpr uint32_t no_timer = 0xFFFFFFFFu;
  uint32_t ticks_to_next() const;

 private:
  using slot_t = std::vector<timer_entry_t*>;
  void process_slot(int level, uint32_t index);
  void process_immediate();
  timer_entry_t* new_entry(timer_it* t);
  void free_entry(timer_entry_t* e);

  timer_queue_sink_it* sink_;
  timer_pos_t pos_;
  slot_t slots_[4][64];
  slot_t immediate_;
  uint32_t cur_[4] = {0, 0, 0, 0};
  uint32_t step_ticks_ = 64;
  uint32_t step_ms_ = 640;
  bool started_ = false;
  bool fine_ = false;
  std::vector<std::unique_ptr<timer_entry_t[]>> slabs_;
  std::vector<timer_entry_t*> free_;
};

}  // namespace wdn
