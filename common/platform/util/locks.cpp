/*
 * Waiters yield until the count reads zero, then increment it; whoever saw zero owns the lock and
 * the rest undo their increment.
 */
#include "common/platform/util/locks.h"

#include <sched.h>

namespace wdn {

void spin_lock::lock() {
  for (;;) {
    while (n_.load(std::memory_order_relaxed) != 0) sched_yield();
    if (n_.fetch_add(1, std::memory_order_acquire) == 0) return;
    n_.fetch_sub(1, std::memory_order_relaxed);
    sched_yield();
  }
}

result_t spin_lock::try_lock() {
  if (n_.load(std::memory_order_relaxed) != 0) return r_timeout;
  lock();
  return r_ok;
}

}  // namespace wdn
