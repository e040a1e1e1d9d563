#pragma once
// The encoder's block comparisons: a table of SAD and SATD functions for every partition shape,
// four-neighbour SADs for the motion search, fused intra mode searches and a 16x16 equality
// test. The constructor stores the plain function of every entry, then the SSE2, SSSE3, SSE4.1
// and AVX2 kernels its feature word allows (the last applicable store wins); callers call through
// the members. Every kernel gives exactly its plain function's result for every input, and no
// kernel assumes alignment (all loads are unaligned), so the "aligned" and "source aligned"
// entries are safe with any block.
//
// SATD is half the sum of the absolute 4x4 Hadamard coefficients of source minus candidate,
// summed over the 4x4 blocks of the shape (exact: each 4x4 sum is even).

#include <cstdint>

namespace ns_avc {

using qrtBlockCostFn = int (*)(const uint8_t* src, int src_stride, const uint8_t* cand,
                               int cand_stride);
// out: the SADs one row up, one row down, one column left, one column right of cand.
using qrtCrossCostFn = void (*)(const uint8_t* src, int src_stride, const uint8_t* cand,
                                int cand_stride, int* out);
// Intra 4x4 mode groups: the result is (cost << 16) | mode of the cheapest mode (first on ties);
// its prediction goes to pred as 16 packed bytes (pred_stride is ignored).
using qrtIntra4x4TopFn = uint32_t (*)(uint8_t* pred, int pred_stride, const uint8_t* src,
                                      int src_stride, const uint8_t* top, int flags,
                                      const int* rate);
using qrtIntra4x4CornerFn = uint32_t (*)(uint8_t* pred, int pred_stride, const uint8_t* src,
                                         int src_stride, const uint8_t* left, int left_stride,
                                         const uint8_t* top, const uint8_t* top_left,
                                         const int* rate);
using qrtIntra4x4BothFn = uint32_t (*)(uint8_t* pred, int pred_stride, const uint8_t* src,
                                       int src_stride, const uint8_t* left, int left_stride,
                                       const uint8_t* top, const int* rate);
// All nine intra 4x4 modes by SATD where every neighbour (top-right and top-left too) is
// available: the groups DC/H/V/HU, DDL/VL, DDR/VR/HD in that order, a later group strictly
// cheaper, as three group calls give. Mode bits: lambda for pred_mode, 4 * lambda for the others.
// top_left is top[-1]; flags as for the down-left group.
using qrtIntra4x4AllFn = uint32_t (*)(uint8_t* pred, const uint8_t* src, int src_stride,
                                      const uint8_t* left, int left_stride, const uint8_t* top,
                                      int flags, int pred_mode, int lambda);
// Intra 16x16 vertical, horizontal, DC: cost[m] += distortion of mode m; returns the chosen mode.
using qrtIntra16x16Fn = int (*)(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                                const uint8_t* left, int left_stride, const uint8_t* top,
                                int* cost);
// Intra chroma DC, horizontal, vertical over U and V; pred takes U then V as 8x8 blocks of stride 8.
using qrtIntraChromaFn = int (*)(uint8_t* pred, const uint8_t* src_u, int src_u_stride,
                                 const uint8_t* src_v, int src_v_stride, const uint8_t* left_u,
                                 int left_u_stride, const uint8_t* left_v, int left_v_stride,
                                 const uint8_t* top_u, const uint8_t* top_v, int* cost);

class qrtCDistortion {
 public:
  explicit qrtCDistortion(uint32_t cpu_features);
  virtual ~qrtCDistortion() = default;
  // A table for the feature word, or null when memory runs out.
  static qrtCDistortion* Create(uint32_t cpu_features);

