// The demuxer-fed sinks: an MP4 made by ffmpeg (H.264 with its extradata, AAC) read by the
// demuxer into the live render sink gives ffmpeg's own frames at a video input and ffmpeg's own
// samples at the WAV device; the audio sink's pacing, pause and messages against a scripted
// playout engine.
#include "player/liverender_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "player/ff_demux.h"
#include "player/liveplay_test_support.h"
#include "player/sink_records.h"
#include "player/test_media.h"
#include "player/video_sink.h"

namespace ns_liveplay {
namespace {

template <typename T>
using com = Morvia::ComPtr<T>;

class file_source final : public liveplay_source_it {
 public:
  explicit file_source(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~file_source() override {
    if (file_) std::fclose(file_);
  }
  int32_t fill(uint8_t* buffer, int32_t size, int64_t*) override {
    return file_ ? int32_t(std::fread(buffer, 1, size_t(size), file_)) : -1;
  }

 private:
  FILE* file_;
};

std::vector<int16_t> s16_of(const std::vector<uint8_t>& bytes, size_t skip) {
  std::vector<int16_t> s(bytes.size() > skip ? (bytes.size() - skip) / 2 : 0);
  if (!s.empty()) std::memcpy(s.data(), bytes.data() + skip, s.size() * 2);
  return s;
}

// Where `want` starts inside `got`, or -1.
long find_run(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
  if (want.empty() || got.size() < want.size()) return -1;
  for (size_t o = 0; o + want.size() <= got.size(); ++o)
    if (std::equal(want.begin(), want.end(), got.begin() + long(o))) return long(o);
  return -1;
}

// Hands each picture on once the previous one reached the input: the engine's delivery keeps
// only the newest picture when a renderer lags, and nothing here paces an unclocked clip.
class paced_sink final : public liveplay_sink_it {
 public:
  paced_sink(liveplay_sink_it* inner, test::frame_input* input) : inner_(inner), input_(input) {}
  int32_t on_data(int32_t code, const demuxed_packet_t& data) override {
    const int32_t r = inner_->on_data(code, data);
    if (code == 2 && r == 0) {
      ++pictures_;
      test::wait_for([&] { return input_->count() >= pictures_; }, 2000);
    }
    return r;
  }
  int32_t attach_decoders(std::shared_ptr<decoder_base_t> video,
                          std::shared_ptr<decoder_base_t> audio) override {
    return inner_->attach_decoders(std::move(video), std::move(audio));
  }

 private:
  liveplay_sink_it* inner_;
  test::frame_input* input_;
  size_t pictures_ = 0;
};

class LiveRenderSink : public ::testing::Test {
 protected:
  // One second of testsrc (H.264 in MP4: length-prefixed units behind the stream's extradata)
  // and of a 440 Hz tone (AAC), made by ffmpeg.
  std::string make_clip(const std::string& name, bool audio) {
    const std::string mp4 = dir_.file(name);
    EXPECT_TRUE(test::run(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=128x96:rate=25" +
        std::string(audio ? " -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2" : "") +
        " -t 1 -c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 128k " + mp4));
    return mp4;
  }
  // Reads the clip to its end through the demuxer into `sink`.
  void play(const std::string& mp4, liverender_sink_t* render, liveplay_sink_it* sink) {
    file_source source(mp4);
    ff_demux_t demux(sink, render, &source);
    ASSERT_EQ(demux.open_source(), 0);
    int r = 0;
    for (int i = 0; i < 1000 && r >= 0; ++i) r = demux.read_packet();
    ASSERT_LT(r, 0) << "the clip ends";
  }

  test::scratch_dir dir_;
};

TEST_F(LiveRenderSink, DemuxedH264ReachesTheInputAsFfmpegDecodesIt) {
  const std::string mp4 = make_clip("video.mp4", false);
  const auto frames = test::ffmpeg_frame_md5("-i " + mp4 + " -map 0:v -autoscale 0");
  ASSERT_EQ(frames.size(), 25u);
  auto input = com<test::frame_input>::Adopt(test::frame_input::create());
  output_list_t outputs{};
  outputs.count = 1;
  outputs.outputs[0] = input.Get();
  liverender_sink_t sink(&outputs);
  paced_sink paced(&sink, input.Get());
  play(mp4, &sink, &paced);
  EXPECT_EQ(sink.audio(), nullptr) << "no audio stream, no playout engine";
  ASSERT_TRUE(test::wait_for([&] { return input->count() >= frames.size(); }, 5000))
      << input->count() << " pictures";
  EXPECT_EQ(input->md5s(), frames);
}

TEST_F(LiveRenderSink, DemuxedAacReachesTheDeviceAsFfmpegDecodesIt) {
  const std::string mp4 = make_clip("clip.mp4", true);
  ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -i " + mp4 + " -map 0:a -f s16le " +
                        dir_.file("audio.raw")));
  const auto expected = s16_of(test::read_file(dir_.file("audio.raw")), 0);
  ASSERT_GT(expected.size(), 80000u);

