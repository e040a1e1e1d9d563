// Plain colour-conversion functions: the reference results of every table slot.
#include <cstddef>
#include <cstring>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/csc/qrt_csc_kernels.h"

namespace ns_vpp {

namespace {

// Needed where a rounded result can leave the byte range: full-range U of pure blue is ((128 * 255
// + 128) >> 8) + 128 = 256, which a plain cast would turn into 0.
inline uint8_t Clamp255(int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); }

// The row number is widened to ptrdiff_t before the multiply, so the offset of a large picture
// does not overflow int. A negative stride works too: p then points at the top visible row, which
// lies last in memory.
inline const uint8_t* Row(const uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(y) * stride;
}
inline uint8_t* Row(uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(y) * stride;
}

// Reads a 16-bit pixel low byte first, one byte at a time, so p may be odd and the result does not
// depend on the host's byte order. PutPixel stores its words in the same order.
inline uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Source decoding by format code: narrow fields are widened by a left shift only.
template <int F>
struct Rgb;
// Each specialisation supplies the pixel size kBytes and a Get that yields 8-bit-scale r, g, b, so
// the RgbTo templates need no branch on the format. A code without a specialisation does not
// compile.
template <>
struct Rgb<9> {
  static constexpr int kBytes = 3;
  static void Get(const uint8_t* p, int& r, int& g, int& b) { r = p[0], g = p[1], b = p[2]; }
};
template <>
struct Rgb<4> {
  static constexpr int kBytes = 3;
  static void Get(const uint8_t* p, int& r, int& g, int& b) { r = p[2], g = p[1], b = p[0]; }
};
template <>
struct Rgb<10> {
  static constexpr int kBytes = 4;
  static void Get(const uint8_t* p, int& r, int& g, int& b) { r = p[0], g = p[1], b = p[2]; }
};
template <>
struct Rgb<5> {
  static constexpr int kBytes = 4;
  static void Get(const uint8_t* p, int& r, int& g, int& b) { r = p[2], g = p[1], b = p[0]; }
};
// Byte 0 is the unused one here and in format 11; formats 5 and 10 skip byte 3 instead.
template <>
struct Rgb<6> {
  static constexpr int kBytes = 4;
  static void Get(const uint8_t* p, int& r, int& g, int& b) { r = p[1], g = p[2], b = p[3]; }
};
template <>
struct Rgb<11> {
  static constexpr int kBytes = 4;
  static void Get(const uint8_t* p, int& r, int& g, int& b) { r = p[3], g = p[2], b = p[1]; }
};
template <>
struct Rgb<7> {
  static constexpr int kBytes = 2;
  static void Get(const uint8_t* p, int& r, int& g, int& b) {
    const int w = Word(p);
    // The low bits are not filled by repetition, so full-scale fields give 248, 252, 248 rather
    // than 255. Such a white gets studio luma 231, not 235; a kernel that replicated bits would no
    // longer match.
    r = (w & 31) << 3, g = ((w >> 5) & 63) << 2, b = ((w >> 11) & 31) << 3;
  }
};
template <>
struct Rgb<8> {
  static constexpr int kBytes = 2;
  static void Get(const uint8_t* p, int& r, int& g, int& b) {
    const int w = Word(p);
    // Bit 15 is dropped by the mask. Green has five bits here, so it shifts by 3 where the 5-6-5
    // formats shift by 2.
    r = (w & 31) << 3, g = ((w >> 5) & 31) << 3, b = ((w >> 10) & 31) << 3;
  }
};
template <>
struct Rgb<1> {
  static constexpr int kBytes = 2;
  static void Get(const uint8_t* p, int& r, int& g, int& b) {
    const int w = Word(p);
    r = ((w >> 11) & 31) << 3, g = ((w >> 5) & 63) << 2, b = (w & 31) << 3;
  }
};
template <>
struct Rgb<2> {
  static constexpr int kBytes = 2;
  static void Get(const uint8_t* p, int& r, int& g, int& b) {
    const int w = Word(p);
    r = ((w >> 10) & 31) << 3, g = ((w >> 5) & 31) << 3, b = (w & 31) << 3;
  }
};
template <>
struct Rgb<3> {
  static constexpr int kBytes = 2;
  static void Get(const uint8_t* p, int& r, int& g, int& b) {
    const int w = Word(p);
    // Bits 12 to 15 are ignored, and the largest field value, 15, becomes 240.
    r = ((w >> 8) & 15) << 4, g = ((w >> 4) & 15) << 4, b = (w & 15) << 4;
  }
};
template <>
struct Rgb<12> {
  static constexpr int kBytes = 2;
  static void Get(const uint8_t* p, int& r, int& g, int& b) {
    const int w = Word(p);
    r = (w & 15) << 4, g = ((w >> 4) & 15) << 4, b = ((w >> 8) & 15) << 4;
  }
};

// The weights add up to 256 for full range and 220 for studio range. White therefore gives (256 *
// 255 + 128) >> 8 = 255, or ((220 * 255 + 128) >> 8) + 16 = 235, and black gives 0 or 16, so
// neither cast can wrap and no clamp is needed.
inline uint8_t LumaOf(bool full, int r, int g, int b) {
  return full ? static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8)
              : static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Works on 2 x 2 blocks: four pixels each get their own luma while their r, g, b are summed for
// one shared U and V. Width and height must be even, since a last odd row or column belongs to no
// block.
template <int F, bool Full>
void RgbToI420(const uint8_t* src, int ss, uint8_t* y, uint8_t* u, uint8_t* v, int w, int h, int ys,
               int cs) {
  constexpr int n = Rgb<F>::kBytes;
  for (int j = 0; j < h / 2; ++j) {
    const uint8_t* s0 = Row(src, ss, 2 * j);
    const uint8_t* s1 = Row(src, ss, 2 * j + 1);
    uint8_t* y0 = Row(y, ys, 2 * j);
    uint8_t* y1 = Row(y, ys, 2 * j + 1);
    uint8_t* ur = Row(u, cs, j);
    uint8_t* vr = Row(v, cs, j);
    for (int i = 0; i < w / 2; ++i) {
      int rs = 0, gs = 0, bs = 0;
      const uint8_t* px[4] = {s0 + 2 * i * n, s0 + (2 * i + 1) * n, s1 + 2 * i * n,
                              s1 + (2 * i + 1) * n};
      uint8_t* py[4] = {y0 + 2 * i, y0 + 2 * i + 1, y1 + 2 * i, y1 + 2 * i + 1};
      for (int k = 0; k < 4; ++k) {
        int r, g, b;
        Rgb<F>::Get(px[k], r, g, b);
        *py[k] = LumaOf(Full, r, g, b);
        rs += r, gs += g, bs += b;
      }
      // The sums hold four pixels, so the shift is 10 instead of 8 and 512 is its half: averaging
      // and scaling are rounded once, together. Averaging first and rounding twice could differ by
      // one from this result. The weights in each formula cancel, so any grey gives exactly 128.
      if (Full) {
        ur[i] = Clamp255(((128 * bs - 85 * gs - 43 * rs + 512) >> 10) + 128);
        vr[i] = Clamp255(((128 * rs - 107 * gs - 21 * bs + 512) >> 10) + 128);
      } else {
        // No clamp is needed in studio range: the extremes are 112 * 1020 and -112 * 1020, which
        // come out as 240 and 16. This counts on >> of a negative sum rounding down.
        ur[i] = static_cast<uint8_t>(((112 * bs - 74 * gs - 38 * rs + 512) >> 10) + 128);
        vr[i] = static_cast<uint8_t>(((112 * rs - 94 * gs - 18 * bs + 512) >> 10) + 128);
      }
    }
  }
}

// Same formulas as RgbToI420 with one pixel per chroma sample, hence the shift of 8 and rounding
// term of 128. The cs stride still serves both u and v.
template <int F, bool Full>
void RgbToI444(const uint8_t* src, int ss, uint8_t* y, uint8_t* u, uint8_t* v, int w, int h, int ys,
               int cs) {
  constexpr int n = Rgb<F>::kBytes;
  for (int j = 0; j < h; ++j) {
    const uint8_t* s = Row(src, ss, j);
    uint8_t* yr = Row(y, ys, j);
    uint8_t* ur = Row(u, cs, j);
    uint8_t* vr = Row(v, cs, j);
    for (int i = 0; i < w; ++i) {
      int r, g, b;
      Rgb<F>::Get(s + i * n, r, g, b);
      yr[i] = LumaOf(Full, r, g, b);
      if (Full) {
        ur[i] = Clamp255(((128 * b - 85 * g - 43 * r + 128) >> 8) + 128);
        vr[i] = Clamp255(((128 * r - 107 * g - 21 * b + 128) >> 8) + 128);
      } else {
        ur[i] = static_cast<uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
        vr[i] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
}

// Byte positions of Y0, U, Y1, V in a packed 4:2:2 pair.
template <int Y0, int U, int Y1, int V>
void PackedToI420(const uint8_t* src, int ss, uint8_t* y, uint8_t* u, uint8_t* v, int w, int h,
                  int ys, int cs) {
  // Luma bytes are copied unchanged. Chroma already has half width, so only the two rows of a pair
  // are averaged.
  for (int j = 0; j < h / 2; ++j) {
    const uint8_t* s0 = Row(src, ss, 2 * j);
    const uint8_t* s1 = Row(src, ss, 2 * j + 1);
    uint8_t* y0 = Row(y, ys, 2 * j);
    uint8_t* y1 = Row(y, ys, 2 * j + 1);
    for (int i = 0; i < w / 2; ++i) {
      y0[2 * i] = s0[4 * i + Y0], y0[2 * i + 1] = s0[4 * i + Y1];
      y1[2 * i] = s1[4 * i + Y0], y1[2 * i + 1] = s1[4 * i + Y1];
      // Halves round up: 10 and 13 give (10 + 13 + 1) >> 1 = 12.
      Row(u, cs, j)[i] = static_cast<uint8_t>((s0[4 * i + U] + s1[4 * i + U] + 1) >> 1);
      Row(v, cs, j)[i] = static_cast<uint8_t>((s0[4 * i + V] + s1[4 * i + V] + 1) >> 1);
    }
  }
}

template <int Y0, int U, int Y1, int V>
void I420ToPacked(uint8_t* dst, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w,
                  int h, int ys, int cs) {
  for (int j = 0; j < h; ++j) {
    uint8_t* d = Row(dst, ds, j);
    const uint8_t* yr = Row(y, ys, j);
    // Both rows of a pair repeat the same chroma row. PackedToI420 with the same byte positions
    // then averages two equal values, (2a + 1) >> 1 = a, so going to packed and back restores the
    // planes exactly.
    const uint8_t* ur = Row(u, cs, j / 2);
    const uint8_t* vr = Row(v, cs, j / 2);
    for (int i = 0; i < w / 2; ++i) {
      d[4 * i + Y0] = yr[2 * i];
      d[4 * i + U] = ur[i];
      d[4 * i + Y1] = yr[2 * i + 1];
      d[4 * i + V] = vr[i];
    }
  }
}

// Knows nothing of U and V order: the caller chooses it by pointing at byte 0 or byte 1 of the
// interleaved rows. Strides go by pairs, abs for a and b, cds for c and d, whichever side is
// interleaved.
void InterleaveChroma(uint8_t* a, uint8_t* b, const uint8_t* c, const uint8_t* d, int cw, int ch,
                      int abs, int cds, int dir) {
  for (int j = 0; j < ch; ++j) {
    uint8_t* ar = Row(a, abs, j);
    uint8_t* br = Row(b, abs, j);
    const uint8_t* cr = Row(c, cds, j);
    const uint8_t* dr = Row(d, cds, j);
    for (int i = 0; i < cw; ++i) {
      if (dir == 0) {
        ar[i] = cr[2 * i];
        br[i] = dr[2 * i];
      } else {
        // Merging writes every second byte from each target pointer, so a and b must start one
        // byte apart to fill the row between them without overwriting each other.
        ar[2 * i] = cr[i];
        br[2 * i] = dr[i];
      }
    }
  }
}

// Here w and h are the size of the target, so 2w x 2h source samples are read. The mean rounds
// halves up: 1, 2, 2, 2 gives (7 + 2) >> 2 = 2.
void Chroma444To420(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  for (int j = 0; j < h; ++j) {
    const uint8_t* s0 = Row(src, ss, 2 * j);
    const uint8_t* s1 = Row(src, ss, 2 * j + 1);
    uint8_t* d = Row(dst, ds, j);
    for (int i = 0; i < w; ++i)
      d[i] = static_cast<uint8_t>((s0[2 * i] + s0[2 * i + 1] + s1[2 * i] + s1[2 * i + 1] + 2) >> 2);
  }
}

// Packed pixels of n bytes to planes taking bytes b0, b1, b2.
template <int N, int B0, int B1, int B2>
void ToPlanar(uint8_t* p0, uint8_t* p1, uint8_t* p2, int ps, const uint8_t* src, int ss, int w,
              int h) {
  for (int j = 0; j < h; ++j) {
    const uint8_t* s = Row(src, ss, j);
    uint8_t* r0 = Row(p0, ps, j);
    uint8_t* r1 = Row(p1, ps, j);
    uint8_t* r2 = Row(p2, ps, j);
    for (int i = 0; i < w; ++i) {
      // The byte positions fix the plane order: <3, 2, 1, 0> puts byte 2 of each pixel in the
      // first plane. With N = 4 and positions 0, 1, 2, byte 3 is skipped.
      r0[i] = s[N * i + B0];
      r1[i] = s[N * i + B1];
      r2[i] = s[N * i + B2];
    }
  }
}

void PlanarToRgbx(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int ps, uint8_t* dst,
                  int ds, int w, int h) {
  for (int j = 0; j < h; ++j) {
    uint8_t* d = Row(dst, ds, j);
    for (int i = 0; i < w; ++i) {
      d[4 * i] = Row(p0, ps, j)[i];
      d[4 * i + 1] = Row(p1, ps, j)[i];
      d[4 * i + 2] = Row(p2, ps, j)[i];
      // The fourth byte is 255 here, unlike the spare byte of PutPixel's 4-byte formats, which is
      // 0.
      d[4 * i + 3] = 255;
    }
  }
}

template <int Rule>
inline void YuvToRgbPixel(int y, int u, int v, int* r, int* g, int* b) {
  // Being constexpr, the rule is fixed for each instantiation, and a Rule outside the table fails
  // to compile.
  constexpr qrtCscRule c = kQrtCscRules[Rule];
  u -= 128;
  v -= 128;
  // Studio luma maps 16 to 0 and 235 to (28087 * 596) >> 16 = 255. Values outside that range are
  // kept, Y 0 giving -19 and Y 255 giving 278; clamping waits until chroma is added, so an early
  // clamp would change results. Blue's factor is split into whole bw and bf / 128: bw 2 and bf 2
  // act as 258 / 128.
  const int l = c.studio ? ((128 * (y - 16) + kQrtStudioLumaRound) * kQrtStudioLumaMul) >> 16 : y;
  *r = Clamp255(l + ((c.rv * v + 64) >> 7));
  *g = Clamp255(l + ((c.gu * u + c.gv * v + 64) >> 7));
  *b = Clamp255(l + c.bw * u + ((c.bf * u + 64) >> 7));
}

// Writes one pixel of a packed RGB format; X bytes and unused bits are 0.
inline void PutPixel(uint8_t* d, int format, int x, int r, int g, int b) {
  // Low byte first, as Word reads it: pure red in format 1 is 31 << 11 = 0xF800, stored as 0, 248.
  auto put16 = [&](int word) {
    d[2 * x] = static_cast<uint8_t>(word);
    d[2 * x + 1] = static_cast<uint8_t>(word >> 8);
  };
  // Narrow fields are cut by a right shift without rounding or dither. Rgb<F>::Get shifts them
  // back, so 255 in five bits returns as 248. The index x counts pixels, and each case scales it
  // by its own pixel size.
  switch (format) {
    case 1:
      put16(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
      break;
    case 2:
      put16(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
      break;
    case 3:
      put16(((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4));
      break;
    case 7:
      put16(((b >> 3) << 11) | ((g >> 2) << 5) | (r >> 3));
      break;
    case 8:
      put16(((b >> 3) << 10) | ((g >> 3) << 5) | (r >> 3));
      break;
    case 12:
      put16(((b >> 4) << 8) | ((g >> 4) << 4) | (r >> 4));
      break;
    case 4:
      d[3 * x] = static_cast<uint8_t>(b), d[3 * x + 1] = static_cast<uint8_t>(g),
            d[3 * x + 2] = static_cast<uint8_t>(r);
      break;
    case 9:
      d[3 * x] = static_cast<uint8_t>(r), d[3 * x + 1] = static_cast<uint8_t>(g),
            d[3 * x + 2] = static_cast<uint8_t>(b);
      break;
    case 5:
      d[4 * x] = static_cast<uint8_t>(b), d[4 * x + 1] = static_cast<uint8_t>(g),
            d[4 * x + 2] = static_cast<uint8_t>(r), d[4 * x + 3] = 0;
      break;
    case 10:
      d[4 * x] = static_cast<uint8_t>(r), d[4 * x + 1] = static_cast<uint8_t>(g),
            d[4 * x + 2] = static_cast<uint8_t>(b), d[4 * x + 3] = 0;
      break;
    case 6:
      d[4 * x] = 0, d[4 * x + 1] = static_cast<uint8_t>(r), d[4 * x + 2] = static_cast<uint8_t>(g),
            d[4 * x + 3] = static_cast<uint8_t>(b);
      break;
    case 11:
      d[4 * x] = 0, d[4 * x + 1] = static_cast<uint8_t>(b), d[4 * x + 2] = static_cast<uint8_t>(g),
            d[4 * x + 3] = static_cast<uint8_t>(r);
      break;
    // An unknown code leaves the target untouched; qrtCscYuv444ToRgb rejects such codes before it
    // gets here.
    default:
      break;
  }
}

// One row of upsampled chroma: nearest (interp false) from row n, or 3:1 between rows n and f;
// the last eight samples are always nearest (the whole row when narrower than 8).
void UpsampleRow(const uint8_t* n, const uint8_t* f, bool interp, uint8_t* out, int w) {
  const int cw = w / 2;
  // The far row f is read only in this branch, so callers may pass null when interp is false. The
  // width must be even.
  if (interp && w >= 8) {
    // Vertical step, kept unrounded at four times scale. The horizontal 3:1 step brings the scale
    // to 16, so each output has weights 9, 3, 3, 1 and is rounded once by + 8 and >> 4.
    auto s = [&](int k) { return 3 * n[k] + f[k]; };
    out[0] = static_cast<uint8_t>((4 * s(0) + 8) >> 4);
    // Each pass fills the two outputs between samples k and k + 1. With near 0, 160 and far 80,
    // 240, s is 80 and 720, so out[1] = (240 + 720 + 8) >> 4 = 60 and out[2] = (2160 + 80 + 8) >>
    // 4 = 140.
    for (int k = 0; k + 1 < cw; ++k) {
      out[2 * k + 1] = static_cast<uint8_t>((3 * s(k) + s(k + 1) + 8) >> 4);
      out[2 * k + 2] = static_cast<uint8_t>((3 * s(k + 1) + s(k) + 8) >> 4);
    }
    // Must follow the loop: it replaces interpolated values there and also supplies out[w - 1],
    // which the loop does not reach. At w = 8 it replaces the whole row.
    for (int x = w - 8; x < w; ++x) out[x] = n[x / 2];
  } else {
    for (int x = 0; x < w; ++x) out[x] = n[x / 2];
  }
}

// Chroma rows for output row i: near row and far row, and whether to interpolate, given the
// rows [first, last_interp] that interpolate.
inline void ChromaRows(int i, int last_interp, int* n, int* f, bool* interp) {
  *n = i / 2;
  *interp = i >= 1 && i <= last_interp;
  *f = (i & 1) ? *n + 1 : *n - 1;
}

// For each picture row, expands U and V to full width in scratch rows, then converts and stores
// pixel by pixel. Chroma is never upsampled for the whole picture at once.
template <int F, int Rule>
void I420ToRgbKernel(uint8_t* dst, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                     int w, int h, int ys, int cs) {
  std::vector<uint8_t> ur(static_cast<size_t>(w)), vr(static_cast<size_t>(w));
  for (int i = 0; i < h; ++i) {
    int n, f;
    bool interp;
    // Odd rows lean on the next chroma row, even rows on the previous one. Rows 0 and h - 1 would
    // need chroma rows -1 and h / 2, so they stay nearest. With h = 4, row 1 blends chroma rows 0
    // and 1, and row 2 blends 1 and 0.
    ChromaRows(i, h - 2, &n, &f, &interp);
    // The far address is formed only when interpolating, because otherwise f may lie outside the
    // plane.
    UpsampleRow(Row(u, cs, n), interp ? Row(u, cs, f) : nullptr, interp, ur.data(), w);
    UpsampleRow(Row(v, cs, n), interp ? Row(v, cs, f) : nullptr, interp, vr.data(), w);
    const uint8_t* yr = Row(y, ys, i);
    uint8_t* d = Row(dst, ds, i);
    for (int x = 0; x < w; ++x) {
      int r, g, b;
      YuvToRgbPixel<Rule>(yr[x], ur[x], vr[x], &r, &g, &b);
      PutPixel(d, F, x, r, g, b);
    }
  }
}

// The order must stay that of kQrtCscDirectRgbFormats, since callers find a format by its
// position.
template <int Rule>
void FillI420ToRgb(qrtCscFromI420Fn* t) {
  t[0] = I420ToRgbKernel<9, Rule>;
  t[1] = I420ToRgbKernel<4, Rule>;
  t[2] = I420ToRgbKernel<10, Rule>;
  t[3] = I420ToRgbKernel<5, Rule>;
  t[4] = I420ToRgbKernel<6, Rule>;
  t[5] = I420ToRgbKernel<11, Rule>;
}

}  // namespace

void qrtUpsampleChroma420To444(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  for (int i = 0; i < h; ++i) {
    int n, f;
    bool interp;
    // Interpolation stops at row h - 4, two rows earlier than in I420ToRgbKernel, so the two paths
    // differ in rows h - 3 and h - 2. With h = 4 no row is interpolated.
    ChromaRows(i, h - 4, &n, &f, &interp);
    UpsampleRow(Row(src, ss, n), interp ? Row(src, ss, f) : nullptr, interp, Row(dst, ds, i), w);
  }
}

bool qrtCscYuv444ToRgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int ys, int cs,
                       uint8_t* dst, int ds, int w, int h, int format, int rule) {
  // A rule outside 0 to 3 is refused as well, before anything is written.
  if (format < 1 || format > 12 || rule < 0 || rule > 3) return false;
  // Turns the run-time rule into one of the compile-time instances, so the entries must stand in
  // rule order.
  constexpr void (*kPixel[4])(int, int, int, int*, int*, int*) = {
      YuvToRgbPixel<0>, YuvToRgbPixel<1>, YuvToRgbPixel<2>, YuvToRgbPixel<3>};
  const auto pixel = kPixel[rule];
  for (int j = 0; j < h; ++j) {
    const uint8_t* yr = Row(y, ys, j);
    const uint8_t* ur = Row(u, cs, j);
    const uint8_t* vr = Row(v, cs, j);
    uint8_t* d = Row(dst, ds, j);
    for (int x = 0; x < w; ++x) {
      int r, g, b;
      pixel(yr[x], ur[x], vr[x], &r, &g, &b);
      PutPixel(d, format, x, r, g, b);
    }
  }
  return true;
}

const qrtCscKernels& qrtCscPlainKernels() {
  // Built on the first call, with concurrent callers waiting for it, and constant afterwards, so
  // the returned reference stays valid. Feature mask 0 keeps the vector initialisers out.
  static const qrtCscKernels k = [] {
    qrtCscKernels t;
    qrtInitCscKernels(&t, 0);
    return t;
  }();
  return k;
}

const qrtCscKernels& qrtCscSse2Kernels() {
  // No CPU check is made here. The initialiser run inside must not call this function again, as
  // re-entering a static's initialisation is undefined.
  static const qrtCscKernels k = [] {
    qrtCscKernels t;
    qrtInitCscKernels(&t, ns_util::kQrtCpuSse2);
    return t;
  }();
  return k;
}

// Assigns every slot itself, so k may come in uninitialised.
void qrtInitCscKernels(qrtCscKernels* k, uint32_t features) {
  // The index is twice the format's position in kQrtCscI420Formats, plus 1 for full range: entry 5
  // is format 10, full.
  const qrtCscToYuvFn i420[24] = {
      RgbToI420<9, false>,  RgbToI420<9, true>,  RgbToI420<4, false>,  RgbToI420<4, true>,
      RgbToI420<10, false>, RgbToI420<10, true>, RgbToI420<5, false>,  RgbToI420<5, true>,
      RgbToI420<6, false>,  RgbToI420<6, true>,  RgbToI420<11, false>, RgbToI420<11, true>,
      RgbToI420<7, false>,  RgbToI420<7, true>,  RgbToI420<8, false>,  RgbToI420<8, true>,
      RgbToI420<1, false>,  RgbToI420<1, true>,  RgbToI420<2, false>,  RgbToI420<2, true>,
      RgbToI420<3, false>,  RgbToI420<3, true>,  RgbToI420<12, false>, RgbToI420<12, true>,
  };
  const qrtCscToYuvFn i444[8] = {RgbToI444<10, false>, RgbToI444<10, true>, RgbToI444<5, false>,
                                 RgbToI444<5, true>,   RgbToI444<6, false>, RgbToI444<6, true>,
                                 RgbToI444<11, false>, RgbToI444<11, true>};
  for (int i = 0; i < 24; ++i) k->rgb_to_i420[i] = i420[i];
  for (int i = 0; i < 8; ++i) k->rgb_to_i444[i] = i444[i];
  k->packed_to_i420[0] = PackedToI420<0, 1, 2, 3>;
  k->packed_to_i420[1] = PackedToI420<0, 3, 2, 1>;
  k->packed_to_i420[2] = PackedToI420<1, 0, 3, 2>;
  k->i420_to_packed[0] = I420ToPacked<0, 1, 2, 3>;
  k->i420_to_packed[1] = I420ToPacked<0, 3, 2, 1>;
  k->i420_to_packed[2] = I420ToPacked<1, 0, 3, 2>;
  // One function serves all four slots, because direction is an argument and UV or VU order lies
  // in the pointers.
  for (auto& c : k->chroma) c = InterleaveChroma;
  k->chroma_444_to_420 = Chroma444To420;
  k->bgr24_to_planar = ToPlanar<3, 2, 1, 0>;
  k->rgb24_to_planar = ToPlanar<3, 0, 1, 2>;
  k->planar_to_rgbx = PlanarToRgbx;
  k->quad_to_planar = ToPlanar<4, 0, 1, 2>;
  // The same constant selects the coefficients and the table row; they must agree, or a rule would
  // convert with another's matrix.
  FillI420ToRgb<kQrtCscFull601>(k->i420_to_rgb[kQrtCscFull601]);
  FillI420ToRgb<kQrtCscStudio601>(k->i420_to_rgb[kQrtCscStudio601]);
  FillI420ToRgb<kQrtCscFull709>(k->i420_to_rgb[kQrtCscFull709]);
  FillI420ToRgb<kQrtCscStudio709>(k->i420_to_rgb[kQrtCscStudio709]);
  // Vector kernels come after the plain ones and AVX2 after SSE2, so where several set a slot the
  // last one stands. Each bit is tested alone: a mask with only AVX2 does not install the SSE2
  // kernels first.
  if (features & ns_util::kQrtCpuSse2) qrtInitCscKernelsSse2(k);
  if (features & ns_util::kQrtCpuAvx2) qrtInitCscKernelsAvx2(k);
}

}  // namespace ns_vpp
