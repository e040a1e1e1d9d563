// Bit-exact comparison of the decoder with FFmpeg (single-threaded) and with x264's own
// reconstruction on streams that x264 encodes in the test run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/screen/screen_oracle_check.h"
#include "codec/avc/decoder/decoder_test_util.h"

namespace ns_avc {
namespace {

// Encodes generated clips with x264, decodes the streams with both FFmpeg and qrtCDecodeCore, and
// requires identical samples in every picture. The parameterised test joins a row of kCases to its
// clip in kSources and also compares with x264's own reconstruction. Two further tests join
// several sequences into one stream, to show that scaling lists, range and matrix follow the
// parameter sets in force. Clips, streams and decoded frames are files in a temporary directory
// that is made before a suite's first test and removed after its last. The x264, ffmpeg and
// ffprobe commands must be on the path.
struct Source {
  // Case::source refers to this name, and it also names the cached .yuv file, so it has to be
  // unique.
  const char* name;
  // The size in this filter must equal width and height: raw video has no header, and x264 is told
  // the size from those fields.
  const char* filter;
  int width, height, frames;
};

// 176x144 is a whole number of macroblocks, while 170x100 is coded as 176x112 and cropped. Later
// tests take entries 0 and 1 by index, so keep their order.
const Source kSources[] = {
    {"screen", "testsrc2=size=176x144:rate=25", 176, 144, 8},
    {"noise", "testsrc2=size=176x144:rate=25,noise=alls=40:allf=t", 176, 144, 6},
    {"fade", "testsrc2=size=176x144:rate=25,fade=in:0:8", 176, 144, 8},
    {"crop", "testsrc2=size=170x100:rate=25", 170, 100, 6},
};

struct Case {
  // Serves as the gtest parameter name and as the stem of the case's files: unique, and only
  // letters, digits and underscores.
  const char* name;
  const char* source;
  // Placed after the default x264 options, so a case can override them, as with --weightp. @CQM@
  // is replaced by the path of the custom matrix file.
  const char* args;
  // Thread count for this decoder only; FFmpeg runs with one thread.
  int threads = 1;
};

// Each row steers the encoder towards certain syntax or tools. Rows that set threads also produce
// several slices per picture, and 8 threads with 4 slices covers more threads than slices.
const Case kCases[] = {
    {"BaselineCavlc", "screen", "--profile baseline"},
    {"MainCabac", "screen", "--profile main"},
    {"High8x8", "screen", "--profile high --8x8dct"},
    {"HighPartitionsAll", "screen", "--profile high --partitions all"},
    {"HighCavlcPartitionsAll", "noise", "--profile high --no-cabac --partitions all --qp 24"},
    {"CqmJvt", "screen", "--profile high --cqm jvt"},
    {"CqmJvtCavlc", "noise", "--profile high --cqm jvt --no-cabac --qp 26"},
    {"CqmFile", "noise", "--profile high --cqmfile @CQM@ --qp 22"},
    {"Slices4", "screen", "--profile high --slices 4"},
    {"Slices4Cavlc", "screen", "--profile main --no-cabac --slices 4"},
    {"SliceMaxSize", "screen", "--profile high --slice-max-size 300"},
    {"Ref1", "screen", "--profile main --ref 1"},
    {"Ref16", "noise", "--profile high --ref 16 --qp 30"},
    {"Ref5Cavlc", "noise", "--profile baseline --ref 5 --qp 30"},
    {"Keyint1", "screen", "--profile high --keyint 1"},
    {"MidStreamIdr", "screen", "--profile high --keyint 3 --min-keyint 1"},
    {"IntraRefresh", "screen", "--profile high --intra-refresh --keyint 4"},
    {"DeblockMinus6", "screen", "--profile high --deblock -6:-6"},
    {"DeblockPlus6", "screen", "--profile high --deblock 6:6"},
    {"DeblockMixed", "noise", "--profile main --deblock 3:-2 --qp 36"},
    {"NoDeblock", "screen", "--profile high --no-deblock"},
    {"Qp1CavlcEscapes", "noise", "--profile high --qp 1 --no-cabac"},
    {"Qp1Cabac", "noise", "--profile high --qp 1"},
    {"Qp10", "noise", "--profile main --qp 10"},
    {"Qp51", "screen", "--profile high --qp 51"},
    {"ChromaQpOffset", "screen", "--profile high --chroma-qp-offset 5"},
    {"ChromaQpOffsetNegCavlc", "noise", "--profile high --chroma-qp-offset -7 --no-cabac --qp 30"},
    {"WeightpFade", "fade", "--profile main --weightp 1 --ref 3"},
    {"WeightpFadeCavlc", "fade", "--profile baseline --weightp 1"},
    // Smart weighting lists a reference twice with another weight: more active entries than
    // the sequence keeps references (4 of 2, 5 of 3).
    {"Weightp2Ref1", "fade", "--profile main --weightp 2 --ref 1"},
    {"Weightp2Ref2", "fade", "--profile main --weightp 2 --ref 2"},
    {"Weightp2Ref3Cavlc", "fade", "--profile main --no-cabac --weightp 2 --ref 3"},
    {"Weightp2Ref2Slices4Threads2", "fade", "--profile high --weightp 2 --ref 2 --slices 4", 2},
    {"ConstrainedIntra", "noise", "--profile main --constrained-intra --qp 28"},
    {"ConstrainedIntraCavlc", "noise", "--profile baseline --constrained-intra --qp 28"},
    {"CropNotMultipleOf16", "crop", "--profile high"},
    {"Slices4Threads2", "noise", "--profile high --slices 4 --qp 26", 2},
    {"Slices4CavlcThreads8", "noise", "--profile main --no-cabac --slices 4 --qp 26", 8},
    {"SliceMaxSizeThreads8", "screen", "--profile high --slice-max-size 200", 8},
};

// Used by TEST_P and TEST_F alike. gtest treats these as two suites, so the setup runs for each
// and each has its own directory; the TEST_F bodies must not call GetParam.
class DecoderOracleTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/h264_oracle_XXXXXX";
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    // The stream closes when setup returns, so the file is complete before x264 reads it.
    std::ofstream cqm(dir_ + "/test.cqm");
    // A custom matrix with every list distinct (values 6..60).
    const char* names[8] = {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
                            "INTER4X4_LUMA", "INTER4X4_CHROMAU", "INTER4X4_CHROMAV",
                            "INTRA8X8_LUMA", "INTER8X8_LUMA"};
    for (int l = 0; l < 8; ++l) {
      cqm << names[l] << " =\n";
      const int n = l < 6 ? 16 : 64;
      // The first list starts 6, 13, 20 and the second 19, 26, 33; the eight starting values all
      // differ, so a decoder that mixes up two lists gives wrong samples.
      for (int i = 0; i < n; ++i) cqm << (6 + (i * 7 + l * 13) % 55) << (i + 1 < n ? "," : "\n");
    }
  }
  static void TearDownTestSuite() { RunCommand("rm -rf " + dir_); }

