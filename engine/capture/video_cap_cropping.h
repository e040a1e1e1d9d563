#pragma once
// The cropping and rotation a capturer applies to each frame: two small policy objects that
// work on any capturer through IVideoCapFrameShape, and the aspect crop they compute.

#include <cstdint>

#include "engine/core/engine_interfaces.h"

namespace Morvia {

// What the policy objects ask of a capturer for the frame it is about to deliver.
class IVideoCapFrameShape {
 public:
  // The frame's size in pixels.
  virtual void GetOutputSize(uint32_t* width, uint32_t* height) = 0;
  // The frame's capture area; zero width or height when it has none of its own.
  virtual void GetCaptureArea(VideoRect* area) = 0;
  virtual void SetCaptureCrop(const VideoRect& crop) = 0;
  // 0, 90, 180 or 270.
  virtual void SetCaptureRotation(uint32_t degrees) = 0;

 protected:
  ~IVideoCapFrameShape() = default;
};

// The largest window of the aspect ratio that fits the source in whole units, centred, its
// offsets inside the source made even (so chroma rows and columns stay paired). A unit is the
// ratio in lowest terms, doubled when either side is odd (4:3 gives 8x6, 16:9 32x18). False when
// a side of the ratio is not positive or the source is smaller than one unit.
bool ComputeAspectCrop(int32_t aspect_width, int32_t aspect_height, const VideoRect& source,
                       VideoRect* crop);

// Crop to 4:3 (mode 1) or 16:9 (mode 2); any other mode leaves frames as they are. The window is
// computed again only when the mode was set or the source changed.
class CVideoCapCropping {
 public:
  enum : int { kNone = 0, kFourThree = 1, kSixteenNine = 2 };
  virtual ~CVideoCapCropping() = default;

  void SetMode(int mode) {
    mode_ = mode;
    dirty_ = true;
  }
  int GetMode() const { return mode_; }
  // The window for a source; false (crop untouched) when none fits. Modes other than 1 are
  // computed as 16:9.
  bool Compute(const VideoRect& source, VideoRect* crop);
  // Modes 1 and 2 only: crops the capturer's area (its whole output when the area is empty).
  void Apply(IVideoCapFrameShape* capturer);

 private:
  bool dirty_ = true;
  bool valid_ = false;
  VideoRect source_;
  VideoRect crop_;
  int mode_ = kNone;
};

// A quarter-turn rotation: code 1 is 90 degrees, 2 180, 3 270, anything else none.
class CVideoCapRotation {
 public:
  virtual ~CVideoCapRotation() = default;
  void SetCode(int code) { code_ = code; }
  int GetCode() const { return code_; }
  static uint32_t DegreesOf(int code);
  void Apply(IVideoCapFrameShape* capturer) const { capturer->SetCaptureRotation(DegreesOf(code_)); }

 private:
  int code_ = 0;
};

}  // namespace Morvia
