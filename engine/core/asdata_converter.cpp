/*
 * Merges a stream of pictures and cursor shapes into video frames. SetPicture and SetCursor check
 * their input, store it in a form of their own under lock_ and then go through DeliverNewFrame,
 * which copies the picture, draws the cursor into the copy, lets the observer narrow the visible
 * part, keeps the frame and delivers it. The stored picture never has a cursor in it, so either
 * half can change without the other being sent again. The kept frame also serves repeats of an
 * unchanged picture, so every path that changes the stored state has to drop or replace it.
 */
#include "engine/core/asdata_converter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/core/engine_iids.h"

namespace Morvia {
namespace {

// Where a cursor's edge lies: its position less its scaled hot spot. Both come from outside
// and may be anything, so the sum is taken wide and kept within 32 bits.
int32_t CursorEdge(int32_t position, int32_t hot, float scale) {
  // Limited while still a float, so that the cast to int64_t stays in range. With position 100,
  // hot spot 8 and scale 2 the edge is 100 - 16 = 84.
  const float offset = std::clamp(float(hot) * scale, -4e9f, 4e9f);
  return int32_t(std::clamp<int64_t>(int64_t(position) - int64_t(offset), INT32_MIN, INT32_MAX));
}

// The two records differ only in the repeat flag, which tells the receiver that the same frame was
// delivered before.
constexpr DeliveryRecord kNewPicture{30.0f, kDeliverResamplerOnly};
constexpr DeliveryRecord kSamePicture{30.0f, kDeliverResamplerOnly | kDeliverRepeat};

// The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
bool Bit(const uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Bytes a stored picture of this format takes.
uint64_t StoredSize(uint32_t code, uint64_t w, uint64_t h) {
  // The size after conversion, not the size received: the 32-bit formats are stored as 24-bit
  // rows, while I420 is kept as it is.
  return code == kFrameI420 ? w * h * 3 / 2
                            : uint64_t(CVideoProcess::Rgb24RowBytes(int64_t(w))) * h;
}

}  // namespace

bool ASCursorUsable(const ASCursorRecord* c, const ASSize* display) {
  if (!c || !display) return false;
  if (c->bits_per_pixel != 32 && c->bits_per_pixel != 1) return false;
  // Zero sizes would divide by zero in placement; shapes are small, anything larger is refused.
  if (c->width <= 0 || c->height <= 0 || c->width > CASData2VideoFrameConverter::kMaxCursorSide ||
      c->height > CASData2VideoFrameConverter::kMaxCursorSide || display->width <= 0 ||
      display->height <= 0) {
    return false;
  }
  // One-bit rows round up to whole bytes: 33 pixels need 5.
  const int64_t row_need = c->bits_per_pixel == 32 ? int64_t(c->width) * 4 : (c->width + 7) / 8;
  // The shape is copied whole: each plane must hold stride x height bytes (the last row only
  // as far as it is read).
  const int64_t need = int64_t(c->stride) * (c->height - 1) + row_need;
  // Comparing stride with row_need also rejects zero and negative strides. plane0 is the AND mask,
  // which only one-bit shapes have, so it is not required for 32-bit ones.
  return c->stride >= row_need && c->plane1 && c->plane1_length >= need &&
         (c->bits_per_pixel != 1 || (c->plane0 && c->plane0_length >= need));
}

// Repeats the usability check because it can be called on its own. The output rows are packed
// without padding, so the drawing code can use width * 4 as its stride.
int32_t ConvertASCursor(const ASCursorRecord* c, const ASSize* display, CHeapMem* out_mem) {
  if (!ASCursorUsable(c, display)) return kErrInvalidArg;
  if (!out_mem->Reserve(size_t(c->width) * size_t(c->height) * 4)) return kErrOutOfMemory;
  uint8_t* out = out_mem->Data();
  for (int32_t y = 0; y < c->height; ++y) {
    uint8_t* d = out + size_t(y) * c->width * 4;
    if (c->bits_per_pixel == 32) {
      std::memcpy(d, c->plane1 + int64_t(y) * c->stride, size_t(c->width) * 4);
      continue;
    }
    const uint8_t* and_row = c->plane0 + int64_t(y) * c->stride;
    const uint8_t* xor_row = c->plane1 + int64_t(y) * c->stride;
    for (int32_t x = 0; x < c->width; ++x, d += 4) {
      // AND and XOR bits give four cases: 0,0 is opaque black; 0,1 opaque white; 1,0 transparent;
      // 1,1, which would invert the screen, becomes opaque black, since a pixel with alpha can't
      // express inversion.
      bool m = Bit(and_row, x), s = Bit(xor_row, x);
      uint8_t v = (s && !m) ? 255 : 0;
      d[0] = d[1] = d[2] = v;
      d[3] = (!s && m) ? 0 : 255;
    }
  }
  return kOk;
}

int32_t CASData2VideoFrameConverter::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    // Each cast selects the base whose virtual table the caller will use; with several interface
    // bases their addresses differ. Unknown ids and null arguments are left to the base class.
    if (*iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IASInputGuard) return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

void CASData2VideoFrameConverter::DropLastFrame() {
  // The member is cleared before the release, so code run by the release can't find the old
  // pointer. Outside the destructor, callers hold lock_.
  if (IVideoFrame* f = last_frame_) {
    last_frame_ = nullptr;
    f->Release();
  }
}

// Drops only the kept frame. Picture and cursor stay, but the next SetPicture can't take the
// repeat path and builds a frame anew.
void CASData2VideoFrameConverter::OnLock() {
  CAutoLock lock(lock_);
  DropLastFrame();
}

// Forgets the whole stream. A cursor that arrives after this is stored without a delivery until a
// picture comes.
void CASData2VideoFrameConverter::OnUnlock() {
  CAutoLock lock(lock_);
  DropLastFrame();
  // Zero does not mark "none" here: the repeat path also needs last_frame_, and the cursor check
  // needs cursor_stored_, so a sender may use identity 0.
  data_identity_ = 0;
  cursor_identity_ = 0;
  cursor_stored_ = false;
  picture_.Free();
  cursor_.Free();
  blend_.Free();
}

int32_t CASData2VideoFrameConverter::SetCursor(uint32_t identity, const ASCursorRecord* c,
                                               const ASSize* display, const ASPoint* position,
                                               uint32_t time) {
  if (!position || !ASCursorUsable(c, display)) return kErrInvalidArg;
  CAutoLock lock(lock_);
  const size_t bytes = size_t(c->width) * size_t(c->height) * 4;
  // A cursor that neither changed nor moved costs no new frame. The pixels themselves are not
  // compared: the identity stands for the shape, so new pixels need a new identity.
  if (cursor_stored_ && identity == cursor_identity_ && cursor_.Size() == bytes &&
      display->width == cursor_display_.width && display->height == cursor_display_.height &&
      position->x == cursor_position_.x && position->y == cursor_position_.y) {
    return kOk;
  }
  const int32_t converted = ConvertASCursor(c, display, &cursor_);
  if (converted != kOk) return converted;
  cursor_identity_ = identity;
  cursor_stored_ = true;
  // The plane pointers in this copy still point at the caller's memory. Later code may use only
  // its width and height; the pixels come from cursor_.
  cursor_record_ = *c;
  cursor_display_ = *display;
  cursor_position_ = *position;
  // Scale from shape pixels to screen units, needed because the hot spot is given in shape pixels.
  // A 32 wide shape shown 64 wide has scale 2, so hot spot 8 moves the edge by 16.
  float sx = float(display->width) / float(c->width);
  float sy = float(display->height) / float(c->height);
  cursor_rect_[0] = CursorEdge(position->x, c->hot_x, sx);
  cursor_rect_[1] = CursorEdge(position->y, c->hot_y, sy);
  cursor_rect_[2] = display->width;
  cursor_rect_[3] = display->height;
  if (!picture_.Data()) return kOk;  // no picture yet: nothing to draw on
  // Dropped before building, so that a failed build doesn't leave a frame with the old cursor to
  // be repeated.
  DropLastFrame();
  return DeliverNewFrame(time) == kOk ? kOk : kErrFail;
}

int32_t CASData2VideoFrameConverter::SetPicture(uint32_t identity, const uint8_t* data,
                                                uint32_t length, const VideoFormat* format,
                                                const VideoRect* rect, const VideoRect* changed,
                                                uint32_t changed_flag, const ASSize* screen,
                                                uint32_t time) {
  // The changed rectangle has to be present when flagged, but its contents are not used: the
  // picture is always taken whole.
  if (!data || length == 0 || (changed_flag && !changed) || !format || !rect || !screen) {
    return kErrInvalidArg;
  }
  const uint64_t w = format->width, h = format->height;
  // The sums are taken in 64 bits, as left + width could wrap in 32 and pass the test. The screen
  // size must be positive because placement divides by it.
  if (w == 0 || h == 0 || rect->width == 0 || rect->height == 0 ||
      uint64_t(rect->left) + rect->width > w || uint64_t(rect->top) + rect->height > h ||
      screen->width <= 0 || screen->height <= 0) {
    return kErrInvalidArg;
  }
  uint64_t need = 0;
  if (format->code == kFrameI420) {
    // Chroma planes are half as wide and high, so both sizes must be even.
    if ((w | h) & 1) return kErrInvalidArg;
    need = w * h * 3 / 2;
  } else if (format->code >= 2 && format->code <= 5) {
    need = 4 * w * h;
  } else {
    return kErrInvalidArg;
  }
  // The received length is checked against the source layout, the limit against the stored one,
  // which has to fit the 32-bit lengths that frames use.
  if (length < need || StoredSize(format->code, w, h) > 0x7fffffffu) return kErrInvalidArg;

  CAutoLock lock(lock_);
  // A repeat sends the kept frame again, cursor included, and ignores the new format, rectangle
  // and screen size. Cursor changes need no check here, as SetCursor has already replaced the
  // frame.
  if (identity == data_identity_ && !changed_flag && last_frame_) {
    // Held: an input unlocked from inside the delivery drops last_frame_.
    auto same = ComPtr<IVideoFrame>::Share(last_frame_);
    CVideoOutput::Deliver(same.Get(), time, &kSamePicture);
    return kOk;
  }
  DropLastFrame();
  const uint64_t stored = StoredSize(format->code, w, h);
  if (!picture_.Reserve(size_t(stored))) return kErrOutOfMemory;
  if (format->code == kFrameI420) {
    std::memcpy(picture_.Data(), data, size_t(stored));
  } else {
    const int64_t row = CVideoProcess::Rgb24RowBytes(int64_t(w));
    // Codes 3 and 5 have the bottom row first, codes 4 and 5 another channel order. For code 5 at
    // 640x360 reading starts at byte 359 * 2560 = 919040 with stride -2560, so the stored rows run
    // from the top down.
    const bool bottom_up = format->code == 3 || format->code == 5;
    const bool swap = format->code >= 4;
    const uint8_t* src = bottom_up ? data + (h - 1) * w * 4 : data;
    const int32_t src_stride = bottom_up ? -int32_t(w * 4) : int32_t(w * 4);
    if (swap) {
      CVideoProcess::Pack32To24Swap(src, src_stride, picture_.Data(), int32_t(row), int32_t(w),
                                    int32_t(h));
    } else {
      CVideoProcess::Pack32To24(src, src_stride, picture_.Data(), int32_t(row), int32_t(w),
                                int32_t(h));
    }
  }
  // Recorded only once the pixels are stored, so a failed allocation doesn't leave the new
  // identity or geometry behind.
  data_identity_ = identity;
  picture_format_ = *format;
  visible_ = *rect;
  screen_ = *screen;
  return DeliverNewFrame(time) == kOk ? kOk : kErrFail;
}

// Runs with lock_ held by SetPicture or SetCursor. It fails only if no frame could be built; the
// result of the delivery itself is not passed on.
int32_t CASData2VideoFrameConverter::DeliverNewFrame(uint32_t time) {
  IVideoFrame* frame = BuildFrame();
  if (!frame) return kErrFail;
  Place(frame);
  // Kept before it goes out, and held for the delivery: a picture or cursor handed in from
  // inside the delivery replaces it as the last frame.
  DropLastFrame();
  // Takes over the reference that BuildFrame returned. The one in held is extra and ends with this
  // call.
  last_frame_ = frame;
  auto held = ComPtr<IVideoFrame>::Share(frame);
  CVideoOutput::Deliver(frame, time, &kNewPicture);
  return kOk;
}

// Returns a frame with one reference for the caller, or null without an allocator or memory. The
// pixels are copied so that drawing the cursor doesn't mark picture_, which the next cursor
// position needs unspoiled.
IVideoFrame* CASData2VideoFrameConverter::BuildFrame() {
  IVideoFrame* frame = nullptr;
  if (!allocator_ || allocator_->AllocFrame(uint32_t(picture_.Size()), &frame) != kOk) {
    return nullptr;
  }
  uint8_t* data = nullptr;
  frame->GetDataPointer(&data);
  std::memcpy(data, picture_.Data(), picture_.Size());
  frame->SetDataLength(uint32_t(picture_.Size()));
  const bool i420 = picture_format_.code == kFrameI420;
  if (cursor_stored_) {
    if (i420) {
      DrawCursorI420(data);
    } else {
      DrawCursorRgb24(data);
    }
  }
  // Codes 2 to 5 all leave as 24-bit RGB, since SetPicture has already evened out their row and
  // channel order. Colour bits are passed on for I420 only.
  VideoFormat fmt{i420 ? kFrameI420 : kFrameRgb24, picture_format_.width, picture_format_.height,
                  i420 ? picture_format_.colour & kColourBits : 0u};
  frame->SetFormat(&fmt);
  frame->SetRect(&visible_);
  frame->SetFlags(0);
  return frame;
}

namespace {
// The cursor's rectangle in picture coordinates and its clipped visible part.
struct CursorPlacement {
  int64_t left, top, width, height;  // in the picture
  int64_t x0, y0, x1, y1;            // clipped
};

// Maps screen units to picture pixels. With a 1920 wide screen, a visible part 960 wide at left 10
// and a cursor at 84 shown 64 wide, kx is 0.5, left is 42 + 10 = 52 and the width 32. Clipping is
// against the whole picture; a cursor outside it gives x1 <= x0 or y1 <= y0, which the callers
// test.
CursorPlacement PlaceCursor(const int32_t cursor_rect[4], const int32_t display_w,
                            const int32_t display_h, const VideoRect& visible, const ASSize& screen,
                            uint32_t pic_w, uint32_t pic_h) {
  float kx = float(visible.width) / float(screen.width);
  float ky = float(visible.height) / float(screen.height);
  CursorPlacement p;
  p.left = int64_t(float(cursor_rect[0]) * kx) + visible.left;
  p.top = int64_t(float(cursor_rect[1]) * ky) + visible.top;
  p.width = int64_t(kx * float(display_w));
  p.height = int64_t(ky * float(display_h));
  p.x0 = std::max<int64_t>(p.left, 0);
  p.y0 = std::max<int64_t>(p.top, 0);
  p.x1 = std::min<int64_t>(p.left + p.width, pic_w);
  p.y1 = std::min<int64_t>(p.top + p.height, pic_h);
  return p;
}
}  // namespace

void CASData2VideoFrameConverter::DrawCursorI420(uint8_t* frame_data) {
  const int32_t cw = cursor_record_.width, ch = cursor_record_.height;
  CursorPlacement p = PlaceCursor(cursor_rect_, cursor_display_.width, cursor_display_.height,
                                  visible_, screen_, picture_format_.width, picture_format_.height);
  if (p.width != cw || p.height != ch) return;  // drawn only unscaled
  int64_t vw = p.x1 - p.x0, vh = p.y1 - p.y0;
  // Catches negative sizes too, from a cursor wholly outside the picture. Below two pixels there
  // is no full chroma sample to draw.
  if (vw < 2 || vh < 2) return;
  vw &= ~int64_t(1);
  vh &= ~int64_t(1);
  // Position, size and source offset are all made even, so that luma and chroma stay aligned. A 32
  // wide cursor at left -5 has 27 visible columns: 26 are drawn at 0, starting from shape column
  // 4.
  const int64_t px = p.x0 & ~int64_t(1), py = p.y0 & ~int64_t(1);
  const int64_t ox = (p.x0 - p.left) & ~int64_t(1), oy = (p.y0 - p.top) & ~int64_t(1);
  const size_t luma = size_t(vw * vh), chroma = size_t(vw / 2 * (vh / 2));
  // One buffer holds three parts: twice the luma size for a_y, then U, then V. A 26x32 area takes
  // 1664 + 208 + 208 = 2080 bytes. If it can't be had, the frame goes out without a cursor.
  if (!blend_.Reserve(2 * luma + 2 * chroma)) return;
  uint8_t* a_y = blend_.Data();
  uint8_t* u = a_y + 2 * luma;
  uint8_t* v = u + chroma;
  const uint8_t* src = cursor_.Data() + (oy * cw + ox) * 4;
  // The cursor takes the picture's range.
  if (!SetColourRange(!(picture_format_.colour & kColourFullRange))) return;
  if (!Convert5ToB00(src, cw * 4, int32_t(vw), int32_t(vh), a_y, int32_t(vw), u, v,
                     int32_t(vw / 2))) {
    return;
  }
  const uint32_t W = picture_format_.width, H = picture_format_.height;
  PlaneSet target;
  target.plane[0] = frame_data;
  // The planes lie one after another without padding: at 640x360 U starts at 230400 and V at
  // 288000.
  target.plane[1] = frame_data + size_t(W) * H;
  target.plane[2] = target.plane[1] + size_t(W / 2) * (H / 2);
  target.stride[0] = int32_t(W);
  target.stride[1] = int32_t(W / 2);
  BlendB00On500(a_y, u, v, int32_t(vw), int32_t(vw / 2), int32_t(vw), int32_t(vh), int32_t(px),
                int32_t(py), int32_t(px + vw), int32_t(py + vh), target, int32_t(W), int32_t(H));
}

void CASData2VideoFrameConverter::DrawCursorRgb24(uint8_t* frame_data) {
  const int32_t cw = cursor_record_.width, ch = cursor_record_.height;
  CursorPlacement p = PlaceCursor(cursor_rect_, cursor_display_.width, cursor_display_.height,
                                  visible_, screen_, picture_format_.width, picture_format_.height);
  // As in the I420 case, a cursor that would need scaling is left out.
  if (p.width != cw || p.height != ch) return;
  if (p.x1 <= p.x0 || p.y1 <= p.y0) return;
  // No rounding to even here, as RGB has no shared chroma: at left -5 the drawing starts from
  // shape column 5 and covers all 27 visible columns.
  const uint8_t* src = cursor_.Data() + ((p.y0 - p.top) * cw + (p.x0 - p.left)) * 4;
  AlphaBlend32On24(src, cw * 4, int32_t(p.x1 - p.x0), int32_t(p.y1 - p.y0), frame_data,
                   int32_t(picture_format_.width), int32_t(p.x0), int32_t(p.y0));
}

void CASData2VideoFrameConverter::Place(IVideoFrame* frame) {
  // Without an observer the frame keeps the visible rectangle set by BuildFrame.
  if (!observer_) return;
  VideoRect current;
  frame->GetRect(&current);
  ASSize size{int32_t(current.width), int32_t(current.height)};
  ASPoint pos;
  VideoRect cursor_rect;
  const ASPoint* pos_arg = nullptr;
  const VideoRect* rect_arg = nullptr;
  if (cursor_stored_) {
    float kx = float(visible_.width) / float(screen_.width);
    float ky = float(visible_.height) / float(screen_.height);
    // Relative to the visible part: unlike in PlaceCursor, visible_.left and top are not added.
    pos = ASPoint{int32_t(float(cursor_position_.x) * kx), int32_t(float(cursor_position_.y) * ky)};
    cursor_rect =
        VideoRect{uint32_t(int32_t(float(cursor_rect_[0]) * kx)),
                  uint32_t(int32_t(float(cursor_rect_[1]) * ky)),
                  uint32_t(float(cursor_rect_[2]) * kx), uint32_t(float(cursor_rect_[3]) * ky)};
    pos_arg = &pos;
    rect_arg = &cursor_rect;
  }
  VideoRect placed;
  // Any answer but 0 leaves the rectangle as it was.
  if (observer_->Place(&size, pos_arg, rect_arg, &placed) != 0) return;
  // The answer is relative to the current rectangle. Its offsets are rounded down to even to suit
  // the chroma planes: a placed left of 7 in a part starting at 10 gives 6 + 10 = 16.
  VideoRect r{(placed.left & ~1u) + current.left, (placed.top & ~1u) + current.top, placed.width,
              placed.height};
  frame->SetRect(&r);
}

CASData2VideoFrameConverter::~CASData2VideoFrameConverter() {
  data_identity_ = 0;
  cursor_identity_ = 0;
  CVideoProcess::ReleaseVpp();
  picture_.Free();
  cursor_.Free();
  blend_.Free();
  // The kept frame came from the allocator, so it is released before the allocator reference is
  // given up.
  DropLastFrame();
  CVideoOutput::Disconnect();
  allocator_.Reset();
}

int32_t CreateASData2VideoFrameConverter(IASPlacementObserver* observer,
                                         IVideoFrameAllocator* allocator, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  auto* c = new (std::nothrow) CASData2VideoFrameConverter();
  if (!c) return kErrOutOfMemory;
  // A temporary reference for the length of this function. QueryInterface adds the caller's own;
  // if it fails, the release below destroys the object.
  c->CWdNUnknown::AddRef();
  if (!allocator) {
    c->CWdNUnknown::Release();
    return kErrFail;
  }
  c->allocator_.Set(allocator);
  // Kept as a plain pointer without a reference, so the observer has to outlive the converter.
  c->observer_ = observer;
  int32_t r = c->QueryInterface(&IID_IWdNUnknown, reinterpret_cast<void**>(out));
  c->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
