/*
 * Draws video frames, a cursor and overlay layers with OpenGL ES, into an X11 window or a headless
 * pbuffer. DrawFrame and Redraw both go through Loop, which makes the context current, uploads
 * what changed, draws, presents and releases the context again, so GL names are usable only
 * between those two points. A picture goes straight to the surface or first into an intermediate
 * target that also takes the cursor. A lost context or surface is rebuilt on the window's owner
 * thread, and cached textures are then made anew.
 */
#include "engine/render/gl_render_object.h"

#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <cstring>

#include "engine/render/gl_programs.h"
#include "engine/render/shader_monitor.h"
#include "platform/ui/headless_window.h"

// Xlib last: its macros clash with everything else.
#include <X11/Xlib.h>

namespace Morvia {
namespace {

// Compared with the stored area, not with each side: 960x540 and 1080x480 both come to 518400 and
// still qualify.
constexpr int64_t kUpscaleMaxArea = 960 * 540;

// These errors are cured by building a new context and surface; other errors count as plain
// failures.
bool IsLost(EGLint e) {
  return e == EGL_CONTEXT_LOST || e == EGL_BAD_SURFACE || e == EGL_BAD_NATIVE_WINDOW;
}

// Destroying this does not delete the GL texture, since that needs a current context.
// ForgetTexture queues the name instead.
struct GLLayerTexture final : BackendResource {
  GLuint texture = 0;
};

// Levels of a full mipmap chain for a size.
GLsizei MipLevels(int32_t w, int32_t h) {
  // A 640x360 texture halves from 640 down to 1 in nine steps, which makes ten levels.
  GLsizei n = 1;
  for (int32_t m = std::max(w, h); m > 1; m >>= 1) ++n;
  return n;
}

// Leaves the new texture bound on the active unit, which ImageTexture relies on for its upload.
// Sizes are raised to at least 1, as half of a one-pixel plane would be 0 and storage of that size
// is an error.
GLuint MakeTexture(GLenum internal, int32_t w, int32_t h, GLenum filter, bool mips = false) {
  GLuint t = 0;
  w = std::max(w, 1);
  h = std::max(h, 1);
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  // The storage is immutable, so a change of size or format means deleting the texture and making
  // another.
  glTexStorage2D(GL_TEXTURE_2D, mips ? MipLevels(w, h) : 1, internal, w, h);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                  mips ? GL_LINEAR_MIPMAP_LINEAR : GLint(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return t;
}

}  // namespace

// Owns the EGL context, the surface and the GL objects made in that context. Creation and
// rebuilding stay on the window's owner thread; a draw from another thread that needs them
// invalidates the window and skips.
class CRenderObjectGL final : public CRenderObjectBaseImp {
 public:
  CRenderObjectGL(bd_ui::Window* window, CCscHelper* csc, const GLObjectOptions& o)
      : CRenderObjectBaseImp(window, csc), egl_(o.egl ? *o.egl : SystemEglApi()), opt_(o) {}
  // The cursor and layers go first, while calls to this class's release overrides still reach it;
  // from the base destructor they no longer would. ReleaseAll then destroys the context along with
  // their textures.
  ~CRenderObjectGL() override {
    RemoveCursor();
    ReleaseAllLayers(true);
    ReleaseAll();
  }

  int32_t DrawFrame(const RenderFrame& f, const RRect* changed, int32_t count,
                    const RSize* cursor_space) override;
  int32_t Redraw() override;
  void Reset() override {
    // Deleting textures needs the context current. If it can't be made current, they stay until
    // ReleaseAll. Context, programs and layers are kept either way.
    if (ctx_ != EGL_NO_CONTEXT && MakeCurrentForUse()) {
      ReleaseVideoResources();
      ReleaseCurrent();
    }
    CRenderObjectBaseImp::Reset();
  }
  bool NeedsWindowThread() const override { return true; }

  GLObjectStats Stats() const {
    GLObjectStats s;
    s.creations = creations_;
    s.upscaler_runs = upscaler_runs_;
    s.has_context = ctx_ != EGL_NO_CONTEXT;
    s.cpu_path = cpu_path_;
    s.intermediate = inter_fbo_ != 0;
    s.bicubic_draws = bicubic_draws_;
    return s;
  }
  bool ReadLuma(std::vector<uint8_t>* out, int32_t* w, int32_t* h);
  bool ReadIntermediate(std::vector<uint8_t>* out, int32_t* w, int32_t* h);
  void EnableBicubicFilter(bool enable) override { bicubic_enabled_ = enable; }

 protected:
  void ReleaseLayerResource(LayerEntry& e) override { ForgetTexture(e.cache); }
  void ReleaseCursorResource(CursorEntry& e) override { ForgetTexture(e.cache); }

