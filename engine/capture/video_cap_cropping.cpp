/*
 * Finds the largest centred window of an aspect ratio for a capturer, and turns rotation codes
 * into degrees. Apply picks the rectangle to crop, Compute keeps the last window with its source,
 * and ComputeAspectCrop does the arithmetic. When no window fits, the capturer is sent no crop at
 * all.
 */
#include "engine/capture/video_cap_cropping.h"

#include <algorithm>
#include <numeric>

namespace Morvia {
namespace {

bool SameArea(const VideoRect& a, const VideoRect& b) {
  return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

}  // namespace

bool ComputeAspectCrop(int32_t aspect_width, int32_t aspect_height, const VideoRect& source,
                       VideoRect* crop) {
  if (aspect_width <= 0 || aspect_height <= 0 || !crop) return false;
  const uint32_t g = uint32_t(std::gcd(aspect_width, aspect_height));
  uint32_t uw = uint32_t(aspect_width) / g, uh = uint32_t(aspect_height) / g;
  if ((uw | uh) & 1) {
    uw *= 2;
    uh *= 2;
  }
  if (source.width < uw || source.height < uh) return false;
  // For 4:3 in 1280x720 the unit is 8x6, so n is min(160, 120) = 120 and the window 960x720.
  const uint32_t n = std::min(source.width / uw, source.height / uh);
  crop->width = uw * n;
  crop->height = uh * n;
  crop->left = source.left + (((source.width - crop->width) / 2) & ~1u);
  crop->top = source.top + (((source.height - crop->height) / 2) & ~1u);
  return true;
}

bool CVideoCapCropping::Compute(const VideoRect& source, VideoRect* crop) {
  if (dirty_ || !SameArea(source, source_)) {
    source_ = source;
    // A failed result is kept too, so a source that is too small is not tried again until
    // something changes.
    valid_ = mode_ == kFourThree ? ComputeAspectCrop(4, 3, source, &crop_)
                                 : ComputeAspectCrop(16, 9, source, &crop_);
    dirty_ = false;
  }
  if (valid_ && crop) *crop = crop_;
  return valid_;
}

void CVideoCapCropping::Apply(IVideoCapFrameShape* capturer) {
  if (mode_ != kFourThree && mode_ != kSixteenNine) return;
  VideoRect area;
  capturer->GetCaptureArea(&area);
  if (area.width == 0 || area.height == 0) {
    // Clears left and top as well, so an offset in an empty area cannot shift the window.
    area = VideoRect{};
    capturer->GetOutputSize(&area.width, &area.height);
  }
  VideoRect crop;
  if (Compute(area, &crop)) capturer->SetCaptureCrop(crop);
}

uint32_t CVideoCapRotation::DegreesOf(int code) {
  switch (code) {
    case 1:
      return 90;
    case 2:
      return 180;
    case 3:
      return 270;
    default:
      return 0;
  }
}

}  // namespace Morvia
