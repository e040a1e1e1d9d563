/*
 * Runs one thread's events: messages and tasks from its queues, X events and timers. A
 * process-wide registry maps window handles to their loop and target, so the free functions can
 * reach a window from another thread. They add an item to the owning loop's queue and wake it
 * through an eventfd; DispatchOnce then sleeps in poll and handles what is ready. SendMessage also
 * waits for the answer, and serves its own thread's incoming sent messages meanwhile. Targets run
 * with neither the registry lock nor a loop's lock held, so they may call back into this code.
 */
#include "platform/ui/message_loop.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ui/window.h"

namespace bd_ui {

using Clock = std::chrono::steady_clock;

namespace {

// Shared by sender and receiver. Shared ownership matters because a sender may give up while the
// item is still queued, and Complete then still has somewhere to write.
struct SendState {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  intptr_t result = 0;
};

// One entry of a loop's queues. The kind decides which fields count: a task uses task, a thread
// message uses id and the two parameters, and a window message uses the handle as well.
struct Item {
  enum Kind { kWindow, kThread, kTask } kind = kWindow;
  Handle window = 0;
  uint32_t id = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  std::function<void()> task;
  std::shared_ptr<SendState> reply;  // set for a sent message
};

// Plain pointers: the loop's destructor and Unregister remove entries, and a target must be
// unregistered before it goes away.
struct Entry {
  MessageLoop::Impl* loop;
  MessageTarget* target;
};

// Lock order: g_registry_lock, then a loop's lock.
std::mutex g_registry_lock;
std::unordered_map<Handle, Entry>& Registry() {
  // Allocated once and not freed, so the map still works for code that runs during static
  // destruction.
  static auto* r = new std::unordered_map<Handle, Entry>();
  return *r;
}
// Counting up gives each registration a new value, so messages for an old handle do not reach a
// window registered later.
std::atomic<Handle> g_next_handle{0x10000};
thread_local MessageLoop* t_current = nullptr;

// Events another thread's Xlib call read into the queue do not wake poll(): the wait is cut
// into slices of this length while an X connection is open.
constexpr int kXWaitSliceMs = 250;
// How long a sender waits for a loop that does not answer.
constexpr auto kSendLimit = std::chrono::seconds(30);

void Complete(const std::shared_ptr<SendState>& reply, intptr_t result) {
  // Posted messages and timers carry no reply and end here.
  if (!reply) return;
  std::lock_guard<std::mutex> l(reply->m);
  reply->result = result;
  reply->done = true;
  reply->cv.notify_all();
}

Display* OpenLoopDisplay(const std::string& name) {
  if (!InitXThreads()) return nullptr;
  const char* n = name.empty() ? nullptr : name.c_str();
  if (!n) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return nullptr;
  }
  // Tries up to five times, with pauses of 10, 20, 40 and 80 ms, so a server that stays away costs
  // about 150 ms of sleep. A missing DISPLAY fails above without any wait.
  for (int delay_ms = 10;; delay_ms *= 2) {
    if (Display* d = XOpenDisplay(n)) return d;
    if (delay_ms > 80) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
}

}  // namespace

struct MessageLoop::Impl {
  std::thread::id owner;
  int wake_fd = -1;
  std::shared_ptr<Display> connection;
  Display* display = nullptr;
  int randr_base = -1;

  std::mutex lock;
  std::deque<Item> sent;    // guarded by lock
  std::deque<Item> posted;  // guarded by lock
  struct Timer {
    Handle window;
    uint32_t id;
    uint32_t interval_ms;
    Clock::time_point due;
  };
  std::vector<Timer> timers;                                          // guarded by lock
  bool quit = false;                                                  // guarded by lock
  int quit_code = 0;                                                  // guarded by lock
  bool dead = false;                                                  // guarded by lock
  std::function<void(uint32_t, uintptr_t, intptr_t)> thread_handler;  // set before use

  std::unordered_map<unsigned long, XEventSink*> natives;  // owner thread
  std::atomic<int32_t> cursor_x{0}, cursor_y{0};

  void Wake() {
    const uint64_t one = 1;
    // Several wakes add up in one counter and end one wait. The result can be ignored: if the
    // counter were full, the descriptor would be readable anyway.
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }
  // Under g_registry_lock when a window's message (the loop must stay alive meanwhile).
  bool Enqueue(Item&& item) {
    {
      std::lock_guard<std::mutex> l(lock);
      // After the destructor has set dead, no item may enter, since nothing would dispatch it or
      // answer its sender.
      if (dead) return false;
      (item.reply ? sent : posted).push_back(std::move(item));
    }
    // Comes after the lock is released, so the woken thread does not run straight into it.
    Wake();
    return true;
  }

