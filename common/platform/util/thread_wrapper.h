#pragma once
// A wdn thread: an OS thread (started or adopted) with its own queue, one-to-one channels to
// other wdn threads, a timer wheel, a notifier, a state and a wait interval.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/clock.h"
#include "common/platform/util/events.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"

namespace wdn {

class thread_mgr_t;

// One operating-system thread.
class thread_base_t : public no_copy {
 public:
  using entry_fn = void (*)(void*);
  thread_base_t() = default;
  // Joins a started thread (detaches when the last holder is the thread itself).
  virtual ~thread_base_t();
  // Returns the OS thread id, 0 when the thread could not be created.
  virtual uint32_t start(entry_fn f, void* arg, size_t stack_size, uint32_t flags);
  virtual result_t join();
  // Waits up to ms; a thread that does not end in time is logged and detached, never killed.
  virtual result_t wait(uint32_t ms);
  bool started() const { return has_thread_; }
  bool not_started() const { return !has_thread_; }
  uint32_t os_thread_id() const { return tid_.load(std::memory_order_acquire); }
  result_t disable_wait();

 private:
  static void* trampoline(void* self);
  entry_fn fn_ = nullptr;
  void* arg_ = nullptr;
  pthread_t th_{};
  bool has_thread_ = false;
  std::atomic<uint32_t> tid_{0};
  bool waitable_ = true;
};

class thread_wrapper_t;

struct channel_t {
  ref_ptr_t<thread_wrapper_t> peer;
  ref_ptr_t<o2o_msg_queue_t> rd;  // peer -> this thread
  ref_ptr_t<o2o_msg_queue_t> wr;  // this thread -> peer
};
using channel_list_t = std::vector<channel_t>;

enum : uint32_t {
  thread_flag_io = 1,
  thread_flag_event = 2,
  thread_flag_adopt = 8,
  thread_flag_notify_when_empty = 0x1000000,
};

enum : int32_t { thread_running = 0, thread_stopping = 1, thread_stopped = 2 };

// Threads: the owner thread (thread_id(), checked in debug builds) runs the loop: process_msgs,
// process_timer, the timer wheel, the owner's channel view and the held message's delivery.
// post, send, stop and the channel calls come from any thread and reach the owner through
// queues. The wrapper's lock (plain, never re-entered, never held across a call into another
// object) guards the channel list (copy-on-write: readers take a snapshot) and the held message;
// state, thread id, flags and the wait interval are atomics.
class thread_wrapper_t : public safe_obj<thread_wrapper_t, thread_mutex>,
                         public timer_sink_it,
                         public timer_queue_sink_it,
                         public ref_count_t<null_lock> {
 public:
  // An adopted thread (flags with 8) attaches and starts its timers at once when a manager is given.
  thread_wrapper_t(thread_mgr_t* mgr, int32_t kind, uint32_t flags, bool timers_on,
                   const char* name);
  ~thread_wrapper_t() override;

  void* query_it(uint32_t id, uint32_t flag) override;

  // Adopted: one cycle of the owner's loop; returns the weight handled.
  virtual int32_t run();
  virtual result_t notify();
  virtual io_repo_t* get_loop() { return nullptr; }
  virtual result_t start_thread(thread_base_t::entry_fn, void*, size_t, uint32_t) { return r_ok; }
  virtual result_t start_timers();
  virtual void stop_timers();
  virtual void create_notifier(int32_t arg);
  virtual result_t on_exit(thread_wrapper_t* peer);
  virtual uint32_t thread_id() const { return wtid_.load(std::memory_order_acquire); }
  bool is_running() const { return state_.load(std::memory_order_acquire) == thread_running; }
  bool is_stopped() const { return state_.load(std::memory_order_acquire) == thread_stopped; }
  bool is_stopping() const { return state_.load(std::memory_order_acquire) == thread_stopping; }
  virtual result_t stop();
  virtual result_t wait(uint32_t) { return r_failure; }
  virtual void attach();
  result_t hold_pending(msg_it* m, thread_wrapper_t* target);
  bool has_pending() const { return held_flag_.load(std::memory_order_acquire); }
  result_t repost_pending();
  result_t replace_pending(msg_it* m, thread_wrapper_t* target);

  // Work for this thread, from the calling thread.
  result_t post(msg_it* m, msg_queue_sink_it* sink = nullptr);
  result_t send(msg_it* m);
  result_t post_to_queue(msg_it* m);
  result_t send_to_queue(msg_it* m);

  // Channel faces between this thread and a peer (this thread's side).
  w_msg_queue_it* get_channel(thread_wrapper_t* peer);
  r_msg_queue_it* get_read_channel(thread_wrapper_t* peer);
  result_t pop_from(thread_wrapper_t* peer, msg_it*& out);
  result_t open_channel(thread_wrapper_t* peer, uint32_t to_peer, uint32_t from_peer);
  result_t release_channel(thread_wrapper_t* peer);
  bool has_channel(thread_wrapper_t* peer);
  size_t channel_count();

  // The interval is kept for callers that tune it; the loops wait for their events and do not poll on it.
  result_t set_wait_interval(uint32_t ms);
  uint32_t wait_interval() const { return interval_.load(std::memory_order_relaxed); }
  // How long the owner's loop may block: until the wheel's next filled slot, wait_forever when
  // no timer is filed (a posted message wakes it through the notifier). Owner thread only.
  uint32_t next_wait_ms();
  result_t wait_notifier(uint32_t ms);
  int32_t process_msgs();
  result_t process_timer();
  void on_thread_exit();

  notifier_it* notifier() const { return notifier_.get(); }
  timer_queue_t* timer_queue() const { return timers_.get(); }
  int32_t kind() const { return kind_; }
  uint32_t flags() const { return flags_; }
  bool timers_on() const { return timers_on_; }
  const std::string& name() const { return name_; }
  thread_mgr_t* manager() const { return mgr_; }
  msg_queue_t* own_queue() const { return queue_.get(); }

  // The calling thread's wrapper, or null.
  static thread_wrapper_t* current();
  static void set_current(thread_wrapper_t* t);

  void on_timers_started() override;
  void on_round_changed(uint32_t old_ms, uint32_t new_ms, uint32_t value) override;
  uint32_t wheel_lag_ms() override;
  void on_timer(timer_it* t) override;

 protected:
  // Channel list changes from any thread: copy-on-write under the wrapper's lock.
  result_t add_entry(const channel_t& c);
  result_t remove_entry(thread_wrapper_t* peer);
  std::shared_ptr<const channel_list_t> channels_snapshot();
  // The owner's cached view, refreshed when the list changed.
  const channel_list_t& my_channels();
  bool dispatch(msg_it* m, int32_t& count);
  void set_state(int32_t s) { state_.store(s, std::memory_order_release); }
  bool begin_stop();

  std::atomic<uint32_t> wtid_{0};

 private:
  friend class release_ch_msg_t;
  friend class stop_thread_msg_t;

  // Under the lock.
  std::shared_ptr<const channel_list_t> channels_;
  std::atomic<uint32_t> channels_version_{0};
  // Owner thread only.
  std::shared_ptr<const channel_list_t> owner_view_;
  std::vector<std::shared_ptr<const channel_list_t>> retired_views_;
  uint32_t owner_version_ = ~0u;
  std::atomic<bool> channels_changed_{false};

  ref_ptr_t<msg_queue_t> queue_;
  ref_ptr_t<timer_queue_t> timers_;
  int32_t kind_;
  uint32_t flags_;
  // Under the lock.
  msg_it* held_msg_ = nullptr;
  thread_wrapper_t* held_target_ = nullptr;
  std::atomic<bool> held_flag_{false};
  std::unique_ptr<notifier_it> notifier_;
  std::atomic<int32_t> state_{thread_running};
  // Owner thread only.
  uint32_t timer_stamp_ = 0;  // the clock's reading at the wheel's position
  thread_mgr_t* mgr_;
  bool light_cycle_ = true;
  bool timers_on_;
  std::string name_;
  std::atomic<uint32_t> interval_{10};
};

// A started thread that runs an I/O loop or an event loop.
class thread_loop_t : public thread_wrapper_t, public thread_base_t {
 public:
  thread_loop_t(thread_mgr_t* mgr, int32_t kind, uint32_t flags, bool timers_on, const char* name);
  ~thread_loop_t() override;
  int32_t run() override;
  io_repo_t* get_loop() override { return loop_.get(); }
  result_t start_thread(thread_base_t::entry_fn f, void* arg, size_t stack,
                        uint32_t flags) override;
  result_t on_exit(thread_wrapper_t* peer) override;
  uint32_t thread_id() const override { return os_thread_id(); }
  result_t stop() override;
  result_t wait(uint32_t ms) override { return thread_base_t::wait(ms); }
  result_t join() override;
  void attach() override;

 protected:
  virtual io_repo_t* make_loop() = 0;

 private:
  std::unique_ptr<io_repo_t> loop_;
  std::unique_ptr<notifier_handler_t> handler_;
};

class thread_io_t : public thread_loop_t {
 public:
  using thread_loop_t::thread_loop_t;
  int32_t run() override;

 protected:
  io_repo_t* make_loop() override;
};

class thread_event_t : public thread_loop_t {
 public:
  using thread_loop_t::thread_loop_t;

 protected:
  io_repo_t* make_loop() override;
};

// The timer thread's loop: runs the timer-queue callbacks and blocks between them.
class timer_drv_t : public events_t {
 public:
  explicit timer_drv_t(thread_wrapper_t* owner) : events_t(owner) {}
  void run() override;
};

}  // namespace wdn
