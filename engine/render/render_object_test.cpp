/*
 * Checks the geometry and bookkeeping of the render object base by calling it directly, then the
 * software back end by drawing small pictures and reading the window's pixels back. TestObject
 * stubs the drawing calls and counts resource releases, so the base runs without a window. The
 * software tests share one path: a Picture supplies an RGB24 frame with a coloured marker in each
 * corner, DrawFrame or Redraw paints a HeadlessWindow, ReadBack copies the result and Rgb strips
 * the alpha for comparison. The order of steps inside a test matters, because the object under
 * test carries its dirty region, layers, cursor and picture from one step to the next.
 */
#include "engine/render/render_object.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/render/software_render_object.h"
#include "platform/ui/headless_window.h"

namespace Morvia {
namespace {

// The base alone, with counted resource releases.
class TestObject : public CRenderObjectBaseImp {
 public:
  // The base constructor only stores the null window and converter. Tests on this object must not
  // call ConvertToRGB32, which passes the converter on.
  TestObject() : CRenderObjectBaseImp(nullptr, nullptr) {}
  int32_t DrawFrame(const RenderFrame&, const RRect*, int32_t, const RSize*) override { return 1; }
  int32_t Redraw() override { return 1; }
  int layer_releases = 0, cursor_releases = 0;
  using CRenderObjectBaseImp::cursor_;

