/*
 * Turns video frames into keyed or doubled ones and passes the others on as they are. The first
 * node converts a frame to upright planar RGB cropped to its visible part, has the CVideoProcess
 * library key it over an optional replacement picture and sends the result on as I420. It does so
 * once SetKey or SetBackground has succeeded. Its lock_ guards that state and last_, the latest
 * frame, from which SampleKeyColour reads. The second node doubles I420 frames when the delivery
 * record asks for it. In both, a failed conversion means that the original frame is delivered.
 */
#include "engine/nodes/background_nodes.h"

#include <cmath>
#include <cstring>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/nodes/node_frames.h"

namespace Morvia {
namespace {

// Library code a frame format is converted from; 0 when the extractor leaves it alone.
uint32_t SourceCode(uint32_t format) {
  // Formats that share a code differ in layout, which ToRgb settles: 2 differs from 1 in how
  // I420Planes is asked for the planes, and 6 and 8 differ from 5 and 7 in row order.
  switch (format) {
    case 1:
    case 2:
      return kVppI420;
    case 3:
      return kVppYuy2;
    case 4:
      return kVppUyvy;
    case 5:
    case 6:
      return kVppBgr24;
    case 7:
    case 8:
      return kVppRgb24;
    case 10:
      return kVppBgrx32;
    case 11:
      return kVppNv12;
    case 12:
      return kVppNv21;
    default:
      return 0;
  }
}

// Rounds up to a multiple of 16: 1080 becomes 1088, and 1088 stays.
int32_t Align16(int32_t v) { return (v + 15) & ~15; }

PlaneSet OffsetRgb(const PlaneSet& p, int32_t stride, int32_t x, int32_t y) {
  PlaneSet o = p;
  for (int i = 0; i < 3; ++i) o.plane[i] += int64_t(y) * stride + x;
  return o;
}

}  // namespace

// Clearing the picture makes a second Drop do nothing, and an empty picture may be dropped too.
// The error paths below count on both.
void CVideoBackgroundExtractor::RgbPicture::Drop() {
  if (buffer) buffer->ReleaseBuffer();
  *this = RgbPicture{};
}

// ---- CVideoBackgroundExtractor ----

int32_t CVideoBackgroundExtractor::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoBackgroundExtractor) {
      return WdNGetInterface(static_cast<IVideoBackgroundExtractor*>(this), out);
    }
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

CVideoBackgroundExtractor::~CVideoBackgroundExtractor() {
  CVideoProcess::Uninit();  // the library lets go of the replacement's planes first
  background_.Drop();
  reference_.Drop();
  if (last_) last_->Release();
}

// One pool buffer holds the three planes one after the other: for 32x16 they start at 0, 512 and
// 1024. Visible and stored size start out equal, and callers narrow width and height afterwards.
// On failure *out is untouched.
bool CVideoBackgroundExtractor::NewRgb(int32_t width, int32_t height, RgbPicture* out) {
  const size_t plane = size_t(width) * height;
  CSimpleBuffer* b = pool_->GetBuffer(plane * 3);
  if (!b) return false;
  out->buffer = b;
  for (int i = 0; i < 3; ++i) out->planes.plane[i] = b->Data() + plane * i;
  out->planes.stride[0] = out->planes.stride[1] = out->planes.stride[2] = width;
  out->stride = width;
  out->rows = height;
  out->width = width;
  out->height = height;
  return true;
}

