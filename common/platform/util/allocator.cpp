/*
 * Serves small blocks from rings of freed blocks, one ring per size class, and sends the rest to
 * an underlying allocator. In wdn_allocator_t an allocation tries the calling thread's own rings
 * and then shared_; a free takes the same path, moving on when a ring won't take the block. The
 * size given to free must fall in the class of the size asked for, since it alone picks the ring.
 */
#include "common/platform/util/allocator.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define WDN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define WDN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define WDN_POISON(p, n) ((void)(p), (void)(n))
#define WDN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace wdn {

namespace {

// Every block carries a tag with its class in front of it, so that a free with the size of
// another class is caught instead of filing a short block into a bigger class.
constexpr size_t tag_bytes = 16;
constexpr uint32_t tag_magic = 0x5744a110;
constexpr uint32_t large_class = alloc_class_count;

struct tag_t {
  uint32_t magic;
  uint32_t cls;
};

uint32_t class_of(size_t size) {
  return size < alloc_small_limit ? alloc_class(size) : large_class;
}

char* raw_alloc(i8_allocator_it* under, size_t size) {
  uint32_t k = class_of(size);
  // A small block gets the full size of its class, so after waiting in a ring it can serve any
  // size of that class.
  size_t n = k == large_class ? size : alloc_class_size(k);
  char* p = under->alloc(n + tag_bytes);
  if (!p) return nullptr;
  *reinterpret_cast<tag_t*>(p) = tag_t{tag_magic, k};
  return p + tag_bytes;
}

void raw_free(i8_allocator_it* under, void* p, size_t size) {
  char* base = static_cast<char*>(p) - tag_bytes;
  under->free(base, size + tag_bytes);
}

// Works in debug builds only. The tag lies in front of the poisoned part and stays as raw_alloc
// wrote it; a different size within the same class passes.
void check_tag(void* p, size_t size) {
#ifndef NDEBUG
  const tag_t* t = reinterpret_cast<const tag_t*>(static_cast<char*>(p) - tag_bytes);
  if (t->magic != tag_magic || t->cls != class_of(size)) {
    std::fprintf(stderr, "wdn allocator: block %p freed with size %zu of another class\n", p, size);
    std::abort();
  }
#else
  (void)p;
  (void)size;
#endif
}

// Each class gets half the nodes of the one before, with a floor of 64: a count of 256 gives 256,
// 128, 64, 64.
size_t ring_nodes(size_t count, uint32_t k) {
  size_t n = count >> k;
  return n < 64 ? 64 : n;
}

// The cache levels share these: a cached block is poisoned while it waits in a ring. It is
// poisoned before the push: once in a shared ring another thread may take and unpoison it.
template <class R>
char* take_cached(R* ring, uint32_t k) {
  char* p;
  // A null ring is allowed: thread_cache_t creates its rings with nothrow new, and a class without
  // one just misses.
  if (!ring || ring->pop(p) != r_ok) return nullptr;
  WDN_UNPOISON(p, alloc_class_size(k));
  return p;
}

template <class R>
bool put_cached(R* ring, void* p, uint32_t k) {
  if (!ring) return false;
  WDN_POISON(p, alloc_class_size(k));
  if (ring->push(static_cast<char*>(p)) == r_ok) return true;
  WDN_UNPOISON(p, alloc_class_size(k));
  return false;
}

template <class R>
void drain_to_heap(R* ring, uint32_t k) {
  if (!ring) return;
  while (char* p = take_cached(ring, k))
    raw_free(new_i8_allocator_t::instance(), p, alloc_class_size(k));
  delete ring;
}

// The per-thread level: touched only by its own thread, so no lock.
struct thread_cache_t {
  ring_queue_t<char*>* rings[alloc_class_count] = {};
  thread_cache_t() {
    for (uint32_t k = 0; k < alloc_class_count; ++k)
      rings[k] = new (std::nothrow) ring_queue_t<char*>(ring_nodes(256, k));
  }
  ~thread_cache_t() {
    for (uint32_t k = 0; k < alloc_class_count; ++k) drain_to_heap(rings[k], k);
  }
};

// Other thread_local destructors may still allocate or free after this one; dead stops my_cache
// from building a new cache that nothing would delete.
struct thread_cache_holder_t {
  thread_cache_t* cache = nullptr;
  bool dead = false;  // the thread is past its exit step; work on the shared level
  ~thread_cache_holder_t() {
    delete cache;
    cache = nullptr;
    dead = true;
  }
};

thread_local thread_cache_holder_t t_cache;

thread_cache_t* my_cache() {
  if (!t_cache.cache && !t_cache.dead) t_cache.cache = new (std::nothrow) thread_cache_t;
  return t_cache.cache;
}

std::atomic<wdn_allocator_t*> g_allocator{nullptr};

}  // namespace

// Never deleted, so caches drained at thread or process exit can still free through it.
new_i8_allocator_t* new_i8_allocator_t::instance() {
  static new_i8_allocator_t* a = new new_i8_allocator_t;  // lives for the process
  return a;
}

char* new_i8_allocator_t::alloc(size_t size) { return new (std::nothrow) char[size]; }

void new_i8_allocator_t::free(void* p, size_t) { delete[] static_cast<char*>(p); }

