// Loop filter: strength rules, slice parameters, and row-ring filtering against whole-picture
// filtering.
#include "codec/avc/decoder/deblock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/avc/decoder/deblock_test_util.h"

namespace ns_avc {
namespace {

// Two inter macroblocks side by side with a step at their shared edge.
struct EdgeFixture {
  qrtDecPicture pic;
  std::vector<qrtDecMb> mbs;
  EdgeFixture() {
    pic.Allocate(32, 16);
    mbs.assign(2, qrtDecMb{});
    for (auto& m : mbs) {
      m.kind = kMbP16x16;
      m.slice_num = 0;
      // QP 30 without offsets gives index 30, where alpha is 25. The luma step of 10 lies below
      // it, so the outcome depends on the strength alone.
      m.qp = 30;
      m.qpc[0] = m.qpc[1] = 29;
      for (int i = 0; i < 4; ++i) m.ref_pic[i] = &pic;
    }
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) pic.plane[0][y * pic.stride[0] + x] = x < 16 ? 60 : 70;
  }
  // Runs the whole sequence on one row of two macroblocks and reports whether the samples beside
  // the shared edge changed. Only sample row 0 is checked, so the result reflects the edge's first
  // segment.
  bool EdgeFiltered(int filter_idc = 0, int slice_of_second = 0) {
    mbs[1].slice_num = static_cast<int16_t>(slice_of_second);
    std::unique_ptr<qrtCDeblock> db(qrtCDeblock::Create(0, nullptr));
    EXPECT_EQ(db->Init(2), 0);
    db->SetGeometry(pic.stride[0], pic.stride[1], 2);
    db->SetSliceParams(0, slice_of_second ? 1 : 2, filter_idc, 0, 0);
    if (slice_of_second) db->SetSliceParams(1, 2, filter_idc, 0, 0);
    db->CalcMbStrength(0, false, false, mbs.data(), false, 0);
    // A second slice is treated as if decoded in parallel: its left neighbour is reported
    // unavailable, and CalcEdgeStrengthRun fills in that edge afterwards.
    db->CalcMbStrength(1, false, slice_of_second == 0, mbs.data(), false, 1);
    if (slice_of_second) db->CalcEdgeStrengthRun(1, mbs.data(), 1);
    db->FilterMbRows(pic.plane[0], pic.plane[1], pic.plane[2], mbs.data(), 1);
    return pic.plane[0][15] != 60 || pic.plane[0][16] != 70;
  }
};

TEST(DeblockTest, MotionDifferenceOfFourFiltersThreeDoesNot) {
  EdgeFixture a;
  // Blocks 0, 4, 8 and 12 form the left column, the ones that touch the shared edge.
  a.mbs[1].mv[0][0] = a.mbs[1].mv[4][0] = a.mbs[1].mv[8][0] = a.mbs[1].mv[12][0] = 4;
  EXPECT_TRUE(a.EdgeFiltered());
  EdgeFixture b;
  b.mbs[1].mv[0][0] = b.mbs[1].mv[4][0] = b.mbs[1].mv[8][0] = b.mbs[1].mv[12][0] = 3;
  EXPECT_FALSE(b.EdgeFiltered());
}

TEST(DeblockTest, IntraNeighbourAndSliceRules) {
  EdgeFixture a;
  a.mbs[0].kind = kMbI16x16;
  EXPECT_TRUE(a.EdgeFiltered());
  EdgeFixture b;
  b.mbs[0].kind = kMbI16x16;
  EXPECT_FALSE(b.EdgeFiltered(1));  // filter off
  EdgeFixture c;
  c.mbs[0].kind = kMbI16x16;
  // Mode 2 with two slices: CalcMbStrength writes 0 for the unavailable side, and
  // CalcEdgeStrengthRun keeps it 0 because the mode is not 0.
  EXPECT_FALSE(c.EdgeFiltered(2, 1));  // not across the slice boundary
  EdgeFixture d;
  d.mbs[0].kind = kMbI16x16;
  EXPECT_TRUE(d.EdgeFiltered(2, 0));
  EdgeFixture e;
  e.mbs[0].kind = kMbI16x16;
  EXPECT_TRUE(e.EdgeFiltered(0, 1));  // across it, completed after the slices
}

TEST(DeblockTest, DifferentReferencePicturesFilterSameIndicesDoNot) {
  EdgeFixture a;
  qrtDecPicture other;
  // References are compared by address, so the second picture needs no planes.
  for (int i = 0; i < 4; ++i) a.mbs[1].ref_pic[i] = &other;
  EXPECT_TRUE(a.EdgeFiltered());
}

TEST(DeblockTest, EightByEightBlockCountsAsCodedInAllItsFourByFours) {
  EdgeFixture a;
  a.mbs[1].t8x8 = 1;
  // The t8x8 flag of the record spreads the count to blocks 0, 1, 4 and 5. Without it, as in the
  // second fixture, block 5 affects inner edges only and the shared edge stays at strength 0.
  a.mbs[1].nz[5] = 1;  // inner corner of the top-left 8x8 block; the edge sample is in block 0
  EXPECT_TRUE(a.EdgeFiltered());
  EdgeFixture b;
  b.mbs[1].nz[5] = 1;
  EXPECT_FALSE(b.EdgeFiltered());
}

// Skipped pairs take a shortcut past the edge kernels: the same rules must come out.
TEST(DeblockTest, SkippedPairsFilterOnMotionOrPictureChange) {
  auto skipped = [](int mvx1, int mvy1, bool other_picture) {
    EdgeFixture f;
    qrtDecPicture other;
    for (auto& m : f.mbs) m.kind = kMbPSkip;
    // Every vector is set, as in a real skipped macroblock, although the shortcut reads only the
    // first.
    for (auto& v : f.mbs[1].mv) {
      v[0] = static_cast<int16_t>(mvx1);
      v[1] = static_cast<int16_t>(mvy1);
    }
    if (other_picture)
      for (auto& r : f.mbs[1].ref_pic) r = &other;
    return f.EdgeFiltered();
  };
  EXPECT_FALSE(skipped(0, 0, false));
  // Each component stays below 4 on its own; the differences are not added up.
  EXPECT_FALSE(skipped(-3, 3, false));
  EXPECT_TRUE(skipped(4, 0, false));
  EXPECT_TRUE(skipped(0, -4, false));
  EXPECT_TRUE(skipped(0, 0, true));
}

TEST(DeblockTest, SliceWithFilterOffKeepsItsSamplesButNeighbourFiltersItsOwnEdges) {
  // Slice 0 (rows 0-1) unfiltered, slice 1 (rows 2-3) filtered: only the three sample rows above
  // slice 1's top edge may change in slice 0.
  DeblockScene s(6, 4, {{0, 1, 0, 0}, {12, 0, 0, 0}}, 5);
  DeblockScene before(6, 4, {{0, 1, 0, 0}, {12, 0, 0, 0}}, 5);
  auto db = s.MakeFilter(true);
  s.FilterWholePicture(db.get());
  // Slice 1 begins at sample row 32 and the luma filter changes at most three rows above an edge,
  // rows 29-31. Rows 0-28 must match over the full 6 x 16 = 96 samples.
  for (int y = 0; y < 29; ++y)
    EXPECT_EQ(std::memcmp(s.pic.plane[0] + y * s.pic.stride[0],
                          before.pic.plane[0] + y * before.pic.stride[0], 96),
              0)
        << "row " << y;
  // Guards against passing because nothing was filtered at all.
  EXPECT_FALSE(s.SamePlanes(before.pic));
}

struct RingCase {
  const char* name;
  int w, h;
  std::vector<DeblockSlice> slices;
};

TEST(DeblockTest, RowRingFiltersLikeWholePicture) {
  // In the mid-row case the slice from 9 to 19 starts at column 3 of row 1 and ends in row 3, so
  // the ring is refilled from its parameters at macroblocks 12 and 18. Row 4 holds parts of three
  // slices. With one column, each macroblock starts a new row and has no left neighbour.
  const RingCase cases[] = {
      {"one slice", 7, 5, {{0, 0, 0, 0}}},
      {"one slice, offsets", 5, 4, {{0, 0, 12, -12}}},
      // Slices that start mid-row and span several rows, with every filter mode.
      {"slices mid-row",
       6,
       6,
       {{0, 0, 0, 0}, {9, 2, 4, 2}, {20, 0, -6, 0}, {27, 1, 0, 0}, {29, 0, 2, 2}}},
      {"one column", 1, 6, {{0, 0, 0, 0}, {3, 2, 0, 0}}},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All three scenes are built from the same arguments; the third is never filtered and serves
    // as the reference for change.
    DeblockScene whole(c.w, c.h, c.slices, 11), ring(c.w, c.h, c.slices, 11),
        before(c.w, c.h, c.slices, 11);
    auto a = whole.MakeFilter(true);
    whole.FilterWholePicture(a.get());
    auto b = ring.MakeFilter(false);
    ring.FilterRing(b.get());
    EXPECT_TRUE(ring.SamePlanes(whole.pic));
    // Without this check, two filters that both did nothing would count as equal.
    EXPECT_FALSE(whole.SamePlanes(before.pic));
  }
}

TEST(DeblockTest, StatusesOfThreadedFiltering) {
  DeblockScene s(4, 2, {{0, 0, 0, 0}}, 3);
  auto no_owner = s.MakeFilter(true);
  // The null record is rejected before the geometry or the tables are looked at.
  EXPECT_EQ(no_owner->Run(nullptr), static_cast<qrtStatus>(0xfe1affbf));
  EXPECT_EQ(no_owner->FilterPictureThreaded(s.pic.plane[0], s.pic.plane[1], s.pic.plane[2],
                                            s.mbs.data(), 2),
            static_cast<qrtStatus>(0xfe5dffbf));
  // A missing owner and an owner without a pool must give the same status, and both are reported
  // before any row is filtered.
  ns_util::qrtCThreadMgrWrapper holder;  // no pool made yet
  auto no_pool = s.MakeFilter(true, 0x2, &holder);
  EXPECT_EQ(no_pool->FilterPictureThreaded(s.pic.plane[0], s.pic.plane[1], s.pic.plane[2],
                                           s.mbs.data(), 2),
            static_cast<qrtStatus>(0xfe5dffbf));
}

}  // namespace
}  // namespace ns_avc
