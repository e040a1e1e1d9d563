// Worker thread runner and the small thread/lock wrappers of the media player.
#pragma once
#include <cstdint>
#include <mutex>
#include <thread>

namespace ns_liveplay {

// Results: 0 success, -1 null lock, -511 thread or event failure.
constexpr int32_t kThreadError = -511;

// An object that can be run on a worker; `run` returns when the object decides to stop.
class runable_if {
 public:
  virtual int32_t run(int32_t arg) = 0;
  virtual ~runable_if() = default;
};

struct thread_record_t {
  std::thread thread;
  std::thread::id id;
};

using lock_t = std::mutex;

int32_t start_thread(thread_record_t* rec, void (*proc)(void*), void* arg);
int32_t sleep_ms(uint32_t ms);
int32_t lock(lock_t* section);
int32_t unlock(lock_t* section);
// Leaves `section` (held once by the caller), joins the thread, enters the section again.
int32_t wait_thread(thread_record_t* rec, lock_t* section);

// Runs one runnable's `run` on a thread of its own.
class runable_t {
 public:
  runable_t(runable_if* runnable, int32_t arg);
  virtual ~runable_t();
  runable_t(const runable_t&) = delete;
  runable_t& operator=(const runable_t&) = delete;

  virtual void run_once();
  int32_t start();
  int32_t stop();
  bool running();

 private:
  static void thread_proc(void* self);

  int32_t arg_;
  runable_if* runnable_;
  thread_record_t thread_;
  lock_t section_;  // guards thread_ and running_; let go while the thread is joined
  bool running_ = false;
};

}  // namespace ns_liveplay
