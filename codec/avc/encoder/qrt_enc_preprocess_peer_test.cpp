// Preprocessing of camera pictures against libyuv and libswscale: a 1280x720 input (also one
// cropped out of a larger buffer) down to a 640x360 layer matches libyuv's box filter exactly,
// and a 640x360 input up to a 1280x720 layer stays close to swscale's Catmull-Rom bicubic.
#include <gtest/gtest.h>
#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_preprocess.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"

namespace ns_avc {
namespace {

// A tight I420 picture of w x h, visible area at (x, y) of size vw x vh.
struct Pic {
  std::vector<uint8_t> buf;
  qrtPicture pic;
  Pic(int w, int h) {
    buf.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
    pic.width = w;
    pic.height = h;
    pic.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&pic, buf.data());
  }
  uint8_t* P(int k) { return pic.plane[k]; }
};

// Smooth camera-like content: a diagonal wave with a slow chroma ramp.
void Paint(Pic* p) {
  for (int k = 0; k < 3; ++k) {
    const int w = k ? p->pic.width / 2 : p->pic.width, h = k ? p->pic.height / 2 : p->pic.height;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        p->P(k)[y * p->pic.stride[k] + x] = static_cast<uint8_t>(
            k ? 64 + (x + 2 * y) % 128 : 128 + 100 * std::sin((x * 0.05) + (y * 0.031)));
  }
}

struct Preprocessor {
  std::unique_ptr<ns_vpp::qrtCVppWrapper> vpp = ns_vpp::qrtCVppWrapper::Create();
  qrtInitParam init{};
  qrtEncPreprocConfig pp{};
  qrtEncLayerConfig layer{};
  // Preprocesses the visible area of in into a lw x lh layer picture.
  Pic Go(const qrtPicture& in, int lw, int lh) {
    EXPECT_EQ(vpp->Init(&init, 0), 0);
    qrtDerivePreprocGeometry(lw, lh, in.crop_width, in.crop_height, 0, &pp);
    pp[kQrtPpColourMode] = 2;
    layer[kQrtWidth] = lw;
    layer[kQrtHeight] = lh;
    qrtStatus st = -1;
    auto p = qrtCEncPreprocess::Create(&init, vpp.get(), &st);
    EXPECT_EQ(st, 0);
    p->SetConfig(&pp, &layer);
    Pic out(lw, lh);
    qrtPicture src = in;
    qrtEncChangeInfo change{nullptr, 0, 0};
    src.aux = &change;
    EXPECT_EQ(p->Run(&out.pic, &src), 0);
    return out;
  }
};

TEST(EncPreprocessPeer, DownScalingMatchesLibyuvBox) {
  Pic full(1280, 720);
  Paint(&full);
  Pic want(640, 360);
  libyuv::I420Scale(full.P(0), full.pic.stride[0], full.P(1), full.pic.stride[1], full.P(2),
                    full.pic.stride[2], 1280, 720, want.P(0), want.pic.stride[0], want.P(1),
                    want.pic.stride[1], want.P(2), want.pic.stride[2], 640, 360,
                    libyuv::kFilterBox);
  Preprocessor a;
  EXPECT_EQ(a.Go(full.pic, 640, 360).buf, want.buf);

  // The same picture inside a larger buffer, visible at (16, 8).
  Pic big(1312, 736);
  for (int k = 0; k < 3; ++k) {
    const int s = k ? 1 : 0, w = 1280 >> s, h = 720 >> s;
    for (int y = 0; y < h; ++y)
      std::memcpy(big.P(k) + (y + (8 >> s)) * big.pic.stride[k] + (16 >> s),
                  full.P(k) + y * full.pic.stride[k], static_cast<size_t>(w));
  }
  big.pic.crop_x = 16;
  big.pic.crop_y = 8;
  big.pic.crop_width = 1280;
  big.pic.crop_height = 720;
  Preprocessor b;
  EXPECT_EQ(b.Go(big.pic, 640, 360).buf, want.buf);
}

TEST(EncPreprocessPeer, UpScalingNearSwscaleCatmullRom) {
  Pic small(640, 360);
  Paint(&small);
  Pic want(1280, 720);
  static const double kCatmullRom[2] = {0, 0.5};
  SwsContext* c = sws_getContext(640, 360, AV_PIX_FMT_YUV420P, 1280, 720, AV_PIX_FMT_YUV420P,
                                 SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                 nullptr, kCatmullRom);
  ASSERT_NE(c, nullptr);
  const uint8_t* sp[3] = {small.P(0), small.P(1), small.P(2)};
  uint8_t* dp[3] = {want.P(0), want.P(1), want.P(2)};
  sws_scale(c, sp, small.pic.stride, 0, 360, dp, want.pic.stride);
  sws_freeContext(c);
  Preprocessor a;
  const Pic got = a.Go(small.pic, 1280, 720);
  double se = 0;
  int worst = 0;
  for (size_t i = 0; i < got.buf.size(); ++i) {
    const int d = std::abs(int{got.buf[i]} - int{want.buf[i]});
    se += d * d;
    worst = std::max(worst, d);
  }
  const double psnr = 10 * std::log10(255.0 * 255 * static_cast<double>(got.buf.size()) / se);
  EXPECT_GE(psnr, 45) << "max difference " << worst;
}

}  // namespace
}  // namespace ns_avc
