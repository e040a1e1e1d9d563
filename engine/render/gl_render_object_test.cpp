/*
 * Draws known pictures through the GL render object into headless windows, reads the pixels back
 * and bounds their distance from a reference. The reference is an FFmpeg conversion, the software
 * render object, or a CPU model of the shader steps written here. The fixture first draws one
 * small picture and skips the test when that leaves no context, so machines without a usable EGL
 * do not fail. The last two tests swap in an EGL table whose buffer swaps fail on demand; they
 * share global counters, so each sets the count just before the draw that should fail.
 */
#include "engine/render/gl_render_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "engine/render/render_csc.h"
#include "engine/render/render_factory.h"
#include "engine/render/software_render_object.h"
#include "engine/render/testing/render_oracle.h"
#include "engine/render/video_renderer_impl.h"
#include "engine/core/video_frame.h"
#include "platform/ui/headless_window.h"

namespace Morvia {
namespace {

// A picture that owns its bytes. Frame() hands out a pointer into them, so the Pic must outlive
// the RenderFrame and its bytes must not be resized meanwhile.
struct Pic {
  int32_t format, w, h;
  std::vector<uint8_t> bytes;
  uint32_t colour = 0;
  RenderFrame Frame(uint32_t upscale = 0) const {
    RenderFrame f;
    f.colour = colour;
    f.data = bytes.data();
    f.length = bytes.size();
    f.format = format;
    f.width = f.crop_width = w;
    f.height = f.crop_height = h;
    f.upscale = upscale;
    return f;
  }
};

// I420 of flat 16 x 16 blocks of legal values.
Pic FlatBlocks(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  Pic p{kRenderI420, w, h, std::vector<uint8_t>(size_t(w) * h * 3 / 2)};
  uint8_t* y = p.bytes.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  // Whole blocks are filled and nothing else, so w and h must be multiples of 16; a remainder
  // would keep the zeros of the fresh vector.
  for (int by = 0; by < h / 16; ++by) {
    for (int bx = 0; bx < w / 16; ++bx) {
      // Limited-range values: Y is 16 to 235 (16 + 0..219), U and V are 16 to 240 (16 + 0..224).
      // The fixed seed makes the same picture on each run.
      uint8_t Y = uint8_t(16 + rng() % 220), U = uint8_t(16 + rng() % 225),
              V = uint8_t(16 + rng() % 225);
      for (int r = 0; r < 16; ++r) {
        std::fill_n(y + (by * 16 + r) * w + bx * 16, 16, Y);
      }
      // The chroma planes are half size both ways, so a 16 x 16 luma block covers 8 x 8 samples in
      // rows of w / 2.
      for (int r = 0; r < 8; ++r) {
        std::fill_n(u + (by * 8 + r) * (w / 2) + bx * 8, 8, U);
        std::fill_n(v + (by * 8 + r) * (w / 2) + bx * 8, 8, V);
      }
    }
  }
  return p;
}

// The same picture in another layout.
Pic Repack(const Pic& i420, int32_t format) {
  const int w = i420.w, h = i420.h;
  const uint8_t* Y = i420.bytes.data();
  const uint8_t* U = Y + w * h;
  const uint8_t* V = U + w * h / 4;
  Pic p{format, w, h, {}};
  if (format == kRenderNv12) {
    p.bytes.assign(Y, Y + w * h);
    for (int r = 0; r < h / 2; ++r) {
      for (int c = 0; c < w / 2; ++c) {
        p.bytes.push_back(U[r * (w / 2) + c]);
        p.bytes.push_back(V[r * (w / 2) + c]);
      }
    }
  } else {  // YUY2 or UYVY, chroma of the row pair
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; c += 2) {
        uint8_t y0 = Y[r * w + c], y1 = Y[r * w + c + 1];
        // Both rows of a pair take the same chroma row, and two pixels share one sample: r = 3, c
        // = 6 reads row 1, sample 3. Reading y1 at c + 1 needs an even width.
        uint8_t u = U[(r / 2) * (w / 2) + c / 2], v = V[(r / 2) * (w / 2) + c / 2];
        if (format == kRenderYuy2) {
          p.bytes.insert(p.bytes.end(), {y0, u, y1, v});
        } else {
          p.bytes.insert(p.bytes.end(), {u, y0, v, y1});
        }
      }
    }
  }
  return p;
}

// Draws the whole picture and returns what the window then shows. An answer of 1 also covers a
// skipped frame, so callers judge the returned pixels or the stats. Passing 0 for changed repaints
// a picture that was already drawn.
bd_ui::Image Draw(CRenderObject* o, bd_ui::HeadlessWindow* w, const RenderFrame& f,
                  int32_t changed = 1) {
  RRect all{0, 0, f.crop_width, f.crop_height};
  EXPECT_EQ(o->DrawFrame(f, &all, changed, nullptr), 1);
  bd_ui::Image shown;
  w->ReadBack(&shown);
  return shown;
}