// On success the caller owns one buffer reference and must Drop it; on failure nothing is handed
// out. Call it with lock_ held, since flip_ is scratch space shared between calls.
bool CVideoBackgroundExtractor::ToRgb(IVideoFrame* frame, RgbPicture* out) {
  FrameView f;
  if (!ReadFrame(frame, &f)) return false;
  const uint32_t code = SourceCode(f.format.code);
  if (!code || !FrameUsable(f)) return false;
  const int32_t w = int32_t(f.format.width), h = int32_t(f.format.height);
  VideoRect v = f.rect;
  if (v.width == 0 || v.height == 0) v = VideoRect{0, 0, uint32_t(w), uint32_t(h)};
  // The converters take even sizes and 4:2:x chroma even origins.
  v.width = (v.width - (v.left & 1)) & ~1u;
  v.height = (v.height - (v.top & 1)) & ~1u;
  // The origin moves after the sizes, which need its old parity. Left 3 and width 21 cover 3 to
  // 24; they become left 4 and width 20, which ends at 24 as well.
  v.left = (v.left + 1) & ~1u;
  v.top = (v.top + 1) & ~1u;
  const int32_t x = int32_t(v.left), y = int32_t(v.top);
  const int32_t vw = int32_t(v.width), vh = int32_t(v.height);
  if (vw < 16 || vh < 16) return false;
  PlaneSet src;
  switch (f.format.code) {
    case 1:
    case 2:
      src = OffsetPlanes(I420Planes(f.data, w, h, f.format.code == 2), x, y);
      break;
    case 3:
    case 4:
      src.plane[0] = f.data + int64_t(y) * 2 * w + int64_t(x) * 2;
      src.stride[0] = 2 * w;
      break;
    case 5:
    case 6:
    case 7:
    case 8: {
      const int64_t row = CVideoProcess::Rgb24RowBytes(w);
      src.stride[0] = int32_t(row);
      if (f.format.code == 6 || f.format.code == 8) {  // stored bottom row first
        // Copies just the visible rows, in top-down order. With h 480 and y 10, row 0 comes from
        // stored row 469. The copy already begins at the visible top, so only x is added to it
        // afterwards.
        if (!flip_.Reserve(size_t(row) * vh)) return false;
        for (int32_t r = 0; r < vh; ++r) {
          std::memcpy(flip_.Data() + int64_t(r) * row, f.data + int64_t(h - 1 - (y + r)) * row,
                      size_t(row));
        }
        src.plane[0] = flip_.Data() + int64_t(x) * 3;
      } else {
        src.plane[0] = f.data + int64_t(y) * row + int64_t(x) * 3;
      }
      break;
    }
    case 10:
      src.plane[0] = f.data + (int64_t(y) * w + x) * 4;
      src.stride[0] = 4 * w;
      break;
    default:  // 11 and 12: luma, then interleaved chroma at the same stride
      src.plane[0] = f.data + int64_t(y) * w + x;
      // Chroma has half the rows but the same bytes per row, because each U and V pair serves two
      // pixels. The even x is therefore a byte offset that lands on the start of a pair.
      src.plane[1] = f.data + int64_t(w) * h + int64_t(y / 2) * w + x;
      src.stride[0] = src.stride[1] = w;
      break;
  }
  RgbPicture rgb;
  if (!NewRgb(Align16(vw), Align16(vh), &rgb)) return false;
  // Stride and rows keep the 16-aligned size while width and height shrink to the visible part;
  // the rotation offsets are worked out from the difference.
  rgb.width = vw;
  rgb.height = vh;
  if (!Convert(code, src, kVppPlanarRgb, rgb.planes, vw, vh)) {
    rgb.Drop();
    return false;
  }
  const int angle = RotationOf(f.flags);
  if (angle == 0) {
    *out = rgb;
    return true;
  }
  // Rotation works on whole 16-aligned pictures; the turned visible part is picked out.
  const bool quarter = angle != 180;
  RgbPicture turned;
  const int32_t tw = quarter ? rgb.rows : rgb.stride, th = quarter ? rgb.stride : rgb.rows;
  if (!NewRgb(tw, th, &turned) ||
      !RotatePlanarRgb(angle, rgb.planes, rgb.stride, rgb.rows, turned.planes, tw, th)) {
    rgb.Drop();
    turned.Drop();
    return false;
  }
  // The padding at the right and bottom moves with the turn and has to be skipped. A 640x360
  // picture is stored as 640x368: at 90 degrees its 8 spare rows become the 8 left columns, so ox
  // is 8; at 180 they end up on top, so oy is 8.
  const int32_t ox = angle == 90 ? rgb.rows - vh : angle == 180 ? rgb.stride - vw : 0;
  const int32_t oy = angle == 90 ? 0 : angle == 180 ? rgb.rows - vh : rgb.stride - vw;
  rgb.Drop();
  // From here the planes no longer start at the buffer's start, and the stride may exceed the
  // aligned visible width. Users must take the stride from the picture, as Extract does.
  turned.planes = OffsetRgb(turned.planes, tw, ox, oy);
  turned.width = quarter ? vh : vw;
  turned.height = quarter ? vw : vh;
  *out = turned;
  return true;
}

