#pragma once
// Kernel table of the background extraction filter (filter 8192): the per-block mean and spread
// of the block statistics and the per-block keying and compositing. The plain functions define
// every result; the SSE2 and AVX2 versions give the same bytes and counts.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// The 256 samples of a 16 x 16 block, rounded: (sum + 128) >> 8.
using qrtBlockMeanFn = void (*)(uint8_t* out, const uint8_t* plane, ptrdiff_t stride);
// Largest |lum| and chroma^2 (each clamped to 65535) over the ten pairs of the block's samples at
// (0, 0), (0, 15), (15, 0), (15, 15), (8, 8); each pair's difference is earlier minus later.
using qrtBlockSpreadFn = void (*)(int* lum, int* chroma2, const uint8_t* r, const uint8_t* g,
                                  const uint8_t* b, ptrdiff_t stride);

// One 16 x 16 block of the three pictures, each plane addressed with its record's plane-0 stride.
struct qrtKeyBlock {
  const uint8_t* src[3];
  ptrdiff_t src_stride;
  const uint8_t* repl[3];
  ptrdiff_t repl_stride;
  uint8_t* dst[3];
  ptrdiff_t dst_stride;
};

// Key arguments of one compositing pass. The caller keeps lum_low in -255..0, lum_high and
// chroma_tol in 0..255, chroma_outer = chroma_tol + 8..12, outer_low = lum_low - 24 and
// outer_high = lum_high + 24, so the blend divisor is never 0 and alpha stays in 0..255.
struct qrtKeyParams {
  uint8_t bg[3];
  const uint8_t* sqrt_table;  // 65536 entries
  int16_t lum_low, lum_high, chroma_tol, chroma_outer, outer_low, outer_high;
  uint8_t key_max;  // hue gate only
  uint8_t hue_tol;  // hue gate only
};

// Writes the block's target pixels; returns the pixels whose alpha is below 16.
using qrtKeyCompositeFn = int (*)(const qrtKeyBlock& blk, const qrtKeyParams& p);

struct qrtBgKeyKernels {
  qrtBlockMeanFn block_mean;
  qrtBlockSpreadFn block_spread;
  qrtKeyCompositeFn composite;
  qrtKeyCompositeFn composite_hue;
};

// Plain functions, then the SSE2 versions of all four, then AVX2 for all but the mean.
void qrtInitBgKeyKernels(qrtBgKeyKernels* k, uint32_t features);

// Entry i = the integer nearest to sqrt(i) (ties to the smaller), at most 255.
void qrtBuildSqrtTable(uint8_t table[65536]);

void qrtBlockMean(uint8_t* out, const uint8_t* plane, ptrdiff_t stride);
void qrtBlockSpread(int* lum, int* chroma2, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                    ptrdiff_t stride);
int qrtKeyComposite(const qrtKeyBlock& blk, const qrtKeyParams& p);
int qrtKeyCompositeHue(const qrtKeyBlock& blk, const qrtKeyParams& p);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtBlockMeanSse2(uint8_t* out, const uint8_t* plane, ptrdiff_t stride);
void qrtBlockSpreadSse2(int* lum, int* chroma2, const uint8_t* r, const uint8_t* g,
                        const uint8_t* b, ptrdiff_t stride);
int qrtKeyCompositeSse2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p);
int qrtKeyCompositeHueSse2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p);
}  // namespace ns_sse2

namespace ns_avx2 {
void qrtBlockSpreadAvx2(int* lum, int* chroma2, const uint8_t* r, const uint8_t* g,
                        const uint8_t* b, ptrdiff_t stride);
int qrtKeyCompositeAvx2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p);
int qrtKeyCompositeHueAvx2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p);
}  // namespace ns_avx2
