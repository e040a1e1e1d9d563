/*
 * Passes decoded pictures from the delivering threads to an engine renderer bound to a window, and
 * turns window notices into calls on that renderer. create swaps the renderer pointers in under
 * the exclusive lock and release swaps them out; without a renderer, deliveries return 0 and
 * paints report false. Deliver first compares the picture's size with the stored one and tells the
 * owner of a change, then hands the frame on. Size reports and paints also need render_started()
 * to be set; handing frames on does not.
 */
#include "app/ui/video_render.h"

#include "app/app_log.h"
#include "app/render_state.h"
#include "engine/render/video_renderer.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A sink that a tee or the player still holds would be delivered to after it is gone.
void check_unheld(const video_render* sink, int holders) {
  // A negative count, from more Release than AddRef calls, is reported like a positive one.
  if (holders == 0) return;
  bd_log("frame sink %p destroyed while %d holders keep it", static_cast<const void*>(sink),
         holders);
#ifndef NDEBUG
  std::fprintf(stderr, "frame sink %p destroyed while %d holders keep it\n",
               static_cast<const void*>(sink), holders);
  std::abort();
#endif
}

}  // namespace

// The check comes before release(), so a debug build aborts with the renderer still attached for
// inspection.
video_render::~video_render() {
  check_unheld(this, holders_.load());
  release();
}

main_video_render::~main_video_render() = default;

// The new renderer is set up outside the lock and swapped in at the end, so deliveries reach the
// previous one until then. The early failures leave the previous renderer in place.
bool video_render::create(bd_ui::Window* window) {
  if (!window) return false;
  Morvia::GContent* content = Morvia::GetContent(0);
  Morvia::IWdNUnknown* unknown = nullptr;
  if (!content || content->CreateVideoRenderer(window, &unknown) != 0 || !unknown) return false;
  Morvia::IVideoRenderer* renderer = nullptr;
  if (unknown->QueryInterface(&Morvia::IID_IVideoRenderer, reinterpret_cast<void**>(&renderer)) !=
          0 ||
      !renderer) {
    unknown->Release();
    return false;
  }
  renderer->Release();                 // kept alive by `unknown`
  const uint32_t black = 0xFF000000u;  // red, green, blue 0, alpha 255
  renderer->SetBackgroundColor(&black);
  renderer->SetScaleMode(Morvia::kScaleFit);
  Morvia::IVideoRendererWin* win = nullptr;
  unknown->QueryInterface(&Morvia::IID_IVideoRendererWin, reinterpret_cast<void**>(&win));
  bd_log("create render: %p, %p", static_cast<void*>(renderer), static_cast<void*>(win));
  Morvia::IWdNUnknown* old_unknown = nullptr;
  Morvia::IVideoRendererWin* old_win = nullptr;
  {
    std::unique_lock<std::shared_mutex> hold(renderer_lock_);
    old_unknown = renderer_unknown_;
    old_win = renderer_win_;
    renderer_unknown_ = unknown;
    renderer_ = renderer;
    renderer_win_ = win;
  }
  // The exclusive lock has waited out every call on the old renderer, so its references can go
  // here, with the lock already free.
  if (old_win) old_win->Release();
  if (old_unknown) old_unknown->Release();
  return win != nullptr;
}

// renderer_ is only cleared because it borrows the reference in renderer_unknown_. A second call
// finds null pointers and does nothing.
bool video_render::release() {
  Morvia::IWdNUnknown* unknown = nullptr;
  Morvia::IVideoRendererWin* win = nullptr;
  {
    std::unique_lock<std::shared_mutex> hold(renderer_lock_);
    unknown = renderer_unknown_;
    win = renderer_win_;
    renderer_unknown_ = nullptr;
    renderer_ = nullptr;
    renderer_win_ = nullptr;
  }
  if (win) win->Release();
  if (unknown) unknown->Release();
  return true;
}

void video_render::forget_picture_size() {
  // The next session's first picture sizes its window, whatever size the last one had.
  std::lock_guard<std::mutex> hold(size_lock_);
  width_ = 0;
  height_ = 0;
}

// Unlike on_paint this does not ask render_started(), so it still draws once rendering has been
// switched off.
void video_render::draw_background() {
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  if (!renderer_) return;
  // The ended session's picture, and one delivered since, go.
  renderer_->Clear();
  renderer_->DrawPending();
}

void video_render::renew_surface() {
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  if (renderer_win_) renderer_win_->Recreate();
}

