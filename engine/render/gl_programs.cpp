/*
 * Joins one vertex shader and a shared fragment prologue with a body chosen by program id, then
 * compiles and links the result. CompileProgram takes the body from Body, ties the samplers to
 * their texture units and returns the uniform locations; a failed step deletes what was made and
 * leaves the id at 0. SetYuvColour later loads the offset and matrix that yuv() in the prologue
 * applies. Both need a current GL context.
 */
#include "engine/render/gl_programs.h"

#include <string>

namespace Morvia {
namespace {

// Positions arrive in clip space already, so there is no transform here. The #version line has to
// be the very first of the source, hence no newline after the opening parenthesis.
const char* kVertex = R"(#version 300 es
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_tex;
out vec2 v_tex;
void main() {
  gl_Position = vec4(a_pos, 0.0, 1.0);
  v_tex = a_tex;
}
)";

// Uniforms that a body leaves unused are dropped by the linker and report location -1, which the
// callers test or GL ignores.
const char* kHeader = R"(#version 300 es
precision highp float;
precision highp int;
in vec2 v_tex;
out vec4 o_color;
uniform sampler2D t0;
uniform sampler2D t1;
uniform sampler2D t2;
uniform float u_alpha;
uniform vec4 u_param;
// The picture's range and matrix (SetYuvColour).
uniform vec3 u_yuv_offset;
uniform mat3 u_yuv_matrix;
vec4 yuv(float y, float u, float v) {
  return vec4(u_yuv_matrix * (vec3(y, u, v) - u_yuv_offset), 1.0);
}
)";

// The upscaler samples texels directly, clamped at the edges.
const char* kFetch = R"(
ivec2 clampT(sampler2D s, ivec2 p) { return clamp(p, ivec2(0), textureSize(s, 0) - 1); }
vec4 at(sampler2D s, int x, int y) { return texelFetch(s, clampT(s, ivec2(x, y)), 0); }
)";

const char* Body(GLProgramId which) {
  switch (which) {
    // The texture holds B, G, R, X bytes uploaded as RGBA, so the swizzle puts red and blue back
    // in place.
    case kProgRgb:
      return "void main() { o_color = vec4(texture(t0, v_tex).bgr, 1.0); }";
    case kProgCopy:
      return "void main() { o_color = vec4(texture(t0, v_tex).rgb, 1.0); }";
    // Alpha scales the colour channels too, because the texture is premultiplied and the blend
    // factor for the source is GL_ONE.
    case kProgLayer:
      return "void main() { o_color = texture(t0, v_tex).bgra * u_alpha; }";
    case kProgPlanar:
      return "void main() { o_color = yuv(texture(t0, v_tex).r, texture(t1, v_tex).r, "
             "texture(t2, v_tex).r); }";
    case kProgNv12:
      return "void main() { vec2 c = texture(t1, v_tex).rg; "
             "o_color = yuv(texture(t0, v_tex).r, c.x, c.y); }";
    case kProgYuy2:  // t0 RG8 (Y, chroma), t1 RGBA8 pixel pairs (Y0 U Y1 V)
      return "void main() { vec4 c = texture(t1, v_tex); "
             "o_color = yuv(texture(t0, v_tex).r, c.g, c.a); }";
    case kProgUyvy:  // t0 RG8 (chroma, Y), t1 RGBA8 pixel pairs (U Y0 V Y1)
      return "void main() { vec4 c = texture(t1, v_tex); "
             "o_color = yuv(texture(t0, v_tex).g, c.r, c.b); }";
    // Absolute luma differences around each 2x2 block: r and b along the two diagonals, g
    // vertical, a horizontal.
    case kProgUpscale1:
      return R"(
float Y(int x, int y) { return at(t0, x, y).r; }
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  int x = p.x, y = p.y;
  o_color = vec4(abs(Y(x + 1, y) - Y(x, y + 1)), abs(Y(x, y) - Y(x, y + 1)),
                 abs(Y(x, y) - Y(x + 1, y + 1)), abs(Y(x, y) - Y(x + 1, y)));
})";
    // Sums the diagonal differences over 3x3 texels and interpolates the block's centre along the
    // diagonal that varies less, with weights -1, 9, 9, -1 over 16. Flat areas give 0 and 0 and
    // take the plain average. Original luma, centre and the two axis differences go on to the
    // third step.
    case kProgUpscale2:
      return R"(
