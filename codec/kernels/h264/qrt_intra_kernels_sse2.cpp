// SSE2 intra prediction: byte averages for the directional filters, SAD sums for DC, 16-bit
// lanes for the plane modes.
#include <emmintrin.h>

#include <cstring>

#include "codec/kernels/h264/qrt_intra_kernels.h"
#include "codec/kernels/h264/qrt_intra_kernels_sse2_edge.h"

namespace ns_sse2 {
namespace {

// (a + 2b + c + 2) >> 2 exactly, from two rounding byte averages.
__m128i Filt3(__m128i a, __m128i b, __m128i c) {
  // _mm_avg_epu8 rounds up, so the lowest bit is taken off again when a + c is odd, leaving the
  // floor. For a = 1, b = 3, c = 2 the average 2 becomes 1, and averaging with 3 gives 2, equal to
  // 11 >> 2; uncorrected it would give 3.
  const __m128i ac =
      _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
  return _mm_avg_epu8(ac, b);
}

// memcpy lets the four bytes go to an address of any alignment.
void Store4(uint8_t* p, __m128i v) {
  const int32_t w = _mm_cvtsi128_si32(v);
  std::memcpy(p, &w, 4);
}

// Without the top-right bit just four bytes are read, and multiplying top[3] by 0x01010101 copies
// it into all four upper bytes: 0x40 becomes 0x40404040. Bytes 8-15 of the result are zero.
__m128i LoadTop8(const uint8_t* top, uint8_t avail) {
  if (avail & 0x20) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top));
  uint32_t lo;
  std::memcpy(&lo, top, 4);
  return _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(lo)),
                            _mm_cvtsi32_si128(static_cast<int>(top[3] * 0x01010101u)));
}

// n may be at most 16. Bytes from n on stay zero, so they add nothing when the vector is summed.
__m128i LoadLeft(const uint8_t* left, int ls, int n) {
  alignas(16) uint8_t col[16] = {};
  for (int i = 0; i < n; ++i) col[i] = left[i * ls];
  return _mm_load_si128(reinterpret_cast<const __m128i*>(col));
}

// The sum of absolute differences against zero adds up each 8-byte half separately, so the two
// halves still have to be joined.
int Sum(__m128i v) {
  const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
  return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

void Fill16(uint8_t* dst, int stride, int v) {
  const __m128i f = _mm_set1_epi8(static_cast<char>(v));
  for (int y = 0; y < 16; ++y) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride), f);
}

void Fill8(uint8_t* dst, int stride, int rows, __m128i f) {
  for (int y = 0; y < rows; ++y) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), f);
}

// Bytes 0-3 hold a and bytes 4-7 hold b, one row across two 4x4 blocks.
__m128i Set4x2(int a, int b) {
  return _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(a)),
                            _mm_set1_epi8(static_cast<char>(b)));
}

}  // namespace

void qrtIntraPred4x4Ddl_sse2(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail) {
  const __m128i t = LoadTop8(top, avail);
  // Shifting right by 56 bits isolates t7, which then lands in byte 8. The last sample needed, f6,
  // therefore filters t6, t7, t7 and gets the 1:3 weights of the scalar code.
  const __m128i e = _mm_unpacklo_epi64(t, _mm_srli_epi64(t, 56));  // t7 repeated past the end
  const __m128i f = Filt3(e, _mm_srli_si128(e, 1), _mm_srli_si128(e, 2));
  Store4(dst, f);
  Store4(dst + stride, _mm_srli_si128(f, 1));
  Store4(dst + 2 * stride, _mm_srli_si128(f, 2));
  Store4(dst + 3 * stride, _mm_srli_si128(f, 3));
}

