/*
 * Pins the layout with fixed numbers: plane offsets, sizes and strides for planar, semi-planar and
 * packed pictures, the refusal of formats that are not laid, and the bytes per pixel of known and
 * unknown codes. Offsets are compared as pointers into a static buffer whose bytes are not
 * touched.
 */
#include "codec/base/qrt_picture.h"

#include <gtest/gtest.h>

namespace ns_util {
namespace {

TEST(Picture, LaysI420AndYv12) {
  static uint8_t buf[640 * 360 * 3 / 2];
  qrtPicture p;
  p.width = 640, p.height = 360, p.format = kQrtI420;
  ASSERT_EQ(qrtSetPicturePlanes(&p, buf), 1);
  EXPECT_EQ(p.plane[1], buf + 230400);
  EXPECT_EQ(p.plane[2], buf + 288000);
  EXPECT_EQ(p.size[0], 230400);
  EXPECT_EQ(p.size[1], 57600);
  EXPECT_EQ(p.stride[0], 640);
  EXPECT_EQ(p.stride[2], 320);
  EXPECT_EQ(p.crop_width, 640);
  EXPECT_EQ(p.crop_height, 360);
  // n is 1282 here, so 5 * n / 4 rounds down to 1602 and n / 4 to 320, the same as 641 / 2.
  qrtPicture odd;
  odd.width = 641, odd.height = 2, odd.format = kQrtI420;
  ASSERT_EQ(qrtSetPicturePlanes(&odd, buf), 1);
  EXPECT_EQ(odd.plane[2], buf + 1602);
  EXPECT_EQ(odd.size[1], 320);
  EXPECT_EQ(odd.stride[1], 320);
  qrtPicture yv;
  yv.width = 640, yv.height = 360, yv.format = kQrtYv12;
  ASSERT_EQ(qrtSetPicturePlanes(&yv, buf), 1);
  EXPECT_EQ(yv.plane[1], buf + 288000);
  EXPECT_EQ(yv.plane[2], buf + 230400);
}

TEST(Picture, PackedSemiPlanarAndRefused) {
  static uint8_t buf[640 * 360 * 3 / 2];
  qrtPicture p;
  // Bottom-up rows leave the stride positive: 10 pixels of 3 bytes give 30.
  p.width = 10, p.height = 4, p.format = kQrtBgr24 | kQrtFormatBottomUp;
  ASSERT_EQ(qrtSetPicturePlanes(&p, buf), 1);
  EXPECT_EQ(p.stride[0], 30);
  EXPECT_EQ(p.size[0], 120);
  qrtPicture nv;
  nv.width = 8, nv.height = 4, nv.format = kQrtNv21;
  ASSERT_EQ(qrtSetPicturePlanes(&nv, buf), 1);
  EXPECT_EQ(nv.plane[2], buf + 33);
  EXPECT_EQ(nv.stride[1], 8);
  EXPECT_EQ(nv.size[1], 16);
  for (uint32_t f : {uint32_t{kQrtPacked422}, uint32_t{kQrtI420Alpha}, 0u, 14u}) {
    qrtPicture r;
    // crop_x starts at 7 because success would reset it to 0; keeping 7 shows that a refusal
    // leaves it alone.
    r.width = 4, r.height = 4, r.format = f, r.crop_x = 7;
    EXPECT_EQ(qrtSetPicturePlanes(&r, buf), 0) << f;
    EXPECT_EQ(r.crop_x, 7);
    EXPECT_EQ(r.plane[0], nullptr);
  }
}

TEST(Picture, BytesPerPixel) {
  struct Case {
    uint32_t f;
    double bpp;
  } cases[] = {{1, 2},      {4, 3},    {0x800004, 3}, {0x800005, 4}, {6, 4},    {9, 3},
               {12, 2},     {13, 3},   {14, 3},       {0, 1},        {256, 2},  {1024, 2},
               {1280, 1.5}, {1536, 3}, {2048, 1.5},   {2560, 1.5},   {2816, 3}, {3072, 1}};
  for (const Case& c : cases) EXPECT_EQ(qrtBytesPerPixel(c.f), c.bpp) << c.f;
}

}  // namespace
}  // namespace ns_util
