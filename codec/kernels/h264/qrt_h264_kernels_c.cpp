/*
 * Scalar kernels for H.264 block decoding: motion-compensated prediction, weighting, coefficient
 * scaling, inverse transforms and deblocking. Reconstruction scales the coefficients in place,
 * transforms them, adds the result to the prediction already in dst and zeroes the coefficient
 * buffer. The two edge functions walk along a block edge and pass each line with a nonzero
 * strength to a per-line filter. qrtInitH264Kernels fills the function table with these versions,
 * then overwrites entries for SSE2, SSE4.1 and AVX2 in that order, so the last matching set wins.
 * No state survives between calls; everything lives in the caller's buffers.
 */
#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {
namespace {

inline uint8_t Clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Value half way between p[0] and p[step], scaled by 32 and unrounded. It reads from p[-2 * step]
// to p[3 * step], so callers need two samples before and three after the block. For 8-bit input
// the result spans -2550 to 10710.
inline int Tap6(const uint8_t* p, int step) {
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

}  // namespace

void qrtLumaFilterH_c(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  // Adding 16 before the shift rounds the division by 32. A hard edge 0 0 0 | 255 255 255 sums to
  // 5100 - 1275 + 255 = 4080, which gives 4096 >> 5 = 128.
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < w; ++x) dst[x] = Clip1((Tap6(src + x, 1) + 16) >> 5);
}

void qrtLumaFilterV_c(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < w; ++x) dst[x] = Clip1((Tap6(src + x, ss) + 16) >> 5);
}

// The first stage stays unrounded, because both gains of 32 are removed together by the final
// shift of 10; rounding in between would change the output. tmp has 21 rows of 16, which limits w
// and h to 16.
void qrtLumaFilterC_c(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  // Unrounded horizontal intermediates of rows -2 .. h + 2, then the vertical filter.
  int tmp[21 * 16];
  for (int y = -2; y < h + 3; ++y)
    for (int x = 0; x < w; ++x) tmp[(y + 2) * 16 + x] = Tap6(src + y * ss + x, 1);
  for (int y = 0; y < h; ++y, dst += ds)
    for (int x = 0; x < w; ++x) {
      // t points at source row y, since tmp starts at row -2; t[-32] is row y - 2 and t[48] is row
      // y + 3.
      const int* t = tmp + (y + 2) * 16 + x;
      const int sum = t[-32] - 5 * t[-16] + 20 * t[0] + 20 * t[16] - 5 * t[32] + t[48];
      dst[x] = Clip1((sum + 512) >> 10);
    }
}

void qrtHalfPlanes_c(const uint8_t* src, int ss, uint8_t* b, uint8_t* h, int ds, int w, int rows) {
  qrtLumaFilterH_c(src, ss, b, ds, w, rows);
  qrtLumaFilterV_c(src, ss, h, ds, w, rows);
}

void qrtAverage_c(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs, int w,
                  int h) {
  for (int y = 0; y < h; ++y, dst += ds, a += as, b += bs)
    for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
}

void qrtChromaMc_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int xf, int yf, int w, int h) {
  // The four weights sum to 64: xf = 2 and yf = 4 give 24, 8, 24 and 8. With fractions 0..7 the
  // result cannot leave 0..255, so no clip is needed. Column w and row h are read even where their
  // weight is zero.
  const int wa = (8 - xf) * (8 - yf), wb = xf * (8 - yf), wc = (8 - xf) * yf, wd = xf * yf;
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < w; ++x)
      dst[x] = static_cast<uint8_t>(
          (wa * src[x] + wb * src[x + 1] + wc * src[x + ss] + wd * src[x + ss + 1] + 32) >> 6);
}

void qrtWeightOffset_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h,
                       int log2_denom, int weight, int offset) {
  // A zero denominator gets no rounding term, as the shift count would be -1.
  const int round = log2_denom > 0 ? 1 << (log2_denom - 1) : 0;
  // The offset is added after the shift: sample 101, weight 3, denominator 1 and offset -5 give
  // (303 + 1) >> 1 = 152, then 147.
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < w; ++x) dst[x] = Clip1(((weight * src[x] + round) >> log2_denom) + offset);
}