 private:
  // kSkip means nothing can be drawn now and Loop reports success; kFailed makes the draw return
  // 0.
  enum { kAcquired = 0, kSkip = 1, kFailed = 2 };
  // A texture of a layer or the cursor is deleted at the next draw, when a context is current.
  void ForgetTexture(std::unique_ptr<BackendResource>& cache) {
    // The cast holds because ImageTexture, which fills these caches, stores a GLLayerTexture.
    if (auto* t = static_cast<GLLayerTexture*>(cache.get())) dead_.push_back(t->texture);
    cache.reset();
  }
  GLuint ImageTexture(std::unique_ptr<BackendResource>& cache, const bd_ui::Image& image);
  // On success the context is left current with the quad's vertex state bound. On failure
  // everything made so far is released. The RGB, copy and layer programs are required; the others
  // only switch features on.
  bool Create();
  void ReleaseAll();
  void ReleaseVideoResources();
  int Acquire();
  // On failure the EGL error is left unread so that Acquire can tell a loss from other errors.
  bool MakeCurrentForUse() { return egl_.MakeCurrent(dpy_, surf_, surf_, ctx_) == EGL_TRUE; }
  void ReleaseCurrent() {
    if (dpy_ != EGL_NO_DISPLAY) {
      egl_.MakeCurrent(dpy_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
  }
  int Present();
  // Makes the textures and targets match the frame. Sets *fresh when the whole picture has to be
  // uploaded and otherwise leaves it untouched, so the caller starts it at false.
  bool Prepare(const RenderFrame& f, bool* fresh);
  bool Upload(const RenderFrame& f, bool fresh);
  bool PrepareIntermediate();
  void ReleaseIntermediate();
  bool DrawScene(bool picture, const RSize* cursor_space);
  // The picture's planes from src (texels) into dst (target pixels) of the bound target.
  void DrawPicture(const RRect& src, const RRect& dst, int32_t rotation, bool horizontal,
                   bool vertical, const RSize& target, GLuint fbo);
  // Draws the intermediate target into dst of the window, bicubic when it may.
  void DrawIntermediate(const RRect& src, const RRect& dst, const RSize& target);
  void DrawCursor(const RSize& cursor_space);
  void RunUpscaler();
  // Quad over dst in pixels of a target; framebuffer objects keep the picture's first row at
  // row 0, as textures hold it.
  void DrawQuad(const RRect& dst, const float tex[4][2], const RSize& target, bool fbo);
  void TransformedQuad(const RRect& src, const RRect& dst, int32_t rotation, bool horizontal,
                       bool vertical, const RSize& texture, const RSize& target, bool fbo);
  void DrawLayers();
  void ReadBackToHeadless();
  RSize SurfaceSize();
  int32_t Loop(bool picture, const RSize* cursor_space);

  // Held by reference, so a table passed in the options has to outlive this object.
  const EglApi& egl_;
  GLObjectOptions opt_;
  EGLDisplay dpy_ = EGL_NO_DISPLAY;
  // Whether ReleaseAll may terminate the display.
  bool own_display_ = false;
  EGLContext ctx_ = EGL_NO_CONTEXT;
  EGLSurface surf_ = EGL_NO_SURFACE;
  bool pbuffer_ = false;
  RSize pbuffer_size_;
  // Set by Acquire or Present on a loss and cleared by Create; while set, the next Acquire
  // rebuilds.
  bool lost_ = false;
  int32_t creations_ = 0;
  GLProgram progs_[kProgCount];
  // While false, each YUV frame is converted to RGB on the CPU.
  bool yuv_ready_ = false;
  bool upscaler_ready_ = false;
  // Ready means the program compiled, which by itself keeps the intermediate target alive; enabled
  // is the run-time switch that DrawIntermediate checks as well.
  bool bicubic_ready_ = false;
  bool bicubic_enabled_ = false;
  GLuint vao_ = 0, vbo_ = 0;
  // The picture in video memory.
  GLuint planes_[3] = {0, 0, 0};
  int32_t tex_key_ = -1;  // layout of the textures (render format, or RGB32 for the CPU path)
  // Size of the textures: the crop after chroma alignment. The crop itself starts at org_x_,
  // org_y_ inside it and measures crop_.
  RSize stored_;
  RSize crop_;
  int32_t org_x_ = 0, org_y_ = 0;
  bool cpu_path_ = false;
  std::vector<uint8_t> staging_;
  // The luma upscaler's targets: differences, centres, 2x luma.
  GLuint up_tex_[3] = {0, 0, 0};
  GLuint up_fbo_[3] = {0, 0, 0};
  // The luma size before doubling; an empty size makes Prepare build the targets.
  RSize up_size_;
  // Tells DrawPicture that the doubled luma is out of date and the upscaler has to run.
  bool luma_changed_ = true;
  int32_t upscaler_runs_ = 0;
  // The intermediate target: the picture at its stored size, with the cursor drawn in, then
  // scaled into the window (mipmapped in mip mode, bicubic for reductions when allowed).
  GLuint inter_tex_ = 0;
  GLuint inter_fbo_ = 0;
  RSize inter_size_;
  int32_t bicubic_draws_ = 0;
  std::vector<GLuint> dead_;  // layer textures released while no context was current
  // Loop may upload this frame a second time after a loss, so the picture's bytes must stay valid
  // until DrawFrame returns.
  RenderFrame frame_;
  RSize cursor_space_;
  CShaderMonitor monitor_;
};

// ---- context and surface ----

bool CRenderObjectGL::Create() {
  const bool headless = window_->IsHeadless();
  if (headless) {
    dpy_ = egl_.GetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    own_display_ = false;  // shared by every headless object of the process
  } else {
    dpy_ = egl_.GetPlatformDisplay(EGL_PLATFORM_X11_KHR, window_->NativeDisplay(), nullptr);
    own_display_ = true;
  }
  // A failure here or later in this method goes through ReleaseAll, which copes with a half-built
  // state.
  if (dpy_ == EGL_NO_DISPLAY || !egl_.Initialize(dpy_, nullptr, nullptr) ||
      !egl_.BindAPI(EGL_OPENGL_ES_API)) {
    ReleaseAll();
    return false;
  }
  const EGLint attrs[] = {EGL_SURFACE_TYPE,
                          headless ? EGL_PBUFFER_BIT : EGL_WINDOW_BIT,
                          EGL_RENDERABLE_TYPE,
                          EGL_OPENGL_ES3_BIT,
                          EGL_RED_SIZE,
                          8,
                          EGL_GREEN_SIZE,
                          8,
                          EGL_BLUE_SIZE,
                          8,
                          EGL_NONE};
  EGLConfig configs[64];
  EGLint n = 0;
  if (!egl_.ChooseConfig(dpy_, attrs, configs, 64, &n) || n <= 0) {
    ReleaseAll();
    return false;
  }
  // Stays in use when no config has the wanted visual.
  EGLConfig config = configs[0];
  if (!headless) {
    Display* x = window_->NativeDisplay();
    // An X11 window surface needs a config whose visual matches the window's; the search takes the
    // default visual of the default screen.
    VisualID want = XVisualIDFromVisual(DefaultVisual(x, DefaultScreen(x)));
    for (EGLint i = 0; i < n; ++i) {
      EGLint id = 0;
      if (egl_.GetConfigAttrib(dpy_, configs[i], EGL_NATIVE_VISUAL_ID, &id) &&
          VisualID(id) == want) {
        config = configs[i];
        break;
      }
    }
  }
  const EGLint ctx_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  ctx_ = egl_.CreateContext(dpy_, config, EGL_NO_CONTEXT, ctx_attrs);
  if (ctx_ == EGL_NO_CONTEXT) {
    ReleaseAll();
    return false;
  }
  if (headless) {
    bd_ui::Rect r = window_->ClientRect();
    pbuffer_size_ = RSize{std::max(r.width, 1), std::max(r.height, 1)};
    const EGLint pb[] = {EGL_WIDTH, pbuffer_size_.width, EGL_HEIGHT, pbuffer_size_.height,
                         EGL_NONE};
    surf_ = egl_.CreatePbufferSurface(dpy_, config, pb);
    pbuffer_ = true;
  } else {
    surf_ = egl_.CreateWindowSurface(dpy_, config, EGLNativeWindowType(window_->NativeWindow()),
                                     nullptr);
    pbuffer_ = false;
  }
  if (surf_ == EGL_NO_SURFACE || !MakeCurrentForUse()) {
    ReleaseAll();
    return false;
  }
  // With interval 0 a swap does not wait for the vertical retrace.
  egl_.SwapInterval(dpy_, 0);
  progs_[kProgRgb] = CompileProgram(kProgRgb);
  progs_[kProgCopy] = CompileProgram(kProgCopy);
  progs_[kProgLayer] = CompileProgram(kProgLayer);
  if (!progs_[kProgRgb].id || !progs_[kProgCopy].id || !progs_[kProgLayer].id) {
    ReleaseAll();
    return false;
  }
  yuv_ready_ = opt_.yuv_shaders;
  // The first program that fails clears the flag, so the remaining ones are not compiled and the
  // whole group counts as unavailable.
  for (GLProgramId p : {kProgPlanar, kProgNv12, kProgYuy2, kProgUyvy}) {
    if (yuv_ready_) progs_[p] = CompileProgram(p);
    yuv_ready_ = yuv_ready_ && progs_[p].id;
  }
  // The upscaler reads a luma texture, which exists only when YUV planes are uploaded directly.
  upscaler_ready_ = yuv_ready_ && opt_.upscaler;
  for (GLProgramId p : {kProgUpscale1, kProgUpscale2, kProgUpscale3}) {
    if (upscaler_ready_) progs_[p] = CompileProgram(p);
    upscaler_ready_ = upscaler_ready_ && progs_[p].id;
  }
  if (opt_.bicubic) progs_[kProgBicubic] = CompileProgram(kProgBicubic);
  bicubic_ready_ = progs_[kProgBicubic].id != 0;
  glGenVertexArrays(1, &vao_);
  glGenBuffers(1, &vbo_);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  // Room for one quad: four vertices of x, y, u, v. DrawQuad and RunUpscaler overwrite it before
  // each draw.
  glBufferData(GL_ARRAY_BUFFER, 16 * sizeof(float), nullptr, GL_DYNAMIC_DRAW);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
  // Texture coordinates start 8 bytes into each 16-byte vertex.
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float),
                        reinterpret_cast<void*>(2 * sizeof(float)));
  ++creations_;
  lost_ = false;
  luma_changed_ = true;
  return true;
}

void CRenderObjectGL::ReleaseIntermediate() {
  if (inter_fbo_) glDeleteFramebuffers(1, &inter_fbo_);
  if (inter_tex_) glDeleteTextures(1, &inter_tex_);
  inter_fbo_ = inter_tex_ = 0;
  inter_size_ = RSize{};
}

// GL ignores the name 0 in these deletes, so a partly filled set is fine. The key of -1 makes the
// next Prepare create the textures again and ask for a full upload.
void CRenderObjectGL::ReleaseVideoResources() {
  glDeleteTextures(3, planes_);
  glDeleteTextures(3, up_tex_);
  glDeleteFramebuffers(3, up_fbo_);
  for (int i = 0; i < 3; ++i) planes_[i] = up_tex_[i] = up_fbo_[i] = 0;
  ReleaseIntermediate();
  tex_key_ = -1;
  stored_ = up_size_ = RSize{};
  org_x_ = org_y_ = 0;
}

// May be called at any stage of Create. GL objects go while the context is current, then the
// context, the surface and last the display, since each step needs the handles released after it.
void CRenderObjectGL::ReleaseAll() {
  // Layer and cursor textures go with the context; the layers and the cursor stay and their
  // textures are made again.
  for (auto& [key, entry] : layers_) entry.cache.reset();
  if (cursor_) cursor_->cache.reset();
  if (ctx_ != EGL_NO_CONTEXT) {
    // When the surface is gone, binding the context without one can still allow the deletes, where
    // the driver supports that.
    if (MakeCurrentForUse() ||
        egl_.MakeCurrent(dpy_, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx_) == EGL_TRUE) {
      ReleaseVideoResources();
      for (GLProgram& p : progs_) {
        if (p.id) glDeleteProgram(p.id);
      }
      if (vbo_) glDeleteBuffers(1, &vbo_);
      if (vao_) glDeleteVertexArrays(1, &vao_);
    }
    ReleaseCurrent();
    egl_.DestroyContext(dpy_, ctx_);
  }
  // These names belonged to the destroyed context; in a new context the same numbers could be live
  // textures.
  dead_.clear();
  for (GLProgram& p : progs_) p = GLProgram{};
  vbo_ = vao_ = 0;
  // Clears the names and sizes also when the context could not be made current above.
  ReleaseVideoResources();
  if (surf_ != EGL_NO_SURFACE) egl_.DestroySurface(dpy_, surf_);
  // The headless display is shared, so terminating it would break the other headless objects.
  if (dpy_ != EGL_NO_DISPLAY && own_display_) egl_.Terminate(dpy_);
  ctx_ = EGL_NO_CONTEXT;
  surf_ = EGL_NO_SURFACE;
  dpy_ = EGL_NO_DISPLAY;
  yuv_ready_ = upscaler_ready_ = bicubic_ready_ = false;
}

// Makes the context current, building it first when there is none, when it was lost, or when a
// pbuffer no longer fits the window. Returns one of kAcquired, kSkip and kFailed.
int CRenderObjectGL::Acquire() {
  const bool owner = window_->IsOwnerThread();
  if (!window_->IsVisible()) return kSkip;
  bool remake = ctx_ == EGL_NO_CONTEXT || lost_;
  if (!remake && pbuffer_) {
    bd_ui::Rect r = window_->ClientRect();
    // A pbuffer keeps the size it was made with. The client size is clamped as in Create; without
    // that, an empty window would look resized on every draw.
    remake = !(pbuffer_size_ == RSize{std::max(r.width, 1), std::max(r.height, 1)});
  }
  // If the first round finds the context lost, the second rebuilds it and tries once more.
  for (int round = 0; round < 2; ++round) {
    if (remake) {
      if (!owner) {
        // The invalidation asks for a repaint, from which the owner thread can do the rebuilding.
        window_->Invalidate();
        return kSkip;
      }
      ReleaseAll();
      if (!Create()) return kFailed;
    }
    if (MakeCurrentForUse()) {
      // A context is current here, so the textures queued by ForgetTexture can be deleted.
      if (!dead_.empty()) {
        glDeleteTextures(GLsizei(dead_.size()), dead_.data());
        dead_.clear();
      }
      return kAcquired;
    }
    if (!IsLost(egl_.GetError())) return kFailed;
    lost_ = true;
    remake = true;
  }
  return kFailed;
}

// Asked from EGL on each call, so it follows a resized window. If the queries fail the size is
// 0x0, and DrawQuad then draws nothing.
RSize CRenderObjectGL::SurfaceSize() {
  EGLint w = 0, h = 0;
  egl_.QuerySurface(dpy_, surf_, EGL_WIDTH, &w);
  egl_.QuerySurface(dpy_, surf_, EGL_HEIGHT, &h);
  return RSize{w, h};
}

// Returns 0 when presented, 1 when the context or surface was lost, and 2 on any other error. The
// context must still be current.
int CRenderObjectGL::Present() {
  if (pbuffer_) {
    glFinish();
    if (opt_.headless_readback) ReadBackToHeadless();
  }
  if (!egl_.SwapBuffers(dpy_, surf_)) {
    if (IsLost(egl_.GetError())) {
      lost_ = true;
      return 1;
    }
    return 2;
  }
  return 0;
}

void CRenderObjectGL::ReadBackToHeadless() {
  // Does nothing for a window that is not a HeadlessWindow.
  auto* hw = dynamic_cast<bd_ui::HeadlessWindow*>(window_);
  if (!hw) return;
  RSize s = SurfaceSize();
  if (s.width <= 0 || s.height <= 0) return;
  std::vector<uint8_t> rgba(size_t(s.width) * s.height * 4), bgra(rgba.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, s.width, s.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  for (int32_t y = 0; y < s.height; ++y) {
    // GL returns the bottom row first: with a height of 480, output row 0 comes from row 479.
    const uint8_t* a = rgba.data() + size_t(s.height - 1 - y) * s.width * 4;
    uint8_t* b = bgra.data() + size_t(y) * s.width * 4;
    for (int32_t x = 0; x < s.width; ++x) {
      // Swaps red and blue for the BGRA output and makes it opaque.
      b[4 * x] = a[4 * x + 2];
      b[4 * x + 1] = a[4 * x + 1];
      b[4 * x + 2] = a[4 * x];
      b[4 * x + 3] = 255;
    }
  }
  hw->Blit(bgra.data(), s.width * 4, s.width, s.height, 0, 0);
}

// ---- textures ----

bool CRenderObjectGL::Prepare(const RenderFrame& f, bool* fresh) {
  int32_t ox = 0, oy = 0;
  RSize aligned;
  AlignCropForChroma(f.format, RRect{f.crop_x, f.crop_y, f.crop_width, f.crop_height}, &ox, &oy,
                     &aligned);
  if (aligned.width <= 0 || aligned.height <= 0) return false;
  const bool rgb = f.format == kRenderRgb24 || f.format == kRenderRgb32;
  cpu_path_ = rgb || !yuv_ready_;
  // YV12 shares the I420 textures because Upload swaps the chroma offsets, so a switch between the
  // two recreates nothing.
  const int32_t key = cpu_path_ ? kRenderRgb32 : (f.format == kRenderYV12 ? kRenderI420 : f.format);
  if (key != kRenderRgb32 && key != kRenderI420 && key != kRenderNv12 && key != kRenderYuy2 &&
      key != kRenderUyvy && key != kRenderI444) {
    return false;
  }
  // Compared by layout and aligned size, so a stream of equal frames keeps its textures.
  if (key != tex_key_ || !(aligned == stored_)) {
    glDeleteTextures(3, planes_);
    for (GLuint& p : planes_) p = 0;
    const int32_t w = aligned.width, h = aligned.height;
    switch (key) {
      case kRenderRgb32:
        planes_[0] = MakeTexture(GL_RGBA8, w, h, GL_LINEAR);
        break;
      case kRenderI420:
        planes_[0] = MakeTexture(GL_R8, w, h, GL_LINEAR);
        planes_[1] = MakeTexture(GL_R8, w / 2, h / 2, GL_LINEAR);
        planes_[2] = MakeTexture(GL_R8, w / 2, h / 2, GL_LINEAR);
        break;
      case kRenderI444:
        for (GLuint& p : planes_) p = MakeTexture(GL_R8, w, h, GL_LINEAR);
        break;
      case kRenderNv12:
        planes_[0] = MakeTexture(GL_R8, w, h, GL_LINEAR);
        planes_[1] = MakeTexture(GL_RG8, w / 2, h / 2, GL_LINEAR);
        break;
      default:  // packed 4:2:2: (Y, chroma) per pixel and the pixel pairs at half width
        planes_[0] = MakeTexture(GL_RG8, w, h, GL_LINEAR);
        // Rounded up, so an odd width still has a texel for its last pixel.
        planes_[1] = MakeTexture(GL_RGBA8, (w + 1) / 2, h, GL_LINEAR);
        break;
    }
    // Another layout may not use the upscaler at all, so its targets are freed. A mere change of
    // size is handled by the test below.
    if (key != tex_key_) {
      glDeleteTextures(3, up_tex_);
      glDeleteFramebuffers(3, up_fbo_);
      for (int i = 0; i < 3; ++i) up_tex_[i] = up_fbo_[i] = 0;
      up_size_ = RSize{};
    }
    tex_key_ = key;
    stored_ = aligned;
    *fresh = true;
  }
  if (key == kRenderI420 && upscaler_ready_ && !(up_size_ == stored_)) {
    glDeleteTextures(3, up_tex_);
    glDeleteFramebuffers(3, up_fbo_);
    // The first two steps run at the stored size and the third at twice that: 640x360 luma ends as
    // 1280x720.
    const RSize sizes[3] = {stored_, stored_, RSize{2 * stored_.width, 2 * stored_.height}};
    for (int i = 0; i < 3; ++i) {
      // The first two targets are read with texelFetch and need no filtering; the last is sampled
      // like an ordinary luma plane and scaled.
      up_tex_[i] =
          MakeTexture(GL_RGBA8, sizes[i].width, sizes[i].height, i == 2 ? GL_LINEAR : GL_NEAREST);
      glGenFramebuffers(1, &up_fbo_[i]);
      glBindFramebuffer(GL_FRAMEBUFFER, up_fbo_[i]);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, up_tex_[i], 0);
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return false;
      }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    up_size_ = stored_;
    luma_changed_ = true;
  }
  // The crop can change size while the aligned size stays equal. The textures are then kept but
  // filled anew.
  if (!(crop_ == RSize{f.crop_width, f.crop_height})) *fresh = true;
  crop_ = RSize{f.crop_width, f.crop_height};
  org_x_ = ox;
  org_y_ = oy;
  if (!PrepareIntermediate()) return false;
  // Also reports an allocation that failed in one of the steps above.
  return glGetError() == GL_NO_ERROR;
}

bool CRenderObjectGL::PrepareIntermediate() {
  // The test is bicubic_ready_, not the enabled switch, so turning the filter on or off does not
  // rebuild targets. The cursor needs the target because it is drawn in picture pixels and scaled
  // along with the picture.
  const bool wanted = opt_.mip_mode || (cursor_ && cursor_->image) || bicubic_ready_;
  if (!wanted) {
    ReleaseIntermediate();
    return true;
  }
  if (inter_fbo_ && inter_size_ == stored_) return true;
  ReleaseIntermediate();
  inter_tex_ = MakeTexture(GL_RGBA8, stored_.width, stored_.height, GL_LINEAR, opt_.mip_mode);
  glGenFramebuffers(1, &inter_fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, inter_fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, inter_tex_, 0);
  const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!ok) {
    ReleaseIntermediate();
    return false;
  }
  inter_size_ = stored_;
  return true;
}

// Uploads one rectangle: the whole crop when fresh, otherwise the one the change region returns.
// Returns true without uploading when nothing changed, and false when the rectangle or buffer is
// unusable or GL reports an error.
bool CRenderObjectGL::Upload(const RenderFrame& f, bool fresh) {
  std::vector<RRect> rects;
  RRect r{0, 0, f.crop_width, f.crop_height};
  if (!fresh) {
    if (!region_.Get(&rects, &r)) return true;  // nothing changed
  }
  RSize size{r.width, r.height};
  // sx, sy count in the source picture and tx, ty in the textures, where the crop starts at
  // org_x_, org_y_.
  int32_t sx = f.crop_x + r.x, sy = f.crop_y + r.y, tx = org_x_ + r.x, ty = org_y_ + r.y;
  AlignConvertRect(&size, &tx, &ty, &sx, &sy, f.format, f.format);
  // Clipped after the alignment, which may have moved or widened the rectangle past the picture or
  // the textures.
  size.width = std::min({size.width, f.width - sx, stored_.width - tx});
  size.height = std::min({size.height, f.height - sy, stored_.height - ty});
  if (size.width <= 0 || size.height <= 0 || sx < 0 || sy < 0 || tx < 0 || ty < 0) return false;
  // The default alignment of 4 would misread tightly packed rows whose byte width is not a
  // multiple of 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (cpu_path_) {
    // Holds just the changed rectangle, four bytes per pixel with no padding, so the row length
    // below is 0.
    staging_.resize(size_t(size.width) * size.height * 4);
    ConvertTarget t;
    t.plane[0] = staging_.data();
    t.pitch[0] = size.width * 4;
    t.size[0] = staging_.size();
    int32_t fail = 0;
    if (!ConvertToRGB32(f, sx, sy, size.width, size.height, t, &fail) || fail) return false;
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, planes_[0]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, tx, ty, size.width, size.height, GL_RGBA, GL_UNSIGNED_BYTE,
                    staging_.data());
    return glGetError() == GL_NO_ERROR;
  }
  // Direct upload from the picture: the owner checked that the buffer holds the whole picture.
  if (f.bottom_up || f.length < RenderFrameBytes(f.format, f.width, f.height)) return false;
  // 64-bit, so the plane offsets below don't overflow for large pictures.
  const int64_t w = f.width, h = f.height;
  auto sub = [&](GLuint tex, int32_t row_texels, const uint8_t* p, int32_t x, int32_t y, int32_t cw,
                 int32_t ch, GLenum format) {
    glBindTexture(GL_TEXTURE_2D, tex);
    // The row length is that of the source plane, which lets GL step through the full picture
    // while copying a narrower rectangle.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_texels);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, cw, ch, format, GL_UNSIGNED_BYTE, p);
  };
  const uint8_t* d = f.data;
  switch (f.format) {
    case kRenderI420:
    case kRenderYV12: {
      // For 640x480 the chroma planes start at 307200 and 384000. YV12 stores V first, and the
      // swap keeps U in planes_[1].
      int64_t u = w * h, v = w * h * 5 / 4;
      if (f.format == kRenderYV12) std::swap(u, v);
      sub(planes_[0], f.width, d + sy * w + sx, tx, ty, size.width, size.height, GL_RED);
      // Chroma offset at half resolution: with a width of 640, sx = 100 and sy = 50 give 25 * 320
      // + 50 = 8050.
      int64_t c = (sy / 2) * (w / 2) + sx / 2;
      sub(planes_[1], f.width / 2, d + u + c, tx / 2, ty / 2, size.width / 2, size.height / 2,
          GL_RED);
      sub(planes_[2], f.width / 2, d + v + c, tx / 2, ty / 2, size.width / 2, size.height / 2,
          GL_RED);
      luma_changed_ = true;
      break;
    }
    case kRenderI444:
      for (int i = 0; i < 3; ++i) {
        sub(planes_[i], f.width, d + i * w * h + sy * w + sx, tx, ty, size.width, size.height,
            GL_RED);
      }
      break;
    case kRenderNv12:
      sub(planes_[0], f.width, d + sy * w + sx, tx, ty, size.width, size.height, GL_RED);
      // A chroma row holds w / 2 pairs of two bytes, so an even sx is also the byte offset of its
      // pair.
      sub(planes_[1], f.width / 2, d + w * h + (sy / 2) * w + sx, tx / 2, ty / 2, size.width / 2,
          size.height / 2, GL_RG);
      break;
    case kRenderYuy2:
    case kRenderUyvy: {
      // The same bytes are uploaded twice: as two-byte pixels for full-width luma and as four-byte
      // pairs that carry both chroma samples.
      const uint8_t* p = d + sy * 2 * w + 2 * sx;
      sub(planes_[0], f.width, p, tx, ty, size.width, size.height, GL_RG);
      sub(planes_[1], f.width / 2, p, tx / 2, ty, size.width / 2, size.height, GL_RGBA);
      break;
    }
    default:
      return false;
  }
  // Back to the default, since the row length is context state that later uploads would inherit.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  return glGetError() == GL_NO_ERROR;
}

