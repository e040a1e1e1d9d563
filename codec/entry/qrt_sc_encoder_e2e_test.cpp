// Screen usages 4 and 5 end to end through qrtCreateEncoder, on text pages rendered in the run
// (DejaVu text that stays, scrolls and is typed, a window moving over it, then a scene change):
// the codec's screen decoder rebuilds every coded picture exactly as the encoder reports it
// through Option 0x800002, a key request gives an IDR on the next coded picture, and streams
// whose SPS keeps text blocks off also decode with FFmpeg (one thread, -xerror) to the same
// pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/encoder/qrt_encoder_core_test_util.h"
#include "codec/entry/qrt_codec.h"
#include "codec/entry/qrt_encoder_test_util.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"

namespace {

constexpr int kW = 640, kH = 360, kFrames = 24;

// The page: three lines of text, still for 4 pictures, then scrolling up 6 rows a picture; a
// counter typed on the last line; a grey window moving right from picture 10; from picture 18
// a dark page with other text (a scene change).
std::vector<uint8_t> MakePage() {
  const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const std::string scroll = "if(lt(n\\,4)\\,0\\,(n-4)*6)";
  std::string g = "color=white:s=" + std::to_string(kW) + "x" + std::to_string(kH) + ":r=30";
  const char* lines[] = {"The quick brown fox jumps over the lazy dog 0123456789",
                         "Screen content has sharp edges and flat areas",
                         "Scrolling text moves by whole rows between pictures"};
  for (int i = 0; i < 3; ++i)
    g += ",drawtext=" + font + ":fontsize=22:fontcolor=black:x=24:y='" +
         std::to_string(40 + 36 * i) + "-" + scroll + "':text='" + lines[i] + "'";
  g += ",drawtext=" + font +
       ":fontsize=18:fontcolor=0x202080:x=24:y=300:text='typed %{eif\\:n*37\\:d}'";
  g += "[page];color=c=0xc0c0c0:s=220x120:r=30[win];[page][win]overlay=x='if(lt(n\\,10)\\,-400\\,"
       "60+(n-10)*12)':y=150:shortest=1";
  g += ",drawbox=x=0:y=0:w=iw:h=ih:color=0x102040:t=fill:enable='gte(n\\,18)'";
  g += ",drawtext=" + font +
       ":fontsize=30:fontcolor=yellow:x=60:y=120:text='Another window':enable='gte(n\\,18)'";
  return qrt_test::LavfiClip(g, kW, kH, kFrames);
}

std::vector<uint8_t> FfmpegDecode(const std::vector<uint8_t>& stream) {
  char tmpl[] = "/tmp/qrt_sc_e2eXXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) return {};
  const std::string dir = d, in = dir + "/s.264", out = dir + "/s.yuv";
  std::vector<uint8_t> yuv;
  if (FILE* f = fopen(in.c_str(), "wb")) {
    fwrite(stream.data(), 1, stream.size(), f);
    fclose(f);
    const std::string cmd = "ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + in +
                            " -f rawvideo -pix_fmt yuv420p " + out;
    if (std::system(cmd.c_str()) == 0) {
      if (FILE* g = fopen(out.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, g)) > 0) yuv.insert(yuv.end(), buf, buf + n);
        fclose(g);
      }
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return yuv;
}

// How many slice headers mark a picture long-term (long_term_frame_idx), as FFmpeg reads them.
int LongTermMarkings(const std::vector<uint8_t>& stream) {
  char tmpl[] = "/tmp/qrt_sc_e2eXXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) return -1;
  const std::string dir = d, in = dir + "/s.264";
  int count = -1;
  if (FILE* f = fopen(in.c_str(), "wb")) {
    fwrite(stream.data(), 1, stream.size(), f);
    fclose(f);
    const std::string cmd = "ffmpeg -nostdin -v trace -i " + in +
                            " -c copy -bsf:v trace_headers -f null - 2>&1 | grep -c long_term_frame_idx";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      if (fscanf(p, "%d", &count) != 1) count = -1;
      pclose(p);
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return count;
}

struct Case {
  const char* name;
  int usage, mode, temporal, refs, ref_mode;
  int32_t bitrate;  // 0: fixed QP 26
  int profile;
};

// Trace lines of the encoder (a failing picture sends its detailed status).
class Events final : public qrtIEventCallBack {
 public:
  qrtStatus Event(int kind, void* data) override {
    if (kind == 1 && data) lines += std::string(static_cast<const char*>(data)) + "\n";
    return 0;
  }
  std::string lines;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScreenE2eTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScreenE2eTest, CodedPicturesDecodeToTheReconstruction) {
  const Case& c = GetParam();
  static const std::vector<uint8_t> page = MakePage();
  ASSERT_FALSE(page.empty()) << "ffmpeg could not render the page";
  const size_t frame = static_cast<size_t>(kW) * kH * 3 / 2;

  qrtIReleasable* r = nullptr;
  ASSERT_EQ(qrtCreateEncoder(&r, c.usage), 0);
  qrtIEncoder* enc = static_cast<qrtIEncoder*>(r);
  Events events;
  qrtInitParam param;
  param.event_callback = &events;
  ASSERT_EQ(enc->Init(&param, 0), 0);
  int32_t frame_clock = 1;
  ASSERT_EQ(enc->Option(3, &frame_clock, nullptr), 0);
  qrt_test::Sequence seq(c.mode, {{kW, kH, c.temporal, c.bitrate, 26, c.profile}});
  ns_avc::qrtEncLayerParam& l = seq.layers[0];
  l.stReferenceFrameCtrl = {static_cast<uint8_t>(c.refs), 1, c.ref_mode};
  if (c.mode == 1) l.nLayerQosLevel = seq.seq.nSeqQosLevel = 2;
  ASSERT_EQ(enc->SetParameter(1, &seq.seq), 0) << events.lines;
  qrt_test::Recon recon;
  recon.Ensure(kW, kH);
  qrtPicture* recon_ptr = &recon.pic;
  ASSERT_EQ(enc->Option(0x800002, nullptr, &recon_ptr), 0);

  qrt_test::Input in(kW, kH);
  const ns_avc::qrtEncRect all{0, 0, kW, kH};
  std::vector<uint8_t> stream, expected;
  int coded = 0, idrs = 0;
  bool key_due = false;
  bool text_field = false;
  for (int f = 0; f < kFrames; ++f) {
    const uint8_t* pic = page.data() + frame * static_cast<size_t>(f);
    const bool changed = f == 0 || std::memcmp(pic, pic - frame, frame) != 0;
    in.Fill(pic);
    in.change = {&all, changed ? 1 : 0, 0};
    if (f == 14) {
      ns_avc::qrtEncKeyRequest key{0, 1};
      ASSERT_EQ(enc->SetParameter(8, &key), 0);
      key_due = true;
    }
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << "picture " << f << "\n" << events.lines;
    if (out.nFilled == 0 || out.pLayers[0].nBytes == 0) continue;
    const ns_avc::qrtEncLayerOutput& e = out.pLayers[0];
    const bool idr = e.pPicInfo->bIdr == 2;
    EXPECT_EQ(idr, coded == 0 || key_due) << "picture " << f;
    if (idr) {
      ++idrs;
      ASSERT_EQ(qrt_test::NalTypes(e).front(), 7);
      text_field = (e.pNals[0].pNal[2] & 7) != 0;
    }
    key_due = false;
    stream.insert(stream.end(), e.pBytes, e.pBytes + e.nBytes);
    recon.AppendVisible(&expected);
    ++coded;
  }
  qrtReleaseObject(enc);
  // Still pictures are not coded (and pacing may pass over a changed one).
  EXPECT_GE(coded, kFrames / 2);
  EXPECT_EQ(idrs, 2);
  const std::vector<uint8_t> decoded = ns_avc::OwnDecode(stream, 1);
  ASSERT_EQ(decoded.size(), expected.size());
  for (int f = 0; f < coded; ++f)
    ASSERT_TRUE(std::equal(expected.begin() + static_cast<ptrdiff_t>(frame) * f,
                           expected.begin() + static_cast<ptrdiff_t>(frame) * (f + 1),
                           decoded.begin() + static_cast<ptrdiff_t>(frame) * f))
        << "coded picture " << f;
  if (!text_field) {
    EXPECT_EQ(FfmpegDecode(stream), expected);
  }
  if (c.ref_mode == 1 && !text_field) {
    // Long-term references: FFmpeg reads the marking commands that make them.
    EXPECT_GT(LongTermMarkings(stream), 1);
  }
}

// Areas that did not change cost next to nothing once the first P picture has refined the IDR
// picture (coded coarser): the page handed in again as changed, and the page with only its
// typed counter changed, code as P pictures far below the IDR picture.
TEST(ScreenE2eStatic, UnchangedAreasAreSkipped) {
  static const std::vector<uint8_t> page = MakePage();
  ASSERT_FALSE(page.empty()) << "ffmpeg could not render the page";
  const size_t frame = static_cast<size_t>(kW) * kH * 3 / 2;
  for (const int usage : {4, 5}) {
    SCOPED_TRACE(usage);
    qrtIReleasable* r = nullptr;
    ASSERT_EQ(qrtCreateEncoder(&r, usage), 0);
    qrtIEncoder* enc = static_cast<qrtIEncoder*>(r);
    qrtInitParam param;
    ASSERT_EQ(enc->Init(&param, 0), 0);
    int32_t frame_clock = 1;
    ASSERT_EQ(enc->Option(3, &frame_clock, nullptr), 0);
    qrt_test::Sequence seq(0, {{kW, kH, 1, 0, 26, 2}});
    ASSERT_EQ(enc->SetParameter(1, &seq.seq), 0);
    qrt_test::Input in(kW, kH);
    const ns_avc::qrtEncRect all{0, 0, kW, kH};
    // The page three times, then the page with the next counter value.
    const int pictures[4] = {0, 0, 0, 1};
    uint32_t bytes[4] = {};
    for (int i = 0; i < 4; ++i) {
      in.Fill(page.data() + frame * static_cast<size_t>(pictures[i]));
      in.change = {&all, 1, 0};
      ns_avc::qrtEncOutput out{};
      ASSERT_EQ(enc->Encode(&in.pic, &out), 0);
      ASSERT_GT(out.nFilled, 0);
      bytes[i] = out.pLayers[0].nBytes;
    }
    qrtReleaseObject(enc);
    std::printf("usage %d: IDR %u, refined %u, unchanged %u, typed %u bytes\n", usage, bytes[0],
                bytes[1], bytes[2], bytes[3]);
    EXPECT_LT(bytes[2], 64u);
    EXPECT_LT(bytes[3] * 20, bytes[0]);
  }
}

// A text page scrolled by 38 rows a picture, beyond the motion search's reach: the scrolling
// detection of the preprocessing finds the offset, the scrolled pictures code with that vector
// at a small part of the first picture's size, and FFmpeg decodes them to the reconstruction.
TEST(ScreenE2eScroll, ScrolledPageCodesWithTheDetectedVector) {
  constexpr int kStep = 38, kPictures = 6;
  const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::string g = "color=white:s=640x1000:r=30";
  for (int i = 0; i < 26; ++i)
    g += ",drawtext=" + font + ":fontsize=20:fontcolor=black:x=" + std::to_string(12 + 9 * (i % 5)) +
         ":y=" + std::to_string(12 + 38 * i) + ":text='Line " + std::to_string(i) +
         " of a page that scrolls by whole rows'";
  // Picture 0 twice (the second refines the first), then one step further each picture.
  g += ",trim=end_frame=1,loop=loop=" + std::to_string(kPictures) +
       ":size=1,crop=640:360:0:'max(0\\,n-1)*" + std::to_string(kStep) + "'";
  const std::vector<uint8_t> page = qrt_test::LavfiClip(g, kW, kH, kPictures);
  ASSERT_EQ(page.size(), static_cast<size_t>(kW) * kH * 3 / 2 * kPictures) << g;
  const size_t frame = static_cast<size_t>(kW) * kH * 3 / 2;

  qrtIReleasable* r = nullptr;
  ASSERT_EQ(qrtCreateEncoder(&r, 4), 0);
  qrtIEncoder* enc = static_cast<qrtIEncoder*>(r);
  qrtInitParam param;
  ASSERT_EQ(enc->Init(&param, 0), 0);
  int32_t frame_clock = 1;
  ASSERT_EQ(enc->Option(3, &frame_clock, nullptr), 0);
  qrt_test::Sequence seq(0, {{kW, kH, 1, 0, 26, 2}});
  ASSERT_EQ(enc->SetParameter(1, &seq.seq), 0);
  qrt_test::Recon recon;
  recon.Ensure(kW, kH);
  qrtPicture* recon_ptr = &recon.pic;
  ASSERT_EQ(enc->Option(0x800002, nullptr, &recon_ptr), 0);
  qrt_test::Input in(kW, kH);
  const ns_avc::qrtEncRect all{0, 0, kW, kH};
  std::vector<uint8_t> stream, expected;
  std::vector<uint32_t> bytes;
  for (int f = 0; f < kPictures; ++f) {
    in.Fill(page.data() + frame * static_cast<size_t>(f));
    in.change = {&all, 1, 0};
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << "picture " << f;
    ASSERT_GT(out.nFilled, 0);
    const ns_avc::qrtEncLayerOutput& e = out.pLayers[0];
    stream.insert(stream.end(), e.pBytes, e.pBytes + e.nBytes);
    recon.AppendVisible(&expected);
    bytes.push_back(e.nBytes);
  }
  qrtReleaseObject(enc);
  std::printf("scrolled page: IDR %u, refined %u, scrolled", bytes[0], bytes[1]);
  for (int f = 2; f < kPictures; ++f) std::printf(" %u", bytes[f]);
  std::printf(" bytes\n");
  // Without the vector each scrolled picture costs over a third of the first one.
  for (int f = 2; f < kPictures; ++f) EXPECT_LT(bytes[f] * 5, bytes[0]) << "picture " << f;
  EXPECT_EQ(FfmpegDecode(stream), expected);
}

// A dark window moving over a text page at a bit rate the rate control meets by dropping
// inputs: what the dropped inputs changed (each input's rectangle covers the window's old and new
// place) is coded with a later picture, so once the window stops no trail of it is left. The
// last coded picture is compared with the last input; FFmpeg decodes every picture to the
// reconstruction.
TEST(ScreenE2eDropped, ChangesOfDroppedInputsAreCoded) {
  constexpr int kMoving = 30, kPictures = 60, kWinW = 200, kWinH = 120, kWinY = 150;
  const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::string g = "color=white:s=" + std::to_string(kW) + "x" + std::to_string(kH) + ":r=30";
  for (int i = 0; i < 7; ++i)
    g += ",drawtext=" + font + ":fontsize=20:fontcolor=black:x=16:y=" + std::to_string(20 + 44 * i) +
         ":text='Line " + std::to_string(i) + " of a page that a window passes over'";
  g += "[page];color=c=0x202028:s=" + std::to_string(kWinW) + "x" + std::to_string(kWinH) +
       ":r=30[win];[page][win]overlay=x='40+12*min(n\\," + std::to_string(kMoving - 1) +
       ")':y=" + std::to_string(kWinY) + ":shortest=1";
  const std::vector<uint8_t> clip = qrt_test::LavfiClip(g, kW, kH, kPictures);
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not render the page";
  const size_t frame = static_cast<size_t>(kW) * kH * 3 / 2;
  auto window_x = [](int n) { return 40 + 12 * std::min(n, kMoving - 1); };

  for (const int usage : {4, 5}) {
    SCOPED_TRACE(usage);
    qrtIReleasable* r = nullptr;
    ASSERT_EQ(qrtCreateEncoder(&r, usage), 0);
    qrtIEncoder* enc = static_cast<qrtIEncoder*>(r);
    qrtInitParam param;
    ASSERT_EQ(enc->Init(&param, 0), 0);
    int32_t frame_clock = 1;
    ASSERT_EQ(enc->Option(3, &frame_clock, nullptr), 0);
    qrt_test::Sequence seq(0, {{kW, kH, 1, 40000, 0, 2}});
    seq.layers[0].stReferenceFrameCtrl = {2, 1, 0};
    ASSERT_EQ(enc->SetParameter(1, &seq.seq), 0);
    qrt_test::Recon recon;
    recon.Ensure(kW, kH);
    qrtPicture* recon_ptr = &recon.pic;
    ASSERT_EQ(enc->Option(0x800002, nullptr, &recon_ptr), 0);

    qrt_test::Input in(kW, kH);
    std::vector<uint8_t> stream, expected;
    int dropped = 0;
    for (int f = 0; f < kPictures; ++f) {
      in.Fill(clip.data() + frame * static_cast<size_t>(f));
      ns_avc::qrtEncRect rect{0, 0, kW, kH};
      if (f > 0) rect = {window_x(f - 1), kWinY, window_x(f) - window_x(f - 1) + kWinW, kWinH};
      in.change = {&rect, f < kMoving ? 1 : 0, 0};
      ns_avc::qrtEncOutput out{};
      ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << "picture " << f;
      if (out.nFilled == 0 || out.pLayers[0].nBytes == 0) {
        dropped += f < kMoving;
        continue;
      }
      const ns_avc::qrtEncLayerOutput& e = out.pLayers[0];
      stream.insert(stream.end(), e.pBytes, e.pBytes + e.nBytes);
      recon.AppendVisible(&expected);
    }
    qrtReleaseObject(enc);
    EXPECT_GT(dropped, 3) << "the rate control dropped too few inputs for this test";
    ASSERT_GE(expected.size(), frame);
    EXPECT_EQ(FfmpegDecode(stream), expected);
    // The last coded luma against the last input (which connect mode 0 codes compressed to
    // studio range): a trail of the window (luma about 35 on white) would cost far more than
    // coding at this rate.
    const uint8_t* last = expected.data() + expected.size() - frame;
    const uint8_t* want = clip.data() + frame * (kPictures - 1);
    double sse = 0;
    int trail = 0;
    for (int i = 0; i < kW * kH; ++i) {
      const int d = last[i] - ns_vpp::qrtLumaToStudio(want[i]);
      sse += d * d;
      trail += std::abs(d) > 120;
    }
    const double psnr = 10 * std::log10(255.0 * 255.0 * kW * kH / std::max(sse, 1.0));
    std::printf("usage %d: %d inputs dropped, last picture %.1f dB, %d samples off by > 120\n",
                usage, dropped, psnr, trail);
    EXPECT_GT(psnr, 28.0);
    EXPECT_LT(trail, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Usages, ScreenE2eTest,
    ::testing::Values(Case{"Usage4Mode0FixedQp", 4, 0, 1, 2, 0, 0, 2},
                      Case{"Usage4Mode0Bitrate", 4, 0, 1, 2, 0, 800000, 2},
                      Case{"Usage5Mode0Baseline", 5, 0, 1, 1, 0, 0, 0},
                      Case{"Usage4Mode0LongTerm", 4, 0, 1, 10, 1, 0, 2},
                      Case{"Usage4Mode2ThreeTemporalLongTerm", 4, 2, 3, 10, 1, 0, 2},
                      Case{"Usage5Mode1", 5, 1, 1, 3, 0, 0, 2},
                      Case{"Usage5Mode1LongTerm", 5, 1, 1, 6, 1, 0, 2},
                      Case{"Usage5Mode2TwoTemporalMain", 5, 2, 2, 6, 1, 0, 1},
                      Case{"Usage4Mode3ThreeTemporalLongTerm", 4, 3, 3, 8, 1, 0, 2}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
