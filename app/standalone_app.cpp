#include "app/standalone_app.h"

#include "app/app_log.h"

namespace bd_app {

standalone_app::standalone_app(maker make) : make_(std::move(make)) {}

standalone_app::~standalone_app() { take_down(); }

bool standalone_app::bring_up(if_main_window* window) {
  if (object_ || !window) return object_ != nullptr;
  object_ = make_ ? make_(window) : create_beamdock_object(make_air_servers(), window);
  if (!object_) {
    bd_log("standalone: no application object");
    return false;
  }
  if (!object_->create(nullptr)) {
    bd_log("standalone: the application object was not created");
    object_->release();
    object_ = nullptr;
    return false;
  }
  // Shown even when the start failed: the user then has a window to close.
  const bool started = object_->start(0);
  const bool shown = object_->show(1);
  bd_log("standalone: start %d, show %d", started ? 1 : 0, shown ? 1 : 0);
  return started;
}

void standalone_app::take_down() {
  if (!object_) return;
  // Id 0 stands for every video window: hidden and detached first, then removed.
  for (int32_t kind : {3, 4}) {
    bd_render_window_record r{};
    r.operation = kind;
    object_->operate_render_window(&r, sizeof r);
  }
  object_->stop();
  object_->destroy();
  object_->release();
  object_ = nullptr;
  bd_log("standalone: application object gone");
}

}  // namespace bd_app
