#include "engine/capture/video_cap_cropping.h"

#include <gtest/gtest.h>

#include <vector>

namespace Morvia {
namespace {

std::string Text(const VideoRect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width) +
         "x" + std::to_string(r.height);
}

TEST(CaptureCrop, AspectWindowsInWholeEvenUnits) {
  const struct {
    int32_t aw, ah;
    VideoRect source;
    bool valid;
    VideoRect want;
  } cases[] = {
      {4, 3, {0, 0, 1280, 720}, true, {160, 0, 960, 720}},
      {16, 9, {0, 0, 1280, 720}, true, {0, 0, 1280, 720}},
      {16, 9, {0, 0, 640, 480}, true, {0, 60, 640, 360}},
      {4, 3, {0, 0, 7, 480}, false, {}},       // narrower than one 8x6 unit
      {16, 9, {0, 0, 640, 17}, false, {}},     // lower than one 32x18 unit
      {4, 3, {0, 0, 650, 480}, true, {4, 0, 640, 480}},  // offset 5 made even
      {4, 3, {3, 1, 650, 480}, true, {7, 1, 640, 480}},  // offsets inside the source
      {1, 1, {0, 0, 641, 480}, true, {80, 0, 480, 480}},  // 2x2 units
      {8, 6, {0, 0, 1280, 720}, true, {160, 0, 960, 720}},  // 4:3 in other terms
      {21, 9, {0, 0, 1920, 1080}, true, {0, 128, 1918, 822}},  // 7:3 in 14x6 units
      {16, 0, {0, 0, 640, 480}, false, {}},
      {0, 9, {0, 0, 640, 480}, false, {}},
      {-4, 3, {0, 0, 640, 480}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.aw) + ":" + std::to_string(c.ah) + " in " + Text(c.source));
    VideoRect out{9, 9, 9, 9};
    ASSERT_EQ(ComputeAspectCrop(c.aw, c.ah, c.source, &out), c.valid);
    if (c.valid) {
      EXPECT_EQ(Text(out), Text(c.want));
    }
  }
}

// A capturer's frame as the policy objects see it; records what they set.
class FakeShape : public IVideoCapFrameShape {
 public:
  void GetOutputSize(uint32_t* w, uint32_t* h) override {
    *w = width;
    *h = height;
  }
  void GetCaptureArea(VideoRect* a) override { *a = area; }
  void SetCaptureCrop(const VideoRect& c) override { crops.push_back(c); }
  void SetCaptureRotation(uint32_t degrees) override { rotations.push_back(degrees); }

  uint32_t width = 0, height = 0;
  VideoRect area;
  std::vector<VideoRect> crops;
  std::vector<uint32_t> rotations;
};

TEST(CaptureCrop, ApplyCropsTheAreaOrTheWholeOutputInModesOneAndTwo) {
  const struct {
    int mode;
    VideoRect area;
    bool cropped;
    VideoRect want;
  } cases[] = {
      {1, {}, true, {160, 0, 960, 720}},                    // no area: the output size
      {2, {0, 0, 1280, 0}, true, {0, 0, 1280, 720}},        // a zero side counts as none
      {2, {0, 0, 640, 480}, true, {0, 60, 640, 360}},       // the area, not the output
      {1, {0, 0, 6, 6}, false, {}},                         // too small: nothing handed over
      {0, {}, false, {}},
      {3, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " area " + Text(c.area));
    FakeShape shape;
    shape.width = 1280;
    shape.height = 720;
    shape.area = c.area;
    CVideoCapCropping cropping;
    EXPECT_EQ(cropping.GetMode(), 0);
    cropping.SetMode(c.mode);
    EXPECT_EQ(cropping.GetMode(), c.mode);
    cropping.Apply(&shape);
    ASSERT_EQ(shape.crops.size(), c.cropped ? 1u : 0u);
    if (c.cropped) {
      EXPECT_EQ(Text(shape.crops[0]), Text(c.want));
    }
  }
}

// The window is kept for an unchanged source and made again for a new source or a new mode.
TEST(CaptureCrop, ComputeKeepsItsWindowUntilTheSourceOrTheModeChanges) {
  CVideoCapCropping cropping;
  cropping.SetMode(1);
  VideoRect crop;
  ASSERT_TRUE(cropping.Compute({0, 0, 1280, 720}, &crop));
  EXPECT_EQ(Text(crop), "160,0 960x720");
  ASSERT_TRUE(cropping.Compute({0, 0, 640, 480}, &crop));
  EXPECT_EQ(Text(crop), "0,0 640x480");
  EXPECT_FALSE(cropping.Compute({0, 0, 7, 480}, &crop));
  EXPECT_EQ(Text(crop), "0,0 640x480") << "an invalid window leaves the out rectangle alone";
  cropping.SetMode(2);
  ASSERT_TRUE(cropping.Compute({0, 0, 640, 480}, &crop));
  EXPECT_EQ(Text(crop), "0,60 640x360");
}

TEST(CaptureRotation, ApplyHandsOverQuarterTurnsInDegrees) {
  FakeShape shape;
  CVideoCapRotation rotation;
  EXPECT_EQ(rotation.GetCode(), 0);
  for (int code : {0, 1, 2, 3, 5, -1}) {
    rotation.SetCode(code);
    rotation.Apply(&shape);
  }
  EXPECT_EQ(shape.rotations, (std::vector<uint32_t>{0, 90, 180, 270, 0, 0}));
}

}  // namespace
}  // namespace Morvia
