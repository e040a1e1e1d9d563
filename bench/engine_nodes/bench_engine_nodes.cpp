// The mixer composing four 720p ports onto a 1080p canvas against libavfilter scaling and
// overlaying the same four frames in one graph, and the reshaper taking 1080p to 720p against
// libyuv's I420Scale, in one run. Prints milliseconds per picture and each ratio (peer time /
// engine time: above 1.0 the engine is faster).
//   bench_engine_nodes [pictures]

#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <libyuv/scale.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/nodes/video_mixer.h"

using namespace Morvia;
using BenchClock = std::chrono::steady_clock;

namespace {

// Makes a tightly packed I420 picture, Y then U then V, in w * h * 3 / 2 bytes: 1,382,400 for
// 1280x720. The seed shifts the pattern so that the ports differ; width and height must be even.
std::vector<uint8_t> Picture(int w, int h, int seed) {
  std::vector<uint8_t> v(size_t(w) * h * 3 / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t((i * 7 + seed * 31 + (i / w) * 3) & 255);
  return v;
}

// Accepts frames and does nothing with them, so the reshaper's time contains no work by a
// consumer.
class NullInput final : public CWdNUnknown, public IVideoInput {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoInput) {
      return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame*, uint32_t, const DeliveryRecord*) override { return kOk; }
};

// Copies a packed picture into a frame from the allocator and marks its length and format. The
// caller receives a reference and has to release it.
IVideoFrame* MakeEngineFrame(IVideoFrameAllocator* alloc, const std::vector<uint8_t>& bytes,
                             uint32_t w, uint32_t h) {
  IVideoFrame* f = nullptr;
  alloc->AllocFrame(uint32_t(bytes.size()), &f);
  uint8_t* p = nullptr;
  f->GetDataPointer(&p);
  std::memcpy(p, bytes.data(), bytes.size());
  f->SetDataLength(uint32_t(bytes.size()));
  const VideoFormat fmt{kFrameI420, w, h};
  f->SetFormat(&fmt);
  return f;
}

// Divides by n, so n must not be zero; main raises it to at least 1.
double MsPer(BenchClock::time_point start, int n) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count() / n;
}

AVFrame* AvPicture(const std::vector<uint8_t>& bytes, int w, int h) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 32);
  // Rows are copied one by one because linesize may be larger than the width when the buffer is
  // aligned, whereas the source has no gaps between rows.
  for (int y = 0; y < h; ++y) std::memcpy(f->data[0] + y * f->linesize[0], &bytes[size_t(y) * w], w);
  const uint8_t* u = bytes.data() + size_t(w) * h;
  // V follows U after a quarter of the luma size: for 1280x720 U starts at 921,600 and V at
  // 1,152,000.
  const uint8_t* v = u + size_t(w) * h / 4;
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(f->data[1] + y * f->linesize[1], u + size_t(y) * (w / 2), w / 2);
    std::memcpy(f->data[2] + y * f->linesize[2], v + size_t(y) * (w / 2), w / 2);
  }
  return f;
}

