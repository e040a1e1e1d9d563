// Loop filter of a decoded frame picture (8-bit 4:2:0), run after all slices of the picture.
#pragma once
#include <cstdint>
#include <vector>

#include "decoder/dec_types.h"
#include "h264/qrt_deblock_kernels.h"

namespace ns_avc {

// Filter parameters of one slice.
struct qrtDeblockSlice {
  int disable_idc;   // 0 all edges, 1 none, 2 not across slice boundaries
  int alpha_offset;  // FilterOffsetA = 2 * slice_alpha_c0_offset_div2
  int beta_offset;
};

// Thresholds of one edge; tc0 indexed by bS 1-3.
struct qrtDeblockEdgeParams {
  int alpha, beta;
  const uint8_t* tc0;
};

class qrtCDeblock {
 public:
  static qrtCDeblock* Create(uint32_t cpu_word);
  virtual ~qrtCDeblock() = default;

  // Derives the strengths of every decoded macroblock (within its slice, then across slice
  // boundaries) and filters pic in raster order; slices[i] belongs to slice_num i.
  void FilterPicture(qrtDecPicture* pic, const qrtDecMb* mbs, int width_mbs, int height_mbs,
                     const std::vector<qrtDeblockSlice>& slices);

  // Strengths of macroblock addr; availability as the macroblock's own slice sees its neighbours.
  void CalcMbStrength(int addr, bool top_available, bool left_available, const qrtDecMb* mbs, bool transform_8x8);
  // Left edge of first_mb and top edges of count macroblocks from first_mb, whose neighbours may
  // lie in an earlier slice.
  void CalcEdgeStrengthRun(int first_mb, const qrtDecMb* mbs, int count);

 private:
  struct alignas(16) MbMotion {
    int16_t v[32];
  };

  qrtCDeblock() = default;
  bool Prepare(const qrtDecMb* mbs, int width_mbs, int height_mbs, const std::vector<qrtDeblockSlice>& slices);
  void LoadSideInfo(int addr, const qrtDecMb& m);
  uint8_t RefId(const qrtDecPicture* p);
  int FilterIdc(const qrtDecMb& m) const;
  uint32_t EdgeStrength(int addr, const qrtDecMb* mbs, int distance, bool left) const;
  void FilterMb(qrtDecPicture* pic, const qrtDecMb* mbs, int addr) const;
  void FilterChromaEdge(int dir, const uint8_t* s, const qrtDeblockEdgeParams& ep, uint8_t* cb, uint8_t* cr,
                        int stride) const;

  qrtDeblockKernels k_{};
  int width_mbs_ = 0;
  const std::vector<qrtDeblockSlice>* slices_ = nullptr;
  std::vector<uint8_t> bs_;      // 32 per macroblock
  std::vector<uint8_t> coded_;   // 24 per macroblock
  std::vector<MbMotion> mv_;
  std::vector<uint8_t> ref_;     // 4 per macroblock
  std::vector<const qrtDecPicture*> ref_pics_;  // id -> picture of this picture's references
};

}  // namespace ns_avc