// True means that the library holds a reference of this frame size or that none is needed. The
// work is done again after a new background or a change of frame size, not for every frame.
bool CVideoBackgroundExtractor::PrepareBackground(int32_t fw, int32_t fh) {
  if (!background_.buffer) return true;  // keying only: nothing to put behind
  if (reference_fits_ && reference_.width == fw && reference_.height == fh) return true;
  const int32_t aw = Align16(fw), ah = Align16(fh);
  RgbPicture made;
  if (background_.width == aw && background_.height == ah) {
    made = background_;
    // background_ and reference_ now share one buffer and each drops it separately, so the second
    // holder needs a reference of its own.
    made.buffer->AddRefBuffer();
  } else {
    const int32_t bw = background_.width, bh = background_.height;
    const double frame_ratio = double(fw) / fh, picture_ratio = double(bw) / bh;
    int32_t cx = 0, cy = 0, cw = bw, ch = bh;
    // Crops the longer side around the centre so that the picture fills the frame undistorted. A
    // 1920x1080 background behind a 640x480 frame keeps 1440 columns starting at 240. Ratios
    // closer than 0.01 are stretched instead.
    if (std::fabs(frame_ratio - picture_ratio) >= 0.01) {
      if (picture_ratio > frame_ratio) {
        cw = std::max(2, int32_t(frame_ratio * bh) & ~1);
        cx = ((bw - cw) / 2) & ~1;
      } else {
        ch = std::max(2, int32_t(bw / frame_ratio) & ~1);
        cy = ((bh - ch) / 2) & ~1;
      }
    }
    if (!NewRgb(aw, ah, &made)) return false;
    // The resampler is asked for fw by fh, so the padding up to the aligned size would otherwise
    // keep old bytes from the pool.
    std::memset(made.buffer->Data(), 0, size_t(aw) * ah * 3);
    if (!ResamplePlanarRgb(OffsetRgb(background_.planes, bw, cx, cy), cw, ch, made.planes, fw,
                           fh)) {
      made.Drop();
      return false;
    }
  }
  made.width = fw;
  made.height = fh;
  // The library keeps the planes it is given: hand over the new picture before the old buffer
  // can go back to the pool and be written by someone else.
  if (!SetBackgroundReference(made.planes, aw, ah, aw)) {
    made.Drop();
    return false;
  }
  reference_.Drop();
  reference_ = made;
  reference_fits_ = true;
  return true;
}

// Returns a frame the caller must release, or null when a step fails. Runs under lock_. The
// chained conditions may leave keyed empty, which Drop accepts, so every path after ToRgb shares
// the same cleanup.
IVideoFrame* CVideoBackgroundExtractor::Extract(IVideoFrame* frame) {
  RgbPicture rgb, keyed;
  if (!ToRgb(frame, &rgb)) return nullptr;
  const int32_t w = rgb.width, h = rgb.height, aw = Align16(w), ah = Align16(h);
  IVideoFrame* out = nullptr;
  if (PrepareBackground(w, h) && NewRgb(aw, ah, &keyed) &&
      ExtractBackground(rgb.planes, rgb.stride, w, h, keyed.planes, aw, w, h)) {
    // The frame is allocated at the aligned size and its rect marks the visible part: 1920x1080
    // sits in 1920x1088.
    out = NewI420Frame(allocator_.Get(), uint32_t(aw), uint32_t(ah));
    uint8_t* data = nullptr;
    if (out) out->GetDataPointer(&data);
    if (out && ConvertDTo500(keyed.planes, I420Planes(data, aw, ah), w, h)) {
      const VideoRect visible{0, 0, uint32_t(w), uint32_t(h)};
      out->SetRect(&visible);
    } else if (out) {
      out->Release();
      out = nullptr;
    }
  }
  rgb.Drop();
  keyed.Drop();
  return out;
}