float Y(int x, int y) { return at(t0, x, y).r; }
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  int x = p.x, y = p.y;
  float g1 = 0.0, g2 = 0.0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      vec4 d = at(t1, x + dx, y + dy);
      g1 += d.r;
      g2 += d.b;
    }
  }
  float c;
  if (g1 > 1.15 * g2) {
    c = (9.0 * (Y(x, y) + Y(x + 1, y + 1)) - Y(x - 1, y - 1) - Y(x + 2, y + 2)) / 16.0;
  } else if (g2 > 1.15 * g1) {
    c = (9.0 * (Y(x + 1, y) + Y(x, y + 1)) - Y(x + 2, y - 1) - Y(x - 1, y + 2)) / 16.0;
  } else {
    c = (Y(x, y) + Y(x + 1, y) + Y(x, y + 1) + Y(x + 1, y + 1)) * 0.25;
  }
  vec4 d = at(t1, x, y);
  o_color = vec4(Y(x, y), c, d.g, d.a);
})";
    // Even/even pixels copy the original and odd/odd ones the centre; the rest average along the
    // calmer axis. Five differences are compared with eight, so the 1.15 margin becomes 1.15 * 5/8
    // = 0.71875 one way and 1.15 * 8/5 = 1.84 the other. Pixel (5, 2) has i = 2, j = 1 and lies
    // between Y(2, 1) and Y(3, 1).
    case kProgUpscale3:
      return R"(
float Y(int i, int j) { return at(t0, i, j).r; }
float C(int i, int j) { return at(t0, i, j).g; }
float V(int i, int j) { return at(t0, i, j).b; }
float H(int i, int j) { return at(t0, i, j).a; }
void main() {
  ivec2 q = ivec2(gl_FragCoord.xy);
  int i = q.x / 2, j = q.y / 2;
  int px = q.x - 2 * i, py = q.y - 2 * j;
  float v;
  if (px == 0 && py == 0) {
    v = Y(i, j);
  } else if (px == 1 && py == 1) {
    v = C(i, j);
  } else if (px == 1) {
    float gh = H(i, j - 1) + H(i - 1, j) + H(i, j) + H(i + 1, j) + H(i, j + 1);
    float gv = 0.0;
    for (int k = -1; k <= 2; ++k) gv += V(i + k, j - 1) + V(i + k, j);
    float a = (C(i, j - 1) + C(i, j)) * 0.5, b = (Y(i, j) + Y(i + 1, j)) * 0.5;
    v = gh > 0.71875 * gv ? a : (gv > 1.84 * gh ? b : (a + b) * 0.5);
  } else {
    float gh = 0.0;
    for (int k = -1; k <= 2; ++k) gh += H(i - 1, j + k) + H(i, j + k);
    float gv = V(i, j - 1) + V(i - 1, j) + V(i, j) + V(i + 1, j) + V(i, j + 1);
    float a = (Y(i, j) + Y(i, j + 1)) * 0.5, b = (C(i - 1, j) + C(i, j)) * 0.5;
    v = gh > 1.84 * gv ? a : (gv > 0.71875 * gh ? b : (a + b) * 0.5);
  }
  o_color = vec4(v, v, v, 1.0);
})";
    case kProgBicubic:
      // Taps are the source pixels whose centres lie within 1.5 m of the position (m: the
      // reduction, at least 1), weighted by Catmull-Rom at distance / 0.75 m; the edge pixels
      // extend outwards. Reductions stay below 4, so at most 13 taps per axis.
      return R"(
