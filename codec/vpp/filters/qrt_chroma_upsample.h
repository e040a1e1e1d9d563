#pragma once
// Chroma upsampling (filter 2048): I420 to planar 4:4:4 of the same size. Luma is copied; in
// colourful 8 x 8 chroma blocks the doubled chroma is predicted from the full-resolution luma by
// a linear model fitted in every 3 x 3 neighbourhood, with a bilinear fallback per sample where
// the model is poor; other blocks repeat each sample 2 x 2. Bands of rows run on the codec pool.
//
// The mode (0 refuses every picture, 1, 2) is fixed at creation from the processor facts;
// GetParam type 0 reads it.

#include <cstdint>
#include <memory>

#include "codec/kernels/chroma/qrt_chroma_up_kernels.h"
#include "codec/base/qrt_cpu_facts.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"

namespace ns_vpp {

class qrtCChromaUpsample final : public qrtIVppAlgoBase, public ns_util::qrtIThreadRoutine {
 public:
  static constexpr uint32_t kId = 2048;
  static std::unique_ptr<qrtCChromaUpsample> Create(uint32_t features,
                                                    const ns_util::qrtCpuFacts& facts);
  qrtCChromaUpsample(uint32_t features, const ns_util::qrtCpuFacts& facts);
  ~qrtCChromaUpsample() override;
  qrtCChromaUpsample(const qrtCChromaUpsample&) = delete;
  qrtCChromaUpsample& operator=(const qrtCChromaUpsample&) = delete;

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  qrtStatus GetParam(int type, void* out) override;
  qrtStatus Run(void* job) override;

  // 0, 1 or 2 from the processor's cores, clock, features and brand.
  static int DecideMode(const ns_util::qrtCpuFacts& facts);
  int Jobs() const { return jobs_count_; }

 private:
  struct Job {
    const uint8_t* luma;  // source luma at the crop origin
    ptrdiff_t luma_stride;
    uint8_t* target_u;
    uint8_t* target_v;
    ptrdiff_t target_stride;
    int first, end;  // chroma rows
  };
  void BlockLoop(const Job& job, const uint8_t* c_work, uint8_t* target);
  void FreeWork();

  qrtChromaUpKernels k_{};
  int cw_ = 0, ch_ = 0;
  uint8_t* work_[3] = {nullptr, nullptr, nullptr};  // U copy, V copy, downsampled luma
  int mode_ = 0;
  ns_util::qrtCThreadMgrWrapper holder_;
  Job jobs_[ns_util::qrtCThreadMgr::kMaxThreads] = {};
  int jobs_count_ = 1;
};

}  // namespace ns_vpp
