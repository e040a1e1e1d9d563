/*
 * Exercises the overlay list, the region map built from it and the two slice layouts with small
 * pictures whose expected values can be worked out by hand. The list tests go through Set first,
 * since the map and the overlay split read what Set stored. Planes come from one helper struct, so
 * the cases differ only in geometry, flags and counts.
 */
#include "codec/avc/screen/trc_overlay.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;

// The planes hold 4 x 4 macroblocks (64 x 64 luma samples). Pictures from Pic point into these
// vectors, so the struct has to outlive them.
struct OverlayPlanes {
  std::vector<uint8_t> y = std::vector<uint8_t>(64 * 64), u = std::vector<uint8_t>(32 * 32),
                       v = std::vector<uint8_t>(32 * 32), a = std::vector<uint8_t>(64 * 64);
  // An overlay of w x h macroblocks at (x, y); alpha when asked.
  qrtPicture Pic(int x, int yy, int w, int h, bool alpha = false) {
    qrtPicture p;
    p.plane[0] = y.data();
    p.plane[1] = u.data();
    p.plane[2] = v.data();
    p.stride[0] = 64;
    p.stride[1] = p.stride[2] = 32;
    p.width = 16 * w;
    p.height = 16 * h;
    p.crop_x = x;
    p.crop_y = yy;
    p.crop_width = w;
    p.crop_height = h;
    p.aux = alpha ? a.data() : nullptr;
    return p;
  }
};

TEST(TrcOverlayList, RefusesWhatTheCoderCannotUse) {
  OverlayPlanes pl;
  qrtCTrcOverlayList l;
  const int W = 20, H = 12;
  std::vector<qrtPicture> five(5, pl.Pic(0, 0, 1, 1));
  qrtPicture no_plane = pl.Pic(0, 0, 1, 1);
  no_plane.plane[2] = nullptr;
  qrtPicture narrow = pl.Pic(0, 0, 4, 1);
  narrow.stride[0] = 48;  // 4 macroblocks need 64
  qrtPicture no_alpha = pl.Pic(0, 0, 1, 1);
  struct Case {
    const char* what;
    const qrtPicture* pics;
    int count, flags;
    qrtStatus want;
  } cases[] = {
      {"null array", nullptr, 1, 1, st::kTrcOverlayNullArray},
      {"no flag", five.data(), 1, 0, st::kTrcOverlayFlags},
      {"five opaque", five.data(), 5, 1, st::kTrcOverlayCount},
      {"missing plane", &no_plane, 1, 1, st::kTrcOverlayGeometry},
      {"stride too small", &narrow, 1, 1, st::kTrcOverlayGeometry},
      {"two alpha at once", five.data(), 2, 2, st::kTrcOverlayAlphaCount},
      {"alpha without plane", &no_alpha, 1, 2, st::kTrcOverlayAlphaPlane},
  };
  // One list runs through all the cases and has to stay empty, because an opaque Set on a
  // non-empty list fails for that reason instead of the one under test.
  for (const Case& c : cases) EXPECT_EQ(l.Set(c.pics, c.count, c.flags, W, H), c.want) << c.what;
  qrtPicture wide = pl.Pic(0, 0, 4, 1);
  EXPECT_EQ(l.Set(&wide, 1, 1, 3, H), st::kTrcOverlayGeometry) << "wider than the output";
  EXPECT_EQ(l.Count(), 0);
}

TEST(TrcOverlayList, OpaqueReplacedInTwoCallsAndAlphaRefusedOnAFullList) {
  OverlayPlanes pl;
  qrtCTrcOverlayList l;
  std::vector<qrtPicture> four(4, pl.Pic(1, 1, 2, 2));
  ASSERT_EQ(l.Set(four.data(), 4, 1 | 256, 20, 12), 0);
  EXPECT_TRUE(l.Relative());
  EXPECT_EQ(l.Set(four.data(), 2, 1, 20, 12), st::kTrcOverlayNotEmpty);
  EXPECT_EQ(l.Count(), 0) << "the failing call clears the list";
  ASSERT_EQ(l.Set(four.data(), 4, 1, 20, 12), 0);
  const qrtPicture alpha = pl.Pic(0, 0, 1, 1, true);
  ASSERT_EQ(l.Set(&alpha, 1, 2, 20, 12), 0);
  EXPECT_EQ(l.Count(), 5);
  // Four opaque and one alpha overlay reach kCapacity. Unlike the opaque refusal, this one leaves
  // the list as it was.
  EXPECT_EQ(l.Set(&alpha, 1, 2, 20, 12), st::kTrcOverlayListFull);
  EXPECT_EQ(l.Count(), 5);
}

