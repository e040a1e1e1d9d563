#pragma once
// The GLSL ES 3.00 programs of the GL render object: YUV to RGB in each picture's range and
// matrix (BT.601 or BT.709) for the planar, NV12 and packed 4:2:2 layouts, the RGB copies, the layer blend, the three steps of
// the 2x luma upscaler (directional cubic interpolation over 8-bit targets) and the bicubic
// (Catmull-Rom) resampler for reductions of the intermediate target.

#include <GLES3/gl3.h>

#include <cstdint>

#include "engine/core/engine_interfaces.h"

namespace Morvia {

enum GLProgramId {
  kProgRgb = 0,  // BGRX texture, opaque
  kProgCopy,     // RGBX texture (the intermediate target), opaque
  kProgLayer,    // premultiplied BGRA texture times the draw's alpha
  kProgPlanar,
  kProgNv12,
  kProgYuy2,
  kProgUyvy,
  kProgUpscale1,
  kProgUpscale2,
  kProgUpscale3,
  kProgBicubic,  // u_param: source width, height; destination width, height (source axes)
  kProgCount,
};

struct GLProgram {
  GLuint id = 0;
  GLint alpha = -1;       // u_alpha
  GLint param = -1;       // u_param
  GLint yuv_offset = -1;  // u_yuv_offset and u_yuv_matrix: the YUV programs' colour
  GLint yuv_matrix = -1;
};

// Compiles one program (0 on failure); every program samples units 0, 1 and 2 as t0, t1, t2.
GLProgram CompileProgram(GLProgramId which);
// Sets a YUV program, in use, to read samples of the range and matrix in colour (kColour bits).
void SetYuvColour(const GLProgram& program, uint32_t colour);

}  // namespace Morvia
