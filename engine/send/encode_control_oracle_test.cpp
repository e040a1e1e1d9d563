// Encode control against tools nobody here wrote: scipy's binomial distribution, x264's level
// table and the level x264 and ffprobe report for the sizes and rates the managers pick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "engine/send/h264_levels.h"
#include "engine/send/share_param_manager.h"
#include "engine/send/temporal_loss_model.h"
#include "engine/send/video_level_manager.h"

#ifdef CONTROL_HAVE_X264
#include <x264.h>
#endif

namespace Morvia {
namespace {

TEST(EncodeControlOracle, LossModelSuccessMatchesScipy) {
  // The import is tried first, so a machine without scipy skips the test and does not fail it.
  if (std::system("/usr/bin/python3 -c 'import scipy' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-scipy is not installed";
  }
  FILE* pipe = popen("/usr/bin/python3 " CONTROL_TESTDATA "/binom_cdf.py", "r");
  ASSERT_NE(pipe, nullptr);
  unsigned n, m, q;
  double want;
  int rows = 0;
  double worst = 0;
  // Reading stops at the end of the output or at the first row that does not give four values. A
  // script that breaks off early is caught by the row count and exit status below.
  while (std::fscanf(pipe, "%u %u %u %lf", &n, &m, &q, &want) == 4) {
    const double got = double(LossModelSuccess(n, m, q));
    worst = std::max(worst, std::fabs(got - want));
    EXPECT_NEAR(got, want, 1e-12) << n << " " << m << " " << q;
    ++rows;
  }
  EXPECT_EQ(pclose(pipe), 0);
  // That is 25344 rows, so a shortened table cannot pass unnoticed.
  EXPECT_EQ(rows, 6 * (65 * 65 - 1));
  RecordProperty("worst", std::to_string(worst));
}

#ifdef CONTROL_HAVE_X264
TEST(EncodeControlOracle, LevelTableMatchesX264) {
  int matched = 0;
  for (int row = 0; row < kH264LevelRows; ++row) {
    const H264LevelLimits& ours = H264LevelRow(row);
    // x264's table ends with an entry whose level_idc is 0.
    for (const x264_level_t* l = x264_levels; l->level_idc; ++l) {
      if (l->level_idc != ours.levelIdc) continue;
      EXPECT_EQ(uint32_t(l->mbps), ours.maxMbps) << ours.levelIdc;
      EXPECT_EQ(uint32_t(l->frame_size), ours.maxFs) << ours.levelIdc;
      EXPECT_EQ(uint32_t(l->dpb), ours.maxDpbMbs) << ours.levelIdc;
      EXPECT_EQ(uint32_t(l->bitrate), ours.maxBrKbps) << ours.levelIdc;
      ++matched;
    }
  }
  // Rows are paired by level number, and a row without a partner would be compared with nothing;
  // the count makes that an error.
  EXPECT_EQ(matched, kH264LevelRows);
}
#endif

// The managers get this clock, and nothing here advances it, so their choices do not depend on how
// long the test takes.
uint32_t g_oracleNow = 10000;
uint32_t OracleClock() { return g_oracleNow; }

// The level ffprobe reports for a few grey pictures of w x h encoded by x264 at fps.
int X264ReportedLevel(int w, int h, float fps) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/ctl_x264XXXXXX";
  if (!mkdtemp(dir)) return -1;
  const std::string d(dir);
  const size_t frame = size_t(w) * size_t(h) * 3 / 2;
  {
    FILE* f = std::fopen((d + "/in.yuv").c_str(), "wb");
    if (!f) return -1;
    // The value 128 fills luma and chroma alike, which gives plain grey.
    std::string grey(frame, char(128));
    for (int i = 0; i < 3; ++i) std::fwrite(grey.data(), 1, grey.size(), f);
    std::fclose(f);
  }
  char cmd[1024];
  // The && runs ffprobe only after x264 has succeeded. If either one fails nothing is printed, the
  // scan below finds no number and the result is -1.
  std::snprintf(cmd, sizeof cmd,
                "x264 --quiet --ref 1 --bframes 0 --fps %g --input-res %dx%d -o %s/out.264 "
                "%s/in.yuv >/dev/null 2>&1 && ffprobe -v error -select_streams v:0 "
                "-show_entries stream=level -of csv=p=0 %s/out.264",
                double(fps), w, h, dir, dir, dir);
  int level = -1;
  if (FILE* p = popen(cmd, "r")) {
    if (std::fscanf(p, "%d", &level) != 1) level = -1;
    pclose(p);
  }
  std::system(("rm -rf " + d).c_str());
  return level;
}

// For each capability both managers pick a size and rate for a 1080p source, x264 encodes that
// choice, and the level found in the stream must not exceed the one the capability allows.
TEST(EncodeControlOracle, PickedSizesEncodeWithinTheLevel) {
  if (std::system("command -v x264 >/dev/null && command -v ffprobe >/dev/null") != 0) {
    GTEST_SKIP() << "x264 or ffprobe missing";
  }
  for (uint32_t h241 : {43u, 64u, 71u, 85u}) {
    // The capability value is turned into a table row and then into the level number ffprobe
    // prints, so both sides of the comparison use one scale.
    const int idc = int(H264LevelRow(H264LevelRowFromCapability(h241)).levelIdc);
    VideoLevelManager video(OracleClock);
    ASSERT_TRUE(video.Init(0, "/nonexistent/video.cfg"));
    video.SetCapability(0x40, 0);
    video.SetCapability(h241, 1);
    video.SetSource(1920, 1080, 30);
    video.SetFrameRateLimit(30);
    ns_avc::qrtEncSeqParam* p = nullptr;
    ASSERT_TRUE(video.GetEncodeParam(&p)) << h241;
    const ns_avc::qrtEncLayerParam& v = p->pLayers[0];
    EXPECT_LE(X264ReportedLevel(v.stSize.nWidth, v.stSize.nHeight, v.nFrameRate), idc)
        << "video " << v.stSize.nWidth << "x" << v.stSize.nHeight << "@" << v.nFrameRate;

    ShareParamManager share(OracleClock);
    ASSERT_TRUE(share.Init(0, "/nonexistent/video.cfg"));
    share.SetCapability(0x40, 0);
    share.SetCapability(h241, 1);
    share.SetSource(1920, 1080, 30);
    ASSERT_TRUE(share.GetEncodeParam(&p)) << h241;
    const ns_avc::qrtEncLayerParam& s = p->pLayers[0];
    const int level = X264ReportedLevel(s.stSize.nWidth, s.stSize.nHeight, s.nFrameRate);
    // A failed tool run returns -1, which would satisfy the upper bound below.
    EXPECT_GT(level, 0);
    EXPECT_LE(level, idc) << "share " << s.stSize.nWidth << "x" << s.stSize.nHeight << "@"
                          << s.nFrameRate;
  }
}

}  // namespace
}  // namespace Morvia