// Even rows come from the averages and odd rows from the filter, each pair one byte further on.
// The highest byte used is t6, so no padding is required.
void qrtIntraPred4x4Vl_sse2(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail) {
  const __m128i t = LoadTop8(top, avail);
  const __m128i t1 = _mm_srli_si128(t, 1);
  const __m128i a = _mm_avg_epu8(t, t1);
  const __m128i f = Filt3(t, t1, _mm_srli_si128(t, 2));
  Store4(dst, a);
  Store4(dst + stride, f);
  Store4(dst + 2 * stride, _mm_srli_si128(a, 1));
  Store4(dst + 3 * stride, _mm_srli_si128(f, 1));
}

namespace {

// l3 l2 l1 l0 tl t0 t1 t2 t3: the edge the down-right family walks along.
__m128i CornerEdge(const uint8_t* left, int ls, const uint8_t* top, const uint8_t* tl) {
  // Bytes 9-15 are zero; the 4x4 kernels below do not store samples that depend on them.
  alignas(16) uint8_t e[16] = {left[3 * ls], left[2 * ls], left[ls], left[0], *tl,
                               top[0],       top[1],       top[2],   top[3]};
  return _mm_load_si128(reinterpret_cast<const __m128i*>(e));
}

// Replaces byte 0 of rest with byte 0 of first.
__m128i WithFirstByte(__m128i first, __m128i rest) {
  // The mask is 0xff in byte 0 and zero elsewhere.
  const __m128i m = _mm_cvtsi32_si128(0xff);
  return _mm_or_si128(_mm_and_si128(m, first), _mm_andnot_si128(m, rest));
}

}  // namespace

// Takes a ready-made edge vector in the order of CornerEdge, so a caller that gathers the samples
// differently can share the arithmetic. f[i] is centred on edge byte i + 1, so f[3] is the corner
// and starts row 0; each lower row starts one byte earlier.
void qrtIntraPred4x4DdrEdge_sse2(uint8_t* dst, int stride, __m128i v) {
  const __m128i f = Filt3(v, _mm_srli_si128(v, 1), _mm_srli_si128(v, 2));
  Store4(dst, _mm_srli_si128(f, 3));
  Store4(dst + stride, _mm_srli_si128(f, 2));
  Store4(dst + 2 * stride, _mm_srli_si128(f, 1));
  Store4(dst + 3 * stride, f);
}

void qrtIntraPred4x4Ddr_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl) {
  qrtIntraPred4x4DdrEdge_sse2(dst, stride, CornerEdge(left, ls, top, tl));
}

void qrtIntraPred4x4VrEdge_sse2(uint8_t* dst, int stride, __m128i e) {
  const __m128i e1 = _mm_srli_si128(e, 1);
  const __m128i a = _mm_avg_epu8(e, e1);
  const __m128i f = Filt3(e, e1, _mm_srli_si128(e, 2));
  // a[4] averages the corner with t0, the first sample of row 0.
  Store4(dst, _mm_srli_si128(a, 4));
  Store4(dst + stride, _mm_srli_si128(f, 3));
  // Row 2 is row 0 moved right by one. The plain shift would put the average of l0 and the corner
  // in front, where the mode needs the filter over l1, l0 and the corner, which is f[2].
  Store4(dst + 2 * stride, WithFirstByte(_mm_srli_si128(f, 2), _mm_srli_si128(a, 3)));
  // Row 3 repeats row 1 in the same way, led by f[1], the filter over l2, l1 and l0.
  Store4(dst + 3 * stride, WithFirstByte(_mm_srli_si128(f, 1), _mm_srli_si128(f, 2)));
}

void qrtIntraPred4x4Vr_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                            const uint8_t* top, const uint8_t* tl) {
  qrtIntraPred4x4VrEdge_sse2(dst, stride, CornerEdge(left, ls, top, tl));
}

