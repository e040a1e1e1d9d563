/*
 * Gives each thread its own value under a shared slot number. One process-wide allocator hands out
 * the numbers and lists the table of each thread that has set a value; a table is a row of
 * 256-entry pages that grows as higher slots are set. The allocator's lock is taken before a
 * table's lock, never after it, and clean-ups run with neither held.
 */
#include "common/platform/util/tls_slots.h"

#include <array>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "common/platform/util/singleton_life.h"

namespace wdn {

namespace {

struct tls_entry_t {
  tls_cleanup_fn cleanup = nullptr;
  uintptr_t value = 0;
};
using page_t = std::array<tls_entry_t, 256>;

// One per thread. Its own lock lets a freeing thread clear the slot in every table.
struct tls_table_t {
  std::mutex m;
  std::vector<page_t*> pages;
  tls_table_t() { pages.reserve(16); }
  // Takes no lock, so the table must already be out of the allocator's set.
  ~tls_table_t() {
    for (page_t* p : pages) {
      for (tls_entry_t& e : *p)
        if (e.cleanup && e.value) e.cleanup(e.value);
      delete p;
    }
  }
};

struct tls_slots_allocator_t {
  std::mutex lock;
  uint32_t next = 0;
  std::deque<uint32_t> released;
  std::unordered_set<tls_table_t*> tables;
};

using tls_instance = process_instance_t<tls_slots_allocator_t>;

// Its destructor runs the clean-ups at thread exit.
struct table_holder_t {
  tls_table_t* table = nullptr;
  ~table_holder_t() { tls_slot_release_thread(); }
};
thread_local table_holder_t t_table;

uint32_t next_slot() {
  tls_slots_allocator_t* a = tls_instance::instance();
  if (!a) return 0;
  std::lock_guard<std::mutex> g(a->lock);
  return a->next;
}

}  // namespace

result_t tls_slot_alloc(uint32_t* slot) {
  tls_slots_allocator_t* a = tls_instance::instance();
  if (!a || !slot) return r_invalid_arg;
  std::lock_guard<std::mutex> g(a->lock);
  // Reuses freed numbers, oldest first, before growing the range.
  if (!a->released.empty()) {
    *slot = a->released.front();
    a->released.pop_front();
    return r_ok;
  }
  // Stops next from wrapping back to 0.
  if (a->next == 0xFFFFFFFFu) return r_out_of_range;
  *slot = a->next++;
  return r_ok;
}

result_t tls_slot_free(uint32_t slot) {
  tls_slots_allocator_t* a = tls_instance::instance();
  if (!a) return r_invalid_arg;
  // Run after the locks drop, because a clean-up may call back into these functions and the
  // mutexes are not recursive.
  std::vector<std::pair<tls_cleanup_fn, uintptr_t>> cleanups;
  {
    std::lock_guard<std::mutex> g(a->lock);
    a->released.push_back(slot);
    // A later owner of the number must not see this slot's old values in any thread.
    for (tls_table_t* t : a->tables) {
      std::lock_guard<std::mutex> tg(t->m);
      // Pages appear on demand, so a thread without this page holds nothing for the slot.
      if (slot / 256 >= t->pages.size()) continue;
      tls_entry_t& e = (*t->pages[slot / 256])[slot % 256];
      if (e.cleanup && e.value) cleanups.emplace_back(e.cleanup, e.value);
      e = tls_entry_t{};
    }
  }
  for (auto& c : cleanups) c.first(c.second);
  return r_ok;
}

result_t tls_slot_set(uint32_t slot, uintptr_t value, tls_cleanup_fn cleanup) {
  if (slot > next_slot()) return r_out_of_range;
  tls_slots_allocator_t* a = tls_instance::instance();
  if (!a) return r_not_ready;
  if (!t_table.table) {
    t_table.table = new (std::nothrow) tls_table_t;
    if (!t_table.table) return r_alloc_failed;
    std::lock_guard<std::mutex> g(a->lock);
    a->tables.insert(t_table.table);
  }
  tls_table_t* t = t_table.table;
  tls_cleanup_fn old_fn = nullptr;
  uintptr_t old_value = 0;
  {
    std::lock_guard<std::mutex> tg(t->m);
    // Slot 600 lives in page 2, entry 88, so three pages must exist.
    while (t->pages.size() <= slot / 256) {
      page_t* p = new (std::nothrow) page_t{};
      if (!p) return r_out_of_range;
      t->pages.push_back(p);
    }
    tls_entry_t& e = (*t->pages[slot / 256])[slot % 256];
    // The replaced value is cleaned up even when the new one equals it.
    if (e.cleanup && e.value) {
      old_fn = e.cleanup;
      old_value = e.value;
    }
    e.cleanup = cleanup;
    e.value = value;
  }
  if (old_fn) old_fn(old_value);
  return r_ok;
}

result_t tls_slot_get(uint32_t slot, uintptr_t* value) {
  if (slot > next_slot()) return r_out_of_range;
  tls_table_t* t = t_table.table;
  if (!t) return r_not_ready;
  std::lock_guard<std::mutex> tg(t->m);
  if (slot / 256 >= t->pages.size()) return r_out_of_range;
  uintptr_t v = (*t->pages[slot / 256])[slot % 256].value;
  if (value) *value = v;
  // A stored 0 counts as not found.
  return v ? r_ok : r_not_found;
}

void tls_slot_release_thread() {
  tls_table_t* t = t_table.table;
  if (!t) return;
  // Cleared first, so a clean-up that reads a slot finds no table rather than one being destroyed.
  t_table.table = nullptr;
  if (tls_slots_allocator_t* a = tls_instance::instance()) {
    std::lock_guard<std::mutex> g(a->lock);
    a->tables.erase(t);
  }
  delete t;
}

}  // namespace wdn
