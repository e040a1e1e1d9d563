// Scaling, blending and colour conversion through the processing object (qrtIVpp::Process)
// against libyuv and libswscale in the same run, printed as time ratios (peer time / codec time,
// above 1 means the codec is faster):
//   1080p -> 720p  filter 4 (3/2 block kernel) vs I420Scale(kFilterBilinear), swscale bilinear
//   720p -> 1080p  filter 16 (Catmull-Rom)     vs I420Scale(kFilterBilinear), swscale bicubic {0, 0.5}
//   1080p blend    filter 64                   vs I420Blend
//   1080p I420 -> BGRX filter 1                vs I420ToARGB, swscale
// Each on one thread; the scalers also with the object's own threads.
//   bench_codec_scale [iterations]
#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/vpp/filters/qrt_blending.h"
#include "codec/vpp/util/qrt_thread_mgr.h"
#include "bench/bench_timing.h"

using bench::BestMs;

namespace {

// The vectors own the pixels and pic holds raw pointers into them, so a copied Frame would carry a
// pic that still points at the source's buffers. Keep Frames in place and hand out &pic.
struct Frame {
  int w, h;
  std::vector<uint8_t> y, u, v;
  qrtPicture pic;
  Frame(int w_, int h_, uint32_t format = kQrtI420) : w(w_), h(h_) {
    // The alpha format stacks two pictures in y: Blend takes the first h rows as alpha and the
    // next h rows as overlay luma. At 1920x1080 that makes 2160 rows, or 4,147,200 bytes.
    const int rows = format == kQrtI420Alpha ? 2 * h : h;
    y.resize(static_cast<size_t>(w) * rows);
    // Chroma is halved both ways with integer division, so width and height have to be even to
    // cover the picture.
    u.resize(static_cast<size_t>(w / 2) * (h / 2));
    v.resize(u.size());
    // The wave spans 38 to 218 and the modulo term adds 0 to 22, so values stay within 38 to 240
    // and the cast to uint8_t does not wrap.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < w; ++c)
        y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(
            128 + 90 * std::sin(r * 0.031) * std::cos(c * 0.017) + ((r * 7 + c * 13) % 23));
    for (size_t i = 0; i < u.size(); ++i)
      u[i] = static_cast<uint8_t>(i * 3), v[i] = static_cast<uint8_t>(255 - i);
    pic.plane[0] = y.data(), pic.plane[1] = u.data(), pic.plane[2] = v.data();
    pic.width = pic.crop_width = w, pic.height = pic.crop_height = h;
    pic.stride[0] = w, pic.stride[1] = pic.stride[2] = w / 2;
    pic.format = format;
  }
};

// Source and target Frames are shared by every contender, so all of them read the same pixels and
// write into the same already allocated memory.
void Scale(const char* name, uint32_t id, int sw, int sh, int tw, int th, int sws_flags,
           const double* sws_params, int iterations) {
  Frame s(sw, sh), t(tw, th);
  auto one = ns_vpp::qrtCVppWrapper::Create();
  auto own = ns_vpp::qrtCVppWrapper::Create();
  auto single = ns_util::qrtCreateThreadMgr(1);
  // This object is given a pool created for one thread, while the other keeps its own threads; the
  // two codec times differ in that setting alone.
  one->Option(kQrtVppOptionOutsidePool, single.get(), 0);
  qrtIVpp* vpp_one = one.get();
  qrtIVpp* vpp_own = own.get();
  // A nonzero result means the filter did not accept the pictures, and the peers are then not
  // measured. The call also serves as an untimed first run.
  if (vpp_one->Process(id, &s.pic, &t.pic) != 0) {
    std::printf("%s: the filter refused the pictures\n", name);
    return;
  }
  const double codec1 = BestMs(iterations, [&] { vpp_one->Process(id, &s.pic, &t.pic); });
  const double codecn = BestMs(iterations, [&] { vpp_own->Process(id, &s.pic, &t.pic); });
  const double yuv = BestMs(iterations, [&] {
    libyuv::I420Scale(s.y.data(), sw, s.u.data(), sw / 2, s.v.data(), sw / 2, sw, sh, t.y.data(),
                      tw, t.u.data(), tw / 2, t.v.data(), tw / 2, tw, th, libyuv::kFilterBilinear);
  });
  // The same function serves both scalers: sws_params is null for bilinear, which leaves swscale's
  // defaults, and holds two values for bicubic.
  SwsContext* sws = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, tw, th, AV_PIX_FMT_YUV420P,
                                   sws_flags, nullptr, nullptr, sws_params);
  const uint8_t* sp[3] = {s.y.data(), s.u.data(), s.v.data()};
  const int ss[3] = {sw, sw / 2, sw / 2};
  uint8_t* dp[3] = {t.y.data(), t.u.data(), t.v.data()};
  const int ds[3] = {tw, tw / 2, tw / 2};
  // The slice starts at row 0 and is sh rows high, so one call converts the whole picture.
  const double sws_ms = BestMs(iterations, [&] { sws_scale(sws, sp, ss, 0, sh, dp, ds); });
  sws_freeContext(sws);
  // Both libyuv ratios divide the same libyuv time: at 2.0 ms for libyuv, 1.0 ms on one thread and
  // 0.5 ms with own threads, they read 2.00 and 4.00.
  std::printf(
      "%-28s codec %7.3f ms (own threads %7.3f)  libyuv %7.3f  libswscale %7.3f  "
      "libyuv/codec %.2f  libswscale/codec %.2f  threaded libyuv/codec %.2f\n",
      name, codec1, codecn, yuv, sws_ms, yuv / codec1, sws_ms / codec1, yuv / codecn);
}

