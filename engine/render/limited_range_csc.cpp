/*
 * Converts limited-range YUV pictures to RGB in two passes: the samples are stretched to full
 * range in a private copy, which the codec library then converts. CscConvert splits the op into a
 * source layout and a target format, fills scratch_ through MapRows or StretchBytes, and hands the
 * planes to process_. The two I420 to packed 4:2:2 ops skip the stretch. An odd height goes
 * through out_ as well, since the library then writes one row more than the caller asked for. Both
 * buffers are members reused from call to call, so calls must not overlap.
 */
#include "engine/render/limited_range_csc.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Morvia {
namespace {

// The stretch of one byte: ((v - offset) * 128 + round) * mul >> 16, plus add, saturated. The
// constants give 255/219 about luma 16 and 255/224 about chroma 128, within 1 of exact rounding.
struct Stretch {
  // The values must keep the sum before the multiplication within 16 bits, because the SSE2 path
  // works in int16 lanes. The largest case is luma 255: (255 - 16) * 128 + 55 = 30647, below
  // 32767.
  int16_t offset, round, mul, add;
};
// Luma 16 gives 55 * 596 >> 16 = 0, and 235 gives (219 * 128 + 55) * 596 >> 16 = 255.
constexpr Stretch kLuma{16, 55, 596, 0};
// Chroma 128 stays 128. Chroma 240 reaches 128 + 128 = 256, which the clamp brings to 255.
constexpr Stretch kChroma{128, 56, 583, 128};

inline uint8_t StretchOne(uint8_t v, const Stretch& s) {
  // The shift rounds negative products down, as _mm_mulhi_epi16 does; luma 0 gives -19 here and is
  // clamped to 0.
  const int32_t a = (((int32_t(v) - s.offset) * 128 + s.round) * s.mul >> 16) + s.add;
  return uint8_t(std::clamp(a, 0, 255));
}

// Stretches n bytes, even ones by e and odd ones by o (packed 4:2:2 interleaves luma and chroma).
// SSE2 (every x86-64 has it) computes exactly what StretchOne does.
void StretchBytes(const uint8_t* a, uint8_t* b, int32_t n, const Stretch& e, const Stretch& o) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i off = _mm_setr_epi16(e.offset, o.offset, e.offset, o.offset, e.offset, o.offset,
                                     e.offset, o.offset);
  const __m128i rnd =
      _mm_setr_epi16(e.round, o.round, e.round, o.round, e.round, o.round, e.round, o.round);
  const __m128i mul = _mm_setr_epi16(e.mul, o.mul, e.mul, o.mul, e.mul, o.mul, e.mul, o.mul);
  const __m128i add = _mm_setr_epi16(e.add, o.add, e.add, o.add, e.add, o.add, e.add, o.add);
  const __m128i zero = _mm_setzero_si128();
  // The shift by 7 is the * 128 of StretchOne, and the high half of the 16 by 16 bit product is
  // its >> 16.
  auto half = [&](__m128i v) {
    v = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(v, off), 7), rnd);
    return _mm_add_epi16(_mm_mulhi_epi16(v, mul), add);
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    // Both halves start at an even byte (0 and 8), so the same alternating constants fit each of
    // them.
    const __m128i lo = half(_mm_unpacklo_epi8(v, zero)), hi = half(_mm_unpackhi_epi8(v, zero));
    // The pack with unsigned saturation does the work of the clamp to 0..255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), _mm_packus_epi16(lo, hi));
  }
#endif
  // i is a multiple of 16 here, so its parity still tells even bytes from odd ones.
  for (; i < n; ++i) b[i] = StretchOne(a[i], (i & 1) ? o : e);
}

// The order is part of the op encoding: CscConvert casts op % 5 to this type.
enum class Kind { kI444, kI420, kYuy2, kUyvy, kNv12 };

// The pitches are 64-bit so that r * sp cannot overflow, and a negative sp walks a bottom-up
// source.
void MapRows(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int32_t cols, int32_t rows,
             const Stretch& how) {
  for (int32_t r = 0; r < rows; ++r) StretchBytes(s + r * sp, d + r * dp, cols, how, how);
}

}  // namespace

uint8_t CLimitedRangeCsc::ExpandLuma(uint8_t y) { return StretchOne(y, kLuma); }
uint8_t CLimitedRangeCsc::ExpandChroma(uint8_t c) { return StretchOne(c, kChroma); }
void CLimitedRangeCsc::ExpandBytes(const uint8_t* in, uint8_t* out, int32_t n, bool even_luma,
                                   bool odd_luma) {
  StretchBytes(in, out, n, even_luma ? kLuma : kChroma, odd_luma ? kLuma : kChroma);
}

