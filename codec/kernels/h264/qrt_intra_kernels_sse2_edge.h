// Bodies of the SSE2 down-right 4x4 kernels, taking the edge l3 l2 l1 l0 tl t0 t1 t2 t3 in
// bytes 0-8 of a register; the SSSE3 kernels build that edge with byte alignment instead.
#pragma once
#include <emmintrin.h>

#include <cstdint>

namespace ns_sse2 {
void qrtIntraPred4x4DdrEdge_sse2(uint8_t* dst, int stride, __m128i edge);
void qrtIntraPred4x4VrEdge_sse2(uint8_t* dst, int stride, __m128i edge);
void qrtIntraPred4x4HdEdge_sse2(uint8_t* dst, int stride, __m128i edge);
}  // namespace ns_sse2
