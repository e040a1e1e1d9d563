#pragma once
// The decoder's output: a short chain of the processing object's steps from the decoded picture
// into a buffer from the host's callback in the caller's format: post-deblocking (128), contrast
// enhancement (256) and sharpening (512) as the configuration decided for the picture, then
// chroma upsampling (2048) for I444 or the colour-space conversion (1) for every other format.
// A failing step falls back to converting the decoded picture directly when its visible size is
// already even. Intermediate pictures are owned here and kept while the size stays.

#include <cstdint>
#include <memory>

#include "codec/avc/decoder/decode_config.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/base/qrt_allocator.h"
#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status.h"
#include "codec/vpp/core/qrt_vpp.h"

namespace ns_avc {

class qrtCDecPostprocess {
 public:
  static constexpr int kMaxStages = 8;
  enum : uint32_t {
    kStepPostDeblock = 128,
    kStepContrast = 256,
    kStepSharpen = 512,
    kStepUpsample = 2048,
    kStepConvert = 1,
  };

  // Over the decoder's processing object and allocator (neither owned; both must outlive it).
  static std::unique_ptr<qrtCDecPostprocess> Create(qrtIVpp* vpp, ns_util::qrtCAllocator* alloc,
                                                    qrtStatus* status);
  ~qrtCDecPostprocess();
  qrtCDecPostprocess(const qrtCDecPostprocess&) = delete;
  qrtCDecPostprocess& operator=(const qrtCDecPostprocess&) = delete;

  // The configuration's block, read by every Process.
  void SetBlock(const qrtDecPostBlock* block) { block_ = block; }

  // Fills out (its format chosen by the caller) with a new buffer from the allocator: width and
  // height the even visible size, crop (0, 0, even visible size). On success
  // *buffer is that buffer, which the caller releases; on failure it is given back here.
  qrtStatus Process(qrtPicture* out, const qrtDecodedFrame& decoded, uint8_t** buffer);

  // The steps the last Process planned, in order.
  int StageCount() const { return stage_count_; }
  uint32_t StageId(int i) const { return stages_[i]; }

 private:
  struct Intermediate {
    uint8_t* data = nullptr;
    int w = 0, h = 0;
    qrtPicture pic;
  };
  qrtCDecPostprocess(qrtIVpp* vpp, ns_util::qrtCAllocator* alloc) : vpp_(vpp), alloc_(alloc) {}
  qrtStatus EnsureIntermediate(Intermediate* p, int w, int h);
  qrtStatus RunStage(uint32_t id, const qrtPicture& src, qrtPicture* dst);

  qrtIVpp* vpp_;
  ns_util::qrtCAllocator* alloc_;
  const qrtDecPostBlock* block_ = nullptr;
  uint32_t stages_[kMaxStages] = {};
  int stage_count_ = 0;
  Intermediate inter_[kMaxStages];
};

}  // namespace ns_avc
