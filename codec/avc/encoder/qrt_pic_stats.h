#pragma once
// Per-macroblock luma statistics of the picture about to be coded, optionally against a second
// picture, for rate control, adaptive quantisation and background detection. The picture's
// macroblock rows are split into bands that run on the owner's worker pool; each band writes
// only its own macroblocks and its own total.

#include <cstdint>

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"
#include "codec/vpp/util/qrt_thread_mgr.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"

namespace ns_util {
class qrtCYuvPicBase;
}

namespace ns_avc {

// The request bits the layer configuration allows: 3 with rate control (value 188), else 2 when
// the mode decision level (208) is 2; 0x0c with picture analysis (148), 0x10 with basic-unit
// statistics (168).
int qrtPicStatsConfigMask(const qrtEncLayerConfig& cfg);
// Request bits to array bits.
int qrtPicStatsArrayMask(int request);

class qrtCPicStats : public ns_util::qrtIThreadRoutine {
 public:
  static constexpr int kMaxBands = 8;

  // The vector object when the CPU word has the x86 class and any of bits 1-7, else the plain
  // one; null with a status when memory is short.
  static qrtCPicStats* Create(qrtStatus* status, uint32_t cpu,
                              ns_util::qrtCThreadMgrWrapper* owner);
  ~qrtCPicStats() override;
  qrtCPicStats(const qrtCPicStats&) = delete;
  qrtCPicStats& operator=(const qrtCPicStats&) = delete;

  // Sizes the object for a picture and allocates the arrays `request` (array bits) names.
  qrtStatus Init(int height, int width, int request);
  qrtStatus FreeArrays();
  // Zero-fills the first count macroblocks of every allocated array.
  void ClearArrays(int count);
  // Measures `current` against `second` for the kinds the configuration allows of `selector`;
  // results in Arrays() and Total().
  qrtStatus Compute(const ns_util::qrtCYuvPicBase* current, const ns_util::qrtCYuvPicBase* second,
                    const qrtEncLayerConfig& cfg, int wanted, int selector);
  // One band (a Band record).
  qrtStatus Run(void* band) override;

  const qrtPicStatsArrays& Arrays() const { return arrays_; }
  int32_t Total() const { return total_; }
  int AllocatedMask() const { return allocated_; }
  int BandCount() const { return band_count_; }
  int MbWidth() const { return mb_width_; }
  int MbHeight() const { return mb_height_; }
  bool IsVector() const { return vector_; }

  struct Band {
    int first_row, last_row, kind;
    const ns_util::qrtCYuvPicBase* current;
    const ns_util::qrtCYuvPicBase* second;
    int32_t total;
  };

 protected:
  qrtCPicStats(uint32_t features, bool vector, ns_util::qrtCThreadMgrWrapper* owner);

 private:
  int allocated_ = 0;
  int mb_width_ = 0, mb_height_ = 0;
  qrtPicStatsArrays arrays_{};
  int32_t total_ = 0;
  qrtPicStatsKernels kernels_{};
  bool vector_;
  ns_util::qrtCThreadMgrWrapper* owner_;
  Band bands_[kMaxBands]{};
  ns_util::qrtCPairList ranges_;
  int band_count_ = 0;
};

// The same object with the vector kernels of the CPU word.
class qrtCPicStatsX86 final : public qrtCPicStats {
 public:
  qrtCPicStatsX86(uint32_t features, ns_util::qrtCThreadMgrWrapper* owner)
      : qrtCPicStats(features, true, owner) {}
};

}  // namespace ns_avc
