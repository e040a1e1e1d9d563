#pragma once
// Serialises the pointer shape and position for the screen-share pointer path: a 14-byte
// position record while the pointer stays the same, a full record (shape and bitmaps) when it
// changes, Huffman-compressed when long. Used under the owning channel's lock.

#include <cstdint>

#include "engine/core/video_frame.h"

namespace Morvia {

struct CursorShape {
  int32_t hotX = 0;
  int32_t hotY = 0;
  uint32_t width = 0;   // at most 256
  uint32_t height = 0;  // at most 256
  uint32_t value5 = 0;  // carried for the screen source
  uint8_t value8 = 0;   // carried for the screen source
  uint8_t bitsPerPixel = 0;
  const uint8_t* bitmap1 = nullptr;
  uint32_t length1 = 0;
  const uint8_t* bitmap2 = nullptr;
  uint32_t length2 = 0;
};

struct CursorPosition {
  int32_t x = 0;
  int32_t y = 0;
};

class CursorShapeStream {
 public:
  using HuffmanEncodeFn = int (*)(const uint8_t* in, uint32_t in_len, uint8_t** out,
                                  uint32_t* out_len);
  using CrashAttachFn = int (*)(const void* data, uint32_t length, const char* file_name,
                                const char* description);
  static constexpr uint32_t kMaxSide = 256;
  static constexpr uint32_t kPositionRecord = 14;
  static constexpr uint32_t kCompressAbove = 100;

  // Null functions: the Huffman coder and the crash-report attachment of the engine.
  explicit CursorShapeStream(HuffmanEncodeFn encode = nullptr, CrashAttachFn attach = nullptr);

  // The AS form; *data stays valid until the next call or Reset. False for a shape beyond
  // 256 x 256, bitmaps longer than its size allows, or no memory.
  bool Serialize(const CursorPosition& position, const CursorShape& shape, uint32_t pointer_id,
                 const uint8_t** data, uint32_t* length);
  // The second form, with an extra pair after the pointer id.
  bool SerializeWithPair(const CursorPosition& position, const CursorShape& shape,
                         uint32_t pointer_id, const CursorPosition& extra, const uint8_t** data,
                         uint32_t* length);
  void Reset();

 private:
  bool Write(const CursorPosition& position, const CursorShape& shape, uint32_t pointer_id,
             const CursorPosition* extra, const uint8_t** data, uint32_t* length);
  bool Compress(uint32_t plain_length, const uint8_t** data, uint32_t* length);

  HuffmanEncodeFn encode_;
  CrashAttachFn attach_;
  CHeapMem plain_;
  CHeapMem packed_;
  bool full_needed_ = true;
  bool failure_reported_ = false;
  uint32_t last_pointer_id_ = 0;
};

// Whether a shape's size and bitmap lengths are ones a receiver can take.
bool CursorShapeIsValid(const CursorShape& shape);

}  // namespace Morvia
