// The content detector on pages of real rendered text (ffmpeg drawtext, DejaVu Sans) and on
// camera-like frames (mandelbrot with temporal noise).
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "codec/avc/encoder/qrt_content_detect.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

// 360 is not a multiple of 16: the detector's grid has 40 x 23 macroblocks, but only the first 22
// rows lie wholly inside the picture and are classified.
constexpr int kW = 640, kH = 360;
constexpr char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// One I420 frame rendered by ffmpeg from a lavfi graph; empty when ffmpeg fails.
std::vector<uint8_t> Render(const std::string& graph) {
  // The graph stands between double quotes on a shell command line, so it may contain drawtext's
  // single quotes but no double quotes.
  const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i \"" + graph +
                          "\" -frames:v 1 -pix_fmt yuv420p -f rawvideo -";
  std::vector<uint8_t> out(kW * kH * 3 / 2);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  const size_t got = fread(out.data(), 1, out.size(), p);
  // pclose comes first in the condition so that it runs even after a short read.
  if (pclose(p) != 0 || got != out.size()) return {};
  return out;
}

// Fills the page from top to bottom with one repeated sentence. Lines are fontsize + 6 apart, so
// size 12 gives 20 lines and size 24 gives 12.
std::string TextPage(int fontsize) {
  std::string g = "color=white:s=" + std::to_string(kW) + "x" + std::to_string(kH);
  for (int line = 0; line * (fontsize + 6) + fontsize < kH; ++line)
    g += ",drawtext=fontfile=" + std::string(kFont) + ":fontsize=" + std::to_string(fontsize) +
         ":fontcolor=black:x=8:y=" + std::to_string(4 + line * (fontsize + 6)) +
         ":text='Quarterly figures rose 12 percent while costs fell'";
  return g;
}

struct Result {
  int camera, text_mbs;
};

// Each call builds a new detector, so no result kept from another feature level can hide a
// difference.
Result Detect(std::vector<uint8_t>& frame, uint32_t features) {
  qrtPicture pic;
  pic.plane[0] = frame.data();
  pic.plane[1] = frame.data() + kW * kH;
  pic.plane[2] = pic.plane[1] + kW * kH / 4;
  pic.stride[0] = kW;
  pic.stride[1] = pic.stride[2] = kW / 2;
  pic.width = pic.crop_width = kW;
  pic.height = pic.crop_height = kH;
  qrtStatus st;
  std::unique_ptr<qrtCContentDetect> d(qrtCContentDetect::Create(features, &st));
  const qrtContentRegion all{0, 0, kW, kH};
  const qrtContentRegionList list{&all, 0, 1};
  d->SetParam(0, reinterpret_cast<intptr_t>(&list));
  EXPECT_EQ(d->Process(pic, pic), 0);
  // The detector reports 0 or 1, so -1 left in place fails either expectation.
  int32_t camera = -1;
  d->GetParam(0, &camera);
  return {camera, d->text_count()};
}

TEST(ContentDetectFfmpeg, TextPagesAgainstCameraFrames) {
  for (int fontsize : {12, 16, 24}) {
    std::vector<uint8_t> page = Render(TextPage(fontsize));
    ASSERT_FALSE(page.empty()) << "ffmpeg drawtext with " << kFont;
    for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
      const Result r = Detect(page, f);
      // Not camera content means more than 46 of the 920 macroblocks were found to be text.
      EXPECT_EQ(r.camera, 0) << "font " << fontsize << " f=" << f;
      // Most macroblocks of a full page hold glyph edges.
      EXPECT_GT(r.text_mbs, 40 * 23 / 4) << "font " << fontsize << " f=" << f;
    }
  }
  // The seed sets the starting scale, giving two different pictures; the added noise stands in for
  // a camera's grain.
  for (int seed : {1, 2}) {
    std::vector<uint8_t> cam =
        Render("mandelbrot=s=" + std::to_string(kW) + "x" + std::to_string(kH) +
               ":start_scale=" + std::to_string(seed) + ",noise=alls=5:allf=t");
    ASSERT_FALSE(cam.empty());
    for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
      const Result r = Detect(cam, f);
      EXPECT_EQ(r.camera, 1) << "mandelbrot " << seed << " f=" << f << " text " << r.text_mbs;
    }
  }
}

}  // namespace
}  // namespace ns_avc