  void DispatchItem(Item& item) {
    switch (item.kind) {
      case Item::kTask:
        if (item.task) item.task();
        return;
      case Item::kThread:
        if (thread_handler) thread_handler(item.id, item.wparam, item.lparam);
        return;
      case Item::kWindow: {
        MessageTarget* target = nullptr;
        {
          // The target is looked up at dispatch, not when the message was queued, so messages for
          // a window unregistered since then are dropped. The lock ends with this block because
          // Deliver may register, post or send.
          std::lock_guard<std::mutex> l(g_registry_lock);
          auto it = Registry().find(item.window);
          if (it != Registry().end() && it->second.loop == this) target = it->second.target;
        }
        intptr_t result = 0;
        if (target) {
          bool handled = true;
          result = target->Deliver(item.id, item.wparam, item.lparam, &handled);
        }
        // Runs without a target too: the sender gets 0 at once instead of waiting for its time
        // limit.
        Complete(item.reply, result);
        return;
      }
    }
  }

  // Sent messages first, then (unless sent_only) what was posted before this call.
  void DispatchQueued(bool sent_only) {
    for (;;) {
      Item item;
      {
        std::lock_guard<std::mutex> l(lock);
        if (sent.empty()) break;
        // Items are taken one at a time and the lock is dropped for each dispatch, so a handler
        // may enter this loop again through DispatchSentMessages.
        item = std::move(sent.front());
        sent.pop_front();
      }
      DispatchItem(item);
    }
    if (sent_only) return;
    std::deque<Item> batch;
    {
      std::lock_guard<std::mutex> l(lock);
      // Taking the queue as it stands leaves items posted by these handlers for the next pass. A
      // handler that keeps posting to itself therefore cannot starve X events and timers.
      batch.swap(posted);
    }
    while (!batch.empty()) {
      Item item = std::move(batch.front());
      batch.pop_front();
      DispatchItem(item);
      // A message sent meanwhile is answered before the next posted one.
      DispatchQueued(true);
    }
  }

  void DispatchTimers() {
    std::vector<std::pair<Handle, uint32_t>> due;
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> l(lock);
      for (Timer& t : timers) {
        if (t.due > now) continue;
        due.emplace_back(t.window, t.id);
        // Counted from now, not from the missed due time, so late ticks merge. A 100 ms timer due
        // at 1000 but reached at 1350 fires once and is next due at 1450.
        t.due = now + std::chrono::milliseconds(t.interval_ms);
      }
    }
    // Timer messages are delivered after the lock is released, since handlers may call SetTimer or
    // KillTimer, which take it.
    for (auto& [window, id] : due) {
      Item item;
      item.window = window;
      item.id = msg::kTimer;
      item.wparam = id;
      DispatchItem(item);
    }
  }