void qrtIntraPred4x4HdEdge_sse2(uint8_t* dst, int stride, __m128i e) {
  const __m128i e1 = _mm_srli_si128(e, 1);
  const __m128i a = _mm_avg_epu8(e, e1);
  const __m128i f = Filt3(e, e1, _mm_srli_si128(e, 2));
  const __m128i il = _mm_unpacklo_epi8(a, f);  // a0 f0 a1 f1 ...
  // Row 0 leaves the interleaved pattern after two samples: a3 f3 come from word 3 of il, then f4
  // f5 from word 2 of f, because the line has reached the row above.
  const uint32_t row0 = static_cast<uint32_t>(_mm_extract_epi16(il, 3)) |
                        (static_cast<uint32_t>(_mm_extract_epi16(f, 2)) << 16);
  std::memcpy(dst, &row0, 4);
  Store4(dst + stride, _mm_srli_si128(il, 4));
  Store4(dst + 2 * stride, _mm_srli_si128(il, 2));
  // The bottom row starts at the lowest left samples, so il is used from its beginning here and
  // two bytes later for each row above.
  Store4(dst + 3 * stride, il);
}

void qrtIntraPred4x4Hd_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                            const uint8_t* top, const uint8_t* tl) {
  qrtIntraPred4x4HdEdge_sse2(dst, stride, CornerEdge(left, ls, top, tl));
}

void qrtIntraPred4x4Hu_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  const uint8_t l3 = left[3 * ls];
  alignas(16) uint8_t col[16];
  // Filling with l3 first supplies the samples past the end of the column, so the 1:3 weighting
  // and the flat tail need no special case.
  std::memset(col, l3, sizeof(col));
  col[0] = left[0];
  col[1] = left[ls];
  col[2] = left[2 * ls];
  const __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(col));
  const __m128i e1 = _mm_srli_si128(e, 1);
  const __m128i il = _mm_unpacklo_epi8(_mm_avg_epu8(e, e1), Filt3(e, e1, _mm_srli_si128(e, 2)));
  Store4(dst, il);
  Store4(dst + stride, _mm_srli_si128(il, 2));
  Store4(dst + 2 * stride, _mm_srli_si128(il, 4));
  // These bytes are a3 f3 a4 f4, all equal to l3.
  Store4(dst + 3 * stride, _mm_srli_si128(il, 6));
}

namespace {

__m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

__m128i FirstByte(uint8_t v) { return _mm_cvtsi32_si128(v); }
// Keeps byte 15 in place and clears the rest, ready to be combined with a vector shifted down by
// one byte.
__m128i LastByteOf(__m128i v) {
  return _mm_and_si128(v, _mm_slli_si128(_mm_cvtsi32_si128(0xff), 15));
}

// Bytes S..S+15 of the 32-byte sequence lo, hi.
template <int S>
__m128i Window(__m128i lo, __m128i hi) {
  // Byte shifts of a whole register need a constant count, which is why S is a template argument.
  if constexpr (S == 0)
    return lo;
  else
    return _mm_or_si128(_mm_srli_si128(lo, S), _mm_slli_si128(hi, 16 - S));
}

// Row y of the block is bytes Off + Step * y of lo, hi.
template <int Off, int Step>
void StoreRows(uint8_t* dst, int stride, __m128i lo, __m128i hi) {
  // Eight bytes are stored per row, so offsets above 8 take their tail from hi. A negative Step
  // walks backwards, and Off + 7 * Step must not fall below 0.
  Store8(dst, Window<Off>(lo, hi));
  Store8(dst + stride, Window<Off + Step>(lo, hi));
  Store8(dst + 2 * stride, Window<Off + 2 * Step>(lo, hi));
  Store8(dst + 3 * stride, Window<Off + 3 * Step>(lo, hi));
  Store8(dst + 4 * stride, Window<Off + 4 * Step>(lo, hi));
  Store8(dst + 5 * stride, Window<Off + 5 * Step>(lo, hi));
  Store8(dst + 6 * stride, Window<Off + 6 * Step>(lo, hi));
  Store8(dst + 7 * stride, Window<Off + 7 * Step>(lo, hi));
}

// Filtered row above, p'[0..15, -1]; 128 without it. A missing top-left or top-right sample is
// replaced by its nearest neighbour in the row, which gives the 3:1 taps at the ends.
__m128i FilterTop(uint8_t avail, const uint8_t* top, const uint8_t* tl) {
  // Returns before top is read, so the pointer may be unusable when its bit is clear. As a signed
  // byte -128 has the same bits as 128.
  if (!(avail & 0x01)) return _mm_set1_epi8(-128);
  const __m128i t = (avail & 0x20)
                        ? Load16(top)
                        : _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)),
                                             _mm_set1_epi8(static_cast<char>(top[7])));
  // The byte shift leaves byte 0 zero, so OR is enough to insert the sample before the row.
  const __m128i prev = _mm_or_si128(_mm_slli_si128(t, 1), FirstByte((avail & 0x10) ? *tl : top[0]));
  return Filt3(prev, t, _mm_or_si128(_mm_srli_si128(t, 1), LastByteOf(t)));
}

