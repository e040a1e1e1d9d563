#pragma once
// Transform and quantisation kernels of the encoder: the forward 4x4 core transform, dead-zone
// quantisation with per-position multiplier and offset rows, the DC Hadamard transforms, the
// zig-zag scan, run-level extraction and the coefficient cost that decides whether a nearly
// empty block is dropped. Blocks are 16 signed 16-bit values stored column by column (index
// 4 x column + row). The table holds the plain functions, then the vector forms the feature word
// allows; every form gives the plain result (the quantisers return the OR of the level
// magnitudes on every level), so the bitstream never depends on the processor.

#include <cstdint>

namespace ns_avc {

// d = src - pred, then the core transform on rows and columns, no scaling.
using qrtForward4x4Fn = void (*)(int16_t* coef, const uint8_t* src, int src_stride,
                                 const uint8_t* pred, int pred_stride);
// Four Forward4x4 on the 8x8 quadrants in raster order into coef[0..63].
using qrtForward8x8Fn = qrtForward4x4Fn;
// level = sign(c) x (((|c| + offset[i]) x mf[i]) >> 16) in place; returns the OR of the magnitudes.
// |c| + offset stays below 65536 (transform outputs of 8-bit residuals), which the vector forms'
// 16-bit arithmetic relies on.
using qrtQuant4x4Fn = int (*)(int16_t* coef, const uint16_t* mf, const uint16_t* offset);
// Quant4x4 on four consecutive blocks; out[b] the block's OR; returns the OR of all four.
using qrtQuant4x4x4Fn = int (*)(int16_t* coef, int* out, const uint16_t* mf,
                                const uint16_t* offset);
// Forward8x8 then Quant4x4x4 with one row on the four 8x8 quarters of a 16x16 residual, storing
// nothing: the OR of the 256 level magnitudes (a test whether a residual quantises to nothing).
using qrtForwardQuantOr16x16Fn = int (*)(const uint8_t* src, int src_stride, const uint8_t* pred,
                                         int pred_stride, const uint16_t* mf,
                                         const uint16_t* offset);
// Forward8x8 then Quant4x4x4 of the AC coefficients only (each block's DC taken as 0, as chroma
// blocks quantise them), storing nothing but the four DCs (dc[b] of block b, raster order):
// the OR of the AC level magnitudes.
using qrtForwardQuantOrAc8x8Fn = int (*)(const uint8_t* src, int src_stride, const uint8_t* pred,
                                         int pred_stride, const uint16_t* mf,
                                         const uint16_t* offset, int16_t* dc);
using qrtZigZag4x4Fn = void (*)(int16_t* dst, const int16_t* src);
// Sum of the cost of each non-zero coefficient by the zeros before it (3, 2, 2, 1, 1, 1, then 0).
using qrtCoeffCostFn = int (*)(const int16_t* coef);
using qrtRunCostFn = int (*)(const int* runs, int count, int total);
// From the last coefficient backwards: levels, the zeros between them, the zeros below the first
// (closing the run list); last gets the index of the last non-zero coefficient. Returns the count.
using qrtRunLevelFn = int (*)(int* levels, int* runs, int* last, const int16_t* coef);
using qrtDcQuantFn = int (*)(int16_t* dc, int mf, int offset);

struct qrtTransQuantKernels {
  qrtForward8x8Fn Forward8x8;
  qrtQuant4x4x4Fn Quant4x4x4;
  qrtZigZag4x4Fn ZigZag4x4;
  qrtCoeffCostFn CoeffCost16;
  qrtCoeffCostFn CoeffCost15;
  qrtRunCostFn RunCost;
  qrtRunLevelFn RunLevel16;
  qrtRunLevelFn RunLevel15;
  qrtRunLevelFn RunLevel4;
  qrtDcQuantFn DcHadamard4x4Quant;  // 16 DCs of an intra 16x16 macroblock
  qrtDcQuantFn DcHadamard2x2Quant;  // 4 chroma DCs
  qrtForward4x4Fn Forward4x4;
  qrtQuant4x4Fn Quant4x4;
  qrtForwardQuantOr16x16Fn ForwardQuantOr16x16;
  qrtForwardQuantOrAc8x8Fn ForwardQuantOrAc8x8;
};

void qrtInitTransQuantKernels(qrtTransQuantKernels* k, uint32_t features);

// The zig-zag scan on column-by-column storage.
inline constexpr uint8_t kQrtZigZag4x4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};

