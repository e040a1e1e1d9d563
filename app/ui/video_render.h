// Frame sinks: what the media player's video sink or an engine tee delivers decoded pictures to.
// A frame sink hands each picture to an engine renderer that draws into a render window, tells
// its owner when the picture size changes and answers the engine's size query.
//
// Threads: Deliver and the size query run on whatever thread delivers (the engine source's or a
// tee's); forget_picture_size on the thread that ends the session; create, release,
// draw_background and the window notices on the window's thread. The renderer draws under its
// own lock, so a thread that must not wait for a drawing (the servers' worker) never calls it. The renderer pointers are guarded by
// `renderer_lock_` (shared by deliveries and paints, exclusive for create and release), so a
// release waits for a delivery in flight. The last reported size is guarded by `size_lock_`.
//
// Lifetime: AddRef and Release count nothing for the object's life (its owner, the main window or
// a video window, keeps it), but they do track who still holds it: the sink must be detached from
// every tee and from the player before it goes, and debug builds abort when one still holds it.
#pragma once

#include "engine/core/morvia.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace bd_ui {
class Window;
}
namespace Morvia {
struct IVideoRenderer;
struct IVideoRendererWin;
}  // namespace Morvia

// Told by a frame sink when a new picture size arrives; may change the values it is given.
class video_render_sink {
 public:
  virtual int on_video_size(int* width, int* height) = 0;

 protected:
  ~video_render_sink() = default;
};

// Notices of a render window to whoever draws into it (window thread).
class video_render_window_sink {
 public:
  virtual bool on_paint() = 0;                      // draw the current picture
  virtual void on_size(int width, int height) = 0;  // the client area changed
  virtual void on_display_change() = 0;             // the screen configuration changed

 protected:
  ~video_render_window_sink() = default;
};

class video_render : public Morvia::IVideoInput,
                     public Morvia::IVideoInputQuery,
                     public video_render_window_sink {
 public:
  explicit video_render(video_render_sink* owner = nullptr) : owner_(owner) {}
  virtual ~video_render();
  video_render(const video_render&) = delete;
  video_render& operator=(const video_render&) = delete;

  // Makes the engine renderer on the window (a bd_ui::Window that outlives it); false for a null
  // window or when no renderer or no renderer window interface comes back.
  bool create(bd_ui::Window* window);
  // Drops the renderer; frames delivered afterwards are dropped. Always true.
  bool release();
  // Makes the sink forget its picture size (the last render user left): the next picture is
  // reported to the owner whatever its size. Takes no lock of the renderer.
  void forget_picture_size();
  // Makes the renderer forget its held picture (and one delivered since) and draws the
  // background alone into the window (window thread).
  void draw_background();
  // Makes the renderer's drawing object anew (window thread), so that no buffer of the drawing
  // surface still holds a picture of the session that ended.
  void renew_surface();
  bool has_renderer();
  // Pictures the renderer has taken (its statistics); 0 without a renderer.
  uint32_t frames_taken();

  // IVideoInput face.
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;
  // The renderer's answer, or 0 without a renderer.
  int32_t Deliver(Morvia::IVideoFrame* frame, uint32_t time_ms,
                  const Morvia::DeliveryRecord* extra) override;
  // IVideoInputQuery face: -1, -1 unless the renderer answers a size of its own.
  int32_t QueryLimits(Morvia::LimitPair* out) override;

  // video_render_window_sink face.
  bool on_paint() override;
  void on_size(int width, int height) override;
  void on_display_change() override;

  // Tees and players that hold this sink now (AddRef minus Release).
  int holders() const { return holders_.load(); }
  // The last size told to the owner.
  void last_size(int* width, int* height);

 private:
  video_render_sink* const owner_;
  std::shared_mutex renderer_lock_;
  Morvia::IWdNUnknown* renderer_unknown_ = nullptr;    // one reference
  Morvia::IVideoRenderer* renderer_ = nullptr;         // borrowed from renderer_unknown_
  Morvia::IVideoRendererWin* renderer_win_ = nullptr;  // one reference
  std::mutex size_lock_;
  int width_ = 0;
  int height_ = 0;
  std::atomic<int> holders_{0};
};

// The main window's frame sink ("air render").
class main_video_render final : public video_render {
 public:
  using video_render::video_render;
  ~main_video_render() override;
};
