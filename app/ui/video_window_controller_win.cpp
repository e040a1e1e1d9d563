/*
 * Runs the window table on a thread of its own with a message loop. Public calls post a message
 * and return, and on_message() then performs the base class's version on the loop's thread. An add
 * reserves its identifier on the caller's thread first, so the identifier is usable before the
 * window exists. loop_lock_ guards loop_, which is null before the loop starts and after it ends;
 * posting fails then. start() returns once the loop can take messages, and shutdown() ends the
 * thread and frees the controller.
 */
#include "app/ui/video_window_controller_win.h"

#include "app/app_log.h"
#include "app/ui/video_window.h"
#include "common/platform/util/thread_hooks.h"

#include <pthread.h>

#include <chrono>

// The default factory reads loop_ when it is called, not here, since the thread and its loop do
// not exist yet.
bd_video_window_controller_win::bd_video_window_controller_win(window_factory make_window)
    : bd_video_window_controller(make_window ? std::move(make_window) : window_factory([this] {
        std::lock_guard<std::mutex> hold(loop_lock_);
        return std::unique_ptr<if_video_window>(std::make_unique<bd_video_window>(loop_));
      })) {}

std::unique_ptr<bd_video_window_controller_win> bd_video_window_controller_win::start(
    const bd_ui::LoopOptions& options, window_factory make_window) {
  std::unique_ptr<bd_video_window_controller_win> c(
      new bd_video_window_controller_win(std::move(make_window)));
  // Taken before the thread starts, because stop() waits on it.
  c->ended_ = c->ended_promise_.get_future();
  std::promise<bool> ready;
  std::future<bool> up = ready.get_future();
  try {
    c->thread_ =
        std::thread(&bd_video_window_controller_win::run, c.get(), options, std::move(ready));
  } catch (const std::system_error&) {
    bd_log("video window controller thread not started");
    // No thread will ever fulfil ended_, so the destructor must not try to stop one and wait.
    c->stopped_ = true;
    return nullptr;
  }
  // Without this wait, an add made right after start() could find loop_ still null and fail.
  up.wait();
  return c;
}

void bd_video_window_controller_win::run(bd_ui::LoopOptions options, std::promise<bool> ready) {
  wdn::run_thread_start_hook();
  pthread_setname_np(pthread_self(), "video win ctl");
  {
    // Lives on this thread's stack, so loop_ has to be cleared before the block ends.
    bd_ui::MessageLoop loop(options);
    loop.SetThreadMessageHandler(
        [this](uint32_t id, uintptr_t wparam, intptr_t lparam) { on_message(id, wparam, lparam); });
    {
      std::lock_guard<std::mutex> hold(loop_lock_);
      loop_ = &loop;
    }
    bd_log("video window controller thread runs (%s)", loop.IsHeadless() ? "headless" : "X");
    ready.set_value(true);
    loop.Run();
    // Every window goes with the loop's connection.
    bd_video_window_controller::remove_all();
    // Posters hold the same lock while they use loop_, so none can be inside the loop when it is
    // destroyed.
    std::lock_guard<std::mutex> hold(loop_lock_);
    loop_ = nullptr;
  }
  bd_log("video window controller thread ends");
  // The last use of the controller's members on this thread; once stop() sees it, the controller
  // may be freed after the join.
  ended_promise_.set_value();
}

// On false nothing was queued, and a record passed in wparam still belongs to the caller.
bool bd_video_window_controller_win::post(uint32_t id, uintptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> hold(loop_lock_);
  return loop_ && loop_->PostThreadMessage(id, wparam, lparam);
}

// The calls name the base class on purpose: a plain virtual call would come back to this class and
// post the same message again.
void bd_video_window_controller_win::on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) {
  switch (id) {
    case k_msg_stop:
      bd_ui::MessageLoop::Current()->Quit(0);
      break;
    case k_msg_add: {
      // Takes over the record from add_window_auto() and frees it on every path. If a queued
      // remove_all has already taken the reservation, add_window() makes a new entry under the
      // same identifier.
      std::unique_ptr<record> r(reinterpret_cast<record*>(wparam));
      int given = r->id;
      if (!bd_video_window_controller::add_window(&given, &r->rect) || given != r->id)
        bd_log("video window %d not added", r->id);
      break;
    }
    case k_msg_remove:
      bd_video_window_controller::remove_window(static_cast<int>(wparam));
      break;
    case k_msg_show:
      bd_video_window_controller::show_window(static_cast<int>(wparam), lparam != 0);
      break;
    case k_msg_remove_all:
      bd_video_window_controller::remove_all();
      break;
    case k_msg_attach:
      bd_video_window_controller::attach_window(static_cast<int>(wparam), lparam != 0);
      break;
    case k_msg_move: {
      std::unique_ptr<record> r(reinterpret_cast<record*>(wparam));
      bd_video_window_controller::move_window(r->id, &r->rect);
      break;
    }
    default:
      break;
  }
}

