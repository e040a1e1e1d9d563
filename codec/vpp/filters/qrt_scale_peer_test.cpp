// Scaling filters on real frames (FFmpeg lavfi sources, made by the test) against libyuv and
// libswscale: the fixed-ratio kernels against libyuv's box filter, the general and overlapping
// paths against its bilinear filter, the Catmull-Rom resampler against swscale's bicubic with
// B = 0, C = 0.5, and DCC doubling against swscale's bicubic doubling.
#include <gtest/gtest.h>
#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_facts.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_bilinear.h"
#include "codec/vpp/filters/qrt_dcc.h"
#include "codec/vpp/filters/qrt_test_pictures.h"
#include "codec/vpp/filters/qrt_upsample.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

// Each entry must start with a source that has no options of its own, because RenderFrame opens
// the option list with "=size=" right after the first name.
const char* const kSources[] = {"testsrc2", "mandelbrot", "smptehdbars", "testsrc2,noise=alls=40"};

// One I420 frame of a lavfi source, read into an owned picture; false when FFmpeg fails.
bool RenderFrame(const std::string& source, int w, int h, OwnedPicture* out) {
  // A writable array, since mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/qrt_scale_peer_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  // Only the unique name is needed from here on; ffmpeg reopens the file itself, and -y lets it
  // overwrite the empty one.
  close(fd);
  std::string graph = source;
  const size_t comma = graph.find(',');
  const std::string sized = "=size=" + std::to_string(w) + "x" + std::to_string(h);
  // The size belongs to the source, not to a filter after it: "testsrc2,noise=alls=40" at 1280 x
  // 720 becomes "testsrc2=size=1280x720,noise=alls=40".
  graph.insert(comma == std::string::npos ? graph.size() : comma, sized);
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + graph +
                          "\" -frames:v 1 -pix_fmt yuv420p -f rawvideo " + path;
  bool ok = std::system(cmd.c_str()) == 0;
  if (ok) {
    FILE* f = std::fopen(path, "rb");
    // Raw yuv420p is the Y, U and V planes back to back without padding, so the reads must keep
    // this order and the vectors must have exactly the frame's plane sizes. A short file counts as
    // a failure.
    ok = f && std::fread(out->y.data(), 1, out->y.size(), f) == out->y.size() &&
         std::fread(out->u.data(), 1, out->u.size(), f) == out->u.size() &&
         std::fread(out->v.data(), 1, out->v.size(), f) == out->v.size();
    if (f) std::fclose(f);
  }
  // Reached on success and on failure alike, so no temporary file stays behind.
  std::remove(path);
  return ok;
}

// Frames are made once per run and copied for each use.
bool MakeFrame(const std::string& source, int w, int h, OwnedPicture* out) {
  struct Cached {
    std::string source;
    int w, h;
    std::unique_ptr<OwnedPicture> pic;
  };
  // Shared by all tests of the process and keyed by source and size, so ffmpeg runs once for each
  // distinct frame. A failed render is not stored, and the next request tries again.
  static std::vector<Cached> cache;
  for (const Cached& c : cache)
    if (c.source == source && c.w == w && c.h == h) {
      // The copies do not resize anything: the caller must have built the output picture with the
      // same w and h.
      std::copy(c.pic->y.begin(), c.pic->y.end(), out->y.begin());
      std::copy(c.pic->u.begin(), c.pic->u.end(), out->u.begin());
      std::copy(c.pic->v.begin(), c.pic->v.end(), out->v.begin());
      return true;
    }
  auto pic = std::make_unique<OwnedPicture>(w, h);
  if (!RenderFrame(source, w, h, pic.get())) return false;
  std::copy(pic->y.begin(), pic->y.end(), out->y.begin());
  std::copy(pic->u.begin(), pic->u.end(), out->u.begin());
  std::copy(pic->v.begin(), pic->v.end(), out->v.begin());
  // Stored last, because the move empties the local pointer that the copies above still read.
  cache.push_back({source, w, h, std::move(pic)});
  return true;
}

// The starting values describe identical planes: no difference, and 99 dB in place of an infinite
// PSNR.
struct Diff {
  int max = 0;
  double psnr = 99;
};