// The render objects keep working on a raw window pointer, so the tests declare the window first
// and it is destroyed after them.
std::unique_ptr<bd_ui::HeadlessWindow> Window(int w, int h) {
  bd_ui::WindowOptions o;
  o.width = w;
  o.height = h;
  return std::make_unique<bd_ui::HeadlessWindow>(o, nullptr);
}

// Gives the object a viewport over the whole client area. The result is null when EGL cannot be
// had, which SetUp checks before the test bodies use it unchecked.
std::unique_ptr<CRenderObject> MakeGL(bd_ui::Window* w, CCscHelper* csc, GLObjectOptions o = {}) {
  std::unique_ptr<CRenderObject> gl(CreateGLRenderObject(w, csc, o));
  if (gl) gl->SetViewport(RRect{0, 0, w->ClientRect().width, w->ClientRect().height});
  return gl;
}

// Largest channel difference over the middle 10 x 10 pixels (3 to 12) of each 16 x 16 block.
// Pixels nearer a block edge are left out because chroma filtering mixes neighbouring blocks
// there, and converters differ in how they do it. The window pixel holds red in bits 16 to 23, the
// reference holds red in its first byte.
int MaxBlockInteriorError(const bd_ui::Image& shown, const std::vector<uint8_t>& rgba, int w,
                          int h) {
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (x % 16 < 3 || x % 16 > 12 || y % 16 < 3 || y % 16 > 12) continue;
      uint32_t p = shown.pixel(x, y);
      const uint8_t* q = rgba.data() + (size_t(y) * w + x) * 4;
      worst = std::max({worst, std::abs(int((p >> 16) & 0xFF) - q[0]),
                        std::abs(int((p >> 8) & 0xFF) - q[1]), std::abs(int(p & 0xFF) - q[2])});
    }
  }
  return worst;
}

class GLHeadlessTest : public ::testing::Test {
 protected:
  // Creating the object proves little, as the context is made at the first draw, so a real frame
  // is drawn. The stats are asked as well because a skipped frame also answers 1. GTEST_SKIP here
  // keeps the test body from running.
  void SetUp() override {
    auto w = Window(16, 16);
    auto gl = MakeGL(w.get(), &csc_);
    Pic p = FlatBlocks(16, 16, 1);
    RRect all{0, 0, 16, 16};
    if (!gl || gl->DrawFrame(p.Frame(), &all, 1, nullptr) != 1) {
      GTEST_SKIP() << "no surfaceless EGL with OpenGL ES 3";
    }
    GLObjectStats s;
    if (!GetGLObjectStats(gl.get(), &s) || !s.has_context) {
      GTEST_SKIP() << "no surfaceless EGL with OpenGL ES 3";
    }
  }
  // Lent by pointer to the render objects; as a fixture member it outlives those made inside a
  // test body.
  CRenderCsc csc_;
  test::TempDir dir_;
};

// Each range and matrix a picture may say it has, drawn as FFmpeg converts it.
TEST_F(GLHeadlessTest, FlatBlocksMatchFfmpegOnBothObjectsInEveryLayout) {
  const int w = 128, h = 64;
  Pic pic = FlatBlocks(w, h, 7);
  auto win = Window(w, h);
  for (uint32_t colour :
       {0u, uint32_t(kColourFullRange), uint32_t(kColourBt709), kColourFullRange | kColourBt709}) {
    SCOPED_TRACE("colour " + std::to_string(colour));
    // One reference per colour serves all four layouts, since Repack moves the same samples around
    // and the compared block interiors have constant chroma.
    std::vector<uint8_t> ref =
        test::FfmpegRgba(dir_, pic.bytes, w, h, w, h, "bilinear", "", colour);
    ASSERT_EQ(ref.size(), size_t(w) * h * 4) << "ffmpeg failed";
    for (int32_t format : {kRenderI420, kRenderNv12, kRenderYuy2, kRenderUyvy}) {
      Pic p = format == kRenderI420 ? pic : Repack(pic, format);
      p.colour = colour;
      auto gl = MakeGL(win.get(), &csc_);
      EXPECT_LE(MaxBlockInteriorError(Draw(gl.get(), win.get(), p.Frame()), ref, w, h), 2)
          << "GL, format " << format;
      // Forces the path that converts on the CPU into one RGBA texture, which is otherwise taken
      // for RGB pictures or when the YUV shaders cannot be built.
      GLObjectOptions cpu;
      cpu.yuv_shaders = false;
      auto gl_cpu = MakeGL(win.get(), &csc_, cpu);
      EXPECT_LE(MaxBlockInteriorError(Draw(gl_cpu.get(), win.get(), p.Frame()), ref, w, h), 2)
          << "GL without YUV shaders, format " << format;
      CRenderObjectSoftware sw(win.get(), &csc_);
      sw.SetViewport(RRect{0, 0, w, h});
      EXPECT_LE(MaxBlockInteriorError(Draw(&sw, win.get(), p.Frame()), ref, w, h), 2)
          << "software, format " << format;
    }
  }
}

