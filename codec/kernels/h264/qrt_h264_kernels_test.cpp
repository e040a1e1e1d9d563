// Every H.264 kernel at every feature level the machine has gives the plain function's bytes:
// random and extreme samples, all block sizes, odd strides, unaligned pointers, guard bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {
namespace {

// Runs each kernel twice on equal inputs, once through a table built with no CPU features and once
// through the table for the level under test, and requires equal outputs. The fixture builds both
// tables before each test and seeds the generator. Each case makes two identical targets, lets
// plain_ write one and vec_ the other, then compares the whole allocations. Later calls in a case
// often write over earlier output, which works because the targets were just shown to be equal.
constexpr int kSizes[][2] = {{2, 2}, {2, 4}, {4, 2},  {4, 4},  {4, 8},
                             {8, 4}, {8, 8}, {8, 16}, {16, 8}, {16, 16}};
constexpr int kGuard = 32;
constexpr uint8_t kGuardByte = 0xa5;

// A source plane with margins around the block and a guarded target.
struct Buffers {
  std::vector<uint8_t> src, dst_a, dst_b;
  int ss = 0, ds = 0;
  explicit Buffers(std::mt19937& rng, int pattern) {
    // The stride is 25 to 32. A 16-wide block that starts at column 5, the furthest the luma
    // filters use, needs three more samples on its right, which ends at column 23 and stays inside
    // the row.
    ss = 16 + 8 + 1 + static_cast<int>(rng() % 8);  // odd strides too
    ds = 16 + static_cast<int>(rng() % 5);
    src.resize(static_cast<size_t>(ss) * 32 + 64);
    for (size_t i = 0; i < src.size(); ++i) {
      if (pattern == 0)
        src[i] = static_cast<uint8_t>(rng());
      else if (pattern == 1)
        src[i] = ((i % ss + i / ss) & 1) ? 255 : 0;  // the overflow case
      else
        src[i] = static_cast<uint8_t>(rng() & 1 ? 255 : 0);
    }
    // Only the bytes between the two guards get random content, so a kernel that adds to or leaves
    // alone existing samples is tested on varied data.
    dst_a.assign(static_cast<size_t>(ds) * 16 + 2 * kGuard, kGuardByte);
    for (size_t i = kGuard; i + kGuard < dst_a.size(); ++i) dst_a[i] = static_cast<uint8_t>(rng());
    // Both targets start equal, so comparing the full vectors also shows a stray write by one
    // kernel, in the gaps between rows as well as in the guards.
    dst_b = dst_a;
  }
  // Starts three rows and three columns in, because the six-tap luma filters read two samples
  // before the block and three after it.
  const uint8_t* Block(int offset) const { return src.data() + 3 * ss + 3 + offset; }
  // The extra byte keeps the target off the alignment of the guard, so a kernel that assumes
  // aligned rows would show up.
  uint8_t* A() { return dst_a.data() + kGuard + 1; }
  uint8_t* B() { return dst_b.data() + kGuard + 1; }
};

class H264KernelsTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    // A feature mask of 0 gives the reference table; GetParam() supplies the mask of the level
    // under test.
    qrtInitH264Kernels(&plain_, 0);
    qrtInitH264Kernels(&vec_, GetParam());
  }
  qrtH264Kernels plain_{}, vec_{};
  // The fixed seed gives every run the same sequence, so a reported pattern or rep number can be
  // reproduced.
  std::mt19937 rng_{1234};
};

TEST_P(H264KernelsTest, LumaFiltersAndAverage) {
  for (int pattern = 0; pattern < 3; ++pattern)
    for (const auto& s : kSizes)
      for (int rep = 0; rep < 8; ++rep) {
        Buffers b(rng_, pattern);
        const int off = static_cast<int>(rng_() % 3);
        const qrtLumaFilterFn fa[3] = {plain_.luma_h, plain_.luma_v, plain_.luma_c};
        const qrtLumaFilterFn fb[3] = {vec_.luma_h, vec_.luma_v, vec_.luma_c};
        for (int f = 0; f < 3; ++f) {
          fa[f](b.Block(off), b.ss, b.A(), b.ds, s[0], s[1]);
          fb[f](b.Block(off), b.ss, b.B(), b.ds, s[0], s[1]);
          ASSERT_EQ(b.dst_a, b.dst_b)
              << "filter " << f << " " << s[0] << "x" << s[1] << " pattern " << pattern;
        }
        // The second source begins one to three bytes after the first, so the two inputs differ in
        // alignment and in content.
        plain_.average(b.A(), b.ds, b.Block(0), b.ss, b.Block(off + 1), b.ss, s[0], s[1]);
        vec_.average(b.B(), b.ds, b.Block(0), b.ss, b.Block(off + 1), b.ss, s[0], s[1]);
        ASSERT_EQ(b.dst_a, b.dst_b);
      }
}

