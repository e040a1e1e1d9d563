/*
 * Provides the plain form of the encoder's residual coding and fills the table through which a
 * form is chosen at run time. The stages chain through 16-bit coefficient arrays: residual and
 * transform, quantisation in place, zig-zag reordering, then either run-level lists or a cost. The
 * forms that return only an OR run the same transform and quantiser on stack copies, so they agree
 * with the storing path. Nothing is kept between calls, but the table must be filled before its
 * pointers are used.
 */
#include <cstdlib>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_avc {

namespace {

// Cost of a non-zero coefficient by the zeros before it.
constexpr uint8_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Works on the magnitude and restores the sign afterwards, so the shift truncates towards zero for
// both signs: c = -30, offset 2, mf 8192 gives 32 x 8192 >> 16 = 4, hence -4. The product needs 64
// bits because two 16-bit factors can exceed a signed int. A zero c still yields (offset x mf) >>
// 16, which is 0 only while that product is below 65536.
int Quantise(int c, int mf, int offset) {
  const int level = static_cast<int>(((int64_t{std::abs(c)} + offset) * mf) >> 16);
  return c < 0 ? -level : level;
}

// Magnitudes do not matter, and zeros after the last coefficient add nothing: {5, 0, 0, -1, 0,
// ...} costs 3 + 2 = 5. At most 15 zeros precede a coefficient, so the index stays inside the
// table.
int CoeffCost(const int16_t* coef, int n) {
  int sum = 0, zeros = 0;
  for (int i = 0; i < n; ++i) {
    if (coef[i]) {
      sum += kRunCost[zeros];
      zeros = 0;
    } else {
      ++zeros;
    }
  }
  return sum & 0xff;
}

// Needs room for three levels even when fewer are found, as entries 1 and 2 are preset to 2 and
// keep that value unless overwritten. {7, 0, -1, 0} gives last = 2, levels {-1, 7}, runs {1, 0}
// and a count of 2; the runs plus the count always make last + 1. An all-zero block gives last =
// -1 and count 0, with runs untouched.
int RunLevel(int* levels, int* runs, int* last, const int16_t* coef, int n) {
  levels[1] = levels[2] = 2;
  int i = n - 1;
  while (i >= 0 && !coef[i]) --i;
  *last = i;
  int count = 0;
  while (i >= 0) {
    levels[count] = coef[i];
    int zeros = 0;
    --i;
    while (i >= 0 && !coef[i]) {
      ++zeros;
      --i;
    }
    runs[count++] = zeros;  // the zeros below the lowest coefficient close the list
  }
  return count;
}

}  // namespace

void qrtForward4x4_c(int16_t* coef, const uint8_t* src, int ss, const uint8_t* pred, int ps) {
  // Each pass can grow a value at most sixfold, so residuals of up to 255 reach 6 x 6 x 255 = 9180
  // and the casts to 16 bits lose nothing.
  int d[4][4], t[4][4];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) d[y][x] = src[y * ss + x] - pred[y * ps + x];
  for (int y = 0; y < 4; ++y) {  // rows: t = d x Cf^T
    const int s03 = d[y][0] + d[y][3], d03 = d[y][0] - d[y][3], s12 = d[y][1] + d[y][2],
              d12 = d[y][1] - d[y][2];
    t[y][0] = s03 + s12;
    t[y][1] = 2 * d03 + d12;
    t[y][2] = s03 - s12;
    t[y][3] = d03 - 2 * d12;
  }
  for (int x = 0; x < 4; ++x) {  // columns: Cf x t, stored column by column
    const int s03 = t[0][x] + t[3][x], d03 = t[0][x] - t[3][x], s12 = t[1][x] + t[2][x],
              d12 = t[1][x] - t[2][x];
    coef[4 * x + 0] = static_cast<int16_t>(s03 + s12);
    coef[4 * x + 1] = static_cast<int16_t>(2 * d03 + d12);
    coef[4 * x + 2] = static_cast<int16_t>(s03 - s12);
    coef[4 * x + 3] = static_cast<int16_t>(d03 - 2 * d12);
  }
}

void qrtForward8x8_c(int16_t* coef, const uint8_t* src, int ss, const uint8_t* pred, int ps) {
  for (int b = 0; b < 4; ++b) {
    const int ox = (b & 1) * 4, oy = (b >> 1) * 4;
    qrtForward4x4_c(coef + 16 * b, src + oy * ss + ox, ss, pred + oy * ps + ox, ps);
  }
}

