// MJPG camera frames to I420: DecodeMjpgToI420 (libturbojpeg and the chroma repack) against
// libavcodec's MJPEG decoder plus libswscale's conversion to yuv420p, on a 1080p 4:2:2 picture,
// in the same run. Prints the ratio peer time / our time (above 1: ours is faster).
//   bench_mjpg_decode [iterations]
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/capture/mjpg_decoder.h"
#include "bench/bench_timing.h"

using bench::BestMs;

namespace {

// Builds the test picture as 4:2:2, where chroma has half the width but the full height: at
// 1920x1080 that is 2,073,600 luma bytes and 960 * 1080 = 1,036,800 for each chroma plane.
std::vector<uint8_t> MakeJpeg422(int w, int h) {
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * h), v(u.size());
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      y[size_t(r) * w + c] = uint8_t(128 + 90 * std::sin(r * 0.031) * std::cos(c * 0.017));
    }
    for (int c = 0; c < w / 2; ++c) {
      u[size_t(r) * (w / 2) + c] = uint8_t(r + c);
      v[size_t(r) * (w / 2) + c] = uint8_t(255 - r);
    }
  }
  tjhandle tj = tjInitCompress();
  const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
  int strides[3] = {w, w / 2, w / 2};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // With jpeg null and size 0 the library allocates the output itself, so it must be released with
  // tjFree, after the bytes have been copied into the vector.
  tjCompressFromYUVPlanes(tj, planes, w, strides, h, TJSAMP_422, &jpeg, &size, 85, 0);
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 30;
  const int w = 1920, h = 1080;
  const std::vector<uint8_t> jpeg = MakeJpeg422(w, h);

  Morvia::CMjpgDecoder ours;
  std::vector<uint8_t> dst(Morvia::CMjpgDecoder::DestinationSize(w, h));
  // Stops before any timing if the picture cannot be decoded, and keeps the first decode out of
  // the measurement.
  if (!ours.DecodeMjpgToI420(dst.data(), dst.size(), jpeg.data(), jpeg.size(), w, h)) {
    std::fprintf(stderr, "our decoder failed\n");
    return 1;
  }
  const double ours_ms = BestMs(iterations, [&] {
    ours.DecodeMjpgToI420(dst.data(), dst.size(), jpeg.data(), jpeg.size(), w, h);
  });

  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Holds libavcodec to one thread, so the ratio does not depend on the number of cores.
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // libavcodec's readers may run past the end of the packet, so the copy carries zeroed padding.
  // pkt->size below still gives the unpadded length.
  std::vector<uint8_t> padded(jpeg.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(jpeg.begin(), jpeg.end(), padded.begin());
  std::vector<uint8_t> i420(size_t(w) * h * 3 / 2);
  // I420 in one block: at 1080p U starts at byte 2,073,600 and V at 2,592,000 of 3,110,400.
  uint8_t* out_planes[4] = {i420.data(), i420.data() + size_t(w) * h,
                            i420.data() + size_t(w) * h * 5 / 4, nullptr};
  int out_strides[4] = {w, w / 2, w / 2, 0};
  SwsContext* sws = nullptr;
  auto peer = [&] {
    pkt->data = padded.data();
    pkt->size = int(jpeg.size());
    avcodec_send_packet(ctx, pkt);
    if (avcodec_receive_frame(ctx, frame) != 0) return;
    // The converter is made after the first decoded frame because the decoder's pixel format is
    // not known earlier; later runs reuse it.
    if (!sws) {
      sws = sws_getContext(w, h, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_YUV420P,
                           SWS_POINT, nullptr, nullptr, nullptr);
    }
    sws_scale(sws, frame->data, frame->linesize, 0, h, out_planes, out_strides);
  };
  // This untimed run creates the swscale context, so its setup cost stays out of peer_ms.
  peer();
  const double peer_ms = BestMs(iterations, peer);
  std::printf("mjpg 1080p 4:2:2 -> I420: ours %.2f ms, libavcodec+libswscale %.2f ms, ratio %.2f\n",
              ours_ms, peer_ms, peer_ms / ours_ms);
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return 0;
}
