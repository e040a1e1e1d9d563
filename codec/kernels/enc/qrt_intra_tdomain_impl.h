#pragma once
// The intra 16x16 and chroma SATD searches in the transform domain. The vertical 4-point stage
// of the source is computed once; each of the three predictions changes it by a known amount
// (the Hadamard transform is linear): vertical prediction by four times the top samples in the
// first output, DC by four times the DC value there, horizontal by the 4-point transform of the
// left samples in every output. Only the horizontal stage and the absolute sum run per mode, and
// no prediction is built unless it is chosen. The residual's vertical stage is exactly what the
// plain SATD computes, so costs, choice and prediction equal the plain search's. Internal
// linkage: each level's file builds its own copy.
//
// T provides, over the lane type of the SATD lane operations L: kCols (8 or 16 columns per unit),
// Row(p) (kCols samples widened), Row2(a, b) (8 samples of a then 8 of b; kCols 16 only),
// Groups(g) (each 4-column group i of a unit set to g[i]), Zero(), Sum(acc) (the lanes' total),
// Done() (before calling non-vector code again).

#include <cstddef>
#include <cstdint>

#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_satd_simd.h"

namespace ns_avc::intra_tdomain {
namespace {

// The vertical 4-point transform of four samples, in the order of satd::Vertical4.
inline void Transform4(int a, int b, int c, int d, int16_t* out) {
  out[0] = static_cast<int16_t>(a + b + c + d);
  out[1] = static_cast<int16_t>(a + b - c - d);
  out[2] = static_cast<int16_t>(a - b + c - d);
  out[3] = static_cast<int16_t>(a - b - c + d);
}

// One unit of four source rows: the three modes' accumulators (in cost-array order given by the
// caller through the pointers).
template <class L, class V>
inline void Unit(V r0, V r1, V r2, V r3, V top4, const V* left, V dc4, V* acc_v, V* acc_h,
                 V* acc_dc) {
  V v[4];
  satd::Vertical4<L>(r0, r1, r2, r3, v);
  *acc_v = satd::AccumulateVertical<L>(L::Sub(v[0], top4), v[1], v[2], v[3], *acc_v);
  *acc_h = satd::AccumulateVertical<L>(L::Sub(v[0], left[0]), L::Sub(v[1], left[1]),
                                       L::Sub(v[2], left[2]), L::Sub(v[3], left[3]), *acc_h);
  *acc_dc = satd::AccumulateVertical<L>(L::Sub(v[0], dc4), v[1], v[2], v[3], *acc_dc);
}

template <class T, class V>
inline V Splat(int value) {
  int16_t g[4];
  for (auto& x : g) x = static_cast<int16_t>(value);
  return T::Groups(g);
}

template <class L, class T, class K>
int Intra16x16Satd(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left, int ls,
                   const uint8_t* top, int* cost) {
  using V = typename L::V;
  int l[16], sum = 16;
  for (int y = 0; y < 16; ++y) {
    l[y] = left[static_cast<ptrdiff_t>(y) * ls];
    sum += l[y] + top[y];
  }
  const V dc4 = Splat<T, V>(4 * (sum >> 5));
  V acc[3] = {T::Zero(), T::Zero(), T::Zero()};  // vertical, horizontal, DC
  for (int by = 0; by < 16; by += 4) {
    int16_t h[4];
    Transform4(l[by], l[by + 1], l[by + 2], l[by + 3], h);
    const V hv[4] = {Splat<T, V>(h[0]), Splat<T, V>(h[1]), Splat<T, V>(h[2]), Splat<T, V>(h[3])};
    for (int x = 0; x < 16; x += T::kCols) {
      const uint8_t* s = src + static_cast<ptrdiff_t>(by) * ss + x;
      const V t = T::Row(top + x);
      const V top4 = L::Add(L::Add(t, t), L::Add(t, t));
      Unit<L>(T::Row(s), T::Row(s + ss), T::Row(s + 2 * ss), T::Row(s + 3 * ss), top4, hv, dc4,
              &acc[0], &acc[1], &acc[2]);
    }
  }
  for (int m = 0; m < 3; ++m) cost[m] += T::Sum(acc[m]);
  T::Done();
  const int mode = qrtPickIntra16x16Mode(cost);
  if (mode == 0)
    K::V16(pred, ps, top);
  else if (mode == 1)
    K::H16(pred, ps, left, ls);
  else
    K::Dc16(pred, ps, left, ls, top);
  return mode;
}

// One chroma plane's neighbours: per 4-row band, the left transform and the DC of each quarter.
struct ChromaSide {
  int16_t h[2][4];
  int16_t dc4[2][2];  // four times the DC of quarter (band, column half)
  ChromaSide(const uint8_t* left, int ls, const uint8_t* top) {
    int l[8];
    for (int y = 0; y < 8; ++y) l[y] = left[static_cast<ptrdiff_t>(y) * ls];
    Transform4(l[0], l[1], l[2], l[3], h[0]);
    Transform4(l[4], l[5], l[6], l[7], h[1]);
    const int t0 = top[0] + top[1] + top[2] + top[3], t1 = top[4] + top[5] + top[6] + top[7];
    const int l0 = l[0] + l[1] + l[2] + l[3], l1 = l[4] + l[5] + l[6] + l[7];
    dc4[0][0] = static_cast<int16_t>(4 * ((t0 + l0 + 4) >> 3));
    dc4[0][1] = static_cast<int16_t>(4 * ((t1 + 2) >> 2));
    dc4[1][0] = static_cast<int16_t>(4 * ((l1 + 2) >> 2));
    dc4[1][1] = static_cast<int16_t>(4 * ((t1 + l1 + 4) >> 3));
  }
};

template <class L, class T, class K>
int IntraChromaSatd(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                    const uint8_t* lu, int lus, const uint8_t* lv, int lvs, const uint8_t* tu,
                    const uint8_t* tv, int* cost) {
  using V = typename L::V;
  const ChromaSide side[2] = {ChromaSide(lu, lus, tu), ChromaSide(lv, lvs, tv)};
  V acc[3] = {T::Zero(), T::Zero(), T::Zero()};  // DC, horizontal, vertical
  for (int band = 0; band < 2; ++band) {
    if constexpr (T::kCols == 16) {  // U and V side by side
      const ptrdiff_t ou = static_cast<ptrdiff_t>(4 * band) * sus,
                      ov = static_cast<ptrdiff_t>(4 * band) * svs;
      V hv[4];
      for (int i = 0; i < 4; ++i) {
        const int16_t g[4] = {side[0].h[band][i], side[0].h[band][i], side[1].h[band][i],
                              side[1].h[band][i]};
        hv[i] = T::Groups(g);
      }
      const int16_t d[4] = {side[0].dc4[band][0], side[0].dc4[band][1], side[1].dc4[band][0],
                            side[1].dc4[band][1]};
      const V t = T::Row2(tu, tv);
      Unit<L>(T::Row2(su + ou, sv + ov), T::Row2(su + ou + sus, sv + ov + svs),
              T::Row2(su + ou + 2 * sus, sv + ov + 2 * svs),
              T::Row2(su + ou + 3 * sus, sv + ov + 3 * svs), L::Add(L::Add(t, t), L::Add(t, t)), hv,
              T::Groups(d), &acc[2], &acc[1], &acc[0]);
    } else {
      for (int p = 0; p < 2; ++p) {
        const uint8_t* s = (p ? sv : su) + static_cast<ptrdiff_t>(4 * band) * (p ? svs : sus);
        const int st = p ? svs : sus;
        V hv[4];
        for (int i = 0; i < 4; ++i) hv[i] = Splat<T, V>(side[p].h[band][i]);
        const int16_t d[2] = {side[p].dc4[band][0], side[p].dc4[band][1]};
        const V t = T::Row(p ? tv : tu);
        Unit<L>(T::Row(s), T::Row(s + st), T::Row(s + 2 * st), T::Row(s + 3 * st),
                L::Add(L::Add(t, t), L::Add(t, t)), hv, T::Groups(d), &acc[2], &acc[1], &acc[0]);
      }
    }
  }
  for (int m = 0; m < 3; ++m) cost[m] += T::Sum(acc[m]);
  T::Done();
  const int mode = qrtPickIntraChromaMode(cost);
  if (mode == 0) {
    K::DcC(pred, 8, lu, lus, tu);
    K::DcC(pred + 64, 8, lv, lvs, tv);
  } else if (mode == 1) {
    K::HC(pred, 8, lu, lus);
    K::HC(pred + 64, 8, lv, lvs);
  } else {
    K::VC(pred, 8, tu);
    K::VC(pred + 64, 8, tv);
  }
  return mode;
}

}  // namespace
}  // namespace ns_avc::intra_tdomain
