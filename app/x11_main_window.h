// The main window on a display: an X11 window of the window layer that shows the main frame
// sink through the engine's video renderer. It keeps the headless window's bookkeeping; the
// window itself is touched only on the thread that created it (its main loop), other threads
// leave requests that the loop applies.
#pragma once

#include "app/headless_main_window.h"

#include "engine/core/wdn_unknown.h"
#include "platform/ui/window.h"

#include <atomic>
#include <memory>

namespace Morvia {
struct IVideoRenderer;
struct IVideoRendererWin;
}  // namespace Morvia

class x11_main_window : public headless_main_window, private bd_ui::WindowEvents {
 public:
  // Null when no X display can be reached.
  static std::unique_ptr<x11_main_window> make();
  // On the thread that will run the loop; it also destroys the window.
  ~x11_main_window() override;

  uint64_t create_main_window() override;
  Morvia::IVideoInput* get_main_render() override;
  bool show_ui_window(int which, bool show) override;
  void post_close() override;
  int run_loop() override;
  bool is_window() override { return window_ != nullptr && headless_main_window::is_window(); }

 private:
  x11_main_window() = default;
  void OnPaint() override;
  void OnSize(int32_t w, int32_t h) override;
  void OnRecreate() override;
  void OnClose() override { post_close(); }

  std::unique_ptr<bd_ui::Window> window_;
  Morvia::ComPtr<Morvia::IWdNUnknown> renderer_unknown_;
  Morvia::IVideoRenderer* renderer_ = nullptr;
  Morvia::ComPtr<Morvia::IVideoRendererWin> renderer_win_;
  std::atomic<int> wanted_visible_{-1};  // -1 nothing asked, else 0 or 1
  std::atomic<bool> closing_{false};
};
