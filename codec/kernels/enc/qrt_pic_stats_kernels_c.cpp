/*
 * Computes per-macroblock statistics of a picture in plain C++ and picks, at run time, the kernel
 * that serves each kind of statistics. One template walks the 16x16 macroblocks in raster order
 * and their four 8x8 quarters, writing just the arrays whose bits are set in its kind. Named
 * wrappers of its instances form the fallback table, which the SSE2 and AVX2 installers may then
 * replace. A caller fills the table first and then looks up a kernel by kind.
 */
#include <cstddef>
#include <cstdlib>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"

namespace ns_avc {
namespace {

template <int kKind>
void Stats(const uint8_t* a, int as, const uint8_t* b, int bs, int mb_cols, int mb_rows,
           int32_t* total, const qrtPicStatsArrays* out) {
  int32_t band_sad = 0;
  for (int r = 0; r < mb_rows; ++r) {
    for (int c = 0; c < mb_cols; ++c) {
      const int mb = r * mb_cols + c;
      const uint8_t* pa = a + static_cast<ptrdiff_t>(r) * 16 * as + c * 16;
      // Without a bit that compares the two pictures, b may be null, so no address is formed from
      // it.
      const uint8_t* pb =
          (kKind & 0x33) != 0 ? b + static_cast<ptrdiff_t>(r) * 16 * bs + c * 16 : nullptr;
      int32_t sum = 0, sum_sq = 0, ssd = 0;
      for (int q = 0; q < 4; ++q) {
        int32_t sad = 0, diff = 0, max_diff = 0;
        // Bit 1 of q picks the rows and bit 0 the columns: q = 2 covers rows 8 to 15 and columns 0
        // to 7.
        for (int y = (q >> 1) * 8; y < (q >> 1) * 8 + 8; ++y) {
          for (int x = (q & 1) * 8; x < (q & 1) * 8 + 8; ++x) {
            const int va = pa[y * as + x];
            sum += va;
            sum_sq += va * va;
            if constexpr ((kKind & 0x33) != 0) {
              const int d = va - pb[y * bs + x];
              const int ad = std::abs(d);
              sad += ad;
              diff += d;
              ssd += ad * ad;
              if (ad > max_diff) max_diff = ad;
            }
          }
        }
        if constexpr ((kKind & kQrtStatsSad8x8) != 0) {
          // A quarter's SAD is at most 64 * 255 = 16320, so the 16-bit entry holds it; the signed
          // difference stays within 16320 either way.
          out->pSad8x8[4 * mb + q] = static_cast<uint16_t>(sad);
          band_sad += sad;
        }
        if constexpr ((kKind & kQrtStatsDiff8x8) != 0)
          out->pDiff8x8[4 * mb + q] = static_cast<int16_t>(diff);
        if constexpr ((kKind & kQrtStatsMaxDiff8x8) != 0)
          out->pMaxDiff8x8[4 * mb + q] = static_cast<uint8_t>(max_diff);
      }
      if constexpr ((kKind & kQrtStatsSsd) != 0) out->pSsd16x16[mb] = ssd;
      if constexpr ((kKind & kQrtStatsSum) != 0) out->pSum16x16[mb] = static_cast<uint16_t>(sum);
      if constexpr ((kKind & kQrtStatsSumSq) != 0) out->pSumSq16x16[mb] = sum_sq;
    }
  }
  // A kind without SAD leaves *total untouched, so the caller must not read a result from it.
  if constexpr ((kKind & kQrtStatsSad8x8) != 0) *total = band_sad;
}

}  // namespace

#define QRT_PIC_STATS_C(name, kind)                                                       \
  void name(const uint8_t* a, int as, const uint8_t* b, int bs, int mb_cols, int mb_rows, \
            int32_t* total, const qrtPicStatsArrays* out) {                               \
    Stats<kind>(a, as, b, bs, mb_cols, mb_rows, total, out);                              \
  }
QRT_PIC_STATS_C(qrtPicStatsSad_c, kQrtStatsKindSad)
QRT_PIC_STATS_C(qrtPicStatsSumSq_c, kQrtStatsKindSumSq)
QRT_PIC_STATS_C(qrtPicStatsSadSsdSum_c, kQrtStatsKindSadSsdSum)
QRT_PIC_STATS_C(qrtPicStatsSadDiff_c, kQrtStatsKindSadDiff)
QRT_PIC_STATS_C(qrtPicStatsSadSumDiff_c, kQrtStatsKindSadSumDiff)
QRT_PIC_STATS_C(qrtPicStatsAll_c, kQrtStatsKindAll)
#undef QRT_PIC_STATS_C

void qrtInitPicStatsKernels(qrtPicStatsKernels* k, uint32_t features) {
  // Plain in every slot first: a word with some vector bits but neither SSE2 nor AVX2 still
  // finds a kernel in each.
  *k = {qrtPicStatsSad_c,     qrtPicStatsSumSq_c,      qrtPicStatsSadSsdSum_c,
        qrtPicStatsSadDiff_c, qrtPicStatsSadSumDiff_c, qrtPicStatsAll_c};
  // The order matters: AVX2 comes last, so it wins when both bits are set.
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitPicStatsSse2(k);
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitPicStatsAvx2(k);
}

// Matches whole kinds, not single bits. A mix with no slot of its own, such as 0x07, returns null
// instead of a kernel that computes more.
qrtPicStatsFn qrtPicStatsKernelFor(const qrtPicStatsKernels& k, int kind) {
  switch (kind) {
    case kQrtStatsKindSad:
      return k.Sad;
    case kQrtStatsKindSumSq:
      return k.SumSq;
    case kQrtStatsKindSadSsdSum:
      return k.SadSsdSum;
    case kQrtStatsKindSadDiff:
      return k.SadDiff;
    case kQrtStatsKindSadSumDiff:
      return k.SadSumDiff;
    case kQrtStatsKindAll:
      return k.All;
    default:
      return nullptr;
  }
}

}  // namespace ns_avc