TEST_F(GLHeadlessTest, NaturalPicturesMatchFfmpeg) {
  const int w = 320, h = 180;
  auto win = Window(w, h);
  for (const char* source : {"testsrc2", "mandelbrot", "smptehdbars"}) {
    std::vector<uint8_t> i420 = test::LavfiI420(dir_, source, w, h);
    ASSERT_EQ(i420.size(), size_t(w) * h * 3 / 2) << source;
    std::vector<uint8_t> ref = test::FfmpegRgba(dir_, i420, w, h, w, h, "bilinear");
    Pic p{kRenderI420, w, h, i420};
    auto gl = MakeGL(win.get(), &csc_);
    // Real pictures have chroma edges everywhere, so a mean error is bounded instead of the worst
    // pixel: 36 dB is a root mean square error of about 4 levels in 255.
    EXPECT_GE(test::Psnr(Draw(gl.get(), win.get(), p.Frame()), 0, 0, ref, w, h), 36.0) << source;
  }
}

// The three upscaler steps on the CPU, each target stored in 8 bits as the GPU's are.
std::vector<uint8_t> UpscaleModel(const std::vector<uint8_t>& luma, int w, int h) {
  // Rounds to what an 8-bit target can hold, so that the model loses the same precision between
  // steps: 0.5 becomes 128 / 255. It also clamps, which the four-tap sums below need.
  auto q = [](double v) { return std::round(std::clamp(v, 0.0, 1.0) * 255.0) / 255.0; };
  // Reads outside the picture repeat the nearest edge sample, so the neighbourhoods below need no
  // special case at the borders.
  auto Yat = [&](int x, int y) {
    return luma[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)] / 255.0;
  };
  struct Px {
    double r, g, b, a;
  };
  std::vector<Px> s1(size_t(w) * h), s2(size_t(w) * h);
  auto at = [&](std::vector<Px>& s, int x, int y) -> Px& {
    return s[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
  };
  // Step one stores four absolute differences for the cell between a sample and its right and
  // lower neighbours: r across the rising diagonal, g downwards, b across the falling diagonal, a
  // to the right.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      at(s1, x, y) = {
          q(std::abs(Yat(x + 1, y) - Yat(x, y + 1))), q(std::abs(Yat(x, y) - Yat(x, y + 1))),
          q(std::abs(Yat(x, y) - Yat(x + 1, y + 1))), q(std::abs(Yat(x, y) - Yat(x + 1, y)))};
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double g1 = 0, g2 = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          g1 += at(s1, x + dx, y + dy).r;
          g2 += at(s1, x + dx, y + dy).b;
        }
      }
      double c;
      // A clear direction needs a 15 percent larger sum over the 3 x 3 cells. The cell centre is
      // then interpolated along the diagonal that changes less, with weights -1, 9, 9, -1 over 16:
      // samples 100, 100, 200, 200 give (2700 - 300) / 16 = 150. Inner samples of 1 with outer
      // ones of 0 would give 1.125, which q clamps. In a flat area both sums are 0, neither strict
      // test holds and the plain mean is used.
      if (g1 > 1.15 * g2) {
        c = (9 * (Yat(x, y) + Yat(x + 1, y + 1)) - Yat(x - 1, y - 1) - Yat(x + 2, y + 2)) / 16;
      } else if (g2 > 1.15 * g1) {
        c = (9 * (Yat(x + 1, y) + Yat(x, y + 1)) - Yat(x + 2, y - 1) - Yat(x - 1, y + 2)) / 16;
      } else {
        c = (Yat(x, y) + Yat(x + 1, y) + Yat(x, y + 1) + Yat(x + 1, y + 1)) / 4;
      }
      // Step two packs all that step three reads into one target: the source luma, the cell
      // centre, and the downward and rightward differences carried over from step one.
      at(s2, x, y) = {Yat(x, y), q(c), at(s1, x, y).g, at(s1, x, y).a};
    }
  }
  auto Y = [&](int i, int j) { return at(s2, i, j).r; };
  auto C = [&](int i, int j) { return at(s2, i, j).g; };
  auto V = [&](int i, int j) { return at(s2, i, j).b; };
  auto H = [&](int i, int j) { return at(s2, i, j).a; };
  std::vector<uint8_t> out(size_t(4) * w * h);
  for (int Yo = 0; Yo < 2 * h; ++Yo) {
    for (int Xo = 0; Xo < 2 * w; ++Xo) {
      int i = Xo / 2, j = Yo / 2;
      double v;
      // Even columns on even rows are source samples and odd on odd are cell centres, both copied.
      // The other two kinds lie between two samples on one axis and two centres on the other: Xo =
      // 5, Yo = 4 has Y(2, 2) and Y(3, 2) beside it, C(2, 1) and C(2, 2) above and below.
      if (Xo % 2 == 0 && Yo % 2 == 0) {
        v = Y(i, j);
      } else if (Xo % 2 == 1 && Yo % 2 == 1) {
        v = C(i, j);
      } else if (Xo % 2 == 1) {
        double gh = H(i, j - 1) + H(i - 1, j) + H(i, j) + H(i + 1, j) + H(i, j + 1), gv = 0;
        for (int k = -1; k <= 2; ++k) gv += V(i + k, j - 1) + V(i + k, j);
        double a = (C(i, j - 1) + C(i, j)) / 2, b = (Y(i, j) + Y(i + 1, j)) / 2;
        // The sums have different sizes, 5 horizontal differences against 8 vertical, so the 15
        // percent margin is scaled: 1.15 * 5 / 8 = 0.71875 and 1.15 * 8 / 5 = 1.84. Strong
        // horizontal change picks the vertical pair a, strong vertical change the horizontal pair
        // b, otherwise both are averaged.
        v = gh > 0.71875 * gv ? a : (gv > 1.84 * gh ? b : (a + b) / 2);
      } else {
        double gh = 0;
        for (int k = -1; k <= 2; ++k) gh += H(i - 1, j + k) + H(i, j + k);
        double gv = V(i, j - 1) + V(i - 1, j) + V(i, j) + V(i + 1, j) + V(i, j + 1);
        double a = (Y(i, j) + Y(i, j + 1)) / 2, b = (C(i - 1, j) + C(i, j)) / 2;
        // Here 8 horizontal differences meet 5 vertical ones, so the two factors change places.
        // The vertical pair is now made of source samples and the horizontal pair of cell centres.
        v = gh > 1.84 * gv ? a : (gv > 0.71875 * gh ? b : (a + b) / 2);
      }
      out[size_t(Yo) * 2 * w + Xo] = uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    }
  }
  return out;
}

