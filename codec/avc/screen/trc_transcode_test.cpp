// The transcoder's output pictures against real decoders: x264 streams (slices, several
// references, weighted prediction) decoded by the project's screen-content decoder are coded
// again into a larger output with margins and overlays, and pictures made on request (black,
// repeat, intra refresh, overlay refresh) follow. FFmpeg (-threads 1 -xerror) and the project's
// decoder must both decode every access unit to exactly the coder's reconstruction; the
// pictures must show what they should.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/screen/trc_test_stream.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"

namespace ns_avc {
namespace {

constexpr int kW = 160, kH = 96, kFrames = 12;

// A decoded picture with its records and slices, as the decode core left it.
struct Decoded {
  std::vector<uint8_t> planes[3];
  std::vector<qrtDecMb> mbs;
  std::vector<qrtTrcSliceTask> slices;
  bool idr = false;
  qrtTrcDecoded View() const {
    qrtTrcDecoded d;
    for (int c = 0; c < 3; ++c) d.plane[c] = planes[c].data();
    d.stride[0] = kW;
    d.stride[1] = kW / 2;
    d.mbs = mbs.data();
    return d;
  }
};

double Psnr(const uint8_t* a, int as, const uint8_t* b, int bs, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d = a[y * as + x] - b[y * bs + x];
      se += d * d;
    }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * w * h / se);
}

class TrcTranscodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/trc_transcode_XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string out =
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) +
                   "x" + std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kFrames) +
                   " -pix_fmt yuv420p -f rawvideo " + dir_ + "/src.yuv");
    ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  }
  static void TearDownTestSuite() {
    if (!getenv("QRT_KEEP")) RunCommand("rm -rf " + dir_);
  }

  // x264 with args, decoded by the project's screen-content decoder.
  static std::vector<Decoded> DecodeX264(const std::string& name, const std::string& args) {
    const std::string path = dir_ + "/" + name + ".264";
    const std::string out = RunCommand(
        "x264 --quiet --bframes 0 --input-res " + std::to_string(kW) + "x" + std::to_string(kH) +
        " --fps 25 " + args + " -o " + path + " " + dir_ + "/src.yuv");
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    const std::vector<uint8_t> stream = ReadFile(path);
    std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 1));
    std::vector<Decoded> pics;
    if (!core) return pics;
    for (const auto& [off, len] : qrtSplitAccessUnits(stream.data(), stream.size())) {
      qrtDecodedFrame f;
      bool got = false;
      EXPECT_TRUE(qrtSucceeded(core->DecodeAccessUnit(stream.data() + off, len, &f, &got)));
      if (!got) continue;
      Decoded d;
      for (int c = 0; c < 3; ++c) {
        const int w = c ? kW / 2 : kW, h = c ? kH / 2 : kH;
        for (int y = 0; y < h; ++y)
          d.planes[c].insert(d.planes[c].end(), f.plane[c] + y * f.stride[c],
                             f.plane[c] + y * f.stride[c] + w);
      }
      d.mbs = core->Macroblocks();
      d.idr = core->LastNalType() == 5;
      // The decoded slices, from the macroblocks' slice numbers.
      for (int a = 0; a < static_cast<int>(d.mbs.size()); ++a) {
        if (a == 0 || d.mbs[static_cast<size_t>(a)].slice_num != d.mbs[a - 1u].slice_num) {
          qrtTrcSliceTask t;
          t.first = a;
          t.slice_type = d.idr ? 2 : 0;
          t.slice_qp = d.mbs[static_cast<size_t>(a)].qp;
          d.slices.push_back(t);
        }
        ++d.slices.back().count;
      }
      pics.push_back(std::move(d));
    }
    EXPECT_EQ(static_cast<int>(pics.size()), kFrames);
    return pics;
  }

  // Every access unit decodes in FFmpeg and in the project's decoder to the reconstruction.
  static void CheckDecoders(const test::TrcOutputStream& s, const std::string& name) {
    const std::string base = dir_ + "/" + name;
    {
      std::ofstream f(base + ".out.264", std::ios::binary);
      f.write(reinterpret_cast<const char*>(s.stream.data()),
              static_cast<std::streamsize>(s.stream.size()));
    }
    const std::string log =
        RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + base +
                   ".out.264 -f rawvideo -pix_fmt yuv420p " + base + ".out.yuv");
    const std::vector<uint8_t> ff = ReadFile(base + ".out.yuv");
    const size_t fs = s.FrameSize();
    ASSERT_EQ(ff.size(), fs * s.recon.size()) << log;
    std::unique_ptr<qrtCDecodeCore> own(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
    ASSERT_TRUE(own);
    for (size_t i = 0; i < s.recon.size(); ++i) {
      EXPECT_TRUE(std::equal(s.recon[i].begin(), s.recon[i].end(), ff.begin() + i * fs))
          << "FFmpeg differs at picture " << i;
      qrtDecodedFrame f;
      bool got = false;
      ASSERT_TRUE(
          qrtSucceeded(own->DecodeAccessUnit(s.units[i].data(), s.units[i].size(), &f, &got)))
          << "picture " << i;
      ASSERT_TRUE(got);
      std::vector<uint8_t> pic;
      for (int c = 0; c < 3; ++c) {
        const int pw = c ? f.width / 2 : f.width, ph = c ? f.height / 2 : f.height;
        for (int y = 0; y < ph; ++y)
          pic.insert(pic.end(), f.plane[c] + y * f.stride[c], f.plane[c] + y * f.stride[c] + pw);
      }
      EXPECT_TRUE(pic == s.recon[i]) << "the project's decoder differs at picture " << i;
    }
  }

  static std::string dir_;
};
std::string TrcTranscodeTest::dir_;