  void DispatchX() {
    if (!display) return;
    // The count is read once, so events that arrive while these are handled wait for the next pass
    // and timers get their turn.
    for (int n = XPending(display); n > 0; --n) {
      XEvent e;
      XNextEvent(display, &e);
      if (randr_base >= 0 && e.type == randr_base + RRScreenChangeNotify) {
        // Lets Xlib update its stored screen size, so that DisplayWidth and DisplayHeight are
        // right when the sinks ask.
        XRRUpdateConfiguration(&e);
        // Works from a copy because OnScreenChange may add or remove natives, which would upset a
        // loop over the map. The inner loop stops right after the call for the same reason.
        std::vector<XEventSink*> sinks;
        for (auto& [xid, sink] : natives) sinks.push_back(sink);
        for (XEventSink* s : sinks) {
          // A sink may go while another handles the change.
          for (auto& [xid, sink] : natives) {
            if (sink == s) {
              s->OnScreenChange();
              break;
            }
          }
        }
        continue;
      }
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        cursor_x = e.xbutton.x_root;
        cursor_y = e.xbutton.y_root;
      } else if (e.type == MotionNotify) {
        cursor_x = e.xmotion.x_root;
        cursor_y = e.xmotion.y_root;
      }
      // Events for a window that is no longer watched are dropped.
      auto it = natives.find(e.xany.window);
      if (it != natives.end()) it->second->OnXEvent(e);
    }
  }

  // One wait of at most timeout_ms (negative: until something happens), then everything ready.
  void DispatchOnce(int32_t timeout_ms) {
    int32_t wait = timeout_ms;
    {
      std::lock_guard<std::mutex> l(lock);
      // Work that is already queued, or a quit request, turns the wait into a mere look at the
      // descriptors.
      if (!sent.empty() || !posted.empty() || quit) wait = 0;
      const auto now = Clock::now();
      for (const Timer& t : timers) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
        int32_t left = ms < 0 ? 0 : int32_t(std::min<int64_t>(ms, INT32_MAX));
        // The nearest timer shortens the wait. With 500 ms asked for and a timer due in 120 ms,
        // poll gets 120; an overdue timer gives 0.
        if (wait < 0 || left < wait) wait = left;
      }
    }
    if (display) {
      // Requests still in Xlib's buffer must go out before the sleep, or the server would not act
      // on them and no answer would come.
      XFlush(display);
      // Events Xlib has already read no longer make the socket readable, so poll would sleep past
      // them.
      if (XEventsQueued(display, QueuedAlready) > 0) wait = 0;
      // With a display, even a negative time-out ends after one slice, perhaps with nothing to do.
      // Run simply comes round again.
      if (wait < 0 || wait > kXWaitSliceMs) wait = kXWaitSliceMs;
    }
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {display ? ConnectionNumber(display) : -1, POLLIN, 0}};
    // The result is not needed, because each source is checked below whichever descriptor ended
    // the wait.
    if (wait != 0) ::poll(fds, display ? 2 : 1, wait);
    uint64_t count;
    // Empties the wake counter; the descriptor is non-blocking, so the read fails once the count
    // is 0. A wake that came between the queue check and poll had left it readable, which ended
    // the wait at once.
    while (::read(wake_fd, &count, sizeof count) > 0) {
    }
    DispatchQueued(false);
    DispatchX();
    DispatchTimers();
  }
};

MessageLoop::MessageLoop(const LoopOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->owner = std::this_thread::get_id();
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!options.headless) {
    // If no display can be opened, the loop still works and reports itself as headless.
    if (Display* d = OpenLoopDisplay(options.display)) {
      // XCloseDisplay runs when the last holder lets go. Callers of connection() can so keep the
      // connection open beyond the loop's life.
      impl_->connection.reset(d, XCloseDisplay);
      impl_->display = d;
      int error_base = 0;
      if (XRRQueryExtension(d, &impl_->randr_base, &error_base)) {
        XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
      } else {
        // Back to -1, which DispatchX reads as having no RandR events to look for.
        impl_->randr_base = -1;
      }
    }
  }
  t_current = this;
}

MessageLoop::~MessageLoop() {
  // Declared outside the block so that leftover tasks are destroyed after both locks are released;
  // their captured objects may run code of their own.
  std::deque<Item> sent, posted;
  {
    // Holding the registry lock keeps PostMessage, SendMessage and SetTimer out while the entries
    // go. Afterwards those calls no longer find this loop.
    std::lock_guard<std::mutex> reg(g_registry_lock);
    for (auto it = Registry().begin(); it != Registry().end();) {
      it = it->second.loop == impl_.get() ? Registry().erase(it) : std::next(it);
    }
    std::lock_guard<std::mutex> l(impl_->lock);
    impl_->dead = true;
    sent.swap(impl_->sent);
    posted.swap(impl_->posted);
  }
  // Senders still waiting are released with result 0. Posted items are discarded without being
  // run.
  for (Item& i : sent) Complete(i.reply, 0);
  if (t_current == this) t_current = nullptr;
  ::close(impl_->wake_fd);
  impl_->natives.clear();
  impl_->display = nullptr;
  impl_->connection.reset();
}

MessageLoop* MessageLoop::Current() { return t_current; }
bool MessageLoop::IsHeadless() const { return impl_->display == nullptr; }
Display* MessageLoop::display() const { return impl_->display; }
std::shared_ptr<Display> MessageLoop::connection() const { return impl_->connection; }
int MessageLoop::randr_event_base() const { return impl_->randr_base; }
bool MessageLoop::IsOwnerThread() const { return std::this_thread::get_id() == impl_->owner; }

