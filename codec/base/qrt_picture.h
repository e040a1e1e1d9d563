#pragma once
// The plain picture record that crosses every codec interface, and the picture format codes.
// A record describes up to three planes it does not own.

#include <cstdint>

struct qrtPicture {
  uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int32_t size[3] = {0, 0, 0};
  int32_t width = 0;
  int32_t height = 0;
  int32_t crop_x = 0;
  int32_t crop_y = 0;
  int32_t crop_width = 0;
  int32_t crop_height = 0;
  int32_t stride[3] = {0, 0, 0};
  uint32_t bit_depth = 8;
  uint32_t format = 0;  // code in bits 0-22, kQrtFormatBottomUp for bottom-up RGB rows
  void* aux = nullptr;
  int32_t aux_size = 0;
  // A decoder's output: its sequence's video_full_range_flag and matrix_coefficients (2,
  // unspecified, when the sequence names none).
  int32_t video_full_range_flag = 0;
  int32_t matrix_coefficients = 2;
};

enum qrtPictureFormat : uint32_t {
  kQrtRgb565 = 1,      // 16-bit: red 11-15, green 5-10, blue 0-4
  kQrtRgb555 = 2,      // 16-bit: red 10-14, green 5-9, blue 0-4
  kQrtRgb444 = 3,      // 16-bit: red 8-11, green 4-7, blue 0-3
  kQrtBgr24 = 4,       // bytes blue, green, red
  kQrtBgrx32 = 5,      // bytes blue, green, red, padding
  kQrtXrgb32 = 6,      // bytes padding, red, green, blue
  kQrtBgr565 = 7,      // 16-bit: blue 11-15, green 5-10, red 0-4
  kQrtBgr555 = 8,      // 16-bit: blue 10-14, green 5-9, red 0-4
  kQrtRgb24 = 9,       // bytes red, green, blue
  kQrtRgbx32 = 10,     // bytes red, green, blue, padding
  kQrtXbgr32 = 11,     // bytes padding, blue, green, red
  kQrtBgr444 = 12,     // 16-bit: blue 8-11, green 4-7, red 0-3
  kQrtPlanarRgb = 13,  // three full-size planes red, green, blue
  kQrtYuy2 = 256,
  kQrtYvyu = 512,
  kQrtUyvy = 768,
  kQrtPacked422 = 1024,
  kQrtI420 = 1280,
  kQrtI444 = 1536,
  kQrtYuy2Alt = 1792,
  kQrtNv12 = 2048,
  kQrtNv21 = 2304,
  kQrtYv12 = 2560,
  kQrtI420Alpha = 2816,
};

inline constexpr uint32_t kQrtFormatBottomUp = 0x800000;
inline constexpr uint32_t kQrtFormatCodeMask = 0x7fffff;

namespace ns_util {

// Lays the planes of a picture of the record's width, height and format over one contiguous
// buffer and resets the crop rectangle to the whole picture. Returns 0 for a format it does
// not lay (the record is then unchanged), 1 otherwise.
int qrtSetPicturePlanes(qrtPicture* pic, uint8_t* buffer);

// 1, 1.5, 2, 3 or 4.
double qrtBytesPerPixel(uint32_t format);

}  // namespace ns_util