// The two half-sample planes of an area equal the single filters' planes, overflow patterns
// included, and nothing outside the area is written.
TEST_P(H264KernelsTest, HalfSamplePlanes) {
  for (int pattern = 0; pattern < 3; ++pattern)
    for (int w : {16, 32, 48})
      for (int rows : {1, 7, 16}) {
        // ds is three more than the width, which leaves three untouched columns per row where a
        // write past the end of a row can be seen.
        const int ss = w + 8 + static_cast<int>(rng_() % 9), ds = w + 3;
        std::vector<uint8_t> src(static_cast<size_t>(ss) * (rows + 6) + 8);
        for (size_t i = 0; i < src.size(); ++i)
          src[i] = pattern == 0 ? static_cast<uint8_t>(rng_())
                                : pattern == 1 ? (((i % ss + i / ss) & 1) ? 255 : 0)
                                               : (rng_() & 1 ? 255 : 0);
        const uint8_t* at = src.data() + 2 * ss + 3;
        const size_t plane = static_cast<size_t>(ds) * rows;
        // got is copied while want still holds only guard bytes, so every byte outside the planes
        // must keep 0xa5 in both.
        std::vector<uint8_t> want(2 * plane + 2 * kGuard, kGuardByte), got = want;
        uint8_t* w0 = want.data() + kGuard;
        // The expected planes are put together from strips 16 samples wide, the widest size the
        // single filters are tested with. The horizontal plane comes first and the vertical one
        // follows directly.
        for (int x = 0; x < w; x += 16) {
          plain_.luma_h(at + x, ss, w0 + x, ds, 16, rows);
          plain_.luma_v(at + x, ss, w0 + plane + x, ds, 16, rows);
        }
        uint8_t* g0 = got.data() + kGuard;
        vec_.half_planes(at, ss, g0, g0 + plane, ds, w, rows);
        ASSERT_EQ(want, got) << w << "x" << rows << " pattern " << pattern;
      }
}

TEST_P(H264KernelsTest, ChromaAndWeighting) {
  for (const auto& s : kSizes)
    for (int rep = 0; rep < 64; ++rep) {  // every fraction pair, whole samples included
      Buffers b(rng_, rep & 1 ? 0 : 2);
      // The low three bits of rep are the x fraction and the next three the y fraction: rep 29
      // gives xf 5 and yf 3, and rep 0 is the plain copy case.
      const int xf = rep & 7, yf = rep >> 3;
      plain_.chroma(b.A(), b.ds, b.Block(0), b.ss, xf, yf, s[0], s[1]);
      vec_.chroma(b.B(), b.ds, b.Block(0), b.ss, xf, yf, s[0], s[1]);
      ASSERT_EQ(b.dst_a, b.dst_b) << xf << "," << yf;
      const int denom = static_cast<int>(rng_() % 8);
      // Weight and offset both cover -128 to 127, so results below 0 and above 255 occur and the
      // clipping has to agree.
      const int weight = static_cast<int>(rng_() % 256) - 128,
                offset = static_cast<int>(rng_() % 256) - 128;
      plain_.weight_offset(b.A(), b.ds, b.Block(1), b.ss, s[0], s[1], denom, weight, offset);
      vec_.weight_offset(b.B(), b.ds, b.Block(1), b.ss, s[0], s[1], denom, weight, offset);
      ASSERT_EQ(b.dst_a, b.dst_b) << weight << "/" << denom << "+" << offset;
    }
}

TEST_P(H264KernelsTest, InverseTransformAdd) {
  for (int rep = 0; rep < 500; ++rep) {
    Buffers b(rng_, 0);
    int32_t ca[16], cb[16];
    // The widest range, 2^20, matches the clamp that dequantisation applies; the small ranges keep
    // more results clear of saturation.
    const int range = rep % 3 == 0 ? 1 << 20 : (rep % 3 == 1 ? 4096 : 64);
    for (int k = 0; k < 16; ++k) ca[k] = static_cast<int32_t>(rng_() % (2 * range)) - range;
    std::memcpy(cb, ca, sizeof(ca));
    plain_.idct4x4_add(b.A(), b.ds, ca);
    vec_.idct4x4_add(b.B(), b.ds, cb);
    ASSERT_EQ(b.dst_a, b.dst_b) << "rep " << rep;
    // Clearing the coefficients is part of the kernel's contract, so leftovers cannot reach the
    // next block that uses the buffer.
    for (int k = 0; k < 16; ++k) ASSERT_EQ(cb[k], 0);
    int32_t da[64], db[64];
    for (int k = 0; k < 64; ++k) da[k] = static_cast<int32_t>(rng_() % (2 * range)) - range;
    std::memcpy(db, da, sizeof(da));
    plain_.idct8x8_add(b.A(), b.ds, da);
    vec_.idct8x8_add(b.B(), b.ds, db);
    ASSERT_EQ(b.dst_a, b.dst_b) << "8x8 rep " << rep;
    for (int k = 0; k < 64; ++k) ASSERT_EQ(db[k], 0);
  }
}

