/*
 * Runs picture filters behind one object. A filter is looked up by its id and made on the first
 * request, so one set up through SetParam is the same one a later Process uses, until Uninit drops
 * it. Process checks the crops, then either calls the filter directly or cuts the target into
 * bands of 16-row groups, which Run works through on the pool. On both paths the filter learns its
 * area from the target's aux fields, which are set on a copy.
 */
#include "codec/vpp/core/qrt_vpp_wrapper.h"

#include <algorithm>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_background_extraction.h"
#include "codec/vpp/filters/qrt_bilinear.h"
#include "codec/base/qrt_cpu_facts.h"
#include "codec/vpp/filters/qrt_blending.h"
#include "codec/vpp/filters/qrt_chroma_upsample.h"
#include "codec/vpp/filters/qrt_color_adaption.h"
#include "codec/vpp/filters/qrt_contrast.h"
#include "codec/vpp/filters/qrt_dcc.h"
#include "codec/vpp/filters/qrt_deinterlace.h"
#include "codec/vpp/filters/qrt_rotate.h"
#include "codec/vpp/filters/qrt_post_deblock.h"
#include "codec/vpp/filters/qrt_denoise.h"
#include "codec/vpp/filters/qrt_upsample.h"
#include "codec/vpp/filters/qrt_color_space_cvt.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_vpp {

std::unique_ptr<qrtIVppAlgoBase> qrtCreateVppFilter(uint32_t id, uint32_t features) {
  switch (id) {
    case qrtCColorSpaceCvt::kId:
      return qrtCColorSpaceCvt::Create(features);
    case qrtCBilinear::kId:
      return qrtCBilinear::Create(features);
    case qrtCDenoise::kId:
      return qrtCDenoise::Create(features);
    case qrtCUpsample::kId:
      return qrtCUpsample::Create(features);
    case qrtCBlending::kId:
      return qrtCBlending::Create(features);
    case qrtCChromaUpsample::kId:
      return qrtCChromaUpsample::Create(features, ns_util::qrtProcessCpuFacts());
    case qrtCContrastEnhance::kId:
      return qrtCContrastEnhance::Create(features);
    case qrtCSharpen::kId:
      return qrtCSharpen::Create(features);
    case qrtCPostDeblock::kId:
      return qrtCPostDeblock::Create(features);
    case qrtCDCC::kId:
      return qrtCDCC::Create(features, ns_util::qrtProcessCpuFacts());
    case qrtCRotate::kId:
      return qrtCRotate::Create(features);
    case qrtCDeinterlace::kId:
      return qrtCDeinterlace::Create(features);
    case qrtCColorAdaption::kId:
      return qrtCColorAdaption::Create(features);
    case qrtCBackgroundExtraction::kId:
      return qrtCBackgroundExtraction::Create(features);
    default:
      return nullptr;
  }
}

std::unique_ptr<qrtCVppWrapper> qrtCVppWrapper::Create() {
  return std::unique_ptr<qrtCVppWrapper>(new (std::nothrow) qrtCVppWrapper);
}

qrtCVppWrapper::~qrtCVppWrapper() { Uninit(); }

// Starting with Uninit means that filters, their parameters and a pool handed over earlier are all
// dropped, so Option and SetParam belong after Init. A null param is accepted and gives a trace
// helper without a callback.
qrtStatus qrtCVppWrapper::Init(const qrtInitParam* param, intptr_t) {
  Uninit();
  trace_.reset(new (std::nothrow) ns_util::qrtCErrHelp(param ? param->event_callback : nullptr));
  if (!trace_) {
    Uninit();
    return ns_status::kVppInitNoTrace;
  }
  return 0;
}

// May be called repeatedly. The count of factory calls is not reset.
qrtStatus qrtCVppWrapper::Uninit() {
  holder_.ReleasePool();
  filters_.clear();  // ascending id order
  trace_.reset();
  return 0;
}

qrtIVppAlgoBase* qrtCVppWrapper::FindOrCreate(uint32_t id) {
  auto it = filters_.find(id);
  if (it != filters_.end()) return it->second.get();
  ++factory_calls_;
  auto filter = qrtCreateVppFilter(id, ns_util::qrtCpuFeatures());
  qrtIVppAlgoBase* raw = filter.get();
  // A null from the factory is stored as well, so an id without a filter reaches the factory once
  // and is then answered from the map until Uninit clears it.
  filters_.emplace(id, std::move(filter));
  return raw;
}

