#include "common/platform/util/singleton_life.h"

#include <algorithm>

namespace wdn {

namespace {
std::atomic<uint32_t> g_epoch{0};
}

uint32_t library_epoch() { return g_epoch.load(std::memory_order_acquire); }
void next_library_epoch() { g_epoch.fetch_add(1, std::memory_order_acq_rel); }

singleton_life_t& singleton_life_t::instance() {
  static singleton_life_t* s = new singleton_life_t;  // must outlive static destructors
  return *s;
}

void singleton_life_t::add(release_fn f) {
  scoped_lock_t g(obj_lock());
  if (std::find(fns_.begin(), fns_.end(), f) == fns_.end()) fns_.push_front(f);
}

void singleton_life_t::remove(release_fn f) {
  scoped_lock_t g(obj_lock());
  fns_.remove(f);
}

void singleton_life_t::run_all() {
  // Pop before the call, so a release function that forgets to remove itself is not run twice;
  // call without the lock, so the instance locks are never taken inside it.
  for (;;) {
    release_fn f;
    {
      scoped_lock_t g(obj_lock());
      if (fns_.empty()) return;
      f = fns_.front();
      fns_.pop_front();
    }
    f();
  }
}

size_t singleton_life_t::count() const {
  scoped_lock_t g(obj_lock());
  return fns_.size();
}

}  // namespace wdn
