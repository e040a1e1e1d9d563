#pragma once
// Process-wide instances register a release function here; the library's last stop runs them
// in the reverse order of first use.
#include <cstddef>
#include <list>

#include "common/platform/util/locks.h"

namespace wdn {

class singleton_life_t : public safe_obj<singleton_life_t, thread_mutex> {
 public:
  using release_fn = void (*)();

  static singleton_life_t& instance();

  void add(release_fn f);
  void remove(release_fn f);
  void run_all();
  size_t count() const;

 private:
  std::list<release_fn> fns_;
};

// Counts library starts after a full stop; an instance released in one run may be created
// again in the next.
uint32_t library_epoch();
void next_library_epoch();

// The create-on-first-use pattern: created under its own lock unless released before,
// released by the registry. A later library start may create it again.
template <class T>
class process_instance_t {
 public:
  static T* instance() {
    state& s = get();
    if (T* p = s.ptr.load(std::memory_order_acquire)) return p;
    bool created = false;
    T* p;
    {
      scoped_lock_t g(s.lock);
      if (!s.ptr.load(std::memory_order_relaxed) && !(s.destroyed && s.epoch == library_epoch())) {
        s.ptr.store(new T, std::memory_order_release);
        created = true;
      }
      p = s.ptr.load(std::memory_order_relaxed);
    }
    // Registered outside the instance's lock: the registry never nests inside it.
    if (created) singleton_life_t::instance().add(&release);
    return p;
  }
  static void release() {
    singleton_life_t::instance().remove(&release);
    state& s = get();
    T* gone;
    {
      scoped_lock_t g(s.lock);
      gone = s.ptr.exchange(nullptr);
      s.destroyed = true;
      s.epoch = library_epoch();
    }
    // Deleted after the lock: a destructor that asks for the instance gets none, never a wait.
    delete gone;
  }
  // The instance when one exists; never creates it.
  static T* existing() { return get().ptr.load(std::memory_order_acquire); }
  static bool destroyed() {
    state& s = get();
    scoped_lock_t g(s.lock);
    return s.destroyed && s.epoch == library_epoch();
  }

 private:
  struct state {
    thread_mutex lock;
    std::atomic<T*> ptr{nullptr};
    bool destroyed = false;
    uint32_t epoch = 0;
  };
  static state& get() {
    static state* s = new state;  // outlives every static destructor that might release
    return *s;
  }
};

}  // namespace wdn