void qrtForward4x4_c(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                     int pred_stride);
void qrtForward8x8_c(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                     int pred_stride);
int qrtQuant4x4_c(int16_t* coef, const uint16_t* mf, const uint16_t* offset);
int qrtQuant4x4x4_c(int16_t* coef, int* out, const uint16_t* mf, const uint16_t* offset);
int qrtForwardQuantOr16x16_c(const uint8_t* src, int src_stride, const uint8_t* pred,
                             int pred_stride, const uint16_t* mf, const uint16_t* offset);
int qrtForwardQuantOrAc8x8_c(const uint8_t* src, int src_stride, const uint8_t* pred,
                             int pred_stride, const uint16_t* mf, const uint16_t* offset,
                             int16_t* dc);
void qrtZigZag4x4_c(int16_t* dst, const int16_t* src);
int qrtCoeffCost16_c(const int16_t* coef);
int qrtCoeffCost15_c(const int16_t* coef);
int qrtRunCost_c(const int* runs, int count, int total);
int qrtRunLevel16_c(int* levels, int* runs, int* last, const int16_t* coef);
int qrtRunLevel15_c(int* levels, int* runs, int* last, const int16_t* coef);
int qrtRunLevel4_c(int* levels, int* runs, int* last, const int16_t* coef);
int qrtDcHadamard4x4Quant_c(int16_t* dc, int mf, int offset);
int qrtDcHadamard2x2Quant_c(int16_t* dc, int mf, int offset);

}  // namespace ns_avc

namespace ns_sse2 {
void qrtForward4x4_sse2(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                        int pred_stride);
void qrtForward8x8_sse2(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                        int pred_stride);
int qrtQuant4x4_sse2(int16_t* coef, const uint16_t* mf, const uint16_t* offset);
int qrtQuant4x4x4_sse2(int16_t* coef, int* out, const uint16_t* mf, const uint16_t* offset);
int qrtForwardQuantOr16x16_sse2(const uint8_t* src, int src_stride, const uint8_t* pred,
                                int pred_stride, const uint16_t* mf, const uint16_t* offset);
int qrtForwardQuantOrAc8x8_sse2(const uint8_t* src, int src_stride, const uint8_t* pred,
                                int pred_stride, const uint16_t* mf, const uint16_t* offset,
                                int16_t* dc);
int qrtCoeffCost16_sse2(const int16_t* coef);
int qrtCoeffCost15_sse2(const int16_t* coef);
int qrtRunLevel16_sse2(int* levels, int* runs, int* last, const int16_t* coef);
int qrtRunLevel15_sse2(int* levels, int* runs, int* last, const int16_t* coef);
int qrtDcHadamard4x4Quant_sse2(int16_t* dc, int mf, int offset);
int qrtDcHadamard2x2Quant_sse2(int16_t* dc, int mf, int offset);
}  // namespace ns_sse2

namespace ns_ssse3 {
void qrtZigZag4x4_ssse3(int16_t* dst, const int16_t* src);
}  // namespace ns_ssse3

namespace ns_sse41 {
void qrtZigZag4x4_sse41(int16_t* dst, const int16_t* src);
}  // namespace ns_sse41

namespace ns_avx2 {
void qrtForward8x8_avx2(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                        int pred_stride);
int qrtQuant4x4_avx2(int16_t* coef, const uint16_t* mf, const uint16_t* offset);
int qrtQuant4x4x4_avx2(int16_t* coef, int* out, const uint16_t* mf, const uint16_t* offset);
int qrtForwardQuantOr16x16_avx2(const uint8_t* src, int src_stride, const uint8_t* pred,
                                int pred_stride, const uint16_t* mf, const uint16_t* offset);
int qrtForwardQuantOrAc8x8_avx2(const uint8_t* src, int src_stride, const uint8_t* pred,
                                int pred_stride, const uint16_t* mf, const uint16_t* offset,
                                int16_t* dc);
}  // namespace ns_avx2
