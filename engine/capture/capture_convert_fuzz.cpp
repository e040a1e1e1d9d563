#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/capture/capture_convert.h"

// A camera's buffer is what its driver says it is: any format, size, row length and byte count
// must convert within the buffer or be refused. The input: a format index, width and height
// (12 bits each), a row length (16 bits), then the buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kFormats[] = {
      V4L2_PIX_FMT_NV12,   V4L2_PIX_FMT_NV21,   V4L2_PIX_FMT_YUV422P, V4L2_PIX_FMT_GREY,
      V4L2_PIX_FMT_RGB24,  V4L2_PIX_FMT_RGB565, V4L2_PIX_FMT_RGB555,  V4L2_PIX_FMT_XBGR32,
      V4L2_PIX_FMT_RGBX32, V4L2_PIX_FMT_XRGB32, V4L2_PIX_FMT_BGRX32,  V4L2_PIX_FMT_YUYV};
  if (size < 6) return 0;
  const uint32_t fourcc = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
  const uint32_t width = (data[1] | uint32_t(data[2] & 0x0F) << 8);
  const uint32_t height = (data[3] | uint32_t(data[2] >> 4) << 8);
  const uint32_t bytes_per_line = data[4] | uint32_t(data[5]) << 8;
  // The buffer on the heap at its exact length, so that a read past it is seen.
  std::vector<uint8_t> buffer(data + 6, data + size);
  // A buffer short of its format must be refused without a byte written: its destination is
  // then a single byte.
  const uint64_t need = Morvia::CaptureSourceBytes(fourcc, bytes_per_line, width, height);
  const size_t chroma = size_t((width + 1) / 2) * ((height + 1) / 2);
  const bool holds = need != 0 && buffer.size() >= need;
  std::vector<uint8_t> out(holds ? size_t(width) * height + 2 * chroma : 1);
  Morvia::ConvertCaptureToI420(fourcc, buffer.data(), buffer.size(), bytes_per_line, width, height,
                               out.data());
  return 0;
}
