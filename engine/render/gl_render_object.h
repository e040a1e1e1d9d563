#pragma once
// The GL render object: EGL on the window (Mesa's surfaceless platform with a pbuffer for
// headless windows, whose pixels are read back into the headless window), OpenGL ES 3.0, swap
// interval 0. Pictures go into textures in their own layout (R8 planes, RG8 for NV12, RG8 plus
// half-width RGBA8 for YUY2 and UYVY) and the shaders convert with the picture's range and
// matrix; RGB pictures, and every picture when the YUV shaders cannot be built, are converted on
// the CPU into one RGBA texture. Small I420 pictures shown larger may go through the 2x luma
// upscaler while the shader cost monitor allows it. In mip mode, with a cursor, or with the
// bicubic resampler, the picture is first drawn at its stored size into an intermediate RGBA
// target (the cursor blended over it, mipmaps made in mip mode), which is then scaled into the
// window: bicubic for reductions between 1 and 4 when enabled and allowed, else linear.
//
// Threads: called under the owner's lock from any thread; the caller makes the context current
// for the call and releases it before returning. Only the window's owner thread creates or
// recreates the context and surface (after a loss: EGL_CONTEXT_LOST, EGL_BAD_SURFACE,
// EGL_BAD_NATIVE_WINDOW); other threads invalidate the window and skip the frame. A frame is
// tried at most twice. An unmapped or covered window skips the frame and answers 1.

#include <cstdint>
#include <vector>

#include "engine/render/egl_api.h"
#include "engine/render/render_object.h"

namespace Morvia {

struct GLObjectOptions {
  bool mip_mode = false;
  bool bicubic = false;
  bool upscaler = true;
  // Tests: another EGL table; without the YUV shaders (CPU conversion into one texture).
  const EglApi* egl = nullptr;
  bool yuv_shaders = true;
  // Headless windows get the drawn pixels back (benchmarks turn it off).
  bool headless_readback = true;
};

// An initialised GL render object, or null when EGL cannot be had for the window. The context
// itself is made at the first draw on the window's thread.
CRenderObject* CreateGLRenderObject(bd_ui::Window* window, CCscHelper* csc,
                                    const GLObjectOptions& options);

// For tests and diagnostics.
struct GLObjectStats {
  int32_t creations = 0;      // contexts made
  int32_t upscaler_runs = 0;  // times the three upscaler steps ran
  bool has_context = false;
  bool cpu_path = false;      // the last picture was converted on the CPU
  bool intermediate = false;  // an intermediate target exists
  int32_t bicubic_draws = 0;  // frames drawn into the window with the bicubic resampler
};
bool GetGLObjectStats(CRenderObject* object, GLObjectStats* out);
// The last upscaled luma (2w x 2h, rows top first), read on the calling thread.
bool ReadUpscaledLuma(CRenderObject* object, std::vector<uint8_t>* out, int32_t* width,
                      int32_t* height);
// The intermediate target (RGBA, the picture's first row first), read on the calling thread.
bool ReadIntermediateTarget(CRenderObject* object, std::vector<uint8_t>* out, int32_t* width,
                            int32_t* height);

}  // namespace Morvia
