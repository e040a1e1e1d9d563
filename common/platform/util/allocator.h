#pragma once
// Size-class allocator: a lock-free cache per thread in front of a locked shared cache in front
// of the heap. Every free gives the block's size, which picks the class.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/platform/util/result.h"
#include "common/platform/util/locks.h"

namespace wdn {

class i8_allocator_it {
 public:
  virtual ~i8_allocator_it() = default;
  virtual char* alloc(size_t size) = 0;
  virtual void free(void* p, size_t size) = 0;
};

// The heap.
class new_i8_allocator_t : public i8_allocator_it {
 public:
  static new_i8_allocator_t* instance();
  char* alloc(size_t size) override;
  void free(void* p, size_t size) override;
};

constexpr size_t alloc_class_count = 8;
constexpr size_t alloc_small_limit = 4096;

// Class of a size below 4096: 0-31 -> 0, 32-63 -> 1, ... 2048-4095 -> 7.
inline uint32_t alloc_class(size_t size) {
  size_t i = size / 32;
  uint32_t k = 0;
  while (i) {
    ++k;
    i >>= 1;
  }
  return k;
}
inline size_t alloc_class_size(uint32_t k) { return size_t(32) << k; }

// Fixed ring of n nodes holding at most n - 1 values.
template <class T>
class ring_queue_t {
 public:
  explicit ring_queue_t(size_t n)
      : v_(n < 2 ? 2 : n),
        capacity_(n < 32      ? 32
                  : n > 16384 ? 16384
                              : n) {}
  result_t push(T value) {
    size_t next = (w_ + 1) % v_.size();
    if (next == r_) return r_full;
    v_[w_] = value;
    w_ = next;
    return r_ok;
  }
  result_t pop(T& out) {
    if (r_ == w_) return r_empty;
    out = v_[r_];
    r_ = (r_ + 1) % v_.size();
    return r_ok;
  }
  bool full() const { return (w_ + 1) % v_.size() == r_; }
  bool empty() const { return r_ == w_; }
  size_t capacity() const { return capacity_; }
  size_t nodes() const { return v_.size(); }

 private:
  std::vector<T> v_;
  size_t r_ = 0, w_ = 0;
  size_t capacity_;
};

// The same ring behind a lock, for many readers and writers.
template <class T>
class ring_queue_mr_mw_t : public safe_obj<ring_queue_mr_mw_t<T>, thread_mutex> {
 public:
  explicit ring_queue_mr_mw_t(size_t n) : q_(n) {}
  result_t push(T value) {
    scoped_lock_t g(this->obj_lock());
    return q_.push(value);
  }
  result_t pop(T& out) {
    scoped_lock_t g(this->obj_lock());
    return q_.pop(out);
  }

 private:
  ring_queue_t<T> q_;
};

// The process-wide shared level: locked rings per class, then the underlying allocator.
template <class R>
class cached_allocator;

template <>
class cached_allocator<ring_queue_mr_mw_t<char*>> : public i8_allocator_it {
 public:
  explicit cached_allocator(i8_allocator_it* under = nullptr);
  ~cached_allocator() override;
  char* alloc(size_t size) override;
  void free(void* p, size_t size) override;

 private:
  i8_allocator_it* under_;
  std::vector<ring_queue_mr_mw_t<char*>*> rings_;
};

// A standalone single-level cache; nothing in the system makes one but it is offered.
class cached_allocator_st : public i8_allocator_it {
 public:
  explicit cached_allocator_st(size_t count = 256, i8_allocator_it* under = nullptr);
  ~cached_allocator_st() override;
  char* alloc(size_t size) override;
  void free(void* p, size_t size) override;

 private:
  i8_allocator_it* under_;
  std::vector<ring_queue_t<char*>*> rings_;
};

class wdn_allocator_t : public i8_allocator_it, public safe_class<wdn_allocator_t, thread_mutex> {
 public:
  static wdn_allocator_t* instance();
  // Library stop: the shared cache goes back to the heap; a later instance() makes a new one.
  static void delete_instance();
  // A thread's exit step: its cached blocks go back to the heap.
  static void release_thread_cache();

  char* alloc(size_t size) override;
  void free(void* p, size_t size) override;

 private:
  wdn_allocator_t();
  ~wdn_allocator_t() override = default;
  cached_allocator<ring_queue_mr_mw_t<char*>> shared_;
};

// Byte copy between non-overlapping areas.
inline void copy_bytes(size_t n, void* dst, const void* src) {
  if (n) std::memcpy(dst, src, n);
}

void* heap_alloc(size_t size);

// Stein's binary gcd. gcd(a, 0) is a.
uint32_t gcd(uint32_t a, uint32_t b);

struct time_pair_t {
  int64_t sec;
  int64_t usec;
};
// b - a, borrowing a second when the microseconds go negative.
time_pair_t time_pair_diff(const time_pair_t& a, const time_pair_t& b);

}  // namespace wdn
