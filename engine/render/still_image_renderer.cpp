/*
 * Turns pictures into JPEG images and pointer shapes into PNGs for an observer. SetPicture copies
 * the visible rectangle, compares it tile by tile with the copy kept from the picture before and
 * classes each tile as low quality, high quality or skipped. EncodeImage compresses the whole
 * rectangle or the remaining tiles into a list, handed out only once all state is updated, so the
 * observer may call back in. OnExtra must come before the picture it describes, since its
 * quantiser can raise changed tiles to high quality. SetCursor keeps state of its own and reports
 * a bare move for a shape already sent.
 */
#include "engine/render/still_image_renderer.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/video_frame.h"
#include "engine/render/as_cursor_check.h"

namespace Morvia {
namespace {

constexpr uint32_t kFormat420 = 1;
constexpr uint32_t kFormat444 = 6;
// Size of class_map_, so SetPicture must refuse larger pictures before it indexes the map. 100 x
// 100 tiles of 64 pixels, a 6400 x 6400 rectangle, just fits.
constexpr int32_t kMaxTiles = 10000;
constexpr int32_t kMaxPointerSide = 1000;
// A JPEG header of this size or more is not cached; while the cache for its quality is empty, such
// images go out complete.
constexpr size_t kHeaderSlot = 1024;
// Tiles whose macroblocks average a quantiser below this were decoded sharp enough to send at
// high quality at once.
constexpr int32_t kSharpQp = 28;
constexpr uint8_t kQpUnknown = 30;  // what a quantiser of 0 counts as
// Bounds the memory a caller can ask for through OnExtra. The largest accepted picture has 10000
// tiles of at most 16 macroblocks, 160000 entries, so the cap does not limit real use.
constexpr uint32_t kMaxQpEntries = 1u << 20;

// The values index counts[] in SetPicture and stay in class_map_ until the next picture, which
// reads them as each tile's history.
enum : uint8_t { kClassLow = 0, kClassHigh = 1, kClassSkip = 2 };

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Planes of a rectangle's copy: luma, then two chroma planes.
struct YuvLayout {
  int32_t width = 0, height = 0;
  int32_t chroma_width = 0, chroma_height = 0;
  size_t luma_bytes() const { return size_t(width) * size_t(height); }
  size_t chroma_bytes() const { return size_t(chroma_width) * size_t(chroma_height); }
  size_t total() const { return luma_bytes() + 2 * chroma_bytes(); }
};

// Odd sizes round up in 4:2:0, so the last column and row keep their chroma: 5 x 3 gives chroma
// planes of 3 x 2 and a total of 15 + 2 * 6 = 27 bytes.
YuvLayout LayoutOf(uint32_t format, int64_t width, int64_t height) {
  YuvLayout l;
  l.width = int32_t(width);
  l.height = int32_t(height);
  l.chroma_width = format == kFormat420 ? int32_t((width + 1) / 2) : int32_t(width);
  l.chroma_height = format == kFormat420 ? int32_t((height + 1) / 2) : int32_t(height);
  return l;
}

// Copies row by row because the source stride is that of the full frame while the destination is
// packed to the rectangle. Offsets are computed in 64 bits before they are added to the pointer.
void CopyPlane(const uint8_t* src, int64_t src_stride, int64_t x, int64_t y, int32_t width,
               int32_t height, uint8_t* dst, int32_t dst_stride) {
  for (int32_t r = 0; r < height; ++r) {
    std::memcpy(dst + size_t(r) * size_t(dst_stride), src + (y + r) * src_stride + x,
                size_t(width));
  }
}

// Both copies must have the same layout, as one stride and one offset serve both. Stops at the
// first row that differs.
bool PlaneDiffers(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t x, int32_t y,
                  int32_t width, int32_t height) {
  for (int32_t r = 0; r < height; ++r) {
    const size_t at = size_t(y + r) * size_t(stride) + size_t(x);
    if (std::memcmp(a + at, b + at, size_t(width)) != 0) return true;
  }
  return false;
}

// ---- PNG ----

struct PngSink {
  uint8_t* data;
  size_t capacity;
  size_t length;
};

void PngWrite(png_structp png, png_bytep bytes, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // length never exceeds capacity, so the subtraction cannot wrap. png_error does not return: it
  // reaches PngError, which jumps back into EncodePng, and nothing is written past the buffer.
  if (n > sink->capacity - sink->length) png_error(png, "PNG larger than its buffer");
  std::memcpy(sink->data + sink->length, bytes, n);
  sink->length += n;
}
void PngFlush(png_structp) {}
// libpng requires that an error handler never return; the jump lands at the setjmp in EncodePng,
// which frees the structures and reports false.
[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// RGBA rows of width x 4 bytes into sink; false when libpng fails or the buffer is too small.
bool EncodePng(const uint8_t* rgba, int32_t width, int32_t height, PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Only plain data lives between here and the longjmp of an error.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < height; ++y) png_write_row(png, rgba + size_t(y) * size_t(width) * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- JPEG header split ----

// The JPEG with its frame header moved to just before the scan, split there: `header` is what
// comes before the frame header (the same for every size of one quality), `body` the frame
// header, the scan and the rest. False for a stream whose segments cannot be walked.
bool SplitJpeg(const uint8_t* jpeg, size_t n, std::vector<uint8_t>* header,
               std::vector<uint8_t>* body) {
  if (n < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  header->assign(jpeg, jpeg + 2);
  const uint8_t* frame = nullptr;
  size_t frame_length = 0;
  size_t p = 2;
  while (true) {
    // Four bytes must remain: the 0xFF, the marker and its two length bytes.
    if (p + 4 > n || jpeg[p] != 0xFF) return false;
    const uint8_t marker = jpeg[p + 1];
    if (marker == 0xDA) break;
    // The length field counts itself but not the two marker bytes, hence the 2: a field of 17
    // means 19 bytes to step over.
    const size_t segment = 2 + Be16(jpeg + p + 2);
    // A length field below 2 is invalid, and a segment may not run past the end of the data.
    // Comparing with n - p avoids an overflowing sum.
    if (segment < 4 || segment > n - p) return false;
    // Only a baseline frame header (0xC0) is recognised. A second one fails here; any other frame
    // type is filed with the header segments, so frame stays null and the split fails after the
    // loop.
    if (marker == 0xC0) {
      if (frame) return false;
      frame = jpeg + p;
      frame_length = segment;
    } else {
      // Tables that follow the frame header are gathered here too, in their original order. A
      // decoder needs the frame header only before the scan, so header followed by body is still a
      // valid JPEG.
      header->insert(header->end(), jpeg + p, jpeg + p + segment);
    }
    p += segment;
  }
  if (!frame) return false;
  body->assign(frame, frame + frame_length);
  // p still stands on the scan marker, so this takes the scan header, the entropy-coded data and
  // the end marker.
  body->insert(body->end(), jpeg + p, jpeg + n);
  return true;
}

// The destructor is private, so the object is ended through Release and cannot be deleted or
// placed on the stack by other code.
class CASWebClientLiteRender final : public CWdNUnknown,
                                     public IASInput,
                                     public IASInputGuard,
                                     public IInputExtra,
                                     public CInputGuard {
 public:
  explicit CASWebClientLiteRender(IStillImageObserver* observer) : observer_(observer) {}

  // Kept out of the constructor so that a failure can be reported. It must succeed before
  // SetPicture, which uses jpeg_ unchecked.
  bool Start() {
    jpeg_ = tjInitCompress();
    return jpeg_ != nullptr;
  }

  // Each interface is a separate base with its own address, so the cast must come before the
  // pointer is handed on as void. Null arguments and other ids are left to the base class.
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
      if (*iid == IID_IASInputGuard) return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
      if (*iid == IID_IInputExtra) return WdNGetInterface(static_cast<IInputExtra*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }

  // The decoder's quantiser for every macroblock of the next pictures.
  int32_t OnExtra(uint32_t qp, uint32_t macroblocks, uint32_t) override {
    if (macroblocks > kMaxQpEntries) macroblocks = kMaxQpEntries;
    // Losing the map is not an error for the caller: with no entries SetPicture treats the
    // quantiser as unknown and sends changed tiles at low quality.
    if (!qp_map_.Reserve(macroblocks)) {
      qp_map_.Free();
      qp_entries_ = 0;
      return kOk;
    }
    // One value, cut to its low byte, fills the whole map, and it stays in force for later
    // pictures until the next call.
    if (macroblocks) std::memset(qp_map_.Data(), int(qp & 0xFF), macroblocks);
    qp_entries_ = macroblocks;
    return kOk;
  }

  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display,
                    const ASPoint* position, uint32_t time) override;
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                     uint32_t changed_flag, const ASSize* screen_size, uint32_t time) override;

 private:
  ~CASWebClientLiteRender() override {
    if (jpeg_) tjDestroy(jpeg_);
  }

  // record.data and record.length stay unset until SetPicture hands the image out; until then
  // bytes alone holds the image.
  struct Output {
    StillImageRecord record;
    std::vector<uint8_t> bytes;
  };
  // Compresses a part of the current picture and appends its records.
  bool EncodeImage(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t tile,
                   uint32_t quality_class);
  // Without a previous copy the next picture is not compared with anything, and its tiles all
  // start again at low quality.
  void DropPicture() {
    has_previous_ = false;
    outputs_.clear();
  }

  IStillImageObserver* observer_;
  tjhandle jpeg_ = nullptr;

  // Pointer.
  CHeapMem cursor_rgba_;
  CHeapMem cursor_png_;
  uint32_t showing_pointer_ = 0;  // observer calls running with cursor_png_
  bool has_cursor_ = false;
  uint32_t cursor_id_ = 0;
  size_t cursor_bytes_ = 0;

  // Pictures: the current and the previous copy of the rectangle.
  CHeapMem copies_[2];
  // The two copies change roles by flipping this index, so no pixels are moved between pictures.
  int current_index_ = 0;
  CHeapMem& current() { return copies_[current_index_]; }
  CHeapMem& previous() { return copies_[current_index_ ^ 1]; }
  bool has_previous_ = false;
  VideoFormat previous_format_;
  int32_t previous_width_ = 0, previous_height_ = 0;
  YuvLayout layout_;
  uint32_t format_ = 0;
  CHeapMem qp_map_;
  uint32_t qp_entries_ = 0;
  // Each tile's class from the last picture. A tile that changes goes out low, is sent again at
  // high quality when the next picture leaves it alone, and is skipped from then on until it
  // changes.
  uint8_t class_map_[kMaxTiles] = {};
  // Index 0 is low quality, 1 is high. Once filled, an entry is not replaced, and later headers
  // are compared with it.
  std::vector<uint8_t> cached_header_[2];
  CHeapMem jpeg_buffer_;
  std::vector<Output> outputs_;
};

int32_t CASWebClientLiteRender::SetCursor(uint32_t identity, const ASCursorRecord* c,
                                          const ASSize* display, const ASPoint* position,
                                          uint32_t) {
  if (!c || !display || !position) return kErrFail;
  if (!ASCursorReadable(*c, kMaxPointerSide)) return kErrFail;
  StillPointerPosition p;
  // The hot spot is scaled from shape pixels to the drawn size and subtracted to get the top-left
  // corner: hot_x 8 in a shape 32 wide drawn 64 wide is 16, so position 100 gives x = 84.
  p.x = position->x - int32_t(float(c->hot_x) * float(display->width) / float(c->width));
  p.y = position->y - int32_t(float(c->hot_y) * float(display->height) / float(c->height));
  p.width = display->width;
  p.height = display->height;

  const size_t bytes = size_t(c->width) * size_t(c->height) * 4;
  // The shape counts as already sent when identity and RGBA byte count both match; the pixels are
  // not compared.
  if (has_cursor_ && bytes == cursor_bytes_ && identity == cursor_id_) {
    observer_->OnPointerMoved(p);
    return kOk;
  }
  // Cleared before any work, so a shape that fails part way is converted afresh when it is offered
  // again.
  has_cursor_ = false;
  if (!cursor_rgba_.Reserve(bytes)) {
    cursor_rgba_.Free();
    return kErrOutOfMemory;
  }
  uint8_t* out = cursor_rgba_.Data();
  for (int32_t y = 0; y < c->height; ++y) {
    const uint8_t* colour = c->plane1 + size_t(y) * size_t(c->stride);
    const uint8_t* mask =
        c->bits_per_pixel == 1 ? c->plane0 + size_t(y) * size_t(c->stride) : nullptr;
    for (int32_t x = 0; x < c->width; ++x, out += 4) {
      if (c->bits_per_pixel == 32) {
        // The source pixel is stored blue, green, red, alpha; PNG wants red first.
        out[0] = colour[x * 4 + 2];
        out[1] = colour[x * 4 + 1];
        out[2] = colour[x * 4 + 0];
        out[3] = colour[x * 4 + 3];
        continue;
      }
      // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1, bit 5. The mask is
      // set only for 1-bit shapes, and 32-bit pixels have already moved on.
      const bool cb = (colour[x >> 3] >> (7 - (x & 7))) & 1;
      const bool mb = (mask[x >> 3] >> (7 - (x & 7))) & 1;
      const uint8_t v = (cb && !mb) ? 255 : 0;  // only colour without mask is white
      // Colour and mask both set, or both clear, give opaque black.
      out[0] = out[1] = out[2] = v;
      out[3] = (!cb && mb) ? 0 : 255;  // mask without colour is see-through
    }
  }
  // A shape handed in from inside the observer's call is encoded into a block of its own: the
  // outer call's image is still being read.
  CHeapMem own;
  CHeapMem& png = showing_pointer_ > 0 ? own : cursor_png_;
  const size_t capacity = bytes + 1024;
  if (!png.Reserve(capacity)) {
    png.Free();
    return kErrOutOfMemory;
  }
  PngSink sink{png.Data(), capacity, 0};
  if (!EncodePng(cursor_rgba_.Data(), c->width, c->height, &sink)) return kErrFail;
  // Recorded before the observer runs, so a shape sent from inside the call sees the finished
  // state and its own identity is not overwritten afterwards.
  has_cursor_ = true;
  cursor_id_ = identity;
  cursor_bytes_ = bytes;
  // A counter and not a flag, because calls can nest more than one deep and cursor_png_ is free
  // again only when the outermost returns.
  ++showing_pointer_;
  observer_->OnPointerImage(sink.data, uint32_t(sink.length), c->width, c->height, p);
  --showing_pointer_;
  return kOk;
}

bool CASWebClientLiteRender::EncodeImage(int32_t x, int32_t y, int32_t width, int32_t height,
                                         uint32_t tile, uint32_t quality_class) {
  const bool sub = format_ == kFormat420;
  uint8_t* base = current().Data();
  const int32_t cx = sub ? x / 2 : x, cy = sub ? y / 2 : y;
  // The planes point into the rectangle's copy, and the strides are those of the whole copy, so a
  // tile is compressed in place. Tile origins are multiples of 64, so halving them for chroma is
  // exact.
  const unsigned char* planes[3] = {
      base + size_t(y) * size_t(layout_.width) + size_t(x),
      base + layout_.luma_bytes() + size_t(cy) * size_t(layout_.chroma_width) + size_t(cx),
      base + layout_.luma_bytes() + layout_.chroma_bytes() +
          size_t(cy) * size_t(layout_.chroma_width) + size_t(cx)};
  const int strides[3] = {layout_.width, layout_.chroma_width, layout_.chroma_width};
  unsigned char* buffer = jpeg_buffer_.Data();
  unsigned long size = (unsigned long)jpeg_buffer_.Size();
  const int quality =
      quality_class == kStillQualityHigh ? kStillJpegQualityHigh : kStillJpegQualityLow;
  // size goes in as the capacity and comes back as the JPEG's length. TJFLAG_NOREALLOC stops the
  // library from replacing a buffer that jpeg_buffer_ owns; the pointer check confirms it.
  if (tjCompressFromYUVPlanes(jpeg_, planes, width, strides, height, sub ? TJSAMP_420 : TJSAMP_444,
                              &buffer, &size, quality, TJFLAG_NOREALLOC) != 0 ||
      buffer != jpeg_buffer_.Data() || size == 0 || size > jpeg_buffer_.Size()) {
    return false;
  }

  StillImageRecord r;
  r.x = x;
  r.y = y;
  r.width = width;
  r.height = height;
  r.tile = tile;
  r.quality_class = quality_class;
  std::vector<uint8_t> header, body;
  // Quantisation tables depend on the quality, so each class has its own header. Size and chroma
  // sampling sit in the frame header, which travels in the body, so they do not spoil the match.
  std::vector<uint8_t>& cached = cached_header_[quality_class == kStillQualityHigh ? 1 : 0];
  const bool split = SplitJpeg(buffer, size, &header, &body);
  // The first image that splits at a quality yields two records, the header and then its body,
  // because the test below now matches as well.
  if (split && cached.empty() && header.size() < kHeaderSlot) {
    cached = header;
    r.kind = kStillJpegHeader;
    outputs_.push_back({r, header});
  }
  if (split && !cached.empty() && header == cached) {
    r.kind = kStillJpegBody;
    outputs_.push_back({r, std::move(body)});
  } else {
    // Used when the stream could not be split or its header differs from the cached one; the
    // viewer then needs nothing from earlier images.
    r.kind = kStillJpegComplete;
    outputs_.push_back({r, std::vector<uint8_t>(buffer, buffer + size)});
  }
  return true;
}

int32_t CASWebClientLiteRender::SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                                           const VideoFormat* format, const VideoRect* rect,
                                           const VideoRect*, uint32_t, const ASSize*, uint32_t) {
  if (!data || !format || !rect) return kErrFail;
  if (format->code != kFormat420 && format->code != kFormat444) return kErrFail;
  // Widened to 64 bits so that left + width and top + height cannot wrap and slip past the bounds
  // test.
  const uint64_t fw = format->width, fh = format->height;
  if (fw == 0 || fh == 0 || rect->width == 0 || rect->height == 0 ||
      uint64_t(rect->left) + rect->width > fw || uint64_t(rect->top) + rect->height > fh) {
    return kErrFail;
  }
  // Rounded up so a partial tile counts: 200 x 136 needs 4 x 3 tiles.
  const uint64_t tiles_x = (uint64_t(rect->width) + kStillTileSide - 1) / kStillTileSide;
  const uint64_t tiles_y = (uint64_t(rect->height) + kStillTileSide - 1) / kStillTileSide;
  // This also keeps each side at or below 640000 pixels, so the later casts to int32_t are exact.
  if (tiles_x * tiles_y > uint64_t(kMaxTiles)) return kErrFail;
  // The frame's planes must all lie inside the data given.
  const uint64_t cfw = format->code == kFormat420 ? (fw + 1) / 2 : fw;
  const uint64_t cfh = format->code == kFormat420 ? (fh + 1) / 2 : fh;
  // A 64 x 64 frame in 4:2:0 needs 4096 + 2 * 1024 = 6144 bytes; a longer buffer is accepted.
  if (fw * fh + 2 * cfw * cfh > length) return kErrFail;

  // Tiles can be compared only if format, frame size and rectangle size are unchanged. The
  // rectangle's position is not part of the test, as tiles are counted from its own corner.
  const bool incremental =
      has_previous_ && previous_format_.code == format->code &&
      previous_format_.width == format->width && previous_format_.height == format->height &&
      previous_width_ == int32_t(rect->width) && previous_height_ == int32_t(rect->height);
  format_ = format->code;
  layout_ = LayoutOf(format_, rect->width, rect->height);
  const int subsamp = format_ == kFormat420 ? TJSAMP_420 : TJSAMP_444;
  const unsigned long jpeg_size = tjBufSize(layout_.width, layout_.height, subsamp);
  // Both copies are sized because they swap roles. The comparison below relies on the previous
  // copy keeping its bytes when the same size is reserved again.
  if (!current().Reserve(layout_.total()) || !previous().Reserve(layout_.total()) ||
      jpeg_size == (unsigned long)-1 || !jpeg_buffer_.Reserve(jpeg_size)) {
    current().Free();
    previous().Free();
    jpeg_buffer_.Free();
    DropPicture();
    return kErrOutOfMemory;
  }

  // The rectangle's copy, plane by plane.
  const uint8_t* luma = data;
  const uint8_t* u = data + fw * fh;
  const uint8_t* v = u + cfw * cfh;
  uint8_t* dst = current().Data();
  const bool sub = format_ == kFormat420;
  // Half of an odd offset rounds down while the chroma size rounds up, and the sum still fits the
  // plane: left 5 and width 3 in a frame 8 wide read chroma columns 2 and 3 of 4.
  const int64_t cx = sub ? rect->left / 2 : rect->left, cy = sub ? rect->top / 2 : rect->top;
  CopyPlane(luma, int64_t(fw), rect->left, rect->top, layout_.width, layout_.height, dst,
            layout_.width);
  CopyPlane(u, int64_t(cfw), cx, cy, layout_.chroma_width, layout_.chroma_height,
            dst + layout_.luma_bytes(), layout_.chroma_width);
  CopyPlane(v, int64_t(cfw), cx, cy, layout_.chroma_width, layout_.chroma_height,
            dst + layout_.luma_bytes() + layout_.chroma_bytes(), layout_.chroma_width);

  // Classes of the tiles.
  const int32_t tx_count = int32_t(tiles_x), ty_count = int32_t(tiles_y);
  const int32_t mb_per_row = (layout_.width + 15) / 16;
  const int32_t mb_rows = (layout_.height + 15) / 16;
  // A map with too few entries for this rectangle is ignored altogether, so the lookups below stay
  // inside it.
  const bool qp_known = qp_entries_ >= uint64_t(mb_per_row) * uint64_t(mb_rows);
  int64_t counts[3] = {0, 0, 0};
  for (int32_t ty = 0; ty < ty_count; ++ty) {
    for (int32_t tx = 0; tx < tx_count; ++tx) {
      // A reference, because for an incremental picture it still holds the tile's previous class,
      // which is read before being replaced.
      uint8_t& cls = class_map_[ty * tx_count + tx];
      if (!incremental) {
        cls = kClassLow;
        ++counts[cls];
        continue;
      }
      const int32_t x = tx * kStillTileSide, y = ty * kStillTileSide;
      // The last column and row may be narrower: at width 200 the fourth tile starts at 192 and is
      // 8 wide.
      const int32_t w = std::min(kStillTileSide, layout_.width - x);
      const int32_t h = std::min(kStillTileSide, layout_.height - y);
      const int32_t ccx = sub ? x / 2 : x, ccy = sub ? y / 2 : y;
      const int32_t cw = sub ? std::min((w + 1) / 2, layout_.chroma_width - ccx) : w;
      const int32_t ch = sub ? std::min((h + 1) / 2, layout_.chroma_height - ccy) : h;
      const uint8_t* a = current().Data();
      const uint8_t* b = previous().Data();
      const size_t uo = layout_.luma_bytes(), vo = uo + layout_.chroma_bytes();
      const bool changed = PlaneDiffers(a, b, layout_.width, x, y, w, h) ||
                           PlaneDiffers(a + uo, b + uo, layout_.chroma_width, ccx, ccy, cw, ch) ||
                           PlaneDiffers(a + vo, b + vo, layout_.chroma_width, ccx, ccy, cw, ch);
      if (changed) {
        cls = kClassLow;
        if (qp_known) {
          int64_t sum = 0, blocks = 0;
          for (int32_t my = y / 16; my < std::min(mb_rows, (y + h + 15) / 16); ++my) {
            for (int32_t mx = x / 16; mx < std::min(mb_per_row, (x + w + 15) / 16); ++mx) {
              const uint8_t q = qp_map_.Data()[my * mb_per_row + mx];
              sum += q ? q : kQpUnknown;
              ++blocks;
            }
          }
          // Compares the average without dividing. A full tile has 16 macroblocks, so the limit is
          // 448: a quantiser of 27 sums to 432 and goes out high, 28 reaches 448 and stays low.
          if (sum < int64_t(kSharpQp) * blocks) cls = kClassHigh;
        }
      } else {
        // Unchanged since a low-quality send: send once more, now high. Already high or skipped:
        // nothing to send.
        cls = cls != kClassLow ? kClassSkip : kClassHigh;
      }
      ++counts[cls];
    }
  }

  outputs_.clear();
  bool ok = true;
  const int64_t c0 = counts[kClassLow], c1 = counts[kClassHigh], c2 = counts[kClassSkip];
  // With the terms gathered, the whole rectangle is chosen when 24 * c0 - 24 > 126 * c1 + 1250 *
  // c2. Twelve low tiles give 264 > 0, one image; eleven low and one skipped give 240 against
  // 1250, separate tiles; a lone low tile gives 0 > 0 and stays a tile.
  if (424 * c1 + 24 * c0 - 24 > (c2 * 1100) / 2 + (c1 * 1100) / 2 + 700 * c2) {
    // The single image is low quality throughout, so every tile is marked low and the next
    // unchanged picture sends them all again at high quality.
    std::memset(class_map_, kClassLow, size_t(tx_count) * size_t(ty_count));
    ok = EncodeImage(0, 0, layout_.width, layout_.height, 0, kStillQualityLow);
  } else {
    for (int32_t ty = 0; ty < ty_count && ok; ++ty) {
      for (int32_t tx = 0; tx < tx_count && ok; ++tx) {
        const uint8_t cls = class_map_[ty * tx_count + tx];
        // If every tile is skipped, the list stays empty and the call succeeds without calling the
        // observer.
        if (cls == kClassSkip) continue;
        const int32_t x = tx * kStillTileSide, y = ty * kStillTileSide;
        ok = EncodeImage(x, y, std::min(kStillTileSide, layout_.width - x),
                         std::min(kStillTileSide, layout_.height - y),
                         uint32_t(ty * tx_count + tx + 1),
                         cls == kClassHigh ? kStillQualityHigh : kStillQualityLow);
      }
    }
  }
  // One failed image discards the whole picture, including tiles already compressed, so the
  // observer never sees part of it.
  if (!ok) {
    DropPicture();
    return kErrFail;
  }

  // The current copy becomes the previous one.
  current_index_ ^= 1;
  has_previous_ = true;
  previous_format_ = *format;
  previous_width_ = int32_t(rect->width);
  previous_height_ = int32_t(rect->height);
  // Handed out from this call's own list: a picture handed in from inside the observer builds a
  // list of its own, and these images stay whole.
  std::vector<Output> outputs;
  outputs.swap(outputs_);
  for (Output& o : outputs) {
    o.record.data = o.bytes.data();
    o.record.length = uint32_t(o.bytes.size());
    // rect is read again for each image, so the caller must keep it valid until the call returns.
    observer_->OnPictureImage(o.record, rect->width, rect->height, identity);
  }
  return kOk;
}

}  // namespace

int32_t CreateASWebClientLiteRender(IStillImageObserver* observer, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* r = new (std::nothrow) CASWebClientLiteRender(observer);
  if (!r) return kErrOutOfMemory;
  // Takes the reference that passes to the caller on success; the failure path below gives it
  // back.
  r->CWdNUnknown::AddRef();
  // Refusing a null observer here lets the methods call it unchecked. Only the pointer is kept, so
  // the observer must outlive its use by the renderer.
  if (!observer || !r->Start()) {
    r->CWdNUnknown::Release();
    return kErrFail;
  }
  *out = static_cast<IASInput*>(r);
  return kOk;
}

}  // namespace Morvia
