/*
 * Declares a table of intra prediction functions, the call that sets it up, and the plain, SSE2,
 * SSSE3 and SSE4.1 functions whose signatures fit its slots. The function types differ by the
 * neighbours a mode takes, so the caller picks a slot by mode and by which neighbours exist. The
 * 4x4, 16x16 and chroma modes are one call, except that plane modes first need their parameters
 * computed. An 8x8 luma block needs two calls, a reference filter and then a predictor, joined
 * only by the layout of the buffer between them.
 */
#pragma once
// Intra prediction kernels of the H.264 decoder: 4x4, 8x8 and 16x16 luma and 4:2:0 chroma blocks.
// The plain functions define the results; vector kernels give the same bytes. Left samples are
// read through a left stride (the picture stride); kernels that read the left column may read up
// to 7 bytes left of each left sample, so the picture needs a border there.

#include <cstdint>

namespace ns_avc {

using qrtIntraTopAvailFn = void (*)(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
using qrtIntraCornerFn = void (*)(uint8_t* dst, int stride, const uint8_t* left, int ls,
                                  const uint8_t* top, const uint8_t* top_left);
using qrtIntraLeftFn = void (*)(uint8_t* dst, int stride, const uint8_t* left, int ls);
using qrtIntraTopFn = void (*)(uint8_t* dst, int stride, const uint8_t* top);
using qrtIntraBothFn = void (*)(uint8_t* dst, int stride, const uint8_t* left, int ls,
                                const uint8_t* top);
using qrtIntraFillFn = void (*)(uint8_t* dst, int stride);
// 8x8 luma: a reference filter writes the low-pass filtered neighbours into a buffer of at
// least 17 bytes in the layout its modes read, then the predictor reads that buffer.
using qrtIntra8x8RefFn = void (*)(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                                  const uint8_t* top, const uint8_t* top_left);
using qrtIntra8x8PredFn = void (*)(uint8_t* dst, int stride, const uint8_t* buf);
using qrtIntraPlaneFn = void (*)(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);

// Many slots share a type, so the compiler does not notice a function stored in the wrong one:
// Pred8x8V and Pred8x8H, for instance, accept the same pointers. qrtIntra8x8PredFn and
// qrtIntraTopFn are even the same type under two names.
struct qrtIntraKernels {
  qrtIntraTopAvailFn Pred4x4Ddl;
  qrtIntraCornerFn Pred4x4Ddr;
  qrtIntraCornerFn Pred4x4Vr;
  qrtIntraCornerFn Pred4x4Hd;
  qrtIntraTopAvailFn Pred4x4Vl;
  qrtIntraLeftFn Pred4x4Hu;
  // The 8x8 predictors get no picture neighbours, only buf, so a Ref8x8 call for the same block
  // must come first and must write the layout that this predictor reads.
  qrtIntra8x8PredFn Pred8x8V;
  qrtIntra8x8PredFn Pred8x8H;
  qrtIntra8x8PredFn Pred8x8Dc;
  qrtIntra8x8PredFn Pred8x8Ddl;
  qrtIntra8x8PredFn Pred8x8Ddr;
  qrtIntra8x8PredFn Pred8x8Vr;
  qrtIntra8x8PredFn Pred8x8Hd;
  qrtIntra8x8PredFn Pred8x8Vl;
  qrtIntra8x8PredFn Pred8x8Hu;
  qrtIntra8x8PredFn Pred8x8DcLeft;
  qrtIntra8x8PredFn Pred8x8DcTop;
  // Writes eight samples, in buf[0..7]. Ref8x8Left also puts its eight samples first, so one
  // predictor that averages buf[0..7] can serve both Pred8x8DcTop and Pred8x8DcLeft.
  qrtIntra8x8RefFn Ref8x8Top;      // p'[0..7, -1]
  // Writes ten samples. The two repeats let a three-tap step run past the end of the column
  // without a special case: with 40 then 60 at the end, (40 + 2 * 60 + 60 + 2) >> 2 is 55, the
  // same as (40 + 3 * 60 + 2) >> 2.
  qrtIntra8x8RefFn Ref8x8Left;     // p'[-1, 0..7], p'[-1, 7] twice more
  qrtIntra8x8RefFn Ref8x8Top16;    // p'[0..15, -1]
  // The left column is stored from the bottom up, so buf[0] is the lowest left sample, buf[7] the
  // highest, and the top row starts at buf[8].
  qrtIntra8x8RefFn Ref8x8LeftTop;  // p'[-1, 7..0], p'[0..7, -1]
  // Fills all 17 bytes, and the corner at buf[8] moves the top row to buf[9], one later than in
  // Ref8x8LeftTop; the two layouts cannot stand in for each other. The order follows the block's
  // border without a gap: buf[7], buf[8] and buf[9] are the three samples around the corner, which
  // suits diagonal filtering.
  qrtIntra8x8RefFn Ref8x8All;      // p'[-1, 7..0], p'[-1, -1], p'[0..7, -1]
  qrtIntraFillFn Pred8x8Dc128;
  qrtIntraTopFn Pred4x4V;
  qrtIntraTopFn Pred16x16V;
  qrtIntraTopFn PredChromaV;
  qrtIntraLeftFn Pred4x4H;
  qrtIntraLeftFn Pred16x16H;
  qrtIntraLeftFn PredChromaH;
  // Plane kernels take three numbers in place of neighbours; the matching parameter function below
  // must be called first.
  qrtIntraPlaneFn Pred16x16Plane;
  qrtIntraPlaneFn PredChromaPlane;
  // DC comes in four forms, for both neighbours, left only, top only and none. The form must match
  // what is available, as each one reads every neighbour it is given.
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

// The caller owns the table. Its slots have no default initialisers, so nothing may be called
// through a fresh table before it has been set up.
void qrtInitIntraKernels(qrtIntraKernels* k, uint32_t features);

// Plane parameters of the 16x16 and chroma plane modes from the neighbours of the block at dst:
// the kernel writes Clip1((base + b*x + c*y) >> 5).
void qrtIntraPlaneParams16x16(const uint8_t* dst, int stride, int32_t* base, int32_t* b,
                              int32_t* c);
// dst points at the block, and the neighbours lie at negative offsets from it. Flat neighbours of
// 100 give b and c of 0 and a base of 32 * 100 + 16 = 3216, rounding included, and 3216 >> 5 is
// 100 again.
void qrtIntraPlaneParamsChroma(const uint8_t* dst, int stride, int32_t* base, int32_t* b,
                               int32_t* c);

// The directional 4x4 and 8x8 rules on int neighbours: top[-1] and left[-1] hold the top-left
// sample, top has 2n entries, left n; modes 0-8 as coded.
void qrtIntraDirectional_c(uint8_t* dst, int stride, int n, int mode, const int* top,
                           const int* left);

// From here on come the plain functions. Their signatures must stay equal to the slot types above,
// or they can no longer be stored in the table.
void qrtIntraPred4x4Ddl_c(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
// The third argument can be a picture row or a filtered buffer, as Ref8x8Top stores its samples in
// the same left-to-right order; the signature therefore fits Pred8x8V as well as PredChromaV.
void qrtIntraPredV8_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred8x8H_c(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Dc_c(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Ddl_c(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Ddr_c(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Vr_c(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Hd_c(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Vl_c(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Hu_c(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Dc8_c(uint8_t* dst, int stride, const uint8_t* buf);
// All five reference filters share one signature, including neighbours outside their own output,
// because the ends of a row are filtered with the corner where it exists. For top samples 10, 20
// and a corner of 30 the first result is (30 + 20 + 20 + 2) >> 2 = 18; without a corner it is (3 *
// 10 + 20 + 2) >> 2 = 13.
void qrtIntraRef8x8Top_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                         const uint8_t* top, const uint8_t* tl);
void qrtIntraRef8x8Left_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                          const uint8_t* top, const uint8_t* tl);
// H.264 repeats the eighth top sample when the samples above and to the right are unavailable, so
// 16 entries are defined in either case and the predictor needs no avail argument.
void qrtIntraRef8x8Top16_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                           const uint8_t* top, const uint8_t* tl);
void qrtIntraRef8x8LeftTop_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl);
void qrtIntraRef8x8All_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                         const uint8_t* top, const uint8_t* tl);
void qrtIntraPred4x4Ddr_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                          const uint8_t* tl);
void qrtIntraPred4x4Vr_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                         const uint8_t* tl);
void qrtIntraPred4x4Hd_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                         const uint8_t* tl);
void qrtIntraPred4x4Vl_c(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
void qrtIntraPred4x4Hu_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred4x4V_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred16x16V_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred4x4H_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16H_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaH_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
// b and c may be negative and the sum may leave the sample range, so the clip matters: a sum of
// 8200 gives 256 and is stored as 255, and a sum of -40 gives -2 and is stored as 0.
void qrtIntraPred16x16Plane_c(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);
void qrtIntraPredChromaPlane_c(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);
// Rounds the mean of eight neighbours: with 100 along the top and 50 down the left, (400 + 200 +
// 4) >> 3 is 75.
void qrtIntraPred4x4Dc_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top);
void qrtIntraPred16x16Dc_c(uint8_t* dst, int stride, const uint8_t* left, int ls,
                           const uint8_t* top);
// H.264 works out chroma DC for each 4x4 quarter of the 8x8 block, so this cannot be replaced by
// the 8x8 luma DC, which has one value for the whole block.
void qrtIntraPredChromaDc_c(uint8_t* dst, int stride, const uint8_t* left, int ls,
                            const uint8_t* top);
void qrtIntraPred4x4DcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16DcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaDcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred4x4DcTop_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred16x16DcTop_c(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPredChromaDcTop_c(uint8_t* dst, int stride, const uint8_t* top);
// With no neighbours to average, DC prediction falls back to 128, the middle of the 8-bit range.
void qrtIntraPred4x4Dc128_c(uint8_t* dst, int stride);
void qrtIntraPred16x16Dc128_c(uint8_t* dst, int stride);
void qrtIntraPredDc128x8_c(uint8_t* dst, int stride);

}  // namespace ns_avc

namespace ns_sse2 {
// The SSE2 functions declared here cover the directional 4x4 modes but not 4x4 V, H or DC, which
// have only plain versions in this header.
void qrtIntraPred4x4Ddl_sse2(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
void qrtIntraPred4x4Ddr_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl);
void qrtIntraPred4x4Vr_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                            const uint8_t* top, const uint8_t* tl);
void qrtIntraPred4x4Hd_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                            const uint8_t* top, const uint8_t* tl);
void qrtIntraPred4x4Hu_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred4x4Vl_sse2(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail);
void qrtIntraPred8x8H_sse2(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Dc_sse2(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Dc8_sse2(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Dc128_sse2(uint8_t* dst, int stride);
void qrtIntraPred8x8Ddl_sse2(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Ddr_sse2(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Vr_sse2(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Hd_sse2(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Vl_sse2(uint8_t* dst, int stride, const uint8_t* buf);
void qrtIntraPred8x8Hu_sse2(uint8_t* dst, int stride, const uint8_t* buf);
// These must write the same bytes in the same order as the plain filters, because a predictor from
// another instruction set may read the buffer.
void qrtIntraRef8x8Top_sse2(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                            const uint8_t* top, const uint8_t* tl);
void qrtIntraRef8x8Left_sse2(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl);
void qrtIntraRef8x8Top16_sse2(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                              const uint8_t* top, const uint8_t* tl);
void qrtIntraRef8x8LeftTop_sse2(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                                const uint8_t* top, const uint8_t* tl);
void qrtIntraRef8x8All_sse2(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                            const uint8_t* top, const uint8_t* tl);
void qrtIntraPred16x16V_sse2(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPredChromaV_sse2(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred16x16H_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaH_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16Plane_sse2(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);
void qrtIntraPredChromaPlane_sse2(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c);
void qrtIntraPred16x16Dc_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                              const uint8_t* top);
void qrtIntraPredChromaDc_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                               const uint8_t* top);
void qrtIntraPred16x16DcLeft_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaDcLeft_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPred16x16DcTop_sse2(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPredChromaDcTop_sse2(uint8_t* dst, int stride, const uint8_t* top);
void qrtIntraPred16x16Dc128_sse2(uint8_t* dst, int stride);
void qrtIntraPredChromaDc128_sse2(uint8_t* dst, int stride);
}  // namespace ns_sse2

namespace ns_ssse3 {
// Each of these five has an SSE2 counterpart with the same signature, so either one fits the same
// slot.
void qrtIntraPred4x4Ddr_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls,
                              const uint8_t* top, const uint8_t* tl);
void qrtIntraPred4x4Vr_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl);
void qrtIntraPred4x4Hd_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl);
void qrtIntraPred16x16H_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls);
void qrtIntraPredChromaH_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls);
}  // namespace ns_ssse3

namespace ns_sse41 {
// Only the filter has an SSE4.1 form; the predictors that read its 16 samples are the plain or
// SSE2 ones, so the layout must not change here alone.
void qrtIntraRef8x8Top16_sse41(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                               const uint8_t* top, const uint8_t* tl);
}  // namespace ns_sse41
