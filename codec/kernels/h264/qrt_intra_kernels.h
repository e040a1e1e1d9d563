#pragma once
// Intra prediction kernels of the H.264 decoder: 4x4 and 16x16 luma and 4:2:0 chroma blocks.
// The plain functions define the results; vector kernels give the same bytes. Left samples are
// read through a left stride (the picture stride); kernels that read the left column may read up
// to 7 bytes left of each left sample, so the picture needs a border there.

#include <cstdint>

namespace ns_avc {

using qrtIntraTopAvailFn = void (*)(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
using qrtIntraCornerFn = void (*)(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                                  const uint8_t* top_left);
using qrtIntraLeftFn = void (*)(uint8_t* dst, int stride, const uint8_t* left, int ls);
using qrtIntraTopFn = void (*)(uint8_t* dst, int stride, const uint8_t* top);
using qrtIntraBothFn = void (*)(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top);
using qrtIntraFillFn = void (*)(uint8_t* dst, int stride);
using qrtIntraPlaneFn = void (*)(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);

struct qrtIntraKernels {
  qrtIntraTopAvailFn Pred4x4Ddl;
  qrtIntraCornerFn Pred4x4Ddr;
  qrtIntraCornerFn Pred4x4Vr;
  qrtIntraCornerFn Pred4x4Hd;
  qrtIntraTopAvailFn Pred4x4Vl;
  qrtIntraLeftFn Pred4x4Hu;
  qrtIntraTopFn Pred4x4V;
  qrtIntraTopFn Pred16x16V;
  qrtIntraTopFn PredChromaV;
  qrtIntraLeftFn Pred4x4H;
  qrtIntraLeftFn Pred16x16H;
  qrtIntraLeftFn PredChromaH;
  qrtIntraPlaneFn Pred16x16Plane;
  qrtIntraPlaneFn PredChromaPlane;
  qrtIntraBothFn Pred4x4Dc;
  qrtIntraBothFn Pred16x16Dc;
  qrtIntraBothFn PredChromaDc;
  qrtIntraLeftFn Pred4x4DcLeft;
  qrtIntraLeftFn Pred16x16DcLeft;
  qrtIntraLeftFn PredChromaDcLeft;
  qrtIntraTopFn Pred4x4DcTop;
  qrtIntraTopFn Pred16x16DcTop;
  qrtIntraTopFn PredChromaDcTop;
  qrtIntraFillFn Pred4x4Dc128;
  qrtIntraFillFn Pred16x16Dc128;
  qrtIntraFillFn PredChromaDc128;
};

void qrtInitIntraKernels(qrtIntraKernels* k, uint32_t features);

// Plane parameters of the 16x16 and chroma plane modes from the neighbours of the block at dst:
// the kernel writes Clip1((base + b*x + c*y) >> 5).
void qrtIntraPlaneParams16x16(const uint8_t* dst, int stride, int32_t* base, int32_t* b, int32_t* c);
void qrtIntraPlaneParamsChroma(const uint8_t* dst, int stride, int32_t* base, int32_t* b, int32_t* c);

// The directional 4x4 and 8x8 rules on int neighbours: top[-1] and left[-1] hold the top-left
// sample, top has 2n entries, left n; modes 0-8 as coded.
void qrtIntraDirectional_c(uint8_t* dst, int stride, int n, int mode, const int* top, const int* left);

void qrtIntraPred4x4Ddl_c(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
void qrtIntraPred4x4Ddr_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                          const uint8_t* tl);
void qrtIntraPred4x4Vr_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top, const uint8_t* tl);
void qrtIntraPred4x4Hd_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top, const uint8_t* tl);
void qrtIntraPred4x4Vl_c(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
void qrtIntraPred4x4Hu_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred4x4V_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred16x16V_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPredV8_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred4x4H_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16H_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaH_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16Plane_c(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);
void qrtIntraPredChromaPlane_c(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);
void qrtIntraPred4x4Dc_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top);
void qrtIntraPred16x16Dc_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top);
void qrtIntraPredChromaDc_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top);
void qrtIntraPred4x4DcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16DcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaDcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred4x4DcTop_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred16x16DcTop_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPredChromaDcTop_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred4x4Dc128_c(uint8_t* dst, int stride);
void qrtIntraPred16x16Dc128_c(uint8_t* dst, int stride);
void qrtIntraPredDc128x8_c(uint8_t* dst, int stride);

}  // namespace ns_avc

namespace ns_sse2 {
void qrtIntraPred4x4Ddl_sse2(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
void qrtIntraPred4x4Ddr_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                             const uint8_t* tl);
void qrtIntraPred4x4Vr_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                            const uint8_t* tl);
void qrtIntraPred4x4Hd_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                            const uint8_t* tl);
void qrtIntraPred4x4Hu_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred4x4Vl_sse2(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
void qrtIntraPred16x16V_sse2(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPredChromaV_sse2(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred16x16H_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaH_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16Plane_sse2(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);
void qrtIntraPredChromaPlane_sse2(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);
void qrtIntraPred16x16Dc_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top);
void qrtIntraPredChromaDc_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top);
void qrtIntraPred16x16DcLeft_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaDcLeft_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16DcTop_sse2(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPredChromaDcTop_sse2(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred16x16Dc128_sse2(uint8_t* dst, int stride);
void qrtIntraPredChromaDc128_sse2(uint8_t* dst, int stride);
}  // namespace ns_sse2

namespace ns_ssse3 {
void qrtIntraPred4x4Ddr_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                              const uint8_t* tl);
void qrtIntraPred4x4Vr_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                             const uint8_t* tl);
void qrtIntraPred4x4Hd_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                             const uint8_t* tl);
void qrtIntraPred16x16H_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaH_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls);
}  // namespace ns_ssse3