// Reads p[-7] to p[0], so seven bytes to the left of the sample must be readable.
__m128i Load8Ending(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p - 7));
}

// The eight samples left[0], left[ls], ... in bytes 0-7, each taken from an 8-byte load ending
// at it and gathered by unpacking the top bytes.
__m128i LeftColumn(const uint8_t* left, int ls) {
  // After this step bytes 14 and 15 hold left[0] and left[ls]. The next two unpacking stages
  // double that group to four and then eight samples, still at the top of the register, and the
  // final shift brings them down and clears bytes 8-15.
  const __m128i a0 = _mm_unpacklo_epi8(Load8Ending(left), Load8Ending(left + ls));
  const __m128i a1 = _mm_unpacklo_epi8(Load8Ending(left + 2 * ls), Load8Ending(left + 3 * ls));
  const __m128i a2 = _mm_unpacklo_epi8(Load8Ending(left + 4 * ls), Load8Ending(left + 5 * ls));
  const __m128i a3 = _mm_unpacklo_epi8(Load8Ending(left + 6 * ls), Load8Ending(left + 7 * ls));
  const __m128i b = _mm_unpackhi_epi32(_mm_unpackhi_epi16(a0, a1), _mm_unpackhi_epi16(a2, a3));
  return _mm_srli_si128(b, 8);
}

// Three-tap filter along the eight edge samples in bytes 0-7 of e, with before ahead of byte 0
// and byte 8 of e after byte 7. Bytes 0-7 of the result are valid.
__m128i FilterEdge8(__m128i e, uint8_t before) {
  // Byte 7 is the last one whose right-hand neighbour the caller has supplied; results above it
  // are meaningless.
  return Filt3(_mm_or_si128(_mm_slli_si128(e, 1), FirstByte(before)), e, _mm_srli_si128(e, 1));
}

// p'[-1, 0..7] in bytes 0-7; 128 without the left column.
__m128i FilterLeft(uint8_t avail, const uint8_t* left, int ls, const uint8_t* tl) {
  if (!(avail & 0x02)) return _mm_set1_epi8(-128);
  const __m128i l = LeftColumn(left, ls);
  // Word 3 holds bytes 6 and 7, so its upper half is the eighth sample. Placed in byte 8, it
  // serves as its own successor and gives the 1:3 end weights.
  const uint8_t l7 = static_cast<uint8_t>(_mm_extract_epi16(l, 3) >> 8);
  return FilterEdge8(_mm_or_si128(l, _mm_slli_si128(FirstByte(l7), 8)),
                     (avail & 0x10) ? *tl : left[0]);
}

// p'[-1, 7..0] in bytes 0-7 (the order of the combined layouts); 128 without the left column.
__m128i FilterLeftReversed(uint8_t avail, const uint8_t* left, int ls, const uint8_t* tl) {
  if (!(avail & 0x02)) return _mm_set1_epi8(-128);
  // Starting at the bottom with a negative step makes LeftColumn return the samples in reverse,
  // with left[7 * ls] in byte 0.
  const __m128i l = LeftColumn(left + 7 * ls, -ls);
  // In this order the corner comes after byte 7 instead of before byte 0; without it left[0] is
  // repeated.
  const uint8_t after = (avail & 0x10) ? *tl : left[0];
  return FilterEdge8(_mm_or_si128(l, _mm_slli_si128(FirstByte(after), 8)), left[7 * ls]);
}

