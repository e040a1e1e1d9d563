// Rate control through the encoder core on the frame clock: a camera-like 720p30 clip (a
// mandelbrot zoom with temporal noise, a cut every 5 s) coded at 2 Mbit/s in connect mode 0.
// Every 10 s window after the first 2 s stays within 10 % of the target, and a 1 s leaky
// bucket at the target rate never overflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_encoder_core.h"
#include "codec/avc/encoder/qrt_encoder_core_test_util.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

constexpr int kW = 1280, kH = 720, kFps = 30, kSeconds = 20;

// Four 5 s zooms into different parts of the set, scaled up, with temporal noise.
std::string ClipGraph() {
  const char* at[4][2] = {
      {"-0.7436438870", "0.1318259042"}, {"-0.16", "1.0405"}, {"0.28", "0.008"}, {"-1.25", "0.02"}};
  std::string g;
  for (int i = 0; i < 4; ++i)
    g += "mandelbrot=s=640x360:r=30:maxiter=200:start_x=" + std::string(at[i][0]) +
         ":start_y=" + at[i][1] + ",trim=duration=5,setpts=PTS-STARTPTS[s" + std::to_string(i) +
         "];";
  return g + "[s0][s1][s2][s3]concat=n=4,scale=1280x720,noise=alls=5:allf=t";
}

// The layer configuration of usage 0 in connect mode 0 at `bitrate`, on the frame clock.
bool RateConfig(int bitrate, qrtEncLayerConfig* out) {
  qrtStatus st = 0;
  std::unique_ptr<qrtCEncodeConfig> config(qrtCEncodeConfig::Create(&st));
  if (!config) return false;
  config->SetUsage(0);
  config->SetFrameClock(true);
  const float rate = kFps;
  qrtEncLayerParam layer{};
  layer.stSize = {kW, kH};
  layer.nFrameRate = rate;
  layer.nProfileIdx = 2;
  layer.nLevelIdx = 9;
  layer.nTemporalLayerNum = 1;
  layer.nTemporalFrameRate = &rate;
  layer.nBitrate = bitrate;
  layer.nFixQp = -1;
  layer.stRandomAccessCtrl = {0, 0, -1};
  layer.stReferenceFrameCtrl = {1, 1, 0};
  layer.nLayerQosLevel = 1;
  layer.nLayerComplexityLevel = 1;
  const qrtEncSeqParam seq{rate, rate, 0, 1, 1, 1, &layer};
  if (qrtFailed(config->SetSequence(seq)) || qrtFailed(config->Derive())) return false;
  *out = config->Layer(0);
  (*out)[kQrtMaxThreads] = 2;
  return true;
}

TEST(RateCtrlCoreTest, CameraClipMeetsTheTargetInEveryWindow) {
  constexpr int kBitrate = 2000000;
  qrtEncLayerConfig cfg{};
  ASSERT_TRUE(RateConfig(kBitrate, &cfg));
  ASSERT_NE(cfg[kQrtRcMode], 0);
  qrtStatus st = 0;
  std::unique_ptr<qrtCEncoderCore> core =
      qrtCEncoderCore::Create(0, ns_util::qrtCpuFeatures(), &st);
  ASSERT_TRUE(core);
  ASSERT_EQ(core->Init(&cfg), 0);

  const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i \"" + ClipGraph() +
                          "\" -frames:v " + std::to_string(kFps * kSeconds) +
                          " -pix_fmt yuv420p -f rawvideo -";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<uint8_t> frame(static_cast<size_t>(kW * kH * 3 / 2));
  std::vector<int64_t> bits;
  uint16_t id = 0;
  while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
    qrtCYuvPicture* pic = nullptr;
    ASSERT_EQ(core->AcquireSourcePicture(&pic), 0);
    FillSource(frame.data(), kW, kH, pic);
    pic->kind = bits.empty() ? kQrtPicIdr : kQrtPicP;
    pic->temporal_id = 0;
    pic->pic_id = id++;
    // On the frame clock the session hands the core each input's time, from one interval on.
    int64_t us = static_cast<int64_t>(id) * 1000000 / kFps;
    core->Option(kQrtCoreOptionFrameTime, nullptr, &us);
    qrtCEncBitstream* writers[qrtCEncoderCore::kMaxThreads];
    int count = 0, nals = 0;
    ASSERT_EQ(core->EncodePicture(pic, 1 << 24, writers, &count, &nals), 0) << bits.size();
    int64_t b = 0;
    for (int i = 0; i < count; ++i) b += writers[i]->BitCount();
    bits.push_back(b);
  }
  pclose(pipe);
  ASSERT_EQ(bits.size(), static_cast<size_t>(kFps * kSeconds));

  // 10 s windows from 2 s on, a second apart.
  for (int start = 2; start + 10 <= kSeconds; ++start) {
    int64_t sum = 0;
    for (int i = start * kFps; i < (start + 10) * kFps; ++i) sum += bits[static_cast<size_t>(i)];
    const double rate = static_cast<double>(sum) / 10;
    EXPECT_NEAR(rate / kBitrate, 1.0, 0.10) << "window from " << start << " s";
  }
  // A 1 s bucket drained at the target rate.
  double level = 0, peak = 0;
  for (int64_t b : bits) {
    level = std::max(0.0, level + static_cast<double>(b) - static_cast<double>(kBitrate) / kFps);
    peak = std::max(peak, level);
  }
  EXPECT_LE(peak, kBitrate) << "the 1 s bucket overflowed";
}

}  // namespace
}  // namespace ns_avc