// Canvas and four inputs, each scaled to a quadrant and overlaid; -1 on failure.
double AvOverlayMs(const std::vector<uint8_t>& canvas, const std::vector<uint8_t> ports[4],
                   int n) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  // The thread limit is set before any filter is added to the graph, so it holds for all of them.
  av_opt_set_int(graph, "threads", 1, 0);
  AVFilterContext* src[5] = {};
  AVFilterContext* sink = nullptr;
  char args[256];
  for (int i = 0; i < 5; ++i) {
    const int w = i == 0 ? 1920 : 1280, h = i == 0 ? 1080 : 720;
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/30:pixel_aspect=1/1",
                  w, h, AV_PIX_FMT_YUV420P);
    const std::string name = "in" + std::to_string(i);
    if (avfilter_graph_create_filter(&src[i], avfilter_get_by_name("buffer"), name.c_str(), args,
                                     nullptr, graph) < 0) {
      return -1;
    }
  }
  avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                               graph);
  // Each port shrinks from 1280x720 to 960x540 and fills one quadrant. The overlays form a chain
  // through x, y and z, so every picture passes four of them; the positions equal the mixer
  // layouts in main.
  const char* desc =
      "[in1]scale=960:540:flags=bilinear[a];[in2]scale=960:540:flags=bilinear[b];"
      "[in3]scale=960:540:flags=bilinear[c];[in4]scale=960:540:flags=bilinear[d];"
      "[in0][a]overlay=0:0[x];[x][b]overlay=960:0[y];[y][c]overlay=0:540[z];"
      "[z][d]overlay=960:540[out]";
  AVFilterInOut* outputs = nullptr;
  AVFilterInOut* inputs = nullptr;
  // Here outputs lists the open ends of the existing sources, which feed the labels in0 to in4 of
  // the description. Prepending from 4 down to 0 leaves in0 at the head.
  for (int i = 4; i >= 0; --i) {
    AVFilterInOut* o = avfilter_inout_alloc();
    // The name is a separate av_strdup copy because the list frees it together with the entry.
    o->name = av_strdup(("in" + std::to_string(i)).c_str());
    o->filter_ctx = src[i];
    o->next = outputs;
    outputs = o;
  }
  inputs = avfilter_inout_alloc();
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  // Parsing takes over both lists and leaves in the pointers whatever was not linked, which is why
  // they are still freed at the end.
  if (avfilter_graph_parse_ptr(graph, desc, &inputs, &outputs, nullptr) < 0 ||
      avfilter_graph_config(graph, nullptr) < 0) {
    return -1;
  }
  AVFrame* frames[5] = {AvPicture(canvas, 1920, 1080), AvPicture(ports[0], 1280, 720),
                        AvPicture(ports[1], 1280, 720), AvPicture(ports[2], 1280, 720),
                        AvPicture(ports[3], 1280, 720)};
  AVFrame* out = av_frame_alloc();
  BenchClock::time_point start;
  // Rounds -2 and -1 warm up caches and buffers; the clock starts at k == 0, so exactly n pictures
  // are timed.
  for (int k = -2; k < n; ++k) {
    if (k == 0) start = BenchClock::now();
    bool fed = true;
    for (int i = 0; i < 5; ++i) {
      // overlay pairs its inputs by timestamp, so all five frames of a round share one value,
      // rising from 0 at k = -2.
      frames[i]->pts = k + 2;
      // The flag leaves the caller's reference intact, so the same frame can be fed again next
      // round. With fed on the right of &&, the remaining inputs are still fed after a failure,
      // and the failure sticks.
      fed = av_buffersrc_add_frame_flags(src[i], frames[i], AV_BUFFERSRC_FLAG_KEEP_REF) >= 0 && fed;
    }
    if (!fed) return -1;
    if (av_buffersink_get_frame(sink, out) >= 0) av_frame_unref(out);
  }
  const double ms = MsPer(start, n);
  for (AVFrame*& f : frames) av_frame_free(&f);
  av_frame_free(&out);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  avfilter_graph_free(&graph);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, negative or non-numeric arguments become 1, which keeps the per-picture division valid.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  IVideoFrameAllocator* alloc = nullptr;
  CreateVideoFrameAllocator(&alloc);

  // Mixer.
  const std::vector<uint8_t> canvas = Picture(1920, 1080, 0);
  std::vector<uint8_t> ports[4];
  IVideoMixer* mixer = nullptr;
  CreateVideoMixer(alloc, &mixer);
  mixer->SetCanvas(canvas.data(), 1920, 1080);
  IVideoMixerInputPort* port[4] = {};
  for (int i = 0; i < 4; ++i) {
    ports[i] = Picture(1280, 720, i + 1);
    mixer->CreateInputPort(&port[i]);
    // Column is i % 2 and row is i / 2, given as left, top, right and bottom edges: port 1 gets
    // (960, 0, 1920, 540) and port 3 gets (960, 540, 1920, 1080).
    const MixerPortLayout layout{1, (i % 2) * 960, (i / 2) * 540, (i % 2) * 960 + 960,
                                 (i / 2) * 540 + 540};
    port[i]->SetLayout(&layout);
    IVideoFrame* f = MakeEngineFrame(alloc, ports[i], 1280, 720);
    // Each port gets its one frame before the timed loop and none afterwards, so uploading is not
    // part of the mixer's time.
    port[i]->Deliver(f, 0, nullptr);
    f->Release();
  }
  // Compose is called through the concrete class, so this loop sets the pace and each call is one
  // picture.
  auto* mixer_node = static_cast<CVideoMixer*>(mixer);
  BenchClock::time_point start;
  for (int k = -2; k < n; ++k) {
    if (k == 0) start = BenchClock::now();
    if (IVideoFrame* f = mixer_node->Compose()) f->Release();
  }
  const double mixer_ms = MsPer(start, n);
  const double overlay_ms = AvOverlayMs(canvas, ports, n);
  // overlay_ms is -1 when the filter graph failed; the ratio is then printed as 0.00 instead of a
  // negative number.
  std::printf("mixer 4 x 720p onto 1080p: %.3f ms, libavfilter scale+overlay x4: %.3f ms, ratio %.2f\n",
              mixer_ms, overlay_ms, overlay_ms > 0 ? overlay_ms / mixer_ms : 0.0);

  // Reshaper.
  IVideoReshaper* reshaper = nullptr;
  CreateVideoReshaper(alloc, &reshaper);
  reshaper->SetSizeWindow(1280, 720, 0, 0);
  IVideoInput* input = nullptr;
  // The reshaper is driven through two further interfaces, one to feed it and one to connect the
  // sink; each pointer obtained is released separately at the end.
  reshaper->QueryInterface(&IID_IVideoInput, reinterpret_cast<void**>(&input));
  IVideoOutput* output = nullptr;
  reshaper->QueryInterface(&IID_IVideoOutput, reinterpret_cast<void**>(&output));
  auto* sink = new NullInput();
  sink->AddRef();
  output->Connect(sink);
  const std::vector<uint8_t> big = Picture(1920, 1080, 5);
  IVideoFrame* frame = MakeEngineFrame(alloc, big, 1920, 1080);
  // The same source frame is delivered every time, again with two untimed rounds first, so filling
  // it is not measured.
  for (int k = -2; k < n; ++k) {
    if (k == 0) start = BenchClock::now();
    input->Deliver(frame, 0, nullptr);
  }
  const double reshaper_ms = MsPer(start, n);
  std::vector<uint8_t> small(1280 * 720 * 3 / 2);
  for (int k = -2; k < n; ++k) {
    if (k == 0) start = BenchClock::now();
    // Plane offsets follow the packed layout: in the source U is at 2,073,600 and V at 2,592,000,
    // in the target at 921,600 and 1,152,000.
    libyuv::I420Scale(big.data(), 1920, big.data() + 1920 * 1080, 960,
                      big.data() + 1920 * 1080 * 5 / 4, 960, 1920, 1080, small.data(), 1280,
                      small.data() + 1280 * 720, 640, small.data() + 1280 * 720 * 5 / 4, 640, 1280,
                      720, libyuv::kFilterBilinear);
  }
  const double libyuv_ms = MsPer(start, n);
  std::printf("reshaper 1080p -> 720p: %.3f ms, libyuv I420Scale bilinear: %.3f ms, ratio %.2f\n",
              reshaper_ms, libyuv_ms, libyuv_ms / reshaper_ms);

  // The sink is disconnected before anything is released, and its own reference is dropped after
  // the reshaper's.
  output->Disconnect();
  frame->Release();
  input->Release();
  output->Release();
  reshaper->Release();
  sink->Release();
  for (auto* p : port) p->Release();
  mixer->Release();
  alloc->Release();
  return 0;
}