  // Makes the raw clip on first use and returns the existing file after that, so cases that share
  // a source don't generate it again.
  static std::string SourcePath(const Source& s) {
    const std::string path = dir_ + "/" + s.name + ".yuv";
    if (access(path.c_str(), R_OK) != 0) {
      const std::string out = RunCommand(
          "ffmpeg -nostdin -v error -y -f lavfi -i \"" + std::string(s.filter) + "\" -frames:v " +
          std::to_string(s.frames) + " -pix_fmt yuv420p -f rawvideo " + path);
      // EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value. The
      // path is returned even when the command failed.
      EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    }
    return path;
  }

  static std::string dir_;
};
std::string DecoderOracleTest::dir_;

TEST_P(DecoderOracleTest, MatchesFfmpegAndX264PerFrame) {
  const Case& c = GetParam();
  const Source* src = nullptr;
  for (const auto& s : kSources)
    if (std::string(s.name) == c.source) src = &s;
  ASSERT_NE(src, nullptr);
  const std::string yuv = SourcePath(*src);
  const std::string base = dir_ + "/" + c.name;
  std::string args = c.args;
  // 5 is the length of the placeholder. Cases without it keep their arguments unchanged.
  if (const size_t at = args.find("@CQM@"); at != std::string::npos)
    args.replace(at, 5, dir_ + "/test.cqm");
  // No weighted prediction unless the case asks for it.
  std::string out =
      RunCommand("x264 --quiet --bframes 0 --weightp 0 --input-res " + std::to_string(src->width) +
                 "x" + std::to_string(src->height) + " --fps 25 " + args + " --dump-yuv " + base +
                 ".x264.yuv -o " + base + ".264 " + yuv);
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  out = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + base +
                   ".264 -f rawvideo -pix_fmt yuv420p " + base + ".ff.yuv");
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;

  const std::vector<uint8_t> stream = ReadFile(base + ".264");
  const std::vector<uint8_t> ff = ReadFile(base + ".ff.yuv");
  const std::vector<uint8_t> x264 = ReadFile(base + ".x264.yuv");
  const int w = src->width, h = src->height;
  // Chroma sides round up, as in 4:2:0 output: 170x100 gives 17000 + 2 * 85 * 50 = 25500 bytes.
  const size_t frame_size =
      static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
  // Confirms that FFmpeg returned every frame at the visible size; the offsets below depend on it.
  ASSERT_EQ(ff.size(), frame_size * src->frames);

  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
  ASSERT_TRUE(core);
  // Set before the first access unit, so the whole stream is decoded with this count.
  ASSERT_TRUE(qrtSucceeded(core->SetThreadCount(c.threads)));
  test::ScreenOracleCheck screen_and_parse(core.get(), c.threads);
  int frame = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(stream.data(), stream.size())) {
    qrtDecodedFrame f;
    bool got = false;
    const qrtStatus st = core->DecodeAccessUnit(stream.data() + off, len, &f, &got);
    ASSERT_TRUE(qrtSucceeded(st)) << "frame " << frame << " status " << std::hex << st;
    // The streams are made with --bframes 0, so each access unit has to give its picture at once,
    // with no reordering delay.
    ASSERT_TRUE(got);
    ASSERT_EQ(f.width, w);
    ASSERT_EQ(f.height, h);
    // Rows are copied without their stride padding, plane after plane, to match the layout of the
    // raw files.
    std::vector<uint8_t> pic;
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
      for (int y = 0; y < ph; ++y)
        pic.insert(pic.end(), f.plane[p] + y * f.stride[p], f.plane[p] + y * f.stride[p] + pw);
    }
    ASSERT_LT(static_cast<size_t>(frame) * frame_size, ff.size() + 1);
    EXPECT_TRUE(std::equal(pic.begin(), pic.end(), ff.begin() + frame * frame_size))
        << "FFmpeg differs at frame " << frame;
    // Gets the same access unit together with this decoder's status and picture, in stream order.
    screen_and_parse.Check(stream.data() + off, len, st, pic, w, h);
    // x264 dumps its reconstruction with the coded (padded) height.
    if (w % 16 == 0 && h % 16 == 0 && x264.size() >= (frame + 1) * frame_size) {
      // Reached only when both sides are multiples of 16, so the coded and visible sizes agree;
      // the 170x100 clip is compared with FFmpeg alone.
      EXPECT_TRUE(std::equal(pic.begin(), pic.end(), x264.begin() + frame * frame_size))
          << "x264 differs at frame " << frame;
    }
    ++frame;
  }
  // Catches a splitter that finds too few or too many access units, which the checks inside the
  // loop can't see.
  EXPECT_EQ(frame, src->frames);
}

