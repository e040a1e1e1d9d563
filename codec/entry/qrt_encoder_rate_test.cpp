// Rate control through qrtCreateEncoder on the frame clock: 720p30 camera-like clips (a
// mandelbrot zoom with temporal noise) coded at 2 Mbit/s in connect mode 0, usage 0. Every 10 s
// window after the first 2 s stays within 10 % of the target and a 1 s leaky bucket at the
// target rate (skipped inputs empty) never overflows. The heavy-noise clip needs more than the
// QP ceiling (44): only dropped frames keep it on target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/entry/qrt_codec.h"

namespace {

constexpr int kW = 1280, kH = 720, kFps = 30, kSeconds = 20, kBitrate = 2000000;

// Four 5 s zooms into different parts of the set (a cut every 5 s), scaled up, with noise.
std::string ClipGraph(int noise) {
  const char* at[4][2] = {
      {"-0.7436438870", "0.1318259042"}, {"-0.16", "1.0405"}, {"0.28", "0.008"}, {"-1.25", "0.02"}};
  std::string g;
  for (int i = 0; i < 4; ++i)
    g += "mandelbrot=s=640x360:r=30:maxiter=200:start_x=" + std::string(at[i][0]) +
         ":start_y=" + at[i][1] + ",trim=duration=5,setpts=PTS-STARTPTS[s" + std::to_string(i) +
         "];";
  return g + "[s0][s1][s2][s3]concat=n=4,scale=1280x720,noise=alls=" + std::to_string(noise) +
         ":allf=t";
}

using Encoder = std::unique_ptr<qrtIEncoder, int (*)(qrtIReleasable*)>;

Encoder OpenEncoder() {
  qrtIReleasable* object = nullptr;
  if (qrtCreateEncoder(&object, 0) != 0) return Encoder(nullptr, &qrtReleaseObject);
  Encoder enc(static_cast<qrtIEncoder*>(object), &qrtReleaseObject);
  static const float rate = kFps;
  ns_avc::qrtEncLayerParam layer{};
  layer.stSize = {kW, kH};
  layer.nFrameRate = rate;
  layer.nProfileIdx = 2;
  layer.nLevelIdx = 9;
  layer.nTemporalLayerNum = 1;
  layer.nTemporalFrameRate = &rate;
  layer.nBitrate = kBitrate;
  layer.nFixQp = -1;
  layer.stRandomAccessCtrl = {0, 0, -1};
  layer.stReferenceFrameCtrl = {1, 1, 0};
  layer.nLayerQosLevel = 1;
  layer.nLayerComplexityLevel = 1;
  const ns_avc::qrtEncSeqParam seq{rate, rate, 0, 1, 1, 1, &layer};
  qrtInitParam param;
  int32_t frame_clock = 1;
  if (enc->Init(&param, 0) != 0 || enc->Option(3, &frame_clock, nullptr) != 0 ||
      enc->SetParameter(1, &seq) != 0)
    enc.reset();
  return enc;
}

// The ffmpeg input arguments of a clip. Noise 5 on the cut clip stays below the QP ceiling; the
// full-size zoom with noise 20 added after the source (planar RGB noise, strong in chroma) does
// not.
std::string ClipArgs(int clip) {
  return clip == 0 ? "-f lavfi -i \"" + ClipGraph(5) + "\""
                   : "-f lavfi -i mandelbrot=s=1280x720:r=30 -vf noise=alls=20:allf=t";
}

class EncoderRateTest : public ::testing::TestWithParam<int> {};

TEST_P(EncoderRateTest, EveryWindowMeetsTheTarget) {
  Encoder enc = OpenEncoder();
  ASSERT_TRUE(enc);
  const std::string cmd = "ffmpeg -nostdin -v error " + ClipArgs(GetParam()) + " -frames:v " +
                          std::to_string(kFps * kSeconds) + " -pix_fmt yuv420p -f rawvideo -";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<uint8_t> frame(static_cast<size_t>(kW * kH * 3 / 2));
  std::vector<int64_t> bits;  // per input, 0 when skipped
  ns_avc::qrtEncChangeInfo change{nullptr, 0, 0};
  while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
    qrtPicture pic{};
    pic.width = pic.crop_width = kW;
    pic.height = pic.crop_height = kH;
    pic.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&pic, frame.data());
    pic.aux = &change;
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&pic, &out), 0) << bits.size();
    bits.push_back(out.nFilled ? int64_t{out.pLayers[0].nBytes} * 8 : 0);
  }
  pclose(pipe);
  ASSERT_EQ(bits.size(), static_cast<size_t>(kFps * kSeconds));
  EXPECT_GT(bits[0], 0) << "the first picture is coded";

  for (int start = 2; start + 10 <= kSeconds; ++start) {
    int64_t sum = 0;
    for (int i = start * kFps; i < (start + 10) * kFps; ++i) sum += bits[static_cast<size_t>(i)];
    EXPECT_NEAR(static_cast<double>(sum) / 10 / kBitrate, 1.0, 0.10) << "window from " << start;
  }
  double level = 0, peak = 0;
  for (int64_t b : bits) {
    level = std::max(0.0, level + static_cast<double>(b) - double{kBitrate} / kFps);
    peak = std::max(peak, level);
  }
  EXPECT_LE(peak, kBitrate) << "the 1 s bucket overflowed";
}

INSTANTIATE_TEST_SUITE_P(Clips, EncoderRateTest, ::testing::Values(0, 1));

}  // namespace
