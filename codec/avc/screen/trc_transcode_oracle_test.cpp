// Decoder mode 1 (the screen-content transcoder) against FFmpeg: x264 streams made in the run
// (multiple references, weighted prediction, slices, frame_num wrapping every 16 pictures) and
// the project's text-block streams go through the decoder object; every collected access unit
// must decode with `ffmpeg -threads 1 -xerror` to the transcoder's reconstruction, the placed
// picture must stay close to what the decoder gives for the input, margins exactly black, and
// the output headers must say what the output size asks for.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/qrt_decoder.h"
#include "codec/avc/screen/trc_sc_transcode_core.h"
#include "codec/avc/screen/trc_test_stream.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/entry/qrt_codec.h"

namespace ns_avc {
namespace {

class TrcOracleTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trc_oracle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { RunCommand("rm -rf " + dir_); }

  // An x264 stream of `frames` moving test pictures.
  std::vector<uint8_t> X264(const std::string& name, int w, int h, int frames,
                            const std::string& opts) {
    const std::string path = dir_ + "/" + name + ".264";
    const std::string out = RunCommand(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
        std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
        " -pix_fmt yuv420p -f rawvideo - | x264 --quiet --threads 1 --bframes 0 " + opts +
        " --input-res " + std::to_string(w) + "x" + std::to_string(h) + " -o " + path + " -");
    EXPECT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    return ReadFile(path);
  }

  struct Result {
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> recon;    // coded-size I420 per output picture
    std::vector<std::vector<uint8_t>> decoded;  // the decoder's pictures, cropped I420
    int dec_w = 0, dec_h = 0;
    std::vector<int> kinds;  // frame-info word 2 per collected unit
  };

  // Runs the stream through a kind-4 decoder in mode 1 with an output of w x h (coded size
  // cw x ch), the decoded picture centred.
  Result Transcode(const std::vector<uint8_t>& in, int w, int h, int frames) {
    Result r;
    qrtIDecoder* d = nullptr;
    EXPECT_EQ(qrtCreateDecoder(&d, 4), 0);
    if (!d) return r;
    EXPECT_EQ(d->Init(nullptr, 1), 0);
    qrtTrcSizeParam size;
    size.width = w;
    size.height = h;
    size.frames = static_cast<uint8_t>(frames);
    EXPECT_EQ(d->SetOption(1024, &size), 0);
    test::TrcReconTarget rec((w + 15) & ~15, (h + 15) & ~15);
    rec.AttachTo(d);
    for (const auto& [off, len] : qrtSplitAccessUnits(in.data(), in.size())) {
      qrtDecUnit unit;
      unit.data = in.data() + off;
      unit.length = static_cast<int32_t>(len);
      qrtDecInput input;
      input.units = &unit;
      qrtPicture out;
      out.format = kQrtI420;
      const int st = d->DecodeFrame(&input, &out);
      EXPECT_EQ(st, 0);
      if (st != 0) break;
      std::vector<uint8_t> pic;
      for (int p = 0; p < 3; ++p) {
        const int pw = p ? (out.width + 1) / 2 : out.width,
                  ph = p ? (out.height + 1) / 2 : out.height;
        for (int y = 0; y < ph; ++y)
          pic.insert(pic.end(), out.plane[p] + y * out.stride[p],
                     out.plane[p] + y * out.stride[p] + pw);
      }
      r.decoded.push_back(std::move(pic));
      r.dec_w = out.width;
      r.dec_h = out.height;
      qrtTrcOutput o;
      EXPECT_EQ(d->GetOption(2048, &o), 0);
      if (o.length > 0) {
        r.stream.insert(r.stream.end(), o.buffer, o.buffer + o.length);
        r.recon.push_back(rec.pixels);
        r.kinds.push_back(o.frame_info[2]);
      }
      // Collected once only.
      qrtTrcOutput again;
      EXPECT_EQ(d->GetOption(2048, &again), 0);
      EXPECT_EQ(again.length, 0);
    }
    qrtReleaseObject(d);
    return r;
  }

