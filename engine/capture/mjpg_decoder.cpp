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

  // Chroma plane sizes as the library lays them out (odd sizes round up, not width / 2).
  const int cw = binder_->PlaneWidth(1, w, samp);
  const int ch = binder_->PlaneHeight(1, h, samp);
  if (cw <= 0 || ch <= 0) return false;
  const size_t luma = size_t(w) * h;
  const size_t chroma = size_t(cw) * ch;
  unsigned char* planes[3] = {dst, dst + luma, dst + luma + chroma};
  int strides[3] = {w, cw, cw};
  if (binder_->DecompressToYuvPlanes(handle_, jpeg, jpeg_size, planes, w, strides, h, 0) != 0) {
    DropHandle();
    return false;
  }
  if (samp == kSamp420) return true;

  // Repack in place: I420 keeps the even chroma rows (and at 4:4:4 the even columns). Every
  // write lands at or before the byte it reads, so one forward pass is safe.
  const int ow = (w + 1) / 2;
  const int oh = (h + 1) / 2;
  const int xstep = samp == kSamp444 ? 2 : 1;
  uint8_t* out = dst + luma;
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* in = dst + luma + plane * chroma;
    for (int y = 0; y < oh; ++y) {
      const uint8_t* row = in + size_t(2 * y) * cw;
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
