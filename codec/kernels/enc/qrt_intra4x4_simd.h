#pragma once
// The predictions and the source rows of the intra 4x4 mode searches, shared by the SSE2 and
// AVX2 kernels (each costs them with its own register width). Internal linkage: every file that
// includes this builds its own copy for its instruction set.

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "codec/kernels/h264/qrt_intra_kernels.h"
#include "codec/kernels/h264/qrt_intra_kernels_sse2_edge.h"

namespace ns_avc::intra4x4 {
namespace {

inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// One source block: its rows packed (4 rows of 4 bytes) and widened to 16-bit lanes, each row
// repeated in both halves (two candidate blocks sit side by side in a unit).
struct Src4 {
  __m128i packed;
  __m128i rows[4];
};

inline Src4 LoadSrc4(const uint8_t* s, int ss) {
  const __m128i z = _mm_setzero_si128();
  Src4 o;
  __m128i r[4];
  for (int i = 0; i < 4; ++i) {
    r[i] = Load4(s + i * ss);
    const __m128i w = _mm_unpacklo_epi8(r[i], z);
    o.rows[i] = _mm_unpacklo_epi64(w, w);
  }
  o.packed = _mm_unpacklo_epi64(_mm_unpacklo_epi32(r[0], r[1]), _mm_unpacklo_epi32(r[2], r[3]));
  return o;
}

// l3 l2 l1 l0 tl t0 t1 t2 t3: the edge of the down-right family, built once for its three modes
// (in registers: bytes stored one by one and read back as a vector stall the load).
inline __m128i CornerEdge4(const uint8_t* left, int ls, const uint8_t* top, const uint8_t* tl) {
  uint32_t t;
  std::memcpy(&t, top, 4);
  const uint64_t lo = uint64_t{left[3 * ls]} | uint64_t{left[2 * ls]} << 8 |
                      uint64_t{left[ls]} << 16 | uint64_t{left[0]} << 24 | uint64_t{*tl} << 32 |
                      uint64_t{t & 0xffffffu} << 40;
  return _mm_set_epi64x(static_cast<int64_t>(t >> 24), static_cast<int64_t>(lo));
}

// Modes 3 and 7 (diagonal down-left, vertical-left), 16 packed bytes each.
inline void PredictDdlVl(uint8_t (*p)[16], const uint8_t* top, int flags) {
  ns_sse2::qrtIntraPred4x4Ddl_sse2(p[0], 4, top, static_cast<uint8_t>(flags & 0x20));
  ns_sse2::qrtIntraPred4x4Vl_sse2(p[1], 4, top, static_cast<uint8_t>(flags & 0x20));
}

// Modes 4, 5 and 6 (diagonal down-right, vertical-right, horizontal-down).
inline void PredictDdrVrHd(uint8_t (*p)[16], const uint8_t* left, int ls, const uint8_t* top,
                           const uint8_t* tl) {
  const __m128i e = CornerEdge4(left, ls, top, tl);
  ns_sse2::qrtIntraPred4x4DdrEdge_sse2(p[0], 4, e);
  ns_sse2::qrtIntraPred4x4VrEdge_sse2(p[1], 4, e);
  ns_sse2::qrtIntraPred4x4HdEdge_sse2(p[2], 4, e);
}

// Modes 2, 1, 0 and 8 (DC, horizontal, vertical, horizontal-up).
inline void PredictDcHVHu(uint8_t (*p)[16], const uint8_t* left, int ls, const uint8_t* top) {
  const uint32_t l0 = left[0], l1 = left[ls], l2 = left[2 * ls], l3 = left[3 * ls];
  const uint32_t dc = (top[0] + top[1] + top[2] + top[3] + l0 + l1 + l2 + l3 + 4) >> 3;
  int32_t t;
  std::memcpy(&t, top, 4);
  _mm_store_si128(reinterpret_cast<__m128i*>(p[0]), _mm_set1_epi8(static_cast<char>(dc)));
  _mm_store_si128(
      reinterpret_cast<__m128i*>(p[1]),
      _mm_setr_epi32(static_cast<int>(l0 * 0x01010101u), static_cast<int>(l1 * 0x01010101u),
                     static_cast<int>(l2 * 0x01010101u), static_cast<int>(l3 * 0x01010101u)));
  _mm_store_si128(reinterpret_cast<__m128i*>(p[2]), _mm_set1_epi32(t));
  ns_sse2::qrtIntraPred4x4Hu_sse2(p[3], 4, left, ls);
}

}  // namespace
}  // namespace ns_avc::intra4x4
