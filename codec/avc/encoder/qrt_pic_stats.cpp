/*
 * Computes per-macroblock luma statistics of a picture on several threads. The configuration
 * yields request bits, these map to array bits, and the array bits decide what Init allocates and
 * which kernel runs. Compute hands out bands of macroblock rows; each Run fills its stretch of the
 * shared arrays and its own total, and the totals are added once the pool has finished. Init has
 * to set the picture size before Compute.
 */
#include "codec/avc/encoder/qrt_pic_stats.h"

#include <cstring>
#include <new>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/base/qrt_yuv_pic_base.h"

namespace ns_avc {

// The result holds request bits, not array bits. Mode decision level 2 with kQrtRcMode off and
// analysis on gives 0x02 | 0x0c = 0x0e.
int qrtPicStatsConfigMask(const qrtEncLayerConfig& cfg) {
  int mask = cfg[kQrtRcMode] ? 3 : (cfg[kQrtModeDecisionLevel] == 2 ? 2 : 0);
  if (cfg[kQrtAnalysisLevel]) mask |= 0x0c;
  if (cfg[kQrtBuStats]) mask |= 0x10;
  return mask;
}

// Requests share arrays, so their masks are merged: 0x0e needs 0x01, 0x0c and 0x03, together 0x0f.
// Bit n of the result is array n in Slot and kBytesPerMb.
int qrtPicStatsArrayMask(int request) {
  int mask = 0;
  if (request & 0x01) mask |= 0x0c;
  if (request & 0x02) mask |= 0x01;
  if (request & 0x04) mask |= 0x0c;
  if (request & 0x08) mask |= 0x03;
  if (request & 0x10) mask |= 0x31;
  return mask;
}

namespace {

// Bytes per macroblock of each array, by array bit.
constexpr size_t kBytesPerMb[6] = {8, 4, 2, 4, 8, 4};

void** Slot(qrtPicStatsArrays* a, int bit) {
  switch (bit) {
    case 0:
      return reinterpret_cast<void**>(&a->pSad8x8);
    case 1:
      return reinterpret_cast<void**>(&a->pSsd16x16);
    case 2:
      return reinterpret_cast<void**>(&a->pSum16x16);
    case 3:
      return reinterpret_cast<void**>(&a->pSumSq16x16);
    case 4:
      return reinterpret_cast<void**>(&a->pDiff8x8);
    default:
      return reinterpret_cast<void**>(&a->pMaxDiff8x8);
  }
}

}  // namespace

qrtCPicStats::qrtCPicStats(uint32_t features, bool vector, ns_util::qrtCThreadMgrWrapper* owner)
    : vector_(vector), owner_(owner) {
  qrtInitPicStatsKernels(&kernels_, vector ? features : 0);
}

qrtCPicStats* qrtCPicStats::Create(qrtStatus* status, uint32_t cpu,
                                   ns_util::qrtCThreadMgrWrapper* owner) {
  // The vector class needs the x86 family and one of feature bits 1 to 7; bit 0 alone selects the
  // plain class.
  const bool x86 = (cpu & 0xf0000) == ns_util::kQrtCpuX86 && (cpu & 0xfe) != 0;
  qrtCPicStats* s = x86 ? new (std::nothrow) qrtCPicStatsX86(cpu, owner)
                        : new (std::nothrow) qrtCPicStats(cpu, false, owner);
  if (status) *status = s ? 0 : ns_status::kPicStatsNoMemory;
  return s;
}

qrtCPicStats::~qrtCPicStats() { FreeArrays(); }

qrtStatus qrtCPicStats::FreeArrays() {
  for (int bit = 0; bit < 6; ++bit) {
    void** p = Slot(&arrays_, bit);
    ns_util::qrtAlignedFree(*p);
    *p = nullptr;
  }
  allocated_ &= ~0x3f;
  return 0;
}

// Here request holds array bits. Old arrays are released first, and the divisions drop a partial
// macroblock: 1080 rows give 67, 1088 give 68.
qrtStatus qrtCPicStats::Init(int height, int width, int request) {
  FreeArrays();
  mb_width_ = width / 16;
  mb_height_ = height / 16;
  ns_util::qrtCThreadMgr* pool = owner_ ? owner_->Pool() : nullptr;
  if (!pool) return ns_status::kPicStatsNoPool;
  int n = pool->GetThreadCount();
  if (n > kMaxBands) n = kMaxBands;
  ns_util::qrtSplitRows(0, &ranges_, 1, static_cast<unsigned>(mb_height_), &n);
  band_count_ = n;
  const size_t mbs = static_cast<size_t>(mb_width_) * static_cast<size_t>(mb_height_);
  for (int bit = 0; bit < 6; ++bit) {
    if (!(request & (1 << bit))) continue;
    // For 120 x 68 macroblocks at 8 bytes each this is 65280 bytes plus 32 spare ones.
    void* p = ns_util::qrtAlignedMallocZero(mbs * kBytesPerMb[bit] + 32);
    if (!p) {
      FreeArrays();
      return ns_status::kPicStatsArraysNoMemory;
    }
    *Slot(&arrays_, bit) = p;
  }
  allocated_ = request & 0x3f;
  return 0;
}

void qrtCPicStats::ClearArrays(int count) {
  for (int bit = 0; bit < 6; ++bit) {
    void* p = *Slot(&arrays_, bit);
    if (p) std::memset(p, 0, static_cast<size_t>(count) * kBytesPerMb[bit]);
  }
}

qrtStatus qrtCPicStats::Compute(const ns_util::qrtCYuvPicBase* current,
                                const ns_util::qrtCYuvPicBase* second, const qrtEncLayerConfig& cfg,
                                int wanted, int selector) {
  const int allow = qrtPicStatsConfigMask(cfg);
  const int need = qrtPicStatsArrayMask(wanted & allow);
  if ((allocated_ & need) != need) {
    // Init replaces the arrays instead of adding to them: with 0x0c held and 0x01 needed, only
    // 0x01 remains and the earlier results are gone.
    if (qrtFailed(Init(mb_height_ * 16, mb_width_ * 16, need)))
      return ns_status::kPicStatsReinitFailed;
  }
  const int kind = qrtPicStatsArrayMask(allow & selector);
  if ((allocated_ & kind) != kind) return ns_status::kPicStatsKindNotAllocated;
  // No kernel runs, so the arrays are zeroed to keep a reader from taking an earlier picture's
  // figures for this one's.
  if (kind == 0) {
    ClearArrays(mb_width_ * mb_height_);
    total_ = 0;
    return 0;
  }
  ns_util::qrtCThreadMgr* pool = owner_ ? owner_->Pool() : nullptr;
  if (!pool) return ns_status::kPicStatsComputeNoPool;
  for (int i = 0; i < band_count_; ++i) {
    const auto* range = ranges_.At(static_cast<size_t>(i));
    bands_[i] = {
        static_cast<int>(range->first), static_cast<int>(range->last), kind, current, second, 0};
  }
  // The last band runs on the calling thread, which would only wait.
  for (int i = 0; i + 1 < band_count_; ++i) {
    const qrtStatus s = pool->Run(this, &bands_[i]);
    if (qrtFailed(s)) {
      // Bands already queued still use bands_ and the arrays, so they have to finish before this
      // returns.
      pool->WaitAll();
      return s;
    }
  }
  const qrtStatus own = band_count_ > 0 ? Run(&bands_[band_count_ - 1]) : 0;
  // Waits even if the band run here failed, for the same reason. total_ is updated only after
  // every band has succeeded.
  qrtStatus s = pool->WaitAll();
  if (qrtSucceeded(s)) s = pool->Result();
  if (qrtSucceeded(s)) s = own;
  if (qrtFailed(s)) return s;
  int32_t total = 0;
  for (int i = 0; i < band_count_; ++i) total += bands_[i].total;
  total_ = total;
  return 0;
}

qrtStatus qrtCPicStats::Run(void* arg) {
  auto* band = static_cast<Band*>(arg);
  if (!band) return vector_ ? ns_status::kPicStatsNullBandVector : ns_status::kPicStatsNullBand;
  const qrtPicStatsFn fn = qrtPicStatsKernelFor(kernels_, band->kind);
  // A kind without a kernel or an empty band counts as success and leaves the band's total at 0.
  if (!fn || band->last_row < band->first_row || mb_width_ < 1) return 0;
  const ns_util::qrtCYuvPicBase* a = band->current;
  const ns_util::qrtCYuvPicBase* b = band->second ? band->second : band->current;
  const ptrdiff_t row = static_cast<ptrdiff_t>(band->first_row) * 16;
  const ptrdiff_t first_mb = static_cast<ptrdiff_t>(band->first_row) * mb_width_;
  // Offsets scale with the entries per macroblock: at 120 macroblocks a row, row 17 starts at
  // macroblock 2040, entry 8160 of the 8x8 arrays. Absent arrays stay null, since adding an offset
  // would make them look present.
  qrtPicStatsArrays at{};
  if (arrays_.pSad8x8) at.pSad8x8 = arrays_.pSad8x8 + 4 * first_mb;
  if (arrays_.pSsd16x16) at.pSsd16x16 = arrays_.pSsd16x16 + first_mb;
  if (arrays_.pSum16x16) at.pSum16x16 = arrays_.pSum16x16 + first_mb;
  if (arrays_.pSumSq16x16) at.pSumSq16x16 = arrays_.pSumSq16x16 + first_mb;
  if (arrays_.pDiff8x8) at.pDiff8x8 = arrays_.pDiff8x8 + 4 * first_mb;
  if (arrays_.pMaxDiff8x8) at.pMaxDiff8x8 = arrays_.pMaxDiff8x8 + 4 * first_mb;
  fn(a->Y() + row * a->LumaStride(), a->LumaStride(), b->Y() + row * b->LumaStride(),
     b->LumaStride(), mb_width_, band->last_row - band->first_row + 1, &band->total, &at);
  return 0;
}

}  // namespace ns_avc