TEST_F(GLHeadlessTest, UpscalerFollowsTheModelAndIsNotRerunOnRepaint) {
  const int w = 64, h = 36;
  std::vector<uint8_t> i420 = test::LavfiI420(dir_, "mandelbrot", w, h);
  ASSERT_EQ(i420.size(), size_t(w) * h * 3 / 2);
  Pic p{kRenderI420, w, h, i420};
  // A window of exactly twice the picture size, so the upscaled luma is shown without further
  // scaling.
  auto win = Window(2 * w, 2 * h);
  auto gl = MakeGL(win.get(), &csc_);
  Draw(gl.get(), win.get(), p.Frame(kDeliverUpscale2x));
  GLObjectStats s;
  ASSERT_TRUE(GetGLObjectStats(gl.get(), &s));
  EXPECT_EQ(s.upscaler_runs, 1);
  std::vector<uint8_t> luma;
  int32_t lw = 0, lh = 0;
  ASSERT_TRUE(ReadUpscaledLuma(gl.get(), &luma, &lw, &lh));
  ASSERT_EQ(lw, 2 * w);
  ASSERT_EQ(lh, 2 * h);
  std::vector<uint8_t> model =
      UpscaleModel(std::vector<uint8_t>(i420.begin(), i420.begin() + w * h), w, h);
  int worst = 0;
  // The sizes asserted above make the two buffers equally long. Up to 2 levels are allowed for the
  // GPU's own arithmetic and rounding.
  for (size_t i = 0; i < luma.size(); ++i) worst = std::max(worst, std::abs(luma[i] - model[i]));
  EXPECT_LE(worst, 2);
  // A repaint of the same picture reuses the 2x luma.
  Draw(gl.get(), win.get(), p.Frame(kDeliverUpscale2x), 0);
  GetGLObjectStats(gl.get(), &s);
  EXPECT_EQ(s.upscaler_runs, 1);
  // Without the permission, or at its own size, the planar draw serves.
  Draw(gl.get(), win.get(), p.Frame(0), 1);
  auto same = Window(w, h);
  auto gl2 = MakeGL(same.get(), &csc_);
  Draw(gl2.get(), same.get(), p.Frame(kDeliverUpscale2x));
  GetGLObjectStats(gl2.get(), &s);
  EXPECT_EQ(s.upscaler_runs, 0);
}

// ---- the intermediate target: cursor, bicubic reduction, mipmaps ----

