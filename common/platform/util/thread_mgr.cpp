/*
 * Keeps a registry of reference-counted thread wrappers and starts and stops their threads; beside
 * it are queue-driven threads that stay unregistered and pools that spread load over registered
 * ones. instance() builds the manager on demand, adopts the calling thread as main and starts the
 * timer thread, and create_thread() registers new threads and links them to others by channels.
 * The class lock guards the registry, but registered threads are stopped with it released, because
 * a leaving thread unregisters itself under that lock. Pools take their own lock first and the
 * class lock second.
 */
#include "common/platform/util/thread_mgr.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "common/platform/util/log.h"
#include "common/platform/util/sysinfo.h"

namespace wdn {

namespace {
std::atomic<thread_mgr_t*> g_mgr{nullptr};
bool g_mgr_shutdown = false;  // under the class lock
}  // namespace

// Returns null once release_instance() has finished, until enable_instance() is called. A failed
// allocation also gives null, but the next call tries again.
thread_mgr_t* thread_mgr_t::instance() {
  if (thread_mgr_t* m = g_mgr.load(std::memory_order_acquire)) return m;
  scoped_lock_t g(class_lock());
  if (!g_mgr.load(std::memory_order_relaxed) && !g_mgr_shutdown) {
    // Published before the threads it creates look for it.
    auto* m = new (std::nothrow) thread_mgr_t;
    g_mgr.store(m, std::memory_order_release);
    if (m) {
      // Whichever thread gets here first is adopted as main. It comes before the timer, so that
      // the timer finds it as its caller and opens a channel to it.
      m->main_ =
          m->create_thread(thread_kind_main, thread_flag_adopt, 8192, true, nullptr, all_channels);
      m->create_thread(thread_kind_timer, thread_flag_notify_when_empty | thread_flag_event, 64,
                       false, "vexo.timer.do", all_channels);
    }
  }
  return g_mgr.load(std::memory_order_relaxed);
}

thread_mgr_t* thread_mgr_t::instance_if_any() { return g_mgr.load(std::memory_order_acquire); }

void thread_mgr_t::release_instance() {
  thread_mgr_t* m;
  {
    scoped_lock_t g(class_lock());
    m = g_mgr.load();
    // Set before the delete, so that no later instance() call builds a second manager until
    // enable_instance() allows it.
    g_mgr_shutdown = true;
  }
  // Stopping threads unregister under the class lock: it must not be held here.
  delete m;
  g_mgr.store(nullptr, std::memory_order_release);
}

result_t thread_mgr_t::enable_instance() {
  scoped_lock_t g(class_lock());
  if (!g_mgr_shutdown) return r_already;
  g_mgr_shutdown = false;
  return r_ok;
}

thread_mgr_t::thread_mgr_t() {
  char desc[256];
  get_os_name(desc);
  char when[64];
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  strftime(when, sizeof when, "%a,%d %b %Y %H:%M:%S GMT", &t);
  WDN_INFO("thread_mgr_t ::thread_mgr_t() " << static_cast<const char*>(desc) << ","
                                            << static_cast<const char*>(when));
}

// Stops the other threads first and the calling thread last, working on a copy because each
// stopped thread removes itself from registry_. What is still registered is swapped out under the
// lock and released after it.
thread_mgr_t::~thread_mgr_t() {
  ref_ptr_t<thread_wrapper_t> self(thread_wrapper_t::current());
  std::vector<ref_ptr_t<thread_wrapper_t>> copy;
  {
    scoped_lock_t g(class_lock());
    copy = registry_;
  }
  for (auto& t : copy) {
    if (t.get() == self.get()) continue;
    if (t->stop() == r_timeout) t->wait(1000);
  }
  if (self) self->stop();
  main_ = nullptr;
  std::vector<ref_ptr_t<thread_wrapper_t>> drop;
  {
    scoped_lock_t g(class_lock());
    drop.swap(registry_);
  }
  copy.clear();
  drop.clear();
}

// The caller must hold the class lock. The pointer is borrowed from the registry, and the earliest
// registered match wins.
thread_wrapper_t* thread_mgr_t::first_of_kind(int32_t kind) {
  for (auto& t : registry_)
    if (t->kind() == kind) return t.get();
  return nullptr;
}

result_t thread_mgr_t::register_thread(thread_wrapper_t* t) {
  registry_.emplace_back(t);
  // Makes thread_wrapper_t::current() repeat a lookup that found nothing at an earlier generation.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return r_ok;
}

void thread_mgr_t::open_all_channels(thread_wrapper_t* t, uint32_t n, thread_wrapper_t* caller) {
  for (auto& w : registry_) {
    // The caller is skipped because create_thread() deals with its channel itself.
    if (w.get() == t || w.get() == caller) continue;
    if (w->kind() == thread_kind_timer && !t->timers_on()) continue;
    t->open_channel(w.get(), w->kind() == thread_kind_timer ? 32 : n,
                    w->kind() == thread_kind_timer ? 32 : n);
  }
}

thread_wrapper_t* thread_mgr_t::create_thread(int32_t kind, uint32_t flags, uint32_t channel_size,
                                              bool timers_on, const char* name,
                                              uint32_t channel_flags) {
  // The whole creation runs under the class lock, so a single-instance kind is created once.
  scoped_lock_t g(class_lock());
  if (kind == thread_kind_timer || kind == thread_kind_network) {
    // The existing thread is returned as it is; the other arguments have no effect on it.
    if (thread_wrapper_t* t = first_of_kind(kind)) return t;
    if (kind == thread_kind_timer) flags = (flags & ~thread_flag_adopt) | thread_flag_event;
  }
  ref_ptr_t<thread_wrapper_t> hold;
  if (flags & thread_flag_adopt) {
    // An OS thread has one wrapper at most: adopting it again returns the first one, whatever kind
    // is asked for.
    uint32_t me = current_thread_id();
    for (auto& w : registry_)
      if (w->thread_id() == me) return w.get();
    hold = new (std::nothrow) thread_wrapper_t(this, kind, flags, timers_on, name);
    if (!hold) return nullptr;
    hold->create_notifier(0);
  } else if (flags & (thread_flag_event | thread_flag_io)) {
    thread_loop_t* l;
    if (flags & thread_flag_event)
      l = new (std::nothrow) thread_event_t(this, kind, flags, timers_on, name);
    else
      l = new (std::nothrow) thread_io_t(this, kind, flags, timers_on, name);
    if (!l) return nullptr;
    hold = l;
    // Must precede run(), which hands the notifier to the loop's handler.
    l->create_notifier(1);
    if (l->run() != r_ok) return nullptr;
  } else {
    return nullptr;
  }
  thread_wrapper_t* t = hold.get();
  // From here the registry holds a reference, so t stays valid after hold is gone.
  register_thread(t);
  {
    thread_wrapper_t* caller = thread_wrapper_t::current();
    if (caller == t) caller = nullptr;
    // Size 0 asks for the timer link only, and channel_flags is then ignored.
    if (channel_size == 0) {
      if (kind != thread_kind_timer)
        if (thread_wrapper_t* timer = first_of_kind(thread_kind_timer))
          t->open_channel(timer, 32, 32);
    } else if (channel_flags == all_channels) {
      if (caller && caller->thread_id() == current_thread_id())
        t->open_channel(caller, channel_size, channel_size);
      open_all_channels(t, channel_size, caller);
    } else {
      if ((channel_flags & 1) && caller) t->open_channel(caller, channel_size, channel_size);
      // Bit 0 is the caller and bits 1 to 3 pick these kinds in order: flags 6 (2 + 4) link to the
      // first network thread and the first thread of kind 5. If the caller is also one of them,
      // the second open_channel() gets r_already and changes nothing.
      const int32_t kinds[3] = {thread_kind_network, 5, 6};
      for (int i = 0; i < 3; ++i)
        if (channel_flags & (2u << i))
          if (thread_wrapper_t* w = first_of_kind(kinds[i]); w && w != t)
            t->open_channel(w, channel_size, channel_size);
    }
  }
  t->set_wait_interval(default_wait_.load());
  return t;
}

// Returns a borrowed pointer without adding a reference. The current kind means the wrapper of the
// calling thread, and is null on a thread that has none.
thread_wrapper_t* thread_mgr_t::find_by_kind(int32_t kind) {
  if (kind == thread_kind_main) return main_.get();
  if (kind == thread_kind_current) return thread_wrapper_t::current();
  scoped_lock_t g(class_lock());
  return first_of_kind(kind);
}

thread_wrapper_t* thread_mgr_t::find_by_thread_id(uint32_t id) {
  scoped_lock_t g(class_lock());
  for (auto& t : registry_)
    if (t->thread_id() == id) return t.get();
  return nullptr;
}

size_t thread_mgr_t::registered_count() {
  scoped_lock_t g(class_lock());
  return registry_.size();
}

result_t thread_mgr_t::set_long_wait() {
  scoped_lock_t g(class_lock());
  // create_thread() reads the default under the same lock, so a thread created at the same time
  // gets 500 either here or there.
  default_wait_.store(500);
  for (auto& t : registry_) t->set_wait_interval(500);
  return r_ok;
}

result_t thread_mgr_t::set_current(thread_wrapper_t* t) {
  thread_wrapper_t::set_current(t);
  return r_ok;
}

result_t thread_mgr_t::clear_current() {
  // Clears only the calling thread's cached pointer; current() can still find a registered thread
  // by its OS id.
  thread_wrapper_t::set_current(nullptr);
  return r_ok;
}

result_t thread_mgr_t::unregister(thread_wrapper_t* t) {
  if (!t) return r_invalid_arg;
  // Declared before the lock guard so that it is destroyed after it: dropping the last reference
  // can join the thread, which may itself need the class lock to finish.
  ref_ptr_t<thread_wrapper_t> dropped;  // released outside the lock
  scoped_lock_t g(class_lock());
  auto it = std::find_if(registry_.begin(), registry_.end(), [t](auto& w) { return w.get() == t; });
  if (it == registry_.end()) return r_not_found;
  dropped = std::move(*it);
  registry_.erase(it);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  g.unlock();
  return r_ok;
}

// The calling thread is left out even if it is of this kind. Stopped threads normally unregister
// themselves, so the second pass only collects those still listed; drop outlives the locked block
// so their references go after it.
result_t thread_mgr_t::stop_kind(int32_t kind) {
  ref_ptr_t<thread_wrapper_t> self(thread_wrapper_t::current());
  std::vector<ref_ptr_t<thread_wrapper_t>> copy;
  {
    scoped_lock_t g(class_lock());
    for (auto& t : registry_)
      if (t.get() != self.get() && t->kind() == kind) copy.push_back(t);
  }
  for (auto& t : copy)
    if (t->stop() == r_timeout) t->wait(1000);
  std::vector<ref_ptr_t<thread_wrapper_t>> drop;
  {
    scoped_lock_t g(class_lock());
    for (auto it = registry_.begin(); it != registry_.end();) {
      if ((*it)->kind() == kind && it->get() != self.get()) {
        drop.push_back(std::move(*it));
        it = registry_.erase(it);
        generation_.fetch_add(1, std::memory_order_acq_rel);
      } else {
        ++it;
      }
    }
  }
  return r_ok;
}

result_t thread_mgr_t::stop_thread(uint32_t id) {
  ref_ptr_t<thread_wrapper_t> t(find_by_thread_id(id));
  if (!t) return r_not_found;
  result_t r = t->stop();
  if (r == r_ok || (r == r_timeout && t->wait(1000) == r_ok)) {
    // Returns r_not_found if the thread already unregistered itself on exit, which is harmless
    // here.
    unregister(t.get());
    return r_ok;
  }
  return r_timeout;
}

// The caller owns the result, which is not registered; deleting it joins the thread unless that is
// done on the thread itself. The stack is 2 MiB.
thread_base_t* thread_mgr_t::create_raw_thread(thread_base_t::entry_fn f, void* arg) {
  auto* t = new (std::nothrow) thread_base_t;
  if (!t) return nullptr;
  if (!t->start(f, arg, 0x200000, 0)) {
    delete t;
    return nullptr;
  }
  return t;
}

// ---- nomadic thread ----

namespace {
class stop_msg_t : public msg_it {
 public:
  explicit stop_msg_t(std::atomic<int32_t>* state) : msg_it(msg_type_none, 0), state_(state) {}
  void run() override { state_->store(thread_stopped); }

