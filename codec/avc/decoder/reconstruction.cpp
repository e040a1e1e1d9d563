/*
 * Turns parsed levels into scaled coefficients and passes blocks to the kernels that add them to
 * the picture. BuildScales multiplies the weight lists by position factors for the six values of
 * qp % 6. The DC transforms take one such scale and apply the power of two from qp / 6 themselves,
 * after which Dequant4x4 can be told through skip_dc to leave those DC values alone. No state is
 * kept between calls.
 */
#include "codec/avc/decoder/reconstruction.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {
namespace {

constexpr int kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                              {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr int kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                              {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                              {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Picks the factor by parity: column 0 when row and column are both even, 1 when both are odd, 2
// when they differ. With m = 0, row 1 and column 2 give 13.
int Norm4(int m, int i, int j) {
  if (!(i & 1) && !(j & 1)) return kNorm4[m][0];
  if ((i & 1) && (j & 1)) return kNorm4[m][1];
  return kNorm4[m][2];
}

int Norm8(int m, int i, int j) {
  if (i % 4 == 0 && j % 4 == 0) return kNorm8[m][0];
  if (i % 2 == 1 && j % 2 == 1) return kNorm8[m][1];
  if (i % 4 == 2 && j % 4 == 2) return kNorm8[m][2];
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return kNorm8[m][3];
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return kNorm8[m][4];
  // What remains pairs an odd index with one that is 2 modulo 4: with m = 0, row 1 and column 2
  // give 24.
  return kNorm8[m][5];
}

// Conforming streams keep scaled coefficients within 16 bits; clamping far outside that range
// keeps hostile ones from overflowing the transforms without touching valid results.
constexpr int64_t kCoeffLimit = int64_t{1} << 20;
inline int32_t Limit(int64_t v) {
  return static_cast<int32_t>(std::clamp(v, -kCoeffLimit, kCoeffLimit));
}

}  // namespace

// Returns null if the allocation fails; the caller owns the object.
qrtCReconstruction* qrtCReconstruction::Create(uint32_t) {
  return new (std::nothrow) qrtCReconstruction();
}

void qrtCReconstruction::BuildScales(qrtDequantScales* out, const uint8_t lists4[6][16],
                                     const uint8_t lists8[2][64]) {
  for (int l = 0; l < 6; ++l)
    for (int m = 0; m < 6; ++m)
      for (int k = 0; k < 16; ++k) out->ls4[l][m][k] = lists4[l][k] * Norm4(m, k >> 2, k & 3);
  for (int l = 0; l < 2; ++l)
    for (int m = 0; m < 6; ++m)
      for (int k = 0; k < 64; ++k) out->ls8[l][m][k] = lists8[l][k] * Norm8(m, k >> 3, k & 7);
}

void qrtCReconstruction::Dequant4x4(int32_t* c, const int32_t* ls, int qp, bool skip_dc) {
  qrtDequant4x4_c(c, ls, qp, skip_dc);
}

void qrtCReconstruction::Dequant8x8(int32_t* c, const int32_t* ls, int qp) {
  qrtDequant8x8_c(c, ls, qp, 0);
}

// ls00 must already belong to qp % 6, since only qp / 6 is applied here.
void qrtCReconstruction::LumaDc(int32_t* dc, int32_t ls00, int qp) {
  int32_t any = 0;
  for (int k = 0; k < 16; ++k) any |= dc[k];
  if (!any) return;  // flat pictures: nothing to scale
  // Parsed levels stay below 2^25, so the sums of 16 fit 32 bits; the scaling needs 64.
  int32_t t[16];
  // Rows first, columns after. Outputs are ordered by their number of sign changes (++++, ++--,
  // +--+, +-+-), so swapping slots would move DC values to the wrong blocks.
  for (int i = 0; i < 4; ++i) {
    const int32_t* r = dc + 4 * i;
    const int a = r[0] + r[1], b = r[0] - r[1], c = r[2] + r[3], d = r[2] - r[3];
    t[4 * i + 0] = a + c;
    t[4 * i + 1] = a - c;
    t[4 * i + 2] = b - d;
    t[4 * i + 3] = b + d;
  }
  int32_t f[16];
  for (int j = 0; j < 4; ++j) {
    const int a = t[j] + t[4 + j], b = t[j] - t[4 + j], c = t[8 + j] + t[12 + j],
              d = t[8 + j] - t[12 + j];
    f[j] = a + c;
    f[4 + j] = a - c;
    f[8 + j] = b - d;
    f[12 + j] = b + d;
  }
  const int q6 = qp / 6;
  // The scaling is f * ls00 * 2^(q6 - 6). Below qp 36 that is a right shift with half the divisor
  // added first: at qp 0 with ls00 160, f = 1 gives (160 + 32) >> 6 = 3.
  if (q6 >= 6) {
    for (int k = 0; k < 16; ++k) dc[k] = Limit(int64_t{f[k]} * ls00 * (1 << (q6 - 6)));
  } else {
    const int64_t round = int64_t{1} << (5 - q6);
    for (int k = 0; k < 16; ++k) dc[k] = Limit((int64_t{f[k]} * ls00 + round) >> (6 - q6));
  }
}

void qrtCReconstruction::ChromaDc(int32_t* dc, int32_t ls00, int qp) {
  if (!(dc[0] | dc[1] | dc[2] | dc[3])) return;
  const int f0 = dc[0] + dc[1] + dc[2] + dc[3];
  const int f1 = dc[0] - dc[1] + dc[2] - dc[3];
  const int f2 = dc[0] + dc[1] - dc[2] - dc[3];
  const int f3 = dc[0] - dc[1] - dc[2] + dc[3];
  const int q6 = qp / 6;
  // Unlike the luma case there is no rounding offset, so results go towards minus infinity: at qp
  // 1 with ls00 176, a sum of 1 gives 5 and -1 gives -6.
  dc[0] = Limit((int64_t{f0} * ls00 * (1 << q6)) >> 5);
  dc[1] = Limit((int64_t{f1} * ls00 * (1 << q6)) >> 5);
  dc[2] = Limit((int64_t{f2} * ls00 * (1 << q6)) >> 5);
  dc[3] = Limit((int64_t{f3} * ls00 * (1 << q6)) >> 5);
}

void qrtCReconstruction::Idct4x4Add(uint8_t* dst, int stride, int32_t* c) {
  qrtIdct4x4Add_c(dst, stride, c);
}

void qrtCReconstruction::Idct8x8Add(uint8_t* dst, int stride, int32_t* c) {
  qrtIdct8x8Add_c(dst, stride, c);
}

}  // namespace ns_avc
