#pragma once
// A per-thread message loop: one poll over the thread's X connection (when a display is there)
// and an eventfd; window messages posted or sent from any thread, thread messages, tasks and
// window timers.
//
// Threads: a loop belongs to the thread that made it. Only that thread runs it, owns its X
// connection and the windows made on it, and dispatches their messages. Other threads reach a
// window only through its handle (PostMessage, SendMessage, SendNotifyMessage, SetTimer) and the
// loop through PostThreadMessage, PostTask and Quit. Handles are never reused, so a message for a
// window that is gone is dropped instead of reaching another one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _XDisplay Display;  // NOLINT: Xlib's own spelling
typedef union _XEvent XEvent;      // NOLINT

namespace bd_ui {

// A window handle: 0 is none.
using Handle = uint64_t;

// Message numbers, the ones the windows of the shell know.
namespace msg {
constexpr uint32_t kCreate = 0x0001;
constexpr uint32_t kDestroy = 0x0002;
constexpr uint32_t kMove = 0x0003;  // lparam: new x | y << 16 (screen, or the parent's client)
constexpr uint32_t kSize = 0x0005;  // lparam: client width | height << 16
constexpr uint32_t kPaint = 0x000F;
constexpr uint32_t kClose = 0x0010;
constexpr uint32_t kQuit = 0x0012;
constexpr uint32_t kEraseBackground = 0x0014;
constexpr uint32_t kShowWindow = 0x0018;  // wparam: 1 shown, 0 hidden
constexpr uint32_t kDisplayChange = 0x007E;
constexpr uint32_t kKeyDown = 0x0100;  // wparam: the X keysym
constexpr uint32_t kCommand = 0x0111;  // wparam: control id
constexpr uint32_t kTimer = 0x0113;    // wparam: timer id
constexpr uint32_t kMouseMove = 0x0200;
constexpr uint32_t kLButtonDown = 0x0201;  // lparam: client x | y << 16
constexpr uint32_t kLButtonUp = 0x0202;
constexpr uint32_t kLButtonDblClk = 0x0203;
constexpr uint32_t kUser = 0x0400;
}  // namespace msg

// Two 16-bit halves of an lparam (coordinates: signed; sizes: unsigned).
inline intptr_t MakeLParam(int32_t lo, int32_t hi) {
  return intptr_t(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16));
}
inline int32_t LoSigned(intptr_t l) { return int16_t(uint16_t(l & 0xFFFF)); }
inline int32_t HiSigned(intptr_t l) { return int16_t(uint16_t((l >> 16) & 0xFFFF)); }
inline int32_t LoUnsigned(intptr_t l) { return int32_t(l & 0xFFFF); }
inline int32_t HiUnsigned(intptr_t l) { return int32_t((l >> 16) & 0xFFFF); }

// What a handle delivers to; runs on the owning loop's thread.
class MessageTarget {
 public:
  // *handled starts true; set it false to let the default processing run.
  virtual intptr_t Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) = 0;

 protected:
  ~MessageTarget() = default;
};

// Receives the X events of one native window (loop thread).
class XEventSink {
 public:
  virtual void OnXEvent(XEvent& e) = 0;
  // The screen configuration changed (XRandR).
  virtual void OnScreenChange() {}

 protected:
  ~XEventSink() = default;
};

struct LoopOptions {
  // No X connection even when one could be opened.
  bool headless = false;
  // X display name; empty means $DISPLAY.
  std::string display;
};

class MessageLoop {
 public:
  explicit MessageLoop(const LoopOptions& options = {});
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop of the calling thread, or null.
  static MessageLoop* Current();

  bool IsHeadless() const;
  // The thread's X connection; null when headless. Shared so that buffers made on it may
  // outlive the loop.
  Display* display() const;
  std::shared_ptr<Display> connection() const;
  int randr_event_base() const;
  bool IsOwnerThread() const;

  // Owner thread: dispatches until Quit and returns its code.
  int Run();
  // Owner thread: dispatches until done() is true or timeout_ms has passed; true when done()
  // became true. done may be empty (runs for the whole time).
  bool RunUntil(const std::function<bool()>& done, int32_t timeout_ms);
  // Owner thread: dispatches what is ready now without waiting.
  void RunPending();
  // Owner thread: dispatches until nothing is queued (what those messages post included), at
  // most max_rounds turns. Timers that are not due yet do not count.
  void RunUntilIdle(int max_rounds = 100);
  bool QuitRequested() const;
  // Owner thread: answers the messages other threads sent, nothing else.
  void DispatchSentMessages();

  // Any thread.
  void Quit(int code);
  bool PostTask(std::function<void()> task);
  bool PostThreadMessage(uint32_t id, uintptr_t wparam, intptr_t lparam);
  // Thread messages go here, on the loop's thread. Set before others post.
  void SetThreadMessageHandler(std::function<void(uint32_t, uintptr_t, intptr_t)> handler);

  // Owner thread: window registration (UiWindow does this).
  Handle Register(MessageTarget* target);
  void Unregister(Handle handle);
  void WatchNative(unsigned long xid, XEventSink* sink);
  void UnwatchNative(unsigned long xid);
  // The cursor's screen position at the last mouse event the loop read.
  void LastCursorPos(int32_t* x, int32_t* y) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Any thread. False (0 for SendMessage) when the handle names no live window.
bool PostMessage(Handle window, uint32_t id, uintptr_t wparam, intptr_t lparam);
// Runs the message on the window's thread and returns its result: directly when called there,
// otherwise the caller waits (dispatching messages sent to its own loop meanwhile, so two loops
// sending to each other do not lock up).
intptr_t SendMessage(Handle window, uint32_t id, uintptr_t wparam, intptr_t lparam);
// Directly on the window's thread, else posted without waiting.
bool SendNotifyMessage(Handle window, uint32_t id, uintptr_t wparam, intptr_t lparam);
// A timer message (wparam = timer_id) every interval_ms until killed; setting an existing id
// restarts it.
bool SetTimer(Handle window, uint32_t timer_id, uint32_t interval_ms);
bool KillTimer(Handle window, uint32_t timer_id);
bool IsWindowHandle(Handle window);
// Whether the calling thread owns the window.
bool IsWindowThread(Handle window);

}  // namespace bd_ui
