/*
 * Predicts 4x4, 8x8, 16x16 and chroma blocks from the samples above and to the left of them in
 * scalar code, and fills a table of kernel pointers that SIMD versions then override where the
 * feature bits allow. An 8x8 block takes two calls: a Ref8x8 kernel filters the neighbours into a
 * byte buffer, then a Pred8x8 kernel expecting the same layout reads it. Directional modes unpack
 * their edges into int arrays and share qrtIntraDirectional_c. Plane modes first need base, b and
 * c from one of the two qrtIntraPlaneParams functions. The kernels keep no state between calls.
 */
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/h264/qrt_intra_kernels.h"

namespace ns_avc {
namespace {

inline uint8_t IntraClip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The value is narrowed without clipping, so v must already lie in 0..255; the callers pass single
// samples, rounded means or 128.
void Fill(uint8_t* dst, int stride, int w, int h, int v) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) dst[y * stride + x] = static_cast<uint8_t>(v);
}

// Neighbours of a 4x4 block as ints: top[-1] and left[-1] hold the top-left sample.
struct Edge4 {
  int top_buf[9], left_buf[5];
  // Both pointers refer to this object's own arrays, so a copied Edge4 would go on reading the
  // samples of its source.
  int* top = top_buf + 1;
  int* left = left_buf + 1;
  Edge4(const uint8_t* l, int ls, const uint8_t* t, const uint8_t* tl) {
    // Reads no more than four samples of the row above and repeats t[3] into top[4..7], so modes
    // that look up and to the right have input without a top-right block. A null side becomes
    // zeros, so it suits only modes that do not index that side.
    for (int i = 0; i < 8; ++i) top[i] = t ? t[i < 4 ? i : 3] : 0;
    for (int i = 0; i < 4; ++i) left[i] = l ? l[i * ls] : 0;
    top[-1] = left[-1] = tl ? *tl : 0;
  }
};

// Each sample is a linear function of its position in 1/32 units. base already holds the rounding
// term and the value at (0, 0): base 3216, b 32, c 0 gives 100 at x = 0 and 101 at x = 1. Steep
// gradients run outside 0..255, hence the clip.
void Plane(uint8_t* dst, int stride, int n, int32_t base, int32_t b, int32_t c) {
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) dst[y * stride + x] = IntraClip1((base + b * x + c * y) >> 5);
}

int SumTop(const uint8_t* top, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += top[i];
  return s;
}

// ls is the distance between vertically adjacent samples, so the column can be summed in place
// inside a picture.
int SumLeft(const uint8_t* left, int ls, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += left[i * ls];
  return s;
}

