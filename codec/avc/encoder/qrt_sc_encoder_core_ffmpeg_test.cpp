// The screen-content core over a text page rendered in the run (DejaVu lines scrolling up by
// whole macroblock rows or by more rows than the search range, a counter typed on a fixed line), with the sender's change rectangle
// carrying the scroll vector. Long-term references per temporal level (1-3 levels), several
// references in list 0, both entropy coders: the screen decoder and FFmpeg (one thread, stopping
// at the first error) must rebuild every picture exactly as the encoder did, so the marking
// commands, the list modifications and the scrolled macroblocks' vectors all say what the
// encoder predicted from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_enc_change_regions.h"
#include "codec/avc/encoder/qrt_encoder_core_test_util.h"
#include "common/platform/util/testing/temp_folder.h"

namespace ns_avc {
namespace {

constexpr int kW = 320, kH = 192, kFrames = 14, kScroll = 16, kFarScroll = 24;

// Pictures 0-2 still, then the page moves up `scroll` rows a picture.
int ScrollOf(int n, int scroll) { return n < 3 ? 0 : scroll; }

const std::string& TempDir() {
  static const std::string dir = bd_test::NewTempFolder("qrt_sc_core_");
  return dir;
}

std::vector<uint8_t> RenderPage(int scroll) {
    const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const std::string shift = "if(lt(n\\,3)\\,0\\,(n-2)*" + std::to_string(scroll) + ")";
    std::string g = "color=white:s=" + std::to_string(kW) + "x" + std::to_string(kH) + ":r=30";
    const char* words[] = {"scrolling text", "long-term references", "0123456789 abcdef",
                           "The quick brown fox", "jumps over the lazy dog", "screen content"};
    for (int i = 0; i < 9 + 9 * scroll / 16; ++i)
      g += ",drawtext=" + font + ":fontsize=16:fontcolor=0x" + (i % 3 ? "000000" : "203090") +
           ":x=" + std::to_string(8 + 12 * (i % 4)) + ":y='" + std::to_string(6 + 22 * i) + "-" +
           shift + "':text='" + words[i % 6] + " " + std::to_string(i) + "'";
    // The typed line stays where it is while the page moves behind it.
    g += ",drawbox=x=0:y=160:w=iw:h=32:color=0xe0e0e0:t=fill";
    g += ",drawtext=" + font + ":fontsize=18:fontcolor=black:x=10:y=166:text='typed %{eif\\:n*7\\:d}'";
    const std::string path = TempDir() + "/page" + std::to_string(scroll) + ".yuv";
    const std::string out = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"" + g +
                                       "\" -frames:v " + std::to_string(kFrames) +
                                       " -pix_fmt yuv420p -f rawvideo " + path);
    EXPECT_EQ(out, "");
    return ReadFile(path);
}

const std::vector<uint8_t>& Page(int scroll = kScroll) {
  if (scroll == kScroll) {
    static const std::vector<uint8_t> page = RenderPage(kScroll);
    return page;
  }
  static const std::vector<uint8_t> far_page = RenderPage(kFarScroll);
  return far_page;
}

int FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t frame = static_cast<size_t>(kW * kH * 3 / 2);
  if (a == b) return -1;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return static_cast<int>(i / frame);
  return static_cast<int>(std::min(a.size(), b.size()) / frame);
}

// Temporal id of picture k in a dyadic pattern of `layers` levels.
uint8_t Dyadic(int k, int layers) {
  if (k % (1 << (layers - 1)) == 0) return 0;
  return static_cast<uint8_t>(layers - 1 - __builtin_ctz(static_cast<unsigned>(k)));
}

