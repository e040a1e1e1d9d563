/*
 * Manages the sample memory of a decoded picture: one buffer holding Y, then Cb, then Cr, each
 * surrounded by padding. Allocate sets the plane pointers to the first visible sample, so copying
 * and padding reach the border through negative offsets. After decoding, the side padding is
 * filled first, possibly in bands of macroblock rows, and then the top and bottom. The buffer goes
 * back to the pool it came from, or to the aligned heap if there was none.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/avc/decoder/dec_types.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_allocator.h"

namespace ns_avc {

namespace {
int LumaStride(int w) { return (w + 2 * qrtDecPicture::kPadY + 31) & ~31; }
int ChromaStride(int w) { return (w / 2 + 2 * qrtDecPicture::kPadC + 31) & ~31; }
}  // namespace

int qrtDecPicture::BufferSize(int w, int h) {
  if (w < 2 || h < 2 || w > (1 << 20) || h > (1 << 20)) return 0;
  // Computed in 64 bits because large permitted sizes exceed an int. A result of 0 means the size
  // is refused.
  const int64_t size =
      int64_t{LumaStride(w)} * (h + 2 * kPadY) + 2 * int64_t{ChromaStride(w)} * (h / 2 + 2 * kPadC);
  return size > INT32_MAX ? 0 : static_cast<int>(size);
}

bool qrtDecPicture::Allocate(int w, int h, ns_util::qrtCAllocator* from, bool samples) {
  // An unchanged request keeps the buffer along with its old samples.
  if (buffer && w == width && h == height && from == pool && samples == HasSamples()) return true;
  FreeBuffer();
  const int size = BufferSize(w, h);
  if (size == 0) return false;
  if (from) {
    buffer = from->Acquire(size);
  } else if ((buffer =
                  static_cast<uint8_t*>(ns_util::qrtAlignedMalloc(static_cast<size_t>(size))))) {
    // Fills luma with mid grey and chroma with its neutral value. Buffers from a pool are not
    // filled.
    std::memset(buffer, 128, static_cast<size_t>(size));
  }
  if (!buffer) return false;
  pool = from;
  width = w;
  height = h;
  // The buffer is held without planes: FreeBuffer has left the pointers null and the strides zero.
  if (!samples) return true;
  const int ys = LumaStride(w), cs = ChromaStride(w);
  const size_t ysize = static_cast<size_t>(ys) * (h + 2 * kPadY);
  const size_t csize = static_cast<size_t>(cs) * (h / 2 + 2 * kPadC);
  stride[0] = ys;
  stride[1] = stride[2] = cs;
  plane[0] = buffer + static_cast<size_t>(ys) * kPadY + kPadY;
  plane[1] = buffer + ysize + static_cast<size_t>(cs) * kPadC + kPadC;
  plane[2] = buffer + ysize + csize + static_cast<size_t>(cs) * kPadC + kPadC;
  return true;
}

void qrtDecPicture::FreeBuffer() {
  if (buffer) {
    if (pool)
      pool->Release(buffer);
    else
      ns_util::qrtAlignedFree(buffer);
  }
  // Width and height keep their old values, so Allocate tests buffer before trusting them.
  buffer = nullptr;
  pool = nullptr;
  for (int p = 0; p < 3; ++p) {
    plane[p] = nullptr;
    stride[p] = 0;
  }
}

void qrtDecPicture::CopySamples(const qrtDecPicture& o) {
  if (!HasSamples() || !o.HasSamples() || o.width != width || o.height != height) return;
  for (int p = 0; p < 3; ++p) {
    const int pad = p ? kPadC : kPadY;
    // Both sizes include the padding on either side. For 48 visible rows the loop below runs from
    // -pad to 47 + pad.
    const int w = (p ? width / 2 : width) + 2 * pad, h = (p ? height / 2 : height) + 2 * pad;
    for (int y = -pad; y < h - pad; ++y)
      std::memcpy(plane[p] + static_cast<ptrdiff_t>(y) * stride[p] - pad,
                  o.plane[p] + static_cast<ptrdiff_t>(y) * o.stride[p] - pad, w);
  }
}

namespace {

template <int kPad>
void PadSides(uint8_t* pl, int s, int w, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = pl + static_cast<ptrdiff_t>(y) * s;
    std::memset(row - kPad, row[0], kPad);
    std::memset(row + w, row[w - 1], kPad);
  }
}

}  // namespace

void qrtDecPicture::PadSideRows(int first_mb_row, int mb_rows) {
  if (!HasSamples()) return;
  // Clamped to the picture: at height 1080, macroblock row 67 covers only rows 1072 to 1079.
  const int y0 = std::max(16 * first_mb_row, 0),
            y1 = std::min(16 * (first_mb_row + mb_rows), height);
  if (y0 >= y1) return;
  PadSides<kPadY>(plane[0], stride[0], width, y0, y1);
  for (int p = 1; p < 3; ++p) PadSides<kPadC>(plane[p], stride[p], width / 2, y0 / 2, y1 / 2);
}

void qrtDecPicture::PadTopBottom() {
  if (!HasSamples()) return;
  for (int p = 0; p < 3; ++p) {
    const int pad = p ? kPadC : kPadY;
    const int w = p ? width / 2 : width, h = p ? height / 2 : height;
    const int s = stride[p];
    uint8_t* pl = plane[p];
    for (int y = 1; y <= pad; ++y) {
      // Copies whole rows with their side padding, which also fills the corners. PadSideRows must
      // therefore have finished the first and last rows.
      std::memcpy(pl - static_cast<ptrdiff_t>(y) * s - pad, pl - pad, w + 2 * pad);
      std::memcpy(pl + static_cast<ptrdiff_t>(h - 1 + y) * s - pad,
                  pl + static_cast<ptrdiff_t>(h - 1) * s - pad, w + 2 * pad);
    }
  }
}

void qrtDecPicture::PadBorders() {
  // Rounds up so that a partial last macroblock row is padded too.
  PadSideRows(0, (height + 15) / 16);
  PadTopBottom();
}

}  // namespace ns_avc
