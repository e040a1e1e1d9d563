/*
 * Lays out 8-bit I420 pictures in one padded buffer and moves their samples or plane pointers to
 * and from qrtPicture records. A constructor either computes its own geometry and may acquire a
 * buffer, or borrows the planes of a record. The plane pointers address the first visible sample,
 * so margins lie at negative offsets and the release paths work from the buffer start. Padding and
 * margin filling need planes in place, and the copy functions check format and size before sharing
 * one row-by-row routine.
 */
#include "codec/base/qrt_yuv_pic_base.h"
#include "codec/base/qrt_status_codes.h"

#include <cstddef>
#include <cstring>

namespace ns_util {

namespace {
// Largest side accepted: the padded buffer must stay within a signed 32-bit size.
constexpr int kMaxSide = 16384;
}  // namespace

// Although virtual, a call from a constructor of this class runs this version, so a derived
// class's own members are not reset by it.
void qrtCYuvPicBase::Init() {
  pad_ = qrtPadKernelTable();
  allocator_ = nullptr;
  y_ = u_ = v_ = nullptr;
  buffer_ = nullptr;
  total_size_ = 0;
  width_ = height_ = 0;
  crop_x_ = crop_y_ = crop_width_ = crop_height_ = 0;
  luma_stride_ = chroma_stride_ = 0;
  luma_plane_size_ = 0;
  format_ = kQrtI420;
  flags_ = 0;
}

qrtCYuvPicBase::qrtCYuvPicBase(qrtCAllocator* allocator, int w, int h, int bit_depth,
                               uint32_t format, int alignment, qrtStatus* status) {
  Init();
  *status = 0;
  if (bit_depth != 8 || format != kQrtI420 || alignment != 32) {
    *status = ns_status::kPicBadGeometryOptions;
    // A rejected picture keeps the empty state from Init: zero sizes, null planes and no
    // allocator, so its destructor releases nothing.
    return;
  }
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
    *status = ns_status::kPicSizeRange;
    return;
  }
  // Adds 64 for the two margins and rounds up to a multiple of 32: width 640 gives 735 & ~31 =
  // 704, and height 360 gives 448 rows.
  luma_stride_ = (w + 95) & ~31;
  const int rows = (h + 95) & ~31;
  luma_plane_size_ = rows * luma_stride_;
  chroma_stride_ = ((w + 95) >> 5) * 16;
  // Both factors of the luma size are multiples of 32, so the division is exact. At the largest
  // side, 16448 * 16448 * 3 still fits in an int.
  total_size_ = luma_plane_size_ * 3 / 2;
  width_ = crop_width_ = w;
  height_ = crop_height_ = h;
  format_ = kQrtI420;
  // Without an allocator the picture carries geometry only, and AllocBuffer will later refuse it.
  if (allocator) {
    allocator_ = allocator;
    buffer_ = allocator->Acquire(total_size_);
    if (!buffer_) {
      *status = ns_status::kPicNoBuffer;
      // Geometry and allocator_ stay set here, so AllocBuffer can try again later.
      return;
    }
    PlacePlanes();
  }
}

// The crop size must cover the whole width and height: a 64-wide record with crop width 62 is
// refused.
bool qrtCYuvPicBase::CanWrap(const qrtPicture& r) {
  return r.plane[0] && r.plane[1] && r.plane[2] && r.width <= r.crop_width &&
         r.height <= r.crop_height && r.crop_x < r.crop_width && r.crop_y < r.crop_height;
}

qrtCYuvPicBase::qrtCYuvPicBase(const qrtPicture& record, qrtStatus* status) {
  Init();
  if (!CanWrap(record)) {
    *status = ns_status::kPicCannotWrap;
    return;
  }
  // WrapPicture leaves the flags alone, so kWrapped is set separately; it is what makes FreeBuffer
  // refuse this picture.
  WrapPicture(record);
  flags_ |= kWrapped;
  *status = 0;
}

// The kWrapped flag suppresses the release, so whoever sets it through MarkWrapped takes over
// responsibility for the buffer.
qrtCYuvPicBase::~qrtCYuvPicBase() {
  if (allocator_ && buffer_ && !IsWrapped()) allocator_->Release(buffer_);
  buffer_ = nullptr;
  allocator_ = nullptr;
  ClearPlanes();
}