// Filtered 8x8 neighbours of the bits set in avail (the rest stay 128): top[-1] and left[-1]
// hold the filtered top-left sample.
struct Edge8 {
  int top_buf[17], left_buf[9];
  int* top = top_buf + 1;
  int* left = left_buf + 1;
  Edge8(uint8_t avail, const uint8_t* l, int ls, const uint8_t* t, const uint8_t* tl) {
    // These defaults survive for every side whose bit is clear, so later stages can read a full
    // edge without testing avail again.
    for (int& v : top_buf) v = 128;
    for (int& v : left_buf) v = 128;
    // The avail bits are 0x01 for the row above, 0x02 for the left column, 0x10 for the top-left
    // sample and 0x20 for the top-right eight. A pointer is not read when its bit is clear.
    const bool has_top = avail & 0x01, has_left = avail & 0x02, has_tl = avail & 0x10;
    int p[16];
    if (has_top) {
      // Without the top-right block t[8..15] is not touched and t[7] stands in for it, so
      // top[8..15] all come out equal to t[7] after filtering.
      for (int i = 0; i < 16; ++i) p[i] = (i < 8 || (avail & 0x20)) ? t[i] : t[7];
      // A missing corner is replaced by p[0] itself, which turns the 1:2:1 filter into 3:1. With
      // p[0] = 100 and p[1] = 104 the result is (300 + 104 + 2) >> 2 = 101.
      top[0] = has_tl ? (*tl + 2 * p[0] + p[1] + 2) >> 2 : (3 * p[0] + p[1] + 2) >> 2;
      for (int x = 1; x < 15; ++x) top[x] = (p[x - 1] + 2 * p[x] + p[x + 1] + 2) >> 2;
      top[15] = (p[14] + 3 * p[15] + 2) >> 2;
    }
    // q keeps the unfiltered column, because each output needs the original samples on both sides
    // of it.
    if (has_left) {
      int q[8];
      for (int i = 0; i < 8; ++i) q[i] = l[i * ls];
      left[0] = has_tl ? (*tl + 2 * q[0] + q[1] + 2) >> 2 : (3 * q[0] + q[1] + 2) >> 2;
      for (int y = 1; y < 7; ++y) left[y] = (q[y - 1] + 2 * q[y] + q[y + 1] + 2) >> 2;
      // There is no sample below the eighth, so the last one is counted three times.
      left[7] = (q[6] + 3 * q[7] + 2) >> 2;
    }
    // The corner is filtered with whichever of its two neighbours exist, from the raw samples t[0]
    // and l[0] rather than the filtered ones; with neither it is passed on unchanged.
    if (has_tl) {
      int v = *tl;
      if (has_top && has_left)
        v = (t[0] + 2 * *tl + l[0] + 2) >> 2;
      else if (has_top)
        v = (3 * *tl + t[0] + 2) >> 2;
      else if (has_left)
        v = (3 * *tl + l[0] + 2) >> 2;
      top[-1] = left[-1] = v;
    }
  }
};

// The 8x8 neighbours back from a reference buffer of the given layout.
enum Layout { kTop, kLeft, kTop16, kLeftTop, kAll };
// Undoes the byte layouts written by the Ref8x8 kernels, so the directional code can index both
// edges from the corner. Entries a layout does not carry stay zero, so layout and mode must match.
struct Buf8 {
  int top_buf[17] = {}, left_buf[9] = {};
  int* top = top_buf + 1;
  int* left = left_buf + 1;
  Buf8(const uint8_t* b, Layout layout) {
    switch (layout) {
      case kTop:
        for (int i = 0; i < 8; ++i) top[i] = b[i];
        break;
      case kLeft:
        for (int i = 0; i < 8; ++i) left[i] = b[i];
        break;
      case kTop16:
        for (int i = 0; i < 16; ++i) top[i] = b[i];
        break;
      case kLeftTop:
        // The left column is stored bottom to top in the combined layouts, so b[7] is the sample
        // beside row 0.
        for (int i = 0; i < 8; ++i) left[i] = b[7 - i], top[i] = b[8 + i];
        break;
      case kAll:
        // The 17 bytes form one continuous edge: up the left column, through the corner at b[8],
        // then along the row above.
        for (int i = 0; i < 8; ++i) left[i] = b[7 - i], top[i] = b[9 + i];
        top[-1] = left[-1] = b[8];
        break;
    }
  }
};

void Predict8(uint8_t* dst, int stride, const uint8_t* buf, Layout layout, int mode);

}  // namespace

