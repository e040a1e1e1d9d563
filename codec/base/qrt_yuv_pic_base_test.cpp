/*
 * Exercises the padded picture end to end with small synthetic images: buffer geometry, wrapping
 * of outside memory, edge replication, copying, cropping and margin fill. Pictures take their
 * buffers from a pool built afresh in the tests that need one, and expected values are worked out
 * by hand from the stride and margin arithmetic. Sample patterns depend on position where a
 * misplaced row or column must show up.
 */
#include "codec/base/qrt_yuv_pic_base.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <vector>

namespace ns_util {
namespace {

// Declare the pool before the pictures that use it: locals are destroyed in reverse order, and
// picture destructors release their buffers into it.
std::unique_ptr<qrtCAllocator> Pool() {
  auto a = qrtCAllocator::Create(nullptr);
  a->SetMaxBuffers(8);
  a->SetBatchSize(1);
  return a;
}

TEST(YuvPicBase, Geometry) {
  auto alloc = Pool();
  qrtStatus st;
  qrtCYuvPicBase p(alloc.get(), 640, 360, 8, kQrtI420, 32, &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(p.LumaStride(), 704);
  EXPECT_EQ(p.LumaPlaneSize(), 315392);
  EXPECT_EQ(p.ChromaStride(), 352);
  EXPECT_EQ(p.TotalSize(), 473088);
  // The offset is 32 rows of 704 plus 32 columns, a multiple of 32, so Y is aligned exactly when
  // the buffer is.
  EXPECT_EQ(p.Y(), p.Buffer() + 22560);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.Y()) % 32, 0u);
  qrtCYuvPicBase hd(nullptr, 1920, 1080, 8, kQrtI420, 32, &st);
  EXPECT_EQ(hd.LumaStride(), 1984);
  // 1080 lines become 1152 rows, and 1984 * 1152 * 3 / 2 is 3428352.
  EXPECT_EQ(hd.TotalSize(), 3428352);
  EXPECT_EQ(hd.Buffer(), nullptr);
  qrtCYuvPicBase bad(alloc.get(), 64, 64, 10, kQrtI420, 32, &st);
  EXPECT_EQ(st, ns_status::kPicBadGeometryOptions);
  // This width exceeds the limit of 16384, so it is rejected before any size is multiplied out.
  qrtCYuvPicBase huge(alloc.get(), 1 << 20, 64, 8, kQrtI420, 32, &st);
  EXPECT_TRUE(qrtFailed(st));
}

TEST(YuvPicBase, WrapRulesAndWrappedBuffers) {
  // 64 * 48 is exactly the 64x32 luma plane plus its two quarter-size chroma planes.
  std::vector<uint8_t> mem(64 * 48);
  qrtPicture r;
  r.width = 64, r.height = 32, r.format = kQrtI420;
  // Success is 1 here, unlike the status functions, where it is 0.
  ASSERT_EQ(qrtSetPicturePlanes(&r, mem.data()), 1);
  qrtStatus st;
  qrtCYuvPicBase w(r, &st);
  ASSERT_EQ(st, 0);
  EXPECT_TRUE(w.IsWrapped());
  EXPECT_EQ(w.FreeBuffer(), ns_status::kPicFreeWrapped);
  EXPECT_EQ(w.Y(), mem.data());
  // Two columns less than the width are enough for CanWrap to refuse the record.
  r.crop_width = 62;
  qrtCYuvPicBase refused(r, &st);
  EXPECT_EQ(st, ns_status::kPicCannotWrap);
}

TEST(YuvPicBase, PadBordersReplicatesEdges) {
  auto alloc = Pool();
  qrtStatus st;
  qrtCYuvPicBase p(alloc.get(), 16, 16, 8, kQrtI420, 32, &st);
  ASSERT_EQ(st, 0);
  // The luma values run from 0 to 255 without repeating, so a sample taken from a wrong position
  // cannot match by chance.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) p.Y()[y * p.LumaStride() + x] = static_cast<uint8_t>(y * 16 + x);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      p.U()[y * p.ChromaStride() + x] = p.V()[y * p.ChromaStride() + x] =
          static_cast<uint8_t>(y * 8 + x);
  ASSERT_EQ(p.PadBorders(), 0);
  EXPECT_TRUE(p.Flags() & qrtCYuvPicBase::kPadded);
  const std::vector<uint8_t> once(p.Buffer(), p.Buffer() + p.TotalSize());
  for (int y = -32; y < 48; ++y)
    for (int x = -32; x < 48; ++x) {
      // Clamping gives the nearest visible sample: x = 20, y = -5 maps to column 15, row 0, so 15
      // is expected.
      const int cy = y < 0 ? 0 : y > 15 ? 15 : y, cx = x < 0 ? 0 : x > 15 ? 15 : x;
      ASSERT_EQ(p.Y()[y * p.LumaStride() + x], cy * 16 + cx);
    }
  for (int y = -16; y < 24; ++y)
    for (int x = -16; x < 24; ++x) {
      const int cy = y < 0 ? 0 : y > 7 ? 7 : y, cx = x < 0 ? 0 : x > 7 ? 7 : x;
      ASSERT_EQ(p.V()[y * p.ChromaStride() + x], cy * 8 + cx);
    }
  // Padding again must leave the whole buffer unchanged, which shows that the visible samples are
  // not altered.
  ASSERT_EQ(p.PadBorders(), 0);
  EXPECT_EQ(std::vector<uint8_t>(p.Buffer(), p.Buffer() + p.TotalSize()), once);
  qrtCYuvPicBase empty;
  EXPECT_EQ(empty.PadBorders(), ns_status::kPicPadNoPlanes);
  EXPECT_FALSE(empty.Flags() & qrtCYuvPicBase::kPadded);
}

TEST(YuvPicBase, ExportCopyAndCrop) {
  auto alloc = Pool();
  qrtStatus st;
  qrtCYuvPicBase a(alloc.get(), 32, 16, 8, kQrtI420, 32, &st);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) a.Y()[y * a.LumaStride() + x] = static_cast<uint8_t>(x + y);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      a.U()[y * a.ChromaStride() + x] = 7, a.V()[y * a.ChromaStride() + x] = 9;
  std::vector<uint8_t> mem(32 * 16 * 3 / 2);
  qrtPicture r;
  r.width = 32, r.height = 16, r.format = kQrtI420;
  qrtSetPicturePlanes(&r, mem.data());
  ASSERT_EQ(qrtCopyPicBaseToPicture(&r, a), 0);
  // The record is tightly packed, so row 3, column 5 is at 3 * 32 + 5 and holds 3 + 5. U follows
  // at 512 and V another 16 * 8 bytes later.
  EXPECT_EQ(mem[3 * 32 + 5], 8);
  EXPECT_EQ(mem[32 * 16 + 5], 7);
  EXPECT_EQ(mem[32 * 16 + 128 + 5], 9);
  qrtCYuvPicBase b(alloc.get(), 32, 16, 8, kQrtI420, 32, &st);
  ASSERT_EQ(qrtCopyPictureToPicBase(r, &b), 0);
  EXPECT_EQ(b.Y()[3 * b.LumaStride() + 5], 8);
  qrtCYuvPicBase small(alloc.get(), 16, 16, 8, kQrtI420, 32, &st);
  EXPECT_EQ(qrtCopyPicBase(a, &small), ns_status::kCopyPicBaseTooSmall);