uint32_t video_render::frames_taken() {
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  if (!renderer_unknown_) return 0;
  Morvia::IVideoStatistics* stats = nullptr;
  uint32_t frames = 0;
  if (renderer_unknown_->QueryInterface(&Morvia::IID_IVideoStatistics,
                                        reinterpret_cast<void**>(&stats)) == 0 &&
      stats) {
    stats->GetFrameCount(&frames);
    stats->Release();
  }
  return frames;
}

bool video_render::has_renderer() {
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  return renderer_ != nullptr;
}

// Each face needs its own cast, because the two bases sit at different addresses in the object.
// Every success adds a holder that the caller must give back with Release.
int32_t video_render::QueryInterface(const Morvia::WdNIID* iid, void** out) {
  if (!out) return Morvia::kErrNullOut;
  *out = nullptr;
  if (!iid) return Morvia::kErrInvalidArg;
  if (*iid == Morvia::IID_IWdNUnknown || *iid == Morvia::IID_IVideoInput) {
    *out = static_cast<Morvia::IVideoInput*>(this);
  } else if (*iid == Morvia::IID_IVideoInputQuery) {
    *out = static_cast<Morvia::IVideoInputQuery*>(this);
  } else {
    return Morvia::kErrNoInterface;
  }
  AddRef();
  return Morvia::kOk;
}

int32_t video_render::AddRef() {
  holders_.fetch_add(1);
  return 1;
}

int32_t video_render::Release() {
  holders_.fetch_sub(1);
  return 1;
}

int32_t video_render::Deliver(Morvia::IVideoFrame* frame, uint32_t time_ms,
                              const Morvia::DeliveryRecord* extra) {
  Morvia::VideoFormat format;
  Morvia::VideoRect rect;
  if (frame && frame->GetFormat(&format) == 0 && frame->GetRect(&rect) == 0) {
    int w = static_cast<int>(rect.width), h = static_cast<int>(rect.height);
    // One zero side discards the whole rectangle: 1280x0 in a 1280x720 format is measured as
    // 1280x720.
    if (w == 0 || h == 0) {
      w = static_cast<int>(format.width);
      h = static_cast<int>(format.height);
    }
    std::lock_guard<std::mutex> hold(size_lock_);
    // A size that arrives while not rendering is not stored, so it still counts as new later. The
    // owner is called with size_lock_ held and must not call last_size or forget_picture_size on
    // this sink.
    if ((w != width_ || h != height_) && render_started().load()) {
      width_ = w;
      height_ = h;
      // The owner changes copies. If its answer were stored, 720 raised to 870 would make each
      // following 720 picture look new.
      int told_w = w, told_h = h;
      if (owner_) owner_->on_video_size(&told_w, &told_h);
      bd_log("receive video frame: %d, %d, %d, %d, %p", w, h, told_w, told_h,
             static_cast<void*>(renderer_));
    }
  }
  // size_lock_ is free again here, so the two locks are not nested. A null frame skips the size
  // check but is still passed on.
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  return renderer_ ? renderer_->Deliver(frame, time_ms, extra) : 0;
}

int32_t video_render::QueryLimits(Morvia::LimitPair* out) {
  if (!out) return Morvia::kErrNullOut;
  out->first = 0xFFFFFFFFu;  // -1
  out->second = 0xFFFFFFFFu;
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  if (!renderer_) return 0;
  Morvia::IVideoInputQuery* query = nullptr;
  if (renderer_->QueryInterface(&Morvia::IID_IVideoInputQuery, reinterpret_cast<void**>(&query)) ==
          0 &&
      query) {
    Morvia::LimitPair pair;
    if (query->QueryLimits(&pair) == 0) {
      // Each zero side is replaced separately: 0 and 1080 become 0xFFFFFFFF and 1080.
      out->first = pair.first ? pair.first : 0xFFFFFFFFu;
      out->second = pair.second ? pair.second : 0xFFFFFFFFu;
    }
    query->Release();
  }
  return 0;
}

bool video_render::on_paint() {
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  if (!renderer_ || !render_started().load()) return false;
  renderer_->DrawPending();
  return true;
}

void video_render::on_size(int, int) {
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  if (renderer_win_) renderer_win_->OnSize();
}

void video_render::on_display_change() {
  std::shared_lock<std::shared_mutex> hold(renderer_lock_);
  if (renderer_win_) renderer_win_->Recreate();
}

// Either pointer may be null. Both values are 0 before the first report and after
// forget_picture_size.
void video_render::last_size(int* width, int* height) {
  std::lock_guard<std::mutex> hold(size_lock_);
  if (width) *width = width_;
  if (height) *height = height_;
}
