#pragma once
// The GL render object: EGL on the window (Mesa's surfaceless platform with a pbuffer for
// headless windows), OpenGL ES 3.0, swap interval 0.

#include "engine/render/render_object.h"

namespace Morvia {

struct GLObjectOptions {
  bool mip_mode = false;
  bool bicubic = false;
  bool upscaler = true;
};

// An initialised GL render object, or null when EGL or GLES cannot be had for the window.
CRenderObject* CreateGLRenderObject(bd_ui::Window* window, CCscHelper* csc,
                                    const GLObjectOptions& options);

}  // namespace Morvia
