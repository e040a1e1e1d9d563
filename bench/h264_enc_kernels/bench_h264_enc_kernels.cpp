// Speed of the encoder's distortion table: calls per second of every SAD, SATD, cross, equality
// and intra-search entry at each instruction-set level of this machine, as a ratio to the plain
// entry, the same for every transform and quantisation kernel and for the text detector's
// gradients, and the 8x8 and 16x16 SAD against libavutil's pixelutils SAD in the same run.
// Usage: bench_h264_enc_kernels [milliseconds per measurement]
extern "C" {
#include <libavutil/pixelutils.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_text_kernels.h"
#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace {

using Clock = std::chrono::steady_clock;
// Target time in milliseconds for one Rate measurement, split over its five runs: the default of
// 200 gives runs of about 40 ms. main may replace it before anything is measured.
int g_ms = 200;
// Rate stores each run's accumulated results here. The write is volatile, so the compiler can't
// drop it, nor the calls whose results feed it.
volatile int g_sink;

// Calls per second of fn (one call per invocation, returning a value to keep): the best of five
// runs of about g_ms / 5 each, so other load on the machine disturbs the ratios less.
template <class Fn>
double Rate(const Fn& fn) {
  // Times n calls and returns the seconds taken. The call index goes to fn so that an entry can
  // vary its input from call to call.
  auto run = [&](int n) {
    const auto t0 = Clock::now();
    int acc = 0;
    for (int i = 0; i < n; ++i) acc += fn(i);
    g_sink = acc;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Calibration: n grows until one run lasts at least a fifth of g_ms, so that clock resolution
  // and loop start-up hardly count.
  int n = 16;
  double s = run(n);
  while (s * 1000 < g_ms / 5.0) {
    // Below 10 microseconds the time is too coarse to scale from, so n just grows sixteenfold.
    // Above that, n is scaled to the target plus 10 percent, and the + 1 makes up for the
    // truncation. With g_ms at 200, 4096 calls in 1 ms become about 4096 * 40 * 1.1, some 180,000
    // calls, for a run of about 44 ms.
    n = s < 1e-5 ? n * 16 : static_cast<int>(n * (g_ms / 5000.0) / s * 1.1) + 1;
    s = run(n);
  }
  // The last calibration run counts as the first of the five. The other four use the same n, so
  // the shortest time is also the highest rate.
  double best = s;
  for (int r = 0; r < 4; ++r) best = std::min(best, run(n));
  return n / best;
}

// Input pixels shared by the entries: a 64x64 picture and a 64x32 source, both with a stride of
// 64. The generator has a fixed seed, so every level and every run of the program works on the
// same bytes.
struct Data {
  static constexpr int kStride = 64;
  std::vector<uint8_t> pic = std::vector<uint8_t>(kStride * 64);
  std::vector<uint8_t> src = std::vector<uint8_t>(kStride * 32);
  Data() {
    std::mt19937 rng(1);
    for (auto& v : pic) v = static_cast<uint8_t>(rng());
    for (auto& v : src) v = static_cast<uint8_t>(rng());
  }
  // Candidates at varying, unaligned positions inside the picture.
  const uint8_t* Cand(int i) const {
    // Row and column each run from 8 to 15, and the pattern repeats after 64 calls. For i = 10 the
    // column is 8 + 2 and the row 8 + 1. A 16x16 block therefore ends at row and column 30 at the
    // latest, well inside the picture.
    return pic.data() + 8 * kStride + 8 + (i & 7) + ((i >> 3) & 7) * kStride;
  }
  // Block at row 16, column 16. The intra entries take their neighbours from around it (the column
  // at -1, the row at -s, the corner at -s - 1), so it must not lie on the picture's edge.
  uint8_t* Block() { return pic.data() + 16 * kStride + 16; }
};

}  // namespace

// Goes through four groups in turn: distortion, transform and quantisation, text gradients, then
// SAD against libavutil. The first three build one kernel table per level and use index 0 as the
// plain baseline, so the order of the level list matters to all of them.
int main(int argc, char** argv) {
  using namespace ns_avc;
  // Text that isn't a number gives 0 from atoi, which is raised to 10, so a run always has a
  // target of at least 2 ms.
  if (argc > 1) g_ms = std::max(10, std::atoi(argv[1]));
  Data d;
  const std::vector<uint32_t> levels = ns_util::qrtCpuFeatureLevels();
  std::vector<qrtCDistortion> tables;
  // Tables are built in the order of levels, so tables[l] belongs to levels[l] in the header and
  // in the ratios below.
  for (uint32_t w : levels) tables.emplace_back(w);

  using Entry = std::pair<const char*, std::function<int(const qrtCDistortion&, int)>>;
  const int s = Data::kStride;
  // The table is a parameter, so the very same lambda is timed at each level. The call through
  // std::function costs about the same everywhere, which pulls the ratios of the shortest kernels
  // towards 1. Each entry returns an int made from the kernel's result, for Rate to accumulate.
  const std::vector<Entry> entries = {
      {"sad16x16", [&](const qrtCDistortion& t,
                       int i) { return t.qrtSad16x16(d.src.data(), s, d.Cand(i), s); }},
      {"sad16x8",
       [&](const qrtCDistortion& t, int i) { return t.qrtSad16x8(d.src.data(), s, d.Cand(i), s); }},
      {"sad8x16",
       [&](const qrtCDistortion& t, int i) { return t.qrtSad8x16(d.src.data(), s, d.Cand(i), s); }},
      {"sad8x8",
       [&](const qrtCDistortion& t, int i) { return t.qrtSad8x8(d.src.data(), s, d.Cand(i), s); }},
      {"sad4x4",
       [&](const qrtCDistortion& t, int i) { return t.qrtSad4x4(d.src.data(), s, d.Cand(i), s); }},
      {"satd16x16", [&](const qrtCDistortion& t,
                        int i) { return t.qrtSatd16x16(d.src.data(), s, d.Cand(i), s); }},
      {"satd16x8", [&](const qrtCDistortion& t,
                       int i) { return t.qrtSatd16x8(d.src.data(), s, d.Cand(i), s); }},
      {"satd8x16", [&](const qrtCDistortion& t,
                       int i) { return t.qrtSatd8x16(d.src.data(), s, d.Cand(i), s); }},
      {"satd8x8",
       [&](const qrtCDistortion& t, int i) { return t.qrtSatd8x8(d.src.data(), s, d.Cand(i), s); }},
      {"satd4x4",
       [&](const qrtCDistortion& t, int i) { return t.qrtSatd4x4(d.src.data(), s, d.Cand(i), s); }},
      {"sad8x4",
       [&](const qrtCDistortion& t, int i) { return t.qrtSad8x4(d.src.data(), s, d.Cand(i), s); }},
      {"sad4x8",
       [&](const qrtCDistortion& t, int i) { return t.qrtSad4x8(d.src.data(), s, d.Cand(i), s); }},
      {"satd8x4",
       [&](const qrtCDistortion& t, int i) { return t.qrtSatd8x4(d.src.data(), s, d.Cand(i), s); }},
      {"satd4x8",
       [&](const qrtCDistortion& t, int i) { return t.qrtSatd4x8(d.src.data(), s, d.Cand(i), s); }},
      {"sad16x16 aligned",
       [&](const qrtCDistortion& t, int i) {
         // Moves down two rows per step and stays at column 16, so the offset is a multiple of 16
         // and each candidate has the alignment of the buffer's start. For i = 3 it is row 6; the
         // last start is row 14, so the block ends by row 29.
         return t.qrtSad16x16Aligned(d.src.data(), s, d.pic.data() + (i & 7) * 2 * s + 16, s);
       }},
      {"sad16x16 unaligned src",
       [&](const qrtCDistortion& t, int i) {
         // The source starts one byte into its buffer, so that it is off the alignment the plain
         // sad16x16 entry gives it.
         return t.qrtSad16x16U(d.src.data() + 1, s, d.Cand(i), s);
       }},
      {"sad8x8 unaligned src",
       [&](const qrtCDistortion& t, int i) {
         return t.qrtSad8x8U(d.src.data() + 1, s, d.Cand(i), s);
       }},
      {"satd16x16 unaligned src",
       [&](const qrtCDistortion& t, int i) {
         return t.qrtSatd16x16U(d.src.data() + 1, s, d.Cand(i), s);
       }},
      {"satd8x8 unaligned src",
       [&](const qrtCDistortion& t, int i) {
         return t.qrtSatd8x8U(d.src.data() + 1, s, d.Cand(i), s);
       }},
      {"satd4x4 unaligned src",
       [&](const qrtCDistortion& t, int i) {
         return t.qrtSatd4x4U(d.src.data() + 1, s, d.Cand(i), s);
       }},
      {"cross16x8",
       [&](const qrtCDistortion& t, int i) {
         int o[4];
         // The results come back in o, not as a return value, so two of them are added up to give
         // Rate something that depends on the call.
         t.qrtSadCross16x8(d.src.data(), s, d.Cand(i), s, o);
         return o[0] + o[3];
       }},
      {"cross8x16",
       [&](const qrtCDistortion& t, int i) {
         int o[4];
         t.qrtSadCross8x16(d.src.data(), s, d.Cand(i), s, o);
         return o[0] + o[3];
       }},
      {"cross16x16",
       [&](const qrtCDistortion& t, int i) {
         int o[4];
         t.qrtSadCross16x16(d.src.data(), s, d.Cand(i), s, o);
         return o[0] + o[3];
       }},
      {"cross8x8",
       [&](const qrtCDistortion& t, int i) {
         int o[4];
         t.qrtSadCross8x8(d.src.data(), s, d.Cand(i), s, o);
         return o[0] + o[3];
       }},
      {"equal16x16", [&](const qrtCDistortion& t,
                         int) { return t.qrtEqual16x16(d.pic.data(), s, d.pic.data(), s); }},
      {"equal16x16 aligned",
       [&](const qrtCDistortion& t, int) {
         // A block is compared with itself, so there is no difference at which a kernel could stop
         // early and the full comparison is timed.
         return t.qrtEqual16x16Aligned(d.pic.data(), s, d.pic.data(), s);
       }},
      {"intra4x4 dc/h/v/hu satd",
       [&](const qrtCDistortion& t, int) {
         // One value for each of the four modes in the entry's name; the entries with three or two
         // modes pass arrays of that length. Being static and const, the array costs nothing per
         // call.
         static const int rate[4] = {4, 16, 16, 16};
         uint8_t p[16];
         return static_cast<int>(
             t.qrtIntra4x4DcHVHuSatd(p, 4, d.src.data(), s, d.Block() - 1, s, d.Block() - s, rate));
       }},
      {"intra4x4 ddr/vr/hd satd",
       [&](const qrtCDistortion& t, int) {
         static const int rate[3] = {4, 16, 16};
         uint8_t p[16];
         // These diagonal modes also take the corner pixel above and to the left, passed as a
         // pointer of its own beside the left column and the top row.
         return static_cast<int>(t.qrtIntra4x4DdrVrHdSatd(p, 4, d.src.data(), s, d.Block() - 1, s,
                                                          d.Block() - s, d.Block() - s - 1, rate));
       }},
      {"intra4x4 ddl/vl satd",
       [&](const qrtCDistortion& t, int) {
         static const int rate[2] = {4, 16};
         uint8_t p[16];
         return static_cast<int>(
             t.qrtIntra4x4DdlVlSatd(p, 4, d.src.data(), s, d.Block() - s, 0x20, rate));
       }},
      {"intra4x4 ddr/vr/hd sad",
       [&](const qrtCDistortion& t, int) {
         static const int rate[3] = {4, 16, 16};
         uint8_t p[16];
         return static_cast<int>(t.qrtIntra4x4DdrVrHdSad(p, 4, d.src.data(), s, d.Block() - 1, s,
                                                         d.Block() - s, d.Block() - s - 1, rate));
       }},
      {"intra4x4 ddl/vl sad",
       [&](const qrtCDistortion& t, int) {
         static const int rate[2] = {4, 16};
         uint8_t p[16];
         return static_cast<int>(
             t.qrtIntra4x4DdlVlSad(p, 4, d.src.data(), s, d.Block() - s, 0x20, rate));
       }},
      {"intra4x4 dc/h/v/hu sad",
       [&](const qrtCDistortion& t, int) {
         static const int rate[4] = {4, 16, 16, 16};
         uint8_t p[16];
         return static_cast<int>(
             t.qrtIntra4x4DcHVHuSad(p, 4, d.src.data(), s, d.Block() - 1, s, d.Block() - s, rate));
       }},
      {"intra16x16 satd",
       [&](const qrtCDistortion& t, int) {
         // Room for one 16x16 block at the stride of 16 passed below.
         alignas(16) uint8_t p[256];
         // Set up anew on each call, so every call starts from the same three values whatever the
         // kernel does with the array.
         int c[3] = {4, 12, 12};
         return t.qrtIntra16x16Satd(p, 16, d.src.data(), s, d.Block() - 1, s, d.Block() - s, c);
       }},
      {"intra16x16 sad",
       [&](const qrtCDistortion& t, int) {
         alignas(16) uint8_t p[256];
         int c[3] = {4, 12, 12};
         return t.qrtIntra16x16Sad(p, 16, d.src.data(), s, d.Block() - 1, s, d.Block() - s, c);
       }},
      {"intra chroma satd",
       [&](const qrtCDistortion& t, int) {
         uint8_t p[128];
         int c[3] = {4, 12, 12};
         // The two chroma planes are stood in for by neighbouring 8x8 blocks of the same buffers.
         // The second lies 8 columns to the right, so its left neighbours are at Block() + 7 and
         // its top row at Block() - s + 8.
         return t.qrtIntraChromaSatd(p, d.src.data(), s, d.src.data() + 8, s, d.Block() - 1, s,
                                     d.Block() + 7, s, d.Block() - s, d.Block() - s + 8, c);
       }},
      {"intra chroma sad",
       [&](const qrtCDistortion& t, int) {
         uint8_t p[128];
         int c[3] = {4, 12, 12};
         return t.qrtIntraChromaSad(p, d.src.data(), s, d.src.data() + 8, s, d.Block() - 1, s,
                                    d.Block() + 7, s, d.Block() - s, d.Block() - s + 8, c);
       }},
  };

  std::printf("%-26s", "entry (calls/s ratio)");
  std::printf(" %12s", "plain Mcall/s");
  // Starts at 1 because level 0 has the column of absolute rates; the other columns are ratios to
  // it.
  for (size_t l = 1; l < levels.size(); ++l)
    std::printf(" %8s", ns_util::qrtCpuLevelName(levels[l]));
  std::printf("\n");
  for (const Entry& e : entries) {
    // The baseline is measured again for each entry, just before the other levels, so both sides
    // of a ratio run close together in time.
    const double plain = Rate([&](int i) { return e.second(tables[0], i); });
    std::printf("%-26s %12.1f", e.first, plain / 1e6);
    for (size_t l = 1; l < levels.size(); ++l) {
      const double r = Rate([&](int i) { return e.second(tables[l], i); });
      std::printf(" %7.2fx", r / plain);
    }
    std::printf("\n");
  }

  // Transform and quantisation kernels, on coefficients of real residuals where they take them.
  std::vector<qrtTransQuantKernels> tq(levels.size());
  for (size_t l = 0; l < levels.size(); ++l) qrtInitTransQuantKernels(&tq[l], levels[l]);
  alignas(32) int16_t coef[64];
  // The plain kernel makes the input, so it doesn't depend on the machine's level. The 64
  // coefficients are used below as four blocks of 16.
  qrtForward8x8_c(coef, d.src.data(), s, d.pic.data(), s);
  alignas(32) uint16_t mf[16], off[16];
  // i % 5 is zero for 0, 5, 10 and 15, the diagonal of the 4x4 block, which gets 1024 and 21; the
  // other twelve positions get 655 and 33.
  for (int i = 0; i < 16; ++i) {
    mf[i] = static_cast<uint16_t>(i % 5 ? 655 : 1024);  // QP 28-like rows
    off[i] = static_cast<uint16_t>(i % 5 ? 33 : 21);
  }
  // Levels as the coder sees them (mostly zeros) for the scan, cost and run-level entries.
  alignas(32) int16_t levels_in[64];
  // Quantisation works in place, so it runs on a copy: the quantiser entries below still need the
  // unquantised coef.
  std::copy(coef, coef + 64, levels_in);
  int block_or[4];
  qrtQuant4x4x4_c(levels_in, block_or, mf, off);
  // Each call works on a copy, so every call sees the same input.
  using TqEntry = std::pair<const char*, std::function<int(const qrtTransQuantKernels&, int)>>;
  const std::vector<TqEntry> tq_entries = {
      {"forward4x4",
       [&](const qrtTransQuantKernels& k, int i) {
         alignas(32) int16_t c[16];
         k.Forward4x4(c, d.src.data(), s, d.Cand(i), s);
         return int{c[0]};
       }},
      {"forward8x8",
       [&](const qrtTransQuantKernels& k, int i) {
         alignas(32) int16_t c[64];
         k.Forward8x8(c, d.src.data(), s, d.Cand(i), s);
         return int{c[0]};
       }},
      {"quant4x4",
       [&](const qrtTransQuantKernels& k, int) {
         alignas(32) int16_t c[16];
         // The copy is part of the timed call at every level, so it lowers the ratio of a fast
         // kernel a little.
         std::copy(coef, coef + 16, c);
         return k.Quant4x4(c, mf, off);
       }},
      {"quant4x4x4",
       [&](const qrtTransQuantKernels& k, int) {
         alignas(32) int16_t c[64];
         int o[4];
         std::copy(coef, coef + 64, c);
         return k.Quant4x4x4(c, o, mf, off);
       }},
      {"zigzag4x4",
       [&](const qrtTransQuantKernels& k, int i) {
         alignas(32) int16_t z[16];
         // i & 3 goes round the four quantised blocks, so the scan doesn't see just one pattern of
         // zeros. For i = 6 it is block 2, starting at index 32.
         k.ZigZag4x4(z, levels_in + 16 * (i & 3));
         return int{z[3]};
       }},
      {"coeffcost16", [&](const qrtTransQuantKernels& k,
                          int i) { return k.CoeffCost16(levels_in + 16 * (i & 3)); }},
      {"coeffcost15", [&](const qrtTransQuantKernels& k,
                          int i) { return k.CoeffCost15(levels_in + 16 * (i & 3) + 1); }},
      {"runlevel16",
       [&](const qrtTransQuantKernels& k, int i) {
         int lv[16], rn[16], last;
         return k.RunLevel16(lv, rn, &last, levels_in + 16 * (i & 3)) + last;
       }},
      {"runlevel15",
       [&](const qrtTransQuantKernels& k, int i) {
         int lv[16], rn[16], last;
         // The + 1 skips the block's first coefficient and leaves the fifteen after it: block 2 is
         // read from index 33, up to 47.
         return k.RunLevel15(lv, rn, &last, levels_in + 16 * (i & 3) + 1) + last;
       }},
      {"dc hadamard 4x4 quant",
       [&](const qrtTransQuantKernels& k, int) {
         alignas(32) int16_t c[16];
         std::copy(coef, coef + 16, c);
         return k.DcHadamard4x4Quant(c, 512, 42);
       }},
      {"dc hadamard 2x2 quant",
       [&](const qrtTransQuantKernels& k, int) {
         alignas(32) int16_t c[4];
         std::copy(coef, coef + 4, c);
         return k.DcHadamard2x2Quant(c, 512, 42);
       }},
  };
  for (const TqEntry& e : tq_entries) {
    const double plain = Rate([&](int i) { return e.second(tq[0], i); });
    std::printf("%-26s %12.1f", e.first, plain / 1e6);
    for (size_t l = 1; l < levels.size(); ++l) {
      const double r = Rate([&](int i) { return e.second(tq[l], i); });
      std::printf(" %7.2fx", r / plain);
    }
    std::printf("\n");
  }

  // The text detector's gradient statistics.
  std::vector<qrtTextKernels> text(levels.size());
  for (size_t l = 0; l < levels.size(); ++l) qrtInitTextKernels(&text[l], levels[l]);
  using TextEntry = std::pair<const char*, std::function<int(const qrtTextKernels&, int)>>;
  const std::vector<TextEntry> text_entries = {
      {"gradient16x16",
       [&](const qrtTextKernels& k, int i) {
         qrtGradientStats h, v;
         k.gradient16x16(&h, &v, d.Cand(i), s, 16);
         // One field from each direction goes into the result, so both sets of statistics are
         // used.
         return h.sum + v.max;
       }},
      {"gradient8x8",
       [&](const qrtTextKernels& k, int i) {
         qrtGradientStats h, v;
         k.gradient8x8(&h, &v, d.Cand(i), s, 8);
         return h.sum + v.max;
       }},
  };
  for (const TextEntry& e : text_entries) {
    const double plain = Rate([&](int i) { return e.second(text[0], i); });
    std::printf("%-26s %12.1f", e.first, plain / 1e6);
    for (size_t l = 1; l < levels.size(); ++l) {
      const double r = Rate([&](int i) { return e.second(text[l], i); });
      std::printf(" %7.2fx", r / plain);
    }
    std::printf("\n");
  }

  // SAD against libavutil (its best level on this machine) with the table of the best level.
  const qrtCDistortion& best = tables.back();
  for (int bits : {3, 4}) {
    // libavutil takes block sizes as powers of two, so 3 means 8 pixels and 4 means 16. The 0 says
    // that neither block is aligned, which matches the varying positions from Cand and is why our
    // unaligned variants are used. The result is null when libavutil has no such function.
    av_pixelutils_sad_fn ref = av_pixelutils_get_sad_fn(bits, bits, 0, nullptr);
    if (!ref) {
      std::printf("libavutil has no pixelutils SAD\n");
      break;
    }
    // Both called through a plain function pointer held in a local.
    const qrtBlockCostFn mine = bits == 3 ? best.qrtSad8x8U : best.qrtSad16x16U;
    // These calls skip std::function, unlike those in the tables above, so their rates shouldn't
    // be compared with the figures there.
    const double ours = Rate([&](int i) { return mine(d.src.data(), s, d.Cand(i), s); });
    const double theirs = Rate([&](int i) { return ref(d.src.data(), s, d.Cand(i), s); });
    std::printf("sad%dx%d vs libavutil: ours %.1f Mcall/s, libavutil %.1f Mcall/s, ratio %.2f\n",
                1 << bits, 1 << bits, ours / 1e6, theirs / 1e6, ours / theirs);
  }
  return 0;
}
