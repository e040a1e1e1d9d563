/*
 * Decodes cursor messages into a shape and a position and remembers the last accepted shape.
 * DecodeMessage strips the envelope byte, undoing the Huffman coding where it is named, Parse
 * tells shape from position, and ParseShape checks a shape before copying its bitmaps. Two pairs
 * of stores take turns: new bits go into the idle pair, and active_ flips only after both
 * allocations succeed. info_ points into the active pair, so the bitmap pointers handed to callers
 * are borrowed from the cache.
 */
#include "engine/channels/ds/cursor_shape_cache.h"

#include <cstdlib>
#include <cstring>

#include "engine/channels/rtp/huffman_coder.h"
#include "engine/core/engine_utils.h"

namespace Morvia {

namespace {

// The built-in arrow: 32 rows of 4 bytes, first byte first.
constexpr uint32_t kArrowAnd[32] = {
    0x3FFFFFFF, 0x1FFFFFFF, 0x0FFFFFFF, 0x07FFFFFF, 0x03FFFFFF, 0x01FFFFFF, 0x00FFFFFF, 0x007FFFFF,
    0x003FFFFF, 0x001FFFFF, 0x000FFFFF, 0x000FFFFF, 0x000FFFFF, 0x007FFFFF, 0x007FFFFF, 0x083FFFFF,
    0x183FFFFF, 0xFC3FFFFF, 0xFC3FFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
// Eighteen rows are given and the language fills the other 14 with zeros. From row 19 on, these
// meet all-ones AND rows, which leaves the screen unchanged there.
constexpr uint32_t kArrowXor[32] = {0x00000000, 0x00000000, 0x40000000, 0x60000000, 0x70000000,
                                    0x78000000, 0x7C000000, 0x7E000000, 0x7F000000, 0x7F800000,
                                    0x7FC00000, 0x7FE00000, 0x7E000000, 0x76000000, 0x63000000,
                                    0x43000000, 0x01800000, 0x01800000};

// Writes the top byte of a row first whatever the machine's byte order: 0x3FFFFFFF becomes 3F FF
// FF FF. out needs room for 128 bytes.
void PutRows(const uint32_t* rows, uint8_t* out) {
  for (int r = 0; r < 32; ++r)
    for (int b = 0; b < 4; ++b) out[r * 4 + b] = uint8_t(rows[r] >> (24 - 8 * b));
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

ASCursorRecord ToCursorRecord(const CursorShapeInfo& info) {
  ASCursorRecord r;
  r.hot_x = int32_t(info.hotX);
  r.hot_y = int32_t(info.hotY);
  r.width = int32_t(info.width);
  r.height = int32_t(info.height);
  r.stride = int32_t(info.rowBytes);
  r.unused = info.planes;
  r.bits_per_pixel = info.bitsPerPixel;
  r.plane0 = info.maskBits;
  r.plane1 = info.colourBits;
  r.plane0_length = info.maskLength;
  r.plane1_length = info.colourLength;
  return r;
}

bool CCursorShapeCacheBase::SetDefault() {
  Stores& next = stores_[active_ ^ 1];
  if (!next.mask.Allocate(128) || !next.colour.Allocate(128)) return false;
  active_ ^= 1;
  PutRows(kArrowAnd, next.mask.Data());
  PutRows(kArrowXor, next.colour.Data());
  info_ = CursorShapeInfo{};
  info_.width = info_.height = 32;
  info_.rowBytes = 4;
  info_.planes = 1;
  info_.bitsPerPixel = 1;
  info_.maskBits = next.mask.Data();
  info_.maskLength = 128;
  info_.colourBits = next.colour.Data();
  info_.colourLength = 128;
  display_width_ = display_height_ = 32;
  return true;
}

void CCursorShapeCacheBase::Clear() {
  for (Stores& stores : stores_) {
    stores.mask.Free();
    stores.colour.Free();
  }
  // info_ must be reset together with the stores, or it would keep pointers to freed bitmaps.
  // dump_written_ stays as it is, so clearing does not allow a second dump.
  info_ = CursorShapeInfo{};
  display_width_ = display_height_ = 0;
  has_shape_ = false;
  shape_id_ = 0;
}

void CCursorShapeCacheBase::KeepUndecodable(const uint8_t* coded, uint32_t length) {
  if (dump_written_) return;
  // Set before the write, so a failed attempt is not repeated for the next undecodable message.
  dump_written_ = true;
  const int result =
      WriteCrashAttachment(coded, length, kHuffmanDumpName, "huffman decode error file");
  Trace(4, "cursor: undecodable Huffman message of %u bytes %s %s", length,
        result == 0 ? "kept as" : "could not be kept as", kHuffmanDumpName);
}

bool CCursorShapeCacheBase::DecodeMessage(const uint8_t* data, uint32_t length, uint32_t* shape_id,
                                          CursorShapeInfo* info, CursorPosition* position) {
  if (!data || length == 0) return false;
  // Results gather in locals first, so a refused message leaves the caller's outputs untouched.
  uint32_t id = 0;
  CursorPosition where;
  bool ok = false;
  if (data[0] == 0) {
    ok = Parse(data + 1, length - 1, &id, &where);
  } else if (data[0] == 1) {
    uint8_t* plain = nullptr;
    uint32_t plain_length = 0;
    if (huffman_decode_buffer(data + 1, length - 1, &plain, &plain_length) != 0) {
      KeepUndecodable(data + 1, length - 1);
      return false;
    }
    ok = Parse(plain, plain_length, &id, &where);
    // An accepted shape has been copied into the stores by now, so info_ does not point into this
    // buffer.
    std::free(plain);
  }
  if (!ok) return false;
  if (shape_id) *shape_id = id;
  if (info) *info = info_;
  if (position) *position = where;
  return true;
}

bool CCursorShapeCacheBase::Parse(const uint8_t* m, uint32_t n, uint32_t* shape_id,
                                  CursorPosition* position) {
  if (!m || n == 0) return false;
  const uint8_t type = m[0];
  const uint8_t shape_type = ShortForm() ? 0 : 2;
  if (type == shape_type) return ParseShape(m, n, !ShortForm(), shape_id, position);
  // A position takes 13 bytes: the type, x, y and an id. The id at offset 9 must be present but is
  // not read.
  if (type != shape_type + 1 || n < 13) return false;
  position->x = Be32(m + 1);
  position->y = Be32(m + 5);
  // Without a shape the cursor is unknown; otherwise the remembered shape answers, whatever
  // id the message names.
  *shape_id = has_shape_ ? shape_id_ : 0xFFFFFFFFu;
  return true;
}

bool CCursorShapeCacheBase::ParseShape(const uint8_t* m, uint32_t n, bool scaled,
                                       uint32_t* shape_id, CursorPosition* position) {
  // Everything except the bitmaps: 1 byte of type, 12 for x, y and id, 20 for hot spot, width,
  // height and row size, 2 single bytes and 8 for the two lengths make 43. The display size adds
  // 8.
  const uint32_t fixed = scaled ? 51 : 43;
  if (n < fixed) return false;
  uint32_t at = 1;
  auto word = [&] {
    const uint32_t v = Be32(m + at);
    at += 4;
    return v;
  };
  const uint32_t x = word(), y = word(), id = word();
  uint32_t display_w = 0, display_h = 0;
  if (scaled) {
    display_w = word();
    display_h = word();
  }
  CursorShapeInfo s;
  s.hotX = word();
  s.hotY = word();
  s.width = word();
  s.height = word();
  s.rowBytes = word();
  s.planes = m[at++];
  s.bitsPerPixel = m[at++];
  // Held in 64 bits so the sums below cannot wrap: in 32 bits, 51 + 0xFFFFFFFF would come out as
  // 50 and pass.
  const uint64_t mask_length = word();
  // The fixed part holds both length words: the mask follows the first, the colour length and
  // bitmap follow the mask.
  if (uint64_t(fixed) + mask_length > n) return false;
  const uint8_t* mask = m + at;
  at += uint32_t(mask_length);
  // This word lies inside the message: at is now fixed - 4 + mask_length, so its four bytes end at
  // fixed + mask_length, which the check above held to n.
  const uint64_t colour_length = Be32(m + at);
  at += 4;
  if (uint64_t(fixed) + mask_length + colour_length > n) return false;
  const uint8_t* colour = m + at;

  // The shape must be one the picture can be drawn from: bounded size, rows wide enough for the
  // pixels, and bitmaps that cover every row they are read for.
  if (s.width > kMaxSide || s.height > kMaxSide) return false;
  if (s.bitsPerPixel != 1 && s.bitsPerPixel != 32) return false;
  // Rounded up to whole bytes: 17 pixels at 1 bit need 3 bytes, 2 pixels at 32 bits need 8.
  const uint64_t row_need = (uint64_t(s.width) * s.bitsPerPixel + 7) / 8;
  if (s.rowBytes < row_need) return false;
  const uint64_t plane_bytes = uint64_t(s.rowBytes) * s.height;
  if (colour_length < plane_bytes) return false;
  // At 32 bits the alpha travels with the colour, so the mask may be short or empty.
  if (s.bitsPerPixel == 1 && mask_length < plane_bytes) return false;

  Stores& next = stores_[active_ ^ 1];
  if (!next.mask.Allocate(size_t(mask_length)) || !next.colour.Allocate(size_t(colour_length)))
    return false;
  active_ ^= 1;
  if (mask_length) std::memcpy(next.mask.Data(), mask, size_t(mask_length));
  if (colour_length) std::memcpy(next.colour.Data(), colour, size_t(colour_length));
  s.maskBits = next.mask.Data();
  s.maskLength = uint32_t(mask_length);
  s.colourBits = next.colour.Data();
  s.colourLength = uint32_t(colour_length);
  info_ = s;
  if (scaled) {
    display_width_ = display_w;
    display_height_ = display_h;
  }
  has_shape_ = true;
  shape_id_ = id;
  *shape_id = id;
  position->x = x;
  position->y = y;
  return true;
}

// The display size belongs to the last accepted shape, so a position message reports it again. It
// is 32 by 32 after SetDefault and 0 by 0 after Clear.
bool CCursorShapeCache2::Decode(const uint8_t* data, uint32_t length, uint32_t* shape_id,
                                CursorShapeInfo* info, ASSize* display_size,
                                CursorPosition* position) {
  if (!DecodeMessage(data, length, shape_id, info, position)) return false;
  if (display_size) {
    display_size->width = int32_t(display_width_);
    display_size->height = int32_t(display_height_);
  }
  return true;
}

}  // namespace Morvia
