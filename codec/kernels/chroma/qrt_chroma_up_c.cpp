/*
 * Scalar chroma upsampling kernels, and the code that fills the kernel table. For one block, the
 * sums from Stats feed Model, which writes a prediction and per-sample flags, and Merge then
 * overwrites the unflagged samples with bilinear ones. Every slot gets its scalar function first
 * and vector versions replace some of them afterwards, so a table is complete at any feature
 * level.
 */
#include <cmath>

#include "codec/kernels/chroma/qrt_chroma_up_kernels.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_vpp {
namespace {

void LumaDown(const uint8_t* y, ptrdiff_t ys, uint8_t* dst, ptrdiff_t ds, int cw, int ch) {
  for (int i = 0; i < ch; ++i) {
    const uint8_t* a = y + 2 * i * ys;
    const uint8_t* b = a + ys;
    for (int j = 0; j < cw; ++j)
      dst[i * ds + j] =
          static_cast<uint8_t>((a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1] + 2) >> 2);
  }
}

// Source rows r and r + 1 produce target rows 2r + 1 and 2r + 2, each weighted 3:1 toward its
// nearer source row. With h == 1 the loop is skipped and both target rows are copies of the single
// source row.
void Bilinear2x(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h) {
  const auto nearest = [&](uint8_t* out, const uint8_t* s) {
    for (int c = 0; c < w; ++c) out[2 * c] = out[2 * c + 1] = s[c];
  };
  nearest(dst, src);
  nearest(dst + (2 * h - 1) * ds, src + (h - 1) * ss);
  for (int r = 0; r + 1 < h; ++r) {
    const uint8_t* s0 = src + r * ss;
    const uint8_t* s1 = s0 + ss;
    uint8_t* o0 = dst + (2 * r + 1) * ds;
    uint8_t* o1 = o0 + ds;
    o0[0] = static_cast<uint8_t>((3 * s0[0] + s1[0] + 2) >> 2);
    o1[0] = static_cast<uint8_t>((3 * s1[0] + s0[0] + 2) >> 2);
    o0[2 * w - 1] = static_cast<uint8_t>((3 * s0[w - 1] + s1[w - 1] + 2) >> 2);
    o1[2 * w - 1] = static_cast<uint8_t>((3 * s1[w - 1] + s0[w - 1] + 2) >> 2);
    for (int c = 0; c + 1 < w; ++c) {
      const int a = s0[c], b = s0[c + 1], e = s1[c], f = s1[c + 1];
      // With a = e = 100 and b = f = 200 this gives (900 + 600 + 300 + 200 + 8) >> 4 = 125, and
      // the next line gives 175.
      o0[2 * c + 1] = static_cast<uint8_t>((9 * a + 3 * b + 3 * e + f + 8) >> 4);
      o0[2 * c + 2] = static_cast<uint8_t>((9 * b + 3 * a + 3 * f + e + 8) >> 4);
      o1[2 * c + 1] = static_cast<uint8_t>((9 * e + 3 * f + 3 * a + b + 8) >> 4);
      o1[2 * c + 2] = static_cast<uint8_t>((9 * f + 3 * e + 3 * b + a + 8) >> 4);
    }
  }
}

bool Classify(const uint8_t* c, ptrdiff_t cs, int l, int d) {
  int lo = 255, hi = 0;
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < l; ++j) {
      const int v = c[i * cs + j];
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
  // A flat block of 200 passes the first test but has a spread of 0, so it is not colourful.
  return (hi > 160 || lo < 96) && hi - lo > 4;
}

// Reads one sample beyond the block on all four sides, so both planes need a filled border. The
// row length in out stays 8 for narrower blocks, and entries past column w are left untouched.
void Stats(const uint8_t* l, const uint8_t* c, ptrdiff_t ws, int w, int d, qrtNeighbourSums* out) {
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < w; ++j) {
      int sl = 0, sc = 0, slc = 0, sll = 0, scc = 0;
      for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b) {
          const int lv = l[(i + a) * ws + j + b], cv = c[(i + a) * ws + j + b];
          sl += lv, sc += cv, slc += lv * cv, sll += lv * lv, scc += cv * cv;
        }
      const int k = 8 * i + j;
      out->sl[k] = sl, out->sc[k] = sc, out->slc[k] = slc, out->sll[k] = sll, out->scc[k] = scc;
    }
}

