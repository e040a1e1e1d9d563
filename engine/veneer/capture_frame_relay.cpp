/*
 * Turns captured frames of several pixel layouts into planar I420 pictures. CaptureFrameLength
 * decides which formats and sizes are accepted, and Prepare relies on its answer before touching
 * any pixel. I420 input is handed on without a copy, while other layouts are converted into the
 * relay's own buffer. The result therefore points either at the caller's data or at a buffer that
 * the next conversion overwrites, and must be used before either changes.
 */
#include "engine/veneer/capture_frame_relay.h"

#include <cstring>

#include "engine/core/wdn_unknown.h"

namespace Veneer {

using Morvia::CVideoProcess;
using Morvia::PlaneSet;

namespace {

// Depends on the four 24-bit codes being numbered in one unbroken run; a code inserted between
// them would be taken for 24-bit too.
bool Is24Bit(uint32_t code) { return code >= kCaptureBgr24 && code <= kCaptureRgb24BottomUp; }
bool IsBottomUp(uint32_t code) {
  return code == kCaptureBgr24BottomUp || code == kCaptureRgb24BottomUp;
}

// Lays three planes over one contiguous block. At 640 by 480 the chroma planes start at 307200 and
// 384000. With v_first only the two pointers trade places, so plane 1 still means the same chroma
// component to the code that reads it.
PlaneSet I420(uint8_t* data, int64_t width, int64_t height, bool v_first = false) {
  PlaneSet p;
  const int64_t luma = width * height;
  p.plane[0] = data;
  p.plane[1] = data + luma;
  p.plane[2] = data + luma + luma / 4;
  if (v_first) std::swap(p.plane[1], p.plane[2]);
  p.stride[0] = int32_t(width);
  p.stride[1] = p.stride[2] = int32_t(width / 2);
  return p;
}

}  // namespace

// Returns the fewest bytes a frame may have, or 0 for a code or size that is refused. An I420
// frame of 3 by 3 needs 9 + 2 * 2 * 2 = 17 bytes.
uint64_t CaptureFrameLength(uint32_t code, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kCaptureMaxSide || height > kCaptureMaxSide) return 0;
  const uint64_t w = width, h = height;
  // Planar 4:2:0 is relayed as it comes, at any size (chroma planes rounded up, as the capturer
  // writes them); the conversions work on even sizes.
  if (code == kCaptureI420) return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
  // The OR has its low bit set if either side is odd, so 641 by 480 is refused.
  if ((width | height) & 1) return 0;
  switch (code) {
    case kCaptureYv12:
    case kCaptureNv12:
      return w * h * 3 / 2;
    case kCaptureYuy2:
    case kCaptureUyvy:
      return 2 * w * h;
    case kCaptureBgr24:
    case kCaptureBgr24BottomUp:
    case kCaptureRgb24:
    case kCaptureRgb24BottomUp:
      // Prepare steps through rows with the same Rgb24RowBytes; if the two differed, the flip
      // could read beyond the checked length.
      return uint64_t(CVideoProcess::Rgb24RowBytes(int64_t(w))) * h;
    case kCaptureRgbx32:
    case kCaptureBgrx32:
      return 4 * w * h;
    default:
      return 0;
  }
}

int32_t CaptureFrameRelay::Prepare(CVideoProcess& vpp, const uint8_t* data, uint32_t size,
                                   const Morvia::VideoFormat* format,
                                   const Morvia::VideoRect* rect, CapturedPicture* out) {
  if (!data || !format || !rect || !out) return Morvia::kErrInvalidArg;
  const uint32_t code = format->code;
  const uint64_t needed = CaptureFrameLength(code, format->width, format->height);
  if (needed == 0 || size < needed) return Morvia::kErrInvalidArg;
  const int32_t w = int32_t(format->width), h = int32_t(format->height);
  const uint64_t i420_size = uint64_t(w) * uint64_t(h) * 3 / 2;

  // Format and rectangle are filled in before the conversion can fail, so the output is meaningful
  // only when kOk is returned.
  out->format = *format;
  out->format.code = kCaptureI420;
  out->rect = *rect;
  // An empty rectangle stands for the whole picture.
  if (rect->width == 0 || rect->height == 0) out->rect = {0, 0, format->width, format->height};
  if (code == kCaptureI420) {
    out->data = data;
    out->size = size;
    return Morvia::kOk;
  }

  if (!buffer_.Reserve(size_t(i420_size))) return Morvia::kErrOutOfMemory;
  const PlaneSet target = I420(buffer_.Data(), w, h);
  uint8_t* source = const_cast<uint8_t*>(data);
  PlaneSet packed;
  packed.plane[0] = source;
  bool converted = false;
  // Camera pictures become studio-range video, as every H.264 peer expects.
  const bool rgb = Is24Bit(code) || code == kCaptureRgbx32 || code == kCaptureBgrx32;
  if (rgb && !vpp.SetColourRange(true)) return Morvia::kErrFail;
  if (Is24Bit(code)) {
    const int64_t row = CVideoProcess::Rgb24RowBytes(w);
    packed.stride[0] = int32_t(row);
    if (IsBottomUp(code)) {
      // A second buffer is needed because buffer_ is the conversion's target. With 480 rows, row 0
      // is copied from source row 479.
      if (!flip_.Reserve(size_t(row * h))) return Morvia::kErrOutOfMemory;
      for (int64_t y = 0; y < h; ++y)
        std::memcpy(flip_.Data() + y * row, data + (h - 1 - y) * row, size_t(row));
      packed.plane[0] = flip_.Data();
    }
    // Relies on both BGR codes being numbered below the RGB ones.
    converted = code <= kCaptureBgr24BottomUp ? vpp.Convert4To500(packed, target, w, h)
                                              : vpp.Convert9To500(packed, target, w, h);
  } else {
    switch (code) {
      case kCaptureYv12:
        CVideoProcess::CopyYuv420Planes(I420(source, w, h, true), target, w, h);
        converted = true;
        break;
      case kCaptureYuy2:
        packed.stride[0] = 2 * w;
        converted = vpp.Convert700To500(packed, target, w, h);
        break;
      case kCaptureUyvy:
        packed.stride[0] = 2 * w;
        converted = vpp.Convert300To500(packed, target, w, h);
        break;
      case kCaptureRgbx32:
        packed.stride[0] = 4 * w;
        converted = vpp.ConvertATo500(packed, target, w, h);
        break;
      case kCaptureBgrx32:
        converted = vpp.Convert5To500(data, 4 * w, target, w, h);
        break;
      case kCaptureNv12: {
        PlaneSet nv12;
        nv12.plane[0] = source;
        nv12.plane[1] = source + int64_t(w) * h;
        // Chroma samples are interleaved in pairs: 640 pixels give 320 pairs of two bytes, hence
        // the same stride as luma.
        nv12.stride[0] = nv12.stride[1] = w;
        converted = vpp.Convert800To500(nv12, target, w, h);
        break;
      }
      // CaptureFrameLength already refuses unknown codes, so this catches a code given a length
      // there but no conversion here.
      default:
        return Morvia::kErrInvalidArg;
    }
  }
  if (!converted) return Morvia::kErrFail;
  out->data = buffer_.Data();
  out->size = uint32_t(i420_size);
  return Morvia::kOk;
}

}  // namespace Veneer