// A flat picture: Y 128, U 100, V 160.
Pic Flat(int w, int h) {
  Pic p{kRenderI420, w, h, std::vector<uint8_t>(size_t(w) * h * 3 / 2, 128)};
  // The U plane runs from w * h to 5/4 of it and V from there to 3/2: for 64 x 48, luma fills 3072
  // bytes and each chroma plane 768.
  std::fill(p.bytes.begin() + w * h, p.bytes.begin() + w * h * 5 / 4, 100);
  std::fill(p.bytes.begin() + w * h * 5 / 4, p.bytes.end(), 160);
  return p;
}

// An 8 x 8 cursor of four colours at alphas 255, 192, 128, 0 (straight alpha, as senders give).
struct TestCursor {
  std::vector<uint8_t> bgra;
  RenderCursor desc;
  // The description points into this object's own vector, so the cursor must stay alive while it
  // is used, and a copy would still point at the bytes of the first one.
  TestCursor() : bgra(8 * 8 * 4) {
    // Bytes are blue, green, red, alpha, in the order top left, top right, bottom left, bottom
    // right. The last quarter has a colour but zero alpha, so it would show up if alpha were
    // ignored.
    const uint8_t c[4][4] = {{0, 0, 255, 255}, {255, 0, 0, 192}, {0, 255, 255, 128}, {9, 9, 9, 0}};
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) std::copy_n(c[(y / 4) * 2 + x / 4], 4, &bgra[(y * 8 + x) * 4]);
    }
    desc.identity = 7;
    desc.width = desc.height = 8;
    desc.bits_per_pixel = 32;
    desc.color_bits = bgra.data();
  }
};

// Compares the three colour bytes at shifts 0, 8 and 16; the top byte is ignored.
int MaxChannelDiff(uint32_t a, uint32_t b) {
  int d = 0;
  for (int s = 0; s < 24; s += 8)
    d = std::max(d, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
  return d;
}

TEST_F(GLHeadlessTest, CursorIsBlendedWhereTheSoftwareObjectPutsIt) {
  const int w = 64, h = 48;
  Pic pic = Flat(w, h);
  TestCursor cur;
  // Cursor space twice the picture: (20, 10, 16, 16) lands at (10, 5) with 8 x 8 pixels.
  const RSize space{2 * w, 2 * h};
  const RRect pos{20, 10, 16, 16};
  struct Case {
    int win_w, win_h;
    int32_t rotation;
    bool mirror;
  } cases[] = {{w, h, 0, false}, {2 * w, 2 * h, 0, false}, {w, h, 2, false}, {w, h, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.win_w << "x" << c.win_h << " rotation " << c.rotation
                                      << " mirror " << c.mirror);
    auto win = Window(c.win_w, c.win_h);
    auto gl = MakeGL(win.get(), &csc_);
    CRenderObjectSoftware sw(win.get(), &csc_);
    sw.SetViewport(RRect{0, 0, c.win_w, c.win_h});
    RenderFrame f = pic.Frame();
    f.rotation = c.rotation;
    RRect all{0, 0, w, h};
    bd_ui::Image shown[2];
    int i = 0;
    // Both objects draw into the same window, so each result is read back before the next draw
    // replaces it. Index 0 is GL and index 1 software.
    for (CRenderObject* o : {gl.get(), static_cast<CRenderObject*>(&sw)}) {
      o->SetMirror(false, c.mirror);
      o->SetCursor(cur.desc, pos);
      ASSERT_EQ(o->DrawFrame(f, &all, 1, &space), 1);
      win->ReadBack(&shown[i++]);
    }
    GLObjectStats s;
    GetGLObjectStats(gl.get(), &s);
    EXPECT_TRUE(s.intermediate);
    // Every pixel where both sample alike (away from the cursor's scaled edges) agrees.
    const int k = c.win_w / w;
    int worst = 0, cursor_pixels = 0;
    // The picture is flat and the cursor reaches no corner in these cases, so one corner pixel
    // stands for the whole background.
    const uint32_t background = shown[1].pixel(0, 0);
    for (int y = 0; y < c.win_h; ++y) {
      for (int x = 0; x < c.win_w; ++x) {
        int px = x / k, py = y / k;  // picture pixel under the window pixel
        // Undoes the turn and the mirror to get back to picture coordinates. Rotation 2 is a half
        // turn and reverses both axes: with w = 64, window column 0 shows picture column 63.
        if (c.rotation == 2) px = w - 1 - px, py = h - 1 - py;
        if (c.mirror) px = w - 1 - px;
        cursor_pixels += px >= 10 && px < 18 && py >= 5 && py < 13 &&
                         MaxChannelDiff(shown[1].pixel(x, y), background) > 20;
        // Scaled up, GL filters linearly across the cursor's colour edges; software does not.
        const int cx = (px + 2) % 4, cy = (py + 3) % 4;  // place in the cursor's 4 x 4 quarters
        const bool near = px >= 9 && px <= 18 && py >= 4 && py <= 13;
        // Leaves the inner 2 x 2 pixels of each quarter to compare. The ring just outside counts
        // as edge too: px = 9 gives cx = 3 and px = 18 gives cx = 0. At scale 1 nothing is
        // skipped.
        const bool edge = near && (cx == 0 || cx == 3 || cy == 0 || cy == 3);
        if (k > 1 && edge) continue;
        worst = std::max(worst, MaxChannelDiff(shown[0].pixel(x, y), shown[1].pixel(x, y)));
      }
    }
    EXPECT_LE(worst, 3);
    // The opaque red, the blue at 3/4 and the yellow at 1/2 show; the clear quarter does not.
    EXPECT_EQ(cursor_pixels, 48 * k * k);
  }
}

// Catmull-Rom over the taps within 1.5 m of each position, m the reduction (at least 1).
std::vector<double> BicubicModel(const std::vector<uint8_t>& rgba, int sw, int sh, int dw, int dh) {
  // The kernel is 1 at 0, 0.5625 at 0.5, 0 at 1, slightly negative up to 2 (-0.0625 at 1.5) and 0
  // beyond.
  auto k = [](double d) {
    d = std::abs(d);
    return d < 1 ? (1.5 * d - 2.5) * d * d + 1 : d < 2 ? ((-0.5 * d + 2.5) * d - 4) * d + 2 : 0.0;
  };
  const double mx = std::max(1.0, double(sw) / dw), my = std::max(1.0, double(sh) / dh);
  std::vector<double> out(size_t(dw) * dh * 3);
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      const double px = (x + 0.5) * sw / dw, py = (y + 0.5) * sh / dh;
      double sum[3] = {0, 0, 0}, total = 0;
      // Distances are divided by 0.75 m, so the reach of 1.5 m ends where the kernel does, at 2.
      // From 320 to 200 columns m is 1.6; for x = 0 the centre is 0.8, the reach 2.4, and i runs
      // from -2 to 2, with the negative columns clamped to 0.
      for (int j = int(std::ceil(py - 1.5 * my - 0.5)); j <= int(std::floor(py + 1.5 * my - 0.5));
           ++j) {
        for (int i = int(std::ceil(px - 1.5 * mx - 0.5)); i <= int(std::floor(px + 1.5 * mx - 0.5));
             ++i) {
          const double wt = k((j + 0.5 - py) / (0.75 * my)) * k((i + 0.5 - px) / (0.75 * mx));
          const uint8_t* p =
              &rgba[(size_t(std::clamp(j, 0, sh - 1)) * sw + std::clamp(i, 0, sw - 1)) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += wt * p[c];
          total += wt;
        }
      }
      // The stretched weights do not add up to 1 in general, so the sum is divided by their total.
      // The negative lobes can overshoot next to strong edges, hence the clamp.
      for (int c = 0; c < 3; ++c) {
        out[(size_t(y) * dw + x) * 3 + c] = std::clamp(sum[c] / total, 0.0, 255.0);
      }
    }
  }
  return out;
}

