// Loop filter of a decoded frame picture (8-bit 4:2:0), run after all slices of the picture.
#pragma once
#include <cstdint>
#include <vector>

#include "decoder/dec_types.h"
#include "h264/qrt_h264_kernels.h"

namespace ns_avc {

// Filter parameters of one slice.
struct qrtDeblockSlice {
  int disable_idc;   // 0 all edges, 1 none, 2 not across slice boundaries
  int alpha_offset;  // FilterOffsetA = 2 * slice_alpha_c0_offset_div2
  int beta_offset;
};

class qrtCDeblock {
 public:
  static qrtCDeblock* Create(uint32_t cpu_word);
  virtual ~qrtCDeblock() = default;

  // Filters every decoded macroblock of pic in raster order; slices[i] belongs to slice_num i.
  void FilterPicture(qrtDecPicture* pic, const qrtDecMb* mbs, int width_mbs, int height_mbs,
                     const std::vector<qrtDeblockSlice>& slices) const;

 private:
  qrtCDeblock() = default;
  void FilterMb(qrtDecPicture* pic, const qrtDecMb* mbs, int width_mbs, int addr,
                const std::vector<qrtDeblockSlice>& slices) const;
  qrtH264Kernels k_{};
};

}  // namespace ns_avc
