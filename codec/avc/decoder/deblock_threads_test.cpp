// Row-parallel loop filtering gives the samples of filtering the rows in order.
#include <gtest/gtest.h>

#include "codec/avc/decoder/deblock.h"
#include "codec/avc/decoder/deblock_test_util.h"

namespace ns_avc {
namespace {

TEST(DeblockThreadsTest, ThreadedFilteringEqualsRowOrder) {
  // Widths that give each row lag (1, 4, 8 and 16 macroblocks); more rows than row records.
  const int widths[] = {8, 48, 100, 170};
  const std::vector<DeblockSlice> slices = {{0, 0, 0, 0}, {30, 0, 2, -2}, {95, 2, 0, 0}};
  for (int w : widths) {
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(testing::Message() << w << " macroblocks wide, " << threads << " threads");
      const int h = 12;
      DeblockScene rows(w, h, slices, 21), par(w, h, slices, 21);
      auto a = rows.MakeFilter(true);
      rows.FilterWholePicture(a.get());
      ns_util::qrtCThreadMgrWrapper holder;
      ASSERT_EQ(holder.EnsurePool(threads), 0);
      auto b = par.MakeFilter(true, 0x2, &holder);
      par.CalcWholePicture(b.get());
      EXPECT_EQ(b->FilterPictureThreaded(par.pic.plane[0], par.pic.plane[1], par.pic.plane[2],
                                         par.mbs.data(), h),
                0);
      EXPECT_TRUE(par.SamePlanes(rows.pic));
    }
  }
}

}  // namespace
}  // namespace ns_avc
