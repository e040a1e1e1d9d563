// The application object when no meeting client runs the process: the main window makes,
// starts and shows it when the window is created, and takes it down when the window goes.
#pragma once

#include "app/beamdock_object.h"
#include "app/main_window.h"

#include <functional>

namespace bd_app {

class standalone_app {
 public:
  // Makes the object for a window, holding one reference; null when it cannot.
  using maker = std::function<if_beamdock*(if_main_window*)>;

  // Without a maker: the real object on the real servers.
  explicit standalone_app(maker make = nullptr);
  ~standalone_app();
  standalone_app(const standalone_app&) = delete;
  standalone_app& operator=(const standalone_app&) = delete;

  // create (no sink), start (flags 0) and show (1), in that order; the window's thread. False
  // when the object could not be made or created, or did not start.
  bool bring_up(if_main_window* window);
  // Hides and detaches every video window, removes them, then stops and destroys the object;
  // nothing when it is not up. The thread that brought it up.
  void take_down();
  bool up() const { return object_ != nullptr; }

 private:
  maker make_;
  if_beamdock* object_ = nullptr;
};

}  // namespace bd_app
