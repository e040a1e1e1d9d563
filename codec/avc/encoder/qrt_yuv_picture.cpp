/*
 * Builds and recycles the encoder's pictures, whose pixel buffers come from a shared allocator and
 * are held only while a picture is handed out. Creating a picture takes a buffer once to test the
 * size and gives it back at once. The pool makes a fixed number of equal pictures, owns them
 * through raw pointers and deletes them itself, so Init either completes or leaves the pool empty.
 */
#include "codec/avc/encoder/qrt_yuv_picture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

std::unique_ptr<qrtCYuvPicture> qrtCYuvPicture::Create(ns_util::qrtCAllocator* allocator, int width,
                                                       int height) {
  qrtStatus s = 0;
  // The constructor is private, which rules out make_unique, and it reports failure through s, so
  // both the pointer and the status must be checked.
  std::unique_ptr<qrtCYuvPicture> p(new (std::nothrow)
                                        qrtCYuvPicture(allocator, width, height, &s));
  if (!p || qrtFailed(s)) return nullptr;
  // The construction took a buffer to prove the geometry; the picture holds one only while it
  // is handed out.
  if (allocator && qrtFailed(p->FreeBuffer())) return nullptr;
  p->ResetState();
  return p;
}

// The analysis pointer and the crop window are not touched here and survive a reset.
void qrtCYuvPicture::ResetState() {
  pic_id = 0;
  temporal_id = 255;
  frame_num = frame_num_wrap = 0;
  long_term_frame_idx = long_term_pic_num = 0;
  kind = kQrtPicP;
  long_term = 0;
  long_term_index = 0;
  in_use = false;
  state = kQrtPicFree;
}

qrtStatus qrtCYuvPicture::Reset() {
  ResetState();
  // A picture without a buffer is already released, so repeated resets succeed.
  if (!Buffer()) return 0;
  return FreeBuffer();
}

qrtStatus qrtCYuvPicture::AddRefBuffer() {
  if (IsWrapped()) return ns_status::kPicAddRefWrapped;
  if (!Allocator() || !Buffer()) return ns_status::kPicAddRefNoBuffer;
  return Allocator()->AddRef(Buffer());
}

// Needs w and h of at least 2 and no larger than the coded size; otherwise cw - pw goes negative
// and turns into a huge memset length. For 1080 visible rows in 1088 coded ones, rows 1080 to 1087
// repeat row 1079.
void qrtCYuvPicture::FillFromI420(const uint8_t* frame, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t chroma = static_cast<size_t>(w / 2) * static_cast<size_t>(h / 2);
  const uint8_t* plane[3] = {frame, frame + luma, frame + luma + chroma};
  uint8_t* dst[3] = {Y(), U(), V()};
  const int stride[3] = {LumaStride(), ChromaStride(), ChromaStride()};
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    const int cw = p ? Width() / 2 : Width(), ch = p ? Height() / 2 : Height();
    for (int y = 0; y < ch; ++y) {
      const uint8_t* s = plane[p] + static_cast<size_t>(std::min(y, ph - 1)) * pw;
      uint8_t* d = dst[p] + static_cast<ptrdiff_t>(y) * stride[p];
      std::memcpy(d, s, static_cast<size_t>(pw));
      std::memset(d + pw, s[pw - 1], static_cast<size_t>(cw - pw));
    }
  }
}

qrtStatus qrtCDpbMgr::Init(const int crop[4], int width, int height, int n) {
  // The old pictures go first, so they are lost even when n is refused.
  Uninit();
  if (n < 1) return ns_status::kDpbNoPicture;
  pics_.reset(new (std::nothrow) qrtCYuvPicture*[static_cast<size_t>(n)]());
  if (!pics_) return ns_status::kDpbNoPicture;
  width_ = width;
  height_ = height;
  // The member count_ is the loop counter, so on failure Uninit deletes exactly the pictures built
  // so far.
  for (count_ = 0; count_ < n; ++count_) {
    std::unique_ptr<qrtCYuvPicture> p = qrtCYuvPicture::Create(allocator_, width, height);
    if (!p) {
      Uninit();
      return ns_status::kDpbNoPicture;
    }
    p->SetCrop(crop);
    pics_[static_cast<size_t>(count_)] = p.release();
  }
  initialised_ = true;
  return 0;
}

qrtStatus qrtCDpbMgr::Uninit() {
  // The array holds raw pointers, so the pictures must be deleted before it is freed. Clearing
  // count_ makes a second call, such as the destructor's, do nothing.
  for (int i = 0; i < count_; ++i) delete pics_[static_cast<size_t>(i)];
  pics_.reset();
  count_ = 0;
  initialised_ = false;
  return 0;
}

qrtStatus qrtCDpbMgr::SetCropWindow(const int crop[4]) {
  for (int i = 0; i < count_; ++i) {
    if (!pics_[static_cast<size_t>(i)]) return ns_status::kDpbMissingPicture;
    pics_[static_cast<size_t>(i)]->SetCrop(crop);
  }
  return 0;
}

}  // namespace ns_avc
