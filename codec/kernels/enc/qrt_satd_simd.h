#pragma once
// The SATD core of the vector kernels, written once over a lane-operations struct L (16-bit
// lanes; 128-bit or, per 128-bit half, 256-bit registers) so each level builds it for its own
// instruction set. Internal linkage: every file that includes this gets its own copy.
//
// Four row vectors of differences hold two 4x4 blocks side by side per 128 bits. The vertical
// 4-point stage runs across the vectors, a transpose turns columns into vectors, the first
// horizontal stage runs across those, and the last stage is folded into
// |p + q| + |p - q| = 2 max(|p|, |q|): summing the maxima gives half the absolute coefficient
// sum, exactly the SATD, without a shift. Values stay within 2040 before the maxima, so a 16-bit
// accumulator takes 16 maxima (32640) per lane without wrapping.

namespace ns_avc::satd {
namespace {

// The vertical stage: v0 = d0 + d1 + d2 + d3, v1 = d0 + d1 - d2 - d3, v2 = d0 - d1 + d2 - d3,
// v3 = d0 - d1 - d2 + d3.
template <class L, class V>
inline void Vertical4(V d0, V d1, V d2, V d3, V* v) {
  const V a0 = L::Add(d0, d1), a1 = L::Sub(d0, d1), a2 = L::Add(d2, d3), a3 = L::Sub(d2, d3);
  v[0] = L::Add(a0, a2);
  v[1] = L::Sub(a0, a2);
  v[2] = L::Add(a1, a3);
  v[3] = L::Sub(a1, a3);
}

// The horizontal stages and the folded absolute sum over the vertical stage's outputs.
template <class L, class V>
inline V AccumulateVertical(V v0, V v1, V v2, V v3, V acc) {
  const V t0 = L::Lo16(v0, v1), t1 = L::Hi16(v0, v1), t2 = L::Lo16(v2, v3), t3 = L::Hi16(v2, v3);
  const V u0 = L::Lo32(t0, t2), u1 = L::Hi32(t0, t2), u2 = L::Lo32(t1, t3), u3 = L::Hi32(t1, t3);
  const V w0 = L::Lo64(u0, u2), w1 = L::Hi64(u0, u2), w2 = L::Lo64(u1, u3), w3 = L::Hi64(u1, u3);
  const V b0 = L::Add(w0, w1), b1 = L::Sub(w0, w1), b2 = L::Add(w2, w3), b3 = L::Sub(w2, w3);
  acc = L::Add(acc, L::Max(L::Abs(b0), L::Abs(b2)));
  return L::Add(acc, L::Max(L::Abs(b1), L::Abs(b3)));
}

template <class L, class V>
inline V Accumulate4Rows(V d0, V d1, V d2, V d3, V acc) {
  V v[4];
  Vertical4<L>(d0, d1, d2, d3, v);
  return AccumulateVertical<L>(v[0], v[1], v[2], v[3], acc);
}

}  // namespace
}  // namespace ns_avc::satd