// ---- drawing ----

void CRenderObjectGL::DrawQuad(const RRect& dst, const float tex[4][2], const RSize& s, bool fbo) {
  if (s.width <= 0 || s.height <= 0) return;
  // Pixels to clip space: on a target 200 wide, x = 50 with width 100 spans -0.5 to 0.5. Row 0
  // maps to y = +1, the top of the window.
  const float x0 = 2.0f * dst.x / s.width - 1, x1 = 2.0f * (dst.x + dst.width) / s.width - 1;
  float y0 = 1 - 2.0f * dst.y / s.height, y1 = 1 - 2.0f * (dst.y + dst.height) / s.height;
  if (fbo) {
    y0 = -y0;
    y1 = -y1;
  }
  // Triangle strip order: the top pair of corners from left to right, then the bottom pair.
  const float v[16] = {x0, y0, tex[0][0], tex[0][1], x1, y0, tex[1][0], tex[1][1],
                       x0, y1, tex[2][0], tex[2][1], x1, y1, tex[3][0], tex[3][1]};
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof v, v);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Chains the three programs: the luma plane gives the differences, both give the centres, and the
// last step builds the doubled luma from the centres target alone. It leaves framebuffer 0 bound
// and its own viewport set, so DrawPicture has to restore its target afterwards.
void CRenderObjectGL::RunUpscaler() {
  const GLProgramId steps[3] = {kProgUpscale1, kProgUpscale2, kProgUpscale3};
  for (int i = 0; i < 3; ++i) {
    const RSize s = i == 2 ? RSize{2 * up_size_.width, 2 * up_size_.height} : up_size_;
    glBindFramebuffer(GL_FRAMEBUFFER, up_fbo_[i]);
    glViewport(0, 0, s.width, s.height);
    glUseProgram(progs_[steps[i]].id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, i == 2 ? up_tex_[1] : planes_[0]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, i == 1 ? up_tex_[0] : 0);
    // Clip space covers the whole target.
    const float v[16] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof v, v);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  ++upscaler_runs_;
  luma_changed_ = false;
}

