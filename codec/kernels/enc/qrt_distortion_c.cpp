/*
 * Measures how far a candidate pixel block is from its source in portable C++, and fills the table
 * of function pointers that selects a kernel for the CPU at hand. Fixed-size entry points bind a
 * width and height to a few generic loops, and the intra searches hand the same costs, with C
 * predictors, to shared templates. The table's constructor first points its slots at C kernels,
 * then lets each supported instruction set overwrite some of them. Later sets win, so the order of
 * those steps decides which kernel runs.
 */
#include <cstdlib>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_intra_search_impl.h"
#include "codec/kernels/h264/qrt_intra_kernels.h"

namespace ns_avc {

namespace {

// Each pointer steps by its own stride, so the two blocks may live in buffers of different widths.
// Bytes are promoted to int before subtracting: 3 - 10 gives -7 and adds 7 instead of wrapping. A
// 16x16 block totals at most 256 * 255 = 65280.
int Sad(const uint8_t* s, int ss, const uint8_t* c, int cs, int w, int h) {
  int sum = 0;
  for (int y = 0; y < h; ++y, s += ss, c += cs)
    for (int x = 0; x < w; ++x) sum += std::abs(s[x] - c[x]);
  return sum;
}

// Tiles the block with 4x4 transforms, so w and h must be multiples of 4; a 16x8 block makes 8
// calls. No transform spans a tile border, so the cost is exactly the sum of the 4x4 parts.
int Satd(const uint8_t* s, int ss, const uint8_t* c, int cs, int w, int h) {
  int sum = 0;
  for (int by = 0; by < h; by += 4)
    for (int bx = 0; bx < w; bx += 4)
      sum += qrtSatd4x4_c(s + by * ss + bx, ss, c + by * cs + bx, cs);
  return sum;
}

// Scores the four positions one sample away from c, in the fixed order above, below, left, right,
// and not c itself. The candidate buffer must be readable one row above and below the block and
// one column to each side, and out needs room for four ints.
void Cross(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out, int w, int h) {
  out[0] = Sad(s, ss, c - cs, cs, w, h);
  out[1] = Sad(s, ss, c + cs, cs, w, h);
  out[2] = Sad(s, ss, c - 1, cs, w, h);
  out[3] = Sad(s, ss, c + 1, cs, w, h);
}

// Predictors and costs of the plain searches.
struct PlainKernels {
  // As constexpr pointers the kernels are fixed when a search template is instantiated, so
  // searches built on this struct use C costs whatever the run-time table holds.
  static constexpr auto Ddl = qrtIntraPred4x4Ddl_c;
  static constexpr auto Vl = qrtIntraPred4x4Vl_c;
  static constexpr auto Ddr = qrtIntraPred4x4Ddr_c;
  static constexpr auto Vr = qrtIntraPred4x4Vr_c;
  static constexpr auto Hd = qrtIntraPred4x4Hd_c;
  static constexpr auto Dc4 = qrtIntraPred4x4Dc_c;
  static constexpr auto H4 = qrtIntraPred4x4H_c;
  static constexpr auto V4 = qrtIntraPred4x4V_c;
  static constexpr auto Hu = qrtIntraPred4x4Hu_c;
  static constexpr auto V16 = qrtIntraPred16x16V_c;
  static constexpr auto H16 = qrtIntraPred16x16H_c;
  static constexpr auto Dc16 = qrtIntraPred16x16Dc_c;
  static constexpr auto VC = qrtIntraPredV8_c;
  static constexpr auto HC = qrtIntraPredChromaH_c;
  static constexpr auto DcC = qrtIntraPredChromaDc_c;
  static constexpr auto Sad4 = qrtSad4x4_c;
  static constexpr auto Satd4 = qrtSatd4x4_c;
  static constexpr auto Sad8 = qrtSad8x8_c;
  static constexpr auto Satd8 = qrtSatd8x8_c;
  static constexpr auto Sad16 = qrtSad16x16_c;
  static constexpr auto Satd16 = qrtSatd16x16_c;
};

}  // namespace

int qrtSad4x4_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad(s, ss, c, cs, 4, 4);
}
int qrtSad8x4_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad(s, ss, c, cs, 8, 4);
}
int qrtSad4x8_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad(s, ss, c, cs, 4, 8);
}
int qrtSad8x8_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad(s, ss, c, cs, 8, 8);
}
int qrtSad16x8_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad(s, ss, c, cs, 16, 8);
}
int qrtSad8x16_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad(s, ss, c, cs, 8, 16);
}
int qrtSad16x16_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Sad(s, ss, c, cs, 16, 16);
}

