// Plain denoise kernels and the kernel-table setup.
#include <cstdlib>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/denoise/qrt_denoise_kernels.h"

namespace ns_vpp {

namespace {

// Row by row from dy = -2, five columns each. The vector forms build the same weights from shifts,
// so a change here must be made there too, and the sum must stay 64 to match the shift by 6.
constexpr int kChromaWeights[25] = {1, 1, 2, 1, 1, 1, 2, 4, 2, 1, 2, 4, 20,
                                    4, 2, 1, 2, 4, 2, 1, 1, 1, 2, 1, 1};

uint8_t Sigma(const uint8_t* p, ptrdiff_t s) {
  const int c = p[0];
  int weights = 0, sum = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int n = p[dy * s + dx];
      const int d = std::abs(n - c);
      // Without this skip the square would grow again beyond 32. The shift already rounds the
      // weight down to 0 from a difference of 27 on (5 * 5 >> 5).
      if (d >= 32) continue;
      const int g = ((32 - d) * (32 - d)) >> 5;
      weights += g;
      sum += n * g;
    }
  // The result is truncated, not rounded. With centre 50 and eight neighbours of 66, each weighs
  // 8, so (4224 + 192 * 50) >> 8 = 54.
  return static_cast<uint8_t>((sum + (256 - weights) * c) >> 8);
}

}  // namespace

void qrtDenoiseLumaBlock_c(const uint8_t* src, uint8_t* dst, ptrdiff_t s) {
  for (int i = 0; i < 8; ++i) dst[i] = Sigma(src + i, s);
}

void qrtDenoiseChromaBlock_c(const uint8_t* src, uint8_t* dst, ptrdiff_t s) {
  for (int i = 0; i < 8; ++i) {
    int sum = 0;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        sum += kChromaWeights[(dy + 2) * 5 + dx + 2] * src[i + dy * s + dx];
    dst[i] = static_cast<uint8_t>(sum >> 6);
  }
}

// Reads one column beyond each end of the run in three rows. A count of 0 or less does nothing,
// which the row functions rely on when no tail is left.
void qrtDenoiseBinomial_c(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int count) {
  for (int i = 0; i < count; ++i) {
    const uint8_t* a = src + i - s;
    const uint8_t* b = src + i;
    const uint8_t* c = src + i + s;
    const int sum = a[-1] + a[1] + c[-1] + c[1] + 2 * (a[0] + b[-1] + b[1] + c[0]) + 4 * b[0];
    dst[i] = static_cast<uint8_t>(sum >> 4);
  }
}

void qrtDenoiseLumaRow_c(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int w) {
  if (w < 1) return;
  dst[0] = src[0];
  // Ten is the narrowest row with a full group: one copied column, eight filtered, one copied.
  const int groups = w >= 10 ? (w - 2) / 8 : 0;
  for (int g = 0; g < groups; ++g) qrtDenoiseLumaBlock_c(src + 1 + 8 * g, dst + 1 + 8 * g, s);
  const int first = 8 * groups + 1;
  qrtDenoiseBinomial_c(src + first, dst + first, s, w - 1 - first);
  dst[w - 1] = src[w - 1];
}

void qrtDenoiseChromaRow_c(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int w) {
  for (int i = 0; i < w && i < 2; ++i) dst[i] = src[i];
  const int groups = w >= 12 ? (w - 4) / 8 : 0;
  for (int g = 0; g < groups; ++g) qrtDenoiseChromaBlock_c(src + 2 + 8 * g, dst + 2 + 8 * g, s);
  const int first = 8 * groups + 2;
  qrtDenoiseBinomial_c(src + first, dst + first, s, w - 2 - first);
  // Starting no lower than 2 keeps this loop clear of the columns copied first. Rows up to 4 wide
  // are thus copied whole; at width 5 only column 2 is blurred.
  for (int i = w - 2 > 2 ? w - 2 : 2; i < w; ++i) dst[i] = src[i];
}

// Later assignments win, so the AVX2 block must stay after the SSE2 one for a feature word with
// both bits. Each block replaces all four slots.
void qrtInitDenoiseKernels(qrtDenoiseKernels* k, uint32_t features) {
  k->luma_block = qrtDenoiseLumaBlock_c;
  k->chroma_block = qrtDenoiseChromaBlock_c;
  k->luma_row = qrtDenoiseLumaRow_c;
  k->chroma_row = qrtDenoiseChromaRow_c;
  if (features & ns_util::kQrtCpuSse2) {
    k->luma_block = ns_sse2::qrtDenoiseLumaBlock8_sse2;
    k->chroma_block = ns_sse2::qrtDenoiseChromaBlock8_sse2;
    k->luma_row = ns_sse2::qrtDenoiseLumaRow_sse2;
    k->chroma_row = ns_sse2::qrtDenoiseChromaRow_sse2;
  }
  if (features & ns_util::kQrtCpuAvx2) {
    k->luma_block = ns_avx2::qrtDenoiseLumaBlock8_avx2;
    k->chroma_block = ns_avx2::qrtDenoiseChromaBlock8_avx2;
    k->luma_row = ns_avx2::qrtDenoiseLumaRow_avx2;
    k->chroma_row = ns_avx2::qrtDenoiseChromaRow_avx2;
  }
}

}  // namespace ns_vpp