// Uploads the image on first use and afterwards returns the cached texture, so a changed image
// shows only once its cache has been forgotten. Needs a current context.
GLuint CRenderObjectGL::ImageTexture(std::unique_ptr<BackendResource>& cache,
                                     const bd_ui::Image& image) {
  if (!cache) {
    auto t = std::make_unique<GLLayerTexture>();
    t->texture = MakeTexture(GL_RGBA8, image.width(), image.height(), GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // GL counts the row length in texels, hence the stride divided by 4.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, image.stride() / 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width(), image.height(), GL_RGBA,
                    GL_UNSIGNED_BYTE, image.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    cache = std::move(t);
  }
  return static_cast<GLLayerTexture*>(cache.get())->texture;
}

void CRenderObjectGL::DrawLayers() {
  if (layers_.empty()) return;
  glEnable(GL_BLEND);
  // Premultiplied blending: the source colour already contains its alpha.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glUseProgram(progs_[kProgLayer].id);
  for (auto& [key, entry] : layers_) {
    const RenderLayer& l = entry.layer;
    if ((l.anchors & kLayerHidden) || !l.image || l.image->empty()) continue;
    const GLuint texture = ImageTexture(entry.cache, *l.image);
    RRect d = AnchorLayerRect(viewport_, l);
    float u0 = 0, u1 = 1, v0 = 0, v1 = 1;
    // A negative width means mirrored, with x at the last column: x = 99 and width -100 become x =
    // 0 and width 100 with u swapped.
    if (d.width < 0) {
      d.x += d.width + 1;
      d.width = -d.width;
      std::swap(u0, u1);
    }
    if (d.height < 0) {
      d.y += d.height + 1;
      d.height = -d.height;
      std::swap(v0, v1);
    }
    const float tex[4][2] = {{u0, v0}, {u1, v0}, {u0, v1}, {u1, v1}};
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Only the low byte of the opacity counts; 255 draws the layer at full strength.
    glUniform1f(progs_[kProgLayer].alpha, (l.opacity & 0xFF) / 255.0f);
    DrawQuad(d, tex, SurfaceSize(), false);
  }
  glDisable(GL_BLEND);
}

void CRenderObjectGL::TransformedQuad(const RRect& src, const RRect& dst, int32_t rotation,
                                      bool horizontal, bool vertical, const RSize& texture,
                                      const RSize& target, bool fbo) {
  // Rotation and mirroring happen in the texture coordinates alone: each corner of dst is mapped
  // back into src, and the quad itself stays upright.
  const Affine a = DestinationToSource(src, dst, rotation & 3, horizontal, vertical);
  float tex[4][2];
  const float cx[4] = {float(dst.x), float(dst.x + dst.width), float(dst.x),
                       float(dst.x + dst.width)};
  const float cy[4] = {float(dst.y), float(dst.y), float(dst.y + dst.height),
                       float(dst.y + dst.height)};
  for (int i = 0; i < 4; ++i) {
    tex[i][0] = (cx[i] * a.m11 + cy[i] * a.m21 + a.dx) / texture.width;
    tex[i][1] = (cx[i] * a.m12 + cy[i] * a.m22 + a.dy) / texture.height;
  }
  DrawQuad(dst, tex, target, fbo);
}

void CRenderObjectGL::DrawPicture(const RRect& src, const RRect& dst, int32_t rotation,
                                  bool horizontal, bool vertical, const RSize& target, GLuint fbo) {
  GLProgramId prog = kProgRgb;
  GLuint luma = planes_[0];
  if (!cpu_path_) {
    switch (tex_key_) {
      case kRenderNv12:
        prog = kProgNv12;
        break;
      case kRenderYuy2:
        prog = frame_.format == kRenderUyvy ? kProgUyvy : kProgYuy2;
        break;
      case kRenderUyvy:
        prog = kProgUyvy;
        break;
      default:
        prog = kProgPlanar;
        break;
    }
    const int64_t area = int64_t(stored_.width) * stored_.height;
    // Runs only for I420 pictures that are being enlarged and stay within the area limit: 640x480
    // shown at 1280x960 qualifies, 1280x720 is too large.
    if (tex_key_ == kRenderI420 && upscaler_ready_ && up_tex_[2] && monitor_.IsAllowed() &&
        frame_.upscale && area < int64_t(dst.width) * dst.height && area <= kUpscaleMaxArea) {
      monitor_.SelectShader(1);
      // Doubled luma from an earlier draw is reused while the plane is unchanged.
      if (luma_changed_) RunUpscaler();
      // RunUpscaler changed the framebuffer and viewport; without these two calls the picture
      // would miss its target.
      glBindFramebuffer(GL_FRAMEBUFFER, fbo);
      glViewport(0, 0, target.width, target.height);
      // Texture coordinates are normalized, so the doubled plane takes the same ones as the
      // original.
      luma = up_tex_[2];
    }
  }
  glUseProgram(progs_[prog].id);
  SetYuvColour(progs_[prog], frame_.colour);
  // Layouts with fewer planes leave name 0 on the spare units, which their programs don't sample.
  const GLuint units[3] = {luma, planes_[1], planes_[2]};
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, units[i]);
  }
  TransformedQuad(src, dst, rotation, horizontal, vertical, stored_, target, fbo != 0);
}

