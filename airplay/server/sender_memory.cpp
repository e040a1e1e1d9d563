/*
 * Keeps a deadline for each address and identity pair, set and checked against one replaceable
 * clock.
 */
#include "airplay/server/sender_memory.h"

#include <atomic>
#include <chrono>

namespace bd_air {

namespace {

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<clock_fn> g_clock{steady_ms};

}  // namespace

int64_t now_ms() { return g_clock.load(std::memory_order_relaxed)(); }

void set_clock(clock_fn clock) { g_clock = clock ? clock : steady_ms; }

sender_memory& sender_memory::instance() {
  static sender_memory memory;
  return memory;
}

void sender_memory::remember(const std::string& address, const std::string& identity) {
  if (address.empty() || identity.empty()) return;
  // Remembering a pair again overwrites its deadline, so the lapse starts anew.
  until_[{address, identity}] = now_ms() + k_lapse_ms;
}

bool sender_memory::knows(const std::string& address, const std::string& identity) {
  if (address.empty() || identity.empty()) return false;
  auto it = until_.find({address, identity});
  if (it == until_.end()) return false;
  // Reaching the deadline already counts as lapsed: remembered at 1000, a pair is unknown from
  // 43201000. Until looked up, it still counts in size().
  if (now_ms() >= it->second) {
    until_.erase(it);
    return false;
  }
  return true;
}

}  // namespace bd_air
