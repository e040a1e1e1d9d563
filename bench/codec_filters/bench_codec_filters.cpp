// Processing filters against public peers in the same run, 1080p, one thread, printed as time
// ratios (peer time / codec time, above 1 means the codec is faster):
//   4096 colour adaption, both directions  vs libswscale's range conversion (I420 to I420)
//   32 scrolling detection of a page scrolled by 38 rows
//                                          vs libyuv ComputeSumSquareErrorPlane of the luma at
//                                            every offset the detector's search tries (nearest
//                                            first, down to the found one)
//   8192 background extraction at 1280x720 and 1920x1080 on a learnt green-screen key
//                                          vs libavfilter's chromakey + overlay (yuv420p, their
//                                            native format); 1080p is keyed as 1920x1088
//   bench_codec_filters [iterations]
#include <libyuv.h>

#define __STDC_CONSTANT_MACROS
extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_background_extraction.h"
#include "codec/vpp/filters/qrt_color_adaption.h"
#include "codec/vpp/filters/qrt_scrolling_detect.h"
#include "bench/bench_timing.h"

using bench::BestMs;

namespace {

constexpr int kW = 1920, kH = 1080;
volatile uint64_t g_peer_sink;  // keeps the peer's sums alive

// One I420 picture together with its storage. pic points into this object's own vectors, so a
// copied Frame would still refer to the original's pixels; pass it by reference or pointer.
struct Frame {
  std::vector<uint8_t> y, u, v;
  qrtPicture pic;
  // y is declared before u and v and so is sized first: 2073600 bytes, then 518400 for each chroma
  // plane.
  Frame() : y(static_cast<size_t>(kW) * kH), u(y.size() / 4), v(y.size() / 4) {
    pic.plane[0] = y.data(), pic.plane[1] = u.data(), pic.plane[2] = v.data();
    pic.width = pic.crop_width = kW;
    pic.height = pic.crop_height = kH;
    pic.stride[0] = kW, pic.stride[1] = pic.stride[2] = kW / 2;
    pic.format = kQrtI420;
  }
};

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// Builds a same-size I420 context that only changes the sample range. The ranges are set as
// options, which must happen before sws_init_context(). The chain stops at the first refusal and
// returns null, and the unique_ptr frees a partly configured context.
std::unique_ptr<SwsContext, SwsFree> RangeContext(bool from_full) {
  std::unique_ptr<SwsContext, SwsFree> c(sws_alloc_context());
  SwsContext* s = c.get();
  if (!s || av_opt_set_int(s, "srcw", kW, 0) < 0 || av_opt_set_int(s, "srch", kH, 0) < 0 ||
      av_opt_set_int(s, "dstw", kW, 0) < 0 || av_opt_set_int(s, "dsth", kH, 0) < 0 ||
      av_opt_set_int(s, "src_format", AV_PIX_FMT_YUV420P, 0) < 0 ||
      av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0) < 0 ||
      av_opt_set_int(s, "src_range", from_full ? 1 : 0, 0) < 0 ||
      av_opt_set_int(s, "dst_range", from_full ? 0 : 1, 0) < 0 ||
      av_opt_set_int(s, "sws_flags", SWS_POINT, 0) < 0 || av_opt_set_int(s, "threads", 1, 0) < 0 ||
      sws_init_context(s, nullptr, nullptr) < 0)
    return nullptr;
  return c;
}