// Rows are transformed first, then columns. The halving shifts drop low bits, so swapping the
// passes could change the result.
void qrtIdct4x4Add_c(uint8_t* dst, int stride, int32_t* c) {
  int t[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t* d = c + 4 * i;
    const int e = d[0] + d[2], f = d[0] - d[2], g = (d[1] >> 1) - d[3], h = d[1] + (d[3] >> 1);
    t[4 * i + 0] = e + h;
    t[4 * i + 1] = f + g;
    t[4 * i + 2] = f - g;
    t[4 * i + 3] = e - h;
  }
  for (int j = 0; j < 4; ++j) {
    const int e = t[j] + t[8 + j], f = t[j] - t[8 + j];
    const int g = (t[4 + j] >> 1) - t[12 + j], h = t[4 + j] + (t[12 + j] >> 1);
    const int r[4] = {e + h, f + g, f - g, e - h};
    // Both passes are scaled up by 64 in total, removed here with rounding. A block holding just
    // c[0] = 64 adds (64 + 32) >> 6 = 1 to all 16 samples.
    for (int i = 0; i < 4; ++i)
      dst[i * stride + j] = Clip1(dst[i * stride + j] + ((r[i] + 32) >> 6));
  }
  // Clearing the block lets the caller store just the nonzero coefficients of the next one.
  std::memset(c, 0, 16 * sizeof(int32_t));
}

