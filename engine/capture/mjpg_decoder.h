#pragma once
// MJPG camera frames to I420, through libturbojpeg loaded by the shared-resource registry.
// One decoder per stream; not thread-safe.

#include <cstddef>
#include <cstdint>

namespace Morvia {

class CTurboJpegBinder;

class CMjpgDecoder {
 public:
  CMjpgDecoder() = default;
  ~CMjpgDecoder();
  CMjpgDecoder(const CMjpgDecoder&) = delete;
  CMjpgDecoder& operator=(const CMjpgDecoder&) = delete;

  // Loads the library and makes the handle when missing.
  bool Prepare();
  // Bytes the destination needs for a picture before the chroma is repacked (the largest
  // subsampling, 4:4:4, decodes three full planes).
  static size_t DestinationSize(int width, int height) {
    return size_t(width + 1) * size_t(height + 1) * 3;  // odd sizes decode a padded sample
  }
  // Decodes into dst as I420 (chroma planes of (width+1)/2 x (height+1)/2 after width x height
  // luma); false for greyscale, another size, a subsampling other than 4:2:0, 4:2:2 and 4:4:4,
  // a destination too small or a broken picture.
  bool DecodeMjpgToI420(uint8_t* dst, size_t dst_size, const uint8_t* jpeg, size_t jpeg_size,
                        int width, int height);

 private:
  void DropHandle();

  CTurboJpegBinder* binder_ = nullptr;
  void* handle_ = nullptr;
};

}  // namespace Morvia
