#pragma once
// The cross SADs (one sample up, down, left and right of a candidate) two rows at a time, written
// once over a row-pair struct P so each level builds it for its own instruction set: P::V holds a
// pair of rows, P::Pair(a, b) loads rows a and b into one, P::Sad, P::Add and P::Sum combine them.
// The candidate rows below one pair are the rows above the next. Internal linkage: every file that
// includes this gets its own copy.

#include <cstdint>

namespace ns_avc::cross {
namespace {

template <class P, int kH>
inline void CrossPairs(const uint8_t* s, int ss, const uint8_t* c, int cs, int* out) {
  using V = typename P::V;
  V up = P::Zero(), down = up, left = up, right = up;
  V above = P::Pair(c - cs, c);
  for (int y = 0; y < kH; y += 2, s += 2 * ss, c += 2 * cs) {
    const V r = P::Pair(s, s + ss);
    const V below = P::Pair(c + cs, c + 2 * cs);
    up = P::Add(up, P::Sad(r, above));
    down = P::Add(down, P::Sad(r, below));
    left = P::Add(left, P::Sad(r, P::Pair(c - 1, c + cs - 1)));
    right = P::Add(right, P::Sad(r, P::Pair(c + 1, c + cs + 1)));
    above = below;
  }
  out[0] = P::Sum(up);
  out[1] = P::Sum(down);
  out[2] = P::Sum(left);
  out[3] = P::Sum(right);
}

}  // namespace
}  // namespace ns_avc::cross