// Skips the top and left margins of each plane. With strides 704 and 352 and a luma size of
// 315392, Y starts at 22560, U at 321040 and V at 399888. A chroma plane takes l / 4 bytes because
// both its stride and its row count are half those of luma.
void qrtCYuvPicBase::PlacePlanes() {
  const ptrdiff_t l = luma_plane_size_, c = chroma_stride_;
  y_ = buffer_ + 32 * static_cast<ptrdiff_t>(luma_stride_) + 32;
  u_ = buffer_ + l + 16 * c + 16;
  v_ = buffer_ + l + l / 4 + 16 * c + 16;
}

// Uses the size fixed at construction, which FreeBuffer keeps, so a freed picture can get a buffer
// again.
qrtStatus qrtCYuvPicBase::AllocBuffer() {
  if (!allocator_) return ns_status::kPicAllocNoAllocator;
  uint8_t* b = allocator_->Acquire(total_size_);
  if (!b) return ns_status::kPicAllocNoBuffer;
  buffer_ = b;
  PlacePlanes();
  return 0;
}

// Calling this again after a successful free returns 0 without touching the allocator.
qrtStatus qrtCYuvPicBase::FreeBuffer() {
  if (IsWrapped()) return ns_status::kPicFreeWrapped;
  if (!allocator_) return ns_status::kPicFreeNoAllocator;
  if (!buffer_) return 0;
  allocator_->Release(buffer_);
  buffer_ = nullptr;
  ClearPlanes();
  return 0;
}

qrtStatus qrtCYuvPicBase::ReleaseBufferTwice() {
  if (IsWrapped()) return ns_status::kPicReleaseTwiceWrapped;
  if (!allocator_) return ns_status::kPicReleaseTwiceNoAllocator;
  if (!buffer_) return 0;
  allocator_->Release(buffer_);
  allocator_->Release(buffer_);
  buffer_ = nullptr;
  ClearPlanes();
  return 0;
}

// Replicates edge samples outward, so it must run after the visible area is written. It writes 32
// luma and 16 chroma samples beyond each side, and the planes need that much memory around them.
qrtStatus qrtCYuvPicBase::PadBorders() {
  if (!y_ || !u_ || !v_) return ns_status::kPicPadNoPlanes;
  pad_.luma(y_, width_, height_, luma_stride_, 32, 32);
  pad_.chroma(u_, width_ / 2, height_ / 2, chroma_stride_, 16, 16);
  pad_.chroma(v_, width_ / 2, height_ / 2, chroma_stride_, 16, 16);
  flags_ |= kPadded;
  return 0;
}

// The right-hand loop also runs over the eh bottom rows, which fills the corner. Top and left
// margins stay untouched, and w + ew must stay within the row's memory.
void qrtFillPlaneMargin(uint8_t* p, int stride, int w, int h, int ew, int eh, uint8_t value) {
  for (int y = h; y < h + eh; ++y)
    std::memset(p + static_cast<ptrdiff_t>(y) * stride, value, static_cast<size_t>(w));
  if (ew >= 1)
    for (int y = 0; y < h + eh; ++y)
      std::memset(p + static_cast<ptrdiff_t>(y) * stride + w, value, static_cast<size_t>(ew));
}

qrtStatus qrtCYuvPicBase::FillMargins(int ew, int eh) {
  if (!y_ || !u_ || !v_) return ns_status::kPicFillMarginsNoPlanes;
  // Luma 0 with chroma 128 gives black without a colour tint; chroma extents are halved to match
  // 4:2:0.
  qrtFillPlaneMargin(y_, luma_stride_, width_, height_, ew, eh, 0);
  qrtFillPlaneMargin(u_, chroma_stride_, width_ / 2, height_ / 2, ew / 2, eh / 2, 128);
  qrtFillPlaneMargin(v_, chroma_stride_, width_ / 2, height_ / 2, ew / 2, eh / 2, 128);
  flags_ |= kMarginsFilled;
  return 0;
}

// Borrows the planes without copying samples. Only stride[1] is kept for chroma, so U and V must
// share a stride. buffer_, allocator_ and luma_plane_size_ keep their former values.
void qrtCYuvPicBase::WrapPicture(const qrtPicture& r) {
  y_ = r.plane[0];
  u_ = r.plane[1];
  v_ = r.plane[2];
  format_ = r.format;
  width_ = r.width;
  height_ = r.height;
  crop_x_ = r.crop_x;
  crop_y_ = r.crop_y;
  crop_width_ = r.crop_width;
  crop_height_ = r.crop_height;
  total_size_ = r.size[0] + r.size[1] + r.size[2];
  luma_stride_ = r.stride[0];
  chroma_stride_ = r.stride[1];
}