qrtStatus qrtCVppWrapper::Process(uint32_t word, const qrtPicture* src, qrtPicture* dst) {
  const uint32_t id = word & 0xffffff;
  if (!src || !dst) return ns_status::kVppProcessNullPicture;
  // Ids with bit 0x10 set, such as 16, may have odd crops. For the others the OR collects the low
  // bits of all eight values, so a single crop_width of 7 is enough to refuse the call.
  if (!(id & 0x10)) {
    const bool odd = ((src->crop_x | src->crop_y | src->crop_width | src->crop_height |
                       dst->crop_x | dst->crop_y | dst->crop_width | dst->crop_height) &
                      1) != 0;
    if (odd) return ns_status::kVppProcessOddSize;
  }
  qrtIVppAlgoBase* filter = FindOrCreate(id);
  if (!filter) return ns_status::kVppProcessNoFilter;
  // The jobs point at these two local copies, so no path may leave the function while a band is
  // still running.
  const qrtPicture s = *src;
  qrtPicture d = *dst;
  int n = holder_.ThreadCount();
  // n only decides whether to split; the number of bands starts again from ThreadCount() in k
  // below.
  holder_.DecideThreadCount(d.crop_width, d.crop_height, &n);
  qrtStatus result;
  if (n > 1 && (id & 0xc)) {
    // Bands are counted in groups of 16 rows, rounded up: 720 rows give 45 groups and 562 rows
    // give 36.
    const unsigned rows = static_cast<unsigned>(d.crop_height + 15) >> 4;
    int k = holder_.ThreadCount();
    ns_util::qrtSplitRows(0, &ranges_, 0, rows, &k);
    if (ranges_.Ranges().empty()) return ns_status::kVppProcessNoRows;
    if (!holder_.Pool() && qrtFailed(holder_.EnsurePool(k))) {
      holder_.ReleasePool();
      return ns_status::kVppProcessNoRowJob;
    }
    ns_util::qrtCThreadMgr* pool = holder_.Pool();
    for (int i = 0; i < k; ++i) {
      const auto* r = ranges_.At(static_cast<size_t>(i));
      RowJob& job = jobs_[static_cast<size_t>(i)];
      job.first = static_cast<int>(r->first * 16) + d.crop_y;
      // The last group of a range is included in it. For a height of 562, group 35 would end at
      // row 575 and is clipped to 561 before the crop offset is added.
      job.last = std::min(static_cast<int>(r->last * 16 + 15), d.crop_height - 1) + d.crop_y;
      job.src = &s;
      job.dst = &d;
      job.filter = filter;
      // The job slots are reused from call to call, so an old status must not survive into this
      // one.
      job.status = 0;
      const qrtStatus st = pool->Run(this, &job);
      if (qrtFailed(st)) {
        pool->WaitAll();  // earlier bands still read the working copies
        pool->Result();
        return st;
      }
    }
    result = pool->WaitAll();
    pool->Result();  // the pool's kept results are cleared; the bands' own statuses count
    // A band the filter refused must not pass for success: the first failing band's status.
    for (int i = 0; i < k && qrtSucceeded(result); ++i)
      result = jobs_[static_cast<size_t>(i)].status;
    if (qrtFailed(result) && trace_) trace_->Trace("[P]=%d", static_cast<int>(result));
    return result;
  }
  int32_t region[4] = {d.crop_x, d.crop_y, d.crop_width, d.crop_height};
  d.aux = region;
  d.aux_size = 16;
  result = filter->Process(s, d);
  if (qrtFailed(result) && trace_) trace_->Trace("[P]=%d", static_cast<int>(result));
  return result;
}

qrtStatus qrtCVppWrapper::Run(void* arg) {
  if (!arg) return ns_status::kVppRunNullJob;
  RowJob& job = *static_cast<RowJob*>(arg);
  // Each band needs its own copy of the target record, because the aux pointer set below differs
  // from band to band.
  qrtPicture d = *job.dst;
  // Both ends are inclusive, hence the added 1: rows 560 to 561 make a height of 2.
  int32_t region[4] = {d.crop_x, job.first, d.crop_width, job.last - job.first + 1};
  d.aux = region;
  d.aux_size = 16;
  job.status = job.filter ? job.filter->Process(*job.src, d) : 0;
  return job.status;
}

qrtStatus qrtCVppWrapper::SetParam(uint32_t word, intptr_t value) {
  // The filter is created here if needed, so parameters can be set before the first picture.
  qrtIVppAlgoBase* f = FindOrCreate(word & 0xffffff);
  if (!f) return ns_status::kVppSetParamNoFilter;
  return f->SetParam(static_cast<int>(word >> 24), value);
}

qrtStatus qrtCVppWrapper::GetParam(uint32_t word, void* out) {
  qrtIVppAlgoBase* f = FindOrCreate(word & 0xffffff);
  if (!f) return ns_status::kVppGetParamNoFilter;
  return f->GetParam(static_cast<int>(word >> 24), out);
}

qrtStatus qrtCVppWrapper::Option(uint32_t word, void* object, intptr_t value) {
  // The whole word is compared before it is split, since its low 24 bits would otherwise select
  // filter 1. A null pool is ignored and still answers 0.
  if (word == kQrtVppOptionOutsidePool) {
    if (object) holder_.UseOutsidePool(static_cast<ns_util::qrtCThreadMgr*>(object));
    return 0;
  }
  qrtIVppAlgoBase* f = FindOrCreate(word & 0xffffff);
  if (!f) return ns_status::kVppOptionNoFilter;
  return f->Option(static_cast<int>(word >> 24), object, value);
}

}  // namespace ns_vpp