TEST_P(H264KernelsTest, Dequantisation) {
  for (int rep = 0; rep < 3000; ++rep) {
    const int qp = rep % 52;
    // Range 2048 draws levels from -2048 to 2047, right at the vector bound; 1 << 16 goes well
    // beyond it and exercises the plain fallback.
    const int range = rep % 5 == 0 ? 1 << 16 : (rep % 5 == 1 ? 2048 : 300);
    // The larger setting draws scales up to 14790, still below the 2^14 limit; the smaller one
    // draws up to 463.
    const int max_ls = rep % 7 == 0 ? 255 * 58 + 1 : 16 * 29;
    int32_t ca[64], cb[64], ls[64];
    for (int k = 0; k < 64; ++k) {
      ca[k] = rng_() % 3 ? 0 : static_cast<int32_t>(rng_() % (2 * range)) - range;
      ls[k] = static_cast<int32_t>(rng_() % max_ls);
    }
    std::memcpy(cb, ca, sizeof(ca));
    plain_.dequant4x4(ca, ls, qp, rep & 1);
    vec_.dequant4x4(cb, ls, qp, rep & 1);
    ASSERT_EQ(0, std::memcmp(ca, cb, 16 * sizeof(int32_t))) << "4x4 qp " << qp;
    // Runs on the output of the 4x4 call, so the first 16 entries are already scaled and may be
    // much larger than the rest.
    plain_.dequant8x8(ca, ls, qp, 0);
    vec_.dequant8x8(cb, ls, qp, 0);
    ASSERT_EQ(0, std::memcmp(ca, cb, sizeof(ca))) << "8x8 qp " << qp;
  }
}

// Dequantisation, transform and add in one pass: level ranges on both sides of the vector paths'
// bounds (2^11 levels, 2^14 scales) and up to the 2^20 clamp, DC-only and sparse blocks, given
// DCs, every qp, and predictions of random, all-0 and all-255 samples.
TEST_P(H264KernelsTest, Reconstruction) {
  struct Case {
    int range;    // levels in [-range, range)
    int density;  // 0: DC only, 1: a few levels, 2: every level
    int max_ls;   // scales in [0, max_ls)
  };
  // Several rows sit on an edge of the SSE4.1 4x4 check: range 2048 ends at 2047 and fits, while
  // 2049 can draw -2049 or 2048. A max_ls of 1 << 14 ends at 16383 and fits; one more allows
  // 16384, which does not.
  constexpr Case kCases[] = {{64, 2, 16 * 29},        {2048, 2, 16 * 29},     {2049, 1, 16 * 29},
                             {1 << 16, 1, 255 * 58},  {1 << 21, 2, 255 * 58}, {300, 1, 1 << 14},
                             {300, 2, (1 << 14) + 1}, {1 << 11, 0, 255 * 58}, {1 << 20, 0, 16 * 29},
                             {4, 1, 16 * 29}};
  for (const Case& cs : kCases)
    for (int rep = 0; rep < 156; ++rep) {
      // 156 is three rounds of the 52 qp values, and skip_dc is set in the middle round. As 52 % 3
      // is 1, each qp meets all three predictions: qp 10 comes at rep 10, 62 and 114 with pred 1,
      // 2 and 0.
      const int qp = rep % 52, skip_dc = (rep / 52) & 1, pred = rep % 3;
      Buffers b(rng_, 0);
      if (pred) {
        // Flat predictions of 0 and 255 make the add saturate at the lower and upper end of the
        // sample range.
        std::fill(b.dst_a.begin() + kGuard, b.dst_a.end() - kGuard, pred == 1 ? 0 : 255);
        b.dst_b = b.dst_a;
      }
      int32_t ca[64], cb[64], ls[64];
      // Fills both coefficient arrays with the same levels. Positions divisible by dc_every are
      // drawn at every density: 16 covers the DC of each 4x4 block, 64 the single DC of an 8x8
      // block.
      const auto levels = [&](int dc_every) {
        for (int k = 0; k < 64; ++k) {
          const bool set =
              cs.density == 2 || (cs.density == 1 && rng_() % 5 == 0) || k % dc_every == 0;
          ca[k] = set ? static_cast<int32_t>(rng_() % (2 * cs.range)) - cs.range : 0;
        }
        std::memcpy(cb, ca, sizeof(ca));
      };
      for (int k = 0; k < 64; ++k) ls[k] = static_cast<int32_t>(rng_() % cs.max_ls);
      levels(16);
      const char* what = "4x4";
      plain_.recon4x4(b.A(), b.ds, ca, ls, qp, skip_dc);
      vec_.recon4x4(b.B(), b.ds, cb, ls, qp, skip_dc);
      // The next kernel runs only while the targets agree, so what still names the first kernel
      // that differed when the assertion below fails.
      if (b.dst_a == b.dst_b) {
        what = "pair";
        plain_.recon4x4_pair(b.A() + 2 * b.ds, b.ds, ca + 16, ls, qp, skip_dc);
        vec_.recon4x4_pair(b.B() + 2 * b.ds, b.ds, cb + 16, ls, qp, skip_dc);
      }
      if (b.dst_a == b.dst_b) {
        what = "8x8";
        // The 4x4 and pair calls used the first 48 entries, so all 64 are drawn again for the 8x8
        // block.
        levels(64);
        plain_.recon8x8(b.A() + 5, b.ds, ca, ls, qp, 0);
        vec_.recon8x8(b.B() + 5, b.ds, cb, ls, qp, 0);
      }
      ASSERT_EQ(b.dst_a, b.dst_b) << what << " range " << cs.range << " qp " << qp << " rep "
                                  << rep;
      for (int k = 0; k < 64; ++k) ASSERT_EQ(cb[k], 0) << what << " coefficient " << k;
      const int32_t dc = static_cast<int32_t>(rng_() % (2 * cs.range)) - cs.range;
      plain_.dc_add4x4(b.A() + 9, b.ds, dc);
      vec_.dc_add4x4(b.B() + 9, b.ds, dc);
      ASSERT_EQ(b.dst_a, b.dst_b) << "dc " << dc;
    }
}

