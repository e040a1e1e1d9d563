/*
 * Keeps one process-wide function pointer in an atomic, so threads can fetch and call it without a
 * lock.
 */
#include "common/platform/util/thread_hooks.h"

#include <atomic>

namespace wdn {

namespace {
std::atomic<thread_hook_fn> g_on_start{nullptr};
}  // namespace

void set_thread_start_hook(thread_hook_fn hook) {
  g_on_start.store(hook, std::memory_order_release);
}

void run_thread_start_hook() {
  if (thread_hook_fn hook = g_on_start.load(std::memory_order_acquire)) hook();
}

}  // namespace wdn
