#include "engine/capture/mjpg_decoder.h"

#include <cstring>

#include "engine/core/shared_registry.h"

namespace Morvia {
namespace {

// turbojpeg's subsampling codes.
enum { kSamp444 = 0, kSamp422 = 1, kSamp420 = 2, kSampGray = 3 };

}  // namespace

CMjpgDecoder::~CMjpgDecoder() {
  DropHandle();
  if (binder_) SharedResourceRegistry::Instance().ReleaseTurboJpeg(binder_);
}

void CMjpgDecoder::DropHandle() {
  if (handle_ && binder_) binder_->Destroy(handle_);
  handle_ = nullptr;
}

bool CMjpgDecoder::Prepare() {
  if (!binder_) binder_ = SharedResourceRegistry::Instance().AcquireTurboJpeg();
  if (!binder_) return false;
  if (!handle_) handle_ = binder_->InitDecompress();
  return handle_ != nullptr;
}

bool CMjpgDecoder::DecodeMjpgToI420(uint8_t* dst, size_t dst_size, const uint8_t* jpeg,
                                    size_t jpeg_size, int width, int height) {
  if (!dst || !jpeg || jpeg_size == 0 || width <= 0 || height <= 0) return false;
  if (!Prepare()) return false;
  int w = 0, h = 0, samp = -1;
  if (binder_->DecompressHeader2(handle_, const_cast<unsigned char*>(jpeg), jpeg_size, &w, &h,
                                 &samp) != 0) {
    DropHandle();
    return false;
  }
  if (samp == kSampGray || w != width || h != height) return false;
  if (samp != kSamp420 && samp != kSamp422 && samp != kSamp444) return false;
  unsigned long needed = binder_->BufSizeYuv2(w, 1, h, samp);
  if (needed == 0 || needed == (unsigned long)-1 || needed > dst_size) return false;

  // Plane sizes as the library lays them out: odd sizes round up to whole samples, also in
  // luma (a 4:2:0 picture of 853x479 decodes 854x480 luma), never width / 2.
  int pw[3], ph[3];
  for (int c = 0; c < 3; ++c) {
    pw[c] = binder_->PlaneWidth(c, w, samp);
    ph[c] = binder_->PlaneHeight(c, h, samp);
    if (pw[c] <= 0 || ph[c] <= 0) return false;
  }
  const size_t luma_in = size_t(pw[0]) * ph[0];
  const size_t chroma_in = size_t(pw[1]) * ph[1];
  if (luma_in + 2 * chroma_in > dst_size) return false;
  unsigned char* planes[3] = {dst, dst + luma_in, dst + luma_in + chroma_in};
  int strides[3] = {pw[0], pw[1], pw[2]};
  if (binder_->DecompressToYuvPlanes(handle_, jpeg, jpeg_size, planes, w, strides, h, 0) != 0) {
    DropHandle();
    return false;
  }

  // Repack in place to tight I420: luma rows of width bytes, then chroma from the even rows (and
  // at 4:4:4 the even columns). Every write lands at or before the byte it reads, so one forward
  // pass is safe.
  const int ow = (w + 1) / 2;
  const int oh = (h + 1) / 2;
  uint8_t* out = dst;
  for (int y = 0; y < h; ++y) {
    std::memmove(out, dst + size_t(y) * pw[0], size_t(w));
    out += w;
  }
  const int ystep = ph[1] >= h ? 2 : 1;
  const int xstep = pw[1] >= w ? 2 : 1;
  for (int plane = 1; plane < 3; ++plane) {
    const uint8_t* in = planes[plane];
    for (int y = 0; y < oh; ++y) {
      const uint8_t* row = in + size_t(ystep * y) * pw[plane];
      if (xstep == 1) {
        std::memmove(out, row, size_t(ow));
      } else {
        for (int x = 0; x < ow; ++x) out[x] = row[2 * x];
      }
      out += ow;
    }
  }
  return true;
}

}  // namespace Morvia
