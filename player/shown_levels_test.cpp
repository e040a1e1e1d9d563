// Photos and mirrored video as a user sees them: pushed into the player, decoded (photos in their
// own process), carried by the engine's video source to the video renderer and drawn into a
// window, headless and on a private Xvfb, by either render object, then read back from the
// window. A grey ramp is drawn with its own levels whatever the photo's sampling, and whatever
// range the video stream says its samples have; colour stripes with their own colours whatever
// range and matrix the stream says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/testing/ffmpeg_plugin.h"
#include "engine/render/video_renderer_impl.h"
#include "platform/ui/testing/xvfb_server.h"
#include "player/h/liveplay.h"
#include "player/liveplay_test_support.h"
#include "player/test_media.h"

namespace ns_liveplay {
namespace {

using test::photo_push;
using test::timed_push;

constexpr int kWidth = 512, kHeight = 32;

// The ramp's own level at column x: black to white across the picture.
int ramp_level(int x) { return x * 255 / (kWidth - 1); }

// Columns where the ramp is near black, near white and in between.
constexpr int kColumns[] = {16, 26, 128, 257, 384, 486, 496};

struct back_end {
  const char* name;
  bool x11;
  int32_t method;
};

class ShownLevels : public ::testing::TestWithParam<back_end> {
 protected:
  void SetUp() override {
    const back_end& b = GetParam();
    bd_ui::WindowOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.headless = !b.x11;
    if (b.x11) {
      if (!xvfb_.Start("1024x768x24")) GTEST_SKIP() << "Xvfb is not available";
      o.display = xvfb_.display();
    }
    window_ = bd_ui::Window::Create(o, nullptr);
    ASSERT_TRUE(window_);
    ASSERT_EQ(window_->IsHeadless(), !b.x11);
    // A window that is not mapped yet is skipped by the GL object.
    ASSERT_TRUE(test::wait_for([&] { return window_->Pump(10), window_->IsVisible(); }, 10000));
    ASSERT_EQ(Morvia::CreateVideoRenderer(window_.get(), unknown_.Receive()), Morvia::kOk);
    renderer_ =
        static_cast<Morvia::CVideoRenderer*>(static_cast<Morvia::IVideoRenderer*>(unknown_.Get()));
    ASSERT_EQ(renderer_->SetRenderMethod(b.method), Morvia::kOk);
    int32_t method = -1;
    renderer_->GetRenderMethod(&method);
    if (method != b.method) GTEST_SKIP() << "no EGL with OpenGL ES 3 for this window";

    liveplay_it* p = nullptr;
    ASSERT_EQ(create_liveplay(&p), 0);
    player_ = p;
    std::string cache = dir_.file("cache");
    ASSERT_EQ(player_->set(k_set_cache_folder, cache.data()), 0);
    open_config_t config{};
    config.kind = k_open_video;
    config.video_enabled = true;
    config.video_input = renderer_;
    ASSERT_EQ(player_->open(&config), 0);
  }
  void TearDown() override {
    if (player_) destroy_liveplay(player_);
    renderer_ = nullptr;
    unknown_.Reset();
    window_.reset();
  }

  // Waits until the renderer has taken `frames` pictures, draws the last one on the window's
  // thread and reads the window back.
  bd_ui::Image shown(uint32_t frames) {
    EXPECT_TRUE(test::wait_for(
        [&] {
          uint32_t n = 0;
          renderer_->GetFrameCount(&n);
          return n >= frames;
        },
        60000))
        << "pictures delivered";
    renderer_->DrawPending();
    int32_t method = -1;
    renderer_->GetRenderMethod(&method);
    EXPECT_EQ(method, GetParam().method) << "drawn by the object asked for";
    bd_ui::Image image;
    EXPECT_TRUE(window_->ReadBack(&image));
    return image;
  }

  // The levels drawn at the sampled columns of the middle row; every channel within 2 of the
  // ramp's own (a grey drawn grey).
  void expect_ramp(const bd_ui::Image& image, const std::string& what) {
    ASSERT_EQ(image.width(), kWidth) << what;
    ASSERT_EQ(image.height(), kHeight) << what;
    std::string drawn, own;
    bool near = true;
    for (int x : kColumns) {
      const uint32_t p = image.pixel(x, kHeight / 2);
      const int want = ramp_level(x);
      for (int shift : {0, 8, 16}) near = near && std::abs(int((p >> shift) & 0xFF) - want) <= 2;
      drawn += " " + std::to_string((p >> 8) & 0xFF);
      own += " " + std::to_string(want);
    }
    EXPECT_TRUE(near) << what << ": drawn" << drawn << ", the ramp's own" << own;
  }

  // Pushes the clip's access units as mirrored video, one at a time (a picture that comes while
  // one is drawn may be dropped on the way), and answers the window once the last is drawn.
  bd_ui::Image mirrored(const std::string& clip, size_t count, uint32_t* frames) {
    const auto units = Morvia::test::SplitAccessUnits(test::read_file(clip));
    EXPECT_EQ(units.size(), count) << clip;
    for (size_t i = 0; i < units.size(); ++i) {
      timed_push p(k_payload_h264, units[i].bytes, uint16_t(i), 1000 + 33 * i);
      EXPECT_EQ(player_->push(&p.packet), 0);
      const uint32_t want = ++*frames;
      EXPECT_TRUE(test::wait_for(
          [&] {
            uint32_t n = 0;
            renderer_->GetFrameCount(&n);
            return n >= want;
          },
          60000));
    }
    return shown(*frames);
  }

  // The ramp as a grey picture file.
  std::string ramp_file() {
    const std::string path = dir_.file("ramp.pgm");
    std::string pgm = "P5 " + std::to_string(kWidth) + " " + std::to_string(kHeight) + " 255\n";
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) pgm += char(ramp_level(x));
    test::write_file(path, pgm.data(), pgm.size());
    return path;
  }

