// A camera layer above 640x360 with a thread cap codes one slice per thread, its loop filter and
// picture analysis on the worker pool too: our decoder rebuilds every picture exactly as the
// encoder reconstructed it (and ThreadSanitizer watches the hand-overs). So do a camera and two
// screen encoders coding at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/avc/decoder/decode_core.h"
#include "codec/base/qrt_cpu_info.h"
#include "codec/entry/qrt_codec.h"
#include "codec/entry/qrt_encoder_test_util.h"
#include "codec/entry/screen_clips.h"

namespace {

// Our decoder's picture against the reconstruction the encoder handed out, sample for sample.
testing::AssertionResult ShowsTheReconstruction(const ns_avc::qrtDecodedFrame& got,
                                                const qrt_test::Recon& recon, int w, int h) {
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    for (int y = 0; y < ph; ++y) {
      const uint8_t* row = got.plane[p] + y * got.stride[p];
      if (!std::equal(row, row + pw,
                      recon.pic.plane[p] + static_cast<size_t>(y) * recon.pic.stride[p]))
        return testing::AssertionFailure() << "plane " << p << " row " << y << " differs";
    }
  }
  return testing::AssertionSuccess();
}

TEST(EncoderThreadsTest, SlicesFilterAndAnalysisOnThePoolDecodeToTheReconstruction) {
  // 45 x 25 macroblocks; a textured still moving (5, 3) samples a picture, with fresh grain.
  constexpr int kW = 720, kH = 400, kFrames = 6;
  constexpr int32_t kCap = 4;
  std::mt19937 rng(67);
  std::vector<uint8_t> still(static_cast<size_t>(2 * kW) * (2 * kH));
  for (size_t i = 0; i < still.size(); ++i)
    still[i] = static_cast<uint8_t>((i % (2 * kW)) / 9 * 23 + (i / (2 * kW)) / 7 * 37 + rng() % 24);

  qrt_test::Sequence seq(0, {{kW, kH, 1, 0, 30}});
  qrtIReleasable* r = nullptr;
  ASSERT_EQ(qrtCreateEncoder(&r, 0), 0);
  std::unique_ptr<qrtIEncoder, void (*)(qrtIEncoder*)> enc(
      static_cast<qrtIEncoder*>(r), [](qrtIEncoder* e) { qrtReleaseObject(e); });
  qrtInitParam param;
  int32_t frame_clock = 1, cap = kCap;
  ASSERT_EQ(enc->Init(&param, 0), 0);
  ASSERT_EQ(enc->Option(3, &frame_clock, nullptr), 0);
  ASSERT_EQ(enc->Option(4, &cap, nullptr), 0);
  ASSERT_EQ(enc->SetParameter(1, &seq.seq), 0);
  qrt_test::Recon recon;
  ASSERT_TRUE(recon.Keep(enc.get(), kW, kH));
  std::unique_ptr<ns_avc::qrtCDecodeCore> dec(ns_avc::qrtCDecodeCore::Create(0));
  ASSERT_NE(dec, nullptr);

  qrt_test::Input in(kW, kH);
  const int slices = std::min<int>(kCap, ns_util::qrtGetUsableCoreCount());
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(testing::Message() << "picture " << f);
    for (int y = 0; y < kH; ++y)
      std::copy_n(still.data() + static_cast<size_t>(y + 3 * f) * (2 * kW) + 5 * f, kW,
                  in.mem.data() + static_cast<size_t>(y) * kW);
    for (size_t i = static_cast<size_t>(kW) * kH; i < in.mem.size(); ++i)
      in.mem[i] = static_cast<uint8_t>(128 + rng() % 9);
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&in.pic, &out), 0);
    ASSERT_EQ(out.nFilled, 1u);
    const ns_avc::qrtEncLayerOutput& e = out.pLayers[0];
    const std::vector<int> types = qrt_test::NalTypes(e);
    EXPECT_EQ(std::count(types.begin(), types.end(), f == 0 ? 5 : 1), slices);

    ns_avc::qrtDecodedFrame got{};
    bool have = false;
    ASSERT_EQ(dec->DecodeAccessUnit(e.pBytes, e.nBytes, &got, &have), 0);
    ASSERT_TRUE(have);
    ASSERT_EQ(got.width, kW);
    ASSERT_TRUE(ShowsTheReconstruction(got, recon, kW, kH));
  }
}

// Three threaded encoders at once (camera usage 0 at 1 Mbit/s, screen usage 4 at 0.5 and 1 Mbit/s)
// on a page that pans fast diagonally for eight inputs and then stands still: every picture
// decodes to the reconstruction handed out. Pictures of several slices that refine nothing end
// the screen usage's refinement as a picture of one does: in the last second it codes only the
// picture that repeats the still.
TEST(EncoderThreadsTest, EncodersAtOnceHandOutWhatOurDecoderShows) {
  constexpr int kW = 720, kH = 400, kInputs = 80;
  const still_clips::Source source = screen_clips::DiagonalPanStop(kW, kH);
  auto code = [&](int usage, int32_t target) {
    SCOPED_TRACE(testing::Message() << "usage " << usage << " at " << target << " bit/s");
    qrt_test::LayerSpec spec{kW, kH, 1, target};
    spec.qp = 44;
    qrt_test::Sequence seq(0, {spec});
    qrt_test::EncoderPtr enc = qrt_test::OpenOnFrameClock(usage, seq, 4);
    ASSERT_NE(enc, nullptr);
    qrt_test::Recon recon;
    ASSERT_TRUE(recon.Keep(enc.get(), kW, kH));
    std::unique_ptr<ns_avc::qrtCDecodeCore> dec(ns_avc::qrtCDecodeCore::Create(0));
    ASSERT_NE(dec, nullptr);
    qrt_test::Input in(kW, kH);
    std::vector<uint8_t> last;
    const ns_avc::qrtEncRect all{0, 0, kW, kH};
    int last_second = 0;
    for (int i = 0; i < kInputs; ++i) {
      source(std::min(i, 8), in.mem.data());
      const bool changed = i == 0 || in.mem != last;
      last = in.mem;
      if (usage >= 4) qrt_test::ToFullRange(&in);
      in.change = {usage >= 4 && changed ? &all : nullptr, usage >= 4 && changed ? 1 : 0, 0};
      ns_avc::qrtEncOutput out{};
      ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << "input " << i;
      if (!out.nFilled || out.pLayers[0].nBytes == 0) continue;
      last_second += i >= kInputs - 30;
      ns_avc::qrtDecodedFrame got{};
      bool have = false;
      ASSERT_EQ(dec->DecodeAccessUnit(out.pLayers[0].pBytes, out.pLayers[0].nBytes, &got, &have), 0)
          << "input " << i;
      ASSERT_TRUE(have) << "input " << i;
      ASSERT_TRUE(ShowsTheReconstruction(got, recon, kW, kH)) << "input " << i;
    }
    if (usage >= 4) {
      EXPECT_LE(last_second, 1) << "pictures coded in the last second";
    }
  };
  std::thread camera(code, 0, 1000000), low(code, 4, 500000);
  code(4, 1000000);
  camera.join();
  low.join();
}

}  // namespace