// The identifier comes back before the window is made. Later calls with it rely on the loop
// handling messages in the order they were posted.
int bd_video_window_controller_win::add_window_auto(const bd_rect* rect) {
  if (!rect) return 0;
  const int id = reserve(rect);
  if (!id) return 0;
  bd_log("controller add win: %d, %d, %d, %d, %d", id, rect->left, rect->top, rect->width,
         rect->height);
  auto* r = new record{id, *rect};
  if (!post(k_msg_add, reinterpret_cast<uintptr_t>(r), 0)) {
    delete r;
    // Without this the table would keep an entry that never gets a window.
    drop_reservation(id);
    return 0;
  }
  return id;
}

bool bd_video_window_controller_win::remove_window(int id) {
  // True means queued, not removed. The cast through uint32_t avoids sign extension, so -1 travels
  // as 0xffffffff and turns back into -1. An identifier of 0 passes through and removes every
  // window.
  return post(k_msg_remove, static_cast<uintptr_t>(static_cast<uint32_t>(id)), 0);
}

bool bd_video_window_controller_win::show_window(int id, bool show) {
  return post(k_msg_show, static_cast<uintptr_t>(static_cast<uint32_t>(id)), show ? 1 : 0);
}

bool bd_video_window_controller_win::attach_window(int id, bool attach) {
  return post(k_msg_attach, static_cast<uintptr_t>(static_cast<uint32_t>(id)), attach ? 1 : 0);
}

bool bd_video_window_controller_win::move_window(int id, const bd_rect* rect) {
  if (!rect) return false;
  auto* r = new record{id, *rect};
  if (!post(k_msg_move, reinterpret_cast<uintptr_t>(r), 0)) {
    delete r;
    return false;
  }
  return true;
}

bool bd_video_window_controller_win::remove_all_windows() { return post(k_msg_remove_all, 0, 0); }

bool bd_video_window_controller_win::wait_idle(int wait_ms) {
  // Shared with the task, which may run after this call has timed out and returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  {
    std::lock_guard<std::mutex> hold(loop_lock_);
    if (!loop_ || !loop_->PostTask([done] { done->set_value(); })) return false;
  }
  // Waits with loop_lock_ free, since the loop's thread needs that lock to finish.
  return f.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
}

bool bd_video_window_controller_win::stop(int wait_ms) {
  if (stopped_) return true;
  // If the post is refused while the loop still exists, it is told to quit directly. If loop_ is
  // null, the thread is already past its loop.
  if (!post(k_msg_stop, 0, 0)) {
    std::lock_guard<std::mutex> hold(loop_lock_);
    if (loop_) loop_->Quit(0);
  }
  if (ended_.wait_for(std::chrono::milliseconds(wait_ms)) != std::future_status::ready) {
    bd_log("video window controller thread did not end in %d ms: left running", wait_ms);
    // After a timeout the thread still uses this object, so a caller that gets false must keep it
    // alive.
    if (thread_.joinable()) thread_.detach();
    return false;
  }
  if (thread_.joinable()) thread_.join();
  stopped_ = true;
  return true;
}

void bd_video_window_controller_win::shutdown(
    std::unique_ptr<bd_video_window_controller_win> controller, int wait_ms) {
  if (!controller) return;
  if (!controller->stop(wait_ms)) {
    // The thread may still use the controller: it stays for the rest of the process.
    (void)controller.release();
  }
}

bd_video_window_controller_win::~bd_video_window_controller_win() {
  // shutdown() keeps a controller whose thread did not end; anything else must have stopped.
  if (!stopped_ && !stop(k_stop_wait_ms))
    bd_log("video window controller freed while its thread runs");
}

namespace {

std::unique_ptr<bd_video_window_controller_win> g_controller;

void start_controller() {
  // A second start keeps the running controller.
  if (g_controller) return;
  g_controller = bd_video_window_controller_win::start();
  set_video_window_control(g_controller.get());
}

void stop_controller() {
  // Withdrawn before the controller is shut down, so that later lookups do not get a pointer to a
  // freed object.
  set_video_window_control(nullptr);
  bd_video_window_controller_win::shutdown(std::move(g_controller));
}

}  // namespace

// Only installs the two hooks; no thread starts until the start hook is called.
void register_video_windows() { set_video_window_hooks({&start_controller, &stop_controller}); }
