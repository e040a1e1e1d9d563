// The video windows that the meeting client asks for, as the main window reaches them: the
// main window's operations 20 to 25 forward here once a controller is installed (the headless
// main window keeps its own bookkeeping otherwise).
#pragma once

#include "app/main_window.h"

class if_video_window_control {
 public:
  // Any thread. The identifier of the new window (reserved at once), or 0.
  virtual int add_window_auto(const bd_rect* rect) = 0;
  virtual bool remove_window(int id) = 0;           // 0: every window
  virtual bool show_window(int id, bool show) = 0;  // 0: every attached window
  virtual bool attach_window(int id, bool attach) = 0;
  virtual bool move_window(int id, const bd_rect* rect) = 0;
  // The window's frame sink or null; valid from the add until the window is removed.
  virtual Morvia::IVideoInput* get_window_render(int id) = 0;
  virtual void set_topmost(bool topmost) = 0;

 protected:
  ~if_video_window_control() = default;
};

// Installs the controller that the main window forwards to (null: none). At start-up and at
// exit, while no other thread calls the main window's video-window operations.
void set_video_window_control(if_video_window_control* control);
if_video_window_control* video_window_control();

// How the process's controller starts and stops: registered by the windows library before
// start-up; start-up starts it after the engine and stops it before the engine (nothing
// registered: no controller).
struct video_window_hooks {
  void (*start)() = nullptr;
  void (*stop)() = nullptr;
};
void set_video_window_hooks(video_window_hooks hooks);
void start_video_windows();
void stop_video_windows();
