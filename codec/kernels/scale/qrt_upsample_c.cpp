/*
 * Computes the resampler's sums one value at a time in integer code and fills the table of stage
 * routines. The horizontal sums drop 8 of the 14 weight bits, so the 16-bit intermediates keep 6;
 * the vertical sum drops the remaining 20. The table is filled with plain routines first, so a
 * slot that no enabled instruction set replaces stays callable.
 */
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/scale/qrt_upsample_kernels.h"

namespace ns_vpp {
namespace {

void HorizontalC(const uint8_t* src, const int16_t* w, int16_t* out, int rows, ptrdiff_t ss,
                 ptrdiff_t pitch, int bpp, int taps) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + r * ss;
    for (int ch = 0; ch < bpp; ++ch) {
      int64_t sum = 0;
      for (int t = 0; t < taps; ++t) sum += w[t] * s[t * bpp + ch];
      out[r * pitch + ch] = static_cast<int16_t>((sum + 128) >> 8);
    }
  }
}

void VerticalC(const int16_t* in, const int16_t* w, uint8_t* out, int count, ptrdiff_t pitch,
               int taps) {
  for (int v = 0; v < count; ++v) {
    int64_t a = 1 << 19;
    for (int t = 0; t < taps; ++t) a += w[t] * in[t * pitch + v];
    // The clamp comes before the shift because 2^28 >> 20 is 256, which a byte would wrap to 0.
    out[v] = static_cast<uint8_t>(a < 0 ? 0 : a >= (1 << 28) ? 255 : a >> 20);
  }
}

template <int kTaps>
void RowC(const uint8_t* src, const int32_t* first, const int16_t* w, int16_t* out, int count) {
  for (int x = 0; x < count; ++x) {
    const uint8_t* s = src + first[x];
    const int16_t* wx = w + x * kTaps;
    int sum = 0;
    for (int t = 0; t < kTaps; ++t) sum += wx[t] * s[t];
    out[x] = static_cast<int16_t>((sum + 128) >> 8);
  }
}

}  // namespace

void qrtInitUpsampleKernels(qrtUpsampleKernels* k, uint32_t features) {
  for (auto& f : k->vertical) f = VerticalC;
  for (auto& f : k->horizontal) f = HorizontalC;
  k->vertical_generic = VerticalC;
  k->horizontal_generic = HorizontalC;
  k->horizontal_row[0] = RowC<4>;
  k->horizontal_row[1] = RowC<8>;
  k->horizontal_row[2] = RowC<12>;
  // Later calls overwrite earlier ones, so order matters: with all three bits set, horizontal[3]
  // ends as SSSE3 and the vertical slots as AVX2.
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitUpsampleKernelsSse2(k);
  if (features & ns_util::kQrtCpuSsse3) ns_ssse3::qrtInitUpsampleKernelsSsse3(k);
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitUpsampleKernelsAvx2(k);
}

}  // namespace ns_vpp
