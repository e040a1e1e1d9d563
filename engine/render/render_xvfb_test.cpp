// Render objects and the video renderer on a private Xvfb, read back with XGetImage.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "engine/core/video_frame.h"
#include "engine/render/gl_render_object.h"
#include "engine/render/render_csc.h"
#include "engine/render/render_factory.h"
#include "engine/render/software_render_object.h"
#include "engine/render/testing/render_oracle.h"
#include "engine/render/video_renderer_impl.h"
#include "platform/ui/testing/xvfb_server.h"

namespace Morvia {
namespace {

// Asks es2_info, through a shell, which GL renderer the given display offers. A missing tool or a
// display without GL yields no matching output, so the answer is then false; the 20 second timeout
// keeps a hanging tool from blocking the tests.
bool NamesLlvmpipe(const std::string& display) {
  std::string cmd = "DISPLAY=" + display + " timeout 20 es2_info 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out.find("llvmpipe") != std::string::npos;
}

// An I420 picture that owns its bytes. Frame() only points into them, so the Pic must outlive, and
// not change during, any use of the returned frame.
struct Pic {
  int32_t w, h;
  std::vector<uint8_t> bytes;
  RenderFrame Frame() const {
    RenderFrame f;
    f.data = bytes.data();
    f.length = bytes.size();
    f.format = kRenderI420;
    f.width = f.crop_width = w;
    f.height = f.crop_height = h;
    return f;
  }
};

// I420 quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
Pic Quadrants(int w, int h) {
  // The chroma planes have half the width and height, so w and h must be even. For 64 x 32 that is
  // 2048 luma bytes plus two planes of 512, 3072 in all.
  Pic p{w, h, std::vector<uint8_t>(size_t(w) * h * 3 / 2)};
  const uint8_t yuv[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
  uint8_t* Y = p.bytes.data();
  uint8_t* U = Y + w * h;
  uint8_t* V = U + w * h / 4;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Row half times two plus column half: x 40, y 20 of a 64 x 32 picture gives 2 + 1 = 3, the
      // white quadrant.
      int q = (y >= h / 2) * 2 + (x >= w / 2);
      Y[y * w + x] = yuv[q][0];
      if (!(x & 1) && !(y & 1)) {
        U[(y / 2) * (w / 2) + x / 2] = yuv[q][1];
        V[(y / 2) * (w / 2) + x / 2] = yuv[q][2];
      }
    }
  }
  return p;
}

// Which colour a pixel is closest to: 0 red, 1 green, 2 blue, 3 white, 4 the background.
int Classify(uint32_t p) {
  // Compares by squared distance over the three colour bytes and ignores the top byte; a tie keeps
  // the lower index. The last entry must match the background colour that the marker test sets.
  const uint32_t ref[5] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x404040};
  int best = 0, best_d = 1 << 30;
  for (int i = 0; i < 5; ++i) {
    int d = 0;
    for (int s = 0; s < 24; s += 8) {
      int a = int((p >> s) & 0xFF) - int((ref[i] >> s) & 0xFF);
      d += a * a;
    }
    if (d < best_d) best_d = d, best = i;
  }
  return best;
}

// Each test gets its own X server. The converter is a fixture member because the render objects
// keep using it, so they must be destroyed before the fixture.
class XvfbRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests need not check the
    // server themselves.
    if (!server_.Start("1920x1080x24")) GTEST_SKIP() << "Xvfb is not available";
    gl_ok_ = NamesLlvmpipe(server_.display());
  }
  // Creates a window on the private server and pumps its events until it is visible, for at most 5
  // seconds. The checks here don't stop the test, so the result can be null.
  std::unique_ptr<bd_ui::Window> Make(int w, int h, bd_ui::WindowEvents* e = nullptr) {
    bd_ui::WindowOptions o;
    o.display = server_.display();
    o.width = w;
    o.height = h;
    auto win = bd_ui::Window::Create(o, e);
    EXPECT_TRUE(win && !win->IsHeadless());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (win && !win->IsVisible() && std::chrono::steady_clock::now() < end) win->Pump(10);
    return win;
  }
  // The software object is always present, the GL one only with llvmpipe. Both draw to the same
  // window, so a caller must read back after one draw before it starts the next.
  std::vector<std::unique_ptr<CRenderObject>> Objects(bd_ui::Window* w) {
    std::vector<std::unique_ptr<CRenderObject>> v;
    v.emplace_back(new CRenderObjectSoftware(w, &csc_));
    if (gl_ok_) v.emplace_back(CreateGLRenderObject(w, &csc_, GLObjectOptions{}));
    for (auto& o : v) o->SetViewport(RRect{0, 0, w->ClientRect().width, w->ClientRect().height});
    return v;
  }
  bd_ui::Image Draw(CRenderObject* o, bd_ui::Window* w, const RenderFrame& f) {
    // The whole crop is marked as changed and no cursor space is passed, so the result does not
    // depend on earlier pictures or on a cursor.
    RRect all{0, 0, f.crop_width, f.crop_height};
    EXPECT_EQ(o->DrawFrame(f, &all, 1, nullptr), 1);
    bd_ui::Image shown;
    EXPECT_TRUE(w->ReadBack(&shown));
    return shown;
  }

  bd_ui::test::XvfbServer server_;
  bool gl_ok_ = false;
  CRenderCsc csc_;
  Morvia::test::TempDir dir_;
};