TEST_F(GLHeadlessTest, BicubicReducesTheIntermediateTargetAsTheModelDoes) {
  const int w = 320, h = 180;
  std::vector<uint8_t> i420 = test::LavfiI420(dir_, "mandelbrot", w, h);
  ASSERT_EQ(i420.size(), size_t(w) * h * 3 / 2);
  Pic p{kRenderI420, w, h, i420};
  GLObjectOptions bicubic;
  bicubic.bicubic = true;
  struct Case {
    int dw, dh;
    bool enabled;
    bool used;
  } cases[] = {{200, 112, true, true},     // 1.6
               {96, 54, true, true},       // 3.3
               {64, 36, true, false},      // 5: linear
               {320, 180, true, false},    // 1: linear
               {200, 112, false, false}};  // not enabled
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dw << "x" << c.dh << " enabled " << c.enabled);
    auto win = Window(c.dw, c.dh);
    auto gl = MakeGL(win.get(), &csc_, bicubic);
    // The filter needs both the creation option and this switch. The last case has the option
    // without the switch, and the end of the test has the switch without the option.
    gl->EnableBicubicFilter(c.enabled);
    bd_ui::Image shown = Draw(gl.get(), win.get(), p.Frame());
    GLObjectStats s;
    GetGLObjectStats(gl.get(), &s);
    EXPECT_EQ(s.bicubic_draws, c.used ? 1 : 0);
    if (!c.used) continue;
    std::vector<uint8_t> inter;
    int32_t iw = 0, ih = 0;
    ASSERT_TRUE(ReadIntermediateTarget(gl.get(), &inter, &iw, &ih));
    ASSERT_EQ(iw, w);
    ASSERT_EQ(ih, h);
    // The model starts from the target as GL drew it, so errors of the colour conversion stay out
    // of this comparison and only the reduction is measured.
    std::vector<double> model = BicubicModel(inter, w, h, c.dw, c.dh);
    double worst = 0;
    for (int y = 0; y < c.dh; ++y) {
      for (int x = 0; x < c.dw; ++x) {
        const uint32_t px = shown.pixel(x, y);
        const double* m = &model[(size_t(y) * c.dw + x) * 3];
        worst = std::max({worst, std::abs(double((px >> 16) & 0xFF) - m[0]),
                          std::abs(double((px >> 8) & 0xFF) - m[1]),
                          std::abs(double(px & 0xFF) - m[2])});
      }
    }
    EXPECT_LE(worst, 2.0);
    // And close to FFmpeg's Catmull-Rom reduction of the same picture.
    std::vector<uint8_t> ref =
        test::FfmpegRgba(dir_, i420, w, h, c.dw, c.dh, "bicubic", ":param0=0:param1=0.5");
    ASSERT_EQ(ref.size(), size_t(c.dw) * c.dh * 4);
    EXPECT_GE(test::Psnr(shown, 0, 0, ref, c.dw, c.dh), 36.0);
  }
  // The video renderer's options make no intermediate target.
  auto win = Window(200, 112);
  auto gl = MakeGL(win.get(), &csc_);
  gl->EnableBicubicFilter(true);
  Draw(gl.get(), win.get(), p.Frame());
  GLObjectStats s;
  GetGLObjectStats(gl.get(), &s);
  EXPECT_FALSE(s.intermediate);
}