void CRenderObjectGL::DrawCursor(const RSize& cursor_space) {
  if (!cursor_ || !cursor_->image) return;
  // The position is given in cursor_space units and scaled to the crop, so the cursor covers the
  // same part of the picture at any stored size.
  const RRect c = ScaleRectToSpace(cursor_space, crop_, cursor_->position);
  if (c.width <= 0 || c.height <= 0) return;
  const GLuint texture = ImageTexture(cursor_->cache, *cursor_->image);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glUseProgram(progs_[kProgLayer].id);
  glUniform1f(progs_[kProgLayer].alpha, 1.0f);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  const float tex[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // The target holds the aligned picture, so the crop's origin is added.
  DrawQuad(RRect{org_x_ + c.x, org_y_ + c.y, c.width, c.height}, tex, inter_size_, true);
  glDisable(GL_BLEND);
}

void CRenderObjectGL::DrawIntermediate(const RRect& src, const RRect& dst, const RSize& target) {
  // The reduction in each of the picture's axes; quarter turns exchange the window's axes.
  const bool quarter = (frame_.rotation & 1) != 0;
  const float dw = float(quarter ? dst.height : dst.width);
  const float dh = float(quarter ? dst.width : dst.height);
  // The smaller of the two ratios, so bicubic needs a reduction in both axes. 1920x1080 into
  // 960x540 gives 2 and uses it; into 480x270 gives 4, which is outside the limit and uses the
  // plain copy.
  const float factor =
      std::min(float(inter_size_.width) / std::abs(dw), float(inter_size_.height) / std::abs(dh));
  GLProgramId prog = kProgCopy;
  if (bicubic_ready_ && bicubic_enabled_ && monitor_.IsAllowed() && factor > 1.0f &&
      factor < 4.0f) {
    prog = kProgBicubic;
    ++bicubic_draws_;
  }
  monitor_.SelectShader(prog == kProgBicubic ? 1 : 0);
  glUseProgram(progs_[prog].id);
  if (prog == kProgBicubic) {
    // The crop's size, not the target's, because src covers the crop alone and its ratio to dst is
    // the real reduction.
    glUniform4f(progs_[prog].param, float(crop_.width), float(crop_.height), std::abs(dw),
                std::abs(dh));
  }
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, inter_tex_);
  TransformedQuad(src, dst, frame_.rotation, flip_horizontal_, flip_vertical_, inter_size_, target,
                  false);
}

