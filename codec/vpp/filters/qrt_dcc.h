#pragma once
// DCC upscaling (filter 0x8000): doubles an I420 picture. Luma by directional cubic convolution
// (the diagonal or the row/column with the weaker gradient, chosen when one gradient sum exceeds
// the other by 15 %), chroma by the 2x bilinear kernel of the chroma upsampler.
//
// GetParam type 0 says whether the caller should use it: the processor must be suitable (facts
// given at creation) and, once more than 100 pictures ran, at most a tenth of them slower than
// 3 ms.

#include <cstdint>
#include <memory>

#include "codec/kernels/chroma/qrt_chroma_up_kernels.h"
#include "codec/base/qrt_cpu_facts.h"
#include "codec/kernels/dcc/qrt_dcc_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCDCC final : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 0x8000;
  using Clock = int64_t (*)();  // microseconds

  static std::unique_ptr<qrtCDCC> Create(uint32_t features, const ns_util::qrtCpuFacts& facts);
  qrtCDCC(uint32_t features, const ns_util::qrtCpuFacts& facts);
  ~qrtCDCC() override;
  qrtCDCC(const qrtCDCC&) = delete;
  qrtCDCC& operator=(const qrtCDCC&) = delete;

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  qrtStatus GetParam(int type, void* out) override;

  static bool ProcessorSuitable(const ns_util::qrtCpuFacts& facts);
  // Times pictures with another clock (tests).
  void SetClock(Clock clock) { clock_ = clock; }

 private:
  qrtDccKernels k_{};
  qrtChromaUpKernels chroma_{};
  uint8_t* work_ = nullptr;
  int64_t map_size_ = 0;
  double slow_ms_ = 3.0;
  double slow_fraction_ = 0.1;
  int32_t pictures_ = 0;
  int32_t slow_pictures_ = 0;
  bool fast_enough_ = true;
  bool suitable_ = false;
  Clock clock_;
};

}  // namespace ns_vpp
