#pragma once
// Process-wide instances register a release function here; the library's last stop runs them
// in the reverse order of first use.
#include <cstddef>
#include <list>

#include "locks.h"

namespace wdn {

class singleton_life_t : public safe_obj<singleton_life_t, thread_mutex_recursive> {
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

// The create-on-first-use pattern: created under its own lock unless released before,
// released by the registry. `reopen` lets a later library start create it again.
template <class T>
class process_instance_t {
 public:
  static T* instance() {
    state& s = get();
    if (T* p = s.ptr.load(std::memory_order_acquire)) return p;
    scoped_lock_t g(s.lock);
    if (!s.ptr.load(std::memory_order_relaxed) && !s.destroyed) {
      s.ptr.store(new T, std::memory_order_release);
      singleton_life_t::instance().add(&release);
    }
    return s.ptr.load(std::memory_order_relaxed);
  }
  static void release() {
    singleton_life_t::instance().remove(&release);
    state& s = get();
    scoped_lock_t g(s.lock);
    delete s.ptr.exchange(nullptr);
    s.destroyed = true;
  }
  static void reopen() {
    state& s = get();
    scoped_lock_t g(s.lock);
    s.destroyed = false;
  }
  static bool destroyed() {
    state& s = get();
    scoped_lock_t g(s.lock);
    return s.destroyed;
  }

 private:
  struct state {
    thread_mutex_recursive lock;
    std::atomic<T*> ptr{nullptr};
    bool destroyed = false;
  };
  static state& get() {
    static state* s = new state;  // outlives every static destructor that might release
    return *s;
  }
};

}  // namespace wdn
