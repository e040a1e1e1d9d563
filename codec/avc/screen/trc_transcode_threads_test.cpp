// Decoder mode 1 on the decoder's pool: the slices of a picture are decoded and coded again in
// parallel, pictures made on request split into slices by the pool's size. The decoded pictures
// must give the same access units as on the caller's thread, and every access unit must decode
// with FFmpeg (-threads 1 -xerror) to the transcoder's reconstruction.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/screen/trc_sc_transcode_core.h"
#include "codec/avc/screen/trc_test_stream.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

constexpr int kW = 224, kH = 128;  // the 160 x 96 picture with two macroblocks left and right

struct Transcoded {
  std::vector<std::vector<uint8_t>> decoded_units;  // one per decoded picture
  std::vector<uint8_t> stream;                      // everything, requests included
  std::vector<std::vector<uint8_t>> recon;          // I420, kW x kH, per access unit
};

Transcoded Transcode(const std::vector<uint8_t>& in, int threads, bool requests) {
  Transcoded r;
  qrtStatus s = 0;
  std::unique_ptr<qrtCScTranscodeCore> core =
      qrtCScTranscodeCore::Create(ns_util::qrtCpuFeatures(), &s);
  EXPECT_EQ(s, 0);
  if (!core) return r;
  EXPECT_EQ(core->Decoder()->SetThreadCount(threads), 0);
  qrtTrcSizeParam size;
  size.width = kW;
  size.height = kH;
  size.frames = 4;
  EXPECT_EQ(core->Option(kQrtTrcOptSize, &size, nullptr), 0);
  test::TrcReconTarget rec(kW, kH);
  rec.AttachTo(core.get());
  auto keep = [&](const qrtTrcOutput& o) {
    r.stream.insert(r.stream.end(), o.buffer, o.buffer + o.length);
    r.recon.push_back(rec.pixels);
  };
  // Grey over 3 x 2 macroblocks across the left margin and the picture's left edge.
  std::vector<uint8_t> grey(48 * 32 * 3 / 2, 90);
  qrtPicture ov;
  ov.width = 48;
  ov.height = 32;
  ov.format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&ov, grey.data());
  ov.crop_x = 1;
  ov.crop_y = 3;
  ov.crop_width = 3;
  ov.crop_height = 2;
  const auto units = qrtSplitAccessUnits(in.data(), in.size());
  for (size_t i = 0; i < units.size(); ++i) {
    qrtDecodedFrame f;
    bool got = false;
    EXPECT_EQ(core->Decoder()->DecodeAccessUnit(in.data() + units[i].first, units[i].second, &f,
                                                &got),
              0);
    qrtTrcOutput o;
    EXPECT_EQ(core->Option(kQrtTrcOptCollect, nullptr, &o), 0);
    EXPECT_GT(o.length, 0);
    if (o.length <= 0) continue;
    r.decoded_units.emplace_back(o.buffer, o.buffer + o.length);
    keep(o);
    if (!requests || i % 3 != 1) continue;
    // An overlay laid on, then taken off again: overlay-split slices on the pool.
    qrtTrcOverlayParam op;
    op.pictures = &ov;
    op.count = 1;
    op.flags = kQrtTrcOverlayOpaque;
    EXPECT_EQ(core->Option(kQrtTrcOptOverlays, &op, nullptr), 0);
    qrtTrcRequest req;
    req.output = &o;
    EXPECT_EQ(core->Option(kQrtTrcOptOverlayRefresh, &req, nullptr), 0);
    keep(o);
    EXPECT_EQ(core->Option(kQrtTrcOptOverlayRefresh, &req, nullptr), 0);
    keep(o);
  }
  return r;
}

TEST(TrcTranscodeThreads, SlicesOnTheDecodersPoolGiveTheSameStream) {
  char tmpl[] = "/tmp/trc_threads_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string log = RunCommand(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 9 "
      "-pix_fmt yuv420p -f rawvideo - | x264 --quiet --threads 1 --bframes 0 --ref 2 "
      "--weightp 1 --slices 4 --keyint 1000 --input-res 160x96 -o " +
      dir + "/in.264 -");
  EXPECT_EQ(log.rfind("FAILED", 0), std::string::npos) << log;
  const std::vector<uint8_t> in = ReadFile(dir + "/in.264");
  ASSERT_FALSE(in.empty());

  const Transcoded one = Transcode(in, 1, false), three = Transcode(in, 3, false);
  ASSERT_EQ(one.decoded_units.size(), 9u);
  ASSERT_EQ(three.decoded_units.size(), one.decoded_units.size());
  for (size_t i = 0; i < one.decoded_units.size(); ++i)
    EXPECT_TRUE(one.decoded_units[i] == three.decoded_units[i]) << "access unit " << i;

  // With overlay refreshes in between.
  const Transcoded pool = Transcode(in, 3, true);
  ASSERT_EQ(pool.decoded_units.size(), 9u);

  std::ofstream(dir + "/out.264", std::ios::binary)
      .write(reinterpret_cast<const char*>(pool.stream.data()),
             static_cast<std::streamsize>(pool.stream.size()));
  const std::string ff = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -i " + dir +
                                    "/out.264 -f rawvideo -pix_fmt yuv420p -y " + dir +
                                    "/out.yuv");
  EXPECT_EQ(ff.rfind("FAILED", 0), std::string::npos) << ff;
  const std::vector<uint8_t> all = ReadFile(dir + "/out.yuv");
  const size_t size = kW * kH * 3 / 2;
  ASSERT_EQ(all.size(), pool.recon.size() * size);
  for (size_t i = 0; i < pool.recon.size(); ++i)
    EXPECT_TRUE(std::equal(pool.recon[i].begin(), pool.recon[i].end(), all.begin() + i * size))
        << "FFmpeg's picture " << i << " differs from the reconstruction";
  RunCommand("rm -rf " + dir);
}

}  // namespace
}  // namespace ns_avc