cached_allocator<ring_queue_mr_mw_t<char*>>::cached_allocator(i8_allocator_it* under)
    : under_(under ? under : new_i8_allocator_t::instance()) {
  for (uint32_t k = 0; k < alloc_class_count; ++k)
    rings_.push_back(new ring_queue_mr_mw_t<char*>(ring_nodes(256, k)));
}

cached_allocator<ring_queue_mr_mw_t<char*>>::~cached_allocator() {
  for (uint32_t k = 0; k < alloc_class_count; ++k) drain_to_heap(rings_[k], k);
}

char* cached_allocator<ring_queue_mr_mw_t<char*>>::alloc(size_t size) {
  if (size < alloc_small_limit)
    if (char* p = take_cached(rings_[alloc_class(size)], alloc_class(size))) return p;
  return raw_alloc(under_, size);
}

void cached_allocator<ring_queue_mr_mw_t<char*>>::free(void* p, size_t size) {
  if (!p) return;
  if (size < alloc_small_limit && put_cached(rings_[alloc_class(size)], p, alloc_class(size)))
    return;
  raw_free(under_, p, size);
}

// count is the ring size for class 0 before the halving. The rings are the type that
// thread_cache_t keeps to one thread, so two threads must not use an instance at once.
cached_allocator_st::cached_allocator_st(size_t count, i8_allocator_it* under)
    : under_(under ? under : new_i8_allocator_t::instance()) {
  for (uint32_t k = 0; k < alloc_class_count; ++k)
    rings_.push_back(new ring_queue_t<char*>(ring_nodes(count, k)));
}

cached_allocator_st::~cached_allocator_st() {
  for (uint32_t k = 0; k < alloc_class_count; ++k) drain_to_heap(rings_[k], k);
}

char* cached_allocator_st::alloc(size_t size) {
  if (size < alloc_small_limit)
    if (char* p = take_cached(rings_[alloc_class(size)], alloc_class(size))) return p;
  return raw_alloc(under_, size);
}

void cached_allocator_st::free(void* p, size_t size) {
  if (!p) return;
  check_tag(p, size);
  if (size < alloc_small_limit && put_cached(rings_[alloc_class(size)], p, alloc_class(size)))
    return;
  raw_free(under_, p, size);
}

wdn_allocator_t::wdn_allocator_t() = default;

wdn_allocator_t* wdn_allocator_t::instance() {
  if (wdn_allocator_t* a = g_allocator.load(std::memory_order_acquire)) return a;
  scoped_lock_t g(class_lock());
  // Tested again under the lock, since another thread may have created the object after the first
  // load. Null comes back if memory runs out, and the next call tries again.
  if (!g_allocator.load(std::memory_order_relaxed))
    g_allocator.store(new (std::nothrow) wdn_allocator_t, std::memory_order_release);
  return g_allocator.load(std::memory_order_relaxed);
}

// Pointers handed out by instance() before this dangle; a later instance() builds a new object.
// The thread caches aren't part of it and stay.
void wdn_allocator_t::delete_instance() {
  scoped_lock_t g(class_lock());
  delete g_allocator.exchange(nullptr);
}

// Affects the calling thread only. dead isn't set here, so the next small alloc or free can build
// a fresh cache.
void wdn_allocator_t::release_thread_cache() {
  delete t_cache.cache;
  t_cache.cache = nullptr;
}

char* wdn_allocator_t::alloc(size_t size) {
  if (size < alloc_small_limit)
    if (thread_cache_t* c = my_cache())
      if (char* p = take_cached(c->rings[alloc_class(size)], alloc_class(size))) return p;
  return shared_.alloc(size);
}

void wdn_allocator_t::free(void* p, size_t size) {
  if (!p) return;
  check_tag(p, size);
  if (size < alloc_small_limit)
    if (thread_cache_t* c = my_cache())
      if (put_cached(c->rings[alloc_class(size)], p, alloc_class(size))) return;
  shared_.free(p, size);
}

void* heap_alloc(size_t size) { return std::malloc(size); }

// Shared factors of 2 go into shift, then halving and subtracting leave the odd part. gcd(12, 18)
// becomes 6 and 9 with shift 1, then 3 and 9, 3 and 6, 3 and 3, 0 and 3, so 3 << 1 = 6. With both
// zero the first loop would never end, hence the early returns.
uint32_t gcd(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  uint32_t shift = 0;
  while (((a | b) & 1) == 0) {
    a >>= 1;
    b >>= 1;
    ++shift;
  }
  while (a != 0 && b != 0) {
    if ((a & 1) == 0)
      a >>= 1;
    else if ((b & 1) == 0)
      b >>= 1;
    else if (a >= b)
      a -= b;
    else
      b -= a;
  }
  return (a | b) << shift;
}

// Gives b - a. From {5, 900000} to {7, 100000} the raw difference is 2 and -800000, and one borrow
// makes it {1, 200000}; one is enough as long as both usec values lie within 0 to 999999.
time_pair_t time_pair_diff(const time_pair_t& a, const time_pair_t& b) {
  time_pair_t d{b.sec - a.sec, b.usec - a.usec};
  if (d.usec < 0) {
    d.usec += 1000000;
    d.sec -= 1;
  }
  return d;
}

}  // namespace wdn