// x and y are fractions of the upright visible picture: x 0.5 of a 640 wide one asks for column
// 320. It needs a frame delivered earlier and fails without one.
int32_t CVideoBackgroundExtractor::SampleKeyColour(float x, float y, KeyColour* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock lock(lock_);
  RgbPicture rgb;
  if (!last_ || !ToRgb(last_, &rgb)) return kErrFail;
  int32_t value = 0;
  uint8_t colour[3] = {0, 0, 0};
  // Non-finite or outside values select the other query, and are not converted to int, which would
  // be undefined for a NaN.
  const bool inside = std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
  const bool ok =
      inside ? QueryBackgroundParam2(int32_t(x * float(rgb.width)), int32_t(y * float(rgb.height)),
                                     rgb.planes, rgb.width, rgb.height, rgb.stride, &value, colour)
             : QueryBackgroundParam3(0, 0, rgb.planes, rgb.width, rgb.height, rgb.stride, &value,
                                     colour);
  rgb.Drop();
  if (!ok) return kErrFail;
  out->value = value;
  std::memcpy(out->colour, colour, 3);
  out->alpha = 255;
  return kOk;
}

int32_t CVideoBackgroundExtractor::SetKey(const KeyColour* key) {
  if (!key) return kErrInvalidArg;
  CAutoLock lock(lock_);
  if (!SetBackgroundKey(key->value, key->colour)) return kErrFail;
  active_ = true;
  return kOk;
}

int32_t CVideoBackgroundExtractor::SetBackground(const EngineBitmap* bitmap) {
  // Widening to 64 bits keeps abs defined for the smallest int32 height and the row size free of
  // overflow. The stride must cover four bytes per pixel, which also rules out a negative one.
  if (!bitmap || !bitmap->pixels || bitmap->width <= 0 || bitmap->height == 0 ||
      bitmap->width > int32_t(kMaxNodeSide) || std::abs(int64_t(bitmap->height)) > kMaxNodeSide ||
      int64_t(bitmap->stride) < int64_t(bitmap->width) * 4) {
    return kErrInvalidArg;
  }
  // Odd sizes lose their last column or row: 641 becomes 640.
  const int32_t w = bitmap->width & ~1;
  const int32_t h = int32_t(std::abs(int64_t(bitmap->height))) & ~1;
  if (w < 2 || h < 2) return kErrInvalidArg;
  CAutoLock lock(lock_);
  RgbPicture picture;
  if (!NewRgb(w, h, &picture)) return kErrOutOfMemory;
  PlaneSet src;
  src.plane[0] = const_cast<uint8_t*>(bitmap->pixels);
  src.stride[0] = bitmap->stride;
  if (!Convert5ToD(src, picture.planes, w, h)) {
    picture.Drop();
    return kErrFail;
  }
  // The old background goes only after the new one has converted, so a failed call leaves the
  // previous picture in use.
  background_.Drop();
  background_ = picture;
  reference_fits_ = false;  // the old reference stays alive until a new one replaces it
  active_ = true;
  return kOk;
}

int32_t CVideoBackgroundExtractor::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                           const DeliveryRecord* extra) {
  FrameView f;
  if (!ReadFrame(frame, &f)) return kErrInvalidArg;
  // A format the extractor does not convert goes on without this check; one it does convert is
  // refused when its data does not fit.
  if (SourceCode(f.format.code) && !FrameUsable(f)) return kErrInvalidArg;
  IVideoFrame* made = nullptr;
  {
    CAutoLock lock(lock_);
    // The new reference comes before the old one is dropped, since the same frame may arrive twice
    // in a row and last_ could hold its final reference.
    frame->AddRef();
    if (last_) last_->Release();
    last_ = frame;
    if (active_ && SourceCode(f.format.code)) made = Extract(frame);
  }
  if (!made) {
    // Delivery happens after the lock's scope has closed, so nodes downstream do not run with
    // lock_ held.
    CVideoOutput::Deliver(frame, time_ms, extra);
    return kOk;
  }
  // The new frame gets a fresh record: the rate is carried over, or 30 without a record, and the
  // second field is zero instead of copied.
  const DeliveryRecord record{extra ? extra->rate : 30.0f, 0};
  CVideoOutput::Deliver(made, time_ms, &record);
  made->Release();
  return kOk;
}

