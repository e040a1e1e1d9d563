#pragma once
// The renderer's colour converter: the codec library's colour conversion (filter 1), set to each
// picture's range and matrix as the GL render object's shaders are, so that falling back from GL
// to software changes no colour.
//
// Threads: one owner, called under the owner's lock.

#include <vector>

#include "engine/core/video_process.h"
#include "engine/render/frame_convert.h"

namespace Morvia {

class CRenderCsc : public CCscHelper {
 public:
  bool CscConvert(Op op, const CscSource& source, uint8_t* dst, int32_t dst_pitch, int32_t width,
                  int32_t height, int32_t* fail) override;
  CVideoProcess& process() { return process_; }
  // Gives back the conversion buffers (those of the largest picture converted so far); the next
  // conversion makes them anew.
  void ReleaseBuffers();

 private:
  CVideoProcess process_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> out_;
};

}  // namespace Morvia