struct Case {
  const char* name;
  const char* x264;
  int left, top, right, bottom;
  int refs;
};

// Decoded slices re-coded with their margins: the placed picture stays close to the decoded
// one (the decisions are kept, the residual comes from the decoded samples at their QP) and the
// margins are black away from the picture's edge (the loop filter may touch 3 samples).
TEST_F(TrcTranscodeTest, DecodedSlicesWithMarginsDecodeToTheReconstruction) {
  const Case cases[] = {
      {"margins_slices", "--ref 1 --weightp 0 --slices 3", 2, 1, 2, 1, 1},
      {"no_margins_refs", "--ref 3 --weightp 1 --slices 2", 0, 0, 0, 0, 3},
      {"right_bottom_cavlc", "--ref 2 --weightp 0 --no-cabac --slices 4", 0, 0, 3, 2, 4},
      {"one_slice_left", "--ref 1 --weightp 1", 1, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Decoded> pics = DecodeX264(c.name, c.x264);
    ASSERT_EQ(static_cast<int>(pics.size()), kFrames);
    qrtTrcPlacement p;
    p.dec_w = kW / 16;
    p.dec_h = kH / 16;
    p.left = c.left, p.top = c.top, p.right = c.right, p.bottom = c.bottom;
    p.W = p.left + p.dec_w + p.right;
    p.H = p.top + p.dec_h + p.bottom;
    test::TrcOutputStream s(p, c.refs);
    ASSERT_TRUE(s.ok);
    for (size_t i = 0; i < pics.size(); ++i) {
      const qrtTrcDecoded d = pics[i].View();
      s.first_ref_id = i > 0 ? s.NextId() - 1 : -1;
      ASSERT_EQ(s.Picture(kQrtTrcTaskDecoded, &d, pics[i].slices, pics[i].idr), 0) << i;
      const std::vector<uint8_t>& r = s.recon.back();
      const int ow = 16 * p.W;
      EXPECT_GT(
          Psnr(r.data() + 16 * (p.top * ow + p.left), ow, pics[i].planes[0].data(), kW, kW, kH), 36)
          << "picture " << i;
      for (int y = 0; y < 16 * p.H; ++y)
        for (int x = 0; x < ow; ++x) {
          const bool inside = x >= 16 * p.left - 3 && x < 16 * (p.left + p.dec_w) + 3 &&
                              y >= 16 * p.top - 3 && y < 16 * (p.top + p.dec_h) + 3;
          if (!inside) {
            ASSERT_EQ(r[static_cast<size_t>(y * ow + x)], 0) << x << "," << y;
          }
        }
    }
    CheckDecoders(s, c.name);
  }
}

// Pictures made on request after a decoded sequence: a black IDR is black; a repeat equals the
// picture before it; an intra refresh (IDR) codes the last picture again; an overlay refresh
// lays an opaque overlay as it is and blends an alpha overlay by s a + d (256 - a) over the
// decoded picture, the rest skipped.
TEST_F(TrcTranscodeTest, PicturesOnRequestShowWhatTheyShould) {
  const std::vector<Decoded> pics = DecodeX264("on_request", "--ref 2 --weightp 0 --slices 2");
  ASSERT_GE(static_cast<int>(pics.size()), 3);
  qrtTrcPlacement p;
  p.dec_w = kW / 16, p.dec_h = kH / 16;
  p.left = 1, p.right = 1, p.top = 1, p.bottom = 1;
  p.W = p.dec_w + 2, p.H = p.dec_h + 2;
  const int ow = 16 * p.W, oh = 16 * p.H;
  test::TrcOutputStream s(p, 3);
  ASSERT_TRUE(s.ok);
  const std::vector<qrtTrcSliceTask> none;

  ASSERT_EQ(s.Picture(kQrtTrcTaskBlack, nullptr, none, true), 0);
  for (size_t k = 0; k < s.FrameSize(); ++k)
    ASSERT_EQ(s.recon.back()[k], k < static_cast<size_t>(ow * oh) ? 0 : 128) << k;

  for (int i = 0; i < 2; ++i) {
    const qrtTrcDecoded d = pics[static_cast<size_t>(i)].View();
    s.first_ref_id = i > 0 ? s.NextId() - 1 : -1;
    // The first decoded picture follows the black IDR: no decoded reference to keep.
    std::vector<qrtTrcSliceTask> slices = pics[static_cast<size_t>(i)].slices;
    for (auto& t : slices) t.slice_type = 0;
    ASSERT_EQ(s.Picture(kQrtTrcTaskDecoded, &d, slices, false), 0) << i;
  }
  const std::vector<uint8_t> before = s.recon.back();

  ASSERT_EQ(s.Picture(kQrtTrcTaskRepeat, nullptr, none, false, 26, 4), 0);
  EXPECT_TRUE(s.recon.back() == before) << "a repeat equals the picture before it";

  ASSERT_EQ(s.Picture(kQrtTrcTaskIntraRefresh, nullptr, none, true, 22, 4), 0);
  EXPECT_GT(Psnr(s.recon.back().data(), ow, before.data(), ow, ow, oh), 38);
  const std::vector<uint8_t> refreshed = s.recon.back();

  // An opaque overlay of 2 x 2 macroblocks (pixel size 28 x 20) at the output's top-left
  // corner, and an alpha overlay of 3 x 2 macroblocks inside the decoded picture.
  std::vector<uint8_t> oy(32 * 32, 200), ou(16 * 16, 90), ov(16 * 16, 170);
  std::vector<uint8_t> ay(48 * 32), au(24 * 16, 60), av(24 * 16, 200), aa(48 * 32);
  for (size_t k = 0; k < ay.size(); ++k) {
    ay[k] = static_cast<uint8_t>(k * 7);
    aa[k] = static_cast<uint8_t>((k * 13) & 255);
  }
  qrtPicture op{}, ap{};
  op.plane[0] = oy.data(), op.plane[1] = ou.data(), op.plane[2] = ov.data();
  op.stride[0] = 32, op.stride[1] = op.stride[2] = 16;
  op.width = 28, op.height = 20;
  op.crop_x = 0, op.crop_y = 0, op.crop_width = 2, op.crop_height = 2;
  ap.plane[0] = ay.data(), ap.plane[1] = au.data(), ap.plane[2] = av.data();
  ap.stride[0] = 48, ap.stride[1] = ap.stride[2] = 24;
  ap.width = 48, ap.height = 32;
  ap.crop_x = 4, ap.crop_y = 2, ap.crop_width = 3, ap.crop_height = 2;
  ap.aux = aa.data();
  ASSERT_EQ(s.overlays.Set(&op, 1, kQrtTrcOverlayOpaque, p.W, p.H), 0);
  ASSERT_EQ(s.overlays.Set(&ap, 1, kQrtTrcOverlayAlpha, p.W, p.H), 0);
  const qrtTrcDecoded last = pics[1].View();
  ASSERT_EQ(s.Picture(kQrtTrcTaskOverlayRefresh, &last, none, false, 4, 4), 0);
  const std::vector<uint8_t>& r = s.recon.back();
  int worst = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 28; ++x)
      worst = std::max(worst, std::abs(r[static_cast<size_t>(y * ow + x)] - 200));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      const int s0 = ay[static_cast<size_t>(y * 48 + x)], a = aa[static_cast<size_t>(y * 48 + x)];
      const int d0 = pics[1].planes[0][static_cast<size_t>((32 + y) * kW + 64 + x)];
      const int want = (s0 * a + d0 * (256 - a) + 128) >> 8;
      const int got = r[static_cast<size_t>((16 + 32 + y) * ow + 16 + 64 + x)];
      worst = std::max(worst, std::abs(got - want));
    }
  EXPECT_LE(worst, 6) << "overlays laid and blended at QP 4";
  // Away from the overlays (and the 3 rows the loop filter may change) the picture before
  // stays as it was.
  EXPECT_TRUE(std::equal(r.begin() + 84 * ow, r.begin() + oh * ow, refreshed.begin() + 84 * ow));
  CheckDecoders(s, "on_request");
}

