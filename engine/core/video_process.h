#pragma once
// The engine's door to the codec library's processing object (colour conversion, scaling,
// rotation, overlay blending, chroma upsampling, background extraction, directional cubic
// scaling) plus plain byte loops that need no library. One instance serves one owner thread.

#include <cstdint>

#include "codec/vpp/core/qrt_vpp.h"

namespace Morvia {

class CQrtWrapper;

// Library picture codes used by the engine.
enum : uint32_t {
  kVppRgb565 = 1,
  kVppRgb555 = 2,
  kVppBgr24 = 4,
  kVppBgrx32 = 5,
  kVppRgb24 = 9,
  kVppRgbx32 = 10,
  kVppPlanarRgb = 13,
  kVppUyvy = 0x300,
  kVppI420 = 0x500,
  kVppI444 = 0x600,
  kVppYuy2 = 0x700,
  kVppNv12 = 0x800,
  kVppNv21 = 0x900,
  kVppI420Alpha = 0xB00,
};

// Library algorithm identifiers.
enum : uint32_t {
  kAlgoColour = 1,
  kAlgoRotate = 2,
  kAlgoBilinear = 4,
  kAlgoResample = 16,
  kAlgoBlend = 64,
  kAlgoChromaUpsample = 2048,
  kAlgoBackground = 8192,
  kAlgoDirectionalCubic = 0x8000,
};

// Planes of one picture as the engine hands them over.
struct PlaneSet {
  uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int32_t stride[3] = {0, 0, 0};
};

class CVideoProcess {
 public:
  CVideoProcess() = default;
  virtual ~CVideoProcess() { Uninit(); }
  CVideoProcess(const CVideoProcess&) = delete;
  CVideoProcess& operator=(const CVideoProcess&) = delete;

  // Creates the processing object on first use; a failed set-up is remembered until Uninit.
  bool EnsureVpp();
  void ReleaseVpp();
  void Uninit();
  bool HasVpp() const { return vpp_ != nullptr; }

