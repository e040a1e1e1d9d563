#pragma once
// The renderer's colour converter: the codec library's colour conversion (filter 1) with the
// limited-range ("video range") BT.601 matrix that the GL render object's shaders use, so that
// falling back from GL to software changes no colour. The library converts with the full-range
// matrix; the source's Y and chroma are first stretched from 16..235 / 16..240 to 0..255 into a
// scratch copy, which turns the full-range matrix into the limited-range one.
//
// Threads: one owner, called under the owner's lock.

#include <vector>

#include "engine/core/video_process.h"
#include "engine/render/frame_convert.h"

namespace Morvia {

class CLimitedRangeCsc : public CCscHelper {
 public:
  bool CscConvert(Op op, const CscSource& source, uint8_t* dst, int32_t dst_pitch, int32_t width,
                  int32_t height, int32_t* fail) override;
  CVideoProcess& process() { return process_; }

  // The stretch of one sample, and of a run whose even and odd bytes are luma or chroma.
  static uint8_t ExpandLuma(uint8_t y);
  static uint8_t ExpandChroma(uint8_t c);
  static void ExpandBytes(const uint8_t* in, uint8_t* out, int32_t n, bool even_luma,
                          bool odd_luma);

 private:
  CVideoProcess process_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> out_;
};

}  // namespace Morvia
