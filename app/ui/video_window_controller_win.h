// The video window controller on a thread of its own, the "video window controller thread",
// with a message loop (and, when there is a display, its own X connection). Other threads'
// requests are posted to it as thread messages 1072-1078 and run there in posting order; adds
// reserve their identifier (and the window's frame sink) under the table lock before posting,
// so the identifier returned is the one stored and its frame sink can be handed out at once.
#pragma once

#include "app/ui/video_window_controller.h"
#include "platform/ui/message_loop.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>

class bd_video_window_controller_win final : public bd_video_window_controller {
 public:
  enum : uint32_t {
    k_msg_stop = 1072,
    k_msg_add = 1073,
    k_msg_remove = 1074,
    k_msg_show = 1075,
    k_msg_remove_all = 1076,
    k_msg_attach = 1077,
    k_msg_move = 1078,
  };
  static constexpr int k_stop_wait_ms = 120000;

  // Starts the thread and waits until its loop runs. make_window null: real video windows on
  // the thread's loop. Null when the thread cannot be started.
  static std::unique_ptr<bd_video_window_controller_win> start(
      const bd_ui::LoopOptions& options = {}, window_factory make_window = nullptr);
  // Stops the thread (removing every window on it) and frees the controller; when the thread
  // does not end within wait_ms it is logged and left running, and the controller is kept.
  static void shutdown(std::unique_ptr<bd_video_window_controller_win> controller,
                       int wait_ms = k_stop_wait_ms);
  // Only after the thread has ended (shutdown does this).
  ~bd_video_window_controller_win() override;

  // Posted; they return whether the message was posted (the add: the identifier, or 0).
  int add_window_auto(const bd_rect* rect) override;
  bool remove_window(int id) override;
  bool show_window(int id, bool show) override;
  bool attach_window(int id, bool attach) override;
  bool move_window(int id, const bd_rect* rect) override;
  bool remove_all_windows();

  // Waits (bounded) until the thread has handled everything posted before; false on time-out.
  bool wait_idle(int wait_ms);
  // Posts the stop message; true when the thread ended within wait_ms (then it is joined).
  bool stop(int wait_ms);

 private:
  struct record {
    int id;
    bd_rect rect;
  };
  explicit bd_video_window_controller_win(window_factory make_window);
  void run(bd_ui::LoopOptions options, std::promise<bool> ready);
  void on_message(uint32_t id, uintptr_t wparam, intptr_t lparam);
  bool post(uint32_t id, uintptr_t wparam, intptr_t lparam);

  std::mutex loop_lock_;
  bd_ui::MessageLoop* loop_ = nullptr;  // guarded by loop_lock_; set while the loop runs
  std::thread thread_;
  std::future<void> ended_;
  std::promise<void> ended_promise_;
  bool stopped_ = false;  // the thread has ended and been joined
};

// Registers the start-up hooks that start the process's controller and install it as the main
// window's, and that stop it again (before the engine and the base runtime stop).
void register_video_windows();
