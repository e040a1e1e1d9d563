// A video window's frame sink behind the real media player: the mirroring test sender's
// pictures reach it as ffmpeg decodes them, and removing the window takes the sink off the
// player first.
#include "app/ui/testing/fake_renderer.h"
#include "app/ui/video_render.h"
#include "app/ui/video_window_controller_win.h"

#include "engine/core/morvia.h"
#include "tools/air_harness/peer_process.h"
#include "tools/air_servers/frame_counter.h"
#include "tools/air_servers/server_harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using bd_air::test::run_command;
namespace fs = std::filesystem;

namespace {

// The md5 column of framemd5-style lines.
std::vector<std::string> md5_column(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string m = line.substr(comma + 1);
    m.erase(0, m.find_first_not_of(' '));
    out.push_back(m);
  }
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(VideoWindowPeer, MirroredFramesReachTheVideoWindowsSinkAsFfmpegDecodesThem) {
  char pattern[] = "/tmp/bd-video-window-peer-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ::chmod(dir.c_str(), 0755);
  setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
  const std::string clip = dir + "/clip.h264";
  ASSERT_EQ(run_command({"ffmpeg",
                         "-loglevel",
                         "error",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc2=size=320x180:rate=30",
                         "-frames:v",
                         "30",
                         "-pix_fmt",
                         "yuv420p",
                         "-c:v",
                         "libx264",
                         "-bf",
                         "0",
                         "-g",
                         "10",
                         "-f",
                         "h264",
                         clip},
                        60000),
            0);
  std::string ffmpeg_out;
  ASSERT_EQ(run_command({"sh", "-c", "ffmpeg -v error -i " + clip + " -f framemd5 - 2>/dev/null"},
                        60000, &ffmpeg_out),
            0);
  const auto oracle = md5_column(ffmpeg_out);
  ASSERT_EQ(oracle.size(), 30u);

  Morvia::GContent* content = Morvia::GetContent(0);
  ASSERT_EQ(content->Init(), 0);
  Morvia::SetVideoRendererFactory(&bd_app::test::fake_renderer::make);
  std::FILE* md5_file = std::fopen((dir + "/frames.md5").c_str(), "w");
  ASSERT_NE(md5_file, nullptr);
  auto counter = Morvia::ComPtr<bd_air::test::frame_counter>::Adopt(
      bd_air::test::frame_counter::create(md5_file));
  bd_app::test::fake_renderer::forward = counter.Get();

  setenv("BEAMDOCK_KEY_MODULE", BD_KEY_MODULE, 1);
  setenv("BEAMDOCK_AUDIO_DEVICE", "null", 1);
  bd_air::test::server_harness harness;
  bd_air::test::server_harness::options o;
  o.publish = false;
  o.real_player = true;
  const std::string cache = dir + "/cache";
  o.cache_folder.assign(cache.begin(), cache.end());
  ASSERT_TRUE(harness.start(o));

  bd_ui::LoopOptions loop;
  loop.headless = true;
  auto controller = bd_video_window_controller_win::start(loop);
  ASSERT_TRUE(controller);
  const bd_rect r{0, 0, 320, 180};
  const int id = controller->add_window_auto(&r);
  ASSERT_NE(id, 0);
  auto* sink = static_cast<video_render*>(controller->get_window_render(id));
  ASSERT_NE(sink, nullptr);
  controller->attach_window(id, true);
  ASSERT_TRUE(controller->wait_idle(5000));
  EXPECT_TRUE(sink->has_renderer());

  std::string out;
  EXPECT_EQ(run_command({BD_SENDER, "127.0.0.1", "50000", clip, "--mirror-port", "7100",
                         "--hold-ms", "1000", "--fps", "30"},
                        30000, &out),
            0)
      << out;
  EXPECT_TRUE(harness.wait_for(bd_air::k_srv_mirror_closed));
  for (int i = 0; i < 100; ++i) {
    auto got = md5_column(read_text(dir + "/frames.md5"));
    if (!got.empty() && got.back() == oracle.back()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Removal detaches the sink from the player before its window goes.
  EXPECT_TRUE(controller->remove_window(id));
  ASSERT_TRUE(controller->wait_idle(5000));
  bd_video_window_controller_win::shutdown(std::move(controller));
  harness.stop();
  bd_app::test::fake_renderer::forward = nullptr;
  Morvia::SetVideoRendererFactory(nullptr);
  content->Uninit();
  std::fclose(md5_file);

  const auto got = md5_column(read_text(dir + "/frames.md5"));
  // The engine's deliver adaptor keeps only the newest picture, so pictures that arrive while
  // one is on its way may be skipped; the last one always arrives, and none is altered.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), oracle.back());
  size_t j = 0;
  for (const auto& m : got) {
    while (j < oracle.size() && oracle[j] != m) ++j;
    ASSERT_LT(j, oracle.size()) << "a frame that is not among ffmpeg's, in order";
  }
  // How many are skipped depends on the machine's load; the sender paces the clip at its own
  // rate, so only a path stalled for the whole second would leave the last picture alone.
  EXPECT_GE(got.size(), 2u);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