TEST(TrcOverlayList, RegionMap) {
  OverlayPlanes pl;
  qrtCTrcOverlayList l;
  const int W = 8, H = 6;
  // Decoded picture of 4 x 3 at (2, 1); opaque overlay at x = W - 1 with w = 2 is pulled back;
  // an alpha overlay inside the decoded picture only covers decoded cells; one beyond it drops.
  const qrtPicture opaque = pl.Pic(W - 1, 4, 2, 2);
  ASSERT_EQ(l.Set(&opaque, 1, 1, W, H), 0);
  // Alpha positions count from the decoded picture: (0, 0) lands on (2, 1), and as overlay 1 it is
  // marked 3 in the map.
  const qrtPicture inside = pl.Pic(0, 0, 2, 2, true);
  // Columns 3 and 4 of a picture 4 wide: the second lies outside, so the overlay goes.
  const qrtPicture beyond = pl.Pic(3, 0, 2, 1, true);
  ASSERT_EQ(l.Set(&inside, 1, 2, W, H), 0);
  ASSERT_EQ(l.Set(&beyond, 1, 2, W, H), 0);
  // Filled with 9, which is no region here, so a cell left unwritten would show.
  std::vector<uint8_t> map(W * H, 9);
  l.BuildRegionMap(map.data(), W, H, 2, 1, 4, 3);
  const std::vector<uint8_t> want = {
      0, 0, 0, 0, 0, 0, 0, 0,  //
      0, 0, 3, 3, 1, 1, 0, 0,  //
      0, 0, 3, 3, 1, 1, 0, 0,  //
      0, 0, 1, 1, 1, 1, 0, 0,  //
      0, 0, 0, 0, 0, 0, 2, 2,  //
      0, 0, 0, 0, 0, 0, 2, 2,  //
  };
  EXPECT_EQ(map, want);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.At(0).x, W - 2);
  EXPECT_EQ(l.At(1).x, 2);
}

TEST(TrcSliceLayouts, UniformAndOverlaySplit) {
  std::array<int, 17> t{};
  ASSERT_EQ(qrtTrcUniformLayout(4, 80, 45, &t), 4);
  // 45 rows over 4 slices give 11 each and 1 left over, which the first slice takes: 12, 23, 34,
  // 45.
  EXPECT_EQ((std::vector<int>(t.begin(), t.begin() + 5)),
            (std::vector<int>{0, 12 * 80, 23 * 80, 34 * 80, 45 * 80}));
  EXPECT_EQ(qrtTrcUniformLayout(1, 80, 45, &t), 1);
  EXPECT_EQ(qrtTrcUniformLayout(8, 80, 5, &t), 1) << "fewer rows than slices";
  EXPECT_EQ(qrtTrcUniformLayout(40, 80, 45, &t), 16);
  EXPECT_EQ(t[16], 80 * 45);

  OverlayPlanes pl;
  qrtCTrcOverlayList l;
  EXPECT_EQ(qrtTrcOverlaySplitLayout(4, 80, 45, l, &t), 1);
  const qrtPicture two[2] = {pl.Pic(0, 2, 2, 4), pl.Pic(3, 30, 2, 4)};
  ASSERT_EQ(l.Set(two, 2, 1, 80, 45), 0);
  ASSERT_EQ(qrtTrcOverlaySplitLayout(4, 80, 45, l, &t), 2);
  // The upper overlay ends at row 6 and the lower one starts at row 30; the cut at 18 lies midway.
  EXPECT_EQ(t[1], 18 * 80);
  EXPECT_EQ(t[2], 45 * 80);
  EXPECT_EQ(qrtTrcOverlaySplitLayout(1, 80, 45, l, &t), 1);
}

}  // namespace
}  // namespace ns_avc
