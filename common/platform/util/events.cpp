#include "common/platform/util/events.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "common/platform/util/thread_wrapper.h"

namespace wdn {

namespace {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}
}  // namespace

// ---- event ----

result_t event_t::set() {
  {
    std::lock_guard<std::mutex> g(m_);
    signalled_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
  return r_ok;
}

result_t event_t::reset() {
  std::lock_guard<std::mutex> g(m_);
  signalled_.store(false, std::memory_order_release);
  return r_ok;
}

result_t event_t::pulse() {
  set();
  return reset();
}

result_t event_t::wait(uint32_t ms) {
  // A reply that is microseconds away is cheaper to spin for than to sleep for.
  for (int i = 0; i < 256 && ms != 0; ++i) {
    if (signalled_.load(std::memory_order_acquire) &&
        signalled_.exchange(false, std::memory_order_acq_rel))
      return r_ok;
    for (int k = 0; k < 8; ++k) cpu_relax();
  }
  std::unique_lock<std::mutex> g(m_);
  auto ready = [this] { return signalled_.load(std::memory_order_acquire); };
  if (ms == wait_forever) {
    cv_.wait(g, ready);
  } else if (!cv_.wait_for(g, std::chrono::milliseconds(ms), ready)) {
    return r_timeout;
  }
  signalled_.store(false, std::memory_order_release);
  return r_ok;
}

// ---- notifier ----

notifier_event_t::notifier_event_t(bool initial) {
  open();
  if (initial) notify();
}

notifier_event_t::~notifier_event_t() { close(); }

result_t notifier_event_t::open() {
  if (fd_ >= 0) return r_already;
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd_ >= 0 ? r_ok : r_failure;
}

void notifier_event_t::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void notifier_event_t::drain() {
  uint64_t v;
  while (fd_ >= 0 && ::read(fd_, &v, sizeof v) == sizeof v) {
  }
}

result_t notifier_event_t::notify() {
  if (fd_ < 0) return r_not_ready;
  // Only a sleeping thread needs the system call; a busy one sees the flag.
  if (state_.exchange(signalled, std::memory_order_acq_rel) == sleeping) {
    uint64_t one = 1;
    ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;
  }
  return r_ok;
}

bool notifier_event_t::prepare_sleep() {
  int expected = awake;
  if (state_.compare_exchange_strong(expected, sleeping, std::memory_order_acq_rel)) return true;
  // Consume the pending wake-up with a read-modify-write: it reads the last notifier's value,
  // so the caller sees every message posted before the wake-ups it consumes. A plain store could
  // erase a wake-up without that.
  state_.exchange(awake, std::memory_order_acq_rel);
  return false;
}

void notifier_event_t::after_sleep() { state_.exchange(awake, std::memory_order_acq_rel); }

result_t notifier_event_t::wait(uint32_t ms, bool keep) {
  if (fd_ < 0) {
    sched_yield();
    return r_not_ready;
  }
  if (!prepare_sleep()) return r_ok;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, ms == wait_forever ? -1 : int(ms));
  after_sleep();
  if (r == 0) return r_timeout;
  if (r < 0) return errno == EINTR ? r_abandoned : r_failure;
  if (!keep) drain();
  return r_ok;
}

result_t notifier_event_t::pulse(bool) {
  notify();
  return reset();
}

result_t notifier_event_t::reset() {
  drain();
  state_.exchange(awake, std::memory_order_acq_rel);
  return r_ok;
}

// ---- loops ----

io_repo_t::io_repo_t(thread_wrapper_t* owner, uint32_t capacity)
    : owner_(owner), capacity_(capacity) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
}

io_repo_t::~io_repo_t() {
  stopped_.store(true);
  for (auto& kv : entries_) delete kv.second;
  for (entry_t* e : graveyard_) delete e;
  if (epfd_ >= 0) ::close(epfd_);
}

namespace {
uint32_t epoll_mask(uint32_t mask) {
  uint32_t ev = 0;
  if (mask & (io_read | io_accept | io_connect)) ev |= EPOLLIN | EPOLLRDHUP;
  if (mask & (io_write | io_connect)) ev |= EPOLLOUT;
  if (mask & (io_close | io_connect)) ev |= EPOLLPRI;
  if (mask & io_edge) ev |= EPOLLET;
  return ev;
}
}  // namespace

result_t io_repo_t::add(handle_t h, uint32_t mask, io_t* handler) {
  if (h < 0) return r_invalid_arg;
  if (entries_.count(h)) return r_invalid_arg;
  auto* e = new entry_t{h, mask, handler, false};
  epoll_event ev{};
  ev.events = epoll_mask(mask);
  ev.data.ptr = e;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, h, &ev) != 0) {
    delete e;
    return r_failure;
  }
  entries_[h] = e;
  count_.fetch_add(1, std::memory_order_relaxed);
  return r_ok;
}

