/*
 * Runs a caller's object on one worker thread and lets its owner start, poll and join that thread.
 * Starting launches a thread that calls the object once, then clears the running flag under the
 * same section the owner's calls take. Stopping only joins: it sends no signal, so the object's
 * run has to end by itself.
 */
#include "player/h/runable.h"

#include <chrono>

#include "common/platform/util/thread_hooks.h"

namespace ns_liveplay {

int32_t start_thread(thread_record_t* rec, void (*proc)(void*), void* arg) {
  if (!rec || !proc) return kThreadError;
  try {
    // Assigning over a thread that is still joinable ends the process, so the old one must be
    // joined first. The catch covers creation only, not exceptions leaving proc.
    rec->thread = std::thread([proc, arg] {
      wdn::run_thread_start_hook();
      proc(arg);
    });
  } catch (...) {
    return kThreadError;
  }
  rec->id = rec->thread.get_id();
  return 0;
}

int32_t sleep_ms(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

int32_t lock(lock_t* section) {
  if (!section) return -1;
  section->lock();
  return 0;
}

int32_t unlock(lock_t* section) {
  if (!section) return -1;
  section->unlock();
  return 0;
}

int32_t wait_thread(thread_record_t* rec, lock_t* section) {
  if (!rec || !rec->thread.joinable()) return kThreadError;
  if (rec->thread.get_id() == std::this_thread::get_id()) return kThreadError;
  // The ending thread takes this section to clear its running flag, so joining with it held would
  // never return. It is taken again because the caller's guard still releases it.
  unlock(section);
  rec->thread.join();
  lock(section);
  return 0;
}

runable_t::runable_t(runable_if* runnable, int32_t arg) : arg_(arg), runnable_(runnable) {}

runable_t::~runable_t() { stop(); }

void runable_t::run_once() {
  if (runnable_) runnable_->run(arg_);
}

void runable_t::thread_proc(void* p) {
  auto* self = static_cast<runable_t*>(p);
  self->run_once();
  std::lock_guard<lock_t> g(self->section_);
  self->running_ = false;
}

int32_t runable_t::start() {
  std::lock_guard<lock_t> g(section_);
  if (running_) return 0;
  // The last run has ended and left the section: its thread is joined without waiting.
  if (thread_.thread.joinable()) thread_.thread.join();
  thread_.id = std::thread::id();
  // Marked running before the thread exists, so a thread that ends at once cannot have its
  // "ended" mark overwritten afterwards.
  running_ = true;
  int32_t r = start_thread(&thread_, &runable_t::thread_proc, this);
  if (r != 0) running_ = false;
  return r;
}

int32_t runable_t::stop() {
  std::lock_guard<lock_t> g(section_);
  if (thread_.thread.joinable()) wait_thread(&thread_, &section_);
  thread_.id = std::thread::id();
  return 0;
}

bool runable_t::running() {
  std::lock_guard<lock_t> g(section_);
  return running_;
}

}  // namespace ns_liveplay
