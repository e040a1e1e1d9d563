// Background extraction on the green-screen clip (testing/green_screen_clip.h) with its truth,
// both rendered by ffmpeg. The foreground mask (target nearer the source than the replacement)
// must match the truth off the box's one-pixel edge: IoU at least 0.999 on average and 0.995 on
// every picture for a given, a picked and a detected key; at least 0.998 on average with a
// vignette and a +-20 drift of the backdrop; and the worker pools of 2 and 8 give the bytes of
// one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_background_extraction.h"
#include "codec/vpp/testing/green_screen_clip.h"

namespace ns_vpp {
namespace {

constexpr int kBgPeerW = 1280, kBgPeerH = 720;

// Planar GBR pictures from an ffmpeg pipe, handed out as planar RGB.
class GbrpReader {
 public:
  GbrpReader(const std::string& graph) {
    const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i \"" + graph +
                            "\" -f rawvideo -pix_fmt gbrp -";
    pipe_ = popen(cmd.c_str(), "r");
    for (auto& p : planes_) p.resize(static_cast<size_t>(kBgPeerW) * kBgPeerH);
    for (int i = 0; i < 3; ++i) {
      pic_.plane[i] = planes_[i].data();
      pic_.size[i] = kBgPeerW * kBgPeerH;
      pic_.stride[i] = kBgPeerW;
    }
    pic_.width = pic_.crop_width = kBgPeerW;
    pic_.height = pic_.crop_height = kBgPeerH;
    pic_.format = kQrtPlanarRgb;
  }
  ~GbrpReader() {
    if (pipe_) pclose(pipe_);
  }
  bool Next() {
    if (!pipe_) return false;
    static constexpr int kOrder[3] = {1, 2, 0};  // gbrp carries green, blue, red
    for (int k = 0; k < 3; ++k)
      if (fread(planes_[kOrder[k]].data(), 1, planes_[0].size(), pipe_) != planes_[0].size())
        return false;
    return true;
  }
  qrtPicture& Pic() { return pic_; }
  const uint8_t* Plane(int c) const { return planes_[c].data(); }

 private:
  FILE* pipe_ = nullptr;
  std::vector<uint8_t> planes_[3];
  qrtPicture pic_;
};

struct Planes {
  std::vector<uint8_t> p[3];
  qrtPicture pic;
  Planes() {
    for (int i = 0; i < 3; ++i) {
      p[i].assign(static_cast<size_t>(kBgPeerW) * kBgPeerH, 0);
      pic.plane[i] = p[i].data();
      pic.size[i] = kBgPeerW * kBgPeerH;
      pic.stride[i] = kBgPeerW;
    }
    pic.width = pic.crop_width = kBgPeerW;
    pic.height = pic.crop_height = kBgPeerH;
    pic.format = kQrtPlanarRgb;
  }
};

// The truth's class of each pixel: 1 in the box, 0 outside it, 2 on its edge (a neighbour
// differs: see test::OnTruthEdge). Made once per picture for every filter, from the 3 x 3
// minimum and maximum of the box's mask (an edge pixel's neighbourhood holds both).
class TruthClasses {
 public:
  const std::vector<uint8_t>& Of(const uint8_t* truth) {
    for (size_t k = 0; k < kSize; ++k) in_[k] = truth[k] >= 128;
    for (int y = 0; y < kBgPeerH; ++y) {
      const size_t row = static_cast<size_t>(y) * kBgPeerW;
      for (int x = 0; x < kBgPeerW; ++x) {
        const uint8_t a = in_[row + (x > 0 ? x - 1 : x)], b = in_[row + x],
                      c = in_[row + (x + 1 < kBgPeerW ? x + 1 : x)];
        row_lo_[row + x] = std::min({a, b, c});
        row_hi_[row + x] = std::max({a, b, c});
      }
    }
    for (int y = 0; y < kBgPeerH; ++y) {
      const size_t up = static_cast<size_t>(y > 0 ? y - 1 : y) * kBgPeerW;
      const size_t at = static_cast<size_t>(y) * kBgPeerW;
      const size_t down = static_cast<size_t>(y + 1 < kBgPeerH ? y + 1 : y) * kBgPeerW;
      for (int x = 0; x < kBgPeerW; ++x) {
        const uint8_t lo = std::min({row_lo_[up + x], row_lo_[at + x], row_lo_[down + x]});
        const uint8_t hi = std::max({row_hi_[up + x], row_hi_[at + x], row_hi_[down + x]});
        classes_[at + x] = lo != hi ? 2 : in_[at + x];
      }
    }
    return classes_;
  }

