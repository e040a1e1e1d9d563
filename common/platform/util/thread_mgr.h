#pragma once
// The process-wide registry of wdn threads, nomadic threads and thread pools.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/platform/util/locks.h"
#include "common/platform/util/thread_wrapper.h"

namespace wdn {

enum : int32_t {
  thread_kind_main = 0,
  thread_kind_current = 1,
  thread_kind_timer = 2,
  thread_kind_dns = 3,
  thread_kind_network = 4,
  thread_kind_curl = 8,
  thread_kind_pool = 9,
  thread_kind_user = 1024,
};

constexpr uint32_t all_channels = 0xFFFFFFFFu;

// The class lock guards the registry. It is recursive by design: instance() creates the main and
// timer threads through create_thread under it, and create_thread asks thread_wrapper_t::current(),
// which may look the caller up in the registry (find_by_thread_id) under the same lock.
class thread_mgr_t : public safe_class<thread_mgr_t, thread_mutex_recursive> {
 public:
  static thread_mgr_t* instance();
  // Without creating it.
  static thread_mgr_t* instance_if_any();
  static void release_instance();
  static result_t enable_instance();

  // Returns the new thread (or the existing one of a single-instance kind: the timer and the
  // network threads are created at most once, whichever threads race for them).
  thread_wrapper_t* create_thread(int32_t kind, uint32_t flags, uint32_t channel_size,
                                  bool timers_on, const char* name, uint32_t channel_flags);
  thread_wrapper_t* find_by_kind(int32_t kind);
  thread_wrapper_t* find_by_thread_id(uint32_t id);
  result_t set_long_wait();
  result_t set_current(thread_wrapper_t* t);
  result_t clear_current();
  result_t unregister(thread_wrapper_t* t);
  result_t stop_kind(int32_t kind);
  result_t stop_thread(uint32_t os_thread_id);
  static thread_base_t* create_raw_thread(thread_base_t::entry_fn f, void* arg);
  thread_wrapper_t* main_thread() const { return main_.get(); }
  size_t registered_count();
  // Changes whenever a thread joins or leaves the registry (never 0).
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  thread_mgr_t();
  ~thread_mgr_t() override;
  result_t register_thread(thread_wrapper_t* t);
  void open_all_channels(thread_wrapper_t* t, uint32_t size, thread_wrapper_t* caller);
  thread_wrapper_t* first_of_kind(int32_t kind);

  ref_ptr_t<thread_wrapper_t> main_;
  std::vector<ref_ptr_t<thread_wrapper_t>> registry_;
  std::atomic<uint32_t> default_wait_{10};
  std::atomic<uint64_t> generation_{1};
};

// A bare OS thread with a queue and no registration.
class thread_nomadic_t : public thread_base_t {
 public:
  thread_nomadic_t(bool notify_when_empty, uintptr_t value, uint32_t queue_size);
  ~thread_nomadic_t() override;
  uint32_t start();
  result_t post(msg_it* m);
  result_t stop(uint32_t ms);
  result_t wait_notifier(uint32_t ms);
  int32_t drain();
  bool is_stopped() const { return state_.load() == thread_stopped; }
  uintptr_t value() const { return value_; }

 private:
  using thread_base_t::start;  // a nomadic thread runs its own loop only
  void run_loop();
  std::unique_ptr<notifier_event_t> notifier_;
  ref_ptr_t<msg_queue_t> queue_;
  uintptr_t value_;
  std::atomic<int32_t> state_{thread_running};
};

// A load-balanced set of registered threads.
class thread_pool_t : public ref_count_t<null_lock>, public safe_obj<thread_pool_t, thread_mutex> {
 public:
  static thread_pool_t* create_pool(uint32_t minimum, uint32_t maximum, bool timers_on,
                                    uint32_t channel_flags);
  result_t assign(msg_it* m, uint32_t load, uint32_t* task_id, thread_wrapper_t** chosen);
  result_t finish(msg_it* m, uint32_t task_id);
  result_t open_channels(thread_wrapper_t* t, uint32_t to, uint32_t from);
  void unregister_all();
  void stop_all();
  static void release_ptr(thread_pool_t*& holder);
  uint32_t thread_count() const { return count_; }
  uint32_t minimum() const { return min_; }
  uint32_t maximum() const { return max_; }
  uint32_t total_load() const { return total_; }

 private:
  thread_pool_t(uint32_t minimum, uint32_t maximum, bool timers_on, uint32_t channel_flags);
  void add_threads(uint32_t n);
  struct load_t {
    uint32_t load;
    thread_wrapper_t* thread;
  };
  struct task_t {
    uint32_t load;
    thread_wrapper_t* thread;
  };
  void reorder();
  std::map<uint32_t, task_t> tasks_;
  std::vector<uint32_t> free_ids_;
  std::vector<load_t> heap_;
  std::vector<ref_ptr_t<thread_wrapper_t>> threads_;
  uint32_t min_, max_, count_ = 0, total_ = 0, next_id_ = 0, number_;
  bool timers_on_;
  uint32_t channel_flags_;
};

}  // namespace wdn
