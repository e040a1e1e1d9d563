#pragma once
// A window that lives on a MessageLoop: top-level (pop-up, owned, layered, topmost) or a child of
// another one, on the loop's X connection or, on a headless loop, in memory. Its messages go to
// a MessageTarget (its handler); it is also a Window the engine's renderer can draw into.
//
// Threads: the loop's thread owns the window: it makes, moves, shows, paints and destroys it.
// Invalidate, WindowRect, ClientRect, IsShown, IsVisible, the back buffers and ReadBack may be
// used from any thread; other threads reach the window's handler through its handle.

#include <cairo.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ui/message_loop.h"
#include "platform/ui/window.h"

namespace bd_ui {

struct WindowSpec {
  std::string name;        // the title (WM_NAME and _NET_WM_NAME, UTF-8)
  std::string class_name;  // WM_CLASS class; empty: "BeamDock"
  // Screen coordinates for a top-level window, the parent's client coordinates for a child.
  Rect rect;
  Handle parent = 0;               // a child window of this one
  Handle owner = 0;                // a top-level window owned by one of ours (WM_TRANSIENT_FOR)
  unsigned long owner_native = 0;  // ... or by another program's X window
  bool visible = false;
  bool layered = false;   // a 32-bit ARGB visual; content comes through UpdateLayered
  bool topmost = false;   // _NET_WM_STATE_ABOVE
  bool tool = false;      // no taskbar entry
  bool framed = false;    // a top-level window with the window manager's frame and caption
  bool no_input = false;  // pointer events pass to the windows below
};

class UiWindow final : public Window, private MessageTarget, private XEventSink {
 public:
  // Makes the window, stores it in *out and then sends it the create message; a create
  // answered with -1 destroys it again. False (and *out empty) on failure.
  static bool Create(MessageLoop* loop, const WindowSpec& spec, MessageTarget* handler,
                     std::unique_ptr<UiWindow>* out);
  // The live window of a handle, on its own thread; null otherwise.
  static UiWindow* FromHandle(Handle handle);
  ~UiWindow() override;

  Handle handle() const { return handle_; }
  MessageLoop* loop() const { return loop_; }
  Handle parent() const { return spec_.parent; }
  Handle owner() const { return spec_.owner; }
  bool IsChild() const { return spec_.parent != 0; }
  bool IsLayered() const { return spec_.layered; }
  bool IsAlive() const;
  // Sends the destroy message, then takes the window off the screen and out of the handle
  // table. Safe inside one of its own messages; the object stays until its owner frees it.
  void Destroy();

  // Screen coordinates (top-level) or the parent's client coordinates (child).
  Rect WindowRect() const;
  Rect ClientRect() const override;  // 0, 0, width, height
  bool IsShown() const;
  bool IsVisible() const override;  // shown and not fully covered
  // Shows (optionally raising it and asking for the focus) or hides the window.
  void Show(bool show, bool activate = false);
  void SetVisible(bool visible) override { Show(visible); }
  // Position and size; sends the move and size messages when they change.
  void Move(const Rect& r);
  void MoveTo(int32_t x, int32_t y);
  void Resize(int32_t width, int32_t height) override;
  void ClientToScreen(int32_t* x, int32_t* y) const;

  void SetTitle(const std::string& utf8);
  std::string Title() const;
  // Named 32-bit properties, visible to other programs as X properties of type CARDINAL.
  void SetProperty(const std::string& name, long value);
  bool GetProperty(const std::string& name, long* value) const;
  void RemoveProperty(const std::string& name);
  void SetTopmost(bool topmost);
  bool IsTopmost() const { return spec_.topmost; }
  void BringToForeground();
  // _NET_WM_ICON from a premultiplied picture.
  void SetIcon(const Image& icon);
  void SetOwnerNative(unsigned long xid);

  // Any thread: one paint message follows (requests coalesce).
  void Invalidate() override;
  // Inside the paint message: a cairo context over the whole client area (its previous content
  // is not kept); EndPaint shows it.
  cairo_t* BeginPaint();
  void EndPaint();
  // A layered window's content: moves the window to (x, y), sizes it to the picture and shows
  // the premultiplied picture (opaque on a server without a compositor).
  bool UpdateLayered(const Image& content, int32_t x, int32_t y);
  bool ReadBack(Image* out) override;
  bool Pump(int32_t timeout_ms) override;
  std::unique_ptr<BackBuffer> CreateBackBuffer(int32_t width, int32_t height) override;
  bool IsHeadless() const override { return display_ == nullptr; }
  Display* NativeDisplay() const override { return display_; }
  unsigned long NativeWindow() const override { return xid_; }

  // Headless only: what a left button press at client (x, y) would send (tests); the cursor's
  // screen position is taken from the window's position.
  void SimulateMouse(uint32_t message, int32_t x, int32_t y);

 private:
  UiWindow(MessageLoop* loop, const WindowSpec& spec, MessageTarget* handler);
  bool CreateNative();
  intptr_t Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) override;
  void OnXEvent(XEvent& e) override;
  void OnScreenChange() override;
  void SetGeometry(const Rect& r, bool from_server);
  void PutImage(const Image& img);
  void WriteState();
  unsigned long Intern(const char* name) const;
  void Present(const uint8_t* data, int32_t stride, int32_t w, int32_t h, int32_t x, int32_t y);
  friend class HeadlessBackBuffer;

  MessageLoop* loop_;
  WindowSpec spec_;
  MessageTarget* handler_;
  Handle handle_ = 0;
  Display* display_ = nullptr;
  unsigned long xid_ = 0;
  void* visual_ = nullptr;  // Visual*
  int depth_ = 0;
  bool shm_ = false;
  bool destroyed_ = false;
  bool in_paint_ = false;
  bool focus_on_map_ = false;  // shown with activation before the server mapped it
  cairo_surface_t* paint_surface_ = nullptr;
  cairo_t* paint_cr_ = nullptr;
  std::atomic<bool> paint_posted_{false};
  std::atomic<bool> obscured_{false};
  std::map<std::string, long> properties_;  // owner thread
  Image layered_;                           // owner thread: the last layered content
  // Double-click detection.
  uint64_t last_press_ms_ = 0;
  int32_t last_press_x_ = 0, last_press_y_ = 0;

  mutable std::mutex lock_;
  Rect rect_;            // guarded by lock_
  bool shown_ = false;   // guarded by lock_
  bool mapped_ = false;  // guarded by lock_
  std::string title_;    // guarded by lock_
  Image screen_;         // guarded by lock_: headless windows' pixels
};

}  // namespace bd_ui