TEST_F(GLHeadlessTest, MipModeReducesFromTheMipmaps) {
  const int w = 256, h = 128;
  std::vector<uint8_t> i420 = test::LavfiI420(dir_, "mandelbrot", w, h);
  ASSERT_EQ(i420.size(), size_t(w) * h * 3 / 2);
  Pic p{kRenderI420, w, h, i420};
  auto win = Window(w / 4, h / 4);
  GLObjectOptions mip;
  mip.mip_mode = true;
  mip.upscaler = false;
  auto gl = MakeGL(win.get(), &csc_, mip);
  bd_ui::Image shown = Draw(gl.get(), win.get(), p.Frame());
  std::vector<uint8_t> inter;
  int32_t iw = 0, ih = 0;
  ASSERT_TRUE(ReadIntermediateTarget(gl.get(), &inter, &iw, &ih));
  // At a reduction of 4 each window pixel is the mean of its 4 x 4 block (level 2).
  int worst = 0;
  for (int y = 0; y < h / 4; ++y) {
    for (int x = 0; x < w / 4; ++x) {
      int mean[3] = {0, 0, 0};
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          for (int c = 0; c < 3; ++c)
            mean[c] += inter[((size_t(4 * y + j)) * w + 4 * x + i) * 4 + c];
        }
      }
      const uint32_t px = shown.pixel(x, y);
      const int got[3] = {int((px >> 16) & 0xFF), int((px >> 8) & 0xFF), int(px & 0xFF)};
      // The sum of 16 values is divided with rounding: 104 gives 112 / 16 = 7. The allowance of 3
      // leaves room for mipmap levels that are themselves rounded to 8 bits.
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - (mean[c] + 8) / 16));
    }
  }
  EXPECT_LE(worst, 3);
}

// ---- device loss through a replaced EGL table ----

std::atomic<int> g_swap_failures{0};
// Links a failed swap to the error query that follows it, so that LostError reports a loss once
// and otherwise passes on the real error.
std::atomic<bool> g_last_swap_failed{false};
// Fails as many swaps as g_swap_failures says, then hands over to the real EGL. A failed swap
// never reaches the driver, so the driver has no error to report and LostError must supply it.
EGLBoolean EGLAPIENTRY FailingSwap(EGLDisplay d, EGLSurface s) {
  if (g_swap_failures > 0) {
    --g_swap_failures;
    g_last_swap_failed = true;
    return EGL_FALSE;
  }
  return eglSwapBuffers(d, s);
}
EGLint EGLAPIENTRY LostError() {
  // The exchange clears the flag while reading it, as eglGetError itself resets the error once it
  // has been read.
  if (g_last_swap_failed.exchange(false)) return EGL_CONTEXT_LOST;
  return eglGetError();
}
// The system table with two entries replaced. It is static because render objects are given its
// address and may use it for as long as they live.
const EglApi& LosingEgl() {
  static EglApi api = [] {
    EglApi a = SystemEglApi();
    a.SwapBuffers = &FailingSwap;
    a.GetError = &LostError;
    return a;
  }();
  return api;
}

