// I420 to 32-bit B, G, R, X at 1280x720 and 1920x1080: the codec's colour conversion against
// libyuv (I420ToARGB) and libswscale in the same run, printed as time ratios; then studio-range
// BT.709, what mirrored video says it is, against libyuv's H420ToARGB.
//   bench_codec_colour [iterations]
#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_color_space_cvt.h"
#include "bench/bench_timing.h"

using bench::BestMs;

namespace {

void Run(int w, int h, int iterations) {
  // Chroma is halved both ways, so each plane holds a quarter of the luma: 320x180 gives 57600 and
  // 14400 bytes. v can use u.size() because declarators are initialised from left to right.
  std::vector<uint8_t> y(static_cast<size_t>(w * h)), u(static_cast<size_t>(w * h / 4)),
      v(u.size());
  std::mt19937 rng(1);
  for (auto* p : {&y, &u, &v})
    for (auto& b : *p) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> out(static_cast<size_t>(w * h * 4));

  qrtPicture src;
  // The pictures only point into the vectors, which therefore have to stay alive and keep their
  // size until the last conversion.
  src.plane[0] = y.data(), src.plane[1] = u.data(), src.plane[2] = v.data();
  src.width = src.crop_width = w, src.height = src.crop_height = h;
  src.stride[0] = w, src.stride[1] = src.stride[2] = w / 2;
  src.format = kQrtI420;
  qrtPicture dst;
  dst.plane[0] = out.data();
  dst.width = dst.crop_width = w, dst.height = dst.crop_height = h;
  // Strides are in bytes, four per pixel: 5120 for a width of 1280.
  dst.stride[0] = w * 4;
  dst.format = kQrtBgrx32;
  auto cvt = ns_vpp::qrtCColorSpaceCvt::Create(ns_util::qrtCpuFeatures());

  // Source and destination sizes are equal, so swscale only converts the format and does no
  // resampling.
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR0, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  const uint8_t* sp[3] = {y.data(), u.data(), v.data()};
  const int ss[3] = {w, w / 2, w / 2};
  uint8_t* dp[1] = {out.data()};
  const int dsz[1] = {w * 4};

  // All the converters write to the same output buffer. Only their times are compared, not their
  // pixels.
  const double ours = BestMs(iterations, [&] { cvt->Process(src, dst); });
  const double yuv = BestMs(iterations, [&] {
    // What libyuv calls ARGB lies in memory as B, G, R, A, the same byte order as the codec's
    // output.
    libyuv::I420ToARGB(y.data(), w, u.data(), w / 2, v.data(), w / 2, out.data(), w * 4, w, h);
  });
  const double sw = BestMs(iterations, [&] { sws_scale(sws, sp, ss, 0, h, dp, dsz); });
  sws_freeContext(sws);
  std::printf(
      "I420 -> BGRX %4dx%-4d  codec %7.3f ms  libyuv %7.3f ms  libswscale %7.3f ms  "
      "libyuv/codec %.2f  libswscale/codec %.2f\n",
      w, h, ours, yuv, sw, yuv / ours, sw / ours);
  // SetParam receives the address of each value as an integer, so both are named locals that last
  // until the end of Run. The settings stay on the converter, which is why this part follows the
  // first comparison.
  const int32_t studio = 0, bt709 = 1;
  cvt->SetParam(0, reinterpret_cast<intptr_t>(&studio));
  cvt->SetParam(1, reinterpret_cast<intptr_t>(&bt709));
  const double ours709 = BestMs(iterations, [&] { cvt->Process(src, dst); });
  const double yuv709 = BestMs(iterations, [&] {
    // The H420 variant applies the BT.709 studio-range matrix, matching the two parameters set
    // above.
    libyuv::H420ToARGB(y.data(), w, u.data(), w / 2, v.data(), w / 2, out.data(), w * 4, w, h);
  });
  std::printf("  studio BT.709       codec %7.3f ms  libyuv %7.3f ms  libyuv/codec %.2f\n", ours709,
              yuv709, yuv709 / ours709);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 50;
  std::printf("feature level: %s\n", ns_util::qrtCpuLevelName(ns_util::qrtCpuFeatures()));
  Run(320, 180, iterations);
  Run(1280, 720, iterations);
  Run(1920, 1080, iterations);
  return 0;
}