int32_t CreateVideoBackgroundExtractor(IVideoFrameAllocator* allocator,
                                       IVideoBackgroundExtractor** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!allocator) return kErrFail;
  auto* node = new (std::nothrow) CVideoBackgroundExtractor();
  // The node has no references yet, so a failure deletes it directly. On success the interface
  // query at the end takes the first reference, which belongs to the caller.
  if (!node || !node->pool_.Get()) {
    delete node;
    return kErrOutOfMemory;
  }
  node->allocator_.Set(allocator);
  return WdNGetInterface(static_cast<IVideoBackgroundExtractor*>(node),
                         reinterpret_cast<void**>(out));
}

// ---- CVideoDirectionalCubicConverter ----

int32_t CVideoDirectionalCubicConverter::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// Returns null for a frame it does not take, and Deliver then sends the original. The caller
// releases the result and holds lock_ during the call.
IVideoFrame* CVideoDirectionalCubicConverter::Upscale(IVideoFrame* frame) {
  FrameView f;
  uint32_t user = 0;
  frame->GetUserValue(&user);
  if (user != 0 || !ReadFrame(frame, &f) || f.format.code != kFrameI420 || !FrameUsable(f)) {
    return nullptr;
  }
  VideoRect v = f.rect;
  if (v.width == 0 || v.height == 0) v = VideoRect{0, 0, f.format.width, f.format.height};
  // The product is taken in 64 bits so that large sides cannot wrap below the limit. A width of
  // 636 is declined as it is not a multiple of 8; 640 passes.
  if (uint64_t(v.width) * v.height > kMaxPixels || v.width % 8 || v.height % 2) return nullptr;
  int32_t suitable = 0;
  if (!QueryAlgorithm8000(&suitable) || !suitable) return nullptr;
  const uint32_t w2 = 2 * v.width, h2 = 2 * v.height;
  IVideoFrame* out = NewI420Frame(allocator_.Get(), w2, h2);
  if (!out) return nullptr;
  uint8_t* data = nullptr;
  out->GetDataPointer(&data);
  const PlaneSet src = OffsetPlanes(
      I420Planes(f.data, int32_t(f.format.width), int32_t(f.format.height)), int32_t(v.left),
      int32_t(v.top));
  if (!ScaleYuv420DirectionalCubic(src, int32_t(v.width), int32_t(v.height),
                                   I420Planes(data, int32_t(w2), int32_t(h2)), int32_t(w2),
                                   int32_t(h2))) {
    out->Release();
    return nullptr;
  }
  const VideoRect whole{0, 0, w2, h2};
  out->SetRect(&whole);
  // The pixels are not turned here, so the flags, which carry the rotation, must go with them. The
  // rect is new because the crop was already applied to the source.
  out->SetFlags(f.flags);
  return out;
}

int32_t CVideoDirectionalCubicConverter::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                                 const DeliveryRecord* extra) {
  if (!frame) return kErrInvalidArg;
  IVideoFrame* made = nullptr;
  if (extra && (extra->flags & kDeliverUpscale2x)) {
    CAutoLock lock(lock_);
    made = Upscale(frame);
  }
  if (!made) {
    // The record goes on unchanged, with the upscale request still set when this node declined it.
    CVideoOutput::Deliver(frame, time_ms, extra);
    return kOk;
  }
  DeliveryRecord record = *extra;
  // The request has been met; left set, it would make another such converter downstream double the
  // frame again.
  record.flags &= ~kDeliverUpscale2x;
  CVideoOutput::Deliver(made, time_ms, &record);
  made->Release();
  return kOk;
}

int32_t CreateVideoDirectionalCubicConverter(IVideoFrameAllocator* allocator, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!allocator) return kErrFail;
  auto* node = new (std::nothrow) CVideoDirectionalCubicConverter();
  if (!node) return kErrOutOfMemory;
  node->allocator_.Set(allocator);
  return WdNGetInterface(node->PrimaryUnknown(), reinterpret_cast<void**>(out));
}

}  // namespace Morvia