 private:
  static constexpr size_t kSize = static_cast<size_t>(kBgPeerW) * kBgPeerH;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(kSize), row_lo_ = in_, row_hi_ = in_,
                       classes_ = in_;
};

double BoxIoU(const GbrpReader& src, const Planes& dst, const std::vector<uint8_t>& classes) {
  int64_t inter = 0, uni = 0;
  // The replacement is the filter's own: pure blue.
  static constexpr uint8_t kRepl[3] = {0, 0, 255};
  for (size_t k = 0; k < classes.size(); ++k) {
    if (classes[k] == 2) continue;
    int ds = 0, dr = 0;
    for (int c = 0; c < 3; ++c) {
      ds += std::abs(dst.p[c][k] - src.Plane(c)[k]);
      dr += std::abs(dst.p[c][k] - kRepl[c]);
    }
    const bool fg = ds < dr;
    const bool in = classes[k] == 1;
    inter += fg && in;
    uni += fg || in;
  }
  return uni ? static_cast<double>(inter) / uni : 1.0;
}

// FNV-1a over the output's planes, eight bytes a step.
uint64_t PlanesHash(const Planes& out) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& p : out.p) {
    for (size_t i = 0; i + 8 <= p.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, p.data() + i, 8);
      h = (h ^ word) * 1099511628211ull;
    }
  }
  return h;
}

struct RunResult {
  double mean = 0, low = 1;
  int frames = 0;
  std::vector<uint64_t> hashes;
};

// A filter: its key type and its pool's threads.
struct KeyRun {
  int type;
  int threads;
};

// One generated clip feeds every filter (the clip costs more to make than to key).
std::vector<RunResult> RunGreenScreen(const std::vector<KeyRun>& runs, int frames, bool drift) {
  std::vector<RunResult> results(runs.size());
  GbrpReader in(test::GreenScreenGraph(frames, drift));
  GbrpReader truth(test::GreenScreenTruthGraph(frames));
  Planes out;
  TruthClasses truth_classes;
  std::vector<std::unique_ptr<qrtCBackgroundExtraction>> filters;
  for (const KeyRun& run : runs) {
    filters.push_back(qrtCBackgroundExtraction::Create(ns_util::qrtCpuFeatures()));
    filters.back()->SetThreadCount(run.threads);
  }
  for (int n = 0; n < frames && in.Next() && truth.Next(); ++n) {
    const std::vector<uint8_t>& classes = truth_classes.Of(truth.Plane(1));
    for (size_t i = 0; i < runs.size(); ++i) {
      auto& f = filters[i];
      const int type = runs[i].type;
      if (n == 0) {
        if (type == 1) {
          const qrtBgKeyRecord key{12 | (10 << 8) | (10 << 16), {0x00, 0xB1, 0x40}, 0};
          EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&key)), 0);
        } else {
          qrtBgPointRecord point{16, 16, {}};
          in.Pic().aux = &point;
          in.Pic().aux_size = 16;
          EXPECT_EQ(f->SetParam(type, reinterpret_cast<intptr_t>(&in.Pic())), 0);
          in.Pic().aux = nullptr;
          in.Pic().aux_size = 0;
        }
      }
      EXPECT_EQ(f->Process(in.Pic(), out.pic), 0);
      RunResult& res = results[i];
      const double iou = BoxIoU(in, out, classes);
      res.mean += iou;
      res.low = std::min(res.low, iou);
      ++res.frames;
      res.hashes.push_back(PlanesHash(out));
    }
  }
  for (auto& res : results)
    if (res.frames) res.mean /= res.frames;
  return results;
}

TEST(BackgroundExtractionPeer, GreenScreenMaskCoversTheBox) {
  const std::vector<int> types{1, 2, 3};
  const auto runs = RunGreenScreen({{1, 1}, {2, 1}, {3, 1}}, 300, false);
  for (size_t i = 0; i < types.size(); ++i) {
    const RunResult& r = runs[i];
    ASSERT_EQ(r.frames, 300) << "ffmpeg lavfi";
    EXPECT_GE(r.mean, 0.999) << "type " << types[i];
    EXPECT_GE(r.low, 0.995) << "type " << types[i];
    std::printf("key type %d: mean IoU %.4f, lowest %.4f\n", types[i], r.mean, r.low);
  }
}

TEST(BackgroundExtractionPeer, VignetteAndDriftingBackdrop) {
  const std::vector<int> types{1, 2, 3};
  const auto runs = RunGreenScreen({{1, 1}, {2, 1}, {3, 1}}, 300, true);
  for (size_t i = 0; i < types.size(); ++i) {
    const RunResult& r = runs[i];
    ASSERT_EQ(r.frames, 300) << "ffmpeg lavfi";
    EXPECT_GE(r.mean, 0.998) << "type " << types[i];
    std::printf("key type %d with vignette and drift: mean IoU %.4f, lowest %.4f\n", types[i],
                r.mean, r.low);
  }
}

TEST(BackgroundExtractionPeer, PoolsGiveTheBytesOfOneThread) {
  const std::vector<int> threads{1, 2, 8};
  const auto runs = RunGreenScreen({{3, 1}, {3, 2}, {3, 8}}, 40, true);
  ASSERT_EQ(runs[0].frames, 40);
  for (size_t i = 1; i < runs.size(); ++i)
    EXPECT_EQ(runs[0].hashes, runs[i].hashes) << threads[i] << " threads";
}

}  // namespace
}  // namespace ns_vpp