// Applies a 4x4 Hadamard transform to the differences, rows then columns, and returns half the sum
// of absolute coefficients. A difference of 1 everywhere gives a single coefficient of 16 and
// costs 8; one lone sample differing by 1 gives sixteen coefficients of 1 or -1 and also costs 8,
// though the SADs are 16 and 1.
int qrtSatd4x4_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  int d[4][4], t[4][4];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) d[y][x] = s[y * ss + x] - c[y * cs + x];
  // The row pass is unscaled, so its values reach at most 4 * 255 = 1020 in magnitude and the
  // column pass 4080.
  for (int y = 0; y < 4; ++y) {
    const int a = d[y][0], b = d[y][1], e = d[y][2], f = d[y][3];
    t[y][0] = a + b + e + f;
    t[y][1] = a - b + e - f;
    t[y][2] = a + b - e - f;
    t[y][3] = a - b - e + f;
  }
  int sum = 0;
  for (int x = 0; x < 4; ++x) {
    const int a = t[0][x], b = t[1][x], e = t[2][x], f = t[3][x];
    sum += std::abs(a + b + e + f) + std::abs(a - b + e - f) + std::abs(a + b - e - f) +
           std::abs(a - b - e + f);
  }
  // Each coefficient is the same sixteen differences with some signs flipped, so all are odd or
  // all are even. Their absolute sum is therefore even and the halving loses nothing.
  return (sum + 1) >> 1;
}
int qrtSatd8x4_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 4);
}
int qrtSatd4x8_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 4, 8);
}
int qrtSatd8x8_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 8);
}
int qrtSatd16x8_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 16, 8);
}
int qrtSatd8x16_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 8, 16);
}
int qrtSatd16x16_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  return Satd(s, ss, c, cs, 16, 16);
}

void qrtSadCross16x16_c(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  Cross(s, ss, c, cs, out, 16, 16);
}
void qrtSadCross16x8_c(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  Cross(s, ss, c, cs, out, 16, 8);
}
void qrtSadCross8x16_c(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  Cross(s, ss, c, cs, out, 8, 16);
}
void qrtSadCross8x8_c(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  Cross(s, ss, c, cs, out, 8, 8);
}

// Returns 1 only when all 256 samples match and leaves at the first mismatch. Bytes between the
// 16th column and the stride are never compared.
int qrtEqual16x16_c(const uint8_t* s, int ss, const uint8_t* c, int cs) {
  for (int y = 0; y < 16; ++y, s += ss, c += cs)
    for (int x = 0; x < 16; ++x)
      if (s[x] != c[x]) return 0;
  return 1;
}

