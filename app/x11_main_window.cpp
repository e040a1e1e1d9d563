/*
 * Puts a real X11 window under the headless window's bookkeeping and lets the engine's video
 * renderer draw into it. The window and its renderer are made together on the first
 * create_main_window, and run_loop then pumps that window until it is closed. Requests to show or
 * close are stored in atomics and followed by an invalidate, which wakes the loop to apply them.
 */
#include "app/x11_main_window.h"

#include "app/app_log.h"

#include "engine/core/morvia.h"
#include "engine/render/video_renderer.h"

#include <chrono>
#include <thread>

// Thread support comes first because Xlib needs it set up before its other calls. The window
// itself waits for create_main_window.
std::unique_ptr<x11_main_window> x11_main_window::make() {
  if (!bd_ui::InitXThreads() || !bd_ui::DisplayAvailable()) return nullptr;
  return std::unique_ptr<x11_main_window>(new x11_main_window());
}

// The frame count is read while renderer_unknown_ still holds the renderer, and stays 0 without
// one. renderer_ only borrows, so it is cleared before that reference goes.
x11_main_window::~x11_main_window() {
  Morvia::ComPtr<Morvia::IVideoStatistics> stats;
  uint32_t frames = 0;
  if (renderer_unknown_ &&
      Morvia::QueryAs(renderer_unknown_.Get(), Morvia::IID_IVideoStatistics, stats) == 0)
    stats->GetFrameCount(&frames);
  bd_log("main window renderer took %u frames", frames);
  renderer_ = nullptr;
  renderer_win_.Reset();
  renderer_unknown_.Reset();
  window_.reset();
}

uint64_t x11_main_window::create_main_window() {
  if (!window_) {
    bd_ui::WindowOptions o;
    o.width = 1280;
    o.height = 720;
    o.title = "air render";
    o.visible = false;
    // A window now and then fails to come up on the first try; a second one is asked for.
    for (int attempt = 0; attempt < 3 && !window_; ++attempt) {
      window_ = bd_ui::Window::Create(o, this);
      // A headless window counts as a failed attempt too.
      if (window_ && window_->IsHeadless()) window_.reset();
      if (!window_) {
        bd_log("main window not made (X errors %d, last %d)", bd_ui::XErrorCount(),
               bd_ui::LastXErrorCode());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // After three failures, each followed by a 100 ms sleep, the base class is not called.
    if (!window_) return 0;
    Morvia::RegisterVideoRenderer();
    Morvia::GContent* content = Morvia::GetContent(0);
    // A failure here is not fatal: the window stays and get_main_render returns null.
    if (content && content->CreateVideoRenderer(window_.get(), renderer_unknown_.Receive()) == 0) {
      Morvia::ComPtr<Morvia::IVideoRenderer> r;
      if (Morvia::QueryAs(renderer_unknown_.Get(), Morvia::IID_IVideoRenderer, r) == 0)
        renderer_ = r.Get();  // kept alive by renderer_unknown_
      Morvia::QueryAs(renderer_unknown_.Get(), Morvia::IID_IVideoRendererWin, renderer_win_);
      if (renderer_win_) renderer_win_->SetDeliveryMode(Morvia::kDeliverOnPaint);
      if (renderer_) renderer_->SetScaleMode(Morvia::kScaleFit);
    }
    bd_log("main window on the display, renderer %d", renderer_ ? 1 : 0);
  }
  return headless_main_window::create_main_window();
}

Morvia::IVideoInput* x11_main_window::get_main_render() { return renderer_; }

bool x11_main_window::show_ui_window(int which, bool show) {
  const bool ok = headless_main_window::show_ui_window(which, show);
  if (ok && which == k_ui_main_window) {
    // The loop swaps this back to -1, so only the latest request counts: show then hide between
    // two turns just hides.
    wanted_visible_.store(show ? 1 : 0);
    if (window_) window_->Invalidate();  // wakes the loop
  }
  return ok;
}

void x11_main_window::post_close() {
  // Stored before the wake-up so that the woken loop sees it.
  closing_.store(true);
  headless_main_window::post_close();
  if (window_) window_->Invalidate();
}

int x11_main_window::run_loop() {
  if (!window_) return headless_main_window::run_loop();
  while (!closing_.load()) {
    const int visible = wanted_visible_.exchange(-1);
    if (visible >= 0) window_->SetVisible(visible == 1);
    if (!window_->Pump(100)) break;
  }
  bd_log("main window closed");
  return 0;
}

// The window gets its event receiver before the renderer exists, so the handlers must accept null.
void x11_main_window::OnPaint() {
  if (renderer_) renderer_->DrawPending();
}

void x11_main_window::OnSize(int32_t, int32_t) {
  if (renderer_win_) renderer_win_->OnSize();
}

void x11_main_window::OnRecreate() {
  if (renderer_win_) renderer_win_->Recreate();
}
