#pragma once
// Range kernels of the colour adaption filter (4096): each maps every sample of a width x height
// rectangle between full range (0..255) and the studio range of BT.601 (luma 16..235, chroma
// 16..240). The plain formulas below define every result; the vector kernels equal them.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

using qrtColorAdaptFn = void (*)(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                                 ptrdiff_t dst_stride, int width, int height);

struct qrtColorAdaptKernels {
  qrtColorAdaptFn luma_to_studio;
  qrtColorAdaptFn luma_to_full;
  qrtColorAdaptFn chroma_to_studio;
  qrtColorAdaptFn chroma_to_full;
};

void qrtInitColorAdaptKernels(qrtColorAdaptKernels* k, uint32_t features);

// Shifts of negative values round toward minus infinity. Compression scales by 220/256 and
// 225/256 (not 219/256 and 224/256), so that full-range 255 reaches studio 235 and 240 and every
// studio value is the image of some full-range one.
inline uint8_t qrtLumaToStudio(int v) { return static_cast<uint8_t>(((v * 220 + 128) >> 8) + 16); }
inline uint8_t qrtChromaToStudio(int v) {
  return static_cast<uint8_t>(((v * 225 - 28672) >> 8) + 128);
}
inline uint8_t qrtLumaToFull(int v) {
  if (v <= 15) return 0;
  if (v >= 236) return 255;
  return static_cast<uint8_t>((v * 149 - 2320) >> 7);
}
inline uint8_t qrtChromaToFull(int v) {
  if (v <= 15) return 0;
  if (v >= 240) return 255;
  return static_cast<uint8_t>(((v * 73 - 9312) >> 6) + 128);
}

// The smallest full-range value that compression to studio range maps to v (clamped to the
// studio range first): a studio picture handed over this way to a step that compresses it comes
// out exactly as it went in (the expansion above is no exact inverse: it moves some values by
// one).
inline uint8_t qrtLumaFullFor(int v) {
  v = v < 16 ? 16 : v > 235 ? 235 : v;
  int f = ((v - 16) * 256 - 128 + 219) / 220;  // the smallest f with (f x 220 + 128) >> 8 >= v - 16
  return static_cast<uint8_t>(f < 0 ? 0 : f > 255 ? 255 : f);
}
inline uint8_t qrtChromaFullFor(int v) {
  v = v < 16 ? 16 : v > 240 ? 240 : v;
  // The smallest f with f x 225 - 28672 >= (v - 128) x 256.
  int f = ((v - 128) * 256 + 28672 + 224) / 225;
  return static_cast<uint8_t>(f < 0 ? 0 : f > 255 ? 255 : f);
}

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitColorAdaptKernelsSse2(ns_vpp::qrtColorAdaptKernels* k);
}  // namespace ns_sse2
