// Background extraction stages on hand-made block grids: region growth (flat matches against the
// neighbour and the seed, mostly-background blocks, diagonal textured joins), cluster merging and
// blend marking, and the weight rule of the background selection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/vpp/filters/qrt_background_extraction.h"
#include "codec/vpp/filters/qrt_background_records.h"

namespace ns_vpp {

struct qrtBgStageAccess {
  using F = qrtCBackgroundExtraction;
  // Block statistics and segmentation of a picture whose blocks are flat colours, given per
  // block in raster order; textured blocks get a bright corner sample.
  static uint32_t Segment(F* f, const qrtPicture& pic) {
    EXPECT_EQ(f->EnsureSize(pic.crop_width, pic.crop_height), 0);
    f->src_ = &pic;
    EXPECT_EQ(f->BlockStatistics(), 0);
    uint32_t candidates = 0;
    EXPECT_EQ(f->SegmentRegions(&candidates), 0);
    return candidates;
  }
  static uint32_t Label(F* f, int row, int col) { return f->BlockAt(row, col)->label; }
  static size_t Regions(const F* f) { return f->regions_.size(); }
  static uint32_t Count(const F* f, uint32_t r) { return f->regions_[r]->count; }
  static int Kind(const F* f, uint32_t r) { return f->regions_[r]->kind; }
  static size_t Strong(const F* f) { return f->strong_.size(); }
  static uint32_t Largest(const F* f) { return f->bg_region_; }
  static void SetMostly(F* f, int row, int col) {
    f->BlockAt(row, col)->mostly = 1;
    f->mostly_bg_count_ = 1;
  }
  static void AddSample(F* f, const uint8_t c[3], uint32_t w) { EXPECT_EQ(f->AddClusterSample(c, w), 0); }
  static size_t Clusters(const F* f) { return f->clusters_.size(); }
  static uint64_t ClusterCount(const F* f, size_t i) { return f->clusters_[i]->count; }
  // Clusters at the given differences from the background, then the blend marking.
  static void MarkBlends(F* f, const std::vector<std::array<int, 3>>& diffs) {
    for (auto* c : f->clusters_) delete c;
    f->clusters_.clear();
    for (const auto& d : diffs) {
      auto* c = new qrtCBackgroundExtraction::Cluster;
      c->length2 = 0;
      for (int i = 0; i < 3; ++i) c->diff[i] = static_cast<int16_t>(d[i]), c->length2 += d[i] * d[i];
      f->clusters_.push_back(c);
    }
    f->MarkBlendClusters();
  }
  static int64_t BestLine(const F* f, size_t i) { return f->clusters_[i]->best_line; }
  static int Blend(const F* f, size_t i) { return f->clusters_[i]->blend; }
  static uint32_t Select(const F* f) { return f->SelectBackgroundRegion(); }
  static void SetTarget(F* f, const uint8_t c[3]) { std::memcpy(f->target_colour_, c, 3); }
};

namespace {

using Access = qrtBgStageAccess;

// A planar RGB picture of cols x rows blocks, each block one flat colour.
struct BlockPicture {
  int cols, rows;
  std::vector<uint8_t> p[3];
  qrtPicture pic;
  BlockPicture(int c, int r) : cols(c), rows(r) {
    for (int i = 0; i < 3; ++i) {
      p[i].assign(static_cast<size_t>(16 * c) * 16 * r, 0);
      pic.plane[i] = p[i].data();
      pic.size[i] = static_cast<int32_t>(p[i].size());
      pic.stride[i] = 16 * c;
    }
    pic.width = pic.crop_width = 16 * c;
    pic.height = pic.crop_height = 16 * r;
    pic.format = kQrtPlanarRgb;
  }
  void Fill(int row, int col, uint8_t r, uint8_t g, uint8_t b, bool textured = false) {
    const uint8_t v[3] = {r, g, b};
    for (int i = 0; i < 3; ++i)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          p[i][static_cast<size_t>(16 * row + y) * 16 * cols + 16 * col + x] = v[i];
    if (textured)  // one sample 160 brighter in every component: |lum| 120, strong
      for (int i = 0; i < 3; ++i)
        p[i][static_cast<size_t>(16 * row + 8) * 16 * cols + 16 * col + 8] =
            static_cast<uint8_t>(v[i] + 160);
  }
  void FillAll(uint8_t r, uint8_t g, uint8_t b) {
    for (int row = 0; row < rows; ++row)
      for (int col = 0; col < cols; ++col) Fill(row, col, r, g, b);
  }
};

TEST(BackgroundStages, UniformPictureIsOneFlatRegion) {
  auto f = qrtCBackgroundExtraction::Create(0);
  BlockPicture pic(5, 4);
  pic.FillAll(30, 140, 70);
  EXPECT_EQ(Access::Segment(f.get(), pic.pic), 1u);
  EXPECT_EQ(Access::Regions(f.get()), 1u);
  EXPECT_EQ(Access::Count(f.get(), 0), 20u);
  EXPECT_EQ(Access::Largest(f.get()), 0u);
  EXPECT_EQ(Access::Strong(f.get()), 0u);
}

TEST(BackgroundStages, FlatMatchesAgainstNeighbourAndSeed) {
  auto f = qrtCBackgroundExtraction::Create(0);
  struct Case {
    uint8_t second;
    bool joins;
  } pairs[] = {{107, true}, {108, false}};
  for (const Case& c : pairs) {
    BlockPicture pic(2, 1);
    pic.Fill(0, 0, 100, 100, 100);
    pic.Fill(0, 1, c.second, 100, 100);
    Access::Segment(f.get(), pic.pic);
    EXPECT_EQ(Access::Label(f.get(), 0, 0) == Access::Label(f.get(), 0, 1), c.joins) << int{c.second};
  }
  // A chain 7 brighter each step joins until it is 16 from the seed.
  BlockPicture chain(5, 1);
  for (int col = 0; col < 5; ++col) {
    const uint8_t v = static_cast<uint8_t>(100 + 7 * col);
    chain.Fill(0, col, v, v, v);
  }
  Access::Segment(f.get(), chain.pic);
  EXPECT_EQ(Access::Label(f.get(), 0, 2), Access::Label(f.get(), 0, 0));
  EXPECT_NE(Access::Label(f.get(), 0, 3), Access::Label(f.get(), 0, 0));
}

// A flat region does not grow from a mostly-background block into one that is not, but grows the
// other way; both directions along a row and between rows.
TEST(BackgroundStages, MostlyBackgroundBlocksGrowOneWay) {
  for (int vertical = 0; vertical < 2; ++vertical)
    for (int mostly_first = 0; mostly_first < 2; ++mostly_first) {
      auto f = qrtCBackgroundExtraction::Create(0);
      BlockPicture pic(vertical ? 1 : 2, vertical ? 2 : 1);
      pic.FillAll(60, 60, 60);
      ASSERT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>("\x0a\x0c\x10\x00\x00\xb1\x40\x00")), 0);
      Access::Segment(f.get(), pic.pic);  // sizes the grid
      const int mr = vertical ? (mostly_first ? 0 : 1) : 0, mc = vertical ? 0 : (mostly_first ? 0 : 1);
      Access::SetMostly(f.get(), mr, mc);
      Access::Segment(f.get(), pic.pic);
      const bool joined = Access::Regions(f.get()) == 1;
      EXPECT_EQ(joined, !mostly_first) << "vertical " << vertical;
    }
}

