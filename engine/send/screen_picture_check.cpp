/*
 * Accepts a picture only when its size, visible rectangle and byte count agree, then describes it
 * in a ScreenPicture. MakeScreenPicture writes its output only after CheckScreenPicture returns 0,
 * and that check takes the needed size from ScreenPictureBytes. Pixels are neither read nor
 * copied, so the caller's buffers must outlive the picture.
 */
#include "engine/send/screen_picture_check.h"

#include "engine/core/wdn_unknown.h"

namespace Morvia {

uint64_t ScreenPictureBytes(uint32_t format, uint32_t width, uint32_t height) {
  // Widened before multiplying: 65536 x 65536 is 2^32 pixels, which would become 0 in 32 bits.
  const uint64_t pixels = uint64_t(width) * height;
  switch (format) {
    case 1:
      return pixels * 3 / 2;
    case 2:
    case 3:
      return pixels * 4;
    default:
      return 0;
  }
}

int32_t CheckScreenPicture(const uint8_t* data, uint32_t length, const VideoFormat* format,
                           const VideoRect* visible, const VideoRect* rects, uint32_t rect_count) {
  if (!data || length == 0 || !format || !visible) return kErrInvalidArg;
  if (rect_count != 0 && !rects) return kErrInvalidArg;
  const uint32_t w = format->width, h = format->height;
  if (w == 0 || h == 0 || visible->width == 0 || visible->height == 0) return kErrInvalidArg;
  // Sums in 64 bits: an offset and a size that each fit may not fit together.
  if (uint64_t(visible->left) + visible->width > w || uint64_t(visible->top) + visible->height > h)
    return kErrInvalidArg;
  if (format->code == 1 && ((w | h) & 1)) return kErrInvalidArg;
  const uint64_t need = ScreenPictureBytes(format->code, w, h);
  // A need of 0 marks an unknown format and has its own test, since no length is below 0.
  if (need == 0 || length < need) return kErrInvalidArg;
  return 0;
}

int32_t MakeScreenPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                          const VideoFormat* format, const VideoRect* visible,
                          const VideoRect* rects, uint32_t rect_count, ScreenPicture* out) {
  const int32_t check = CheckScreenPicture(data, length, format, visible, rects, rect_count);
  if (check != kOk) return check;
  out->frameId = identity;
  out->data = const_cast<uint8_t*>(data);
  out->length = length;
  out->format = *format;
  out->visible = *visible;
  out->rects = rects;
  out->rectCount = rect_count;
  return kOk;
}

}  // namespace Morvia