TEST_F(XvfbRenderTest, BothObjectsDrawTheFfmpegColours) {
  const int w = 320, h = 180;
  auto win = Make(w, h);
  ASSERT_TRUE(win);
  std::vector<uint8_t> i420 = Morvia::test::LavfiI420(dir_, "smptehdbars", w, h);
  ASSERT_FALSE(i420.empty());
  // Source, window and reference share one size, so scaling plays no part and the comparison
  // measures the colour conversion.
  std::vector<uint8_t> ref = Morvia::test::FfmpegRgba(dir_, i420, w, h, w, h, "bilinear");
  Pic p{w, h, i420};
  for (auto& o : Objects(win.get())) {
    bd_ui::Image shown = Draw(o.get(), win.get(), p.Frame());
    EXPECT_GE(Morvia::test::Psnr(shown, 0, 0, ref, w, h), 36.0)
        << (o->NeedsWindowThread() ? "GL" : "software");
  }
  // Without this check the test would pass on the software object alone when GL is missing.
  EXPECT_TRUE(gl_ok_) << "es2_info does not name llvmpipe on the private server";
}

TEST_F(XvfbRenderTest, GLScalingMatchesFfmpegBilinear) {
  if (!gl_ok_) GTEST_SKIP() << "no llvmpipe";
  struct Case {
    int sw, sh, dw, dh;
    double min_psnr;
  } cases[] = {{1920, 1080, 1280, 720, 40.0}, {1280, 720, 1920, 1080, 45.0}};
  for (const Case& c : cases) {
    auto win = Make(c.dw, c.dh);
    std::vector<uint8_t> i420 = Morvia::test::LavfiI420(dir_, "testsrc2", c.sw, c.sh);
    ASSERT_FALSE(i420.empty());
    std::vector<uint8_t> ref =
        Morvia::test::FfmpegRgba(dir_, i420, c.sw, c.sh, c.dw, c.dh, "bilinear");
    ASSERT_EQ(ref.size(), size_t(c.dw) * c.dh * 4);
    std::unique_ptr<CRenderObject> gl(CreateGLRenderObject(win.get(), &csc_, GLObjectOptions{}));
    gl->SetViewport(RRect{0, 0, c.dw, c.dh});
    // Mode 2 fits the picture inside the window. Both sizes of a case are 16:9, so the picture
    // fills the window without bars and can be compared pixel by pixel with the reference.
    gl->SetScaleMode(2, 2);
    Pic p{c.sw, c.sh, i420};
    bd_ui::Image shown = Draw(gl.get(), win.get(), p.Frame());
    EXPECT_GE(Morvia::test::Psnr(shown, 0, 0, ref, c.dw, c.dh), c.min_psnr)
        << c.sw << "x" << c.sh << " into " << c.dw << "x" << c.dh;
  }
}