  // Algorithm 1 between any two codes the library pairs; planes as PlaneSet (packed codes use
  // plane 0 and stride 0, semi-planar planes 0 and 1).
  bool Convert(uint32_t source_code, const PlaneSet& source, uint32_t target_code,
               const PlaneSet& target, int32_t width, int32_t height);
  // The range of algorithm 1's YUV, both ways: studio (limited, 16-235) or full (the default).
  // Kept until changed or the processing object is released.
  bool SetColourRange(bool studio);
  // The matrix algorithm 1 reads YUV with: BT.709 or BT.601 (the default). Kept alike.
  bool SetColourMatrix(bool bt709);
  // Named conversions (hexadecimal codes in the names: Convert600To5 turns 0x600 into 5).
  bool Convert700To500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x700, src, 0x500, dst, w, h);
  }
  bool Convert300To500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x300, src, 0x500, dst, w, h);
  }
  bool Convert4To500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x4, src, 0x500, dst, w, h);
  }
  bool Convert9To500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x9, src, 0x500, dst, w, h);
  }
  bool ConvertCTo500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0xC, src, 0x500, dst, w, h);
  }
  bool Convert7To500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x7, src, 0x500, dst, w, h);
  }
  bool Convert5To500Planes(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x5, src, 0x500, dst, w, h);
  }
  bool ConvertATo500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0xA, src, 0x500, dst, w, h);
  }
  bool Convert800To500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x800, src, 0x500, dst, w, h);
  }
  bool ConvertDTo500(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0xD, src, 0x500, dst, w, h);
  }
  bool Convert600To5(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x600, src, 0x5, dst, w, h);
  }
  bool Convert500To5(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x500, src, 0x5, dst, w, h);
  }
  bool Convert700To5(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x700, src, 0x5, dst, w, h);
  }
  bool Convert300To5(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x300, src, 0x5, dst, w, h);
  }
  bool Convert800To5(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x800, src, 0x5, dst, w, h);
  }
  bool Convert600To4(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x600, src, 0x4, dst, w, h);
  }
  bool Convert500To4(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x500, src, 0x4, dst, w, h);
  }
  bool Convert700To4(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x700, src, 0x4, dst, w, h);
  }
  bool Convert300To4(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x300, src, 0x4, dst, w, h);
  }
  bool Convert800To4(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x800, src, 0x4, dst, w, h);
  }
  bool Convert600To2(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x600, src, 0x2, dst, w, h);
  }
  bool Convert500To2(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x500, src, 0x2, dst, w, h);
  }
  bool Convert700To2(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x700, src, 0x2, dst, w, h);
  }
  bool Convert300To2(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x300, src, 0x2, dst, w, h);
  }
  bool Convert800To2(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x800, src, 0x2, dst, w, h);
  }
  bool Convert600To1(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x600, src, 0x1, dst, w, h);
  }
  bool Convert500To1(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x500, src, 0x1, dst, w, h);
  }
  bool Convert700To1(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x700, src, 0x1, dst, w, h);
  }
  bool Convert300To1(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x300, src, 0x1, dst, w, h);
  }
  bool Convert800To1(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x800, src, 0x1, dst, w, h);
  }
  bool Convert500To700(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x500, src, 0x700, dst, w, h);
  }
  bool Convert500To300(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x500, src, 0x300, dst, w, h);
  }
  bool Convert500To9(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x500, src, 0x9, dst, w, h);
  }
  bool Convert700To9(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x700, src, 0x9, dst, w, h);
  }
  bool Convert300To9(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x300, src, 0x9, dst, w, h);
  }
  bool Convert800To9(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x800, src, 0x9, dst, w, h);
  }
  bool Convert900To9(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x900, src, 0x9, dst, w, h);
  }
  bool Convert500ToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x500, src, 0xD, dst, w, h);
  }
  bool Convert700ToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x700, src, 0xD, dst, w, h);
  }
  bool Convert300ToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x300, src, 0xD, dst, w, h);
  }
  bool Convert800ToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x800, src, 0xD, dst, w, h);
  }
  bool Convert900ToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x900, src, 0xD, dst, w, h);
  }
  bool Convert4ToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x4, src, 0xD, dst, w, h);
  }
  bool Convert9ToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x9, src, 0xD, dst, w, h);
  }
  bool Convert5ToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0x5, src, 0xD, dst, w, h);
  }
  bool ConvertAToD(const PlaneSet& src, const PlaneSet& dst, int32_t w, int32_t h) {
    return Convert(0xA, src, 0xD, dst, w, h);
  }

  bool Convert5To500(const uint8_t* bgrx, int32_t stride, const PlaneSet& i420, int32_t width,
                     int32_t height);
  bool Convert500To5(const PlaneSet& i420, uint8_t* bgrx, int32_t stride, int32_t width,
                     int32_t height);
  bool Convert500To4(const PlaneSet& i420, uint8_t* bgr, int32_t stride, int32_t width,
                     int32_t height);

  // Overlay of code 0xB00 from 32-bit pixels: alpha rows then luma rows in one buffer of
  // 2 x height rows at luma_stride, then the chroma planes. No alpha is written on failure.
  bool Convert5ToB00(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                     uint8_t* alpha_and_luma, int32_t luma_stride, uint8_t* u, uint8_t* v,
                     int32_t chroma_stride);
  // Blends the overlay into the I420 target within [left, right) x [top, bottom).
  bool BlendB00On500(uint8_t* alpha_and_luma, uint8_t* u, uint8_t* v, int32_t luma_stride,
                     int32_t chroma_stride, int32_t width, int32_t height, int32_t left,
                     int32_t top, int32_t right, int32_t bottom, const PlaneSet& target,
                     int32_t target_width, int32_t target_height);

  // Scaling and rotation of I420 pictures.
  bool ScaleYuv420(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst, int32_t dw,
                   int32_t dh);
  bool ScaleYuv420Resampled(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                            int32_t dw, int32_t dh);
  bool ResampleYuv420(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst, int32_t dw,
                      int32_t dh);
  bool DownscaleYuv420Bilinear(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                               int32_t dw, int32_t dh);
  bool RotateYuv420(int angle, const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                    int32_t dw, int32_t dh);
  bool Convert500To600Alt(const PlaneSet& src, const PlaneSet& dst, int32_t width, int32_t height);
  bool QueryAlgorithm2048(int32_t* out);
  bool QueryAlgorithm8000(int32_t* out);
  bool ScaleYuv420DirectionalCubic(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                                   int32_t dw, int32_t dh);

  // Resampling (algorithm 16) of planar RGB (code 13) and packed 24-bit RGB (code 9).
  bool ResamplePlanarRgb(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                         int32_t dw, int32_t dh);
  bool ResampleRgb24(const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh, uint8_t* dst,
                     int32_t dst_stride, int32_t dw, int32_t dh);
  // Rotation of planar RGB by 90, 180 or 270 degrees (other angles: rotation code 0).
  bool RotatePlanarRgb(int angle, const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                       int32_t dw, int32_t dh);

  // Background extraction on planar RGB pictures (one stride for the three planes).
  bool SetBackgroundReference(const PlaneSet& rgb, int32_t width, int32_t height, int32_t stride);
  bool SetBackgroundKey(int32_t value, const uint8_t key[3]);
  // Hand a picture and two inputs to parameter 2 or 3; on success the library's 32-bit answer
  // and three answer bytes are copied out.
  bool QueryBackgroundParam2(int32_t a, int32_t b, const PlaneSet& rgb, int32_t width,
                             int32_t height, int32_t stride, int32_t* value, uint8_t bytes[3]);
  bool QueryBackgroundParam3(int32_t a, int32_t b, const PlaneSet& rgb, int32_t width,
                             int32_t height, int32_t stride, int32_t* value, uint8_t bytes[3]);
  bool ExtractBackground(const PlaneSet& src, int32_t src_stride, int32_t sw, int32_t sh,
                         const PlaneSet& dst, int32_t dst_stride, int32_t dw, int32_t dh);

  // Tests hand in a processing object of their own; it stays theirs (never destroyed here).
  void UseVppForTest(qrtIVpp* vpp) {
    Uninit();
    init_attempted_ = true;
    vpp_ = vpp;
  }

  // Plain byte loops.
  static void CopyYuv420Planes(const PlaneSet& src, const PlaneSet& dst, int32_t width,
                               int32_t height);
  static void FillYuv420Black(const PlaneSet& dst, int32_t width, int32_t height);
  static void CopyRows24(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height);
  // Copies a rows x columns block of 4-byte pixels; offsets and strides count pixels.
  static void CopyRect32(const uint8_t* src, int32_t src_stride, int64_t src_offset, uint8_t* dst,
                         int32_t dst_stride, int64_t dst_offset, int32_t columns, int32_t rows);
  // Copies a 3-byte-per-pixel picture of width x height turned clockwise by 0, 90, 180 or 270
  // degrees (the target is height x width for 90 and 270); any other angle does nothing.
  static void Rotate24(const uint8_t* src, int32_t src_stride, int32_t width, int32_t height,
                       uint8_t* dst, int32_t dst_stride, int angle);
  // Drops the fourth byte of each pixel; Swap also exchanges the first and third.
  static void Pack32To24(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height);
  static void Pack32To24Swap(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                             int32_t dst_stride, int32_t width, int32_t height);
  static void Swap24(uint8_t* pixels, int32_t stride, int32_t width, int32_t height);
  static void SwapRedBlue32(uint8_t* pixels, int32_t stride, int32_t width, int32_t height);
  // The same three with the picture's size first, for callers that hold it that way.
  static void Pack32To24Swap(int32_t width, int32_t height, const uint8_t* src, int32_t src_stride,
                             uint8_t* dst, int32_t dst_stride) {
    Pack32To24Swap(src, src_stride, dst, dst_stride, width, height);
  }
  static void Swap24(int32_t width, int32_t height, uint8_t* pixels, int32_t stride) {
    Swap24(pixels, stride, width, height);
  }
  static void SwapRedBlue32(int32_t width, int32_t height, uint8_t* pixels, int32_t stride) {
    SwapRedBlue32(pixels, stride, width, height);
  }
  // Blends 4-byte pixels (alpha fourth) at (x, y) of a 3-byte picture whose rows are padded to
  // 4 bytes: t * (255 - a) / 256 + s * a / 256 per byte; alpha 0 leaves the pixel alone.
  static void AlphaBlend32On24(const uint8_t* src, int32_t src_stride, int32_t width,
                               int32_t height, uint8_t* dst, int32_t dst_width, int32_t x,
                               int32_t y);
  static void AlphaBlend32On32(const uint8_t* src, int32_t src_stride, int32_t width,
                               int32_t height, uint8_t* dst, int32_t dst_stride, int32_t x,
                               int32_t y);

  // Row length of a 24-bit picture: (width * 24 + 31) / 8 rounded down to a multiple of 4.
  static int64_t Rgb24RowBytes(int64_t width) { return ((width * 24 + 31) / 8) & ~int64_t(3); }

 private:
  bool Run(uint32_t algorithm, const qrtPicture& src, qrtPicture& dst);
  bool ScaleWith(uint32_t algorithm, const PlaneSet& src, int32_t sw, int32_t sh,
                 const PlaneSet& dst, int32_t dw, int32_t dh);
  bool SetRotation(int angle);
  bool QueryBackground(uint32_t word, int32_t a, int32_t b, const PlaneSet& rgb, int32_t width,
                       int32_t height, int32_t stride, int32_t* value, uint8_t bytes[3]);

  bool init_attempted_ = false;
  qrtIVpp* vpp_ = nullptr;
  CQrtWrapper* wrapper_ = nullptr;
};

// Fills a library picture record for a code, its planes and its visible size.
qrtPicture MakePicture(uint32_t code, const PlaneSet& planes, int32_t width, int32_t height);

}  // namespace Morvia
