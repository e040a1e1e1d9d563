// Whole streams of the encoder core against decoders nobody here wrote: FFmpeg (one thread,
// stopping at the first error) must decode every stream into exactly the encoder's
// reconstruction, picture by picture, and so must the in-house decoder. The streams cover every
// profile, both entropy coders, every PPS type, 1-4 references, QPs 12-51, the deblocking modes
// with offsets, byte-limited slices and 1, 2 and 8 workers, over lavfi clips whose sizes are
// not multiples of 16.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_encoder_core_test_util.h"
#include "common/platform/util/testing/temp_folder.h"

namespace ns_avc {
namespace {

struct Clip {
  int w, h, frames;
  std::vector<uint8_t> data;  // I420 frames
  const uint8_t* Frame(int i) const { return data.data() + static_cast<size_t>(i) * w * h * 3 / 2; }
};

const std::string& TempDir() {
  static const std::string dir = bd_test::NewTempFolder("qrt_enc_core_");
  return dir;
}

// lavfi clips, made once per run.
const Clip& GetClip(const std::string& name) {
  static std::map<std::string, Clip> clips;
  auto it = clips.find(name);
  if (it != clips.end()) return it->second;
  if (name == "static") {
    // A still camera: the first testsrc2 picture with light sensor noise on every picture and
    // one 16x16 square moving across it.
    const Clip& src = GetClip("testsrc2");
    Clip c{src.w, src.h, 8, {}};
    const size_t frame = static_cast<size_t>(c.w * c.h * 3 / 2);
    std::mt19937 rng(5);
    for (int k = 0; k < c.frames; ++k) {
      std::vector<uint8_t> f(src.Frame(0), src.Frame(0) + frame);
      for (int i = 0; i < c.w * c.h; ++i)
        f[static_cast<size_t>(i)] = static_cast<uint8_t>(
            std::clamp(f[static_cast<size_t>(i)] + int(rng() % 5) - 2, 0, 255));
      for (int y = 40; y < 56; ++y)
        for (int x = 0; x < 16; ++x) f[static_cast<size_t>(y * c.w + 20 + 12 * k + x)] = 235;
      c.data.insert(c.data.end(), f.begin(), f.end());
    }
    return clips.emplace(name, std::move(c)).first->second;
  }
  if (name == "creep") {
    // A still camera whose picture brightens by one level per picture under sensor noise of
    // +-4: every single step looks like noise to the background detection.
    const Clip& src = GetClip("testsrc2");
    Clip c{src.w, src.h, 16, {}};
    const size_t frame = static_cast<size_t>(c.w * c.h * 3 / 2);
    std::mt19937 rng(7);
    for (int k = 0; k < c.frames; ++k) {
      std::vector<uint8_t> f(src.Frame(0), src.Frame(0) + frame);
      for (int i = 0; i < c.w * c.h; ++i)
        f[static_cast<size_t>(i)] = static_cast<uint8_t>(
            std::clamp(f[static_cast<size_t>(i)] / 2 + 64 + k + int(rng() % 9) - 4, 0, 255));
      c.data.insert(c.data.end(), f.begin(), f.end());
    }
    return clips.emplace(name, std::move(c)).first->second;
  }
  struct Source {
    const char* graph;
    int w, h, frames;
  };
  static const std::map<std::string, Source> sources = {
      {"testsrc2", {"testsrc2=size=200x120:rate=30", 200, 120, 8}},
      {"mandelbrot", {"mandelbrot=size=176x136:rate=30,noise=alls=30:allf=t", 176, 136, 6}},
      {"fade", {"testsrc2=size=104x72:rate=30,fade=in:0:6", 104, 72, 8}},
      {"720p", {"testsrc2=size=1280x720:rate=30,noise=alls=20:allf=t", 1280, 720, 3}},
  };
  const Source& s = sources.at(name);
  const std::string path = TempDir() + "/" + name + ".yuv";
  const std::string out =
      RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i " + std::string(s.graph) + " -frames:v " +
                 std::to_string(s.frames) + " -pix_fmt yuv420p -f rawvideo " + path);
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  Clip c{s.w, s.h, s.frames, ReadFile(path)};
  EXPECT_EQ(c.data.size(), static_cast<size_t>(s.w * s.h * 3 / 2 * s.frames));
  return clips.emplace(name, std::move(c)).first->second;
}

// Index of the first differing picture, -1 when equal.
int FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
  const size_t frame = static_cast<size_t>(w * h * 3 / 2);
  if (a == b) return -1;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return static_cast<int>(i / frame);
  return static_cast<int>(std::min(a.size(), b.size()) / frame);
}