TEST(BackgroundStages, TexturedBlocksJoinDiagonally) {
  auto f = qrtCBackgroundExtraction::Create(0);
  BlockPicture pic(3, 3);
  pic.FillAll(50, 50, 50);
  pic.Fill(0, 0, 50, 50, 50, true);
  pic.Fill(1, 1, 50, 50, 50, true);
  pic.Fill(2, 2, 50, 50, 50, true);
  Access::Segment(f.get(), pic.pic);
  const uint32_t t = Access::Label(f.get(), 0, 0);
  EXPECT_EQ(Access::Label(f.get(), 1, 1), t);
  EXPECT_EQ(Access::Label(f.get(), 2, 2), t);
  EXPECT_EQ(Access::Count(f.get(), t), 3u);
  EXPECT_EQ(Access::Kind(f.get(), t), kBgKindTextured);  // strong: spread |lum| 120 > 84
  EXPECT_EQ(Access::Strong(f.get()), 3u);
  // The flat blocks around them: the upper-right and lower-left triangles meet only through the
  // textured diagonal, so they are two flat regions.
  EXPECT_NE(Access::Label(f.get(), 0, 2), Access::Label(f.get(), 2, 0));
}

TEST(BackgroundStages, ClusterSamplesMergeByChromaAndLuminance) {
  auto f = qrtCBackgroundExtraction::Create(0);
  const uint8_t a[3] = {200, 40, 40}, b[3] = {198, 41, 43}, c[3] = {150, 40, 40};
  Access::AddSample(f.get(), a, 6);
  Access::AddSample(f.get(), b, 4);
  EXPECT_EQ(Access::Clusters(f.get()), 1u);
  EXPECT_EQ(Access::ClusterCount(f.get(), 0), 10u);
  Access::AddSample(f.get(), c, 3);  // |lum| 13 but chroma^2 913 > 110
  EXPECT_EQ(Access::Clusters(f.get()), 2u);
}

