/*
 * Turns pointer updates into byte records held in buffers that the stream owns. A pointer id that
 * matches the last full record gives a short position record; a new id, or the first call after
 * Reset, gives a full one with shape and bitmaps. Byte 0 says whether the rest is plain (0) or
 * Huffman coded (1), and the next byte of the plain form gives the record kind, 0 to 3. Callers
 * get a pointer into the stream's buffers, so each call overwrites the previous record.
 */
#include "engine/send/cursor_shape_stream.h"

#include <cstdlib>
#include <cstring>

#include "engine/channels/rtp/huffman_coder.h"
#include "engine/core/engine_utils.h"

namespace Morvia {

// Bounds each bitmap by the shape's own size, which also keeps the length sum in Write far from
// overflow. A 32 x 32 shape at 1 bit has 4-byte rows, so each bitmap may hold up to 4 x 32 x 2 =
// 256 bytes.
bool CursorShapeIsValid(const CursorShape& s) {
  if (s.width > CursorShapeStream::kMaxSide || s.height > CursorShapeStream::kMaxSide) return false;
  if ((s.length1 && !s.bitmap1) || (s.length2 && !s.bitmap2)) return false;
  if (s.length1 == 0 && s.length2 == 0) return true;
  if (s.bitsPerPixel == 0 || s.bitsPerPixel > 32) return false;
  // Rows padded to 32 bits; a monochrome shape stacks its two masks, so twice the height.
  const uint64_t row = (uint64_t(s.width) * s.bitsPerPixel + 31) / 32 * 4;
  const uint64_t limit = row * s.height * 2;
  return s.length1 <= limit && s.length2 <= limit;
}

CursorShapeStream::CursorShapeStream(HuffmanEncodeFn encode, CrashAttachFn attach)
    : encode_(encode ? encode : &huffman_encode_buffer),
      attach_(attach ? attach : &WriteCrashAttachment) {}

// Forces a full record next and allows one new failure report.
void CursorShapeStream::Reset() {
  plain_.Free();
  packed_.Free();
  full_needed_ = true;
  failure_reported_ = false;
}

bool CursorShapeStream::Serialize(const CursorPosition& position, const CursorShape& shape,
                                  uint32_t pointer_id, const uint8_t** data, uint32_t* length) {
  return Write(position, shape, pointer_id, nullptr, data, length);
}

bool CursorShapeStream::SerializeWithPair(const CursorPosition& position,
                                          const CursorShape& shape, uint32_t pointer_id,
                                          const CursorPosition& extra, const uint8_t** data,
                                          uint32_t* length) {
  return Write(position, shape, pointer_id, &extra, data, length);
}

bool CursorShapeStream::Write(const CursorPosition& position, const CursorShape& shape,
                              uint32_t pointer_id, const CursorPosition* extra,
                              const uint8_t** data, uint32_t* length) {
  if (!data || !length) return false;
  CByteStream out;
  if (!full_needed_ && pointer_id == last_pointer_id_) {
    if (!plain_.Reserve(kPositionRecord)) return false;
    out.Init(plain_.Data());
    out.WriteUInt8(0);
    // Kind 3 marks the pair form, but the pair itself travels only in full records.
    out.WriteUInt8(extra ? 3 : 1);
    out.WriteUInt32(uint32_t(position.x));
    out.WriteUInt32(uint32_t(position.y));
    out.WriteUInt32(pointer_id);
    *data = plain_.Data();
    *length = kPositionRecord;
    return true;
  }
  if (!CursorShapeIsValid(shape)) return false;
  // The fixed fields take 44 bytes, the two length words included; the extra pair adds 8.
  const uint32_t size = (extra ? 52 : 44) + shape.length1 + shape.length2;
  if (!plain_.Reserve(size)) return false;
  out.Init(plain_.Data());
  out.WriteUInt8(0);
  out.WriteUInt8(extra ? 2 : 0);
  out.WriteUInt32(uint32_t(position.x));
  out.WriteUInt32(uint32_t(position.y));
  out.WriteUInt32(pointer_id);
  if (extra) {
    out.WriteUInt32(uint32_t(extra->x));
    out.WriteUInt32(uint32_t(extra->y));
  }
  out.WriteUInt32(uint32_t(shape.hotX));
  out.WriteUInt32(uint32_t(shape.hotY));
  out.WriteUInt32(shape.width);
  out.WriteUInt32(shape.height);
  out.WriteUInt32(shape.value5);
  out.WriteUInt8(shape.value8);
  out.WriteUInt8(shape.bitsPerPixel);
  out.WriteUInt32(shape.length1);
  if (shape.length1) out.WriteBytes(shape.length1, shape.bitmap1);
  out.WriteUInt32(shape.length2);
  if (shape.length2) out.WriteBytes(shape.length2, shape.bitmap2);
  *data = plain_.Data();
  *length = size;
  if (size > kCompressAbove) Compress(size, data, length);
  // Reached only once a full record exists, so a refused shape or failed allocation leaves the
  // next call to try a full record again.
  full_needed_ = false;
  last_pointer_id_ = pointer_id;
  return true;
}

// Codes everything after byte 0, which is replaced by the marker 1. If coding fails or packed_
// cannot grow, *data and *length still describe the plain record that Write set, so the update
// goes out uncompressed.
bool CursorShapeStream::Compress(uint32_t plain_length, const uint8_t** data, uint32_t* length) {
  uint8_t* coded = nullptr;
  uint32_t coded_length = 0;
  const uint8_t* body = plain_.Data() + 1;
  const bool ok = encode_(body, plain_length - 1, &coded, &coded_length) == 0;
  if (!ok) {
    // One report per stream: a coder that fails once will fail for every later record too.
    if (!failure_reported_) {
      attach_(body, plain_length - 1, "huffman_encode_error.dat", "huffman encode error file");
      failure_reported_ = true;
    }
  } else if (packed_.Reserve(size_t(coded_length) + 1)) {
    packed_.Data()[0] = 1;
    std::memcpy(packed_.Data() + 1, coded, coded_length);
    *data = packed_.Data();
    *length = coded_length + 1;
  }
  // The coder may leave a buffer behind even when it fails, so this runs on each path; free
  // accepts null.
  std::free(coded);
  return ok;
}

}  // namespace Morvia