// Picture kind and temporal id asked for picture i.
struct KindAndLayer {
  uint8_t kind = kQrtPicP, temporal_id = 0;
};

// after: called after each picture with the driver and the picture's index; kinds: what each
// picture is asked to be (P at temporal id 0 by default).
void CheckStream(const std::string& clip_name, const CoreParams& p, const std::string& tag,
                 bool fast = false, const std::function<void(CoreDriver&, int)>& after = {},
                 const std::function<KindAndLayer(int)>& kinds = {}) {
  const Clip& clip = GetClip(clip_name);
  CoreDriver d(clip.w, clip.h, p, ns_util::qrtCpuFeatures(), fast);
  ASSERT_EQ(d.InitStatus(), 0) << p.Name();
  for (int i = 0; i < clip.frames; ++i) {
    const KindAndLayer k = kinds ? kinds(i) : KindAndLayer{};
    ASSERT_EQ(d.Encode(clip.Frame(i), k.kind, k.temporal_id), 0) << p.Name() << " picture " << i;
    if (after) after(d, i);
  }
  SCOPED_TRACE(clip_name + ": " + p.Name());
  EXPECT_EQ(FirstDifference(FfmpegDecode(d.Stream(), TempDir(), tag), d.Recons(), clip.w, clip.h), -1);
  EXPECT_EQ(FirstDifference(OwnDecode(d.Stream()), d.Recons(), clip.w, clip.h), -1);
  if (p.slice_bytes) {
    int slices = 0;
    for (int b : d.NalBytes()) {
      EXPECT_LE(b, p.slice_bytes);
      slices += b > 40;
    }
    EXPECT_GT(slices, clip.frames);
  }
}

CoreParams Make(int profile, bool cabac, bool multi, bool weighted, bool matrices, int refs,
                int qp) {
  CoreParams p;
  p.profile = profile;
  p.cabac = cabac;
  p.multi_pps = multi;
  p.weighted = weighted;
  p.matrices = matrices;
  p.refs = refs;
  p.qp = qp;
  return p;
}

TEST(EncoderCoreFfmpeg, EveryPpsTypeProfileAndQp) {
  const CoreParams cases[] = {
      Make(66, false, false, false, false, 1, 30),  // PPS type 0
      Make(66, false, true, false, false, 4, 12),
      Make(77, false, true, true, false, 2, 26),    // type 1
      Make(100, false, true, true, true, 3, 22),    // type 2
      Make(77, true, true, true, false, 1, 36),     // type 3
      Make(100, true, true, true, true, 4, 18),     // type 4
      Make(100, true, false, false, false, 2, 51),  // type 5
      Make(77, true, false, true, false, 2, 40),    // type 3 alone
      Make(100, false, true, false, true, 2, 24),   // type 2, default weights
      Make(100, true, true, false, true, 3, 30),    // type 4, default weights
  };
  int n = 0;
  for (const char* clip : {"testsrc2", "mandelbrot", "fade"})
    for (const CoreParams& p : cases) CheckStream(clip, p, "pps" + std::to_string(n++));
}

TEST(EncoderCoreFfmpeg, DeblockingModesAndOffsets) {
  struct Mode {
    int idc, alpha, beta;
  } modes[] = {{0, 0, 0}, {0, 6, -6}, {0, -3, 4}, {1, 0, 0}, {2, 2, 3}, {2, -6, 6}};
  int n = 0;
  for (bool cabac : {false, true})
    for (const Mode& m : modes) {
      CoreParams p = Make(100, cabac, false, false, false, 2, 32);
      p.deblock[0] = m.idc;
      p.deblock[1] = m.alpha;
      p.deblock[2] = m.beta;
      p.slice_bytes = m.idc == 2 ? 500 : 0;  // slice edges for idc 2 to leave alone
      CheckStream("mandelbrot", p, "deblock" + std::to_string(n++));
    }
}