// Reference form of the directional modes for n = 4 or 8. top must be readable from -1 to 2n - 1
// and left from -1 to n - 1, though each mode uses just part of that. Modes 4, 5 and 6 reach index
// -1, the corner, which both arrays must hold with the same value.
void qrtIntraDirectional_c(uint8_t* dst, int stride, int n, int mode, const int* top,
                           const int* left) {
  auto T = [&](int x) { return top[x]; };
  auto L = [&](int y) { return left[y]; };
  // Position x + 2y at which mode 8 runs out of left samples: 5 for n = 4 and 13 for n = 8.
  const int hu_last = 2 * n - 3;
  for (int y = 0; y < n; ++y) {
    uint8_t* row = dst + y * stride;
    for (int x = 0; x < n; ++x) {
      int v = 0;
      switch (mode) {
        case 0:
          v = T(x);
          break;
        case 1:
          v = L(y);
          break;
        case 3:
          // The bottom-right sample would need T(2n), one past the edge, so the last sample is
          // weighted three times instead.
          v = (x == n - 1 && y == n - 1) ? (T(2 * n - 2) + 3 * T(2 * n - 1) + 2) >> 2
                                         : (T(x + y) + 2 * T(x + y + 1) + T(x + y + 2) + 2) >> 2;
          break;
        case 4:
          // Samples on one down-right diagonal share a value. Above the main diagonal it comes
          // from the row, below it from the column, and on it from the filter centred on the
          // corner.
          if (x > y)
            v = (T(x - y - 2) + 2 * T(x - y - 1) + T(x - y) + 2) >> 2;
          else if (x < y)
            v = (L(y - x - 2) + 2 * L(y - x - 1) + L(y - x) + 2) >> 2;
          else
            v = (T(0) + 2 * T(-1) + L(0) + 2) >> 2;
          break;
        case 5: {
          // z tells where the steep line through (x, y) meets the edge: even and non-negative
          // lands between two top samples, odd and positive on a filtered one, -1 on the corner,
          // and lower values on the left column. For x = 0, y = 3, z is -3 and the filter reads
          // L(2), L(1), L(0).
          const int z = 2 * x - y;
          const int k = x - (y >> 1);
          if (z >= 0 && !(z & 1))
            v = (T(k - 1) + T(k) + 1) >> 1;
          else if (z > 0)
            v = (T(k - 2) + 2 * T(k - 1) + T(k) + 2) >> 2;
          else if (z == -1)
            v = (L(0) + 2 * L(-1) + T(0) + 2) >> 2;
          else
            v = (L(y - 2 * x - 1) + 2 * L(y - 2 * x - 2) + L(y - 2 * x - 3) + 2) >> 2;
          break;
        }
        case 6: {
          // Mirror image of mode 5 with rows and columns swapped, so the averages now run along
          // the left column and z below -1 falls on the row above.
          const int z = 2 * y - x;
          const int k = y - (x >> 1);
          if (z >= 0 && !(z & 1))
            v = (L(k - 1) + L(k) + 1) >> 1;
          else if (z > 0)
            v = (L(k - 2) + 2 * L(k - 1) + L(k) + 2) >> 2;
          else if (z == -1)
            v = (L(0) + 2 * L(-1) + T(0) + 2) >> 2;
          else
            v = (T(x - 2 * y - 1) + 2 * T(x - 2 * y - 2) + T(x - 2 * y - 3) + 2) >> 2;
          break;
        }
        case 7: {
          // Two rows move the source by one sample; even rows average two neighbours and odd rows
          // filter three. For n = 8 the last sample has k = 10 and reads up to T(12).
          const int k = x + (y >> 1);
          v = (y & 1) ? (T(k) + 2 * T(k + 1) + T(k + 2) + 2) >> 2 : (T(k) + T(k + 1) + 1) >> 1;
          break;
        }
        case 8: {
          // Beyond hu_last the column has no more samples, so the rest of the block is flat at L(n
          // - 1). At hu_last the missing sample is replaced by the last one, giving 1:3 weights.
          const int z = x + 2 * y;
          const int k = y + (x >> 1);
          if (z > hu_last)
            v = L(n - 1);
          else if (z == hu_last)
            v = (L(n - 2) + 3 * L(n - 1) + 2) >> 2;
          else if (z & 1)
            v = (L(k) + 2 * L(k + 1) + L(k + 2) + 2) >> 2;
          else
            v = (L(k) + L(k + 1) + 1) >> 1;
          break;
        }
        // Any other mode number, 2 included, writes zeros; mean prediction has its own kernels.
        default:
          break;
      }
      row[x] = static_cast<uint8_t>(v);
    }
  }
}