float cr(float d) {
  d = abs(d);
  if (d < 1.0) return (1.5 * d - 2.5) * d * d + 1.0;
  if (d < 2.0) return ((-0.5 * d + 2.5) * d - 4.0) * d + 2.0;
  return 0.0;
}
void main() {
  ivec2 size = textureSize(t0, 0);
  vec2 m = max(abs(u_param.xy) / abs(u_param.zw), vec2(1.0));
  vec2 p = v_tex * vec2(size);
  vec2 r = 1.5 * m;
  ivec2 lo = ivec2(ceil(p - r - 0.5));
  ivec2 hi = min(ivec2(floor(p + r - 0.5)), lo + 15);
  vec3 sum = vec3(0.0);
  float total = 0.0;
  for (int j = lo.y; j <= hi.y; ++j) {
    float wy = cr((float(j) + 0.5 - p.y) / (0.75 * m.y));
    for (int i = lo.x; i <= hi.x; ++i) {
      float w = wy * cr((float(i) + 0.5 - p.x) / (0.75 * m.x));
      sum += w * texelFetch(t0, clamp(ivec2(i, j), ivec2(0), size - 1), 0).rgb;
      total += w;
    }
  }
  o_color = vec4(clamp(sum / total, 0.0, 1.0), 1.0);
})";
    default:
      return nullptr;
  }
}

// Returns 0 when compilation fails, with the shader object already deleted.
GLuint Compile(GLenum type, const std::string& src) {
  GLuint s = glCreateShader(type);
  const char* p = src.c_str();
  glShaderSource(s, 1, &p, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

}  // namespace

GLProgram CompileProgram(GLProgramId which) {
  GLProgram result;
  const char* body = Body(which);
  if (!body) return result;
  GLuint vs = Compile(GL_VERTEX_SHADER, kVertex);
  GLuint fs = Compile(GL_FRAGMENT_SHADER, std::string(kHeader) + kFetch + body);
  // One of the two may have compiled, so the survivor is deleted here.
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return result;
  }
  GLuint prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs);
  glLinkProgram(prog);
  // Attached shaders are only marked for deletion and go away with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    glDeleteProgram(prog);
    return result;
  }
  // glUniform1i writes to the program in use. The sampler units are stored in the program, so
  // setting them once is enough.
  glUseProgram(prog);
  const char* names[3] = {"t0", "t1", "t2"};
  for (int i = 0; i < 3; ++i) {
    GLint loc = glGetUniformLocation(prog, names[i]);
    if (loc >= 0) glUniform1i(loc, i);
  }
  result.id = prog;
  result.alpha = glGetUniformLocation(prog, "u_alpha");
  result.param = glGetUniformLocation(prog, "u_param");
  result.yuv_offset = glGetUniformLocation(prog, "u_yuv_offset");
  result.yuv_matrix = glGetUniformLocation(prog, "u_yuv_matrix");
  glUseProgram(0);
  return result;
}

void SetYuvColour(const GLProgram& program, uint32_t colour) {
  // Programs without the YUV uniforms are left alone, which lets the RGB path call this too.
  if (program.yuv_offset < 0 || program.yuv_matrix < 0) return;
  // A colour of 0 means limited range with BT.601.
  const bool full = (colour & kColourFullRange) != 0;
  const bool bt709 = (colour & kColourBt709) != 0;
  const float kr = bt709 ? 0.2126f : 0.299f, kb = bt709 ? 0.0722f : 0.114f, kg = 1 - kr - kb;
  // Samples arrive as value / 255; luma and chroma are stretched from their range to 0..1 and
  // -0.5..0.5 before the matrix.
  const float ys = full ? 1.0f : 255.0f / 219.0f, cs = full ? 1.0f : 255.0f / 224.0f;
  // For limited BT.601, cs is 1.138, giving rv = 1.402 * 1.138 = 1.596 and bu = 1.772 * 1.138 =
  // 2.017.
  const float rv = 2 * (1 - kr) * cs, gu = -2 * kb * (1 - kb) / kg * cs,
              gv = -2 * kr * (1 - kr) / kg * cs, bu = 2 * (1 - kb) * cs;
  // Columns: what luma, U and V each add to R, G and B.
  const float matrix[9] = {ys, ys, ys, 0, gu, bu, rv, gv, 0};
  // Limited luma 16 maps to 0, and 235 to 219/255 * 255/219 = 1.
  glUniform3f(program.yuv_offset, full ? 0.0f : 16.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f);
  glUniformMatrix3fv(program.yuv_matrix, 1, GL_FALSE, matrix);
}

}  // namespace Morvia