struct Case {
  const char* name;
  int profile;
  bool cabac;
  int layers, refs;
  bool long_term;
  int threads;
  int level;  // mode decision level, 0: the derived one
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What the pictures of one stream showed.
struct Seen {
  int scrolled = 0, most_refs = 0, most_long_term = 0;
};

// Codes the page with the case's tools; with `vectors` the change rectangle carries the scroll.
// `check` sees the driver after the last picture.
void CodePage(const Case& k, bool vectors, const std::function<void(CoreDriver&, const Seen&)>& check,
              int scroll = kScroll) {
  const std::vector<uint8_t>& page = Page(scroll);
  const size_t frame = static_cast<size_t>(kW * kH * 3 / 2);
  ASSERT_EQ(page.size(), frame * kFrames) << "ffmpeg could not render the page";
  CoreParams p;
  p.screen = true;
  p.profile = k.profile;
  p.cabac = k.cabac;
  p.refs = k.refs;
  p.threads = k.threads;
  p.qp = 28;
  // Standard H.264: no text blocks.
  p.values = {{kQrtSpsMarker, 0},
              {kQrtTemporalLayerNum, k.layers},
              {kQrtRefCtrlMode, k.long_term ? 1 : 0},
              {kQrtMaxLongTermIdx, k.long_term ? k.refs - k.layers - 1 : -1}};
  if (k.level) p.values.emplace_back(kQrtModeDecisionLevel, k.level);
  CoreDriver d(kW, kH, p);
  ASSERT_EQ(d.InitStatus(), 0);
  qrtEncRect whole{0, 0, kW, kH};
  uint16_t vector[1][2] = {{0, 0}};
  qrtEncChangeRegions regions{&whole, vector, 1};
  d.Config().pChangeRegions = &regions;
  Seen seen;
  for (int n = 0; n < kFrames; ++n) {
    vector[0][1] = static_cast<uint16_t>(vectors ? ScrollOf(n, scroll) : 0);
    ASSERT_EQ(d.Encode(page.data() + frame * n, kQrtPicP, Dyadic(n, k.layers)), 0)
        << "picture " << n;
    const qrtCScEncSrclist& src = d.ScreenCore().ScSrclist();
    const qrtCScEncReflist& ref = d.ScreenCore().ScReflist();
    if (d.Core().PictureType() == kQrtPicP) {
      seen.most_refs = std::max(seen.most_refs, ref.RefCount());
      for (int i = 0; i < src.MacroblockCount(); ++i) {
        if (src.MatchMap()[i] != 2) continue;
        ++seen.scrolled;
        EXPECT_EQ(src.VectorMap()[2 * i], 0);
        EXPECT_EQ(src.VectorMap()[2 * i + 1], scroll);
      }
    }
    seen.most_long_term = std::max(seen.most_long_term, ref.LongCount());
  }
  check(d, seen);
}

class ScCoreStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScCoreStreamTest, DecodersRebuildTheReconstruction) {
  const Case& k = GetParam();
  CodePage(k, true, [&](CoreDriver& d, const Seen& seen) {
    EXPECT_GT(seen.scrolled, 0) << "no macroblock was found scrolled";
    EXPECT_GT(seen.most_refs, 1) << "list 0 never held more than one picture";
    if (k.long_term) {
      EXPECT_GT(seen.most_long_term, 1);
    }
    EXPECT_EQ(FirstDifference(OwnDecode(d.Stream(), 1), d.Recons()), -1) << "screen decoder";
    EXPECT_EQ(FirstDifference(FfmpegDecode(d.Stream(), TempDir(), k.name), d.Recons()), -1) << "FFmpeg";
  });
}

// The scrolled macroblocks take the sender's vector. Without it the screen search's row and
// column lines find the scroll themselves, so the page costs about the same (the vectors must
// not make it dearer), but no macroblock is marked scrolled.
TEST(ScCoreStream, ScrollVectorsReachTheSlices) {
  const Case k{"vectors", 100, false, 1, 4, false, 1, 0};
  size_t with = 0, without = 0;
  CodePage(k, true, [&](CoreDriver& d, const Seen& seen) {
    EXPECT_GT(seen.scrolled, 0);
    with = d.Stream().size();
  });
  CodePage(k, false, [&](CoreDriver& d, const Seen& seen) {
    EXPECT_EQ(seen.scrolled, 0);
    without = d.Stream().size();
  });
  // The two pages differ by a few bytes where refinements fall on other pictures.
  EXPECT_LE(with, without + without / 100)
      << with << " bytes with the vectors, " << without << " without";
}

// A scroll beyond the search range: the vertical shifts found between the source pictures start
// the search, so the page costs about what the sender's vectors make it cost, and the far vectors
// decode to the reconstruction.
TEST(ScCoreStream, SearchFollowsScrollsBeyondTheSearchRange) {
  for (const bool cabac : {false, true}) {
    const Case k{cabac ? "far_cabac" : "far_cavlc", 100, cabac, 1, 4, false, 1, 0};
    size_t with = 0, without = 0;
    CodePage(
        k, true, [&](CoreDriver& d, const Seen& seen) {
          EXPECT_GT(seen.scrolled, 0);
          with = d.Stream().size();
        },
        kFarScroll);
    CodePage(
        k, false, [&](CoreDriver& d, const Seen& seen) {
          EXPECT_EQ(seen.scrolled, 0);
          without = d.Stream().size();
          EXPECT_EQ(FirstDifference(FfmpegDecode(d.Stream(), TempDir(), k.name), d.Recons()), -1)
              << "FFmpeg";
        },
        kFarScroll);
    EXPECT_LE(without, with + with / 10) << with << " bytes with the vectors, " << without
                                         << " without";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ScCoreStreamTest,
    ::testing::Values(Case{"BaselineOneLevelLongTerm", 66, false, 1, 10, true, 1, 0},
                      Case{"HighCabacTwoLevelsLongTerm", 100, true, 2, 10, true, 2, 0},
                      Case{"MainCavlcThreeLevelsLongTerm", 77, false, 3, 10, true, 1, 0},
                      Case{"HighCabacThreeLevelsSevenRefs", 100, true, 3, 7, true, 3, 0},
                      Case{"HighCavlcShortTermOnly", 100, false, 1, 4, false, 1, 0},
                      Case{"MainCabacFastDecision", 77, true, 2, 6, true, 2, 3}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ns_avc
