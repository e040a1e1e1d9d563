#pragma once
// Which back end a new render object uses. The render settings file
// $XDG_CONFIG_HOME/vexo/morvia.ini (section "render") is read on every call: "method" equal to
// "gdi" in any letter case selects software; "d3dapi" (9 or 11, both meaning the GL object)
// is read and has no further effect. The remote-session and adapter rules are predicates that
// answer false unless a test installs others.

#include <cstdint>
#include <string>

#include "engine/render/gl_render_object.h"
#include "engine/render/render_object.h"

namespace Morvia {

struct RenderSettings {
  bool software = false;  // "method" is "gdi"
  int32_t api = 9;        // "d3dapi", 9 when missing or not a number
};

std::string RenderSettingsPath();
RenderSettings ReadRenderSettings();

// The GL object options of the two owners: the video renderer (no mipmapped target, no bicubic
// resampler, upscaler allowed) and the AS view (mipmapped target, bicubic resampler, no
// upscaler).
GLObjectOptions VideoRendererGLOptions();
GLObjectOptions ASViewGLOptions();

// The GL render object for the window, or null when the owner must draw in software.
CRenderObject* CreateGLRenderObjectFor(bd_ui::Window* window, CCscHelper* csc,
                                       const GLObjectOptions& options);
CRenderObject* CreateSoftwareRenderObject(bd_ui::Window* window, CCscHelper* csc);

// Test seams: the platform predicates and the GL object maker (null restores the defaults).
using RenderPredicate = bool (*)();
using GLObjectMaker = CRenderObject* (*)(bd_ui::Window* window, CCscHelper* csc,
                                         const GLObjectOptions& options);
void SetRenderPredicates(RenderPredicate remote_session, RenderPredicate preferred_adapter);
void SetGLObjectMaker(GLObjectMaker maker);

}  // namespace Morvia
