#pragma once
// Records shared by the video renderer and its render objects: the picture to draw, layers,
// the cursor, rectangles and the render format codes.

#include <cstdint>
#include <memory>

#include "engine/core/engine_interfaces.h"
#include "platform/ui/window.h"

namespace Morvia {

// Render format codes. Pictures handed to a render object use RGB32, RGB24, I420, YV12, YUY2,
// UYVY, NV12 and I444; RGB565 and RGB555 exist as conversion targets only.
enum RenderFormat : int32_t {
  kRenderRgb32 = 0,  // bytes B, G, R, X
  kRenderRgb24 = 1,  // bytes B, G, R; rows padded to 4 bytes
  kRenderRgb565 = 2,
  kRenderRgb555 = 3,
  kRenderI420 = 4,
  kRenderYV12 = 5,
  kRenderYuy2 = 6,
  kRenderUyvy = 7,
  kRenderNv12 = 8,
  kRenderI444 = 13,
};

// x, y, width, height; a negative width or height runs leftwards or upwards (a mirrored draw).
struct RRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const RRect&) const = default;
  bool Empty() const { return width == 0 || height == 0; }
};

struct RSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const RSize&) const = default;
};

struct RenderFrame {
  const uint8_t* data = nullptr;
  uint64_t length = 0;  // bytes readable from data; conversions never read past it
  int32_t format = kRenderI420;
  int32_t width = 0;
  int32_t height = 0;
  bool bottom_up = false;  // rows stored last row first (every plane)
  int32_t crop_x = 0;
  int32_t crop_y = 0;
  int32_t crop_width = 0;
  int32_t crop_height = 0;
  int32_t rotation = 0;  // quarter turns clockwise, 0 to 3
  uint32_t upscale = 0;  // non-zero: the luma upscaler may be used
  uint32_t colour = 0;   // range and matrix of a YUV picture (kColour bits)
};

// Anchor flags of a layer.
enum : uint32_t {
  kAnchorLeftFromRight = 1,
  kAnchorRightFromRight = 2,
  kAnchorTopFromBottom = 4,
  kAnchorBottomFromBottom = 8,
  kLayerHidden = 16,
  kLayerFlagMask = 31,
};

struct RenderLayer {
  // Premultiplied BGRA; shared so that the owner may drop its copy at any time.
  std::shared_ptr<const bd_ui::Image> image;
  uint32_t anchors = 0;
  int32_t left = 0;  // edge offsets, each from the side its anchor flag chooses
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  uint32_t opacity = 255;  // low byte: 0 transparent .. 255 opaque
};

struct RenderCursor {
  uint32_t identity = 0;  // a different value means a different shape
  int32_t width = 0;
  int32_t height = 0;
  int32_t mask_pitch = 0;      // bytes per row of each mask
  uint8_t bits_per_pixel = 0;  // 1: AND and XOR masks; 32: B, G, R, A pixels
  const uint8_t* and_mask = nullptr;
  const uint8_t* color_bits = nullptr;
};

// Scale-mode layout callback: may change the destination rectangle.
using LayoutCallback = void (*)(void* context, const RSize* source, const RSize* viewport,
                                RRect* destination);

}  // namespace Morvia
