#pragma once
// Polyphase resampling (filter 16): brings the source's crop rectangle to the target's crop size
// (same format; enlarging or shrinking, each axis on its own) with the Catmull-Rom cubic, widened
// when shrinking. Weights are built once per size combination in double precision and kept as
// 14-bit integers; pixels go horizontally into a 16-bit intermediate, then vertically into the
// target.

#include <cstdint>
#include <memory>

#include "codec/kernels/scale/qrt_upsample_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCUpsample : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 16;
  // The vector variant when the feature word has the x86 class, else the plain one.
  static std::unique_ptr<qrtCUpsample> Create(uint32_t features);
  qrtCUpsample();
  ~qrtCUpsample() override;
  qrtCUpsample(const qrtCUpsample&) = delete;
  qrtCUpsample& operator=(const qrtCUpsample&) = delete;

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  // Type 0: blur in percent (pointer to a 32-bit value), 1..1000.
  qrtStatus SetParam(int type, intptr_t value) override;

  // The catmull-Rom cubic.
  static double Kernel(double x);
  // Weight table of one axis: per target index, first source index, tap count used and the
  // padded row of weights.
  struct Axis {
    int taps = 0;
    double scale = 1, radius = 2;
    int32_t* first = nullptr;    // m entries
    int32_t* end = nullptr;      // m entries
    int16_t* weights = nullptr;  // m x taps
  };
  const Axis& Horizontal() const { return axis_[0]; }
  const Axis& Vertical() const { return axis_[1]; }
  int Blur() const { return blur_percent_; }
  int TableBuilds() const { return table_builds_; }

 protected:
  qrtUpsampleKernels k_{};

 private:
  qrtStatus BuildTables(int sw, int sh, int tw, int th);
  qrtStatus FillAxis(Axis* a, int n, int m);
  void FreeTables();
  void ResamplePlane(const uint8_t* src, ptrdiff_t ss, int sw, int sh, uint8_t* dst, ptrdiff_t ds,
                     int tw, int th, int bpp, ptrdiff_t pitch, int rows_per_block);
  // Copies the weights of target index i of an axis into the scratch row, dropping taps at or
  // beyond plane_size; returns the first source index and writes the exact tap count.
  int ClipTaps(const Axis& a, int i, int plane_size, int* taps);
  // The horizontal windows of a plane of the given width laid out for the row routines; null
  // when memory runs out (the column routines then do the work).
  struct RowTable {
    int plane_size = -1, count = 0;
    int vec_end = 0;  // target columns before it take the row routine
    int32_t* first = nullptr;
    int16_t* weights = nullptr;
  };
  const RowTable* RowTableFor(int plane_size, int count);

  Axis axis_[2];
  double blur_ = 1.0;
  int blur_percent_ = 100;
  bool tables_valid_ = false;
  int cached_[4] = {0, 0, 0, 0};
  int padded_taps_ = 0;
  int16_t* scratch_ = nullptr;  // one padded row of weights
  RowTable row_tables_[2];      // luma and chroma widths
  int16_t* inter_ = nullptr;
  int64_t inter_capacity_ = 0;  // 16-bit values
  int table_builds_ = 0;
};

class qrtCUpsampleX86 final : public qrtCUpsample {
 public:
  explicit qrtCUpsampleX86(uint32_t features);
};

}  // namespace ns_vpp