int qrtQuant4x4_c(int16_t* coef, const uint16_t* mf, const uint16_t* offset) {
  int any = 0;
  for (int i = 0; i < 16; ++i) {
    const int level = Quantise(coef[i], mf[i], offset[i]);
    coef[i] = static_cast<int16_t>(level);
    any |= std::abs(level);
  }
  return any;
}

int qrtQuant4x4x4_c(int16_t* coef, int* out, const uint16_t* mf, const uint16_t* offset) {
  int any = 0;
  for (int b = 0; b < 4; ++b) any |= out[b] = qrtQuant4x4_c(coef + 16 * b, mf, offset);
  return any;
}

int qrtForwardQuantOr16x16_c(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                             const uint16_t* mf, const uint16_t* offset) {
  int any = 0;
  for (int q = 0; q < 4; ++q) {
    const int ox = (q & 1) * 8, oy = (q >> 1) * 8;
    int16_t coef[64];
    int out[4];
    qrtForward8x8_c(coef, src + oy * ss + ox, ss, pred + oy * ps + ox, ps);
    any |= qrtQuant4x4x4_c(coef, out, mf, offset);
  }
  return any;
}

int qrtForwardQuantOrAc8x8_c(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                             const uint16_t* mf, const uint16_t* offset, int16_t* dc) {
  int16_t coef[64];
  int out[4];
  qrtForward8x8_c(coef, src, ss, pred, ps);
  // Each DC must be saved before it is cleared, and cleared before the quantiser overwrites the
  // block.
  for (int b = 0; b < 4; ++b) {
    dc[b] = coef[16 * b];
    coef[16 * b] = 0;
  }
  return qrtQuant4x4x4_c(coef, out, mf, offset);
}

// dst and src must not overlap: in place, step 1 would overwrite src[1] before step 2 reads it.
void qrtZigZag4x4_c(int16_t* dst, const int16_t* src) {
  for (int k = 0; k < 16; ++k) dst[k] = src[kQrtZigZag4x4[k]];
}

int qrtCoeffCost16_c(const int16_t* coef) { return CoeffCost(coef, 16); }
int qrtCoeffCost15_c(const int16_t* coef) { return CoeffCost(coef, 15); }

// Gives the cost of CoeffCost from RunLevel's list when total is the number of zeros below the
// last coefficient. The final run is not read but derived as total minus the others: runs {1, 0}
// with total 1 cost 2 + 3 = 5. At least one run is expected, since the closing run is charged even
// when count is 0.
int qrtRunCost_c(const int* runs, int count, int total) {
  int sum = 0, used = 0;
  for (int i = 0; i + 1 < count; ++i) {
    sum += kRunCost[runs[i] < 15 ? runs[i] : 15];
    used += runs[i];
  }
  const int left = total - used;
  sum += kRunCost[left < 0 ? 0 : (left < 15 ? left : 15)];
  return sum & 0xff;
}

int qrtRunLevel16_c(int* levels, int* runs, int* last, const int16_t* coef) {
  return RunLevel(levels, runs, last, coef, 16);
}
int qrtRunLevel15_c(int* levels, int* runs, int* last, const int16_t* coef) {
  return RunLevel(levels, runs, last, coef, 15);
}
int qrtRunLevel4_c(int* levels, int* runs, int* last, const int16_t* coef) {
  return RunLevel(levels, runs, last, coef, 4);
}

// Sixteen DCs of up to 4080 can sum to 65280, so the stages work in int and halve before
// quantising. Sixteen DCs of 10 give t[0..3] = 40, then (160 + 1) >> 1 = 80 in dc[0] and 0
// elsewhere before quantising.
int qrtDcHadamard4x4Quant_c(int16_t* dc, int mf, int offset) {
  int t[16];
  for (int r = 0; r < 4; ++r) {  // first stage along each row (every fourth value)
    const int a = dc[r], b = dc[4 + r], c = dc[8 + r], d = dc[12 + r];
    t[r] = a + b + c + d;
    t[4 + r] = a + b - c - d;
    t[8 + r] = a - b - c + d;
    t[12 + r] = a - b + c - d;
  }
  int any = 0;
  for (int col = 0; col < 4; ++col) {  // second stage along each column, halved
    const int* v = t + 4 * col;
    const int a = v[0], b = v[1], c = v[2], d = v[3];
    const int out[4] = {(a + b + c + d + 1) >> 1, (a + b - c - d + 1) >> 1,
                        (a - b - c + d + 1) >> 1, (a - b + c - d + 1) >> 1};
    for (int i = 0; i < 4; ++i) {
      const int level = Quantise(out[i], mf, offset);
      dc[4 * col + i] = static_cast<int16_t>(level);
      any |= std::abs(level);
    }
  }
  return any;
}

