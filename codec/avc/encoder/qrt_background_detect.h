#pragma once
// Background detection: marks the macroblocks of a P picture that differ from their reference
// only by noise (static background) and gives their share in percent. The map goes to rate
// control and the slices' quantisation, the share to weighted prediction.

#include <cstdint>
#include <memory>

#include "codec/base/qrt_status.h"
#include "codec/base/qrt_yuv_pic_base.h"
#include "codec/kernels/enc/qrt_background_kernels.h"
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"

namespace ns_avc {

class qrtCBackgroundDetect {
 public:
  // The block kernel follows the process-wide CPU word.
  static std::unique_ptr<qrtCBackgroundDetect> Create(qrtStatus* status);
  virtual ~qrtCBackgroundDetect() = default;

  // Mode 1 (the configuration's value 168) is the only active one; another mode leaves the
  // detector without buffers and inactive.
  qrtStatus Init(int mode, int width, int height);
  void Release();

  // One picture of the given kind (2, 3 intra; 4 repeat; else P). For a P picture `stats` holds
  // the 8x8 absolute-difference sums, signed difference sums and peak differences of `current`
  // against `reference`, which must have the same geometry.
  qrtStatus Detect(const qrtPicStatsArrays& stats, const ns_util::qrtCYuvPicBase* reference,
                   int mode, const ns_util::qrtCYuvPicBase* current, int picture_kind);
  // Every macroblock not background (weighted prediction takes over the P analysis).
  void ClearMap();
  // Not background: each macroblock whose vector in `field` (integer samples, x then y per
  // macroblock in raster order, as the coarse motion field gives them) is not zero.
  void ClearMoved(const int16_t* field);

  const uint8_t* Map() const { return map_.get(); }
  int Percentage() const { return percentage_; }
  int Mode() const { return mode_; }

 private:
  struct MbRecord {
    uint16_t abs_sum, sad, spread;
    uint8_t peak_max, peak_min;
    uint8_t flag;
  };
  explicit qrtCBackgroundDetect(qrtBlockDiff8x8Fn fn) : block_diff_(fn) {}

  bool Candidate(int addr, MbRecord* r, const qrtPicStatsArrays& s) const;
  void Refine();
  // Flags of the four neighbours (left, right, above, below); a missing one is the macroblock
  // itself.
  void Neighbours(int addr, const MbRecord* nb[4]) const;
  bool EdgeTest(int addr) const;
  bool BoundaryTest(int addr, const bool flagged[4]) const;

  qrtBlockDiff8x8Fn block_diff_;
  int mode_ = 0;
  int width_ = 0, height_ = 0;  // pixels
  int mb_w_ = 0, mb_h_ = 0, n_ = 0;
  std::unique_ptr<MbRecord[]> records_;
  std::unique_ptr<uint8_t[]> map_;
  int percentage_ = 0;
  const ns_util::qrtCYuvPicBase* cur_ = nullptr;
  const ns_util::qrtCYuvPicBase* ref_ = nullptr;
};

}  // namespace ns_avc