// p'[-1, -1]: each missing neighbour is replaced by the corner itself; 128 without the corner.
uint8_t FilterCorner(uint8_t avail, const uint8_t* left, const uint8_t* top, const uint8_t* tl) {
  // The result agrees with the scalar reference: with just the row above present the sum is top[0]
  // + 3c + 2, and with neither side it reduces to c.
  if (!(avail & 0x10)) return 128;
  const int c = *tl;
  return static_cast<uint8_t>(
      ((avail & 0x01 ? top[0] : c) + 2 * c + (avail & 0x02 ? left[0] : c) + 2) >> 2);
}

}  // namespace

// The unnamed parameters keep the signature equal to that of the other reference kernels in the
// table.
void qrtIntraRef8x8Top_sse2(uint8_t* buf, uint8_t avail, const uint8_t*, int, const uint8_t* top,
                            const uint8_t* tl) {
  Store8(buf, FilterTop(avail, top, tl));
}

void qrtIntraRef8x8Top16_sse2(uint8_t* buf, uint8_t avail, const uint8_t*, int, const uint8_t* top,
                              const uint8_t* tl) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(buf), FilterTop(avail, top, tl));
}

// Writes 10 bytes like the scalar version; without the column all of them are 128.
void qrtIntraRef8x8Left_sse2(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                             const uint8_t*, const uint8_t* tl) {
  const __m128i l = FilterLeft(avail, left, ls, tl);
  Store8(buf, l);
  buf[8] = buf[9] = static_cast<uint8_t>(_mm_extract_epi16(l, 3) >> 8);
}

// Each half is built on its own, so one missing side does not disturb the other.
void qrtIntraRef8x8LeftTop_sse2(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                                const uint8_t* top, const uint8_t* tl) {
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(buf),
      _mm_unpacklo_epi64(FilterLeftReversed(avail, left, ls, tl), FilterTop(avail, top, tl)));
}

void qrtIntraRef8x8All_sse2(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                            const uint8_t* top, const uint8_t* tl) {
  const __m128i t = FilterTop(avail, top, tl);
  // Inserting the corner pushes the row up by one byte, which moves its eighth sample out of the
  // eight bytes kept below.
  const __m128i corner_top =
      _mm_or_si128(_mm_slli_si128(t, 1), FirstByte(FilterCorner(avail, left, top, tl)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(buf),
                   _mm_unpacklo_epi64(FilterLeftReversed(avail, left, ls, tl), corner_top));
  // The 17th byte does not fit the 16-byte store, so the eighth filtered top sample is written
  // separately.
  buf[16] = static_cast<uint8_t>(_mm_extract_epi16(t, 3) >> 8);
}

void qrtIntraPred8x8Ddl_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  // p'[15] continues past the end, which gives the 1:3 tap of the last sample.
  const __m128i t = Load16(buf);
  const __m128i last = LastByteOf(t);
  // The shift brings in a zero at the top, and OR puts p'[15] there. Doing the same for t2 makes
  // f[14] the filter over p'[14], p'[15], p'[15].
  const __m128i t1 = _mm_or_si128(_mm_srli_si128(t, 1), last);
  const __m128i t2 = _mm_or_si128(_mm_srli_si128(t1, 1), last);
  // Row 7 uses bytes 7-14, so nothing stored comes from the zero vector.
  StoreRows<0, 1>(dst, stride, Filt3(t, t1, t2), _mm_setzero_si128());
}