// Without a picture, clears the viewport and draws the layers. With one, fills the intermediate
// target if present, places the picture, clears only when it leaves part of the viewport bare, and
// puts the layers on top. Returns false on a GL error.
bool CRenderObjectGL::DrawScene(bool picture, const RSize* cursor_space) {
  const RSize s = SurfaceSize();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, s.width, s.height);
  glDisable(GL_BLEND);
  auto clear = [&] {
    glEnable(GL_SCISSOR_TEST);
    // Scissor boxes count from the bottom: a surface 600 high with a viewport 500 high at y = 0
    // gives 100.
    glScissor(viewport_.x, s.height - (viewport_.y + viewport_.height), viewport_.width,
              viewport_.height);
    // The background colour keeps red in its lowest byte, then green, then blue.
    glClearColor((background_ & 0xFF) / 255.0f, ((background_ >> 8) & 0xFF) / 255.0f,
                 ((background_ >> 16) & 0xFF) / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  };
  if (!picture) {
    clear();
    DrawLayers();
    return glGetError() == GL_NO_ERROR;
  }
  if (inter_fbo_) {
    // The whole stored picture at its own size, then the cursor over it.
    glBindFramebuffer(GL_FRAMEBUFFER, inter_fbo_);
    glViewport(0, 0, inter_size_.width, inter_size_.height);
    const RRect all{0, 0, inter_size_.width, inter_size_.height};
    // Drawn unrotated and unflipped here; DrawIntermediate applies both, which turns the cursor
    // along with the picture.
    DrawPicture(all, all, 0, false, false, inter_size_, inter_fbo_);
    if (cursor_space) DrawCursor(*cursor_space);
    if (opt_.mip_mode) {
      // The smaller levels still hold the previous picture until they are rebuilt, and a reduced
      // draw samples them.
      glBindTexture(GL_TEXTURE_2D, inter_tex_);
      glGenerateMipmap(GL_TEXTURE_2D);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, s.width, s.height);
  }
  RRect src, dst;
  ComputeRotatedPlacement(RRect{org_x_, org_y_, crop_.width, crop_.height}, frame_.rotation,
                          viewport_, &src, &dst);
  // 64-bit sums keep the right and bottom edges from overflowing.
  if (dst.x > viewport_.x || dst.y > viewport_.y ||
      int64_t(dst.x) + dst.width < int64_t(viewport_.x) + viewport_.width ||
      int64_t(dst.y) + dst.height < int64_t(viewport_.y) + viewport_.height) {
    clear();
  }
  if (dst.width > 0 && dst.height > 0) {
    if (inter_fbo_) {
      DrawIntermediate(src, dst, s);
    } else {
      DrawPicture(src, dst, frame_.rotation, flip_horizontal_, flip_vertical_, s, 0);
    }
  }
  DrawLayers();
  return glGetError() == GL_NO_ERROR;
}