  qrtPicture ex;
  a.ExportPicture(&ex);
  EXPECT_EQ(ex.stride[0], a.LumaStride());
  EXPECT_EQ(ex.size[0] + ex.size[1] + ex.size[2], a.TotalSize());
  qrtPicture fresh;
  ASSERT_EQ(a.ExportNewPicture(&fresh), 0);
  // Hands the extra buffer back by hand, because no picture object owns it.
  EXPECT_EQ(a.ReleaseExportedPicture(fresh), 0);

  qrtPicture big;
  big.width = 640, big.height = 480, big.format = kQrtI420, big.stride[0] = 640,
  big.stride[1] = big.stride[2] = 320;
  big.plane[0] = big.plane[1] = big.plane[2] = mem.data();
  big.crop_x = 16, big.crop_y = 8, big.crop_width = 320, big.crop_height = 240;
  qrtPicture c;
  ASSERT_EQ(qrtCropPicture(big, &c), 0);
  EXPECT_EQ(c.plane[0], mem.data() + 8 * 640 + 16);
  // Half of the crop offset applies to chroma: 8 * 320 / 2 + 16 / 2 equals 4 rows and 8 columns.
  EXPECT_EQ(c.plane[1], mem.data() + 4 * 320 + 8);
  EXPECT_EQ(c.width, 320);
  EXPECT_EQ(c.height, 240);
  EXPECT_EQ(c.crop_x, 0);
}

TEST(YuvPicBase, FillMargins) {
  auto alloc = Pool();
  qrtStatus st;
  qrtCYuvPicBase p(alloc.get(), 20, 10, 8, kQrtI420, 32, &st);
  // Extends 20x10 to 32x16 in luma and 10x5 to 16x8 in chroma. The samples checked next are the
  // far corners, which only the right-hand fill over the bottom rows reaches.
  ASSERT_EQ(p.FillMargins(12, 6), 0);
  EXPECT_EQ(p.Y()[15 * p.LumaStride() + 31], 0);
  EXPECT_EQ(p.U()[7 * p.ChromaStride() + 15], 128);
  EXPECT_TRUE(p.Flags() & qrtCYuvPicBase::kMarginsFilled);
}

}  // namespace
}  // namespace ns_util
