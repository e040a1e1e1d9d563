// Speed of the encoder's picture tools at each instruction-set level of this machine: the
// picture statistics of every kind at 1080p (pictures per second) with libyuv's sum of squared
// differences over the same planes beside them, and the macroblock transform and quantiser
// (inter luma and both chroma planes per macroblock) as a ratio to the plain kernels.
// Usage: bench_h264_enc_tools [milliseconds per measurement]
#include <libyuv/compare.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/avc/encoder/qrt_enc_trans_quant.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"

namespace {

using Clock = std::chrono::steady_clock;
// Milliseconds for one Rate measurement; at 300 each of the five runs lasts about 60 ms.
int g_ms = 300;
volatile int64_t g_sink;

// Calls per second of fn: the best of five runs of about g_ms / 5 each.
template <class Fn>
double Rate(const Fn& fn) {
  auto run = [&](int n) {
    const auto t0 = Clock::now();
    int64_t acc = 0;
    for (int i = 0; i < n; ++i) acc += fn(i);
    g_sink = acc;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Starts from a single call, since one call may process a whole 1080p picture.
  int n = 1;
  double s = run(n);
  while (s * 1000 < g_ms / 5.0) {
    // With g_ms at 300, one call of 4 ms gives 1 * 15 * 1.1 = 16.5, cut to 16, plus 1: 17 calls,
    // or about 68 ms.
    n = s < 1e-5 ? n * 16 : static_cast<int>(n * (g_ms / 5000.0) / s * 1.1) + 1;
    s = run(n);
  }
  double best = s;
  for (int r = 0; r < 4; ++r) best = std::min(best, run(n));
  return n / best;
}

// 1088 is 68 * 16, so the picture is a whole number of macroblocks, which 1080 lines are not. The
// stride leaves 64 bytes after each row.
constexpr int kW = 1920, kH = 1088, kStride = kW + 64;

// Owns one aligned plane of seeded random pixels between 96 and 159, so two planes never differ by
// more than 63 at a pixel.
struct Plane {
  uint8_t* p;
  explicit Plane(uint32_t seed) {
    p = static_cast<uint8_t*>(ns_util::qrtAlignedMalloc(static_cast<size_t>(kStride) * kH));
    std::mt19937 rng(seed);
    for (size_t i = 0; i < static_cast<size_t>(kStride) * kH; ++i)
      p[i] = static_cast<uint8_t>(rng() & 0x3f) + 96;
  }
  ~Plane() { ns_util::qrtAlignedFree(p); }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace ns_avc;
  if (argc > 1) g_ms = std::max(10, std::atoi(argv[1]));
  const std::vector<uint32_t> levels = ns_util::qrtCpuFeatureLevels();
  const Plane a(1), b(2);
  const int mbs = (kW / 16) * (kH / 16);
  // 120 * 68 = 8160 macroblocks. sad, diff and max_diff have four values for each, the other
  // arrays one.
  std::vector<uint16_t> sad(4 * mbs), sum(mbs);
  std::vector<int32_t> ssd(mbs), sum_sq(mbs);
  std::vector<int16_t> diff(4 * mbs);
  std::vector<uint8_t> max_diff(4 * mbs);
  // Holds bare pointers into the vectors, which must not be resized while the kernels write
  // through it.
  const qrtPicStatsArrays arrays{sad.data(),    ssd.data(),  sum.data(),
                                 sum_sq.data(), diff.data(), max_diff.data()};

  // Measured once, without regard to level, so each row's last column has the same divisor.
  const double yuv = Rate([&](int) {
    return static_cast<int64_t>(
        libyuv::ComputeSumSquareErrorPlane(a.p, kStride, b.p, kStride, kW, kH));
  });
  std::printf("picture statistics, 1920x1088, pictures per second (libyuv SSD: %.0f)\n", yuv);
  std::printf("%-8s %10s %10s %10s %10s %10s %10s %10s\n", "level", "kind 1", "kind 12", "kind 15",
              "kind 49", "kind 61", "kind 63", "63/libyuv");
  for (uint32_t w : levels) {
    qrtPicStatsKernels k;
    qrtInitPicStatsKernels(&k, w);
    std::printf("%-8s", ns_util::qrtCpuLevelName(w));
    double r63 = 0;
    for (int kind : {kQrtStatsKindSad, kQrtStatsKindSumSq, kQrtStatsKindSadSsdSum,
                     kQrtStatsKindSadDiff, kQrtStatsKindSadSumDiff, kQrtStatsKindAll}) {
      const qrtPicStatsFn fn = qrtPicStatsKernelFor(k, kind);
      const double r = Rate([&](int) {
        int32_t total = 0;
        fn(a.p, kStride, b.p, kStride, kW / 16, kH / 16, &total, &arrays);
        // ssd starts zeroed, so it can be read here whatever the kind writes.
        return static_cast<int64_t>(total) + ssd[7];
      });
      if (kind == kQrtStatsKindAll) r63 = r;
      std::printf(" %10.0f", r);
    }
    std::printf(" %10.2f\n", r63 / yuv);
  }

  std::printf(
      "\ntransform and quantisation, inter luma + 2 chroma planes, macroblocks per second\n");
  std::printf("%-8s %12s %8s\n", "level", "MB/s", "x plain");
  double plain = 0;
  for (uint32_t w : levels) {
    // Declared before tq, which is given its address, so it is destroyed after it.
    qrtEncMbCoeffs store{};
    auto tq = qrtCEncTransQuant::Create(w, &store);
    if (!tq) return 1;
    tq->SetSmallResidual(true);
    const double r = Rate([&](int i) {
      // Walks over the planes in steps of whole macroblocks, moving down a row every 100 calls.
      // For i = 250, x is 4000 % 1904 = 192 and y is 32.
      const int x = (i * 16) % (kW - 16), y = ((i / 100) * 16) % (kH - 16);
      const uint8_t* s = a.p + static_cast<ptrdiff_t>(y) * kStride + x;
      const uint8_t* p = b.p + static_cast<ptrdiff_t>(y) * kStride + x;
      int v = tq->CodeInterLuma(26, s, kStride, p, kStride);
      // Luma pixels serve as chroma too; the second plane is taken 8 columns to the right.
      v += tq->CodeChroma(0, s, kStride, p, kStride, 26, false);
      v += tq->CodeChroma(1, s + 8, kStride, p + 8, kStride, 26, false);
      return static_cast<int64_t>(v);
    });
    // The first level sets the baseline, so its own row shows 1.00.
    if (plain == 0) plain = r;
    std::printf("%-8s %12.0f %8.2f\n", ns_util::qrtCpuLevelName(w), r, r / plain);
  }
  return 0;
}
