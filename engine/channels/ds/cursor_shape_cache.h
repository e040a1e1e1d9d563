// Cursor messages: an envelope byte (0 raw, 1 Huffman-coded) and a message of one of two forms.
// The short form has types 0 (shape) and 1 (position); the scaled form 2 (shape with a display
// size) and 3 (position). A cache remembers the last accepted shape and answers every message
// with the cursor to draw.
#pragma once

#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/core/video_frame.h"

namespace Morvia {

struct CursorShapeInfo {
  uint32_t hotX = 0;
  uint32_t hotY = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowBytes = 0;  // stride of both bitmaps
  uint8_t planes = 0;
  uint8_t bitsPerPixel = 0;           // 1: AND mask + XOR bitmap; 32: colour with alpha
  const uint8_t* maskBits = nullptr;  // valid until the next accepted shape or Clear
  uint32_t maskLength = 0;
  const uint8_t* colourBits = nullptr;
  uint32_t colourLength = 0;
};

struct CursorPosition {
  uint32_t x = 0;
  uint32_t y = 0;
};

// The record the AS output takes for a shape.
ASCursorRecord ToCursorRecord(const CursorShapeInfo& info);

class CCursorShapeCacheBase {
 public:
  static constexpr uint32_t kMaxSide = 256;
  static constexpr const char* kHuffmanDumpName = "huffman_decode_error.dat";

  CCursorShapeCacheBase() = default;
  virtual ~CCursorShapeCacheBase() = default;
  CCursorShapeCacheBase(const CCursorShapeCacheBase&) = delete;
  CCursorShapeCacheBase& operator=(const CCursorShapeCacheBase&) = delete;

  // Loads the built-in arrow; keeps whether a shape was received and its id.
  bool SetDefault();
  void Clear();
  const CursorShapeInfo& Info() const { return info_; }
  bool HasShape() const { return has_shape_; }
  // Whether an undecodable Huffman message has been kept as a dump (once per cache).
  bool DumpWritten() const { return dump_written_; }

 protected:
  // Unwraps the envelope and parses the message; the two forms differ in their types.
  bool DecodeMessage(const uint8_t* data, uint32_t length, uint32_t* shape_id,
                     CursorShapeInfo* info, CursorPosition* position);
  virtual bool ShortForm() const = 0;

  uint32_t display_width_ = 0;
  uint32_t display_height_ = 0;

 private:
  bool Parse(const uint8_t* m, uint32_t n, uint32_t* shape_id, CursorPosition* position);
  bool ParseShape(const uint8_t* m, uint32_t n, bool scaled, uint32_t* shape_id,
                  CursorPosition* position);
  void KeepUndecodable(const uint8_t* coded, uint32_t length);

  // A new shape is written into the idle pair, so a rejected one leaves the current intact.
  struct Stores {
    CHeapMem mask;
    CHeapMem colour;
  };
  Stores stores_[2];
  int active_ = 0;
  CursorShapeInfo info_;
  bool has_shape_ = false;
  uint32_t shape_id_ = 0;
  bool dump_written_ = false;
};

// Short form (types 0 and 1).
class CCursorShapeCache final : public CCursorShapeCacheBase {
 public:
  bool Decode(const uint8_t* data, uint32_t length, uint32_t* shape_id, CursorShapeInfo* info,
              CursorPosition* position) {
    return DecodeMessage(data, length, shape_id, info, position);
  }

 private:
  bool ShortForm() const override { return true; }
};

// Scaled form (types 2 and 3), with the display size the sender scaled the cursor for.
class CCursorShapeCache2 final : public CCursorShapeCacheBase {
 public:
  bool Decode(const uint8_t* data, uint32_t length, uint32_t* shape_id, CursorShapeInfo* info,
              ASSize* display_size, CursorPosition* position);

 private:
  bool ShortForm() const override { return false; }
};

}  // namespace Morvia
