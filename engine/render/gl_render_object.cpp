#include "engine/render/gl_render_object.h"

namespace Morvia {

CRenderObject* CreateGLRenderObject(bd_ui::Window*, CCscHelper*, const GLObjectOptions&) {
  return nullptr;
}

}  // namespace Morvia
