#pragma once
// The codec's own picture: 8-bit I420 whose planes sit in one buffer with margins (32 samples
// around luma, 16 around chroma) so motion compensation may read outside the visible area.

#include <cstdint>

#include "codec/base/qrt_pad_plane.h"
#include "codec/base/qrt_allocator.h"
#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status.h"

namespace ns_util {

class qrtCYuvPicBase {
 public:
  enum Flags : uint32_t { kPadded = 1, kMarginsFilled = 2, kWrapped = 4 };
  static constexpr int kLumaMargin = 32;  // samples on each side of the luma plane

  qrtCYuvPicBase() { Init(); }
  // A picture with its own geometry; with an allocator it also takes its buffer.
  qrtCYuvPicBase(qrtCAllocator* allocator, int width, int height, int bit_depth, uint32_t format,
                 int alignment, qrtStatus* status);
  // A picture over the planes of a record, owning no buffer.
  qrtCYuvPicBase(const qrtPicture& record, qrtStatus* status);
  virtual ~qrtCYuvPicBase();
  qrtCYuvPicBase(const qrtCYuvPicBase&) = delete;
  qrtCYuvPicBase& operator=(const qrtCYuvPicBase&) = delete;

  virtual void Init();

  static bool CanWrap(const qrtPicture& record);

  qrtStatus AllocBuffer();
  qrtStatus FreeBuffer();
  qrtStatus ReleaseBufferTwice();
  qrtStatus PadBorders();
  qrtStatus FillMargins(int extra_width, int extra_height);

  void WrapPicture(const qrtPicture& record);
  void ExportPicture(qrtPicture* record) const;
  void ExportPaddedPicture(qrtPicture* record) const;
  qrtStatus ExportNewPicture(qrtPicture* record) const;
  qrtStatus ReleaseExportedPicture(const qrtPicture& record) const;

  uint8_t* Y() const { return y_; }
  uint8_t* Chroma(int index) const { return index == 0 ? u_ : v_; }
  uint8_t* U() const { return u_; }
  uint8_t* V() const { return v_; }
  uint8_t* Buffer() const { return buffer_; }
  int TotalSize() const { return total_size_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int LumaStride() const { return luma_stride_; }
  int ChromaStride() const { return chroma_stride_; }
  int LumaPlaneSize() const { return luma_plane_size_; }
  uint32_t Format() const { return format_; }
  uint32_t Flags() const { return flags_; }
  void GetCrop(int out[4]) const {
    out[0] = crop_x_, out[1] = crop_y_, out[2] = crop_width_, out[3] = crop_height_;
  }
  void SetCrop(const int crop[4]) {
    crop_x_ = crop[0], crop_y_ = crop[1], crop_width_ = crop[2], crop_height_ = crop[3];
  }
  void MarkWrapped(bool on) { flags_ = on ? (flags_ | kWrapped) : (flags_ & ~uint32_t{kWrapped}); }
  bool IsWrapped() const { return (flags_ & kWrapped) != 0; }
  qrtCAllocator* Allocator() const { return allocator_; }
  const qrtPadKernels& PadKernels() const { return pad_; }

 private:
  void PlacePlanes();
  void ClearPlanes() { y_ = u_ = v_ = nullptr; }

  qrtPadKernels pad_{};
  qrtCAllocator* allocator_ = nullptr;
  uint8_t* y_ = nullptr;
  uint8_t* u_ = nullptr;
  uint8_t* v_ = nullptr;
  uint8_t* buffer_ = nullptr;
  int total_size_ = 0;
  int width_ = 0, height_ = 0;
  int crop_x_ = 0, crop_y_ = 0, crop_width_ = 0, crop_height_ = 0;
  int luma_stride_ = 0, chroma_stride_ = 0;
  int luma_plane_size_ = 0;
  uint32_t format_ = kQrtI420;
  uint32_t flags_ = 0;
};

// Copies width x height luma and the matching 4:2:0 chroma between plane sets.
qrtStatus qrtCopyPlanes(uint8_t* dy, const uint8_t* sy, uint8_t* du, uint8_t* dv,
                        const int dstride[3], const uint8_t* su, const uint8_t* sv,
                        const int sstride[3], int width, int height);
qrtStatus qrtCopyPicBase(const qrtCYuvPicBase& src, qrtCYuvPicBase* dst);
qrtStatus qrtCopyPicBaseToPicture(qrtPicture* dst, const qrtCYuvPicBase& src);
qrtStatus qrtCopyPictureToPicBase(const qrtPicture& src, qrtCYuvPicBase* dst);
qrtStatus qrtCopyPicture(const qrtPicture& src, qrtPicture* dst);
qrtStatus qrtCropPicture(const qrtPicture& src, qrtPicture* dst);
// Sets the eh rows below a width x height plane and the ew columns right of it to value.
void qrtFillPlaneMargin(uint8_t* plane, int stride, int width, int height, int ew, int eh,
                        uint8_t value);

}  // namespace ns_util