namespace {
// The layout decides which edges are filled, so it must supply every sample that mode reads: kAll
// for 4, 5 and 6, kTop16 for 3 and 7, kLeft for 1 and 8.
void Predict8(uint8_t* dst, int stride, const uint8_t* buf, Layout layout, int mode) {
  const Buf8 b(buf, layout);
  qrtIntraDirectional_c(dst, stride, 8, mode, b.top, b.left);
}
}  // namespace

void qrtIntraPred8x8H_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Predict8(dst, stride, buf, kLeft, 1);
}
void qrtIntraPred8x8Ddl_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Predict8(dst, stride, buf, kTop16, 3);
}
void qrtIntraPred8x8Ddr_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Predict8(dst, stride, buf, kAll, 4);
}
void qrtIntraPred8x8Vr_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Predict8(dst, stride, buf, kAll, 5);
}
void qrtIntraPred8x8Hd_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Predict8(dst, stride, buf, kAll, 6);
}
void qrtIntraPred8x8Vl_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Predict8(dst, stride, buf, kTop16, 7);
}
void qrtIntraPred8x8Hu_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Predict8(dst, stride, buf, kLeft, 8);
}

// Needs the 16 bytes of the left-and-top layout; their order does not matter to the sum.
void qrtIntraPred8x8Dc_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Fill(dst, stride, 8, 8, (SumTop(buf, 16) + 8) >> 4);
}

// Serves the left-only and the top-only mean alike, because both reference layouts put their eight
// filtered samples first.
void qrtIntraPred8x8Dc8_c(uint8_t* dst, int stride, const uint8_t* buf) {
  Fill(dst, stride, 8, 8, (SumTop(buf, 8) + 4) >> 3);
}

// The mask drops the left bit, so left is not read. The top-right bit stays, since the filtered
// eighth sample depends on t[8].
void qrtIntraRef8x8Top_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                         const uint8_t* top, const uint8_t* tl) {
  const Edge8 e(avail & 0x31, left, ls, top, tl);
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(e.top[i]);
}

// The mask keeps just the column and the corner, which the first output sample needs.
void qrtIntraRef8x8Left_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                          const uint8_t* top, const uint8_t* tl) {
  const Edge8 e(avail & 0x12, left, ls, top, tl);
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(e.left[i]);
  // The last sample is repeated twice, so buf must have room for 10 bytes.
  buf[8] = buf[9] = buf[7];
}

// Writes 16 bytes. Without the row above they are all 128.
void qrtIntraRef8x8Top16_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                           const uint8_t* top, const uint8_t* tl) {
  const Edge8 e(avail & 0x31, left, ls, top, tl);
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(e.top[i]);
}

// All avail bits pass through, so either half may be 128 while the other holds real samples.
void qrtIntraRef8x8LeftTop_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl) {
  const Edge8 e(avail, left, ls, top, tl);
  for (int i = 0; i < 8; ++i) {
    buf[i] = static_cast<uint8_t>(e.left[7 - i]);
    buf[8 + i] = static_cast<uint8_t>(e.top[i]);
  }
}

// Writes 17 bytes, with the filtered corner between the reversed column and the row.
void qrtIntraRef8x8All_c(uint8_t* buf, uint8_t avail, const uint8_t* left, int ls,
                         const uint8_t* top, const uint8_t* tl) {
  const Edge8 e(avail, left, ls, top, tl);
  for (int i = 0; i < 8; ++i) {
    buf[i] = static_cast<uint8_t>(e.left[7 - i]);
    buf[9 + i] = static_cast<uint8_t>(e.top[i]);
  }
  buf[8] = static_cast<uint8_t>(e.top[-1]);
}

