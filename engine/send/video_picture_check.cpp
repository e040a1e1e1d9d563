/*
 * Works out how many bytes a picture of a given layout and size takes, and accepts or refuses
 * camera input by it. CheckVideoFrame reads a frame's format, data, length and rectangle and hands
 * them to CheckVideoPicture, which tests the arguments, the rectangle and the evenness before it
 * compares the length with VideoPictureBytes.
 */
#include "engine/send/video_picture_check.h"

#include "engine/core/wdn_unknown.h"

namespace Morvia {

uint64_t VideoPictureBytes(uint32_t format, uint32_t width, uint32_t height) {
  const uint64_t w = width, h = height;
  switch (format) {
    case 1:
    case 2:
    case 11:
    case 12:
      return w * h * 3 / 2;
    case 3:
    case 4:
      return 2 * w * h;
    case 5:
    case 6:
    case 7:
    case 8:
      // Rows round up to whole 32-bit words: width 5 gives (120 + 31) / 32 = 4 words, so 16 bytes
      // for 15 bytes of pixels.
      return ((24 * w + 31) / 32) * 4 * h;
    case 10:
      return 4 * w * h;
    default:
      return 0;
  }
}

int32_t CheckVideoPicture(const uint8_t* data, uint32_t length, const VideoFormat& format,
                          const VideoRect& rect) {
  const uint32_t w = format.width, h = format.height;
  if (!data || length == 0 || w == 0 || h == 0) return kErrInvalidArg;
  // Sums in 64 bits: an offset and a size that each fit may not fit together.
  if (uint64_t(rect.left) + rect.width > w || uint64_t(rect.top) + rect.height > h)
    return kErrInvalidArg;
  switch (format.code) {
    case 1:
    case 2:
    case 11:
    case 12:
      // ORed together, the values have bit 0 set if at least one of them is odd.
      if ((rect.left | rect.top | rect.width | rect.height | w | h) & 1) return kErrInvalidArg;
      break;
    case 3:
    case 4:
      if ((rect.left | rect.width | w) & 1) return kErrInvalidArg;
      break;
    default:
      break;
  }
  const uint64_t need = VideoPictureBytes(format.code, w, h);
  if (need == 0 || length < need) return kErrInvalidArg;
  return kOk;
}

int32_t CheckVideoFrame(IVideoFrame* frame) {
  if (!frame) return kErrInvalidArg;
  VideoFormat format;
  VideoRect rect;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  if (frame->GetFormat(&format) < 0 || frame->GetDataPointer(&data) < 0 ||
      frame->GetDataLength(&length) < 0 || frame->GetRect(&rect) < 0)
    return kErrInvalidArg;
  return CheckVideoPicture(data, length, format, rect);
}

}  // namespace Morvia
