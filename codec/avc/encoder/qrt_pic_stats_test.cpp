// Picture statistics: the configuration and request masks, the kinds a selector leaves, band
// splitting (one band and eight give the same arrays), and the failures of a missing pool or a
// kind whose arrays are not there.
#include "codec/avc/encoder/qrt_pic_stats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/base/qrt_yuv_pic_base.h"

namespace ns_avc {
namespace {

// A luma-only picture over test-owned samples.
struct TestPicture {
  // The stride is 32 bytes wider than the picture, so rows are not contiguous and code that steps
  // by width instead of stride reads the wrong samples.
  int width, height, stride;
  std::vector<uint8_t> samples;
  std::unique_ptr<ns_util::qrtCYuvPicBase> pic;
  TestPicture(int w, int h, uint32_t seed) : width(w), height(h), stride(w + 32) {
    // Twice the luma size: the first stride x h bytes are luma, the rest backs both chroma planes,
    // which share one start address. For 208 x 176 the stride is 240, so luma takes 42240 of the
    // 84480 bytes.
    samples.resize(static_cast<size_t>(stride) * h * 2);
    std::mt19937 rng(seed);
    for (auto& v : samples) v = static_cast<uint8_t>(rng());
    qrtPicture rec;
    rec.width = rec.crop_width = w;
    rec.height = rec.crop_height = h;
    rec.format = kQrtI420;
    rec.plane[0] = samples.data();
    rec.plane[1] = rec.plane[2] = samples.data() + static_cast<size_t>(stride) * h;
    rec.stride[0] = stride;
    rec.stride[1] = rec.stride[2] = stride / 2;
    // Starts as a failure value, so the check below passes only if the constructor really stored a
    // success status.
    qrtStatus s = -1;
    pic = std::make_unique<ns_util::qrtCYuvPicBase>(rec, &s);
    EXPECT_EQ(s, 0);
  }
};

// Sets the four entries that decide the request mask; every other entry stays 0 from the value
// initialisation.
qrtEncLayerConfig ConfigWith(int rc_mode, int analysis, int bu_stats, int mode_decision) {
  qrtEncLayerConfig c{};
  c[kQrtRcMode] = rc_mode;
  c[kQrtAnalysisLevel] = analysis;
  c[kQrtBuStats] = bu_stats;
  c[kQrtModeDecisionLevel] = mode_decision;
  return c;
}

TEST(PicStats, Masks) {
  // Rate control yields both low bits, whatever the mode decision level; the next two cases turn
  // it off to show the level acting alone.
  EXPECT_EQ(qrtPicStatsConfigMask(ConfigWith(1, 0, 0, 2)), 3);
  EXPECT_EQ(qrtPicStatsConfigMask(ConfigWith(0, 0, 0, 2)), 2);
  EXPECT_EQ(qrtPicStatsConfigMask(ConfigWith(0, 0, 0, 4)), 0);
  // All three sources together: 3 | 0x0c | 0x10 = 0x1f.
  EXPECT_EQ(qrtPicStatsConfigMask(ConfigWith(2, 1, 1, 4)), 0x1f);
  EXPECT_EQ(qrtPicStatsArrayMask(0x01), 0x0c);
  EXPECT_EQ(qrtPicStatsArrayMask(0x02), 0x01);
  EXPECT_EQ(qrtPicStatsArrayMask(0x08), 0x03);
  EXPECT_EQ(qrtPicStatsArrayMask(0x10), 0x31);
  EXPECT_EQ(qrtPicStatsArrayMask(0x1f), 0x3f);
  // The selectors the core uses, under a configuration that allows everything.
  EXPECT_EQ(qrtPicStatsArrayMask(0x1f & 13), 0x0f);
  // 30 drops only request 0x01, yet all six arrays are still needed, because the remaining
  // requests cover that one's arrays (0x0c) as well.
  EXPECT_EQ(qrtPicStatsArrayMask(0x1f & 30), 0x3f);
  EXPECT_EQ(qrtPicStatsArrayMask(0x1f & 12), 0x0f);
  EXPECT_EQ(qrtPicStatsArrayMask(0x1f & 2), 0x01);
}

// Runs one Compute with a pool of `threads` and returns the arrays' bytes and the total.
struct Result {
  // The contents of the allocated arrays back to back, so one vector comparison covers all of
  // them.
  std::vector<uint8_t> bytes;
  int32_t total;
  int bands;
};

// The results are copied out because the arrays belong to the statistics object, which dies on
// return. The pool owner is declared first so that it outlives the object holding a pointer to it.
Result Measure(uint32_t cpu, int threads, const TestPicture& a, const TestPicture& b,
               const qrtEncLayerConfig& cfg, int selector) {
  ns_util::qrtCThreadMgrWrapper owner;
  EXPECT_EQ(owner.EnsurePool(threads), 0);
  qrtStatus s = -1;
  std::unique_ptr<qrtCPicStats> stats(qrtCPicStats::Create(&s, cpu, &owner));
  EXPECT_EQ(s, 0);
  // Init takes the height before the width. The array mask is derived from the configuration, so
  // everything a selector can ask for is already allocated before Compute.
  EXPECT_EQ(stats->Init(a.height, a.width, qrtPicStatsArrayMask(qrtPicStatsConfigMask(cfg))), 0);
  EXPECT_EQ(stats->Compute(a.pic.get(), b.pic.get(), cfg, 31, selector), 0);
  Result r{{}, stats->Total(), stats->BandCount()};
  const size_t mbs = static_cast<size_t>(stats->MbWidth()) * stats->MbHeight();
  const qrtPicStatsArrays& ar = stats->Arrays();
  // An array that was not allocated is null and adds nothing. The sizes are bytes per macroblock:
  // 143 macroblocks make pSad8x8 add 1144 bytes.
  auto add = [&](const void* p, size_t n) {
    if (!p) return;
    const auto* c = static_cast<const uint8_t*>(p);
    r.bytes.insert(r.bytes.end(), c, c + n);
  };
  add(ar.pSad8x8, mbs * 8);
  add(ar.pSsd16x16, mbs * 4);
  add(ar.pSum16x16, mbs * 2);
  add(ar.pSumSq16x16, mbs * 4);
  add(ar.pDiff8x8, mbs * 8);
  add(ar.pMaxDiff8x8, mbs * 4);
  return r;
}

// One band with the plain kernels is the reference; each CPU level with a pool of eight must match
// it byte for byte. Eleven macroblock rows do not divide evenly among several bands, so uneven
// splits are covered too.
TEST(PicStats, BandsAndLevelsAgree) {
  const TestPicture a(208, 176, 1), b(208, 176, 2);  // 13 x 11 macroblocks
  // Allows every request (0x1f), which leaves the selector alone to decide what is measured.
  const qrtEncLayerConfig cfg = ConfigWith(1, 1, 1, 4);
  for (int selector : {2, 4, 12, 13, 14, 30}) {
    const Result plain = Measure(0, 1, a, b, cfg, selector);
    EXPECT_EQ(plain.bands, 1);
    for (uint32_t cpu : ns_util::qrtCpuFeatureLevels()) {
      const Result eight = Measure(cpu, 8, a, b, cfg, selector);
      EXPECT_GT(eight.bands, 1);
      EXPECT_EQ(eight.bytes, plain.bytes) << "selector " << selector << " cpu " << cpu;
      EXPECT_EQ(eight.total, plain.total) << "selector " << selector << " cpu " << cpu;
    }
  }
  // Kind 12 (request 0x04 alone) carries no SAD: the total stays 0.
  EXPECT_EQ(Measure(0, 1, a, b, cfg, 4).total, 0);
  EXPECT_GT(Measure(0, 1, a, b, cfg, 30).total, 0);
}

// The first Compute fills the arrays with nonzero results, so the zeros checked afterwards prove a
// real clear and not just untouched memory.
TEST(PicStats, KindZeroClearsAndNothingIsMeasured) {
  const TestPicture a(64, 48, 3), b(64, 48, 4);
  ns_util::qrtCThreadMgrWrapper owner;
  ASSERT_EQ(owner.EnsurePool(2), 0);
  qrtStatus s = -1;
  std::unique_ptr<qrtCPicStats> stats(qrtCPicStats::Create(&s, ns_util::qrtCpuFeatures(), &owner));
  const qrtEncLayerConfig cfg = ConfigWith(1, 1, 1, 4);
  ASSERT_EQ(stats->Init(48, 64, 0x3f), 0);
  ASSERT_EQ(stats->Compute(a.pic.get(), b.pic.get(), cfg, 31, 30), 0);
  ASSERT_GT(stats->Total(), 0);
  ASSERT_EQ(stats->Compute(a.pic.get(), b.pic.get(), cfg, 31, 0), 0);  // selector masks to 0
  EXPECT_EQ(stats->Total(), 0);
  // 64 x 48 is 4 x 3 = 12 macroblocks, with four 8x8 entries each.
  for (int i = 0; i < 12 * 4; ++i) ASSERT_EQ(stats->Arrays().pSad8x8[i], 0) << i;
  // A configuration that allows nothing: every call is kind 0.
  const qrtEncLayerConfig none = ConfigWith(0, 0, 0, 4);
  ASSERT_EQ(stats->Compute(a.pic.get(), b.pic.get(), none, 31, 30), 0);
  EXPECT_EQ(stats->Total(), 0);
}

// The steps build on each other: Init is refused without a pool, succeeds once one exists, and
// then leaves the SAD arrays out so that Compute has something to miss.
TEST(PicStats, Failures) {
  const TestPicture a(32, 32, 5);
  ns_util::qrtCThreadMgrWrapper owner;  // no pool yet
  qrtStatus s = -1;
  std::unique_ptr<qrtCPicStats> stats(qrtCPicStats::Create(&s, 0, &owner));
  EXPECT_EQ(stats->Init(32, 32, 0x3f), ns_status::kPicStatsNoPool);
  EXPECT_EQ(stats->AllocatedMask(), 0);
  ASSERT_EQ(owner.EnsurePool(1), 0);
  // 0x0c lacks array bits 0x03, which request 0x08 of the configuration below needs.
  ASSERT_EQ(stats->Init(32, 32, 0x0c), 0);
  // Wanted 0 allocates nothing more, so the SAD kind finds no array.
  EXPECT_EQ(stats->Compute(a.pic.get(), a.pic.get(), ConfigWith(1, 1, 0, 4), 0, 30),
            ns_status::kPicStatsKindNotAllocated);
  // Wanted 31 grows the arrays first.
  EXPECT_EQ(stats->Compute(a.pic.get(), a.pic.get(), ConfigWith(1, 1, 0, 4), 31, 30), 0);
  EXPECT_EQ(stats->Total(), 0);  // the picture against itself
  // A null band record is answered with a status instead of being dereferenced.
  EXPECT_EQ(stats->Run(nullptr), ns_status::kPicStatsNullBand);
  EXPECT_EQ(stats->FreeArrays(), 0);
  EXPECT_EQ(stats->AllocatedMask(), 0);
}

// The x86 class bit alone is not enough for the vector object; an instruction set bit must come
// with it. No pool is needed here, since the objects are created but not initialised.
TEST(PicStats, VectorObjectOnlyForVectorWords) {
  ns_util::qrtCThreadMgrWrapper owner;
  qrtStatus s = -1;
  for (auto [cpu, vector] : {std::pair{0u, false},
                             {ns_util::kQrtCpuX86, false},
                             {ns_util::kQrtCpuX86 | ns_util::kQrtCpuSse3, true},
                             {ns_util::kQrtCpuX86 | ns_util::kQrtCpuSse2, true}}) {
    std::unique_ptr<qrtCPicStats> stats(qrtCPicStats::Create(&s, cpu, &owner));
    EXPECT_EQ(stats->IsVector(), vector) << cpu;
  }
}

}  // namespace
}  // namespace ns_avc
