// Plain background-extraction kernels: they define every result of the vector versions.
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/bg_key/qrt_bg_key_kernels.h"

namespace ns_vpp {

namespace {

struct SpreadPair {
  int lum, chroma2;
};

// Each shift divides by four and rounds halves up, so swapping the two samples can change |lum|: a
// sum of 2 gives (2 + 2) >> 2 = 1, but -2 gives 0. Chroma^2 can reach 255^2 + 127^2 + 127^2 =
// 97283, hence the clamp.
SpreadPair SpreadOf(int dr, int dg, int db) {
  const int l = (dr + dg + db + 2) >> 2;
  const int cr = (2 * dr - dg - db + 2) >> 2, cg = (2 * dg - dr - db + 2) >> 2,
            cb = (2 * db - dr - dg + 2) >> 2;
  int c2 = cr * cr + cg * cg + cb * cb;
  if (c2 > 65535) c2 = 65535;
  return {l < 0 ? -l : l, c2};
}

template <bool kHueGate>
int KeyCompositePlain(const qrtKeyBlock& blk, const qrtKeyParams& p) {
  int background = 0;
  const int t = p.chroma_tol, lo = p.lum_low, hi = p.lum_high;
  const int g = static_cast<uint8_t>(p.chroma_outer - t);
  // The divisor is the outer band's width times the chroma gap g, so a width of 24 gives 192 for g
  // = 8 and 288 for g = 12.
  const int d_low = static_cast<uint16_t>((lo - p.outer_low) * g);
  const int d_high = static_cast<uint16_t>((p.outer_high - hi) * g);
  for (int y = 0; y < 16; ++y) {
    const uint8_t* s[3];
    const uint8_t* r[3];
    uint8_t* d[3];
    for (int c = 0; c < 3; ++c) {
      s[c] = blk.src[c] + y * blk.src_stride;
      r[c] = blk.repl[c] + y * blk.repl_stride;
      d[c] = blk.dst[c] + y * blk.dst_stride;
    }
    for (int x = 0; x < 16; ++x) {
      const int px[3] = {s[0][x], s[1][x], s[2][x]};
      const int dr = px[0] - p.bg[0], dg = px[1] - p.bg[1], db = px[2] - p.bg[2];
      const int l = (dr + dg + db + 2) >> 2;
      const int cr = (2 * dr - dg - db + 2) >> 2, cg = (2 * dg - dr - db + 2) >> 2,
                cb = (2 * db - dr - dg + 2) >> 2;
      int c2 = cr * cr + cg * cg + cb * cb;
      // The clamp keeps the index inside the 65536-entry table.
      if (c2 > 65535) c2 = 65535;
      const int q = p.sqrt_table[c2];
      int alpha;
      // m becomes the index of the largest component; the strict comparisons leave ties at the
      // lower index.
      int m = px[0] < px[1] ? 1 : 0;
      if (px[m] < px[2]) m = 2;
      // The order settles overlaps: the gate and the outer limits win over the zero case, and a
      // blend needs both q above t and l outside lo..hi. With t = 10, g = 8, lo = -16, q = 13 and
      // l = -26, alpha is 3 * 10 * 255 / 192 = 39.
      if (kHueGate && m != p.key_max && px[m] - px[p.key_max] > p.hue_tol)
        alpha = 255;
      else if (l < p.outer_low || l > p.outer_high || q > p.chroma_outer)
        alpha = 255;
      else if (q <= t || (lo <= l && l <= hi))
        alpha = 0;
      else if (l < lo)
        alpha = d_low ? (q - t) * (lo - l) * 255 / d_low : 255;
      else
        alpha = d_high ? (q - t) * (l - hi) * 255 / d_high : 255;
      // The weights add up to 255 but the shift divides by 256, so even alpha 255 can lower a
      // sample: 160 becomes (160 * 255 + 128) >> 8 = 159.
      for (int c = 0; c < 3; ++c)
        d[c][x] = static_cast<uint8_t>((r[c][x] * (255 - alpha) + px[c] * alpha + 128) >> 8);
      background += alpha < 16;
    }
  }
  return background;
}

}  // namespace

void qrtBuildSqrtTable(uint8_t table[65536]) {
  // k carries over from entry to entry because the root never falls as i grows. It reaches 256 at
  // i = 65281, where the cast without the cap would store 0.
  int k = 0;
  for (int i = 0; i < 65536; ++i) {
    // Move to k + 1 once its square is strictly nearer to i than k's.
    while ((k + 1) * (k + 1) - i < i - k * k) ++k;
    table[i] = static_cast<uint8_t>(k > 255 ? 255 : k);
  }
}

void qrtBlockMean(uint8_t* out, const uint8_t* plane, ptrdiff_t stride) {
  // The sum is at most 256 * 255 = 65280, so the rounded mean ends at 255 and fits the byte.
  unsigned sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) sum += plane[y * stride + x];
  *out = static_cast<uint8_t>((sum + 128) >> 8);
}

void qrtBlockSpread(int* lum, int* chroma2, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                    ptrdiff_t stride) {
  // Each entry is {x, y}. The order decides the sign of each difference, and so the rounding in
  // SpreadOf.
  static constexpr int kAt[5][2] = {{0, 0}, {0, 15}, {15, 0}, {15, 15}, {8, 8}};
  int s[5][3];
  for (int i = 0; i < 5; ++i) {
    const ptrdiff_t o = kAt[i][1] * stride + kAt[i][0];
    s[i][0] = r[o], s[i][1] = g[o], s[i][2] = b[o];
  }
  // The two maxima are kept apart and may come from different pairs.
  int best_l = -1, best_c = -1;
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) {
      const SpreadPair d = SpreadOf(s[i][0] - s[j][0], s[i][1] - s[j][1], s[i][2] - s[j][2]);
      if (d.lum > best_l) best_l = d.lum;
      if (d.chroma2 > best_c) best_c = d.chroma2;
    }
  *lum = best_l;
  *chroma2 = best_c;
}

int qrtKeyComposite(const qrtKeyBlock& blk, const qrtKeyParams& p) {
  return KeyCompositePlain<false>(blk, p);
}

int qrtKeyCompositeHue(const qrtKeyBlock& blk, const qrtKeyParams& p) {
  return KeyCompositePlain<true>(blk, p);
}

void qrtInitBgKeyKernels(qrtBgKeyKernels* k, uint32_t features) {
  // The plain functions fill every entry first, so a level without its own version of a kernel
  // keeps the one set before it.
  k->block_mean = qrtBlockMean;
  k->block_spread = qrtBlockSpread;
  k->composite = qrtKeyComposite;
  k->composite_hue = qrtKeyCompositeHue;
  if (features & ns_util::kQrtCpuSse2) {
    k->block_mean = ns_sse2::qrtBlockMeanSse2;
    k->block_spread = ns_sse2::qrtBlockSpreadSse2;
    k->composite = ns_sse2::qrtKeyCompositeSse2;
    k->composite_hue = ns_sse2::qrtKeyCompositeHueSse2;
  }
  if (features & ns_util::kQrtCpuAvx2) {
    k->block_spread = ns_avx2::qrtBlockSpreadAvx2;
    k->composite = ns_avx2::qrtKeyCompositeAvx2;
    k->composite_hue = ns_avx2::qrtKeyCompositeHueAvx2;
  }
}

}  // namespace ns_vpp