void qrtIntraPred4x4Ddl_c(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail) {
  Edge4 e(nullptr, 0, top, nullptr);
  // top[4..7] may be read only when the top-right bit is set; otherwise the repeats of top[3] made
  // by Edge4 stay.
  if (avail & 0x20)
    for (int i = 4; i < 8; ++i) e.top[i] = top[i];
  qrtIntraDirectional_c(dst, stride, 4, 3, e.top, e.left);
}

void qrtIntraPred4x4Vl_c(uint8_t* dst, int stride, const uint8_t* top, uint8_t avail) {
  Edge4 e(nullptr, 0, top, nullptr);
  if (avail & 0x20)
    for (int i = 4; i < 8; ++i) e.top[i] = top[i];
  qrtIntraDirectional_c(dst, stride, 4, 7, e.top, e.left);
}

// All three neighbours must be present, because a null pointer would silently predict from zeros.
void qrtIntraPred4x4Ddr_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                          const uint8_t* tl) {
  Edge4 e(left, ls, top, tl);
  qrtIntraDirectional_c(dst, stride, 4, 4, e.top, e.left);
}

void qrtIntraPred4x4Vr_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                         const uint8_t* tl) {
  Edge4 e(left, ls, top, tl);
  qrtIntraDirectional_c(dst, stride, 4, 5, e.top, e.left);
}

void qrtIntraPred4x4Hd_c(uint8_t* dst, int stride, const uint8_t* left, int ls, const uint8_t* top,
                         const uint8_t* tl) {
  Edge4 e(left, ls, top, tl);
  qrtIntraDirectional_c(dst, stride, 4, 6, e.top, e.left);
}

// Mode 8 does not index the row above or the corner, so the null pointers and the zeros they leave
// have no effect.
void qrtIntraPred4x4Hu_c(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  Edge4 e(left, ls, nullptr, nullptr);
  qrtIntraDirectional_c(dst, stride, 4, 8, e.top, e.left);
}

void qrtIntraPred4x4V_c(uint8_t* dst, int stride, const uint8_t* top) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) dst[y * stride + x] = top[x];
}

void qrtIntraPred16x16V_c(uint8_t* dst, int stride, const uint8_t* top) {
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) dst[y * stride + x] = top[x];
}

// The table below uses this kernel twice, for two kinds of eight-wide block.
void qrtIntraPredV8_c(uint8_t* dst, int stride, const uint8_t* top) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = top[x];
}

// Each row is filled as a block of height 1, so the stride given to Fill plays no part.
void qrtIntraPred4x4H_c(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  for (int y = 0; y < 4; ++y) Fill(dst + y * stride, stride, 4, 1, left[y * ls]);
}

void qrtIntraPred16x16H_c(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  for (int y = 0; y < 16; ++y) Fill(dst + y * stride, stride, 16, 1, left[y * ls]);
}

void qrtIntraPredChromaH_c(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  for (int y = 0; y < 8; ++y) Fill(dst + y * stride, stride, 8, 1, left[y * ls]);
}

void qrtIntraPred16x16Plane_c(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c) {
  Plane(dst, stride, 16, base, b, c);
}

void qrtIntraPredChromaPlane_c(uint8_t* dst, int stride, int32_t base, int32_t b, int32_t c) {
  Plane(dst, stride, 8, base, b, c);
}

// Fits a plane to the edge of a 16x16 block by weighting differences of samples mirrored about
// index 7. It reads the row above, the left column and the corner straight from the picture, so
// all three must exist.
void qrtIntraPlaneParams16x16(const uint8_t* dst, int stride, int32_t* base, int32_t* b,
                              int32_t* c) {
  const uint8_t* above = dst - stride;
  int h = 0, v = 0;
  for (int i = 0; i < 8; ++i) {
    // At i = 7 the second index is -1, the corner. A row rising by 1 per sample gives h = 2 * (1 +
    // 4 + ... + 64) = 408, and (5 * 408 + 32) >> 6 = 32, one full step per sample after the final
    // shift by 5.
    h += (i + 1) * (above[8 + i] - above[6 - i]);
    v += (i + 1) * (dst[(8 + i) * stride - 1] - dst[(6 - i) * stride - 1]);
  }
  *b = (5 * h + 32) >> 6;
  *c = (5 * v + 32) >> 6;
  *base = 16 * (dst[15 * stride - 1] + above[15] + 1) - 7 * *b - 7 * *c;
}

