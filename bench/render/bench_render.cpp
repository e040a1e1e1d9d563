// Video rendering against the machine's limits, in one run:
//  GL: 1080p I420 upload and draw by the GL render object into an EGL pbuffer (glFinish per
//      frame) against a bare loop of three glTexSubImage2D and one draw. Goal: >= 0.9.
//  Software: thread CPU time per 1080p frame into an X window (XShm, private Xvfb) against
//      libswscale I420 -> BGRA plus XShmPutImage. Goal: <= 1.0.
// Reports only; Xvfb window swaps cost several draws and are not measured here.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "engine/render/gl_programs.h"
#include "engine/render/gl_render_object.h"
#include "engine/render/render_csc.h"
#include "engine/render/software_render_object.h"
#include "platform/ui/headless_window.h"
#include "platform/ui/testing/xvfb_server.h"

namespace {

using namespace Morvia;
// Both sizes are even, so the chroma planes halve exactly. A picture is 2,073,600 bytes of Y, then
// 518,400 each of U and V, 3,110,400 in all.
constexpr int kW = 1920, kH = 1080;

// The seed adds 13 per step to every byte (mod 256), so Picture(1) and Picture(2) differ
// everywhere and alternating them changes the whole upload.
std::vector<uint8_t> Picture(int seed) {
  std::vector<uint8_t> p(size_t(kW) * kH * 3 / 2);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 7 + seed * 13 + (i >> 11)) & 0xFF);
  return p;
}

// Borrows the pixels of p without copying them, so the vector must outlive the frame.
RenderFrame Frame(const std::vector<uint8_t>& p) {
  RenderFrame f;
  f.data = p.data();
  f.length = p.size();
  f.format = kRenderI420;
  f.width = f.crop_width = kW;
  f.height = f.crop_height = kH;
  return f;
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Counts only the calling thread: time spent waiting, or used by the X server process, is left
// out.
double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Frames per second of the bare loop: three plane uploads and one draw, glFinish each.
double BareGLFps(int frames, const std::vector<uint8_t> pics[2]) {
  // The surfaceless platform needs no window system. Failures that return 0 here make main print
  // the skip line.
  EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr)) return 0;
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint attrs[] = {
      EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_RED_SIZE, 8,
      EGL_NONE};
  EGLConfig c;
  EGLint n = 0;
  // eglChooseConfig can succeed with no matching config, hence the check of n as well.
  if (!eglChooseConfig(d, attrs, &c, 1, &n) || n < 1) return 0;
  const EGLint ca[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  EGLContext ctx = eglCreateContext(d, c, EGL_NO_CONTEXT, ca);
  const EGLint pb[] = {EGL_WIDTH, kW, EGL_HEIGHT, kH, EGL_NONE};
  EGLSurface s = eglCreatePbufferSurface(d, c, pb);
  if (!eglMakeCurrent(d, s, s, ctx)) return 0;
  GLProgram prog = CompileProgram(kProgPlanar);
  GLuint tex[3];
  glGenTextures(3, tex);
  for (int i = 0; i < 3; ++i) {
    glBindTexture(GL_TEXTURE_2D, tex[i]);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8, i ? kW / 2 : kW, i ? kH / 2 : kH);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  }
  GLuint vao, vbo;
  glGenVertexArrays(1, &vao);
  glGenBuffers(1, &vbo);
  glBindVertexArray(vao);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  // Four strip corners, each x, y, u, v. The top left corner (-1, 1) takes texture (0, 0), so the
  // first row uploaded is drawn at the top. A vertex is 16 bytes with u, v at offset 8, as the
  // pointers below state.
  const float v[16] = {-1, 1, 0, 0, 1, 1, 1, 0, -1, -1, 0, 1, 1, -1, 1, 1};
  glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<void*>(8));
  glUseProgram(prog.id);
  // Rows are packed without padding. Widths 1920 and 960 would also fit the default alignment of
  // 4, but 1 holds for any width.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glViewport(0, 0, kW, kH);
  // Timing starts here, so context creation, shader compilation and texture allocation do not
  // count.
  auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    const uint8_t* p = pics[f & 1].data();
    // U starts at byte 2,073,600 and V at 2,592,000, which is 5/4 of the luma size.
    const uint8_t* planes[3] = {p, p + kW * kH, p + kW * kH * 5 / 4};
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, tex[i]);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, i ? kW / 2 : kW, i ? kH / 2 : kH, GL_RED,
                      GL_UNSIGNED_BYTE, planes[i]);
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Waits until the GPU is done. Without it the loop would time the queueing of commands and not
    // the upload and draw.
    glFinish();
  }
  double fps = frames / Seconds(start);
  glDeleteTextures(3, tex);
  glDeleteProgram(prog.id);
  eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroySurface(d, s);
  eglDestroyContext(d, ctx);
  return fps;
}