void ColourAdaption(int iterations) {
  Frame src, dst;
  std::mt19937 rng(1);
  for (auto* p : {&src.y, &src.u, &src.v})
    for (auto& b : *p) b = static_cast<uint8_t>(rng());
  auto f = ns_vpp::qrtCColorAdaption::Create(ns_util::qrtCpuFeatures());
  for (int32_t direction : {0, 1}) {
    // Direction 0 goes from full to studio range and 1 goes back, so the peer's source is full
    // range exactly when direction is 0.
    auto sws = RangeContext(direction == 0);
    if (!sws) {
      std::printf("4096: libswscale refused the range conversion\n");
      return;
    }
    f->SetParam(0, reinterpret_cast<intptr_t>(&direction));
    const double codec = BestMs(iterations, [&] { f->Process(src.pic, dst.pic); });
    const uint8_t* const in[3] = {src.y.data(), src.u.data(), src.v.data()};
    uint8_t* const out[3] = {dst.y.data(), dst.u.data(), dst.v.data()};
    const int strides[3] = {kW, kW / 2, kW / 2};
    const double peer =
        BestMs(iterations, [&] { sws_scale(sws.get(), in, strides, 0, kH, out, strides); });
    std::printf("4096 %-14s codec %7.3f ms  libswscale %7.3f ms  ratio %5.2f (goal 4)\n",
                direction == 0 ? "full->studio" : "studio->full", codec, peer, peer / codec);
  }
}

void ScrollingDetection(int iterations) {
  constexpr int kStep = 38;
  // A page of text-like rows; the current picture shows it kStep rows further down.
  const int tall = kH + kStep;
  std::vector<uint8_t> page(static_cast<size_t>(kW) * tall);
  std::mt19937 rng(2);
  for (int r = 0; r < tall; ++r) {
    // About a quarter of the rows stay white. In the others each pixel has a one in six chance of
    // redrawing the level as black or white, which gives runs of varying length, like text.
    const bool flat = rng() % 4 == 0;
    uint8_t level = 255;
    for (int c = 0; c < kW; ++c) {
      if (!flat && rng() % 6 == 0) level = static_cast<uint8_t>(rng() % 2 ? 0 : 255);
      page[static_cast<size_t>(r) * kW + c] = level;
    }
  }
  Frame ref, cur;
  std::copy_n(page.begin(), ref.y.size(), ref.y.begin());
  // Row r of the current picture equals row r + 38 of the reference: ref takes page rows 0 to 1079
  // and cur takes 38 to 1117.
  std::copy_n(page.begin() + static_cast<ptrdiff_t>(kStep) * kW, cur.y.size(), cur.y.begin());
  for (Frame* f : {&ref, &cur}) {
    std::fill(f->u.begin(), f->u.end(), 128);
    std::fill(f->v.begin(), f->v.end(), 128);
  }
  auto det = ns_vpp::qrtCScrollingDetect::Create(ns_util::qrtCpuFeatures());
  int32_t rect[1][4] = {{0, 0, kW, kH}};
  int16_t result[1][2] = {};
  // The lists refer to the local rect and result arrays; the detector's answer is read back from
  // result, so both must outlive the Process calls. One rectangle covers the whole picture.
  ns_vpp::qrtScrollLists lists{rect, result, 1};
  det->SetParam(1, reinterpret_cast<intptr_t>(&lists));
  // The reference picture has to be set before Process, which is given only the current one.
  det->SetParam(0, reinterpret_cast<intptr_t>(&ref.pic));
  qrtPicture scratch = cur.pic;
  det->Process(cur.pic, scratch);
  // The second value of the pair is the vertical offset. Checking it before timing keeps a failed
  // search from being reported as a fast one.
  if (result[0][1] != kStep) {
    std::printf("32: the detector found %d instead of %d\n", result[0][1], kStep);
    return;
  }
  const double codec = BestMs(iterations, [&] { det->Process(cur.pic, scratch); });
  // The peer: the luma error of the overlapping rows at each offset the detector tries, in its
  // order (0, +1, -1, +2, -2, ...) down to the found one.
  auto sse_at = [&](int d) {
    // Only rows present in both pictures are compared. For d = 38 that is 1042 rows, with cur
    // starting at row 0 and ref at row 38, and the error is 0; a negative d skips rows of cur
    // instead.
    const int rows = kH - std::abs(d);
    const uint8_t* a = cur.y.data() + static_cast<ptrdiff_t>(d < 0 ? -d : 0) * kW;
    const uint8_t* b = ref.y.data() + static_cast<ptrdiff_t>(d > 0 ? d : 0) * kW;
    return libyuv::ComputeSumSquareErrorPlane(a, kW, b, kW, kW, rows);
  };
  const double peer = BestMs(iterations, [&] {
    uint64_t sum = 0;
    for (int k = 0; k <= kStep; ++k) {
      sum += sse_at(k);
      // Offset 0 has no mirror, and the search ends at +38 before trying -38. That makes 1 + 2 *
      // 37 + 1 = 76 plane comparisons per round.
      if (k > 0 && k < kStep) sum += sse_at(-k);
    }
    g_peer_sink = sum;
  });
  std::printf("32   scroll by %d   codec %7.3f ms  libyuv SSE   %7.3f ms  ratio %5.2f (goal 1)\n",
              kStep, codec, peer, peer / codec);
}

