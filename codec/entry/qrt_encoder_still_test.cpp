// A still reached after a change (a window dragged over thin lines and let go, a page that stops
// scrolling, a slide after a fade, a cut), in camera usage 0 and screen usage 4 at 720p and 1080p
// and 0.25-2 Mbit/s: every picture FFmpeg decodes is the reconstruction the encoder handed out
// for it, and the last picture of the 4 s still is within 0.1 dB of the best the stream showed
// of it (the screen usage's picture that repeats a refined still once a second shows that still,
// not a coarser copy). The same holds with the encoders' slice threads on and several encoders
// coding at once, round after round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codec/entry/qrt_codec.h"
#include "codec/entry/qrt_encoder_test_util.h"
#include "codec/entry/screen_clips.h"
#include "common/platform/util/testing/temp_folder.h"

namespace {

constexpr int kStillInputs = 120;  // 4 s at 30 inputs a second

struct StillCase {
  std::string name;
  int w, h;
  std::function<still_clips::Source(int, int)> make;
  int still_from;                // the first input of the still
  std::vector<int32_t> targets;  // bit/s
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

struct Scenario {
  const char* name;
  std::function<still_clips::Source(int, int)> make;
  int still_from;
};

const Scenario kScenarios[] = {
    {"Drag", screen_clips::WindowDrag, 31},
    {"ScrollStop", [](int w, int h) { return screen_clips::StoppedScroll(w, h, 8); }, 61},
    {"Fade", screen_clips::SlideFade, 61},
    {"Cut", screen_clips::CutToStill, 30},
};

// What one encoder made of a clip: the stream, and for each coded picture a digest of the
// reconstruction it handed out and the input it coded.
struct Coded {
  std::string what;
  std::vector<uint8_t> stream;
  std::vector<uint64_t> recon;
  std::vector<int> input;
};

uint64_t Digest(const std::vector<uint8_t>& frame) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : frame) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Codes the case's clip in `usage` at `target` bit/s with at most `threads` slice threads.
Coded CodeClip(const StillCase& c, int usage, int32_t target, int32_t threads) {
  Coded out;
  out.what = c.name + " usage " + std::to_string(usage) + " " + std::to_string(target / 1000) +
             " kbit/s, " + std::to_string(threads) + " threads";
  qrt_test::LayerSpec spec{c.w, c.h, 1, target};
  spec.qp = 44;
  qrt_test::Sequence seq(0, {spec});
  qrt_test::EncoderPtr enc = qrt_test::OpenOnFrameClock(usage, seq, threads);
  if (!enc) return out;
  qrt_test::Recon recon;
  EXPECT_TRUE(recon.Keep(enc.get(), c.w, c.h));
  const still_clips::Source source = c.make(c.w, c.h);
  qrt_test::Input in(c.w, c.h);
  std::vector<uint8_t> last, shown;
  const ns_avc::qrtEncRect all{0, 0, c.w, c.h};
  for (int i = 0; i < c.still_from + kStillInputs; ++i) {
    source(i, in.mem.data());
    // The screen usage is told what changed since the input before (everything or nothing), and
    // takes the full-range values that its conversion turns back into the studio-range input.
    const bool changed = i == 0 || in.mem != last;
    last = in.mem;
    if (usage >= 4) qrt_test::ToFullRange(&in);
    in.change = {usage >= 4 && changed ? &all : nullptr, usage >= 4 && changed ? 1 : 0, 0};
    ns_avc::qrtEncOutput result{};
    if (enc->Encode(&in.pic, &result) != 0) {
      ADD_FAILURE() << out.what << ": input " << i << " refused";
      return out;
    }
    if (!result.nFilled || result.pLayers[0].nBytes == 0) continue;
    const ns_avc::qrtEncLayerOutput& e = result.pLayers[0];
    out.stream.insert(out.stream.end(), e.pBytes, e.pBytes + e.nBytes);
    shown.clear();
    recon.AppendVisible(&shown);
    out.recon.push_back(Digest(shown));
    out.input.push_back(i);
  }
  return out;
}

double LumaPsnr(const uint8_t* a, const uint8_t* b, int w, int h) {
  int64_t sse = 0;
  for (int k = 0; k < w * h; ++k) sse += (a[k] - b[k]) * (a[k] - b[k]);
  return 10 * std::log10(255.0 * 255.0 * w * h / std::max<double>(static_cast<double>(sse), 1e-3));
}

// FFmpeg decodes the stream: every picture must be the reconstruction handed out for it, and
// the still's last picture within 0.1 dB of its best.
void CheckDecode(const StillCase& c, const Coded& coded) {
  SCOPED_TRACE(coded.what);
  ASSERT_FALSE(coded.recon.empty());
  bd_test::TempFolder dir("bd_still_");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/s.264";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(coded.stream.data(), 1, coded.stream.size(), f);
    std::fclose(f);
  }
  const std::string cmd =
      "ffmpeg -nostdin -v error -threads 1 -xerror -i " + file + " -f rawvideo -pix_fmt yuv420p -";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<uint8_t> frame(static_cast<size_t>(c.w) * c.h * 3 / 2), still(frame.size());
  c.make(c.w, c.h)(c.still_from + kStillInputs - 1, still.data());
  size_t pictures = 0;
  int differ = 0, first_differ = -1;
  double best = 0, latest = 0;
  int at_best = -1;
  while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
    if (pictures < coded.recon.size()) {
      if (Digest(frame) != coded.recon[pictures] && differ++ == 0)
        first_differ = coded.input[pictures];
      if (coded.input[pictures] >= c.still_from) {
        latest = LumaPsnr(frame.data(), still.data(), c.w, c.h);
        if (latest > best) best = latest, at_best = coded.input[pictures];
      }
    }
    ++pictures;
  }
  EXPECT_EQ(pclose(pipe), 0) << cmd;
  EXPECT_EQ(pictures, coded.recon.size()) << "pictures FFmpeg decoded";
  EXPECT_EQ(differ, 0) << "of " << coded.recon.size()
                       << " decoded pictures differ from the reconstruction, the first at input "
                       << first_differ;
  std::printf("%s: %zu pictures; the still at its best %.2f dB (input %d), at its end %.2f dB\n",
              coded.what.c_str(), coded.recon.size(), best, at_best, latest);
  EXPECT_GE(latest, best - 0.1) << "the still's last picture against its best (input " << at_best
                                << ")";
}