int MessageLoop::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(impl_->lock);
      if (impl_->quit) {
        // The request is used up here, so Run may be called again later. A Quit made by a handler
        // takes effect after the current pass has finished.
        impl_->quit = false;
        return impl_->quit_code;
      }
    }
    impl_->DispatchOnce(-1);
  }
}

bool MessageLoop::RunUntil(const std::function<bool()>& done, int32_t timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The condition is tested before the clock, so a condition that already holds wins even with a
    // time-out of 0.
    if (done && done()) return true;
    const auto now = Clock::now();
    // A quit request ends the wait but is left in place, so an outer Run still sees it.
    if (now >= end || QuitRequested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    // Slices of at most 50 ms notice a condition that another thread changed without waking the
    // loop. The lower bound of 1 avoids spinning during the last fraction of a millisecond.
    impl_->DispatchOnce(int32_t(std::max<int64_t>(1, std::min<int64_t>(left, 50))));
  }
}

void MessageLoop::RunPending() { impl_->DispatchOnce(0); }
void MessageLoop::RunUntilIdle(int max_rounds) {
  for (int i = 0; i < max_rounds; ++i) {
    impl_->DispatchOnce(0);
    std::lock_guard<std::mutex> l(impl_->lock);
    // Idle means that both queues are empty; pending timers and X events do not count. The round
    // limit ends the loop when handlers keep posting.
    if (impl_->sent.empty() && impl_->posted.empty()) return;
  }
}

void MessageLoop::DispatchSentMessages() { impl_->DispatchQueued(true); }

bool MessageLoop::QuitRequested() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->quit;
}

void MessageLoop::Quit(int code) {
  {
    std::lock_guard<std::mutex> l(impl_->lock);
    impl_->quit = true;
    impl_->quit_code = code;
  }
  // Needed when another thread calls this: the loop may be asleep in poll and would not look at
  // the flag.
  impl_->Wake();
}

bool MessageLoop::PostTask(std::function<void()> task) {
  Item item;
  item.kind = Item::kTask;
  item.task = std::move(task);
  // False once the loop is shutting down. Tasks share the posted queue with window and thread
  // messages, so all three run in the order they were posted.
  return impl_->Enqueue(std::move(item));
}

bool MessageLoop::PostThreadMessage(uint32_t id, uintptr_t wparam, intptr_t lparam) {
  Item item;
  item.kind = Item::kThread;
  item.id = id;
  item.wparam = wparam;
  item.lparam = lparam;
  return impl_->Enqueue(std::move(item));
}

void MessageLoop::SetThreadMessageHandler(
    std::function<void(uint32_t, uintptr_t, intptr_t)> handler) {
  impl_->thread_handler = std::move(handler);
}

Handle MessageLoop::Register(MessageTarget* target) {
  const Handle h = g_next_handle.fetch_add(1);
  std::lock_guard<std::mutex> l(g_registry_lock);
  Registry()[h] = Entry{impl_.get(), target};
  return h;
}

void MessageLoop::Unregister(Handle handle) {
  {
    // The registry entry goes first. SetTimer holds this lock while it adds a timer, so none can
    // appear for the handle after the clean-up below. The two locks are taken one after the other,
    // not nested.
    std::lock_guard<std::mutex> l(g_registry_lock);
    Registry().erase(handle);
  }
  std::lock_guard<std::mutex> l(impl_->lock);
  auto& t = impl_->timers;
  t.erase(
      std::remove_if(t.begin(), t.end(), [&](const Impl::Timer& x) { return x.window == handle; }),
      t.end());
}

// The map has no lock, so both calls belong on the loop's own thread, where DispatchX reads it.
void MessageLoop::WatchNative(unsigned long xid, XEventSink* sink) { impl_->natives[xid] = sink; }
void MessageLoop::UnwatchNative(unsigned long xid) { impl_->natives.erase(xid); }

void MessageLoop::LastCursorPos(int32_t* x, int32_t* y) const {
  if (x) *x = impl_->cursor_x;
  if (y) *y = impl_->cursor_y;
}

bool PostMessage(Handle window, uint32_t id, uintptr_t wparam, intptr_t lparam) {
  // Held through Enqueue, because the loop's destructor needs the same lock and so cannot finish
  // while the loop is in use here.
  std::lock_guard<std::mutex> l(g_registry_lock);
  auto it = Registry().find(window);
  if (it == Registry().end()) return false;
  Item item;
  item.window = window;
  item.id = id;
  item.wparam = wparam;
  item.lparam = lparam;
  return it->second.loop->Enqueue(std::move(item));
}

