// Statistics kernels, one macroblock per step with 16-byte rows.
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"
#include "codec/kernels/enc/qrt_pic_stats_simd.h"

namespace ns_sse2 {
namespace {

// MbStats128 stores the entries of a macroblock at its raster index r * mb_cols + c, four per
// macroblock for the quarter arrays; just its SAD sum comes back, to be added to band.
template <int kKind>
void Stats(const uint8_t* a, int as, const uint8_t* b, int bs, int mb_cols, int mb_rows,
           int32_t* total, const ns_avc::qrtPicStatsArrays* out) {
  int32_t band = 0;
  for (int r = 0; r < mb_rows; ++r) {
    const uint8_t* ra = a + static_cast<ptrdiff_t>(r) * 16 * as;
    // A null rb also tells the loop below not to offset it, so b may be null for sums alone.
    const uint8_t* rb = (kKind & 0x33) ? b + static_cast<ptrdiff_t>(r) * 16 * bs : nullptr;
    for (int c = 0; c < mb_cols; ++c)
      band +=
          MbStats128<kKind>(ra + 16 * c, as, rb ? rb + 16 * c : nullptr, bs, r * mb_cols + c, out);
  }
  if constexpr ((kKind & 0x01) != 0) *total = band;
}

}  // namespace

void qrtInitPicStatsSse2(ns_avc::qrtPicStatsKernels* k) {
  using namespace ns_avc;
  *k = {Stats<kQrtStatsKindSad>,     Stats<kQrtStatsKindSumSq>,      Stats<kQrtStatsKindSadSsdSum>,
        Stats<kQrtStatsKindSadDiff>, Stats<kQrtStatsKindSadSumDiff>, Stats<kQrtStatsKindAll>};
}

}  // namespace ns_sse2
