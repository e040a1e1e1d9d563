/*
 * Compares the decoder's I420 output with FFmpeg's decoding of the same JPEG, for several
 * subsamplings and sizes. Each case draws a test picture, compresses it with cjpeg, has FFmpeg
 * write the reference planes, and then compares luma and chroma sample by sample. It goes on to
 * check the refusals and that one decoder keeps working after a broken stream. The tests skip
 * themselves where the tools are not installed.
 */
#include "engine/capture/mjpg_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/capture/capture_test_support.h"

namespace Morvia {
namespace {

using capture_test::HaveTool;
using capture_test::ReadAll;
using capture_test::RunQuiet;
using capture_test::TempFolder;

struct JpegCase {
  const char* sample;  // cjpeg's -sample
  const char* pix_fmt;  // FFmpeg's planar layout of the same subsampling
  int width, height;
  // Luma samples per chroma sample, across and down: 4:2:2 is 2 and 1.
  int cx, cy;  // chroma subsampling of the JPEG
};

class MjpgDecode : public ::testing::TestWithParam<JpegCase> {};

TEST_P(MjpgDecode, MatchesFFmpegWithinOne) {
  if (!HaveTool("ffmpeg") || !HaveTool("cjpeg")) GTEST_SKIP() << "needs ffmpeg and cjpeg";
  const JpegCase& c = GetParam();
  TempFolder dir;
  const std::string ppm = dir.path + "/f.ppm", jpg = dir.path + "/f.jpg", raw = dir.path + "/f.yuv";
  // The test source makes even sizes only: odd ones are cut from the next even one.
  const std::string even = std::to_string(c.width + c.width % 2) + "x" +
                           std::to_string(c.height + c.height % 2);
  ASSERT_TRUE(RunQuiet("ffmpeg -v error -f lavfi -i testsrc2=size=" + even + " -vf format=rgb24,crop=" +
                       std::to_string(c.width) + ":" + std::to_string(c.height) +
                       ":0:0 -frames:v 1 -y " + ppm));
  ASSERT_TRUE(RunQuiet(std::string("cjpeg -sample ") + c.sample + " -quality 90 -outfile " + jpg + " " + ppm));
  ASSERT_TRUE(RunQuiet("ffmpeg -v error -idct int -i " + jpg + " -pix_fmt " + c.pix_fmt +
                  " -f rawvideo -y " + raw));
  const auto jpeg = ReadAll(jpg);
  const auto oracle = ReadAll(raw);
  const int w = c.width, h = c.height;
  // Rounded up, so that an odd size keeps its last chroma sample: a width of 853 at cx 2 gives
  // 427.
  const int ow = (w + c.cx - 1) / c.cx, oh = (h + c.cy - 1) / c.cy;  // oracle chroma plane
  // Guards the indexing below: a reference of another layout would be read at wrong offsets.
  ASSERT_EQ(oracle.size(), size_t(w) * h + 2 * size_t(ow) * oh);

  CMjpgDecoder decoder;
  if (!decoder.Prepare()) GTEST_SKIP() << "libturbojpeg not loadable";
  // More than I420 needs, because the decoder first writes the planes at the JPEG's own
  // subsampling and only then packs them.
  std::vector<uint8_t> out(CMjpgDecoder::DestinationSize(w, h));
  ASSERT_TRUE(decoder.DecodeMjpgToI420(out.data(), out.size(), jpeg.data(), jpeg.size(), w, h));
  int worst = 0;
  // One level of difference is allowed, since two decoders may round differently.
  for (size_t i = 0; i < size_t(w) * h; ++i) worst = std::max(worst, std::abs(out[i] - oracle[i]));
  EXPECT_LE(worst, 1) << "luma";
  // The decoder's chroma planes have this size whatever the JPEG's subsampling, while the
  // reference keeps ow by oh.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int p = 0; p < 2; ++p) {
    const uint8_t* mine = out.data() + size_t(w) * h + size_t(p) * cw * ch;
    const uint8_t* ref = oracle.data() + size_t(w) * h + size_t(p) * ow * oh;
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        // I420 takes the even chroma rows (and at 4:4:4 the even columns).
        int ry = c.cy == 1 ? 2 * y : y, rx = c.cx == 1 ? 2 * x : x;
        // At 4:2:2, output row 3 is compared with reference row 6 and columns match one to one; at
        // 4:4:4 the column doubles too.
        worst = std::max(worst, std::abs(mine[y * cw + x] - ref[ry * ow + rx]));
      }
    }
  }
  EXPECT_LE(worst, 1);

  // Another size than the stream's and a too small destination are refused.
  EXPECT_FALSE(decoder.DecodeMjpgToI420(out.data(), out.size(), jpeg.data(), jpeg.size(), w + 2, h));
  // Room for the luma alone, so the chroma would not fit.
  EXPECT_FALSE(decoder.DecodeMjpgToI420(out.data(), size_t(w) * h, jpeg.data(), jpeg.size(), w, h));
  // A cut stream fails and the decoder recovers for the next one.
  EXPECT_FALSE(decoder.DecodeMjpgToI420(out.data(), out.size(), jpeg.data(), 100, w, h));
  // The failed decode dropped the library handle; this call has to make a new one.
  EXPECT_TRUE(decoder.DecodeMjpgToI420(out.data(), out.size(), jpeg.data(), jpeg.size(), w, h));
}

// The width 854 halves to an odd 427, and 853x479 is odd both ways, which exercises the rounding
// and the padded samples that the even sizes never reach.
INSTANTIATE_TEST_SUITE_P(
    Subsamplings, MjpgDecode,
    ::testing::Values(JpegCase{"2x2", "yuvj420p", 640, 480, 2, 2},
                      JpegCase{"2x1", "yuvj422p", 640, 480, 2, 1},
                      JpegCase{"1x1", "yuvj444p", 640, 480, 1, 1},
                      JpegCase{"2x2", "yuvj420p", 854, 480, 2, 2},
                      JpegCase{"2x1", "yuvj422p", 854, 480, 2, 1},
                      JpegCase{"1x1", "yuvj444p", 854, 480, 1, 1},
                      JpegCase{"2x2", "yuvj420p", 853, 479, 2, 2},
                      JpegCase{"2x1", "yuvj422p", 853, 479, 2, 1}));

TEST(MjpgDecodeRefusals, GreyscaleIsSkipped) {
  if (!HaveTool("ffmpeg") || !HaveTool("cjpeg")) GTEST_SKIP() << "needs ffmpeg and cjpeg";
  TempFolder dir;
  const std::string ppm = dir.path + "/g.ppm", jpg = dir.path + "/g.jpg";
  ASSERT_TRUE(RunQuiet("ffmpeg -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 -y " + ppm));
  ASSERT_TRUE(RunQuiet("cjpeg -grayscale -outfile " + jpg + " " + ppm));
  const auto jpeg = ReadAll(jpg);
  CMjpgDecoder decoder;
  std::vector<uint8_t> out(CMjpgDecoder::DestinationSize(64, 48));
  // Size and destination are right, so the missing colour planes are what the decoder has to
  // refuse.
  EXPECT_FALSE(decoder.DecodeMjpgToI420(out.data(), out.size(), jpeg.data(), jpeg.size(), 64, 48));
}

}  // namespace
}  // namespace Morvia