// Scaling matrices that change from one sequence to the next (each replaces the parameter sets
// of the one before): every picture is dequantised with the lists in force for it, also when an
// earlier sequence's lists come back.
TEST_F(DecoderOracleTest, ScalingListsFollowTheParameterSetsAcrossSequences) {
  const Source& src = kSources[1];  // noise: every list is used
  const std::string yuv = SourcePath(src);
  const std::string base = dir_ + "/cqm_switch";
  const std::string lists[2] = {"--cqmfile " + dir_ + "/test.cqm", "--cqm jvt"};
  std::vector<uint8_t> stream;
  // The first lists return in the third sequence, so scales kept from the second one, or wrongly
  // taken as still current, would show. The first part is simply encoded again under the same
  // name.
  for (int seq : {0, 1, 0}) {
    const std::string part = base + std::to_string(seq) + ".264";
    const std::string out = RunCommand(
        "x264 --quiet --bframes 0 --weightp 0 --profile high --qp 22 --frames 3 --input-res " +
        std::to_string(src.width) + "x" + std::to_string(src.height) + " --fps 25 " + lists[seq] +
        " -o " + part + " " + yuv);
    ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
    const std::vector<uint8_t> bytes = ReadFile(part);
    ASSERT_FALSE(bytes.empty());
    // Annex B parts can be joined directly: each starts with its own parameter sets and an IDR
    // picture.
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  const std::vector<uint8_t> ff = FfmpegDecode(stream, dir_, "cqm_switch");
  const int w = src.width, h = src.height;
  const size_t frame_size = static_cast<size_t>(w) * h * 3 / 2;
  // Three sequences of three frames: 9 * 38016 = 342144 bytes.
  ASSERT_EQ(ff.size(), frame_size * 9);

  // A single decoder takes the whole stream, so state from one sequence is still present when the
  // next begins.
  const std::vector<uint8_t> ours = OwnDecode(stream);
  ASSERT_EQ(ours.size(), ff.size());
  // Compared frame by frame so that a failure tells which sequence is affected: frames 3 to 5 are
  // the ones with the other lists.
  for (size_t frame = 0; frame < 9; ++frame) {
    const auto at = static_cast<long>(frame * frame_size);
    EXPECT_TRUE(std::equal(ours.begin() + at, ours.begin() + at + static_cast<long>(frame_size),
                           ff.begin() + at))
        << "FFmpeg differs at frame " << frame;
  }
}

// Every picture has the range and matrix its own sequence's VUI gives (as FFmpeg reads each
// sequence alone: across sequences it keeps what an earlier one said where a later one is
// silent); a sequence that says nothing gives limited range and an unspecified matrix.
TEST_F(DecoderOracleTest, PicturesTakeTheRangeAndMatrixOfTheirSequence) {
  const Source& src = kSources[0];
  const std::string yuv = SourcePath(src);
  // The matrix numbers are H.264's matrix_coefficients: 1 is BT.709, 2 unspecified, 5 BT.470BG.
  // The last sequence names no matrix right after one with 5, so a value carried over would be
  // noticed.
  const struct {
    const char* args;
    int full_range, matrix;
    const char* ffmpeg;  // ffprobe's colour range and space
  } sequences[] = {{"", 0, 2, "unknown,unknown"},
                   {"--range pc --colormatrix bt709", 1, 1, "pc,bt709"},
                   {"--range tv --colormatrix bt470bg", 0, 5, "tv,bt470bg"},
                   {"--range pc", 1, 2, "pc,unknown"}};
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < std::size(sequences); ++i) {
    const std::string part = dir_ + "/signal" + std::to_string(i) + ".264";
    const std::string out =
        RunCommand("x264 --quiet --bframes 0 --weightp 0 --frames 2 --input-res " +
                   std::to_string(src.width) + "x" + std::to_string(src.height) + " --fps 25 " +
                   sequences[i].args + " -o " + part + " " + yuv);
    ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
    const std::vector<uint8_t> bytes = ReadFile(part);
    ASSERT_FALSE(bytes.empty());
    // Checks the encoder first: if x264 wrote other colour information than the table says, the
    // test fails here and not in the decoder checks. The newline is part of ffprobe's output.
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=color_range,color_space -of "
                         "csv=p=0 " +
                         part),
              std::string(sequences[i].ffmpeg) + "\n");
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // One decoder for all four sequences, since the point is what changes between them.
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
  ASSERT_TRUE(core);
  size_t picture = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(stream.data(), stream.size())) {
    qrtDecodedFrame f;
    bool got = false;
    ASSERT_EQ(core->DecodeAccessUnit(stream.data() + off, len, &f, &got), 0);
    if (!got) continue;
    // Two pictures per sequence: pictures 0 and 1 use entry 0, 2 and 3 entry 1. The increment
    // comes first for the messages below, which therefore count from 1.
    const auto& s = sequences[picture++ / 2];
    EXPECT_EQ(core->FullRange(), s.full_range) << "picture " << picture;
    EXPECT_EQ(core->MatrixCoefficients(), s.matrix) << "picture " << picture;
  }
  // All eight pictures must have come out; the loop skips access units without one, so a loss
  // would otherwise go unseen.
  EXPECT_EQ(picture, 2 * std::size(sequences));
}

INSTANTIATE_TEST_SUITE_P(Matrix, DecoderOracleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           // Names each test after its case, so one can be picked with a gtest
                           // filter instead of by index.
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace ns_avc