// Returns the target's answer. The result is also 0 for an unknown window, a loop that is closing
// or a time-out, so callers cannot tell these from a real 0.
intptr_t SendMessage(Handle window, uint32_t id, uintptr_t wparam, intptr_t lparam) {
  auto reply = std::make_shared<SendState>();
  {
    std::unique_lock<std::mutex> l(g_registry_lock);
    auto it = Registry().find(window);
    if (it == Registry().end()) return 0;
    // On the window's own thread the call goes straight to the target, ahead of anything queued.
    // Queueing it would leave the thread waiting for itself.
    if (it->second.loop->owner == std::this_thread::get_id()) {
      MessageTarget* target = it->second.target;
      l.unlock();
      bool handled = true;
      return target->Deliver(id, wparam, lparam, &handled);
    }
    Item item;
    item.window = window;
    item.id = id;
    item.wparam = wparam;
    item.lparam = lparam;
    item.reply = reply;
    if (!it->second.loop->Enqueue(std::move(item))) return 0;
  }
  const auto end = Clock::now() + kSendLimit;
  MessageLoop* mine = MessageLoop::Current();
  for (;;) {
    {
      std::unique_lock<std::mutex> l(reply->m);
      // Waits in short slices so that this thread can serve messages sent to it in between. Two
      // threads that send to each other would otherwise both wait until the time limit.
      if (reply->cv.wait_for(l, std::chrono::milliseconds(20), [&] { return reply->done; }))
        return reply->result;
    }
    // Giving up does not withdraw the message; the target may still receive it later.
    if (Clock::now() > end) return 0;
    if (mine) mine->DispatchSentMessages();
  }
}

bool SendNotifyMessage(Handle window, uint32_t id, uintptr_t wparam, intptr_t lparam) {
  // An unknown handle also counts as not being on this thread, and PostMessage then returns false
  // for it. For another thread's window the message joins the posted queue and nobody waits for an
  // answer.
  if (IsWindowThread(window)) {
    SendMessage(window, id, wparam, lparam);
    return true;
  }
  return PostMessage(window, id, wparam, lparam);
}

bool SetTimer(Handle window, uint32_t timer_id, uint32_t interval_ms) {
  std::lock_guard<std::mutex> reg(g_registry_lock);
  auto it = Registry().find(window);
  if (it == Registry().end()) return false;
  MessageLoop::Impl* loop = it->second.loop;
  {
    std::lock_guard<std::mutex> l(loop->lock);
    if (loop->dead) return false;
    const auto due = Clock::now() + std::chrono::milliseconds(interval_ms);
    bool found = false;
    // Setting a timer again under the same window and id restarts it with the new interval instead
    // of adding a second one.
    for (auto& t : loop->timers) {
      if (t.window == window && t.id == timer_id) {
        t.interval_ms = interval_ms;
        t.due = due;
        found = true;
      }
    }
    if (!found) loop->timers.push_back({window, timer_id, interval_ms, due});
  }
  // The loop may be asleep for longer than the new timer allows; waking it makes it work out the
  // wait again.
  loop->Wake();
  return true;
}

bool KillTimer(Handle window, uint32_t timer_id) {
  std::lock_guard<std::mutex> reg(g_registry_lock);
  auto it = Registry().find(window);
  if (it == Registry().end()) return false;
  MessageLoop::Impl* loop = it->second.loop;
  std::lock_guard<std::mutex> l(loop->lock);
  auto& t = loop->timers;
  const size_t before = t.size();
  t.erase(std::remove_if(t.begin(), t.end(),
                         [&](const auto& x) { return x.window == window && x.id == timer_id; }),
          t.end());
  // True if a timer was removed. No wake is needed, since a wait shortened for the removed timer
  // just ends early.
  return t.size() != before;
}

bool IsWindowHandle(Handle window) {
  std::lock_guard<std::mutex> l(g_registry_lock);
  // The answer can be out of date as soon as the lock is released, if another thread unregisters
  // the window.
  return Registry().count(window) != 0;
}

bool IsWindowThread(Handle window) {
  std::lock_guard<std::mutex> l(g_registry_lock);
  auto it = Registry().find(window);
  return it != Registry().end() && it->second.loop->owner == std::this_thread::get_id();
}

}  // namespace bd_ui
