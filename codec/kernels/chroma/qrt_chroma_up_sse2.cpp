// SSE2 kernels of the chroma upsampler: the 2 x 2 luma downsampling and the 2x bilinear
// upsample (3:1 vertical mixes in 16-bit lanes, then the 3:1 horizontal pairs interleaved).
#include <emmintrin.h>

#include "codec/kernels/chroma/qrt_chroma_up_kernels.h"

namespace ns_sse2 {
namespace {

using ns_vpp::qrtChromaUpPlainKernels;

// Each 16-bit lane holds two neighbouring bytes. The mask isolates the first and the shift the
// second, so a lane ends up with their sum, at most 510.
inline __m128i PairSums(__m128i v) {
  return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00ff)), _mm_srli_epi16(v, 8));
}

void LumaDown(const uint8_t* y, ptrdiff_t ys, uint8_t* dst, ptrdiff_t ds, int cw, int ch) {
  const __m128i two = _mm_set1_epi16(2);
  // Whole groups of 8 output columns are done here and the scalar kernel finishes the rest. For cw
  // = 20, vec is 16 and the last 4 columns start at luma column 32.
  const int vec = cw & ~7;
  for (int i = 0; i < ch; ++i) {
    const uint8_t* a = y + 2 * i * ys;
    const uint8_t* b = a + ys;
    for (int j = 0; j < vec; j += 8) {
      const __m128i s =
          _mm_add_epi16(PairSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * j))),
                        PairSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * j))));
      const __m128i v = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
      // Only the low 8 bytes are stored, so nothing beyond the group is touched.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i * ds + j), _mm_packus_epi16(v, v));
    }
  }
  if (vec < cw) qrtChromaUpPlainKernels().luma_down(y + 2 * vec, ys, dst + vec, ds, cw - vec, ch);
}

inline __m128i Widen(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// One interpolated output row from the vertical mix m(c) = 3 near + far of its two source rows:
// out(2c + 1) = (3 m(c) + m(c + 1) + 8) >> 4, out(2c + 2) = (m(c) + 3 m(c + 1) + 8) >> 4.
void MixedRow(const uint8_t* near_row, const uint8_t* far_row, uint8_t* out, int w) {
  const __m128i three = _mm_set1_epi16(3);
  const __m128i eight = _mm_set1_epi16(8);
  int c = 0;
  // m1 also reads source column c + 8, hence the need for 9 remaining samples. With w = 17 two
  // rounds fill out[1] to out[32]; with w = 16 only one runs and the scalar loop finishes.
  for (; c + 9 <= w; c += 8) {
    const __m128i m0 =
        _mm_add_epi16(_mm_mullo_epi16(Widen(near_row + c), three), Widen(far_row + c));
    const __m128i m1 =
        _mm_add_epi16(_mm_mullo_epi16(Widen(near_row + c + 1), three), Widen(far_row + c + 1));
    // Expanding 3 m0 + m1 gives the 9:3:3:1 weights of the scalar kernel. The largest sum, 4 *
    // 1020 + 8 = 4088, fits a 16-bit lane.
    const __m128i odd =
        _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(m0, three), m1), eight), 4);
    const __m128i even =
        _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(m1, three), m0), eight), 4);
    // Interleaving puts out(2c + 1) and out(2c + 2) next to each other, so one store writes 16
    // consecutive bytes starting at an odd offset.
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + 2 * c + 1),
        _mm_packus_epi16(_mm_unpacklo_epi16(odd, even), _mm_unpackhi_epi16(odd, even)));
  }
  for (; c + 1 < w; ++c) {
    const int m0 = 3 * near_row[c] + far_row[c], m1 = 3 * near_row[c + 1] + far_row[c + 1];
    out[2 * c + 1] = static_cast<uint8_t>((3 * m0 + m1 + 8) >> 4);
    out[2 * c + 2] = static_cast<uint8_t>((m0 + 3 * m1 + 8) >> 4);
  }
  // The loops cover only out[1] to out[2w - 2], so the outer columns are set here. For w == 1
  // these two lines write the whole row.
  out[0] = static_cast<uint8_t>((3 * near_row[0] + far_row[0] + 2) >> 2);
  out[2 * w - 1] = static_cast<uint8_t>((3 * near_row[w - 1] + far_row[w - 1] + 2) >> 2);
}

void NearestRow(const uint8_t* s, uint8_t* out, int w) {
  int c = 0;
  for (; c + 16 <= w; c += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + c));
    // Unpacking a vector with itself doubles every byte: s0 s0 s1 s1 and so on.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * c), _mm_unpacklo_epi8(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * c + 16), _mm_unpackhi_epi8(v, v));
  }
  for (; c < w; ++c) out[2 * c] = out[2 * c + 1] = s[c];
}

void Bilinear2x(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h) {
  NearestRow(src, dst, w);
  NearestRow(src + (h - 1) * ss, dst + (2 * h - 1) * ds, w);
  for (int r = 0; r + 1 < h; ++r) {
    const uint8_t* s0 = src + r * ss;
    // Swapping the near and far arguments between the two calls gives each target row its 3:1
    // weight toward the closer source row.
    MixedRow(s0, s0 + ss, dst + (2 * r + 1) * ds, w);
    MixedRow(s0 + ss, s0, dst + (2 * r + 2) * ds, w);
  }
}

}  // namespace

// Sets two slots and leaves the others alone, so the table must already hold the scalar functions.
void qrtInitChromaUpKernelsSse2(ns_vpp::qrtChromaUpKernels* k) {
  k->luma_down = LumaDown;
  k->bilinear2x = Bilinear2x;
}

}  // namespace ns_sse2