  // Entries 1-15: SAD and SATD, no alignment.
  qrtBlockCostFn qrtSad16x16Aligned;  // both blocks 16-byte aligned
  qrtBlockCostFn qrtSad16x16U;
  qrtBlockCostFn qrtSad16x8U;
  qrtBlockCostFn qrtSad8x16U;
  qrtBlockCostFn qrtSad8x8U;
  qrtBlockCostFn qrtSad4x4U;
  qrtBlockCostFn qrtSad8x4U;
  qrtBlockCostFn qrtSad4x8U;
  qrtBlockCostFn qrtSatd16x16U;
  qrtBlockCostFn qrtSatd16x8U;
  qrtBlockCostFn qrtSatd8x16U;
  qrtBlockCostFn qrtSatd8x8U;
  qrtBlockCostFn qrtSatd4x4U;
  qrtBlockCostFn qrtSatd8x4U;
  qrtBlockCostFn qrtSatd4x8U;
  // Entries 16-29: the same run, indexed by partition (0 16x16, 1 16x8, 2 8x16, 3 8x8) from
  // qrtSad16x16 and qrtSatd16x16; the 16-wide SAD entries take an aligned source.
  qrtBlockCostFn qrtSad16x16;
  qrtBlockCostFn qrtSad16x8;
  qrtBlockCostFn qrtSad8x16;
  qrtBlockCostFn qrtSad8x8;
  qrtBlockCostFn qrtSad4x4;
  qrtBlockCostFn qrtSad8x4;
  qrtBlockCostFn qrtSad4x8;
  qrtBlockCostFn qrtSatd16x16;
  qrtBlockCostFn qrtSatd16x8;
  qrtBlockCostFn qrtSatd8x16;
  qrtBlockCostFn qrtSatd8x8;
  qrtBlockCostFn qrtSatd4x4;
  qrtBlockCostFn qrtSatd8x4;
  qrtBlockCostFn qrtSatd4x8;
  // Entries 30-33 by partition; reads one sample around the block.
  qrtCrossCostFn qrtSadCross16x16;
  qrtCrossCostFn qrtSadCross16x8;
  qrtCrossCostFn qrtSadCross8x16;
  qrtCrossCostFn qrtSadCross8x8;
  // Entries 37-46.
  qrtIntra4x4TopFn qrtIntra4x4DdlVlSatd;  // modes 3, 7
  qrtIntra4x4TopFn qrtIntra4x4DdlVlSad;
  qrtIntra4x4CornerFn qrtIntra4x4DdrVrHdSatd;  // modes 4, 5, 6
  qrtIntra4x4CornerFn qrtIntra4x4DdrVrHdSad;
  qrtIntra4x4BothFn qrtIntra4x4DcHVHuSatd;  // modes 2, 1, 0, 8
  qrtIntra4x4BothFn qrtIntra4x4DcHVHuSad;
  qrtIntra4x4AllFn qrtIntra4x4AllSatd;
  qrtIntra16x16Fn qrtIntra16x16Satd;
  qrtIntra16x16Fn qrtIntra16x16Sad;
  qrtIntraChromaFn qrtIntraChromaSatd;
  qrtIntraChromaFn qrtIntraChromaSad;
  // Entries 47-48: 1 when the 16x16 blocks are equal.
  qrtBlockCostFn qrtEqual16x16;         // source aligned
  qrtBlockCostFn qrtEqual16x16Aligned;  // both aligned
};

// Plain functions.
int qrtSad16x16_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad16x8_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad8x16_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad8x8_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad4x4_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad8x4_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad4x8_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd16x16_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd16x8_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x16_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x8_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd4x4_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x4_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd4x8_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
void qrtSadCross16x16_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                        int* out);
void qrtSadCross16x8_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                       int* out);
void qrtSadCross8x16_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                       int* out);
void qrtSadCross8x8_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                      int* out);
int qrtEqual16x16_c(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
uint32_t qrtIntra4x4DdlVlSatd_c(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                                const uint8_t* top, int flags, const int* rate);
uint32_t qrtIntra4x4DdlVlSad_c(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                               const uint8_t* top, int flags, const int* rate);
uint32_t qrtIntra4x4DdrVrHdSatd_c(uint8_t* pred, int pred_stride, const uint8_t* src,
                                  int src_stride, const uint8_t* left, int left_stride,
                                  const uint8_t* top, const uint8_t* top_left, const int* rate);
uint32_t qrtIntra4x4DdrVrHdSad_c(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                                 const uint8_t* left, int left_stride, const uint8_t* top,
                                 const uint8_t* top_left, const int* rate);
uint32_t qrtIntra4x4DcHVHuSatd_c(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                                 const uint8_t* left, int left_stride, const uint8_t* top,
                                 const int* rate);
uint32_t qrtIntra4x4DcHVHuSad_c(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                                const uint8_t* left, int left_stride, const uint8_t* top,
                                const int* rate);
uint32_t qrtIntra4x4AllSatd_c(uint8_t* pred, const uint8_t* src, int src_stride,
                              const uint8_t* left, int left_stride, const uint8_t* top, int flags,
                              int pred_mode, int lambda);
int qrtIntra16x16Satd_c(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                        const uint8_t* left, int left_stride, const uint8_t* top, int* cost);
int qrtIntra16x16Sad_c(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                       const uint8_t* left, int left_stride, const uint8_t* top, int* cost);
int qrtIntraChromaSatd_c(uint8_t* pred, const uint8_t* src_u, int src_u_stride,
                         const uint8_t* src_v, int src_v_stride, const uint8_t* left_u,
                         int left_u_stride, const uint8_t* left_v, int left_v_stride,
                         const uint8_t* top_u, const uint8_t* top_v, int* cost);
int qrtIntraChromaSad_c(uint8_t* pred, const uint8_t* src_u, int src_u_stride, const uint8_t* src_v,
                        int src_v_stride, const uint8_t* left_u, int left_u_stride,
                        const uint8_t* left_v, int left_v_stride, const uint8_t* top_u,
                        const uint8_t* top_v, int* cost);

// The choice rules of the three-mode intra searches, shared by every level (internal linkage:
// each kernel file builds its own copy for its instruction set).
namespace {
[[maybe_unused]] int qrtPickIntra16x16Mode(const int* c) {
  if (c[0] <= c[1]) return c[0] <= c[2] ? 0 : 2;
  return c[1] <= c[2] ? 1 : 2;
}
[[maybe_unused]] int qrtPickIntraChromaMode(const int* c) {
  if (c[2] <= c[1]) return c[2] <= c[0] ? 2 : 0;
  return c[1] <= c[0] ? 1 : 0;
}
}  // namespace

}  // namespace ns_avc