void qrtIntraPred8x8Vl_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  const __m128i t = Load16(buf);
  const __m128i t1 = _mm_srli_si128(t, 1);
  const __m128i a = _mm_avg_epu8(t, t1);
  // The zeros shifted in at the top do no harm: the last sample stored is f[10], which reads up to
  // t[12].
  const __m128i f = Filt3(t, t1, _mm_srli_si128(t, 2));
  Store8(dst, a);
  Store8(dst + stride, f);
  Store8(dst + 2 * stride, _mm_srli_si128(a, 1));
  Store8(dst + 3 * stride, _mm_srli_si128(f, 1));
  Store8(dst + 4 * stride, _mm_srli_si128(a, 2));
  Store8(dst + 5 * stride, _mm_srli_si128(f, 2));
  Store8(dst + 6 * stride, _mm_srli_si128(a, 3));
  Store8(dst + 7 * stride, _mm_srli_si128(f, 3));
}

namespace {

// The 17-byte edge of the all layout: bytes 0-15, and bytes 1-16.
struct Edge17 {
  // e must stay declared before e1, because members are initialised in declaration order and e1 is
  // computed from e.
  __m128i e, e1;
  explicit Edge17(const uint8_t* buf)
      : e(Load16(buf)),
        e1(_mm_or_si128(_mm_srli_si128(e, 1), _mm_slli_si128(FirstByte(buf[16]), 15))) {}
  // f[i] = filter centred on edge byte i + 1, for i = 0..14.
  __m128i Filtered() const { return Filt3(e, e1, _mm_srli_si128(e1, 1)); }
};

// Moves the row one sample to the right and puts byte k of f in front.
template <int K>
__m128i ShiftIn(__m128i row, __m128i f) {
  // The shifted row has a zero in byte 0, so the masked byte of f can be merged with OR.
  return _mm_or_si128(_mm_slli_si128(row, 1),
                      _mm_and_si128(_mm_srli_si128(f, K), _mm_cvtsi32_si128(0xff)));
}

}  // namespace

void qrtIntraPred8x8Ddr_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  // Sample (x, y) is the filtered edge centred on byte 8 + x - y.
  StoreRows<7, -1>(dst, stride, Edge17(buf).Filtered(), _mm_setzero_si128());
}

void qrtIntraPred8x8Vr_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  // Rows 0 and 1 come from the row above; every further pair of rows moves right by one sample
  // and takes its first sample from further down the left column.
  const Edge17 edge(buf);
  const __m128i a = _mm_avg_epu8(edge.e, edge.e1);
  const __m128i f = edge.Filtered();
  // Edge byte 8 is the corner, so a[8] averages it with the first top sample, and f[7] is the
  // filter centred on it.
  const __m128i r0 = _mm_srli_si128(a, 8), r1 = _mm_srli_si128(f, 7);
  // Row 2 begins with f[6], centred on the first left sample, and row 3 with f[5], centred on the
  // second. Each further row goes one byte lower, down to f[1] in row 7.
  const __m128i r2 = ShiftIn<6>(r0, f), r3 = ShiftIn<5>(r1, f);
  const __m128i r4 = ShiftIn<4>(r2, f), r5 = ShiftIn<3>(r3, f);
  Store8(dst, r0);
  Store8(dst + stride, r1);
  Store8(dst + 2 * stride, r2);
  Store8(dst + 3 * stride, r3);
  Store8(dst + 4 * stride, r4);
  Store8(dst + 5 * stride, r5);
  Store8(dst + 6 * stride, ShiftIn<2>(r4, f));
  Store8(dst + 7 * stride, ShiftIn<1>(r5, f));
}

void qrtIntraPred8x8Hd_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  // Averages and filtered samples interleave along the left column; row 0 continues into the
  // filtered row above. Row y starts two bytes further back than row y - 1.
  const __m128i e = Load16(buf);
  // The 17th edge byte is not needed: the last sample of row 0 is f[13], which ends at byte 15.
  const __m128i e1 = _mm_srli_si128(e, 1);
  const __m128i a = _mm_avg_epu8(e, e1);
  const __m128i f = Filt3(e, e1, _mm_srli_si128(e, 2));
  // Row 0 spans bytes 14-21: a7 and f7 from the interleaved half, then f8 to f13 from the second
  // vector.
  StoreRows<14, -2>(dst, stride, _mm_unpacklo_epi8(a, f), _mm_srli_si128(f, 8));
}