TEST(BackgroundStages, BlendClusterHalfwayToAnother) {
  auto f = qrtCBackgroundExtraction::Create(0);
  Access::MarkBlends(f.get(), {{40, -60, 20}, {80, -120, 40}});
  EXPECT_EQ(Access::BestLine(f.get(), 0), 0);
  EXPECT_EQ(Access::Blend(f.get(), 0), 1);
  EXPECT_EQ(Access::Blend(f.get(), 1), 0);
  // Saturated differences: cross products whose halved squares pass 32 bits, and a cluster on
  // the background colour (squared length 0) that has no line.
  Access::MarkBlends(f.get(), {{255, -255, 0}, {0, -255, 255}, {0, 0, 0}});
  // Each cross-product component is -65,025, halved (rounded) to -32,512.
  EXPECT_EQ(Access::BestLine(f.get(), 0), (3 * int64_t{32512} * 32512 + 65025) / 130050);
  EXPECT_EQ(Access::Blend(f.get(), 0), 0);
  EXPECT_EQ(Access::BestLine(f.get(), 2), 0);  // (0, 0, 0) lies on every line through b
}

// The selected reference's weight must exceed the number of block rows; regions of 4 blocks or
// fewer are not counted.
TEST(BackgroundStages, SelectionWeightRule) {
  struct Case {
    int key_blocks;
    bool selects;
  } cases[] = {{4, false}, {6, false}, {7, true}};
  for (const Case& c : cases) {
    auto f = qrtCBackgroundExtraction::Create(0);
    ASSERT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>("\x0a\x0c\x10\x00\x80\x80\x80\x00")), 0);
    BlockPicture pic(2, 6);  // 6 block rows
    pic.FillAll(220, 30, 30);
    for (int k = 0; k < c.key_blocks; ++k) pic.Fill(k / 2, k % 2, 128, 128, 128);
    Access::Segment(f.get(), pic.pic);
    const uint8_t grey[3] = {128, 128, 128};
    Access::SetTarget(f.get(), grey);
    const uint32_t r = Access::Select(f.get());
    EXPECT_EQ(r != qrtCBackgroundExtraction::kNone, c.selects) << c.key_blocks;
    if (c.selects) {
      EXPECT_EQ(r, Access::Label(f.get(), 0, 0));
    }
  }
}

}  // namespace
}  // namespace ns_vpp