bool CLimitedRangeCsc::CscConvert(Op op, const CscSource& s, uint8_t* dst, int32_t dst_pitch,
                                  int32_t w, int32_t h, int32_t* fail) {
  // Failure is reported by the return value; fail is only ever set to 0.
  if (fail) *fail = 0;
  if (w <= 0 || h <= 0 || (w & 1)) return false;
  if (op == kI420ToYuy2 || op == kI420ToUyvy) {
    if (h & 1) return false;
    PlaneSet src, out;
    for (int i = 0; i < 3; ++i) src.plane[i] = const_cast<uint8_t*>(s.plane[i]);
    src.stride[0] = s.pitch[0];
    src.stride[1] = s.pitch[1];
    out.plane[0] = dst;
    out.stride[0] = dst_pitch;
    return process_.Convert(kVppI420, src, op == kI420ToYuy2 ? kVppYuy2 : kVppUyvy, out, w, h);
  }
  static constexpr uint32_t kTargets[4] = {kVppBgrx32, kVppBgr24, kVppRgb555, kVppRgb565};
  // Ops run in groups of five, one group per target and one member per source layout: 7 is group 1
  // (kVppBgr24) and kind 2 (kYuy2).
  const int group = op / 5;
  if (group > 3) return false;
  const uint32_t target = kTargets[group];
  const int bpp = group == 0 ? 4 : group == 1 ? 3 : 2;
  const Kind kind = Kind(op % 5);
  // Odd heights (packed 4:2:2 and 4:4:4 allow them) repeat the last row: the library converts
  // even sizes only.
  const int32_t eh = (h + 1) & ~1;
  if (kind == Kind::kI420 || kind == Kind::kNv12) {
    if (h & 1) return false;
  }
  const int64_t W = w, H = eh;
  PlaneSet src;
  uint32_t code = 0;
  switch (kind) {
    case Kind::kI444:
      // Size the buffer before taking pointers into it, since a resize may move it.
      scratch_.resize(size_t(3 * W * H));
      for (int p = 0; p < 3; ++p) {
        uint8_t* d = scratch_.data() + p * W * H;
        MapRows(s.plane[p], s.pitch[0], d, W, w, h, p == 0 ? kLuma : kChroma);
        // With h = 5, H is 6 and row 4 is copied to row 5.
        if (eh != h) std::memcpy(d + (H - 1) * W, d + (H - 2) * W, size_t(W));
        src.plane[p] = d;
      }
      src.stride[0] = w;
      code = kVppI444;
      break;
    case Kind::kI420:
      scratch_.resize(size_t(W * H * 3 / 2));
      src.plane[0] = scratch_.data();
      src.plane[1] = src.plane[0] + W * H;
      // Each chroma plane is W / 2 by H / 2, a quarter of the luma plane.
      src.plane[2] = src.plane[1] + W * H / 4;
      MapRows(s.plane[0], s.pitch[0], src.plane[0], W, w, h, kLuma);
      MapRows(s.plane[1], s.pitch[1], src.plane[1], W / 2, w / 2, h / 2, kChroma);
      MapRows(s.plane[2], s.pitch[1], src.plane[2], W / 2, w / 2, h / 2, kChroma);
      src.stride[0] = w;
      src.stride[1] = w / 2;
      code = kVppI420;
      break;
    case Kind::kYuy2:
    case Kind::kUyvy: {
      scratch_.resize(size_t(2 * W * H));
      // YUY2 has luma in the even bytes and UYVY in the odd ones, so the two constants swap
      // places.
      const bool luma_first = kind == Kind::kYuy2;
      for (int32_t r = 0; r < h; ++r) {
        StretchBytes(s.plane[0] + int64_t(r) * s.pitch[0], scratch_.data() + r * 2 * W, 2 * w,
                     luma_first ? kLuma : kChroma, luma_first ? kChroma : kLuma);
      }
      if (eh != h) {
        std::memcpy(scratch_.data() + (H - 1) * 2 * W, scratch_.data() + (H - 2) * 2 * W,
                    size_t(2 * W));
      }
      src.plane[0] = scratch_.data();
      src.stride[0] = 2 * w;
      code = kind == Kind::kYuy2 ? kVppYuy2 : kVppUyvy;
      break;
    }
    case Kind::kNv12:
      scratch_.resize(size_t(W * H * 3 / 2));
      src.plane[0] = scratch_.data();
      src.plane[1] = src.plane[0] + W * H;
      MapRows(s.plane[0], s.pitch[0], src.plane[0], W, w, h, kLuma);
      // The interleaved chroma row is as wide in bytes as a luma row, and both of its bytes take
      // the chroma stretch.
      MapRows(s.plane[1], s.pitch[1], src.plane[1], W, w, h / 2, kChroma);
      src.stride[0] = w;
      code = kVppNv12;
      break;
  }
  PlaneSet out;
  if (eh == h) {
    out.plane[0] = dst;
    out.stride[0] = dst_pitch;
    return process_.Convert(code, src, target, out, w, eh);
  }
  out_.resize(size_t(int64_t(bpp) * W * H));
  out.plane[0] = out_.data();
  out.stride[0] = bpp * w;
  // The caller's picture is untouched if this fails, as rows are copied out only afterwards.
  if (!process_.Convert(code, src, target, out, w, eh)) return false;
  // Copies h rows, not eh, which drops the repeated one.
  for (int32_t r = 0; r < h; ++r) {
    std::memcpy(dst + int64_t(r) * dst_pitch, out_.data() + int64_t(r) * bpp * W, size_t(bpp * W));
  }
  return true;
}

}  // namespace Morvia