// The scenarios at 720p from 0.25 to 2 Mbit/s and at 1080p at 0.5 and 2 Mbit/s.
std::vector<StillCase> AllCases() {
  std::vector<StillCase> cases;
  const std::vector<int32_t> at720 = {250000, 1000000, 2000000}, at1080 = {500000, 2000000};
  for (const Scenario& s : kScenarios) {
    cases.push_back({std::string(s.name) + "720p", 1280, 720, s.make, s.still_from, at720});
    cases.push_back({std::string(s.name) + "1080p", 1920, 1080, s.make, s.still_from, at1080});
  }
  return cases;
}

class StillReconTest : public ::testing::TestWithParam<StillCase> {};

TEST_P(StillReconTest, FfmpegShowsTheReconstructionAndTheStillKeepsItsBest) {
  const StillCase& c = GetParam();
  for (int usage : {0, 4})
    for (int32_t target : c.targets) CheckDecode(c, CodeClip(c, usage, target, 1));
}

INSTANTIATE_TEST_SUITE_P(Stills, StillReconTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<StillCase>& i) { return i.param.name; });

// Eight encoders at once, each with up to four slice threads, twice: a page panning fast
// diagonally that stops (at 0.5 Mbit/s most inputs are dropped, so the motion between coded
// pictures is large) at 720p and 1080p, and the 720p drag and scroll stop at 1 Mbit/s, in both
// usages. No reconstruction differs from what FFmpeg decodes.
TEST(StillReconConcurrencyTest, ThreadedEncodersAtOnceHandOutWhatFfmpegShows) {
  std::vector<std::tuple<StillCase, int, int32_t>> runs;
  for (const auto& [w, h, size] : {std::tuple{1280, 720, "720p"}, std::tuple{1920, 1080, "1080p"}})
    for (int usage : {0, 4})
      runs.emplace_back(
          StillCase{std::string("DiagonalPan") + size, w, h, screen_clips::DiagonalPanStop, 31, {}},
          usage, 500000);
  for (const StillCase& c : AllCases())
    if (c.name == "Drag720p" || c.name == "ScrollStop720p")
      for (int usage : {0, 4}) runs.emplace_back(c, usage, 1000000);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> at_once;
    for (const auto& run : runs)
      at_once.emplace_back([&run] {
        const auto& [c, usage, target] = run;
        CheckDecode(c, CodeClip(c, usage, target, 4));
      });
    for (std::thread& t : at_once) t.join();
  }
}

}  // namespace
