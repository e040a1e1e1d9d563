#include "codec/avc/encoder/qrt_input_chain.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ns_avc {

namespace {

bool HasLumaPlane(uint32_t format) {
  switch (format & kQrtFormatCodeMask) {
    case kQrtI420:
    case kQrtI444:
    case kQrtNv12:
    case kQrtNv21:
    case kQrtYv12:
    case kQrtI420Alpha:
      return true;
    default:
      return false;
  }
}

}  // namespace

void qrtCInputChain::Init(int width, int height, int visible_width, int visible_height) {
  Clear();
  width_ = width;
  height_ = height;
  vw_ = visible_width;
  vh_ = visible_height;
  motion_.reset(new (std::nothrow) qrtCCoarseMotion(cpu_));
  if (motion_ && !motion_->Init(width, height)) motion_.reset();
  if (!motion_ || vw_ < 16 || vh_ < 16 || vw_ > width_ || vh_ > height_) width_ = height_ = 0;
}

void qrtCInputChain::Clear() {
  count_ = 0;
  broken_ = true;
  newest_ok_ = false;
  luma_.clear();
  if (motion_) motion_->Reset();
}

void qrtCInputChain::Add(const qrtPicture& in) {
  newest_ok_ = false;
  if (!width_) return;
  if (!in.plane[0] || !HasLumaPlane(in.format) || in.crop_width != vw_ || in.crop_height != vh_ ||
      in.crop_x < 0 || in.crop_y < 0 || in.stride[0] < in.crop_x + vw_) {
    broken_ = true;
    return;
  }
  // A broken chain (or one more than it holds) keeps only the newest input: the start of the
  // next chain when it is coded.
  if (count_ == kMaxInputs) broken_ = true;
  if (broken_) count_ = 0;
  try {
    if (luma_.size() <= static_cast<size_t>(count_)) luma_.resize(static_cast<size_t>(count_) + 1);
    luma_[static_cast<size_t>(count_)].resize(static_cast<size_t>(width_) * height_);
  } catch (const std::bad_alloc&) {
    broken_ = true;
    return;
  }
  // The visible luma, its last column and row repeated over the coded size.
  uint8_t* dst = luma_[static_cast<size_t>(count_)].data();
  const uint8_t* src =
      in.plane[0] + static_cast<ptrdiff_t>(in.crop_y) * in.stride[0] + in.crop_x;
  for (int y = 0; y < vh_; ++y) {
    uint8_t* row = dst + static_cast<ptrdiff_t>(y) * width_;
    std::memcpy(row, src + static_cast<ptrdiff_t>(y) * in.stride[0], static_cast<size_t>(vw_));
    std::memset(row + vw_, row[vw_ - 1], static_cast<size_t>(width_ - vw_));
  }
  for (int y = vh_; y < height_; ++y)
    std::memcpy(dst + static_cast<ptrdiff_t>(y) * width_,
                dst + static_cast<ptrdiff_t>(vh_ - 1) * width_, static_cast<size_t>(width_));
  ++count_;
  newest_ok_ = true;
}

void qrtCInputChain::Restart() {
  if (!newest_ok_) {
    // Without the coded input's luma no later step can be followed from it.
    count_ = 0;
    broken_ = true;
    return;
  }
  std::swap(luma_[0], luma_[static_cast<size_t>(count_ - 1)]);
  count_ = 1;
  broken_ = false;
}

bool qrtCInputChain::Judge(int coded_share, bool* cut, int* share) {
  if (!width_ || broken_ || count_ < 3) return false;
  // Buffers are reused for later inputs: nothing kept from an earlier judgement.
  motion_->Reset();
  *cut = false;
  int before = coded_share;
  for (int i = 1; i < count_; ++i) {
    const uint8_t* ref = luma_[static_cast<size_t>(i - 1)].data();
    const uint8_t* cur = luma_[static_cast<size_t>(i)].data();
    motion_->Estimate(cur, width_, cur, ref, width_, ref);
    if (!motion_->Field()) return false;
    // As the cut test between coded pictures: unpredicted at every vector, also to the sample.
    if (motion_->UnpredictedPercent() >= kQrtRefinedShare)
      motion_->RefineUnpredicted(cur, width_, ref, width_);
    *cut = *cut || qrtIsCut(before, motion_->UnpredictedPercent());
    before = motion_->UnpredictedPercent();
  }
  *share = before;
  return true;
}

}  // namespace ns_avc
