// Decoder replacement while another thread decodes: audio types switched under a device that
// decodes as fast as it can, and video decoders replaced with access units still queued in the
// engine's source. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/testing/ffmpeg_plugin.h"
#include "player/audio_sink.h"
#include "player/directplay.h"
#include "player/h/liveplay.h"
#include "player/liveplay_internal.h"
#include "player/liveplay_test_support.h"
#include "player/test_media.h"

namespace ns_liveplay {
namespace {

TEST(PlayerThreads, AudioTypesSwitchWhileTheDeviceDecodes) {
  test::scratch_dir dir;
  setenv("BEAMDOCK_AUDIO_DEVICE", ("wav-fast:" + dir.file("out.wav")).c_str(), 1);
  liveplay_it* player = nullptr;
  ASSERT_EQ(create_liveplay(&player), 0);
  open_config_t config{};
  config.kind = k_open_audio;
  config.alac = 1;
  config.channels = 2;
  config.sample_rate = 44100;
  config.alac_params = {352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
  ASSERT_EQ(player->open(&config), 0);
  unsetenv("BEAMDOCK_AUDIO_DEVICE");
  auto* sink = static_cast<liveplay_t*>(player)->direct()->audio_sink();
  ASSERT_NE(sink, nullptr);
  // PCM-sized payloads: ALAC reads them as (broken) frames, AAC-ELD as (rejected) packets;
  // either way each one is decoded on the device thread.
  std::vector<uint8_t> payload(1408);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  const uint32_t types[] = {k_payload_alac, k_payload_aac_eld, k_payload_alac, k_payload_pcm,
                            k_payload_alac};
  uint16_t seq = 0;
  for (int round = 0; round < 6; ++round) {
    for (uint32_t type : types) {
      for (int i = 0; i < 40; ++i, ++seq) {
        test::timed_push p(type, payload, seq, 1000 + seq * 8);
        ASSERT_EQ(player->push(&p.packet), 0);
      }
      // Let the device take some of them before the next switch.
      test::wait_for([&] { return sink->queued() < 10; }, 2000);
    }
  }
  destroy_liveplay(player);
}

TEST(PlayerThreads, VideoDecoderReplacedWithUnitsQueued) {
  test::scratch_dir dir;
  const std::string clip = dir.file("c.h264");
  ASSERT_TRUE(
      test::run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x180:rate=30 -frames 60"
                " -pix_fmt yuv420p -c:v libx264 -bf 0 -g 5 -f h264 " +
                clip));
  const auto units = Morvia::test::SplitAccessUnits(test::read_file(clip));
  ASSERT_EQ(units.size(), 60u);
  auto input = Morvia::ComPtr<test::frame_input>::Adopt(test::frame_input::create());
  liveplay_it* player = nullptr;
  ASSERT_EQ(create_liveplay(&player), 0);
  const std::string cache = dir.file("cache");
  player->set(k_set_cache_folder, const_cast<char*>(cache.c_str()));
  open_config_t config{};
  config.kind = k_open_video;
  config.video_enabled = 1;
  config.video_input = input.Get();
  ASSERT_EQ(player->open(&config), 0);
  // The two H.264 types replace each other's decoder; photos use a third one.
  auto jpeg_path = dir.file("p.jpg");
  ASSERT_TRUE(
      test::run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=64x48 -frames 1 " + jpeg_path));
  const auto jpeg = test::read_file(jpeg_path);
  const std::string key = "p";
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < units.size(); ++i) {
      const uint32_t type = (i / 5) % 2 ? 257u : uint32_t(k_payload_h264);
      test::timed_push p(type, units[i].bytes, 0, 1000 + 33 * i);
      ASSERT_EQ(player->push(&p.packet), 0);
      if (i % 20 == 0) {
        test::photo_push photo(key, k_asset_show, &jpeg);
        ASSERT_EQ(player->push(&photo.packet), 0);
      }
    }
  }
  EXPECT_TRUE(test::wait_for([&] { return input->count() > 0; }, 5000));
  destroy_liveplay(player);
}

}  // namespace
}  // namespace ns_liveplay