// Three full-size planes, zeroed at first. As with Frame, pic points into the object's own
// vectors, so a copy would refer to the original's pixels.
struct RgbPlanes {
  std::vector<uint8_t> p[3];
  qrtPicture pic;
  RgbPlanes(int w, int h) {
    for (int i = 0; i < 3; ++i) {
      p[i].assign(static_cast<size_t>(w) * h, 0);
      pic.plane[i] = p[i].data();
      pic.size[i] = w * h;
      pic.stride[i] = w;
    }
    pic.width = pic.crop_width = w;
    pic.height = pic.crop_height = h;
    pic.format = kQrtPlanarRgb;
  }
};

// Green backdrop with noise and a grey textured box in the middle third.
void DrawGreenScreen(RgbPlanes* s, int w, int h) {
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t k = static_cast<size_t>(y) * w + x;
      // The comparisons are strict: at 1280x720 the box spans columns 427 to 852 and rows 241 to
      // 479. Equal values in all three planes, from 40 to 219, make it grey.
      if (x > w / 3 && x < 2 * w / 3 && y > h / 3 && y < 2 * h / 3) {
        s->p[0][k] = s->p[1][k] = s->p[2][k] = static_cast<uint8_t>(40 + (x * 7 + y * 3) % 180);
      } else {
        s->p[0][k] = static_cast<uint8_t>(rng() % 4);
        // The noise is centred on the key colour given to the peer's chromakey: 175 to 179 around
        // 0xB1 (177) here, and 62 to 66 around 0x40 (64) in the next plane.
        s->p[1][k] = static_cast<uint8_t>(175 + rng() % 5);
        s->p[2][k] = static_cast<uint8_t>(62 + rng() % 5);
      }
    }
}

double OursMs(int w, int h, int iterations) {
  RgbPlanes src(w, h), dst(w, h);
  DrawGreenScreen(&src, w, h);
  auto f = ns_vpp::qrtCBackgroundExtraction::Create(ns_util::qrtCpuFeatures());
  f->SetThreadCount(1);
  // Pixel (8, 8) lies in the backdrop at both sizes used, well outside the box, so the key is
  // taken from green.
  ns_vpp::qrtBgPointRecord point{8, 8, {}};
  src.pic.aux = &point;
  src.pic.aux_size = 16;
  // A refused key gives -1, which main turns into a ratio of 0.
  if (f->SetParam(3, reinterpret_cast<intptr_t>(&src.pic)) != 0) return -1;
  // The point record is needed only for setting the key, so it is detached before the picture is
  // processed.
  src.pic.aux = nullptr;
  src.pic.aux_size = 0;
  return BestMs(iterations, [&] { f->Process(src.pic, dst.pic); });
}

