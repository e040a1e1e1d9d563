#pragma once
// The tests' oracle for the capture conversions: libyuv's I420 of a captured frame.

#include <libyuv.h>

#include <cstdint>
#include <vector>

#include "engine/core/video_process.h"
#include "engine/veneer/capture_frame_relay.h"

namespace Veneer {

// libyuv's I420 of a frame in a capture code, or empty when the code has no libyuv counterpart
// here.
inline std::vector<uint8_t> LibyuvCaptureI420(uint32_t code, const uint8_t* in, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  uint8_t* y = out.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  const int row24 = int(Morvia::CVideoProcess::Rgb24RowBytes(w));
  switch (code) {
    case kCaptureYv12:
      libyuv::I420Copy(in, w, in + w * h + w * h / 4, w / 2, in + w * h, w / 2, y, w, u, w / 2, v,
                       w / 2, w, h);
      break;
    case kCaptureYuy2:
      libyuv::YUY2ToI420(in, 2 * w, y, w, u, w / 2, v, w / 2, w, h);
      break;
    case kCaptureUyvy:
      libyuv::UYVYToI420(in, 2 * w, y, w, u, w / 2, v, w / 2, w, h);
      break;
    case kCaptureNv12:
      libyuv::NV12ToI420(in, w, in + w * h, w, y, w, u, w / 2, v, w / 2, w, h);
      break;
    // libyuv names packed pixels by their little-endian word: its RGB24 is B, G, R in memory.
    case kCaptureBgr24:
      libyuv::RGB24ToI420(in, row24, y, w, u, w / 2, v, w / 2, w, h);
      break;
    case kCaptureBgr24BottomUp:
      libyuv::RGB24ToI420(in, row24, y, w, u, w / 2, v, w / 2, w, -h);
      break;
    case kCaptureRgb24:
      libyuv::RAWToI420(in, row24, y, w, u, w / 2, v, w / 2, w, h);
      break;
    case kCaptureRgb24BottomUp:
      libyuv::RAWToI420(in, row24, y, w, u, w / 2, v, w / 2, w, -h);
      break;
    case kCaptureBgrx32:
      libyuv::ARGBToI420(in, 4 * w, y, w, u, w / 2, v, w / 2, w, h);
      break;
    case kCaptureRgbx32:
      libyuv::ABGRToI420(in, 4 * w, y, w, u, w / 2, v, w / 2, w, h);
      break;
    default:
      return {};
  }
  return out;
}

}  // namespace Veneer
