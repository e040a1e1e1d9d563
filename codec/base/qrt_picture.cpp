/*
 * Derives a picture's memory layout from its format code. The byte count per pixel feeds the
 * stride and size of packed formats, while planar ones get plane pointers by offset into one
 * buffer that the record does not own. The bottom-up flag is masked off before the code is
 * compared, so it affects neither result.
 */
#include "codec/base/qrt_picture.h"

namespace ns_util {

double qrtBytesPerPixel(uint32_t format) {
  const uint32_t code = format & ~kQrtFormatBottomUp;
  // Codes 1 to 15 have low bits set; the YUV codes are multiples of 256 and skip this switch.
  if (code & 0xf) {
    switch (code) {
      case 1:
      case 2:
      case 3:
      case 7:
      case 8:
      case 12:
        return 2;
      case 5:
      case 6:
      case 10:
      case 11:
        return 4;
      default:
        return 3;
    }
  }
  if ((code & 0xf00) == 0) return 1;
  switch (code) {
    case kQrtYuy2:
    case kQrtYvyu:
    case kQrtUyvy:
    case kQrtPacked422:
    case kQrtYuy2Alt:
      return 2;
    case kQrtI420:
    case kQrtNv12:
    case kQrtNv21:
    case kQrtYv12:
      return 1.5;
    case kQrtI444:
    case kQrtI420Alpha:
      return 3;
    default:
      return 1;
  }
}

int qrtSetPicturePlanes(qrtPicture* pic, uint8_t* buffer) {
  const int32_t w = pic->width, h = pic->height;
  const int32_t n = w * h;
  const uint32_t code = pic->format & ~kQrtFormatBottomUp;
  const bool packed = (code >= 1 && code <= 12) || code == kQrtYuy2 || code == kQrtYvyu ||
                      code == kQrtUyvy || code == kQrtYuy2Alt;
  if (packed) {
    const int bpp = static_cast<int>(qrtBytesPerPixel(code));
    pic->plane[0] = buffer;
    pic->size[0] = n * bpp;
    pic->stride[0] = w * bpp;
  } else if (code == kQrtPlanarRgb || code == kQrtI444) {
    for (int i = 0; i < 3; ++i) {
      pic->plane[i] = buffer + i * n;
      pic->size[i] = n;
      pic->stride[i] = w;
    }
  } else if (code == kQrtI420 || code == kQrtYv12) {
    const bool yv12 = code == kQrtYv12;
    pic->plane[0] = buffer;
    // For 641 x 2, n is 1282 and 5 * n / 4 truncates to 1602, while each chroma size is 320.
    pic->plane[1] = buffer + (yv12 ? (5 * n) / 4 : n);
    pic->plane[2] = buffer + (yv12 ? n : (5 * n) / 4);
    pic->size[0] = n;
    pic->size[1] = pic->size[2] = n / 4;
    pic->stride[0] = w;
    pic->stride[1] = pic->stride[2] = w / 2;
  } else if (code == kQrtNv12 || code == kQrtNv21) {
    pic->plane[0] = buffer;
    pic->plane[1] = buffer + n;
    // Both chroma pointers address one interleaved plane; for 8 x 4 they are buffer + 32 and
    // buffer + 33.
    pic->plane[2] = buffer + n + 1;
    pic->size[0] = n;
    pic->size[1] = pic->size[2] = n / 2;
    pic->stride[0] = pic->stride[1] = pic->stride[2] = w;
  } else {
    return 0;
  }
  pic->crop_x = 0;
  pic->crop_y = 0;
  pic->crop_width = w;
  pic->crop_height = h;
  return 1;
}

}  // namespace ns_util
