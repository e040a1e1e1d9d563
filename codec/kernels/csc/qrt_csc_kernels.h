#pragma once
// Colour-space conversion kernel table. The plain functions define every result; the SSE2 and
// AVX2 kernels reproduce them bit for bit (rounding included) for every even width and height,
// any stride sign and any alignment, writing nothing outside the visible area.

#include <cstdint>

namespace ns_vpp {

// Slots 0-31: packed RGB source to Y, U, V planes (I420 or I444).
// Slots 32-34: packed 4:2:2 source to I420 (same arguments).
using qrtCscToYuvFn = void (*)(const uint8_t* src, int src_stride, uint8_t* y, uint8_t* u,
                               uint8_t* v, int width, int height, int y_stride, int c_stride);
// Slots 35-37 and 47-52: I420 planes to a packed target.
using qrtCscFromI420Fn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* y, const uint8_t* u,
                                  const uint8_t* v, int width, int height, int y_stride,
                                  int c_stride);
// Slots 38-41: a and b are written, c and d read; direction 0 splits (a[i] = c[2i]),
// direction 1 merges (a[2i] = c[i]).
using qrtCscChromaFn = void (*)(uint8_t* a, uint8_t* b, const uint8_t* c, const uint8_t* d,
                                int c_width, int c_height, int ab_stride, int cd_stride,
                                int direction);
// Slot 42: 2 x 2 mean of a full-size chroma plane.
using qrtCsc444To420Fn = void (*)(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                                  int width, int height);
// Slots 43, 44, 46: packed pixels to three planes.
using qrtCscToPlanarFn = void (*)(uint8_t* p0, uint8_t* p1, uint8_t* p2, int plane_stride,
                                  const uint8_t* src, int src_stride, int width, int height);
// Slot 45: three planes to 4-byte pixels with 255 in byte 3.
using qrtCscFromPlanarFn = void (*)(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                                    int plane_stride, uint8_t* dst, int dst_stride, int width,
                                    int height);

enum : int {
  kQrtCscSlotPackedToI420 = 32,
  kQrtCscSlotI420ToPacked = 35,
  kQrtCscSlotChroma = 38,
  kQrtCscSlot444To420 = 42,
  kQrtCscSlotI420ToRgb = 47,
  kQrtCscSlotCount = 53,
};

struct qrtCscKernels {
  qrtCscToYuvFn rgb_to_i420[24];    // formats 9, 4, 10, 5, 6, 11, 7, 8, 1, 2, 3, 12; studio, full
  qrtCscToYuvFn rgb_to_i444[8];     // formats 10, 5, 6, 11; studio, full
  qrtCscToYuvFn packed_to_i420[3];  // 256/1792, 512, 768
  qrtCscFromI420Fn i420_to_packed[3];
  qrtCscChromaFn chroma[4];  // split UV, split VU, merge UV, merge VU
  qrtCsc444To420Fn chroma_444_to_420;
  qrtCscToPlanarFn bgr24_to_planar;
  qrtCscToPlanarFn rgb24_to_planar;
  qrtCscFromPlanarFn planar_to_rgbx;
  qrtCscToPlanarFn quad_to_planar;
  // I420 to formats 9, 4, 10, 5, 6, 11 with in-kernel chroma upsampling (rows 0 and height - 1
  // nearest, the rest interpolated, the last eight columns nearest), one row of six for each
  // YUV-to-RGB rule. Width >= 8, height >= 4.
  qrtCscFromI420Fn i420_to_rgb[4][6];
};

// Plain functions in every slot, then vector kernels for the levels in features.
void qrtInitCscKernels(qrtCscKernels* k, uint32_t features);
void qrtInitCscKernelsSse2(qrtCscKernels* k);
// Tables of one level, built once: the vector kernels finish narrow pictures and row tails
// through them.
const qrtCscKernels& qrtCscPlainKernels();
const qrtCscKernels& qrtCscSse2Kernels();
void qrtInitCscKernelsAvx2(qrtCscKernels* k);

// RGB format code of each rgb_to_i420 pair and i420_to_rgb entry.
inline constexpr int kQrtCscI420Formats[12] = {9, 4, 10, 5, 6, 11, 7, 8, 1, 2, 3, 12};
inline constexpr int kQrtCscI444Formats[4] = {10, 5, 6, 11};
inline constexpr int kQrtCscDirectRgbFormats[6] = {9, 4, 10, 5, 6, 11};

// Full-size chroma from a 4:2:0 plane by the picture rule: rows 0 and height - 3 .. height - 1
// and the last eight columns take the nearest sample, the rest 3:1 interpolation both ways.
void qrtUpsampleChroma420To444(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                               int width, int height);
// The YUV-to-RGB rules: the Rec. 601 and Rec. 709 matrices over full-range YUV or studio-range
// YUV (luma 16-235, chroma 16-240). A rule's number indexes i420_to_rgb.
enum : int {
  kQrtCscFull601 = 0,
  kQrtCscStudio601 = 1,
  kQrtCscFull709 = 2,
  kQrtCscStudio709 = 3,
};
inline constexpr int QrtCscRule(bool studio, bool bt709) {
  return (bt709 ? 2 : 0) + (studio ? 1 : 0);
}

// Converts full-size Y, U, V to a packed RGB format 1-12 by a rule. Returns false for another
// format.
bool qrtCscYuv444ToRgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int y_stride,
                       int c_stride, uint8_t* dst, int dst_stride, int width, int height,
                       int format, int rule = kQrtCscFull601);

// Each rule in integers, as every level computes it: with U' = U - 128 and V' = V - 128, the
// luma term is Y (full range) or l = ((128 (Y - 16) + 55) * 596) >> 16 (studio range: 1.164 Y');
// R = luma + ((rv V' + 64) >> 7), G = luma + ((gu U' + gv V' + 64) >> 7),
// B = luma + bw U' + ((bf U' + 64) >> 7), each clamped to 0..255; coefficients in 1/128ths.
inline constexpr int kQrtStudioLumaRound = 55;
inline constexpr int kQrtStudioLumaMul = 596;
struct qrtCscRule {
  bool studio;
  int rv, gu, gv, bw, bf;
};
inline constexpr qrtCscRule kQrtCscRules[4] = {
    {false, 179, -44, -91, 0, 227},  // 1.402, 0.344, 0.714, 1.772
    {true, 204, -50, -104, 2, 2},    // 1.596, 0.392, 0.813, 2.017
    {false, 202, -24, -60, 0, 238},  // 1.575, 0.187, 0.468, 1.856
    {true, 229, -27, -68, 2, 14},    // 1.793, 0.213, 0.533, 2.112
};

}  // namespace ns_vpp

namespace ns_sse2 {
// One row of upsampled chroma for the I420-to-RGB kernels (pn, pf: scratch of width / 2 + 16).
void qrtCscUpsampleRowSse2(const uint8_t* n, const uint8_t* f, bool interp, uint8_t* pn,
                           uint8_t* pf, uint8_t* out, int w);
}  // namespace ns_sse2