int32_t RoundAway(float v) { return static_cast<int32_t>(v < 0 ? v - 0.5f : v + 0.5f); }

bool Model(const qrtNeighbourSums& s, const uint8_t* y, ptrdiff_t ys, uint8_t* out, ptrdiff_t os,
           int l, int d, uint8_t* flags) {
  int keeps = 0;
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < l; ++j) {
      const int k = 8 * i + j;
      // Multiplying by 9 instead of dividing the sums keeps the variance and covariance exact
      // integers, both scaled by 81.
      const int32_t var_l = 9 * s.sll[k] - s.sl[k] * s.sl[k];
      const int32_t cov = 9 * s.slc[k] - s.sl[k] * s.sc[k];
      // var_l is never negative, so the added constant keeps the divisor above zero even on flat
      // luma.
      const float alpha = static_cast<float>(cov) / (static_cast<float>(var_l) + 105.3405f);
      const float beta = (static_cast<float>(s.sc[k]) - alpha * static_cast<float>(s.sl[k])) / 9.0f;
      // Slope and offset carry 9 fraction bits. Flat luma 100 with flat chroma 120 gives A = 0 and
      // B = 61440, and each prediction is (61440 + 256) >> 9 = 120.
      const int32_t A = RoundAway(512.0f * alpha), B = RoundAway(512.0f * beta);
      bool in_range = true;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
          const int32_t p = (B + A * y[(2 * i + a) * ys + 2 * j + b] + 256) >> 9;
          in_range = in_range && p >= 0 && p <= 255;
          out[(2 * i + a) * os + 2 * j + b] = static_cast<uint8_t>(p < 0 ? 0 : p > 255 ? 255 : p);
        }
      const int32_t var_c = 9 * s.scc[k] - s.sc[k] * s.sc[k];
      const int32_t t = 192 * var_c + 20225;
      // The product wraps as a 32-bit signed value does.
      const int32_t ac =
          static_cast<int32_t>(static_cast<uint32_t>(A) * static_cast<uint32_t>(cov));
      // A * cov is about 512 * cov^2 / var_l, so the first test asks for cov^2 above roughly 3/8
      // of var_l * var_c, plus a margin. Strong luma variation or a zero product keeps the model
      // regardless.
      const bool keep = ac > t || var_l > 5625 || ac == 0;
      // Counted before the range test: a sample that keeps its model but was clipped gets flag 0
      // without making the function return true.
      keeps += keep;
      flags[k] = keep && in_range;
    }
  return keeps < l * d;
}

void Merge(uint8_t* out, ptrdiff_t os, const uint8_t* bl, ptrdiff_t bs, const uint8_t* flags, int l,
           int d) {
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < l; ++j) {
      if (flags[8 * i + j]) continue;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          out[(2 * i + a) * os + 2 * j + b] = bl[(2 * i + a) * bs + 2 * j + b];
    }
}

void Repeat(const uint8_t* c, ptrdiff_t cs, uint8_t* out, ptrdiff_t os, int l, int d) {
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < l; ++j) {
      const uint8_t v = c[i * cs + j];
      out[2 * i * os + 2 * j] = out[2 * i * os + 2 * j + 1] = v;
      out[(2 * i + 1) * os + 2 * j] = out[(2 * i + 1) * os + 2 * j + 1] = v;
    }
}

}  // namespace

const qrtChromaUpKernels& qrtChromaUpPlainKernels() {
  // Feature mask 0 skips both vector initialisers, so this table holds scalar functions only and a
  // vector kernel that falls back through it cannot call itself.
  static const qrtChromaUpKernels k = [] {
    qrtChromaUpKernels t;
    qrtInitChromaUpKernels(&t, 0);
    return t;
  }();
  return k;
}

void qrtInitChromaUpKernels(qrtChromaUpKernels* k, uint32_t features) {
  k->luma_down = LumaDown;
  k->bilinear2x = Bilinear2x;
  k->classify = Classify;
  k->model = Model;
  k->merge = Merge;
  k->repeat = Repeat;
  k->stats_partial = Stats;
  k->stats_full = Stats;
  // These must follow the scalar assignments, because each initialiser sets only some of the
  // slots.
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitChromaUpKernelsSse2(k);
  if (features & ns_util::kQrtCpuSse42) ns_sse42::qrtInitChromaUpKernelsSse42(k);
}

}  // namespace ns_vpp
