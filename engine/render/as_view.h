#pragma once
// The AS view: a child window that keeps its own copy of a received shared screen, applies the
// changed rectangles of each data block to it and draws it through a render object with the
// shared cursor, sizing small shared screens with a hysteresis rule (CVideoSharePresent).
//
// The capture/viewer library that remote control and annotation need does not exist here: the
// view runs with a null viewer, so control mode 2 answers 0x80000001 and nothing is annotated.
//
// Threads: CreateASView runs on the parent window's thread, which then owns the view's window
// and handles its messages; data blocks and cursor shapes come from the upstream's thread. The
// object lock (re-entrant: Lock/Unlock hold it across calls) serialises every operation, the
// window's message handlers and drawing. The last Release should come on the window's thread;
// from elsewhere the window is closed through a sent message.

#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/render/render_types.h"
#include "platform/ui/message_loop.h"

namespace Morvia {

inline constexpr WdNIID IID_IASView = {
    0x54D8D5C5, 0x4BDC, 0x4CE5, {0x8A, 0x5F, 0x17, 0x38, 0xAC, 0xD9, 0xE7, 0xA6}};
inline constexpr WdNIID IID_IASViewExtension = {
    0x97167946, 0x0784, 0x4761, {0xA1, 0xC0, 0x9B, 0xDF, 0xD4, 0x89, 0xF5, 0xF1}};
inline constexpr WdNIID IID_IASControl = {
    0x7829122D, 0x2897, 0x4CB8, {0xAD, 0x7F, 0x61, 0x5F, 0xB6, 0x3F, 0xEE, 0xA5}};
inline constexpr WdNIID IID_IASViewWin = {
    0x671A4A4A, 0x890A, 0x4B29, {0xAB, 0xE6, 0x80, 0x5D, 0xEF, 0x49, 0x2B, 0xEF}};
inline constexpr WdNIID IID_IASSnapshot = {
    0x1A911F12, 0x1609, 0x4C38, {0x80, 0x93, 0x22, 0xE3, 0x68, 0xB5, 0xB1, 0x8F}};

// AS data formats of IASInput::SetPicture.
enum : uint32_t {
  kASFormatI420 = 1,
  kASFormatRgb32 = 2,
  kASFormatRgb32BottomUp = 3,
  kASFormatI444 = 6,
};

// IASInput operations 3 and 4 are OnCursor and OnData: SetPicture's identity is the data block's
// sequence number, rect the visible rectangle, changed/changed_flag the changed rectangles
// (relative to the visible rectangle) and their count.
struct IASView : IASInput {
  virtual int32_t SetLayer(uint32_t key, const RenderLayer* layer) = 0;
  virtual int32_t RemoveLayer(uint32_t key) = 0;
  virtual int32_t GetLayer(uint32_t key, RenderLayer* out) = 0;  // 1 when unknown
  virtual int32_t Clear() = 0;
  virtual int32_t Lock() = 0;
  virtual int32_t Unlock() = 0;
  virtual int32_t Redraw() = 0;
  virtual int32_t SetBackgroundColor(const uint32_t* colour) = 0;  // byte 0 red .. byte 2 blue
  virtual int32_t GetBackgroundColor(uint32_t* out) = 0;
  virtual int32_t Move(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  // Raw modes 0 to 3 for pictures smaller and larger than the view (3: the presentation rule).
  virtual int32_t SetScaleMode(int32_t small_mode, int32_t large_mode) = 0;
  virtual int32_t GetScaleMode(int32_t* small_mode, int32_t* large_mode) = 0;
  virtual int32_t GetPictureSize(int32_t* width, int32_t* height) = 0;
  virtual int32_t SetScrollOffset(int32_t x, int32_t y) = 0;
  virtual int32_t GetScrollOffset(int32_t* x, int32_t* y) = 0;
  virtual int32_t SetFollowCursor(int32_t flag) = 0;
  virtual int32_t SetNoSmoothing(int32_t flag) = 0;
};

struct IASViewExtension : IWdNUnknown {
  // 0: no input, window disabled; 1: input for the view; 2: remote control (needs a viewer).
  virtual int32_t SetControlMode(int32_t mode) = 0;
  virtual int32_t GetControlMode(int32_t* out) = 0;
};

// What remote control reports, three values at a time.
struct IASControlObserver {
  virtual void OnControlEvent(uint32_t a, uint32_t b, uint32_t c) = 0;

 protected:
  ~IASControlObserver() = default;
};

struct IASControl : IWdNUnknown {
  virtual int32_t SetControlObserver(IASControlObserver* observer) = 0;
  virtual int32_t SendControlCommand(uint32_t a, uint32_t b) = 0;
  virtual int32_t SetControlParameter(uint32_t value) = 0;
};

struct IASViewWin : IWdNUnknown {
  virtual int32_t Recreate() = 0;
  virtual int32_t SetFocus() = 0;
  virtual int32_t SetRenderMethod(int32_t method) = 0;  // 0 software, 1 GL
  virtual int32_t GetRenderMethod(int32_t* out) = 0;
};

struct IASSnapshot : IWdNUnknown {
  // 0 with the screen copy (crop, alpha 255; the cursor drawn over it when asked and a shape is
  // known); 1 and an empty image without a copy; 0x80000001 when it cannot be converted.
  virtual int32_t TakeSnapshot(int32_t with_cursor, bd_ui::Image* out) = 0;
};

// The size rule of scale mode 4: small pictures shown at the screen's size, or half of it while
// they stay small, switching with hysteresis so that a picture that shrinks for a moment does
// not make the view jump.
class CVideoSharePresent {
 public:
  // dst enters as the viewport and leaves as where the picture goes.
  void Layout(const RSize& picture, const RSize& viewport, const RSize& screen, uint32_t now_ms,
              RRect* dst);
  bool full() const { return full_; }

 private:
  bool full_ = true;
  uint32_t last_change_ms_ = 0;
};

// parent is a bd_ui::Handle of a window on the calling thread. 0x80000003 for a null out;
// 0x80000002 without memory; 0x80000001 when the parent is no window of this thread or the view
// window cannot be made. *out receives the IASView.
int32_t CreateASView(bd_ui::Handle parent, uint32_t value, IWdNUnknown** out);

// The view's own window (tests read back what it drew); null for anything but an AS view.
bd_ui::Window* ASViewWindowForTest(IWdNUnknown* view);

}  // namespace Morvia
