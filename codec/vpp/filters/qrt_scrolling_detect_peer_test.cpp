// Scrolling detection on pictures FFmpeg makes: a tall lavfi picture (testsrc2, mandelbrot,
// noise) cropped at n * K rows gives (0, K) for every picture pair, also for odd K on grey
// pictures; a 640 x 480 window scrolling by 10 over a moving background gives (0, 10) for its
// rectangle; flat, narrow and clipped rectangles give (0, 0).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_scrolling_detect.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

constexpr int kW = 1280, kH = 720;

// The first count I420 pictures of a lavfi graph at 1280 x 720; empty when FFmpeg fails.
std::vector<std::unique_ptr<OwnedPicture>> RenderFrames(const std::string& graph, int count) {
  std::vector<std::unique_ptr<OwnedPicture>> frames;
  char path[] = "/tmp/qrt_scroll_peer_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return frames;
  close(fd);
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + graph + "\" -frames:v " +
                          std::to_string(count) + " -pix_fmt yuv420p -f rawvideo " + path;
  if (std::system(cmd.c_str()) == 0) {
    if (FILE* f = std::fopen(path, "rb")) {
      for (int i = 0; i < count; ++i) {
        auto p = std::make_unique<OwnedPicture>(kW, kH);
        if (std::fread(p->y.data(), 1, p->y.size(), f) != p->y.size() ||
            std::fread(p->u.data(), 1, p->u.size(), f) != p->u.size() ||
            std::fread(p->v.data(), 1, p->v.size(), f) != p->v.size())
          break;
        frames.push_back(std::move(p));
      }
      std::fclose(f);
    }
  }
  std::remove(path);
  return frames;
}

// The offsets of each rectangle between consecutive pictures.
std::vector<std::vector<int16_t>> Offsets(const std::vector<std::unique_ptr<OwnedPicture>>& f,
                                          const std::vector<std::array<int32_t, 4>>& rects) {
  auto det = qrtCScrollingDetect::Create(ns_util::qrtCpuFeatures());
  std::vector<std::vector<int16_t>> out;
  for (size_t i = 1; i < f.size(); ++i) {
    std::vector<int16_t> results(rects.size() * 2, 99);
    qrtScrollLists lists{reinterpret_cast<const int32_t(*)[4]>(rects.data()),
                         reinterpret_cast<int16_t(*)[2]>(results.data()),
                         static_cast<int32_t>(rects.size())};
    EXPECT_EQ(det->SetParam(1, reinterpret_cast<intptr_t>(&lists)), 0);
    EXPECT_EQ(det->SetParam(0, reinterpret_cast<intptr_t>(&f[i - 1]->pic)), 0);
    qrtPicture scratch = f[i]->pic;
    EXPECT_EQ(det->Process(f[i]->pic, scratch), 0);
    out.push_back(results);
  }
  return out;
}

TEST(ScrollingDetectPeer, CroppedTallPicturesGiveTheCropStep) {
  struct Case {
    const char* source;
    int k;
  } const cases[] = {
      {"testsrc2=size=1280x1100:rate=25", 8},
      {"testsrc2=size=1280x1100:rate=25", 38},
      {"mandelbrot=size=1280x1100:rate=25", 8},
      {"mandelbrot=size=1280x1100:rate=25", 38},
      {"color=gray:size=1280x1100,noise=alls=40:allf=t", 38},
      {"testsrc2=size=1280x1100:rate=25,hue=s=0", 3},
      {"mandelbrot=size=1280x1100:rate=25,hue=s=0", 5},
      {"color=gray:size=1280x1100,noise=alls=40:allf=t,hue=s=0", 5},
  };
  for (const Case& c : cases) {
    const std::string graph = std::string(c.source) +
                              ",trim=end_frame=1,loop=loop=4:size=1,crop=1280:720:0:n*" +
                              std::to_string(c.k) + ":exact=1";
    const auto frames = RenderFrames(graph, 5);
    ASSERT_EQ(frames.size(), 5u) << graph;
    for (const auto& r : Offsets(frames, {{0, 0, kW, kH}}))
      EXPECT_EQ(r, (std::vector<int16_t>{0, static_cast<int16_t>(c.k)})) << graph;
  }
}

TEST(ScrollingDetectPeer, WindowScrollingOverMovingContent) {
  const auto frames = RenderFrames(
      "testsrc2=size=1280x720:rate=25[bg];"
      "mandelbrot=size=640x1000:rate=25,trim=end_frame=1,loop=loop=5:size=1,"
      "crop=640:480:0:n*10[w];[bg][w]overlay=320:96[out0]",
      5);
  ASSERT_EQ(frames.size(), 5u);
  const std::vector<std::array<int32_t, 4>> rects = {
      {320, 96, 640, 480},      // the window
      {320, 96, 30, 480},       // too narrow
      {1270, 96, 640, 480},     // clipped to 10 columns
      {0, 600, kW, 120},        // the moving background below the window
  };
  for (const auto& r : Offsets(frames, rects))
    EXPECT_EQ(r, (std::vector<int16_t>{0, 10, 0, 0, 0, 0, 0, 0}));
}

TEST(ScrollingDetectPeer, FlatPicturesGiveZero) {
  const auto frames =
      RenderFrames("color=0x406080:size=1280x1100,trim=end_frame=1,loop=loop=3:size=1,"
                   "crop=1280:720:0:n*8",
                   3);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& r : Offsets(frames, {{0, 0, kW, kH}, {100, 100, 400, 300}}))
    EXPECT_EQ(r, (std::vector<int16_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace ns_vpp