// Draws the same alternating pictures as BareGLFps, but through the render object, with the whole
// picture as the one rectangle.
double ObjectGLFps(int frames, const std::vector<uint8_t> pics[2]) {
  bd_ui::WindowOptions o;
  o.width = kW;
  o.height = kH;
  bd_ui::HeadlessWindow win(o, nullptr);
  CRenderCsc csc;
  GLObjectOptions opt;
  opt.headless_readback = false;
  std::unique_ptr<CRenderObject> gl(CreateGLRenderObject(&win, &csc, opt));
  gl->SetViewport(RRect{0, 0, kW, kH});
  RRect all{0, 0, kW, kH};
  // This untimed draw takes the set-up cost out of the loop. A result other than 1 ends the
  // measurement with 0, which main treats as skipped.
  if (gl->DrawFrame(Frame(pics[0]), &all, 1, nullptr) != 1) return 0;  // context and shaders
  auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) gl->DrawFrame(Frame(pics[f & 1]), &all, 1, nullptr);
  return frames / Seconds(start);
}

// Both halves run on this thread and put their pictures into the same window, so their ThreadCpu
// figures can be compared.
void Software(int frames, const std::vector<uint8_t> pics[2]) {
  bd_ui::test::XvfbServer server;
  if (!server.Start("1920x1080x24")) {
    std::printf("software: no Xvfb, skipped\n");
    return;
  }
  bd_ui::WindowOptions o;
  o.display = server.display();
  o.width = kW;
  o.height = kH;
  auto win = bd_ui::Window::Create(o, nullptr);
  // Waits for the window to be shown, for at most 200 pumps, then goes on either way.
  for (int i = 0; i < 200 && !win->IsVisible(); ++i) win->Pump(10);
  CRenderCsc csc;
  CRenderObjectSoftware sw(win.get(), &csc);
  sw.SetViewport(RRect{0, 0, kW, kH});
  RRect all{0, 0, kW, kH};
  // One draw before the clock is read, so first-use costs stay out of the figure.
  sw.DrawFrame(Frame(pics[0]), &all, 1, nullptr);
  double t0 = ThreadCpu();
  for (int f = 0; f < frames; ++f) sw.DrawFrame(Frame(pics[f & 1]), &all, 1, nullptr);
  double ours = (ThreadCpu() - t0) / frames;

  auto back = win->CreateBackBuffer(kW, kH);
  // Source and destination have the same size, so the picture is converted but not resized.
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  t0 = ThreadCpu();
  for (int f = 0; f < frames; ++f) {
    const uint8_t* p = pics[f & 1].data();
    const uint8_t* src[3] = {p, p + kW * kH, p + kW * kH * 5 / 4};
    const int ss[3] = {kW, kW / 2, kW / 2};
    uint8_t* dst[1] = {back->data()};
    // The row length comes from the back buffer, which need not be kW * 4.
    const int ds[1] = {back->stride()};
    sws_scale(sws, src, ss, 0, kH, dst, ds);
    // Presenting is inside the timed loop because DrawFrame's time on our side also covers getting
    // the picture to the window.
    back->Present(0, 0);
  }
  double peer = (ThreadCpu() - t0) / frames;
  sws_freeContext(sws);
  back.reset();
  std::printf(
      "software 1080p: %.2f ms CPU per frame, swscale + XShmPutImage %.2f ms, ratio %.2f "
      "(goal <= 1.0)\n",
      ours * 1e3, peer * 1e3, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
  // "software" leaves out the GL part and "gl" the software part; any other value runs both.
  const std::string only = argc > 2 ? argv[2] : "";  // "gl" or "software"
  const std::vector<uint8_t> pics[2] = {Picture(1), Picture(2)};
  if (only == "software") {
    Software(frames, pics);
    return 0;
  }
  double bare = BareGLFps(frames, pics);
  double ours = ObjectGLFps(frames, pics);
  // Either rate at 0 means its set-up failed, so no ratio is formed.
  if (bare > 0 && ours > 0) {
    std::printf(
        "GL 1080p I420 into a pbuffer: %.1f fps, bare upload and draw %.1f fps, ratio "
        "%.2f (goal >= 0.9)\n",
        ours, bare, ours / bare);
  } else {
    std::printf("GL: no surfaceless EGL, skipped\n");
  }
  if (only != "gl") Software(frames, pics);
  return 0;
}