// The unnamed int completes the parameter list the table slot expects; it isn't passed on, so its
// value has no effect. Within each pair of wrappers the bool switches the cost: true for SATD,
// false for SAD.
uint32_t qrtIntra4x4DdlVlSatd_c(uint8_t* pred, int, const uint8_t* src, int ss, const uint8_t* top,
                                int flags, const int* rate) {
  return intra_search::DdlVl<PlainKernels, true>(pred, src, ss, top, flags, rate);
}
uint32_t qrtIntra4x4DdlVlSad_c(uint8_t* pred, int, const uint8_t* src, int ss, const uint8_t* top,
                               int flags, const int* rate) {
  return intra_search::DdlVl<PlainKernels, false>(pred, src, ss, top, flags, rate);
}
uint32_t qrtIntra4x4DdrVrHdSatd_c(uint8_t* pred, int, const uint8_t* src, int ss,
                                  const uint8_t* left, int ls, const uint8_t* top,
                                  const uint8_t* tl, const int* rate) {
  return intra_search::DdrVrHd<PlainKernels, true>(pred, src, ss, left, ls, top, tl, rate);
}
uint32_t qrtIntra4x4DdrVrHdSad_c(uint8_t* pred, int, const uint8_t* src, int ss,
                                 const uint8_t* left, int ls, const uint8_t* top, const uint8_t* tl,
                                 const int* rate) {
  return intra_search::DdrVrHd<PlainKernels, false>(pred, src, ss, left, ls, top, tl, rate);
}
uint32_t qrtIntra4x4DcHVHuSatd_c(uint8_t* pred, int, const uint8_t* src, int ss,
                                 const uint8_t* left, int ls, const uint8_t* top, const int* rate) {
  return intra_search::DcHVHu<PlainKernels, true>(pred, src, ss, left, ls, top, rate);
}
uint32_t qrtIntra4x4DcHVHuSad_c(uint8_t* pred, int, const uint8_t* src, int ss, const uint8_t* left,
                                int ls, const uint8_t* top, const int* rate) {
  return intra_search::DcHVHu<PlainKernels, false>(pred, src, ss, left, ls, top, rate);
}
// Takes a predicted mode and a lambda where the group searches take a ready rate array. The three
// group searches are passed as functions, so other instruction sets can reuse the template with
// their own.
uint32_t qrtIntra4x4AllSatd_c(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* left,
                              int ls, const uint8_t* top, int flags, int pred_mode, int lambda) {
  return intra_search::AllOfGroups(qrtIntra4x4DcHVHuSatd_c, qrtIntra4x4DdlVlSatd_c,
                                   qrtIntra4x4DdrVrHdSatd_c, pred, src, ss, left, ls, top, flags,
                                   pred_mode, lambda);
}
int qrtIntra16x16Satd_c(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left,
                        int ls, const uint8_t* top, int* cost) {
  return intra_search::Intra16x16<PlainKernels, true>(pred, ps, src, ss, left, ls, top, cost);
}
int qrtIntra16x16Sad_c(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left,
                       int ls, const uint8_t* top, int* cost) {
  return intra_search::Intra16x16<PlainKernels, false>(pred, ps, src, ss, left, ls, top, cost);
}
int qrtIntraChromaSatd_c(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                         const uint8_t* lu, int lus, const uint8_t* lv, int lvs, const uint8_t* tu,
                         const uint8_t* tv, int* cost) {
  return intra_search::IntraChroma<PlainKernels, true>(pred, su, sus, sv, svs, lu, lus, lv, lvs, tu,
                                                       tv, cost);
}
int qrtIntraChromaSad_c(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                        const uint8_t* lu, int lus, const uint8_t* lv, int lvs, const uint8_t* tu,
                        const uint8_t* tv, int* cost) {
  return intra_search::IntraChroma<PlainKernels, false>(pred, su, sus, sv, svs, lu, lus, lv, lvs,
                                                        tu, tv, cost);
}

