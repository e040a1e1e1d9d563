// The beamdock executable: the meeting client's companion process.
#include <malloc.h>

#include "app/startup.h"
#include "app/ui/main_dlg.h"
#include "app/ui/ui_resources.h"
#include "app/ui/video_render_window.h"
#include "app/ui/video_window_controller_win.h"

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (pictures, decoder planes) come from the system on their own
  // and go straight back. Left to itself the allocator raises that bound to the size of the
  // largest such block freed (a 12-megapixel photo's), after which picture-sized blocks are
  // carved from a thread's heap, whose free top it keeps for good: tens of MB after a photo.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  register_video_windows();
  video_render_window::set_icon_setter(&bd_app::set_window_icons);
  register_main_dlg();
  return bd_app::beamdock_main(argc, argv);
}