namespace {

// One 8-point pass. Even inputs form b0, b2, b4 and b6, odd inputs form b1, b3, b5 and b7, and
// outputs k and 7 - k are the sum and difference of one such pair. The two strides let it run
// along rows or columns.
inline void Idct8(const int* d, int step, int* o, int ostep) {
  const int a0 = d[0] + d[4 * step], a4 = d[0] - d[4 * step];
  const int a2 = (d[2 * step] >> 1) - d[6 * step], a6 = d[2 * step] + (d[6 * step] >> 1);
  const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int d1 = d[step], d3 = d[3 * step], d5 = d[5 * step], d7 = d[7 * step];
  const int a1 = -d3 + d5 - d7 - (d7 >> 1);
  const int a3 = d1 + d7 - d3 - (d3 >> 1);
  const int a5 = -d1 + d7 + d5 + (d5 >> 1);
  const int a7 = d3 + d5 + d1 + (d1 >> 1);
  const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  o[0] = b0 + b7;
  o[ostep] = b2 + b5;
  o[2 * ostep] = b4 + b3;
  o[3 * ostep] = b6 + b1;
  o[4 * ostep] = b6 - b1;
  o[5 * ostep] = b4 - b3;
  o[6 * ostep] = b2 - b5;
  o[7 * ostep] = b0 - b7;
}

inline int Abs(int v) { return v < 0 ? -v : v; }
inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Filters one line across a luma edge: p samples lie at negative multiples of step, q samples from
// q[0] on. The samples are copied to locals first, so later formulas use unfiltered values
// although q is already being written.
void LumaSample(uint8_t* q, int step, int bs, int alpha, int beta, int tc0) {
  const int p0 = q[-step], p1 = q[-2 * step], p2 = q[-3 * step];
  const int q0 = q[0], q1 = q[step], q2 = q[2 * step];
  // Larger differences are taken as picture content and left alone; an alpha or beta of 0 switches
  // the filter off.
  if (Abs(p0 - q0) >= alpha || Abs(p1 - p0) >= beta || Abs(q1 - q0) >= beta) return;
  const int ap = Abs(p2 - p0), aq = Abs(q2 - q0);
  if (bs < 4) {
    const int tc = tc0 + (ap < beta) + (aq < beta);
    // With p1 = p0 = 60, q0 = q1 = 68 and tc = 3, delta is (32 - 8 + 4) >> 3 = 3, so the edge
    // becomes 63 | 65.
    const int delta = Clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
    q[-step] = Clip1(p0 + delta);
    q[0] = Clip1(q0 - delta);
    // The correction moves p1 towards the mean of p2 and the edge average without passing it, so
    // the cast needs no clip.
    if (ap < beta)
      q[-2 * step] =
          static_cast<uint8_t>(p1 + Clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0));
    if (aq < beta)
      q[step] =
          static_cast<uint8_t>(q1 + Clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0));
    return;
  }
  const bool strong = Abs(p0 - q0) < ((alpha >> 2) + 2);
  // Each side decides for itself: a smooth side has three samples rewritten, the other just the
  // one next to the edge.
  if (ap < beta && strong) {
    const int p3 = q[-4 * step];
    q[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    q[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
    q[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (aq < beta && strong) {
    const int q3 = q[3 * step];
    q[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
    q[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
    q[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
  } else {
    q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

void ChromaSample(uint8_t* q, int step, int bs, int alpha, int beta, int tc0) {
  const int p0 = q[-step], p1 = q[-2 * step];
  const int q0 = q[0], q1 = q[step];
  if (Abs(p0 - q0) >= alpha || Abs(p1 - p0) >= beta || Abs(q1 - q0) >= beta) return;
  if (bs < 4) {
    // Chroma has no test of the third sample, so the limit is a fixed tc0 + 1.
    const int tc = tc0 + 1;
    const int delta = Clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
    q[-step] = Clip1(p0 + delta);
    q[0] = Clip1(q0 - delta);
    return;
  }
  q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
}

}  // namespace

void qrtIdct8x8Add_c(uint8_t* dst, int stride, int32_t* c) {
  int t[64], u[64];
  for (int i = 0; i < 8; ++i) Idct8(c + 8 * i, 1, t + 8 * i, 1);
  for (int j = 0; j < 8; ++j) Idct8(t + j, 8, u + j, 8);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      dst[i * stride + j] = Clip1(dst[i * stride + j] + ((u[8 * i + j] + 32) >> 6));
  std::memset(c, 0, 64 * sizeof(int32_t));
}

// step crosses the edge and pitch runs along it, so one function serves both edge directions. Each
// entry of bs and tc0 covers four lines, and strength 0 skips them.
void qrtLumaEdge_c(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                   const uint8_t* tc0) {
  for (int i = 0; i < 16; ++i)
    if (bs[i >> 2]) LumaSample(q0 + i * pitch, step, bs[i >> 2], alpha, beta, tc0[i >> 2]);
}

void qrtChromaEdge_c(uint8_t* q0, int step, int pitch, const uint8_t* bs, int alpha, int beta,
                     const uint8_t* tc0) {
  for (int i = 0; i < 8; ++i)
    if (bs[i >> 1]) ChromaSample(q0 + i * pitch, step, bs[i >> 1], alpha, beta, tc0[i >> 1]);
}

namespace {

// Each transform pass grows values by less than 8, so coefficients held to 2^20 stay below 2^26
// after both passes and fit an int.
constexpr int64_t kCoeffLimit = int64_t{1} << 20;

// Coefficient times scale, shifted by qp / 6 - bits (rounded when shifting right), clamped.
void Dequant(int32_t* c, const int32_t* ls, int n, int qp, int bits, int first) {
  // For 4x4 blocks bits is 4: qp 30 gives shift 1 and doubles the product, qp 10 gives -3 and
  // computes (v + 4) >> 3.
  const int shift = qp / 6 - bits;
  for (int k = first; k < n; ++k) {
    if (!c[k]) continue;
    const int64_t v = int64_t{c[k]} * ls[k];
    // Multiplying by a power of two avoids a left shift of a negative value.
    const int64_t r =
        shift >= 0 ? v * (int64_t{1} << shift) : (v + (int64_t{1} << (-shift - 1))) >> -shift;
    c[k] =
        static_cast<int32_t>(r < -kCoeffLimit ? -kCoeffLimit : (r > kCoeffLimit ? kCoeffLimit : r));
  }
}

}  // namespace

// With skip_dc set, c[0] is neither scaled nor clamped and reaches the transform as the caller
// stored it.
void qrtDequant4x4_c(int32_t* c, const int32_t* ls, int qp, int skip_dc) {
  Dequant(c, ls, 16, qp, 4, skip_dc ? 1 : 0);
}

void qrtDequant8x8_c(int32_t* c, const int32_t* ls, int qp, int) { Dequant(c, ls, 64, qp, 6, 0); }

void qrtRecon4x4_c(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp, int skip_dc) {
  qrtDequant4x4_c(c, ls, qp, skip_dc);
  qrtIdct4x4Add_c(dst, stride, c);
}

void qrtRecon4x4Pair_c(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp,
                       int skip_dc) {
  qrtRecon4x4_c(dst, stride, c, ls, qp, skip_dc);
  qrtRecon4x4_c(dst + 4, stride, c + 16, ls, qp, skip_dc);
}

void qrtRecon8x8_c(uint8_t* dst, int stride, int32_t* c, const int32_t* ls, int qp, int) {
  qrtDequant8x8_c(c, ls, qp, 0);
  qrtIdct8x8Add_c(dst, stride, c);
}

// Gives the result of the full transform for a block whose sole nonzero coefficient is an already
// scaled dc.
void qrtDcAdd4x4_c(uint8_t* dst, int stride, int32_t dc) {
  const int r = (dc + 32) >> 6;
  for (int i = 0; i < 4; ++i, dst += stride)
    for (int j = 0; j < 4; ++j) dst[j] = Clip1(dst[j] + r);
}

void qrtInitH264Kernels(qrtH264Kernels* k, uint32_t features) {
  k->luma_h = qrtLumaFilterH_c;
  k->luma_v = qrtLumaFilterV_c;
  k->luma_c = qrtLumaFilterC_c;
  k->half_planes = qrtHalfPlanes_c;
  k->average = qrtAverage_c;
  k->chroma = qrtChromaMc_c;
  k->weight_offset = qrtWeightOffset_c;
  k->idct4x4_add = qrtIdct4x4Add_c;
  k->idct8x8_add = qrtIdct8x8Add_c;
  k->dequant4x4 = qrtDequant4x4_c;
  k->dequant8x8 = qrtDequant8x8_c;
  k->recon4x4 = qrtRecon4x4_c;
  k->recon4x4_pair = qrtRecon4x4Pair_c;
  k->recon8x8 = qrtRecon8x8_c;
  k->dc_add4x4 = qrtDcAdd4x4_c;
  // Scalar edge code handles both directions through step and pitch; the SSE2 set has a separate
  // function for each.
  k->luma_edge_v = k->luma_edge_h = qrtLumaEdge_c;
  k->chroma_edge_v = k->chroma_edge_h = qrtChromaEdge_c;
  if (features & ns_util::kQrtCpuSse2) {
    k->luma_h = ns_sse2::qrtLumaFilterH_sse2;
    k->luma_v = ns_sse2::qrtLumaFilterV_sse2;
    k->luma_c = ns_sse2::qrtLumaFilterC_sse2;
    k->half_planes = ns_sse2::qrtHalfPlanes_sse2;
    k->average = ns_sse2::qrtAverage_sse2;
    k->chroma = ns_sse2::qrtChromaMc_sse2;
    k->weight_offset = ns_sse2::qrtWeightOffset_sse2;
    k->idct4x4_add = ns_sse2::qrtIdct4x4Add_sse2;
    k->idct8x8_add = ns_sse2::qrtIdct8x8Add_sse2;
    k->recon4x4 = ns_sse2::qrtRecon4x4_sse2;
    k->recon4x4_pair = ns_sse2::qrtRecon4x4Pair_sse2;
    k->recon8x8 = ns_sse2::qrtRecon8x8_sse2;
    k->dc_add4x4 = ns_sse2::qrtDcAdd4x4_sse2;
    k->luma_edge_h = ns_sse2::qrtLumaEdgeH_sse2;
    k->luma_edge_v = ns_sse2::qrtLumaEdgeV_sse2;
    k->chroma_edge_h = ns_sse2::qrtChromaEdgeH_sse2;
    k->chroma_edge_v = ns_sse2::qrtChromaEdgeV_sse2;
  }
  // SSE4.1 replaces the scaling and the three combined kernels that contain it; the other entries
  // keep their earlier values.
  if (features & ns_util::kQrtCpuSse41) {
    k->dequant4x4 = ns_sse41::qrtDequant4x4_sse41;
    k->dequant8x8 = ns_sse41::qrtDequant8x8_sse41;
    k->recon4x4 = ns_sse41::qrtRecon4x4_sse41;
    k->recon4x4_pair = ns_sse41::qrtRecon4x4Pair_sse41;
    k->recon8x8 = ns_sse41::qrtRecon8x8_sse41;
  }
  if (features & ns_util::kQrtCpuAvx2) {
    k->luma_h = ns_avx2::qrtLumaFilterH_avx2;
    k->luma_v = ns_avx2::qrtLumaFilterV_avx2;
    k->luma_c = ns_avx2::qrtLumaFilterC_avx2;
    k->half_planes = ns_avx2::qrtHalfPlanes_avx2;
    k->recon4x4_pair = ns_avx2::qrtRecon4x4Pair_avx2;
    k->recon8x8 = ns_avx2::qrtRecon8x8_avx2;
  }
}

}  // namespace ns_avc