namespace ns_sse2 {
int qrtSad16x16_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad16x8_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad8x16_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad8x8_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad4x4_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd16x16_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd16x8_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x16_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x8_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd4x4_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
void qrtSadCross16x16_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                           int* out);
void qrtSadCross16x8_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                          int* out);
void qrtSadCross8x16_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                          int* out);
void qrtSadCross8x8_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                         int* out);
int qrtEqual16x16_sse2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
uint32_t qrtIntra4x4DdlVlSatd_sse2(uint8_t* pred, int pred_stride, const uint8_t* src,
                                   int src_stride, const uint8_t* top, int flags, const int* rate);
uint32_t qrtIntra4x4DdlVlSad_sse2(uint8_t* pred, int pred_stride, const uint8_t* src,
                                  int src_stride, const uint8_t* top, int flags, const int* rate);
uint32_t qrtIntra4x4DdrVrHdSatd_sse2(uint8_t* pred, int pred_stride, const uint8_t* src,
                                     int src_stride, const uint8_t* left, int left_stride,
                                     const uint8_t* top, const uint8_t* top_left, const int* rate);
uint32_t qrtIntra4x4DdrVrHdSad_sse2(uint8_t* pred, int pred_stride, const uint8_t* src,
                                    int src_stride, const uint8_t* left, int left_stride,
                                    const uint8_t* top, const uint8_t* top_left, const int* rate);
uint32_t qrtIntra4x4DcHVHuSatd_sse2(uint8_t* pred, int pred_stride, const uint8_t* src,
                                    int src_stride, const uint8_t* left, int left_stride,
                                    const uint8_t* top, const int* rate);