void qrtIntraPred8x8Hu_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  // p'[-1, 7] continues past the end, which gives the 1:3 tap and the flat tail.
  const __m128i e = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf)),
                                       _mm_set1_epi8(static_cast<char>(buf[7])));
  const __m128i e1 = _mm_srli_si128(e, 1);
  const __m128i a = _mm_avg_epu8(e, e1);
  const __m128i f = Filt3(e, e1, _mm_srli_si128(e, 2));
  // Row 7 spans bytes 14-21, which all derive from copies of buf[7], so the tail is flat.
  StoreRows<0, 2>(dst, stride, _mm_unpacklo_epi8(a, f), _mm_unpackhi_epi8(a, f));
}

void qrtIntraPred8x8H_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  for (int y = 0; y < 8; ++y)
    Fill8(dst + y * stride, stride, 1, _mm_set1_epi8(static_cast<char>(buf[y])));
}

// Reads all 16 bytes, so it belongs with the left-and-top layout.
void qrtIntraPred8x8Dc_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  const int s = Sum(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)));
  Fill8(dst, stride, 8, _mm_set1_epi8(static_cast<char>((s + 8) >> 4)));
}

void qrtIntraPred8x8Dc8_sse2(uint8_t* dst, int stride, const uint8_t* buf) {
  // Loads just eight bytes; the cleared upper half adds zero to the sum.
  const int s = Sum(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf)));
  Fill8(dst, stride, 8, _mm_set1_epi8(static_cast<char>((s + 4) >> 3)));
}

void qrtIntraPred8x8Dc128_sse2(uint8_t* dst, int stride) {
  Fill8(dst, stride, 8, _mm_set1_epi8(-128));
}

void qrtIntraPred16x16V_sse2(uint8_t* dst, int stride, const uint8_t* top) {
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  for (int y = 0; y < 16; ++y) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride), t);
}

void qrtIntraPredChromaV_sse2(uint8_t* dst, int stride, const uint8_t* top) {
  Fill8(dst, stride, 8, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)));
}

void qrtIntraPred16x16H_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  for (int y = 0; y < 16; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride),
                     _mm_set1_epi8(static_cast<char>(left[y * ls])));
}

void qrtIntraPredChromaH_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  for (int y = 0; y < 8; ++y)
    Fill8(dst + y * stride, stride, 1, _mm_set1_epi8(static_cast<char>(left[y * ls])));
}

void qrtIntraPred16x16Plane_sse2(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c) {
  // 16-bit lanes are enough for parameters from qrtIntraPlaneParams16x16: b and c stay within
  // about 717 in size, so the largest value is near 8176 + 8 * 1434 = 19648, below 32767.
  const __m128i bv = _mm_set1_epi16(static_cast<short>(b));
  __m128i lo = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(base)),
                             _mm_mullo_epi16(bv, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
  // Columns 8-15 lie exactly 8 * b above columns 0-7.
  __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(bv, 3));
  const __m128i cv = _mm_set1_epi16(static_cast<short>(c));
  for (int y = 0; y < 16; ++y) {
    // Unsigned saturation while packing does the clipping to 0..255 that the scalar code does
    // sample by sample.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride),
                     _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5)));
    // Adding c once per row replaces a multiplication by y.
    lo = _mm_add_epi16(lo, cv);
    hi = _mm_add_epi16(hi, cv);
  }
}

