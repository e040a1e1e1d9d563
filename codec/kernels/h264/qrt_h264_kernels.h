#pragma once
// Sample kernels of the H.264 decoder: luma half-sample filters and averaging, chroma
// interpolation, explicit weighting, dequantisation and the inverse transforms. The plain
// functions define the results; every vector kernel gives the same bytes for every input (the
// centre filter keeps its second stage in 32 bits, so alternating 0/255 samples come out as the
// standard says). Block widths are 2, 4, 8 or 16, heights up to 16; vector kernels read only the
// samples the plain ones read.

#include <cstdint>

namespace ns_avc {

// b, h and j planes of one block: src points at the block's integer sample.
using qrtLumaFilterFn = void (*)(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                                 int w, int h);
// The b and h samples of a w x rows area (w a multiple of 16) into two planes at one stride; src
// points at the area's first integer sample.
using qrtHalfPlanesFn = void (*)(const uint8_t* src, int src_stride, uint8_t* b, uint8_t* h,
                                 int dst_stride, int w, int rows);
using qrtAverageFn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* a, int a_stride,
                              const uint8_t* b, int b_stride, int w, int h);
using qrtChromaMcFn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                               int x_frac, int y_frac, int w, int h);
using qrtWeightOffsetFn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                                   int w, int h, int log2_denom, int weight, int offset);
// Adds the inverse transform of c (raster order, 32-bit) to dst and clears c.
using qrtIdct4x4AddFn = void (*)(uint8_t* dst, int stride, int32_t* c);
// Scales the coefficients of one block in place by ls (level scale times normalisation) for qp;
// scaled values are clamped to +-2^20 so hostile streams cannot overflow the transforms. With
// skip_dc the first coefficient stays as it is.
using qrtDequantFn = void (*)(int32_t* c, const int32_t* ls, int qp, int skip_dc);
// Dequantisation and inverse transform in one pass: the result of dequant then idct add. The pair
// form reconstructs two blocks side by side, c and c + 16 at dst and dst + 4.
using qrtReconFn = void (*)(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                            int skip_dc);
// Adds the residual of a block whose only coefficient is the scaled DC: (dc + 32) >> 6 everywhere.
using qrtDcAddFn = void (*)(uint8_t* dst, int stride, int32_t dc);

// Loop filter across one macroblock or 4x4 edge: q0 is the first sample on the q side; p samples
// lie at negative multiples of step, q samples at positive ones; the edge runs along pitch.
// bs holds the strengths of the four segments (0 = not filtered, 4 = strong), tc0 their clipping
// values (used for 1..3). Luma edges are 16 samples long, chroma edges 8 (two per segment).
using qrtEdgeFilterFn = void (*)(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha,
                                 int beta, const uint8_t* tc0);

// One slot per operation, not per instruction set: the vector versions of a slot are built from
// one template per instruction set (see qrt_h264_idct_simd.h) and carry no name of their own.
struct qrtH264Kernels {
  qrtLumaFilterFn luma_h;
  qrtLumaFilterFn luma_v;
  qrtLumaFilterFn luma_c;
  qrtHalfPlanesFn half_planes;
  qrtAverageFn average;
  qrtChromaMcFn chroma;
  qrtWeightOffsetFn weight_offset;
  qrtIdct4x4AddFn idct4x4_add;
  qrtIdct4x4AddFn idct8x8_add;  // 64 coefficients
  qrtDequantFn dequant4x4;
  qrtDequantFn dequant8x8;  // skip_dc unused
  qrtReconFn recon4x4;
  qrtReconFn recon4x4_pair;
  qrtReconFn recon8x8;  // skip_dc unused
  qrtDcAddFn dc_add4x4;
  qrtEdgeFilterFn luma_edge_v;  // vertical edge: step 1, pitch = stride
  qrtEdgeFilterFn luma_edge_h;  // horizontal edge: step = stride, pitch 1
  qrtEdgeFilterFn chroma_edge_v;
  qrtEdgeFilterFn chroma_edge_h;
};

void qrtInitH264Kernels(qrtH264Kernels* k, uint32_t features);

void qrtLumaFilterH_c(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtLumaFilterV_c(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtLumaFilterC_c(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtHalfPlanes_c(const uint8_t* src, int ss, uint8_t* b, uint8_t* h, int ds, int w,
                     int rows);
void qrtAverage_c(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs, int w,
                  int h);
void qrtChromaMc_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int xf, int yf, int w, int h);
void qrtWeightOffset_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h,
                       int log2_denom, int weight, int offset);
void qrtIdct4x4Add_c(uint8_t* dst, int stride, int32_t* c);
void qrtIdct8x8Add_c(uint8_t* dst, int stride, int32_t* c);
void qrtDequant4x4_c(int32_t* c, const int32_t* ls, int qp, int skip_dc);
void qrtDequant8x8_c(int32_t* c, const int32_t* ls, int qp, int skip_dc);
void qrtRecon4x4_c(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp, int skip_dc);
void qrtRecon4x4Pair_c(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                       int skip_dc);
void qrtRecon8x8_c(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp, int skip_dc);
void qrtDcAdd4x4_c(uint8_t* dst, int stride, int32_t dc);
void qrtLumaEdge_c(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                   const uint8_t* tc0);
void qrtChromaEdge_c(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                     const uint8_t* tc0);

}  // namespace ns_avc

namespace ns_sse2 {
void qrtLumaFilterH_sse2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtLumaFilterV_sse2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtLumaFilterC_sse2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtHalfPlanes_sse2(const uint8_t* src, int ss, uint8_t* b, uint8_t* h, int ds, int w,
                     int rows);
void qrtAverage_sse2(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs,
                     int w, int h);
void qrtChromaMc_sse2(uint8_t* dst, int ds, const uint8_t* src, int ss, int xf, int yf, int w,
                      int h);
void qrtWeightOffset_sse2(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h,
                          int log2_denom, int weight, int offset);
void qrtIdct4x4Add_sse2(uint8_t* dst, int stride, int32_t* c);
void qrtIdct8x8Add_sse2(uint8_t* dst, int stride, int32_t* c);
void qrtRecon4x4_sse2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp, int skip_dc);
void qrtRecon4x4Pair_sse2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                          int skip_dc);
void qrtRecon8x8_sse2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp, int skip_dc);
void qrtDcAdd4x4_sse2(uint8_t* dst, int stride, int32_t dc);
void qrtChromaEdgeV_sse2(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                         const uint8_t* tc0);
void qrtChromaEdgeH_sse2(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                         const uint8_t* tc0);
void qrtLumaEdgeV_sse2(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                       const uint8_t* tc0);
void qrtLumaEdgeH_sse2(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                       const uint8_t* tc0);
}  // namespace ns_sse2

namespace ns_sse41 {
void qrtDequant4x4_sse41(int32_t* c, const int32_t* ls, int qp, int skip_dc);
void qrtDequant8x8_sse41(int32_t* c, const int32_t* ls, int qp, int skip_dc);
void qrtRecon4x4_sse41(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                       int skip_dc);
void qrtRecon4x4Pair_sse41(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                           int skip_dc);
void qrtRecon8x8_sse41(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                       int skip_dc);
}  // namespace ns_sse41

namespace ns_avx2 {
void qrtLumaFilterH_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtLumaFilterV_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtLumaFilterC_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h);
void qrtHalfPlanes_avx2(const uint8_t* src, int ss, uint8_t* b, uint8_t* h, int ds, int w,
                     int rows);
void qrtRecon4x4Pair_avx2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                          int skip_dc);
void qrtRecon8x8_avx2(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp, int skip_dc);
}  // namespace ns_avx2