  // FFmpeg's pictures of the stream (w x h each).
  std::vector<std::vector<uint8_t>> FfmpegDecode(const std::vector<uint8_t>& stream, int w, int h) {
    const std::string in = dir_ + "/out.264", out = dir_ + "/out.yuv";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    const std::string log = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -i " + in +
                                       " -f rawvideo -pix_fmt yuv420p -y " + out);
    EXPECT_EQ(log.rfind("FAILED", 0), std::string::npos) << log;
    const std::vector<uint8_t> all = ReadFile(out);
    const size_t size = static_cast<size_t>(w) * h * 3 / 2;
    std::vector<std::vector<uint8_t>> pics;
    for (size_t o = 0; size && o + size <= all.size(); o += size)
      pics.emplace_back(all.begin() + static_cast<ptrdiff_t>(o),
                        all.begin() + static_cast<ptrdiff_t>(o + size));
    return pics;
  }

  // The w x h window of a coded-size (cw x ch) I420 picture.
  static std::vector<uint8_t> Crop(const std::vector<uint8_t>& coded, int cw, int ch, int w,
                                   int h) {
    std::vector<uint8_t> out;
    const uint8_t* planes[3] = {coded.data(), coded.data() + cw * ch,
                                coded.data() + cw * ch + cw * ch / 4};
    for (int p = 0; p < 3; ++p) {
      const int s = p ? cw / 2 : cw, pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      for (int y = 0; y < ph; ++y) out.insert(out.end(), planes[p] + y * s, planes[p] + y * s + pw);
    }
    return out;
  }

  // Every output picture through FFmpeg equals the reconstruction; the placed decoded picture
  // is within min_psnr of the decoder's; the margins are black within `margin_err`.
  void CheckOutput(const Result& r, int w, int h, double min_psnr) {
    const int cw = (w + 15) & ~15, ch = (h + 15) & ~15;
    const auto ff = FfmpegDecode(r.stream, w, h);
    ASSERT_EQ(ff.size(), r.recon.size());
    ASSERT_EQ(r.recon.size(), r.decoded.size());
    const int dwm = (r.dec_w + 15) / 16, dhm = (r.dec_h + 15) / 16;
    const int left = ((cw / 16) - dwm) / 2 * 16, top = ((ch / 16) - dhm) / 2 * 16;
    for (size_t i = 0; i < ff.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "picture " << i);
      const std::vector<uint8_t> rec = Crop(r.recon[i], cw, ch, w, h);
      ASSERT_TRUE(rec == ff[i]) << "FFmpeg's picture differs from the reconstruction";
      // Luma of the placed picture against the decoder's output.
      double sse = 0;
      for (int y = 0; y < r.dec_h; ++y)
        for (int x = 0; x < r.dec_w; ++x) {
          const int a = rec[static_cast<size_t>((y + top) * w + x + left)];
          const int b = r.decoded[i][static_cast<size_t>(y * r.dec_w + x)];
          sse += (a - b) * (a - b);
        }
      const double mse = sse / (r.dec_w * r.dec_h);
      const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
      EXPECT_GE(psnr, min_psnr);
      // Margins: exactly luma 0 and chroma 128 outside the placed macroblocks, but for the
      // three samples next to them the loop filter may touch.
      int worst = 0;
      for (int p = 0; p < 3; ++p) {
        const int s = p ? 2 : 1, pw = w / s, ph = h / s, band = p ? 2 : 3;
        const size_t base = p == 0 ? 0 : p == 1 ? size_t(w) * h : size_t(w) * h * 5 / 4;
        for (int y = 0; y < ph; ++y)
          for (int x = 0; x < pw; ++x) {
            const bool near = y >= top / s - band && y < (top + 16 * dhm) / s + band &&
                              x >= left / s - band && x < (left + 16 * dwm) / s + band;
            const int v = rec[base + static_cast<size_t>(y * pw + x)];
            if (!near) worst = std::max(worst, std::abs(v - (p ? 128 : 0)));
          }
      }
      EXPECT_EQ(worst, 0) << "margins not black";
    }
  }

  // Macroblock records of every picture of a stream (decode core variant 1: screen content).
  static std::vector<std::vector<qrtDecMb>> Records(const std::vector<uint8_t>& stream,
                                                    int variant) {
    std::vector<std::vector<qrtDecMb>> pics;
    std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(0, variant));
    for (const auto& [off, len] : qrtSplitAccessUnits(stream.data(), stream.size())) {
      qrtDecodedFrame f;
      bool got = false;
      EXPECT_EQ(core->DecodeAccessUnit(stream.data() + off, len, &f, &got), 0);
      if (got) pics.push_back(core->Macroblocks());
    }
    return pics;
  }

  // Inter macroblocks of a (w x h macroblocks) and how many of them b (the same size) shows
  // with the same vectors, over every picture but the first.
  static std::pair<int, int> KeptVectors(const std::vector<std::vector<qrtDecMb>>& a,
                                         const std::vector<std::vector<qrtDecMb>>& b, int w,
                                         int h, int out_w, int left, int top) {
    int inter = 0, kept = 0;
    for (size_t i = 1; i < a.size() && i < b.size(); ++i)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const qrtDecMb& m = a[i][static_cast<size_t>(y * w + x)];
          const qrtDecMb& n = b[i][static_cast<size_t>((y + top) * out_w + x + left)];
          if (m.kind < kMbP16x16 || m.kind > kMbPSkip) continue;
          ++inter;
          kept += n.kind >= kMbP16x16 && n.kind <= kMbPSkip &&
                  std::memcmp(m.mv, n.mv, sizeof m.mv) == 0;
        }
    return {inter, kept};
  }

  std::string dir_;
};