// Runs one draw, with a second attempt when presenting finds the context lost. Returns 1 for a
// shown or skipped frame and 0 for a failure.
int32_t CRenderObjectGL::Loop(bool picture, const RSize* cursor_space) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    monitor_.BeginFrame();
    const int a = Acquire();
    if (a == kSkip) return 1;
    if (a == kFailed) return 0;
    bool ok = true;
    if (picture) {
      bool fresh = false;
      ok = Prepare(frame_, &fresh) && Upload(frame_, fresh);
      // Reset only after a successful upload, so changes from a failed one stay pending. A second
      // attempt doesn't need the region, since new textures force a full upload.
      if (ok) region_.Reset();
    }
    ok = ok && DrawScene(picture, cursor_space);
    if (!ok) {
      // The context is released on this path as on the others, because a context left current on
      // one thread can't be bound by another.
      ReleaseCurrent();
      return 0;
    }
    const int p = Present();
    ReleaseCurrent();
    if (p == 0) {
      monitor_.EndFrame();
      return 1;
    }
    if (p == 2) return 0;
    // Lost: only the window's thread makes a new context; once per frame.
    if (!window_->IsOwnerThread()) {
      window_->Invalidate();
      return 1;
    }
  }
  // The context was lost in both attempts.
  return 0;
}