// Same fit for 8x8 chroma, mirrored about index 3. The factor 34 makes up for the fewer terms: a
// rise of 1 per sample gives h = 60 and again 32. The + 1 inside base becomes the rounding 16, and
// the last two terms move the origin from (3, 3) to (0, 0).
void qrtIntraPlaneParamsChroma(const uint8_t* dst, int stride, int32_t* base, int32_t* b,
                               int32_t* c) {
  const uint8_t* above = dst - stride;
  int h = 0, v = 0;
  for (int i = 0; i < 4; ++i) {
    h += (i + 1) * (above[4 + i] - above[2 - i]);
    v += (i + 1) * (dst[(4 + i) * stride - 1] - dst[(2 - i) * stride - 1]);
  }
  *b = (34 * h + 32) >> 6;
  *c = (34 * v + 32) >> 6;
  *base = 16 * (dst[7 * stride - 1] + above[7] + 1) - 3 * *b - 3 * *c;
}

void qrtIntraPred4x4Dc_c(uint8_t* dst, int stride, const uint8_t* left, int ls,
                         const uint8_t* top) {
  Fill(dst, stride, 4, 4, (SumTop(top, 4) + SumLeft(left, ls, 4) + 4) >> 3);
}

void qrtIntraPred16x16Dc_c(uint8_t* dst, int stride, const uint8_t* left, int ls,
                           const uint8_t* top) {
  Fill(dst, stride, 16, 16, (SumTop(top, 16) + SumLeft(left, ls, 16) + 16) >> 5);
}

// Each 4x4 quadrant has its own mean. The two on the main diagonal use both edges, while the
// top-right one uses just the row above it and the bottom-left one just the column beside it.
void qrtIntraPredChromaDc_c(uint8_t* dst, int stride, const uint8_t* left, int ls,
                            const uint8_t* top) {
  const int t0 = SumTop(top, 4), t1 = SumTop(top + 4, 4);
  const int l0 = SumLeft(left, ls, 4), l1 = SumLeft(left + 4 * ls, ls, 4);
  Fill(dst, stride, 4, 4, (t0 + l0 + 4) >> 3);
  Fill(dst + 4, stride, 4, 4, (t1 + 2) >> 2);
  Fill(dst + 4 * stride, stride, 4, 4, (l1 + 2) >> 2);
  Fill(dst + 4 * stride + 4, stride, 4, 4, (t1 + l1 + 4) >> 3);
}

void qrtIntraPred4x4DcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  Fill(dst, stride, 4, 4, (SumLeft(left, ls, 4) + 2) >> 2);
}

void qrtIntraPred16x16DcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  Fill(dst, stride, 16, 16, (SumLeft(left, ls, 16) + 8) >> 4);
}

// The upper and lower halves use the four left samples next to them, so the block may have two
// values.
void qrtIntraPredChromaDcLeft_c(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  Fill(dst, stride, 8, 4, (SumLeft(left, ls, 4) + 2) >> 2);
  Fill(dst + 4 * stride, stride, 8, 4, (SumLeft(left + 4 * ls, ls, 4) + 2) >> 2);
}

void qrtIntraPred4x4DcTop_c(uint8_t* dst, int stride, const uint8_t* top) {
  Fill(dst, stride, 4, 4, (SumTop(top, 4) + 2) >> 2);
}

void qrtIntraPred16x16DcTop_c(uint8_t* dst, int stride, const uint8_t* top) {
  Fill(dst, stride, 16, 16, (SumTop(top, 16) + 8) >> 4);
}