// The operations besides decoding, in one output stream: a black IDR, opaque and alpha
// overlays, an overlay refresh, deferred re-encoding with and without forced intra, and the
// refusals of each mode.
TEST_F(TrcOracleTest, OnRequestPicturesAndOverlays) {
  namespace st = ns_status;
  const auto in = X264("req", 64, 48, 8, "--ref 2 --weightp 1 --keyint 1000");
  const auto aus = qrtSplitAccessUnits(in.data(), in.size());
  ASSERT_EQ(aus.size(), 8u);
  constexpr int kW = 96, kH = 80;  // 6 x 5 macroblocks; the 4 x 3 picture at (1, 1)
  qrtIDecoder* d = nullptr;
  ASSERT_EQ(qrtCreateDecoder(&d, 5), 0);
  ASSERT_EQ(d->Init(nullptr, 1), 0);
  Result r;
  test::TrcReconTarget rec(kW, kH);
  rec.AttachTo(d);
  qrtTrcOutput o;
  auto keep = [&](const qrtTrcOutput& out) {
    ASSERT_GT(out.length, 0);
    r.stream.insert(r.stream.end(), out.buffer, out.buffer + out.length);
    r.recon.push_back(rec.pixels);
    r.kinds.push_back(out.frame_info[2]);
  };
  auto decode = [&](size_t i) {
    qrtDecUnit unit;
    unit.data = in.data() + aus[i].first;
    unit.length = static_cast<int32_t>(aus[i].second);
    qrtDecInput input;
    input.units = &unit;
    qrtPicture out;
    out.format = kQrtI420;
    return d->DecodeFrame(&input, &out);
  };
  qrtTrcRequest req;
  req.output = &o;
  EXPECT_EQ(d->SetOption(4096, &req), qrtFoldStatus(st::kTrcBlackNoSize));
  qrtTrcSizeParam size;
  size.width = kW;
  size.height = kH;
  size.x = 16;
  size.y = 16;
  size.frames = 3;
  ASSERT_EQ(d->SetOption(1024, &size), 0);
  ASSERT_EQ(d->SetOption(4096, &req), 0);
  keep(o);
  EXPECT_EQ(r.kinds.back(), 2);
  for (size_t i = 0; i < rec.pixels.size(); ++i)
    ASSERT_EQ(rec.pixels[i], i < size_t{kW} * kH ? 0 : 128) << "the black IDR at " << i;

  ASSERT_EQ(decode(0), 0);
  ASSERT_EQ(d->GetOption(2048, &o), 0);
  keep(o);
  // An opaque overlay of mid grey over the top-left 2 x 2 macroblocks, then an alpha one of
  // white at half strength over the picture's bottom-right macroblock.
  std::vector<uint8_t> grey(32 * 32 * 3 / 2, 100), white(16 * 16 * 3 / 2, 255), alpha(256, 128);
  qrtPicture ov[2];
  ov[0].width = ov[0].height = 32;
  ov[0].format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&ov[0], grey.data());
  ov[0].crop_width = ov[0].crop_height = 2;
  ov[1].width = ov[1].height = 16;
  ov[1].format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&ov[1], white.data());
  ov[1].crop_x = 3;
  ov[1].crop_y = 2;
  ov[1].crop_width = ov[1].crop_height = 1;
  ov[1].aux = alpha.data();
  qrtTrcOverlayParam op;
  op.pictures = ov;
  op.count = 1;
  op.flags = kQrtTrcOverlayOpaque;
  ASSERT_EQ(d->SetOption(8192, &op), 0);
  op.pictures = &ov[1];
  op.flags = kQrtTrcOverlayAlpha;
  ASSERT_EQ(d->SetOption(8192, &op), 0);
  ASSERT_EQ(d->SetOption(0x4000, &req), 0);  // overlay refresh
  keep(o);
  EXPECT_EQ(r.kinds.back(), 0);
  EXPECT_NEAR(rec.pixels[8 * kW + 8], 100, 3) << "under the opaque overlay";
  for (size_t i = 1; i < 4; ++i) {
    ASSERT_EQ(decode(i), 0);
    ASSERT_EQ(d->GetOption(2048, &o), 0);
    keep(o);
  }

  // Deferred: decoding leaves nothing to collect; the request re-encodes the latest picture.
  const int32_t on = 1;
  ASSERT_EQ(d->SetOption(0x8000, &on), 0);
  EXPECT_EQ(d->SetOption(0x4000, &req), qrtFoldStatus(st::kTrcRefreshDeferred));
  ASSERT_EQ(decode(4), 0);
  ASSERT_EQ(decode(5), 0);
  EXPECT_EQ(d->GetOption(2048, &o), qrtFoldStatus(st::kTrcCollectDeferred));
  ASSERT_EQ(d->SetOption(0x10000, &req), 0);
  keep(o);
  EXPECT_EQ(r.kinds.back(), 0);
  ASSERT_EQ(decode(6), 0);
  req.flag = 1;  // forced intra
  ASSERT_EQ(d->SetOption(0x10000, &req), 0);
  keep(o);
  EXPECT_EQ(r.kinds.back(), 2);
  req.flag = 0;
  ASSERT_EQ(d->SetOption(0x10000, &req), 0);  // nothing pending: a refresh
  keep(o);
  const int32_t off = 0;
  ASSERT_EQ(d->SetOption(0x8000, &off), 0);
  EXPECT_EQ(d->SetOption(0x10000, &req), qrtFoldStatus(st::kTrcDeferredNotOn));
  ASSERT_EQ(decode(7), 0);
  ASSERT_EQ(d->GetOption(2048, &o), 0);
  keep(o);
  qrtReleaseObject(d);

  const auto ff = FfmpegDecode(r.stream, kW, kH);
  ASSERT_EQ(ff.size(), r.recon.size());
  for (size_t i = 0; i < ff.size(); ++i)
    EXPECT_TRUE(ff[i] == r.recon[i]) << "FFmpeg's picture " << i << " differs";
}

