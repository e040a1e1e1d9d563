#pragma once
// The processing object: creates filters by algorithm id on first use, forwards parameters, and
// runs a filter on the calling thread or, for the row-split filters (4 and 8), in bands of
// target rows on the codec thread pool.
//
// Threads: the object belongs to its caller's thread, which makes every call but Run. A
// row-split Process fills one RowJob per band, hands each to a pool worker, and waits for them
// all (WaitAll) before it reads their statuses or returns: while the bands run, a worker writes
// only its own job's status and the target rows of its band, and the row-split filters' Process
// is called from several workers at once, for disjoint bands, reading shared state only.

#include <array>
#include <map>
#include <memory>

#include "codec/vpp/core/qrt_vpp.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"
#include "codec/vpp/util/qrt_trace.h"

namespace ns_vpp {

// Creates the filter of an algorithm id, null for an id without filter.
std::unique_ptr<qrtIVppAlgoBase> qrtCreateVppFilter(uint32_t id, uint32_t features);

class qrtCVppWrapper final : public qrtIVpp, public ns_util::qrtIThreadRoutine {
 public:
  static std::unique_ptr<qrtCVppWrapper> Create();
  ~qrtCVppWrapper() override;

  qrtStatus Init(const qrtInitParam* param, intptr_t ignored) override;
  qrtStatus Uninit() override;
  qrtStatus Process(uint32_t word, const qrtPicture* src, qrtPicture* dst) override;
  qrtStatus SetParam(uint32_t word, intptr_t value) override;
  qrtStatus GetParam(uint32_t word, void* out) override;
  qrtStatus Option(uint32_t word, void* object, intptr_t value) override;

  // Row-range routine, on a pool worker: runs the filter of a row job on its band.
  qrtStatus Run(void* job) override;

  ns_util::qrtCThreadMgrWrapper& Holder() { return holder_; }
  size_t FilterCount() const { return filters_.size(); }
  int FactoryCalls() const { return factory_calls_; }

 private:
  qrtCVppWrapper() = default;
  qrtIVppAlgoBase* FindOrCreate(uint32_t id);

  struct RowJob {
    int first = 0, last = 0;
    const qrtPicture* src = nullptr;
    const qrtPicture* dst = nullptr;
    qrtIVppAlgoBase* filter = nullptr;
    qrtStatus status = 0;  // what the filter returned for the band
  };

  std::map<uint32_t, std::unique_ptr<qrtIVppAlgoBase>> filters_;
  ns_util::qrtCThreadMgrWrapper holder_;
  std::array<RowJob, ns_util::qrtCThreadMgr::kMaxThreads> jobs_{};
  ns_util::qrtCPairList ranges_;
  std::unique_ptr<ns_util::qrtCErrHelp> trace_;
  int factory_calls_ = 0;
};

}  // namespace ns_vpp
