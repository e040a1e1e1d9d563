// SSE2 denoise kernels: groups of eight in 16-bit lanes; row tails go to the plain blur.
#include "codec/kernels/denoise/qrt_denoise_kernels.h"
#include "codec/kernels/denoise/qrt_denoise_lanes.h"

namespace ns_sse2 {

void qrtDenoiseLumaBlock8_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t s) {
  // The filter results are at most 255, so the store's saturating pack narrows them without
  // change.
  DenoiseStore8(dst, DenoiseLuma8(src, s));
}

void qrtDenoiseChromaBlock8_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t s) {
  DenoiseStore8(dst, DenoiseChroma8(src, s));
}

// Neighbouring groups overlap in the columns they read, so src and dst must be different rows.
void qrtDenoiseLumaRun8_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int count) {
  for (int g = 0; g < count; ++g) DenoiseStore8(dst + 8 * g, DenoiseLuma8(src + 8 * g, s));
}

void qrtDenoiseChromaRun8_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int count) {
  for (int g = 0; g < count; ++g) DenoiseStore8(dst + 8 * g, DenoiseChroma8(src + 8 * g, s));
}

void qrtDenoiseLumaRow_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int w) {
  dst[0] = src[0];
  const int groups = (w - 2) / 8;
  qrtDenoiseLumaRun8_sse2(src + 1, dst + 1, s, groups);
  // Width 20 has 18 interior samples: two groups fill columns 1 to 16, the blur takes 17 and 18,
  // and 19 is copied.
  const int first = 8 * groups + 1;
  ns_vpp::qrtDenoiseBinomial_c(src + first, dst + first, s, w - 1 - first);
  dst[w - 1] = src[w - 1];
}

void qrtDenoiseChromaRow_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int w) {
  dst[0] = src[0], dst[1] = src[1];
  const int groups = (w - 4) / 8;
  qrtDenoiseChromaRun8_sse2(src + 2, dst + 2, s, groups);
  const int first = 8 * groups + 2;
  ns_vpp::qrtDenoiseBinomial_c(src + first, dst + first, s, w - 2 - first);
  // At width 4 these two copies meet the first two and nothing is filtered. Width 20 has exactly
  // two groups, so the blur count is 0.
  dst[w - 2] = src[w - 2], dst[w - 1] = src[w - 1];
}

}  // namespace ns_sse2