TEST_F(TrcOracleTest, X264StreamsThroughModeOne) {
  struct Case {
    const char* name;
    const char* opts;
    int frames;
  } const cases[] = {
      {"refs_weightp", "--ref 3 --weightp 1 --keyint 1000", 24},
      {"slices", "--ref 2 --weightp 0 --slices 4 --keyint 12", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = X264(c.name, 160, 96, c.frames, c.opts);
    ASSERT_FALSE(in.empty());
    // Two macroblocks of margin left and right, one above and below.
    const Result r = Transcode(in, 224, 128, 4);
    ASSERT_EQ(r.decoded.size(), static_cast<size_t>(c.frames));
    EXPECT_EQ(r.kinds.front(), 2);
    CheckOutput(r, 224, 128, 30.0);
  }
}

TEST_F(TrcOracleTest, FrameNumWrapsOfTheInputGiveNoGaps) {
  // Intra refresh keeps x264 from sending IDRs: its 4-bit frame_num wraps every 16 pictures.
  const auto in = X264("wrap", 64, 48, 600, "--ref 1 --weightp 0 --keyint 15 --intra-refresh");
  ASSERT_FALSE(in.empty());
  const Result r = Transcode(in, 64, 48, 3);
  ASSERT_EQ(r.recon.size(), 600u);
  EXPECT_EQ(std::count(r.kinds.begin(), r.kinds.end(), 2), 1);
  CheckOutput(r, 64, 48, 30.0);
}

// Re-encoding keeps the sender's decisions: the output, decoded again, shows the decoded
// stream's motion vectors on nearly every inter macroblock (95 %) of the placed picture (the rest
// are skips next to a margin and vectors into the margins), 8x8 blocks split into 8x4, 4x8 and
// 4x4 sub-partitions included, and FFmpeg decodes it to the reconstruction.
TEST_F(TrcOracleTest, DecodedVectorsAreKept) {
  struct Case {
    const char* name;
    const char* opts;
  } const cases[] = {
      {"keep", "--ref 1 --weightp 0 --keyint 1000"},
      {"keep_sub", "--ref 1 --weightp 0 --keyint 1000 --partitions p8x8,p4x4 --no-8x8dct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = X264(c.name, 160, 96, 12, c.opts);
    const Result r = Transcode(in, 224, 128, 4);
    ASSERT_EQ(r.recon.size(), 12u);
    CheckOutput(r, 224, 128, 30.0);
    const auto dec = Records(in, 1), out = Records(r.stream, 0);
    ASSERT_EQ(dec.size(), out.size());
    const auto [inter, kept] = KeptVectors(dec, out, 10, 6, 14, 2, 1);
    ASSERT_GT(inter, 300);
    EXPECT_GE(kept, inter * 95 / 100) << kept << " of " << inter << " inter macroblocks kept";
    // 8x8 blocks whose four vectors differ: the output shows them as they were decoded.
    int split = 0, split_kept = 0;
    for (size_t i = 1; i < dec.size(); ++i)
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) {
          const qrtDecMb& m = dec[i][static_cast<size_t>(y * 10 + x)];
          const qrtDecMb& n = out[i][static_cast<size_t>((y + 1) * 14 + x + 2)];
          if (m.kind != kMbP8x8 && m.kind != kMbP8x8Ref0) continue;
          for (int b = 0; b < 4; ++b) {
            const int r0 = 8 * (b >> 1) + 2 * (b & 1);
            bool differ = false;
            for (int k : {r0 + 1, r0 + 4, r0 + 5})
              differ |= std::memcmp(m.mv[k], m.mv[r0], sizeof m.mv[k]) != 0;
            if (!differ) continue;
            ++split;
            bool same = true;
            for (int k : {r0, r0 + 1, r0 + 4, r0 + 5})
              same &= std::memcmp(m.mv[k], n.mv[k], sizeof m.mv[k]) == 0;
            split_kept += same;
          }
        }
    if (std::string(c.name) == "keep_sub") {
      ASSERT_GT(split, 20);
      EXPECT_GE(split_kept, split * 95 / 100) << split_kept << " of " << split << " split blocks";
    }
  }
}

// Deferred mode codes the latest decoded picture on request from what was kept of it. The input
// is this transcoder's own output with refresh pictures in between (long-term marking, list
// modifications); coded again with one picture pending at a time, its decisions stay (its
// first reference was coded) and its marking is followed, and every unit decodes with FFmpeg
// to the reconstruction.
TEST_F(TrcOracleTest, DeferredPicturesKeepTheirDecisions) {
  constexpr int kW = 224, kH = 128;
  const auto x264 = X264("deferred", 160, 96, 12, "--ref 2 --weightp 0 --keyint 1000");
  const auto aus = qrtSplitAccessUnits(x264.data(), x264.size());
  std::vector<uint8_t> in;  // the first transcoder's output
  Result r;
  test::TrcReconTarget rec(kW, kH);
  for (int stage = 0; stage < 2; ++stage) {
    SCOPED_TRACE(stage);
    qrtIDecoder* d = nullptr;
    ASSERT_EQ(qrtCreateDecoder(&d, 4), 0);
    ASSERT_EQ(d->Init(nullptr, 1), 0);
    qrtTrcSizeParam size;
    size.width = kW;
    size.height = kH;
    size.frames = 4;
    ASSERT_EQ(d->SetOption(1024, &size), 0);
    const int32_t deferred = stage;
    ASSERT_EQ(d->SetOption(0x8000, &deferred), 0);
    if (stage == 1) rec.AttachTo(d);
    const std::vector<uint8_t>& src = stage == 0 ? x264 : in;
    const auto units = stage == 0 ? aus : qrtSplitAccessUnits(in.data(), in.size());
    std::vector<uint8_t> out;
    for (size_t i = 0; i < units.size(); ++i) {
      qrtDecUnit unit;
      unit.data = src.data() + units[i].first;
      unit.length = static_cast<int32_t>(units[i].second);
      qrtDecInput input;
      input.units = &unit;
      qrtPicture pic;
      pic.format = kQrtI420;
      ASSERT_EQ(d->DecodeFrame(&input, &pic), 0);
      qrtTrcOutput o;
      qrtTrcRequest req;
      req.output = &o;
      ASSERT_EQ(stage == 0 ? d->GetOption(2048, &o) : d->SetOption(0x10000, &req), 0);
      ASSERT_GT(o.length, 0);
      out.insert(out.end(), o.buffer, o.buffer + o.length);
      if (stage == 1) r.recon.push_back(rec.pixels);
      if (stage == 0 && i % 4 == 2) {
        ASSERT_EQ(d->SetOption(0x4000, &req), 0);  // a refresh: long-term in the output
        out.insert(out.end(), o.buffer, o.buffer + o.length);
      }
    }
    qrtReleaseObject(d);
    (stage == 0 ? in : r.stream) = std::move(out);
  }
  const auto ff = FfmpegDecode(r.stream, kW, kH);
  ASSERT_EQ(ff.size(), r.recon.size());
  for (size_t i = 0; i < ff.size(); ++i)
    EXPECT_TRUE(ff[i] == r.recon[i]) << "FFmpeg's picture " << i << " differs";
  const auto [inter, kept] = KeptVectors(Records(in, 1), Records(r.stream, 0), 14, 8, 14, 0, 0);
  ASSERT_GT(inter, 500);
  EXPECT_GE(kept, inter * 95 / 100) << kept << " of " << inter << " inter macroblocks kept";
}

// The output takes at most 16 slices of a decoded picture: 17 are refused, 16 go through.
TEST_F(TrcOracleTest, PicturesOfMoreThanSixteenSlicesAreRefused) {
  for (int slices : {16, 17}) {
    SCOPED_TRACE(slices);
    const auto in = X264("s" + std::to_string(slices), 32, 288, 2,
                         "--ref 1 --weightp 0 --slices " + std::to_string(slices));
    const auto aus = qrtSplitAccessUnits(in.data(), in.size());
    ASSERT_EQ(aus.size(), 2u);
    qrtIDecoder* d = nullptr;
    ASSERT_EQ(qrtCreateDecoder(&d, 4), 0);
    ASSERT_EQ(d->Init(nullptr, 1), 0);
    qrtDecUnit unit;
    unit.data = in.data() + aus[0].first;
    unit.length = static_cast<int32_t>(aus[0].second);
    qrtDecInput input;
    input.units = &unit;
    qrtPicture out;
    out.format = kQrtI420;
    EXPECT_EQ(d->DecodeFrame(&input, &out),
              slices > 16 ? qrtFoldStatus(ns_status::kTrcTooManySlices) : 0);
    qrtTrcOutput o;
    EXPECT_EQ(d->GetOption(2048, &o), 0);
    EXPECT_EQ(o.length > 0, slices <= 16);
    qrtReleaseObject(d);
  }
}

TEST_F(TrcOracleTest, TextBlockStreams) {
  for (const char* name : {"text_cabac.264", "text_cavlc.264"}) {
    SCOPED_TRACE(name);
    const auto in = ReadFile(std::string(QRT_SCREEN_TESTDATA) + "/" + name);
    ASSERT_FALSE(in.empty());
    const Result r = Transcode(in, 96, 64, 3);
    ASSERT_FALSE(r.recon.empty());
    CheckOutput(r, 96, 64, 30.0);
  }
}

TEST_F(TrcOracleTest, HeadersOfTheOutput) {
  const auto in = X264("small", 64, 48, 3, "--ref 1 --weightp 0");
  const Result r = Transcode(in, 1270, 714, 4);
  ASSERT_EQ(r.recon.size(), 3u);
  const std::string path = dir_ + "/hd.264";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(r.stream.data()),
             static_cast<std::streamsize>(r.stream.size()));
  const std::string trace = RunCommand("ffmpeg -nostdin -hide_banner -loglevel debug -i " + path +
                                       " -c copy -bsf:v trace_headers -f null -");
  auto field = [&](const std::string& name) {
    const size_t at = trace.find(" " + name + " ");
    if (at == std::string::npos) return -1;
    const size_t eq = trace.find(" = ", at);
    return eq == std::string::npos ? -1 : std::atoi(trace.c_str() + eq + 3);
  };
  EXPECT_EQ(field("profile_idc"), 100);
  EXPECT_EQ(field("level_idc"), 31);
  EXPECT_EQ(field("direct_8x8_inference_flag"), 1);
  EXPECT_EQ(field("max_num_ref_frames"), 4);
  EXPECT_EQ(field("frame_cropping_flag"), 1);
  EXPECT_EQ(field("frame_crop_right_offset"), 5);
  EXPECT_EQ(field("frame_crop_bottom_offset"), 3);
  EXPECT_EQ(field("entropy_coding_mode_flag"), 1);
  CheckOutput(r, 1270, 714, 30.0);
}

}  // namespace
}  // namespace ns_avc