TEST_F(XvfbRenderTest, MarkersFollowRotationMirrorAndScaleModeOnBothObjects) {
  const int vw = 200, vh = 100;
  auto win = Make(vw, vh);
  Pic p = Quadrants(64, 32);
  int checked = 0;
  // One object of each kind follows every change, as a window's renderer does.
  auto objects = Objects(win.get());
  for (int rotation = 0; rotation < 4; ++rotation) {
    for (int mirror = 0; mirror < 4; ++mirror) {
      for (int mode : {0, 2, 3}) {
        const bool v = mirror & 1, h = mirror & 2;
        // The expected layout of the four quadrants: turn clockwise, then mirror.
        int g[2][2] = {{0, 1}, {2, 3}};
        for (int r = 0; r < rotation; ++r) {
          // One clockwise turn moves the bottom-left quadrant to the top-left: {{0,1},{2,3}}
          // becomes {{2,0},{3,1}}. The mirrors come afterwards because they apply to the turned
          // picture; the other order gives a different layout for quarter turns.
          int t[2][2] = {{g[1][0], g[0][0]}, {g[1][1], g[0][1]}};
          std::memcpy(g, t, sizeof g);
        }
        if (h) std::swap(g[0][0], g[0][1]), std::swap(g[1][0], g[1][1]);
        if (v) std::swap(g[0][0], g[1][0]), std::swap(g[0][1], g[1][1]);
        // Where the picture goes: stretch, fit (bars) or fill (overflow), turned.
        const bool quarter = rotation & 1;
        const double pw = quarter ? 32 : 64, ph = quarter ? 64 : 32;
        double dw = vw, dh = vh;
        if (mode == 2) {
          // A quarter turn makes the picture 32 x 64, so the scale is min(6.25, 1.5625) and the
          // result 50 x 100 with 75 pixel bars at each side. Unturned, it fills the window
          // exactly.
          double s = std::min(vw / pw, vh / ph);
          dw = pw * s, dh = ph * s;
        } else if (mode == 3) {
          double s = std::max(vw / pw, vh / ph);
          dw = pw * s, dh = ph * s;
        }
        const double dx = (vw - dw) / 2, dy = (vh - dh) / 2;
        for (auto& o : objects) {
          o->SetScaleMode(mode, mode);
          o->SetMirror(v, h);
          o->SetBackgroundColor(0x404040);
          RenderFrame f = p.Frame();
          f.rotation = rotation;
          bd_ui::Image shown = Draw(o.get(), win.get(), f);
          for (int qy = 0; qy < 2; ++qy) {
            for (int qx = 0; qx < 2; ++qx) {
              // The sample is the centre of each quadrant, far from the edges where scaling could
              // mix colours.
              int px = int(dx + dw * (0.25 + 0.5 * qx)), py = int(dy + dh * (0.25 + 0.5 * qy));
              // In fill mode a centre can lie outside the window: a quarter turn gives 200 x 400
              // at y -150, with centres at y -50 and 150, so those cases add nothing to the count.
              if (px < 0 || py < 0 || px >= vw || py >= vh) continue;
              EXPECT_EQ(Classify(shown.pixel(px, py)), g[qy][qx])
                  << (o->NeedsWindowThread() ? "GL" : "software") << " rotation " << rotation
                  << " v " << v << " h " << h << " mode " << mode << " at " << px << "," << py;
              ++checked;
            }
          }
          if (mode == 2 && dx >= 2) {
            EXPECT_EQ(Classify(shown.pixel(1, vh / 2)), 4) << "letterbox bar";
          }
        }
      }
    }
  }
  // The software object alone gives 160 samples: 4 turns, 4 mirrorings, 3 modes and 4 quadrants
  // make 192, less the 32 that fall outside. The bound shows that the loops did compare pixels.
  EXPECT_GT(checked, 100);
}

// The renderer on a window pumped by its owner thread, frames from a tee thread.
struct RendererEvents : bd_ui::WindowEvents {
  // Stays null until the renderer exists, because the window can already send events while it is
  // being created.
  CVideoRenderer* r = nullptr;
  void OnPaint() override {
    if (r) r->DrawPending();
  }
  void OnSize(int32_t, int32_t) override {
    if (r) r->OnSize();
  }
  void OnRecreate() override {
    if (r) r->Recreate();
  }
};

// Frames arrive on one thread while this thread owns the window and pumps its events, including
// those of a resize in mid-stream.
TEST_F(XvfbRenderTest, RendererFollowsResizesWhileATeeThreadDelivers) {
  RendererEvents events;
  auto win = Make(160, 90, &events);
  ComPtr<IWdNUnknown> unknown;
  ASSERT_EQ(CreateVideoRenderer(win.get(), unknown.Receive()), kOk);
  events.r = static_cast<CVideoRenderer*>(static_cast<IVideoRenderer*>(unknown.Get()));
  uint32_t black = 0xFF000000;
  events.r->SetBackgroundColor(&black);
  events.r->SetScaleMode(kScaleStretch);
  ComPtr<IVideoFrameAllocator> alloc;
  ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
  Pic p = Quadrants(64, 32);
  std::atomic<bool> stop{false};
  // Delivers a new 64 x 32 frame about every 5 ms. The thread uses locals of the test by
  // reference, so it must be joined before they go away.
  std::thread tee([&] {
    while (!stop) {
      ComPtr<IVideoFrame> f;
      alloc->AllocFrame(uint32_t(p.bytes.size()), f.Receive());
      uint8_t* d = nullptr;
      f->GetDataPointer(&d);
      std::memcpy(d, p.bytes.data(), p.bytes.size());
      VideoFormat fmt{kFrameI420, 64, 32};
      f->SetFormat(&fmt);
      f->SetDataLength(uint32_t(p.bytes.size()));
      events.r->Deliver(f.Get(), 0, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto pump_for = [&](int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) win->Pump(5);
  };
  pump_for(300);
  win->Resize(300, 200);
  pump_for(500);
  stop = true;
  // After the join no more frames arrive, so the repaint and the read-back below see a settled
  // picture.
  tee.join();
  win->Invalidate();
  pump_for(200);
  bd_ui::Image shown;
  ASSERT_TRUE(win->ReadBack(&shown));
  ASSERT_EQ(shown.width(), 300);
  // Stretching to 300 x 200 makes each quadrant 150 x 100, so these points are the centres of the
  // red and the white one. At the old size of 160 x 90 they would not be.
  EXPECT_EQ(Classify(shown.pixel(75, 50)), 0);
  EXPECT_EQ(Classify(shown.pixel(225, 150)), 3);
  int32_t method = -1;
  events.r->GetRenderMethod(&method);
  EXPECT_EQ(method, gl_ok_ ? kMethodGL : kMethodSoftware);
  unknown.Reset();
}

}  // namespace
}  // namespace Morvia