void qrtIntraPredChromaPlane_sse2(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c) {
  // The chroma parameters are larger, up to about 1355 each, but the block is smaller, so 8176 + 4
  // * 2710 = 19016 still fits a signed 16-bit lane.
  __m128i row = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(base)),
                              _mm_mullo_epi16(_mm_set1_epi16(static_cast<short>(b)),
                                              _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m128i cv = _mm_set1_epi16(static_cast<short>(c));
  for (int y = 0; y < 8; ++y) {
    const __m128i s = _mm_srai_epi16(row, 5);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), _mm_packus_epi16(s, s));
    row = _mm_add_epi16(row, cv);
  }
}

// The column is gathered into a vector first, as its samples lie ls bytes apart.
void qrtIntraPred16x16Dc_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                              const uint8_t* top) {
  const int s =
      Sum(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top))) + Sum(LoadLeft(left, ls, 16));
  Fill16(dst, stride, (s + 16) >> 5);
}

void qrtIntraPred16x16DcLeft_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  Fill16(dst, stride, (Sum(LoadLeft(left, ls, 16)) + 8) >> 4);
}

void qrtIntraPred16x16DcTop_sse2(uint8_t* dst, int stride, const uint8_t* top) {
  Fill16(dst, stride, (Sum(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top))) + 8) >> 4);
}

void qrtIntraPred16x16Dc128_sse2(uint8_t* dst, int stride) { Fill16(dst, stride, 128); }

void qrtIntraPredChromaDc_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls,
                               const uint8_t* top) {
  // SAD halves: top samples 0-3 / 4-7 and left samples 0-3 / 4-7 in separate 64-bit lanes.
  const __m128i z = _mm_setzero_si128();
  // Interleaving with zero dwords puts four samples in each 64-bit half, so one SAD yields both
  // partial sums.
  const __m128i t = _mm_sad_epu8(
      _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)), z), z);
  const __m128i l = _mm_sad_epu8(_mm_unpacklo_epi32(LoadLeft(left, ls, 8), z), z);
  const int t0 = _mm_cvtsi128_si32(t), t1 = _mm_cvtsi128_si32(_mm_srli_si128(t, 8));
  const int l0 = _mm_cvtsi128_si32(l), l1 = _mm_cvtsi128_si32(_mm_srli_si128(l, 8));
  // The top-right block ignores the left column, so t1 alone is rounded over four samples, while
  // the block beside it is rounded over eight.
  Fill8(dst, stride, 4, Set4x2((t0 + l0 + 4) >> 3, (t1 + 2) >> 2));
  Fill8(dst + 4 * stride, stride, 4, Set4x2((l1 + 2) >> 2, (t1 + l1 + 4) >> 3));
}

void qrtIntraPredChromaDcLeft_sse2(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  const __m128i z = _mm_setzero_si128();
  // The unused half of the 16-byte column is not reached, because the unpacking takes just its low
  // eight bytes.
  const __m128i l = _mm_sad_epu8(_mm_unpacklo_epi32(LoadLeft(left, ls, 8), z), z);
  const int l0 = _mm_cvtsi128_si32(l), l1 = _mm_cvtsi128_si32(_mm_srli_si128(l, 8));
  Fill8(dst, stride, 4, _mm_set1_epi8(static_cast<char>((l0 + 2) >> 2)));
  Fill8(dst + 4 * stride, stride, 4, _mm_set1_epi8(static_cast<char>((l1 + 2) >> 2)));
}

void qrtIntraPredChromaDcTop_sse2(uint8_t* dst, int stride, const uint8_t* top) {
  const __m128i z = _mm_setzero_si128();
  const __m128i t = _mm_sad_epu8(
      _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)), z), z);
  // Both means sit side by side in one row pattern, which is repeated for all eight rows.
  Fill8(
      dst, stride, 8,
      Set4x2((_mm_cvtsi128_si32(t) + 2) >> 2, (_mm_cvtsi128_si32(_mm_srli_si128(t, 8)) + 2) >> 2));
}

void qrtIntraPredChromaDc128_sse2(uint8_t* dst, int stride) {
  Fill8(dst, stride, 8, _mm_set1_epi8(-128));
}

}  // namespace ns_sse2