// chromakey on the foreground, overlaid on a background picture, through a filter graph.
double PeerMs(int w, int h, int iterations) {
  AVFilterGraph* g = avfilter_graph_alloc();
  // One thread, to match the codec's side. It is set before any filter is created in the graph.
  g->nb_threads = 1;
  // Buffer sources see no file header, so frame size, format and time base have to be spelled out.
  const std::string args = "video_size=" + std::to_string(w) + "x" + std::to_string(h) +
                           ":pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1";
  AVFilterContext *fg_in = nullptr, *bg_in = nullptr, *sink = nullptr;
  if (avfilter_graph_create_filter(&fg_in, avfilter_get_by_name("buffer"), "fg", args.c_str(),
                                   nullptr, g) < 0 ||
      avfilter_graph_create_filter(&bg_in, avfilter_get_by_name("buffer"), "bg", args.c_str(),
                                   nullptr, g) < 0 ||
      avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                   nullptr, g) < 0)
    return -1;
  // The names are seen from the graph text: outputs lists the open ends of the two sources that
  // feed [fg] and [bg], and inputs holds the sink that takes [out].
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* outputs2 = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  // The names are duplicated because avfilter_inout_free() frees them along with the entries.
  // Freeing outputs also frees whatever is still linked behind it.
  outputs->name = av_strdup("fg");
  outputs->filter_ctx = fg_in;
  outputs->next = outputs2;
  outputs2->name = av_strdup("bg");
  outputs2->filter_ctx = bg_in;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  if (avfilter_graph_parse_ptr(g,
                               "[fg]chromakey=color=0x00B140:similarity=0.08:blend=0.02[k];"
                               "[bg][k]overlay=format=yuv420[out]",
                               &inputs, &outputs, nullptr) < 0 ||
      avfilter_graph_config(g, nullptr) < 0)
    return -1;
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  AVFrame* fg = av_frame_alloc();
  AVFrame* bg = av_frame_alloc();
  for (AVFrame* f : {fg, bg}) {
    // av_frame_get_buffer() derives the plane sizes from these three fields, so they come first.
    // Its alignment can make linesize larger than w, which is why the loops below index by
    // linesize.
    f->width = w, f->height = h, f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f, 32);
  }
  std::mt19937 rng(2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool box = x > w / 3 && x < 2 * w / 3 && y > h / 3 && y < 2 * h / 3;
      fg->data[0][y * fg->linesize[0] + x] =
          static_cast<uint8_t>(box ? 40 + (x * 7 + y * 3) % 180 : 104 + rng() % 3);
      bg->data[0][y * bg->linesize[0] + x] = 41;
    }
  for (int c = 1; c < 3; ++c)
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        // Chroma has half the resolution, so the box bounds are halved: at 1280 wide, chroma
        // columns 214 to 425 cover luma columns 428 to 851.
        const bool box = x > w / 6 && x < w / 3 && y > h / 6 && y < h / 3;
        fg->data[c][y * fg->linesize[c] + x] = static_cast<uint8_t>(box ? 128 : (c == 1 ? 85 : 68));
        bg->data[c][y * bg->linesize[c] + x] = static_cast<uint8_t>(c == 1 ? 240 : 110);
      }
  AVFrame* out = av_frame_alloc();
  int64_t pts = 0;
  bool ok = true;
  const double ms = BestMs(iterations, [&] {
    // Both inputs carry the same timestamp, so overlay pairs them, and it rises by one per round
    // so that each pair counts as a new frame.
    fg->pts = bg->pts = pts++;
    // av_buffersrc_write_frame() leaves the caller's reference in place, so the same two frames
    // can be sent every round. The sink is then drained so that finished pictures do not pile up.
    if (av_buffersrc_write_frame(fg_in, fg) < 0 || av_buffersrc_write_frame(bg_in, bg) < 0) ok = false;
    while (av_buffersink_get_frame(sink, out) >= 0) av_frame_unref(out);
  });
  av_frame_free(&out);
  av_frame_free(&fg);
  av_frame_free(&bg);
  avfilter_graph_free(&g);
  // One failed write in any round discards the measurement.
  return ok ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so at least one round is timed and
  // BestMs does not return its starting value of 1e30.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::printf("bench_codec_filters: 1920x1080, one thread, best of %d\n", iterations);
  ColourAdaption(iterations);
  ScrollingDetection(iterations);
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    // The filter works in whole 16 x 16 blocks: 1080p is keyed as its 1088-row coded picture.
    const double ours = OursMs(w, (h + 15) & ~15, iterations);
    const double peer = PeerMs(w, h, iterations);
    std::printf("8192 background extraction %dx%d: %.2f ms, libavfilter chromakey+overlay %.2f ms, "
                "ratio %.2f\n",
                w, h, ours, peer, ours > 0 && peer > 0 ? peer / ours : 0.0);
  }
  return 0;
}