// The record points into this picture's memory and is valid only as long as that is. Sizes follow
// the 4:2:0 split: 473088 gives 315392 for luma and 78848 for each chroma plane.
void qrtCYuvPicBase::ExportPicture(qrtPicture* r) const {
  r->plane[0] = y_;
  r->plane[1] = u_;
  r->plane[2] = v_;
  r->size[0] = 2 * total_size_ / 3;
  r->size[1] = r->size[2] = total_size_ / 6;
  r->format = format_;
  r->width = width_;
  r->height = height_;
  r->crop_x = crop_x_;
  r->crop_y = crop_y_;
  r->crop_width = crop_width_;
  r->crop_height = crop_height_;
  r->stride[0] = luma_stride_;
  r->stride[1] = r->stride[2] = chroma_stride_;
}

// Moves the origin to the margin's corner and shifts the crop by 32, so the crop still selects the
// same luma samples. Null planes stay null, since offsetting them would make them look valid.
void qrtCYuvPicBase::ExportPaddedPicture(qrtPicture* r) const {
  ExportPicture(r);
  r->plane[0] = y_ ? y_ - 32 * static_cast<ptrdiff_t>(luma_stride_) - 32 : nullptr;
  r->plane[1] = u_ ? u_ - 16 * static_cast<ptrdiff_t>(chroma_stride_) - 16 : nullptr;
  r->plane[2] = v_ ? v_ - 16 * static_cast<ptrdiff_t>(chroma_stride_) - 16 : nullptr;
  r->width = luma_stride_;
  r->height = height_ + 64;
  r->crop_x = crop_x_ + 32;
  r->crop_y = crop_y_ + 32;
}

// Provides a separate buffer of the same layout but copies no samples. The crop fields are not
// written, and on failure the plane pointers are not either. The caller hands the buffer back
// through ReleaseExportedPicture.
qrtStatus qrtCYuvPicBase::ExportNewPicture(qrtPicture* r) const {
  r->size[0] = 2 * total_size_ / 3;
  r->size[1] = r->size[2] = total_size_ / 6;
  r->format = format_;
  r->width = width_;
  r->height = height_;
  r->stride[0] = luma_stride_;
  r->stride[1] = r->stride[2] = chroma_stride_;
  uint8_t* b = allocator_ ? allocator_->Acquire(total_size_) : nullptr;
  if (!b) return ns_status::kPicExportNoBuffer;
  const ptrdiff_t l = luma_plane_size_, c = chroma_stride_;
  r->plane[0] = b + 32 * static_cast<ptrdiff_t>(luma_stride_) + 32;
  r->plane[1] = b + l + 16 * c + 16;
  r->plane[2] = b + l + l / 4 + 16 * c + 16;
  return 0;
}

// Recovers the buffer start by undoing the luma offset, 22560 bytes for stride 704. The record
// must therefore come from ExportNewPicture on a picture with the same stride and allocator.
qrtStatus qrtCYuvPicBase::ReleaseExportedPicture(const qrtPicture& r) const {
  if (!allocator_) return ns_status::kPicReleaseExportedNoAllocator;
  if (r.plane[0]) allocator_->Release(r.plane[0] - (static_cast<ptrdiff_t>(luma_stride_) + 1) * 32);
  return 0;
}

// Copies row by row because the strides may differ. V uses the strides at index 1, so it must
// share them with U. An odd size rounds chroma down, and source and destination must not overlap.
qrtStatus qrtCopyPlanes(uint8_t* dy, const uint8_t* sy, uint8_t* du, uint8_t* dv, const int ds[3],
                        const uint8_t* su, const uint8_t* sv, const int ss[3], int w, int h) {
  for (int y = 0; y < h; ++y)
    std::memcpy(dy + static_cast<ptrdiff_t>(y) * ds[0], sy + static_cast<ptrdiff_t>(y) * ss[0],
                static_cast<size_t>(w));
  for (int y = 0; y < h / 2; ++y)
    std::memcpy(du + static_cast<ptrdiff_t>(y) * ds[1], su + static_cast<ptrdiff_t>(y) * ss[1],
                static_cast<size_t>(w / 2));
  for (int y = 0; y < h / 2; ++y)
    std::memcpy(dv + static_cast<ptrdiff_t>(y) * ds[1], sv + static_cast<ptrdiff_t>(y) * ss[1],
                static_cast<size_t>(w / 2));
  return 0;
}