TEST_P(H264KernelsTest, EdgeFilters) {
  for (int rep = 0; rep < 2000; ++rep) {
    // Smooth areas with a step, so every branch of the filters is taken.
    const int stride = 24 + static_cast<int>(rng_() % 8);
    std::vector<uint8_t> a(static_cast<size_t>(stride) * 24);
    const int base = static_cast<int>(rng_() % 256), step = static_cast<int>(rng_() % 40) - 20;
    // The added 1 keeps noise at 1 or more, as it is the divisor of the modulo below. Mostly it is
    // 1 to 6, so neighbours differ by little and small thresholds can pass; every fourth rep
    // allows up to 255.
    const int noise = 1 + static_cast<int>(rng_() % (rep % 4 == 0 ? 255 : 6));
    for (size_t i = 0; i < a.size(); ++i) {
      const int side = static_cast<int>(i % stride) >= 12 || static_cast<int>(i / stride) >= 12;
      const int v = base + side * step + static_cast<int>(rng_() % noise);
      a[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    std::vector<uint8_t> b = a;
    uint8_t bs[4], tc0[4];
    for (int k = 0; k < 4; ++k) {
      // Every third rep sets all four strengths to 4, since independent draws from 0 to 4 would
      // seldom give a uniformly strong edge.
      bs[k] = static_cast<uint8_t>(rep % 3 == 0 ? 4 : rng_() % 5);
      tc0[k] = static_cast<uint8_t>(rng_() % 26);
    }
    const int alpha = static_cast<int>(rng_() % 256), beta = static_cast<int>(rng_() % 19);
    const bool vertical = rep & 1;
    // q is the first sample past the edge, on the step at row or column 12. With stride 24 it is
    // 108 (row 4, column 12) for a vertical edge and 292 (row 12, column 4) for a horizontal one.
    const int q = vertical ? 4 * stride + 12 : 12 * stride + 4;
    // st steps across the edge and pitch along it, so exchanging the two turns the direction of
    // filtering.
    const int st = vertical ? 1 : stride, pitch = vertical ? stride : 1;
    const qrtEdgeFilterFn fns[2][2] = {{vertical ? plain_.luma_edge_v : plain_.luma_edge_h,
                                        vertical ? vec_.luma_edge_v : vec_.luma_edge_h},
                                       {vertical ? plain_.chroma_edge_v : plain_.chroma_edge_h,
                                        vertical ? vec_.chroma_edge_v : vec_.chroma_edge_h}};
    // Chroma filters the planes that luma has just changed; the assertion at the end of each turn
    // ensures both start from equal data.
    for (const auto& f : fns) {
      f[0](a.data() + q, st, pitch, bs, alpha, beta, tc0);
      f[1](b.data() + q, st, pitch, bs, alpha, beta, tc0);
      ASSERT_EQ(a, b) << (&f == &fns[0] ? "luma" : "chroma") << " rep " << rep;
    }
  }
}

// TEST_P bodies run only for instantiated parameter values, so without this line none of the
// comparisons above would run.
QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(H264KernelsTest);

}  // namespace
}  // namespace ns_avc
