// The beamdock executable: the meeting client's companion process.
#include "app/startup.h"
#include "app/ui/main_dlg.h"
#include "app/ui/ui_resources.h"
#include "app/ui/video_render_window.h"
#include "app/ui/video_window_controller_win.h"

int main(int argc, char** argv) {
  register_video_windows();
  video_render_window::set_icon_setter(&bd_app::set_window_icons);
  register_main_dlg();
  return bd_app::beamdock_main(argc, argv);
}
