// Every colour-conversion kernel at every instruction-set level this machine has gives its
// plain function's bytes: random pictures, odd-multiple widths, negative strides, unaligned
// planes and guard bytes around every target.
#include "codec/kernels/csc/qrt_csc_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"

namespace ns_vpp {
namespace {

// Guard bytes are compared together with the picture, so a kernel that changes one just outside
// its target fails the test.
constexpr int kGuard = 48;

// A plane of rows x bytes with guard bytes around it, addressed top-down or bottom-up, starting
// at an odd offset.
struct Plane {
  // Holds guards, rows and row padding in one buffer, so a single vector comparison covers them
  // all.
  std::vector<uint8_t> mem;
  int row_bytes, rows, stride;
  bool flip;
  size_t offset;
  Plane(int rb, int r, bool flip_, std::mt19937& rng, int misalign)
      : row_bytes(rb),
        rows(r),
        stride(rb + 5),
        flip(flip_),
        offset(kGuard + static_cast<size_t>(misalign)) {
    // The 5 bytes of padding after each row shift the alignment from row to row: 24-byte rows
    // start 29 bytes apart. At least one row is allocated even when r is 0.
    mem.resize(offset + static_cast<size_t>(stride) * static_cast<size_t>(r > 0 ? r : 1) + kGuard);
    // Guards and padding are random too. A copied plane starts with the same bytes, so after both
    // kernels have run, any difference comes from what they wrote.
    for (auto& b : mem) b = static_cast<uint8_t>(rng());
  }
  // Computed from mem at each call, so a copied Plane addresses its own buffer. When flipped, the
  // top row is the last one in memory: with 4 rows of stride 29 it starts 87 bytes after offset,
  // and the negative stride leads back to it.
  uint8_t* Top() {
    return mem.data() + offset +
           (flip ? static_cast<size_t>(stride) * static_cast<size_t>(rows - 1) : 0);
  }
  int Stride() const { return flip ? -stride : stride; }
};

// One picture shape; misalign is the extra byte offset of the source plane.
struct Case {
  int w, h;
  bool flip;
  int misalign;
};

// Gives 12 widths times 3 heights, 36 cases. Widths on and beside multiples of 16 and 32 exercise
// whole vectors and row tails. All sizes are even, at least 8 wide and 4 high, as the i420_to_rgb
// entries require.
std::vector<Case> Cases() {
  std::vector<Case> out;
  const int widths[] = {8, 10, 14, 16, 18, 30, 32, 34, 46, 64, 70, 98};
  int i = 0;
  for (int w : widths)
    for (int h : {4, 6, 10}) {
      // Flip alternates while misalign runs through 0 to 6, so the two combine differently from
      // case to case.
      out.push_back({w, h, (i & 1) != 0, i % 7});
      ++i;
    }
  return out;
}

// Calls fn once for each nonzero feature level, with the plain table as reference. A failed ASSERT
// leaves only the callback, so later levels are still tested.
template <typename Fn>
void ForCscLevels(Fn fn) {
  qrtCscKernels plain;
  qrtInitCscKernels(&plain, 0);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    // Level 0 would compare the plain table with itself.
    if (f == 0) continue;
    qrtCscKernels k;
    qrtInitCscKernels(&k, f);
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    fn(plain, k);
  }
}

TEST(CscKernels, RgbToYuv) {
  ForCscLevels([](const qrtCscKernels& plain, const qrtCscKernels& k) {
    // Slots 0 to 23 are I420 and 24 to 31 I444, in pairs of studio and full range. Slot 27 is (27
    // - 24) / 2 = 1, format 5, full range.
    for (int slot = 0; slot < 32; ++slot) {
      const bool i444 = slot >= 24;
      const int format = i444 ? kQrtCscI444Formats[(slot - 24) / 2] : kQrtCscI420Formats[slot / 2];
      const int bpp = format == 9 || format == 4                                     ? 3
                      : (format == 10 || format == 5 || format == 6 || format == 11) ? 4
                                                                                     : 2;
      const qrtCscToYuvFn pf = i444 ? plain.rgb_to_i444[slot - 24] : plain.rgb_to_i420[slot];
      const qrtCscToYuvFn kf = i444 ? k.rgb_to_i444[slot - 24] : k.rgb_to_i420[slot];
      // The second pass draws every byte from {0, 255}: saturated colours reach the chroma clamp.
      for (int extreme = 0; extreme < 2; ++extreme) {
        for (const Case& c : Cases()) {
          // The seed depends only on the slot, size and pass, so a failure repeats with the same
          // bytes.
          std::mt19937 rng(static_cast<uint32_t>(slot * 1000 + c.w * 10 + c.h + extreme));
          Plane src(c.w * bpp, c.h, c.flip, rng, c.misalign);
          if (extreme)
            for (auto& b : src.mem) b = (b & 1) ? 255 : 0;
          const int cw = i444 ? c.w : c.w / 2, ch = i444 ? c.h : c.h / 2;
          // U and V share one width and one flip, and so one stride, which the kernels need
          // because they take a single c_stride.
          Plane y1(c.w, c.h, false, rng, 1), u1(cw, ch, c.flip, rng, 2), v1(cw, ch, c.flip, rng, 3);
          Plane y2 = y1, u2 = u1, v2 = v1;
          pf(src.Top(), src.Stride(), y1.Top(), u1.Top(), v1.Top(), c.w, c.h, y1.Stride(),
             u1.Stride());
          kf(src.Top(), src.Stride(), y2.Top(), u2.Top(), v2.Top(), c.w, c.h, y2.Stride(),
             u2.Stride());
          // Compares whole buffers, not just visible pixels, so stray writes show up as well.
          ASSERT_EQ(y1.mem, y2.mem) << "slot " << slot << " " << c.w << "x" << c.h;
          ASSERT_EQ(u1.mem, u2.mem) << "slot " << slot << " " << c.w << "x" << c.h;
          ASSERT_EQ(v1.mem, v2.mem) << "slot " << slot << " " << c.w << "x" << c.h;
        }
      }
    }
  });
}

TEST(CscKernels, PackedYuv) {
  ForCscLevels([](const qrtCscKernels& plain, const qrtCscKernels& k) {
    for (int s = 0; s < 3; ++s)
      for (const Case& c : Cases()) {
        std::mt19937 rng(static_cast<uint32_t>(s * 777 + c.w + c.h));
        // Packed 4:2:2 takes two bytes per pixel, one luma and half of a U, V pair.
        Plane packed(c.w * 2, c.h, c.flip, rng, c.misalign);
        Plane y1(c.w, c.h, false, rng, 1), u1(c.w / 2, c.h / 2, c.flip, rng, 2),
            v1(c.w / 2, c.h / 2, c.flip, rng, 5);
        Plane y2 = y1, u2 = u1, v2 = v1;
        plain.packed_to_i420[s](packed.Top(), packed.Stride(), y1.Top(), u1.Top(), v1.Top(), c.w,
                                c.h, y1.Stride(), u1.Stride());
        k.packed_to_i420[s](packed.Top(), packed.Stride(), y2.Top(), u2.Top(), v2.Top(), c.w, c.h,
                            y2.Stride(), u2.Stride());
        ASSERT_EQ(y1.mem, y2.mem) << s;
        ASSERT_EQ(u1.mem, u2.mem) << s;
        ASSERT_EQ(v1.mem, v2.mem) << s;
        // The planes just produced feed the opposite direction. The target is flipped against the
        // source, so both stride signs are covered.
        Plane out1(c.w * 2, c.h, !c.flip, rng, 3);
        Plane out2 = out1;
        plain.i420_to_packed[s](out1.Top(), out1.Stride(), y1.Top(), u1.Top(), v1.Top(), c.w, c.h,
                                y1.Stride(), u1.Stride());
        k.i420_to_packed[s](out2.Top(), out2.Stride(), y1.Top(), u1.Top(), v1.Top(), c.w, c.h,
                            y1.Stride(), u1.Stride());
        ASSERT_EQ(out1.mem, out2.mem) << s;
      }
  });
}

TEST(CscKernels, ChromaAndPlanar) {
  ForCscLevels([](const qrtCscKernels& plain, const qrtCscKernels& k) {
    for (const Case& c : Cases()) {
      // Width 8 gives cw = 5, so the kernels must also handle an odd sample left over after the
      // pairs.
      const int cw = c.w / 2 + 1, ch = c.h / 2;  // chroma counts may be odd
      std::mt19937 rng(static_cast<uint32_t>(c.w * 31 + c.h));
      Plane inter(2 * cw, ch, c.flip, rng, c.misalign);
      // Splits, as the filter calls them.
      for (int nv21 = 0; nv21 < 2; ++nv21) {
        Plane u1(cw, ch, c.flip, rng, 1), v1(cw, ch, c.flip, rng, 2);
        Plane u2 = u1, v2 = v1;
        uint8_t* p = inter.Top();
        // Swapping the two start bytes is all that separates UV from VU order. From p + 1 the last
        // byte read is 2 * cw - 1, still inside the row.
        const uint8_t* c0 = nv21 ? p + 1 : p;
        const uint8_t* d0 = nv21 ? p : p + 1;
        plain.chroma[nv21](u1.Top(), v1.Top(), c0, d0, cw, ch, u1.Stride(), inter.Stride(), 0);
        k.chroma[nv21](u2.Top(), v2.Top(), c0, d0, cw, ch, u2.Stride(), inter.Stride(), 0);
        ASSERT_EQ(u1.mem, u2.mem);
        ASSERT_EQ(v1.mem, v2.mem);
        Plane m1(2 * cw, ch, !c.flip, rng, 3);
        Plane m2 = m1;
        // The targets are two pointers into one plane, one byte apart; together the writes fill
        // each row, and a kernel must not disturb its padding.
        auto merge = [&](qrtCscChromaFn fn, Plane& m) {
          uint8_t* q = m.Top();
          fn(nv21 ? q + 1 : q, nv21 ? q : q + 1, u1.Top(), v1.Top(), cw, ch, m.Stride(),
             u1.Stride(), 1);
        };
        merge(plain.chroma[2 + nv21], m1);
        merge(k.chroma[2 + nv21], m2);
        ASSERT_EQ(m1.mem, m2.mem);
      }
      Plane full(c.w, c.h, c.flip, rng, c.misalign);
      Plane half1(c.w / 2, c.h / 2, false, rng, 4);
      Plane half2 = half1;
      // The size passed is that of the half-size target, not of the source.
      plain.chroma_444_to_420(full.Top(), full.Stride(), half1.Top(), half1.Stride(), c.w / 2,
                              c.h / 2);
      k.chroma_444_to_420(full.Top(), full.Stride(), half2.Top(), half2.Stride(), c.w / 2, c.h / 2);
      ASSERT_EQ(half1.mem, half2.mem);
      for (int which = 0; which < 3; ++which) {
        const int bpp = which == 2 ? 4 : 3;
        const qrtCscToPlanarFn pf = which == 0   ? plain.bgr24_to_planar
                                    : which == 1 ? plain.rgb24_to_planar
                                                 : plain.quad_to_planar;
        const qrtCscToPlanarFn kf = which == 0   ? k.bgr24_to_planar
                                    : which == 1 ? k.rgb24_to_planar
                                                 : k.quad_to_planar;
        Plane src(c.w * bpp, c.h, c.flip, rng, c.misalign);
        Plane r1(c.w, c.h, false, rng, 1), g1(c.w, c.h, false, rng, 2), b1(c.w, c.h, false, rng, 3);
        Plane r2 = r1, g2 = g1, b2 = b1;
        pf(r1.Top(), g1.Top(), b1.Top(), r1.Stride(), src.Top(), src.Stride(), c.w, c.h);
        kf(r2.Top(), g2.Top(), b2.Top(), r2.Stride(), src.Top(), src.Stride(), c.w, c.h);
        ASSERT_EQ(r1.mem, r2.mem);
        ASSERT_EQ(g1.mem, g2.mem);
        ASSERT_EQ(b1.mem, b2.mem);
        // The planes split above are the input here, so any mismatch in them is reported before
        // this step.
        Plane q1(c.w * 4, c.h, c.flip, rng, 5);
        Plane q2 = q1;
        plain.planar_to_rgbx(r1.Top(), g1.Top(), b1.Top(), r1.Stride(), q1.Top(), q1.Stride(), c.w,
                             c.h);
        k.planar_to_rgbx(r1.Top(), g1.Top(), b1.Top(), r1.Stride(), q2.Top(), q2.Stride(), c.w,
                         c.h);
        ASSERT_EQ(q1.mem, q2.mem);
      }
    }
  });
}

TEST(CscKernels, I420ToRgb) {
  ForCscLevels([](const qrtCscKernels& plain, const qrtCscKernels& k) {
    // Entry 9 is rule 9 / 6 = 1 and format position 9 % 6 = 3, which is format 5.
    for (int s = 0; s < 24; ++s) {  // each rule's six entries
      const auto fa = plain.i420_to_rgb[s / 6][s % 6];
      const auto fb = k.i420_to_rgb[s / 6][s % 6];
      // The first two formats of each rule, 9 and 4, have 3-byte pixels and the other four have
      // 4-byte ones.
      const int bpp = s % 6 < 2 ? 3 : 4;
      for (const Case& c : Cases()) {
        std::mt19937 rng(static_cast<uint32_t>(s * 99 + c.w * 3 + c.h));
        // Chroma runs opposite to luma in memory, so a kernel that used one stride for both would
        // fail.
        Plane y(c.w, c.h, c.flip, rng, c.misalign), u(c.w / 2, c.h / 2, !c.flip, rng, 1),
            v(c.w / 2, c.h / 2, !c.flip, rng, 2);
        Plane d1(c.w * bpp, c.h, !c.flip, rng, 3);
        Plane d2 = d1;
        fa(d1.Top(), d1.Stride(), y.Top(), u.Top(), v.Top(), c.w, c.h, y.Stride(), u.Stride());
        fb(d2.Top(), d2.Stride(), y.Top(), u.Top(), v.Top(), c.w, c.h, y.Stride(), u.Stride());
        ASSERT_EQ(d1.mem, d2.mem) << "entry " << s << " " << c.w << "x" << c.h;
      }
    }
  });
}

TEST(CscKernels, PixelCases) {
  qrtCscKernels plain;
  qrtInitCscKernels(&plain, 0);
  // Y 0, U 128, V 255 and Y 255, U 255, V 255 through the 4:4:4 converter.
  const uint8_t y[2] = {0, 255}, u[2] = {128, 255}, v[2] = {255, 255};
  uint8_t out[8];
  ASSERT_TRUE(qrtCscYuv444ToRgb(y, u, v, 2, 2, out, 8, 2, 1, 10));
  // V' is 127, so red is (179 * 127 + 64) >> 7 = 178. Green comes to -90 and is clamped to 0, and
  // blue stays 0 because U' is 0.
  EXPECT_EQ(out[0], 178);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[4], 255);
  // Green is 255 + ((-135 * 127 + 64) >> 7) = 255 - 134 = 121; the shift rounds the negative value
  // down. Red and blue both exceed 255 and are clamped.
  EXPECT_EQ(out[5], 121);
  EXPECT_EQ(out[6], 255);
  EXPECT_EQ(out[7], 0);
  // Upsampled chroma of picture row 1 from chroma rows 0, 160, 200, 40 / 80, 240, 0, 100.
  std::vector<uint8_t> c(8 * 4, 0), full(16 * 8);
  const uint8_t r0[8] = {0, 160, 200, 40, 0, 0, 0, 0}, r1[8] = {80, 240, 0, 100, 0, 0, 0, 0};
  std::memcpy(c.data(), r0, 8);
  std::memcpy(c.data() + 8, r1, 8);
  // With height 8, rows 1 to 4 interpolate, and with width 16, columns 0 to 7 do, so the values
  // checked below lie in the interpolated area.
  qrtUpsampleChroma420To444(c.data(), 8, full.data(), 16, 16, 8);
  // Row 1 has near row r0 and far row r1: the first sum is 3 * 0 + 80 = 80, giving (4 * 80 + 8) >>
  // 4 = 20.
  EXPECT_EQ(full[16 + 0], 20);
  EXPECT_EQ(full[16 + 2], 140);
  // Sums 3 * 160 + 240 = 720 and 3 * 200 + 0 = 600 give (3 * 720 + 600 + 8) >> 4 = 173.
  EXPECT_EQ(full[16 + 3], 173);
}

}  // namespace
}  // namespace ns_vpp