TEST_F(GLHeadlessTest, LostSurfacesAreRecreatedOnTheWindowThreadOnceAFrame) {
  // Counts paint requests. It is declared before the window, which holds a pointer to it, and so
  // is destroyed later.
  struct Paints : bd_ui::WindowEvents {
    int n = 0;
    void OnPaint() override { ++n; }
  } paints;
  bd_ui::WindowOptions o;
  o.width = 32;
  o.height = 32;
  bd_ui::HeadlessWindow win(o, &paints);
  GLObjectOptions opt;
  opt.egl = &LosingEgl();
  auto gl = MakeGL(&win, &csc_, opt);
  Pic p = FlatBlocks(32, 32, 3);
  RRect all{0, 0, 32, 32};
  GLObjectStats s;
  ASSERT_EQ(gl->DrawFrame(p.Frame(), &all, 1, nullptr), 1);
  GetGLObjectStats(gl.get(), &s);
  EXPECT_EQ(s.creations, 1);
  // One loss: recreated at once on the window's thread, the retry presents.
  g_swap_failures = 1;
  // The first swap fails and uses up the count, the context is made a second time, and the retry's
  // swap goes through to the real EGL.
  EXPECT_EQ(gl->DrawFrame(p.Frame(), &all, 1, nullptr), 1);
  GetGLObjectStats(gl.get(), &s);
  EXPECT_EQ(s.creations, 2);
  // Lost again on the retry: the frame fails, so the owner moves to software.
  g_swap_failures = 2;
  EXPECT_EQ(gl->DrawFrame(p.Frame(), &all, 1, nullptr), 0);
  // Off the window's thread a loss skips the frame and asks the window to repaint; nothing is
  // made there.
  g_swap_failures = 0;
  // After the failed frame the object is still usable: this draw has to succeed, and the count is
  // taken after it so that any context made here is included.
  ASSERT_EQ(gl->DrawFrame(p.Frame(), &all, 1, nullptr), 1);
  GetGLObjectStats(gl.get(), &s);
  const int32_t before = s.creations;
  g_swap_failures = 1;
  int32_t rc = -1;
  // The join comes before rc and the stats are read, so the two threads never use the object at
  // the same time, which stands in for the owner's lock.
  std::thread other([&] { rc = gl->DrawFrame(p.Frame(), &all, 1, nullptr); });
  other.join();
  EXPECT_EQ(rc, 1);
  GetGLObjectStats(gl.get(), &s);
  EXPECT_EQ(s.creations, before);
  // Cleared just before pumping, so that the one paint counted is the one the skipped frame asked
  // for.
  paints.n = 0;
  win.Pump(0);
  EXPECT_EQ(paints.n, 1);
  EXPECT_EQ(gl->DrawFrame(p.Frame(), &all, 1, nullptr), 1);
  GetGLObjectStats(gl.get(), &s);
  // The other thread used up the single failure, so this draw on the window's thread makes exactly
  // one new context and presents.
  EXPECT_EQ(s.creations, before + 1);
}

TEST_F(GLHeadlessTest, RendererFallsBackToSoftwareWhenGLKeepsLosingItsSurface) {
  // Replaces the maker before the renderer exists, so that the GL object it gets uses the failing
  // table. The options passed in are ignored.
  SetGLObjectMaker([](bd_ui::Window* w, CCscHelper* csc, const GLObjectOptions&) {
    GLObjectOptions o;
    o.egl = &LosingEgl();
    return CreateGLRenderObject(w, csc, o);
  });
  auto win = Window(32, 32);
  ComPtr<IWdNUnknown> unknown;
  ASSERT_EQ(CreateVideoRenderer(win.get(), unknown.Receive()), kOk);
  // A plain pointer without a reference of its own: it is valid until unknown is reset below.
  auto* r = static_cast<CVideoRenderer*>(static_cast<IVideoRenderer*>(unknown.Get()));
  ComPtr<IVideoFrameAllocator> alloc;
  ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
  ComPtr<IVideoFrame> f;
  alloc->AllocFrame(32 * 32 * 3 / 2, f.Receive());
  VideoFormat fmt{kFrameI420, 32, 32};
  f->SetFormat(&fmt);
  f->SetDataLength(32 * 32 * 3 / 2);
  r->SetDeliveryMode(kDeliverNow);
  // Two failures use up the first try and its retry. The frame then fails on GL, and the method
  // read after Deliver shows that the renderer changed over.
  g_swap_failures = 2;
  r->Deliver(f.Get(), 0, nullptr);
  int32_t method = -1;
  r->GetRenderMethod(&method);
  EXPECT_EQ(method, kMethodSoftware);
  g_swap_failures = 0;
  // The renderer is released while the replaced maker is still installed; the null afterwards
  // takes the replacement out again for later tests.
  unknown.Reset();
  SetGLObjectMaker(nullptr);
}

}  // namespace
}  // namespace Morvia