 private:
  std::atomic<int32_t>* state_;
};
}  // namespace

thread_nomadic_t::thread_nomadic_t(bool notify_when_empty, uintptr_t value, uint32_t queue_size)
    : notifier_(std::make_unique<notifier_event_t>(true)),
      queue_(new msg_queue_t(notifier_.get(), queue_size, notify_when_empty)),
      value_(value) {}

thread_nomadic_t::~thread_nomadic_t() {
  if (state_.load() == thread_running) stop(wait_forever);
  if (started()) join();
  // The messages left are released without being run, once the thread can no longer pop them.
  queue_->release_all();
}

uint32_t thread_nomadic_t::start() {
  return thread_base_t::start([](void* self) { static_cast<thread_nomadic_t*>(self)->run_loop(); },
                              this, 0x200000, 0);
}

void thread_nomadic_t::run_loop() {
  while (state_.load() != thread_stopped) {
    notifier_->wait(wait_forever, false);  // stop() posts and notifies
    drain();
  }
}

// Returns the summed weights, not the number of messages: weights 1, 0 and 5 give 6. The state is
// checked before each pop, so a stop takes effect between two messages.
int32_t thread_nomadic_t::drain() {
  int32_t n = 0;
  msg_it* m;
  while (state_.load() != thread_stopped && queue_->pop(m) == r_ok) {
    m->run();
    n += m->weight;
    m->release();
  }
  return n;
}

result_t thread_nomadic_t::post(msg_it* m) {
  if (state_.load() != thread_running) return r_not_ready;
  return queue_->post(m, nullptr);
}

result_t thread_nomadic_t::stop(uint32_t ms) {
  int32_t expected = thread_running;
  if (!state_.compare_exchange_strong(expected, thread_stopping)) return r_not_ready;
  if (os_thread_id() == current_thread_id()) return r_wrong_thread;
  auto* m = new stop_msg_t(&state_);
  if (post(m) != r_ok) {
    state_.store(thread_stopped);
    m->release();
  }
  notifier_->notify();
  return wait(ms);
}

result_t thread_nomadic_t::wait_notifier(uint32_t ms) {
  return notifier_ ? notifier_->wait(ms, false) : r_not_ready;
}

// ---- pool ----

namespace {
std::atomic<uint32_t> g_pool_number{0};
}

thread_pool_t* thread_pool_t::create_pool(uint32_t minimum, uint32_t maximum, bool timers_on,
                                          uint32_t channel_flags) {
  // Maximum 0 sizes the pool by the CPUs and ignores the given minimum: 4 CPUs give 7 and 3, one
  // CPU gives 1 and 1. Explicit limits need a maximum of 2 to 1024, not below the minimum.
  if (maximum == 0) {
    uint32_t cpus = 1;
    get_cpu_count(&cpus);
    maximum = 2 * cpus - 1;
    minimum = std::max<uint32_t>(1, maximum / 2);
  } else if (maximum < minimum || maximum < 2 || maximum > 1024) {
    return nullptr;
  }
  return new (std::nothrow) thread_pool_t(minimum, maximum, timers_on, channel_flags);
}

thread_pool_t::thread_pool_t(uint32_t minimum, uint32_t maximum, bool timers_on,
                             uint32_t channel_flags)
    : min_(minimum),
      max_(maximum),
      number_(g_pool_number.fetch_add(1)),
      timers_on_(timers_on),
      channel_flags_(channel_flags) {
  add_threads(min_);
}

// Called from the constructor or with the pool lock held. It may add fewer than n, as it ends at
// max_ or at the first failed creation. threads_ holds the references that keep the raw pointers
// in heap_ and tasks_ valid.
void thread_pool_t::add_threads(uint32_t n) {
  thread_mgr_t* mgr = thread_mgr_t::instance();
  if (!mgr) return;
  for (uint32_t i = 0; i < n && count_ < max_; ++i) {
    std::string name = "pool." + std::to_string(number_) + "." + std::to_string(count_);
    thread_wrapper_t* t =
        mgr->create_thread(thread_kind_pool, thread_flag_notify_when_empty | thread_flag_event,
                           8192, timers_on_, name.c_str(), channel_flags_);
    if (!t) return;
    threads_.emplace_back(t);
    heap_.push_back(load_t{0, t});
    ++count_;
  }
  reorder();
}

// heap_ is a vector sorted by rising load, so its front is the least loaded thread.
void thread_pool_t::reorder() {
  std::stable_sort(heap_.begin(), heap_.end(),
                   [](const load_t& a, const load_t& b) { return a.load < b.load; });
}

result_t thread_pool_t::assign(msg_it* m, uint32_t load, uint32_t* task_id,
                               thread_wrapper_t** chosen) {
  scoped_lock_t g(obj_lock());
  uint32_t id;
  if (!free_ids_.empty()) {
    id = free_ids_.front();
    free_ids_.erase(free_ids_.begin());
  } else {
    id = next_id_++;
  }
  // Grows only when even the least loaded thread is busy. With loads 3 and 5, min_ 2 and max_ 4,
  // one thread is added; a task of load 2 goes to it, leaving 2, 3, 5.
  if (heap_.empty() || (heap_.front().load > 0 && count_ < max_))
    add_threads(std::max<uint32_t>(1, min_ / 2));
  if (heap_.empty()) return r_not_ready;
  // Taken after add_threads(), which can reallocate heap_, and not used after reorder(), which
  // moves the entries.
  load_t& least = heap_.front();
  least.load += load;
  total_ += load;
  thread_wrapper_t* t = least.thread;
  if (m && t->post(m) != r_ok) m->release();
  tasks_[id] = task_t{load, t};
  reorder();
  if (task_id) *task_id = id;
  if (chosen) *chosen = t;
  return r_ok;
}

// Posts m to the thread that was given the task. The id may be handed out again afterwards, so
// finishing it twice could end another task.
result_t thread_pool_t::finish(msg_it* m, uint32_t task_id) {
  scoped_lock_t g(obj_lock());
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return r_not_found;
  total_ -= it->second.load;
  if (m && it->second.thread->post(m) != r_ok) m->release();
  for (load_t& l : heap_)
    if (l.thread == it->second.thread) l.load -= it->second.load;
  tasks_.erase(it);
  free_ids_.push_back(task_id);
  // A total of 0 means every load is 0, and then any order is sorted.
  if (total_) reorder();
  return r_ok;
}

// Reaches only the threads the pool has now; those added later get their channels from
// channel_flags_.
result_t thread_pool_t::open_channels(thread_wrapper_t* t, uint32_t to, uint32_t from) {
  if (!t) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  for (auto& p : threads_) p->open_channel(t, to, from);
  return r_ok;
}

void thread_pool_t::unregister_all() {
  scoped_lock_t g(obj_lock());
  // instance_if_any() keeps a teardown from building a new manager.
  if (thread_mgr_t* mgr = thread_mgr_t::instance_if_any())
    for (auto& p : threads_) mgr->unregister(p.get());
}

void thread_pool_t::stop_all() {
  std::vector<ref_ptr_t<thread_wrapper_t>> copy;
  {
    scoped_lock_t g(obj_lock());
    // Copied so that stop(), which can wait for a thread, runs without the pool lock that the
    // thread's messages may need.
    copy = threads_;
  }
  for (auto& p : copy) p->stop();
}

void thread_pool_t::release_ptr(thread_pool_t*& holder) {
  if (!holder) return;
  // A count of 0 means nobody took a reference, so the pool is deleted directly. The holder is
  // cleared even if other references remain.
  if (holder->ref_count() > 0)
    holder->release();
  else
    delete holder;
  holder = nullptr;
}

}  // namespace wdn