// Walks the length of the first plane, so the second must be at least as long. PSNR is taken from
// the mean squared error against a peak of 255: an error of 1 in every sample gives 10 *
// log10(65025), about 48.1 dB.
Diff Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Diff d;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int e = std::abs(a[i] - b[i]);
    d.max = std::max(d.max, e);
    se += e * e;
  }
  if (se > 0) d.psnr = 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
  return d;
}

qrtStatus RunBilinear(const qrtPicture& s, OwnedPicture& t) {
  auto f = qrtCBilinear::Create(ns_util::qrtCpuFeatures());
  // The region spans the whole target. It is handed over through a copy of the picture record, so
  // the target's own record keeps its fields; the size of 16 is the four 32-bit values in bytes,
  // and the array outlives the Process call.
  int32_t region[4] = {0, 0, t.pic.crop_width, t.pic.crop_height};
  qrtPicture d = t.pic;
  d.aux = region, d.aux_size = 16;
  return f->Process(s, d);
}

void LibyuvScale(OwnedPicture& s, OwnedPicture& t, libyuv::FilterMode mode) {
  libyuv::I420Scale(s.y.data(), s.pic.stride[0], s.u.data(), s.pic.stride[1], s.v.data(),
                    s.pic.stride[1], s.pic.width, s.pic.height, t.y.data(), t.pic.stride[0],
                    t.u.data(), t.pic.stride[1], t.v.data(), t.pic.stride[1], t.pic.width,
                    t.pic.height, mode);
}

void SwsBicubic(OwnedPicture& s, OwnedPicture& t) {
  static const double kCatmullRom[2] = {0, 0.5};
  SwsContext* c = sws_getContext(
      s.pic.width, s.pic.height, AV_PIX_FMT_YUV420P, t.pic.width, t.pic.height, AV_PIX_FMT_YUV420P,
      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, kCatmullRom);
  // ASSERT macros return from the enclosing function, which therefore has to be void; the calling
  // test itself goes on.
  ASSERT_NE(c, nullptr);
  const uint8_t* sp[3] = {s.y.data(), s.u.data(), s.v.data()};
  const int ss[3] = {s.pic.stride[0], s.pic.stride[1], s.pic.stride[1]};
  uint8_t* dp[3] = {t.y.data(), t.u.data(), t.v.data()};
  const int ds[3] = {t.pic.stride[0], t.pic.stride[1], t.pic.stride[1]};
  // The whole picture is passed as a single slice, starting at row 0 with the full source height.
  sws_scale(c, sp, ss, 0, s.pic.height, dp, ds);
  sws_freeContext(c);
}

// The parameter is one entry of kSources, so each TEST_P below runs once for every source.
class ScalePeer : public ::testing::TestWithParam<const char*> {};

// Scales each frame once with the filter and once with libyuv into pictures of equal size, then
// judges each plane by the row's limits. The libyuv mode is chosen per ratio so that both sides
// compute nearly the same thing.
TEST_P(ScalePeer, BilinearAgainstLibyuv) {
  struct Case {
    int sw, sh, tw, th;
    libyuv::FilterMode mode;
    int max_diff;  // largest difference allowed, -1: judged by PSNR
    double min_psnr;
  } cases[] = {
      {1920, 1080, 960, 540, libyuv::kFilterBox, 0, 0},         // 2: the same 2 x 2 means
      {1920, 1080, 480, 270, libyuv::kFilterBox, 0, 0},         // 4
      {1280, 720, 160, 90, libyuv::kFilterBox, 1, 0},           // 8
      {1920, 1080, 640, 360, libyuv::kFilterBox, -1, 38},       // 3: weighted blocks
      {1280, 720, 256, 144, libyuv::kFilterBox, -1, 38},        // 5
      {1920, 1080, 1280, 720, libyuv::kFilterBilinear, 1, 38},  // 3/2: same positions, one rounding
      {1280, 720, 960, 540, libyuv::kFilterBilinear, 1, 38},    // 4/3
      {1920, 1080, 1000, 562, libyuv::kFilterBilinear, 2, 38},  // general
  };
  for (const Case& c : cases) {
    OwnedPicture s(c.sw, c.sh), t(c.tw, c.th), ref(c.tw, c.th);
    ASSERT_TRUE(MakeFrame(GetParam(), c.sw, c.sh, &s));
    ASSERT_EQ(RunBilinear(s.pic, t), 0);
    LibyuvScale(s, ref, c.mode);
    for (int p = 0; p < 3; ++p) {
      const Diff d = Compare(p == 0   ? t.y
                             : p == 1 ? t.u
                                      : t.v,
                             p == 0   ? ref.y
                             : p == 1 ? ref.u
                                      : ref.v);
      SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                   std::to_string(c.tw) + "x" + std::to_string(c.th) + " plane " +
                   std::to_string(p));
      // Printed before the checks, so the measured margin shows in passing runs too.
      std::printf("%-24s %4dx%-4d -> %4dx%-4d plane %d: max %d, %.1f dB\n", GetParam(), c.sw, c.sh,
                  c.tw, c.th, p, d.max, d.psnr);
      // A limit of 0 demands identical planes; -1 skips this check and leaves the verdict to PSNR.
      if (c.max_diff >= 0) {
        EXPECT_LE(d.max, c.max_diff);
      }
      // PSNR of 8-bit samples cannot fall below 0 dB, so rows with a minimum of 0 rest on max_diff
      // alone.
      EXPECT_GE(d.psnr, c.min_psnr);
    }
  }
}