int32_t CRenderObjectGL::DrawFrame(const RenderFrame& f, const RRect* changed, int32_t count,
                                   const RSize* cursor_space) {
  frame_ = f;
  // Changes are recorded before the viewport test, so those that arrive while the viewport is
  // empty still reach a later upload.
  region_.SetBounds(RRect{0, 0, f.crop_width, f.crop_height});
  region_.Add(changed, count);
  if (viewport_.width <= 0 || viewport_.height <= 0) return 1;
  if (cursor_space) {
    // Kept as a member, and the pointer moved to it, so Loop does not depend on the caller's
    // object.
    cursor_space_ = *cursor_space;
    cursor_space = &cursor_space_;
  }
  return Loop(true, cursor_space);
}

// Clears the viewport and draws the layers; the picture itself comes back with the next DrawFrame.
int32_t CRenderObjectGL::Redraw() {
  if (viewport_.width <= 0 || viewport_.height <= 0) return 1;
  return Loop(false, nullptr);
}

// Returns RGBA bytes, the picture's first row first, because framebuffer targets are drawn
// unflipped. Fails while there is no context or intermediate target.
bool CRenderObjectGL::ReadIntermediate(std::vector<uint8_t>* out, int32_t* w, int32_t* h) {
  if (ctx_ == EGL_NO_CONTEXT || !inter_fbo_ || !MakeCurrentForUse()) return false;
  *w = inter_size_.width;
  *h = inter_size_.height;
  out->resize(size_t(*w) * *h * 4);
  glBindFramebuffer(GL_FRAMEBUFFER, inter_fbo_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, *w, *h, GL_RGBA, GL_UNSIGNED_BYTE, out->data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  ReleaseCurrent();
  return true;
}

// Returns one byte per pixel at twice the stored size. The third upscaler step writes luma into
// red, green and blue alike, so the red byte is enough.
bool CRenderObjectGL::ReadLuma(std::vector<uint8_t>* out, int32_t* w, int32_t* h) {
  if (ctx_ == EGL_NO_CONTEXT || !up_fbo_[2] || !MakeCurrentForUse()) return false;
  *w = 2 * up_size_.width;
  *h = 2 * up_size_.height;
  std::vector<uint8_t> rgba(size_t(*w) * *h * 4);
  glBindFramebuffer(GL_FRAMEBUFFER, up_fbo_[2]);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, *w, *h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  ReleaseCurrent();
  out->resize(size_t(*w) * *h);
  for (size_t i = 0; i < out->size(); ++i) (*out)[i] = rgba[4 * i];
  return true;
}

// Returns null without a window, without an X display for a visible one, or when memory runs out.
// No context is made here; the first draw creates it, so GL failures show up there.
CRenderObject* CreateGLRenderObject(bd_ui::Window* window, CCscHelper* csc,
                                    const GLObjectOptions& options) {
  if (!window) return nullptr;
  if (!window->IsHeadless() && !window->NativeDisplay()) return nullptr;
  return new (std::nothrow) CRenderObjectGL(window, csc, options);
}

bool GetGLObjectStats(CRenderObject* object, GLObjectStats* out) {
  // The cast yields null for a null object or another kind of renderer, and both are reported as
  // false.
  auto* gl = dynamic_cast<CRenderObjectGL*>(object);
  if (!gl || !out) return false;
  *out = gl->Stats();
  return true;
}

bool ReadUpscaledLuma(CRenderObject* object, std::vector<uint8_t>* out, int32_t* w, int32_t* h) {
  auto* gl = dynamic_cast<CRenderObjectGL*>(object);
  return gl && out && w && h && gl->ReadLuma(out, w, h);
}

bool ReadIntermediateTarget(CRenderObject* object, std::vector<uint8_t>* out, int32_t* w,
                            int32_t* h) {
  auto* gl = dynamic_cast<CRenderObjectGL*>(object);
  return gl && out && w && h && gl->ReadIntermediate(out, w, h);
}

}  // namespace Morvia