  test::scratch_dir dir_;
  bd_ui::test::XvfbServer xvfb_;
  std::unique_ptr<bd_ui::Window> window_;
  Morvia::ComPtr<Morvia::IWdNUnknown> unknown_;
  Morvia::CVideoRenderer* renderer_ = nullptr;  // unknown_'s
  liveplay_it* player_ = nullptr;
};

TEST_P(ShownLevels, AGreyRampPhotoKeepsItsLevelsInEverySampling) {
  const std::string ramp = ramp_file();
  uint32_t frames = 0;
  for (const char* sample : {"2x2", "2x1", "1x1"}) {
    const std::string jpeg = dir_.file(std::string("ramp") + sample + ".jpg");
    ASSERT_TRUE(test::run(std::string("sh -c 'ffmpeg -nostdin -loglevel error -y -i ") + ramp +
                          " -f image2 -c:v ppm - | cjpeg -quality 100 -sample " + sample +
                          " -outfile " + jpeg + "'"));
    const std::vector<uint8_t> bytes = test::read_file(jpeg);
    photo_push p(sample, k_asset_show, &bytes);
    ASSERT_EQ(player_->push(&p.packet), 0);
    expect_ramp(shown(++frames), std::string("sampling ") + sample);
  }
}

// Photos whose sizes' bytes in the frame header look like markers are shown (each fills the
// window, stretched).
TEST_P(ShownLevels, PhotosOfAnySizeAreShown) {
  uint32_t frames = 0;
  for (const char* size : {"65500x16", "16x65500", "50000x255"}) {
    const std::string jpeg = dir_.file(std::string(size) + ".jpg");
    ASSERT_TRUE(test::run(
        "sh -c 'ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=0x646464:s=" +
        std::string(size) + " -frames:v 1 -f image2 -c:v ppm - | cjpeg -outfile " + jpeg + "'"));
    const std::vector<uint8_t> bytes = test::read_file(jpeg);
    photo_push p(size, k_asset_show, &bytes);
    ASSERT_EQ(player_->push(&p.packet), 0);
    const bd_ui::Image image = shown(++frames);
    ASSERT_EQ(image.width(), kWidth) << size;
    const uint32_t centre = image.pixel(kWidth / 2, kHeight / 2);
    EXPECT_NEAR(int(centre & 0xFF), 0x64, 2) << size;
  }
}

TEST_P(ShownLevels, AGreyRampVideoKeepsItsLevelsInEitherRange) {
  const std::string ramp = ramp_file();
  uint32_t frames = 0;
  for (const char* range : {"full", "limited"}) {
    // The same ramp as full-range (video_full_range_flag 1) and limited-range samples (0).
    const bool full = std::string(range) == "full";
    const std::string clip = dir_.file(std::string(range) + ".h264");
    ASSERT_TRUE(test::run("ffmpeg -nostdin -loglevel error -y -loop 1 -i " + ramp +
                          " -frames:v 5 -vf scale=out_range=" + range + " -pix_fmt " +
                          (full ? "yuvj420p -color_range pc" : "yuv420p -color_range tv") +
                          " -colorspace bt470bg -c:v libx264 -qp 4 -bf 0 -f h264 " + clip));
    expect_ramp(mirrored(clip, 5, &frames), std::string(range) + " range");
  }
}

TEST_P(ShownLevels, ColourStripesVideoKeepsItsColoursInEveryRangeAndMatrix) {
  // Eight stripes of 64 columns, saturated and mixed colours.
  const uint8_t colours[8][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                                 {0, 255, 255}, {255, 0, 255}, {128, 128, 128}, {230, 120, 40}};
  const std::string stripes = dir_.file("stripes.ppm");
  std::string ppm = "P6 " + std::to_string(kWidth) + " " + std::to_string(kHeight) + " 255\n";
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) ppm.append(reinterpret_cast<const char*>(colours[x / 64]), 3);
  test::write_file(stripes, ppm.data(), ppm.size());
  uint32_t frames = 0;
  for (const char* range : {"limited", "full"}) {
    for (const char* matrix : {"bt709", "bt601"}) {
      const std::string what = std::string(range) + " range, " + matrix;
      const std::string clip = dir_.file(std::string(range) + matrix + ".h264");
      ASSERT_TRUE(
          test::run("ffmpeg -nostdin -loglevel error -y -loop 1 -i " + stripes +
                    " -frames:v 2 -vf scale=out_range=" + range + ":out_color_matrix=" + matrix +
                    " -pix_fmt " + (std::string(range) == "full" ? "yuvj420p" : "yuv420p") +
                    " -color_range " + (std::string(range) == "full" ? "pc" : "tv") +
                    " -colorspace " + (std::string(matrix) == "bt709" ? "bt709" : "smpte170m") +
                    " -c:v libx264 -qp 4 -bf 0 -f h264 " + clip))
          << what;
      const bd_ui::Image image = mirrored(clip, 2, &frames);
      ASSERT_EQ(image.width(), kWidth) << what;
      for (int s = 0; s < 8; ++s) {
        const uint32_t p = image.pixel(64 * s + 32, kHeight / 2);
        const int drawn[3] = {int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)};
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(drawn[c], colours[s][c], 6) << what << ", stripe " << s << ", channel " << c;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, ShownLevels,
                         ::testing::Values(back_end{"HeadlessGL", false, Morvia::kMethodGL},
                                           back_end{"HeadlessSoftware", false,
                                                    Morvia::kMethodSoftware},
                                           back_end{"X11GL", true, Morvia::kMethodGL},
                                           back_end{"X11Software", true, Morvia::kMethodSoftware}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ns_liveplay