// Covers both directions, 3/2 enlarging and 2/3 reducing, and compares luma only.
TEST_P(ScalePeer, CatmullRomAgainstSwscaleBicubic) {
  struct Case {
    int sw, sh, tw, th;
  } cases[] = {{1280, 720, 1920, 1080}, {1920, 1080, 1280, 720}};
  for (const Case& c : cases) {
    OwnedPicture s(c.sw, c.sh), t(c.tw, c.th), ref(c.tw, c.th);
    ASSERT_TRUE(MakeFrame(GetParam(), c.sw, c.sh, &s));
    auto f = qrtCUpsample::Create(ns_util::qrtCpuFeatures());
    ASSERT_EQ(f->Process(s.pic, t.pic), 0);
    SwsBicubic(s, ref);
    const Diff d = Compare(t.y, ref.y);
    std::printf("%-24s Catmull-Rom %dx%d -> %dx%d: max %d, %.1f dB\n", GetParam(), c.sw, c.sh, c.tw,
                c.th, d.max, d.psnr);
    // The two limits complement each other: 50 dB holds the mean squared error to about 0.65,
    // while the maximum catches a few bad samples that such an average would hide.
    EXPECT_GE(d.psnr, 50) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
    EXPECT_LE(d.max, 12) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
  }
}

// The two methods are expected to be close, not equal, so only PSNR floors apply and there is no
// limit on single samples.
TEST_P(ScalePeer, DccNearBicubicDoubling) {
  OwnedPicture s(640, 360), t(1280, 720), ref(1280, 720);
  ASSERT_TRUE(MakeFrame(GetParam(), 640, 360, &s));
  qrtCDCC f(ns_util::qrtCpuFeatures(), ns_util::qrtCpuFacts{});
  ASSERT_EQ(f.Process(s.pic, t.pic), 0);
  SwsBicubic(s, ref);
  std::printf("%-24s DCC: %.1f dB\n", GetParam(), Compare(t.y, ref.y).psnr);
  // On heavy noise the edge directions follow the noise: about 26 dB there, 37 dB on the others.
  const bool noisy = std::string(GetParam()).find("noise") != std::string::npos;
  // As mean squared error, 30 dB is about 65 (8 levels RMS) and 24 dB about 259 (16 levels). The
  // looser floor is for luma of the noisy source only; U keeps 30 dB for every source.
  EXPECT_GE(Compare(t.y, ref.y).psnr, noisy ? 24 : 30);
  EXPECT_GE(Compare(t.u, ref.u).psnr, 30);
}

// Test names may hold only letters, digits and underscores, so other characters are replaced:
// "testsrc2,noise=alls=40" becomes "testsrc2_noise_alls_40". Names must also stay distinct after
// this, which matters when adding a source.
INSTANTIATE_TEST_SUITE_P(Lavfi, ScalePeer, ::testing::ValuesIn(kSources), [](const auto& info) {
  std::string n = info.param;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
}  // namespace ns_vpp