// Builds the table in layers, with each feature bit tested on its own rather than as an
// alternative; passing 0 leaves pure C. The blocks must stay in this order because a slot keeps
// its last assignment: with the SSE2 block at the end, the SSE4.1 and AVX2 kernels would be lost.
qrtCDistortion::qrtCDistortion(uint32_t cpu) {
  using namespace ns_util;
  // One function goes into every alignment flavour of a slot, so it may not demand alignment; the
  // C kernels read single bytes.
  qrtSad16x16Aligned = qrtSad16x16U = qrtSad16x16 = qrtSad16x16_c;
  qrtSad16x8U = qrtSad16x8 = qrtSad16x8_c;
  qrtSad8x16U = qrtSad8x16 = qrtSad8x16_c;
  qrtSad8x8U = qrtSad8x8 = qrtSad8x8_c;
  qrtSad4x4U = qrtSad4x4 = qrtSad4x4_c;
  // The 8x4 and 4x8 sizes, for SAD here and SATD below, are assigned only in this C layer, so they
  // run the C loops on every CPU.
  qrtSad8x4U = qrtSad8x4 = qrtSad8x4_c;
  qrtSad4x8U = qrtSad4x8 = qrtSad4x8_c;
  qrtSatd16x16U = qrtSatd16x16 = qrtSatd16x16_c;
  qrtSatd16x8U = qrtSatd16x8 = qrtSatd16x8_c;
  qrtSatd8x16U = qrtSatd8x16 = qrtSatd8x16_c;
  qrtSatd8x8U = qrtSatd8x8 = qrtSatd8x8_c;
  qrtSatd4x4U = qrtSatd4x4 = qrtSatd4x4_c;
  qrtSatd8x4U = qrtSatd8x4 = qrtSatd8x4_c;
  qrtSatd4x8U = qrtSatd4x8 = qrtSatd4x8_c;
  qrtSadCross16x16 = qrtSadCross16x16_c;
  qrtSadCross16x8 = qrtSadCross16x8_c;
  qrtSadCross8x16 = qrtSadCross8x16_c;
  qrtSadCross8x8 = qrtSadCross8x8_c;
  qrtIntra4x4DdlVlSatd = qrtIntra4x4DdlVlSatd_c;
  qrtIntra4x4DdlVlSad = qrtIntra4x4DdlVlSad_c;
  qrtIntra4x4DdrVrHdSatd = qrtIntra4x4DdrVrHdSatd_c;
  qrtIntra4x4DdrVrHdSad = qrtIntra4x4DdrVrHdSad_c;
  qrtIntra4x4DcHVHuSatd = qrtIntra4x4DcHVHuSatd_c;
  qrtIntra4x4DcHVHuSad = qrtIntra4x4DcHVHuSad_c;
  qrtIntra4x4AllSatd = qrtIntra4x4AllSatd_c;
  qrtIntra16x16Satd = qrtIntra16x16Satd_c;
  qrtIntra16x16Sad = qrtIntra16x16Sad_c;
  qrtIntraChromaSatd = qrtIntraChromaSatd_c;
  qrtIntraChromaSad = qrtIntraChromaSad_c;
  qrtEqual16x16 = qrtEqual16x16Aligned = qrtEqual16x16_c;

  // Replaces every slot set above except the 8x4 and 4x8 costs.
  if (cpu & kQrtCpuSse2) {
    using namespace ns_sse2;
    qrtSad16x16Aligned = qrtSad16x16U = qrtSad16x16 = qrtSad16x16_sse2;
    qrtSad16x8U = qrtSad16x8 = qrtSad16x8_sse2;
    qrtSad8x16U = qrtSad8x16 = qrtSad8x16_sse2;
    qrtSad8x8U = qrtSad8x8 = qrtSad8x8_sse2;
    qrtSad4x4U = qrtSad4x4 = qrtSad4x4_sse2;
    qrtSatd16x16U = qrtSatd16x16 = qrtSatd16x16_sse2;
    qrtSatd16x8U = qrtSatd16x8 = qrtSatd16x8_sse2;
    qrtSatd8x16U = qrtSatd8x16 = qrtSatd8x16_sse2;
    qrtSatd8x8U = qrtSatd8x8 = qrtSatd8x8_sse2;
    qrtSatd4x4U = qrtSatd4x4 = qrtSatd4x4_sse2;
    qrtSadCross16x16 = qrtSadCross16x16_sse2;
    qrtSadCross16x8 = qrtSadCross16x8_sse2;
    qrtSadCross8x16 = qrtSadCross8x16_sse2;
    qrtSadCross8x8 = qrtSadCross8x8_sse2;
    qrtIntra4x4DdlVlSatd = qrtIntra4x4DdlVlSatd_sse2;
    qrtIntra4x4DdlVlSad = qrtIntra4x4DdlVlSad_sse2;
    qrtIntra4x4DdrVrHdSatd = qrtIntra4x4DdrVrHdSatd_sse2;
    qrtIntra4x4DdrVrHdSad = qrtIntra4x4DdrVrHdSad_sse2;
    qrtIntra4x4DcHVHuSatd = qrtIntra4x4DcHVHuSatd_sse2;
    qrtIntra4x4DcHVHuSad = qrtIntra4x4DcHVHuSad_sse2;
    qrtIntra4x4AllSatd = qrtIntra4x4AllSatd_sse2;
    qrtIntra16x16Satd = qrtIntra16x16Satd_sse2;
    qrtIntra16x16Sad = qrtIntra16x16Sad_sse2;
    qrtIntraChromaSatd = qrtIntraChromaSatd_sse2;
    qrtIntraChromaSad = qrtIntraChromaSad_sse2;
    qrtEqual16x16 = qrtEqual16x16Aligned = qrtEqual16x16_sse2;
  }
  // Changes only transform costs: five SATD sizes and the 16x16 and chroma SATD searches. SAD,
  // cross and 4x4 search slots keep what the earlier layers stored.
  if (cpu & kQrtCpuSsse3) {
    using namespace ns_ssse3;
    qrtSatd16x16U = qrtSatd16x16 = qrtSatd16x16_ssse3;
    qrtSatd16x8U = qrtSatd16x8 = qrtSatd16x8_ssse3;
    qrtSatd8x16U = qrtSatd8x16 = qrtSatd8x16_ssse3;
    qrtSatd8x8U = qrtSatd8x8 = qrtSatd8x8_ssse3;
    qrtSatd4x4U = qrtSatd4x4 = qrtSatd4x4_ssse3;
    qrtIntra16x16Satd = qrtIntra16x16Satd_ssse3;
    qrtIntraChromaSatd = qrtIntraChromaSatd_ssse3;
  }
  // The SATD searches from the SSSE3 layer stay in place; only the plain SATD sizes and the
  // equality test move on.
  if (cpu & kQrtCpuSse41) {
    using namespace ns_sse41;
    qrtSatd16x16U = qrtSatd16x16 = qrtSatd16x16_sse41;
    qrtSatd16x8U = qrtSatd16x8 = qrtSatd16x8_sse41;
    qrtSatd8x16U = qrtSatd8x16 = qrtSatd8x16_sse41;
    qrtSatd8x8U = qrtSatd8x8 = qrtSatd8x8_sse41;
    qrtSatd4x4U = qrtSatd4x4 = qrtSatd4x4_sse41;
    qrtEqual16x16 = qrtEqual16x16Aligned = qrtEqual16x16_sse41;
  }
  // Eight-wide and 4x4 SAD, 4x4 SATD, equality and the SAD searches aren't touched, so the table
  // ends up as a mix of layers. The mask should also carry the lower feature bits: with the AVX2
  // bit alone those slots stay on C.
  if (cpu & kQrtCpuAvx2) {
    using namespace ns_avx2;
    // Beyond the SSE2 SAD: two rows per difference instruction.
    qrtSad16x16Aligned = qrtSad16x16U = qrtSad16x16 = qrtSad16x16_avx2;
    qrtSad16x8U = qrtSad16x8 = qrtSad16x8_avx2;
    qrtSadCross16x16 = qrtSadCross16x16_avx2;
    qrtSadCross16x8 = qrtSadCross16x8_avx2;
    qrtSatd16x16U = qrtSatd16x16 = qrtSatd16x16_avx2;
    qrtSatd16x8U = qrtSatd16x8 = qrtSatd16x8_avx2;
    qrtSatd8x16U = qrtSatd8x16 = qrtSatd8x16_avx2;
    qrtSatd8x8U = qrtSatd8x8 = qrtSatd8x8_avx2;
    qrtIntra16x16Satd = qrtIntra16x16Satd_avx2;
    qrtIntraChromaSatd = qrtIntraChromaSatd_avx2;
    qrtIntra4x4DdrVrHdSatd = qrtIntra4x4DdrVrHdSatd_avx2;
    qrtIntra4x4DcHVHuSatd = qrtIntra4x4DcHVHuSatd_avx2;
    qrtIntra4x4AllSatd = qrtIntra4x4AllSatd_avx2;
  }
}

// Allocates without throwing, so running out of memory gives a null pointer that the caller must
// test. The caller owns the object.
qrtCDistortion* qrtCDistortion::Create(uint32_t cpu_features) {
  return new (std::nothrow) qrtCDistortion(cpu_features);
}

}  // namespace ns_avc
