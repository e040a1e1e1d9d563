// The video window controller: a table of the extra video windows that the meeting client asks
// for, keyed by a random identifier, each with its own frame sink and render window.
//
// Threads: the windows belong to the controller's thread (bd_video_window_controller_win runs
// one; the base class runs everything on its caller's thread, for tests). `lock_` guards the
// table: every walk and lookup takes it, on whatever thread. Window operations run outside the
// lock: only the controller's thread creates, touches and deletes windows, so a pointer read
// under the lock stays valid on that thread until that thread removes the entry. The frame sink
// of an entry lives from the reservation until the entry is removed.
#pragma once

#include "app/video_window_control.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class video_render;

// One video window (controller thread, except set_topmost and get_render: any thread).
class if_video_window {
 public:
  virtual ~if_video_window() = default;
  // Creates the hidden render window; true.
  virtual bool create_window(const bd_rect* rect, bool topmost) = 0;
  // Gives the frame sink its renderer on the render window; returns the frame sink.
  virtual video_render* create_render() = 0;
  virtual bool release_render() = 0;
  // The frame sink, there from construction (so that it can be handed out at once).
  virtual video_render* get_render() = 0;
  // Adds the frame sink to the player's outputs (or removes it); the player's answer.
  virtual bool attach_render(bool attach) = 0;
  virtual bool is_attached() = 0;
  virtual bool move_to(const bd_rect* rect) = 0;
  // Any thread: the render window goes to the top of its band later, on its own thread.
  virtual void set_topmost(bool topmost) = 0;
  // false hides; true shows and raises. False without a window.
  virtual bool show_video(bool show) = 0;
  virtual bool destroy_window() = 0;
};

class bd_video_window_controller : public if_video_window_control {
 public:
  using window_factory = std::function<std::unique_ptr<if_video_window>()>;
  explicit bd_video_window_controller(window_factory make_window);
  virtual ~bd_video_window_controller();
  bd_video_window_controller(const bd_video_window_controller&) = delete;
  bd_video_window_controller& operator=(const bd_video_window_controller&) = delete;

  // Controller thread: creates the window of a reserved identifier, or a new entry under *id
  // (moved to the next free identifier on a clash). False when no frame sink comes back.
  bool add_window(int* id, const bd_rect* rect);
  // This variant reserves and adds on the caller's thread.
  int add_window_auto(const bd_rect* rect) override;
  bool remove_window(int id) override;
  bool show_window(int id, bool show) override;
  bool attach_window(int id, bool attach) override;
  bool move_window(int id, const bd_rect* rect) override;
  Morvia::IVideoInput* get_window_render(int id) override;
  void set_topmost(bool topmost) override;
  bool remove_all();

  size_t size();
  bool contains(int id);
  bool rect_of(int id, bd_rect* out);

 protected:
  // Any thread: a fresh random identifier entered in the table with a new window object; 0 when
  // no window object can be made.
  int reserve(const bd_rect* rect);
  // Any thread: takes back a reservation whose window was never created.
  void drop_reservation(int id);

 private:
  struct entry {
    std::unique_ptr<if_video_window> window;
    bd_rect rect;
    bool created = false;
  };
  if_video_window* find(int id);  // with lock_ held
  static void tear_down(int id, entry& e);

  const window_factory make_window_;
  std::atomic<bool> topmost_{false};
  std::mutex lock_;
  std::map<int, entry> table_;  // guarded by lock_
};
