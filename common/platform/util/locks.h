#pragma once
// Lock types, the scope guard and the per-object / per-class lock mixins.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/platform/util/result.h"

namespace wdn {

// Only for a lock that is taken again by design on the thread holding it; its user says where.
// Everything else takes thread_mutex.
class thread_mutex_recursive {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  result_t try_lock() { return m_.try_lock() ? r_ok : r_timeout; }

 private:
  std::recursive_mutex m_;
};

class thread_mutex {
 public:
  virtual ~thread_mutex() = default;
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  result_t try_lock() { return m_.try_lock() ? r_ok : r_timeout; }

 private:
  std::mutex m_;
};

// Never blocks in the kernel: yields while another thread holds it.
class spin_lock {
 public:
  virtual ~spin_lock() = default;
  void lock();
  void unlock() { n_.fetch_sub(1, std::memory_order_release); }
  result_t try_lock();

 private:
  std::atomic<int32_t> n_{0};
};

template <class L>
class scoped_lock_t {
 public:
  explicit scoped_lock_t(L& l) : l_(&l) { l_->lock(); }
  ~scoped_lock_t() { unlock(); }
  void unlock() {
    if (l_) {
      l_->unlock();
      l_ = nullptr;
    }
  }
  scoped_lock_t(const scoped_lock_t&) = delete;
  scoped_lock_t& operator=(const scoped_lock_t&) = delete;

 private:
  L* l_;
};

// Each object of T carries its own lock.
template <class T, class L>
class safe_obj {
 public:
  virtual ~safe_obj() = default;
  L& obj_lock() const { return lock_; }

 private:
  mutable L lock_;
};

// One lock shared by every object of T; alive before first use and until exit.
template <class T, class L>
class safe_class {
 public:
  virtual ~safe_class() = default;
  static L& class_lock() {
    static L* l = new L;  // never destroyed: objects may be released during exit
    return *l;
  }
};

}  // namespace wdn