void io_repo_t::remove(handle_t h) {
  if (h == invalid_handle) return;
  auto it = entries_.find(h);
  if (it == entries_.end()) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, h, nullptr);
  it->second->removed = true;
  graveyard_.push_back(it->second);  // events of this turn may still point at it
  entries_.erase(it);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void io_repo_t::modify(handle_t h, uint32_t mask) {
  auto it = entries_.find(h);
  if (it == entries_.end()) return;
  it->second->mask = mask;
  epoll_event ev{};
  ev.events = epoll_mask(mask);
  ev.data.ptr = it->second;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, h, &ev);
}

void io_repo_t::start() {
  bool was = true;
  if (!stopped_.compare_exchange_strong(was, false)) return;
  if (owner_)
    owner_->start_thread([](void* self) { static_cast<io_repo_t*>(self)->run(); }, this, 0, 0);
}

void io_repo_t::wait_and_dispatch(uint32_t ms) {
  for (entry_t* e : graveyard_) delete e;
  graveyard_.clear();
  epoll_event evs[64];
  notifier_it* n = owner_->notifier();
  // Without a notifier nothing could wake a blocked loop: it looks again at its interval.
  if (!n && ms > owner_->wait_interval()) ms = owner_->wait_interval();
  if (ms > 0 && n && !n->prepare_sleep()) ms = 0;
  int k =
      epoll_wait(epfd_, evs, 64, ms == wait_forever ? -1 : int(std::min<uint32_t>(ms, INT32_MAX)));
  if (ms > 0 && n) n->after_sleep();
  for (int i = 0; i < k; ++i) {
    if (stopped()) return;
    auto* e = static_cast<entry_t*>(evs[i].data.ptr);
    if (e->removed || !e->handler) continue;
    uint32_t r = evs[i].events;
    uint32_t event = 0;
    if ((e->mask & (io_read | io_accept | io_connect)) &&
        (r & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
      event = io_read;
    else if ((e->mask & (io_write | io_connect)) && (r & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
      event = io_write;
    else if ((e->mask & (io_close | io_connect)) && (r & (EPOLLPRI | EPOLLERR | EPOLLHUP)))
      event = io_close;
    else if (r & (EPOLLERR | EPOLLHUP))
      event = io_close;
    if (event) on_ready(e->h, event, e->mask, e->handler);
  }
}

void io_repo_t::run_loop(bool with_timers) {
  ref_ptr_t<thread_wrapper_t> hold(owner_);
  owner_->attach();
  if (with_timers) owner_->start_timers();
  uint32_t last_poll = perf_clock_t::now_ms();
  int idle = 0;
  while (!stopped()) {
    int32_t n = owner_->process_msgs();
    if (owner_->is_stopped()) break;
    if (owner_->has_pending() && owner_->repost_pending() != r_ok) {
      sched_yield();
      continue;
    }
    // Right after work, look again a few times before sleeping: a steady sender then rarely
    // pays for a wake-up.
    idle = n > 0 ? 0 : idle + 1;
    if (n == 0 && idle <= 32) {
      for (int i = 0; i < 16; ++i) cpu_relax();
      continue;
    }
    if (n >= 100) {
      // Busy with messages: look at the handles once per millisecond, not after every cycle.
      uint32_t now = perf_clock_t::now_ms();
      if (now == last_poll) continue;
      last_poll = now;
    }
    // Nothing to do: block until the next timer or a posted message.
    wait_and_dispatch(n < 100 ? owner_->next_wait_ms() : 0);
  }
  close_remaining();
  if (with_timers) owner_->stop_timers();
  owner_->on_thread_exit();
}

// Objects that only this thread holds (a connection still in its handshake, a datagram
// peer nobody above has seen) would otherwise outlive the thread, and with them every
// thread and sink they reference. Closing them here unwinds their stacks on their own thread
// and leaves no handler behind that points at a deleted loop.
void io_repo_t::close_remaining() {
  std::vector<handle_t> left;
  left.reserve(entries_.size());
  for (const auto& kv : entries_) left.push_back(kv.first);
  for (handle_t h : left) {
    auto it = entries_.find(h);
    if (it == entries_.end() || !it->second->handler) continue;
    entry_t* e = it->second;
    e->handler->on_close(h, io_close);
    // A handler that does not leave on its own is let go by the loop. A removed entry stays
    // in the graveyard, so a new registration of the same handle cannot share its address.
    it = entries_.find(h);
    if (it != entries_.end() && it->second == e) remove(h);
  }
}

void select_t::run() {
  if (!owner_) return;
  run_loop(true);
}

void select_t::on_ready(handle_t h, uint32_t event, uint32_t mask, io_t* handler) {
  uint32_t m = mask & event;
  if (m & io_read)
    handler->on_read(h);
  else if (m & io_write)
    handler->on_write(h);
  else if (m & io_close)
    handler->on_close(h, event);
  else
    handler->on_event(h);
}

void events_t::run() {
  if (!owner_) return;
  run_loop(true);
}

void events_t::on_ready(handle_t h, uint32_t, uint32_t mask, io_t* handler) {
  if (mask & (io_read | io_close | io_accept | io_connect))
    handler->on_read(h);
  else if (mask & io_write)
    handler->on_write(h);
}

// ---- notifier handler ----

notifier_handler_t::notifier_handler_t(notifier_it* n, io_repo_t* loop) : n_(n), loop_(loop) {
  edge_ = dynamic_cast<notifier_event_t*>(n_) != nullptr;
  if (n_ && loop_ && n_->is_open())
    loop_->add(n_->handle(), io_read | io_close | (edge_ ? io_edge : 0), this);
}

notifier_handler_t::~notifier_handler_t() {
  if (n_ && loop_ && n_->is_open()) loop_->remove(n_->handle());
}

int32_t notifier_handler_t::on_read(handle_t) {
  if (!n_) return r_not_ready;
  if (edge_) return r_ok;  // the wake itself was the news; the counter needs no reading
  if (n_->wait(0, false) == r_failure) {
    loop_->remove(n_->handle());
    n_->close();
    n_->open();
    loop_->add(n_->handle(), io_read | io_close, this);
  }
  return r_ok;
}

int32_t notifier_handler_t::on_write(handle_t) { return n_ ? n_->notify() : r_not_ready; }

int32_t notifier_handler_t::on_close(handle_t h, uint32_t) {
  if (!n_) return r_not_ready;
  loop_->remove(h);
  n_ = nullptr;
  return r_ok;
}

// ---- semaphore ----

semaphore_t::~semaphore_t() { close(); }

void semaphore_t::close() {
  if (!sem_) return;
  if (named_) {
    sem_close(static_cast<sem_t*>(sem_));
  } else {
    sem_destroy(static_cast<sem_t*>(sem_));
    delete static_cast<sem_t*>(sem_);
  }
  sem_ = nullptr;
}

result_t semaphore_t::create(uint32_t initial, const char* name) {
  close();
  name_ = name ? name : "";
  if (name_.empty()) {
    auto* s = new sem_t;
    if (sem_init(s, 0, initial) != 0) {
      delete s;
      return errno;
    }
    sem_ = s;
    named_ = false;
    return 0;
  }
  sem_t* s = sem_open(name_.c_str(), O_CREAT, 0600, initial);
  if (s == SEM_FAILED) return errno;
  sem_ = s;
  named_ = true;
  return 0;
}

result_t semaphore_t::open(const char* name) {
  close();
  name_ = name ? name : "";
  sem_t* s = sem_open(name_.c_str(), 0);
  if (s == SEM_FAILED) return errno;
  sem_ = s;
  named_ = true;
  return 0;
}

void semaphore_t::recreate(uint32_t initial) {
  std::string n = name_;
  create(initial, n.empty() ? nullptr : n.c_str());
}

int32_t semaphore_t::wait(uint32_t ms) {
  if (!sem_) return r_not_open;
  sem_t* s = static_cast<sem_t*>(sem_);
  if (ms == wait_forever) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
    return 0;
  }
  timespec ts = realtime_deadline(ms);
  for (;;) {
    if (sem_timedwait(s, &ts) == 0) return 0;
    if (errno == EINTR) continue;
    return 258;
  }
}

result_t semaphore_t::post(uint32_t count) {
  if (!sem_) return r_not_open;
  for (uint32_t i = 0; i < count; ++i)
    if (sem_post(static_cast<sem_t*>(sem_)) != 0) return r_sem_release_failed;
  return r_ok;
}

int32_t semaphore_t::query() { return -1; }

// ---- pipe ----

pipe_t::pipe_t() { create(); }

pipe_t::~pipe_t() { close(); }

result_t pipe_t::create() {
  if (open_) return r_already;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r_not_open;
  rd_ = fds[0];
  wr_ = fds[1];
  open_ = true;
  return r_ok;
}

int32_t pipe_t::read_byte() {
  if (!open_) return r_not_open;
  char c;
  return ::read(rd_, &c, 1) == 1 ? 1 : 0;
}

int32_t pipe_t::write_byte() {
  if (!open_) return r_not_open;
  char c = 0;
  return ::write(wr_, &c, 1) == 1 ? 1 : 0;
}

void pipe_t::close() {
  if (!open_) return;
  ::close(rd_);
  ::close(wr_);
  rd_ = wr_ = invalid_handle;
  open_ = false;
}

pipe_handler_t::pipe_handler_t(pipe_t* p, io_repo_t* loop) : p_(p), loop_(loop) {
  loop_->add(p_->read_handle(), io_read, this);
  loop_->add(p_->write_handle(), io_write, this);
}

pipe_handler_t::~pipe_handler_t() {
  loop_->remove(p_->read_handle());
  loop_->remove(p_->write_handle());
  p_->close();
}

int32_t pipe_handler_t::on_read(handle_t) { return p_->read_byte(); }
int32_t pipe_handler_t::on_write(handle_t) { return p_->write_byte(); }
int32_t pipe_handler_t::on_close(handle_t h, uint32_t) {
  loop_->remove(h);
  return r_ok;
}

}  // namespace wdn