TEST(EncoderCoreFfmpeg, ByteLimitedSlices) {
  int n = 0;
  for (bool cabac : {false, true})
    for (int qp : {12, 30}) {
      CoreParams p = Make(77, cabac, false, false, false, 1, qp);
      p.slice_bytes = 500;
      CheckStream("testsrc2", p, "slices" + std::to_string(n++));
    }
}

TEST(EncoderCoreFfmpeg, WorkerRanges) {
  int n = 0;
  for (int threads : {1, 2, 8})
    for (bool cabac : {false, true}) {
      CoreParams p = Make(100, cabac, false, false, false, 2, threads == 8 ? 12 : 28);
      p.threads = threads;
      CheckStream("720p", p, "threads" + std::to_string(n++));
    }
}

TEST(EncoderCoreFfmpeg, FastMacroblockCoder) {
  int n = 0;
  for (const CoreParams& p :
       {Make(66, false, false, false, false, 1, 30), Make(100, true, true, true, true, 2, 20)}) {
    CoreParams q = p;
    q.threads = 8;
    CheckStream("720p", q, "fast" + std::to_string(n++), true);
    q.slice_bytes = 500;
    CheckStream("testsrc2", q, "fast" + std::to_string(n++), true);
  }
}

TEST(EncoderCoreFfmpeg, AdaptiveQuantisationAndBackground) {
  int n = 0;
  for (const char* clip : {"mandelbrot", "static"})
    for (int aq : {0, 1, 2})
      for (bool cabac : {false, true}) {
        CoreParams p = Make(100, cabac, false, false, false, 2, 30);
        p.values = {{kQrtAnalysisLevel, aq}, {kQrtBuStats, 1}, {kQrtRcMode, 0}};
        bool varied = false, shifted = false;
        int background = 0;
        CheckStream(clip, p, "aq" + std::to_string(n++), false, [&](CoreDriver& d, int i) {
          // The slice QP is the picture QP plus the offsets' average (the decoder check
          // proves the macroblock QPs are coded against it).
          const int average = d.Core().AdaptQuant().AverageOffset();
          EXPECT_EQ(d.Core().RateCtrl()->GetQp(), 30 + average) << clip << " aq " << aq << " " << i;
          shifted = shifted || average != 0;
          const int8_t* o = d.Core().AdaptQuant().Offsets();
          for (int a = 0;
               o && a < (d.Config()[kQrtAlignedWidth] / 16) * (d.Config()[kQrtAlignedHeight] / 16);
               ++a)
            varied = varied || o[a] != o[0];
          if (i > 0) background += d.Core().Background().Percentage();
        });
        EXPECT_EQ(varied, aq != 0) << clip << " aq " << aq;
        // Mode 2's offsets on this clip do not average to zero.
        if (aq == 2 && std::string(clip) == "mandelbrot") {
          EXPECT_TRUE(shifted);
        }
        // A fixed QP above the offsets' ceiling (36 or 37) is kept: the offsets move
        // macroblocks around it, they do not pull the picture down to the ceiling.
        if (aq != 0 && !cabac && std::string(clip) == "mandelbrot") {
          size_t bytes[2] = {};
          for (int k = 0; k < 2; ++k) {
            CoreParams fixed = p;
            fixed.qp = k ? 46 : 37;
            CheckStream(clip, fixed, "aq" + std::to_string(n++), false,
                        [&](CoreDriver& d, int) { bytes[k] = d.Stream().size(); });
          }
          EXPECT_LT(2 * bytes[1], bytes[0]) << "aq " << aq;
        }
        // Noise alone leaves the still picture background.
        if (std::string(clip) == "static") {
          EXPECT_GT(background, 50 * 7) << aq;
        }
      }
}