// Split by columns instead of rows: each four-wide half takes the mean of the samples above it.
void qrtIntraPredChromaDcTop_c(uint8_t* dst, int stride, const uint8_t* top) {
  Fill(dst, stride, 4, 8, (SumTop(top, 4) + 2) >> 2);
  Fill(dst + 4, stride, 4, 8, (SumTop(top + 4, 4) + 2) >> 2);
}

// With no neighbours available the prediction is the middle of the 8-bit range.
void qrtIntraPred4x4Dc128_c(uint8_t* dst, int stride) { Fill(dst, stride, 4, 4, 128); }
void qrtIntraPred16x16Dc128_c(uint8_t* dst, int stride) { Fill(dst, stride, 16, 16, 128); }
void qrtIntraPredDc128x8_c(uint8_t* dst, int stride) { Fill(dst, stride, 8, 8, 128); }

// The scalar entries are positional, so their order must follow the field order of
// qrtIntraKernels. The feature blocks below run from oldest to newest and overwrite earlier
// choices; with features 0 the scalar set stays.
void qrtInitIntraKernels(qrtIntraKernels* k, uint32_t features) {
  *k = qrtIntraKernels{
      qrtIntraPred4x4Ddl_c,       qrtIntraPred4x4Ddr_c,    qrtIntraPred4x4Vr_c,
      qrtIntraPred4x4Hd_c,        qrtIntraPred4x4Vl_c,     qrtIntraPred4x4Hu_c,
      qrtIntraPredV8_c,           qrtIntraPred8x8H_c,      qrtIntraPred8x8Dc_c,
      qrtIntraPred8x8Ddl_c,       qrtIntraPred8x8Ddr_c,    qrtIntraPred8x8Vr_c,
      qrtIntraPred8x8Hd_c,        qrtIntraPred8x8Vl_c,     qrtIntraPred8x8Hu_c,
      qrtIntraPred8x8Dc8_c,       qrtIntraPred8x8Dc8_c,    qrtIntraRef8x8Top_c,
      qrtIntraRef8x8Left_c,       qrtIntraRef8x8Top16_c,   qrtIntraRef8x8LeftTop_c,
      qrtIntraRef8x8All_c,        qrtIntraPredDc128x8_c,   qrtIntraPred4x4V_c,
      qrtIntraPred16x16V_c,       qrtIntraPredV8_c,        qrtIntraPred4x4H_c,
      qrtIntraPred16x16H_c,       qrtIntraPredChromaH_c,   qrtIntraPred16x16Plane_c,
      qrtIntraPredChromaPlane_c,  qrtIntraPred4x4Dc_c,     qrtIntraPred16x16Dc_c,
      qrtIntraPredChromaDc_c,     qrtIntraPred4x4DcLeft_c, qrtIntraPred16x16DcLeft_c,
      qrtIntraPredChromaDcLeft_c, qrtIntraPred4x4DcTop_c,  qrtIntraPred16x16DcTop_c,
      qrtIntraPredChromaDcTop_c,  qrtIntraPred4x4Dc128_c,  qrtIntraPred16x16Dc128_c,
      qrtIntraPredDc128x8_c,
  };
  if (features & ns_util::kQrtCpuSse2) {
    k->Pred4x4Ddl = ns_sse2::qrtIntraPred4x4Ddl_sse2;
    k->Pred4x4Ddr = ns_sse2::qrtIntraPred4x4Ddr_sse2;
    k->Pred4x4Vr = ns_sse2::qrtIntraPred4x4Vr_sse2;
    k->Pred4x4Hd = ns_sse2::qrtIntraPred4x4Hd_sse2;
    k->Pred4x4Vl = ns_sse2::qrtIntraPred4x4Vl_sse2;
    k->Pred4x4Hu = ns_sse2::qrtIntraPred4x4Hu_sse2;
    k->Pred8x8H = ns_sse2::qrtIntraPred8x8H_sse2;
    k->Pred8x8Dc = ns_sse2::qrtIntraPred8x8Dc_sse2;
    // One kernel fits both fields, as it averages the first eight bytes of whichever reference
    // buffer it gets.
    k->Pred8x8DcLeft = k->Pred8x8DcTop = ns_sse2::qrtIntraPred8x8Dc8_sse2;
    k->Pred8x8Dc128 = ns_sse2::qrtIntraPred8x8Dc128_sse2;
    k->Pred8x8Ddl = ns_sse2::qrtIntraPred8x8Ddl_sse2;
    k->Pred8x8Ddr = ns_sse2::qrtIntraPred8x8Ddr_sse2;
    k->Pred8x8Vr = ns_sse2::qrtIntraPred8x8Vr_sse2;
    k->Pred8x8Hd = ns_sse2::qrtIntraPred8x8Hd_sse2;
    k->Pred8x8Vl = ns_sse2::qrtIntraPred8x8Vl_sse2;
    k->Pred8x8Hu = ns_sse2::qrtIntraPred8x8Hu_sse2;
    k->Ref8x8Top = ns_sse2::qrtIntraRef8x8Top_sse2;
    k->Ref8x8Left = ns_sse2::qrtIntraRef8x8Left_sse2;
    k->Ref8x8Top16 = ns_sse2::qrtIntraRef8x8Top16_sse2;
    k->Ref8x8LeftTop = ns_sse2::qrtIntraRef8x8LeftTop_sse2;
    k->Ref8x8All = ns_sse2::qrtIntraRef8x8All_sse2;
    k->Pred16x16V = ns_sse2::qrtIntraPred16x16V_sse2;
    k->PredChromaV = ns_sse2::qrtIntraPredChromaV_sse2;
    k->Pred16x16H = ns_sse2::qrtIntraPred16x16H_sse2;
    k->PredChromaH = ns_sse2::qrtIntraPredChromaH_sse2;
    k->Pred16x16Plane = ns_sse2::qrtIntraPred16x16Plane_sse2;
    k->PredChromaPlane = ns_sse2::qrtIntraPredChromaPlane_sse2;
    k->Pred16x16Dc = ns_sse2::qrtIntraPred16x16Dc_sse2;
    k->PredChromaDc = ns_sse2::qrtIntraPredChromaDc_sse2;
    k->Pred16x16DcLeft = ns_sse2::qrtIntraPred16x16DcLeft_sse2;
    k->PredChromaDcLeft = ns_sse2::qrtIntraPredChromaDcLeft_sse2;
    k->Pred16x16DcTop = ns_sse2::qrtIntraPred16x16DcTop_sse2;
    k->PredChromaDcTop = ns_sse2::qrtIntraPredChromaDcTop_sse2;
    k->Pred16x16Dc128 = ns_sse2::qrtIntraPred16x16Dc128_sse2;
    k->PredChromaDc128 = ns_sse2::qrtIntraPredChromaDc128_sse2;
  }
  // Must follow the SSE2 block, which would otherwise replace these pointers with its own
  // versions.
  if (features & ns_util::kQrtCpuSsse3) {
    k->Pred4x4Ddr = ns_ssse3::qrtIntraPred4x4Ddr_ssse3;
    k->Pred4x4Vr = ns_ssse3::qrtIntraPred4x4Vr_ssse3;
    k->Pred4x4Hd = ns_ssse3::qrtIntraPred4x4Hd_ssse3;
    k->Pred16x16H = ns_ssse3::qrtIntraPred16x16H_ssse3;
    k->PredChromaH = ns_ssse3::qrtIntraPredChromaH_ssse3;
  }
  if (features & ns_util::kQrtCpuSse41) k->Ref8x8Top16 = ns_sse41::qrtIntraRef8x8Top16_sse41;
}

}  // namespace ns_avc
