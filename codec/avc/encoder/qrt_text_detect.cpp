/*
 * Decides whether a block looks like text by weighing its gradients against its number of distinct
 * values. Few values with strong steps in both directions pass; medium steps in luma get a second
 * chance through the histogram. The luma call leaves its colour count and flat-line flag in the
 * scratch, and the chroma calls use them to relax their limits, so luma must come first.
 */
#include "codec/avc/encoder/qrt_text_detect.h"

#include <algorithm>
#include <cstdlib>

namespace ns_avc {

namespace {

// Number of distinct values in the block, low 8 bits kept. Marks instead of counts: a page's
// blocks are mostly one value, and counting into one bin serialises every sample on the last.
uint8_t CountColours(const uint8_t* block, int stride, int side) {
  uint8_t seen[256] = {};
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) seen[block[y * stride + x]] = 1;
  int distinct = 0;
  for (int v = 0; v < 256; ++v) distinct += seen[v];
  return static_cast<uint8_t>(distinct);
}

// Histogram of the block.
void Histogram(const uint8_t* block, int stride, int side, int hist[256]) {
  std::fill(hist, hist + 256, 0);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) ++hist[block[y * stride + x]];
}

// Two dominant values about g apart, or a well-populated value g away from the most frequent.
bool TwoPeaks(const int hist[256], int g) {
  int p1 = 0, p2 = 0, f1 = 0, f2 = 0;
  for (int v = 0; v < 256; ++v) {
    // On a tie the higher value becomes the first peak and the older one drops to second. With 128
    // samples each of 20 and 40, p1 is 40 and p2 is 20.
    if (hist[v] >= f1) {
      p2 = p1;
      f2 = f1;
      p1 = v;
      f1 = hist[v];
    } else if (hist[v] > f2) {
      p2 = v;
      f2 = hist[v];
    }
  }
  // The peaks' distance may differ from g by one.
  if (std::abs(std::abs(p2 - p1) - g) < 2) return true;
  if (p1 - g >= 0 && hist[p1 - g] > 7) return true;
  return p1 + g <= 255 && hist[p1 + g] > 7;
}

}  // namespace

qrtCTextDetect::qrtCTextDetect(uint32_t cpu_features) {
  qrtInitTextKernels(&kernels_, cpu_features);
}

int qrtCTextDetect::ClassifyBlock(qrtTextScratch* scratch, const uint8_t* block, uint8_t* gradient,
                                  int n, int stride, int k) const {
  const int side = 1 << n;
  qrtGradientStats h, v;
  (side == 16 ? kernels_.gradient16x16 : kernels_.gradient8x8)(&h, &v, block, stride, side);
  const int m = std::min(h.max, v.max);
  *gradient = static_cast<uint8_t>(m);
  // The minimum count is 6 for a 16x16 block and 3 for an 8x8 block. Returning here leaves the
  // scratch unchanged.
  const int t = 3 * n - 6;
  if (h.count < t || v.count < t) return 0;
  if (side == 16 && h.count > 200 && v.count > 200) return 0;

  bool counted = false;
  if (h.sum > 4 * h.count && v.sum > 4 * v.count) {
    const int g = std::max(h.max, v.max);
    const int d = h.sum + v.sum;
    const int c = CountColours(block, stride, side);
    scratch->colours[k] = static_cast<uint8_t>(c);
    counted = true;
    // For k = 0 the store above makes this equal to c; for chroma it is the luma count.
    const int l = scratch->colours[0];
    const int dmin = std::min(g, 100);
    bool text;
    if (side == 16) {
      const int b = scratch->uniform ? std::min(c, l) : c;
      // With b = 10 and g = 20, text needs m of at least 12 and d of at least 200.
      text = g >= 2 * b && 5 * m >= 6 * b && d >= dmin * b;
      if (!text && g >= 11 && g <= 34 && g >= b) {
        int hist[256];
        Histogram(block, stride, side, hist);
        text = TwoPeaks(hist, g);
      }
    } else if (!scratch->uniform) {
      text = g >= 2 * c && 5 * m >= 6 * c && d >= dmin * c;
    } else {
      const int b = std::min(c, l);
      // A chroma count above two thirds of luma's is halved: with c and l both 30, f is 15.
      const int f = std::min(c > 2 * l / 3 ? c >> 1 : c, l);
      if (g >= 11 && g <= 34)
        text = g >= b && d >= dmin * f;
      else
        text = g >= 2 * b && 5 * m >= 6 * b && d >= dmin * f;
    }
    if (text) return 1;
  }
  // Reached by luma that is not text, the case in which the chroma blocks are classified next.
  if (k == 0) {
    scratch->uniform =
        static_cast<uint8_t>(side == 16 ? kernels_.uniform_line16x16(block, stride, side)
                                        : qrtHasUniformLine_c(block, stride, side));
    if (!counted) scratch->colours[0] = CountColours(block, stride, side);
  }
  return 0;
}

}  // namespace ns_avc
