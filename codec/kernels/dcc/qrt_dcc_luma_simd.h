#pragma once
// The DCC luma doubler's vector form, written once over a lane-operations struct L (16-bit lanes,
// L::kN of them) so each instruction-set level builds it for its own registers. Internal linkage:
// every file that includes this gets its own copy.
//
// Every diagonal sample depends on the source and the maps only, so the kernel walks the source
// rows once: for row y it forms the diagonal samples between rows y and y + 1, writes target row
// 2y + 1 (diagonal samples on the odd columns, the column rule on the even ones) and then target
// row 2y (source samples and the row rule, which reads the diagonal samples of rows y - 1 and y).
// Border rows and columns follow the plain rules sample by sample. The ratio tests run on unsigned
// 16-bit lanes with the constants scaled down: 100 A > 115 B as 20 A > 23 B, 800 P > 575 Q as
// 32 P > 23 Q and 500 Q > 920 P as 25 Q > 46 P (all products stay below 2^16).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/kernels/dcc/qrt_dcc_kernels.h"

namespace ns_vpp::dcc_simd {
namespace {

struct Plane {
  const uint8_t* p;
  ptrdiff_t stride;
  int At(int r, int c) const { return p[r * stride + c]; }
  const uint8_t* Ptr(int r, int c) const { return p + r * stride + c; }
};

inline int Avg2(int a, int b) { return (a + b + 1) >> 1; }

// One diagonal sample between source rows y, y + 1 and columns x, x + 1.
inline int DiagAt(const Plane& s, const Plane& ma, const Plane& md, int y, int x) {
  int sa = 0, sd = 0;
  for (int r = y - 1; r <= y + 1; ++r)
    for (int k = 0; k < 3; ++k) sa += ma.At(r, x + k), sd += md.At(r, x - 1 + k);
  int v;
  if (20 * sa > 23 * sd)
    v = 9 * (s.At(y, x) + s.At(y + 1, x + 1)) - s.At(y - 1, x - 1) - s.At(y + 2, x + 2);
  else if (20 * sd > 23 * sa)
    v = 9 * (s.At(y, x + 1) + s.At(y + 1, x)) - s.At(y - 1, x + 2) - s.At(y + 2, x - 1);
  else
    return (s.At(y, x) + s.At(y, x + 1) + s.At(y + 1, x) + s.At(y + 1, x + 1)) >> 2;
  v = v < 0 ? 0 : v >> 4;
  return v > 255 ? 255 : v;
}

// The row rule between source samples (y, x) and (y, x + 1); up and down are the diagonal samples
// above and below.
inline int RowRuleAt(const Plane& s, const Plane& mh, const Plane& mv, int y, int x, int up,
                     int down) {
  const int p =
      mh.At(y, x - 1) + mh.At(y, x) + mh.At(y, x + 1) + mh.At(y - 1, x) + mh.At(y + 1, x) + 5;
  int q = 8;
  for (int r = y - 1; r <= y; ++r)
    for (int k = -1; k <= 2; ++k) q += mv.At(r, x + k);
  const int a = s.At(y, x), b = s.At(y, x + 1);
  if (32 * p > 23 * q) return Avg2(up, down);
  if (25 * q > 46 * p) return Avg2(a, b);
  return (up + down + a + b + 2) >> 2;
}

// The column rule between source samples (y, x) and (y + 1, x); left and right are the diagonal
// samples beside it.
inline int ColumnRuleAt(const Plane& s, const Plane& mh, const Plane& mv, int y, int x, int left,
                        int right) {
  const int p =
      mv.At(y, x - 1) + mv.At(y, x) + mv.At(y, x + 1) + mv.At(y - 1, x) + mv.At(y + 1, x) + 5;
  int q = 8;
  for (int r = y - 1; r <= y + 2; ++r) q += mh.At(r, x - 1) + mh.At(r, x);
  const int a = s.At(y, x), b = s.At(y + 1, x);
  if (25 * q > 46 * p) return Avg2(a, b);
  if (32 * p > 23 * q) return Avg2(left, right);
  return (left + right + a + b + 2) >> 2;
}

// Target row 2y of the border kind: source samples and horizontal averages.
inline void EvenBorderRow(const Plane& s, int y, int w, uint8_t* out) {
  for (int x = 0; x + 1 < w; ++x) {
    out[2 * x] = static_cast<uint8_t>(s.At(y, x));
    out[2 * x + 1] = static_cast<uint8_t>(Avg2(s.At(y, x), s.At(y, x + 1)));
  }
  out[2 * w - 2] = out[2 * w - 1] = static_cast<uint8_t>(s.At(y, w - 1));
}

// Target row 2y + 1 of the border kind: vertical averages and rounded four-sample means.
inline void OddBorderRow(const Plane& s, int y, int w, uint8_t* out) {
  for (int x = 0; x + 1 < w; ++x) {
    out[2 * x] = static_cast<uint8_t>(Avg2(s.At(y, x), s.At(y + 1, x)));
    out[2 * x + 1] = static_cast<uint8_t>(
        (s.At(y, x) + s.At(y, x + 1) + s.At(y + 1, x) + s.At(y + 1, x + 1) + 2) >> 2);
  }
  out[2 * w - 2] = out[2 * w - 1] = static_cast<uint8_t>(Avg2(s.At(y, w - 1), s.At(y + 1, w - 1)));
}

template <class L>
inline typename L::V Sum3(const Plane& m, int r, int x) {
  return L::Add(L::Add(L::Load(m.Ptr(r, x)), L::Load(m.Ptr(r, x + 1))), L::Load(m.Ptr(r, x + 2)));
}

// Diagonal samples x0 .. x0 + kN - 1 of row y into g.
template <class L>
inline void DiagVec(const Plane& s, const Plane& ma, const Plane& md, int y, int x0, uint8_t* g) {
  using V = typename L::V;
  V sa = Sum3<L>(ma, y - 1, x0), sd = Sum3<L>(md, y - 1, x0 - 1);
  for (int r = y; r <= y + 1; ++r) {
    sa = L::Add(sa, Sum3<L>(ma, r, x0));
    sd = L::Add(sd, Sum3<L>(md, r, x0 - 1));
  }
  const V p = L::Load(s.Ptr(y, x0)), p1 = L::Load(s.Ptr(y, x0 + 1));
  const V q = L::Load(s.Ptr(y + 1, x0)), q1 = L::Load(s.Ptr(y + 1, x0 + 1));
  const V nine = L::Set1(9);
  const V falling = L::template Srli<4>(
      L::SubSat(L::Mul(L::Add(p, q1), nine),
                L::Add(L::Load(s.Ptr(y - 1, x0 - 1)), L::Load(s.Ptr(y + 2, x0 + 2)))));
  const V rising = L::template Srli<4>(
      L::SubSat(L::Mul(L::Add(p1, q), nine),
                L::Add(L::Load(s.Ptr(y - 1, x0 + 2)), L::Load(s.Ptr(y + 2, x0 - 1)))));
  const V mean = L::template Srli<2>(L::Add(L::Add(p, p1), L::Add(q, q1)));
  const V a20 = L::Mul(sa, L::Set1(20)), d20 = L::Mul(sd, L::Set1(20));
  const V a23 = L::Mul(sa, L::Set1(23)), d23 = L::Mul(sd, L::Set1(23));
  V v = L::Blend(mean, rising, L::GtU(d20, a23));
  v = L::Blend(v, falling, L::GtU(a20, d23));
  L::StoreBytes(g + x0, L::MinU(v, L::Set1(255)));
}

// Row-rule samples x0 .. x0 + kN - 1 of target row 2y, stored with the source samples.
template <class L>
inline void RowVec(const Plane& s, const Plane& mh, const Plane& mv, int y, int x0,
                   const uint8_t* up, const uint8_t* down, uint8_t* out) {
  using V = typename L::V;
  const V p = L::Add(L::Add(L::Add(L::Load(mh.Ptr(y, x0 - 1)), L::Load(mh.Ptr(y, x0))),
                            L::Add(L::Load(mh.Ptr(y, x0 + 1)), L::Load(mh.Ptr(y - 1, x0)))),
                     L::Add(L::Load(mh.Ptr(y + 1, x0)), L::Set1(5)));
  V q = L::Set1(8);
  for (int r = y - 1; r <= y; ++r)
    for (int k = -1; k <= 2; ++k) q = L::Add(q, L::Load(mv.Ptr(r, x0 + k)));
  const V a = L::Load(s.Ptr(y, x0)), b = L::Load(s.Ptr(y, x0 + 1));
  const V u = L::Load(up + x0), d = L::Load(down + x0);
  const V mean = L::template Srli<2>(L::Add(L::Add(u, d), L::Add(L::Add(a, b), L::Set1(2))));
  V v = L::Blend(mean, L::Avg(a, b), L::GtU(L::Mul(q, L::Set1(25)), L::Mul(p, L::Set1(46))));
  v = L::Blend(v, L::Avg(u, d), L::GtU(L::template Slli<5>(p), L::Mul(q, L::Set1(23))));
  L::StorePairs(out + 2 * x0, a, v);
}

// Column-rule samples x0 .. x0 + kN - 1 of target row 2y + 1 (vertical averages when rule is
// false), stored with the diagonal samples g.
template <class L>
inline void ColumnVec(const Plane& s, const Plane& mh, const Plane& mv, int y, int x0, bool rule,
                      const uint8_t* g, uint8_t* out) {
  using V = typename L::V;
  const V a = L::Load(s.Ptr(y, x0)), b = L::Load(s.Ptr(y + 1, x0));
  const V right = L::Load(g + x0);
  V v = L::Avg(a, b);
  if (rule) {
    const V p = L::Add(L::Add(L::Add(L::Load(mv.Ptr(y, x0 - 1)), L::Load(mv.Ptr(y, x0))),
                              L::Add(L::Load(mv.Ptr(y, x0 + 1)), L::Load(mv.Ptr(y - 1, x0)))),
                       L::Add(L::Load(mv.Ptr(y + 1, x0)), L::Set1(5)));
    V q = L::Set1(8);
    for (int r = y - 1; r <= y + 2; ++r)
      q = L::Add(q, L::Add(L::Load(mh.Ptr(r, x0 - 1)), L::Load(mh.Ptr(r, x0))));
    const V left = L::Load(g + x0 - 1);
    const V mean =
        L::template Srli<2>(L::Add(L::Add(left, right), L::Add(L::Add(a, b), L::Set1(2))));
    const V vert = v;
    v = L::Blend(mean, L::Avg(left, right), L::GtU(L::template Slli<5>(p), L::Mul(q, L::Set1(23))));
    v = L::Blend(v, vert, L::GtU(L::Mul(q, L::Set1(25)), L::Mul(p, L::Set1(46))));
  }
  L::StorePairs(out + 2 * x0, v, right);
}

// The doubled luma (w a multiple of 16, at least 16); plain gives the same bytes. Below 6 rows,
// or without memory for the two rows of diagonal samples, the plain kernel runs.
template <class L>
void DccLuma(const uint8_t* work, int64_t m, const uint8_t* src, ptrdiff_t ss, uint8_t* dst,
             ptrdiff_t ds, int w, int rows, qrtDccLumaFn plain) {
  constexpr int kN = L::kN;
  const Plane s{src, ss}, ma{work, w}, md{work + m, w}, mv{work + 2 * m, w}, mh{work + 3 * m, w};
  uint8_t* mem =
      rows >= 6 ? static_cast<uint8_t*>(std::malloc(2 * static_cast<size_t>(w))) : nullptr;
  if (!mem) {
    plain(work, m, src, ss, dst, ds, w, rows);
    return;
  }
  uint8_t* g[2] = {mem, mem + w};  // diagonal samples of rows y - 1 and y, by y & 1
  auto row = [&](int i) { return dst + i * ds; };
  EvenBorderRow(s, 0, w, row(0));
  OddBorderRow(s, 0, w, row(1));
  EvenBorderRow(s, 1, w, row(2));
  // Vector steps cover x in [first, last]; the few left over run one by one.
  const int last = w - 3;
  for (int y = 1; y <= rows - 3; ++y) {
    uint8_t* gy = g[y & 1];
    int x = 1;
    for (; x + kN - 1 <= last; x += kN) DiagVec<L>(s, ma, md, y, x, gy);
    for (; x <= last; ++x) gy[x] = static_cast<uint8_t>(DiagAt(s, ma, md, y, x));
    // Target row 2y + 1.
    uint8_t* o = row(2 * y + 1);
    const bool rule = y >= 2;
    x = 2;
    for (; x + kN - 1 <= last; x += kN) ColumnVec<L>(s, mh, mv, y, x, rule, gy, o);
    for (; x <= last; ++x) {
      o[2 * x] = static_cast<uint8_t>(rule ? ColumnRuleAt(s, mh, mv, y, x, gy[x - 1], gy[x])
                                           : Avg2(s.At(y, x), s.At(y + 1, x)));
      o[2 * x + 1] = gy[x];
    }
    const int vert_cols[4] = {0, 1, w - 2, w - 1};
    for (int c : vert_cols) o[2 * c] = static_cast<uint8_t>(Avg2(s.At(y, c), s.At(y + 1, c)));
    o[3] = gy[1];
    const int mean_cols[2] = {0, w - 2};
    for (int c : mean_cols)
      o[2 * c + 1] = static_cast<uint8_t>(
          (s.At(y, c) + s.At(y, c + 1) + s.At(y + 1, c) + s.At(y + 1, c + 1) + 2) >> 2);
    o[2 * w - 1] = o[2 * w - 2];
    if (y < 2) continue;
    // Target row 2y: the row rule between the diagonal samples of rows y - 1 and y.
    uint8_t* e = row(2 * y);
    const uint8_t* gu = g[(y - 1) & 1];
    x = 1;
    for (; x + kN - 1 <= last; x += kN) RowVec<L>(s, mh, mv, y, x, gu, gy, e);
    for (; x <= last; ++x) {
      e[2 * x] = static_cast<uint8_t>(s.At(y, x));
      e[2 * x + 1] = static_cast<uint8_t>(RowRuleAt(s, mh, mv, y, x, gu[x], gy[x]));
    }
    for (int c : mean_cols) {
      e[2 * c] = static_cast<uint8_t>(s.At(y, c));
      e[2 * c + 1] = static_cast<uint8_t>(Avg2(s.At(y, c), s.At(y, c + 1)));
    }
    e[2 * w - 2] = e[2 * w - 1] = static_cast<uint8_t>(s.At(y, w - 1));
  }
  EvenBorderRow(s, rows - 2, w, row(2 * rows - 4));
  OddBorderRow(s, rows - 2, w, row(2 * rows - 3));
  EvenBorderRow(s, rows - 1, w, row(2 * rows - 2));
  std::memcpy(row(2 * rows - 1), row(2 * rows - 2), 2 * static_cast<size_t>(w));
  std::free(mem);
}

}  // namespace
}  // namespace ns_vpp::dcc_simd