// Static-background macroblocks copy the reference; the next picture's background detection
// must measure against that copy, not against a source the stream never carried, or a slow
// change is never coded and the picture drifts further from its source at every step.
TEST(EncoderCoreFfmpeg, BackgroundFollowsASlowChange) {
  const Clip& clip = GetClip("creep");
  const size_t frame = static_cast<size_t>(clip.w * clip.h * 3 / 2);
  for (bool cabac : {false, true}) {
    CoreParams p = Make(100, cabac, false, false, false, 1, 30);
    p.values = {{kQrtAnalysisLevel, 0}, {kQrtBuStats, 1}, {kQrtRcMode, 0}};
    std::vector<double> mse;
    int background = 0;
    CheckStream("creep", p, std::string("creep") + (cabac ? "1" : "0"), false,
                [&](CoreDriver& d, int i) {
                  const uint8_t* rec = d.Recons().data() + static_cast<size_t>(i) * frame;
                  double ssd = 0;
                  for (int k = 0; k < clip.w * clip.h; ++k) {
                    const int e = rec[k] - clip.Frame(i)[k];
                    ssd += e * e;
                  }
                  mse.push_back(ssd / (clip.w * clip.h));
                  if (i > 0) background += d.Core().Background().Percentage();
                });
    ASSERT_EQ(mse.size(), static_cast<size_t>(clip.frames));
    EXPECT_GT(background, 0) << "the detection never took a macroblock for background";
    // Each step is one level; fifteen of them left uncoded would give an MSE above 100.
    for (int i = 1; i < clip.frames; ++i) EXPECT_LT(mse[i], 2 * mse[1] + 4) << "picture " << i;
  }
}

TEST(EncoderCoreFfmpeg, WeightedPredictionOnAFade) {
  int n = 0;
  for (const CoreParams& base :
       {Make(77, false, false, true, false, 1, 28), Make(100, true, true, true, false, 2, 34)})
    for (int weighted_picture : {0, 1}) {
      CoreParams p = base;
      // Without the luma-sum switch: weighted prediction keeps the intra picture's sum itself.
      p.values = {{kQrtMainProfileTools, 1},
                  {kQrtMainProfileToolsPic, weighted_picture},
                  {kQrtLumaSum, weighted_picture},
                  {kQrtBuStats, 1}};
      int signalled = 0;
      CheckStream("fade", p, "wp" + std::to_string(n++), false, [&](CoreDriver& d, int i) {
        const int w = d.Core().WeightTable().luma_weight_l0[0];
        // The fade starts at the IDR picture: the first P picture is weighted already.
        if (i == 1) {
          EXPECT_TRUE(d.Core().WeightTable().luma_weight_l0_flag[0]) << p.Name();
        }
        if (d.Core().WeightTable().luma_weight_l0_flag[0]) {
          ++signalled;
          EXPECT_TRUE(w < 30 || w > 34) << w;
          int statics = -1;
          d.Core().Option(kQrtCoreOptionStaticCount, nullptr, &statics);
          EXPECT_EQ(statics, 0);
        }
      });
      EXPECT_GE(signalled, 3) << p.Name();
    }
}

TEST(EncoderCoreFfmpeg, ForcedKindsAndTemporalLayers) {
  struct Step {
    KindAndLayer asked;
    int type, nal_ref_idc;
  };
  // Three temporal layers: nal_ref_idc 3, 2, 0 by temporal id; intra pictures that are no IDR;
  // a repeat picture at the base layer; a P picture whose only reference (one reference frame)
  // lies on a higher layer starts again with an IDR.
  const std::vector<Step> steps = {
      {{kQrtPicP, 0}, kQrtPicIdr, 3}, {{kQrtPicP, 2}, kQrtPicP, 0},
      {{kQrtPicP, 1}, kQrtPicP, 2},   {{kQrtPicIntra, 0}, kQrtPicIntra, 3},
      {{kQrtPicP, 2}, kQrtPicP, 0},   {{kQrtPicLongTermRefresh, 0}, kQrtPicLongTermRefresh, 0},
      {{kQrtPicP, 1}, kQrtPicP, 2},   {{kQrtPicP, 0}, kQrtPicIdr, 3},
  };
  int n = 0;
  for (bool cabac : {false, true}) {
    CoreParams p = Make(100, cabac, false, false, false, 1, 30);
    p.values = {{kQrtTemporalLayerNum, 3}};
    CheckStream(
        "testsrc2", p, "kinds" + std::to_string(n++), false,
        [&](CoreDriver& d, int i) {
          const Step& s = steps[static_cast<size_t>(i)];
          EXPECT_EQ(d.Core().PictureType(), s.type) << i;
          EXPECT_EQ(d.Core().NalRefIdc(), s.nal_ref_idc) << i;
        },
        [&](int i) { return steps[static_cast<size_t>(i)].asked; });
  }
}