void Blend(int iterations) {
  const int w = 1920, h = 1080;
  // libyuv blends s over t into ref, so its repeated runs do not alter the background they read.
  Frame s(w, h, kQrtI420Alpha), t(w, h), ref(w, h);
  auto vpp = ns_vpp::qrtCVppWrapper::Create();
  ns_vpp::qrtBlendPlacement at;
  at.width = w, at.height = h;
  // aux keeps the address of the local placement, which therefore has to live until the last
  // Process call.
  s.pic.aux = &at;
  const uint8_t* alpha = s.y.data();
  // The overlay luma begins right after the alpha plane, 1920 * 1080 = 2,073,600 bytes in. The
  // chroma planes have no such split and are passed from their start.
  const uint8_t* overlay = s.y.data() + static_cast<size_t>(w) * h;
  const double codec = BestMs(iterations, [&] { vpp->Process(64, &s.pic, &t.pic); });
  const double yuv = BestMs(iterations, [&] {
    libyuv::I420Blend(overlay, w, s.u.data(), w / 2, s.v.data(), w / 2, t.y.data(), w, t.u.data(),
                      w / 2, t.v.data(), w / 2, alpha, w, ref.y.data(), w, ref.u.data(), w / 2,
                      ref.v.data(), w / 2, w, h);
  });
  std::printf("%-28s codec %7.3f ms  libyuv %7.3f  libyuv/codec %.2f\n", "blend 1920x1080", codec,
              yuv, yuv / codec);
}

// All three converters overwrite the same packed buffer of 4 bytes per pixel: 1920 * 4 = 7680
// bytes per row and 8,294,400 in total.
void Colour(int iterations) {
  const int w = 1920, h = 1080;
  Frame s(w, h);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  qrtPicture dst;
  dst.plane[0] = out.data();
  dst.width = dst.crop_width = w, dst.height = dst.crop_height = h;
  dst.stride[0] = w * 4;
  dst.format = kQrtBgrx32;
  auto vpp = ns_vpp::qrtCVppWrapper::Create();
  const double codec = BestMs(iterations, [&] { vpp->Process(1, &s.pic, &dst); });
  const double yuv = BestMs(iterations, [&] {
    // libyuv names ARGB after the little-endian word, so the bytes in memory run B, G, R, A, the
    // same colour order as swscale's BGR0.
    libyuv::I420ToARGB(s.y.data(), w, s.u.data(), w / 2, s.v.data(), w / 2, out.data(), w * 4, w,
                       h);
  });
  // Source and target sizes are equal, so swscale has no picture resizing to do here, just the
  // chroma expansion and the colour conversion.
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR0, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  const uint8_t* sp[3] = {s.y.data(), s.u.data(), s.v.data()};
  const int ss[3] = {w, w / 2, w / 2};
  uint8_t* dp[1] = {out.data()};
  const int dsz[1] = {w * 4};
  const double sws_ms = BestMs(iterations, [&] { sws_scale(sws, sp, ss, 0, h, dp, dsz); });
  sws_freeContext(sws);
  std::printf(
      "%-28s codec %7.3f ms  libyuv %7.3f  libswscale %7.3f  libyuv/codec %.2f  libswscale/codec "
      "%.2f\n",
      "I420 -> BGRX 1920x1080", codec, yuv, sws_ms, yuv / codec, sws_ms / codec);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 30;
  std::printf("feature level: %s\n", ns_util::qrtCpuLevelName(ns_util::qrtCpuFeatures()));
  // swscale reads these as the B and C of its bicubic kernel; B = 0 with C = 0.5 is the
  // Catmull-Rom curve, which matches the kernel of filter 16.
  static const double kCatmullRom[2] = {0, 0.5};
  Scale("1920x1080 -> 1280x720 (4)", 4, 1920, 1080, 1280, 720, SWS_BILINEAR, nullptr, iterations);
  Scale("1280x720 -> 1920x1080 (16)", 16, 1280, 720, 1920, 1080, SWS_BICUBIC, kCatmullRom,
        iterations);
  Blend(iterations);
  Colour(iterations);
  return 0;
}
