#pragma once
// The still-image renderer for a light web viewer: an AS input that turns each picture into JPEG
// images (the whole changed rectangle, or only its 64 x 64 tiles that changed, with one cached
// JPEG header per quality so repeated headers need not be sent) and the pointer into a PNG with
// a position, handed to an observer.
//
// Threads: called by its one upstream (the input guard admits one) one call at a time; it takes
// no lock of its own. The observer is called on that thread, with bytes valid during the call.

#include <cstdint>

#include "engine/core/engine_interfaces.h"

namespace Morvia {

// Kinds of a picture image.
enum : uint32_t {
  kStillJpegHeader = 1,    // a JPEG header alone, to cache
  kStillJpegBody = 2,      // a JPEG without the cached header of its quality class
  kStillJpegComplete = 3,  // a whole JPEG
};
// Quality classes and their JPEG qualities.
enum : uint32_t { kStillQualityLow = 1, kStillQualityHigh = 2 };
inline constexpr int kStillJpegQualityLow = 40;
inline constexpr int kStillJpegQualityHigh = 85;
inline constexpr int32_t kStillTileSide = 64;

struct StillImageRecord {
  int32_t x = 0;  // relative to the picture's rectangle
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t tile = 0;  // 0: the whole rectangle; else row * tiles per row + column + 1
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t kind = 0;
  uint32_t quality_class = 0;
};

// Where the pointer image's top-left corner goes, in destination units, and its drawn size.
struct StillPointerPosition {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct IStillImageObserver {
  // One call per image of a picture, in order; extra is the picture call's identity value.
  virtual void OnPictureImage(const StillImageRecord& record, uint32_t rect_width,
                              uint32_t rect_height, uint32_t extra) = 0;
  virtual void OnPointerImage(const uint8_t* png, uint32_t length, int32_t width, int32_t height,
                              const StillPointerPosition& position) = 0;
  virtual void OnPointerMoved(const StillPointerPosition& position) = 0;

 protected:
  ~IStillImageObserver() = default;
};

// Pictures are AS format 1 (planar 4:2:0, chroma planes of ((width + 1) / 2) x
// ((height + 1) / 2)) or 6 (planar 4:4:4), planes packed one after the other. The visible
// rectangle of SetPicture is the area turned into images. Pointer shapes must carry their
// plane lengths. IInputExtra's OnExtra(qp, macroblocks, 0) gives the decoder's quantiser.
// 0x80000003 for a null out pointer; 0x80000001 without an observer or when the JPEG compressor
// cannot be made.
int32_t CreateASWebClientLiteRender(IStillImageObserver* observer, IWdNUnknown** out);

}  // namespace Morvia
