#pragma once
// Events, notifiers and the epoll wait loops that drive a thread of its own.
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform/util/result.h"
#include "common/platform/util/ref_count.h"

namespace wdn {

class thread_wrapper_t;

// An auto-reset event.
class event_t : public no_copy {
 public:
  result_t set();
  result_t reset();
  result_t pulse();
  // 0 signalled, 16 time-out; ms 0xFFFFFFFF waits without limit.
  result_t wait(uint32_t ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> signalled_{false};
};

constexpr uint32_t wait_forever = 0xFFFFFFFFu;

using handle_t = int;  // a file descriptor
constexpr handle_t invalid_handle = -1;

enum : uint32_t { io_read = 1, io_write = 2, io_close = 4, io_accept = 8, io_connect = 16 };
// Reported once per change rather than while ready; the loop's own wake-up counter uses it so
// that a wake costs no read.
constexpr uint32_t io_edge = 0x40000000u;

// What a loop calls on a watched handle; the base answers 999 (not handled) to everything.
class io_t {
 public:
  virtual ~io_t() = default;
  virtual int32_t on_read(handle_t) { return r_failure; }
  virtual int32_t on_write(handle_t) { return r_failure; }
  virtual int32_t on_event(handle_t) { return r_failure; }
  virtual int32_t on_operation(handle_t, uintptr_t) { return r_failure; }
  virtual int32_t on_close(handle_t, uint32_t) { return r_failure; }
};

// Wakes a thread out of its wait.
class notifier_it {
 public:
  virtual result_t wait(uint32_t ms, bool keep) = 0;
  virtual result_t notify() = 0;
  virtual result_t pulse(bool flag) = 0;
  virtual result_t reset() = 0;
  virtual handle_t handle() const = 0;
  virtual result_t open() = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // A loop about to sleep in its own wait: false when a wake-up is already pending.
  virtual bool prepare_sleep() { return true; }
  virtual void after_sleep() {}
  virtual ~notifier_it() = default;
};

// An eventfd that is written only while its thread sleeps, so that a busy thread is posted to
// without a system call.
class notifier_event_t : public notifier_it, public no_copy {
 public:
  explicit notifier_event_t(bool initial = false);
  ~notifier_event_t() override;
  result_t wait(uint32_t ms, bool keep) override;
  result_t notify() override;
  result_t pulse(bool flag) override;
  result_t reset() override;
  handle_t handle() const override { return fd_; }
  result_t open() override;
  void close() override;
  bool is_open() const override { return fd_ >= 0; }
  bool prepare_sleep() override;
  void after_sleep() override;
  void drain();

 private:
  enum : int { awake = 0, signalled = 1, sleeping = 2 };
  int fd_ = -1;
  std::atomic<int> state_{awake};
};

// On Linux the I/O threads wake through the same eventfd notifier.
using notifier_sock_t = notifier_event_t;

// The wait loop's contract. Masks: 1 read, 2 write, 4 close/exception, 8 accept, 16 connect.
class io_repo_t {
 public:
  explicit io_repo_t(thread_wrapper_t* owner, uint32_t capacity);
  virtual ~io_repo_t();
  virtual result_t add(handle_t h, uint32_t mask, io_t* handler);
  virtual void remove(handle_t h);
  virtual void modify(handle_t h, uint32_t mask);
  virtual void run() {}
  virtual void on_ready(handle_t h, uint32_t event, uint32_t mask, io_t* handler) = 0;

  void start();
  void stop() { stopped_.store(true, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  int32_t registered() const { return count_.load(std::memory_order_relaxed); }
  thread_wrapper_t* owner() const { return owner_; }

 protected:
  struct entry_t {
    handle_t h;
    uint32_t mask;
    io_t* handler;
    bool removed;
  };
  // One turn of waiting: up to ms (0 polls), then dispatch what is ready.
  void wait_and_dispatch(uint32_t ms);
  // The shared body of the I/O and event loops.
  void run_loop(bool with_timers);
  // The loop is ending: every handler still watching a handle hears that it closed.
  void close_remaining();

  thread_wrapper_t* owner_;
  uint32_t capacity_;
  std::atomic<bool> stopped_{true};
  std::atomic<int32_t> count_{0};
  int epfd_ = -1;
  std::unordered_map<handle_t, entry_t*> entries_;
  std::vector<entry_t*> graveyard_;  // removed during a dispatch walk; freed at the next turn
};

// The I/O thread's loop over sockets: readiness is reported as the first of read, write and
// exception, filtered by the registered mask.
class select_t : public io_repo_t {
 public:
  explicit select_t(thread_wrapper_t* owner) : io_repo_t(owner, 1024) {}
  void run() override;
  void on_ready(handle_t h, uint32_t event, uint32_t mask, io_t* handler) override;
};

// The event thread's loop over handles.
class events_t : public io_repo_t {
 public:
  explicit events_t(thread_wrapper_t* owner) : io_repo_t(owner, 64) {}
  void run() override;
  void on_ready(handle_t h, uint32_t event, uint32_t mask, io_t* handler) override;
};

// Lets a loop watch its thread's notifier.
class notifier_handler_t : public io_t, public no_copy {
 public:
  notifier_handler_t(notifier_it* n, io_repo_t* loop);
  ~notifier_handler_t() override;
  int32_t on_read(handle_t h) override;
  int32_t on_write(handle_t h) override;
  int32_t on_close(handle_t h, uint32_t mask) override;

 private:
  notifier_it* n_;
  io_repo_t* loop_;
  bool edge_ = false;
};

// A named (or unnamed) counting semaphore.
class semaphore_t : public no_copy {
 public:
  semaphore_t() = default;
  ~semaphore_t();
  result_t create(uint32_t initial, const char* name);
  result_t open(const char* name);
  void recreate(uint32_t initial);
  // 0 signalled, 258 time-out, 6 without a semaphore.
  int32_t wait(uint32_t ms);
  result_t post(uint32_t count);
  int32_t query();
  bool is_null() const { return sem_ == nullptr; }

 private:
  void close();
  void* sem_ = nullptr;
  bool named_ = false;
  std::string name_;
};

class pipe_t : public no_copy {
 public:
  pipe_t();
  virtual ~pipe_t();
  result_t create();
  // Bytes moved (0 or 1), or 6 when not open.
  int32_t read_byte();
  int32_t write_byte();
  void close();
  bool is_open() const { return open_; }
  handle_t read_handle() const { return rd_; }
  handle_t write_handle() const { return wr_; }

 private:
  handle_t rd_ = invalid_handle, wr_ = invalid_handle;
  bool open_ = false;
};

class pipe_handler_t : public io_t, public no_copy {
 public:
  pipe_handler_t(pipe_t* p, io_repo_t* loop);
  ~pipe_handler_t() override;
  int32_t on_read(handle_t) override;
  int32_t on_write(handle_t) override;
  int32_t on_close(handle_t h, uint32_t) override;

 private:
  pipe_t* p_;
  io_repo_t* loop_;
};

}  // namespace wdn