// A camera panning over a textured scene by up to 64 samples a picture in any direction: in
// each P picture nearly every macroblock whose content was in view before predicts from it
// within half a sample of the pan (the coarse field, the neighbours' and the reference's vectors
// start the 16x16 search there; the quarter-sample steps may move off the pan where the smooth
// texture makes an interpolated prediction as good), at the full and fast decision levels, and
// FFmpeg and our decoder decode the streams to the reconstruction.
TEST(EncoderCoreFfmpeg, PansUpTo64SamplesAreFollowed) {
  constexpr int kW = 640, kH = 352, kCw = 1024, kCh = 768, kPictures = 5;
  const std::vector<uint8_t> canvas = MakeTexture(kCw, kCh, 11);
  const struct {
    int vx, vy, level;
    bool cabac;
  } pans[] = {{24, 0, 4, true}, {-40, 16, 3, false}, {0, -64, 4, false}, {64, 48, 3, true},
              {-56, -40, 3, true}};
  for (const auto& pan : pans) {
    SCOPED_TRACE(testing::Message() << "pan " << pan.vx << "," << pan.vy);
    CoreParams p = Make(100, pan.cabac, false, false, false, 1, 28);
    p.values = {{kQrtModeDecisionLevel, pan.level}};
    CoreDriver d(kW, kH, p);
    ASSERT_EQ(d.InitStatus(), 0);
    const int x0 = (kCw - kW) / 2 - pan.vx * kPictures / 2, y0 = (kCh - kH) / 2 - pan.vy * kPictures / 2;
    std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 3 / 2, 128);
    for (int k = 0; k < kPictures; ++k) {
      for (int y = 0; y < kH; ++y)
        std::copy_n(canvas.begin() + static_cast<ptrdiff_t>(y0 + k * pan.vy + y) * kCw + x0 +
                        k * pan.vx,
                    kW, frame.begin() + static_cast<ptrdiff_t>(y) * kW);
      ASSERT_EQ(d.Encode(frame.data(), k == 0 ? kQrtPicIdr : kQrtPicP), 0) << "picture " << k;
    }
    EXPECT_EQ(FirstDifference(FfmpegDecode(d.Stream(), TempDir(), "pan"), d.Recons(), kW, kH), -1);
    EXPECT_EQ(FirstDifference(OwnDecode(d.Stream()), d.Recons(), kW, kH), -1);
    // Our decoder's records of each P picture.
    std::unique_ptr<qrtCDecodeCore> dec(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
    ASSERT_NE(dec, nullptr);
    dec->EnableMbBits(true);
    int picture = 0;
    for (const auto& [off, len] : qrtSplitAccessUnits(d.Stream().data(), d.Stream().size())) {
      qrtDecodedFrame f{};
      bool got = false;
      ASSERT_EQ(dec->DecodeAccessUnit(d.Stream().data() + off, len, &f, &got), 0);
      if (!got || picture++ == 0) continue;
      const auto* mbs = reinterpret_cast<const qrtMbRecord*>(dec->Collector()->Record()->mb_records);
      ASSERT_NE(mbs, nullptr);
      int seen = 0, followed = 0;
      for (int my = 0; my < kH / 16; ++my)
        for (int mx = 0; mx < kW / 16; ++mx) {
          const int x = 16 * mx + pan.vx, y = 16 * my + pan.vy;
          if (x < 0 || y < 0 || x + 16 > kW || y + 16 > kH) continue;
          ++seen;
          const qrtMbRecord& r = mbs[my * (kW / 16) + mx];
          followed += !qrtIsIntra(r.kind) && std::abs(r.mv[0][0] - 4 * pan.vx) <= 2 &&
                      std::abs(r.mv[0][1] - 4 * pan.vy) <= 2;
        }
      EXPECT_GE(followed * 100, seen * 90) << "picture " << picture - 1 << ": " << followed
                                           << " of " << seen;
    }
    EXPECT_EQ(picture, kPictures);
  }
}

