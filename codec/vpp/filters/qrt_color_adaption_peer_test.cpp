// Colour adaption against libswscale's range conversion (I420 to I420 of the same size with the
// source and target ranges set before the context is initialised), both directions: every one of
// the 256 luma and chroma values, and frames of FFmpeg lavfi sources made by the test, within 1.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_color_adaption.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// libswscale's conversion of an I420 picture from one range to the other (full: true).
bool SwsRange(OwnedPicture& src, OwnedPicture& dst, bool from_full) {
  const int w = src.pic.width, h = src.pic.height;
  std::unique_ptr<SwsContext, SwsFree> c(sws_alloc_context());
  if (!c) return false;
  SwsContext* s = c.get();
  if (av_opt_set_int(s, "srcw", w, 0) < 0 || av_opt_set_int(s, "srch", h, 0) < 0 ||
      av_opt_set_int(s, "dstw", w, 0) < 0 || av_opt_set_int(s, "dsth", h, 0) < 0 ||
      av_opt_set_int(s, "src_format", AV_PIX_FMT_YUV420P, 0) < 0 ||
      av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0) < 0 ||
      av_opt_set_int(s, "src_range", from_full ? 1 : 0, 0) < 0 ||
      av_opt_set_int(s, "dst_range", from_full ? 0 : 1, 0) < 0 ||
      av_opt_set_int(s, "sws_flags", SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT, 0) < 0 ||
      sws_init_context(s, nullptr, nullptr) < 0)
    return false;
  const uint8_t* const in[3] = {src.y.data(), src.u.data(), src.v.data()};
  uint8_t* const out[3] = {dst.y.data(), dst.u.data(), dst.v.data()};
  const int in_stride[3] = {src.pic.stride[0], src.pic.stride[1], src.pic.stride[1]};
  const int out_stride[3] = {dst.pic.stride[0], dst.pic.stride[1], dst.pic.stride[1]};
  return sws_scale(s, in, in_stride, 0, h, out, out_stride) == h;
}

// Largest difference between two pictures' samples.
int MaxDiff(const OwnedPicture& a, const OwnedPicture& b) {
  int m = 0;
  for (auto [x, y] : {std::pair{&a.y, &b.y}, std::pair{&a.u, &b.u}, std::pair{&a.v, &b.v}})
    for (size_t i = 0; i < x->size(); ++i) m = std::max(m, std::abs((*x)[i] - (*y)[i]));
  return m;
}

void ExpectNearSws(OwnedPicture& s, const char* what) {
  auto f = qrtCColorAdaption::Create(ns_util::qrtCpuFeatures());
  for (int32_t direction : {0, 1}) {
    const int w = s.pic.width, h = s.pic.height;
    OwnedPicture ours(w, h), theirs(w, h);
    ASSERT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&direction)), 0);
    ASSERT_EQ(f->Process(s.pic, ours.pic), 0);
    ASSERT_TRUE(SwsRange(s, theirs, direction == 0));
    // swscale converted the range (rather than copying the picture).
    ASSERT_GT(MaxDiff(s, theirs), 1) << what;
    EXPECT_LE(MaxDiff(ours, theirs), 1)
        << what << (direction ? ", studio to full" : ", full to studio");
  }
}

TEST(ColorAdaptionPeer, EveryValueWithinOneOfSwscale) {
  // 512 x 4: every luma row and every chroma row runs through the 256 values, each in a pair of
  // columns (swscale's point sampling then sees one value per chroma sample).
  OwnedPicture s(512, 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 512; ++c) s.Y(r, c) = static_cast<uint8_t>(c >> 1);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 256; ++c)
      s.U(r, c) = static_cast<uint8_t>(c), s.V(r, c) = static_cast<uint8_t>(255 - c);
  ExpectNearSws(s, "all values");
}

// One I420 frame of a lavfi source; false when FFmpeg fails.
bool RenderFrame(const std::string& graph, OwnedPicture* out) {
  char path[] = "/tmp/qrt_color_adapt_peer_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + graph +
                          "\" -frames:v 1 -pix_fmt yuv420p -f rawvideo " + path;
  bool ok = std::system(cmd.c_str()) == 0;
  if (ok) {
    FILE* f = std::fopen(path, "rb");
    ok = f && std::fread(out->y.data(), 1, out->y.size(), f) == out->y.size() &&
         std::fread(out->u.data(), 1, out->u.size(), f) == out->u.size() &&
         std::fread(out->v.data(), 1, out->v.size(), f) == out->v.size();
    if (f) std::fclose(f);
  }
  std::remove(path);
  return ok;
}

TEST(ColorAdaptionPeer, LavfiFramesWithinOneOfSwscale) {
  for (const char* graph : {"testsrc2=size=320x240", "mandelbrot=size=320x240",
                            "testsrc2=size=320x240,noise=alls=60:allf=t"}) {
    OwnedPicture s(320, 240);
    ASSERT_TRUE(RenderFrame(graph, &s)) << graph;
    ExpectNearSws(s, graph);
  }
}

}  // namespace
}  // namespace ns_vpp