  const std::string wav = dir_.file("played.wav");
  setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + wav).c_str(), 1);
  {
    liverender_sink_t sink(nullptr);
    play(mp4, &sink, &sink);
    ASSERT_NE(sink.audio(), nullptr);
    // The device writes silence once the clip is played.
    ASSERT_TRUE(test::wait_for(
        [&] { return s16_of(test::read_file(wav), 44).size() > expected.size() + 96000; }, 10000));
  }
  unsetenv("BEAMDOCK_AUDIO_DEVICE");
  // Silence while the engine prebuffers, then exactly ffmpeg's samples: the encoder's priming,
  // which the container says to drop, is not played.
  const auto got = s16_of(test::read_file(wav), 44);
  const std::vector<int16_t> probe(expected.begin() + 2048, expected.begin() + 4096);
  const long at = find_run(got, probe);
  ASSERT_GE(at, 2048);
  const size_t start = size_t(at) - 2048;
  ASSERT_GE(got.size() - start, expected.size());
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + long(start), [](int16_t s) { return !s; }))
      << "sound before the clip's first sample";
  // The engine plays whole 10 ms blocks: the clip's tail that fills no block stays unplayed.
  const size_t block = 480 * 2;
  const size_t compared = (start + expected.size()) / block * block - start;
  ASSERT_GT(compared + block, expected.size());
  size_t differ = 0, first = 0;
  int worst = 0;
  for (size_t i = 0; i < compared; ++i) {
    const int d = std::abs(int(expected[i]) - int(got[start + i]));
    if (d && !differ++) first = i;
    worst = std::max(worst, d);
  }
  EXPECT_EQ(differ, 0u) << "first at " << first << ", worst " << worst;
}

// Never reached by the records below: their decode makes no picture.
class no_allocator final : public Morvia::CWdNUnknown, public Morvia::IVideoFrameAllocator {
 public:
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t AllocFrame(uint32_t, Morvia::IVideoFrame**) override { return Morvia::kErrOutOfMemory; }
  int32_t GetAlignment(uint32_t* out) override {
    *out = 16;
    return 0;
  }
};

class logging_decoder final : public decoder_base_t {
 public:
  logging_decoder() { kind_ = kKindH264; }
  int32_t flush() override {
    log.push_back("flush");
    return 0;
  }
  int32_t decode(const media_packet_t* in, decoded_t*) override {
    log.push_back("decode " + std::to_string(in->data[0]));
    return -1;
  }
  std::vector<std::string> log;
};

// After a seek the worker drops the records queued for the old position unseen and flushes the
// decoders once, just before the first record of the new position.
TEST(VideoSinkFlush, RecordsBeforeASeekAreDroppedAndTheDecoderFlushedOnTheWorker) {
  video_sink_t sink;
  auto decoder = std::make_shared<logging_decoder>();
  sink.set_decoder(decoder);
  no_allocator allocator;
  auto transcode = [&](uint8_t id, uint32_t generation) {
    auto* data = static_cast<uint8_t*>(std::calloc(1, 1 + kPayloadSlack));
    data[0] = id;
    const video_record_t rec{kKindH264, 1, 0, generation, data};
    return sink.Transcode(reinterpret_cast<const uint8_t*>(&rec), sizeof rec, 0, 0, &allocator);
  };
  EXPECT_EQ(transcode(1, 0), Morvia::kErrFail);
  EXPECT_EQ(transcode(2, 1), Morvia::kErrFail);  // the first record after the seek
  EXPECT_EQ(transcode(3, 0), Morvia::kErrFail);  // queued before it
  EXPECT_EQ(transcode(4, 1), Morvia::kErrFail);
  EXPECT_EQ(decoder->log, (std::vector<std::string>{"decode 1", "flush", "decode 2", "decode 4"}));
}

}  // namespace
}  // namespace ns_liveplay