int qrtDcHadamard2x2Quant_c(int16_t* dc, int mf, int offset) {
  // The inputs are copied first because dc is overwritten in the loop. Unlike the 4x4 form nothing
  // is halved: {1, 2, 3, 4} becomes {10, -2, -4, 0} before quantising.
  const int c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
  const int f[4] = {c0 + c1 + c2 + c3, c0 + c2 - c1 - c3, c0 + c1 - c2 - c3, c0 + c3 - c1 - c2};
  int any = 0;
  for (int i = 0; i < 4; ++i) {
    const int level = Quantise(f[i], mf, offset);
    dc[i] = static_cast<int16_t>(level);
    any |= std::abs(level);
  }
  return any;
}

// The initialiser is positional and must follow the struct's field order; several neighbours share
// a type, so swapping them would still compile.
void qrtInitTransQuantKernels(qrtTransQuantKernels* k, uint32_t features) {
  *k = {qrtForward8x8_c,
        qrtQuant4x4x4_c,
        qrtZigZag4x4_c,
        qrtCoeffCost16_c,
        qrtCoeffCost15_c,
        qrtRunCost_c,
        qrtRunLevel16_c,
        qrtRunLevel15_c,
        qrtRunLevel4_c,
        qrtDcHadamard4x4Quant_c,
        qrtDcHadamard2x2Quant_c,
        qrtForward4x4_c,
        qrtQuant4x4_c,
        qrtForwardQuantOr16x16_c,
        qrtForwardQuantOrAc8x8_c};
  if (features & ns_util::kQrtCpuSse2) {
    k->Forward8x8 = ns_sse2::qrtForward8x8_sse2;
    k->Quant4x4x4 = ns_sse2::qrtQuant4x4x4_sse2;
    k->CoeffCost16 = ns_sse2::qrtCoeffCost16_sse2;
    k->CoeffCost15 = ns_sse2::qrtCoeffCost15_sse2;
    k->RunLevel16 = ns_sse2::qrtRunLevel16_sse2;
    k->RunLevel15 = ns_sse2::qrtRunLevel15_sse2;
    k->DcHadamard4x4Quant = ns_sse2::qrtDcHadamard4x4Quant_sse2;
    k->DcHadamard2x2Quant = ns_sse2::qrtDcHadamard2x2Quant_sse2;
    k->Forward4x4 = ns_sse2::qrtForward4x4_sse2;
    k->Quant4x4 = ns_sse2::qrtQuant4x4_sse2;
    k->ForwardQuantOr16x16 = ns_sse2::qrtForwardQuantOr16x16_sse2;
    k->ForwardQuantOrAc8x8 = ns_sse2::qrtForwardQuantOrAc8x8_sse2;
  }
  if (features & ns_util::kQrtCpuSsse3) k->ZigZag4x4 = ns_ssse3::qrtZigZag4x4_ssse3;
  if (features & ns_util::kQrtCpuSse41) k->ZigZag4x4 = ns_sse41::qrtZigZag4x4_sse41;
  // Later checks overwrite earlier ones, so AVX2 must stay last. Entries not replaced here keep
  // what the earlier checks chose; RunCost and RunLevel4 stay plain for every feature word.
  if (features & ns_util::kQrtCpuAvx2) {
    k->Forward8x8 = ns_avx2::qrtForward8x8_avx2;
    k->Quant4x4x4 = ns_avx2::qrtQuant4x4x4_avx2;
    k->Quant4x4 = ns_avx2::qrtQuant4x4_avx2;
    k->ForwardQuantOr16x16 = ns_avx2::qrtForwardQuantOr16x16_avx2;
    k->ForwardQuantOrAc8x8 = ns_avx2::qrtForwardQuantOrAc8x8_avx2;
  }
}

}  // namespace ns_avc