qrtStatus qrtCopyPicBase(const qrtCYuvPicBase& s, qrtCYuvPicBase* d) {
  if (s.Format() != kQrtI420) return ns_status::kCopyPicBaseNotI420;
  // A larger destination is accepted; samples beyond the source size keep their old values.
  if (d->Width() < s.Width() || d->Height() < s.Height()) return ns_status::kCopyPicBaseTooSmall;
  const int ds[3] = {d->LumaStride(), d->ChromaStride(), d->ChromaStride()};
  const int ss[3] = {s.LumaStride(), s.ChromaStride(), s.ChromaStride()};
  return qrtCopyPlanes(d->Y(), s.Y(), d->U(), d->V(), ds, s.U(), s.V(), ss, s.Width(), s.Height());
}

qrtStatus qrtCopyPicBaseToPicture(qrtPicture* d, const qrtCYuvPicBase& s) {
  if ((d->format & kQrtFormatCodeMask) != kQrtI420) return ns_status::kCopyToPictureNotI420;
  if (d->width < s.Width() || d->height < s.Height()) return ns_status::kCopyToPictureTooSmall;
  const int ss[3] = {s.LumaStride(), s.ChromaStride(), s.ChromaStride()};
  return qrtCopyPlanes(d->plane[0], s.Y(), d->plane[1], d->plane[2], d->stride, s.U(), s.V(), ss,
                       s.Width(), s.Height());
}

qrtStatus qrtCopyPictureToPicBase(const qrtPicture& s, qrtCYuvPicBase* d) {
  if ((s.format & kQrtFormatCodeMask) != kQrtI420) return ns_status::kCopyFromPictureNotI420;
  if (d->Width() < s.width || d->Height() < s.height) return ns_status::kCopyFromPictureTooSmall;
  const int ds[3] = {d->LumaStride(), d->ChromaStride(), d->ChromaStride()};
  return qrtCopyPlanes(d->Y(), s.plane[0], d->U(), d->V(), ds, s.plane[1], s.plane[2], s.stride,
                       s.width, s.height);
}

// Copies the crop size but starts at the plane pointers, ignoring crop_x and crop_y. Running
// qrtCropPicture first moves that offset into the pointers.
qrtStatus qrtCopyPicture(const qrtPicture& s, qrtPicture* d) {
  if ((s.format & kQrtFormatCodeMask) != kQrtI420 || (d->format & kQrtFormatCodeMask) != kQrtI420)
    return ns_status::kCopyPictureFormatsDiffer;
  if (d->crop_width < s.crop_width || d->crop_height < s.crop_height)
    return ns_status::kCopyPictureTooSmall;
  return qrtCopyPlanes(d->plane[0], s.plane[0], d->plane[1], d->plane[2], d->stride, s.plane[1],
                       s.plane[2], s.stride, s.crop_width, s.crop_height);
}

// Produces a second view of the same samples, not a copy, so the source memory must outlive it.
qrtStatus qrtCropPicture(const qrtPicture& s, qrtPicture* d) {
  if ((s.format & kQrtFormatCodeMask) != kQrtI420) return ns_status::kCropPictureNotI420;
  *d = s;
  // An empty crop leaves the record as a plain duplicate of the source.
  if (d->crop_width == 0 || d->crop_height == 0) return 0;
  if (d->crop_x || d->crop_y) {
    d->plane[0] += static_cast<ptrdiff_t>(d->crop_y) * d->stride[0] + d->crop_x;
    d->plane[1] += static_cast<ptrdiff_t>(d->crop_y) * d->stride[1] / 2 + d->crop_x / 2;
    d->plane[2] += static_cast<ptrdiff_t>(d->crop_y) * d->stride[2] / 2 + d->crop_x / 2;
  }
  d->width = d->crop_width;
  d->height = d->crop_height;
  // The offset now lives in the plane pointers, so clearing it keeps a second crop from applying
  // it twice.
  d->crop_x = d->crop_y = 0;
  return 0;
}

}  // namespace ns_util
