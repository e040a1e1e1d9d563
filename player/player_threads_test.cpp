// Decoder replacement while another thread decodes: audio types switched under a device that
// decodes as fast as it can, video decoders replaced with access units still queued in the
// engine's source, and seeks of a demuxed clip while the device and the source decode it. Run
// under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/testing/ffmpeg_plugin.h"
#include "player/audio_sink.h"
#include "player/directplay.h"
#include "player/ff_demux.h"
#include "player/h/liveplay.h"
#include "player/liveplay_internal.h"
#include "player/liveplay_test_support.h"
#include "player/liverender_sink.h"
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

// The demuxer's thread flushes both sinks, as a seek does, while the device thread decodes audio
// and the source's worker decodes pictures.
TEST(PlayerThreads, SinksFlushedWhileTheDemuxedClipDecodes) {
  test::scratch_dir dir;
  const std::string mp4 = dir.file("clip.mp4");
  ASSERT_TRUE(
      test::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=96x64:rate=25 -f lavfi"
                " -i sine=f=440:r=48000 -t 3 -ac 2 -c:v libx264 -bf 0 -pix_fmt yuv420p"
                " -c:a aac -movflags +faststart " +
                mp4));
  setenv("BEAMDOCK_AUDIO_DEVICE", ("wav-fast:" + dir.file("out.wav")).c_str(), 1);
  struct source_t final : liveplay_source_it {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    int32_t fill(uint8_t* buffer, int32_t size, int64_t*) override {
      const size_t n = std::min(size_t(size), bytes.size() - at);
      std::memcpy(buffer, bytes.data() + at, n);
      at += n;
      return int32_t(n);
    }
  } source;
  source.bytes = test::read_file(mp4);
  auto input = Morvia::ComPtr<test::frame_input>::Adopt(test::frame_input::create());
  output_list_t outputs{};
  outputs.count = 1;
  outputs.outputs[0] = input.Get();
  {
    liverender_sink_t sink(&outputs);
    ff_demux_t demux(&sink, &sink, &source);
    ASSERT_EQ(demux.open_source(), 0);
    for (int seek = 0; seek < 6; ++seek) {
      for (int i = 0; i < 25 && demux.read_packet() == 0; ++i) {
      }
      // The first pictures must get through before flushes start (a slow build could
      // otherwise throw every one away, and this clip has a single key picture).
      if (seek == 0) {
        ASSERT_TRUE(test::wait_for([&] { return input->count() > 0; }, 20000));
      }
      sink.flush();  // what a seek does to the sink (this source cannot seek)
    }
    while (demux.read_packet() == 0) {
    }
  }
  unsetenv("BEAMDOCK_AUDIO_DEVICE");  // read when the first audio packet opens the engine
  EXPECT_GT(input->count(), 0u);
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