// A pan over a still whose left half is flat but for fixed grain: the co-located grain differs
// from the picture's only by noise-like amounts, so the background detection takes the flat
// area for still background; copied from its old place, its grain would be wrong in every
// picture (and coded again when the rate allows). The coarse field saw it move.
TEST(EncoderCoreFfmpeg, PannedFlatAreaIsNotStaticBackground) {
  constexpr int kW = 640, kH = 352, kCw = 1024, kPictures = 5, kVx = 24;
  std::vector<uint8_t> canvas = MakeTexture(kCw, kH, 12);
  std::mt19937 rng(13);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kCw / 2; ++x)
      canvas[static_cast<size_t>(y) * kCw + x] = static_cast<uint8_t>(96 + rng() % 7);
  for (bool cabac : {false, true}) {
    CoreParams p = Make(100, cabac, false, false, false, 1, 12);
    p.values = {{kQrtBuStats, 1}, {kQrtRcMode, 0}};
    CoreDriver d(kW, kH, p);
    ASSERT_EQ(d.InitStatus(), 0);
    std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 3 / 2, 128);
    std::vector<double> mse;  // of the flat part of each picture
    for (int k = 0; k < kPictures; ++k) {
      const int x0 = 64 + k * kVx;
      for (int y = 0; y < kH; ++y)
        std::copy_n(canvas.begin() + static_cast<ptrdiff_t>(y) * kCw + x0, kW,
                    frame.begin() + static_cast<ptrdiff_t>(y) * kW);
      ASSERT_EQ(d.Encode(frame.data(), k == 0 ? kQrtPicIdr : kQrtPicP), 0) << "picture " << k;
      const uint8_t* rec = d.Recons().data() + static_cast<size_t>(k) * frame.size();
      double ssd = 0;
      int n = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x + x0 < kCw / 2 && x < kW; ++x, ++n) {
          const int e = rec[y * kW + x] - frame[static_cast<size_t>(y) * kW + x];
          ssd += e * e;
        }
      mse.push_back(ssd / n);
    }
    EXPECT_EQ(FirstDifference(OwnDecode(d.Stream()), d.Recons(), kW, kH), -1);
    // At QP 12 the grain is coded: carried along, it stays (MSE about 2); copied from its old
    // place, the grain is wrong by about 8 squared per sample.
    for (int k = 1; k < kPictures; ++k)
      EXPECT_LT(mse[static_cast<size_t>(k)], mse[0] + 3) << "picture " << k << " cabac " << cabac;
  }
}

TEST(EncoderCoreFfmpeg, SameBytesAtEveryCpuLevel) {
  const Clip& clip = GetClip("testsrc2");
  for (bool cabac : {false, true}) {
    std::vector<uint8_t> first;
    for (uint32_t level : ns_util::qrtCpuFeatureLevels()) {
      const uint32_t old = ns_util::qrtSetCpuFeatureMask(level);
      CoreDriver d(clip.w, clip.h, Make(100, cabac, true, true, true, 2, 24), level);
      for (int i = 0; i < clip.frames; ++i) ASSERT_EQ(d.Encode(clip.Frame(i)), 0);
      ns_util::qrtSetCpuFeatureMask(old);
      if (first.empty())
        first = d.Stream();
      else
        EXPECT_EQ(d.Stream(), first) << "level 0x" << std::hex << level;
    }
  }
}

}  // namespace
}  // namespace ns_avc