// Slices coded at once on a pool give the same stream as one after another.
TEST_F(TrcTranscodeTest, SlicesOnAPoolGiveTheSameStream) {
  const std::vector<Decoded> pics = DecodeX264("pool", "--ref 1 --weightp 0 --slices 4");
  ASSERT_EQ(static_cast<int>(pics.size()), kFrames);
  qrtTrcPlacement p;
  p.dec_w = kW / 16, p.dec_h = kH / 16;
  p.left = 1, p.right = 0, p.top = 2, p.bottom = 1;
  p.W = p.dec_w + 1, p.H = p.dec_h + 3;
  ns_util::qrtCThreadMgrWrapper pool;
  ASSERT_EQ(pool.EnsurePool(4), 0);
  std::vector<uint8_t> streams[2];
  for (int run = 0; run < 2; ++run) {
    test::TrcOutputStream s(p, 2);
    ASSERT_TRUE(s.ok);
    if (run) s.SetPool(pool.Pool());
    for (size_t i = 0; i < pics.size(); ++i) {
      const qrtTrcDecoded d = pics[i].View();
      s.first_ref_id = i > 0 ? s.NextId() - 1 : -1;
      ASSERT_EQ(s.Picture(kQrtTrcTaskDecoded, &d, pics[i].slices, pics[i].idr), 0) << i;
      if (i == 5) {
        ASSERT_EQ(s.Picture(kQrtTrcTaskRepeat, nullptr, {}, false, 26, 4), 0);
      }
      if (i == 8) {
        ASSERT_EQ(s.Picture(kQrtTrcTaskIntraRefresh, nullptr, {}, true, 24, 4), 0);
      }
    }
    streams[run] = s.stream;
    if (run) CheckDecoders(s, "pool");
  }
  EXPECT_TRUE(streams[0] == streams[1]);
}

}  // namespace
}  // namespace ns_avc