uint32_t qrtIntra4x4DcHVHuSad_sse2(uint8_t* pred, int pred_stride, const uint8_t* src,
                                   int src_stride, const uint8_t* left, int left_stride,
                                   const uint8_t* top, const int* rate);
uint32_t qrtIntra4x4AllSatd_sse2(uint8_t* pred, const uint8_t* src, int src_stride,
                                 const uint8_t* left, int left_stride, const uint8_t* top,
                                 int flags, int pred_mode, int lambda);
int qrtIntra16x16Satd_sse2(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                           const uint8_t* left, int left_stride, const uint8_t* top, int* cost);
int qrtIntra16x16Sad_sse2(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                          const uint8_t* left, int left_stride, const uint8_t* top, int* cost);
int qrtIntraChromaSatd_sse2(uint8_t* pred, const uint8_t* src_u, int src_u_stride,
                            const uint8_t* src_v, int src_v_stride, const uint8_t* left_u,
                            int left_u_stride, const uint8_t* left_v, int left_v_stride,
                            const uint8_t* top_u, const uint8_t* top_v, int* cost);
int qrtIntraChromaSad_sse2(uint8_t* pred, const uint8_t* src_u, int src_u_stride,
                           const uint8_t* src_v, int src_v_stride, const uint8_t* left_u,
                           int left_u_stride, const uint8_t* left_v, int left_v_stride,
                           const uint8_t* top_u, const uint8_t* top_v, int* cost);
}  // namespace ns_sse2

namespace ns_ssse3 {
int qrtSatd16x16_ssse3(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd16x8_ssse3(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x16_ssse3(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x8_ssse3(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd4x4_ssse3(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtIntra16x16Satd_ssse3(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                            const uint8_t* left, int left_stride, const uint8_t* top, int* cost);
int qrtIntraChromaSatd_ssse3(uint8_t* pred, const uint8_t* src_u, int src_u_stride,
                             const uint8_t* src_v, int src_v_stride, const uint8_t* left_u,
                             int left_u_stride, const uint8_t* left_v, int left_v_stride,
                             const uint8_t* top_u, const uint8_t* top_v, int* cost);
}  // namespace ns_ssse3

namespace ns_sse41 {
int qrtSatd16x16_sse41(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd16x8_sse41(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x16_sse41(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x8_sse41(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd4x4_sse41(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtEqual16x16_sse41(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
}  // namespace ns_sse41

namespace ns_avx2 {
void qrtSadCross16x16_avx2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                           int* out);
void qrtSadCross16x8_avx2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride,
                          int* out);
int qrtSad16x16_avx2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSad16x8_avx2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd16x16_avx2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd16x8_avx2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x16_avx2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
int qrtSatd8x8_avx2(const uint8_t* src, int src_stride, const uint8_t* cand, int cand_stride);
uint32_t qrtIntra4x4DdrVrHdSatd_avx2(uint8_t* pred, int pred_stride, const uint8_t* src,
                                     int src_stride, const uint8_t* left, int left_stride,
                                     const uint8_t* top, const uint8_t* top_left, const int* rate);
uint32_t qrtIntra4x4DcHVHuSatd_avx2(uint8_t* pred, int pred_stride, const uint8_t* src,
                                    int src_stride, const uint8_t* left, int left_stride,
                                    const uint8_t* top, const int* rate);
uint32_t qrtIntra4x4AllSatd_avx2(uint8_t* pred, const uint8_t* src, int src_stride,
                                 const uint8_t* left, int left_stride, const uint8_t* top,
                                 int flags, int pred_mode, int lambda);
int qrtIntra16x16Satd_avx2(uint8_t* pred, int pred_stride, const uint8_t* src, int src_stride,
                           const uint8_t* left, int left_stride, const uint8_t* top, int* cost);
int qrtIntraChromaSatd_avx2(uint8_t* pred, const uint8_t* src_u, int src_u_stride,
                            const uint8_t* src_v, int src_v_stride, const uint8_t* left_u,
                            int left_u_stride, const uint8_t* left_v, int left_v_stride,
                            const uint8_t* top_u, const uint8_t* top_v, int* cost);
}  // namespace ns_avx2