 protected:
  void ReleaseLayerResource(LayerEntry& e) override {
    // Counts calls, not freed resources: no test here fills a cache, so the reset acts on a null
    // pointer and the counter alone shows that the base asked for a release.
    ++layer_releases;
    e.cache.reset();
  }
  void ReleaseCursorResource(CursorEntry& e) override {
    ++cursor_releases;
    e.cache.reset();
  }
};

TEST(RenderObjectBaseTest, Placement) {
  // Divisions drop the fraction. Letterbox: 1280 * 800 / 1920 gives height 533, and (720 - 533) /
  // 2 gives y 93. Pillarbox: 720 * 720 / 1280 gives width 405, and x is 437. Fill: 1280 * 1280 /
  // 720 gives height 2275, and (720 - 2275) / 2 gives -777, rounded towards zero.
  struct Case {
    const char* name;
    // The small mode applies only when the source is smaller than the viewport both ways. A 640 x
    // 200 source in 640 x 360 has equal width, so it takes the large mode, here stretch.
    int32_t small_mode, large_mode;
    RRect source, viewport;
    // Scrolling counts only along an axis where the picture exceeds the viewport, and is held
    // between 0 and the excess. For 1000 x 800 in 400 x 300 the limits are 600 and 500, so {5000,
    // 900} places the picture at (-600, -500). An axis with room is centred instead: (400 - 300) /
    // 2 gives x 50.
    int32_t scroll[2];
    RRect expected;
  } cases[] = {
      {"stretch", 0, 0, {0, 0, 320, 240}, {0, 0, 640, 360}, {0, 0}, {0, 0, 640, 360}},
      {"own size centred", 1, 1, {0, 0, 320, 240}, {10, 20, 641, 361}, {0, 0}, {170, 80, 320, 240}},
      {"as wide but shorter counts as large",
       1,
       0,
       {0, 0, 640, 200},
       {0, 0, 640, 360},
       {0, 0},
       {0, 0, 640, 360}},
      {"scroll past the end",
       1,
       1,
       {0, 0, 1000, 800},
       {0, 0, 400, 300},
       {5000, 900},
       {-600, -500, 1000, 800}},
      {"negative scroll", 1, 1, {0, 0, 1000, 800}, {0, 0, 400, 300}, {-5, -5}, {0, 0, 1000, 800}},
      {"large with room across",
       1,
       1,
       {0, 0, 300, 800},
       {0, 0, 400, 300},
       {0, 100},
       {50, -100, 300, 800}},
      {"fit, equal aspect", 2, 2, {0, 0, 320, 180}, {0, 0, 640, 360}, {0, 0}, {0, 0, 640, 360}},
      {"fit, letterbox", 2, 2, {0, 0, 1920, 800}, {0, 0, 1280, 720}, {0, 0}, {0, 93, 1280, 533}},
      {"fit, pillarbox", 2, 2, {0, 0, 720, 1280}, {0, 0, 1280, 720}, {0, 0}, {437, 0, 405, 720}},
      {"fill", 3, 3, {0, 0, 720, 1280}, {0, 0, 1280, 720}, {0, 0}, {0, -777, 1280, 2275}},
      {"unknown mode stretches", 9, 9, {0, 0, 10, 10}, {0, 0, 64, 48}, {0, 0}, {0, 0, 64, 48}},
  };
  for (const Case& c : cases) {
    TestObject o;
    o.SetScaleMode(c.small_mode, c.large_mode);
    o.SetScrollOffset(c.scroll);
    RRect src, dst;
    o.ComputePlacement(c.source, c.viewport, &src, &dst);
    // The source comes back uncut in every mode. A picture too big for the viewport is expressed
    // by a destination that reaches outside it, so whoever draws has to clip.
    EXPECT_EQ(src, c.source) << c.name;
    EXPECT_EQ(dst, c.expected) << c.name << ": " << dst.x << "," << dst.y << "," << dst.width << ","
                               << dst.height;
  }
}

TEST(RenderObjectBaseTest, LayoutCallbackAndRotatedPlacement) {
  TestObject o;
  // In mode 4 the rectangle written by the callback becomes the destination as it stands, with no
  // scaling or centring. The context pointer refers to a local, which has to live as long as the
  // callback is installed.
  o.SetScaleMode(4, 4);
  RRect chosen{1, 2, 3, 4};
  o.SetLayoutCallback(
      [](void* ctx, const RSize*, const RSize*, RRect* d) { *d = *static_cast<RRect*>(ctx); },
      &chosen);
  RRect src, dst;
  o.ComputePlacement(RRect{0, 0, 10, 10}, RRect{0, 0, 50, 50}, &src, &dst);
  EXPECT_EQ(dst, (RRect{1, 2, 3, 4}));
  RSize vp;
  // No viewport has been set yet, so there is nothing to lay out in and the call reports false.
  // After SetViewport the same call succeeds and returns the viewport's size.
  EXPECT_FALSE(o.ComputeLayout(RSize{10, 10}, &vp, &src, &dst));
  o.SetViewport(RRect{0, 0, 50, 40});
  EXPECT_TRUE(o.ComputeLayout(RSize{10, 10}, &vp, &src, &dst));
  EXPECT_EQ(vp, (RSize{50, 40}));
  o.SetLayoutCallback(nullptr, nullptr);

  // A quarter turn places the turned picture; the source comes back unturned.
  o.SetScaleMode(2, 2);
  // The turned picture is 720 x 1280, so fitting it into 1280 x 720 gives 720 * 720 / 1280 = 405
  // columns starting at 437. Without the exchange of axes it would fill the whole viewport.
  o.ComputeRotatedPlacement(RRect{0, 0, 1280, 720}, 1, RRect{0, 0, 1280, 720}, &src, &dst);
  EXPECT_EQ(src, (RRect{0, 0, 1280, 720}));
  EXPECT_EQ(dst, (RRect{437, 0, 405, 720}));
}

TEST(RenderObjectBaseTest, LayerAnchors) {
  RRect vp{5, 7, 640, 360};
  struct Case {
    uint32_t flags;
    // Edges are inclusive, hence the extra 1 in each size. Unanchored, left 10 and right 110 give
    // x 5 + 10 = 15 and width 101. Measured from the right, 100 gives 5 + 640 - 1 - 100 = 544 and
    // 10 gives 634, so the width is 91. With right before left the width counts both edges too,
    // but negatively: 15 - 115 - 1 = -101.
    int32_t l, t, r, b;
    RRect expected;
  } cases[] = {
      {0, 10, 10, 110, 60, {15, 17, 101, 51}},
      {kAnchorLeftFromRight | kAnchorRightFromRight, 100, 0, 10, 20, {544, 7, 91, 21}},
      {kAnchorTopFromBottom | kAnchorBottomFromBottom, 0, 50, 9, 0, {5, 316, 10, 51}},
      {0, 110, 0, 10, 0, {115, 7, -101, 1}},  // right of left: drawn mirrored
  };
  for (const Case& c : cases) {
    RenderLayer l;
    l.anchors = c.flags;
    l.left = c.l;
    l.top = c.t;
    l.right = c.r;
    l.bottom = c.b;
    EXPECT_EQ(CRenderObjectBaseImp::AnchorLayerRect(vp, l), c.expected) << c.flags;
  }
}

TEST(RenderObjectBaseTest, DirtyRegion) {
  DirtyRegion r;
  r.SetBounds(RRect{0, 0, 100, 100});
  std::vector<RRect> rects;
  RRect a{10, 10, 50, 50}, inside{20, 20, 5, 5}, outside{200, 200, 5, 5}, edge{90, 90, 20, 20};
  r.Add(&a, 1);
  // A rectangle within the pending one adds nothing, and one wholly outside the bounds is clipped
  // away. The pending rectangle therefore stays the only entry and no region is needed.
  r.Add(&inside, 1);
  r.Add(&outside, 1);
  ASSERT_TRUE(r.Get(&rects, nullptr));
  EXPECT_EQ(rects, std::vector<RRect>{a});
  EXPECT_FALSE(r.HasRegion());
  r.Add(&edge, 1);  // partly outside the pending rectangle: a region, clipped to the bounds
  RRect bounds;
  ASSERT_TRUE(r.Get(&rects, &bounds));
  EXPECT_TRUE(r.HasRegion());
  EXPECT_EQ(rects.size(), 2u);
  // The edge rectangle is clipped from 20 x 20 to 10 x 10 at the bounds, so the union runs from 10
  // to 100 on both axes, which is a size of 90.
  EXPECT_EQ(bounds, (RRect{10, 10, 90, 90}));
  r.Reset();
  EXPECT_FALSE(r.Get(&rects, nullptr));
  RRect two[2] = {{0, 0, 1, 1}, {0, 0, 1, 1}};
  r.Add(two, 2);  // two at once always make a region
  EXPECT_TRUE(r.HasRegion());
  r.SetBounds(RRect{0, 0, 50, 50});  // new bounds empty it
  EXPECT_FALSE(r.Get(&rects, nullptr));
}

TEST(RenderObjectBaseTest, RotationTransformsAndCursorScaling) {
  struct Case {
    // Rotation 1 maps (x, y) to (1 - y, x), which takes the top-left corner to the top right: a
    // clockwise turn in unit coordinates. Mirroring horizontally afterwards replaces x' by 1 - x',
    // giving (y, x). The second form reaches the same (y, x) from rotation 3 with a vertical flip,
    // so the two forms differ without mirrors but agree in this case.
    int32_t rotation;
    bool h, v, second;
    Affine expected;
  } cases[] = {
      {0, false, false, false, {1, 0, 0, 1, 0, 0}},   {1, false, false, false, {0, 1, -1, 0, 1, 0}},
      {2, false, false, false, {-1, 0, 0, -1, 1, 1}}, {3, false, false, false, {0, -1, 1, 0, 0, 1}},
      {0, true, false, false, {-1, 0, 0, 1, 1, 0}},   {1, true, false, false, {0, 1, 1, 0, 0, 0}},
      {1, false, false, true, {0, -1, 1, 0, 0, 1}},   {1, true, false, true, {0, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Affine a = CRenderObjectBaseImp::BuildRotationTransform(c.rotation, c.h, c.v, c.second);
    EXPECT_FLOAT_EQ(a.m11, c.expected.m11) << c.rotation << c.h << c.second;
    EXPECT_FLOAT_EQ(a.m12, c.expected.m12) << c.rotation << c.h << c.second;
    EXPECT_FLOAT_EQ(a.m21, c.expected.m21) << c.rotation << c.h << c.second;
    EXPECT_FLOAT_EQ(a.m22, c.expected.m22) << c.rotation << c.h << c.second;
    EXPECT_FLOAT_EQ(a.dx, c.expected.dx) << c.rotation << c.h << c.second;
    EXPECT_FLOAT_EQ(a.dy, c.expected.dy) << c.rotation << c.h << c.second;
  }
  EXPECT_EQ(CRenderObjectBaseImp::ScaleRectToSpace(RSize{1920, 1080}, RSize{960, 540},
                                                   RRect{100, 100, 32, 32}),
            (RRect{50, 50, 16, 16}));
  // One non-positive side of the space is enough to give an empty rectangle, which also avoids
  // dividing by zero.
  EXPECT_EQ(CRenderObjectBaseImp::ScaleRectToSpace(RSize{0, 1080}, RSize{960, 540},
                                                   RRect{100, 100, 32, 32}),
            RRect{});
}

TEST(RenderObjectBaseTest, LayerAndCursorResourcesFollowTheirIdentity) {
  TestObject o;
  auto img = std::make_shared<bd_ui::Image>(4, 4);
  RenderLayer l;
  l.image = img;
  o.SetLayer(1, l);
  // Only the position changes here. The cache belongs to the image, so moving a layer must not
  // cost a new back end resource, while a different image object of equal size must.
  l.left = 9;
  o.SetLayer(1, l);  // same image: the cache stays
  EXPECT_EQ(o.layer_releases, 0);
  l.image = std::make_shared<bd_ui::Image>(4, 4);
  o.SetLayer(1, l);
  EXPECT_EQ(o.layer_releases, 1);
  // Key 7 was never set; removing it is harmless and must not count as a release.
  o.RemoveLayer(7);
  o.RemoveLayer(1);
  EXPECT_EQ(o.layer_releases, 2);

  std::vector<uint8_t> px(2 * 2 * 4, 0x80);
  RenderCursor c;
  c.identity = 1;
  c.width = c.height = 2;
  c.bits_per_pixel = 32;
  c.color_bits = px.data();
  o.SetCursor(c, RRect{1, 1, 2, 2});
  // The same identity means the same shape, so this call only moves the cursor. The shape is
  // rebuilt and the resource released when the identity changes, as it does below.
  o.SetCursor(c, RRect{5, 5, 2, 2});
  EXPECT_EQ(o.cursor_releases, 0);
  EXPECT_EQ(o.cursor_->position.x, 5);
  ASSERT_TRUE(o.cursor_->image);
  // Each colour byte becomes 0x80 * 0x80 >> 8 = 0x40, while the alpha byte keeps its 0x80.
  EXPECT_EQ(o.cursor_->image->pixel(0, 0), 0x80404040u);  // premultiplied
  c.identity = 2;
  o.SetCursor(c, RRect{5, 5, 2, 2});
  EXPECT_EQ(o.cursor_releases, 1);
  o.RemoveCursor();
  EXPECT_EQ(o.cursor_releases, 2);

  // 1-bit masks: transparent, black, white, black.
  uint8_t and_mask[2] = {0xA0, 0}, xor_mask[2] = {0x50, 0};
  RenderCursor m;
  m.width = 4;
  m.height = 1;
  m.mask_pitch = 1;
  m.bits_per_pixel = 1;
  m.and_mask = and_mask;
  m.color_bits = xor_mask;
  // Bits are read from the high end: 0xA0 gives AND 1 0 1 0 and 0x50 gives XOR 0 1 0 1. AND 1 with
  // XOR 0 leaves the screen as it is, so pixels 0 and 2 are fully transparent; AND 0 with XOR 1 is
  // opaque white, so pixels 1 and 3 are white.
  auto mono = CRenderObjectBaseImp::BuildCursorImage(m);
  ASSERT_TRUE(mono);
  // bits: AND 1 0 1 0, XOR 0 1 0 1
  EXPECT_EQ(mono->pixel(0, 0), 0u);
  EXPECT_EQ(mono->pixel(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(mono->pixel(2, 0), 0u);
  EXPECT_EQ(mono->pixel(3, 0), 0xFFFFFFFFu);
  m.bits_per_pixel = 8;
  // An unsupported depth yields a null image, so callers have to test the pointer before use.
  EXPECT_FALSE(CRenderObjectBaseImp::BuildCursorImage(m));
}

// ---- software object on a headless window ----

// An RGB24 picture with distinct corner markers.
struct Picture {
  int32_t w, h;
  std::vector<uint8_t> bytes;
  Picture(int32_t width, int32_t height) : w(width), h(height) {
    // The same pitch function sizes the buffer here and steps the rows in Set, so the two agree on
    // any row padding.
    int64_t pitch = Rgb24Pitch(w);
    bytes.assign(size_t(pitch * h), 0x40);
    Set(0, 0, 0xFF0000);          // red top-left
    Set(w - 1, 0, 0x00FF00);      // green top-right
    Set(0, h - 1, 0x0000FF);      // blue bottom-left
    Set(w - 1, h - 1, 0xFFFFFF);  // white bottom-right
  }
  // Takes 0xRRGGBB and stores blue first, the byte order of RGB24 frames here. Row 0 is the top of
  // the picture.
  void Set(int32_t x, int32_t y, uint32_t rgb) {
    uint8_t* p = bytes.data() + y * Rgb24Pitch(w) + 3 * x;
    p[0] = uint8_t(rgb);
    p[1] = uint8_t(rgb >> 8);
    p[2] = uint8_t(rgb >> 16);
  }
  RenderFrame Frame() const {
    RenderFrame f;
    // The frame borrows the bytes, so the Picture must outlive it. A later Set shows up in the
    // next frame without any copying.
    f.data = bytes.data();
    f.length = bytes.size();
    f.format = kRenderRgb24;
    f.width = f.crop_width = w;
    f.height = f.crop_height = h;
    return f;
  }
};

uint32_t Rgb(const bd_ui::Image& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

TEST(SoftwareRenderObjectTest, OneToOneIsExactAndLetterboxGetsTheBackground) {
  bd_ui::WindowOptions opt;
  opt.width = 8;
  opt.height = 6;
  // The window is declared before the object that draws into it, so the object is destroyed first
  // and never outlives the window it points to.
  bd_ui::HeadlessWindow win(opt, nullptr);
  CRenderObjectSoftware o(&win, nullptr);
  o.SetViewport(RRect{0, 0, 8, 6});
  o.SetBackgroundColor(0x0000FF);  // red, as COLORREF
  o.SetScaleMode(1, 1);
  Picture p(4, 2);
  RenderFrame f = p.Frame();
  RRect all{0, 0, 4, 2};
  ASSERT_EQ(o.DrawFrame(f, &all, 1, nullptr), 1);
  bd_ui::Image shown;
  win.ReadBack(&shown);
  // The 4 x 2 picture is centred in 8 x 6 at (2, 2), so its corners land on columns 2 and 5 and
  // rows 2 and 3.
  EXPECT_EQ(Rgb(shown, 2, 2), 0xFF0000u);
  EXPECT_EQ(Rgb(shown, 5, 2), 0x00FF00u);
  EXPECT_EQ(Rgb(shown, 2, 3), 0x0000FFu);
  EXPECT_EQ(Rgb(shown, 3, 2), 0x404040u);
  EXPECT_EQ(Rgb(shown, 0, 0), 0xFF0000u);  // bar in the background colour
  // The same picture again with no changed area converts nothing.
  ASSERT_EQ(o.DrawFrame(f, &all, 0, nullptr), 1);
  EXPECT_EQ(o.converted_rects(), 0);
  // Reset discards what was known about the picture, so even a frame that reports no change has to
  // be converted whole, as one rectangle.
  o.Reset();
  ASSERT_EQ(o.DrawFrame(f, &all, 0, nullptr), 1);
  EXPECT_EQ(o.converted_rects(), 1);
}

// A picture at its own size goes straight into the back buffer; partial updates, background
// changes, layers coming and going and background-only repaints keep what is shown right.
TEST(SoftwareRenderObjectTest, DirectDrawsKeepTheWindowInStep) {
  bd_ui::WindowOptions opt;
  opt.width = 8;
  opt.height = 6;
  bd_ui::HeadlessWindow win(opt, nullptr);
  CRenderObjectSoftware o(&win, nullptr);
  o.SetViewport(RRect{0, 0, 8, 6});
  o.SetBackgroundColor(0x0000FF);
  o.SetScaleMode(1, 1);  // the 4 x 2 picture centred at (2, 2)
  Picture p(4, 2);
  RRect all{0, 0, 4, 2};
  auto layer = std::make_shared<bd_ui::Image>(1, 1);
  layer->fill(0xFFFFFF00u);  // opaque yellow
  RenderLayer l;
  l.image = layer;
  l.right = l.bottom = 0;  // the top-left pixel of the window
  bd_ui::Image shown;
  auto draw = [&](int32_t count, const RRect* changed) {
    // A failed ASSERT leaves only this lambda, not the test, so the checks after a failed draw
    // still run, against the previous read-back.
    ASSERT_EQ(o.DrawFrame(p.Frame(), changed ? changed : &all, count, nullptr), 1);
    win.ReadBack(&shown);
  };
  draw(1, nullptr);
  EXPECT_EQ(Rgb(shown, 2, 2), 0xFF0000u);
  EXPECT_EQ(Rgb(shown, 5, 3), 0xFFFFFFu);
  EXPECT_EQ(Rgb(shown, 7, 5), 0xFF0000u);  // bar
  // One changed pixel converts one rectangle; the rest of the picture stays.
  p.Set(1, 0, 0x00FFFF);
  // Changed rectangles are in picture coordinates: (1, 0) appears in the window at (3, 2).
  const RRect one{1, 0, 1, 1};
  draw(1, &one);
  EXPECT_EQ(o.converted_rects(), 1);
  EXPECT_EQ(Rgb(shown, 3, 2), 0x00FFFFu);
  EXPECT_EQ(Rgb(shown, 5, 2), 0x00FF00u);
  // A new background repaints the bars.
  o.SetBackgroundColor(0x00FF00);
  draw(0, nullptr);
  EXPECT_EQ(Rgb(shown, 7, 5), 0x00FF00u);
  EXPECT_EQ(Rgb(shown, 3, 2), 0x00FFFFu);
  // With a layer the picture is composed, whole; without it again drawn directly, whole.
  o.SetLayer(1, l);
  draw(0, nullptr);
  EXPECT_EQ(Rgb(shown, 0, 0), 0xFFFF00u);
  EXPECT_EQ(Rgb(shown, 3, 2), 0x00FFFFu);
  EXPECT_EQ(Rgb(shown, 2, 3), 0x0000FFu);
  o.RemoveLayer(1);
  draw(0, nullptr);
  EXPECT_EQ(Rgb(shown, 0, 0), 0x00FF00u);
  EXPECT_EQ(Rgb(shown, 5, 3), 0xFFFFFFu);
  // A background-only repaint, then the picture again with nothing changed.
  ASSERT_EQ(o.Redraw(), 1);
  win.ReadBack(&shown);
  EXPECT_EQ(Rgb(shown, 2, 2), 0x00FF00u);
  draw(0, nullptr);
  EXPECT_EQ(Rgb(shown, 2, 2), 0xFF0000u);
  EXPECT_EQ(Rgb(shown, 3, 2), 0x00FFFFu);
}

TEST(SoftwareRenderObjectTest, MarkersUnderRotationAndMirror) {
  // Picture 4 x 2 stretched into a 2 x 4 (quarter turns) or 4 x 2 viewport: one pixel per pixel.
  struct Case {
    int32_t rotation;
    // The order is vertical then horizontal, as SetMirror takes them; BuildRotationTransform takes
    // them the other way round.
    bool v, h;
    // where red (top-left) and white (bottom-right) land
    int rx, ry, wx, wy;
  } cases[] = {
      {0, false, false, 0, 0, 3, 1}, {0, false, true, 3, 0, 0, 1},  {0, true, false, 0, 1, 3, 0},
      {1, false, false, 1, 0, 0, 3}, {2, false, false, 3, 1, 0, 0}, {3, false, false, 0, 3, 1, 0},
      {1, false, true, 0, 0, 1, 3},
  };
  for (const Case& c : cases) {
    const bool quarter = c.rotation & 1;
    bd_ui::WindowOptions opt;
    opt.width = quarter ? 2 : 4;
    opt.height = quarter ? 4 : 2;
    bd_ui::HeadlessWindow win(opt, nullptr);
    CRenderObjectSoftware o(&win, nullptr);
    o.SetViewport(RRect{0, 0, opt.width, opt.height});
    o.SetMirror(c.v, c.h);
    Picture p(4, 2);
    RenderFrame f = p.Frame();
    f.rotation = c.rotation;
    RRect all{0, 0, 4, 2};
    o.DrawFrame(f, &all, 1, nullptr);
    bd_ui::Image shown;
    win.ReadBack(&shown);
    EXPECT_EQ(Rgb(shown, c.rx, c.ry), 0xFF0000u) << c.rotation << c.v << c.h;
    EXPECT_EQ(Rgb(shown, c.wx, c.wy), 0xFFFFFFu) << c.rotation << c.v << c.h;
  }
}

TEST(SoftwareRenderObjectTest, LayersBlendOverThePictureAndCursorsScaleIntoIt) {
  bd_ui::WindowOptions opt;
  opt.width = 16;
  opt.height = 8;
  bd_ui::HeadlessWindow win(opt, nullptr);
  CRenderObjectSoftware o(&win, nullptr);
  o.SetViewport(RRect{0, 0, 16, 8});
  auto img = std::make_shared<bd_ui::Image>(2, 2);
  img->fill(0x80800000u);  // half-transparent red, premultiplied
  RenderLayer l;
  l.image = img;
  l.anchors = kAnchorLeftFromRight | kAnchorRightFromRight;
  l.left = 1;  // columns 14 and 15
  l.right = 0;
  l.top = 0;
  l.bottom = 1;
  l.opacity = 255;
  o.SetLayer(1, l);
  Picture p(16, 8);
  RenderFrame f = p.Frame();
  std::vector<uint8_t> px(4 * 4 * 4, 0xFF);  // opaque white 4 x 4 cursor
  RenderCursor c;
  c.identity = 3;
  c.width = c.height = 4;
  c.bits_per_pixel = 32;
  c.color_bits = px.data();
  o.SetCursor(c, RRect{8, 8, 4, 4});
  // The cursor rectangle is scaled by 16 / 32 and 8 / 16, so {8, 8, 4, 4} becomes {4, 4, 2, 2}.
  // Column 6 is the first one to its right and must still show the picture.
  RSize space{32, 16};  // half size: the cursor covers 2 x 2 at (4, 4)
  RRect all{0, 0, 16, 8};
  o.DrawFrame(f, &all, 1, &space);
  bd_ui::Image shown;
  win.ReadBack(&shown);
  EXPECT_EQ(Rgb(shown, 14, 0), 0xA02020u);  // 0x80 + 0x40 * (1 - 0.5)
  EXPECT_EQ(Rgb(shown, 13, 0), 0x404040u);
  // 0xFF * 0xFF >> 8 is 0xFE, so even an opaque white cursor comes out one step darker.
  EXPECT_EQ(Rgb(shown, 4, 4), 0xFEFEFEu);  // premultiplied as c * a >> 8
  EXPECT_EQ(Rgb(shown, 6, 4), 0x404040u);
  // Redraw shows background and layers only.
  o.SetBackgroundColor(0x00FF00);
  ASSERT_EQ(o.Redraw(), 1);
  win.ReadBack(&shown);
  EXPECT_EQ(Rgb(shown, 4, 4), 0x00FF00u);
  // The layer adds its premultiplied red of 0x80 to the green weakened by its alpha: 0xFF * (255 -
  // 0x80) / 255 = 0x7F.
  EXPECT_EQ(Rgb(shown, 15, 1), 0x807F00u);  // red at half over green
}

}  // namespace
}  // namespace Morvia
