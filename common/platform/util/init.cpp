/*
 * Starts and stops the library by counting: the first init builds the shared services and the
 * matching last uninit releases them, both under one lock. Logging calls pass through the log
 * control when there is one and otherwise leave it alone. run_main_cycle needs a started library
 * and runs the main thread's wrapper on the calling thread.
 */
#include <atomic>
#include <mutex>

#include "common/platform/util/init.h"
#include "common/platform/util/allocator.h"
#include "common/platform/util/singleton_life.h"
#include "common/platform/util/text_stream.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"

namespace wdn {

namespace {

std::atomic<int32_t> g_starts{0};
// Allocated and never freed, so the lock still exists if init or uninit runs during static
// destruction.
std::mutex& start_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
char g_banner[128];
std::atomic<thread_wrapper_t*> g_main{nullptr};
std::atomic<bool> g_main_known{false};

void make_banner() {
  text_stream_t s(g_banner, sizeof g_banner);
  s << "UTIL"
    << " has been built on:" << __DATE__ << " at " << __TIME__;
}

}  // namespace

const char* build_banner() { return g_banner; }

result_t init() {
  std::lock_guard<std::mutex> g(start_lock());
  make_banner();
  // Later starts just raise the count: after two inits, the first uninit goes from 2 to 1 and
  // releases nothing.
  if (g_starts.fetch_add(1) != 0) return r_ok;
  // A start after a full stop: everything released by that stop may be created again.
  next_library_epoch();
  thread_mgr_t::enable_instance();
  log_control_t::reopen();
  g_main_known = false;
  g_main = nullptr;
  set_log_module(1, "UTIL");
  thread_mgr_t::instance();
  wdn_allocator_t::instance();
  binary_digits(0);
  ui8_dict_t::instance();
  WDN_INFO("This " << static_cast<const char*>(g_banner));
  return r_ok;
}

void uninit() {
  std::lock_guard<std::mutex> g(start_lock());
  make_banner();
  // A stop without a start is ignored, which keeps the count from going negative.
  if (g_starts.load() < 1) return;
  if (g_starts.fetch_sub(1) - 1 > 0) return;
  thread_mgr_t::release_instance();
  wdn_allocator_t::delete_instance();
  log_control_t::destroy_instance();
  singleton_life_t::instance().run_all();
  g_main = nullptr;
  g_main_known = false;
}

bool is_initialized() { return g_starts.load() > 0; }

void set_log_module(uint32_t module, const char* name) {
  // The module number is reduced to its low byte, so 257 registers as 1.
  if (log_control_t* c = log_control_t::instance())
    c->register_module(module & 0xFF, name, 31, get_default_log_sink());
}

void set_log_sink(log_it* sink, uint8_t flags) {
  // The default serves modules registered later through set_log_module; set_all_sinks below covers
  // those already there.
  set_default_log_sink(sink);
  set_default_log_sink_flags(flags);
  if (log_control_t* c = log_control_t::instance()) c->set_all_sinks(sink, flags);
}

void set_log_level(uint8_t level) {
  if (log_control_t* c = log_control_t::instance()) c->set_max_level(level);
}

result_t set_log_limits(uint32_t limit, uint32_t max_sequence) {
  // No file logger is attached in this system; the limits are only validated.
  if (limit < 0x100000 || limit > 0x40000000 || max_sequence < 9 || max_sequence > 99)
    return r_out_of_range;
  return r_ok;
}

result_t run_main_cycle() {
  if (!is_initialized()) return r_not_ready;
  thread_mgr_t* m = thread_mgr_t::instance_if_any();
  if (!m) return r_not_ready;
  if (!g_main_known.exchange(true)) {
    thread_wrapper_t* t = m->find_by_kind(thread_kind_main);
    if (!t) return r_not_ready;
    g_main = t;
  }
  thread_wrapper_t* t = g_main.load();
  // run() executes on the caller's own thread, so a caller with another thread id is turned away.
  if (!t || t->thread_id() != current_thread_id()) return r_wrong_thread;
  t->run();
  return r_ok;
}

}  // namespace wdn
